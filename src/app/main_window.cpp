#include "app/main_window.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/debug_log.h"
#include "platform/local_networks.h"
#include "platform/peer_names.h"
#include "platform/process_priority.h"
#include "platform/reopening_input_device.h"

namespace tw {
namespace {

template <size_t N>
void copyText(std::array<char, N>& field, const char* text) {
  std::strncpy(field.data(), text, N - 1);
  field[N - 1] = '\0';
}

std::vector<AddressRange> localNetworks() {
  std::vector<AddressRange> networks;
  for (auto [address, prefix] : localIpv4Networks())
    networks.push_back(*AddressRange::parse(addressText(address) + "/" + std::to_string(prefix)));
  return networks;
}

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MainWindow::MainWindow(ServerState& state, Dialog& dialog, UiLoop& loop, const InstanceGuard& guard,
                       const AppOptions& options, Clipboard& clipboard)
    : state_(state),
      dialog_(dialog),
      loop_(loop),
      guard_(guard),
      options_(options),
      clipboard_(clipboard),
      writer_(state),
      packetizer_(writer_),
      // A second copy makes no input device at all: a kernel one would show itself to the
      // desktop as a new keyboard and mouse before start-up finds the first copy.
      // The device is made again should its service go away (an X server that ends).
      inputDevice_(guard.held() ? std::unique_ptr<InputDevice>(
                                      std::make_unique<ReopeningInputDevice>(openInputDevice))
                                : std::make_unique<NoInputDevice>()),
      sharedInput_(*inputDevice_),
      input_(sharedInput_, clipboard_, std::chrono::milliseconds(10), &inputGate_),
      power_(makePower()),
      session_(makeSessionWatch()),
      launcher_(makeProgramLauncher()),
      actions_(state, *power_, *launcher_),
      dispatch_(state, writer_, input_, actions_),
      notifications_(makeNotifications()),
      notificationPrompt_(*notifications_),
      admission_(ClientListFile(ClientListFile::defaultPath()), localNetworks, wallClock),
      naming_(makePeerNames()),
      server_(state, writer_, packetizer_, dispatch_, dialog),
      watchdog_(state, packetizer_),
      capture_(state, dialog, loop, packetizer_, options.capture,
               [this](bool running) { showCaptureState(running); }),
      presence_(state, dialog, options.presence) {
  server_.guard(admission_,
                options.consentPrompt != nullptr ? *options.consentPrompt : notificationPrompt_);
  server_.nameDevicesWith(naming_);
  dispatch_.nameRequester([this] { return server_.clientName(); });
  actions_.onShutDownScheduled([this](const std::string& requester) { noticeShutDown(requester); });
}

void MainWindow::noticeShutDown(const std::string& name) {
  std::string text = "Shutting down in " + std::to_string(SystemActions::kShutDownDelay.count()) +
                     " seconds (requested by " + (name.empty() ? "a client" : name) + ")";
  constexpr int kShownMs = 10000;
  notifications_->show(text, "", {{"cancel", "Cancel"}}, kShownMs, [this](const std::string& key) {
    if (key == "cancel" && power_->cancelPowerOff()) debugPrintf("Shutdown cancelled at the PC\n");
  });
}

MainWindow::~MainWindow() {
  stopWorkers();
}

int MainWindow::onInitDialog() {
  // 1. The controls are bound by the front end before this runs.
  // 2. One copy per machine.
  if (guard_.alreadyExists()) {
    dialog_.messageBox("Tidewhisper is already running!");
    loop_.post([this] { onClose(); });
    return 0;
  }
  // Without the guard no one can tell whether another copy runs: stop as a second copy does.
  if (!guard_.held()) {
    dialog_.messageBox("Cannot take the single-instance lock (" + guard_.error() + ")!");
    loop_.post([this] { onClose(); });
    return 0;
  }
  // 3.-5. System menu, window icons, the window handle.
  dialog_.appendAboutMenuItem("&About Tidewhisper...");

  // 6. Default capture mode.
  capture_.chooseDefaultMode();

  // 7. No test recording yet.
  state_.wavPath[0] = '\0';
  state_.wavDataBytes = 0;

  // 8. Notification icon, before any step that can stop the sequence.
  trayIcon().add();

  // 9.-11. Local address, announcer, and its 500 ms timer.
  if (!presence_.selectLocalAddress()) return 0;
  if (!presence_.startAnnouncer()) return -1;
  loop_.startTimer(std::chrono::milliseconds(500), [this] { onTimer(); });

  // 12. The media programs.
  setMediaProgramPaths();

  // 13.-14. Capture devices and the fixed part of the capture-device path.
  capture_.enumerateDevices();
  if (!capture_.build()) return 0;

  // 15.-17. Watchdog timer, control server thread, loopback capture (its passes run on the audio
  // layer's loop thread). Their failures are not examined: the rest runs without them.
  (void)watchdogTimer_.start(std::chrono::milliseconds(1), watchdog_);
  // Input follows our session from before the first client; where the session cannot be
  // followed, input is allowed as it comes (the watch says why, once).
  (void)session_->start([this](SessionState session) { inputGate_.sessionChanged(session); });
  // What a slow client cannot take yet is sent from the audio layer's loop once it can.
  writer_.setWritableWatch(&capture_.writableWatch());
  try {
    serverThread_ = std::thread([this] { server_.run(); });
  } catch (const std::system_error&) {
  }
  capture_.startLoopbackCapture();

  // 18. The packetizer starts empty, its frame counter at 0.
  packetizer_.initialise();

  // 19. Ahead of ordinary programs.
  raiseProcessPriority();

  // 20. DNS-SD registration.
  presence_.registerService();

  // 21. Capture starts by itself; a loopback Start that fails is made again at the audio
  // server's next news, as the user cannot be expected to press Start (the headless program has
  // no button at all).
  capture_.autoStart();

  // The web front door, beside the handheld's port, when it is wanted.
  if (options_.webDoor)
    webDoor_ = options_.webDoor({state_, sharedInput_, clipboard_, actions_, &inputGate_});
  return 1;
}

// The fields hold desktop entry ids; an id too long for its field is not cut short into another
// name but left out, like a program the desktop does not have.
void MainWindow::setMediaProgramPaths() {
  const std::string player = launcher_->findMediaPlayer();
  copyText(state_.mediaPlayerPath,
           player.size() < state_.mediaPlayerPath.size() ? player.c_str() : "");
  const std::string center = launcher_->findMediaCenter();
  copyText(state_.mediaCenterPath,
           center.size() < state_.mediaCenterPath.size() ? center.c_str() : "");
}

void MainWindow::onExit() {
  endServing();
  capture_.releaseAtExit();
  endRun(RunResult::kOk);
}

void MainWindow::onClose() {
  endRun(RunResult::kCancel);
}

void MainWindow::endRun(RunResult result) {
  if (result_) return;
  result_ = result;
  loop_.quit();
}

void MainWindow::onTimer() {
  presence_.onTimer();
}

void MainWindow::onStartStop() {
  capture_.toggle();
}

void MainWindow::showCaptureState(bool running) {
  dialog_.setText(kStartStopButton, running ? "Stop" : "Start");
  if (running) {
    for (int id : {kDeviceList, kPinList, kLoopbackRadio, kDeviceRadio, kRecordToFileCheck,
                   kFileNameEdit, kBrowseButton})
      dialog_.setEnabled(id, false);
    return;
  }
  bool lists = state_.useLoopback.load() == 0;
  dialog_.setEnabled(kDeviceList, lists);
  dialog_.setEnabled(kPinList, lists);
  dialog_.setEnabled(kLoopbackRadio, state_.loopbackAvailable.load() == 1);
  for (int id : {kDeviceRadio, kRecordToFileCheck, kFileNameEdit, kBrowseButton})
    dialog_.setEnabled(id, true);
}

void MainWindow::onLoopbackMode() {
  bool selected = dialog_.isChecked(kLoopbackRadio);
  dialog_.setEnabled(kDeviceList, !selected);
  dialog_.setEnabled(kPinList, !selected);
  state_.useLoopback = selected ? 1 : 0;
}

void MainWindow::onDeviceMode() {
  dialog_.setEnabled(kDeviceList, true);
  dialog_.setEnabled(kPinList, true);
  state_.useLoopback = 0;
}

void MainWindow::onRecordToFile() {
  state_.recordToFile = dialog_.isChecked(kRecordToFileCheck) ? 1 : 0;
}

void MainWindow::onDeviceSelectionChanged() {
  capture_.showPins();
}

void MainWindow::onBrowse(const std::optional<std::string>& chosen) {
  if (!chosen) return;  // cancelled: nothing changes
  dialog_.setText(kFileNameEdit, *chosen);
  capture_.applyFileNameRule();
}

void MainWindow::onDestroy() {
  trayIcon().remove();
  endServing();
  capture_.releaseAtDestroy();
  stopWorkers();
}

void MainWindow::endServing() {
  // No new client is taken from here on, and the client sees its connection end first: the
  // server thread, which reads the connection, then closes the socket once, before stopWorkers()
  // has waited for it. This comes before the capture path is released: a capture context blocked
  // in a send to a stalled client returns only then, and releasing the capture-device path waits
  // for that context.
  server_.requestStop();
  // From the stop on no record of the client is carried out; one under way that waits for this
  // thread (a text for the clipboard) is let go rather than waited for.
  clipboard_.stopWaiting();
  if (state_.clientConnected.load() == 1 && state_.clientSocket.load() != kNoSocket)
    writer_.shutdown();
}

void MainWindow::stopWorkers() {
  // The workers use this object's members; end them before it goes away. The web door's input
  // thread first: it uses the input device and the system actions.
  webDoor_.reset();
  server_.requestStop();
  clipboard_.stopWaiting();
  writer_.shutdown();  // a client still connected would keep the server thread in its read
  if (serverThread_.joinable()) serverThread_.join();
  watchdogTimer_.stop();
  writer_.setWritableWatch(nullptr);  // the audio layer's loop drains nothing more
  capture_.stopThreads();
}

}  // namespace tw
