#include "app/desktop/display_loss.h"

#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/debug_log.h"

namespace tw {
namespace {

std::function<void()>* activeClose = nullptr;  // set while a guard lives
std::thread::id guiThread;                     // the thread the guard was made on
std::atomic<bool> closing{false};
QtMessageHandler previousHandler = nullptr;

// Runs the close path once and ends the process; never returns.
[[noreturn]] void closeAfterLoss(const char* why) {
  if (closing.exchange(true)) {
    // Reached again from within the close (a second broken connection): the first one finishes.
    std::fflush(nullptr);
    ::_exit(kDisplayLostStatus);
  }
  debugPrintf("Display lost (%s): closing\n", why);
  if (activeClose != nullptr) (*activeClose)();
  debugPrintf("Closed after the display was lost\n");
  std::fflush(nullptr);
  ::_exit(kDisplayLostStatus);
}

// The texts with which Qt's platform plugins announce the end they are about to make.
bool announcesDisplayLoss(const QString& message) {
  return message.startsWith(QStringLiteral("The X11 connection broke")) ||
         message.startsWith(QStringLiteral("The Wayland connection"));
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler != nullptr)
    previousHandler(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(message));
  if (type != QtDebugMsg && type != QtInfoMsg && activeClose != nullptr &&
      std::this_thread::get_id() == guiThread && announcesDisplayLoss(message))
    closeAfterLoss("the display's connection broke");
}

// An exit() on a worker thread cannot run the close, which joins that thread: it ends the
// process as it would have.
void onExit() {
  if (activeClose != nullptr && !closing.load() && std::this_thread::get_id() == guiThread)
    closeAfterLoss("exit() called");
}

}  // namespace

DisplayLossGuard::DisplayLossGuard(std::function<void()> close) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(onExit); });
  activeClose = new std::function<void()>(std::move(close));
  guiThread = std::this_thread::get_id();
  previousHandler = qInstallMessageHandler(onQtMessage);
}

DisplayLossGuard::~DisplayLossGuard() {
  qInstallMessageHandler(previousHandler);
  previousHandler = nullptr;
  delete activeClose;
  activeClose = nullptr;
}

}  // namespace tw
