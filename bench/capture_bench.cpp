// Dataset capture throughput: 64 MiB written through the hook in 64 KiB
// calls into a fresh capture, then finished (the storage taken out and, as
// the Buffer's finaliser would, freed), against copying the same 64 KiB
// chunks into 64 MiB of memory that is already touched. Fresh memory costs
// a page fault per first touch of every page; the ratio shows how much of
// plain copy speed the capture keeps despite that. Target: at least 0.25.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "rate_reporter.h"

namespace tarnwell {
namespace {

constexpr size_t kTotal = size_t{64} << 20;
constexpr size_t kChunk = size_t{64} << 10;

std::vector<uint8_t> MakeChunk() {
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i * 131);
  return chunk;
}

void BM_CaptureWriteFinish(benchmark::State& state) {
  const std::vector<uint8_t> chunk = MakeChunk();
  for (auto _ : state) {
    const uint64_t generation = DatasetCapture::Process().Begin();
    for (size_t written = 0; written < kTotal; written += kChunk) {
      VozeDatasetWrite(chunk.data(), chunk.size());
    }
    FinishOutcome outcome = DatasetCapture::Process().Finish(generation);
    if (outcome.status != FinishStatus::kOk || outcome.bytes.size() != kTotal) {
      state.SkipWithError("capture did not return every byte");
      break;
    }
    benchmark::DoNotOptimize(outcome.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kTotal));
}

void BM_MemcpyTouched(benchmark::State& state) {
  const std::vector<uint8_t> chunk = MakeChunk();
  std::vector<uint8_t> destination(kTotal, 1);
  for (auto _ : state) {
    for (size_t written = 0; written < kTotal; written += kChunk) {
      std::memcpy(destination.data() + written, chunk.data(), kChunk);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(destination.data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kTotal));
}

BENCHMARK(BM_CaptureWriteFinish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTouched)->Unit(benchmark::kMillisecond);


}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnwell::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& rates = reporter.rates();
  auto capture = rates.find("BM_CaptureWriteFinish");
  auto copy = rates.find("BM_MemcpyTouched");
  if (capture == rates.end() || copy == rates.end()) return 0;
  std::printf("\n%-34s %10s\n", "64 MiB in 64 KiB calls", "GB/s");
  std::printf("%-34s %10.2f\n", "capture: hook writes + finish",
              capture->second / 1e9);
  std::printf("%-34s %10.2f\n", "memcpy into touched memory",
              copy->second / 1e9);
  std::printf("%-34s %10.2f  (target >= 0.25)\n", "ratio capture / memcpy",
              capture->second / copy->second);
  return 0;
}
