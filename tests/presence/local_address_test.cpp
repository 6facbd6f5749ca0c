#include "presence/local_address.h"

#include <gtest/gtest.h>

#include "platform/headless/headless_dialog.h"
#include "presence_fakes.h"

namespace tw {
namespace {

using test::FakeHostNames;
using test::FakeSysfs;
using test::fixedInterfaces;
using test::ipv4;
using test::ScriptedChooser;

class LocalAddressTest : public ::testing::Test {
 protected:
  // A host with the given Ethernet interfaces (index order as listed).
  void setInterfaces(std::vector<std::pair<std::string, const char*>> interfaces) {
    std::vector<HostInterface> hosts;
    // Indexes rise in the order given, so table entries keep the order in which the test lists
    // them.
    unsigned index = 2;
    for (auto& [name, address] : interfaces) {
      sysfs.add(name, 1);
      // A null address becomes 0, which keeps the interface out of the table although it has a
      // sysfs folder.
      hosts.push_back({name, index++, address ? ipv4(address) : 0});
    }
    // Only constructed here. The fixture never calls build(), so filling the table is part of what
    // selectLocalAddress is tested for.
    table = std::make_unique<AdapterTable>(sysfs.root(), sysfs.root() + "/none",
                                           fixedInterfaces(hosts));
  }

  bool select(AdapterChooser& chooser) {
    testing::internal::CaptureStderr();
    bool ok = selectLocalAddress(state, dialog, *table, chooser, names);
    log = testing::internal::GetCapturedStderr();
    return ok;
  }

