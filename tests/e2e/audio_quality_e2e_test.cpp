// What a listener meets, with the real server against a real audio server (PulseAudio, or
// PipeWire's pulse server, started by audio_server.sh inside the test's namespace): clean sound
// from a sink at another rate, a sink left to suspend while nobody listens, and a stream that
// follows the desktop's output through a change of the default sink, the loss of the recorded
// sink and a restart of the audio server, without the client noticing more than a gap.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "helpers/sine_fit.h"
#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::ClientConnection;
using client::Incoming;

constexpr double kLinkRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;

bool haveAudioServer() {
  return std::getenv("PULSE_SERVER") != nullptr && std::getenv("TW_AUDIO_CONTROL") != nullptr;
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) out += line;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The state pactl reports for a sink ("RUNNING", "IDLE", "SUSPENDED"), empty if it has none.
std::string sinkState(const std::string& sink) {
  return commandOutput("pactl list short sinks | awk -v s='" + sink + "' '$2 == s { print $NF }'");
}

// Plays sines into one sink at 48000 Hz float32, one frequency per channel, at half scale, until
// stopped or until the audio server goes away. The playing is done by pacat, a process of its own:
// several audio clients in this process would share libpulse's lock-free pools, whose ordering
// ThreadSanitizer cannot see.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double left, double right) : left_(left), right_(right) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // little queued ahead of the player
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::string device = "--device=" + sink;
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     device,
                                     "--format=float32le",
                                     "--rate=48000",
                                     "--channels=2",
                                     "--latency-msec=40",
                                     "--client-name=tw-e2e-tone"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    fd_ = fds[1];
    thread_ = std::thread([this] { play(); });
  }
  ~TonePlayer() { stop(); }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  void stop() {
    stopping_ = true;
    if (pid_ > 0) ::kill(pid_, SIGKILL);  // at once, with nothing left to drain
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Plays for `seconds` only, then silence (the player stays connected).
  void limit(double seconds) { seconds_ = seconds; }

 private:
  void play() {
    std::array<float, 2 * 480> chunk{};
    uint64_t frame = 0;
    while (!stopping_ && pid_ > 0) {
      for (size_t i = 0; i < chunk.size() / 2; ++i, ++frame) {
        double t = static_cast<double>(frame) / 48000.0;
        bool on = t < seconds_;
        chunk[2 * i] = on ? static_cast<float>(0.5 * std::sin(2 * kPi * left_ * t)) : 0.0f;
        chunk[2 * i + 1] = on ? static_cast<float>(0.5 * std::sin(2 * kPi * right_ * t)) : 0.0f;
      }
      // SIGPIPE is ignored: a player whose audio server went away ends with a failed write.
      if (::write(fd_, chunk.data(), sizeof(chunk)) != static_cast<ssize_t>(sizeof(chunk))) break;
    }
  }

  double left_, right_;
  std::atomic<double> seconds_{1e9};
  std::atomic<bool> stopping_{false};
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
};

// Every frame that arrives, with the time it arrived.
struct Frame {
  Clock::time_point at;
  uint32_t sequence = 0;
  bool silent = false;
  std::vector<int16_t> pcm;
};

struct Log {
  std::vector<Frame> frames;
  int replies = 0;
  bool closed = false;

  // Receives until `done` says so or `limit` has passed; true if `done` did.
  template <typename Done>
  bool receiveUntil(ClientConnection& c, std::chrono::milliseconds limit, Done done) {
    auto deadline = Clock::now() + limit;
    while (!closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      Incoming in = c.receive(static_cast<int>(left.count()));
      if (in.kind == Incoming::kTimeout) continue;
      if (in.kind == Incoming::kReply) {
        ++replies;
        continue;
      }
      if (in.kind != Incoming::kFrame) {
        closed = true;
        return false;
      }
      Frame f;
      f.at = Clock::now();
      f.sequence = in.sequence;
      f.silent = in.silent();
      const auto* pcm = reinterpret_cast<const int16_t*>(in.payload.data());
      f.pcm.assign(pcm, pcm + kFramePayloadSize / 2);
      frames.push_back(std::move(f));
      if (done(frames.back())) return true;
    }
    return false;
  }
  void receiveFor(ClientConnection& c, std::chrono::milliseconds duration) {
    receiveUntil(c, duration, [](const Frame&) { return false; });
  }
  // The data frames' sequence numbers follow each other with no gap (the very first data frame,
  // number 0, cannot be told from a silent one and is left out).
  ::testing::AssertionResult sequencesContiguous() const {
    std::optional<uint32_t> last;
    for (const Frame& f : frames) {
      if (f.sequence == 0) continue;
      if (last && f.sequence != *last + 1)
        return ::testing::AssertionFailure() << "sequence " << *last << " then " << f.sequence;
      last = f.sequence;
    }
    if (!last) return ::testing::AssertionFailure() << "no data frames";
    return ::testing::AssertionSuccess();
  }
};

