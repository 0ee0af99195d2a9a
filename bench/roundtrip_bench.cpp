// The round trip of a trivial command ("rc 0") and the floors beneath it:
// the engine's own StataSO_Execute on the calling thread (alone, and with
// the buffer clear and copy that every command pays), a blocking mutex and
// condition-variable hop between two threads, a spinning atomic ping-pong,
// then the module's own paths without JavaScript: Session::Submit
// through the engine thread's mailbox, and an asynchronous request (worker
// and poll thread) up to its completion, beside the cost of starting and
// joining one thread. bench/run.js sets the JavaScript executeSync and
// execute beside these. Times are wall-clock per round trip: the partner
// thread's time is real time spent, which CPU time would hide.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <xmmintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine_api.h"
#include "session/session.h"

namespace tarnwell {
namespace {

constexpr const char* kCommand = "rc 0";

std::string EnginePath() {
  const char* path = std::getenv("TARNWELL_BENCH_ENGINE");
  return path != nullptr && *path != '\0' ? path : TARNWELL_SCRIPTED_ENGINE_PATH;
}

// The engine opened beside the module's loader, as a console front end
// would hold it.
struct DirectEngine {
  void* handle = nullptr;
  StataSO_ExecuteFn execute = nullptr;
  StataSO_ClearOutputBufferFn clear = nullptr;
  StataSO_GetOutputBufferFn get_output = nullptr;

  bool Open(benchmark::State& state) {
    handle = dlopen(EnginePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      state.SkipWithError(dlerror());
      return false;
    }
    auto main = reinterpret_cast<StataSO_MainFn>(dlsym(handle, "StataSO_Main"));
    execute = reinterpret_cast<StataSO_ExecuteFn>(dlsym(handle, "StataSO_Execute"));
    clear =
        reinterpret_cast<StataSO_ClearOutputBufferFn>(dlsym(handle, "StataSO_ClearOutputBuffer"));
    get_output =
        reinterpret_cast<StataSO_GetOutputBufferFn>(dlsym(handle, "StataSO_GetOutputBuffer"));
    if (main == nullptr || execute == nullptr || clear == nullptr || get_output == nullptr) {
      state.SkipWithError("engine entry points missing");
      return false;
    }
    char program[] = "stata";
    char* argv[] = {program, nullptr};
    main(1, argv);
    return true;
  }
  ~DirectEngine() {
    if (handle != nullptr) dlclose(handle);
  }
};

void BM_EngineExecuteDirect(benchmark::State& state) {
  DirectEngine engine;
  if (!engine.Open(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(engine.execute(kCommand, 0));
}

// What the engine thread does per command besides the hop: clear the
// buffer, run, copy the output out.
void BM_EngineCommandDirect(benchmark::State& state) {
  DirectEngine engine;
  if (!engine.Open(state)) return;
  for (auto _ : state) {
    engine.clear();
    benchmark::DoNotOptimize(engine.execute(kCommand, 0));
    std::string output(engine.get_output());
    benchmark::DoNotOptimize(output.data());
  }
}

void BM_MutexCondvarRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable request_cv;
  std::condition_variable reply_cv;
  uint64_t posted = 0;    // guarded by mutex
  uint64_t answered = 0;  // guarded by mutex
  bool stop = false;      // guarded by mutex
  std::thread server([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      request_cv.wait(lock, [&] { return stop || posted != answered; });
      if (stop) return;
      answered = posted;
      lock.unlock();
      reply_cv.notify_one();
      lock.lock();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++posted;
    }
    request_cv.notify_one();
    std::unique_lock<std::mutex> lock(mutex);
    reply_cv.wait(lock, [&] { return answered == posted; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  request_cv.notify_one();
  server.join();
}

void BM_AtomicPingPong(benchmark::State& state) {
  // The client sends odd numbers, the server answers each with the next
  // even one; zero tells the server to stop.
  alignas(64) std::atomic<uint64_t> ball{2};
  std::thread server([&] {
    for (;;) {
      const uint64_t value = ball.load(std::memory_order_acquire);
      if (value == 0) return;
      if ((value & 1) == 0) {
        _mm_pause();
        continue;
      }
      ball.store(value + 1, std::memory_order_release);
    }
  });
  uint64_t next = 3;
  for (auto _ : state) {
    ball.store(next, std::memory_order_release);
    while (ball.load(std::memory_order_acquire) != next + 1) _mm_pause();
    next += 2;
  }
  ball.store(0, std::memory_order_release);
  server.join();
}

void BM_SubmitStataCommand(benchmark::State& state) {
  StartOutcome started = ProcessSession().Start(EnginePath(), true, "stata", nullptr, nullptr);
  if (started.status != StartStatus::kStarted) {
    state.SkipWithError(started.message.c_str());
    return;
  }
  std::string output;
  for (auto _ : state) benchmark::DoNotOptimize(ProcessSession().Submit(kCommand, 0, &output));
  ProcessSession().Stop();
}

// Completion of a request, signalled to the thread that started it.
class DoneSignal : public EventSink {
 public:
  void SendOutput(std::string) override {}
  void SendDone(int, std::string, std::string) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
};

void BM_ExecuteRequestCore(benchmark::State& state) {
  StartOutcome started = ProcessSession().Start(EnginePath(), true, "stata", nullptr, nullptr);
  if (started.status != StartStatus::kStarted) {
    state.SkipWithError(started.message.c_str());
    return;
  }
  auto signal = std::make_shared<DoneSignal>();
  for (auto _ : state) {
    ProcessSession().PostRequest(kCommand, 0, signal, nullptr);
    signal->Wait();
  }
  ProcessSession().Stop();
}

// What an asynchronous request once paid for its own worker and poll
// threads: the price of one thread start.
void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}

BENCHMARK(BM_EngineExecuteDirect)->UseRealTime();
BENCHMARK(BM_EngineCommandDirect)->UseRealTime();
BENCHMARK(BM_MutexCondvarRoundTrip)->UseRealTime();
BENCHMARK(BM_AtomicPingPong)->UseRealTime();
BENCHMARK(BM_SubmitStataCommand)->UseRealTime();
BENCHMARK(BM_ExecuteRequestCore)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadStartJoin)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwell

BENCHMARK_MAIN();
