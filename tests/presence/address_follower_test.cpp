#include "presence/address_follower.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "presence_fakes.h"

namespace tw {
namespace {

using test::ipv4;

// The announcement follows the host's addresses as they come and go. Loopback addresses stand
// for the adapters' (every 127.x.y.z can be bound), and the interface list is the test's.
class AddressFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysfs.add("eth0", 1);
    sysfs.add("wlan0", 1, "wireless");
    sysfs.add("tun0", 65534);
    std::strcpy(state.hostName.data(), "office-pc");
  }

  // Starts as the start-up sequence does with `hosts`, the first qualifying adapter chosen.
  void startWith(std::vector<HostInterface> list) {
    hosts = std::move(list);
    table.build();
    ASSERT_GT(table.count(), 0);
    state.localAddress = table.entry(0).address;
    ASSERT_TRUE(announcer.start());
    follower.settled(table);
  }

  // What one tick announces: the LOCATION line of each datagram sent.
  std::vector<std::string> tick() {
    follower.check();
    announcer.onTimer();
    std::vector<std::string> locations;
    for (const std::string& datagram : receiver.drain()) {
      size_t at = datagram.find("LOCATION: ");
      locations.push_back(datagram.substr(at + 10, datagram.find('\r', at) - at - 10));
    }
    return locations;
  }

  test::FakeSysfs sysfs;
  test::Receiver receiver;
  ServerState state;
  std::vector<HostInterface> hosts;
  InterfaceLister lister = [this](std::vector<HostInterface>& out) {
    out = hosts;
    return true;
  };
  AdapterTable table{sysfs.root(), sysfs.root(), lister};
  PresenceAnnouncer announcer{state, receiver.address()};
  AddressFollower follower{state, announcer, sysfs.root(), sysfs.root(), lister};
};

TEST_F(AddressFollowerTest, TheAnnouncedAddressFollowsTheHost) {
  startWith({{"eth0", 2, ipv4("127.0.0.2")}, {"wlan0", 3, ipv4("127.0.0.3")}});
  using Lines = std::vector<std::string>;
  EXPECT_EQ(tick(), Lines{"127.0.0.2:17769"});

  const struct {
    const char* what;
    std::vector<HostInterface> hosts;
    std::string expected;  // empty: nothing announced
    uint32_t localAddress;
  } steps[] = {
      {"a second address elsewhere changes nothing",
       {{"eth0", 2, ipv4("127.0.0.2")}, {"wlan0", 3, ipv4("127.0.0.9")}},
       "127.0.0.2:17769",
       ipv4("127.0.0.2")},
      {"renewed lease: the same adapter with a new address",
       {{"eth0", 2, ipv4("127.0.0.4")}, {"wlan0", 3, ipv4("127.0.0.3")}},
       "127.0.0.4:17769",
       ipv4("127.0.0.4")},
      {"the adapter loses its address: the first that qualifies",
       {{"eth0", 2, 0}, {"wlan0", 3, ipv4("127.0.0.3")}, {"tun0", 1, ipv4("127.0.0.7")}},
       "127.0.0.3:17769",
       ipv4("127.0.0.3")},
      {"nothing qualifies: silence", {{"tun0", 1, ipv4("127.0.0.7")}}, "", 0},
      {"still nothing", {}, "", 0},
      {"the first adapter comes back",
       {{"eth0", 2, ipv4("127.0.0.5")}, {"wlan0", 3, ipv4("127.0.0.3")}},
       "127.0.0.3:17769",
       ipv4("127.0.0.3")},
  };
  for (const auto& step : steps) {
    hosts = step.hosts;
    Lines expected = step.expected.empty() ? Lines{} : Lines{step.expected};
    EXPECT_EQ(tick(), expected) << step.what;
    EXPECT_EQ(tick(), expected) << step.what << ", next tick";
    EXPECT_EQ(state.localAddress.load(), step.localAddress) << step.what;
  }
  // The "first adapter comes back" step kept wlan0: it was the announced one and still is.

  // While a client is connected nothing is announced, whatever the addresses do; the control
  // server's flag is left alone.
  state.announcing = 0;
  hosts = {{"wlan0", 3, ipv4("127.0.0.6")}};
  EXPECT_EQ(tick(), Lines{});
  EXPECT_EQ(state.announcing.load(), 0u);
  state.announcing = 1;
  EXPECT_EQ(tick(), Lines{"127.0.0.6:17769"});
}

}  // namespace
}  // namespace tw
