#include "web/web_sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "access/admission.h"
#include "access/client_list.h"
#include "platform/crypto.h"

namespace tw {
namespace {

// Gives the address part of a parsed range and drops its width. Callers dereference the result at
// once, so the text they pass must parse.
std::optional<uint32_t> parseAddress(const char* text) {
  auto range = AddressRange::parse(text);
  if (!range) return std::nullopt;
  return range->address;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the name it chose over the X's, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/tw-web-signin-XXXXXX";
    root_ = mkdtemp(pattern);
    // This folder does not exist yet. Tests that write the list themselves create it first.
    store_ = std::make_unique<WebDeviceStore>(root_ + "/config/tidewhisper");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The key is made through store_, so a WebSignIn on the same store can pair with it at times
  // before `expires`.
  PairingKey pairingKey(std::time_t expires) {
    auto key = WebSignIn::makePairingKey(*store_, expires);
    EXPECT_TRUE(key.has_value());
    return *key;
  }

  std::string root_;
  std::unique_ptr<WebDeviceStore> store_;
  const std::time_t now_ = 1700000000;
};

TEST_F(SignInTest, PairingMakesADeviceThatSignsInWithItsOwnKey) {
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  ASSERT_EQ(nonce.size(), 64u);

  auto paired = signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "Pixel", now_);
  ASSERT_EQ(paired.outcome, WebSignIn::Outcome::kPaired) << paired.reason;
  auto device = store_->find(paired.deviceId);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->name, "Pixel");
  // Both sides derive the same device key; it never travels.
  EXPECT_EQ(device->key, WebSignIn::deviceKey(pairing.key, nonce));

  // Signing in uses a new nonce and the device's own key; the pairing key plays no part any more.
  const std::string next = WebSignIn::makeNonce();
  EXPECT_NE(next, nonce);
  auto again =
      signIn.signIn(next, paired.deviceId, WebSignIn::signInMac(device->key, next), now_ + 5);
  EXPECT_EQ(again.outcome, WebSignIn::Outcome::kSignedIn) << again.reason;
  // The sign-in also writes its time to the store: the device was paired at now_ and is now last
  // seen five seconds later.
  EXPECT_EQ(store_->find(paired.deviceId)->lastSeen, now_ + 5);
}

