#include "platform/qt/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/debug_log.h"

namespace tw {

using Clock = std::chrono::steady_clock;

struct QtClipboard::ReadWatch {
  std::mutex lock;
  std::condition_variable changed;
  bool read = false;
  Clock::time_point placedAt = Clock::now();

  void markRead() {
    std::lock_guard<std::mutex> hold(lock);
    read = true;
    changed.notify_all();
  }
  bool wasRead() {
    std::lock_guard<std::mutex> hold(lock);
    return read;
  }
  void waitForRead(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_until(hold, placedAt + bound, [this] { return read; });
  }
};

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

namespace {

using ReadWatch = QtClipboard::ReadWatch;

// A placed text. A program that pastes it (or a clipboard manager that keeps a history) reads it
// through retrieveData() on the application's thread; that it has been read is how the next
// placement and the give-back know that the paste has most likely been taken.
class PlacedText : public QMimeData {
 public:
  explicit PlacedText(std::shared_ptr<ReadWatch> watch) : watch_(std::move(watch)) {}
  bool read() const { return watch_->wasRead(); }

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    watch_->markRead();
    return QMimeData::retrieveData(format, type);
  }

 private:
  std::shared_ptr<ReadWatch> watch_;
};

}  // namespace

// Touched on the application's thread only (and by the destructor when it runs there).
struct QtClipboard::Loan {
  PasteTiming timing;
  // The content the first placement of a run replaced, every format of it; empty when the
  // clipboard held nothing.
  std::vector<std::pair<QString, QByteArray>> saved;
  bool owed = false;  // `saved` is to go back
  // The text on the clipboard now, for as long as Qt keeps it there: Qt deletes it once the
  // clipboard changes hands, so a null pointer also means someone else's content is there now.
  QPointer<PlacedText> placed;
  Clock::time_point placedAt{};
  uint64_t placement = 0;  // tells a check that a later placement has overtaken it
};

namespace {

using Loan = QtClipboard::Loan;

// Whether the clipboard still holds the text this loan placed, and nothing newer.
bool stillPlaced(const Loan& loan) {
  return loan.placed != nullptr &&
         QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard) == loan.placed.data();
}

void giveBack(Loan& loan) {
  if (!loan.owed) return;
  loan.owed = false;
  // A clipboard that changed hands since holds what the user copied last: it stays.
  if (stillPlaced(loan)) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (loan.saved.empty()) {
      clipboard->clear(QClipboard::Clipboard);
    } else {
      auto* data = new QMimeData();
      for (const auto& [format, bytes] : loan.saved) data->setData(format, bytes);
      clipboard->setMimeData(data, QClipboard::Clipboard);
    }
  }
  loan.saved.clear();
  loan.placed = nullptr;
}

// Nothing tells when the focused program has taken the paste, and giving the content back
// before it has would paste the user's own content instead, a password perhaps. So the
// give-back waits `earliestGiveBack` after the last placement (a run of typed characters gives
// back once, at its end), then until the text has been read by someone, and at most until
// `latestGiveBack` (the focused window may take no paste at all).
void checkLater(const std::weak_ptr<Loan>& weak, uint64_t placement,
                std::chrono::milliseconds delay) {
  QTimer::singleShot(delay, QCoreApplication::instance(), [weak, placement] {
    const std::shared_ptr<Loan> loan = weak.lock();
    if (!loan || !loan->owed || loan->placement != placement) return;
    const bool read = loan->placed != nullptr && loan->placed->read();
    if (!read && Clock::now() - loan->placedAt < loan->timing.latestGiveBack) {
      checkLater(weak, placement, std::chrono::milliseconds(100));
      return;
    }
    giveBack(*loan);
  });
}

// Runs on the application's thread.
void setText(const QString& text, const std::shared_ptr<ReadWatch>& watch,
             const std::shared_ptr<Loan>& loan, bool forOnePaste) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* data = new PlacedText(watch);
  data->setText(text);
  if (!forOnePaste) {
    // A text to keep, as the user's own copy is: nothing is given back over it.
    loan->owed = false;
    loan->saved.clear();
    loan->placed = nullptr;
    ++loan->placement;
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return;
  }
  // The first placement of a run saves the user's content; the next ones of the same run find
  // their predecessor there, which is not to go back. Should the user have copied something in
  // between, that is what is saved now.
  if (!loan->owed || !stillPlaced(*loan)) {
    loan->saved.clear();
    if (const QMimeData* now = clipboard->mimeData(QClipboard::Clipboard)) {
      for (const QString& format : now->formats())
        loan->saved.emplace_back(format, now->data(format));
    }
  }
  clipboard->setMimeData(data, QClipboard::Clipboard);
  loan->placed = data;
  loan->owed = true;
  loan->placedAt = Clock::now();
  ++loan->placement;
  checkLater(loan, loan->placement, loan->timing.earliestGiveBack);
}

}  // namespace

QtClipboard::QtClipboard(std::chrono::milliseconds wait, PasteTiming timing)
    : wait_(wait), timing_(timing), loan_(std::make_shared<Loan>()) {
  loan_->timing = timing;
}

QtClipboard::~QtClipboard() {
  const auto* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) giveBack(*loan_);
}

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
  return place(units, count, false);
}

bool QtClipboard::placeTextForOnePaste(const char16_t* units, size_t count) {
  return place(units, count, true);
}

bool QtClipboard::place(const char16_t* units, size_t count, bool forOnePaste) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || qobject_cast<QGuiApplication*>(app) == nullptr) return false;

  // CR LF to LF; a lone CR or LF stays as it is.
  QString text;
  text.reserve(static_cast<qsizetype>(count));
  for (size_t i = 0; i < count; ++i) {
    if (units[i] == u'\r' && i + 1 < count && units[i + 1] == u'\n') continue;
    text.append(QChar(units[i]));
  }

  // Every caller's placement in turn: the wait for the text before, and the record of this one
  // for the next, belong to one placement.
  const std::lock_guard<std::mutex> placing(placing_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return false;
  }
  if (lastPlaced_) lastPlaced_->waitForRead(timing_.readWait);
  auto watch = std::make_shared<ReadWatch>();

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
      [handOver, text, watch, loan = loan_, forOnePaste] {
        {
          std::lock_guard<std::mutex> hold(handOver->lock);
          if (handOver->abandoned) return;
          handOver->started = true;
        }
        setText(text, watch, loan, forOnePaste);
        std::lock_guard<std::mutex> hold(handOver->lock);
        handOver->placed = true;
        handOver->done.notify_all();
      },
      Qt::QueuedConnection);
  if (!queued) return false;

  std::unique_lock<std::mutex> hold(handOver->lock);
  auto over = [&] { return handOver->placed || handOver->stopped; };
  bool placed = handOver->done.wait_for(hold, wait_, over) && handOver->placed;
  // A text set later would change the clipboard under the paste that follows this call: the
  // hand-over is called off, unless it is being carried out right now.
  if (!placed && !handOver->started) {
    handOver->abandoned = true;
    if (!handOver->stopped)
      debugPrintf("Clipboard not set: the desktop's event loop did not answer\n");
    return false;
  }
  if (!placed) placed = handOver->done.wait_for(hold, wait_, over) && handOver->placed;
  if (placed) {
    std::lock_guard<std::mutex> holdWatch(watch->lock);
    watch->placedAt = Clock::now();
    lastPlaced_ = watch;
  }
  return placed;
}

}  // namespace tw
