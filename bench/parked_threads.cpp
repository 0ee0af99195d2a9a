// The least memory a thread-per-request design can hold per request: the
// resident growth when N threads are started and parked on a condition
// variable. Usage: parked_threads [N]; prints one JSON line.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::mutex mutex;
  std::condition_variable cv;
  int parked = 0;        // guarded by mutex
  bool release = false;  // guarded by mutex
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));

  const long before = ResidentBytes();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++parked;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return parked == count; });
  }
  const long after = ResidentBytes();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (std::thread& thread : threads) thread.join();
  std::printf("{\"threads\":%d,\"bytes_per_thread\":%.1f}\n", count,
              static_cast<double>(after - before) / count);
  return 0;
}
