#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// What one trusted device may do: hear the PC's sound, drive its pointer, keys and clipboard,
// start the media programs, and ask for the power actions. In the trusted-client list a device's
// entry holds them as one key, `rights=listen,input,media,power`; an entry without the key may do
// everything (every entry written before devices had rights). Words this build does not know (a
// later build's) are kept and written back, and grant nothing here.
struct DeviceRights {
  enum Right : unsigned {
    kListen = 1u << 0,  // the sound
    kInput = 1u << 1,   // pointer, keys, text and the clipboard
    kMedia = 1u << 2,   // the media player and the media center
    kPower = 1u << 3,   // shut down, suspend, hibernate
  };
  static constexpr unsigned kAll = kListen | kInput | kMedia | kPower;
  static constexpr const char* kKey = "rights";

  unsigned granted = kAll;
  std::vector<std::string> unknown;  // words of another build, in the order read

  static DeviceRights only(unsigned rights) { return DeviceRights{rights, {}}; }
  bool has(Right right) const { return (granted & right) != 0; }
  // Every right, and nothing else in the key: the entry needs no key at all.
  bool everything() const { return granted == kAll && unknown.empty(); }
  bool operator==(const DeviceRights&) const = default;
};

// The word for one right: "listen", "input", "media" or "power".
const char* rightName(DeviceRights::Right right);
// The four rights in the order the key lists them.
inline constexpr DeviceRights::Right kEveryRight[] = {DeviceRights::kListen, DeviceRights::kInput,
                                                      DeviceRights::kMedia, DeviceRights::kPower};

// The key's value: the granted words in the order above, then the unknown ones; "" when none.
std::string rightsText(const DeviceRights& rights);
// The key's value as the file holds it: commas between the words, blanks around them ignored,
// a word this build does not know kept, a word repeated counted once. "" grants nothing.
DeviceRights rightsFromText(std::string_view text);
// The command line's `--allow` list: the same words, but every word must be known and at least
// one given. None, with `error` saying why, otherwise.
std::optional<DeviceRights> parseAllowed(std::string_view text, std::string& error);

}  // namespace tw
