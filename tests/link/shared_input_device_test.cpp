// Two doors on one PC: the handheld's link and the web door's input lane each carry out records
// on a thread of their own, through one shared input device, one clipboard and one set of system
// actions.

#include "link/shared_input_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/fakes.h"
#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "link/input_injection.h"
#include "link/key_translation.h"
#include "link/system_actions.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> utf16(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

ControlCommand textRecord(size_t bytes) {
  ControlCommand c;
  c.type = kText;
  c.args = {static_cast<uint16_t>(bytes), 0, 0, 0};
  return c;
}

// What the desktop saw, in one order: placements and key events.
struct Log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int placing = 0;  // placements under way
};

class LoggingDevice : public InputDevice {
 public:
  explicit LoggingDevice(Log& log) : log_(log) {}
  int inject(const InputEvent& event) override {
    if (event.kind != InputEvent::Kind::kKey) return 0;
    std::lock_guard<std::mutex> hold(log_.lock);
    log_.lines.push_back(std::string(event.release ? "up " : "down ") +
                         std::to_string(event.keyCode));
    return 0;
  }
  bool typesCharacters() const override { return false; }
  bool numLockOn() override { return false; }

 private:
  Log& log_;
};

// A placement waits a while to see whether another one begins before its own paste has gone
// out: one that does has overtaken it, and this paste would paste the other door's text.
class OvertakingClipboard : public Clipboard {
 public:
  explicit OvertakingClipboard(Log& log) : log_(log) {}
  bool placeText(const char16_t* units, size_t count) override {
    std::unique_lock<std::mutex> hold(log_.lock);
    ++log_.placing;
    log_.lines.push_back("place " + std::string(units, units + count));
    log_.changed.notify_all();
    log_.changed.wait_for(hold, 300ms, [this] { return log_.placing > 1; });
    --log_.placing;
    return true;
  }

 private:
  Log& log_;
};

// Each door's paste pastes its own text: its placement and its Ctrl+V are one step, which the
// other door's placement never comes between.
TEST(SharedInputDeviceTest, APlacementAndItsPasteAreOneStepAcrossDoors) {
  for (bool characters : {false, true}) {
    SCOPED_TRACE(characters ? "characters typed through the clipboard" : "text records");
    Log log;
    LoggingDevice device(log);
    OvertakingClipboard clipboard(log);
    SharedInputDevice pc(device);
    InputInjection handheld(pc, clipboard, 0ms);
    InputInjection web(pc, clipboard, 0ms);
    auto type = [&](InputInjection& door, char16_t unit) {
      if (characters) {
        ControlCommand key;
        key.type = kKey;
        key.args = {0, static_cast<uint16_t>(unit), static_cast<uint16_t>(kKeyEventUnicode), 0};
        door.key(key);
        return;
      }
      const std::u16string body(1, unit);
      test::MemoryReader reader(utf16(body));
      EXPECT_EQ(door.text(textRecord(2), reader), ReadStatus::kOk);
    };
    std::thread first([&] { type(handheld, u'a'); });
    std::thread second([&] { type(web, u'b'); });
    first.join();
    second.join();
    ASSERT_EQ(log.lines.size(), 10u);
    const std::vector<std::string> chord = {"down 29", "down 47", "up 47", "up 29"};
    for (size_t at : {0u, 5u}) {
      EXPECT_EQ(log.lines[at].rfind("place ", 0), 0u) << log.lines[at];
      EXPECT_EQ(std::vector<std::string>(log.lines.begin() + at + 1, log.lines.begin() + at + 5),
                chord)
          << "the paste of '" << log.lines[at] << "' follows its placement";
    }
  }
}

// A door that closes (a web lane that ends) lets go of the keys it alone holds, and its place is
// given out again: doors may come and go any number of times.
TEST(SharedInputDeviceTest, ADoorThatClosesLetsGoOfItsKeysAndItsPlace) {
  test::RecordingInputDevice device;
  test::RecordingClipboard clipboard;
  SharedInputDevice pc(device);
  InputInjection handheld(pc, clipboard, 0ms);
  auto key = [](uint16_t virtualKey, bool release) {
    ControlCommand c;
    c.type = kKey;
    c.args = {virtualKey, 0, static_cast<uint16_t>(release ? kKeyEventKeyUp : 0), 0};
    return c;
  };
  handheld.key(key(0x11, false));  // Ctrl
  std::vector<std::string> expected = {"+29"};
  for (size_t i = 0; i < 3 * SharedInputDevice::kMaxDoors; ++i) {
    InputInjection web(pc, clipboard, 0ms);
    web.key(key(0x10, false));  // Shift
    web.key(key(0x11, false));  // Ctrl, which the handheld holds too
    expected.insert(expected.end(), {"+42", "+29", "-42"});
  }
  std::vector<std::string> seen;
  for (const InputEvent& e : device.events)
    seen.push_back((e.release ? "-" : "+") + std::to_string(e.keyCode));
  EXPECT_EQ(seen, expected) << "the handheld's Ctrl stays down";
}

// A launcher whose start takes a while: it waits to see whether another launch begins meanwhile.
// What it starts runs until the test ends.
class SlowLauncher : public ProgramLauncher {
 public:
  std::string findMediaPlayer() override { return "player.desktop"; }
  std::string findMediaCenter() override { return "center.desktop"; }
  std::unique_ptr<StartedProgram> launch(const char* id) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++starting_;
    launches.emplace_back(id);
    changed_.notify_all();
    changed_.wait_for(hold, 300ms, [this] { return starting_ > 1; });
    --starting_;
    return std::make_unique<Running>();
  }
  std::vector<std::string> launches;  // under lock_, read once the launches are over

 private:
  struct Running : StartedProgram {
    bool running() override { return true; }
  };
  std::mutex lock_;
  std::condition_variable changed_;
  int starting_ = 0;
};

// Launches from both doors at once start one program: the check of the limit and the start are
// one step. (The clock moves 10 s at each reading, so only "still running" can refuse.)
TEST(SharedInputDeviceTest, LaunchesFromBothDoorsAtOnceStartOneProgram) {
  ServerState state;
  std::strcpy(state.mediaPlayerPath.data(), "player.desktop");
  test::FakePower power;
  SlowLauncher launcher;
  std::atomic<int> readings{0};
  const auto start = SystemActions::Clock::now();
  SystemActions actions(state, power, launcher, [&] { return start + 10s * readings++; });
  std::thread handheld([&] { actions.launchMediaPlayer(); });
  std::thread web([&] { actions.launchMediaPlayer(); });
  handheld.join();
  web.join();
  EXPECT_EQ(launcher.launches, std::vector<std::string>{"player.desktop"});
}

}  // namespace
}  // namespace tw
