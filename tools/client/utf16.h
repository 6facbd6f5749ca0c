#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::client {

// UTF-8 text as the UTF-16LE bytes of a text record's body. Each invalid sequence (a stray or
// missing continuation byte, an overlong form, a surrogate, a code point past U+10FFFF) becomes
// one U+FFFD; characters past U+FFFF become surrogate pairs.
std::vector<uint8_t> toUtf16(const std::string& text);

}  // namespace tw::client
