#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "core/server_state.h"
#include "link/command_dispatch.h"
#include "link/input_injection.h"
#include "link/system_actions.h"
#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {

// What the web page asks for, turned into the handheld's own records and carried out by the same
// command dispatch and input injection, on a thread of its own (the injection paces each record
// and may wait for the clipboard; the web door's event loop must not). Calls come from the web
// door's thread; the records are carried out in the order they were given.
class WebInputLane {
 public:
  // At most this many records wait; more are dropped (one debug line each time it starts).
  static constexpr size_t kQueueRecords = 512;

  // `gate` (may be null) is the handheld's own: the same session rules hold for both doors.
  WebInputLane(ServerState& state, InputDevice& device, Clipboard& clipboard,
               SystemActions& actions,
               std::chrono::milliseconds pause = std::chrono::milliseconds(10),
               const InputGate* gate = nullptr);
  ~WebInputLane();
  WebInputLane(const WebInputLane&) = delete;
  WebInputLane& operator=(const WebInputLane&) = delete;

  // Relative motion; queued motion with the same buttons is merged.
  void move(int dx, int dy);
  // Presses (`down`) or releases PointerButton `button`.
  void button(uint8_t button, bool down);
  // Wheel notches; positive turns away from the user (scrolls up).
  void wheel(int notches);
  // A named key of the page's key row or media keys, with sticky modifiers held around it
  // (named too). False for a name that is not one of them; nothing is queued then.
  bool key(std::string_view name, std::span<const std::string_view> modifiers);
  // Types `text` (UTF-16) as characters.
  void text(std::u16string_view text);
  // Media programs and power, by the handheld's system codes; other codes are refused.
  bool system(uint16_t code);
  // The web device that gave these has gone: releases what it held.
  void deviceLeft();

  // Blocks until every queued record has been carried out; for tests.
  void drain();

 private:
  struct Item {
    ControlCommand command;
    bool leave = false;  // release everything instead
  };
  class NoReplies : public RecordSink {
   public:
    void sendRecord(const void*, size_t) override {}
  };

  void push(const Item& item);
  void pushKey(uint16_t virtualKey, bool extended, bool release);
  void run();

  NoReplies replies_;
  InputInjection injection_;
  CommandDispatch dispatch_;
  uint16_t buttons_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool overflowing_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace tw
