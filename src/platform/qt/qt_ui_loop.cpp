#include "platform/qt/qt_ui_loop.h"

#include <QCoreApplication>
#include <QTimer>

namespace tw {

const QEvent::Type QtUiLoop::kRunTask = static_cast<QEvent::Type>(QEvent::registerEventType());

QtUiLoop::QtUiLoop() = default;

QtUiLoop::~QtUiLoop() {
  for (QTimer* timer : timers_) delete timer;
}

void QtUiLoop::Context::customEvent(QEvent* /*event*/) {
  loop_.runOldestTask();
}

void QtUiLoop::post(std::function<void()> task) {
  // Queued even from the application's own thread: a task runs after the current one returns,
  // as a posted message would. The event is made before the task is queued, so that our lock
  // orders its making before the application's thread takes the task (Qt deletes it after).
  auto* wake = new QEvent(kRunTask);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    tasks_.push_back(std::move(task));
  }
  QCoreApplication::postEvent(&context_, wake);
}

void QtUiLoop::runOldestTask() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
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
  post([this] {
    // The window timer ends with the window.
    for (QTimer* timer : timers_) timer->stop();
    // exit(), not quit(): quit() first asks every window to close, and the main window turns a
    // close request into this very call.
    QCoreApplication::exit(0);
  });
}

}  // namespace tw
