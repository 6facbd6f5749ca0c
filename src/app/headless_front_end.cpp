#include "app/headless_front_end.h"

#include <atomic>
#include <memory>
#include <thread>

#include "app/main_window.h"
#include "platform/clipboard.h"
#include "platform/close_signals.h"
#include "platform/headless/headless_dialog.h"
#include "platform/headless/headless_loop.h"
#include "platform/system_clipboard.h"

namespace tw {
namespace {

// The exit status of a start-up that stopped (no address, no announcement socket, another copy
// running, no instance guard): a service manager then sees a failure and can start us again.
constexpr int kStartupStopped = 1;

class PlainHost : public HeadlessHost {
 public:
  UiLoop& loop() override { return loop_; }
  Clipboard& clipboard() override { return *clipboard_; }
  void run() override { loop_.run(); }

 private:
  HeadlessLoop loop_;
  // Windows' own clipboard; none on Linux, where a clipboard needs a display's connection.
  std::unique_ptr<Clipboard> clipboard_ = makeSystemClipboard();
};

}  // namespace

int runHeadless(const InstanceGuard& guard, const AppOptions& options,
                const HeadlessHostFactory& makeHost) {
  // Block the closing signals before any thread starts, so that every thread inherits the mask
  // and only the watcher receives them.
  CloseSignals::block();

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
    CloseSignals watcher([&loop, &window] { loop.post([&window] { window->onClose(); }); });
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
  CloseSignals::closeFinished();
  return startupStopped ? kStartupStopped : 0;
}

}  // namespace tw
