// HMAC-SHA256 against the published test vectors of RFC 4231 (cases 1-4, 6, 7; case 5 is a
// truncated output).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace tw {
namespace {

std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}
std::vector<uint8_t> repeated(uint8_t value, size_t count) {
  return std::vector<uint8_t>(count, value);
}
std::vector<uint8_t> hex(const std::string& text) {
  // parseHex wants text that fills the output exactly, so the size comes from the text: 50 digits
  // give 25 bytes.
  std::vector<uint8_t> out(text.size() / 2);
  // EXPECT rather than ASSERT, because gtest's ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(parseHex(text, out));
  return out;
}

struct Vector {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;
};

TEST(Hmac, MatchesTheRfc4231Vectors) {
  // SHA-256 works on 64-byte blocks. Keys up to that size are padded with zeros, while the
  // 131-byte keys of cases 6 and 7 are hashed first, so both ways of preparing a key are covered.
  // Case 7 also has data longer than one block.
  const Vector vectors[] = {
      {"case 1", repeated(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", repeated(0xaa, 131),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeated(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(toHex(hmacSha256(v.key, v.data)), v.mac) << v.name;
}

TEST(Hex, RefusesWhatIsNotHexOfTheLength) {
  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(parseHex("0aFf", out));
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  // Two bytes need exactly four digits. The first three texts have the wrong length; the last two
  // have the right length but contain a character that is not a hex digit.
  for (const char* bad : {"", "0a", "0aff00", "0g00", " 0a0"})
    EXPECT_FALSE(parseHex(bad, out)) << bad;
}

TEST(SameBytes, ComparesContentAndLength) {
  const std::vector<uint8_t> a{1, 2, 3};
  EXPECT_TRUE(sameBytes(a, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(sameBytes(a, std::vector<uint8_t>{1, 2, 4}));
  // The shorter vector is a prefix of the first, so only the length tells them apart.
  EXPECT_FALSE(sameBytes(a, std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace tw
