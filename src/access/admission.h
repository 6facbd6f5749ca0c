#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/address_range.h"
#include "access/client_list.h"
#include "access/consent_prompt.h"

namespace tw {

// The source of a new connection.
struct Peer {
  Peer(uint32_t address_ = 0, std::string mac_ = {}, std::optional<uint32_t> uid_ = {})
      : address(address_), mac(std::move(mac_)), uid(uid_) {}

  uint32_t address = 0;  // network byte order
  std::string mac;       // from the neighbour table; empty for loopback, routed or unknown
  // From this host (loopback or one of its own addresses): the user that owns its socket.
  std::optional<uint32_t> uid;
  // Another user of this PC than the one the program runs as.
  bool otherUser() const;
};

// What happens to a new connection, decided before its banner.
enum class Verdict {
  kRefuse,     // closed at once, no banner: from outside this host's networks, or denied lately
  kServe,      // trusted: served as always
  kAsk,        // new: banner, then the consent prompt decides
  kCannotAsk,  // new and no prompt can be shown: banner, then closed
};

struct Decision {
  Decision(Verdict verdict_ = Verdict::kRefuse, std::string name_ = {}, std::string reason_ = {},
           DeviceRights rights_ = {})
      : verdict(verdict_),
        name(std::move(name_)),
        reason(std::move(reason_)),
        rights(std::move(rights_)) {}

  Verdict verdict = Verdict::kRefuse;
  std::string name;     // the trusted entry's name (kServe), else empty
  std::string reason;   // for the debug line
  DeviceRights rights;  // what the trusted entry allows (kServe)
};

// Who may connect: the where-from rule, the trusted-client list (read afresh for every decision)
// and the refusals that follow a Deny. Used on the control server thread only; the list file is
// shared with the command line and the windows through the file system.
class Admission {
 public:
  // After a Deny or an unanswered prompt the address is refused at once for this long.
  static constexpr std::chrono::seconds kDeniedFor{600};
  // How long a prompt waits for its answer.
  static constexpr std::chrono::seconds kPromptTimeout{30};
  // After a client left while its prompt was up, its address raises no prompt for this long.
  static constexpr std::chrono::seconds kQuietFor{60};
  // How often a list or an interface table that cannot be read (out of descriptors, say) is
  // read before the connection is turned away; the pauses between the reads double from the
  // first.
  static constexpr int kReadAttempts = 5;
  static constexpr std::chrono::milliseconds kFirstReadPause{20};

  using Clock = std::function<int64_t()>;  // seconds since the epoch
  // This host's IPv4 networks; empty when they cannot be listed (loopback is always there).
  using Networks = std::function<std::vector<AddressRange>()>;
  // Waits between two reads; tests hand in one that does not sleep.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  Admission(ClientListFile file, Networks networks, Clock clock, Pause pause = {});

  // The verdict on a new connection. `canAsk` tells whether a consent prompt can be shown now;
  // it is called only for a new client that would be asked. A trusted device
  // is recorded as seen (its MAC taken on its first visit, its address followed when its MAC
  // turns up elsewhere); a new client met while pairing is open is trusted and pairing closed.
  Decision admit(const Peer& peer, const std::function<bool()>& canAsk);

  // The prompt's answer for `peer`: Allow adds it to the list under `name` (the name the prompt
  // showed; empty: none), Allow listening only the same with the right to listen alone; Deny and
  // no answer refuse its address for kDeniedFor.
  void answered(const Peer& peer, ConsentAnswer answer, const std::string& name = {});
  // What a connection given `answer` may do.
  static DeviceRights rightsFor(ConsentAnswer answer);
  // `peer` left (or was closed for a trusted device) before its prompt was answered: its
  // address raises no new prompt for kQuietFor.
  void leftUnanswered(const Peer& peer);

  // Whether a client admitted from the list is still on it (a --forget meanwhile ends it).
  // Reads the file only when it changed since the last read. While it is, `rights` (when given)
  // is set to what its entry allows now.
  bool stillTrusted(const Peer& peer, DeviceRights* rights = nullptr);

 private:
  bool load(ClientList& list);
  void save(const ClientList& list);
  // Whether `address` is on one of this host's networks; none when they cannot be listed.
  std::optional<bool> fromNearby(uint32_t address);
  bool trusted(ClientList& list, const Peer& peer, Decision& decision, bool& changed, int64_t now);

  ClientListFile file_;
  Networks networks_;
  Clock clock_;
  Pause pause_;
  // Who was turned away, until when (seconds since the epoch): an address, with the user for a
  // connection from this host (-1 for a device).
  using Source = std::pair<uint32_t, int64_t>;
  static Source sourceOf(const Peer& peer);
  std::map<Source, int64_t> deniedUntil_;
  std::map<Source, int64_t> quietUntil_;
  // stillTrusted()'s last reading of the file, and the file's stamp then.
  int64_t readStamp_ = -2;
  ClientList lastRead_;
};

}  // namespace tw
