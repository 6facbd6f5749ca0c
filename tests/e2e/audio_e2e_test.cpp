// The real server against a real audio server (PulseAudio, or PipeWire's pulse server), started
// by audio_server.sh inside the test's network namespace: what the PC plays reaches the client
// bit for bit where the sink already runs at the link's rate.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "app/main_window.h"
#include "capture/audio_capture.h"
#include "core/pcm_listener.h"
#include "helpers/fakes.h"
#include "link/connection_writer.h"
#include "platform/headless/headless_dialog.h"
#include "platform/headless/headless_loop.h"
#include "platform/instance_guard.h"
#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientConnection;
using client::Incoming;

// A ramp played into one sink: two seconds at the sink's rate. Codes stay below 16384 where the
// sink holds 16-bit samples, whose way back to float (v / 32768) is exact only there. (A sink at
// another rate is resampled by the audio server; the fidelity tests measure that path.)
struct RampCase {
  const char* sinkVariable;  // names the sink in the environment
  uint32_t rate;
  uint32_t codeSpan;
  uint32_t frames() const { return 2 * rate; }
};

bool haveAudioServer() {
  return std::getenv("PULSE_SERVER") != nullptr && std::getenv("TW_AUDIO_SINK") != nullptr;
}

// Input frame k of the ramp (k from 1) carries k in two exact codes: k % span on the left,
// k / span on the right, each as code / 32767.
float codeSample(uint32_t code) {
  return static_cast<float>(code) / 32767.0f;
}
// Plays the ramp into the test's default sink with an ordinary client of the audio server.
void playRamp(const RampCase& ramp, std::string& error) {
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, ramp.rate, 2};
  // The whole ramp is buffered before it starts to play, so a player that the machine's load
  // keeps from running cannot leave a gap of silence in the middle of it.
  const auto bytes = static_cast<uint32_t>(ramp.frames() * 2 * sizeof(float));
  pa_buffer_attr buffering{static_cast<uint32_t>(-1), bytes, bytes, static_cast<uint32_t>(-1),
                           static_cast<uint32_t>(-1)};
  int code = 0;
  pa_simple* player =
      pa_simple_new(nullptr, "tw-e2e-player", PA_STREAM_PLAYBACK, std::getenv(ramp.sinkVariable),
                    "ramp", &sampleSpec, nullptr, &buffering, &code);
  if (player == nullptr) {
    error = pa_strerror(code);
    return;
  }
  std::vector<float> samples(2 * ramp.frames());
  for (uint32_t i = 0; i < ramp.frames(); ++i) {
    uint32_t k = i + 1;
    samples[2 * i] = codeSample(k % ramp.codeSpan);
    samples[2 * i + 1] = codeSample(k / ramp.codeSpan);
  }
  if (pa_simple_write(player, samples.data(), samples.size() * sizeof(float), &code) < 0 ||
      pa_simple_drain(player, &code) < 0)
    error = pa_strerror(code);
  pa_simple_free(player);
}

struct Stream {
  std::vector<ControlReply> replies;
  std::vector<uint32_t> sequences;  // of the data frames, in order
  std::vector<int16_t> samples;     // their PCM
  int silentFrames = 0;
  int silentAfterData = 0;
  bool closed = false;
};

