// How a new device is named in its prompt: the order of the names found, the makers' table (a
// sample of Debian's, in its own layout with CRLF lines), and the lookup off the caller's thread.
#include "access/device_naming.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/sockets.h"

namespace tw {
namespace {

const std::string kTable = TW_FIXTURES "/oui_sample.txt";

TEST(DeviceNaming, TheNameFoundFirstInTheOrder) {
  struct Case {
    FoundPeerNames found;
    const char* maker;
    const char* name;
  };
  const Case cases[] = {
      // The network's DNS first, then the device's own answer on the link, then its maker.
      {{"pixel-8.lan", "pixel-8.local"}, "Google, Inc.", "pixel-8.lan"},
      {{"", "pixel-8.local"}, "Google, Inc.", "pixel-8.local"},
      {{"", ""}, "Google, Inc.", "Device by Google, Inc."},
      {{"", ""}, "", ""},
      // A name as the resolvers give it: the final dot goes, and it stays on one line.
      {{"kitchen-tablet.home.", ""}, "", "kitchen-tablet.home"},
      {{"", "evil\nname.local"}, "", "evil name.local"},
      // Blanks are no name.
      {{"  ", " "}, "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceName(c.found, c.maker), c.name);
  }
}

TEST(DeviceNaming, MakersFromTheTable) {
  struct Case {
    const char* mac;
    const char* maker;
  };
  const Case cases[] = {
      {"00:03:93:12:34:56", "Apple, Inc."},
      {"F4:F5:D8:00:00:01", "Google, Inc."},  // either case
      {"1c:b7:2c:aa:bb:cc", "ASUSTek COMPUTER INC."},
      {"00:11:22:33:44:55", ""},  // not in the table
      // Locally administered (a phone's private address for this network): no maker.
      {"02:03:93:12:34:56", ""},
      {"f6:f5:d8:00:00:01", ""},
      {"", ""},
      {"0003931234", ""},
      {"zz:03:93:12:34:56", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(makerOf(c.mac, kTable), c.maker);
  }
  EXPECT_EQ(makerOf("00:03:93:12:34:56", TW_FIXTURES "/no-such-table.txt"), "")
      << "no table installed";
}

// Names that come only when the test lets them: a lookup that takes as long as it is made to.
class HeldPeerNames : public PeerNames {
 public:
  FoundPeerNames lookUp(uint32_t, std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> hold(lock_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_; });
    return found_;
  }
  void release(FoundPeerNames found) {
    std::lock_guard<std::mutex> hold(lock_);
    found_ = std::move(found);
    released_ = true;
    changed_.notify_all();
  }
  void awaitAsked() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return asked_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool asked_ = false, released_ = false;
  FoundPeerNames found_;
};

bool wakes(int handle, int ms) {
  SocketWait wait{handle};
  return waitReadable(&wait, 1, ms) == 1 && wait.ready;
}

// The caller is never held up: the maker stands while the host names are awaited, and the
// lookup's handle wakes the caller once they are in.
TEST(DeviceNaming, TheLookupRunsOffTheCallersThread) {
  auto names = std::make_shared<HeldPeerNames>();
  DeviceNaming naming(names, kTable);
  auto lookup = naming.start(0x0201A8C0, "00:03:93:12:34:56");
  names->awaitAsked();
  EXPECT_FALSE(lookup->done());
  EXPECT_EQ(lookup->name(), "Device by Apple, Inc.");
  EXPECT_FALSE(wakes(lookup->wakeHandle(), 0));
  names->release({"", "johns-iphone.local"});
  EXPECT_TRUE(wakes(lookup->wakeHandle(), 10000));
  EXPECT_TRUE(lookup->done());
  EXPECT_EQ(lookup->name(), "johns-iphone.local");
}

// The caller may let go of a lookup that has not ended: its thread ends by itself.
TEST(DeviceNaming, ALookupLeftBehindEndsByItself) {
  auto names = std::make_shared<HeldPeerNames>();
  {
    DeviceNaming naming(names, kTable);
    auto lookup = naming.start(0x0201A8C0, "");
    names->awaitAsked();
  }
  names->release({"late.lan", ""});
  // Nothing to see but that nothing breaks (the sanitizer builds watch the thread's end).
  SUCCEED();
}

}  // namespace
}  // namespace tw
