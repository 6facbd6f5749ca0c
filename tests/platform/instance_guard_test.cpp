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
// user alone under /tmp; never a folder that another user could have made or could write to.
TEST(InstanceGuard, DefaultFolderIsPrivateToTheUser) {
  const unsigned uid = ::getuid();
  const std::string runtime = tempFolder();  // mkdtemp makes it 0700 and ours
  std::string error;
  EXPECT_EQ(InstanceGuard::defaultFolder(runtime.c_str(), uid, error), runtime);

  const std::string fallback = "/tmp/tidewhisper-" + std::to_string(uid);
  const std::string open = tempFolder();
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir",
                               "/nonexistent-runtime", open.c_str()}) {
    std::string why;
    EXPECT_EQ(InstanceGuard::defaultFolder(unusable, uid, why), fallback)
        << (unusable ? unusable : "(unset)") << ": " << why;
  }
  struct stat info {};
  ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The fallback name already taken by a folder that is not the user's (here: ours, asked for
  // a made-up user) is refused rather than used.
  const unsigned other = 3000000000u + static_cast<unsigned>(::getpid());
  const std::string taken = "/tmp/tidewhisper-" + std::to_string(other);
  std::string why;
  EXPECT_EQ(InstanceGuard::defaultFolder(nullptr, other, why), "");
  EXPECT_NE(why.find(taken), std::string::npos) << why;
  ::rmdir(taken.c_str());
}

}  // namespace
}  // namespace tw