  // Declared before the table, so it is destroyed after it.
  FakeSysfs sysfs;
  std::unique_ptr<AdapterTable> table;
  ServerState state;
  HeadlessDialog dialog;
  FakeHostNames names;
  std::string log;
};

TEST_F(LocalAddressTest, OneAdapterWithAnAddressIsTakenWithoutTheChooser) {
  setInterfaces({{"eth0", "10.0.0.5"}, {"wlan0", nullptr}});
  ScriptedChooser chooser;
  ASSERT_TRUE(select(chooser));
  // wlan0 has no address and never becomes an entry, so there is nothing to choose between.
  EXPECT_EQ(chooser.runs, 0);
  EXPECT_EQ(state.selectedAdapter.load(), 0);
  EXPECT_EQ(state.localAddress.load(), ipv4("10.0.0.5"));
  EXPECT_STREQ(state.hostName.data(), "office-pc");
  // The name looked up must be the one just read and stored in the state.
  EXPECT_EQ(names.lookedUp, "office-pc");
  EXPECT_TRUE(dialog.messages().empty());
}

// Two adapters: what the user does at the chooser decides the address.
struct ChoiceCase {
  int pick;  // line the user selects; -1: closes the chooser without touching the list
  int expectedIndex;
  const char* expectedAddress;
};

class ChooserChoiceTest : public LocalAddressTest,
                          public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChooserChoiceTest, TheSelectionGivesTheAddress) {
  setInterfaces({{"eth0", "10.0.0.5"}, {"eth1", "192.168.7.9"}});
  ScriptedChooser chooser(GetParam().pick);
  ASSERT_TRUE(select(chooser));
  EXPECT_EQ(chooser.runs, 1);
  // These are the lines the user sees: the entry's description, then its address in brackets.
  EXPECT_EQ(chooser.shown,
            (std::vector<std::string>{"eth0 (IP: 10.0.0.5)", "eth1 (IP: 192.168.7.9)"}));
  EXPECT_EQ(state.selectedAdapter.load(), GetParam().expectedIndex);
  EXPECT_EQ(state.localAddress.load(), ipv4(GetParam().expectedAddress));
}

INSTANTIATE_TEST_SUITE_P(Choices, ChooserChoiceTest,
                         ::testing::Values(ChoiceCase{-1, 0, "10.0.0.5"},
                                           ChoiceCase{0, 0, "10.0.0.5"},
                                           ChoiceCase{1, 1, "192.168.7.9"},
                                           ChoiceCase{2, 0, "10.0.0.5"},  // no such line
                                           ChoiceCase{-7, 0, "10.0.0.5"}));

// The headless chooser: --adapter N, or the first line.
struct HeadlessCase {
  int requested;
  int expectedIndex;
  const char* expectedLog;
};

class HeadlessChooserTest : public LocalAddressTest,
                            public ::testing::WithParamInterface<HeadlessCase> {};

TEST_P(HeadlessChooserTest, TakesTheRequestedLineOrTheFirst) {
  setInterfaces({{"eth0", "10.0.0.5"}, {"eth1", "192.168.7.9"}, {"eth2", "172.16.0.1"}});
  HeadlessAdapterChooser chooser(GetParam().requested);
  ASSERT_TRUE(select(chooser));
  EXPECT_EQ(state.selectedAdapter.load(), GetParam().expectedIndex);
  EXPECT_EQ(state.localAddress.load(), table->entry(GetParam().expectedIndex).address);
  // Searched for as a part of the log, because building the table writes its own lines to the same
  // stream.
  EXPECT_NE(log.find(GetParam().expectedLog), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeadlessChooserTest,
    ::testing::Values(HeadlessCase{-1, 0, "Network adapter 0 of 3: eth0 (IP: 10.0.0.5)\n"},
                      HeadlessCase{0, 0, "Network adapter 0 of 3: eth0 (IP: 10.0.0.5)\n"},
                      HeadlessCase{2, 2, "Network adapter 2 of 3: eth2 (IP: 172.16.0.1)\n"},
                      HeadlessCase{3, 0,
                                   "No network adapter 3: there are 3; taking adapter 0\n"
                                   "Network adapter 0 of 3: eth0 (IP: 10.0.0.5)\n"}));

// Every way start-up stops at this step.
struct FailureCase {
  const char* what;
  bool nameReadable;
  bool nameResolves;
  bool anyAdapter;
  const char* expectedLog;      // "" : none
  const char* expectedMessage;  // "" : none
};

class LocalAddressFailureTest : public LocalAddressTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LocalAddressFailureTest, StopsWithItsReport) {
  const FailureCase& c = GetParam();
  // In each case one condition is broken and the others hold, so the failure can only come from
  // that step.
  names.nameReadable = c.nameReadable;
  names.nameResolves = c.nameResolves;
  if (c.anyAdapter) {
    setInterfaces({{"eth0", "10.0.0.5"}});
  } else {
    // The interface still exists here; it is the missing address that leaves no adapter to take.
    setInterfaces({{"eth0", nullptr}});
  }
  ScriptedChooser chooser;
  EXPECT_FALSE(select(chooser)) << c.what;
  EXPECT_EQ(state.localAddress.load(), 0u);
  // The chooser must not appear on any failing path, not even when the adapter itself would have
  // been fine.
  EXPECT_EQ(chooser.runs, 0);
  if (*c.expectedLog) {
    EXPECT_NE(log.find(c.expectedLog), std::string::npos) << log;
  }
  std::vector<std::string> messages = dialog.messages();
  if (*c.expectedMessage) {
    // Exactly one message is allowed. The two host name failures are reported on stderr only,
    // while the missing adapter is reported through the dialog.
    EXPECT_EQ(messages, std::vector<std::string>{c.expectedMessage});
  } else {
    EXPECT_TRUE(messages.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, LocalAddressFailureTest,
                         ::testing::Values(FailureCase{"no host name", false, true, true,
                                                       "Cannot get host name!\n", ""},
                                           FailureCase{"name does not resolve", true, false, true,
                                                       "Bad host lookup!\n", ""},
                                           FailureCase{"no adapter", true, true, false, "",
                                                       "Error: Cannot find local IP address!"}));

// Asks the real system, so the host needs a name of two or more characters and a resolvable
// "localhost".
TEST(SystemHostNamesTest, ReadsTheNameAndFindsItResolves) {
  SystemHostNames names;
  char name[80] = {};
  ASSERT_TRUE(names.hostName(name, sizeof(name)));
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_TRUE(names.resolves("localhost"));
  // Room for one character and the terminator, so a longer host name must be refused.
  char tiny[2] = {};
  EXPECT_FALSE(names.hostName(tiny, sizeof(tiny))) << "a name that does not fit is not cut";
}

}  // namespace
}  // namespace tw
