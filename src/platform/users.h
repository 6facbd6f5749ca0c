#pragma once

#include <cstdint>
#include <string>

namespace tw {

// The users of this PC, as the kernel's socket table names them.

// A socket whose user cannot be read is taken for no user of this PC (the kernel's overflow id,
// "nobody").
inline constexpr uint32_t kUnknownUser = 65534;

// The user this program runs as.
uint32_t processUserId();

// The login name of `uid`, or "user N" when it has none.
std::string userName(uint32_t uid);

}  // namespace tw
