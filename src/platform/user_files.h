#pragma once

#include <ctime>
#include <string>

namespace tw {

// The folder of this user's settings files for the program: $XDG_CONFIG_HOME/tidewhisper (an
// absolute XDG_CONFIG_HOME only), else ~/.config/tidewhisper; on Windows
// %APPDATA%\Tidewhisper. It may not exist yet.
std::string userSettingsFolder();

// `t` in the local time zone; thread-safe, unlike std::localtime.
std::tm localTime(std::time_t t);

}  // namespace tw
