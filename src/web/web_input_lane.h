#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/server_state.h"
#include "link/command_dispatch.h"
#include "link/input_injection.h"
#include "link/shared_input_device.h"
#include "link/system_actions.h"
#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {

// What the web page asks for, turned into the handheld's own records and carried out by the same
// command dispatch and input injection, on a thread of its own (the injection paces each record
// and may wait for the clipboard; the web door's event loop must not). Calls come from the web
// door's thread; the records are carried out in the order they were given.
//
// Each call is one message of the page and is taken whole or not at all: a chord is never cut
// after its modifier, nor a text in its middle. A message that does not fit in the queue is
// refused (false, and one debug line). Releases are the exception: a button's release and a
// device's leaving are always taken, so that nothing stays held on the desktop; they cannot pile
// up, since each follows a press (or a sign-in) that the queue took.
//
// Several web devices may be signed in at once. The desktop has one set of buttons: a button is
// down while any device holds it, and a device that leaves lets go of only what it held. Every
// queued record knows the device it came from: a device that leaves (it is gone, forgotten, or
// the door closes) takes what it still has waiting with it, but for its releases, which go out.
// When the lane ends, everything still held is let go of.
class WebInputLane {
 public:
  // A signed-in web device, as its door numbers it.
  using Device = uint64_t;

  // At most this many records wait, besides releases.
  static constexpr size_t kQueueRecords = 4096;
  // The longest text a message may give, in UTF-16 units (two records each): the queue takes two.
  static constexpr size_t kMaxTextUnits = 1024;
  static_assert(2 * 2 * kMaxTextUnits <= kQueueRecords);
  // Motion and wheel beyond these are taken as these.
  static constexpr int kMaxMotion = 32767;
  static constexpr int kMaxWheelNotches = 100;

  // `gate` (may be null) is the handheld's own: the same session rules hold for both doors.
  // `pc` is the PC's input shared with the handheld's door: the keys it holds and its clipboard
  // placements are one state (shared_input_device.h).
  WebInputLane(ServerState& state, SharedInputDevice& pc, Clipboard& clipboard,
               SystemActions& actions,
               std::chrono::milliseconds pause = std::chrono::milliseconds(10),
               const InputGate* gate = nullptr);
  // A PC that this lane alone drives.
  WebInputLane(ServerState& state, InputDevice& device, Clipboard& clipboard,
               SystemActions& actions,
               std::chrono::milliseconds pause = std::chrono::milliseconds(10),
               const InputGate* gate = nullptr);
  ~WebInputLane();
  WebInputLane(const WebInputLane&) = delete;
  WebInputLane& operator=(const WebInputLane&) = delete;

  // Every call returns whether it was taken: false for a full queue and for what is not offered
  // (each with a debug line).

  // Relative motion; it joins `device`'s motion still waiting at the end of the queue.
  bool move(Device device, int dx, int dy);
  // `device` presses (`down`) or releases PointerButton `button`; a button it holds (or does not
  // hold) already is nothing to do.
  bool button(Device device, uint8_t button, bool down);
  // Wheel notches; positive turns away from the user (scrolls up).
  bool wheel(Device device, int notches);
  // A named key of the page's key row or media keys, with sticky modifiers held around it
  // (named too). False for a name that is not one of them; nothing is queued then.
  bool key(Device device, std::string_view name, std::span<const std::string_view> modifiers);
  // Types `text` (UTF-16) as characters.
  bool text(Device device, std::u16string_view text);
  // Media programs and power, by the handheld's system codes; other codes are refused.
  bool system(Device device, uint16_t code);
  // A web device has gone: what it has waiting is dropped but for its releases (key and button
  // releases), then the buttons it held that no other device holds go up, and the keys still
  // pressed (a device's keys go up within its own message, so those are none but keys whose
  // release failed or whose message was cut short by the leaving).
  void deviceLeft(Device device);
  // Told, on the lane's thread, what came of each media or power code a device asked for once it
  // has been carried out. Set before the first record.
  using OutcomeListener = std::function<void(Device device, uint16_t code, ActionOutcome outcome)>;
  void onSystemOutcome(OutcomeListener listener) { outcome_ = std::move(listener); }
  // How the person at the PC is told of `device` (a shutdown notice names it); until its leaving.
  void deviceNamed(Device device, std::string name);
  // Records waiting now; for tests.
  size_t waiting();

  // Blocks until every queued record has been carried out; for tests.
  void drain();

 private:
  struct Item {
    enum class Kind : uint8_t {
      kRecord,  // a record to carry out
      kMotion,  // a pointer record of motion only: later motion may join it
      kLeave,   // releases everything instead
    };
    ControlCommand command;
    Kind kind = Kind::kRecord;
    Device device = 0;     // who gave it
    bool release = false;  // a key or button release: it goes out even after its device left
  };
  class NoReplies : public RecordSink {
   public:
    void sendRecord(const void*, size_t) override {}
  };

  // Queues all of `items`, or none when they do not fit; `release` ones always fit.
  bool push(std::span<const Item> items, bool release = false);
  static Item keyItem(Device device, uint16_t virtualKey, bool extended, bool release);
  void run();

  NoReplies replies_;
  InputInjection injection_;
  CommandDispatch dispatch_;
  // Button words (bits 0x1 left, 0x2 middle, 0x4 right) held by each device, and all of them
  // together: the word queued last.
  std::map<Device, uint16_t> held_;
  uint16_t buttons_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::map<Device, std::string> names_;  // under lock_
  std::string requester_;                // the lane thread's: the device of the record under way
  Device current_ = 0;                   // the lane thread's: whose record is under way
  OutcomeListener outcome_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace tw
