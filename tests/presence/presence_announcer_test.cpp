#include "presence/presence_announcer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "presence_fakes.h"

namespace tw {
namespace {

using test::ipv4;
using test::Receiver;

struct LocationCase {
  const char* address;
  const char* expected;
};

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, DottedOctetsFromTheLowestByteThenThePort) {
  std::array<char, 22> text{};
  size_t length = formatLocation(ipv4(GetParam().address), 17769, text);
  EXPECT_STREQ(text.data(), GetParam().expected);
  EXPECT_EQ(length, std::strlen(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Addresses, LocationTest,
                         ::testing::Values(LocationCase{"10.0.0.5", "10.0.0.5:17769"},
                                           LocationCase{"255.255.255.254", "255.255.255.254:17769"},
                                           LocationCase{"192.168.1.20", "192.168.1.20:17769"},
                                           LocationCase{"0.0.0.1", "0.0.0.1:17769"},
                                           LocationCase{"1.2.3.4", "1.2.3.4:17769"}));

// 15 characters of address, the colon and 5 digits of port make 21; with the terminating zero they
// fill the 22-byte array exactly.
TEST(LocationTest, LongestAddressTakesTwentyOneCharacters) {
  std::array<char, 22> text{};
  EXPECT_EQ(formatLocation(ipv4("255.255.255.254"), 17769, text), 21u);
}

TEST(NotifyTextTest, ByteForByte) {
  std::array<char, kNotifyTextSize> text{};
  size_t length = 0;
  ASSERT_TRUE(buildNotifyText("OFFICE-PC", "192.168.1.20:17769", text, length));
  const std::string expected =
      "NOTIFY * HTTP / 1.1\r\n"
      "HOST: OFFICE-PC\r\n"
      "CACHE-CONTROL: max-age=3600\r\n"
      "NT: urn:dial-multiscreen-org:service:dial:1\r\n"
      "NTS: ssdp:alive\r\n"
      "USN: larkspurmill:Tidewhisper\r\n"
      "LOCATION: 192.168.1.20:17769\r\n";
  EXPECT_EQ(std::string(text.data(), length), expected);
  // 163 characters are fixed text, 9 are OFFICE-PC and 18 are the location, 190 in all; the
  // terminating zero is not counted.
  EXPECT_EQ(length, 163u + 9u + 18u);
  EXPECT_EQ(text[length], '\0');
}

// The text holds 255 characters: 163 + H + L must stay within them.
struct FitCase {
  size_t hostLength;
  const char* location;
  bool fits;
};

class NotifyFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(NotifyFitTest, LongNamesAreRefusedNeverCut) {
  std::string host(GetParam().hostLength, 'h');
  std::array<char, kNotifyTextSize> text{};
  // Starts at a value no case expects, so a refusal passes only if the function itself sets the
  // length to 0.
  size_t length = 99;
  bool fits = buildNotifyText(host.c_str(), GetParam().location, text, length);
  EXPECT_EQ(fits, GetParam().fits);
  if (fits) {
    EXPECT_EQ(length, 163 + host.size() + std::strlen(GetParam().location));
  } else {
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(text[0], '\0');
  }
}

// Host name and location share 255 - 163 = 92 characters. 71 + 21 and 79 + 13 use them all and
// fit; 72 + 21 = 93 and 79 + 17 = 96 do not.
INSTANTIATE_TEST_SUITE_P(Lengths, NotifyFitTest,
                         ::testing::Values(FitCase{64, "255.255.255.254:17769", true},
                                           FitCase{71, "255.255.255.254:17769", true},
                                           FitCase{72, "255.255.255.254:17769", false},
                                           FitCase{79, "1.2.3.4:17769", true},
                                           FitCase{79, "10.20.30.40:17769", false},
                                           FitCase{0, "1.2.3.4:17769", true}));

class AnnouncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(state.hostName.data(), "office-pc");
    // The announcer binds its socket to this address, so it must be one the test machine has.
    state.localAddress = ipv4("127.0.0.1");
  }
  ServerState state;
  Receiver receiver;
};

TEST_F(AnnouncerTest, OneDatagramPerTickWhileAnnouncing) {
  PresenceAnnouncer announcer(state, receiver.address());
  for (int i = 0; i < 3; ++i) announcer.onTimer();
  EXPECT_TRUE(receiver.drain().empty()) << "nothing before start";

  ASSERT_TRUE(announcer.start());
  EXPECT_EQ(state.announcing.load(), 1u) << "start sets the flag; the first tick sends";
  const std::string expected =
      "NOTIFY * HTTP / 1.1\r\nHOST: office-pc\r\nCACHE-CONTROL: max-age=3600\r\n"
      "NT: urn:dial-multiscreen-org:service:dial:1\r\nNTS: ssdp:alive\r\n"
      "USN: larkspurmill:Tidewhisper\r\nLOCATION: 127.0.0.1:17769\r\n";
  EXPECT_EQ(std::string(announcer.notifyText(), announcer.notifyLength()), expected);

  // announcing per tick, and the datagrams each tick sends.
  struct Step {
    uint32_t announcing;
    int ticks;
    size_t datagrams;
  };
  // The flag is turned off and on again without a second start(), so the socket and the text must
  // survive the silent ticks.
  for (const Step& step : {Step{1, 3, 3}, Step{0, 4, 0}, Step{1, 1, 1}, Step{0, 1, 0}}) {
    state.announcing = step.announcing;
    for (int i = 0; i < step.ticks; ++i) announcer.onTimer();
    Ipv4Endpoint from;
    // Draining after each step keeps the counts apart; a datagram left behind would be counted in
    // the next step.
    std::vector<std::string> got = receiver.drain(&from);
    ASSERT_EQ(got.size(), step.datagrams) << "announcing=" << step.announcing;
    for (const std::string& datagram : got) EXPECT_EQ(datagram, expected);
    if (!got.empty()) {
      EXPECT_EQ(from.address, ipv4("127.0.0.1")) << "bound to the address";
    }
  }
}

TEST_F(AnnouncerTest, HostNameTooLongIsRefusedAndNothingIsSent) {
  std::memset(state.hostName.data(), 'n', 75);
  // The memset has overwritten the old name's terminator, so the new end must be set by hand. 75 +
  // 21 = 96 characters is over the 92 available.
  state.hostName[75] = '\0';
  state.localAddress = ipv4("255.255.255.254");
  PresenceAnnouncer announcer(state, receiver.address());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(announcer.start());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "SSDP host name too long for the announcement: " + std::string(75, 'n') + "\n");
  // The flag is raised by hand so that the silence comes from the refused start and not from a
  // flag that is 0.
  state.announcing = 1;
  announcer.onTimer();
  EXPECT_TRUE(receiver.drain().empty());
}

// Lowering the limit to 64 keeps the dup loop short, and the child process keeps the exhausted
// descriptors away from the other tests. Exit code 0 means that start() returned false and that
// the tick after it did no harm.
TEST_F(AnnouncerTest, NoSocketStopsTheStart) {
  // In a child process whose descriptors are all taken, the socket cannot be made.
  EXPECT_EXIT(
      {
        PresenceAnnouncer announcer(state, receiver.address());
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(0) >= 0) {
        }
        bool started = announcer.start();
        announcer.onTimer();
        ::_exit(started ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "SSDP create socket error!");
  // The child inherited the receiver's address, so anything it had sent would be waiting here in
  // the parent.
  EXPECT_TRUE(receiver.drain().empty());
}

}  // namespace
}  // namespace tw