TEST_F(SignInTest, TheListIsPrivateToTheUser) {
  PairingKey pairing = pairingKey(now_ + 600);
  struct stat info {};
  ASSERT_EQ(stat((store_->folder() + "/web-pairing").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  ASSERT_EQ(signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "", now_).outcome,
            WebSignIn::Outcome::kPaired);
  ASSERT_EQ(stat((store_->folder() + "/clients").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

// A pairing key pairs one browser: its address used a second time (from a browser's history,
// say) pairs nothing.
TEST_F(SignInTest, APairingKeyPairsOneBrowser) {
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  std::string nonce = WebSignIn::makeNonce();
  ASSERT_EQ(signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "", now_).outcome,
            WebSignIn::Outcome::kPaired);
  nonce = WebSignIn::makeNonce();
  auto second = signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "", now_ + 1);
  EXPECT_EQ(second.outcome, WebSignIn::Outcome::kRefused);
  EXPECT_EQ(store_->devices().size(), 1u);
  EXPECT_FALSE(store_->pairingKey().has_value());
}

TEST_F(SignInTest, RefusesWhatDoesNotProveTheKey) {
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  WebKey other = pairing.key;
  // One flipped bit is enough to make it a different key.
  other[0] ^= 1;
  // Each row spoils one part of a pairing that would otherwise succeed. The MAC for the empty
  // nonce is computed correctly, so it is the missing challenge that refuses it. The expiry row
  // asks at now_ + 600, the very second the key expires, so that second no longer counts as valid.
  const struct {
    const char* what;
    std::string nonce;
    std::string mac;
    std::time_t now;
  } cases[] = {
      {"another key", nonce, WebSignIn::pairingMac(other, nonce), now_},
      {"another nonce", nonce, WebSignIn::pairingMac(pairing.key, nonce + "0"), now_},
      {"not hex", nonce, "zz", now_},
      {"empty", nonce, "", now_},
      {"no challenge", "", WebSignIn::pairingMac(pairing.key, ""), now_},
      {"the key has expired", nonce, WebSignIn::pairingMac(pairing.key, nonce), now_ + 600},
      {"a sign-in MAC", nonce,
       WebSignIn::signInMac(WebSignIn::deviceKey(pairing.key, nonce), nonce), now_},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signIn.pair(c.nonce, c.mac, "", c.now).outcome, WebSignIn::Outcome::kRefused)
        << c.what;
  // No refusal may leave a device behind in the list.
  EXPECT_TRUE(store_->devices().empty());
}

TEST_F(SignInTest, NoPairingKeyNoPairing) {
  // No pairing key was made in this store, so there is nothing for a MAC to match.
  WebSignIn signIn(*store_);
  WebKey zero{};
  const std::string nonce = WebSignIn::makeNonce();
  EXPECT_EQ(signIn.pair(nonce, WebSignIn::pairingMac(zero, nonce), "", now_).outcome,
            WebSignIn::Outcome::kRefused);
}

TEST_F(SignInTest, AForgottenOrUnknownDeviceIsRefused) {
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  auto paired = signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "", now_);
  const DeviceKey key = WebSignIn::deviceKey(pairing.key, nonce);

  const std::string next = WebSignIn::makeNonce();
  auto wrong = key;
  wrong[5] ^= 0x40;
  // The id is in the list and only the key is wrong, so unknownDevice stays false. It turns true
  // below, once the device itself is gone.
  auto refused = signIn.signIn(next, paired.deviceId, WebSignIn::signInMac(wrong, next), now_);
  EXPECT_EQ(refused.outcome, WebSignIn::Outcome::kRefused);
  EXPECT_FALSE(refused.unknownDevice);

  ASSERT_TRUE(store_->forget(paired.deviceId));
  // The MAC is made with the right key this time, so the missing entry is the only reason left to
  // refuse.
  auto forgotten = signIn.signIn(next, paired.deviceId, WebSignIn::signInMac(key, next), now_);
  EXPECT_EQ(forgotten.outcome, WebSignIn::Outcome::kRefused);
  EXPECT_TRUE(forgotten.unknownDevice);
}

TEST_F(SignInTest, AKeyFromAnotherProcessIsSeenAtTheNextPairing) {
  // Built before the key exists, so a key read once in the constructor would be missed; pair() has
  // to look in the store again.
  WebSignIn signIn(*store_);
  // `--web-pair` writes through a store of its own.
  WebDeviceStore other(store_->folder());
  auto pairing = WebSignIn::makePairingKey(other, now_ + 600);
  ASSERT_TRUE(pairing.has_value());
  const std::string nonce = WebSignIn::makeNonce();
  EXPECT_EQ(signIn.pair(nonce, WebSignIn::pairingMac(pairing->key, nonce), "", now_).outcome,
            WebSignIn::Outcome::kPaired);
}

TEST_F(SignInTest, WebDevicesShareTheTrustedClientListWithTheHandheldsEntries) {
  const std::string path = store_->folder() + "/clients";
  std::filesystem::create_directories(store_->folder());
  {
    ClientList handheld;
    handheld.trust(*AddressRange::parse("192.168.1.23"), "Phone app", now_, "aa:bb:cc:dd:ee:ff");
    handheld.trust(*AddressRange::parse("10.0.0.0/8"), "Lab", now_);
    std::string error;
    ASSERT_TRUE(ClientListFile(path).save(handheld, error)) << error;
  }
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  auto paired = signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "Tablet", now_);
  ASSERT_EQ(paired.outcome, WebSignIn::Outcome::kPaired);

  ClientList read;
  std::string error;
  ASSERT_TRUE(ClientListFile(path).load(read, error)) << error;
  ASSERT_EQ(read.entries().size(), 3u);
  ASSERT_NE(read.device(*parseAddress("192.168.1.23")), nullptr);
  EXPECT_EQ(read.device(*parseAddress("192.168.1.23"))->mac, "aa:bb:cc:dd:ee:ff");
  // The two handheld entries were saved first and keep their places, so the new device is third.
  EXPECT_EQ(read.entries()[2].kind, "web");
  EXPECT_EQ(read.entries()[2].name, "Tablet");
  // The list's ranges widen where a page may connect from.
  EXPECT_TRUE(store_->rangeTrusts(*parseAddress("10.1.2.3")));
  EXPECT_FALSE(store_->rangeTrusts(*parseAddress("11.1.2.3")));

  // Forgetting the device leaves the handheld's entries.
  ASSERT_TRUE(store_->forget(paired.deviceId));
  // Assigning {} empties the list before load() fills it, so the count is that of the file alone:
  // three entries less the forgotten one.
  ASSERT_TRUE(ClientListFile(path).load(read = {}, error));
  EXPECT_EQ(read.entries().size(), 2u);
  EXPECT_TRUE(store_->devices().empty());
}

