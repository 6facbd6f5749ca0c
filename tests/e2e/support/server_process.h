#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tw::e2e {

// The real tidewhisper binary as a child process, its stdout and stderr captured to files so a
// test can wait for the lines it writes. Each instance gets its own single-instance lock folder
// unless the test shares one on purpose, and its own configuration folder (XDG_CONFIG_HOME) in
// which the test's own networks are trusted (trustedRanges()) before it starts. DISPLAY and
// WAYLAND_DISPLAY are removed and TIDEWHISPER_INPUT is "none" ("xtest" when `env` names a DISPLAY)
// unless `env` sets them.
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

  // The ranges `tidewhisper --trust` adds before the server starts; empty: none, every client
  // is new to it.
  void setTrusted(std::vector<std::string> ranges) { trusted_ = std::move(ranges); }
  // The server's XDG_CONFIG_HOME; its trusted-client list is configFolder()/tidewhisper/clients.
  const std::string& configFolder() const { return configFolder_; }
  // Runs `tidewhisper ARGS` with this server's configuration folder (the list's commands) and
  // returns its exit status; its stdout goes to `output` when given.
  int runCommand(const std::vector<std::string>& args, std::string* output = nullptr) const;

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
  std::string configFolder_;
  std::vector<std::string> trusted_;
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
// The networks the test's clients connect from: the peer namespace's (and the far one's) range
// inside a test namespace, loopback otherwise.
std::vector<std::string> trustedRanges();
// For a server run inside the test's own process: points XDG_CONFIG_HOME at a fresh folder in
// which trustedRanges() are trusted.
void trustTestNetworksInProcess();

}  // namespace tw::e2e
