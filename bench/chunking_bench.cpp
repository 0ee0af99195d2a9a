// ComputeIncrementalChunk on 1 MiB inputs that share no overlap, against a
// memcmp of 1 MiB. Two such inputs: random bytes, where the prefix test
// fails at once and the overlap search meets few partial matches; and the
// adversarial pair a..ac / a..ab, where the prefix test runs to the last
// byte and the overlap search matches all but one byte before falling back
// the whole way. A buffer that only grew (the common poll) is shown too.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "execution/chunking.h"

namespace tarnwell {
namespace {

constexpr size_t kSize = size_t{1} << 20;

struct Pair {
  std::string previous;
  std::string current;
};

Pair RandomPair() {
  std::mt19937_64 random(42);
  Pair pair{std::string(kSize, '\0'), std::string(kSize, '\0')};
  for (char& c : pair.previous) c = static_cast<char>('a' + random() % 26);
  // Upper case only: no byte of current occurs in previous, so nothing
  // overlaps.
  for (char& c : pair.current) c = static_cast<char>('A' + random() % 26);
  return pair;
}

Pair AdversarialPair() {
  Pair pair{std::string(kSize, 'a'), std::string(kSize, 'a')};
  pair.previous.back() = 'c';
  pair.current.back() = 'b';
  return pair;
}

Pair GrownPair() {
  Pair pair{std::string(kSize, 'x'), std::string(kSize + 4096, 'x')};
  return pair;
}

void Measure(benchmark::State& state, const Pair& pair, size_t expected) {
  for (auto _ : state) {
    std::string chunk = ComputeIncrementalChunk(pair.previous, pair.current);
    if (chunk.size() != expected) {
      state.SkipWithError("unexpected chunk size");
      break;
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_ChunkNoOverlapRandom(benchmark::State& state) {
  static const Pair pair = RandomPair();
  Measure(state, pair, kSize);
}

void BM_ChunkNoOverlapAdversarial(benchmark::State& state) {
  static const Pair pair = AdversarialPair();
  Measure(state, pair, kSize);
}

void BM_ChunkGrown(benchmark::State& state) {
  static const Pair pair = GrownPair();
  Measure(state, pair, 4096);
}

void BM_Memcmp(benchmark::State& state) {
  static const Pair pair = GrownPair();
  for (auto _ : state) {
    int order = std::memcmp(pair.previous.data(), pair.current.data(), kSize);
    benchmark::DoNotOptimize(order);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

BENCHMARK(BM_ChunkNoOverlapRandom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkNoOverlapAdversarial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkGrown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwell

BENCHMARK_MAIN();