// The server's control thread trusts handheld clients while its web door pairs browsers, both
// reading, changing and rewriting the same list: neither may write over the other's change.
TEST_F(SignInTest, TheHandheldsAndTheBrowsersChangesToTheListAreNeverLost) {
  constexpr int kEach = 60;
  const std::string path = store_->folder() + "/clients";
  std::thread handheld([&] {
    Admission admission(
        ClientListFile(path), [] { return std::vector<AddressRange>{}; }, [] { return 1; });
    for (int i = 0; i < kEach; ++i) {
      Peer peer;
      peer.address = *parseAddress(("192.168.7." + std::to_string(i + 1)).c_str());
      admission.answered(peer, ConsentAnswer::kAllow);
    }
  });
  std::thread web([&] {
    // This thread has a store of its own, and the other has its own ClientListFile, so the two
    // meet only at the file. store_ reads the devices after both have joined.
    WebDeviceStore store(store_->folder());
    for (int i = 0; i < kEach; ++i) {
      WebDevice device;
      device.id = "d" + std::to_string(i);
      device.name = "Browser " + std::to_string(i);
      ASSERT_TRUE(store.add(device));
    }
  });
  handheld.join();
  web.join();
  ClientList read;
  std::string error;
  ASSERT_TRUE(ClientListFile(path).load(read, error)) << error;
  // devices() counts web entries alone, 60, while the list holds both kinds, 120. A change written
  // over by the other thread would make a count fall short.
  EXPECT_EQ(store_->devices().size(), static_cast<size_t>(kEach));
  EXPECT_EQ(read.entries().size(), static_cast<size_t>(2 * kEach));
}

TEST_F(SignInTest, AListThatCannotBeReadIsNotWrittenOver) {
  std::filesystem::create_directories(store_->folder());
  const std::string path = store_->folder() + "/clients";
  { std::ofstream(path) << "[broken\n"; }
  // This still works with a broken list, because the pairing key is kept in a file of its own,
  // web-pairing. The MAC below is therefore valid, and the refusal comes from the list.
  PairingKey pairing = pairingKey(now_ + 600);
  WebSignIn signIn(*store_);
  const std::string nonce = WebSignIn::makeNonce();
  EXPECT_EQ(signIn.pair(nonce, WebSignIn::pairingMac(pairing.key, nonce), "", now_).outcome,
            WebSignIn::Outcome::kRefused);
  std::ifstream in(path);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[broken\n");
}

TEST_F(SignInTest, ANameKeepsToOneLineAndIsCutBetweenCharacters) {
  // With 78 bytes of filler, the characters that follow land around the limit of 80 bytes. A
  // character that would cross it is dropped whole, along with all that follows, so the name may
  // end short: 78 + 1 + 2 = 81 is cut back to 79. In the first row each tab or line break turns
  // into one space, the last one included.
  const std::string a78(78, 'a');
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"Pixel\tof\nMina\r", "Pixel of Mina "},
      {a78 + "\xC3\xA9", a78 + "\xC3\xA9"},              // é ends at byte 80
      {a78 + "a\xC3\xA9", a78 + "a"},                    // é would end at byte 81
      {a78 + "\xF0\x9F\x98\x80", a78},                   // 😀 would end at byte 82
      {a78 + "aa\xF0\x9F\x98\x80" + "bcd", a78 + "aa"},  // cut right before it
  };
  for (const auto& c : cases) {
    WebDevice device;
    // Each case adds the same id again, so find() must return the name given last.
    device.id = "0123456789abcdef";
    device.name = c.given;
    ASSERT_TRUE(store_->add(device));
    ASSERT_TRUE(store_->find(device.id).has_value());
    EXPECT_EQ(store_->find(device.id)->name, c.kept) << c.given;
  }
}

TEST_F(SignInTest, TheDoorSwitchIsRemembered) {
  // Nothing has been saved yet, so the argument comes back as the default, whichever it is.
  EXPECT_FALSE(store_->doorEnabled(false));
  EXPECT_TRUE(store_->doorEnabled(true));
  ASSERT_TRUE(store_->setDoorEnabled(true));
  // A new store on the same folder is asked with the opposite default, so the right answer can
  // come only from what was saved.
  EXPECT_TRUE(WebDeviceStore(store_->folder()).doorEnabled(false));
  ASSERT_TRUE(store_->setDoorEnabled(false));
  EXPECT_FALSE(WebDeviceStore(store_->folder()).doorEnabled(true));
}

}  // namespace
}  // namespace tw
