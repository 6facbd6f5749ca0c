#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace tw::test {

// The descriptors a process holds open (0 once it is gone).
inline size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// A process's resident memory in KiB.
inline long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The descriptor count once it has held still for `quiet` (a process still closing what its
// clients left changes it), or the last one read when `limit` passes first.
inline size_t settledDescriptors(pid_t pid, std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  size_t count = openDescriptors(pid);
  auto stillSince = Clock::now();
  while (Clock::now() - stillSince < quiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = openDescriptors(pid);
    if (now != count) {
      count = now;
      stillSince = Clock::now();
    }
  }
  return count;
}

// The descriptor count once it equals `expected`, or the last one read when `limit` passes first.
inline size_t descriptorsReaching(pid_t pid, size_t expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t count = openDescriptors(pid);
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = openDescriptors(pid);
  }
  return count;
}

}  // namespace tw::test