// Receives for `duration`. A silent frame carries sequence 0 and zeros; so does the process's
// very first data frame when the sink was quiet, which its successor (sequence 1) tells apart.
// With `done`, stops as soon as it holds for what has arrived, `duration` being the bound.
void receive(ClientConnection& c, std::chrono::milliseconds duration, Stream& s,
             const std::function<bool(const Stream&)>& done = {}) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  bool pendingZero = false;  // a sequence-0 zero frame whose kind the next frame decides
  for (;;) {
    if (done && done(s)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Incoming in = c.receive(static_cast<int>(left.count()));
    if (in.kind == Incoming::kTimeout) continue;
    if (in.kind == Incoming::kReply) {
      s.replies.push_back(in.reply);
      continue;
    }
    if (in.kind != Incoming::kFrame) {
      s.closed = true;
      break;
    }
    if (pendingZero) {
      pendingZero = false;
      if (in.sequence == 1) {
        s.sequences.push_back(0);
        s.samples.insert(s.samples.end(), kFramePayloadSize / 2, 0);
      } else {
        ++s.silentFrames;
        if (!s.sequences.empty()) ++s.silentAfterData;
      }
    }
    if (in.silent()) {
      if (s.sequences.empty() && s.silentFrames == 0) {
        pendingZero = true;
      } else {
        ++s.silentFrames;
        if (!s.sequences.empty()) ++s.silentAfterData;
      }
      continue;
    }
    s.sequences.push_back(in.sequence);
    const auto* pcm = reinterpret_cast<const int16_t*>(in.payload.data());
    s.samples.insert(s.samples.end(), pcm, pcm + kFramePayloadSize / 2);
  }
  if (pendingZero) ++s.silentFrames;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Capture starts at the end of start-up, after the listener, and only a running capture answers
// a stream-on: stream on, and off and on again, until a reply carries the capture's format (for
// 10 s at most). Returns that reply, or an empty one.
ControlReply listenOnceCaptureRuns(ClientConnection& c) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Stream s;
    if (!c.sendSystem(kStreamOn)) break;
    receive(c, 300ms, s);
    // A late reply to an earlier stream-off may come first.
    for (const ControlReply& reply : s.replies)
      if (reply.event == kStreamStarted && reply.sampleRate != 0) return reply;
    if (s.closed || !c.sendSystem(kStreamOff)) break;
    receive(c, 100ms, s);
  }
  return {};
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveAudioServer()) GTEST_SKIP() << "run through audio_server.sh";
  }
};

class RampTest : public AudioTest, public ::testing::WithParamInterface<RampCase> {};

TEST_P(RampTest, WhatThePcPlaysReachesTheClientBitForBit) {
  const RampCase& ramp = GetParam();
  const char* kind = std::getenv("TW_AUDIO_SERVER");
  if (kind && std::string(kind) == "pipewire")
    GTEST_SKIP() << "PipeWire's graph runs at 48000 Hz and resamples a 44100 Hz sink";
  const char* sinkName = std::getenv(ramp.sinkVariable);
  ASSERT_NE(sinkName, nullptr);
  // The server records the default sink as it finds it at Start.
  ASSERT_EQ(std::system(("pactl set-default-sink " + std::string(sinkName)).c_str()), 0);
  struct Restore {
    ~Restore() { (void)std::system("pactl set-default-sink \"$TW_AUDIO_SINK\""); }
  } restore;
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of", 10s)) << server.stderrText();

  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ControlReply on = listenOnceCaptureRuns(c);
  EXPECT_EQ(on.event, kStreamStarted);
  EXPECT_EQ(on.sampleRate, 44100u);
  EXPECT_EQ(on.channels, 2u);
  EXPECT_EQ(on.bitsPerSample, 16u);

  // An audio server that misses a cycle while the machine is busy mixes silence into the sink
  // (seen with PipeWire on a loaded machine). That gap is the player's loss, not the stream's:
  // such a run is played again, a few times at most.
  Stream got;
  std::vector<uint32_t> ks;
  for (int attempt = 1;; ++attempt) {
    std::string playError;
    std::thread player([&] {
      std::this_thread::sleep_for(300ms);
      playRamp(ramp, playError);
    });
    got = Stream{};
    receive(c, 5000ms, got);
    player.join();
    ASSERT_TRUE(playError.empty()) << playError;
    ASSERT_FALSE(got.closed);

    // Contiguous sequence numbers, and the capture's zeros are data, never silent frames.
    ASSERT_GT(got.sequences.size(), 600u) << "five seconds at 44100 Hz is about 861 frames";
    for (size_t i = 1; i < got.sequences.size(); ++i)
      ASSERT_EQ(got.sequences[i], got.sequences[i - 1] + 1) << "at frame " << i;
    EXPECT_EQ(got.silentAfterData, 0);

    // The ramp: output frame j holds input frame k, and k rises by exactly 1 from frame to frame.
    ks.clear();
    size_t frames = got.samples.size() / 2;
    size_t start = 0;
    while (start < frames && got.samples[2 * start] == 0 && got.samples[2 * start + 1] == 0)
      ++start;
    ASSERT_LT(start, frames) << "the ramp never arrived in " << got.sequences.size()
                             << " frames: " << server.stderrText();
    bool gap = false;
    for (size_t j = start; j < frames; ++j) {
      int16_t l = got.samples[2 * j], r = got.samples[2 * j + 1];
      if (l == 0 && r == 0) {
        if (!ks.empty() && ks.back() >= ramp.frames() - 1) break;  // ramp over
        gap = true;
        break;
      }
      ASSERT_GE(l, 0);
      ASSERT_GE(r, 0);
      ks.push_back(static_cast<uint32_t>(r) * ramp.codeSpan + static_cast<uint32_t>(l));
    }
    if (!gap) break;
    ASSERT_LT(attempt, 3) << "silence inside the ramp after input frame " << ks.back()
                          << " in every run";
    std::fprintf(stderr, "silence inside the ramp after input frame %u: playing again\n",
                 ks.empty() ? 0u : ks.back());
  }
  ASSERT_LE(ks.front(), 1u) << "the ramp starts at its first frame";
  ASSERT_GE(ks.back(), ramp.frames() - 1) << "and runs to its end";
  for (size_t i = 1; i < ks.size(); ++i)
    ASSERT_EQ(ks[i], ks[i - 1] + 1) << "every frame is kept, in order";

  ASSERT_TRUE(c.sendSystem(kStreamOff));
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Sinks, RampTest,
                         ::testing::Values(RampCase{"TW_AUDIO_SINK44", 44100, 16000}),
                         [](const ::testing::TestParamInfo<RampCase>&) { return "S16At44k"; });

