// A client's records while it waits to be allowed: the check of its first bytes, records
// dropped whole (text bodies too) however the bytes arrive, the last stream switch kept, and the
// connection picked up mid-record once it is allowed.

#include "link/held_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/fakes.h"

namespace tw {
namespace {

// Hand-built byte streams go into HeldRecords, and the tests check what it keeps of them. record()
// encodes a command with just its type and first argument set, and operator+ strings such records
// and text bodies into one stream. The request-line check is tried alone; after that one long
// stream is fed in pieces of several sizes, and last a Continuation, built from the held state and
// a reader, hands out the bytes that follow.
std::vector<uint8_t> record(uint16_t type, uint16_t a0) {
  ControlCommand c;
  c.type = type;
  c.args[0] = a0;
  std::vector<uint8_t> bytes(kCommandSize);
  c.encode(bytes.data());
  return bytes;
}

// The left side is taken by value, so a chain of + grows a copy and the named vectors can be used
// again.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The four bytes up to the end of the first record's type decide; the rest names what it is.
TEST(FirstBytesTest, OnlyARecordTypeOneToFourBeginsAClient) {
  struct Case {
    std::string bytes;
    FirstBytes expected;
    const char* name;  // for foreign bytes
  };
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const Case cases[] = {
      {"GET / HTTP/1.1", FirstBytes::kForeign, "HTTP request"},
      {"POST /x HTTP", FirstBytes::kForeign, "HTTP request"},
      {"OPTIONS * HT", FirstBytes::kForeign, "HTTP request"},
      {"PRI * HTTP/2", FirstBytes::kForeign, "HTTP request"},
      {"POST", FirstBytes::kForeign, "HTTP request"},
      {hello, FirstBytes::kForeign, "TLS handshake"},
      {hello.substr(0, 4), FirstBytes::kForeign, "TLS handshake"},
      {"SSH-", FirstBytes::kForeign, "SSH banner"},
      {"SSH-2.0-x\r\n", FirstBytes::kForeign, "SSH banner"},
      // A STUN binding request: type 0x0001, then its length.
      {std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8), FirstBytes::kForeign,
       "Unknown protocol"},
      {"get / HTTP/1", FirstBytes::kForeign, "Unknown protocol"},
      {std::string("\x00\x00\x00\x00", 4), FirstBytes::kForeign, "Unknown protocol"},
      {std::string("\x00\x00\x05\x00", 4), FirstBytes::kForeign, "Unknown protocol"},
      {std::string("\xff\xff\x01\x01", 4), FirstBytes::kForeign, "Unknown protocol"},
      {"GE", FirstBytes::kNeedMore, nullptr},
      {"SSH", FirstBytes::kNeedMore, nullptr},
      {std::string("\x00\x00\x01", 3), FirstBytes::kNeedMore, nullptr},
      {std::string("\x00\x00\x01\x00", 4), FirstBytes::kRecord, nullptr},
      {std::string("\xab\xcd\x04\x00\x00\x01", 6), FirstBytes::kRecord, nullptr},
      {std::string("GE\x02\x00", 4), FirstBytes::kRecord, nullptr},
      {std::string("\x01\x00\x03\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12), FirstBytes::kRecord,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(checkFirstBytes(bytes, c.bytes.size()), c.expected);
    if (c.name != nullptr) {
      EXPECT_STREQ(foreignProtocolName(bytes, c.bytes.size()), c.name);
    }
    // Fed in single bytes, the held records decide at the same byte.
    HeldRecords held;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      held.feed(bytes + i, 1);
      EXPECT_EQ(held.firstBytes(), i + 1 < kFirstBytesNeeded ? FirstBytes::kNeedMore : c.expected);
    }
    if (c.name != nullptr) {
      EXPECT_STREQ(held.foreignProtocol(), c.name);
    }
  }
}

TEST(HeldRecordsTest, DropsEverythingButTheLastStreamSwitchInAnySplit) {
  std::vector<uint8_t> text = record(kText, 6) + std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0};
  std::vector<uint8_t> stream = record(kPointer, 3) + record(kSystem, kStreamOn) + text +
                                record(kKey, 65) + record(kSystem, kStreamOff) +
                                record(kSystem, kShutDown) + record(kSystem, kLaunchMediaPlayer) +
                                record(kText, 0xFFFF) + record(kSystem, kStreamAddFrames);
  for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, stream.size()}) {
    SCOPED_TRACE(piece);
    HeldRecords held;
    for (size_t at = 0; at < stream.size(); at += piece)
      held.feed(stream.data() + at, std::min(piece, stream.size() - at));
    EXPECT_EQ(held.firstBytes(), FirstBytes::kRecord);
    ASSERT_TRUE(held.streamSwitch().has_value());
    EXPECT_EQ(held.streamSwitch()->unsignedArg(0), kStreamOff);
    EXPECT_EQ(held.dropped(), 7u);
  }
}

TEST(HeldRecordsTest, TheConnectionGoesOnMidRecordOnceAllowed) {
  std::vector<uint8_t> off = record(kSystem, kStreamOff);
  std::vector<uint8_t> key = record(kKey, 65);
  // Held: a text record whose body is half there, then the record after it split.
  std::vector<uint8_t> text = record(kText, 4) + std::vector<uint8_t>{'x', 0};
  // Two of the four body bytes are already held, so the first two here finish the body and the key
  // record starts right after them.
  std::vector<uint8_t> rest = std::vector<uint8_t>{'y', 0} + key;

  HeldRecords held;
  held.feed(text.data(), text.size());
  test::MemoryReader reader(rest + off);
  HeldRecords::Continuation next(held, reader);
  uint8_t bytes[kCommandSize];
  ASSERT_EQ(next.readExact(bytes, sizeof(bytes)), ReadStatus::kOk);
  EXPECT_EQ(ControlCommand::decode(bytes).type, kKey) << "the rest of the body is skipped";

  HeldRecords split;
  // The first five bytes are held and the others come from the reader, so one read has to join
  // both; the next finds nothing left.
  split.feed(off.data(), 5);
  test::MemoryReader after(std::vector<uint8_t>(off.begin() + 5, off.end()));
  HeldRecords::Continuation resumed(split, after);
  ASSERT_EQ(resumed.readExact(bytes, sizeof(bytes)), ReadStatus::kOk);
  EXPECT_EQ(ControlCommand::decode(bytes).unsignedArg(0), kStreamOff);
  EXPECT_EQ(resumed.readExact(bytes, sizeof(bytes)), ReadStatus::kClosed);
}

}  // namespace
}  // namespace tw
