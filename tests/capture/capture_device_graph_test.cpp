/*
 * Runs the capture-device graph against a fake audio server, from filling the device and pin lists
 * to the delivery of recorded bytes. Start works from the lines selected in the two lists, so
 * devices are enumerated, the graph built and the lines chosen before it. A successful Start
 * leaves the graph's buffer sink with the fake server, and the adapter tests push bytes into that
 * sink as the server would. Flags in the shared ServerState then decide whether the bytes reach
 * the packetizer, the recording or the web listener.
 */
#include "capture/capture_device_graph.h"

#include <gtest/gtest.h>

#include <numeric>

#include "capture/capture_rig.h"

namespace tw {
namespace {

using test::FakeAudioServer;

// In each port pair the first string is the name used to make the port active, the second the text
// shown in the pin list.
AudioSourceInfo source(const std::string& name, const std::string& description,
                       std::vector<std::pair<std::string, std::string>> ports) {
  AudioSourceInfo info{name, description, {}};
  for (auto& [port, text] : ports) info.ports.push_back({port, text});
  return info;
}

std::vector<std::string> lines(const HeadlessDialog& dialog, int id) {
  std::vector<std::string> out;
  for (int i = 0; i < dialog.listCount(id); ++i) out.push_back(dialog.listText(id, i));
  return out;
}

class GraphTest : public ::testing::Test, protected test::CaptureRig {
 protected:
  // The devices have three ports and one, so a pin list left over from the wrong device shows up
  // in both length and text.
  void SetUp() override {
    audio.sources = {
        source("alsa_input.card", "Built-in Audio",
               {{"analog-input-mic", "Microphone"},
                {"analog-input-linein", "Line In"},
                {"analog-input-mix", "Stereo Mix"}}),
        source("usb_mic", "USB Microphone", {{"usb-mic", "Mic"}}),
    };
  }
  // Goes through the steps in the order the graph needs. showPins() refills the pin list for the
  // selected device, so it has to run after the device is selected and before the pin is. Returns
  // false if either build() or start() fails.
  bool startWith(int device, int pin) {
    graph.enumerateDevices();
    if (!graph.build()) return false;
    dialog.listSetSelection(kDeviceList, device);
    graph.showPins();
    dialog.listSetSelection(kPinList, pin);
    return graph.start();
  }

