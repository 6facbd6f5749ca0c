// End-to-end latency and CPU of streaming what the PC plays, side by side on one sink:
//   floor          the default sink's monitor recorded in-process with 1 ms fragments, no TCP
//   module         the audio server's own module-simple-protocol-tcp streaming the same monitor
//                  as raw s16le 44100 stereo PCM to a TCP client
//   before         a given `tidewhisper` binary (an earlier build), its stream received by a TCP
//                  client, when TW_BENCH_BEFORE names it
//   after          this build's `tidewhisper --headless`, the same way
//   pipeline N     the loopback path in-process (no TCP) with fragments of N sample frames, to
//                  choose the fragment size (TW_BENCH_FRAGMENTS=1; TW_BENCH_FRAGMENTS=2 runs
//                  only these, with the floor); its CPU is the audio layer's loop thread's
//                  alone, which runs the capture passes
//   plain client N beside each pipeline row: a plain record stream asking the server for the
//                  same fragment at 44100 Hz, what any client of that fragment gets (the sink's
//                  blocks follow the fragment), without the link's frames and without our code
// The module, before and after run alternately, each alone on the sink, TW_BENCH_ROUNDS times
// (3) for TW_BENCH_SECONDS each (8), so that a machine's changing load falls on all of them.
// A player writes a click every 250 ms into the sink, asking for 50 ms latency; latency runs from
// the moment the player's write of the click returned to the moment the receiver held it.
//
// Run it with bench/audio_latency.sh (which makes the network namespace and the audio server);
// it needs PULSE_SERVER, TW_AUDIO_SINK and TW_AUDIO_DAEMON_PIDS from tests/e2e/audio_server.sh.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/loopback_capture.h"
#include "capture/wav_recorder.h"
#include "client_connection.h"
#include "core/server_state.h"
#include "platform/audio_server.h"
#include "platform/headless/headless_dialog.h"
#include "platform/pulse/pulse_audio_server.h"
#include "stream/stream_packetizer.h"
#include "wire/record_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChunkFrames = 240;  // the player writes 5 ms at a time
constexpr uint32_t kClickEvery = 50;    // chunks: one click each 250 ms
constexpr uint32_t kClickFrames = 48;   // 1 ms of 0.5
constexpr auto kIdleFor = 4s;

std::chrono::seconds streamFor = 8s;  // each streamer, each round

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// ---- Clicks played and heard

std::mutex clickLock;
std::vector<Clock::time_point> clicksPlayed;

struct Heard {
  std::vector<Clock::time_point> times;
  int64_t quietFrames = 1 << 30;
  // Scans interleaved stereo samples (left only) arriving now; a click is the first loud sample
  // after at least 100 ms of quiet.
  template <typename T>
  void scan(const T* samples, size_t frames, T threshold, Clock::time_point now) {
    for (size_t i = 0; i < frames; ++i) {
      T left = samples[2 * i];
      if (left > threshold || left < -threshold) {
        if (quietFrames > 4410) times.push_back(now);
        quietFrames = 0;
      } else {
        ++quietFrames;
      }
    }
  }
};

struct Figures {
  std::string name;
  std::vector<double> latencies;  // ms
  double cpuStreaming = NAN;      // % of one core: streamer
  double daemonStreaming = NAN;   // % of one core: the audio daemon's extra work
  double cpuIdle = NAN;
  double daemonIdle = NAN;
  // Per second while streaming: the streamer's wake-ups (voluntary context switches of all its
  // threads) and system calls, and the daemon's (the player's own taken off later).
  double ownWakeups = NAN;
  double ownSyscalls = NAN;
  double daemonWakeups = NAN;
  double daemonSyscalls = NAN;
  int rounds = 0;
  // Each round's own figures, for the spread between rounds.
  std::vector<Figures> each = {};

