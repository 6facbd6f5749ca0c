// The real server's network presence: which adapter it stands for in namespaces of the test's
// own, its SSDP announcements as a receiver on the group sees them, and its DNS-SD service as
// Avahi on a private bus publishes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client_helpers.h"
#include "support/server_process.h"
#include "support/ssdp_receiver.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The expected announcements and registration lines below spell this same number out as text, so a
// change here has to be made there too.
constexpr uint16_t kPort = 17769;

// Runs a shell command; its exit status.
int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell that was killed by a signal, or that could not be started, has no exit status and
  // becomes -1, so callers that compare with 0 see every such case as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects what the command writes to standard output, reading until the pipe closes, so it blocks
// for as long as the command runs. The exit status is dropped, and a pipe that cannot be opened
// looks the same as a command that printed nothing. Standard error is included only when the
// command itself redirects it, as busCall does.
std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The sbin folders are often absent from an ordinary user's PATH, so the usual places are tried
// first. The bare name at the end leaves the search to PATH.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return "ip";
}

std::string hostName() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so even a
  // truncated name ends in a null.
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  return name;
}

// Builds the exact datagram the tests compare byte for byte. The spaces in "HTTP / 1.1" and the
// single line break at the end, with no blank line after it, are part of what is expected.
// Everything but the host name and the location adds up to 163 bytes.
std::string notifyFor(const std::string& location) {
  return "NOTIFY * HTTP / 1.1\r\nHOST: " + hostName() +
         "\r\nCACHE-CONTROL: max-age=3600\r\n"
         "NT: urn:dial-multiscreen-org:service:dial:1\r\nNTS: ssdp:alive\r\n"
         "USN: larkspurmill:Tidewhisper\r\nLOCATION: " +
         location + "\r\n";
}

// A network namespace made by the test, deleted with the object once nothing runs inside.
class Namespace {
 public:
  explicit Namespace(const std::string& tag) {
    static int serial = 0;
    // The process id separates test programs running at the same time, and the serial number
    // separates namespaces within one of them, even when they share a tag.
    name_ = "tw-pres-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(serial++);
    // A new namespace starts with its loopback down, so it is ready only once that has been raised
    // as well. Creation failing skips the second step.
    ok_ = shell(ipProgram() + " netns add " + name_) == 0 && ip("link set lo up");
  }
  ~Namespace() {
    // Deleting the name alone would not end the namespace while a process still lives in it, so
    // whatever is left inside is killed first.
    for (const std::string& pid : split(shellOutput(ipProgram() + " netns pids " + name_)))
      ::kill(std::atoi(pid.c_str()), SIGKILL);
    shell(ipProgram() + " netns del " + name_);
  }
  // A copy would kill the processes of the same namespace and delete it a second time.
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // `ip -n NAME ...`; true on success.
  bool ip(const std::string& arguments) {
    return shell(ipProgram() + " -n " + name_ + " " + arguments) == 0;
  }

  int ifindex(const std::string& interface) {
    std::string line = shellOutput(ipProgram() + " -n " + name_ + " -o link show dev " + interface);
    // The one-line output starts with the index, as in "7: x0@x1: ...", and atoi stops at the
    // colon, giving 7. An interface that does not exist gives empty output and so 0.
    return std::atoi(line.c_str());
  }

  // Runs `task` on a thread that has joined this namespace: sockets it makes live here.
  void run(const std::function<void()>& task) {
    // setns moves only the calling thread, so the test's main thread stays where it was. A socket
    // keeps the namespace it was made in, which is why one created by the task can still be used
    // from the main thread after the worker has ended.
    std::thread worker([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      // The descriptor is needed only for joining; the thread stays a member after it is closed.
      if (fd >= 0) ::close(fd);
      if (joined) {
        task();
      } else {
        // This records a failure without stopping the test, and the task is not run. Results the
        // caller passes in by reference keep their starting values, so those should be chosen to
        // fail the check that follows.
        ADD_FAILURE() << "cannot join " << name_;
      }
    });
    // Waiting here keeps the references captured by the worker and the task valid for as long as
    // they are used.
    worker.join();
  }

