// The admission decision: where from, the trusted-client list's MAC rules and ranges, pairing,
// and what follows each answer of the prompt, against a list file in a private folder and a
// clock of the test's own.

#include "access/admission.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/temp_folder.h"

namespace tw {
namespace {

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
  void trust(const char* where, const char* mac = "", const char* name = "") {
    ClientList l = list();
    l.trust(*AddressRange::parse(where), name, now, mac);
    write(l);
  }

  TempFolder folder;
  std::string path;
  int64_t now = 1'000'000;
  bool canAsk = true;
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
  canAsk = false;
  EXPECT_EQ(admission.admit({ip("10.9.9.9"), ""}, ask).verdict, Verdict::kRefuse)
      << "pairing does not widen where from";
  EXPECT_EQ(admission.admit({ip("192.168.1.40"), kMacA}, ask).verdict, Verdict::kServe);
  ClientList after = list();
  EXPECT_FALSE(after.pairingUntil.has_value());
  ASSERT_NE(after.device(ip("192.168.1.40")), nullptr);
  EXPECT_EQ(after.device(ip("192.168.1.40"))->mac, kMacA);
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

TEST(ConsentRequestTest, QuestionText) {
  EXPECT_EQ((ConsentRequest{"192.168.1.23", "aa:bb:cc:dd:ee:ff"}.text()),
            "A device at 192.168.1.23 (aa:bb:cc:dd:ee:ff) asks to use this PC: listen to its "
            "sound and control the pointer, keyboard and power.");
  EXPECT_EQ((ConsentRequest{"127.0.0.1", ""}.text()),
            "A device at 127.0.0.1 asks to use this PC: listen to its sound and control the "
            "pointer, keyboard and power.");
}

}  // namespace
}  // namespace tw
