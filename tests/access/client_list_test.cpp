// The trusted-client list and its file: addresses and ranges, the file's mode and atomic
// rewrite, entries of other kinds kept as they were, and malformed text.

#include "access/client_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw {
namespace {

// Checks the trusted-client list from its smallest part outwards: text parsed into an address
// range, a list saved to disk and loaded again, then changes and lookups made in memory. The file
// tests share a fixture that gives a test its own scratch folder, so no list carries over from one
// test to the next. Good entries come in through trust; foreign, malformed or unparsable content
// is written straight to the path, past the code that would normally shape it. Results are then
// judged through a second list, the raw text or the file's inode and mode.
struct RangeCase {
  const char* text;
  bool valid;
  const char* normalised;
  const char* inside;
  const char* outside;
};

TEST(AddressRangeTest, ParsesAndMatches) {
  const RangeCase cases[] = {
      {"192.168.1.23", true, "192.168.1.23", "192.168.1.23", "192.168.1.24"},
      {"10.77.0.0/24", true, "10.77.0.0/24", "10.77.0.200", "10.77.1.1"},
      {"10.77.0.9/24", true, "10.77.0.0/24", "10.77.0.1", "10.78.0.1"},
      {"0.0.0.0/0", true, "0.0.0.0/0", "8.8.8.8", nullptr},
      {"192.168.1.23/32", true, "192.168.1.23", "192.168.1.23", "192.168.1.22"},
      {"172.16.0.0/12", true, "172.16.0.0/12", "172.31.255.255", "172.32.0.0"},
      {"192.168.1.256", false, nullptr, nullptr, nullptr},
      {"192.168.1", false, nullptr, nullptr, nullptr},
      {"10.0.0.0/33", false, nullptr, nullptr, nullptr},
      {"10.0.0.0/", false, nullptr, nullptr, nullptr},
      {"10.0.0.0/8x", false, nullptr, nullptr, nullptr},
      {"host.example", false, nullptr, nullptr, nullptr},
      {"", false, nullptr, nullptr, nullptr},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = AddressRange::parse(c.text);
    // A fatal check, because the lines below dereference the range and a mismatch must not reach
    // them.
    ASSERT_EQ(range.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(range->text(), c.normalised);
    EXPECT_TRUE(range->contains(AddressRange::parse(c.inside)->address));
    // The /0 range holds every address, so its row has no outside probe.
    if (c.outside != nullptr) {
      EXPECT_FALSE(range->contains(AddressRange::parse(c.outside)->address));
    }
  }
}

class ClientListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tw-list-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    // The two folders above the file do not exist yet: save has to create them, and a test that
    // writes the file by hand must do so first.
    path = folder + "/config/tidewhisper/clients";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // proves little unless another finds text that is present.
  std::string read() const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder;
  std::string path;
};

TEST_F(ClientListFileTest, MissingFileIsAnEmptyList) {
  ClientList list;
  std::string error;
  // No file yet is a normal start, not a failure: load succeeds with no entries, and the stamp is
  // -1.
  EXPECT_TRUE(ClientListFile(path).load(list, error));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_EQ(ClientListFile(path).stamp(), -1);
}

TEST_F(ClientListFileTest, WrittenPrivatelyAndReadBackWhole) {
  ClientList list;
  // trust returns a reference to the entry inside the list, so setting lastSeen here changes what
  // save writes.
  list.trust(*AddressRange::parse("192.168.1.23"), "Phone", 1000, "aa:bb:cc:dd:ee:ff").lastSeen =
      2000;
  list.trust(*AddressRange::parse("10.1.0.0/16"), "Lab", 1500);
  // The pairing deadline belongs to the list and not to an entry, yet it has to make the same trip
  // through the file.
  list.pairingUntil = 3000;
  std::string error;
  ClientListFile file(path);
  ASSERT_TRUE(file.save(list, error)) << error;

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the list is the user's alone";
  ASSERT_EQ(::stat((folder + "/config/tidewhisper").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A fresh list, so the values checked below can only have come from the file.
  ClientList back;
  ASSERT_TRUE(file.load(back, error)) << error;
  ASSERT_EQ(back.entries().size(), 2u);
  const TrustedClient& phone = back.entries()[0];
  EXPECT_EQ(phone.kind, TrustedClient::kAddressKind);
  EXPECT_EQ(phone.where.text(), "192.168.1.23");
  EXPECT_EQ(phone.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(phone.name, "Phone");
  EXPECT_EQ(phone.added, 1000);
  EXPECT_EQ(phone.lastSeen, 2000);
  const TrustedClient& lab = back.entries()[1];
  // The kind follows from the prefix: a /16 is stored as a range, a single address as an address
  // entry.
  EXPECT_EQ(lab.kind, TrustedClient::kRangeKind);
  EXPECT_EQ(lab.where.text(), "10.1.0.0/16");
  EXPECT_EQ(lab.name, "Lab");
  EXPECT_EQ(back.pairingUntil, 3000);
}

TEST_F(ClientListFileTest, RewriteReplacesTheFileAndChangesItsStamp) {
  ClientListFile file(path);
  ClientList list;
  std::string error;
  list.trust(*AddressRange::parse("10.0.0.1"), "", 1);
  ASSERT_TRUE(file.save(list, error));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  int64_t stamp = file.stamp();
  // A reader holding the old file keeps reading the old content: the new one is a new file.
  std::ifstream reader(path);
  list.trust(*AddressRange::parse("10.0.0.2"), "", 2);
  ASSERT_TRUE(file.save(list, error));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The open reader keeps the old inode in use, so the new file cannot be handed the same number
  // by chance.
  EXPECT_NE(before.st_ino, after.st_ino) << "written beside and renamed over";
  EXPECT_NE(file.stamp(), stamp);
  std::stringstream old;
  // The reader was opened before the second save but reads only now, so a rewrite in place would
  // show the new address here.
  old << reader.rdbuf();
  EXPECT_EQ(old.str().find("10.0.0.2"), std::string::npos);
  EXPECT_NE(read().find("10.0.0.2"), std::string::npos);
  // No temporary file left beside it.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(folder + "/config/tidewhisper")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ClientListFileTest, EntriesOfOtherKindsAndUnknownKeysSurviveARewrite) {
  std::filesystem::create_directories(folder + "/config/tidewhisper");
  {
    std::ofstream out(path);
    // Three groups, each a different risk on rewrite: a kind the address code does not handle, an
    // address entry with an extra key, and an address that does not parse.
    out << "[web phone]\nkind=web-device\nname=Browser\nkey=c2VjcmV0\nadded=5\n\n"
           "[192.168.1.5]\nkind=address\naddress=192.168.1.5\nmac=\nname=\nadded=1\n"
           "last-seen=0\nnote=kept\n\n"
           "[bad]\nkind=address\naddress=not-an-address\n";
  }
  ClientListFile file(path);
  ClientList list;
  std::string error;
  ASSERT_TRUE(file.load(list, error)) << error;
  // The malformed entry counts too; dropping it on load would lose it at the next save.
  ASSERT_EQ(list.entries().size(), 3u);
  EXPECT_EQ(list.device(AddressRange::parse("192.168.1.5")->address)->name, "");
  EXPECT_EQ(list.rangeHolding(0), nullptr) << "the malformed entry matches nothing";
  list.trust(*AddressRange::parse("192.168.1.6"), "", 9);
  ASSERT_TRUE(file.save(list, error));
  std::string text = read();
  EXPECT_NE(text.find("[web phone]\nkind=web-device"), std::string::npos) << text;
  EXPECT_NE(text.find("key=c2VjcmV0"), std::string::npos) << text;
  EXPECT_NE(text.find("note=kept"), std::string::npos) << text;
  EXPECT_NE(text.find("not-an-address"), std::string::npos) << text;
}

TEST_F(ClientListFileTest, UnparsableFileIsAnError) {
  std::filesystem::create_directories(folder + "/config/tidewhisper");
  {
    std::ofstream out(path);
    out << "this is not a key file\n";
  }
  ClientList list;
  std::string error;
  // Unlike a missing file, one that is present but unreadable as a key file fails and fills in the
  // error, so the two cases can be told apart.
  EXPECT_FALSE(ClientListFile(path).load(list, error));
  EXPECT_FALSE(error.empty());
}

TEST(ClientListTest, TrustReplacesAndForgetRemovesExactly) {
  ClientList list;
  list.trust(*AddressRange::parse("10.0.0.5"), "One", 10, "aa:aa:aa:aa:aa:aa");
  // Trusting the same address again updates its entry: the name changes, while the added time
  // stays 10 and the MAC, not given this time, is kept.
  list.trust(*AddressRange::parse("10.0.0.5"), "Renamed", 20);
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].name, "Renamed");
  EXPECT_EQ(list.entries()[0].mac, "aa:aa:aa:aa:aa:aa") << "its MAC stays";
  EXPECT_EQ(list.entries()[0].added, 10);
  list.trust(*AddressRange::parse("10.0.0.0/24"), "", 30);
  EXPECT_FALSE(list.forget(*AddressRange::parse("10.0.0.0/16")));
  EXPECT_TRUE(list.forget(*AddressRange::parse("10.0.0.5")));
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].kind, TrustedClient::kRangeKind);
}