// The frequencies the players use. A sink's monitor may carry several of them: an audio server
// moves players that follow the default sink along with it.
constexpr std::array<double, 3> kCandidateTones = {1000, 1600, 2500};

// The amplitude of each candidate tone in a frame's left channel, by a joint least-squares fit
// of the three sines (and an offset).
std::array<double, 3> toneAmplitudes(const Frame& f) {
  const auto c = test::fitSines(
      f.pcm.size() / 2, [&](size_t n) { return f.pcm[2 * n]; }, kCandidateTones, kLinkRate);
  return {std::hypot(c[0], c[1]), std::hypot(c[2], c[3]), std::hypot(c[4], c[5])};
}

// A frame that carries `frequency` at about the players' level (half scale), whatever else it
// carries.
auto toneOf(double frequency) {
  return [frequency](const Frame& f) {
    if (f.silent) return false;
    auto amplitudes = toneAmplitudes(f);
    for (int t = 0; t < 3; ++t)
      if (kCandidateTones[t] == frequency) return amplitudes[t] > 0.35 * 32767;
    return false;
  };
}

// Stream on, and off and on again until capture runs and the reply carries its format.
bool streamOn(ClientConnection& c, Log& log) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!c.sendSystem(kStreamOn)) return false;
    int before = log.replies;
    log.receiveUntil(c, 500ms, [&](const Frame&) { return log.replies > before; });
    if (log.replies > before) return true;  // a reply comes only while capture runs
    if (!c.sendSystem(kStreamOff)) return false;
    log.receiveFor(c, 100ms);
  }
  return false;
}

// Sends `signal` to audio_server.sh and waits until it has written `word` once more.
::testing::AssertionResult controlAudioServer(int signal, const std::string& word) {
  std::string events = std::string(std::getenv("TW_AUDIO_STATE")) + "/events";
  auto count = [&] {
    std::ifstream in(events);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind(word, 0) == 0;
    return n;
  };
  int before = count();
  ::kill(static_cast<pid_t>(std::atoi(std::getenv("TW_AUDIO_CONTROL"))), signal);
  for (int i = 0; i < 600; ++i) {
    if (count() > before) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(25ms);
  }
  return ::testing::AssertionFailure() << "the audio server never reported " << word;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class AudioQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveAudioServer()) GTEST_SKIP() << "run through audio_server.sh";
    std::signal(SIGPIPE, SIG_IGN);
    kind_ = std::getenv("TW_AUDIO_SERVER");
    sink_ = std::getenv("TW_AUDIO_SINK");
  }
  std::string kind_, sink_;
};

