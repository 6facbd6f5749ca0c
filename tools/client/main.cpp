// tidewhisper-client: the reference client. It connects to a Tidewhisper server, prints the
// banner, and carries out its actions in the order given: listening to the stream (written to a
// WAV file or to stdout), and sending pointer, key, text and system records.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_connection.h"
#include "pcm_player.h"
#include "utf16.h"
#include "wav_writer.h"

namespace {

using tw::ControlCommand;
using tw::client::ClientConnection;
using tw::client::Incoming;
using Clock = std::chrono::steady_clock;

// Set by the signal handler and polled by pump and the action loop. The handler does nothing else,
// as little more is allowed in one.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) {
  interrupted = 1;
}

void usage(FILE* out) {
  std::fputs(
      "Usage: tidewhisper-client HOST[:PORT] [ACTION...]\n"
      "\n"
      "Connects to a Tidewhisper server (port 17769 unless given) and carries out the actions in\n"
      "the order given. Reports go to stderr.\n"
      "\n"
      "Actions:\n"
      "  --listen SECONDS   switch the stream on, receive it for SECONDS (0: until Ctrl+C),\n"
      "                     then switch it off\n"
      "  --output FILE      where --listen puts the PCM: FILE.wav, or - for raw PCM on stdout\n"
      "  --play             play what --listen receives through the local audio server\n"
      "  --wait SECONDS     receive and report whatever the server sends for SECONDS\n"
      "  --pointer DX,DY[,WHEEL[,BUTTONS]]   move the pointer; BUTTONS: bit 0 left, 1 middle, 2 "
      "right\n"
      "  --key VK,SCAN[,FLAGS]               one key event (FLAGS 2 = key up)\n"
      "  --text TEXT        paste TEXT on the PC\n"
      "  --system CODE      a system command by number or name: media-player, media-center,\n"
      "                     shutdown, suspend, hibernate, stream-on, stream-off, add-frames,\n"
      "                     drop-frames\n",
      out);
}

// Totals for the whole run, shared by all actions. haveSequence stays false until the first data
// frame, which therefore has nothing to be compared with and cannot count as a gap.
struct Stats {
  uint64_t dataFrames = 0;
  uint64_t silentFrames = 0;
  uint64_t gaps = 0;
  uint64_t replies = 0;
  bool haveSequence = false;
  uint32_t lastSequence = 0;
};

// Where received PCM goes during --listen.
struct Output {
  // Empty means that no file is written.
  std::string path;
  tw::client::WavWriter wav;
  FILE* raw = nullptr;
  bool play = false;
  tw::client::PcmPlayer player;
  // Format used to open the file and the player; a stream-on reply replaces these defaults.
  uint32_t rate = 44100, channels = 2, bits = 16;
};

// kClosed covers each end after which the connection is of no more use: closed, broken or out of
// step. kDeadline is also returned after an interrupt.
enum class PumpEnd { kDeadline, kClosed };

