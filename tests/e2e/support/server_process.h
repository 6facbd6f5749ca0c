#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tw::e2e {

// The real tidewhisper binary as a child process, its stdout and stderr captured to files so a
// test can wait for the lines it writes. Each instance gets its own single-instance lock folder
// unless the test shares one on purpose. DISPLAY and WAYLAND_DISPLAY are removed and
// TIDEWHISPER_INPUT is "none" ("xtest" when `env` names a DISPLAY) unless `env` sets them.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args = {"--headless"},
                         std::map<std::string, std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The folder the instance guard uses; set before start() to share one between two servers.
  void setLockFolder(const std::string& folder) { lockFolder_ = folder; }
  const std::string& lockFolder() const { return lockFolder_; }

  // A command that runs the server, e.g. {"nohup"} or {"ip", "netns", "exec", NAME}; it must
  // end by exec'ing the server, so that pid() stays the server's.
  void setPrefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  void start();
  bool running();
  // SIGTERM, then waits for the exit; returns the exit status (-1 if killed by a signal).
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to exit by itself; -2 on time-out.
  int waitExit(std::chrono::milliseconds timeout);

  // Every line of stderr so far, a folded repeat counted as the lines it stands for.
  std::string stderrText() const;
  // Lines of stderr holding `text` as the server wrote them: a count line is one line.
  size_t stderrLinesWritten(const std::string& text) const;
  std::string stdoutText() const;
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  // Number of times `text` occurs in stderr so far.
  size_t stderrCount(const std::string& text) const;

  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> prefix_;
  std::map<std::string, std::string> env_;
  std::string folder_;
  std::string lockFolder_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Path of the server binary under test.
std::string serverBinary();
// The address the server is reached at inside the test's namespace.
std::string serverAddress();
// A fresh private folder under /tmp, removed by nobody (tests' folders are small).
std::string makeTempFolder(const std::string& prefix);

}  // namespace tw::e2e
