/*
 * Runs helper programs for the tests and reads their output through pipes with time limits. A
 * child's standard output feeds a buffer that is handed out line by line, and stopping the child
 * also reaps it. The X server is started the same way, with a second pipe on which it reports the
 * display number that clients then use.
 */
#include "x11/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tw::test {

bool ChildProcess::start(const std::vector<std::string>& argv, int keepFd) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A test that crashes takes its helpers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    // Cleared only after the fork, so the descriptor stays close-on-exec in the test process and
    // other helpers don't inherit it.
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    ::execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  ::close(pipeFds[1]);
  pid_ = pid;
  out_ = pipeFds[0];
  pending_.clear();
  return true;
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
  // One deadline covers the whole call, so output arriving in pieces can't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered lines come first, so they are returned even with a zero timeout or after stop().
    if (size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(out_, buffer, sizeof(buffer));
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

void ChildProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Keeps a second stop(), such as the destructor's, from signalling a PID the system may have
    // reused.
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

bool XServer::start() {
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) return false;
  const std::string fd = std::to_string(displayPipe[1]);
  bool started = process_.start(
      {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      displayPipe[1]);
  ::close(displayPipe[1]);
  std::string number;
  if (started) {
    // The server writes its display number once it listens.
    pollfd wait{displayPipe[0], POLLIN, 0};
    while (::poll(&wait, 1, 10000) > 0) {
      char c;
      // A read of 0 means the server exited without finishing the line; "99" and a newline give
      // display ":99".
      if (::read(displayPipe[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
  }
  ::close(displayPipe[0]);
  if (number.empty()) {
    process_.stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    // The last folder has no colon after it; start then moves past the end and the loop finishes.
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tw::test
