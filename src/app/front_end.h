#pragma once

#include <optional>
#include <string_view>

#include "app/app_options.h"
#include "platform/instance_guard.h"

namespace tw {

// The front end main() hands the program to, one per build and chosen by CMake: the Qt windows
// (desktop/front_end.cpp), the Win32 windows (win32/front_end.cpp), or none at all
// (headless_only/front_end.cpp). main() reads the options every build shares and leaves the
// others to the front end; every build runs without windows when asked to (--headless).

// What the front end's own options asked for.
struct FrontEndOptions {
  bool webAlways = false;  // --web: the web door opens, with its address and a pairing key
};

// The --help lines of the front end's own options, one an option; printed after the shared ones.
const char* frontEndOptionsHelp();

// What one argument of the command line is to the front end.
struct FrontEndArgument {
  bool taken = false;             // one of its options; false: not one it knows
  std::optional<int> exitStatus;  // the option was a command, carried out: the process's exit code
};
FrontEndArgument takeFrontEndArgument(std::string_view arg, FrontEndOptions& own);

// Runs the program, after the instance guard is made: with windows unless `options.headless` or
// the session can show none, else without. `argc`/`argv` are the command line's (a Qt application
// takes them). Returns the process's exit code.
int runFrontEnd(const InstanceGuard& guard, AppOptions& options, const FrontEndOptions& own,
                int& argc, char** argv);

}  // namespace tw
