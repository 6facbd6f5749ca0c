/*
 * Checks how captured sample frames are cut into audio frames of 256 sample frames, 1024 payload
 * bytes, behind a header with a sequence number. Each hand-over goes through append into a staging
 * area; full frames go to the recording sink at once and the rest waits for the next call. Every
 * sample frame carries its own number, so the payloads show loss, repeats and wrong order. The
 * sequence number runs on through reset and silent frames, and starts again only with initialise.
 */
#include "stream/stream_packetizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "helpers/fakes.h"

namespace tw {
namespace {

// Sample frames numbered from `first`, each 4 bytes holding its own number, so any frame that
// lands in the wrong place or twice is visible.
std::vector<uint8_t> numberedFrames(uint32_t first, int32_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 4);
  for (int32_t i = 0; i < count; ++i)
    putU32(bytes.data() + 4 * i, first + static_cast<uint32_t>(i));
  return bytes;
}

// The frame numbers carried by a sent AudioFrame's payload.
std::vector<uint32_t> payloadNumbers(const std::vector<uint8_t>& frame) {
  std::vector<uint32_t> numbers;
  for (size_t off = kFrameHeaderSize; off < frame.size(); off += 4)
    numbers.push_back(getU32(&frame[off]));
  return numbers;
}

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class PacketizerTest : public ::testing::Test {
 protected:
  void append(uint32_t first, int32_t count, int32_t adjust = 0) {
    // This buffer is gone when the helper returns, so bytes that wait must have been copied by the
    // packetizer for a later frame to come out right.
    auto bytes = numberedFrames(first, count);
    packetizer->append(bytes.data(), count, adjust);
  }
  // The sequence number sits at byte 8 of the header. at() throws if that record was never sent,
  // instead of reading past the list.
  uint32_t sequence(size_t i) const { return getU32(sink.records.at(i).data() + 8); }

  test::RecordingSink sink;
  std::unique_ptr<StreamPacketizer> packetizer = std::make_unique<StreamPacketizer>(sink);
};

TEST_F(PacketizerTest, PartialFramesWaitForTheNextHandOver) {
  append(0, 100);
  append(100, 100);
  EXPECT_TRUE(sink.records.empty());
  append(200, 100);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].size(), kFrameSize);
  EXPECT_EQ(payloadNumbers(sink.records[0]), range(0, 256));
  // 300 - 256 = 44 sample frames of 4 bytes wait.
  EXPECT_EQ(packetizer->pending(), 176);

  uint8_t header[kFrameHeaderSize];
  encodeFrameHeader(header, 0);
  EXPECT_TRUE(std::equal(header, header + kFrameHeaderSize, sink.records[0].begin()));
}

TEST_F(PacketizerTest, AdjustRepeatsOrLeavesOutTheLastSampleFrame) {
  append(0, 256, +1);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(payloadNumbers(sink.records[0]), range(0, 256));
  EXPECT_EQ(packetizer->pending(), 4);  // a copy of frame 255 waits
  // The waiting copy and these 255 make exactly 256, so the copy must lead the second frame.
  append(1000, 255);
  ASSERT_EQ(sink.records.size(), 2u);
  auto second = payloadNumbers(sink.records[1]);
  EXPECT_EQ(second.front(), 255u);
  EXPECT_EQ(std::vector<uint32_t>(second.begin() + 1, second.end()), range(1000, 255));

  packetizer->reset();
  // 257 - 1 = 256 sample frames fill one frame exactly. With nothing left waiting, both positions
  // are back at 0.
  append(0, 257, -1);
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(payloadNumbers(sink.records[2]), range(0, 256));
  EXPECT_EQ(packetizer->pending(), 0);
  EXPECT_EQ(packetizer->readPos(), 0u);
  EXPECT_EQ(packetizer->writePos(), 0u);

  append(0, 1, -1);  // a one-frame hand-over shrunk to nothing
  EXPECT_EQ(packetizer->pending(), 0);
  EXPECT_EQ(sink.records.size(), 3u);
}

TEST_F(PacketizerTest, LargeHandOverSendsConsecutiveFrames) {
  append(0, 1000);
  ASSERT_EQ(sink.records.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sequence(i), i);
    EXPECT_EQ(payloadNumbers(sink.records[i]), range(256 * i, 256));
  }
  // 1000 - 3 * 256 = 232 sample frames, or 928 bytes, are too few for a fourth frame.
  EXPECT_EQ(packetizer->pending(), 928);
}

