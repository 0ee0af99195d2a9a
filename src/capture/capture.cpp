#include "capture/capture.h"

#include <sys/mman.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace tarnwell {

namespace {

constexpr size_t kPageSize = 4096;  // x86-64 Linux
constexpr size_t kHugePageSize = size_t{2} << 20;
constexpr size_t kMinimumCapacity = size_t{64} << 10;

// Mappings of at least a huge page are kept huge-page aligned, so that every
// 2 MiB of them can be one huge page and a move carries whole page-table
// entries.
size_t GranuleFor(size_t capacity) {
  return capacity >= kHugePageSize ? kHugePageSize : kPageSize;
}

bool RoundUp(size_t value, size_t granule, size_t* rounded) {
  if (value > SIZE_MAX - (granule - 1)) return false;
  *rounded = (value + granule - 1) & ~(granule - 1);
  return true;
}

// An anonymous mapping of `length` bytes (a multiple of the page size)
// starting at a multiple of `alignment`, or null.
uint8_t* MapAligned(size_t length, size_t alignment, int protection) {
  if (length > SIZE_MAX - alignment) return nullptr;
  const size_t span = length + alignment - kPageSize;
  void* raw =
      mmap(nullptr, span, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  const size_t head = aligned - start;
  const size_t tail = span - head - length;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<uint8_t*>(aligned);
}

uint8_t* MapFresh(size_t capacity) {
  if (capacity < kHugePageSize) {
    void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
  }
  uint8_t* mapped = MapAligned(capacity, kHugePageSize, PROT_READ | PROT_WRITE);
  // Without transparent huge pages this fails and 4 KiB pages serve.
  if (mapped != nullptr) madvise(mapped, capacity, MADV_HUGEPAGE);
  return mapped;
}

// Moves `size` bytes held in a mapping of `old_capacity` to one of
// `new_capacity`, or returns null and leaves the old mapping as it was.
uint8_t* Remap(uint8_t* data, size_t size, size_t old_capacity,
               size_t new_capacity) {
  if (old_capacity == 0) return MapFresh(new_capacity);
  if (new_capacity < kHugePageSize) {
    void* moved = mremap(data, old_capacity, new_capacity, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : static_cast<uint8_t*>(moved);
  }
  if (old_capacity < kHugePageSize) {
    // The old pages are 4 KiB ones; moving them would keep their page table
    // in the first huge page. This copies at most 64 KiB, once per capture,
    // unless a capacity limit kept the storage small.
    uint8_t* fresh = MapFresh(new_capacity);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, data, size);
    munmap(data, old_capacity);
    return fresh;
  }
  // An aligned destination keeps huge pages whole across the move; the
  // kernel replaces the reservation with the moved mapping.
  uint8_t* destination = MapAligned(new_capacity, kHugePageSize, PROT_NONE);
  if (destination == nullptr) return nullptr;
  void* moved = mremap(data, old_capacity, new_capacity,
                       MREMAP_MAYMOVE | MREMAP_FIXED, destination);
  if (moved == MAP_FAILED) {
    munmap(destination, new_capacity);
    return nullptr;
  }
  return static_cast<uint8_t*>(moved);
}

}  // namespace

CapturedBytes::CapturedBytes(CapturedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CapturedBytes& CapturedBytes::operator=(CapturedBytes&& other) noexcept {
  if (this != &other) {
    FreeStorage(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void CapturedBytes::TrimToSize() noexcept {
  if (data_ == nullptr) return;
  if (size_ == 0) {
    FreeStorage(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  size_t keep = 0;
  // Cannot overflow: size_ <= capacity_, a multiple of the granule.
  RoundUp(size_, GranuleFor(capacity_), &keep);
  if (keep < capacity_) {
    munmap(data_ + keep, capacity_ - keep);
    capacity_ = keep;
  }
}

void CapturedBytes::Disown() noexcept {
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void CapturedBytes::FreeStorage(void* data, size_t capacity) noexcept {
  if (data != nullptr) munmap(data, capacity);
}

bool CaptureStorage::Append(const void* data, size_t length) noexcept {
  if (length > SIZE_MAX - size_) return false;
  const size_t needed = size_ + length;
  if (needed > capacity_ && !Grow(needed)) return false;
  std::memcpy(data_ + size_, data, length);
  size_ = needed;
  return true;
}

bool CaptureStorage::Grow(size_t needed) noexcept {
  // A first mapping of 64 KiB serves small captures; the first growth goes
  // straight to a huge page, because every 4 KiB page touched for the first
  // time costs a fault, and 256 of them (1 MiB) cost more than the kernel
  // takes to clear a whole huge page.
  size_t target = capacity_ == 0              ? kMinimumCapacity
                  : capacity_ < kHugePageSize ? kHugePageSize
                  : capacity_ > SIZE_MAX / 2  ? SIZE_MAX
                                              : capacity_ * 2;
  if (target < needed) target = needed;
  size_t rounded = 0;
  if (!RoundUp(target, GranuleFor(target), &rounded) ||
      rounded > capacity_limit_) {
    // Doubling would pass a limit: settle for what the bytes need.
    if (!RoundUp(needed, GranuleFor(needed), &rounded) ||
        rounded > capacity_limit_) {
      return false;
    }
  }
  uint8_t* grown = Remap(data_, size_, capacity_, rounded);
  if (grown == nullptr) return false;
  data_ = grown;
  capacity_ = rounded;
  return true;
}

void CaptureStorage::Release() noexcept {
  CapturedBytes::FreeStorage(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

CapturedBytes CaptureStorage::TakeOut() noexcept {
  CapturedBytes taken(data_, size_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return taken;
}

DatasetCapture& DatasetCapture::Process() noexcept {
  static DatasetCapture* capture = new DatasetCapture();
  return *capture;
}

uint64_t DatasetCapture::Begin() noexcept {
  // Declared before the lock so the earlier capture's pages are unmapped
  // after the mutex is released, not while a hook call waits on it.
  CapturedBytes discarded;
  MutexLock lock(mutex_);
  tainted_ = active_;
  discarded = storage_.TakeOut();
  out_of_memory_ = false;
  active_ = true;
  writable_ = !tainted_;
  owner_ = ++generation_;
  return owner_;
}

FinishOutcome DatasetCapture::Finish(uint64_t generation) noexcept {
  FinishOutcome outcome;
  if (generation == 0) {
    outcome.status = FinishStatus::kNoToken;
    return outcome;
  }
  CapturedBytes discarded;
  {
    MutexLock lock(mutex_);
    if (generation != owner_) {
      outcome.status = FinishStatus::kSuperseded;
    } else if (tainted_) {
      // The owner stays: finishing again with this token then closes it
      // for good with an empty result.
      tainted_ = false;
      writable_ = false;
      active_ = false;
      discarded = storage_.TakeOut();
      outcome.status = FinishStatus::kOverlap;
    } else if (out_of_memory_) {
      out_of_memory_ = false;
      writable_ = false;
      active_ = false;
      owner_ = 0;
      discarded = storage_.TakeOut();
      outcome.status = FinishStatus::kOutOfMemory;
    } else {
      writable_ = false;
      active_ = false;
      owner_ = 0;
      outcome.bytes = storage_.TakeOut();
      outcome.status = FinishStatus::kOk;
    }
  }
  outcome.bytes.TrimToSize();
  return outcome;
}

bool DatasetCapture::Cancel(uint64_t generation) noexcept {
  if (generation == 0) return false;
  CapturedBytes discarded;
  MutexLock lock(mutex_);
  if (generation != owner_) return false;
  active_ = false;
  writable_ = false;
  tainted_ = false;
  out_of_memory_ = false;
  owner_ = 0;
  discarded = storage_.TakeOut();
  return true;
}

void DatasetCapture::Write(const void* data, size_t length) noexcept {
  if (data == nullptr || length == 0) return;
  // Released after the lock (declared first, destroyed last).
  CapturedBytes dropped;
  MutexLock lock(mutex_);
  if (!active_ || !writable_) return;
  if (!storage_.Append(data, length)) {
    // The bytes that did arrive are not the whole dataset: keep none of them
    // and accept no more, so finishing reports the loss instead of handing
    // back a truncated capture.
    writable_ = false;
    out_of_memory_ = true;
    dropped = storage_.TakeOut();
  }
}

CaptureStateSnapshot DatasetCapture::State() noexcept {
  MutexLock lock(mutex_);
  return CaptureStateSnapshot{active_,     writable_, tainted_,         out_of_memory_,
                              generation_, owner_,    storage_.size(), storage_.capacity()};
}

void DatasetCapture::SetCapacityLimit(size_t limit) noexcept {
  MutexLock lock(mutex_);
  storage_.set_capacity_limit(limit);
}

std::string_view FinishErrorMessage(FinishStatus status) noexcept {
  switch (status) {
    case FinishStatus::kOk:
      return {};
    case FinishStatus::kNoToken:
      return "Stata data capture requires the token returned by "
             "beginDatasetCapture.";
    case FinishStatus::kSuperseded:
      return "Stata data capture was superseded by a newer capture.";
    case FinishStatus::kOverlap:
      return "Stata data capture overlapped another capture and was "
             "discarded.";
    case FinishStatus::kOutOfMemory:
      return "Stata data capture ran out of memory and was discarded.";
  }
  return {};
}

bool ParseCaptureTokenText(std::string_view text,
                           uint64_t* generation) noexcept {
  // Everything from the first ':' on (the hook address) is not read.
  const std::string_view candidate = text.substr(0, text.find(':'));
  if (candidate.empty()) return false;
  uint64_t value = 0;
  for (const char c : candidate) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value == 0) return false;
  *generation = value;
  return true;
}

size_t FormatCaptureToken(uint64_t generation,
                          char (&out)[kCaptureTokenMaxLength]) noexcept {
  char* const end = out + kCaptureTokenMaxLength;
  // to_chars writes no prefix, no fill and lower-case hexadecimal digits.
  char* cursor = std::to_chars(out, end, generation).ptr;
  *cursor++ = ':';
  const auto hook = reinterpret_cast<uintptr_t>(&VozeDatasetWrite);
  cursor = std::to_chars(cursor, end, hook, 16).ptr;
  return static_cast<size_t>(cursor - out);
}

}  // namespace tarnwell

void VozeDatasetWrite(const void* data, size_t length) noexcept {
  tarnwell::DatasetCapture::Process().Write(data, length);
}
