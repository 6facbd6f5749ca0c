// The settings-file service through its interface, against whichever backend the build has (GLib
// on Linux, our own text on Windows).
#include "platform/key_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "helpers/temp_folder.h"

namespace tw {
namespace {

// Each test gets its own temporary folder. A failed ASSERT in SetUp keeps the test body from
// running, so no test goes on without one.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.made()); }
  TempFolder folder;
};

TEST_F(KeyFileTest, AMissingFileIsMissingAndHasNoStamp) {
  // Starts with a group in it, to show that a read that finds no file empties the list instead of
  // leaving old entries.
  std::vector<KeyFileGroup> groups{{"left", {}}};
  std::string error;
  EXPECT_EQ(readKeyFile(folder.file("none"), groups, error), KeyFileRead::kMissing);
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(keyFileStamp(folder.file("none")), -1);
}

TEST_F(KeyFileTest, WhatIsWrittenIsReadBackAndItsFoldersAreMade) {
  // Neither config nor tidewhisper exists yet; the write has to make both.
  const std::string path = folder.path() + "/config/tidewhisper/clients";
  const std::vector<KeyFileGroup> groups = {
      {"pairing", {{"until", "1700000000"}}},
      {"192.168.1.23", {{"name", " Ann's phone"}, {"mac", "aa:bb:cc:dd:ee:ff"}}},
  };
  std::string error;
  ASSERT_TRUE(writePrivateKeyFile(path, groups, error)) << error;
  std::vector<KeyFileGroup> back;
  ASSERT_EQ(readKeyFile(path, back, error), KeyFileRead::kOk) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "pairing");
  // Compares the values whole, so the space that begins the phone's name has to survive both the
  // writing and the reading.
  EXPECT_EQ(back[1].values, groups[1].values);
}

TEST_F(KeyFileTest, EveryRewriteChangesTheStamp) {
  const std::string path = folder.file("clients");
  std::string error;
  int64_t last = -1;
  for (int i = 0; i < 5; ++i) {
    // The value alternates between "0" and "1", so the file's size never changes and the rewrites
    // follow closely. The stamp has to differ from the one before even so.
    ASSERT_TRUE(writePrivateKeyFile(path, {{"g", {{"k", std::to_string(i % 2)}}}}, error));
    const int64_t stamp = keyFileStamp(path);
    EXPECT_GE(stamp, 0);
    EXPECT_NE(stamp, last) << "rewrite " << i;
    last = stamp;
  }
}

TEST_F(KeyFileTest, AnUnreadableTextFails) {
  const std::string path = folder.file("broken");
  std::string error;
  // Makes a valid file first, so that the failure below comes from the text put in its place.
  ASSERT_TRUE(writePrivateKeyFile(path, {{"g", {{"k", "v"}}}}, error));
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("no group here\n", out);
    // Closing hands the buffered text to the file before it is read back.
    std::fclose(out);
  }
  std::vector<KeyFileGroup> groups;
  EXPECT_EQ(readKeyFile(path, groups, error), KeyFileRead::kFailed);
  EXPECT_FALSE(error.empty());
}

// Threads that each read, change and rewrite the file under the lock lose none of their changes.
TEST_F(KeyFileTest, ReadChangeWriteUnderTheLockLosesNoChange) {
  const std::string path = folder.file("clients");
  std::string error;
  ASSERT_TRUE(writePrivateKeyFile(path, {{"count", {{"n", "0"}}}}, error)) << error;
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> unheld{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // Held from before the read until the end of the round, after the write. If it covered
        // only the write, two threads could both read 7 and both write 8, losing one change.
        KeyFileLock lock(path);
        if (!lock.held()) ++unheld;
        std::vector<KeyFileGroup> groups;
        std::string failure;
        // A failed read skips its increment, so it shows up as a final count that is too low.
        if (readKeyFile(path, groups, failure) != KeyFileRead::kOk || groups.empty()) continue;
        const int n = std::stoi(groups[0].values.at(0).second);
        groups[0].values[0].second = std::to_string(n + 1);
        (void)writePrivateKeyFile(path, groups, failure);
      }
    });
  }
  // All threads must have ended before the counter and the file are checked.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unheld.load(), 0);
  std::vector<KeyFileGroup> groups;
  ASSERT_EQ(readKeyFile(path, groups, error), KeyFileRead::kOk) << error;
  ASSERT_EQ(groups.size(), 1u);
  // Four threads with 25 rounds each must leave exactly 100.
  EXPECT_EQ(groups[0].values.at(0).second, std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace tw
