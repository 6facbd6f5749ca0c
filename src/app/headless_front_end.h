#pragma once

#include <functional>
#include <memory>

#include "app/app_options.h"
#include "platform/clipboard.h"
#include "platform/instance_guard.h"
#include "platform/ui_loop.h"

namespace tw {

// The event loop and the clipboard a headless run uses, on the calling thread. Without a display
// that is a plain loop and the system's clipboard (Windows'; none on Linux); with one, a desktop's
// loop and its clipboard.
class HeadlessHost {
 public:
  virtual ~HeadlessHost() = default;
  virtual UiLoop& loop() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual void run() = 0;  // until loop().quit()
  // The program's close, for a host whose loop can end on its own (a display that goes away);
  // set before run().
  virtual void setClose(const std::function<void()>& /*close*/) {}
};
// Made after the closing signals are blocked, so threads the host starts inherit the mask.
using HeadlessHostFactory = std::function<std::unique_ptr<HeadlessHost>()>;

// Runs the program without windows: the main window's logic over an in-memory dialog and an
// event loop on the calling thread. SIGINT, SIGTERM and SIGHUP close the window as its close box
// would, unless the process inherited them ignored. `makeHost` empty: the plain loop with the
// system's clipboard. Returns the process's exit code: 0 after a start-up that completed, 1 when
// the start-up sequence stopped (the window is then closed at once).
int runHeadless(const InstanceGuard& guard, const AppOptions& options,
                const HeadlessHostFactory& makeHost = {});

}  // namespace tw
