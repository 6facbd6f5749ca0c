// The pairing code and the exchange over it: the code of a key, the exchange's numbers against
// values worked out apart from this code, the checks on the other side's number, and the door's
// count of exchanges per pairing key.

#include "web/pairing_code.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "platform/crypto.h"
#include "web/web_sign_in.h"

namespace tw {
namespace {

using pairing_code::Half;

std::array<uint8_t, 32> counting(uint8_t from) {
  std::array<uint8_t, 32> bytes{};
  std::iota(bytes.begin(), bytes.end(), from);
  return bytes;
}

std::string hexMac(const Sha256Digest& key, const std::string& text) {
  return toHex(
      hmacSha256(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(PairingCodeTest, TheCodeOfAKeyAndHowItIsShown) {
  WebKey key{};
  std::iota(key.begin(), key.end(), 0);
  EXPECT_EQ(pairing_code::codeOf(key), "9BTV7KBY");
  EXPECT_EQ(pairing_code::shown("9BTV7KBY"), "9BTV-7KBY");
  // Every character is of the alphabet, which has none of 0, 1, I and O.
  for (uint8_t seed = 0; seed < 50; ++seed) {
    key.fill(seed);
    for (char c : pairing_code::codeOf(key))
      EXPECT_NE(pairing_code::kAlphabet.find(c), std::string_view::npos) << c;
  }
  for (char c : {'0', '1', 'I', 'O'})
    EXPECT_EQ(pairing_code::kAlphabet.find(c), std::string_view::npos);
}

TEST(PairingCodeTest, BothHalvesGiveTheKeyWorkedOutApart) {
  const std::string nonceAb = [] {
    std::string n;
    for (int i = 0; i < 32; ++i) n += "ab";
    return n;
  }();
  const auto a = counting(1);
  const auto b = counting(33);
  auto page = pairing_code::makeHalf("K7QM3TXA", a);
  auto door = pairing_code::makeHalf("K7QM3TXA", b);
  ASSERT_TRUE(page && door);
  EXPECT_EQ(page->shared.size(), 512u);
  EXPECT_EQ(page->shared.substr(0, 16), "93e32f4e60a57554");
  EXPECT_EQ(door->shared.substr(0, 16), "6982ce12700e7ac4");
  auto pageKey = pairing_code::sharedKey(*page, door->shared, nonceAb, page->shared, door->shared);
  auto doorKey = pairing_code::sharedKey(*door, page->shared, nonceAb, page->shared, door->shared);
  ASSERT_TRUE(pageKey && doorKey);
  EXPECT_EQ(toHex(*pageKey), "294320375a694a66a82b97da353128be7e94ea21f89aa91550ed483f33f0ac6e");
  EXPECT_EQ(*pageKey, *doorKey);

  // A wrong code gives the two sides different keys: nothing either sees tells them which.
  auto guess = pairing_code::makeHalf("K7QM3TXB", a);
  auto wrong = pairing_code::sharedKey(*guess, door->shared, nonceAb, guess->shared, door->shared);
  auto doorSide =
      pairing_code::sharedKey(*door, guess->shared, nonceAb, guess->shared, door->shared);
  ASSERT_TRUE(wrong && doorSide);
  EXPECT_NE(*wrong, *doorSide);
}

TEST(PairingCodeTest, OnlyNumbersOfTheGroupAreTakenFromTheOtherSide) {
  std::string p(pairing_code::kPrimeHex);
  std::string pMinusOne = p;
  pMinusOne.back() = 'e';
  auto good = pairing_code::makeHalf("K7QM3TXA");
  ASSERT_TRUE(good);
  const struct {
    std::string hex;
    bool valid;
  } cases[] = {
      {good->shared, true},
      {std::string(511, '0') + "0", false},  // 0
      {std::string(511, '0') + "1", false},  // 1: the key would not depend on our exponent
      {pMinusOne, false},                    // of order 2
      {p, false},                            // not below p
      {std::string(512, 'f'), false},
      {std::string(511, '0') + "b", false},  // 11 is no square mod p: outside the subgroup
      {std::string(511, '0') + "2", true},   // the group's usual generator is in it
      {good->shared.substr(1), false},       // too short
      {"zz" + good->shared.substr(2), false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing_code::validHalf(c.hex), c.valid) << c.hex.substr(0, 20);
}

class CodeSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-web-code-XXXXXX";
    root_ = mkdtemp(pattern);
    store_ = std::make_unique<WebDeviceStore>(root_ + "/config/tidewhisper");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  PairingKey newKey() {
    auto key = WebSignIn::makePairingKey(*store_, now_ + 600);
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // One whole exchange as a page makes it, typing `code`.
  WebSignIn::Result tryCode(WebSignIn& signIn, const std::string& code, int* left = nullptr) {
    const std::string nonce = WebSignIn::makeNonce();
    auto page = pairing_code::makeHalf(code);
    EXPECT_TRUE(page.has_value());
    WebSignIn::CodeStep step = signIn.beginCode(nonce, page->shared, now_);
    if (!step.ok) {
      if (left) *left = step.refused.codeTriesLeft;
      return step.refused;
    }
    auto key = pairing_code::sharedKey(*page, step.doorHalf, nonce, page->shared, step.doorHalf);
    EXPECT_TRUE(key.has_value());
    auto result = signIn.pairByCode(nonce, step.key, hexMac(*key, "pair:" + nonce), "Tablet", now_);
    if (left) *left = result.codeTriesLeft;
    if (result.outcome == WebSignIn::Outcome::kPaired) {
      auto device = store_->find(result.deviceId);
      EXPECT_TRUE(device.has_value());
      // Derived on both sides from the exchange's key.
      if (device) {
        EXPECT_EQ(toHex(device->key), hexMac(*key, "device:" + nonce));
      }
    }
    return result;
  }

  std::string root_;
  std::unique_ptr<WebDeviceStore> store_;
  const std::time_t now_ = 1700000000;
};

TEST_F(CodeSignInTest, TheRightCodePairsOnceAndUsesTheKeyUp) {
  const PairingKey key = newKey();
  WebSignIn signIn(*store_);
  const std::string code = pairing_code::codeOf(key.key);
  EXPECT_EQ(tryCode(signIn, code).outcome, WebSignIn::Outcome::kPaired);
  EXPECT_FALSE(store_->pairingKey().has_value());
  const auto again = tryCode(signIn, code);
  EXPECT_EQ(again.outcome, WebSignIn::Outcome::kRefused);
  EXPECT_EQ(again.reason, "no pairing code is valid now");
}

TEST_F(CodeSignInTest, FiveWrongTriesInAllEndTheCodeUntilANewKey) {
  const PairingKey key = newKey();
  WebSignIn signIn(*store_);
  const std::string code = pairing_code::codeOf(key.key);
  std::string wrong = code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  for (int left = WebSignIn::kCodeTries - 1; left >= 0; --left) {
    int told = -2;
    const auto result = tryCode(signIn, wrong, &told);
    EXPECT_EQ(result.reason, "wrong pairing code");
    EXPECT_EQ(told, left);
    // The code is spent at the refusal that leaves it no try, and said so once.
    EXPECT_EQ(result.codeSpent, left == 0) << left;
  }
  int told = -2;
  const auto refused = tryCode(signIn, code, &told);
  EXPECT_EQ(refused.outcome, WebSignIn::Outcome::kRefused) << "even the right code";
  EXPECT_EQ(refused.reason, "too many wrong pairing codes");
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(refused.codeSpent);
  // The key itself (the QR code) still pairs; a new key's code is counted afresh.
  EXPECT_EQ(signIn.pair("n", WebSignIn::pairingMac(key.key, "n"), "Phone", now_).outcome,
            WebSignIn::Outcome::kPaired);
  const PairingKey next = newKey();
  const auto first = tryCode(signIn, wrong);
  EXPECT_EQ(first.reason, "wrong pairing code");
  EXPECT_FALSE(first.codeSpent);
  EXPECT_EQ(tryCode(signIn, pairing_code::codeOf(next.key)).outcome, WebSignIn::Outcome::kPaired);
}

TEST_F(CodeSignInTest, AnExchangeBegunCountsEvenWhenItIsNeverFinished) {
  const PairingKey key = newKey();
  WebSignIn signIn(*store_);
  auto page = pairing_code::makeHalf("22222222");
  for (int i = 0; i < WebSignIn::kCodeTries; ++i)
    EXPECT_TRUE(signIn.beginCode(WebSignIn::makeNonce(), page->shared, now_).ok);
  const auto step = signIn.beginCode(WebSignIn::makeNonce(), page->shared, now_);
  EXPECT_FALSE(step.ok);
  EXPECT_EQ(step.refused.reason, "too many wrong pairing codes");
  // The first refusal that leaves it none says the code is spent; those after it do not.
  EXPECT_TRUE(step.refused.codeSpent);
  EXPECT_FALSE(signIn.beginCode(WebSignIn::makeNonce(), page->shared, now_).refused.codeSpent);
  // A number outside the group is a wrong try too, and an expired key has no code.
  const PairingKey next = newKey();
  auto bad = signIn.beginCode(WebSignIn::makeNonce(), std::string(511, '0') + "1", now_);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.refused.codeTriesLeft, WebSignIn::kCodeTries - 1);
  EXPECT_FALSE(signIn.beginCode(WebSignIn::makeNonce(), page->shared, now_ + 601).ok);
  (void)key;
  (void)next;
}

}  // namespace
}  // namespace tw
