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

// Waits for the closing signals on a thread of its own (they are blocked everywhere else) and
// turns them into the window's close. SIGUSR1 ends the waiting thread when the watcher itself
// sends it; one from outside is ignored.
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

  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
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
  {
    SignalWatcher watcher([&loop, &window] { loop.post([&window] { window->onClose(); }); });
    loop.post([&window] { window->onInitDialog(); });
    host->run();
  }
  window->onDestroy();
  window.reset();
  return 0;
}

}  // namespace tw