TEST_F(PacketizerTest, PendingBytesMoveToTheFrontAtTheEndOfTheStagingArea) {
  // 32767 sample frames fill the staging area to 4 bytes short of its end: 127 frames go out
  // and the last 255 sample frames (1020 bytes) wait right at the end.
  append(0, 32767);
  ASSERT_EQ(sink.records.size(), 127u);
  ASSERT_EQ(packetizer->pending(), 1020);
  ASSERT_EQ(packetizer->writePos(), StreamPacketizer::kStagingBytes - 4);

  // 8 more bytes do not fit behind them: the 1020 bytes move to the front first.
  append(32767, 2);
  ASSERT_EQ(sink.records.size(), 128u);
  // The frame joins the 255 moved sample frames, 32512 to 32766, with the first new one, 32767.
  // Number 32768 is left waiting.
  EXPECT_EQ(payloadNumbers(sink.records.back()), range(32767 - 255, 256));
  EXPECT_EQ(sequence(127), 127u);
  EXPECT_EQ(packetizer->pending(), 4);
  // After the move the data ends at 1020 + 8 = 1028, and the frame just sent took the first 1024
  // bytes.
  EXPECT_EQ(packetizer->readPos(), 1024u);
  EXPECT_EQ(packetizer->writePos(), 1028u);
}

TEST_F(PacketizerTest, HandOverLargerThanTheStagingAreaArrivesWhole) {
  append(0, 100);
  // The staging area holds 32768 sample frames, so this is 3 * 32768 + 77 = 98381, more than three
  // times what fits at once.
  const int32_t huge = StreamPacketizer::kStagingBytes / 4 * 3 + 77;
  append(100, huge, +1);
  std::vector<uint32_t> received;
  for (const auto& frame : sink.records) {
    auto numbers = payloadNumbers(frame);
    received.insert(received.end(), numbers.begin(), numbers.end());
  }
  // 100 + 98381 and one repeated sample frame make 98482: 384 frames go out and 178 sample frames
  // wait. The highest number is total - 2, because the last one occurs twice.
  const uint32_t total = 100 + static_cast<uint32_t>(huge) + 1;
  ASSERT_EQ(received.size() + static_cast<uint32_t>(packetizer->pending()) / 4, total);
  for (uint32_t i = 0; i < received.size(); ++i)
    ASSERT_EQ(received[i], std::min(i, total - 2)) << i;
  for (uint32_t i = 0; i < sink.records.size(); ++i) EXPECT_EQ(sequence(i), i);
}

TEST_F(PacketizerTest, ResetDropsWaitingBytesButSequenceRunsOn) {
  append(0, 256 + 125);  // one frame out, 500 bytes waiting
  ASSERT_EQ(packetizer->pending(), 500);
  packetizer->reset();
  append(5000, 256);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sequence(1), 1u);
  EXPECT_EQ(payloadNumbers(sink.records[1]), range(5000, 256));

  packetizer->initialise();  // start-up: the counter starts at 0 again
  append(0, 256);
  // This is the third record sent, yet it carries 0, which only initialise brings about; the reset
  // above let the second record carry 1.
  EXPECT_EQ(sequence(2), 0u);
}

TEST_F(PacketizerTest, SilentFrameIsZerosWithSequenceZeroAndLeavesTheCounter) {
  append(0, 512);
  packetizer->sendSilentFrame();
  append(512, 256);
  ASSERT_EQ(sink.records.size(), 4u);
  const auto& silent = sink.records[2];
  ASSERT_EQ(silent.size(), kFrameSize);
  uint8_t header[kFrameHeaderSize];
  encodeFrameHeader(header, 0);
  EXPECT_TRUE(std::equal(header, header + kFrameHeaderSize, silent.begin()));
  EXPECT_TRUE(std::all_of(silent.begin() + kFrameHeaderSize, silent.end(),
                          [](uint8_t b) { return b == 0; }));
  // The fourth record carries 2, since the silent frame between used no number.
  EXPECT_EQ(sequence(3), 2u);
}

TEST_F(PacketizerTest, EmptyHandOverIsIgnored) {
  uint8_t frame[4] = {1, 2, 3, 4};
  packetizer->append(frame, 0, 0);
  // The adjust of +1 must not turn a negative count into data, as there is no last sample frame to
  // repeat.
  packetizer->append(frame, -5, 1);
  // A count without data is ignored as well, so the null pointer is not read.
  packetizer->append(nullptr, 3, 0);
  EXPECT_EQ(packetizer->pending(), 0);
  EXPECT_TRUE(sink.records.empty());
}

}  // namespace
}  // namespace tw