  // The server binary run inside this namespace, with its own sysfs.
  std::unique_ptr<ServerProcess> server(std::vector<std::string> args) {
    // These are arguments to ip, not to the server. With args {"--adapter", "1"} the command
    // becomes: ip netns exec NAME SERVER --headless --adapter 1.
    std::vector<std::string> full{"netns", "exec", name_, serverBinary(), "--headless"};
    full.insert(full.end(), args.begin(), args.end());
    auto process = std::make_unique<ServerProcess>(
        full, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", kNoBus}});
    // ServerProcess runs the program TW_SERVER_BINARY names: here `ip`, which execs the server.
    ::setenv("TW_SERVER_BINARY", ipProgram().c_str(), 1);
    // The start has to fall between setting and unsetting the variable, because that is when the
    // program name must be that of ip.
    process->start();
    ::unsetenv("TW_SERVER_BINARY");
    return process;
  }

  // No socket exists at this path, so a server given this address cannot reach the host's own
  // system bus and publish through a daemon there.
  static constexpr const char* kNoBus = "unix:path=/nonexistent/tw-no-bus";

 private:
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

  std::string name_;
  bool ok_ = false;
};

// Whether the server answers on the control port of `address` with its banner.
bool controlPortAnswers(const std::string& address, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each attempt takes a new socket instead of reusing one whose connect has failed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    char banner[20];
    bool answered = false;
    if (connected) {
      pollfd wait{fd, POLLIN, 0};
      // A successful connect proves little, as the kernel completes it for a listening socket
      // before the program accepts. Only the full 20 bytes count: poll allows three seconds for
      // the first of them, and MSG_WAITALL then gathers the rest or returns short if the
      // connection ends.
      answered =
          ::poll(&wait, 1, 3000) == 1 && ::recv(fd, banner, sizeof(banner), MSG_WAITALL) == 20;
    }
    ::close(fd);
    if (answered) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Adapter choice, each case in a namespace of its own.

struct AdapterCase {
  const char* what;
  const char* setup;  // interfaces: "pair" (veth x0/x1 in the namespace), "tun", "lo"
  // A null address leaves that end of the pair up but without an address, so it is not among the
  // expected entries.
  const char* x0Address;
  const char* x1Address;
  std::vector<std::string> args;
  int expectedEntry;  // the adapter in index order the server stands for; -1: start-up stops
  bool expectChooser;
  const char* expectedLog;  // a further debug line, or ""
};

class AdapterChoiceTest : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterChoiceTest, StandsForTheExpectedAddress) {
  const AdapterCase& c = GetParam();
  Namespace ns("adapter");
  ASSERT_TRUE(ns.ok());
  std::string setup = c.setup;
  std::vector<std::pair<std::string, std::string>> entries;  // name, address in index order
  if (setup == "pair") {
    ASSERT_TRUE(ns.ip("link add x0 type veth peer name x1"));
    for (auto [name, address] : {std::pair{"x0", c.x0Address}, std::pair{"x1", c.x1Address}}) {
      if (address != nullptr) {
        ASSERT_TRUE(ns.ip(std::string("addr add ") + address + "/24 dev " + name));
      }
      ASSERT_TRUE(ns.ip(std::string("link set ") + name + " up"));
    }
    ASSERT_TRUE(ns.ip("route add 224.0.0.0/4 dev x0"));
    if (c.x0Address) entries.push_back({"x0", c.x0Address});
    if (c.x1Address) entries.push_back({"x1", c.x1Address});
    if (entries.size() == 2 && ns.ifindex("x1") < ns.ifindex("x0"))
      std::swap(entries[0], entries[1]);
  } else if (setup == "tun") {
    ASSERT_TRUE(ns.ip("tuntap add dev tun0 mode tun"));
    ASSERT_TRUE(ns.ip("addr add 10.78.2.1/24 dev tun0"));
    ASSERT_TRUE(ns.ip("link set tun0 up"));
  }

