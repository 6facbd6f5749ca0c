/*
 * Drives the watchdog by hand, one onTick per simulated millisecond, and counts the silent frames
 * that reach a recording sink. Test and watchdog share the state: the test sets the client flags
 * and adds to capturedFrames before a tick, and the watchdog compares that count every 250 ticks
 * and clears it every 1000. Silence goes out when a look finds the count unchanged while a client
 * is connected and streaming.
 */
#include "stream/silence_watchdog.h"

#include <gtest/gtest.h>

#include <memory>

#include "helpers/fakes.h"

namespace tw {
namespace {

class WatchdogTest : public ::testing::Test {
 protected:
  // Runs `ticks` timer callbacks; `produce` adds captured sample frames before each.
  void tick(uint32_t ticks, int32_t produce = 0) {
    for (uint32_t i = 0; i < ticks; ++i) {
      state.capturedFrames += produce;
      watchdog.onTick();
    }
  }
  size_t silentFrames() const { return sink.records.size(); }

  // The order of these members matters: the packetizer is built on the sink, and the watchdog's
  // initialiser dereferences the packetizer.
  ServerState state;
  test::RecordingSink sink;
  std::unique_ptr<StreamPacketizer> packetizer = std::make_unique<StreamPacketizer>(sink);
  SilenceWatchdog watchdog{state, *packetizer};
};

TEST_F(WatchdogTest, SilentFrameEvery250TicksWhileStreamingAndNothingCaptured) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  tick(249);
  EXPECT_EQ(silentFrames(), 0u);
  tick(1);
  EXPECT_EQ(silentFrames(), 1u);
  tick(2000);
  EXPECT_EQ(silentFrames(), 9u) << "one per 250 ticks, however long the stall";
  EXPECT_EQ(getU32(sink.records[0].data() + 8), 0u);
  EXPECT_EQ(packetizer->nextSequence(), 0u);
}

TEST_F(WatchdogTest, NothingWhileCaptureDelivers) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  tick(5000, 44);  // 44 sample frames a millisecond
  EXPECT_EQ(silentFrames(), 0u);
}

TEST_F(WatchdogTest, LooksCompareWithTheLastLookThatSawChange) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  // The count stands at 100 * 10 = 1000 at tick 250, changed from 0, and is still 1000 at tick
  // 500.
  tick(100, 10);  // output within the first window only
  tick(150);
  EXPECT_EQ(silentFrames(), 0u) << "first look sees change";
  tick(250);
  EXPECT_EQ(silentFrames(), 1u) << "second look sees none";
}

TEST_F(WatchdogTest, OnceASecondClearMakesTheNextIdleLookSendSilence) {
  state.clientConnected = 1;
  state.streamEnabled = 1;
  tick(1000, 3);
  EXPECT_EQ(silentFrames(), 0u);
  EXPECT_EQ(state.capturedFrames, 0) << "cleared at tick 1000";
  tick(250);
  EXPECT_EQ(silentFrames(), 1u) << "0 == 0 after the clear: silence at the next look";
}

TEST_F(WatchdogTest, NothingWithoutAStreamingClient) {
  struct Case {
    uint32_t connected, enabled;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}};
  for (const Case& c : cases) {
    state.clientConnected = c.connected;
    state.streamEnabled = c.enabled;
    tick(3000);
  }
  EXPECT_EQ(silentFrames(), 0u);
  state.capturedFrames = 7;
  // The loop ran 3 * 3000 ticks, so this ends on tick 10000, a multiple of 1000, where the clear
  // falls.
  tick(1000);
  EXPECT_EQ(state.capturedFrames, 0) << "the clear runs without a client too";
}

}  // namespace
}  // namespace tw
