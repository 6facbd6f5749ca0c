#include "platform/user_files.h"

#include <cstdlib>

namespace tw {

std::string userSettingsFolder() {
  const char* appData = std::getenv("APPDATA");
  return std::string(appData != nullptr ? appData : ".") + "\\Tidewhisper";
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

}  // namespace tw