  // Adds another round's figures: the latencies pooled, the CPU averaged.
  void add(const Figures& round) {
    each.push_back(round);
    each.back().each.clear();
    latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
    auto mean = [&](double total, double next) {
      if (std::isnan(next)) return total;
      return std::isnan(total) ? next : (total * rounds + next) / (rounds + 1);
    };
    cpuStreaming = mean(cpuStreaming, round.cpuStreaming);
    daemonStreaming = mean(daemonStreaming, round.daemonStreaming);
    cpuIdle = mean(cpuIdle, round.cpuIdle);
    daemonIdle = mean(daemonIdle, round.daemonIdle);
    ownWakeups = mean(ownWakeups, round.ownWakeups);
    ownSyscalls = mean(ownSyscalls, round.ownSyscalls);
    daemonWakeups = mean(daemonWakeups, round.daemonWakeups);
    daemonSyscalls = mean(daemonSyscalls, round.daemonSyscalls);
    ++rounds;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[i];
}

// Pairs each click heard with the last click played before it, within 300 ms.
std::vector<double> match(const Heard& heard, Clock::time_point from) {
  std::vector<Clock::time_point> played;
  {
    std::lock_guard<std::mutex> hold(clickLock);
    played = clicksPlayed;
  }
  std::vector<double> out;
  for (auto when : heard.times) {
    if (when < from + 500ms) continue;  // let the stream settle
    auto it = std::upper_bound(played.begin(), played.end(), when);
    if (it == played.begin()) continue;
    double ms = std::chrono::duration<double, std::milli>(when - *std::prev(it)).count();
    if (ms < 300) out.push_back(ms);
  }
  return out;
}

std::string run(const std::string& command);

// ---- CPU of processes, from /proc

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> daemonPids() {
  std::vector<pid_t> pids;
  std::istringstream in(std::getenv("TW_AUDIO_DAEMON_PIDS") ? std::getenv("TW_AUDIO_DAEMON_PIDS")
                                                            : "");
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

double daemonCpuSeconds() {
  double total = 0;
  for (pid_t pid : daemonPids()) total += cpuSeconds(pid);
  return total;
}

// The voluntary context switches of every thread of `pid`: each is a wait that ended in a
// wake-up.
double wakeupCount(pid_t pid) {
  double total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::string list = run("ls " + tasks + " 2>/dev/null");
  std::istringstream names(list);
  for (std::string tid; names >> tid;) {
    std::ifstream in(tasks + "/" + tid + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::strtod(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr);
  }
  return total;
}

double wakeupCount(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += wakeupCount(pid);
  return total;
}

// The system calls of `pids` over `seconds`, counted by perf on its tracepoint; started now, the
// count read at the end. NAN where perf is missing or not allowed.
class SyscallCount {
 public:
  void begin(const std::vector<pid_t>& pids, std::chrono::seconds seconds) {
    std::string list;
    for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    if (list.empty()) return;
    seconds_ = static_cast<double>(seconds.count());
    std::string command = "perf stat -x, -e raw_syscalls:sys_enter -p " + list + " -- sleep " +
                          std::to_string(seconds.count()) + " 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
  }
  // Per second.
  double end() {
    if (pipe_ == nullptr) return NAN;
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe_)) out += line;
    ::pclose(pipe_);
    pipe_ = nullptr;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);)
      if (text.find("raw_syscalls:sys_enter") != std::string::npos && !text.empty() &&
          std::isdigit(static_cast<unsigned char>(text[0])))
        return std::strtod(text.c_str(), nullptr) / seconds_;
    return NAN;
  }

 private:
  FILE* pipe_ = nullptr;
  double seconds_ = 1;
};

// CPU % of one core that `pids` and the daemon use while `during` runs, and their wake-ups and
// system calls per second.
struct CpuWindow {
  std::vector<pid_t> pids;
  double startOwn = 0, startDaemon = 0;
  double startOwnWakeups = 0, startDaemonWakeups = 0;
  Clock::time_point start{};
  SyscallCount ownCalls, daemonCalls;
  double ownWakeups = NAN, daemonWakeups = NAN, ownSyscalls = NAN, daemonSyscalls = NAN;
  void begin() {
    startOwn = 0;
    for (pid_t p : pids) startOwn += cpuSeconds(p);
    startDaemon = daemonCpuSeconds();
    startOwnWakeups = wakeupCount(pids);
    startDaemonWakeups = wakeupCount(daemonPids());
    ownCalls.begin(pids, streamFor);
    daemonCalls.begin(daemonPids(), streamFor);
    start = Clock::now();
  }
  // The wake-ups and system calls, once end() has run.
  // The counts of perf come at the end of its window, which the others then share.
  void counts() {
    ownSyscalls = pids.empty() ? NAN : ownCalls.end();
    daemonSyscalls = daemonCalls.end();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ownWakeups = (wakeupCount(pids) - startOwnWakeups) / seconds;
    daemonWakeups = (wakeupCount(daemonPids()) - startDaemonWakeups) / seconds;
  }
  std::pair<double, double> end() {
    counts();
    double own = 0;
    for (pid_t p : pids) own += cpuSeconds(p);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {100.0 * (own - startOwn) / seconds,
            100.0 * (daemonCpuSeconds() - startDaemon) / seconds};
  }
};

