#include "platform/instance_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>

namespace tw {
namespace {

using namespace std::chrono_literals;

std::string tempFolder() {
  char pattern[] = "/tmp/tw-guard-XXXXXX";
  return ::mkdtemp(pattern);
}

TEST(InstanceGuard, SecondHolderSeesTheFirstUntilItIsGone) {
  const std::string folder = tempFolder();
  auto first = std::make_unique<InstanceGuard>("guard", folder);
  EXPECT_FALSE(first->alreadyExists());
  {
    InstanceGuard second("guard", folder);
    EXPECT_TRUE(second.alreadyExists());
  }
  InstanceGuard otherName("another", folder);
  EXPECT_FALSE(otherName.alreadyExists());

  first.reset();  // the kernel drops the lock with the descriptor
  InstanceGuard third("guard", folder);
  EXPECT_FALSE(third.alreadyExists());

  EXPECT_TRUE(third.held());
}

TEST(InstanceGuard, LeftoverFileOfAnEndedRunDoesNotBlock) {
  const std::string folder = tempFolder();
  std::ofstream(folder + "/guard.lock") << "left behind";
  InstanceGuard guard("guard", folder);
  EXPECT_FALSE(guard.alreadyExists());
}

// Whatever stands at the lock path in place of a regular file, the guard neither follows it nor
// waits on it, and it is not taken for "no other copy": the start-up then stops with the reason.
TEST(InstanceGuard, OnlyARegularFileServesAndNothingBlocks) {
  const std::string folder = tempFolder();
  const std::string path = folder + "/guard.lock";
  const std::string target = folder + "/victim";
  std::ofstream(target) << "keep";
  const struct {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(path.c_str(), 0600); }},
      {"symlink", [&] { return ::symlink(target.c_str(), path.c_str()); }},
      {"folder", [&] { return ::mkdir(path.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    ASSERT_EQ(c.plant(), 0) << c.what;
    auto made = std::async(std::launch::async, [&] {
      auto guard = std::make_unique<InstanceGuard>("guard", folder);
      return std::make_tuple(guard->held(), guard->alreadyExists(), guard->error());
    });
    if (made.wait_for(5s) != std::future_status::ready) {
      // Let the stuck open of the FIFO go, so the test can end, and fail.
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      made.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << c.what << ": the guard blocked the start";
      continue;
    }
    auto [held, exists, error] = made.get();
    EXPECT_FALSE(held) << c.what;
    EXPECT_FALSE(exists) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// Per user session: the runtime folder when the session has a usable one, else a folder of this
// user alone in the user's cache under the home folder; never a folder in a place shared with
// other users, where one of them could make the name first and so stop every start.
TEST(InstanceGuard, DefaultFolderIsPrivateToTheUser) {
  const unsigned uid = ::getuid();
  const std::string runtime = tempFolder();  // mkdtemp makes it 0700 and ours
  const std::string home = tempFolder();
  const std::string cache = tempFolder();
  const std::string open = tempFolder();
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string homeCache = home + "/.cache";  // missing until the guard needs it

  struct Case {
    const char* what;
    const char* runtimeDir;
    const char* cacheHome;
    const char* home;
    std::string expected;  // empty: refused
  } cases[] = {
      {"the runtime folder", runtime.c_str(), cache.c_str(), home.c_str(), runtime},
      {"no runtime folder: XDG_CACHE_HOME", nullptr, cache.c_str(), home.c_str(),
       cache + "/tidewhisper"},
      {"empty runtime folder", "", cache.c_str(), home.c_str(), cache + "/tidewhisper"},
      {"relative runtime folder", "relative/dir", cache.c_str(), home.c_str(),
       cache + "/tidewhisper"},
      {"missing runtime folder", "/nonexistent-runtime", cache.c_str(), home.c_str(),
       cache + "/tidewhisper"},
      {"runtime folder open to all", open.c_str(), cache.c_str(), home.c_str(),
       cache + "/tidewhisper"},
      {"no XDG_CACHE_HOME: ~/.cache, made", nullptr, nullptr, home.c_str(),
       homeCache + "/tidewhisper"},
      {"relative XDG_CACHE_HOME: ~/.cache", nullptr, "rel/cache", home.c_str(),
       homeCache + "/tidewhisper"},
      {"neither runtime folder nor home", nullptr, nullptr, nullptr, ""},
      {"relative home", nullptr, nullptr, "rel/home", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(InstanceGuard::defaultFolder(c.runtimeDir, c.cacheHome, c.home, uid, why), c.expected)
        << why;
    if (c.expected.empty()) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    struct stat info {};
    ASSERT_EQ(::lstat(c.expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  struct stat made {};
  ASSERT_EQ(::lstat(homeCache.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u) << "a cache folder made for the guard is private";

  // The folder's name already taken by one that is not the user's (here: ours, asked for a
  // made-up user), or one open to others, is refused rather than used.
  const unsigned other = 3000000000u + static_cast<unsigned>(::getpid());
  std::string why;
  EXPECT_EQ(InstanceGuard::defaultFolder(nullptr, cache.c_str(), nullptr, other, why), "");
  EXPECT_NE(why.find(cache + "/tidewhisper"), std::string::npos) << why;
  ASSERT_EQ(::chmod((cache + "/tidewhisper").c_str(), 0777), 0);
  EXPECT_EQ(InstanceGuard::defaultFolder(nullptr, cache.c_str(), nullptr, uid, why), "");
}

}  // namespace
}  // namespace tw
