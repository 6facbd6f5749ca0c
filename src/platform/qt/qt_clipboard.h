#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/clipboard.h"

namespace tw {

// The desktop clipboard through Qt. The text is set on the thread of the process's
// QGuiApplication (the only thread where Qt's clipboard may be touched); placeText() hands it
// over from the calling thread and waits for it, at most `wait`. The desktop's plain text uses
// LF line breaks, so each CR LF pair is offered as LF.
//
// Create it after the QGuiApplication exists. The application's thread must keep running its
// event loop for texts to be placed; once it has stopped, placeText() gives up after `wait`, and
// the text it gave up on is never set later: the clipboard keeps its earlier content. At the
// close, stopWaiting() lets a caller go at once: the application's thread is then joining it.
class QtClipboard : public Clipboard {
 public:
  explicit QtClipboard(std::chrono::milliseconds wait = std::chrono::milliseconds(2000))
      : wait_(wait) {}

  bool placeText(const char16_t* units, size_t count) override;
  void stopWaiting() override;

  struct HandOver;

 private:
  std::chrono::milliseconds wait_;
  std::mutex lock_;
  bool stopped_ = false;               // under lock_
  std::shared_ptr<HandOver> waiting_;  // the hand-over a caller waits for, under lock_
};

}  // namespace tw