// ---- The player

std::atomic<bool> playing{true};

void player() {
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50000, &sampleSpec));  // a 50 ms player
  int error = 0;
  pa_simple* out =
      pa_simple_new(nullptr, "tw-bench-player", PA_STREAM_PLAYBACK, std::getenv("TW_AUDIO_SINK"),
                    "clicks", &sampleSpec, nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "player: %s\n", pa_strerror(error));
    std::exit(1);
  }
  std::vector<float> quiet(2 * kChunkFrames, 0.0f), click(2 * kChunkFrames, 0.0f);
  for (uint32_t i = 0; i < kClickFrames; ++i) click[2 * i] = click[2 * i + 1] = 0.5f;
  for (uint64_t n = 0; playing; ++n) {
    bool isClick = n % kClickEvery == 0;
    const auto& chunk = isClick ? click : quiet;
    if (pa_simple_write(out, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    if (isClick) {
      std::lock_guard<std::mutex> hold(clickLock);
      clicksPlayed.push_back(Clock::now());
    }
  }
  pa_simple_free(out);
}

// ---- The streamers

// A plain record stream of the sink's monitor, read by the library's simple API: at 48000 Hz
// with 1 ms fragments it is the floor; at the link's 44100 Hz with a loopback fragment it is what
// any client asking the server for that fragment gets, without the link's frames or ours.
Figures runRecorder(const std::string& name, uint32_t rate, uint32_t fragmentFrames) {
  Figures f{name, {}, NAN, NAN, NAN, NAN};
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, 2};
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));
  attr.fragsize = static_cast<uint32_t>(fragmentFrames * pa_frame_size(&sampleSpec));
  std::string monitor = std::string(std::getenv("TW_AUDIO_SINK")) + ".monitor";
  int error = 0;
  pa_simple* in = pa_simple_new(nullptr, "tw-bench-floor", PA_STREAM_RECORD, monitor.c_str(),
                                "floor", &sampleSpec, nullptr, &attr, &error);
  if (in == nullptr) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), pa_strerror(error));
    return f;
  }
  Heard heard;
  const uint32_t readFrames = rate / 1000;  // 1 ms a read: a click is seen as soon as it came
  std::vector<float> buffer(2 * readFrames);
  CpuWindow cpu;
  cpu.begin();
  auto start = Clock::now();
  while (Clock::now() - start < streamFor) {
    if (pa_simple_read(in, buffer.data(), buffer.size() * sizeof(float), &error) < 0) break;
    heard.scan(buffer.data(), readFrames, 0.25f, Clock::now());
  }
  f.daemonStreaming = cpu.end().second;
  f.daemonWakeups = cpu.daemonWakeups;
  f.daemonSyscalls = cpu.daemonSyscalls;
  pa_simple_free(in);
  f.latencies = match(heard, start);
  return f;
}

Figures runFloor() {
  return runRecorder("floor (in-process, 1 ms fragments)", kRate, 48);
}

int connectTcp(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return fd;
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  return -1;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof(line), pipe)) out += line;
  ::pclose(pipe);
  return out;
}

