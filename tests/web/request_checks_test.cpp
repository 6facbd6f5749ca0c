/*
 * Checks the tests a web request has to pass: the Host header, the Origin, the source address, the
 * requested path and the rate of attempts. Host and source are judged against one made-up host
 * identity, whose interfaces give both its own addresses and the networks around them. Origin is
 * judged against the request's Host header, and a path against a fixed list of page files. The
 * limiter is given its times by the caller, so no test has to wait.
 */
#include "web/request_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace tw {
namespace {

// The result is in network byte order, as in_addr holds it.
uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

HostIdentity identity() {
  HostIdentity id;
  id.names = {"localhost", "studio", "studio.local"};
  id.interfaces = {{ip("127.0.0.1"), 8}, {ip("192.168.1.20"), 24}, {ip("10.77.0.1"), 16}};
  id.port = 17770;
  return id;
}

TEST(HostHeader, NamesOneOfThisHostsNamesOrAddresses) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20:17770", true},
      {"192.168.1.20", true},
      {"STUDIO.local:17770", true},
      {"studio", true},
      {"localhost:17770", true},
      {"127.0.0.1:17770", true},
      {"127.1.2.3", true},
      {"[::1]:17770", true},
      {"10.77.0.1:17770", true},
      {"192.168.1.21:17770", false},
      {"192.168.1.20:80", false},
      {"rebound.example", false},
      {"rebound.example:17770", false},
      {"studio.example", false},
      {"", false},
      {"192.168.1.20:", false},
      {"[::1", false},
      {"[fe80::1]:17770", false},
      {"studio:17770:17770", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostHeaderAllowed(c.host, identity()), c.allowed) << c.host;
}

TEST(Origin, IsOurOwnOriginOnly) {
  EXPECT_TRUE(originAllowed("http://192.168.1.20:17770", "192.168.1.20:17770"));
  EXPECT_TRUE(originAllowed("http://Studio.local:17770", "studio.local:17770"));
  EXPECT_FALSE(originAllowed("http://rebound.example:17770", "192.168.1.20:17770"));
  EXPECT_FALSE(originAllowed("https://192.168.1.20:17770", "192.168.1.20:17770"));
  // A missing port is not filled in, so this origin differs from the Host that has one.
  EXPECT_FALSE(originAllowed("http://192.168.1.20", "192.168.1.20:17770"));
  EXPECT_FALSE(originAllowed("null", "192.168.1.20:17770"));
  EXPECT_FALSE(originAllowed("", "192.168.1.20:17770"));
  // Both sides are empty after the scheme and would compare equal, so an empty host needs its own
  // refusal.
  EXPECT_FALSE(originAllowed("http://", ""));
}

TEST(Source, IsLoopbackOrThisHostsNetworks) {
  EXPECT_TRUE(sourceAllowed(ip("127.0.0.1"), identity()));
  EXPECT_TRUE(sourceAllowed(ip("192.168.1.99"), identity()));
  // The 16-bit prefix compares only 10.77, so the last two bytes may differ.
  EXPECT_TRUE(sourceAllowed(ip("10.77.200.3"), identity()));
  EXPECT_FALSE(sourceAllowed(ip("192.168.2.1"), identity()));
  EXPECT_FALSE(sourceAllowed(ip("8.8.8.8"), identity()));
}

TEST(PageTarget, ServesOnlyThePagesFiles) {
  const struct {
    const char* target;
    bool served;
    const char* file;
  } cases[] = {
      {"/", true, "index.html"},
      {"/?x=1", true, "index.html"},
      {"/index.html", true, "index.html"},
      {"/main.js", true, "main.js"},
      {"/ws", true, ""},
      {"/style.css?v=2", true, "style.css"},
      {"/../etc/passwd", false, ""},
      {"//main.js", false, ""},
      {"/main.js/", false, ""},
      {"/res/web/main.js", false, ""},
      {"/%2e%2e/main.js", false, ""},
      {"main.js", false, ""},
      {"/\\main.js", false, ""},
      {"", false, ""},
      {"http://x/main.js", false, ""},
      {"/secret.txt", false, ""},
  };
  for (const auto& c : cases) {
    // Preset so that "/ws", which is served without a file, shows that pageTarget empties the
    // name. After a refusal the name is not checked.
    std::string file = "unchanged";
    EXPECT_EQ(pageTarget(c.target, file), c.served) << c.target;
    if (c.served) {
      EXPECT_EQ(file, c.file) << c.target;
    }
  }
}

// Every file of the page is served, and nothing that is not one: a file added to the page but
// not to the list would break the page in the browser alone.
TEST(PageTarget, ServesEveryFileOfThePageAndNoOther) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TW_WEB_PAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    std::string file;
    EXPECT_TRUE(pageTarget("/" + name, file)) << name << " is not served";
    EXPECT_EQ(file, name);
    ++files;
  }
  // Each entry of the folder has been found in the list by now, so equal counts leave no room for
  // an extra name.
  EXPECT_EQ(files, pageFileCount()) << "the list names a file that the page does not have";
}

TEST(AttemptLimiter, AllowsFiveAMinutePerAddress) {
  AttemptLimiter limiter;
  const auto t0 = AttemptLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(limiter.allow(ip("10.0.0.2"), t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(limiter.allow(ip("10.0.0.2"), t0 + std::chrono::seconds(10)));
  // Another address has its own count.
  EXPECT_TRUE(limiter.allow(ip("10.0.0.3"), t0 + std::chrono::seconds(10)));
  // Refused attempts are not counted: a minute after the first, one more goes through.
  EXPECT_FALSE(limiter.allow(ip("10.0.0.2"), t0 + std::chrono::seconds(59)));
  // The attempts at 0 to 4 seconds filled the limit. At 60 the first no longer counts, which
  // leaves four and room for this one; the next call at the same moment would be the sixth and is
  // refused.
  EXPECT_TRUE(limiter.allow(ip("10.0.0.2"), t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(limiter.allow(ip("10.0.0.2"), t0 + std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tw
