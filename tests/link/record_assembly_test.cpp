// Record assembly without a socket: how a connection's bytes become records, and how the
// connection's end is told apart.

#include "link/record_assembly.h"

#include <gtest/gtest.h>

#include "helpers/dispatch_rig.h"
#include "helpers/fakes.h"

namespace tw {
namespace {

// Byte streams run through serveNextRecord and the dispatch rig, and each case checks both the
// final status and how many records were served before it. recordBytes and operator+ build the
// streams, and serveAll drives the loop.
std::vector<uint8_t> recordBytes(uint16_t type, uint16_t arg0) {
  ControlCommand c;
  c.type = type;
  c.args[0] = arg0;
  std::vector<uint8_t> bytes(kCommandSize);
  c.encode(bytes.data());
  return bytes;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RecordAssemblyTest : public ::testing::Test, protected test::DispatchRig<> {
 protected:
  // Serves records until the connection ends; returns how it ended.
  ReadStatus serveAll(std::vector<uint8_t> bytes) {
    test::MemoryReader reader(std::move(bytes));
    ReadStatus status;
    while ((status = serveNextRecord(reader, dispatch)) == ReadStatus::kOk) ++served;
    return status;
  }

  // Counts the calls that returned kOk, so the one that ends the loop is left out. serveAll only
  // adds to it; the caller sets it back to zero.
  int served = 0;
};

TEST_F(RecordAssemblyTest, HowTheConnectionEndsDecidesTheStatus) {
  const auto off = recordBytes(kSystem, kStreamOff);
  // Seven bytes of a record end as kClosed, just like an end between records. A body cut short, 6
  // of 8 bytes, gives kFailed, and its record is not counted.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ReadStatus end;
    int served;
  } cases[] = {
      {"between records", off + off, ReadStatus::kClosed, 2},
      {"inside a record", off + std::vector<uint8_t>(off.begin(), off.begin() + 7),
       ReadStatus::kClosed, 1},
      {"inside a text body", off + recordBytes(kText, 8) + std::vector<uint8_t>(6, 'a'),
       ReadStatus::kFailed, 1},
      {"after a whole text body", recordBytes(kText, 4) + std::vector<uint8_t>(4, 'a') + off,
       ReadStatus::kClosed, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    sink.records.clear();
    EXPECT_EQ(serveAll(c.bytes), c.end);
    EXPECT_EQ(served, c.served);
  }
}

}  // namespace
}  // namespace tw
