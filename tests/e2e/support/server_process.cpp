/*
 * Runs the server binary as a child process and lets a test follow it through its files, exit
 * status and signals. The constructor only makes the folders; start() first runs the trust
 * commands against the configuration folder, then forks the server with its output sent to files
 * there. The stderr and stdout readers open those files anew at each call, so they also work after
 * the server has ended. The exit is collected in running(), on which waitExit() and terminate()
 * build, and the destructor kills a server that is still up.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tw::e2e {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string serverBinary() {
  if (const char* path = std::getenv("TW_SERVER_BINARY")) return path;
  return TW_DEFAULT_SERVER_BINARY;
}

std::string serverAddress() {
  const char* address = std::getenv("TW_E2E_SERVER_ADDR");
  return address ? address : "127.0.0.1";
}

std::string makeTempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in the string itself, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<std::string> trustedRanges() {
  std::vector<std::string> ranges;
  for (const char* name : {"TW_E2E_PEER_RANGE", "TW_E2E_FAR_RANGE"})
    if (const char* range = std::getenv(name)) ranges.emplace_back(range);
  // Loopback is used only when neither variable is set; one range alone is enough to leave it out.
  if (ranges.empty()) ranges.emplace_back("127.0.0.0/8");
  return ranges;
}

void trustTestNetworksInProcess() {
  // This instance is never started: it only lends its configuration folder and runCommand(). Its
  // destructor leaves the folder in place, so the path stays valid for the rest of the process.
  ServerProcess commands;
  for (const std::string& range : trustedRanges())
    if (commands.runCommand({"--trust", range}) != 0)
      throw std::runtime_error("tidewhisper --trust failed");
  ::setenv("XDG_CONFIG_HOME", commands.configFolder().c_str(), 1);
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::map<std::string, std::string> env)
    : args_(std::move(args)), env_(std::move(env)), trusted_(trustedRanges()) {
  folder_ = makeTempFolder("tw-e2e-server");
  lockFolder_ = folder_;
  configFolder_ = folder_ + "/config";
  // A folder named by the test replaces the default here as well, so that the trust commands and
  // the server use the same list.
  if (auto own = env_.find("XDG_CONFIG_HOME"); own != env_.end()) configFolder_ = own->second;
}

// Forks, runs the binary with stdout sent to a file, and waits for it without a time limit. The
// file is read only after the child has ended, so it is complete, and each call overwrites it. A
// binary that cannot be executed shows as status 127, a death by signal as -1.
int ServerProcess::runCommand(const std::vector<std::string>& args, std::string* output) const {
  std::string out = folder_ + "/command-stdout";
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(outFd, STDOUT_FILENO);
    ::setenv("XDG_CONFIG_HOME", configFolder_.c_str(), 1);
    std::string binary = serverBinary();
    std::vector<char*> argv{binary.data()};
    // execv wants writable char pointers, so the const arguments are copied; copies must stay
    // unchanged once argv points into it.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (output != nullptr) *output = readFile(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServerProcess::~ServerProcess() {
  // Once a child has been reaped its pid may belong to another process, so exited_ must be set
  // wherever one is reaped.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::start() {
  // A failed trust command throws before the fork, so no server is left running.
  for (const std::string& range : trusted_)
    if (runCommand({"--trust", range}) != 0)
      throw std::runtime_error("tidewhisper --trust " + range + " failed");
  std::string out = folder_ + "/stdout", err = folder_ + "/stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::setenv("TIDEWHISPER_LOCK_DIR", lockFolder_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configFolder_.c_str(), 1);
    // The caller's desktop is left alone: no display and no input backend unless the test names
    // its own.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // A test that names its own display drives it through XTest; no test opens /dev/uinput.
    ::setenv("TIDEWHISPER_INPUT", env_.count("DISPLAY") != 0 ? "xtest" : "none", 1);
    // Applied after the defaults above, so the test's own values win: a DISPLAY in env_ is removed
    // first and then set again.
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    std::string binary = serverBinary();
    std::vector<char*> argv;
    // The prefix comes first and is what gets executed, with the server's path as its argument. It
    // may be a bare name such as nohup, hence execvp with its PATH search.
    for (auto& p : prefix_) argv.push_back(p.data());
    argv.push_back(binary.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  exited_ = false;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  // The kernel hands out an exit status once only. It is kept in status_, and exited_ stops later
  // calls from waiting for the same pid again.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    exited_ = true;
    return false;
  }
  return true;
}

int ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A server that was not started also gives -2, like a time-out. After an exit the stored status
  // can be asked for repeatedly.
  if (pid_ <= 0) return -2;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ServerProcess::terminate(std::chrono::milliseconds timeout) {
  if (running()) ::kill(pid_, SIGTERM);
  int status = waitExit(timeout);
  // A server that outlasts SIGTERM is killed, yet -2 is still returned so that the test sees the
  // time-out. The pid check matters: kill with -1 would signal every process the user may signal.
  if (status == -2 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  return status;
}

// The server folds a line that repeats within a second into one count line a second,
// "<line> [N more times]"; the text is given back with each count line made into the N lines it
// stands for, so that a test counts and finds lines as they were made.
std::string ServerProcess::stderrText() const {
  // The optional s also takes "[1 more time]". For example, "x" followed by "x [3 more times]"
  // becomes four lines of "x": the first as it stands and three from the count.
  static const std::regex kCountLine(R"(^(.*) \[(\d+) more times?\]$)");
  std::istringstream in(readFile(folder_ + "/stderr"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::smatch count;
    size_t copies = 1;
    if (std::regex_match(line, count, kCountLine)) {
      copies = std::stoul(count[2].str());
      line = count[1].str();
    }
    for (size_t i = 0; i < copies; ++i) out += line + "\n";
  }
  return out;
}
// Reads the file without unfolding: "x" and "x [3 more times]" give 2 here, where stderrCount("x")
// gives 4. A line holding the text twice counts once.
size_t ServerProcess::stderrLinesWritten(const std::string& text) const {
  std::istringstream in(readFile(folder_ + "/stderr"));
  size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

std::string ServerProcess::stdoutText() const {
  return readFile(folder_ + "/stdout");
}

bool ServerProcess::waitForStderr(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches everything written since the start, so a line from before the call matches too. The
    // look comes before the deadline check, so even a zero time-out looks once.
    if (stderrText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t ServerProcess::stderrCount(const std::string& text) const {
  std::string all = stderrText();
  size_t count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, since the
  // search advances by its length.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++count;
  return count;
}

}  // namespace tw::e2e
