// The admission decision: where from, the trusted-client list's MAC rules and ranges, pairing,
// and what follows each answer of the prompt, against a list file in a private folder and a
// clock of the test's own.

#include "access/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "helpers/temp_folder.h"
#include "platform/key_file.h"
#include "platform/users.h"

namespace tw {
namespace {

// Turns a dotted address into the number a Peer carries. The parse result is dereferenced
// unchecked, so the text must be well formed.
uint32_t ip(const char* text) {
  return AddressRange::parse(text)->address;
}

constexpr const char* kMacA = "aa:aa:aa:aa:aa:01";
constexpr const char* kMacB = "bb:bb:bb:bb:bb:02";

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.made());
    path = folder.file("clients");
  }

  Admission make() {
    return Admission(
        ClientListFile(path),
        [] {
          return std::vector<AddressRange>{*AddressRange::parse("127.0.0.0/8"),
                                           *AddressRange::parse("192.168.1.0/24")};
        },
        [this] { return now; });
  }
  // Reads the file afresh, so a check sees what was really saved and not what an object holds in
  // memory.
  ClientList list() {
    ClientList l;
    std::string error;
    EXPECT_TRUE(ClientListFile(path).load(l, error));
    return l;
  }
  void write(const ClientList& l) {
    std::string error;
    ASSERT_TRUE(ClientListFile(path).save(l, error)) << error;
  }
  // Loads, changes and saves the whole list, so repeated calls add up and a pairing time already
  // in the file is kept. An empty MAC means that none is recorded.
  void trust(const char* where, const char* mac = "", const char* name = "") {
    ClientList l = list();
    l.trust(*AddressRange::parse(where), name, now, mac);
    write(l);
  }

  TempFolder folder;
  std::string path;
  int64_t now = 1'000'000;
  bool canAsk = true;
  // Looks up canAsk when it is called, so a test may change the answer between two admissions.
  std::function<bool()> ask = [this] { return canAsk; };
};

struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> trusted;  // where, mac
  Peer peer;
  bool canAsk;
  Verdict verdict;
};

