#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_options.h"
#include "app/client_commands.h"
#include "app/front_end.h"
#include "platform/close_signals.h"
#include "platform/descriptor_limit.h"
#include "platform/environment_help.h"
#include "platform/instance_guard.h"

namespace {

// The guard's name: one copy per user session.
constexpr const char* kInstanceGuardName = "tidewhisper-{EC856DC9-D080-47f3-A4EE-1A3A4C0F3D8F}";

// One line for each option and each variable of the environment the program reads.
void printUsage(FILE* out) {
  std::fputs(
      "Usage: tidewhisper [--headless] [options]\n"
      "\n"
      "Desktop companion server: streams what this PC plays to a handheld client on port 17769,\n"
      "takes its pointer, key and text input, and announces itself on the local network.\n"
      "\n"
      "Options:\n"
      "  --headless      run without windows (as without a display); messages go to stderr\n"
      "  --adapter N     use network adapter N when several qualify (default: the first)\n"
      "  --device N      capture from audio input device N in capture-device mode\n"
      "  --pin N         use input N of that device (default: the first)\n"
      "  --record FILE   write the captured audio to the WAV file FILE\n"
      "  --trust ADDR    trust a device (ADDR/PREFIX: a whole range) to connect, and exit\n"
      "  --name NAME     with --trust: the device's name; --name WHICH NAME renames an entry\n"
      "  --allow RIGHTS  with --trust: what it may do, of listen,input,media,power (default all)\n"
      "  --forget WHICH  take a device, range or browser (address, id, name) off the list, and "
      "exit\n"
      "  --clients       print the trusted-client list, and exit\n"
      "  --pair [SECS]   let the running server trust the next new client (default 120 s)\n",
      out);
  std::fputs(tw::frontEndOptionsHelp(), out);
  std::fputs(
      "  --help, -h      show this text\n"
      "  --version       show the version\n"
      "\n"
      "Environment:\n",
      out);
  std::fputs(tw::environmentHelp(), out);
}

// Accepts a decimal number from 0 to 1000 and leaves out untouched on failure. "12" gives 12; ""
// and "abc" fail because no digit was read, "3x" because text remains after the number, and "-1"
// by range. A number too big for long is clamped by strtol to its largest value, which the upper
// limit then rejects.
bool parseIndex(const char* text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1000) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tw::prepareProcessSignals();
  // Connections held open by a LAN host must not use up the descriptors the program needs.
  tw::raiseDescriptorLimit();

  // The trusted-client list's commands edit a file and end; a running server reads it anew.
  if (std::optional<int> status = tw::runClientCommand(argc, argv)) return *status;

  tw::AppOptions options;
  tw::FrontEndOptions frontEnd;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tidewhisper: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("Tidewhisper Version 1.1.1\n");
      return 0;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--adapter" || arg == "--device" || arg == "--pin") {
      const char* text = value(argv[i]);
      int& target = arg == "--adapter"  ? options.presence.adapter
                    : arg == "--device" ? options.capture.device
                                        : options.capture.pin;
      if (!parseIndex(text, target)) {
        std::fprintf(stderr, "tidewhisper: %s wants a number, not '%s'\n", argv[i - 1], text);
        return 2;
      }
    } else if (arg == "--record") {
      options.capture.recordPath = value("--record");
    } else if (tw::FrontEndArgument own = tw::takeFrontEndArgument(arg, frontEnd); own.taken) {
      if (own.exitStatus) return *own.exitStatus;
    } else {
      std::fprintf(stderr, "tidewhisper: unknown option '%s'\n\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
  }
  if (const char* folder = std::getenv("TIDEWHISPER_LOCK_DIR")) options.lockFolder = folder;

  // Created first, before any window: a second copy learns of the first at its start-up step.
  tw::InstanceGuard guard(kInstanceGuardName, options.lockFolder);

  return tw::runFrontEnd(guard, options, frontEnd, argc, argv);
}
