#include "app/headless_front_end.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/main_window.h"
#include "platform/clipboard.h"
#include "platform/headless/headless_dialog.h"
#include "platform/headless/headless_loop.h"

namespace tw {
namespace {

// The exit status of a start-up that stopped (no address, no announcement socket, another copy
// running, no instance guard): a service manager then sees a failure and can start us again.
constexpr int kStartupStopped = 1;

// Waits for the closing signals on a thread of its own (they are blocked everywhere else) and
// turns them into the window's close. SIGUSR1 ends the waiting thread when the watcher itself
// sends it; one from outside is ignored.
//
// A closing signal that the parent set to be ignored (nohup, a shell's background job) stays
// ignored: it is neither blocked nor waited for, so the kernel goes on discarding it. A blocked
// signal is never discarded, and sigwait() would take it.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    quitting_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

  // Decided once, before any thread starts, from the dispositions the process inherited.
  static sigset_t signals() {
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

 private:
  void run() {
    sigset_t set = signals();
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

  std::function<void()> onClose_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

class PlainHost : public HeadlessHost {
 public:
  UiLoop& loop() override { return loop_; }
  Clipboard& clipboard() override { return clipboard_; }
  void run() override { loop_.run(); }

 private:
  HeadlessLoop loop_;
  NoClipboard clipboard_;
};

}  // namespace

int runHeadless(const InstanceGuard& guard, const AppOptions& options,
                const HeadlessHostFactory& makeHost) {
  // Block the closing signals before any thread starts, so that every thread inherits the mask
  // and only the watcher receives them.
  sigset_t set = SignalWatcher::signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static ServerState state;  // process-wide, outlives every worker
  HeadlessDialog dialog;
  std::unique_ptr<HeadlessHost> host =
      makeHost ? makeHost() : std::unique_ptr<HeadlessHost>(new PlainHost());
  UiLoop& loop = host->loop();
  auto window =
      std::make_unique<MainWindow>(state, dialog, loop, guard, options, host->clipboard());
  bool startupStopped = false;
  // Also the window's destruction, which finishes a recording still open.
  host->setClose([&window] {
    window->onClose();
    window->onDestroy();
    window.reset();
  });
  {
    SignalWatcher watcher([&loop, &window] { loop.post([&window] { window->onClose(); }); });
    // A start-up that stops closes the window at once rather than leave a process that serves
    // nothing and holds the instance guard.
    loop.post([&window, &startupStopped] {
      if (window->onInitDialog() == 1) return;
      startupStopped = true;
      window->onClose();
    });
    host->run();
  }
  window->onDestroy();
  window.reset();
  return startupStopped ? kStartupStopped : 0;
}

}  // namespace tw
