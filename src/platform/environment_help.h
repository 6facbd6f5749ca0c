#pragma once

namespace tw {

// The --help lines of the variables of the environment the program reads on this platform, one a
// variable.
const char* environmentHelp();

}  // namespace tw
