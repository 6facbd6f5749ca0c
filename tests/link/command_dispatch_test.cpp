/*
 * Feeds hand-built client records to the command dispatch and checks what they leave behind in the
 * server state, the recorded replies, the clipboard, the input device and the power calls. The
 * fixture inherits the rig, so a test sets state directly, sends a record through `run` and then
 * reads the recorders. GoogleTest builds a new fixture for each test, but within one test
 * everything carries over from record to record, so the table-driven tests reset what they compare
 * at the head of each case.
 */
#include "link/command_dispatch.h"

#include <gtest/gtest.h>

#include "helpers/dispatch_rig.h"
#include "helpers/fakes.h"

namespace tw {
namespace {

ControlCommand system(uint16_t code) {
  ControlCommand c;
  c.type = kSystem;
  c.args[0] = code;
  return c;
}

class CommandDispatchTest : public ::testing::Test, protected test::DispatchRig<> {
 protected:
  // The reader holds only `body`, so with the default empty one a read of a byte or more gets
  // kClosed. `consumed` is overwritten by each run and must be checked before the next; after a
  // body cut short it equals all the bytes there were, because the reader skips to its end.
  ReadStatus run(const ControlCommand& command, std::vector<uint8_t> body = {}) {
    test::MemoryReader reader(std::move(body));
    ReadStatus status = dispatch.dispatch(command, reader);
    consumed = reader.consumed();
    return status;
  }
  // `at` throws when there is no such reply, which fails the test instead of reading past the
  // records.
  ControlReply reply(size_t i) const { return ControlReply::decode(sink.records.at(i).data()); }

