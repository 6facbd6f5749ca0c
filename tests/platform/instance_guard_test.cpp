#include "platform/instance_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace tw {
namespace {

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

  struct stat info {};
  ASSERT_EQ(::stat(third.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "other users must be able to open the guard";
}

TEST(InstanceGuard, LeftoverFileOfAnEndedRunDoesNotBlock) {
  const std::string folder = tempFolder();
  std::ofstream(folder + "/guard.lock") << "left behind";
  InstanceGuard guard("guard", folder);
  EXPECT_FALSE(guard.alreadyExists());
}

TEST(InstanceGuard, SymlinkInPlaceOfTheFileIsNotFollowed) {
  const std::string folder = tempFolder();
  const std::string target = folder + "/victim";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/guard.lock").c_str()), 0);
  InstanceGuard guard("guard", folder);
  EXPECT_FALSE(guard.alreadyExists()) << "no guard can be had: the program runs";
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace tw
