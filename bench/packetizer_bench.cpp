// Throughput of StreamPacketizer::append for the hand-over sizes the capture paths produce,
// beside a plain memcpy of the same bytes, and the heap allocations per sent frame (expected 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "stream/stream_packetizer.h"

namespace {

std::atomic<uint64_t> allocations{0};

// Counts frames and lets the compiler not drop the copies.
class NullSink : public tw::RecordSink {
 public:
  void sendRecord(const void* data, size_t length) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
    ++frames;
  }
  uint64_t frames = 0;
};

void BM_PacketizerAppend(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> handOver(static_cast<size_t>(count) * 4, 0x5A);
  NullSink sink;
  auto packetizer = std::make_unique<tw::StreamPacketizer>(sink);
  uint64_t before = allocations.load();
  for (auto _ : state) packetizer->append(handOver.data(), count, 0);
  uint64_t allocated = allocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * 4);
  state.counters["frames"] = static_cast<double>(sink.frames);
  state.counters["allocs_per_frame"] =
      sink.frames ? static_cast<double>(allocated) / static_cast<double>(sink.frames) : 0.0;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 4;
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The loopback path hands over 441 sample frames per 10 ms; devices deliver 256 per 1024-byte
// buffer, larger reads come in thousands.
BENCHMARK(BM_PacketizerAppend)->Arg(441)->Arg(1024)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(441)->Arg(1024)->Arg(4096);

}  // namespace

// Replacing the global allocation functions counts every heap allocation of the process. GCC
// cannot see that malloc and free pair up behind the replacements, hence the pragma.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

BENCHMARK_MAIN();
