#include "platform/debug_log.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/debug_line_folder.h"
#include "platform/debug_sink.h"

namespace tw {
namespace {

// The channel's state, made on first use and never destroyed: lines written from other objects'
// destructors at exit still find it. Count lines fall due when no line arrives, so a thread of
// its own, started with the first line that is only counted, writes them on time. At exit the
// counts still waiting are written.
class Channel {
 public:
  static Channel& get() {
    static Channel* channel = [] {
      auto* made = new Channel();
      std::atexit([] { Channel::get().flushAtExit(); });
      return made;
    }();
    return *channel;
  }

  void line(std::string_view text, const void* family) {
    std::lock_guard<std::mutex> hold(lock_);
    folder_.add(text, DebugLineFolder::Clock::now(), writer_, family);
    if (folder_.nextDue() == DebugLineFolder::Clock::time_point::max()) return;
    if (!flusherStarted_) {
      flusherStarted_ = true;
      std::thread([this] { flushLoop(); }).detach();
    }
    due_.notify_one();
  }

  void restart() {
    std::lock_guard<std::mutex> hold(lock_);
    folder_.restart(writer_);
  }

 private:
  void flushLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      const auto due = folder_.nextDue();
      if (due == DebugLineFolder::Clock::time_point::max())
        due_.wait(hold);
      else
        due_.wait_until(hold, due);
      folder_.flushDue(DebugLineFolder::Clock::now(), writer_);
    }
  }

  void flushAtExit() {
    std::lock_guard<std::mutex> hold(lock_);
    folder_.flushAll(writer_);
  }

  std::mutex lock_;
  std::condition_variable due_;
  DebugLineFolder folder_;
  DebugLineFolder::Writer writer_{writeDebugLine, nullptr};
  bool flusherStarted_ = false;
};

}  // namespace

namespace {

void writeLine(std::string_view line, const void* family) {
  char buffer[DebugLineFolder::kLineBytes];
  size_t length = line.size() < sizeof(buffer) - 1 ? line.size() : sizeof(buffer) - 1;
  std::memcpy(buffer, line.data(), length);
  if (length == 0 || buffer[length - 1] != '\n') buffer[length++] = '\n';
  Channel::get().line(std::string_view(buffer, length), family);
}

}  // namespace

void debugRestartFolding() {
  Channel::get().restart();
}

void debugOutput(std::string_view line) {
  writeLine(line, nullptr);
}

namespace {

void formatLine(const void* family, const char* format, va_list args) {
  char buffer[512];
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (n < 0) return;
  size_t length =
      static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  writeLine(std::string_view(buffer, length), family);
}

}  // namespace

void debugPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatLine(nullptr, format, args);
  va_end(args);
}

void debugPeerPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Lines of one format are one family: the folding counts them together whatever the values.
  formatLine(format, format, args);
  va_end(args);
}

}  // namespace tw
