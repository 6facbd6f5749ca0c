#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "client_connection.h"

#include "core/server_state.h"
#include "helpers/system_fakes.h"
#include "link/command_dispatch.h"
#include "link/connection_writer.h"
#include "link/control_server.h"
#include "link/input_injection.h"
#include "link/system_actions.h"
#include "platform/headless/headless_dialog.h"
#include "stream/stream_packetizer.h"

namespace tw::test {

// The control link as the program runs it (control server on its own thread, dispatch, input
// injection with its 10 ms pace) on the given input device, without the rest of the program.
// Listens on the control port: run it in a network namespace of its own.
class LinkRig {
 public:
  LinkRig(InputDevice& device, Clipboard& clipboard) : input_(device, clipboard) {
    thread_ = std::thread([this] { server_.run(); });
  }
  ~LinkRig() {
    server_.requestStop();
    writer_.close();
    thread_.join();
  }
  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  ServerState& state() { return state_; }

  // Connects `client` once the server listens, and reads the banner.
  static bool connect(client::ClientConnection& client, std::string& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (client.connect("127.0.0.1", kControlPort, error)) return client.readBanner(error);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  ServerState state_;
  ConnectionWriter writer_{state_};
  StreamPacketizer packetizer_{writer_};
  HeadlessDialog dialog_;
  test::FakePower power_;
  test::FakeLauncher launcher_;
  SystemActions actions_{state_, power_, launcher_};
  InputInjection input_;
  CommandDispatch dispatch_{state_, writer_, input_, actions_};
  ControlServer server_{state_, writer_, packetizer_, dispatch_, dialog_};
  std::thread thread_;
};

}  // namespace tw::test
