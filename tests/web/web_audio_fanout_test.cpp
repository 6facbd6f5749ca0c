/*
 * Drives the fan-out's ring, the listener queue and the sound message directly, with no socket.
 * Numbered bytes go in through takePcm() on the capture's side and come out through take(), so
 * loss or reordering shows up as a mismatch. take() appends to its vector, which is why tests
 * clear it between reads or let it grow on purpose.
 */
#include "web/web_audio_fanout.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw {
namespace {

std::vector<uint8_t> frames(uint32_t count, uint8_t first) {
  std::vector<uint8_t> out(count * 4);
  // The sum wraps at 256, so the pattern repeats every 64 frames; `first` tells one piece from
  // another.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(WebAudioFanout, HandsOverWhatWasCapturedInOrder) {
  WebAudioFanout fanout;
  auto a = frames(441, 0);
  auto b = frames(100, 7);
  fanout.takePcm(a.data(), 441);
  fanout.takePcm(b.data(), 100);
  std::vector<uint8_t> out;
  fanout.take(out);
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(out, expected);
  out.clear();
  fanout.take(out);
  EXPECT_TRUE(out.empty());
}

TEST(WebAudioFanout, AFullRingKeepsWhatItHasAndCountsTheRest) {
  WebAudioFanout fanout;
  const uint32_t piece = 4410;  // 100 ms
  auto pcm = frames(piece, 1);
  int taken = 0;
  for (int i = 0; i < 20; ++i) {
    fanout.takePcm(pcm.data(), piece);
    // Nothing is drained in this loop, so a piece counts only if no overrun came before it or with
    // it.
    if (fanout.overruns() == 0) ++taken;
  }
  EXPECT_GT(fanout.overruns(), 0u);
  std::vector<uint8_t> out;
  fanout.take(out);
  EXPECT_EQ(out.size(), static_cast<size_t>(taken) * piece * 4);
  // Room again once the door's thread has taken it, and the order runs on across the wrap.
  auto next = frames(piece, 9);
  fanout.takePcm(next.data(), piece);
  out.clear();
  fanout.take(out);
  EXPECT_EQ(out, next);
}

TEST(WebAudioFanout, TheTwoThreadsMeetOnlyInTheRing) {
  WebAudioFanout fanout;
  constexpr uint32_t kPieces = 2000;
  std::thread capture([&] {
    for (uint32_t i = 0; i < kPieces; ++i) {
      std::vector<uint8_t> pcm(441 * 4);
      for (size_t j = 0; j < pcm.size(); j += 4) {
        pcm[j] = static_cast<uint8_t>(i);
        pcm[j + 1] = static_cast<uint8_t>(i >> 8);
      }
      while (true) {
        // An overrun count that stays the same means this piece went in; otherwise the same piece
        // is tried again, so none is skipped.
        uint64_t before = fanout.overruns();
        fanout.takePcm(pcm.data(), 441);
        if (fanout.overruns() == before) break;
        std::this_thread::yield();
      }
    }
  });
  std::vector<uint8_t> all;
  while (all.size() < size_t{kPieces} * 441 * 4) fanout.take(all);
  capture.join();
  for (uint32_t i = 0; i < kPieces; ++i) {
    const size_t at = size_t{i} * 441 * 4;
    // Piece 1999 is 0x07CF, so its first two bytes are CF and 07.
    ASSERT_EQ(all[at] | (all[at + 1] << 8), static_cast<int>(i & 0xFFFF));
  }
}

TEST(ListenerQueue, ALateListenerLosesItsOldestAudio) {
  ListenerQueue queue(1000);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(queue.push({i}, 200), 0u);
  // Five messages of 200 fill the 1000 exactly; the sixth pushes out {0}. The size counted is the
  // one passed in, not the vector's.
  EXPECT_EQ(queue.push({5}, 200), 1u);
  EXPECT_EQ(queue.audioBytes(), 1000u);
  EXPECT_EQ(queue.pop(), std::vector<uint8_t>{1});
  // One message larger than the bound is still kept whole.
  ListenerQueue small(100);
  EXPECT_EQ(small.push({1}, 500), 0u);
  EXPECT_FALSE(small.empty());
}

TEST(SoundMessage, IsTheSequenceThenThePcm) {
  const uint8_t pcm[] = {1, 2, 3, 4};
  EXPECT_EQ(soundMessage(0x01020304, pcm, 4), (std::vector<uint8_t>{4, 3, 2, 1, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tw
