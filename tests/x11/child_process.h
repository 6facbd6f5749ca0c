#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// A helper process of a test, started and stopped by its PID, whose standard output is read one
// line at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched on PATH). `keepFd`, when not -1, stays open in the child under the
  // same number. False when the program could not be started.
  bool start(const std::vector<std::string>& argv, int keepFd = -1);
  // The next line of the child's output without its line end, or none after `timeoutMs` or at
  // the end of its output.
  std::optional<std::string> readLine(int timeoutMs);
  // SIGTERM, then waits for the child.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// An Xvfb of the test's own, on a display number the server picks itself (-displayfd), so that
// parallel runs never collide.
class XServer {
 public:
  // Starts Xvfb and waits until it takes connections; false when it could not be started.
  bool start();
  const std::string& display() const { return display_; }
  void stop() { process_.stop(); }

 private:
  ChildProcess process_;
  std::string display_;
};

// Whether `program` is found on PATH.
bool onPath(const char* program);

}  // namespace tw::test