  size_t consumed = 0;
};

TEST_F(CommandDispatchTest, StreamOnRepliesOnlyWhileCaptureRuns) {
  state.streamSampleRate = 44100;
  state.streamChannels = 2;
  state.streamBitsPerSample = 16;
  // Starts nonzero so that the 0 expected below can only come from stream-on clearing it, which
  // happens even when no reply is sent.
  state.framesToAdd = 5;

  run(system(kStreamOn));
  EXPECT_TRUE(sink.records.empty()) << "no reply while capture is stopped";
  EXPECT_EQ(state.streamEnabled, 1u);
  EXPECT_EQ(state.framesToAdd, 0u);

  state.captureRunning = 1;
  state.framesToDrop = 3;
  run(system(kStreamOn));
  ASSERT_EQ(sink.records.size(), 1u);
  ASSERT_EQ(sink.records[0].size(), kReplySize);
  EXPECT_EQ(reply(0).event, kStreamStarted);
  EXPECT_EQ(reply(0).sampleRate, 44100u);
  EXPECT_EQ(reply(0).channels, 2u);
  EXPECT_EQ(reply(0).bitsPerSample, 16u);
  EXPECT_EQ(state.framesToDrop, 0u);
}

TEST_F(CommandDispatchTest, StreamOffAlwaysRepliesWithTheFormatAsItStands) {
  run(system(kStreamOff));  // before any capture: zeros
  state.streamSampleRate = 48000;
  state.streamChannels = 1;
  state.streamBitsPerSample = 16;
  state.streamEnabled = 1;
  state.framesToAdd = 8;
  run(system(kStreamOff));
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(reply(0).event, kStreamStopped);
  EXPECT_EQ(reply(0).sampleRate, 0u);
  EXPECT_EQ(reply(0).channels, 0u);
  EXPECT_EQ(reply(0).bitsPerSample, 0u);
  EXPECT_EQ(reply(1).sampleRate, 48000u);
  EXPECT_EQ(reply(1).channels, 1u);
  EXPECT_EQ(state.streamEnabled, 0u);
  EXPECT_EQ(state.framesToAdd, 0u);
}

TEST_F(CommandDispatchTest, TuningCountersStepClearEachOtherAndStopAtTheCeiling) {
  struct Case {
    uint32_t loopback;
    // Both ceilings are whole multiples of their step (22000 / 8 and 11000 / 4 are both 2750), so
    // the loop below lands exactly on the ceiling without needing the cut.
    uint32_t step, ceiling;
  } cases[] = {{1, 8, 22000}, {0, 4, 11000}};
  for (const Case& c : cases) {
    state.useLoopback = c.loopback;
    state.framesToAdd = 0;
    state.framesToDrop = 0;
    run(system(kStreamAddFrames));
    run(system(kStreamAddFrames));
    EXPECT_EQ(state.framesToAdd, 2 * c.step);
    // One drop after two adds doesn't subtract: with loopback, framesToAdd goes from 16 to 0 and
    // framesToDrop from 0 to 8.
    run(system(kStreamDropFrames));
    EXPECT_EQ(state.framesToAdd, 0u);
    EXPECT_EQ(state.framesToDrop, c.step);

    state.framesToDrop = 0;
    for (uint32_t i = 0; i < c.ceiling / c.step; ++i) run(system(kStreamAddFrames));
    EXPECT_EQ(state.framesToAdd, c.ceiling);
    run(system(kStreamAddFrames));
    EXPECT_EQ(state.framesToAdd, c.ceiling) << "stays at the ceiling";
    // One below the ceiling, a full step would overshoot: 21999 + 8 is 22007, which must come out
    // as 22000.
    state.framesToAdd = c.ceiling - 1;
    run(system(kStreamAddFrames));
    EXPECT_EQ(state.framesToAdd, c.ceiling) << "a step past the ceiling is cut to it";
  }
  EXPECT_TRUE(sink.records.empty()) << "tuning never answers";
}

TEST_F(CommandDispatchTest, UnknownTypesAndCodesChangeNothing) {
  state.useLoopback = 1;
  ControlCommand unknownType;
  unknownType.type = 9;
  unknownType.args = {256, 0, 0, 0};
  // Nothing is reset between these four, so the checks after the loop cover them together.
  for (const ControlCommand& c : {unknownType, system(131), system(255), system(260)}) {
    EXPECT_EQ(run(c), ReadStatus::kOk);
  }
  EXPECT_TRUE(sink.records.empty());
  EXPECT_EQ(state.streamEnabled, 0u);
  EXPECT_EQ(state.framesToAdd, 0u);
  EXPECT_EQ(state.framesToDrop, 0u);
}

// Text bodies of any announced length keep the stream in step: exactly the announced bytes are
// taken off the connection, and the whole units of a body are placed.
TEST_F(CommandDispatchTest, TextBodiesAreReadWholeWhateverTheirLength) {
  struct Case {
    int16_t length;
    size_t sent;      // body bytes the client sends after the record
    size_t consumed;  // bytes the dispatch must take
    int placed;       // units placed on the clipboard, -1 for none
  } cases[] = {
      {0, 0, 0, -1},  // nothing follows, nothing read
      {6, 6, 6, 3},   // "a", LF, "b"
      {10240, 10240, 10240, 5120},
      {3, 3, 3, 1},  // odd: the last byte is dropped
      {10242, 10242, 10242, 5121},
      {32767, 32767, 32767, 16383},
      {-4, 0, 0, -1},  // negative: announces no body
  };
  for (const Case& c : cases) {
    clipboard.texts.clear();
    ControlCommand text;
    text.type = kText;
    // The length travels as an unsigned word: -4 becomes 65532 and must still be taken as
    // negative, not as a body of that many bytes.
    text.args[0] = static_cast<uint16_t>(c.length);
    std::vector<uint8_t> body(c.sent, 0x41);
    // With these extra bytes waiting, a dispatch that reads too far shows up as a larger
    // `consumed` rather than as a closed connection.
    body.resize(c.sent + kCommandSize, 0x7E);  // the next record follows directly
    EXPECT_EQ(run(text, body), ReadStatus::kOk) << c.length;
    EXPECT_EQ(consumed, c.consumed) << c.length;
    // The fake clipboard would record even an empty text, so an empty list means nothing was
    // placed at all.
    if (c.placed < 0) {
      EXPECT_TRUE(clipboard.texts.empty()) << c.length;
    } else {
      ASSERT_EQ(clipboard.texts.size(), 1u) << c.length;
      EXPECT_EQ(clipboard.texts[0].size(), static_cast<size_t>(c.placed)) << c.length;
    }
  }
}

// A device may send only what its rights allow: the rest is dropped whole (a text body read to
// its end, so the next record is found), stream-on is left unanswered, stream-off answered.
TEST_F(CommandDispatchTest, RecordsOutsideTheDevicesRightsAreDroppedWhole) {
  // With capture running, a missing reply to stream-on can only be due to the rights.
  state.captureRunning = 1;
  ControlCommand pointer;
  pointer.type = kPointer;
  pointer.args[0] = 5;
  ControlCommand key;
  key.type = kKey;
  key.args[0] = 0x41;
  ControlCommand text;
  text.type = kText;
  text.args[0] = 4;
  const std::vector<uint8_t> body{'a', 0, 'b', 0};

  const struct {
    const char* name;
    unsigned granted;
    bool input;
    bool power;
    bool sound;
  } cases[] = {
      {"listen only", DeviceRights::kListen, false, false, true},
      {"input only", DeviceRights::kInput, true, false, false},
      {"power only", DeviceRights::kPower, false, true, false},
      {"nothing", 0, false, false, false},
      {"everything", DeviceRights::kAll, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.events.clear();
    clipboard.texts.clear();
    sink.records.clear();
    state.streamEnabled = 0;
    // `calls()` returns a copy and the fake has no way to clear its list, so each case counts from
    // where the last one ended.
    const size_t powerCalls = power.calls().size();
    dispatch.limitTo(DeviceRights::only(c.granted));

    EXPECT_EQ(run(pointer), ReadStatus::kOk);
    EXPECT_EQ(run(key), ReadStatus::kOk);
    std::vector<uint8_t> then = body;
    then.resize(body.size() + kCommandSize, 0x7E);
    EXPECT_EQ(run(text, then), ReadStatus::kOk);
    EXPECT_EQ(consumed, body.size()) << "the body is read whether or not it is placed";
    EXPECT_EQ(run(system(kSuspend)), ReadStatus::kOk);
    EXPECT_EQ(!device.events.empty(), c.input);
    EXPECT_EQ(clipboard.texts.size(), c.input ? 1u : 0u);
    EXPECT_EQ(power.calls().size() - powerCalls, c.power ? 1u : 0u);

    run(system(kStreamOn));
    EXPECT_EQ(state.streamEnabled, c.sound ? 1u : 0u);
    run(system(kStreamOff));
    // With the listen right there are two replies, started and stopped; without it only the
    // stopped one, which is last either way.
    ASSERT_EQ(sink.records.size(), c.sound ? 2u : 1u) << "stream-off is always answered";
    EXPECT_EQ(reply(sink.records.size() - 1).event, kStreamStopped);
  }

  // The next connection's device may do everything until told otherwise.
  dispatch.limitTo(DeviceRights::only(DeviceRights::kListen));
  // The loop ended with all rights granted, so they are narrowed to listening first; otherwise the
  // pointer event below would prove nothing about the reset.
  dispatch.connectionEnded();
  device.events.clear();
  run(pointer);
  EXPECT_FALSE(device.events.empty());
}

// The reader refuses a read it can't fill, as with 40 bytes of an announced 100, and the dispatch
// must hand that kClosed on to its caller.
TEST_F(CommandDispatchTest, TextBodyCutShortEndsTheConnection) {
  ControlCommand text;
  text.type = kText;
  text.args[0] = 100;
  EXPECT_EQ(run(text, std::vector<uint8_t>(40, 1)), ReadStatus::kClosed);
  text.args[0] = 20000;
  EXPECT_EQ(run(text, std::vector<uint8_t>(15000, 1)), ReadStatus::kClosed);
}

}  // namespace
}  // namespace tw
