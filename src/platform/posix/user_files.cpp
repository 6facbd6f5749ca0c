/*
 * Works out the user's settings folder from the environment, without creating it, and converts
 * times to local calendar time.
 */
#include "platform/user_files.h"

#include <cstdlib>

namespace tw {

std::string userSettingsFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder;
  // The base directory rules have relative values ignored.
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/.config";
  }
  return folder + "/tidewhisper";
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace tw