int16_t loudest(const std::vector<int16_t>& samples, size_t from = 0) {
  int loud = 0;
  for (size_t i = from; i < samples.size(); ++i) loud = std::max(loud, std::abs(int{samples[i]}));
  return static_cast<int16_t>(loud);
}

// Plays a loud square tone (0.5 of full scale, 441 Hz) into the default sink in 10 ms writes, as
// an ordinary player does: for `duration`, or with `stop` until it is set.
void playTone(std::chrono::milliseconds duration, std::string& error,
              const std::atomic<bool>* stop = nullptr) {
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{
      static_cast<uint32_t>(-1), static_cast<uint32_t>(pa_usec_to_bytes(50000, &sampleSpec)),
      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  int code = 0;
  pa_simple* player =
      pa_simple_new(nullptr, "tw-e2e-tone", PA_STREAM_PLAYBACK, std::getenv("TW_AUDIO_SINK"),
                    "tone", &sampleSpec, nullptr, &attr, &code);
  if (player == nullptr) {
    error = pa_strerror(code);
    return;
  }
  std::vector<float> chunk(2 * 480);
  for (size_t i = 0; i < 480; ++i) chunk[2 * i] = chunk[2 * i + 1] = (i / 54) % 2 ? 0.5f : -0.5f;
  for (auto n = duration / 10ms; stop ? !stop->load() : n > 0; --n) {
    if (pa_simple_write(player, chunk.data(), chunk.size() * sizeof(float), &code) < 0) {
      error = pa_strerror(code);
      break;
    }
  }
  pa_simple_drain(player, &code);
  pa_simple_free(player);
}

// Reads the default sink's monitor, as any recording client would, until it has carried only
// silence for `span` (true), or for `bound` at most (false). The sink keeps running meanwhile:
// the server records its monitor too.
bool waitForSilentSink(std::chrono::milliseconds span, std::chrono::milliseconds bound) {
  pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 44100, 2};
  const auto chunkBytes = static_cast<uint32_t>(pa_usec_to_bytes(10000, &sampleSpec));
  pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), chunkBytes};
  const std::string monitor = std::string(std::getenv("TW_AUDIO_SINK")) + ".monitor";
  int code = 0;
  pa_simple* reader = pa_simple_new(nullptr, "tw-e2e-silence", PA_STREAM_RECORD, monitor.c_str(),
                                    "silence", &sampleSpec, nullptr, &attr, &code);
  if (reader == nullptr) return false;
  std::vector<int16_t> chunk(chunkBytes / sizeof(int16_t));
  const auto quietChunks = span / 10ms;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool silent = false;
  for (long quiet = 0; std::chrono::steady_clock::now() < deadline;) {
    if (pa_simple_read(reader, chunk.data(), chunkBytes, &code) < 0) break;
    quiet = loudest(chunk) < 64 ? quiet + 1 : 0;
    if (quiet >= quietChunks) {
      silent = true;
      break;
    }
  }
  pa_simple_free(reader);
  return silent;
}

