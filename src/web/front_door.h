#pragma once

#include <functional>
#include <memory>

#include "core/server_state.h"
#include "link/input_gate.h"
#include "link/shared_input_device.h"
#include "link/system_actions.h"
#include "platform/clipboard.h"
#include "platform/input_device.h"

namespace tw {

// What a front door besides the handheld's port is given by the main window: the shared state,
// the PC's input, shared with the handheld's door (safe to use from the door's own thread), the
// clipboard, the system actions
// and the gate that holds input back while our session is not in front (null: none). Every
// reference outlives the door.
struct DoorParts {
  ServerState& state;
  SharedInputDevice& input;
  Clipboard& clipboard;
  SystemActions& actions;
  const InputGate* gate = nullptr;
};

// A door that the main window opens at the end of its start-up and closes first at its end.
class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
};

// Made on the user-interface thread; null: the door stays shut.
using FrontDoorFactory = std::function<std::unique_ptr<FrontDoor>(const DoorParts&)>;

}  // namespace tw