  CaptureDeviceGraph graph{state, dialog, audio, packetizer, recorder};
};

TEST_F(GraphTest, ListsDevicesAndThePinsOfTheFirstInTheServersOrder) {
  graph.enumerateDevices();
  EXPECT_EQ(lines(dialog, kDeviceList),
            (std::vector<std::string>{"Built-in Audio", "USB Microphone"}));
  EXPECT_EQ(lines(dialog, kPinList),
            (std::vector<std::string>{"Microphone", "Line In", "Stereo Mix"}));
  EXPECT_EQ(dialog.listSelection(kDeviceList), 0);
  EXPECT_EQ(dialog.listSelection(kPinList), 0);
  EXPECT_TRUE(dialog.messages().empty());

  dialog.listSetSelection(kDeviceList, 1);
  graph.showPins();
  EXPECT_EQ(lines(dialog, kPinList), (std::vector<std::string>{"Mic"}));
  EXPECT_EQ(dialog.listSelection(kPinList), 0);
}

// One more than the limit is offered of each: of devices 0 to 16 and pins 0 to 16, the last is
// left out and "Pin 15" is the final line.
TEST_F(GraphTest, KeepsAtMostSixteenDevicesAndSixteenPins) {
  audio.sources.clear();
  for (int i = 0; i < 17; ++i) {
    std::vector<std::pair<std::string, std::string>> ports;
    for (int j = 0; j < 17; ++j)
      ports.emplace_back("p" + std::to_string(j), "Pin " + std::to_string(j));
    audio.sources.push_back(source("s" + std::to_string(i), "Device " + std::to_string(i), ports));
  }
  graph.enumerateDevices();
  EXPECT_EQ(graph.deviceCount(), 16);
  EXPECT_EQ(dialog.listCount(kDeviceList), 16);
  EXPECT_EQ(dialog.listCount(kPinList), 16);
  EXPECT_EQ(dialog.listText(kPinList, 15), "Pin 15");
}

// A failed listing is silent and doesn't keep the graph from being built. Only Start complains,
// and it goes on past the first missing part, so all three messages appear in this order.
TEST_F(GraphTest, WithoutAnyServerThereAreNoDevicesAndNoMessageUntilStart) {
  audio.listOk = false;
  audio.sources.clear();
  graph.enumerateDevices();
  EXPECT_EQ(dialog.listCount(kDeviceList), 0);
  EXPECT_EQ(dialog.listCount(kPinList), 0);
  EXPECT_TRUE(dialog.messages().empty());
  ASSERT_TRUE(graph.build());
  EXPECT_FALSE(graph.start());
  EXPECT_EQ(dialog.messages(),
            (std::vector<std::string>{"Tidewhisper: Cannot open the audio input device!",
                                      "Tidewhisper: Cannot open the audio output pin!",
                                      "Tidewhisper: Cannot open the audio input pin!"}));
}

// Unlike a failed listing, which is silent and lets build() succeed, this failure makes build()
// return false and leaves two messages.
TEST_F(GraphTest, ALayerThatCannotBeMadeIsReported) {
  audio.loopOk = false;
  graph.enumerateDevices();
  EXPECT_FALSE(graph.build());
  EXPECT_EQ(dialog.messages(),
            (std::vector<std::string>{"Tidewhisper: Error Creating Device Enumerator!",
                                      "Tidewhisper: Failed creating DirectShow objects!"}));
}

// The device itself is found, so only the input pin is reported, and Start gives up before
// anything is created on the server.
TEST_F(GraphTest, ASourceWithoutPortsHasNoInputPin) {
  audio.sources = {source("twmic", "Null Input", {})};
  EXPECT_FALSE(startWith(0, 0));
  EXPECT_EQ(dialog.messages(),
            (std::vector<std::string>{"Tidewhisper: Cannot open the audio input pin!"}));
  EXPECT_EQ(audio.count("deviceCreate"), 0);
}

TEST_F(GraphTest, ChoosingLineIOfThePinListMakesPortIActive) {
  const struct {
    int device, pin;
    const char* source;
    const char* port;
  } cases[] = {
      {0, 0, "alsa_input.card", "analog-input-mic"},
      {0, 1, "alsa_input.card", "analog-input-linein"},
      {0, 2, "alsa_input.card", "analog-input-mix"},
      {1, 0, "usb_mic", "usb-mic"},
  };
  for (const auto& c : cases) {
    // The fake adds to this list at each Start, so it is emptied to show that one Start sets
    // exactly one port. Device 0 with pin 1, for example, must give "analog-input-linein" on
    // "alsa_input.card".
    audio.portsSet.clear();
    ASSERT_TRUE(startWith(c.device, c.pin));
    ASSERT_EQ(audio.portsSet.size(), 1u);
    EXPECT_EQ(audio.portsSet[0].first, c.source);
    EXPECT_EQ(audio.portsSet[0].second, c.port);
    EXPECT_EQ(audio.createdOn, c.source);
    graph.stop();
  }
}

TEST_F(GraphTest, StartSetsTheFormatThenOpensTheRecordingThenRuns) {
  audio.deviceFormatValue = FakeAudioServer::pcmFormat(48000, 1);
  std::string path = ::testing::TempDir() + "graph_start";
  dialog.setText(kFileNameEdit, path);
  state.recordToFile = 1;
  bool fieldsBeforeRun = false, fileBeforeRun = false;
  // Both facts are sampled at the moment the device is told to run, since after start() returns
  // their order relative to the run is lost.
  audio.onDeviceRun = [&] {
    fieldsBeforeRun = state.streamSampleRate == 48000 && state.streamChannels == 1 &&
                      state.streamBitsPerSample == 16;
    fileBeforeRun = recorder.isOpen();
  };
  ASSERT_TRUE(startWith(0, 0));
  EXPECT_TRUE(fieldsBeforeRun);
  EXPECT_TRUE(fileBeforeRun);
  // The name was entered without an extension; Start adds ".wav" and writes the full name back to
  // the dialog.
  EXPECT_EQ(dialog.text(kFileNameEdit), path + ".wav");
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"deviceCreate", "deviceConnect",
                                                   "deviceStartDelivery", "deviceRun"}));
  recorder.finish();
}

