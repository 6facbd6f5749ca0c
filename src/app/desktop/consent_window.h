#pragma once

#include <QDialog>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "access/consent_prompt.h"

class QLabel;
class QPushButton;

namespace tw {

// The consent prompt of the windowed program: a window of its own, raised over the others and
// given the focus, with who asks (its name, its address below), what Allow gives, the seconds
// left before the silent Deny, and Allow, Allow once and Deny; Deny is the default button, and
// Escape or the close box are Deny as well. Made on the GUI thread; ask() and withdraw() come
// from the control server thread and reach the window through queued calls.
class ConsentWindow : public ConsentPrompt {
 public:
  ConsentWindow();
  ~ConsentWindow() override;

  bool available() override { return true; }
  void ask(const ConsentRequest& request, std::function<void(ConsentAnswer)> onAnswer) override;
  void withdraw() override;

  QDialog& window() { return *window_; }  // GUI thread
  QLabel& heading() { return *heading_; }
  QLabel& details() { return *details_; }
  QLabel& text() { return *text_; }
  QLabel& countdown() { return *countdown_; }

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The clock the countdown reads; tests hand in one of their own. Before the first ask().
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  void answer(uint64_t question, ConsentAnswer given);  // GUI thread
  void showCountdown();                                 // GUI thread

  QObject context_;  // lives on the GUI thread: queued calls run there
  std::unique_ptr<QDialog> window_;
  QLabel* heading_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* countdown_ = nullptr;
  QPushButton* deny_ = nullptr;
  QTimer tick_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point deniedAt_{};  // GUI thread
  std::mutex lock_;
  uint64_t question_ = 0;  // the question now asked; 0: none
  uint64_t last_ = 0;
  std::function<void(ConsentAnswer)> onAnswer_;
};

}  // namespace tw
