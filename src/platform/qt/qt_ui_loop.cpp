#include "platform/qt/qt_ui_loop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace tw {

QtUiLoop::QtUiLoop() = default;

QtUiLoop::~QtUiLoop() {
  for (QTimer* timer : timers_) delete timer;
}

void QtUiLoop::post(std::function<void()> task) {
  // Queued even from the application's own thread: a task runs after the current one returns,
  // as a posted message would.
  QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtUiLoop::startTimer(std::chrono::milliseconds period, std::function<void()> onTick) {
  auto* timer = new QTimer();
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, &context_, std::move(onTick));
  timer->start(period);
  timers_.push_back(timer);
}

void QtUiLoop::quit() {
  // Through the queue, so that a quit asked for before exec() has begun still ends it.
  QMetaObject::invokeMethod(
      &context_,
      [this] {
        // The window timer ends with the window.
        for (QTimer* timer : timers_) timer->stop();
        // exit(), not quit(): quit() first asks every window to close, and the main window turns
        // a close request into this very call.
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
}

}  // namespace tw