TEST_F(GraphTest, EachFailingStepShowsItsMessage) {
  const struct {
    const char* what;
    std::function<void(FakeAudioServer&)> breakIt;
    const char* message;
    // Whether the graph survives the failure. A missing format drops it, while the three
    // connection failures keep it.
    bool graphKept;
  } cases[] = {
      {"create", [](FakeAudioServer& a) { a.createResult = kAudioFailed; },
       "Tidewhisper: Connect filter fail #1!", true},
      {"connect", [](FakeAudioServer& a) { a.connectResult = kAudioFailed; },
       "Tidewhisper: Connect filter fail #2!", true},
      {"delivery", [](FakeAudioServer& a) { a.deliveryResult = kAudioFailed; },
       "Tidewhisper: Connect filter fail #3!", true},
      {"format", [](FakeAudioServer& a) { a.formatOk = false; },
       "Tidewhisper: No audio stream found!", false},
  };
  for (const auto& c : cases) {
    ServerState s;
    HeadlessDialog box;
    FakeAudioServer server;
    server.sources = audio.sources;
    c.breakIt(server);
    CaptureDeviceGraph g(s, box, server, packetizer, recorder);
    // Enumeration selects the first device and its first pin by itself, so start() can follow
    // build() without any choice being made.
    g.enumerateDevices();
    ASSERT_TRUE(g.build());
    EXPECT_FALSE(g.start()) << c.what;
    EXPECT_EQ(box.messages(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(g.hasGraph(), c.graphKept) << c.what;
    // The stream's format must stay untouched at 0 when a step fails, and the device must never be
    // run.
    EXPECT_EQ(s.streamSampleRate.load(), 0u) << c.what;
    EXPECT_EQ(server.count("deviceRun"), 0) << c.what;
  }
}

TEST_F(GraphTest, AfterNoAudioStreamFoundEveryStartEndsAtTheFirstConnect) {
  audio.formatOk = false;
  ASSERT_FALSE(startWith(0, 0));
  audio.formatOk = true;
  // Calls start() directly, because startWith() would build the graph again. The format is
  // available now, but the graph was dropped by the first failure, so Start can't get past its
  // first step.
  EXPECT_FALSE(graph.start());
  EXPECT_EQ(dialog.messages().back(), "Tidewhisper: Connect filter fail #1!");
}

TEST_F(GraphTest, TheDeliveryThreadIsStartedOnceForTheProcess) {
  ASSERT_TRUE(startWith(0, 0));
  graph.stop();
  // A second Start on the same graph must not start delivery again; the one deviceStop counted
  // below belongs to the stop() above.
  ASSERT_TRUE(graph.start());
  EXPECT_EQ(audio.deliveryStarts, 1);
  EXPECT_EQ(audio.count("deviceStop"), 1);
}

TEST_F(GraphTest, TheStreamsEndStopsItButCaptureStaysRunning) {
  ASSERT_TRUE(startWith(0, 0));
  state.captureRunning = 1;
  // A single onGraphEvent() must read past the first event and act on the stream's end queued
  // behind it.
  audio.events = {7, AudioServer::kStreamEnded};
  graph.onGraphEvent();
  EXPECT_EQ(audio.count("deviceStop"), 1);
  EXPECT_EQ(state.captureRunning.load(), 1u);
  graph.onGraphEvent();  // nothing queued
  EXPECT_EQ(audio.count("deviceStop"), 1);
}

TEST_F(GraphTest, ReleaseEndsARunningCaptureForGood) {
  ASSERT_TRUE(startWith(0, 0));
  // captureRunning hasn't been set yet, so the device isn't stopped even though start() succeeded.
  // The second call finds it set, stops the device, clears the flag and gives up the graph.
  graph.release(false);
  EXPECT_EQ(audio.count("deviceStop"), 0) << "not running: nothing to release";
  state.captureRunning = 1;
  graph.release(true);
  EXPECT_EQ(audio.count("deviceStop"), 1);
  EXPECT_EQ(state.captureRunning.load(), 0u);
  EXPECT_FALSE(graph.hasGraph());
}

// Starts the first device and pin, then takes the sink that Start gave to the server, so the tests
// can play the server's delivery thread on their own.
class AdapterTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    ASSERT_TRUE(startWith(0, 0));
    adapter = audio.sink;
    ASSERT_NE(adapter, nullptr);
  }
  // Sends the byte ramp 0 to 255, repeated, so a receiver can check the position of each byte. The
  // buffer is gone when the call returns, so whoever needs the bytes later must copy them. The
  // count must not be negative, as it sets the buffer's size.
  void deliver(int32_t bytes) {
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    std::iota(buffer.begin(), buffer.end(), 0);
    adapter->bufferCallback(buffer.data(), bytes);
  }
  // Borrowed, not owned. It is still called after graph.stop() in the last test.
  AudioBufferSink* adapter = nullptr;
};

TEST_F(AdapterTest, HandsOverWholeSampleFramesWhileAClientListens) {
  const struct {
    uint32_t connected, enabled;
    int32_t bytes;
    int64_t handed;
  } cases[] = {
      {1, 1, 1026, 256}, {1, 1, 2, 0}, {0, 0, 1024, 0}, {1, 0, 1024, 0}, {1, 1, 4, 1},
  };
  for (const auto& c : cases) {
    state.clientConnected = c.connected;
    state.streamEnabled = c.enabled;
    state.capturedFrames = 0;
    state.framesToDrop = 1;
    packetizer.reset();
    sink.records.clear();
    deliver(c.bytes);
    // A sample frame has 4 bytes: 1026 bytes make 256 whole frames and the 2 left over are
    // ignored. capturedFrames counts all 256, but framesToDrop takes one away, so 255 reach the
    // packetizer. With 4 bytes the only frame is the dropped one; with 2 there is no frame and the
    // drop count stays at 1.
    EXPECT_EQ(framesHandedOver(), c.handed == 0 ? 0 : c.handed - 1) << c.bytes;
    EXPECT_EQ(state.capturedFrames.load(), c.handed) << c.bytes;
    EXPECT_EQ(state.framesToDrop.load(), c.handed == 0 ? 1u : 0u) << "lowered only on a hand-over";
  }
}

