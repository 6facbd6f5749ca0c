#include "platform/close_signals.h"

#include <pthread.h>
#include <signal.h>

namespace tw {
namespace {

// SIGUSR1 ends the waiting thread when the watcher itself sends it; one from outside is ignored.
// Decided once, before any thread starts, from the dispositions the process inherited.
sigset_t watchedSignals() {
  static const sigset_t set = [] {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGUSR1);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction inherited {};
      if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
      sigaddset(&watched, s);
    }
    return watched;
  }();
  return set;
}

}  // namespace

void prepareProcessSignals() {
  signal(SIGPIPE, SIG_IGN);
}

// A signal asks, and the process ends when it is done: nothing waits for the answer.
void CloseSignals::closeFinished() {}

void CloseSignals::block() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CloseSignals::CloseSignals(std::function<void()> onClose) : onClose_(std::move(onClose)) {
  thread_ = std::thread([this] { run(); });
}

CloseSignals::~CloseSignals() {
  quitting_ = true;
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void CloseSignals::run() {
  sigset_t set = watchedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      if (quitting_) return;
      continue;
    }
    onClose_();
  }
}

}  // namespace tw
