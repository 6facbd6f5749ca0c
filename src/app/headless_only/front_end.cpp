#include "app/front_end.h"

#include "app/headless_front_end.h"

namespace tw {

// The program built without Qt: no windows and no web door, on any session.

const char* frontEndOptionsHelp() {
  return "  (this build has no web door: it was built without Qt)\n";
}

FrontEndArgument takeFrontEndArgument(std::string_view /*arg*/, FrontEndOptions& /*own*/) {
  return {};
}

int runFrontEnd(const InstanceGuard& guard, AppOptions& options, const FrontEndOptions& /*own*/,
                int& /*argc*/, char** /*argv*/) {
  return runHeadless(guard, options);
}

}  // namespace tw