// A listener who stops (or whose connection ends) while a tone plays, and the next stream after
// a silence: its first 200 ms are that silence, with nothing of the tone ahead of it. Several
// rounds, as the stale audio came in some rounds only.
TEST_F(AudioTest, TheFirstFramesAfterAStreamOnCarryNothingOfAnEarlierListener) {
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of", 10s)) << server.stderrText();
  const struct {
    const char* how;
    bool dropConnection;  // the listener's connection ends abruptly instead of a stream-off
  } rounds[] = {{"stream-off", false},
                {"stream-off", false},
                {"stream-off", false},
                {"connection ended", true},
                {"connection ended", true}};
  auto c = std::make_unique<ClientConnection>(connectToServer());
  ASSERT_GE(c->fd(), 0);
  ControlReply on = listenOnceCaptureRuns(*c);
  ASSERT_EQ(on.sampleRate, 44100u) << server.stderrText();
  // 200 ms of the new stream, at 256 sample frames a frame.
  constexpr size_t kFramesIn200ms = 44100 / 5 / 256 + 1;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.how);
    std::string playError;
    std::atomic<bool> stopTone{false};
    std::thread tone([&] { playTone(0ms, playError, &stopTone); });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Join() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } join{stopTone, tone};
    // Until the tone is heard: the player's stream may take a while to be linked to the sink.
    Stream during;
    receive(*c, 10s, during, [](const Stream& s) { return loudest(s.samples) > 8000; });
    ASSERT_GT(loudest(during.samples), 8000) << "the tone was heard while it played";
    // While the tone still plays, the listener goes.
    if (round.dropConnection) {
      c->close();
    } else {
      ASSERT_TRUE(c->sendSystem(kStreamOff));
    }
    stopTone = true;
    tone.join();
    ASSERT_TRUE(playError.empty()) << playError;

    if (round.dropConnection) {
      c = std::make_unique<ClientConnection>(connectToServer());
      ASSERT_GE(c->fd(), 0);
    } else {
      // What was sent before the stream-off took effect, up to its reply.
      Stream drained;
      receive(*c, 5s, drained, [](const Stream& s) {
        return std::any_of(s.replies.begin(), s.replies.end(),
                           [](const ControlReply& r) { return r.event == kStreamStopped; });
      });
      ASSERT_FALSE(drained.replies.empty()) << "the stream-off was answered";
    }
    // The tone's tail has left the sink before the next listener comes.
    ASSERT_TRUE(waitForSilentSink(200ms, 10s)) << "the sink fell silent after the tone";

    ASSERT_TRUE(c->sendSystem(kStreamOn));
    Stream after;
    receive(*c, 5s, after, [&](const Stream& s) { return s.sequences.size() >= kFramesIn200ms; });
    ASSERT_FALSE(after.closed);
    ASSERT_GE(after.sequences.size(), kFramesIn200ms) << "the new stream began";
    size_t lastLoud = 0, firstLoud = after.samples.size();
    for (size_t i = 0; i < after.samples.size(); ++i)
      if (std::abs(int{after.samples[i]}) >= 64) {
        lastLoud = i;
        firstLoud = std::min(firstLoud, i);
      }
    EXPECT_LT(loudest(after.samples), 64)
        << "the new stream's first " << after.sequences.size()
        << " frames hold the old tone, sample frames " << firstLoud / 2 << " to " << lastLoud / 2;
  }
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// Stops (SIGSTOP) the audio daemons for a scope, and lets them run again (SIGCONT) at its end,
// however the test ends.
class StoppedAudioServer {
 public:
  StoppedAudioServer() {
    std::istringstream in(std::getenv("TW_AUDIO_DAEMON_PIDS") ? std::getenv("TW_AUDIO_DAEMON_PIDS")
                                                              : "");
    for (pid_t pid; in >> pid;) {
      if (::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
    }
    // The signal is sent, not yet taken: a thread of the daemon may go on answering until it
    // stops, so the stop counts once every thread of every daemon shows as stopped.
    bool all = false;
    for (int i = 0; i < 500 && !all && !pids_.empty(); ++i) {
      all = std::all_of(pids_.begin(), pids_.end(), allThreadsStopped);
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!all) resume();
  }
  ~StoppedAudioServer() { resume(); }
  StoppedAudioServer(const StoppedAudioServer&) = delete;
  StoppedAudioServer& operator=(const StoppedAudioServer&) = delete;
  bool stopped() const { return !pids_.empty(); }
  // The daemons' threads as /proc shows them (pid, name, state...), for a failure's message.
  static std::string states() {
    std::string out;
    std::istringstream in(std::getenv("TW_AUDIO_DAEMON_PIDS") ? std::getenv("TW_AUDIO_DAEMON_PIDS")
                                                              : "");
    for (pid_t pid; in >> pid;)
      for (const std::string& line : threadStats(pid)) out += line.substr(0, 60) + "\n";
    return out;
  }
  void resume() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  // Each thread's line of /proc/PID/task/*/stat; none once the process is gone.
  static std::vector<std::string> threadStats(pid_t pid) {
    std::vector<std::string> lines;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream stat(task.path() / "stat");
      std::getline(stat, lines.emplace_back());
    }
    return lines;
  }
  // Every thread's state is "T" (stopped by a signal). The state follows the command name, which
  // is in parentheses and may hold anything.
  static bool allThreadsStopped(pid_t pid) {
    const auto lines = threadStats(pid);
    return !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    });
  }

  std::vector<pid_t> pids_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An audio server that has stopped answering (a hung daemon): a Start made on the user-interface
