/*
 * Carries out one command-line edit of the trusted-client list: lock the file, load it, change the
 * list in memory, save it, and print the outcome. The lock is held until the function returns, so
 * that another process taking the same lock cannot have its change overwritten. The exit code is 0
 * for success, 1 when the file cannot be read or written or the entry to rename is missing, and 2
 * for wrong usage or a name that fits several entries. A failed check returns before the save and
 * leaves the file as it was.
 */
#include "app/client_commands.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "access/client_list.h"

namespace tw {
namespace {

constexpr long kDefaultPairSeconds = 120;
constexpr long kLongestPairSeconds = 24 * 3600;

// Returns the exit code, so that a caller can print and leave in one statement.
int usageError(const char* text) {
  std::fprintf(stderr, "tidewhisper: %s\n", text);
  return 2;
}

bool loadList(const ClientListFile& file, ClientList& list) {
  std::string error;
  if (file.load(list, error)) return true;
  std::fprintf(stderr, "tidewhisper: cannot read %s: %s\n", file.path().c_str(), error.c_str());
  return false;
}

int saveList(const ClientListFile& file, const ClientList& list) {
  std::string error;
  if (file.save(list, error)) return 0;
  std::fprintf(stderr, "tidewhisper: cannot write %s: %s\n", file.path().c_str(), error.c_str());
  return 1;
}

}  // namespace

std::optional<int> runClientCommand(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view command = argv[1];
  // Any other first argument belongs to the normal start of the program, so the list file is not
  // touched for it.
  if (command != "--trust" && command != "--forget" && command != "--clients" &&
      command != "--pair" && command != "--name")
    return std::nullopt;

  ClientListFile file(ClientListFile::defaultPath());
  ClientList list;
  const KeyFileLock hold = file.lock();  // from the read to the write
  if (!loadList(file, list)) return 1;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  if (command == "--clients") {
    if (argc != 2) return usageError("--clients takes no value");
    std::fputs(describeClients(list).c_str(), stdout);
    return 0;
  }
  if (command == "--pair") {
    long seconds = kDefaultPairSeconds;
    if (argc > 3) return usageError("--pair takes at most one value");
    if (argc == 3) {
      char* end = nullptr;
      seconds = std::strtol(argv[2], &end, 10);
      // strtol stops at the first character it cannot use: "90s" leaves end on the 's', and an
      // empty value leaves it at the start. A number too large for a long comes back as LONG_MAX
      // and fails the upper bound.
      if (end == argv[2] || *end != '\0' || seconds < 1 || seconds > kLongestPairSeconds)
        return usageError("--pair wants a number of seconds from 1 to 86400");
    }
    // The list holds the moment when pairing ends, not a duration, so it stays right however much
    // later it is read.
    list.pairingUntil = now + seconds;
    if (int status = saveList(file, list); status != 0) return status;
    std::printf("The next new client within %ld seconds will be trusted.\n", seconds);
    return 0;
  }

  // --forget names an entry by its address or range, its id (a browser's as --clients shows it)
  // or its name.
  if (command == "--forget") {
    if (argc != 3) return usageError("--forget wants one ADDRESS[/PREFIX], id or name");
    // The parsed range only serves the messages; the entry itself is looked up with the argument
    // as typed.
    const std::optional<AddressRange> where = AddressRange::parse(argv[2]);
    const std::string shown = where ? where->text() : std::string(argv[2]);
    const std::vector<std::string> ids = list.named(argv[2]);
    // Forgetting what is not there counts as success, and nothing is saved. --name below returns 1
    // in the same case.
    if (ids.empty()) {
      std::printf("%s was not on the list.\n", shown.c_str());
      return 0;
    }
    // Several entries can fit one argument. None is changed; the ids are printed so that the user
    // can pick one.
    if (ids.size() > 1) {
      std::string all;
      for (const std::string& id : ids) all += " " + id;
      std::fprintf(stderr, "tidewhisper: '%s' names %zu entries; forget one by its id:%s\n",
                   argv[2], ids.size(), all.c_str());
      return 2;
    }
    list.forgetId(ids[0]);
    if (int status = saveList(file, list); status != 0) return status;
    std::printf("Forgot %s.\n", shown.c_str());
    return 0;
  }
  // --name renames an entry named as --forget names it: a handheld, a range or a browser.
  if (command == "--name") {
    if (argc != 4) return usageError("usage: --name ADDRESS[/PREFIX]|ID|NAME NEW-NAME");
    const std::vector<std::string> ids = list.named(argv[2]);
    if (ids.empty()) {
      std::fprintf(stderr, "tidewhisper: %s is not on the list\n", argv[2]);
      return 1;
    }
    if (ids.size() > 1) {
      std::string all;
      for (const std::string& id : ids) all += " " + id;
      std::fprintf(stderr, "tidewhisper: '%s' names %zu entries; name one by its id:%s\n", argv[2],
                   ids.size(), all.c_str());
      return 2;
    }
    const std::string name = oneLineName(argv[3]);
    // The entry is found again by its id, which list.named() has narrowed to one, because the
    // typed argument may have been a name or an address.
    for (TrustedClient& entry : list.entries())
      if (entry.id == ids[0]) entry.name = name;
    if (int status = saveList(file, list); status != 0) return status;
    std::printf("%s is now named \"%s\".\n", argv[2], name.c_str());
    return 0;
  }
  // --trust names an address or a range.
  if (argc < 3) return usageError("--trust wants ADDRESS[/PREFIX]");
  std::optional<AddressRange> where = AddressRange::parse(argv[2]);
  if (!where) {
    std::fprintf(stderr, "tidewhisper: '%s' is not an IPv4 address or ADDRESS/PREFIX\n", argv[2]);
    return 2;
  }
  // Then --name and --allow, each at most once, in either order.
  std::optional<std::string> name;
  std::optional<DeviceRights> rights;
  // Options come in pairs from argv[3] on. With "--trust A --name X --allow listen" argc is 7, so
  // i takes the values 3 and 5. An option without its value, an unknown one or a repeated one ends
  // in the usage text.
  for (int i = 3; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc || (option != "--name" && option != "--allow") ||
        (option == "--name" ? name.has_value() : rights.has_value()))
      return usageError("usage: --trust ADDRESS[/PREFIX] [--name NAME] [--allow RIGHTS]");
    if (option == "--name") {
      name = argv[i + 1];
      continue;
    }
    std::string error;
    rights = parseAllowed(argv[i + 1], error);
    if (!rights) return usageError(("--allow: " + error).c_str());
  }
  // Counted before trust(), because a longer list afterwards is the sign that the entry is new.
  const size_t before = list.entries().size();
  // This is a reference into the list, so the rights set below are part of what saveList writes.
  TrustedClient& entry = list.trust(*where, name.value_or(""), now);
  // A new entry may do everything unless --allow says otherwise; an entry already there keeps
  // its rights unless --allow gives new ones.
  if (rights)
    entry.rights = *rights;
  else if (list.entries().size() != before)
    entry.rights = DeviceRights{};
  if (int status = saveList(file, list); status != 0) return status;
  if (entry.rights.everything())
    std::printf("Trusted %s.\n", where->text().c_str());
  else
    std::printf("Trusted %s (rights: %s).\n", where->text().c_str(),
                rightsText(entry.rights).c_str());
  return 0;
}

}  // namespace tw
