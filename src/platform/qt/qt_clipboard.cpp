#include "platform/qt/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/debug_log.h"

namespace tw {
// What the waiting thread and the application's thread share. Held by both, so a hand-over that
// runs after the waiter gave up still touches live memory.
struct QtClipboard::HandOver {
  std::mutex lock;
  std::condition_variable done;
  bool started = false;    // the application's thread has begun to set the text
  bool abandoned = false;  // the waiter gave up first: the text must not be set any more
  bool placed = false;
  bool stopped = false;  // the program closes: the waiter goes at once
};

void QtClipboard::stopWaiting() {
  std::shared_ptr<HandOver> waiting;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    waiting = waiting_;
  }
  if (!waiting) return;
  std::lock_guard<std::mutex> hold(waiting->lock);
  waiting->stopped = true;
  waiting->done.notify_all();
}

bool QtClipboard::placeText(const char16_t* units, size_t count) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || qobject_cast<QGuiApplication*>(app) == nullptr) return false;

  // CR LF to LF; a lone CR or LF stays as it is.
  QString text;
  text.reserve(static_cast<qsizetype>(count));
  for (size_t i = 0; i < count; ++i) {
    if (units[i] == u'\r' && i + 1 < count && units[i + 1] == u'\n') continue;
    text.append(QChar(units[i]));
  }

  auto handOver = std::make_shared<HandOver>();
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return false;
    waiting_ = handOver;
  }
  struct Forget {
    QtClipboard& owner;
    ~Forget() {
      std::lock_guard<std::mutex> hold(owner.lock_);
      owner.waiting_.reset();
    }
  } forget{*this};
  const bool queued = QMetaObject::invokeMethod(
      app,
      [handOver, text] {
        {
          std::lock_guard<std::mutex> hold(handOver->lock);
          if (handOver->abandoned) return;
          handOver->started = true;
        }
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        std::lock_guard<std::mutex> hold(handOver->lock);
        handOver->placed = true;
        handOver->done.notify_all();
      },
      Qt::QueuedConnection);
  if (!queued) return false;

  std::unique_lock<std::mutex> hold(handOver->lock);
  auto over = [&] { return handOver->placed || handOver->stopped; };
  if (handOver->done.wait_for(hold, wait_, over) && handOver->placed) return true;
  // A text set later would change the clipboard under the paste that follows this call: the
  // hand-over is called off, unless it is being carried out right now.
  if (!handOver->started) {
    handOver->abandoned = true;
    if (!handOver->stopped)
      debugPrintf("Clipboard not set: the desktop's event loop did not answer\n");
    return false;
  }
  return handOver->done.wait_for(hold, wait_, over) && handOver->placed;
}

}  // namespace tw
