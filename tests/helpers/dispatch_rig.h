#pragma once

#include <chrono>

#include "core/server_state.h"
#include "helpers/fakes.h"
#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "link/command_dispatch.h"
#include "link/input_injection.h"
#include "link/system_actions.h"

namespace tw::test {

// The real SystemActions and CommandDispatch over the state they serve, a sink for the replies
// and the platform layer (fakes unless a test names real backends), built the way the server
// builds them: the one place a test follows their constructors. Input is injected with no pause
// before the paste chord.
template <typename Sink = RecordingSink, typename PowerBackend = FakePower,
          typename LauncherBackend = FakeLauncher>
struct DispatchRig {
  ServerState state;
  Sink sink;
  RecordingInputDevice device;
  RecordingClipboard clipboard;
  InputInjection input{device, clipboard, std::chrono::milliseconds(0)};
  PowerBackend power;
  LauncherBackend launcher;
  SystemActions actions{state, power, launcher};
  CommandDispatch dispatch{state, sink, input, actions};
};

}  // namespace tw::test
