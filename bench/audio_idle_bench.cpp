// What the loopback stream costs while nobody listens, how soon a listener hears sound, and how
// clean that sound is, for one or more server binaries side by side (say, an earlier build and
// this one), each run in turn against the same audio server:
//   idle         CPU % of one core and wake-ups a second of the whole process with no client,
//                per thread, and the default sink's state at the end (SUSPENDED or not)
//   first audio  time from the client's stream-on to its first non-silent frame, with a tone
//                already playing (the sink running), and with the sink suspended and the tone
//                started at the moment of the stream-on
//   THD+N        a 1 kHz sine (left) and a 10 kHz sine (right) at half scale played into the
//                default sink, measured on the received PCM by a least-squares sine fit
//
// Run it with bench/audio_idle.sh; it needs PULSE_SERVER and TW_AUDIO_SINK from
// tests/e2e/audio_server.sh. Prints figures, asserts nothing.

#include <dirent.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_connection.h"
#include "helpers/sine_fit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::test::thdPlusNoiseDb;

constexpr double kPi = 3.14159265358979323846;
constexpr double kLinkRate = 44100.0;
constexpr auto kIdleFor = 10s;
constexpr int kRepeats = 5;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) out += line;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string sinkState() {
  return run(std::string("pactl list short sinks | awk -v s='") + std::getenv("TW_AUDIO_SINK") +
             "' '$2 == s { print $NF }'");
}

// ---- A tone player (48000 Hz float32 stereo, half scale), until stopped.
class TonePlayer {
 public:
  TonePlayer(double left, double right) : left_(left), right_(right) {
    thread_ = std::thread([this] { play(); });
  }
  ~TonePlayer() {
    stopping_ = true;
    thread_.join();
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  void play() {
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr buffering{static_cast<uint32_t>(-1), 48 * 8 * 40, static_cast<uint32_t>(-1),
                             static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
    int code = 0;
    pa_simple* player =
        pa_simple_new(nullptr, "tw-bench-tone", PA_STREAM_PLAYBACK, std::getenv("TW_AUDIO_SINK"),
                      "tone", &sampleSpec, nullptr, &buffering, &code);
    if (player == nullptr) return;
    std::array<float, 2 * 240> chunk{};
    uint64_t frame = 0;
    while (!stopping_) {
      for (size_t i = 0; i < chunk.size() / 2; ++i, ++frame) {
        double t = static_cast<double>(frame) / 48000.0;
        chunk[2 * i] = static_cast<float>(0.5 * std::sin(2 * kPi * left_ * t));
        chunk[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * kPi * right_ * t));
      }
      if (pa_simple_write(player, chunk.data(), sizeof(chunk), &code) < 0) break;
    }
    pa_simple_free(player);
  }
  double left_, right_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// ---- /proc: CPU and context switches of every thread of a process.
struct ThreadCounts {
  std::string name;
  uint64_t switches = 0;
};

std::map<int, ThreadCounts> threadCounts(pid_t pid) {
  std::map<int, ThreadCounts> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return out;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    int tid = std::atoi(entry->d_name);
    std::ifstream status(dir + "/" + entry->d_name + "/status");
    std::string line;
    ThreadCounts counts;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) counts.name = line.substr(6);
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        counts.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    out[tid] = counts;
  }
  ::closedir(tasks);
  return out;
}

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own count, finer
// than the clock ticks of /proc/PID/stat).
double cpuSeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return 0;
  double total = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  ::closedir(tasks);
  return total;
}