// thread returns within a second or so with its message, and the layer reports back when the
// server answers again, after which a Start succeeds. The bound asserted is a generous one: it
// only tells a wait of about a second from the several seconds a hung server used to cost.
TEST_F(AudioTest, AStartAgainstAStoppedAudioServerReturnsAndReportsBack) {
  // The layer itself: its connection handler hears of the server once it answers again.
  {
    auto layer = makeAudioServer();
    std::atomic<int> news{0};
    layer->setConnectionHandler([&] { ++news; });
    ASSERT_TRUE(layer->connected());
    for (int i = 0; i < 500 && news.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(news.load(), 1);
    StoppedAudioServer stopped;
    ASSERT_TRUE(stopped.stopped());
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(layer->loopbackOpen(40), kAudioOk) << StoppedAudioServer::states();
    EXPECT_LT(secondsSince(start), 3.0) << "the open waited for a server that does not answer";
    std::vector<AudioSourceInfo> sources;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(layer->listSources(sources));
    EXPECT_LT(secondsSince(start), 3.0);
    stopped.resume();
    for (int i = 0; i < 500 && news.load() == 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(news.load(), 2) << "the server's answer is news";
    EXPECT_EQ(layer->loopbackOpen(40), kAudioOk);
    layer->loopbackRelease();
  }

  // Start, as the Start/Stop button makes it.
  ServerState state;
  HeadlessDialog dialog;
  HeadlessLoop loop;
  test::RecordingSink sink;
  StreamPacketizer packetizer(sink);
  packetizer.initialise();
  CaptureOptions options;
  AudioCapture capture(state, dialog, loop, packetizer, options, [](bool) {});
  ASSERT_TRUE(capture.loopbackAvailable());
  state.useLoopback = 1;
  {
    StoppedAudioServer stopped;
    ASSERT_TRUE(stopped.stopped());
    auto start = std::chrono::steady_clock::now();
    capture.toggle();
    EXPECT_LT(secondsSince(start), 3.0) << "the Start waited for a server that does not answer";
    EXPECT_EQ(state.captureRunning.load(), 0u) << StoppedAudioServer::states();
    ASSERT_EQ(dialog.messages().size(), 1u);
    EXPECT_EQ(dialog.messages()[0], "Tidewhisper: Unable to initial the audio capture!");
  }
  // Running again, the server answers the next Start.
  bool running = false;
  for (int attempt = 0; attempt < 20 && !running; ++attempt) {
    capture.toggle();
    running = state.captureRunning.load() == 1;
    if (!running) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(running) << dialog.messages().size() << " messages";
  if (running) capture.toggle();
  capture.stopThreads();
}

// The reference client plays what it hears through the local audio server; here into the second
// sink, so that it does not feed back into the loopback it listens to.
TEST_F(AudioTest, ReferenceClientPlaysTheStream) {
  ServerProcess server({"--headless"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Audio server: loopback of", 10s)) << server.stderrText();
  // The loopback's line comes just before the capture counts as running, and only a running
  // capture answers a stream-on: probe until one is answered, so that the client's is too.
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    ClientConnection probe = connectToServer();
    ASSERT_GE(probe.fd(), 0);
    ASSERT_TRUE(probe.sendSystem(kStreamOn));
    answered = receiveFor(probe, 200ms).replies > 0;
  }
  ASSERT_TRUE(answered) << server.stderrText();

  std::string command = std::string("PULSE_SINK=\"$TW_AUDIO_SINK44\" ") + TW_CLIENT_BINARY + " " +
                        serverAddress() + " --listen 2 --play 2>&1";
  std::string output;
  int status = -1;
  std::thread client([&] {
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256];
    while (std::fgets(line, sizeof(line), pipe)) output += line;
    status = ::pclose(pipe);
  });
  // While it listens, the audio server has the client's playback stream on that sink.
  bool playing = false;
  for (int i = 0; i < 150 && !playing; ++i) {
    std::this_thread::sleep_for(20ms);
    FILE* inputs = ::popen("pactl list sink-inputs 2>/dev/null", "r");
    char line[512];
    while (std::fgets(line, sizeof(line), inputs))
      playing = playing || std::strstr(line, "tidewhisper-client") != nullptr;
    ::pclose(inputs);
  }
  client.join();
  EXPECT_TRUE(playing) << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("cannot play"), std::string::npos) << output;
  EXPECT_NE(output.find("reply: event 2 (stream on), 44100 Hz, 2 channels, 16 bits"),
            std::string::npos)
      << output;
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

TEST_F(AudioTest, CaptureDeviceModeOnASourceWithoutPortsHasNoInputPin) {
  ServerProcess server({"--headless", "--device", "0"});
  server.start();
  ASSERT_TRUE(server.waitForStderr("Cannot open the audio input pin!", 10s)) << server.stderrText();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.stderrCount("Cannot open the audio input device!"), 0u);
  EXPECT_EQ(server.stderrCount("Cannot open the audio output pin!"), 0u);
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  // Silent frames come every 250 ms; a reply would have come first.
  Received got = receiveUntil(c, 10s, [](const Received& r) { return r.silentFrames >= 2; });
  EXPECT_EQ(got.replies, 0) << "capture did not start: no format to report";
  EXPECT_GE(got.silentFrames, 2);
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// The main window's Start/Stop has no command-line form, so this test runs the window's logic
// in-process on the same real audio server, as the headless front end does.
TEST_F(AudioTest, StopIsRefusedWhileTheClientListensAndTheRecordingIsFinishedAtStop) {
  static ServerState state;
  std::string folder = makeTempFolder("tw-audio-window");
  HeadlessDialog dialog;
  HeadlessLoop loop;
  InstanceGuard guard("tw-audio-e2e", folder);
  AppOptions options;
  options.headless = true;
  options.capture.recordPath = folder + "/take";
  NoClipboard clipboard;
  trustTestNetworksInProcess();
  auto window = std::make_unique<MainWindow>(state, dialog, loop, guard, options, clipboard);
  loop.post([&] { window->onInitDialog(); });
  std::thread ui([&] { loop.run(); });
  // However the test ends, the window closes and its workers stop.
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{[&] {
    loop.post([&] { window->onClose(); });
    ui.join();
    window->onDestroy();
    window.reset();
  }};
  auto onUi = [&](std::function<void()> task) {
    std::promise<void> done;
    loop.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  };

  for (int i = 0; i < 500 && state.captureRunning.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.captureRunning.load(), 1u) << "capture starts by itself";
  std::string stopText;
  onUi([&] { stopText = dialog.text(kStartStopButton); });
  EXPECT_EQ(stopText, "Stop");
  EXPECT_FALSE(dialog.isEnabled(kRecordToFileCheck));

  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  // More than a second of it (172 frames a second), which the recording below holds as well.
  Received listening =
      receiveUntil(c, 10s, [](const Received& r) { return r.replies >= 1 && r.dataFrames >= 200; });
  EXPECT_EQ(listening.replies, 1);
  EXPECT_GE(listening.dataFrames, 200);

  onUi([&] { window->onStartStop(); });
  ASSERT_FALSE(dialog.messages().empty());
  EXPECT_EQ(dialog.messages().back(),
            "Tidewhisper: Please stop the audio from iPhone/iPod Touch first!");
  EXPECT_EQ(state.captureRunning.load(), 1u);

  ASSERT_TRUE(c.sendSystem(kStreamOff));
  // Its reply leaves once the stream is off.
  bool answered = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !answered && std::chrono::steady_clock::now() < end;)
    answered = receiveFor(c, 100ms).replies > 0;
  ASSERT_TRUE(answered);
  onUi([&] { window->onStartStop(); });
  EXPECT_EQ(state.captureRunning.load(), 0u);
  onUi([&] { stopText = dialog.text(kStartStopButton); });
  EXPECT_EQ(stopText, "Start");

  // The recording: the box got the extension, the header states the bytes written.
  EXPECT_EQ(dialog.text(kFileNameEdit), folder + "/take.wav");
  auto file = readFile(folder + "/take.wav");
  uint32_t dataBytes = state.wavDataBytes.load();
  ASSERT_EQ(file.size(), 44u + dataBytes);
  EXPECT_GT(dataBytes, 176400u) << "more than a second was recorded";
  EXPECT_EQ(dataBytes % 4, 0u);
  EXPECT_EQ(u32(file, 4), dataBytes + 36);
  EXPECT_EQ(u32(file, 24), 44100u);
  EXPECT_EQ(u32(file, 40), dataBytes);

  // Capture stopped: a listening client gets silent frames (every 250 ms), and nothing else.
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  Received stopped = receiveUntil(c, 10s, [](const Received& r) { return r.silentFrames >= 3; });
  EXPECT_EQ(stopped.dataFrames, 0);
  EXPECT_GE(stopped.silentFrames, 3);
  EXPECT_EQ(stopped.replies, 0) << "no format to report while capture is stopped";
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  Received off = receiveUntil(c, 5s, [](const Received& r) { return r.replies >= 1; });
  ASSERT_EQ(off.replies, 1);
  EXPECT_EQ(off.replyList[0].sampleRate, 44100u) << "the last run's format stays";
  c.close();
}

// Counts what the capture hands to the listeners beside the handheld (where the web door's
// fan-out takes it).
class CountingListener : public PcmListener {
 public:
  void takePcm(const uint8_t*, uint32_t count) override { frames += count; }
  std::atomic<uint64_t> frames{0};
};

// Waits until `listener` has taken another second of audio; false if that takes 5 s.
bool listenerGetsASecondMore(const CountingListener& listener) {
  const uint64_t from = listener.frames.load();
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (listener.frames.load() >= from + 44100) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A client whose receive buffer is small from its first byte, which reads only when told to and
// takes what it reads apart into records by their markers.
struct SmallWindowClient {
  int fd = -1;
  std::vector<uint8_t> bytes;
  size_t parsed = 0;
  std::vector<uint32_t> sequences;  // of the data frames (not the silent ones)
  std::vector<uint32_t> events;     // of the replies
  bool broken = false;

  ~SmallWindowClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connect() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(client::kDefaultPort);
    ::inet_pton(AF_INET, serverAddress().c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return false;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         bytes.size() < kBanner.size() && std::chrono::steady_clock::now() < end;)
      readFor(50ms);
    if (bytes.size() < kBanner.size() ||
        std::memcmp(bytes.data(), kBanner.data(), kBanner.size()) != 0)
      return false;
    parsed = kBanner.size();
    return true;
  }
  bool sendSystem(uint16_t code) {
    ControlCommand command;
    command.type = kSystem;
    command.args[0] = code;
    uint8_t record[kCommandSize];
    command.encode(record);
    return ::send(fd, record, sizeof(record), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(record));
  }
  // Reads what comes for `duration`.
  void readFor(std::chrono::milliseconds duration) {
    for (auto end = std::chrono::steady_clock::now() + duration;
         std::chrono::steady_clock::now() < end;)
      readOnce(10);
  }
  bool readUntilReply(uint32_t event, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end && !broken;) {
      readOnce(100);
      if (!events.empty() && events.back() == event) return true;
    }
    return false;
  }
  void readOnce(int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0) return;
    uint8_t buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) return;
    bytes.insert(bytes.end(), buffer, buffer + n);
    while (parsed >= kBanner.size() && !broken && bytes.size() - parsed >= 4) {
      uint32_t marker = getU32(bytes.data() + parsed);
      size_t size = marker == kFrameMarker ? kFrameSize : marker == kReplyMarker ? kReplySize : 0;
      if (size == 0) {
        broken = true;
        break;
      }
      if (bytes.size() - parsed < size) break;
      const uint8_t* record = bytes.data() + parsed;
      if (size == kReplySize) {
        events.push_back(getU32(record + 4));
      } else {
        uint32_t sequence = getU32(record + 8);
        bool zeros = std::all_of(record + kFrameHeaderSize, record + kFrameSize,
                                 [](uint8_t b) { return b == 0; });
        if (sequence != 0 || !zeros) sequences.push_back(sequence);
      }
      parsed += size;
    }
  }
};

