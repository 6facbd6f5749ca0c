// libFuzzer target over the whole command stream: arbitrary bytes, cut at arbitrary points, go
// through the real record assembly and dispatch, against fakes of the platform layer (no socket,
// no desktop). Besides the sanitizers, an independent reading of the same bytes checks that the
// server stays in step: the records it carries out, the replies it sends and the platform calls
// it makes are exactly those of the records and bodies that arrived whole.
//
// Input: byte 0 holds flags (bit 0: loopback mode, bit 1: capture running, bit 2: the connection
// ends with a reset rather than a close); the low 4 bits of byte 1 count the piece sizes that
// follow; then the bytes the client sends. The connection hands them over in pieces of those
// sizes, in turn; a piece of size 0 ends the connection there.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/server_state.h"
#include "helpers/dispatch_rig.h"
#include "link/command_dispatch.h"
#include "link/record_assembly.h"
#include "link/system_actions.h"
#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {
namespace {

#define FUZZ_CHECK(condition)       \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

// Serves the client's bytes in the pieces the input asks for, as recv() would.
class PieceReader : public ConnectionReader {
 public:
  PieceReader(const uint8_t* bytes, size_t size, const uint8_t* pieces, size_t pieceCount,
              ReadStatus end)
      : bytes_(bytes), size_(size), pieces_(pieces), pieceCount_(pieceCount), end_(end) {}

  ReadStatus readExact(uint8_t* buffer, size_t length) override {
    size_t have = 0;
    while (have < length) {
      if (ended_ || offset_ == size_) return endConnection();
      if (pieceLeft_ == 0) {
        pieceLeft_ = pieceCount_ == 0 ? size_ : pieces_[nextPiece_++ % pieceCount_];
        if (pieceLeft_ == 0) return endConnection();
      }
      size_t n = length - have;
      if (n > pieceLeft_) n = pieceLeft_;
      if (n > size_ - offset_) n = size_ - offset_;
      std::memcpy(buffer + have, bytes_ + offset_, n);
      have += n;
      offset_ += n;
      pieceLeft_ -= n;
    }
    return ReadStatus::kOk;
  }

  size_t delivered() const { return offset_; }

 private:
  ReadStatus endConnection() {
    ended_ = true;
    return end_;
  }

  const uint8_t* bytes_;
  size_t size_;
  const uint8_t* pieces_;
  size_t pieceCount_;
  ReadStatus end_;
  size_t offset_ = 0;
  size_t pieceLeft_ = 0;
  size_t nextPiece_ = 0;
  bool ended_ = false;
};

// Checks every reply as it leaves.
class CheckingSink : public RecordSink {
 public:
  void sendRecord(const void* data, size_t length) override {
    FUZZ_CHECK(length == kReplySize);
    const auto* bytes = static_cast<const uint8_t*>(data);
    FUZZ_CHECK(getU32(bytes) == kReplyMarker);
    const uint32_t event = ControlReply::decode(bytes).event;
    FUZZ_CHECK(event == kStreamStarted || event == kStreamStopped);
    ++replies;
  }
  size_t replies = 0;
};

using DispatchRig = test::DispatchRig<CheckingSink>;

// What the server must have done with `size` delivered bytes: the records (and text bodies)
// that arrived whole, read independently of the server's code.
struct Expected {
  size_t records = 0, replies = 0, launches = 0, powerCalls = 0;
  bool cutInsideBody = false;
};

Expected expect(const uint8_t* bytes, size_t size, bool captureRunning) {
  Expected e;
  size_t at = 0;
  bool sawPlayer = false;
  bool sawCenter = false;
  while (size - at >= kCommandSize) {
    const uint16_t type = getU16(bytes + at + 2);
    const uint16_t arg0 = getU16(bytes + at + 4);
    at += kCommandSize;
    if (type == kText) {
      const auto length = static_cast<int16_t>(arg0);
      if (length > 0) {
        if (size - at < static_cast<size_t>(length)) {
          e.cutInsideBody = true;
          return e;
        }
        at += static_cast<size_t>(length);
      }
    }
    ++e.records;
    if (type != kSystem) continue;
    if (arg0 == kStreamOff || (arg0 == kStreamOn && captureRunning)) ++e.replies;
    // A program is started at most once in 2 s: within one run, once for each of the two.
    if (arg0 == kLaunchMediaPlayer && !sawPlayer) {
      sawPlayer = true;
      ++e.launches;
    }
    if (arg0 == kLaunchMediaCenter && !sawCenter) {
      sawCenter = true;
      ++e.launches;
    }
    if (arg0 == kShutDown || arg0 == kSuspend || arg0 == kHibernate) ++e.powerCalls;
  }
  return e;
}

}  // namespace
}  // namespace tw

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t pieceCount = data[1] & 0x0F;
  if (size < 2 + pieceCount) return 0;
  const uint8_t* pieces = data + 2;
  const uint8_t* stream = pieces + pieceCount;
  const size_t streamSize = size - 2 - pieceCount;
  const ReadStatus end = (flags & 4) != 0 ? ReadStatus::kFailed : ReadStatus::kClosed;

  auto rig = std::make_unique<DispatchRig>();
  ServerState& state = rig->state;
  state.useLoopback = flags & 1;
  state.captureRunning = (flags >> 1) & 1;
  state.streamSampleRate = 44100;
  state.streamChannels = 2;
  state.streamBitsPerSample = 16;
  std::strcpy(state.mediaPlayerPath.data(), "player.desktop");
  std::strcpy(state.mediaCenterPath.data(), "center.desktop");
  PieceReader reader(stream, streamSize, pieces, pieceCount, end);

  const uint32_t ceiling =
      state.useLoopback ? CommandDispatch::kLoopbackCeiling : CommandDispatch::kDeviceCeiling;
  size_t served = 0;
  ReadStatus status;
  while ((status = serveNextRecord(reader, rig->dispatch)) == ReadStatus::kOk) {
    ++served;
    FUZZ_CHECK(state.framesToAdd == 0 || state.framesToDrop == 0);
    FUZZ_CHECK(state.framesToAdd <= ceiling && state.framesToDrop <= ceiling);
    FUZZ_CHECK(state.streamEnabled <= 1);
  }

  const Expected e = expect(stream, reader.delivered(), state.captureRunning == 1);
  FUZZ_CHECK(served == e.records);
  FUZZ_CHECK(rig->sink.replies == e.replies);
  FUZZ_CHECK(rig->launcher.launches().size() == e.launches);
  FUZZ_CHECK(rig->power.calls().size() == e.powerCalls);
  // A connection cut inside a text body is a failed read whichever way it ended.
  FUZZ_CHECK(status == (e.cutInsideBody ? ReadStatus::kFailed : end));
  return 0;
}
