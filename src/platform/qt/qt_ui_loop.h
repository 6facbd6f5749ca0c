#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/ui_loop.h"

class QTimer;

namespace tw {

// The user-interface loop over the event loop of the process's QGuiApplication: posted tasks run
// as queued calls on the application's thread, timers are QTimers owned by this object. Create it
// on that thread after the application exists; quit() ends QCoreApplication::exec().
class QtUiLoop : public UiLoop {
 public:
  QtUiLoop();
  ~QtUiLoop() override;
  QtUiLoop(const QtUiLoop&) = delete;
  QtUiLoop& operator=(const QtUiLoop&) = delete;

  void post(std::function<void()> task) override;
  void startTimer(std::chrono::milliseconds period, std::function<void()> onTick) override;
  void quit() override;

 private:
  QObject context_;  // lives on the application's thread; posted tasks die with it
  std::vector<QTimer*> timers_;
};

}  // namespace tw
