// Dataset capture: a side channel through which engine-side code hands raw
// bytes to JavaScript by calling the exported hook VozeDatasetWrite at the
// address a capture token carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"

// The write hook. Safe from any thread; never throws and never blocks for
// longer than one append. Bytes are dropped silently when no capture accepts
// them.
extern "C" __attribute__((visibility("default"))) void VozeDatasetWrite(
    const void* data, size_t length) noexcept;

namespace tarnwell {

// Owner of taken-out capture storage: an anonymous mapping of `capacity`
// bytes whose first `size` bytes are the captured ones. Frees the mapping
// when destroyed unless Disown() handed it to someone who will call
// FreeStorage(data, capacity) later (the JavaScript Buffer's finaliser).
class CapturedBytes {
 public:
  CapturedBytes() noexcept = default;
  CapturedBytes(uint8_t* data, size_t size, size_t capacity) noexcept
      : data_(data), size_(size), capacity_(capacity) {}
  CapturedBytes(CapturedBytes&& other) noexcept;
  CapturedBytes& operator=(CapturedBytes&& other) noexcept;
  CapturedBytes(const CapturedBytes&) = delete;
  CapturedBytes& operator=(const CapturedBytes&) = delete;
  ~CapturedBytes() { FreeStorage(data_, capacity_); }

  uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  // Unmaps the pages past the bytes (all of them when there are none).
  void TrimToSize() noexcept;
  void Disown() noexcept;

  static void FreeStorage(void* data, size_t capacity) noexcept;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Growable byte storage on anonymous mappings. A small capture fits in its
// first 64 KiB mapping; past that the mapping is 2 MiB aligned and advised
// for transparent huge pages, and grows by moving its page tables to a
// larger aligned range, so neither a fault per 4 KiB page nor a copy of the
// earlier bytes bounds a large capture. Capacity doubles, so an append costs
// amortised constant time per byte. Not thread-safe by itself.
class CaptureStorage {
 public:
  constexpr CaptureStorage() noexcept = default;
  CaptureStorage(const CaptureStorage&) = delete;
  CaptureStorage& operator=(const CaptureStorage&) = delete;
  ~CaptureStorage() { Release(); }

  // False when the storage cannot grow to hold the bytes (mapping refused,
  // size overflow, or over the capacity limit); the contents are then
  // unchanged.
  bool Append(const void* data, size_t length) noexcept;
  // Empties the storage and unmaps it.
  void Release() noexcept;
  // Moves the mapping out as it is, leaving the storage empty with no
  // mapping. Unmaps nothing, so it is cheap to call under a lock.
  CapturedBytes TakeOut() noexcept;

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  // Growth beyond `limit` bytes of capacity fails as a refused mapping
  // would; SIZE_MAX (the default) means no limit.
  void set_capacity_limit(size_t limit) noexcept { capacity_limit_ = limit; }

 private:
  bool Grow(size_t needed) noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t capacity_limit_ = SIZE_MAX;
};

enum class FinishStatus { kOk, kNoToken, kSuperseded, kOverlap, kOutOfMemory };

struct FinishOutcome {
  FinishStatus status = FinishStatus::kNoToken;
  CapturedBytes bytes;  // the captured bytes when status is kOk
};

struct CaptureStateSnapshot {
  bool active;
  bool writable;
  bool tainted;
  bool out_of_memory;
  uint64_t generation;
  uint64_t owner;
  size_t size;
  size_t capacity;
};

// One capture channel: its storage and state behind its own lock.
// Invariants: writable implies active, not tainted and not out of memory;
// owner is 0 or the generation; generations start at 1. The process has one
// (Process()), the one the write hook fills.
class DatasetCapture {
 public:
  constexpr DatasetCapture() noexcept = default;
  DatasetCapture(const DatasetCapture&) = delete;
  DatasetCapture& operator=(const DatasetCapture&) = delete;

  // Never destroyed: engine-side code may call the hook during exit.
  static DatasetCapture& Process() noexcept;

  // Opens a new capture, closing any open one silently (the new one is then
  // tainted), and returns its generation.
  uint64_t Begin() noexcept TW_EXCLUDES(mutex_);
  // Closes the capture named by `generation` (0: no usable token) and takes
  // its bytes out.
  FinishOutcome Finish(uint64_t generation) noexcept TW_EXCLUDES(mutex_);
  // Closes and drops the capture named by `generation` when it is the
  // owner. Returns whether it did.
  bool Cancel(uint64_t generation) noexcept TW_EXCLUDES(mutex_);
  // The hook's append: dropped when no capture accepts bytes.
  void Write(const void* data, size_t length) noexcept TW_EXCLUDES(mutex_);
  CaptureStateSnapshot State() noexcept TW_EXCLUDES(mutex_);
  // For tests: makes storage growth beyond `limit` bytes fail as an
  // exhausted address space would. SIZE_MAX restores the default.
  void SetCapacityLimit(size_t limit) noexcept TW_EXCLUDES(mutex_);

 private:
  // A leaf: nothing else is taken while it is held. Engine-side code calls
  // the hook from inside StataSO_Execute, so it is always taken after the
  // engine lock, never before.
  Mutex mutex_;
  CaptureStorage storage_ TW_GUARDED_BY(mutex_);
  bool active_ TW_GUARDED_BY(mutex_) = false;
  bool writable_ TW_GUARDED_BY(mutex_) = false;
  bool tainted_ TW_GUARDED_BY(mutex_) = false;
  // An append could not be stored: the bytes that did arrive are
  // incomplete, so they were released and the capture accepts no more.
  bool out_of_memory_ TW_GUARDED_BY(mutex_) = false;
  uint64_t generation_ TW_GUARDED_BY(mutex_) = 0;
  uint64_t owner_ TW_GUARDED_BY(mutex_) = 0;
};

// The JavaScript error text for a status other than kOk.
std::string_view FinishErrorMessage(FinishStatus status) noexcept;

// The generation of a token's text: the part before the first ':' (or the
// whole text) must be non-empty decimal digits that fit in 64 bits and are
// not all zero. Returns false for anything else.
bool ParseCaptureTokenText(std::string_view text,
                           uint64_t* generation) noexcept;

// Longest token: 20 decimal digits, ':', 16 hexadecimal digits.
constexpr size_t kCaptureTokenMaxLength = 37;

// Writes the token of `generation` (decimal generation, ':', the hook's
// address in lower-case hexadecimal) into `out` and returns its length.
// Allocates nothing.
size_t FormatCaptureToken(uint64_t generation,
                          char (&out)[kCaptureTokenMaxLength]) noexcept;

}  // namespace tarnwell
