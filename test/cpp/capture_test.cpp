#include "capture/capture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "deadline.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Token text

struct TokenTextCase {
  std::string text;
  bool usable;
  uint64_t generation;
};

TEST(CaptureTokenText, ParsesOnlyTheDecimalPartBeforeTheFirstColon) {
  const TokenTextCase cases[] = {
      {"1", true, 1},
      {"3:7f5e2c4a1f10", true, 3},
      {"3:", true, 3},
      {"3::x:y", true, 3},
      {"007", true, 7},
      {std::string(200, '0') + "42", true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551615:1", true, UINT64_MAX},
      {"", false, 0},
      {":", false, 0},
      {":1", false, 0},
      {"a:1", false, 0},
      {"1a", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1 :2", false, 0},
      {"0", false, 0},
      {"000:5", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"184467440737095516150", false, 0},
      {"1\0"s, false, 0},
      {"\xd9\xa1", false, 0},  // ARABIC-INDIC DIGIT ONE
      {"0x10", false, 0},
  };
  for (const TokenTextCase& c : cases) {
    SCOPED_TRACE("token \"" + c.text + "\"");
    uint64_t generation = 12345;
    EXPECT_EQ(ParseCaptureTokenText(c.text, &generation), c.usable);
    EXPECT_EQ(generation, c.usable ? c.generation : uint64_t{12345});
  }
}

std::string FormatToken(uint64_t generation) {
  char text[kCaptureTokenMaxLength];
  return std::string(text, FormatCaptureToken(generation, text));
}

TEST(CaptureTokenText, CarriesTheGenerationAndTheExportedHookAddress) {
  // The address engine-side code calls is the one the dynamic symbol table
  // gives for the hook.
  void* exported = dlsym(RTLD_DEFAULT, "VozeDatasetWrite");
  ASSERT_NE(exported, nullptr);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%" PRIxPTR,
                reinterpret_cast<uintptr_t>(exported));

  for (const uint64_t generation : {uint64_t{1}, uint64_t{3}, uint64_t{10},
                                    uint64_t{1234567890123}, UINT64_MAX}) {
    const std::string token = FormatToken(generation);
    SCOPED_TRACE(token);
    EXPECT_EQ(token, std::to_string(generation) + ":" + hex);
    EXPECT_LE(token.size(), kCaptureTokenMaxLength);
    uint64_t parsed = 0;
    ASSERT_TRUE(ParseCaptureTokenText(token, &parsed));
    EXPECT_EQ(parsed, generation);
  }
  const std::string address = FormatToken(1).substr(2);
  EXPECT_NE(address[0], '0');
  EXPECT_EQ(address.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---------------------------------------------------------------------------
// State machine

// Leaves the capture closed with no owner; the generation counter is the one
// thing earlier tests leave behind.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { CloseCapture(); }
  void TearDown() override { CloseCapture(); }

  static void CloseCapture() {
    DatasetCapture::Process().SetCapacityLimit(SIZE_MAX);
    const CaptureStateSnapshot state = DatasetCapture::Process().State();
    if (state.owner != 0) DatasetCapture::Process().Cancel(state.owner);
  }

  static void Write(const std::string& bytes) {
    VozeDatasetWrite(bytes.data(), bytes.size());
  }
};

enum class Op {
  kBegin,       // slot receives the new generation
  kWrite,       // bytes through the hook
  kWriteNull,   // null pointer with a length
  kWriteEmpty,  // valid pointer, length 0
  kWriteHuge,   // a length no storage can hold
  kFinish,      // token: slot; expect status and, for kOk, bytes
  kCancel,      // token: slot
};

enum class State { kClosed, kOpen, kTainted, kOutOfMemory };

// Token slots: 0..3 hold generations from kBegin steps.
constexpr int kNoToken = -1;   // generation 0, and owner 0
constexpr int kNegative = -2;  // the bits of a negative JavaScript number

struct Step {
  Op op;
  int slot;
  std::string bytes;
  FinishStatus status;
  State state;  // after the step
  int owner;    // slot of the owner after the step, or kNoToken
};

struct TransitionCase {
  const char* name;
  std::vector<Step> steps;
};

Step Begin(int slot, State state) {
  return {Op::kBegin, slot, "", FinishStatus::kOk, state, slot};
}
Step Do(Op op, const std::string& bytes, State state, int owner) {
  return {op, kNoToken, bytes, FinishStatus::kOk, state, owner};
}
Step Finish(int slot, FinishStatus status, const std::string& bytes,
            State state, int owner) {
  return {Op::kFinish, slot, bytes, status, state, owner};
}
Step Cancel(int slot, State state, int owner) {
  return {Op::kCancel, slot, "", FinishStatus::kOk, state, owner};
}

constexpr int A = 0, B = 1, C = 2, D = 3;
constexpr State kClosed = State::kClosed, kOpen = State::kOpen,
                kTainted = State::kTainted, kFailed = State::kOutOfMemory;
constexpr FinishStatus kOk = FinishStatus::kOk, kNone = FinishStatus::kNoToken,
                       kSuperseded = FinishStatus::kSuperseded,
                       kOverlap = FinishStatus::kOverlap,
                       kOutOfMemory = FinishStatus::kOutOfMemory;

const TransitionCase kTransitionCases[] = {
    {"bytes of several writes arrive in call order",
     {Begin(A, kOpen), Do(Op::kWrite, "a", kOpen, A),
      Do(Op::kWrite, "bc", kOpen, A), Do(Op::kWrite, "d", kOpen, A),
      Finish(A, kOk, "abcd", kClosed, kNoToken)}},
    {"zero bytes are kept as they are",
     {Begin(A, kOpen), Do(Op::kWrite, "\0x\0\0"s, kOpen, A),
      Finish(A, kOk, "\0x\0\0"s, kClosed, kNoToken)}},
    {"a capture without writes finishes empty",
     {Begin(A, kOpen), Finish(A, kOk, "", kClosed, kNoToken)}},
    {"null and empty writes change nothing",
     {Begin(A, kOpen), Do(Op::kWriteNull, "", kOpen, A),
      Do(Op::kWriteEmpty, "", kOpen, A), Do(Op::kWrite, "z", kOpen, A),
      Do(Op::kWriteNull, "", kOpen, A),
      Finish(A, kOk, "z", kClosed, kNoToken)}},
    {"writes while closed are dropped",
     {Do(Op::kWrite, "early", kClosed, kNoToken), Begin(A, kOpen),
      Finish(A, kOk, "", kClosed, kNoToken),
      Do(Op::kWrite, "late", kClosed, kNoToken), Begin(B, kOpen),
      Finish(B, kOk, "", kClosed, kNoToken)}},
    {"finishing twice: the second is superseded",
     {Begin(A, kOpen), Do(Op::kWrite, "x", kOpen, A),
      Finish(A, kOk, "x", kClosed, kNoToken),
      Finish(A, kSuperseded, "", kClosed, kNoToken)}},
    {"no usable token leaves the capture open",
     {Begin(A, kOpen), Finish(kNoToken, kNone, "", kOpen, A),
      Do(Op::kWrite, "k", kOpen, A), Finish(A, kOk, "k", kClosed, kNoToken)}},
    {"a negative number never matches",
     {Begin(A, kOpen), Finish(kNegative, kSuperseded, "", kOpen, A),
      Cancel(kNegative, kOpen, A), Finish(A, kOk, "", kClosed, kNoToken)}},
    {"begin over an open capture: superseded, overlap, then empty",
     {Begin(A, kOpen), Do(Op::kWrite, "abc", kOpen, A), Begin(B, kTainted),
      Do(Op::kWrite, "dropped", kTainted, B),
      Finish(A, kSuperseded, "", kTainted, B),
      Finish(B, kOverlap, "", kClosed, B),
      Finish(B, kOk, "", kClosed, kNoToken),
      Finish(B, kSuperseded, "", kClosed, kNoToken)}},
    {"captures stay tainted until the owner closes one",
     {Begin(A, kOpen), Begin(B, kTainted), Begin(C, kTainted),
      Finish(B, kSuperseded, "", kTainted, C),
      Finish(C, kOverlap, "", kClosed, C), Begin(D, kOpen),
      Do(Op::kWrite, "clean", kOpen, D),
      Finish(D, kOk, "clean", kClosed, kNoToken)}},
    {"cancel then finish is superseded",
     {Begin(A, kOpen), Do(Op::kWrite, "x", kOpen, A),
      Cancel(A, kClosed, kNoToken),
      Finish(A, kSuperseded, "", kClosed, kNoToken)}},
    {"cancel with an unusable or stale token changes nothing",
     {Begin(A, kOpen), Finish(A, kOk, "", kClosed, kNoToken), Begin(B, kOpen),
      Do(Op::kWrite, "y", kOpen, B), Cancel(A, kOpen, B),
      Cancel(kNoToken, kOpen, B), Do(Op::kWrite, "z", kOpen, B),
      Finish(B, kOk, "yz", kClosed, kNoToken)}},
    {"cancel clears the owner an overlap left",
     {Begin(A, kOpen), Begin(B, kTainted), Finish(B, kOverlap, "", kClosed, B),
      Cancel(B, kClosed, kNoToken),
      Finish(B, kSuperseded, "", kClosed, kNoToken)}},
    {"cancel of a tainted capture makes the next begin clean",
     {Begin(A, kOpen), Begin(B, kTainted), Cancel(B, kClosed, kNoToken),
      Begin(C, kOpen), Do(Op::kWrite, "c", kOpen, C),
      Finish(C, kOk, "c", kClosed, kNoToken)}},
    {"an append that cannot be stored discards the capture",
     {Begin(A, kOpen), Do(Op::kWrite, "abc", kOpen, A),
      Do(Op::kWriteHuge, "", kFailed, A), Do(Op::kWrite, "d", kFailed, A),
      Finish(kNoToken, kNone, "", kFailed, A),
      Finish(A, kOutOfMemory, "", kClosed, kNoToken),
      Finish(A, kSuperseded, "", kClosed, kNoToken), Begin(B, kOpen),
      Do(Op::kWrite, "e", kOpen, B), Finish(B, kOk, "e", kClosed, kNoToken)}},
    {"cancel drops an out-of-memory capture",
     {Begin(A, kOpen), Do(Op::kWriteHuge, "", kFailed, A),
      Cancel(A, kClosed, kNoToken), Begin(B, kOpen),
      Finish(B, kOk, "", kClosed, kNoToken)}},
    {"begin over an out-of-memory capture is tainted",
     {Begin(A, kOpen), Do(Op::kWriteHuge, "", kFailed, A), Begin(B, kTainted),
      Finish(B, kOverlap, "", kClosed, B),
      Finish(B, kOk, "", kClosed, kNoToken)}},
};

TEST_F(CaptureTest, TransitionsFollowTheTable) {
  for (const TransitionCase& c : kTransitionCases) {
    SCOPED_TRACE(c.name);
    CloseCapture();
    uint64_t slots[4] = {};
    auto generation_of = [&](int slot) -> uint64_t {
      if (slot == kNoToken) return 0;
      if (slot == kNegative) return static_cast<uint64_t>(int64_t{-1});
      return slots[slot];
    };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::kBegin: {
          const uint64_t before = DatasetCapture::Process().State().generation;
          slots[step.slot] = DatasetCapture::Process().Begin();
          EXPECT_EQ(slots[step.slot], before + 1);
          break;
        }
        case Op::kWrite:
          Write(step.bytes);
          break;
        case Op::kWriteNull:
          VozeDatasetWrite(nullptr, 5);
          break;
        case Op::kWriteEmpty:
          VozeDatasetWrite("abc", 0);
          break;
        case Op::kWriteHuge:
          // Refused before a byte is read: the length cannot be added.
          VozeDatasetWrite("abc", SIZE_MAX);
          break;
        case Op::kFinish: {
          FinishOutcome outcome = DatasetCapture::Process().Finish(generation_of(step.slot));
          EXPECT_EQ(outcome.status, step.status);
          const std::string bytes(
              reinterpret_cast<const char*>(outcome.bytes.data()),
              outcome.bytes.size());
          EXPECT_EQ(bytes, step.bytes);
          break;
        }
        case Op::kCancel:
          DatasetCapture::Process().Cancel(generation_of(step.slot));
          break;
      }
      const CaptureStateSnapshot state = DatasetCapture::Process().State();
      EXPECT_EQ(state.active, step.state != kClosed);
      EXPECT_EQ(state.writable, step.state == kOpen);
      EXPECT_EQ(state.tainted, step.state == kTainted);
      EXPECT_EQ(state.out_of_memory, step.state == kFailed);
      EXPECT_EQ(state.owner, generation_of(step.owner));
      if (step.state != kOpen) {
        // Nothing is stored for a capture that cannot hand bytes back.
        EXPECT_EQ(state.size, 0u);
        EXPECT_EQ(state.capacity, 0u);
      }
    }
  }
}