Figures runModule() {
  Figures f{"module-simple-protocol-tcp", {}, NAN, NAN, NAN, NAN};
  std::string sink = std::getenv("TW_AUDIO_SINK");
  std::string module =
      run("pactl load-module module-simple-protocol-tcp record=true playback=false source=" + sink +
          ".monitor rate=44100 format=s16le channels=2 port=4712 listen=127.0.0.1");
  if (module.empty()) {
    std::fprintf(stderr, "module: cannot load module-simple-protocol-tcp\n");
    return f;
  }
  int fd = connectTcp("127.0.0.1", 4712);
  Heard heard;
  CpuWindow cpu;
  cpu.begin();
  auto start = Clock::now();
  size_t carry = 0;  // bytes of a partial sample frame
  std::vector<uint8_t> bytes(16384);
  std::vector<int16_t> buffer(bytes.size() / 2);  // room for every whole frame that `bytes` holds
  while (fd >= 0 && Clock::now() - start < streamFor) {
    ssize_t n = ::recv(fd, bytes.data() + carry, bytes.size() - carry, 0);
    if (n <= 0) break;
    size_t have = carry + static_cast<size_t>(n);
    size_t frames = have / 4;
    std::memcpy(buffer.data(), bytes.data(), frames * 4);
    heard.scan(buffer.data(), frames, static_cast<int16_t>(8000), Clock::now());
    carry = have - frames * 4;
    std::memmove(bytes.data(), bytes.data() + frames * 4, carry);
  }
  auto [own, daemon] = cpu.end();
  (void)own;
  f.daemonWakeups = cpu.daemonWakeups;
  f.daemonSyscalls = cpu.daemonSyscalls;
  f.ownWakeups = 0;
  f.ownSyscalls = 0;
  f.daemonStreaming = daemon;
  f.cpuStreaming = 0;
  if (fd >= 0) ::close(fd);
  run("pactl unload-module " + module);
  f.latencies = match(heard, start);
  return f;
}

Figures runServer(const char* name, const std::string& binary) {
  Figures f{name, {}, NAN, NAN, NAN, NAN};
  std::string log = "/tmp/tw-bench-server-" + std::to_string(::getpid()) + ".log";
  // The receiver below is a client the server must know: its network on a list of our own.
  std::string config = "/tmp/tw-bench-config-" + std::to_string(::getpid());
  const char* peers = std::getenv("TW_E2E_PEER_RANGE");
  std::string trust = "XDG_CONFIG_HOME=" + config + " " + binary + " --trust " +
                      (peers && *peers ? peers : "127.0.0.0/8") + " >/dev/null";
  if (std::system(trust.c_str()) != 0)
    std::fprintf(stderr, "%s: cannot trust the receiver\n", name);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::setenv("TIDEWHISPER_LOCK_DIR", "/tmp", 1);
    ::execl(binary.c_str(), binary.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for capture to run.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("loopback of") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);

  tw::client::ClientConnection client;
  std::string error;
  const char* address =
      std::getenv("TW_E2E_SERVER_ADDR") ? std::getenv("TW_E2E_SERVER_ADDR") : "127.0.0.1";
  if (!client.connect(address, tw::client::kDefaultPort, error) || !client.readBanner(error)) {
    std::fprintf(stderr, "tidewhisper: %s\n", error.c_str());
  } else {
    client.sendSystem(tw::kStreamOn);
    Heard heard;
    CpuWindow cpu;
    cpu.pids = {pid};
    cpu.begin();
    auto start = Clock::now();
    while (Clock::now() - start < streamFor) {
      tw::client::Incoming in = client.receive(100);
      if (in.kind == tw::client::Incoming::kFrame && !in.silent())
        heard.scan(reinterpret_cast<const int16_t*>(in.payload.data()), 256,
                   static_cast<int16_t>(8000), Clock::now());
      else if (in.kind != tw::client::Incoming::kReply &&
               in.kind != tw::client::Incoming::kTimeout && in.kind != tw::client::Incoming::kFrame)
        break;
    }
    std::tie(f.cpuStreaming, f.daemonStreaming) = cpu.end();
    f.ownWakeups = cpu.ownWakeups;
    f.ownSyscalls = cpu.ownSyscalls;
    f.daemonWakeups = cpu.daemonWakeups;
    f.daemonSyscalls = cpu.daemonSyscalls;
    client.sendSystem(tw::kStreamOff);
    f.latencies = match(heard, start);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::unlink(log.c_str());
  return f;
}

// The loopback path in-process: the layer, the capture passes and the packetizer, with the
// frames judged where they would be sent.
class ClickSink : public tw::RecordSink {
 public:
  void sendRecord(const void* data, size_t length) override {
    if (length != tw::kFrameSize) return;
    heard.scan(
        reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(data) + tw::kFrameHeaderSize),
        256, static_cast<int16_t>(8000), Clock::now());
  }
  Heard heard;
};