  std::string expected =
      c.expectedEntry >= 0 ? entries.at(static_cast<size_t>(c.expectedEntry)).second : "";
  std::unique_ptr<SsdpReceiver> receiver;
  if (c.expectedEntry >= 0) {
    std::vector<std::string> on;
    for (auto& entry : entries) on.push_back(entry.second);
    ns.run([&] { receiver = std::make_unique<SsdpReceiver>(on); });
    ASSERT_TRUE(receiver->ok());
  }

  auto server = ns.server(c.args);
  if (c.expectedEntry < 0) {
    ASSERT_TRUE(server->waitForStderr("Error: Cannot find local IP address!", 10s))
        << server->stderrText();
    bool answers = true;
    ns.run([&] { answers = controlPortAnswers("127.0.0.1", 500ms); });
    EXPECT_FALSE(answers) << "start-up stops before the control server";
    EXPECT_EQ(server->waitExit(10s), 1) << "headless, a start-up that stops ends with a failure";
    EXPECT_EQ(server->stdoutText(), "") << "no service registration";
    EXPECT_EQ(server->stderrText().find("] ["), std::string::npos) << "no adapter entries";
  } else {
    bool answers = false;
    ns.run([&] { answers = controlPortAnswers(expected, 10s); });
    EXPECT_TRUE(answers) << server->stderrText();

    // One debug line per entry, in index order, and the choice in the announcement.
    std::string log = server->stderrText();
    std::string lines;
    for (auto& [name, address] : entries) lines += "[" + name + "] [" + address + "] \n";
    EXPECT_NE(log.find(lines), std::string::npos) << log;
    EXPECT_EQ(server->stderrCount("] ["), entries.size()) << log;
    EXPECT_EQ(log.find("Network adapter") != std::string::npos, c.expectChooser) << log;
    if (*c.expectedLog) {
      EXPECT_NE(log.find(c.expectedLog), std::string::npos) << log;
    }
    std::vector<SsdpReceiver::Datagram> got = receiver->first(10s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, notifyFor(expected + ":17769"));
    EXPECT_EQ(got[0].source, expected);
    EXPECT_EQ(server->terminate(), 0) << server->stderrText();
  }
}

// An end without an address does not count as a candidate, so the first row expects no choice to
// be logged. An index past the end, 4 with two adapters, is reported and falls back to entry 0.
INSTANTIATE_TEST_SUITE_P(
    Hosts, AdapterChoiceTest,
    ::testing::Values(AdapterCase{"one Ethernet with an address, one without",
                                  "pair",
                                  "10.78.1.1",
                                  nullptr,
                                  {},
                                  0,
                                  false,
                                  ""},
                      AdapterCase{"two qualifying, no choice asked",
                                  "pair",
                                  "10.78.1.1",
                                  "10.78.1.2",
                                  {},
                                  0,
                                  true,
                                  "Network adapter 0 of 2"},
                      AdapterCase{"two qualifying, --adapter 1",
                                  "pair",
                                  "10.78.1.1",
                                  "10.78.1.2",
                                  {"--adapter", "1"},
                                  1,
                                  true,
                                  "Network adapter 1 of 2"},
                      AdapterCase{"two qualifying, --adapter out of range",
                                  "pair",
                                  "10.78.1.1",
                                  "10.78.1.2",
                                  {"--adapter", "4"},
                                  0,
                                  true,
                                  "No network adapter 4: there are 2"},
                      AdapterCase{"only a tunnel", "tun", nullptr, nullptr, {}, -1, false, ""},
                      AdapterCase{"only loopback", "lo", nullptr, nullptr, {}, -1, false, ""}),
    [](const ::testing::TestParamInfo<AdapterCase>& param) { return std::to_string(param.index); });

// ---------------------------------------------------------------------------------------------
// Announcements in the test's namespace (one adapter, veth-a), with no DNS-SD daemon to reach.

class AnnouncementTest : public ::testing::Test {
 protected:
  // The server is only set up here and each test starts it, which lets a test open its receiver
  // first.
  AnnouncementTest() : server({"--headless"}, {{"DBUS_SYSTEM_BUS_ADDRESS", Namespace::kNoBus}}) {}
  void TearDown() override { EXPECT_EQ(server.terminate(), 0) << server.stderrText(); }

