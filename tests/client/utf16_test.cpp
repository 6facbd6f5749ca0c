/*
 * Runs valid and malformed UTF-8 through toUtf16 and compares the resulting 16-bit units with a
 * table of expected values.
 */
#include "utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::client {
namespace {

// Joins the bytes in pairs, low byte first, so 48 00 becomes 0x0048; a lone last byte is left out.
std::vector<uint16_t> units(const std::string& text) {
  std::vector<uint8_t> bytes = toUtf16(text);
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

TEST(Utf16, EncodesValidTextAndReplacesEachBrokenSequenceOnce) {
  const struct {
    const char* name;
    // A hex escape takes in every hex digit after it, so "a\x80" and "b" must stay separate
    // literals.
    std::string text;
    // Above U+FFFF a character takes two units: U+1F600 less 0x10000 is 0xF600, giving 0xD800 +
    // 0x3D and 0xDC00 + 0x200.
    std::vector<uint16_t> expected;
  } cases[] = {
      {"ascii", "Hi", {'H', 'i'}},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", {0x00E9, 0x20AC}},
      {"surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD}},
      {"lead byte F5", "\xF5\x80\x80\x80", {0xFFFD}},
      {"overlong slash", "\xC0\xAF", {0xFFFD}},
      {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD}},
      {"encoded surrogate", "\xED\xA0\x80", {0xFFFD}},
      {"stray continuation",
       "a\x80"
       "b",
       {'a', 0xFFFD, 'b'}},
      {"lead without continuation keeps the next character",
       "\xC3"
       "A",
       {0xFFFD, 'A'}},
      {"cut short at the end", "x\xE2\x82", {'x', 0xFFFD}},
  };
  // EXPECT_EQ lets the later rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(units(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace tw::client