// Receives records until `deadline`, reporting replies and gaps and writing PCM to `output`.
PumpEnd pump(ClientConnection& connection, Clock::time_point deadline, Stats& stats,
             Output* output) {
  while (!interrupted) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) return PumpEnd::kDeadline;
    // Waits in slices of at most 100 ms, because a signal does not cut short the wait inside
    // receive; this is how soon Ctrl+C is noticed on an idle link. The cap also keeps the cast to
    // int in range when the deadline is time_point::max().
    Incoming in = connection.receive(static_cast<int>(std::min<int64_t>(left.count(), 100)));
    switch (in.kind) {
      case Incoming::kTimeout:
        break;
      case Incoming::kReply:
        ++stats.replies;
        std::fprintf(stderr, "reply: event %u (%s), %u Hz, %u channels, %u bits\n", in.reply.event,
                     in.reply.event == tw::kStreamStarted   ? "stream on"
                     : in.reply.event == tw::kStreamStopped ? "stream off"
                                                            : "unknown",
                     in.reply.sampleRate, in.reply.channels, in.reply.bitsPerSample);
        // Takes effect only for a file or player that is not open yet, so the reply has to come
        // before the first frame. One already open keeps the format it was opened with.
        if (output && in.reply.event == tw::kStreamStarted) {
          output->rate = in.reply.sampleRate;
          output->channels = in.reply.channels;
          output->bits = in.reply.bitsPerSample;
        }
        break;
      case Incoming::kFrame:
        // Silent frames carry sequence 0 and stay out of the gap check: data frame 5, a silent
        // frame, then data frame 6 is no gap.
        if (in.silent()) {
          ++stats.silentFrames;
        } else {
          // One jump counts as one gap, however many frames are missing: after 7, receiving 10
          // reports "expected 8, got 10" and adds one. The unsigned addition wraps, so 0 is the
          // expected successor of 4294967295.
          if (stats.haveSequence && in.sequence != stats.lastSequence + 1) {
            ++stats.gaps;
            std::fprintf(stderr, "gap: expected sequence %u, got %u\n", stats.lastSequence + 1,
                         in.sequence);
          }
          stats.haveSequence = true;
          stats.lastSequence = in.sequence;
          ++stats.dataFrames;
        }
        // Silent frames are played and written like the others, so the pauses keep their length in
        // the output.
        if (output && output->play) {
          std::string error;
          if (!output->player.isOpen() &&
              !output->player.open(output->rate, output->channels, error)) {
            std::fprintf(stderr, "cannot play the stream: %s\n", error.c_str());
            // Playing is given up for the rest of the run, so the error is not repeated with each
            // frame; a file or stdout still gets the data.
            output->play = false;
          } else {
            output->player.play(in.payload.data(), in.payload.size());
          }
        }
        if (output) {
          // Raw output to stdout takes precedence over a file name if both were given.
          if (output->raw) {
            std::fwrite(in.payload.data(), 1, in.payload.size(), output->raw);
          } else if (!output->path.empty()) {
            // The file is opened at the first frame, when the stream's format can be known, and
            // stays open across later --listen actions, which append to it.
            if (!output->wav.isOpen() &&
                !output->wav.open(output->path, output->rate, output->channels, output->bits)) {
              std::fprintf(stderr, "cannot write %s: %s\n", output->path.c_str(),
                           std::strerror(errno));
              // An empty path stops further attempts, so the failure is reported once.
              output->path.clear();
            } else {
              output->wav.append(in.payload.data(), in.payload.size());
            }
          }
        }
        break;
      case Incoming::kClosed:
        std::fprintf(stderr, "the server closed the connection\n");
        return PumpEnd::kClosed;
      case Incoming::kFailed:
        std::fprintf(stderr, "the connection broke\n");
        return PumpEnd::kClosed;
      case Incoming::kBadMarker:
        std::fprintf(stderr, "the server sent a record of unknown kind; stream out of step\n");
        return PumpEnd::kClosed;
    }
  }
  return PumpEnd::kDeadline;
}

// Reads a comma-separated list and checks how many numbers it holds. "10,-5" gives {10, -5}, which
// passes for 2 to 4 numbers. An empty text gives none and fails any minimum above zero.
bool parseNumbers(const char* text, std::vector<long>& out, size_t minimum, size_t maximum) {
  out.clear();
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8.
    long v = std::strtol(p, &end, 0);
    if (end == p) return false;
    out.push_back(v);
    p = end;
    if (*p == ',')
      ++p;
    else if (*p)
      return false;
  }
  return out.size() >= minimum && out.size() <= maximum;
}

// Looks among the names first, then takes the text as one number from 0 to 65535. A number need
// not be in the table, so codes without a name can be sent too.
bool systemCode(const std::string& name, uint16_t& code) {
  static const struct {
    const char* name;
    uint16_t code;
  } kNames[] = {{"media-player", tw::kLaunchMediaPlayer},
                {"media-center", tw::kLaunchMediaCenter},
                {"shutdown", tw::kShutDown},
                {"suspend", tw::kSuspend},
                {"hibernate", tw::kHibernate},
                {"stream-on", tw::kStreamOn},
                {"stream-off", tw::kStreamOff},
                {"add-frames", tw::kStreamAddFrames},
                {"drop-frames", tw::kStreamDropFrames}};
  for (const auto& entry : kNames) {
    if (name == entry.name) {
      code = entry.code;
      return true;
    }
  }
  std::vector<long> number;
  if (!parseNumbers(name.c_str(), number, 1, 1) || number[0] < 0 || number[0] > 0xFFFF)
    return false;
  code = static_cast<uint16_t>(number[0]);
  return true;
}

}  // namespace

