#pragma once

#include <functional>

namespace tw {

// The exit status after the display went away: a failure, so that a service manager starts the
// program again.
inline constexpr int kDisplayLostStatus = 1;

// Qt ends the process from inside its platform plugin when the connection to the display breaks
// (the X server or the compositor ended): a warning, then exit(), or _exit() on some platforms.
// Left alone, that ends the program in the middle of its work: the recording keeps its
// provisional header, the client's connection is never shut down, and the static objects are
// destroyed while the worker threads still use them.
//
// While a guard lives, such an end goes through `close` instead, on the thread that noticed the
// loss (Qt's GUI thread): the program's one close path, which finishes the recording, ends the
// client's connection, releases capture and joins the workers. The process then exits with
// kDisplayLostStatus without running the static destructors. Any other exit() in that time (a
// library that gives up) takes the same way. One guard at a time; GUI thread.
class DisplayLossGuard {
 public:
  explicit DisplayLossGuard(std::function<void()> close);
  ~DisplayLossGuard();
  DisplayLossGuard(const DisplayLossGuard&) = delete;
  DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;
};

}  // namespace tw
