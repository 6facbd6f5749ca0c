#pragma once

#include <QEvent>
#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ui_loop.h"

class QTimer;

namespace tw {

// The user-interface loop over the event loop of the process's QGuiApplication: posted tasks run
// on the application's thread, one per posted event, timers are QTimers owned by this object.
// Create it on that thread after the application exists; quit() ends QCoreApplication::exec().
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
  // Lives on the application's thread; each of its "run a task" events runs the oldest task.
  // The event is made on the posting thread and is left unread here: its making is ordered
  // before the application's thread by our lock only once the task is taken, and Qt reads its
  // type to bring it to customEvent (the one kind of event of ours).
  class Context : public QObject {
   public:
    explicit Context(QtUiLoop& loop) : loop_(loop) {}
    void customEvent(QEvent* event) override;

   private:
    QtUiLoop& loop_;
  };
  static const QEvent::Type kRunTask;

  void runOldestTask();

  // The tasks are handed over under our own lock rather than inside Qt's queued call, so that
  // the hand-over from another thread is ordered by a lock that ThreadSanitizer can see.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  Context context_{*this};
  std::vector<QTimer*> timers_;
};

}  // namespace tw
