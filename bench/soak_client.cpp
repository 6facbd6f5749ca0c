// A long run of the real server: a 440 Hz tone plays into the default sink while one reading
// client streams for the given time and every few seconds turns the stream off and on again or
// asks for a sample frame more or fewer. Prints what the client received (frames, sequence gaps,
// garbage markers, silent frames) and the server's descriptors and resident memory at the start
// and the end.
//
// Run it with bench/soak.sh (which makes the network namespace and the audio server); it needs
// PULSE_SERVER and TW_AUDIO_SINK from tests/e2e/audio_server.sh.
//
//   soak_client SECONDS

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client_connection.h"
#include "helpers/process_counters.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tw::client::ClientConnection;
using tw::client::Incoming;
using tw::test::openDescriptors;
using tw::test::residentKiB;

constexpr auto kActionEvery = 3s;

// Plays a 440 Hz tone into the sink until told to stop.
void playTone(const std::atomic<bool>& stop) {
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int code = 0;
  const char* sink = std::getenv("TW_AUDIO_SINK");
  pa_simple* player = pa_simple_new(nullptr, "tw-soak-tone", PA_STREAM_PLAYBACK, sink, "tone",
                                    &sampleSpec, nullptr, nullptr, &code);
  if (player == nullptr) {
    std::fprintf(stderr, "soak: cannot play the tone: %s\n", pa_strerror(code));
    return;
  }
  std::vector<float> chunk(2 * 480);
  uint64_t frame = 0;
  while (!stop) {
    for (size_t i = 0; i < 480; ++i, ++frame) {
      float v = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 *
                                                    static_cast<double>(frame % 48000) / 48000.0));
      chunk[2 * i] = chunk[2 * i + 1] = v;
    }
    if (pa_simple_write(player, chunk.data(), chunk.size() * sizeof(float), &code) < 0) break;
  }
  pa_simple_free(player);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak_client SECONDS\n");
    return 2;
  }
  const auto duration = std::chrono::seconds(std::atol(argv[1]));

  char lockFolder[] = "/tmp/tw-soak-XXXXXX";
  if (::mkdtemp(lockFolder) == nullptr) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    ::setenv("TIDEWHISPER_LOCK_DIR", lockFolder, 1);
    ::execl(TW_SERVER_BINARY, TW_SERVER_BINARY, "--headless", nullptr);
    ::_exit(127);
  }

  std::atomic<bool> stopTone{false};
  std::thread tone([&] { playTone(stopTone); });

  ClientConnection c;
  std::string error;
  bool connected = false;
  for (int i = 0; i < 250 && !connected; ++i) {
    connected = c.connect("127.0.0.1", tw::client::kDefaultPort, error) && c.readBanner(error);
    if (!connected) std::this_thread::sleep_for(20ms);
  }
  if (!connected) {
    std::fprintf(stderr, "soak: no server: %s\n", error.c_str());
    ::kill(server, SIGKILL);
    stopTone = true;
    tone.join();
    return 1;
  }
  std::this_thread::sleep_for(1s);  // start-up done: the baseline
  size_t descriptorsStart = openDescriptors(server);
  long residentStart = residentKiB(server);

  uint64_t frames = 0, gaps = 0, garbage = 0, silent = 0, replies = 0, actions = 0;
  uint32_t last = 0;
  bool haveLast = false;
  c.sendSystem(tw::kStreamOn);
  const uint16_t cycle[] = {tw::kStreamAddFrames, tw::kStreamDropFrames, tw::kStreamOff,
                            tw::kStreamOn};
  auto start = Clock::now();
  auto nextAction = start + kActionEvery;
  while (Clock::now() - start < duration) {
    if (Clock::now() >= nextAction) {
      c.sendSystem(cycle[actions++ % 4]);
      nextAction += kActionEvery;
    }
    Incoming in = c.receive(100);
    switch (in.kind) {
      case Incoming::kReply:
        ++replies;
        break;
      case Incoming::kFrame:
        if (in.silent()) {
          ++silent;
          break;
        }
        if (haveLast && in.sequence != last + 1) ++gaps;
        last = in.sequence;
        haveLast = true;
        ++frames;
        break;
      case Incoming::kTimeout:
        break;
      case Incoming::kBadMarker:
        ++garbage;
        break;
      default:
        std::fprintf(stderr, "soak: the connection ended\n");
        start = Clock::now() - duration;
    }
  }
  size_t descriptorsEnd = openDescriptors(server);
  long residentEnd = residentKiB(server);
  c.close();
  stopTone = true;
  tone.join();
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);

  std::printf(
      "soak %lds: frames %llu, sequence gaps %llu, garbage markers %llu, silent frames "
      "%llu, replies %llu, actions %llu\n",
      static_cast<long>(duration.count()), static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(garbage),
      static_cast<unsigned long long>(silent), static_cast<unsigned long long>(replies),
      static_cast<unsigned long long>(actions));
  std::printf("server: descriptors %zu -> %zu, resident %ld -> %ld KiB, exit status %d\n",
              descriptorsStart, descriptorsEnd, residentStart, residentEnd,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return gaps == 0 && garbage == 0 ? 0 : 1;
}
