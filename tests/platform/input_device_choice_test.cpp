#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/input_device.h"

namespace tw {
namespace {

TEST(InputBackendChoice, ParsesTheEnvironmentSetting) {
  struct Row {
    const char* text;
    std::optional<InputBackend> backend;
  };
  const Row rows[] = {
      {nullptr, InputBackend::kAuto},  {"", InputBackend::kAuto},
      {"auto", InputBackend::kAuto},   {"uinput", InputBackend::kUinput},
      {"xtest", InputBackend::kXTest}, {"none", InputBackend::kNone},
      {"XTest", std::nullopt},         {"uinput ", std::nullopt},
      {"x11", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(unset)");
    EXPECT_EQ(parseInputBackend(row.text), row.backend);
  }
}

// A backend that is not asked for is never opened: "none" keeps /dev/uinput and the display
// alone, and "xtest" without a display has nothing to fall back on.
TEST(InputBackendChoice, TheSettingNarrowsWhatIsOpened) {
  const char* saved = std::getenv("DISPLAY");
  std::string display = saved ? saved : "";
  for (const char* asked : {"none", "xtest"}) {
    SCOPED_TRACE(asked);
    setenv("TIDEWHISPER_INPUT", asked, 1);
    if (std::string(asked) == "xtest") unsetenv("DISPLAY");
    auto device = openInputDevice();
    EXPECT_NE(dynamic_cast<NoInputDevice*>(device.get()), nullptr);
  }
  unsetenv("TIDEWHISPER_INPUT");
  if (saved) setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace tw
