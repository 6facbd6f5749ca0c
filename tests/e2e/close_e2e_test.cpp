// The program's close while a client has stalled, run in-process as the headless front end runs
// the window, with an audio layer in memory whose capture device delivers on a thread of its own.
// Like the real layer, that layer lets a Stop return only once no buffer is being handed over:
// it holds its delivery lock across the hand-over, and the hand-over ends in a send to the client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "capture/fake_audio_server.h"
#include "platform/clipboard.h"
#include "platform/headless/headless_dialog.h"
#include "platform/headless/headless_loop.h"
#include "platform/instance_guard.h"
#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientConnection;

// One input device with one input pin, delivering 4096 bytes of 16-bit stereo every 5 ms while
// it runs.
class DeliveringAudioServer : public test::FakeAudioServer {
 public:
  DeliveringAudioServer() {
    sources.push_back({"twmic", "Microphone", {{"analog-input", "Line in"}}});
    deviceFormatValue = pcmFormat(44100, 2);
  }
  ~DeliveringAudioServer() override {
    quit_ = true;
    if (delivery_.joinable()) delivery_.join();
  }

  AudioResult deviceRun() override {
    running_ = true;
    if (!delivery_.joinable()) delivery_ = std::thread([this] { deliver(); });
    return kAudioOk;
  }
  void deviceStop() override {
    running_ = false;
    std::lock_guard<std::mutex> quiet(deliveryLock_);  // a hand-over in progress ends first
  }

 private:
  void deliver() {
    std::vector<uint8_t> buffer(4096, 0x11);
    while (!quit_) {
      {
        std::lock_guard<std::mutex> delivering(deliveryLock_);
        if (running_ && sink != nullptr)
          sink->bufferCallback(buffer.data(), static_cast<int32_t>(buffer.size()));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex deliveryLock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::thread delivery_;
};

// Before the close (and Exit) shut the client down first, they released the capture device
// first: that waited for the delivery thread, blocked in a send to a client whose window was
// full, until the connection's user timeout ended the send.
void closeWithAStalledClientInCaptureDeviceMode(ServerState& state,
                                                const std::function<void(MainWindow&)>& close) {
  std::string folder = makeTempFolder("tw-close");
  HeadlessDialog dialog;
  HeadlessLoop loop;
  InstanceGuard guard("tw-close-e2e", folder);
  AppOptions options;
  options.headless = true;
  options.capture.device = 0;
  options.capture.pin = 0;
  options.capture.makeAudio = [] { return std::make_unique<DeliveringAudioServer>(); };
  NoClipboard clipboard;
  trustTestNetworksInProcess();
  auto window = std::make_unique<MainWindow>(state, dialog, loop, guard, options, clipboard);
  loop.post([&] { window->onInitDialog(); });
  std::thread ui([&] { loop.run(); });

  for (int i = 0; i < 500 && state.captureRunning.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state.captureRunning.load(), 1u) << "capture-device mode starts by itself";

  ClientConnection stalled = connectToServer();
  EXPECT_GE(stalled.fd(), 0);
  if (stalled.fd() >= 0) {
    shrinkReceiveBuffer(stalled.fd());
    EXPECT_TRUE(stalled.sendSystem(kStreamOn));
    EXPECT_TRUE(waitUntilWindowsAreFull(stalled.fd()));
    // The delivery thread hands nothing over any more once it is blocked in its send.
    int32_t before = -1;
    for (int i = 0; i < 200 && state.capturedFrames.load() != before; ++i) {
      before = state.capturedFrames.load();
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(state.capturedFrames.load(), before) << "the delivery thread is blocked";
  }

  auto closing = std::async(std::launch::async, [&] {
    loop.post([&] { close(*window); });
    ui.join();
    window->onDestroy();
  });
  // The bound is half the user timeout: a close that waited for the send would take all of it.
  bool prompt = closing.wait_for(5s) == std::future_status::ready;
  closing.wait();
  EXPECT_TRUE(prompt) << "the close waited for the stalled client";
  window.reset();
  EXPECT_EQ(state.clientSocket.load(), kNoSocket);
}

TEST(CloseTest, AStalledClientDoesNotHoldUpTheCloseInCaptureDeviceMode) {
  static ServerState state;  // process-wide, outlives every worker
  closeWithAStalledClientInCaptureDeviceMode(state, [](MainWindow& w) { w.onClose(); });
}

TEST(CloseTest, AStalledClientDoesNotHoldUpExitInCaptureDeviceMode) {
  static ServerState state;
  closeWithAStalledClientInCaptureDeviceMode(state, [](MainWindow& w) {
    w.onExit();
    EXPECT_EQ(w.result(), MainWindow::RunResult::kOk);
  });
}

}  // namespace
}  // namespace tw::e2e