// A 1 kHz sine on the left and a 10 kHz sine on the right, played at half scale into the 48 kHz
// float sink, reach the client resampled cleanly.
TEST_F(AudioQualityTest, SinesFromA48kFloatSinkArriveWithLowDistortion) {
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of " + sink_, 10s))
      << server.stderrText();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  Log log;
  ASSERT_TRUE(streamOn(c, log));

  double left = 0, right = 0;
  for (int attempt = 1;; ++attempt) {
    TonePlayer tone(sink_, 1000, 10000);
    tone.limit(3.0);
    size_t first = log.frames.size();
    // Until the tone has begun on both channels and lasted past the window measured below (10 s
    // at most: on a busy machine the player's stream, or the audio server's link of one of its
    // channels, may be slow to come).
    auto loudOnBoth = [](const std::vector<int16_t>& pcm, size_t frame) {
      return std::abs(pcm[2 * frame]) >= 1000 && std::abs(pcm[2 * frame + 1]) >= 1000;
    };
    size_t framesOfTone = 0;
    log.receiveUntil(c, 10s, [&](const Frame& f) {
      if (framesOfTone == 0) {
        bool begun = false;
        for (size_t n = 0; n < f.pcm.size() / 2 && !begun; ++n) begun = loudOnBoth(f.pcm, n);
        if (!begun) return false;
      }
      return ++framesOfTone * 256 >= 4410 + 22050 + 256;
    });
    tone.stop();
    ASSERT_FALSE(log.closed);
    // The data frames of this run, and in them the tone after its first 100 ms.
    std::vector<int16_t> pcm;
    for (size_t i = first; i < log.frames.size(); ++i)
      if (!log.frames[i].silent)
        pcm.insert(pcm.end(), log.frames[i].pcm.begin(), log.frames[i].pcm.end());
    size_t start = 0;
    while (start < pcm.size() / 2 && !loudOnBoth(pcm, start)) ++start;
    start += 4410;
    const size_t window = 22050;  // half a second
    ASSERT_LE(start + window, pcm.size() / 2) << "the tone did not arrive whole";
    std::vector<double> l(window), r(window);
    for (size_t n = 0; n < window; ++n) {
      l[n] = pcm[2 * (start + n)];
      r[n] = pcm[2 * (start + n) + 1];
    }
    left = test::thdPlusNoiseDb(l, 1000, kLinkRate);
    right = test::thdPlusNoiseDb(r, 10000, kLinkRate);
    std::printf("[ figures ] %s: THD+N %.1f dB at 1 kHz, %.1f dB at 10 kHz\n", kind_.c_str(), left,
                right);
    // A gap the audio server mixes in on a loaded machine spoils one run, not every one.
    if ((left < -60 && right < -60) || attempt == 3) break;
  }
  EXPECT_LT(left, -60.0);
  EXPECT_LT(right, -60.0);
  EXPECT_TRUE(log.sequencesContiguous());
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// Nobody listens: the sink suspends. A client's stream-on wakes it, and what plays arrives.
TEST_F(AudioQualityTest, TheSinkSuspendsWhileNobodyListensAndWakesForAClient) {
  auto started = Clock::now();
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of " + sink_, 10s))
      << server.stderrText();
  std::string state;
  while (Clock::now() - started < 10s && (state = sinkState(sink_)) != "SUSPENDED")
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(state, "SUSPENDED") << "10 s after start-up with no client";
  std::printf("[ figures ] %s: sink suspended %.0f ms after start-up\n", kind_.c_str(),
              ms(Clock::now() - started));

  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  Log log;
  ASSERT_TRUE(streamOn(c, log));
  auto on = Clock::now();
  while (Clock::now() - on < 10s && (state = sinkState(sink_)) == "SUSPENDED")
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(state, "SUSPENDED") << "the client's stream alone wakes the sink";

  TonePlayer tone(sink_, 1000, 1000);
  EXPECT_TRUE(log.receiveUntil(c, 10s, toneOf(1000))) << "the tone arrives";
  EXPECT_FALSE(log.closed);
  EXPECT_TRUE(log.sequencesContiguous());
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// The client listens throughout while the desktop's output changes under the stream.
TEST_F(AudioQualityTest, TheStreamFollowsTheDesktopsOutput) {
  std::string module = commandOutput(
      "pactl load-module module-null-sink sink_name=twB rate=48000 format=float32le "
      "channels=2 norewinds=1");
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::string module;
    ~Restore() {
      (void)std::system(("pactl unload-module " + module + " 2>/dev/null").c_str());
      (void)std::system("pactl set-default-sink \"$TW_AUDIO_SINK\" 2>/dev/null");
    }
  } restore{module};
  // One tone per sink, so that what arrives tells which sink is recorded.
  const std::map<std::string, double> tones = {
      {sink_, 1000}, {std::getenv("TW_AUDIO_SINK44"), 1600}, {"twB", 2500}};
  std::map<std::string, std::unique_ptr<TonePlayer>> players;
  for (const auto& [sink, frequency] : tones)
    players[sink] = std::make_unique<TonePlayer>(sink, frequency, frequency);

  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of " + sink_, 10s))
      << server.stderrText();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  Log log;
  ASSERT_TRUE(streamOn(c, log));
  ASSERT_TRUE(log.receiveUntil(c, 4s, toneOf(tones.at(sink_)))) << server.stderrText();

  // A new default output: its tone follows. How soon is a figure, printed; the bound only ends
  // a run in which it never comes.
  auto switched = Clock::now();
  ASSERT_EQ(std::system("pactl set-default-sink twB"), 0);
  EXPECT_TRUE(log.receiveUntil(c, 10s, toneOf(tones.at("twB")))) << server.stderrText();
  std::printf("[ figures ] %s: new default's tone %.0f ms after the change\n", kind_.c_str(),
              ms(log.frames.back().at - switched));

  // The recorded output goes away: the new default's tone.
  players.erase("twB");
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  auto unloaded = Clock::now();
  std::string fallback;
  for (int i = 0; i < 100 && (fallback.empty() || fallback == "twB"); ++i) {
    fallback = commandOutput("pactl get-default-sink");
    if (fallback.empty() || fallback == "twB") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(tones.count(fallback), 1u) << fallback;
  EXPECT_TRUE(log.receiveUntil(c, 10s, toneOf(tones.at(fallback)))) << server.stderrText();
  std::printf("[ figures ] %s: tone of the fallback %s %.0f ms after the unload\n", kind_.c_str(),
              fallback.c_str(), ms(log.frames.back().at - unloaded));

  // The audio server dies and comes back: silent frames meanwhile, then audio again.
  ASSERT_TRUE(controlAudioServer(SIGUSR1, "stopped"));
  players.clear();
  size_t silent = 0;
  log.receiveUntil(c, 10s, [&](const Frame& f) { return (silent += f.silent) >= 3; });
  EXPECT_GE(silent, 3u) << "silent frames keep the stream alive";
  ASSERT_TRUE(controlAudioServer(SIGUSR2, "started"));
  auto back = Clock::now();
  players[sink_] = std::make_unique<TonePlayer>(sink_, tones.at(sink_), tones.at(sink_));
  EXPECT_TRUE(log.receiveUntil(c, 10s, toneOf(tones.at(sink_)))) << server.stderrText();
  std::printf("[ figures ] %s: audio %.0f ms after the audio server's return\n", kind_.c_str(),
              ms(log.frames.back().at - back));

  EXPECT_FALSE(log.closed) << "the client's connection stays up";
  EXPECT_TRUE(log.sequencesContiguous());
  EXPECT_GE(server.stderrCount("Audio server: loopback moves to"), 3u) << server.stderrText();
  players.clear();
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// No audio server at start-up: capture falls back as start-up does, and once a server appears
// loopback capture starts without a restart.
TEST_F(AudioQualityTest, AnAudioServerThatAppearsAfterStartUpIsUsed) {
  ASSERT_TRUE(controlAudioServer(SIGUSR1, "stopped"));
  struct Restart {
    bool done = false;
    ~Restart() {
      if (!done) (void)controlAudioServer(SIGUSR2, "started");
    }
  } restart;
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: none reachable", 10s)) << server.stderrText();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);

  // PipeWire's pulse server answers for a while before it has a sink, naming a placeholder
  // default: long enough here for the server's retries (at most 2 s apart) to meet it.
  if (kind_ == "pipewire") {
    std::ofstream(std::string(std::getenv("TW_AUDIO_STATE")) + "/sinkless") << "2.5\n";
  }
  ASSERT_TRUE(controlAudioServer(SIGUSR2, "started"));
  restart.done = true;
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback capture is available", 5s))
      << server.stderrText();
  // The default sink may still change while the audio server sets itself up (PipeWire starts on
  // a placeholder sink); the stream follows it.
  Log log;
  ASSERT_TRUE(streamOn(c, log)) << server.stderrText();
  TonePlayer tone(sink_, 1000, 1000);
  EXPECT_TRUE(log.receiveUntil(c, 10s, toneOf(1000))) << server.stderrText();
  EXPECT_FALSE(log.closed);
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

}  // namespace
}  // namespace tw::e2e
