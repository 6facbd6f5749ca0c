// Input latency: from a record leaving a client to the event seen by an X client, through the
// control server, the dispatch, input injection and XTest on an Xvfb of its own. Prints median
// and p95 beyond the 11 ms pace that every pointer and key record costs on the server thread.
// Listens on the control port: bench/input_latency.sh runs it in a network namespace.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client_connection.h"
#include "platform/clipboard.h"
#include "platform/xtest/xtest_device.h"
#include "x11/child_process.h"
#include "x11/link_rig.h"

namespace {

constexpr int kRecords = 200;
constexpr double kPaceMs = 11.0;

long long now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The time stamp of the next observer line that starts with `prefix`, or -1.
long long next(tw::test::ChildProcess& observer, const std::string& prefix) {
  while (auto line = observer.readLine(3000)) {
    if (line->rfind(prefix, 0) != 0) continue;
    size_t at = line->find(" @");
    return at == std::string::npos ? -1 : std::atoll(line->c_str() + at + 2);
  }
  return -1;
}

void print(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-44s median %6.3f ms   p95 %6.3f ms   (n=%zu)\n", what, median, p95, ms.size());
}

tw::ControlCommand record(uint16_t type, int a0, int a1, int a2, int a3) {
  tw::ControlCommand c;
  c.type = type;
  c.args = {static_cast<uint16_t>(a0), static_cast<uint16_t>(a1), static_cast<uint16_t>(a2),
            static_cast<uint16_t>(a3)};
  return c;
}

// One record per step: `make(i)` builds record i, `prefix(i)` names the event it makes.
template <typename Make, typename Prefix>
void run(const char* name, tw::client::ClientConnection& client, tw::test::ChildProcess& observer,
         Make make, Prefix prefix) {
  // Paced: each record reaches an idle server, so its whole latency lies beyond the pace.
  std::vector<double> alone;
  for (int i = 0; i < kRecords; ++i) {
    long long sent = now();
    client.send(make(i));
    long long seen = next(observer, prefix(i));
    if (seen > 0) alone.push_back(static_cast<double>(seen - sent) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Back to back: the client sends all at once; the server's pace spaces the events, and what
  // each record takes beyond it is the gap between two events less 11 ms.
  std::vector<double> beyond;
  long long previous = now();
  for (int i = 0; i < kRecords; ++i) client.send(make(i));
  for (int i = 0; i < kRecords; ++i) {
    long long seen = next(observer, prefix(i));
    if (seen < 0) break;
    if (i > 0) beyond.push_back(static_cast<double>(seen - previous) / 1e6 - kPaceMs);
    previous = seen;
  }
  std::string label = std::string(name) + ", one at a time (send to event)";
  print(label.c_str(), alone);
  label = std::string(name) + ", back to back (gap beyond 11 ms)";
  print(label.c_str(), beyond);
}

}  // namespace

int main() {
  if (!tw::test::onPath("Xvfb")) {
    std::fprintf(stderr, "input_latency_bench: Xvfb is not installed\n");
    return 77;
  }
  tw::test::XServer server;
  if (!server.start()) return 1;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  tw::test::ChildProcess observer;
  if (!observer.start({TW_X11_OBSERVER}) || observer.readLine(5000).value_or("") != "ready") {
    std::fprintf(stderr, "input_latency_bench: the observer did not start\n");
    return 1;
  }
  const char* reason = nullptr;
  auto device = tw::XTestDevice::open(nullptr, reason);
  if (!device) {
    std::fprintf(stderr, "input_latency_bench: %s\n", reason);
    return 1;
  }
  tw::NoClipboard clipboard;
  tw::test::LinkRig rig(*device, clipboard);
  tw::client::ClientConnection client;
  std::string error;
  if (!tw::test::LinkRig::connect(client, error)) {
    std::fprintf(stderr, "input_latency_bench: %s\n", error.c_str());
    return 1;
  }

  std::printf("Input latency through XTest on Xvfb, %d records each\n", kRecords);
  run(
      "pointer", client, observer,
      [](int i) { return record(tw::kPointer, i % 2 == 0 ? 1 : -1, 0, 0, 0); },
      [](int) { return std::string("motion "); });
  run(
      "key", client, observer,
      [](int i) { return record(tw::kKey, 0x41, 0x1E, i % 2 == 0 ? 0 : 2, 0); },
      [](int i) { return std::string(i % 2 == 0 ? "key-press 38 " : "key-release 38 "); });
  client.close();
  return 0;
}
