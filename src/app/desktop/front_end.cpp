#include "app/front_end.h"

#include "app/desktop/desktop_front_end.h"
#include "app/headless_front_end.h"
#include "web/web_commands.h"

namespace tw {

const char* frontEndOptionsHelp() {
  return "  --web           open the web door for phone browsers on port 17770 (address, QR code)\n"
         "  --web-pair      a fresh pairing key for the running server's web door, and exit\n";
}

FrontEndArgument takeFrontEndArgument(std::string_view arg, FrontEndOptions& own) {
  if (arg == "--web") {
    own.webAlways = true;
    return {true, std::nullopt};
  }
  if (arg == "--web-pair") return {true, runWebPair()};
  return {};
}

// Which Qt application runs is settled before one exists: one without a display aborts the
// process.
int runFrontEnd(const InstanceGuard& guard, AppOptions& options, const FrontEndOptions& own,
                int& argc, char** argv) {
  options.webDoor = webDoorFactory(own.webAlways);
  if (prepareQtPlatform()) {
    if (!options.headless) return runDesktop(guard, options, argc, argv);
    return runHeadless(guard, options, qtHeadlessHost(argc, argv));
  }
  // The web door needs Qt's event loop even without a display: asked for, or left on by the user
  // (the user unit on a PC without a screen, after --web-pair).
  if (own.webAlways || webDoorRemembered())
    return runHeadless(guard, options, qtCoreHeadlessHost(argc, argv));
  return runHeadless(guard, options);
}

}  // namespace tw
