#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "access/device_rights.h"
#include "core/server_state.h"
#include "link/connection_reader.h"
#include "link/input_injection.h"
#include "link/system_actions.h"
#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {

// Carries out one client record at a time, on the control server thread. Knows nothing of
// sockets: replies go to a RecordSink and a text body is read through a ConnectionReader, so a
// test drives it with in-memory fakes.
class CommandDispatch {
 public:
  // Step and ceiling of the stream-tuning counters by capture mode.
  static constexpr uint32_t kLoopbackStep = 8;
  static constexpr uint32_t kLoopbackCeiling = 22000;
  static constexpr uint32_t kDeviceStep = 4;
  static constexpr uint32_t kDeviceCeiling = 11000;

  CommandDispatch(ServerState& state, RecordSink& replies, InputInjection& input,
                  SystemActions& actions)
      : state_(state), replies_(replies), input_(input), actions_(actions) {}

  // Returns the reader's status when a text body could not be read (the connection ended inside
  // it), else kOk.
  ReadStatus dispatch(const ControlCommand& command, ConnectionReader& reader);

  // Names the device whose records these are, for what a system action tells the person at the
  // PC (the shutdown notice); called on the dispatching thread when such a record is carried out.
  // Without it the device is unnamed.
  void nameRequester(std::function<std::string()> name) { requester_ = std::move(name); }

  // What the device whose records these are may do (its trusted entry's rights). A record
  // outside them is dropped with a debug line (a text record's body still read whole), and a
  // stream-on without the right to listen is not answered, as when no capture runs; stream-off
  // is always answered. Every right until told otherwise, and again after connectionEnded().
  void limitTo(const DeviceRights& rights) { granted_ = rights.granted; }

  // The right a record needs; none for a record every device may send (stream-off, and the
  // codes and types that do nothing).
  static std::optional<DeviceRights::Right> neededRight(const ControlCommand& command);

  // Told what came of each media or power code carried out, on the dispatching thread; for a
  // client that can be told (the handheld's records have no reply for it). Set before the first
  // record.
  using OutcomeListener = std::function<void(uint16_t code, ActionOutcome outcome)>;
  void onSystemOutcome(OutcomeListener listener) { outcome_ = std::move(listener); }

  // The connection whose records these were has ended.
  void connectionEnded() {
    granted_ = DeviceRights::kAll;
    input_.connectionEnded();
  }

 private:
  void system(uint16_t code);
  void streamOn();
  void streamOff();
  void sendReply(uint32_t event);
  void tune(std::atomic<uint32_t>& raise, std::atomic<uint32_t>& clear);

  ServerState& state_;
  RecordSink& replies_;
  InputInjection& input_;
  SystemActions& actions_;
  std::function<std::string()> requester_;
  unsigned granted_ = DeviceRights::kAll;
  OutcomeListener outcome_;
};

}  // namespace tw
