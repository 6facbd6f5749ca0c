// The watchdog on its sleeping timer: the timer wakes only at the ticks where the watchdog has
// work, and the client sees exactly what a callback every millisecond would have sent.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "helpers/fakes.h"
#include "platform/periodic_timer.h"
#include "stream/silence_watchdog.h"

namespace tw {
namespace {

constexpr int64_t kMs = 1'000'000;

// A stretch of milliseconds with the same client and the same capture output per millisecond.
struct Phase {
  uint32_t ms;
  uint32_t connected, enabled;
  int32_t producePerMs;
};

struct Case {
  const char* name;
  std::vector<Phase> phases;
  size_t silentFrames;
  int32_t capturedAtEnd;
};

// The cases of the watchdog's own tests, as schedules of what happens in each millisecond.
const Case kCases[] = {
    {"stall sends one per 250 ms", {{2250, 1, 1, 0}}, 9, 0},
    {"output in every window sends nothing", {{5000, 1, 1, 44}}, 0, 0},
    {"looks compare with the last look that saw change",
     {{100, 1, 1, 10}, {150, 1, 1, 0}, {250, 1, 1, 0}},
     1,
     1000},
    {"the clear makes the next idle look send", {{1000, 1, 1, 3}, {250, 1, 1, 0}}, 1, 0},
    {"nothing without a streaming client",
     {{3000, 0, 0, 5}, {3000, 1, 0, 5}, {3000, 0, 1, 5}, {750, 0, 0, 7}},
     0,
     750 * 7},
};

class World {
 public:
  explicit World(const Case& c) : case_(c) {}
  // Sets the state for tick `tick` (from 1) and adds its capture output, as the test of the
  // watchdog does before each call.
  void beforeTick(uint32_t tick) {
    uint32_t start = 0;
    for (const Phase& p : case_.phases) {
      if (tick <= start + p.ms) {
        state.clientConnected = p.connected;
        state.streamEnabled = p.enabled;
        state.capturedFrames += p.producePerMs;
        return;
      }
      start += p.ms;
    }
  }
  uint32_t totalMs() const {
    uint32_t total = 0;
    for (const Phase& p : case_.phases) total += p.ms;
    return total;
  }

  const Case& case_;
  ServerState state;
  test::RecordingSink sink;
  std::unique_ptr<StreamPacketizer> packetizer = std::make_unique<StreamPacketizer>(sink);
  SilenceWatchdog watchdog{state, *packetizer};
};

// Time that passes only when the timer sleeps; every millisecond slept through is one tick of the
// world.
class FakeClock : public TickClock {
 public:
  explicit FakeClock(World& world) : world_(world) {}
  int64_t nowNanos() override { return now_; }
  bool sleepUntil(int64_t deadline, std::unique_lock<std::mutex>&, std::condition_variable&,
                  const bool&) override {
    ++sleeps;
    while (now_ < deadline) {
      now_ += kMs;
      world_.beforeTick(static_cast<uint32_t>(now_ / kMs));
    }
    return true;
  }
  int sleeps = 0;

 private:
  World& world_;
  int64_t now_ = 0;
};

TEST(WatchdogTimer, TheSleepingTimerSendsWhatACallbackEveryMillisecondSends) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World everyMs(c);
    for (uint32_t tick = 1; tick <= everyMs.totalMs(); ++tick) {
      everyMs.beforeTick(tick);
      everyMs.watchdog.onTick();
    }

    World sleeping(c);
    FakeClock clock(sleeping);
    PeriodicTimer timer(&clock);
    while (sleeping.watchdog.ticks() < sleeping.totalMs())
      ASSERT_TRUE(timer.step(std::chrono::milliseconds(1), sleeping.watchdog));

    EXPECT_EQ(everyMs.sink.records.size(), c.silentFrames);
    EXPECT_EQ(sleeping.sink.records, everyMs.sink.records);
    EXPECT_EQ(everyMs.state.capturedFrames.load(), c.capturedAtEnd);
    EXPECT_EQ(sleeping.state.capturedFrames.load(), c.capturedAtEnd);
    EXPECT_EQ(sleeping.watchdog.ticks(), sleeping.totalMs());
    EXPECT_EQ(clock.sleeps, static_cast<int>(sleeping.totalMs() / 250)) << "one wake per look";
  }
}

TEST(WatchdogTimer, AdvancingIsTheSameAsCallingEveryTickAcrossTheWrap) {
  // Up to just before the count wraps, in one step, then across the wrap tick by tick and in
  // steps: the looks fall on the same counts, 0 among them.
  ServerState a, b;
  test::RecordingSink sinkA, sinkB;
  StreamPacketizer packetizerA(sinkA), packetizerB(sinkB);
  SilenceWatchdog byTick(a, packetizerA), byStep(b, packetizerB);
  const uint32_t nearWrap = 0xFFFFFFFFu - 300;
  byTick.advance(nearWrap);
  byStep.advance(nearWrap);
  for (ServerState* s : {&a, &b}) {
    s->clientConnected = 1;
    s->streamEnabled = 1;
  }
  EXPECT_EQ(byStep.ticksToNextWork(), 250 - nearWrap % 250);
  for (int i = 0; i < 1000; ++i) byTick.onTick();
  uint32_t done = 0;
  std::vector<uint32_t> stops;
  while (done < 1000) {
    uint32_t n = std::min(byStep.ticksToNextWork(), 1000 - done);
    byStep.advance(n);
    stops.push_back(byStep.ticks());
    done += n;
  }
  EXPECT_EQ(byStep.ticks(), byTick.ticks());
  EXPECT_EQ(sinkB.records.size(), sinkA.records.size());
  EXPECT_GE(sinkA.records.size(), 4u);
  EXPECT_NE(std::find(stops.begin(), stops.end(), 0u), stops.end()) << "a look at the wrap";
}

}  // namespace
}  // namespace tw
