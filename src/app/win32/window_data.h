#pragma once

#include <windows.h>

namespace tw {

// What the system hands back as an integer of pointer size (a window's user data, a message's
// parameter, a handle in a message's result) as the pointer or handle it was made from.
template <typename T>
T fromInteger(LONG_PTR value) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the value was a T when the program stored it
  return reinterpret_cast<T>(value);
}

}  // namespace tw