TEST_F(AdapterTest, EveryByteGoesToTheRecording) {
  std::string path = ::testing::TempDir() + "adapter.wav";
  state.recordToFile = 1;
  recorder.open(path);
  deliver(1026);
  // Two bytes are less than a sample frame and would never reach a client, yet the recording takes
  // them: 1026 + 2 = 1028. No client flag is set by this test either.
  deliver(2);
  EXPECT_EQ(state.wavDataBytes.load(), 1028u);
  recorder.finish();
}

TEST_F(AdapterTest, ThreeBuffersAfterThreeDropsAreEachOneFrameShort) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  // Each buffer gives up at most one frame, so the drops spread over the first three: 99 + 99 + 99
  // + 100 = 397.
  state.framesToDrop = 3;
  for (int i = 0; i < 4; ++i) deliver(400);
  EXPECT_EQ(framesHandedOver(), 4 * 100 - 3);
}

TEST_F(AdapterTest, NothingIsTakenOnceTheAdapterIsNotRegistered) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  // Both client flags are on, so the adapter's own state is the only thing that holds the bytes
  // back.
  graph.adapter().state = 0;
  deliver(1024);
  EXPECT_EQ(framesHandedOver(), 0);
}

// The web door's listener hears the device with or without a handheld, in whole sample frames,
// and only while it wants audio and the adapter is registered.
TEST_F(AdapterTest, TheWebListenerHearsTheDeviceWhetherOrNotAHandheldDoes) {
  struct Collector : PcmListener {
    // The count is in sample frames of 4 bytes, not in bytes.
    void takePcm(const uint8_t* frames, uint32_t count) override {
      bytes.insert(bytes.end(), frames, frames + static_cast<size_t>(count) * 4);
    }
    std::vector<uint8_t> bytes;
  } web;
  state.pcmListener = &web;
  const struct {
    uint32_t webListeners, handheld;
    uint8_t adapterState;
    int32_t bytes;
    size_t heard;
  } cases[] = {
      {1, 0, SMediaProcessAdapter::kRegistered, 1026, 1024},
      {1, 1, SMediaProcessAdapter::kRegistered, 400, 400},
      {1, 0, SMediaProcessAdapter::kRegistered, 3, 0},
      {0, 0, SMediaProcessAdapter::kRegistered, 1024, 0},
      {1, 0, 0, 1024, 0},
  };
  for (const auto& c : cases) {
    web.bytes.clear();
    state.pcmListeners = c.webListeners;
    state.clientConnected = c.handheld;
    state.streamEnabled = c.handheld;
    graph.adapter().state = c.adapterState;
    deliver(c.bytes);
    ASSERT_EQ(web.bytes.size(), c.heard) << c.bytes;
    // The ramp must arrive from its first byte without a gap, so this checks content and order,
    // not just length.
    for (size_t i = 0; i < web.bytes.size(); ++i) ASSERT_EQ(web.bytes[i], i & 0xff);
  }
  // The listener is a local of this test, while the state belongs to the fixture and lives longer,
  // so it is taken off before the test returns.
  removeListener(state);
}

// A listener who stops leaves a part frame in the packetizer; the next listener's first frame
// holds none of it, and the Stop closes the adapter to every later buffer.
TEST_F(AdapterTest, ANewListenersFirstFrameHoldsNothingOfTheLastOnes) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  deliver(400);  // 100 sample frames wait in the packetizer
  state.streamEnabled = 0;
  deliver(400);
  state.streamEnabled = 1;
  // Zeros stand apart from the ramp: if the 400 waiting bytes had survived, the payload would
  // begin with 0, 1, 2 and so on. 1024 bytes are 256 sample frames, enough to complete one record.
  std::vector<uint8_t> quiet(1024, 0);
  adapter->bufferCallback(quiet.data(), 1024);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(sink.records[0].begin() + kFrameHeaderSize, sink.records[0].end()),
            quiet);
  // Both client flags stay on, so another 1024 bytes would add a second record if Stop had left
  // the adapter open.
  graph.stop();
  deliver(1024);
  EXPECT_EQ(sink.records.size(), 1u);
}

}  // namespace
}  // namespace tw
