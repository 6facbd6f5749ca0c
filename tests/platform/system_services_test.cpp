// The system codes carried out by the real SystemActions with the real platform backends:
// power requests to a mocked logind on a private system bus (run under logind_mock.sh), and
// programs started from stand-in desktop entries through GIO.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/desktop_fixture.h"
#include "helpers/dispatch_rig.h"
#include "helpers/fakes.h"
#include "link/command_dispatch.h"
#include "link/input_gate.h"
#include "link/input_injection.h"
#include "link/system_actions.h"
#include "platform/gio/gio_program_launcher.h"
#include "platform/logind/logind_power.h"
#include "platform/logind/logind_session.h"

namespace tw {
namespace {

// Wall-clock time in microseconds since the epoch, the form in which logind takes the time of a
// scheduled shutdown. A monotonic clock could not be compared with it.
uint64_t realtimeUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The seconds are widened before they are multiplied. For example, 2 s and 500000 ns give
  // 2000500.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The newline that ends the text adds no empty element: "a\nb\n" gives two lines and an empty text
// none, so the size can be compared with the number of lines written.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The real actions behind the real dispatch; the records come from memory.
class RealDispatch {
 public:
  // Passes one system record through the dispatch, with the code as its first argument. The reader
  // holds no bytes, so a code has to be carried out without reading a body.
  void send(uint16_t code) {
    ControlCommand command;
    command.type = kSystem;
    command.args = {code, 0, 0, 0};
    test::MemoryReader reader({});
    EXPECT_EQ(rig_.dispatch.dispatch(command, reader), ReadStatus::kOk);
  }
  // The record after the system codes is still carried out: StreamOff always answers.
  void expectNextRecordServed() {
    // Compares with the count before the send, so replies left by earlier codes do not matter;
    // exactly one new reply may come.
    size_t before = rig_.sink.records.size();
    send(kStreamOff);
    ASSERT_EQ(rig_.sink.records.size(), before + 1);
    EXPECT_EQ(ControlReply::decode(rig_.sink.records.back().data()).event, kStreamStopped);
  }
  ServerState& state() { return rig_.state; }
  GioProgramLauncher& launcher() { return rig_.launcher; }

 private:
  // Owns what state() and launcher() refer to, so those references are good only as long as this
  // object lives.
  test::DispatchRig<test::RecordingSink, LogindPower, GioProgramLauncher> rig_;
};

// --- Power, against the mocked logind -------------------------------------------------------

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* log = std::getenv("TW_LOGIND_LOG");
    // Skipping in SetUp also keeps the test's body from running, so the tests below can take the
    // mock for granted.
    if (log == nullptr) GTEST_SKIP() << "needs the mocked logind: run under logind_mock.sh";
    logPath_ = log;
    // The log grows through the whole run. Its length now marks where this test's own calls begin,
    // and calls() cuts off what stands before.
    logStart_ = test::StandInDesktop::read(logPath_).size();
  }

  // The mock's calls since the test began.
  std::vector<std::string> calls() const {
    return splitLines(test::StandInDesktop::read(logPath_).substr(logStart_));
  }

  // Sends the three power codes and a record after them; returns what they wrote to stderr.
  std::string sendPowerCodes() {
    // Only one capture of stderr can be active at a time, so a test that calls this must not have
    // started its own.
    testing::internal::CaptureStderr();
    dispatch.send(kShutDown);
    dispatch.send(kSuspend);
    dispatch.send(kHibernate);
    dispatch.expectNextRecordServed();
    return testing::internal::GetCapturedStderr();
  }