// Exits with 0 when the actions are done, 1 when the connection could not be made or was lost, and
// 2 for bad arguments. Actions are checked only as they are reached, so those before a bad one
// have already been carried out.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string host;
  uint16_t port = 0;
  if (!tw::client::parseEndpoint(argv[1], host, port)) {
    std::fprintf(stderr, "tidewhisper-client: '%s' is not HOST[:PORT]\n", argv[1]);
    return 2;
  }
  signal(SIGINT, onInterrupt);
  signal(SIGTERM, onInterrupt);
  // Writing PCM to a stdout pipe whose reader has gone then fails as an ordinary error instead of
  // ending the program.
  signal(SIGPIPE, SIG_IGN);

  ClientConnection connection;
  std::string error;
  if (!connection.connect(host, port, error) || !connection.readBanner(error)) {
    std::fprintf(stderr, "tidewhisper-client: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "connected to %s:%u, banner \"%.*s\"\n", host.c_str(), port,
               static_cast<int>(tw::kBanner.size()), tw::kBanner.data());

  Stats stats;
  Output output;
  // --output and --play apply to every --listen, wherever they stand.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--play") == 0) output.play = true;
    if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      if (std::strcmp(argv[i + 1], "-") == 0)
        output.raw = stdout;
      else
        output.path = argv[i + 1];
    }
  }
  bool closed = false;
  // Carries out one action per round; an action's value is consumed along with it. A lost
  // connection or a pending interrupt skips the rest.
  for (int i = 2; i < argc && !closed && !interrupted; ++i) {
    std::string action = argv[i];
    if (action == "--play") continue;  // taken above
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tidewhisper-client: %s needs a value\n", action.c_str());
      return 2;
    }
    const char* value = argv[++i];
    std::vector<long> numbers;
    ControlCommand command;
    if (action == "--output") {
      // taken above
    } else if (action == "--listen" || action == "--wait") {
      char* end = nullptr;
      double seconds = std::strtod(value, &end);
      // Rejects trailing text such as "5s", infinities and NaN. The limit of 1e9 seconds is 1e15
      // microseconds, which fits in int64_t, and still fits when counted in nanoseconds.
      if (end == value || *end || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
        std::fprintf(stderr, "tidewhisper-client: %s wants seconds, not '%s'\n", action.c_str(),
                     value);
        return 2;
      }
      // 0 stands for no deadline, while 0.5 becomes 500000 microseconds from now.
      auto deadline =
          seconds == 0
              ? Clock::time_point::max()
              : Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
      bool listen = action == "--listen";
      // The request goes out before pump starts, so the reply with the format and the first frames
      // are both received there.
      if (listen && !connection.sendSystem(tw::kStreamOn)) closed = true;
      if (!closed)
        closed = pump(connection, deadline, stats, listen ? &output : nullptr) == PumpEnd::kClosed;
      if (listen && !closed) {
        // An interrupt may be what ended the listening. Without clearing it, the pump below would
        // return at once and miss the last frames. Clearing it also means that Ctrl+C ends only
        // this --listen and the following actions still run.
        interrupted = 0;
        connection.sendSystem(tw::kStreamOff);
        // Collect the stream-off reply and the frames still under way.
        closed = pump(connection, Clock::now() + std::chrono::milliseconds(300), stats, &output) ==
                 PumpEnd::kClosed;
      }
    } else if (action == "--pointer" && parseNumbers(value, numbers, 2, 4)) {
      command.type = tw::kPointer;
      // Negative values keep their low 16 bits: -5 is sent as 65531, its two's complement form.
      for (size_t k = 0; k < numbers.size(); ++k)
        command.args[k] = static_cast<uint16_t>(numbers[k]);
      closed = !connection.send(command);
    } else if (action == "--key" && parseNumbers(value, numbers, 2, 3)) {
      command.type = tw::kKey;
      for (size_t k = 0; k < numbers.size(); ++k)
        command.args[k] = static_cast<uint16_t>(numbers[k]);
      closed = !connection.send(command);
    } else if (action == "--text") {
      std::vector<uint8_t> body = tw::client::toUtf16(value);
      // The limit applies to the encoded bytes, not to the characters typed, and is checked before
      // anything is sent.
      if (body.size() > tw::kTextBodyCapacity) {
        std::fprintf(stderr, "tidewhisper-client: text longer than %zu bytes as UTF-16\n",
                     tw::kTextBodyCapacity);
        return 2;
      }
      command.type = tw::kText;
      // Announces the body's length in bytes. The body must follow the record directly, as the
      // length is all that marks where it ends.
      command.args[0] = static_cast<uint16_t>(body.size());
      closed = !connection.send(command) || !connection.sendBytes(body.data(), body.size());
    } else if (action == "--system") {
      uint16_t code = 0;
      if (!systemCode(value, code)) {
        std::fprintf(stderr, "tidewhisper-client: unknown system command '%s'\n", value);
        return 2;
      }
      closed = !connection.sendSystem(code);
    } else {
      // Also reached by --pointer and --key when their numbers do not parse or are too few or too
      // many.
      std::fprintf(stderr, "tidewhisper-client: bad action %s %s\n\n", action.c_str(), value);
      usage(stderr);
      return 2;
    }
  }
  // Done once after all actions, as every --listen shares the same file and player. It also runs
  // after a lost connection or an interrupt, so what was received until then is kept.
  if (output.wav.isOpen()) output.wav.finish();
  output.player.close();
  if (output.raw) std::fflush(output.raw);
  std::fprintf(
      stderr, "received %llu data frames, %llu silent frames, %llu sequence gaps, %llu replies\n",
      static_cast<unsigned long long>(stats.dataFrames),
      static_cast<unsigned long long>(stats.silentFrames),
      static_cast<unsigned long long>(stats.gaps), static_cast<unsigned long long>(stats.replies));
  return closed ? 1 : 0;
}