// Names keep to one line wherever they come from, and each describes as one line.
TEST(ClientListTest, NamesAreOneLine) {
  // Control characters turn into one space apiece, so \r\n gives two. Of the escape sequence only
  // the escape byte goes, and its printable rest stays.
  const struct {
    const char* given;
    std::string kept;
  } cases[] = {
      {"Phone\nLaptop", "Phone Laptop"},
      {"Tab\r\nlet\t2", "Tab  let 2"},
      {"plain", "plain"},
      {"\x1b[2Jclear", " [2Jclear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ClientList list;
    list.trust(*AddressRange::parse("10.0.0.5"), c.given, 10);
    EXPECT_EQ(list.entries()[0].name, c.kept);
    TrustedClient byHand = list.entries()[0];
    // Set directly, the name skips the cleaning done in trust, so describeClient has to keep it to
    // one line by itself.
    byHand.name = c.given;  // as a file edited by hand may hold it
    EXPECT_EQ(describeClient(byHand).find_first_of("\r\n"), std::string::npos);
  }
  // Cut at 80 bytes, between characters.
  std::string longName(79, 'x');
  // The added character takes two bytes, 81 in total. A plain cut at 80 would leave half of it, so
  // the whole character is dropped and 79 bytes remain.
  longName += "\xc3\xa9";
  EXPECT_EQ(oneLineName(longName), std::string(79, 'x'));
}

// --forget finds an entry by its id or name (a browser's entry has no address) as well as by
// its address; ids stay unique when an address's entry moved and the address is trusted again.
TEST(ClientListTest, ForgetByIdNameOrAddressAndIdsStayUnique) {
  ClientList list;
  list.trust(*AddressRange::parse("10.0.0.5"), "Phone", 10, "aa:aa:aa:aa:aa:01");
  list.entries()[0].where = *AddressRange::parse("10.0.0.6");  // followed to a new lease
  list.trust(*AddressRange::parse("10.0.0.5"), "Tablet", 10, "aa:aa:aa:aa:aa:02");
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_NE(list.entries()[0].id, list.entries()[1].id);
  TrustedClient web;
  web.id = "web-0123456789abcdef";
  web.kind = "web";
  web.name = "Web browser";
  list.entries().push_back(web);

  const std::string phone = list.entries()[0].id;
  const std::string tablet = list.entries()[1].id;
  const struct {
    const char* which;
    std::vector<std::string> ids;
  } cases[] = {
      {"0123456789abcdef", {"web-0123456789abcdef"}},
      {"web-0123456789abcdef", {"web-0123456789abcdef"}},
      {"Web browser", {"web-0123456789abcdef"}},
      {"Tablet", {tablet}},
      {"10.0.0.5", {tablet}},
      {"10.0.0.6", {phone}},
      {"10.0.0.0/24", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list.named(c.which), c.ids) << c.which;
  EXPECT_TRUE(list.forgetId("web-0123456789abcdef"));
  // The second call finds nothing left to remove and says so, leaving the other two entries alone.
  EXPECT_FALSE(list.forgetId("web-0123456789abcdef"));
  EXPECT_EQ(list.entries().size(), 2u);
}

}  // namespace
}  // namespace tw