TEST(CaptureMessages, EachRefusalHasItsText) {
  EXPECT_EQ(FinishErrorMessage(kNone),
            "Stata data capture requires the token returned by "
            "beginDatasetCapture.");
  EXPECT_EQ(FinishErrorMessage(kSuperseded),
            "Stata data capture was superseded by a newer capture.");
  EXPECT_EQ(FinishErrorMessage(kOverlap),
            "Stata data capture overlapped another capture and was "
            "discarded.");
  EXPECT_EQ(FinishErrorMessage(kOutOfMemory),
            "Stata data capture ran out of memory and was discarded.");
}

// ---------------------------------------------------------------------------
// Storage

// A byte that depends on its position, so a lost, doubled or shifted range
// shows up.
uint8_t PatternByte(size_t position) {
  return static_cast<uint8_t>((position * 2654435761u) >> 13);
}

TEST_F(CaptureTest, GrowsAcrossManyOddAppendsWithContentIntact) {
  const size_t sizes[] = {1, 3, 7, 4093, 4097, 65537, 131071, 1048583, 5};
  constexpr size_t kTotal = size_t{24} << 20;
  const uint64_t generation = DatasetCapture::Process().Begin();
  std::vector<uint8_t> chunk;
  size_t written = 0;
  for (size_t i = 0; written < kTotal; ++i) {
    chunk.resize(sizes[i % (sizeof sizes / sizeof sizes[0])]);
    for (size_t j = 0; j < chunk.size(); ++j) {
      chunk[j] = PatternByte(written + j);
    }
    VozeDatasetWrite(chunk.data(), chunk.size());
    written += chunk.size();
  }
  const CaptureStateSnapshot state = DatasetCapture::Process().State();
  EXPECT_EQ(state.size, written);
  EXPECT_GE(state.capacity, written);

  FinishOutcome outcome = DatasetCapture::Process().Finish(generation);
  ASSERT_EQ(outcome.status, kOk);
  ASSERT_EQ(outcome.bytes.size(), written);
  // Taken out trimmed: less than one huge page past the bytes.
  EXPECT_GE(outcome.bytes.capacity(), written);
  EXPECT_LT(outcome.bytes.capacity() - written, size_t{2} << 20);
  size_t mismatches = 0;
  for (size_t i = 0; i < written; ++i) {
    mismatches += outcome.bytes.data()[i] != PatternByte(i);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(CaptureStorageTest, RefusesGrowthPastTheLimitAndKeepsItsBytes) {
  constexpr size_t kKiB = 1024;
  CaptureStorage storage;
  storage.set_capacity_limit(1024 * kKiB);
  std::vector<uint8_t> bytes(700 * kKiB);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(i);

  ASSERT_TRUE(storage.Append(bytes.data(), bytes.size()));
  EXPECT_FALSE(storage.Append(bytes.data(), 400 * kKiB));
  EXPECT_EQ(storage.size(), 700 * kKiB);
  // What still fits under the limit is taken, though doubling would not be.
  ASSERT_TRUE(storage.Append(bytes.data(), 300 * kKiB));
  EXPECT_LE(storage.capacity(), 1024 * kKiB);

  CapturedBytes taken = storage.TakeOut();
  EXPECT_EQ(storage.size(), 0u);
  EXPECT_EQ(storage.capacity(), 0u);
  EXPECT_EQ(storage.data(), nullptr);
  ASSERT_EQ(taken.size(), 1000 * kKiB);
  EXPECT_EQ(std::memcmp(taken.data(), bytes.data(), 700 * kKiB), 0);
  EXPECT_EQ(std::memcmp(taken.data() + 700 * kKiB, bytes.data(), 300 * kKiB),
            0);
}

TEST_F(CaptureTest, HookOverTheLimitDiscardsTheCapture) {
  DatasetCapture::Process().SetCapacityLimit(size_t{1} << 20);
  const uint64_t generation = DatasetCapture::Process().Begin();
  const std::vector<uint8_t> bytes(700 * 1024, 0x5a);
  VozeDatasetWrite(bytes.data(), bytes.size());
  VozeDatasetWrite(bytes.data(), bytes.size());
  const CaptureStateSnapshot state = DatasetCapture::Process().State();
  EXPECT_TRUE(state.out_of_memory);
  EXPECT_EQ(state.capacity, 0u);

  FinishOutcome outcome = DatasetCapture::Process().Finish(generation);
  EXPECT_EQ(outcome.status, kOutOfMemory);
  EXPECT_EQ(outcome.bytes.size(), 0u);
  EXPECT_EQ(DatasetCapture::Process().State().owner, 0u);
}

// ---------------------------------------------------------------------------
// Concurrency

// One hook call: writer id, its call number, then a payload derived from
// both. The odd size keeps records from lining up with any power of two.
constexpr size_t kRecordSize = 37;
constexpr int kWriters = 4;

void MakeRecord(uint8_t writer, uint32_t sequence, uint8_t* record) {
  record[0] = writer;
  std::memcpy(record + 1, &sequence, sizeof sequence);
  for (size_t i = 5; i < kRecordSize; ++i) {
    record[i] = static_cast<uint8_t>(writer * 31 + sequence * 7 + i);
  }
}

// Every record whole and valid, and each writer's calls in call order.
void ExpectWholeOrderedRecords(const CapturedBytes& bytes) {
  ASSERT_EQ(bytes.size() % kRecordSize, 0u);
  int64_t last[kWriters];
  std::fill(last, last + kWriters, -1);
  uint8_t expected[kRecordSize];
  for (size_t offset = 0; offset < bytes.size(); offset += kRecordSize) {
    const uint8_t* record = bytes.data() + offset;
    ASSERT_LT(record[0], kWriters);
    uint32_t sequence = 0;
    std::memcpy(&sequence, record + 1, sizeof sequence);
    MakeRecord(record[0], sequence, expected);
    ASSERT_EQ(std::memcmp(record, expected, kRecordSize), 0);
    ASSERT_GT(int64_t{sequence}, last[record[0]]);
    last[record[0]] = sequence;
  }
}

TEST_F(CaptureTest, HookCallsFromManyThreadsMeetBeginFinishAndCancel) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &stop] {
      uint8_t record[kRecordSize];
      for (uint32_t sequence = 0; !stop.load(std::memory_order_relaxed);
           ++sequence) {
        MakeRecord(static_cast<uint8_t>(w), sequence, record);
        VozeDatasetWrite(record, kRecordSize);
      }
    });
  }
  // Waits for bytes without timing: the writers run until told to stop.
  auto wait_for_records = [] {
    testing::AwaitWithin("the writers' first records", [] {
      return DatasetCapture::Process().State().size >= 16 * kRecordSize;
    });
  };

  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t first = DatasetCapture::Process().Begin();
    switch (round % 3) {
      case 0: {
        wait_for_records();
        FinishOutcome outcome = DatasetCapture::Process().Finish(first);
        ASSERT_EQ(outcome.status, kOk);
        EXPECT_GE(outcome.bytes.size(), 16 * kRecordSize);
        ExpectWholeOrderedRecords(outcome.bytes);
        break;
      }
      case 1:
        wait_for_records();
        EXPECT_TRUE(DatasetCapture::Process().Cancel(first));
        break;
      case 2: {
        const uint64_t second = DatasetCapture::Process().Begin();
        EXPECT_EQ(DatasetCapture::Process().Finish(first).status, kSuperseded);
        EXPECT_EQ(DatasetCapture::Process().Finish(second).status, kOverlap);
        // Closed since the overlap: no write got in, whatever the timing.
        FinishOutcome outcome = DatasetCapture::Process().Finish(second);
        EXPECT_EQ(outcome.status, kOk);
        EXPECT_EQ(outcome.bytes.size(), 0u);
        break;
      }
    }
    const CaptureStateSnapshot closed = DatasetCapture::Process().State();
    EXPECT_FALSE(closed.active);
    EXPECT_EQ(closed.owner, 0u);
    EXPECT_EQ(closed.size, 0u);
  }
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
}  // namespace tarnwell
