/*
 * Puts the question about a new device in a window and passes on at most one answer to each
 * question. ask() numbers the question and queues the showing to the GUI thread; the buttons,
 * Escape and the close box all end in answer(), which takes the callback out before calling it.
 * withdraw() drops the question and queues the hiding. The question's number and callback are
 * shared between threads under lock_, while the widgets and the timer are used on the GUI thread.
 * The countdown is display only: reaching zero gives no answer here.
 */
#include "app/desktop/consent_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "access/admission.h"
#include "app/desktop/windows.h"

namespace tw {

ConsentWindow::ConsentWindow() : window_(std::make_unique<QDialog>()) {
  QDialog& w = *window_;
  w.setWindowTitle(QStringLiteral("New device - Tidewhisper"));
  w.setWindowIcon(appIcon());
  w.setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(&w);
  // Plain text only: a device's name is chosen by the device, and must never be read as markup.
  heading_ = new QLabel(&w);
  QFont bold = heading_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  heading_->setFont(bold);
  details_ = new QLabel(&w);
  text_ = new QLabel(QStringLiteral("asks to use this PC. %1").arg(kWhatAllowGives), &w);
  text_->setWordWrap(true);
  text_->setMinimumWidth(360);
  countdown_ = new QLabel(&w);
  for (QLabel* label : {heading_, details_, text_, countdown_}) {
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
  }
  heading_->setWordWrap(true);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Four ticks a second keep the shown second at most about a quarter of a second behind.
  tick_.setInterval(250);
  QObject::connect(&tick_, &QTimer::timeout, &w, [this] { showCountdown(); });
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* allow = new QPushButton(QStringLiteral("&Allow"), &w);
  auto* listening = new QPushButton(QStringLiteral("Allow &listening only"), &w);
  auto* once = new QPushButton(QStringLiteral("Allow &once"), &w);
  auto* deny = new QPushButton(QStringLiteral("&Deny"), &w);
  for (QPushButton* b : {allow, listening, once, deny}) {
    // A QDialog makes its push buttons auto-default, and the focused one would then take over the
    // Enter key. With that off, Deny remains the default.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  deny->setDefault(true);
  deny_ = deny;
  layout->addLayout(buttons);
  // Builds the handler for one button. The question is read at the click, not when connecting,
  // because the same window serves one question after another. The lock is released before
  // answer(), which takes it again; std::mutex cannot be locked twice by one thread.
  auto reply = [this](ConsentAnswer given) {
    return [this, given] {
      uint64_t question = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        question = question_;
      }
      answer(question, given);
    };
  };
  QObject::connect(allow, &QPushButton::clicked, &w, reply(ConsentAnswer::kAllow));
  QObject::connect(listening, &QPushButton::clicked, &w, reply(ConsentAnswer::kAllowListening));
  QObject::connect(once, &QPushButton::clicked, &w, reply(ConsentAnswer::kAllowOnce));
  QObject::connect(deny, &QPushButton::clicked, &w, reply(ConsentAnswer::kDeny));
  // Escape and the close box reject the window.
  QObject::connect(&w, &QDialog::rejected, &w, reply(ConsentAnswer::kDeny));
}

ConsentWindow::~ConsentWindow() {
  std::lock_guard<std::mutex> hold(lock_);
  onAnswer_ = nullptr;
  question_ = 0;
}

void ConsentWindow::ask(const ConsentRequest& request,
                        std::function<void(ConsentAnswer)> onAnswer) {
  uint64_t question = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Numbers start at 1 and are not reused, which leaves 0 free for "none". A question still open
    // is replaced, and its callback is dropped without a call.
    question = ++last_;
    question_ = question;
    onAnswer_ = std::move(onAnswer);
  }
  // The texts are copied out here because the queued call runs later, when the request may be
  // gone.
  const QString heading = QString::fromStdString(request.heading());
  const QString details = QString::fromStdString(request.details());
  // The control server's own time starts now.
  const auto deniedAt = clock_() + Admission::kPromptTimeout;
  QMetaObject::invokeMethod(
      &context_,
      [this, heading, details, deniedAt, question] {
        {
          // The number also differs when a later ask() has replaced this question; that one has
          // its own queued call.
          std::lock_guard<std::mutex> hold(lock_);
          if (question_ != question) return;  // withdrawn before it could be shown
        }
        heading_->setText(heading);
        details_->setText(details);
        details_->setVisible(!details.isEmpty());
        deniedAt_ = deniedAt;
        showCountdown();
        tick_.start();
        // A Space or Enter typed as the window takes the focus then lands on Deny.
        deny_->setFocus();
        window_->show();
        window_->raise();
        window_->activateWindow();
      },
      Qt::QueuedConnection);
}

void ConsentWindow::answer(uint64_t question, ConsentAnswer given) {
  std::function<void(ConsentAnswer)> onAnswer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // If question 3 was withdrawn and 4 is now open, a late answer to 3 ends here and leaves 4
    // waiting.
    if (question == 0 || question != question_) return;
    // Closing the question before the callback runs makes a second click find nothing to answer.
    question_ = 0;
    onAnswer = std::move(onAnswer_);
    onAnswer_ = nullptr;
  }
  tick_.stop();
  window_->hide();
  // Called with the lock released, so that the callback may itself call ask() or withdraw().
  if (onAnswer) onAnswer(given);
}

void ConsentWindow::showCountdown() {
  const auto left = deniedAt_ - clock_();
  // Whole seconds, rounded up: "1 s" until the very end.
  const auto seconds = std::max<int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
  countdown_->setText(QStringLiteral("Denied in %1 s if no one answers.").arg(seconds));
}

void ConsentWindow::withdraw() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Done at once on the calling thread, so a click that comes before the window is hidden gets
    // no answer through.
    question_ = 0;
    onAnswer_ = nullptr;
  }
  QMetaObject::invokeMethod(
      &context_,
      [this] {
        std::lock_guard<std::mutex> hold(lock_);
        // A new ask() may have come in before this queued call ran; the window then belongs to
        // that question and must stay.
        if (question_ != 0) return;
        tick_.stop();
        window_->hide();
      },
      Qt::QueuedConnection);
}

}  // namespace tw
