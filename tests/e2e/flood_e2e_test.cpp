// Floods that a LAN host can make, against the real server in its namespace, and the trusted
// devices that must still be served beside them: idle connections to the web door's port by
// the thousand, a process out of descriptors, and WebSockets that never sign in. The handheld is
// a client of the handheld's port from the test's namespace; the browser is a raw WebSocket that
// pairs as the page does. The figures (descriptors, time to serve) are printed, not asserted.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::ClientConnection;

constexpr uint16_t kWebDoorPort = 17770;

int shell(const std::string& command) {
  return std::system(command.c_str());
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A TCP connection from `source` (empty: any) to the server's `port`, connected within 2 s;
// -1 when it is not.
int connectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, serverAddress().c_str(), &server.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd wait{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof(error);
  if (::poll(&wait, 1, 2000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Open descriptors of process `pid`.
int descriptorsOf(pid_t pid) {
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count;
}

// Connections to `port` of this namespace that the kernel holds for the server and the server
// has not accepted yet: its listen queue, and handshakes on their way into it (/proc/net/tcp:
// state 0A is a listener, whose receive queue is its accept queue; 03 a handshake).
size_t waitingToBeAccepted(uint16_t port) {
  FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return 0;
  char line[512];
  size_t waiting = 0;
  char local[64];
  char remote[64];
  unsigned state = 0;
  unsigned long tx = 0;
  unsigned long rx = 0;
  char portText[8];
  std::snprintf(portText, sizeof(portText), ":%04X", port);
  while (std::fgets(line, sizeof(line), table) != nullptr) {
    if (std::sscanf(line, " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5)
      continue;
    if (!std::string(local).ends_with(portText)) continue;
    if (state == 0x0A) waiting += rx;
    if (state == 0x03) ++waiting;
  }
  std::fclose(table);
  return waiting;
}

// Reads exactly `length` bytes, each piece within `timeoutMs`.
bool readExact(int fd, uint8_t* buffer, size_t length, int timeoutMs) {
  size_t have = 0;
  while (have < length) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) != 1) return false;
    ssize_t n = ::recv(fd, buffer + have, length - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One WebSocket to the web door, spoken by hand: the handshake, the server's unmasked text
// frames, and masked text frames of ours.
class WebSocketPage {
 public:
  ~WebSocketPage() { close(); }
  WebSocketPage() = default;
  WebSocketPage(WebSocketPage&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  // Connects from `source` and upgrades; the door's first message (its challenge) in `first`.
  bool open(const std::string& source, std::string& first) {
    fd_ = connectFrom(source, kWebDoorPort);
    if (fd_ < 0) return false;
    const std::string host = serverAddress() + ":" + std::to_string(kWebDoorPort);
    if (!sendAll(fd_, "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
      return false;
    std::string head;
    uint8_t byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      if (!readExact(fd_, &byte, 1, 5000)) return false;
      head.push_back(static_cast<char>(byte));
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
    return receive(first);
  }

  // The next text message, within 5 s; false when the socket closed or nothing came.
  bool receive(std::string& text) {
    for (;;) {
      uint8_t head[2];
      if (!readExact(fd_, head, 2, 5000)) return false;
      uint64_t length = head[1] & 0x7f;
      if (length == 126 || length == 127) {
        uint8_t more[8];
        const size_t size = length == 126 ? 2 : 8;
        if (!readExact(fd_, more, size, 5000)) return false;
        length = 0;
        for (size_t i = 0; i < size; ++i) length = length << 8 | more[i];
      }
      std::string payload(length, '\0');
      if (length > 0 &&
          !readExact(fd_, reinterpret_cast<uint8_t*>(payload.data()), payload.size(), 5000))
        return false;
      const int opcode = head[0] & 0x0f;
      if (opcode == 8) return false;  // close
      if (opcode == 1) {
        text = payload;
        return true;
      }
    }
  }

  bool send(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    for (uint8_t m : mask) frame.push_back(static_cast<char>(m));
    for (size_t i = 0; i < text.size(); ++i)
      frame.push_back(static_cast<char>(static_cast<uint8_t>(text[i]) ^ mask[i % 4]));
    return sendAll(fd_, frame);
  }

  // Whether the door has closed the socket (or sent its close), without waiting.
  bool closedByServer() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 0) != 1) return false;
    uint8_t byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0 || (byte & 0x0f) == 8;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string field(const std::string& json, const std::string& name) {
  const std::regex pattern("\"" + name + "\":\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(json, match, pattern) ? match[1].str() : std::string();
}

std::string hex(std::span<const uint8_t> bytes) {
  return toHex(bytes);
}

// A browser that pairs with a fresh key from `--web-pair`, as the page does, and is answered a
// ping once signed in. The time from its connection to its "ready" in `readyMs`.
::testing::AssertionResult browserPairs(const ServerProcess& server, double& readyMs) {
  std::string out;
  if (server.runCommand({"--web-pair"}, &out) != 0)
    return ::testing::AssertionFailure() << "--web-pair failed";
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("#k=([0-9a-f]{32})")))
    return ::testing::AssertionFailure() << "no pairing key in: " << out;
  std::array<uint8_t, 16> key{};
  if (!parseHex(match[1].str(), key)) return ::testing::AssertionFailure() << "bad key";
  const Clock::time_point start = Clock::now();
  WebSocketPage page;
  std::string challenge;
  bool opened = false;
  inNamespace("", [&] { opened = page.open("", challenge); });
  if (!opened) return ::testing::AssertionFailure() << "no challenge";
  const std::string nonce = field(challenge, "nonce");
  const std::string message = "pair:" + nonce;
  const std::string mac = hex(
      hmacSha256(key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
  if (!page.send(R"({"t":"pair","mac":")" + mac + R"(","name":"Flood test"})"))
    return ::testing::AssertionFailure() << "cannot send";
  std::string answer;
  if (!page.receive(answer)) return ::testing::AssertionFailure() << "closed before its answer";
  if (answer.find(R"("t":"ready")") == std::string::npos)
    return ::testing::AssertionFailure() << "answered " << answer;
  readyMs = msSince(start);
  if (!page.send(R"({"t":"ping"})") || !page.receive(answer) ||
      answer.find("pong") == std::string::npos)
    return ::testing::AssertionFailure() << "no pong: " << answer;
  return ::testing::AssertionSuccess();
}

// The handheld from the test's namespace: its banner, and a stream-off answered. The time from
// its connection to the answer in `servedMs`.
::testing::AssertionResult handheldServed(double& servedMs) {
  ClientConnection c;
  std::string error;
  const Clock::time_point start = Clock::now();
  bool banner = false;
  inNamespace("", [&] {
    if (c.connect(serverAddress(), client::kDefaultPort, error))
      banner = c.readBanner(error, 10000);
  });
  if (!banner) return ::testing::AssertionFailure() << "no banner: " << error;
  if (!c.sendSystem(kStreamOff)) return ::testing::AssertionFailure() << "cannot send";
  for (;;) {
    client::Incoming in = c.receive(5000);
    if (in.kind == client::Incoming::kReply && in.reply.event == kStreamStopped) break;
    if (in.kind != client::Incoming::kFrame && in.kind != client::Incoming::kReply)
      return ::testing::AssertionFailure() << "no answer to its stream-off";
  }
  servedMs = msSince(start);
  return ::testing::AssertionSuccess();
}

// The peer namespace's extra addresses, from which the floods come as from several hosts.
std::vector<std::string> floodSources(int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    const std::string address = "10.77.0." + std::to_string(100 + i);
    shell("ip -n " + env("TW_E2E_PEER_NS") + " addr add " + address + "/24 dev veth-b 2>/dev/null");
    sources.push_back(address);
  }
  return sources;
}

// Idle connections from the peer namespace that are opened again as soon as the server closes
// one (as a flood does that means to stay), on a thread of their own until stop(); bounded in
// connections made and in time.
class HeldFlood {
 public:
  HeldFlood(std::vector<std::string> sources, uint16_t port, int count)
      : sources_(std::move(sources)), port_(port), count_(count) {
    worker_ = std::thread([this] { run(); });
  }
  ~HeldFlood() { stop(); }
  void stop() {
    stopping_ = true;
    if (worker_.joinable()) worker_.join();
  }
  int held() const { return held_; }

 private:
  void run() {
    int fd = ::open(("/run/netns/" + env("TW_E2E_PEER_NS")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    std::vector<int> fds(static_cast<size_t>(count_), -1);
    const auto deadline = Clock::now() + 60s;
    int made = 0;
    while (!stopping_ && Clock::now() < deadline && made < 20000) {
      int open = 0;
      for (size_t i = 0; i < fds.size() && !stopping_; ++i) {
        if (fds[i] >= 0) {
          pollfd wait{fds[i], POLLIN, 0};
          uint8_t byte = 0;
          if (::poll(&wait, 1, 0) == 1 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
        if (fds[i] < 0) {
          fds[i] = connectFrom(sources_[i % sources_.size()], port_);
          ++made;
        }
        if (fds[i] >= 0) ++open;
      }
      held_ = open;
      std::this_thread::sleep_for(20ms);  // the pace of the flood, not a wait for a condition
    }
    for (int f : fds)
      if (f >= 0) ::close(f);
    held_ = 0;
  }

  std::vector<std::string> sources_;
  uint16_t port_;
  int count_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
  std::thread worker_;
};

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("TW_E2E_PEER_NS").empty()) GTEST_SKIP() << "needs netns_run.sh";
    // The floods' own descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  void TearDown() override {
    closeAll(flood);
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
  }
  // The server with the web door, under descriptor limits `soft`:`hard`, as a desktop session
  // starts it.
  void start(int soft, int hard) {
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--headless", "--web"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    server->setPrefix(
        {"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"});
    server->start();
    ASSERT_TRUE(server->waitForStderr("Web door open on port", 20s)) << server->stderrText();
    std::printf("server at rest: %d descriptors\n", descriptorsOf(server->pid()));
  }
  // Opens up to `count` idle connections to `port` from the peer namespace, spread over
  // `sources`, all at once (each has 3 s to connect); returns how many connected.
  int openIdle(const std::vector<std::string>& sources, uint16_t port, int count) {
    inNamespace(env("TW_E2E_PEER_NS"), [&] {
      std::vector<pollfd> pending;
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(port);
      ::inet_pton(AF_INET, serverAddress().c_str(), &target.sin_addr);
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sources[static_cast<size_t>(i) % sources.size()].c_str(),
                    &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 &&
             errno != EINPROGRESS)) {
          ::close(fd);
          continue;
        }
        pending.push_back({fd, POLLOUT, 0});
      }
      const auto deadline = Clock::now() + 3s;
      while (!pending.empty() && Clock::now() < deadline) {
        if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
        std::erase_if(pending, [&](const pollfd& p) {
          if (p.revents == 0) return false;
          int error = 0;
          socklen_t length = sizeof(error);
          if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            flood.push_back(p.fd);
          else
            ::close(p.fd);
          return true;
        });
      }
      for (const pollfd& p : pending) ::close(p.fd);
    });
    return static_cast<int>(flood.size());
  }

  std::unique_ptr<ServerProcess> server;
  std::vector<int> flood;
};

// 1100 connections that never finish their request, from one host, on a session whose soft
// limit is 1024 descriptors: the handheld and a paired browser are still served.
TEST_F(FloodTest, ThousandIdleWebConnectionsLeaveTheTrustedDevicesServed) {
  ASSERT_NO_FATAL_FAILURE(start(1024, 4096));
  // In batches that the listen queue holds, each once the server has taken the last from the
  // queue (or has run out of descriptors and cannot).
  int descriptors = 0;
  int connected = 0;
  for (int batch = 0; batch < 44; ++batch) {
    connected = openIdle({env("TW_E2E_PEER_ADDR")}, kWebDoorPort, 25);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      descriptors = descriptorsOf(server->pid());
      if (waitingToBeAccepted(kWebDoorPort) == 0 || descriptors >= 1020) break;
      std::this_thread::sleep_for(10ms);
    }
    if (descriptors >= 1020) break;
  }
  double handheldMs = 0;
  double browserMs = 0;
  EXPECT_TRUE(handheldServed(handheldMs)) << server->stderrText();
  EXPECT_TRUE(browserPairs(*server, browserMs)) << server->stderrText();
  std::printf(
      "1100 idle connections to %u (%d connected): server at %d descriptors; handheld "
      "served in %.0f ms, browser paired in %.0f ms\n",
      kWebDoorPort, connected, descriptors, handheldMs, browserMs);
  EXPECT_EQ(server->stderrCount("Accepting connection with client failed"), 0u);
  EXPECT_EQ(server->stderrCount("unreadable"), 0u) << server->stderrText();
}

// A process that is out of descriptors (its hard limit is low, and connections from many hosts
// hold them): both doors wait and accept again, and serve the handheld and a browser once the
// flood is over.
TEST_F(FloodTest, AcceptsThatFindNoDescriptorPassAndBothDoorsGoOn) {
#ifdef TW_SANITIZED
  // The sanitizers' own checks need descriptors: UBSan's vptr check opens a pipe to learn
  // whether an object's memory can be read, and without one reports every virtual call as one on
  // an object with an invalid vptr.
  GTEST_SKIP() << "a process out of descriptors cannot run under the sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(start(64, 64));
  HeldFlood holder(floodSources(16), kWebDoorPort, 64);
  // The server is at its limit.
  const auto deadline = Clock::now() + 20s;
  while (descriptorsOf(server->pid()) < 60 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const int descriptors = descriptorsOf(server->pid());
  ASSERT_GE(descriptors, 60) << server->stderrText();
  // A handheld that comes now finds no descriptor for its connection, and waits in the queue.
  ClientConnection waiting;
  std::string error;
  inNamespace("", [&] { ASSERT_TRUE(waiting.connect(serverAddress(), 17769, error)) << error; });
  EXPECT_TRUE(server->waitForStderr("Accepting", 10s)) << server->stderrText();
  // Connections that come to the web door now mostly find none there either: one more at a time
  // until the door has met that (bounded in count and time). It is reported, not asserted: in
  // some runs (2 of 10 on two cores) the door met no failed accept. When it does, the browser
  // below shows that the door accepts again (web_door_tests has the case on its own).
  const std::vector<std::string> sources = floodSources(16);
  std::vector<int> more;
  bool doorFailed = false;
  for (size_t i = 0; i < 50 && !doorFailed; ++i) {
    inNamespace(env("TW_E2E_PEER_NS"), [&] {
      int fd = connectFrom(sources[i % sources.size()], kWebDoorPort);
      if (fd >= 0) more.push_back(fd);
    });
    doorFailed = server->waitForStderr("Web door: accepting a connection failed", 200ms);
  }
  const int holding = holder.held();
  holder.stop();
  closeAll(more);
  const Clock::time_point freed = Clock::now();
  EXPECT_TRUE(waiting.readBanner(error, 10000)) << "the waiting handheld: " << error << "\n"
                                                << server->stderrText();
  const double waitingMs = msSince(freed);
  waiting.close();
  double handheldMs = 0;
  double browserMs = 0;
  EXPECT_TRUE(handheldServed(handheldMs)) << server->stderrText();
  EXPECT_TRUE(browserPairs(*server, browserMs)) << server->stderrText();
  std::printf(
      "out of descriptors (limit 64, %d of 64 flood connections held, the web door's accept "
      "failed: %s): server at %d; the "
      "waiting handheld given its banner %.0f ms after the flood ended; then a handheld "
      "served in %.0f ms, a browser paired in %.0f ms\n",
      holding, doorFailed ? "yes" : "no", descriptors, waitingMs, handheldMs, browserMs);
  EXPECT_EQ(server->stderrCount("Accepting connection with client failed"), 0u);
}

// 64 WebSockets that never sign in, 8 from each of 8 hosts: a paired browser still signs in.
TEST_F(FloodTest, SocketsThatNeverSignInCannotKeepABrowserOut) {
  ASSERT_NO_FATAL_FAILURE(start(1024, 4096));
  const std::vector<std::string> sources = floodSources(8);
  std::vector<WebSocketPage> idle;
  inNamespace(env("TW_E2E_PEER_NS"), [&] {
    for (int i = 0; i < 64; ++i) {
      WebSocketPage page;
      std::string challenge;
      if (page.open(sources[static_cast<size_t>(i) % sources.size()], challenge))
        idle.push_back(std::move(page));
    }
  });
  ASSERT_EQ(idle.size(), 64u) << server->stderrText();
  int waitingBefore = 0;
  for (WebSocketPage& page : idle)
    if (!page.closedByServer()) ++waitingBefore;
  double browserMs = 0;
  EXPECT_TRUE(browserPairs(*server, browserMs)) << server->stderrText();
  std::printf(
      "64 idle WebSockets (%d still waiting): browser paired in %.0f ms, server at %d "
      "descriptors\n",
      waitingBefore, browserMs, descriptorsOf(server->pid()));
  // The rest are closed once their time to sign in is over.
  auto deadline = Clock::now() + 20s;
  size_t closed = 0;
  while (Clock::now() < deadline) {
    closed = 0;
    for (WebSocketPage& page : idle)
      if (page.closedByServer()) ++closed;
    if (closed == idle.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(closed, idle.size());
}

}  // namespace
}  // namespace tw::e2e