  ServerProcess server;
};

TEST_F(AnnouncementTest, NotifyTwiceASecondWhileNoClientIsConnected) {
  SsdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  server.start();
  const std::string expected = notifyFor(serverAddress() + ":17769");
  std::vector<SsdpReceiver::Datagram> first = receiver.first(10s);
  ASSERT_EQ(first.size(), 1u) << server.stderrText();
  EXPECT_EQ(first[0].text, expected);
  EXPECT_EQ(first[0].text.size(), 163 + hostName().size() + (serverAddress() + ":17769").size());
  EXPECT_EQ(first[0].source, serverAddress()) << "sent from the chosen address";

  // One per 500 ms tick. A busy machine can only make them later, never more frequent: six
  // take at least five ticks (less a fifth for a tick's jitter).
  auto started = std::chrono::steady_clock::now();
  std::vector<SsdpReceiver::Datagram> window = receiver.next(6, 10s);
  ASSERT_EQ(window.size(), 6u) << "announcements go on";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms) << "no more than one a tick";
  for (const auto& datagram : window) EXPECT_EQ(datagram.text, expected);

  // None while a client is connected.
  {
    client::ClientConnection c = connectToServer();
    ASSERT_GE(c.fd(), 0);
    // A datagram of the tick in which the client arrived may still be on its way, on a busy
    // machine until the next tick.
    receiver.receiveFor(500ms);
    EXPECT_EQ(receiver.receiveFor(2000ms).size(), 0u);
    c.close();
  }

  // Back to announcing as soon as the server listens again.
  std::vector<SsdpReceiver::Datagram> again = receiver.first(10s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].text, expected);
  started = std::chrono::steady_clock::now();
  window = receiver.next(3, 10s);
  EXPECT_EQ(window.size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms) << "no more than one a tick";
}

TEST_F(AnnouncementTest, WithoutADnsSdDaemonStartUpGoesOnQuietly) {
  server.start();
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0) << "the control server came up after the registration step";
  c.close();
  // The log is read only after the banner has arrived, when the registration attempt is over and
  // anything it had to say has been written.
  std::string log = server.stderrText();
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bonjour"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
  EXPECT_EQ(log.find("TXT"), std::string::npos) << log;
  // The line goes to standard output even though no daemon could be reached, so it shows the
  // attempt and not its success.
  EXPECT_EQ(server.stdoutText(), "Registering Service Tidewhisper._afpovertcp._tcp port 17769 \n");
}

// ---------------------------------------------------------------------------------------------
// The DNS-SD service, with a private system bus and Avahi in the test's namespace.

