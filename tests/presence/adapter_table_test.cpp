/*
 * Adapter tables are built from an interface list and a fake sysfs folder, then read back. A test
 * writes the interface folders, hands the table a lister, calls build(), and only then looks at
 * count() and entry(). To be kept, an interface needs a nonzero address and either sysfs type 1 or
 * a wireless marker. Kept entries are ordered by interface index, limited to kMaxEntries and
 * described by name plus model where one is found. Since build() logs its entries to stderr,
 * several tests capture that stream. The last test asks the real host instead.
 */
#include "presence/adapter_table.h"

#include <gtest/gtest.h>

#include "presence_fakes.h"

namespace tw {
namespace {

using test::FakeSysfs;
using test::fixedInterfaces;
using test::ipv4;

// One interface at a time: which kinds count as adapters.
struct KindCase {
  const char* what;
  int type;              // sysfs `type`; 0: no sysfs folder at all
  const char* wireless;  // "", "wireless" or "phy80211"
  const char* address;   // first IPv4 address; nullptr: none
  bool expectEntry;
};

class AdapterKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(AdapterKindTest, QualifiesByTypeWirelessAndAddress) {
  const KindCase& c = GetParam();
  FakeSysfs sysfs;
  // With type 0 the interface is still in the list but has no sysfs folder, and must be left out
  // although it has an address.
  if (c.type != 0) sysfs.add("if0", c.type, c.wireless);
  // The udev path names a folder the test does not create, so the description expected below is
  // the bare interface name.
  AdapterTable table(sysfs.root(), sysfs.root() + "/no-udev",
                     fixedInterfaces({{"if0", 2, c.address ? ipv4(c.address) : 0}}));
  table.build();
  // Has to be an ASSERT: entry(0) is read next and means nothing when the count is wrong.
  ASSERT_EQ(table.count(), c.expectEntry ? 1 : 0) << c.what;
  if (c.expectEntry) {
    EXPECT_STREQ(table.entry(0).description.data(), "if0");
    EXPECT_STREQ(table.entry(0).addressText.data(), c.address);
    EXPECT_EQ(table.entry(0).address, ipv4(c.address));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AdapterKindTest,
    ::testing::Values(
        KindCase{"wired Ethernet", 1, "", "10.0.0.5", true},
        KindCase{"Ethernet-type wireless", 1, "wireless", "192.168.1.20", true},
        KindCase{"wireless with phy80211 only", 1, "phy80211", "192.168.1.21", true},
        KindCase{"wireless of a non-Ethernet type", 803, "phy80211", "192.168.2.1", true},
        KindCase{"wireless extensions, non-Ethernet type", 801, "wireless", "192.168.2.2", true},
        KindCase{"loopback", 772, "", "127.0.0.1", false},
        KindCase{"tun tunnel", 65534, "", "10.8.0.1", false},
        KindCase{"PPP", 512, "", "10.64.0.1", false},
        KindCase{"IP-in-IP tunnel", 768, "", "10.65.0.1", false},
        KindCase{"Ethernet without an address", 1, "", nullptr, false},
        KindCase{"wireless without an address", 1, "wireless", nullptr, false},
        KindCase{"Ethernet with 0.0.0.0", 1, "", "0.0.0.0", false},
        KindCase{"gone from sysfs", 0, "", "10.0.0.9", false},
        KindCase{"highest address text", 1, "", "255.255.255.254", true}),
    [](const ::testing::TestParamInfo<KindCase>& param) { return std::to_string(param.index); });

TEST(AdapterTableTest, EntriesFollowTheInterfaceIndexWhateverTheListOrder) {
  FakeSysfs sysfs;
  for (const char* name : {"lo", "tun0", "eth1", "eth0", "wlan0"})
    sysfs.add(name,
              std::string(name) == "lo"     ? 772
              : std::string(name) == "tun0" ? 65534
                                            : 1,
              std::string(name) == "wlan0" ? "wireless" : "");
  // By index the list reads lo 1, tun0 2, eth0 3, eth1 4, wlan0 7. The types drop lo and tun0, the
  // missing address drops eth1, so eth0 and wlan0 remain as entries 0 and 1.
  AdapterTable table(sysfs.root(), sysfs.root() + "/no-udev",
                     fixedInterfaces({{"wlan0", 7, ipv4("192.168.1.20")},
                                      {"eth1", 4, 0},
                                      {"lo", 1, ipv4("127.0.0.1")},
                                      {"eth0", 3, ipv4("10.0.0.5")},
                                      {"tun0", 2, ipv4("10.8.0.1")}}));
  testing::internal::CaptureStderr();
  table.build();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(table.count(), 2);
  EXPECT_STREQ(table.entry(0).description.data(), "eth0");
  EXPECT_STREQ(table.entry(0).addressText.data(), "10.0.0.5");
  EXPECT_STREQ(table.entry(1).description.data(), "wlan0");
  EXPECT_STREQ(table.entry(1).addressText.data(), "192.168.1.20");
  // One line for each kept entry, in table order; the interfaces that were dropped leave no trace
  // in the log.
  EXPECT_EQ(log, "[eth0] [10.0.0.5] \n[wlan0] [192.168.1.20] \n");
}

TEST(AdapterTableTest, AddressIsTheTextInNetworkByteOrder) {
  FakeSysfs sysfs;
  sysfs.add("eth0", 1);
  AdapterTable table(sysfs.root(), sysfs.root(), fixedInterfaces({{"eth0", 2, ipv4("10.0.0.5")}}));
  table.build();
  ASSERT_EQ(table.count(), 1);
  // Looks at the raw bytes in memory, so the check holds whatever the byte order of the host.
  const auto* octets = reinterpret_cast<const uint8_t*>(&table.entry(0).address);
  EXPECT_EQ(octets[0], 10);  // the first octet is the lowest-addressed byte
  EXPECT_EQ(octets[3], 5);
}

TEST(AdapterTableTest, AFailedQueryLeavesTheTableEmpty) {
  FakeSysfs sysfs;
  sysfs.add("eth0", 1);
  // eth0 would qualify, so an empty table shows that the lister's failure decides and not the
  // contents of its list.
  AdapterTable table(sysfs.root(), sysfs.root(),
                     fixedInterfaces({{"eth0", 2, ipv4("10.0.0.5")}}, /*ok=*/false));
  table.build();
  EXPECT_EQ(table.count(), 0);
}

TEST(AdapterTableTest, BuildStartsAfresh) {
  FakeSysfs sysfs;
  sysfs.add("eth0", 1);
  bool ok = true;
  // Captures ok by reference, so the same table can see a query succeed and later fail. The list
  // is filled in both cases.
  AdapterTable table(sysfs.root(), sysfs.root(), [&ok](std::vector<HostInterface>& out) {
    out = {{"eth0", 2, ipv4("10.0.0.5")}};
    return ok;
  });
  table.build();
  // The second build must replace the entry, not append to it, so the count stays 1.
  table.build();
  EXPECT_EQ(table.count(), 1);
  ok = false;
  // A failed build also drops what the last good one found; stale addresses do not survive it.
  table.build();
  EXPECT_EQ(table.count(), 0);
}

TEST(AdapterTableTest, HoldsTheFirstSixteenAdapters) {
  FakeSysfs sysfs;
  std::vector<HostInterface> hosts;
  for (unsigned i = 0; i < 20; ++i) {
    std::string name = "veth" + std::to_string(i);
    sysfs.add(name, 1);
    // Indexes run backwards, from 100 for veth0 to 81 for veth19, so index order is the reverse of
    // list order.
    hosts.push_back({name, 100 - i, ipv4(("10.1.0." + std::to_string(i + 1)).c_str())});
  }
  AdapterTable table(sysfs.root(), sysfs.root(), fixedInterfaces(hosts));
  testing::internal::CaptureStderr();
  table.build();
  testing::internal::GetCapturedStderr();
  // The limit applies after sorting: indexes 81 to 96 are kept, veth19 down to veth4, and veth3 to
  // veth0 fall away. Cutting the list first would have kept veth0.
  ASSERT_EQ(table.count(), AdapterTable::kMaxEntries);
  EXPECT_STREQ(table.entry(0).description.data(), "veth19");  // lowest index
  EXPECT_STREQ(table.entry(15).description.data(), "veth4");
}

// Where the description's model comes from.
TEST(AdapterTableTest, DescriptionNamesTheModelWhereKnown) {
  FakeSysfs sysfs;
  sysfs.add("enp3s0", 1);
  sysfs.add("enx001122", 1);
  // The trailing newline, usual in sysfs files, must not reach the description.
  sysfs.write("enx001122/device/product", "USB 10/100 LAN\n");
  sysfs.add("eth9", 1);
  // The file name is "n" plus the interface index, here 2 for enp3s0. The lines before the model
  // must be passed over.
  sysfs.write("udev/n2",
              "I:123\nE:ID_NET_NAME_PATH=enp3s0\nE:ID_MODEL_FROM_DATABASE=RTL8111/8168 "
              "PCI Express Gigabit Ethernet controller\n");
  AdapterTable table(sysfs.root(), sysfs.root() + "/udev",
                     fixedInterfaces({{"enp3s0", 2, ipv4("10.0.0.2")},
                                      {"enx001122", 3, ipv4("10.0.0.3")},
                                      {"eth9", 4, ipv4("10.0.0.4")}}));
  testing::internal::CaptureStderr();
  table.build();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(table.count(), 3);
  EXPECT_STREQ(table.entry(0).description.data(),
               "enp3s0 - RTL8111/8168 PCI Express Gigabit Ethernet controller");
  EXPECT_STREQ(table.entry(1).description.data(), "enx001122 - USB 10/100 LAN");
  // With neither a udev record nor a product file the name stands alone, without the " - "
  // separator.
  EXPECT_STREQ(table.entry(2).description.data(), "eth9");
}

TEST(AdapterTableTest, LongDescriptionIsCutToFitWithoutSplittingACharacter) {
  FakeSysfs sysfs;
  sysfs.add("eth0", 1);
  sysfs.add("eth1", 1);
  // "eth0 - " is 7 bytes; 120 ASCII bytes take it to 127, the field's limit.
  sysfs.write("udev/n2", "E:ID_MODEL_FROM_DATABASE=" + std::string(200, 'x') + "\n");
  // 119 ASCII bytes then two-byte characters: the cut falls inside one and must step back.
  sysfs.write("udev/n3",
              "E:ID_MODEL_FROM_DATABASE=" + std::string(119, 'y') + "\xC3\xA9\xC3\xA9\n");
  AdapterTable table(
      sysfs.root(), sysfs.root() + "/udev",
      fixedInterfaces({{"eth0", 2, ipv4("10.0.0.2")}, {"eth1", 3, ipv4("10.0.0.3")}}));
  testing::internal::CaptureStderr();
  table.build();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(table.count(), 2);
  EXPECT_EQ(std::string(table.entry(0).description.data()), "eth0 - " + std::string(120, 'x'));
  // 7 + 119 is 126 bytes. The first byte of the next character would still fit as the 127th but
  // its second would not, so the whole character is dropped.
  EXPECT_EQ(std::string(table.entry(1).description.data()), "eth1 - " + std::string(119, 'y'));
}

TEST(AdapterTableTest, HostListingHasLoopbackWithItsFirstAddress) {
  std::vector<HostInterface> hosts;
  ASSERT_TRUE(listHostInterfaces(hosts));
  // Without this flag, a listing that lacks "lo" would pass the loop unnoticed.
  bool found = false;
  for (const HostInterface& host : hosts) {
    EXPECT_GT(host.index, 0u) << host.name;
    if (host.name == "lo") {
      found = true;
      EXPECT_EQ(host.firstAddress, ipv4("127.0.0.1"));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tw
