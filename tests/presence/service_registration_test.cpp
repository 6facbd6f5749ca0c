/*
 * Checks how a service registration is turned into a call to the DNS-SD library. The helpers are
 * tested first: buildTxtRecord packs the TXT values and defaultForDot maps a lone dot to an empty
 * string. The remaining tests go through RegistrationTest::run, which passes text arguments to
 * ServiceRegistration and captures its output, while FakeDnsService records the arguments the
 * library would receive. A test therefore compares three things: the trace on stdout, the log on
 * stderr and the recorded call.
 */
#include "presence/service_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presence_fakes.h"

namespace tw {
namespace {

using test::FakeDnsService;

struct TxtCase {
  const char* what;
  std::vector<std::string> values;
  int expectedLength;  // -1: refused
  // Only the first bytes of the record are compared, so long records need just their length byte
  // and one character here.
  std::vector<uint8_t> expectedHead;
};

class TxtRecordTest : public ::testing::TestWithParam<TxtCase> {};

TEST_P(TxtRecordTest, OneLengthByteThenTheCharacters) {
  const TxtCase& c = GetParam();
  std::vector<const char*> values;
  for (const std::string& v : c.values) values.push_back(v.c_str());
  std::array<uint8_t, kTxtBufferSize> txt;
  // A nonzero fill shows whether the function clears the buffer itself: every byte after the
  // record must be 0, and after a refusal the whole buffer must be.
  txt.fill(0xEE);
  testing::internal::CaptureStderr();
  int length = buildTxtRecord(static_cast<int>(values.size()), values.data(), txt);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(length, c.expectedLength) << c.what;
  EXPECT_TRUE(std::equal(c.expectedHead.begin(), c.expectedHead.end(), txt.begin())) << c.what;
  size_t used = length < 0 ? 0 : static_cast<size_t>(length);
  for (size_t i = used; i < txt.size(); ++i) ASSERT_EQ(txt[i], 0) << c.what << " byte " << i;
  EXPECT_EQ(length < 0, !log.empty()) << c.what << ": a refusal, and only a refusal, is logged";
}

std::vector<std::string> repeat(size_t count, size_t length) {
  return std::vector<std::string>(count, std::string(length, 'v'));
}

// Each value costs one byte more than its length, so 8 values of 255 take 8 * 256 = 2048 bytes.
// The tests are named by index because the descriptions contain spaces, which test names may not
// have.
INSTANTIATE_TEST_SUITE_P(
    Records, TxtRecordTest,
    ::testing::Values(
        TxtCase{"no values", {}, 0, {}},
        TxtCase{"3 and 5 characters",
                {"abc", "hello"},
                10,
                {3, 'a', 'b', 'c', 5, 'h', 'e', 'l', 'l', 'o'}},
        TxtCase{"key=value", {"txtvers=1"}, 10, {9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1'}},
        TxtCase{"an empty value", {"", "a"}, 3, {0, 1, 'a'}},
        TxtCase{"255 characters", repeat(1, 255), 256, {255, 'v'}},
        TxtCase{"256 characters", repeat(1, 256), -1, {}},
        TxtCase{"a long value after a short one", {"ok", std::string(300, 'x')}, -1, {}},
        TxtCase{"exactly 2048 bytes", repeat(8, 255), 2048, {255, 'v'}},
        TxtCase{"2049 bytes",
                [] {
                  auto v = repeat(8, 255);
                  // Even an empty value needs its length byte, which takes the full record from
                  // 2048 to 2049 bytes.
                  v.push_back("");
                  return v;
                }(),
                -1,
                {}},
        TxtCase{"far over 2048 bytes", repeat(20, 200), -1, {}}),
    [](const ::testing::TestParamInfo<TxtCase>& param) { return std::to_string(param.index); });

struct DotCase {
  const char* text;
  const char* expected;
};

class DotRuleTest : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotRuleTest, OnlyALoneDotMeansTheDefault) {
  EXPECT_STREQ(defaultForDot(GetParam().text), GetParam().expected);
}

// The empty text gives the same result as the dot only because it is passed through unchanged; a
// dot next to other characters stays.
INSTANTIATE_TEST_SUITE_P(Texts, DotRuleTest,
                         ::testing::Values(DotCase{".", ""}, DotCase{"", ""},
                                           DotCase{".local", ".local"}, DotCase{"..", ".."},
                                           DotCase{"local.", "local."},
                                           DotCase{"example.org", "example.org"}));

class RegistrationTest : public ::testing::Test {
 protected:
  // Returns the trace and leaves the stderr text in `log`. `service` and `ref` belong to the
  // fixture, so they can be examined after the temporary ServiceRegistration is gone.
  std::string run(const char* name, const char* type, const char* domain, const char* host,
                  const char* port, std::vector<const char*> txt = {}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ServiceRegistration(service).registerService(ref, name, type, domain, host, port,
                                                 static_cast<int>(txt.size()), txt.data());
    log = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }
  FakeDnsService service;
  DnsServiceRef ref;
  std::string log;
};

TEST_F(RegistrationTest, StartUpCall) {
  std::string trace = run("Tidewhisper", "_afpovertcp._tcp", ".", nullptr, "17769");
  EXPECT_EQ(trace, "Registering Service Tidewhisper._afpovertcp._tcp port 17769 \n");
  ASSERT_EQ(service.calls.size(), 1u);
  const FakeDnsService::Call& call = service.calls[0];
  EXPECT_EQ(call.name, "Tidewhisper");
  EXPECT_EQ(call.type, "_afpovertcp._tcp");
  EXPECT_EQ(call.domain, "") << "the default domain";
  EXPECT_FALSE(call.hasHost);
  // Reading the port byte by byte in memory order makes the check independent of the host's own
  // byte order.
  const auto* port = reinterpret_cast<const uint8_t*>(&call.port);
  EXPECT_EQ(port[0], 0x45) << "17769 = 0x4569, high byte first";
  EXPECT_EQ(port[1], 0x69);
  EXPECT_TRUE(call.txt.empty());
  EXPECT_NE(ref, nullptr) << "the registration is kept";
  EXPECT_TRUE(log.empty());
}

TEST_F(RegistrationTest, DomainHostAndTxtInTheTrace) {
  std::string trace = run(".", "_http._tcp", ".local", "box.local", "8080", {"abc", "hello"});
  // The dot given as name becomes empty, and the domain follows the type with no separator added.
  // The literal is split after \x03 because the a, b and c that follow would otherwise be read as
  // further hex digits.
  EXPECT_EQ(trace,
            "Registering Service ._http._tcp.local host box.local port 8080 \x03"
            "abc\x05hello\n");
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].name, "");
  EXPECT_EQ(service.calls[0].domain, ".local");
  EXPECT_TRUE(service.calls[0].hasHost);
  EXPECT_EQ(service.calls[0].host, "box.local");
  EXPECT_EQ(service.calls[0].txt,
            (std::vector<uint8_t>{3, 'a', 'b', 'c', 5, 'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(RegistrationTest, EmptyHostIsLeftOutOfTheTrace) {
  std::string trace = run("A", "_x._tcp", "", "", "1");
  EXPECT_EQ(trace, "Registering Service A._x._tcp port 1 \n");
}

// The eight values fill the record to its 2048-byte limit. The trace must end exactly with the
// record: cutting it short or reading beyond it would change the text.
TEST_F(RegistrationTest, FullTxtRecordIsTracedWithinItsBuffer) {
  std::vector<std::string> values(8, std::string(255, 'q'));
  std::vector<const char*> pointers;
  for (const std::string& v : values) pointers.push_back(v.c_str());
  std::string trace = run("A", "_x._tcp", ".", nullptr, "1", pointers);
  std::string record;
  for (int i = 0; i < 8; ++i) record += "\xFF" + std::string(255, 'q');
  EXPECT_EQ(trace, "Registering Service A._x._tcp port 1 " + record + "\n");
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].txt.size(), 2048u);
}

struct PortCase {
  const char* text;
  uint16_t hostOrder;
};

// RegistrationTest is already a gtest Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PortTextTest : public RegistrationTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTextTest, DecimalTextToNetworkOrder) {
  run("A", "_x._tcp", ".", nullptr, GetParam().text);
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(networkToHost16(service.calls[0].port), GetParam().hostOrder);
}

// Leading spaces and a plus sign are accepted, and reading stops at the first character that is no
// digit. Larger numbers keep their low 16 bits, so 65537 becomes 1. Text without a number still
// registers, with port 0.
INSTANTIATE_TEST_SUITE_P(Ports, PortTextTest,
                         ::testing::Values(PortCase{"17769", 17769}, PortCase{"  80", 80},
                                           PortCase{"+443", 443}, PortCase{"5353abc", 5353},
                                           PortCase{"65536", 0}, PortCase{"65537", 1},
                                           PortCase{"x", 0}));

// The TXT record is built before anything is traced or registered, so a refusal leaves no trace
// line and no call. Values are counted from 0 in the message: "ok" is 0 and the long one is 1.
TEST_F(RegistrationTest, RefusedTxtRegistersNothing) {
  std::string tooLong(256, 'z');
  std::string trace = run("A", "_x._tcp", ".", nullptr, "1", {"ok", tooLong.c_str()});
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(log, "TXT value 1 is 256 bytes long, more than 255; service not registered\n");
}

TEST_F(RegistrationTest, RefusalByTheServiceIsNotReported) {
  // The fake fills `ref` only when the result is 0, so any other value leaves it null. The trace
  // is still printed and nothing is logged; the null `ref` is the sign of the failure.
  service.result = -65537;
  std::string trace = run("Tidewhisper", "_afpovertcp._tcp", ".", nullptr, "17769");
  EXPECT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(trace.empty());
}

}  // namespace
}  // namespace tw
