#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/clipboard.h"

namespace tw {

// When a QtClipboard gives the clipboard back after a text placed for one paste, and how long a
// placement waits for the paste of the one before it.
struct PasteTiming {
  // The give-back comes no sooner than `earliestGiveBack` after the last such placement, then as
  // soon as some program has read the placed text, and at `latestGiveBack` when none has.
  std::chrono::milliseconds earliestGiveBack{500};
  std::chrono::milliseconds latestGiveBack{3000};
  // A placement waits until the text placed before it has been read, at most this long after
  // that one was placed.
  std::chrono::milliseconds readWait{500};
};

// The desktop clipboard through Qt. The text is set on the thread of the process's
// QGuiApplication (the only thread where Qt's clipboard may be touched); placeText() hands it
// over from the calling thread and waits for it, at most `wait`. The desktop's plain text uses
// LF line breaks, so each CR LF pair is offered as LF.
//
// Create it after the QGuiApplication exists. The application's thread must keep running its
// event loop for texts to be placed; once it has stopped, placeText() gives up after `wait`, and
// the text it gave up on is never set later: the clipboard keeps its earlier content.
//
// The paste chord that follows a placement reaches the focused program through the kernel or
// the display server, and that program asks for the text some time later. So each placement
// first waits for the previous text to be read (PasteTiming::readWait): a quick second one
// would otherwise be pasted twice, in place of the first.
//
// placeTextForOnePaste() keeps a copy of what the clipboard held before (every format of it) and
// gives it back once the paste has been taken (PasteTiming). A clipboard that has changed hands
// meanwhile (the user copied something) is left as it is. Destroyed on the application's thread,
// it gives a copy still owed back at once. Any thread may place a text: placements are carried out
// one at a time, in the order their callers came. stopWaiting() lets the caller that waits go at
// once, and the ones behind it after it.
class QtClipboard : public Clipboard {
 public:
  explicit QtClipboard(std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                       PasteTiming timing = {});
  ~QtClipboard() override;
  QtClipboard(const QtClipboard&) = delete;
  QtClipboard& operator=(const QtClipboard&) = delete;

  bool placeText(const char16_t* units, size_t count) override;
  bool placeTextForOnePaste(const char16_t* units, size_t count) override;
  void stopWaiting() override;

  // What a placing caller and the application's thread share for one placement.
  struct HandOver;

  // What the application's thread keeps between a placement for one paste and its give-back.
  struct Loan;
  // Whether a placed text has been read yet, for the next placement to wait on.
  struct ReadWatch;

 private:
  bool place(const char16_t* units, size_t count, bool forOnePaste);

  std::chrono::milliseconds wait_;
  PasteTiming timing_;
  std::shared_ptr<Loan> loan_;
  // One placement at a time, from its wait for the one before to its hand-over's end.
  std::mutex placing_;
  std::shared_ptr<ReadWatch> lastPlaced_;  // under placing_
  std::mutex lock_;                        // taken inside placing_ (stopWaiting() takes it alone)
  bool stopped_ = false;                   // under lock_
  std::shared_ptr<HandOver> waiting_;      // the hand-over a caller waits for, under lock_
};

}  // namespace tw