// A daemon the test starts as its own child and stops by its PID.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& logPath,
         std::map<std::string, std::string> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The log descriptor itself closes on exec, but the two copies made by dup2 do not inherit
      // that flag and stay open in the daemon.
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      // Set after the fork, so the variables reach the daemon without changing the test's own
      // environment.
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      // execvp wants writable pointers ended by a null. If it fails, _exit leaves with 127 without
      // running the exit handlers and buffered output the child inherited from the test program.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop. It also
    // covers a failed fork: signalling process -1 would reach every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows 300 waits of 10 ms, about three seconds, for an orderly end before SIGKILL.
    for (int i = 0; i < 300; ++i) {
      // Anything but 0 means there is nothing left to wait for: either the child has just been
      // reaped or waitpid reports an error.
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The condition is tried at least once and always before the deadline is looked at. A condition
// that is itself slow, such as one that runs a command, can carry the wait past the timeout.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Each part needs the one before it: the bus reads its configuration, Avahi registers on the bus,
// and the server publishes through Avahi. SetUp therefore waits for each daemon to answer before
// going on, and all of them are given the same address in bus.
class ServiceDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = makeTempFolder("tw-e2e-avahi");
    bus = "unix:path=" + state + "/system_bus_socket";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the daemon opens it. The open policy lets Avahi take its name on the bus and the
    // server and command-line tools call it.
    std::ofstream(state + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>"
        << bus
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // The process id in the host name avoids a clash with another responder, and limiting Avahi to
    // veth-a with IPv4 leaves one address to be found for the service.
    std::ofstream(state + "/avahi.conf")
        << "[server]\nhost-name=tw-pres-" << ::getpid()
        << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth-a\nenable-dbus=yes\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    ::mkdir((state + "/run").c_str(), 0755);

    // Without --nofork the daemon would detach and the process id held here would no longer be the
    // one to stop.
    busDaemon = std::make_unique<Daemon>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + state + "/bus.conf", "--nofork",
                                 "--nopidfile"},
        state + "/dbus.log");
    ASSERT_TRUE(waitFor(
        [&] {
          return busCall("org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId")
                     .find("string") != std::string::npos;
        },
        10s))
        << "the private bus did not come up";

    // Avahi keeps its pid file and socket under /run/avahi-daemon: give it a /run of its own in
    // a mount namespace of its own.
    avahi = std::make_unique<Daemon>(
        std::vector<std::string>{
            "unshare", "-m", "sh", "-c",
            "mount --bind \"$1\" /run && mkdir -p /run/avahi-daemon && exec avahi-daemon "
            "--no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$2\"",
            "sh", state + "/run", state + "/avahi.conf"},
        state + "/avahi.log", std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus}});
    // State 2 is Avahi's running state. Before that it is still claiming its host name and is not
    // ready to publish services.
    ASSERT_TRUE(waitFor(
        [&] {
          return busCall("org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState")
                     .find("int32 2") != std::string::npos;
        },
        15s))
        << "Avahi did not come up: " << shellOutput("cat " + state + "/avahi.log");
  }

  void TearDown() override {
    // TearDown also runs when SetUp has failed, and then no server has been made.
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
    // Avahi goes before the bus it is connected to, the reverse of the order in which they were
    // started.
    avahi.reset();
    busDaemon.reset();
  }

  std::string busCall(const std::string& destination, const std::string& path,
                      const std::string& method) {
    // Errors are folded into the returned text so that callers simply look for the reply they
    // expect. The reply timeout of two seconds keeps one unanswered call from using up the whole
    // wait around it.
    return shellOutput("DBUS_SYSTEM_BUS_ADDRESS='" + bus +
                       "' dbus-send --system --print-reply --reply-timeout=2000 --dest=" +
                       destination + " " + path + " " + method + " 2>&1");
  }

  std::string state, bus;
  std::unique_ptr<Daemon> busDaemon, avahi;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ServiceDiscoveryTest, BrowsingFindsTheService) {
  server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--headless"},
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus}});
  server->start();
  ASSERT_TRUE(waitFor([&] { return !server->stdoutText().empty(); }, 10s));
  EXPECT_EQ(server->stdoutText(), "Registering Service Tidewhisper._afpovertcp._tcp port 17769 \n");

  // Resolved lines: "=;interface;IPv4;name;type;domain;host;address;port;TXT".
  std::string found, browse;
  // Publishing takes time after the registration line appears, so the whole query is repeated.
  // With --terminate each run ends by itself once it has listed what it knows.
  ASSERT_TRUE(waitFor(
      [&] {
        browse = shellOutput("DBUS_SYSTEM_BUS_ADDRESS='" + bus +
                             "' avahi-browse --resolve --parsable --terminate --no-db-lookup "
                             "_afpovertcp._tcp "
                             "2>&1");
        std::istringstream lines(browse);
        for (std::string line; std::getline(lines, line);) {
          // Lines starting with "+;" only report that a service exists; those with "=;" carry the
          // resolved address and port that are checked below.
          if (line.rfind("=;", 0) == 0 && line.find(";Tidewhisper;") != std::string::npos) {
            found = line;
            return true;
          }
        }
        return false;
      },
      20s))
      << browse << "\nserver: " << server->stderrText();
  EXPECT_NE(found.find(";IPv4;Tidewhisper;_afpovertcp._tcp;local;"), std::string::npos) << found;
  // The TXT field comes last, so a line that ends right after the port's semicolon has nothing in
  // it.
  EXPECT_TRUE(found.ends_with(";" + serverAddress() + ";17769;"))
      << "address, port and an empty TXT record: " << found;

  std::string log = server->stderrText();
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

}  // namespace
}  // namespace tw::e2e