TEST_F(AdmissionTest, VerdictTable) {
  const Case cases[] = {
      {"new nearby client, a prompt", {}, {ip("192.168.1.20"), kMacA}, true, Verdict::kAsk},
      {"new nearby client, no prompt", {}, {ip("192.168.1.20"), kMacA}, false, Verdict::kCannotAsk},
      {"new loopback client", {}, {ip("127.0.0.1"), ""}, true, Verdict::kAsk},
      {"from outside the host's networks", {}, {ip("10.9.9.9"), ""}, true, Verdict::kRefuse},
      {"outside, but in a trusted range",
       {{"10.9.0.0/16", ""}},
       {ip("10.9.9.9"), ""},
       true,
       Verdict::kServe},
      {"outside, trusted address", {{"10.9.9.9", ""}}, {ip("10.9.9.9"), ""}, true, Verdict::kServe},
      {"trusted range",
       {{"192.168.1.0/24", ""}},
       {ip("192.168.1.20"), kMacA},
       true,
       Verdict::kServe},
      {"trusted address and MAC",
       {{"192.168.1.20", kMacA}},
       {ip("192.168.1.20"), kMacA},
       false,
       Verdict::kServe},
      {"trusted address, another MAC",
       {{"192.168.1.20", kMacA}},
       {ip("192.168.1.20"), kMacB},
       true,
       Verdict::kAsk},
      {"trusted address, no MAC recorded",
       {{"192.168.1.20", ""}},
       {ip("192.168.1.20"), kMacB},
       true,
       Verdict::kServe},
      {"trusted address, peer without MAC",
       {{"127.0.0.1", kMacA}},
       {ip("127.0.0.1"), ""},
       true,
       Verdict::kServe},
      {"known MAC at a new address",
       {{"192.168.1.20", kMacA}},
       {ip("192.168.1.77"), kMacA},
       false,
       Verdict::kServe},
      {"known MAC from outside",
       {{"192.168.1.20", kMacA}},
       {ip("10.9.9.9"), kMacA},
       true,
       Verdict::kRefuse},
      {"other address, other MAC",
       {{"192.168.1.20", kMacA}},
       {ip("192.168.1.77"), kMacB},
       false,
       Verdict::kCannotAsk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // trust() adds to whatever the file holds, so the previous row's entries must go first. The
    // new Admission below likewise starts without any refusals remembered.
    std::filesystem::remove(path);
    for (auto [where, mac] : c.trusted) trust(where, mac);
    canAsk = c.canAsk;
    Admission admission = make();
    EXPECT_EQ(admission.admit(c.peer, ask).verdict, c.verdict);
  }
}

TEST_F(AdmissionTest, FirstVisitRecordsTheMacAndTheTime) {
  trust("192.168.1.20", "", "Phone");
  Admission admission = make();
  // Time moves after the entry was added at 1,000,000, so a lastSeen of 1,000,050 can only come
  // from the visit itself.
  now += 50;
  Decision d = admission.admit({ip("192.168.1.20"), kMacA}, ask);
  EXPECT_EQ(d.verdict, Verdict::kServe);
  EXPECT_EQ(d.name, "Phone");
  ClientList after = list();
  const TrustedClient* entry = after.device(ip("192.168.1.20"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->mac, kMacA);
  EXPECT_EQ(entry->lastSeen, now);
  // From now on another MAC at this address is another device.
  EXPECT_EQ(admission.admit({ip("192.168.1.20"), kMacB}, ask).verdict, Verdict::kAsk);
}

// The MAC identifies the device when its address changes. The entry is moved, not copied: .20 no
// longer finds anything, .30 carries the old name, and the list still has one entry.
TEST_F(AdmissionTest, KnownMacAtANewAddressMovesItsEntry) {
  trust("192.168.1.20", kMacA, "Phone");
  Admission admission = make();
  EXPECT_EQ(admission.admit({ip("192.168.1.30"), kMacA}, ask).verdict, Verdict::kServe);
  ClientList l = list();
  EXPECT_EQ(l.device(ip("192.168.1.20")), nullptr);
  ASSERT_NE(l.device(ip("192.168.1.30")), nullptr);
  EXPECT_EQ(l.device(ip("192.168.1.30"))->name, "Phone");
  EXPECT_EQ(l.entries().size(), 1u);
}

TEST_F(AdmissionTest, PairingTrustsTheNextNewClientOnceWithinItsTime) {
  ClientList l;
  l.pairingUntil = now + 60;
  write(l);
  Admission admission = make();
  // With no prompt possible, an unknown client would get kCannotAsk, so kServe below can only be
  // the effect of pairing.
  canAsk = false;
  // The refused outsider must not use up the pairing, because the next client still depends on it.
  EXPECT_EQ(admission.admit({ip("10.9.9.9"), ""}, ask).verdict, Verdict::kRefuse)
      << "pairing does not widen where from";
  EXPECT_EQ(admission.admit({ip("192.168.1.40"), kMacA}, ask).verdict, Verdict::kServe);
  ClientList after = list();
  EXPECT_FALSE(after.pairingUntil.has_value());
  ASSERT_NE(after.device(ip("192.168.1.40")), nullptr);
  EXPECT_EQ(after.device(ip("192.168.1.40"))->mac, kMacA);
  // The clock has not moved, so the 60 seconds are still running; this client is turned away
  // because the first one spent the pairing. It must not be recorded either, or its MAC would be
  // known in the expiry check below.
  EXPECT_EQ(admission.admit({ip("192.168.1.41"), kMacB}, ask).verdict, Verdict::kCannotAsk);

  // Expired pairing trusts nobody.
  l = list();
  l.pairingUntil = now - 1;
  write(l);
  EXPECT_EQ(admission.admit({ip("192.168.1.42"), kMacB}, ask).verdict, Verdict::kCannotAsk);
}

TEST_F(AdmissionTest, AnswersOfThePrompt) {
  Admission admission = make();
  const Peer allowed{ip("192.168.1.50"), kMacA};
  admission.answered(allowed, ConsentAnswer::kAllow);
  ASSERT_NE(list().device(allowed.address), nullptr);
  EXPECT_EQ(list().device(allowed.address)->mac, kMacA);
  EXPECT_EQ(admission.admit(allowed, ask).verdict, Verdict::kServe);
  EXPECT_TRUE(admission.admit(allowed, ask).rights.everything());

  // Allow listening only: on the list with the one right, and served with it.
  const Peer listener{ip("192.168.1.54"), "cc:cc:cc:cc:cc:54"};
  admission.answered(listener, ConsentAnswer::kAllowListening);
  ASSERT_NE(list().device(listener.address), nullptr);
  EXPECT_EQ(list().device(listener.address)->rights, DeviceRights::only(DeviceRights::kListen));
  const Decision heard = admission.admit(listener, ask);
  EXPECT_EQ(heard.verdict, Verdict::kServe);
  EXPECT_EQ(heard.rights, DeviceRights::only(DeviceRights::kListen));
  DeviceRights standing{};
  EXPECT_TRUE(admission.stillTrusted(listener, &standing));
  EXPECT_EQ(standing, DeviceRights::only(DeviceRights::kListen));
  EXPECT_EQ(Admission::rightsFor(ConsentAnswer::kAllowOnce), DeviceRights{}) << "as today";

  const Peer once{ip("192.168.1.51"), kMacB};
  admission.answered(once, ConsentAnswer::kAllowOnce);
  EXPECT_EQ(list().device(once.address), nullptr);
  EXPECT_EQ(admission.admit(once, ask).verdict, Verdict::kAsk) << "asked again next time";

  for (ConsentAnswer refusal : {ConsentAnswer::kDeny, ConsentAnswer::kNoAnswer}) {
    const Peer denied{ip(refusal == ConsentAnswer::kDeny ? "192.168.1.52" : "192.168.1.53"), ""};
    admission.answered(denied, refusal);
    EXPECT_EQ(admission.admit(denied, ask).verdict, Verdict::kRefuse);
    now += Admission::kDeniedFor.count() - 1;
    EXPECT_EQ(admission.admit(denied, ask).verdict, Verdict::kRefuse);
    now += 1;
    EXPECT_EQ(admission.admit(denied, ask).verdict, Verdict::kAsk) << "ten minutes later";
  }
  // A refusal stands for its ten minutes even at an address on the list: whoever was denied
  // cannot come straight back by posing as the trusted device.
  trust("192.168.1.52", "");
  admission.answered({ip("192.168.1.52"), ""}, ConsentAnswer::kDeny);
  EXPECT_EQ(admission.admit({ip("192.168.1.52"), ""}, ask).verdict, Verdict::kRefuse);
}

// One Admission is kept throughout while the file changes beneath it, so each answer has to follow
// the file's present content. Forgetting the device leaves the loopback range trusted, and
// removing the file ends that too.
TEST_F(AdmissionTest, StillTrustedFollowsTheFile) {
  trust("192.168.1.60", kMacA);
  trust("127.0.0.0/8");
  Admission admission = make();
  const Peer device{ip("192.168.1.60"), kMacA};
  const Peer local{ip("127.0.0.1"), ""};
  EXPECT_TRUE(admission.stillTrusted(device));
  EXPECT_TRUE(admission.stillTrusted(local));
  ClientList l = list();
  l.forget(*AddressRange::parse("192.168.1.60"));
  write(l);
  EXPECT_FALSE(admission.stillTrusted(device));
  EXPECT_TRUE(admission.stillTrusted(local));
  std::filesystem::remove(path);
  EXPECT_FALSE(admission.stillTrusted(local)) << "no list, nobody trusted";
}

// Device A's new lease is an address that device B's stale entry still holds: A is served
// under its own name and MAC, B's entry lets the address go, and the two stay apart in the file.
TEST_F(AdmissionTest, AMacFollowedOntoAStaleEntrysAddressKeepsBothEntries) {
  trust("192.168.1.20", kMacA, "Phone A");
  trust("192.168.1.30", kMacB, "Phone B");
  Admission admission = make();
  canAsk = false;
  Decision d = admission.admit({ip("192.168.1.30"), kMacA}, ask);
  EXPECT_EQ(d.verdict, Verdict::kServe);
  EXPECT_EQ(d.name, "Phone A");
  ClientList after = list();
  ASSERT_EQ(after.entries().size(), 2u) << describeClients(after);
  const TrustedClient* a = after.deviceWithMac(kMacA);
  const TrustedClient* b = after.deviceWithMac(kMacB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->where.address, ip("192.168.1.30"));
  EXPECT_EQ(a->name, "Phone A");
  EXPECT_EQ(b->name, "Phone B");
  EXPECT_NE(b->where.address, ip("192.168.1.30")) << "B no longer holds the address";
  // Both are still trusted: A where it is, B by its MAC wherever it turns up.
  EXPECT_EQ(admission.admit({ip("192.168.1.30"), kMacA}, ask).verdict, Verdict::kServe);
  d = admission.admit({ip("192.168.1.40"), kMacB}, ask);
  EXPECT_EQ(d.verdict, Verdict::kServe);
  EXPECT_EQ(d.name, "Phone B");
  // A device allowed at an address that another device's entry holds gets an entry of its own.
  admission.answered({ip("192.168.1.40"), "cc:cc:cc:cc:cc:03"}, ConsentAnswer::kAllow);
  after = list();
  ASSERT_EQ(after.entries().size(), 3u) << describeClients(after);
  EXPECT_EQ(after.deviceWithMac(kMacB)->name, "Phone B");
  EXPECT_EQ(after.device(ip("192.168.1.40"))->mac, "cc:cc:cc:cc:cc:03");
}

// A list or an interface table that cannot be read now (the process out of descriptors) is
// read again; it is never taken for an empty one, and a list that stays unreadable raises no
// prompt.
TEST_F(AdmissionTest, AListOrATableThatCannotBeReadIsReadAgain) {
  trust("192.168.1.20", kMacA, "Phone");
  const std::string saved = path + ".saved";
  std::filesystem::rename(path, saved);
  std::filesystem::create_directory(path);  // opening it fails
  int pauses = 0;
  int asked = 0;
  bool tableReadable = true;
  bool mendOnPause = true;
  Admission admission(
      ClientListFile(path),
      [&] {
        return tableReadable ? std::vector<AddressRange>{*AddressRange::parse("127.0.0.0/8"),
                                                         *AddressRange::parse("192.168.1.0/24")}
                             : std::vector<AddressRange>{};
      },
      [this] { return now; },
      [&](std::chrono::milliseconds) {
        ++pauses;
        if (!mendOnPause) return;
        std::filesystem::remove(path);
        std::filesystem::rename(saved, path);
        tableReadable = true;
        mendOnPause = false;
      });
  const auto countAsk = [&] {
    ++asked;
    return true;
  };
  Decision d = admission.admit({ip("192.168.1.20"), kMacA}, countAsk);
  EXPECT_EQ(d.verdict, Verdict::kServe) << d.reason;
  EXPECT_EQ(pauses, 1);

  // The table that cannot be listed, then can: a known MAC at a new address is still followed.
  tableReadable = false;
  mendOnPause = true;
  std::filesystem::rename(path, saved);
  std::filesystem::copy_file(saved, path);
  d = admission.admit({ip("192.168.1.21"), kMacA}, countAsk);
  EXPECT_EQ(d.verdict, Verdict::kServe) << d.reason;

  // Unreadable for good: turned away without a prompt, after a bounded number of reads.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  mendOnPause = false;
  pauses = 0;
  d = admission.admit({ip("192.168.1.20"), kMacA}, countAsk);
  EXPECT_EQ(d.verdict, Verdict::kRefuse);
  EXPECT_EQ(d.reason, "the trusted-client list cannot be read");
  EXPECT_EQ(pauses, Admission::kReadAttempts - 1);
  EXPECT_EQ(asked, 0);
}

// A connection that is being served stays while the list cannot be read for a moment.
TEST_F(AdmissionTest, StillTrustedKeepsTheLastReadingWhileTheListCannotBeRead) {
  trust("192.168.1.60", kMacA);
  Admission admission = make();
  const Peer device{ip("192.168.1.60"), kMacA};
  ASSERT_TRUE(admission.stillTrusted(device));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(admission.stillTrusted(device));
  std::filesystem::remove(path);
  trust("192.168.1.61", kMacB);
  EXPECT_FALSE(admission.stillTrusted(device)) << "read again once it can be";
}

// Whether a prompt can be shown may take a bus round trip: the list is not held meanwhile.
TEST_F(AdmissionTest, TheListIsNotHeldWhileAskingWhetherAPromptCanBeShown) {
  Admission admission = make();
  bool heldElsewhere = true;
  std::thread other;
  const auto probe = [&] {
    // Another holder of the list, as the command line would be: it gets the lock at once
    // unless the admission holds it across this question.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> got = taken->get_future();
    other = std::thread([this, taken] {
      KeyFileLock lock(path);
      taken->set_value();
    });
    heldElsewhere = got.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    return true;
  };
  EXPECT_EQ(admission.admit({ip("192.168.1.70"), kMacA}, probe).verdict, Verdict::kAsk);
  if (other.joinable()) other.join();
  EXPECT_FALSE(heldElsewhere);
}

// A client that left while its prompt was up raises no new prompt from that address for a
// minute; a trusted device there is still served.
TEST_F(AdmissionTest, AnAddressThatLeftUnansweredIsNotAskedAgainForAMinute) {
  Admission admission = make();
  const Peer peer{ip("192.168.1.80"), kMacA};
  ASSERT_EQ(admission.admit(peer, ask).verdict, Verdict::kAsk);
  admission.leftUnanswered(peer);
  EXPECT_EQ(admission.admit(peer, ask).verdict, Verdict::kRefuse);
  now += Admission::kQuietFor.count() - 1;
  EXPECT_EQ(admission.admit(peer, ask).verdict, Verdict::kRefuse);
  now += 1;
  EXPECT_EQ(admission.admit(peer, ask).verdict, Verdict::kAsk);
  admission.leftUnanswered(peer);
  trust("192.168.1.80", kMacA);
  EXPECT_EQ(admission.admit(peer, ask).verdict, Verdict::kServe);
}

// A connection from this PC is the user that owns its socket: the program's own user is this PC
// (the entries for this host's addresses), another user is asked about as such and, allowed,
// trusted as that user only; no range and no entry of the PC's own user lets it in.
TEST_F(AdmissionTest, AnotherUserOfThisPcIsTrustedOnlyAsThatUser) {
  const uint32_t own = processUserId();
  const uint32_t other = own + 4242;
  trust("127.0.0.1");
  trust("127.0.0.0/8");
  Admission admission = make();
  const Peer mine{ip("127.0.0.1"), "", own};
  const Peer theirs{ip("127.0.0.1"), "", other};
  EXPECT_EQ(admission.admit(mine, ask).verdict, Verdict::kServe);
  EXPECT_EQ(admission.admit(theirs, ask).verdict, Verdict::kAsk);
  admission.answered(theirs, ConsentAnswer::kAllow);
  ClientList after = list();
  ASSERT_EQ(after.entries().size(), 3u) << describeClients(after);
  EXPECT_EQ(after.entries()[2].uid, other);
  EXPECT_NE(describeClients(after).find("user " + std::to_string(other)), std::string::npos);
  EXPECT_EQ(admission.admit(theirs, ask).verdict, Verdict::kServe);
  EXPECT_TRUE(admission.stillTrusted(theirs));
  // A third user is not the second.
  const Peer third{ip("127.0.0.1"), "", other + 1};
  EXPECT_EQ(admission.admit(third, ask).verdict, Verdict::kAsk);
  EXPECT_FALSE(admission.stillTrusted(third));
  // A Deny of another user does not shut out the PC's own user.
  admission.answered(third, ConsentAnswer::kDeny);
  EXPECT_EQ(admission.admit(third, ask).verdict, Verdict::kRefuse);
  EXPECT_EQ(admission.admit(mine, ask).verdict, Verdict::kServe);
  // Forgetting the PC's own entries leaves the other user's.
  ClientList l = list();
  EXPECT_EQ(l.named("127.0.0.1").size(), 2u) << "an address names both: one is told by its id";
  for (const std::string& id : {std::string("127.0.0.1"), std::string("127.0.0.0/8")})
    EXPECT_TRUE(l.forgetId(id));
  write(l);
  EXPECT_EQ(admission.admit(mine, ask).verdict, Verdict::kAsk);
  EXPECT_EQ(admission.admit(theirs, ask).verdict, Verdict::kServe);
}

TEST(ConsentRequestTest, QuestionText) {
  const std::string gives =
      " asks to use this PC. Allow lets it hear what this PC plays, and control its pointer, "
      "keyboard and power.";
  struct Question {
    ConsentRequest request;
    const char* heading;
    const char* details;
  };
  const Question cases[] = {
      // A name: the address and the MAC below it.
      {{"192.168.1.23", "aa:bb:cc:dd:ee:ff", "", "pixel-8.local"},
       "pixel-8.local",
       "192.168.1.23, MAC aa:bb:cc:dd:ee:ff"},
      {{"192.168.1.23", "", "", "Device by Apple, Inc."}, "Device by Apple, Inc.", "192.168.1.23"},
      // No name: the address is the heading.
      {{"192.168.1.23", "aa:bb:cc:dd:ee:ff", "", ""},
       "A device at 192.168.1.23",
       "MAC aa:bb:cc:dd:ee:ff"},
      {{"127.0.0.1", "", "", ""}, "A device at 127.0.0.1", ""},
      {{"127.0.0.1", "", "alice", ""}, "Another user of this PC (alice)", ""},
  };
  for (const Question& c : cases) {
    SCOPED_TRACE(c.heading);
    EXPECT_EQ(c.request.heading(), c.heading);
    EXPECT_EQ(c.request.details(), c.details);
    const std::string details = c.details;
    EXPECT_EQ(c.request.text(), c.heading + (details.empty() ? "" : " (" + details + ")") + gives);
  }
}

// Allow keeps the device under the name its prompt showed; Allow once keeps nothing.
TEST_F(AdmissionTest, AllowKeepsTheNameThePromptShowed) {
  Admission admission = make();
  const Peer allowed{ip("192.168.1.60"), kMacA};
  admission.answered(allowed, ConsentAnswer::kAllow, "pixel-8.local");
  ASSERT_NE(list().device(allowed.address), nullptr);
  EXPECT_EQ(list().device(allowed.address)->name, "pixel-8.local");
  Decision served = admission.admit(allowed, ask);
  EXPECT_EQ(served.verdict, Verdict::kServe);
  EXPECT_EQ(served.name, "pixel-8.local") << "the name the server and Status go by";
  admission.answered({ip("192.168.1.61"), kMacB}, ConsentAnswer::kAllowOnce, "ipad.local");
  EXPECT_EQ(list().device(ip("192.168.1.61")), nullptr);
}

}  // namespace
}  // namespace tw