// ---- The server under test.
class Server {
 public:
  explicit Server(const std::string& binary) {
    log_ = "/tmp/tw-idle-bench-" + std::to_string(::getpid()) + ".log";
    // The client below must be known to the server: its network on a list of our own.
    std::string config = "/tmp/tw-idle-bench-config-" + std::to_string(::getpid());
    const char* peers = std::getenv("TW_E2E_PEER_RANGE");
    std::string trust = "XDG_CONFIG_HOME=" + config + " " + binary + " --trust " +
                        (peers && *peers ? peers : "127.0.0.0/8") + " >/dev/null";
    if (std::system(trust.c_str()) != 0) std::fprintf(stderr, "cannot trust the client\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      ::setenv("TIDEWHISPER_LOCK_DIR", "/tmp", 1);
      ::execl(binary.c_str(), binary.c_str(), "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !logged("loopback of"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(log_.c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool logged(const std::string& text) const {
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

bool connect(tw::client::ClientConnection& client) {
  std::string error;
  const char* address =
      std::getenv("TW_E2E_SERVER_ADDR") ? std::getenv("TW_E2E_SERVER_ADDR") : "127.0.0.1";
  for (int i = 0; i < 200; ++i) {
    if (client.connect(address, tw::client::kDefaultPort, error) && client.readBanner(error))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "cannot connect: %s\n", error.c_str());
  return false;
}

bool loud(const tw::client::Incoming& in) {
  if (in.kind != tw::client::Incoming::kFrame || in.silent()) return false;
  const auto* pcm = reinterpret_cast<const int16_t*>(in.payload.data());
  for (int i = 0; i < 512; ++i)
    if (std::abs(pcm[i]) > 1000) return true;
  return false;
}

// Milliseconds from a stream-on sent now to the first loud frame; NAN if none within 5 s.
double firstAudioMs(tw::client::ClientConnection& client, bool startTone) {
  std::unique_ptr<TonePlayer> tone;
  auto on = Clock::now();
  client.sendSystem(tw::kStreamOn);
  if (startTone) tone = std::make_unique<TonePlayer>(1000, 1000);
  double result = NAN;
  while (Clock::now() - on < 5s) {
    tw::client::Incoming in = client.receive(100);
    if (loud(in)) {
      result = std::chrono::duration<double, std::milli>(Clock::now() - on).count();
      break;
    }
  }
  client.sendSystem(tw::kStreamOff);
  auto off = Clock::now();
  while (Clock::now() - off < 200ms) client.receive(50);  // what was on its way
  return result;
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const std::string& label, const std::string& binary) {
  std::printf("\n== %s (%s)\n", label.c_str(), binary.c_str());
  Server server(binary);
  if (!server.logged("loopback of")) {
    std::printf("   capture never started\n");
    return;
  }
  std::this_thread::sleep_for(1s);

  // Idle, no client.
  auto before = threadCounts(server.pid());
  double cpuBefore = cpuSeconds(server.pid());
  auto start = Clock::now();
  std::this_thread::sleep_for(kIdleFor);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto after = threadCounts(server.pid());
  double cpu = 100.0 * (cpuSeconds(server.pid()) - cpuBefore) / seconds;
  uint64_t total = 0;
  std::string perThread;
  for (const auto& [tid, counts] : after) {
    uint64_t was = before.count(tid) ? before[tid].switches : 0;
    uint64_t delta = counts.switches - was;
    total += delta;
    char cell[96];
    std::snprintf(cell, sizeof(cell), " %s/%d %.1f", counts.name.c_str(), tid,
                  static_cast<double>(delta) / seconds);
    perThread += cell;
  }
  std::printf("   idle, no client: CPU %.2f %% of a core, %.1f wake-ups/s (per thread:%s)\n", cpu,
              static_cast<double>(total) / seconds, perThread.c_str());
  std::printf("   sink after %.0f s idle: %s\n", seconds + 1, sinkState().c_str());

  tw::client::ClientConnection client;
  if (!connect(client)) return;

  // First audio with the sink suspended: the tone starts with the stream-on.
  std::vector<double> suspended;
  std::string stateBefore;
  for (int i = 0; i < kRepeats; ++i) {
    for (int w = 0; w < 60 && (stateBefore = sinkState()) != "SUSPENDED"; ++w)
      std::this_thread::sleep_for(50ms);
    suspended.push_back(firstAudioMs(client, true));
  }
  std::printf("   first audio, sink %s, tone started at stream-on: median %.0f ms (",
              stateBefore.c_str(), median(suspended));
  for (double v : suspended) std::printf(" %.0f", v);
  std::printf(" )\n");

  // First audio with a tone already playing (the sink running).
  {
    TonePlayer tone(1000, 1000);
    std::this_thread::sleep_for(500ms);
    std::vector<double> running;
    for (int i = 0; i < kRepeats; ++i) {
      running.push_back(firstAudioMs(client, false));
      std::this_thread::sleep_for(300ms);
    }
    std::printf("   first audio, sink %s, tone already playing: median %.0f ms (",
                sinkState().c_str(), median(running));
    for (double v : running) std::printf(" %.0f", v);
    std::printf(" )\n");
  }

  // THD+N.
  {
    client.sendSystem(tw::kStreamOn);
    TonePlayer tone(1000, 10000);
    std::vector<int16_t> pcm;
    auto begin = Clock::now();
    while (Clock::now() - begin < 2500ms) {
      tw::client::Incoming in = client.receive(100);
      if (in.kind == tw::client::Incoming::kFrame && !in.silent()) {
        const auto* p = reinterpret_cast<const int16_t*>(in.payload.data());
        pcm.insert(pcm.end(), p, p + 512);
      }
    }
    client.sendSystem(tw::kStreamOff);
    size_t startAt = 0;
    while (startAt < pcm.size() / 2 && std::abs(pcm[2 * startAt]) < 1000) ++startAt;
    startAt += 4410;
    const size_t window = 22050;
    if (startAt + window > pcm.size() / 2) {
      std::printf("   THD+N: the tone did not arrive whole\n");
    } else {
      std::vector<double> l(window), r(window);
      for (size_t n = 0; n < window; ++n) {
        l[n] = pcm[2 * (startAt + n)];
        r[n] = pcm[2 * (startAt + n) + 1];
      }
      std::printf("   THD+N: %.1f dB at 1 kHz, %.1f dB at 10 kHz\n",
                  thdPlusNoiseDb(l, 1000, kLinkRate), thdPlusNoiseDb(r, 10000, kLinkRate));
    }
  }
}

}  // namespace

// Arguments: LABEL=BINARY ..., each measured in turn.
int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER") || !std::getenv("TW_AUDIO_SINK")) {
    std::fprintf(stderr, "run through bench/audio_idle.sh\n");
    return 2;
  }
  std::printf("Audio server: %s; sink %s\n", std::getenv("TW_AUDIO_SERVER"),
              std::getenv("TW_AUDIO_SINK"));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    measure(arg.substr(0, eq), arg.substr(eq + 1));
  }
  return 0;
}