// A client that stops reading while it streams, in-process so that the connection's state and
// the other listeners can be watched: the capture goes on serving the other listener all along,
// a stream-off the stalled client sends is carried out and answered (its reply waits behind at
// most the queue's newest frames, whole records in order), and a client that never reads again
// is ended by the user timeout while the other listener is still served.
TEST_F(AudioTest, AStalledClientHoldsUpNeitherTheOtherListenersNorItsOwnStreamOff) {
  static ServerState state;
  std::string folder = makeTempFolder("tw-audio-stall");
  HeadlessDialog dialog;
  HeadlessLoop loop;
  InstanceGuard guard("tw-audio-stall-e2e", folder);
  AppOptions options;
  options.headless = true;
  NoClipboard clipboard;
  trustTestNetworksInProcess();
  auto window = std::make_unique<MainWindow>(state, dialog, loop, guard, options, clipboard);
  loop.post([&] { window->onInitDialog(); });
  std::thread ui([&] { loop.run(); });
  CountingListener other;
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{[&] {
    removeListener(state);
    loop.post([&] { window->onClose(); });
    ui.join();
    window->onDestroy();
    window.reset();
  }};
  for (int i = 0; i < 500 && state.captureRunning.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.captureRunning.load(), 1u) << "capture starts by itself";
  state.pcmListener = &other;
  state.pcmListeners = 1;
  wakeCapture(state);
  // Nothing needs to play: the stream delivers the sink's silence as it delivers sound. (A
  // player in this process would add a second libpulse client, whose shared memory with the
  // first ThreadSanitizer cannot follow.)
  ASSERT_TRUE(listenerGetsASecondMore(other)) << "the other listener is fed";

  // 1. Stalled, then a stream-off, then reading again. The client's buffer is small from the
  // start, so that the server's fills within a moment and its sends find no room.
  {
    SmallWindowClient stalled;
    ASSERT_TRUE(stalled.connect()) << "no banner";
    ASSERT_TRUE(stalled.sendSystem(kStreamOn));
    ASSERT_TRUE(waitUntilWindowsAreFull(stalled.fd));
    EXPECT_TRUE(listenerGetsASecondMore(other)) << "the stalled client held up the capture";
    ASSERT_TRUE(stalled.sendSystem(kStreamOff));
    for (int i = 0; i < 500 && state.streamEnabled.load() == 1; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state.streamEnabled.load(), 0u) << "the stream-off was carried out";
    EXPECT_TRUE(listenerGetsASecondMore(other));

    // Reading again: whole records in order, the stream-off's reply among them.
    ASSERT_TRUE(stalled.readUntilReply(kStreamStopped, 10s))
        << "the stream-off was answered; " << stalled.sequences.size() << " frames, "
        << stalled.events.size() << " replies";
    ASSERT_FALSE(stalled.broken) << "records interleaved";
    ASSERT_EQ(stalled.events, (std::vector<uint32_t>{kStreamStarted, kStreamStopped}));
    // Frames were dropped while the client did not read (a gap), and after the last gap only
    // the queue's frames came before the reply.
    const std::vector<uint32_t>& sequences = stalled.sequences;
    size_t afterGap = 0;
    bool gap = false;
    for (size_t i = 1; i < sequences.size(); ++i) {
      ASSERT_LT(sequences[i - 1], sequences[i]) << "in order";
      if (sequences[i] != sequences[i - 1] + 1) {
        gap = true;
        afterGap = sequences.size() - i;
      }
    }
    EXPECT_TRUE(gap) << "the oldest frames made room for the newest";
    EXPECT_LE(afterGap, ConnectionWriter::kQueuedFrames) << "the queue stayed within 40 ms";
    const size_t atReply = sequences.size();
    stalled.readFor(300ms);
    EXPECT_EQ(stalled.sequences.size(), atReply) << "nothing of the stream after its stream-off";
  }
  for (int i = 0; i < 500 && state.clientConnected.load() == 1; ++i)
    std::this_thread::sleep_for(10ms);

  // 2. Stalled for good: the user timeout ends it, the other listener fed meanwhile.
  ClientConnection stalled = connectToServer();
  ASSERT_GE(stalled.fd(), 0);
  shrinkReceiveBuffer(stalled.fd());
  ASSERT_TRUE(stalled.sendSystem(kStreamOn));
  ASSERT_TRUE(waitUntilWindowsAreFull(stalled.fd()));
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !ended && std::chrono::steady_clock::now() < end;) {
    EXPECT_TRUE(listenerGetsASecondMore(other)) << "the stalled client held up the capture";
    ended = state.clientConnected.load() == 0;
  }
  EXPECT_TRUE(ended) << "the user timeout ended the stalled connection";
}

}  // namespace
}  // namespace tw::e2e
