#pragma once

#include <cstdint>

#include "wire/wire_records.h"

namespace tw::test {

// A client record of `type` with its four arguments, given as the signed or unsigned values a
// test thinks in and carried as the wire's 16-bit words.
inline ControlCommand record(uint16_t type, int a0, int a1 = 0, int a2 = 0, int a3 = 0) {
  ControlCommand c;
  c.type = type;
  c.args = {static_cast<uint16_t>(a0), static_cast<uint16_t>(a1), static_cast<uint16_t>(a2),
            static_cast<uint16_t>(a3)};
  return c;
}

}  // namespace tw::test
