#include "app/front_end.h"

#include "app/headless_front_end.h"
#include "app/win32/win32_front_end.h"

namespace tw {

const char* frontEndOptionsHelp() {
  return "  (the web door for phone browsers is only in the Linux build for now)\n";
}

FrontEndArgument takeFrontEndArgument(std::string_view /*arg*/, FrontEndOptions& /*own*/) {
  return {};
}

int runFrontEnd(const InstanceGuard& guard, AppOptions& options, const FrontEndOptions& /*own*/,
                int& /*argc*/, char** /*argv*/) {
  if (!options.headless) return runWin32Desktop(guard, options);
  return runHeadless(guard, options);
}

}  // namespace tw
