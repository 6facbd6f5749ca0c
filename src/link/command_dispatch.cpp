#include "link/command_dispatch.h"

#include <algorithm>
#include <optional>

#include "platform/debug_log.h"

namespace tw {

std::optional<DeviceRights::Right> CommandDispatch::neededRight(const ControlCommand& command) {
  switch (command.type) {
    case kPointer:
    case kKey:
    case kText:
      return DeviceRights::kInput;
    case kSystem:
      break;
    default:
      return std::nullopt;
  }
  switch (command.unsignedArg(0)) {
    case kLaunchMediaPlayer:
    case kLaunchMediaCenter:
      return DeviceRights::kMedia;
    case kShutDown:
    case kSuspend:
    case kHibernate:
      return DeviceRights::kPower;
    case kStreamOn:
    case kStreamAddFrames:
    case kStreamDropFrames:
      return DeviceRights::kListen;
    default:
      return std::nullopt;
  }
}

ReadStatus CommandDispatch::dispatch(const ControlCommand& command, ConnectionReader& reader) {
  if (const auto needed = neededRight(command); needed && (granted_ & *needed) == 0) {
    const std::string who = requester_ ? requester_() : std::string();
    // One format for every such line: a device that sends them by the thousand is folded.
    debugPeerPrintf("Record from %s dropped: outside its rights (%s)\n",
                    who.empty() ? "the client" : who.c_str(), rightName(*needed));
    return command.type == kText ? input_.skipText(command, reader) : ReadStatus::kOk;
  }
  switch (command.type) {
    case kPointer:
      input_.pointer(command);
      break;
    case kKey:
      input_.key(command);
      break;
    case kText:
      return input_.text(command, reader);
    case kSystem:
      system(command.unsignedArg(0));
      break;
    default:
      break;  // unknown record types are read whole and ignored
  }
  return ReadStatus::kOk;
}

void CommandDispatch::system(uint16_t code) {
  std::optional<ActionOutcome> outcome;
  switch (code) {
    case kLaunchMediaPlayer:
      outcome = actions_.launchMediaPlayer();
      break;
    case kLaunchMediaCenter:
      outcome = actions_.launchMediaCenter();
      break;
    case kShutDown:
      outcome = actions_.shutDown(requester_ ? requester_() : std::string());
      break;
    case kSuspend:
      outcome = actions_.suspend();
      break;
    case kHibernate:
      outcome = actions_.hibernate();
      break;
    case kStreamOn:
      streamOn();
      break;
    case kStreamOff:
      streamOff();
      break;
    case kStreamAddFrames:
      tune(state_.framesToAdd, state_.framesToDrop);
      break;
    case kStreamDropFrames:
      tune(state_.framesToDrop, state_.framesToAdd);
      break;
    default:
      break;
  }
  if (outcome && outcome_) outcome_(code, *outcome);
}

void CommandDispatch::streamOn() {
  // The reply leaves before the stream is enabled, so it precedes the stream's first frame.
  if (state_.captureRunning.load() == 1) sendReply(kStreamStarted);
  state_.framesToAdd = 0;
  state_.framesToDrop = 0;
  state_.streamEnabled = 1;
  // Must follow the enable: a capture thread woken earlier could find nobody listening and sleep
  // again.
  wakeCapture(state_);
}

void CommandDispatch::streamOff() {
  state_.streamEnabled = 0;
  state_.framesToAdd = 0;
  state_.framesToDrop = 0;
  sendReply(kStreamStopped);
}

void CommandDispatch::sendReply(uint32_t event) {
  ControlReply reply{event, state_.streamSampleRate.load(), state_.streamChannels.load(),
                     state_.streamBitsPerSample.load()};
  uint8_t bytes[kReplySize];
  reply.encode(bytes);
  replies_.sendRecord(bytes, sizeof(bytes));
}

// Raises one counter by a step and zeroes its opposite, so the latest direction wins. In loopback
// mode 21996 becomes 22000, not 22004.
void CommandDispatch::tune(std::atomic<uint32_t>& raise, std::atomic<uint32_t>& clear) {
  const bool loopback = state_.useLoopback.load() == 1;
  const uint32_t step = loopback ? kLoopbackStep : kDeviceStep;
  const uint32_t ceiling = loopback ? kLoopbackCeiling : kDeviceCeiling;
  clear = 0;
  // The capture context may lower the counter meanwhile; raise it as one atomic step.
  uint32_t value = raise.load();
  // A failed exchange reloads the value, so the capped sum is recomputed from the current count.
  while (!raise.compare_exchange_weak(value, std::min(value + step, ceiling))) {
  }
}

}  // namespace tw
