#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tw {

// The process-wide settings that no thread may miss: a client that vanishes must never kill the
// server through a write on its socket (SIGPIPE ignored; Winsock raises no signal). Called first
// thing in main().
void prepareProcessSignals();

// Turns the system's requests to close (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C,
// Ctrl+Break and the console's close) into one call of `onClose`, on a thread of the watcher's
// own. block() comes before any thread starts, so that every thread inherits the mask and only
// the watcher receives the signals.
//
// A closing signal that the parent set to be ignored (nohup, a shell's background job) stays
// ignored: it is neither blocked nor waited for, so the kernel goes on discarding it. A blocked
// signal is never discarded, and sigwait() would take it.
class CloseSignals {
 public:
  static void block();
  // The program's close path has run to its end; called last, just before main() returns. A
  // request whose answer ends the process (on Windows the session's end and the console's close)
  // is answered only then, so that nothing of the close is cut off. Any thread; nothing on Linux.
  static void closeFinished();

  explicit CloseSignals(std::function<void()> onClose);
  ~CloseSignals();
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

 private:
  void run();

  std::function<void()> onClose_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace tw