  // Redefines one of the mocked manager's methods (empty code: it simply returns).
  static void setMethod(const char* name, const char* signature, const char* code) {
    std::string command = std::string("gdbus call --system -d org.freedesktop.login1 ") +
                          "-o /org/freedesktop/login1 -m org.freedesktop.DBus.Mock.AddMethod " +
                          "org.freedesktop.login1.Manager " + name + " " + signature + " '' \"" +
                          code + "\" >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  RealDispatch dispatch;
  ServerState& state = dispatch.state();

 private:
  std::string logPath_;
  size_t logStart_ = 0;
};

TEST_F(PowerTest, EachCodeMakesExactlyItsLogindCall) {
  testing::internal::CaptureStderr();
  // The two clock readings enclose the request, since its exact moment is not known here.
  const uint64_t before = realtimeUsec();
  dispatch.send(kShutDown);
  const uint64_t after = realtimeUsec();
  dispatch.send(kSuspend);
  dispatch.send(kHibernate);
  dispatch.expectNextRecordServed();
  const std::string debug = testing::internal::GetCapturedStderr();

  std::vector<std::string> got = calls();
  ASSERT_EQ(got.size(), 3u) << debug;
  unsigned long long when = 0;
  // Skips the first word of the log line and takes the time out of the call; a result other than 1
  // means that the call had another form.
  ASSERT_EQ(std::sscanf(got[0].c_str(), "%*s ScheduleShutdown \"poweroff\" %llu", &when), 1)
      << got[0];
  // Ten seconds ahead of the request, within a second.
  EXPECT_GE(when + 1000000u, before + 10000000u) << got[0];
  // For a request made between 100.0 s and 100.2 s, the two checks accept a shutdown time from
  // 109.0 s to 111.2 s.
  EXPECT_LE(when, after + 10000000u + 1000000u) << got[0];
  // False is logind's "interactive" argument: the user is not to be asked for authorization.
  EXPECT_NE(got[1].find(" Suspend False"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(" Hibernate False"), std::string::npos) << got[2];
  EXPECT_EQ(debug, "") << "an accepted request writes nothing";
}

TEST_F(PowerTest, ARefusalLeavesADebugLineAndNothingElse) {
  const char* refuse =
      "raise dbus.exceptions.DBusException('Access denied', "
      "name='org.freedesktop.DBus.Error.AccessDenied')";
  setMethod("ScheduleShutdown", "st", refuse);
  setMethod("Suspend", "b", refuse);
  setMethod("Hibernate", "b", refuse);

  const std::string debug = sendPowerCodes();

  // Put back before the checks, because a failed ASSERT leaves the test at once and the mock would
  // go on refusing in the tests after it.
  setMethod("ScheduleShutdown", "st", "");
  setMethod("Suspend", "b", "");
  setMethod("Hibernate", "b", "");

  EXPECT_EQ(splitLines(debug), (std::vector<std::string>{
                                   "ScheduleShutdown refused: Access denied",
                                   "Suspend refused: Access denied",
                                   "Hibernate refused: Access denied",
                               }));
  std::vector<std::string> got = calls();
  ASSERT_EQ(got.size(), 6u);  // each call and its refusal
  // A refused shutdown must not be tried again by another way, such as logind's immediate
  // PowerOff.
  for (const std::string& line : got) EXPECT_EQ(line.find("PowerOff"), std::string::npos) << line;
}

TEST_F(PowerTest, WithoutABusOnlyDebugLines) {
  // Copied into a string, because the pointer from getenv need not stay good once setenv has
  // changed the variable.
  const std::string bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tw/system_bus_socket", 1);
  // The dispatch was made before the address changed, so the expected lines depend on the bus
  // being looked up when the request is made.
  const std::string debug = sendPowerCodes();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);

  std::vector<std::string> lines = splitLines(debug);
  ASSERT_EQ(lines.size(), 3u) << debug;
  // Finding the text at position 0 means that the line starts with it; the reason that follows is
  // left open.
  EXPECT_EQ(lines[0].rfind("ScheduleShutdown: no system bus", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Suspend: no system bus", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Hibernate: no system bus", 0), 0u) << lines[2];
  EXPECT_TRUE(calls().empty());
}

// What the web page is offered: an action logind answers "yes" to; "challenge" (a password we
// never give), "no" and "na" are not. Each action asks its own method.
TEST_F(PowerTest, AnActionIsAllowedWhenItsLogindQuestionIsAnsweredYes) {
  const std::pair<const char*, PowerAction> methods[] = {{"CanPowerOff", PowerAction::kPowerOff},
                                                         {"CanSuspend", PowerAction::kSuspend},
                                                         {"CanHibernate", PowerAction::kHibernate}};
  const auto answer = [](const char* method, const char* what) {
    const std::string command =
        std::string("gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 ") +
        "-m org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager " + method +
        " '' s \"ret = '" + what + "'\" >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  LogindPower power;
  for (const char* what : {"yes", "challenge", "no", "na"}) {
    for (const auto& [changed, action] : methods) {
      answer(changed, what);
      for (const auto& [method, other] : methods) {
        const bool wanted = method != changed || std::string(what) == "yes";
        EXPECT_EQ(power.allows(other), wanted) << changed << " answers " << what << "; " << method;
      }
      answer(changed, "yes");
    }
  }
}

// --- Our session, from the mocked logind -------------------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  // The mock outlives each test, so the session and its alias may already be there; the results of
  // the two Add calls are dropped for that reason. The last step brings the session to the front,
  // unlocked, whatever the test before left behind.
  void SetUp() override {
    if (std::getenv("TW_LOGIND_LOG") == nullptr)
      GTEST_SKIP() << "needs the mocked logind: run under logind_mock.sh";
    // Session c7 on seat0, and the "auto" alias that logind resolves for its caller.
    (void)std::system(
        "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 "
        "-m org.freedesktop.DBus.Mock.AddSession c7 seat0 1000 tw true >/dev/null 2>&1");
    (void)std::system(
        "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 "
        "-m org.freedesktop.DBus.Mock.AddObject /org/freedesktop/login1/session/auto "
        "org.freedesktop.login1.Session \"{'Id': <'c7'>}\" '[]' >/dev/null 2>&1");
    set(true, false);
  }

  // The session's two properties, changed with their PropertiesChanged signal.
  static void set(bool active, bool locked) {
    std::string command = std::string("gdbus call --system -d org.freedesktop.login1 ") +
                          "-o /org/freedesktop/login1/session/c7 " +
                          "-m org.freedesktop.DBus.Mock.UpdateProperties "
                          "org.freedesktop.login1.Session \"{'Active': <" +
                          (active ? "true" : "false") + ">, 'LockedHint': <" +
                          (locked ? "true" : "false") + ">}\" >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Waits until the gate has taken the session's new state in.
  bool gateBecomes(bool allows) {
    for (int i = 0; i < 250 && gate.allows() != allows; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gate.allows() == allows;
  }

  // Whether a pointer, a key and a text record each reach the desktop.
  size_t recordsThatReachTheDesktop() {
    const size_t before = device.events.size();
    const size_t textsBefore = clipboard.texts.size();
    ControlCommand pointer;
    pointer.type = kPointer;
    pointer.args = {3, 4, 0, 0};
    input.pointer(pointer);
    ControlCommand key;
    key.type = kKey;
    key.args = {0x41, 0x1E, 0, 0};
    input.key(key);
    key.args = {0x41, 0x1E, 2, 0};
    input.key(key);
    ControlCommand text;
    text.type = kText;
    // The record announces a body of two bytes and the reader holds three. The last one stands for
    // the start of the next record and must be left unread, also when the text is dropped, or the
    // stream would get out of step.
    text.args = {2, 0, 0, 0};
    test::MemoryReader reader({'x', 0, 0x55});
    EXPECT_EQ(input.text(text, reader), ReadStatus::kOk);
    EXPECT_EQ(reader.consumed(), 2u) << "the body is read whole either way";
    return device.events.size() - before + clipboard.texts.size() - textsBefore;
  }

  InputGate gate;
  test::RecordingInputDevice device;
  test::RecordingClipboard clipboard;
  // Declared last because it is built from the device, the clipboard and the gate above it.
  InputInjection input{device, clipboard, std::chrono::milliseconds(0), &gate};
};

TEST_F(SessionTest, InputReachesTheDesktopOnlyWhileTheSessionIsInFrontAndUnlocked) {
  // Local to the test, so it is gone before the fixture's gate, which its callback uses.
  LogindSession session;
  testing::internal::CaptureStderr();
  // The test only sleeps while it waits and runs no event loop, so the callback has to come on
  // another thread.
  ASSERT_TRUE(session.start([this](SessionState state) { gate.sessionChanged(state); }));
  // Each row is a change from the row before, the first one from the state that SetUp left. When
  // the session is both locked and not in front, the line names the latter.
  const struct {
    bool active, locked, allows;
    const char* line;
  } cases[] = {
      {false, false, false, "Session not in front: pointer, key and text input dropped\n"},
      {true, false, true, "Session in front and unlocked: input allowed\n"},
      {true, true, false, "Session locked: pointer, key and text input dropped\n"},
      {false, true, false, "Session not in front: pointer, key and text input dropped\n"},
      {true, false, true, "Session in front and unlocked: input allowed\n"},
  };
  EXPECT_GT(recordsThatReachTheDesktop(), 0u) << "in front and unlocked at the start";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    set(k.active, k.locked);
    ASSERT_TRUE(gateBecomes(k.allows));
    EXPECT_EQ(recordsThatReachTheDesktop() > 0, k.allows);
  }
  const std::string debug = testing::internal::GetCapturedStderr();
  for (const auto& k : cases) EXPECT_NE(debug.find(k.line), std::string::npos) << debug;
}

TEST_F(SessionTest, WithoutTheSystemBusInputIsAllowedAndOneLineSaysWhy) {
  const std::string bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tw/system_bus_socket", 1);
  LogindSession session;
  testing::internal::CaptureStderr();
  // The start fails, and the gate must then let input through: without a session to follow,
  // nothing would ever open it again.
  EXPECT_FALSE(session.start([this](SessionState state) { gate.sessionChanged(state); }));
  const std::string debug = testing::internal::GetCapturedStderr();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  EXPECT_EQ(splitLines(debug).size(), 1u) << debug;
  EXPECT_EQ(debug.rfind("Session not followed: ", 0), 0u) << debug;
  EXPECT_GT(recordsThatReachTheDesktop(), 0u);
}

// --- Programs, from stand-in desktop entries --------------------------------------------------

class LaunchTest : public ::testing::Test {
 protected:
  // GIO reads the XDG variables once per process: the desktop is set up before its first use.
  static void SetUpTestSuite() {
    // An array rather than a pointer to a literal, since mkdtemp writes the name it chose over the
    // X's.
    char pattern[] = "/tmp/tw-desktop-XXXXXX";
    root_ = ::mkdtemp(pattern);
    desktop_ = new test::StandInDesktop(root_, TW_STANDIN_PROGRAM, true);
    for (const auto& [name, value] : desktop_->environment())
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  static std::string root_;
  static test::StandInDesktop* desktop_;
  RealDispatch dispatch;
  ServerState& state = dispatch.state();
};

std::string LaunchTest::root_;
test::StandInDesktop* LaunchTest::desktop_ = nullptr;

TEST_F(LaunchTest, TheDefaultPlayerAndTheMediaCenterAreFoundByTheirEntries) {
  // Two entries claim audio/mpeg; mimeapps.list picks the player.
  EXPECT_EQ(dispatch.launcher().findMediaPlayer(), "tw-player.desktop");
  EXPECT_EQ(dispatch.launcher().findMediaCenter(), "kodi.desktop");
}

TEST_F(LaunchTest, ThePlayerStartsOnceInItsOwnSessionWithNoSignalBlocked) {
  // Despite its name, the field takes the identifier of a desktop entry here, such as
  // "tw-player.desktop".
  std::strcpy(state.mediaPlayerPath.data(), dispatch.launcher().findMediaPlayer().c_str());
  // As the headless front end does: the closing signals blocked in the calling thread.
  sigset_t closing, previous;
  sigemptyset(&closing);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&closing, s);
  // A child inherits the mask of blocked signals and keeps it through exec, so the launcher has to
  // clear it for the new program.
  pthread_sigmask(SIG_BLOCK, &closing, &previous);
  testing::internal::CaptureStderr();
  dispatch.send(kLaunchMediaPlayer);
  dispatch.expectNextRecordServed();
  const std::string debug = testing::internal::GetCapturedStderr();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // The program reports from its own process some time after the launch, so the test has to wait
  // for it.
  auto launches = desktop_->waitForLaunches(1);
  ASSERT_EQ(launches.size(), 1u) << debug;
  auto& started = launches[0];
  // A session's number is the process number of its leader, so equal values mean that the program
  // leads its own session.
  EXPECT_EQ(started["sid"], started["pid"]) << "a session of its own";
  EXPECT_EQ(started["blocked"], "0000000000000000");
  // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE, 13 on Linux, is bit 12, or
  // 0x1000. An ignored signal would stay ignored through exec.
  EXPECT_EQ(std::stoull(started["ignored"], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
      << "SIGPIPE back to its default";
  // A shell on the way would have put the home folder in place of $HOME.
  EXPECT_EQ(started["args"], "--literal|$HOME") << "no shell expanded it, no argument added";
  for (const char* shell : {"sh", "dash", "bash"}) EXPECT_NE(started["parent"], shell);
  EXPECT_EQ(debug, "");
  std::printf("started: pid %s sid %s parent %s blocked %s\n", started["pid"].c_str(),
              started["sid"].c_str(), started["parent"].c_str(), started["blocked"].c_str());
  ::unlink((root_ + "/launched." + started["pid"]).c_str());
}

// The check above is only as good as the stand-in's report: started with the server's closing
// signals blocked, as a launcher that forgot to clear them would leave it, it says so.
TEST_F(LaunchTest, TheStandInReportsTheMaskItWasStartedWith) {
  sigset_t closing;
  sigemptyset(&closing);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&closing, s);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &closing);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const std::string program = root_ + "/standin.sh";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto launches = desktop_->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["blocked"], "0000000000004003");
  ::unlink((root_ + "/launched." + launches[0]["pid"]).c_str());
}

TEST_F(LaunchTest, ALoopOfLaunchRecordsStartsOneProgram) {
  std::strcpy(state.mediaPlayerPath.data(), dispatch.launcher().findMediaPlayer().c_str());
  testing::internal::CaptureStderr();
  // The first record starts the player; the others come too soon after it and are turned down, yet
  // each still counts as read correctly.
  for (int i = 0; i < 200; ++i) dispatch.send(kLaunchMediaPlayer);
  dispatch.expectNextRecordServed();
  const std::string debug = testing::internal::GetCapturedStderr();
  auto launches = desktop_->waitForLaunches(1);
  // The loop takes far less than the two seconds a second launch would wait for.
  EXPECT_EQ(launches.size(), 1u) << debug;
  // Only the start of the text is looked for, because repeats within a second are folded into
  // counts and the number of lines depends on the timing.
  EXPECT_NE(debug.find("Media player not started: "), std::string::npos) << debug;
  for (auto& started : launches) ::unlink((root_ + "/launched." + started["pid"]).c_str());
}

TEST_F(LaunchTest, AMissingProgramOnlyWritesADebugLine) {
  GioProgramLauncher& launcher = dispatch.launcher();
  testing::internal::CaptureStderr();
  // The first two go straight to the launcher, which reports failure by its result; the two sent
  // below pass through the dispatch, where only the debug line tells of it.
  EXPECT_FALSE(launcher.launch("tw-absent.desktop"));
  EXPECT_FALSE(launcher.launch("tw-broken.desktop"));  // its program is gone
  std::strcpy(state.mediaPlayerPath.data(), "");       // no player found at start-up
  // Another missing id: the same line again within a second would be folded into a count.
  std::strcpy(state.mediaCenterPath.data(), "tw-absent-center.desktop");
  dispatch.send(kLaunchMediaPlayer);
  dispatch.send(kLaunchMediaCenter);
  dispatch.expectNextRecordServed();
  std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());

  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Program tw-absent.desktop not found");
  EXPECT_EQ(lines[1], "Program tw-broken.desktop not found");
  EXPECT_EQ(lines[2], "No program to start");
  EXPECT_EQ(lines[3], "Program tw-absent-center.desktop not found");
  // Also relies on the tests before this one having removed their launch files from the shared
  // folder.
  EXPECT_TRUE(desktop_->waitForLaunches(0).empty());
}

}  // namespace
}  // namespace tw