Figures runPipeline(uint32_t fragmentFrames) {
  Figures f{"pipeline in-process, " + std::to_string(fragmentFrames) + "-frame fragments",
            {},
            NAN,
            NAN,
            NAN,
            NAN};
  auto owned = std::make_unique<tw::ServerState>();  // outlives the passes below
  tw::ServerState& state = *owned;
  tw::HeadlessDialog dialog;
  auto audio = std::make_unique<tw::PulseAudioServer>();
  audio->setLoopbackFragmentFrames(fragmentFrames);
  ClickSink sink;
  tw::StreamPacketizer packetizer(sink);
  packetizer.initialise();
  tw::WavRecorder recorder(state, dialog);
  tw::LoopbackCapture capture(state, *audio, packetizer, recorder, dialog);
  if (capture.initialise(0.04f) != tw::kAudioOk || capture.start() != tw::kAudioOk) {
    std::fprintf(stderr, "pipeline: no loopback stream\n");
    return f;
  }
  state.useLoopback = 1;
  state.captureRunning = 1;
  state.clientConnected = 1;
  state.streamEnabled = 1;
  // The passes run on the layer's loop thread: its CPU clock is taken by the first pass.
  struct TimedPass : tw::LoopbackPass {
    explicit TimedPass(tw::LoopbackCapture& c) : capture(c) {}
    Next loopbackPass() override {
      if (!haveClock.load()) {
        pthread_getcpuclockid(pthread_self(), &clock);
        haveClock = true;
      }
      return capture.loopbackPass();
    }
    tw::LoopbackCapture& capture;
    clockid_t clock{};
    std::atomic<bool> haveClock{false};
  } timed(capture);
  audio->loopbackRunPasses(timed);
  audio->loopbackWake();
  for (int i = 0; i < 500 && !timed.haveClock.load(); ++i) std::this_thread::sleep_for(2ms);
  auto threadCpu = [&] {
    timespec ts{};
    if (timed.haveClock.load()) clock_gettime(timed.clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double startCpu = threadCpu();
  double startDaemon = daemonCpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(streamFor);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuStreaming = 100.0 * (threadCpu() - startCpu) / seconds;
  f.daemonStreaming = 100.0 * (daemonCpuSeconds() - startDaemon) / seconds;
  audio->loopbackEndPasses();
  state.captureRunning = 0;
  capture.stop();
  capture.release();
  f.latencies = match(sink.heard, start);
  return f;
}

}  // namespace

int main() {
  if (!std::getenv("PULSE_SERVER") || !std::getenv("TW_AUDIO_SINK")) {
    std::fprintf(stderr, "run through bench/audio_latency.sh\n");
    return 2;
  }
  streamFor = std::chrono::seconds(envNumber("TW_BENCH_SECONDS", 8));
  const long rounds = envNumber("TW_BENCH_ROUNDS", 3);
  const char* beforeBinary = std::getenv("TW_BENCH_BEFORE");
  const bool haveBefore = beforeBinary != nullptr && *beforeBinary != 0;
  const char* kind = std::getenv("TW_AUDIO_SERVER") ? std::getenv("TW_AUDIO_SERVER") : "?";

  std::thread play(player);
  std::this_thread::sleep_for(1s);

  // What the daemon spends on the player alone: taken off every daemon figure below.
  CpuWindow base;
  base.begin();
  std::this_thread::sleep_for(kIdleFor);
  double daemonBase = base.end().second;
  const double daemonBaseWakeups = base.daemonWakeups;
  const double daemonBaseSyscalls = base.daemonSyscalls;

  Figures floor{"floor (in-process, 1 ms fragments)", {}, NAN, NAN, NAN, NAN};
  Figures module{"module-simple-protocol-tcp", {}, NAN, NAN, NAN, NAN};
  Figures before{"tidewhisper before", {}, NAN, NAN, NAN, NAN};
  Figures after{"tidewhisper after", {}, NAN, NAN, NAN, NAN};
  const bool onlyFragments = envNumber("TW_BENCH_FRAGMENTS", 0) == 2;
  for (long round = 0; round < std::max(rounds, 1L); ++round) {
    // Each round in another order, so that neither the load nor the sink's state favours one.
    // The floor too: where the player's writes fall against the sink's blocks is settled anew
    // each time the sink's latency changes, and moves the floor by milliseconds.
    for (long turn = 0; turn < 4; ++turn) {
      switch ((round + turn) % 4) {
        case 0:
          if (!onlyFragments) floor.add(runFloor());
          break;
        case 1:
          if (!onlyFragments) module.add(runModule());
          break;
        case 2:
          if (!onlyFragments && haveBefore)
            before.add(runServer("tidewhisper before", beforeBinary));
          break;
        default:
          if (!onlyFragments) after.add(runServer("tidewhisper after", TW_SERVER_BINARY));
          break;
      }
    }
  }
  std::vector<Figures> pipelines;
  if (envNumber("TW_BENCH_FRAGMENTS", 0) != 0) {
    std::vector<uint32_t> sizes;
    std::istringstream list(std::getenv("TW_BENCH_FRAGMENT_SIZES")
                                ? std::getenv("TW_BENCH_FRAGMENT_SIZES")
                                : "128,256,441,1024");
    for (std::string size; std::getline(list, size, ',');)
      if (std::strtoul(size.c_str(), nullptr, 10) > 0)
        sizes.push_back(static_cast<uint32_t>(std::strtoul(size.c_str(), nullptr, 10)));
    // Each size twice: the loopback path, and a plain client asking the server for the same
    // fragment at the link's rate (what any client of that fragment gets, without the link's
    // frames and without our code).
    for (uint32_t frames : sizes) {
      pipelines.push_back({"pipeline in-process, " + std::to_string(frames) + "-frame fragments",
                           {},
                           NAN,
                           NAN,
                           NAN,
                           NAN});
      pipelines.push_back({"plain client 44100 Hz, " + std::to_string(frames) + "-frame fragments",
                           {},
                           NAN,
                           NAN,
                           NAN,
                           NAN});
    }
    // As many sessions of each as rounds above, each round in another order, with the floor
    // among them when only these run: where a session's audio falls against the sink's blocks is
    // settled at its start, and shows only across sessions.
    const size_t turns = pipelines.size() + (onlyFragments ? 1 : 0);
    for (long round = 0; round < std::max(rounds, 1L); ++round) {
      for (size_t turn = 0; turn < turns; ++turn) {
        size_t i = (static_cast<size_t>(round) + turn) % turns;
        if (i == pipelines.size())
          floor.add(runFloor());
        else if (i % 2 == 0)
          pipelines[i].add(runPipeline(sizes[i / 2]));
        else
          pipelines[i].add(runRecorder(pipelines[i].name, 44100, sizes[i / 2]));
      }
    }
  }
  playing = false;
  play.join();

  std::printf(
      "\n%s: latency from a click into the sink (50 ms player) to the receiver, %ld rounds of "
      "%lld s;\nCPU in %% of one core while streaming: the streamer, and the audio daemon's work "
      "beyond the player's %.1f%%\n\n",
      kind, rounds, static_cast<long long>(streamFor.count()), daemonBase);
  std::printf("%-44s %6s %7s %7s %7s  %8s %8s %8s\n", "streamer", "clicks", "median", "p95", "max",
              "own", "+daemon", "total");
  auto cell = [](double v) {
    static char text[16][16];
    static int next = 0;
    char* out = text[next++ % 16];
    if (std::isnan(v))
      std::snprintf(out, 16, "-");
    else
      std::snprintf(out, 16, "%.1f", v);
    return out;
  };
  auto total = [&](const Figures& f) {
    double own = std::isnan(f.cpuStreaming) ? 0 : f.cpuStreaming;
    return own + f.daemonStreaming - daemonBase;
  };
  std::vector<const Figures*> rows = {&floor, &module};
  if (haveBefore) rows.push_back(&before);
  rows.push_back(&after);
  for (const auto& p : pipelines) rows.push_back(&p);
  for (const Figures* f : rows) {
    std::printf("%-44s %6zu %7s %7s %7s  %8s %8s %8s\n", f->name.c_str(), f->latencies.size(),
                cell(percentile(f->latencies, 0.5)), cell(percentile(f->latencies, 0.95)),
                cell(percentile(f->latencies, 1.0)), cell(f->cpuStreaming),
                cell(f->daemonStreaming - daemonBase), cell(total(*f)));
  }
  double floorMedian = percentile(floor.latencies, 0.5);
  double moduleMedian = percentile(module.latencies, 0.5);
  double moduleP95 = percentile(module.latencies, 0.95);
  double moduleCpu = total(module);
  auto judge = [&](const Figures& f) {
    double median = percentile(f.latencies, 0.5);
    double p95 = percentile(f.latencies, 0.95);
    std::printf(
        "%s: median %+.1f ms from the floor, %+.1f ms from the module; p95 %+.1f ms from the "
        "module's; CPU %.2f x the module's\n",
        f.name.c_str(), median - floorMedian, median - moduleMedian, p95 - moduleP95,
        moduleCpu > 0 ? total(f) / moduleCpu : NAN);
  };
  std::printf("\n");
  if (haveBefore) judge(before);
  judge(after);

  // Wake-ups and system calls: per second, and per link frame (44100 / 256 a second).
  const double framesPerSecond = 44100.0 / 256.0;
  std::printf(
      "\nwhile streaming, per second and per frame (%.1f frames/s): the streamer's wake-ups "
      "and system calls, and the daemon's beyond the player's %.0f wake-ups/s and %.0f system "
      "calls/s\n\n",
      framesPerSecond, daemonBaseWakeups, daemonBaseSyscalls);
  std::printf("%-44s %8s %8s %7s %7s  %8s %8s %7s %7s\n", "streamer", "wake/s", "calls/s",
              "wake/fr", "call/fr", "+dwake/s", "+dcall/s", "dwk/fr", "dcl/fr");
  for (const Figures* f : rows) {
    double dw = f->daemonWakeups - daemonBaseWakeups;
    double dc = f->daemonSyscalls - daemonBaseSyscalls;
    std::printf("%-44s %8s %8s %7s %7s  %8s %8s %7s %7s\n", f->name.c_str(), cell(f->ownWakeups),
                cell(f->ownSyscalls), cell(f->ownWakeups / framesPerSecond),
                cell(f->ownSyscalls / framesPerSecond), cell(dw), cell(dc),
                cell(dw / framesPerSecond), cell(dc / framesPerSecond));
  }

  // The spread between rounds: each round's own figure, the least, the middle one and the most.
  auto spread = [](const Figures& f, auto figure) {
    std::vector<double> values;
    for (const Figures& round : f.each) {
      double v = figure(round);
      if (!std::isnan(v)) values.push_back(v);
    }
    static char text[32][32];
    static int next = 0;
    char* out = text[next++ % 32];
    if (values.empty()) {
      std::snprintf(out, 32, "-");
    } else {
      std::sort(values.begin(), values.end());
      std::snprintf(out, 32, "%.1f/%.1f/%.1f", values.front(), values[(values.size() - 1) / 2],
                    values.back());
    }
    return out;
  };
  std::printf(
      "\nspread between the rounds (min/median/max of each round's figure): latency median and "
      "p95 in ms, CPU in %% of one core, wake-ups and system calls per frame\n\n");
  std::printf("%-44s %16s %16s %14s %14s %14s %14s %16s %14s %16s\n", "streamer", "median", "p95",
              "own", "+daemon", "total", "wake/fr", "call/fr", "dwk/fr", "dcl/fr");
  for (const Figures* f : rows) {
    std::printf("%-44s %16s %16s %14s %14s %14s %14s %16s %14s %16s\n", f->name.c_str(),
                spread(*f, [](const Figures& r) { return percentile(r.latencies, 0.5); }),
                spread(*f, [](const Figures& r) { return percentile(r.latencies, 0.95); }),
                spread(*f, [](const Figures& r) { return r.cpuStreaming; }),
                spread(*f, [&](const Figures& r) { return r.daemonStreaming - daemonBase; }),
                spread(*f, [&](const Figures& r) { return total(r); }),
                spread(*f, [&](const Figures& r) { return r.ownWakeups / framesPerSecond; }),
                spread(*f, [&](const Figures& r) { return r.ownSyscalls / framesPerSecond; }),
                spread(*f,
                       [&](const Figures& r) {
                         return (r.daemonWakeups - daemonBaseWakeups) / framesPerSecond;
                       }),
                spread(*f, [&](const Figures& r) {
                  return (r.daemonSyscalls - daemonBaseSyscalls) / framesPerSecond;
                }));
  }
  return 0;
}
