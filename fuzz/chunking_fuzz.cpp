// ComputeIncrementalChunk against a direct transcription of its rules: any
// difference is a crash. The first byte picks where the input splits into
// the delivered text and the fresh buffer copy; the second folds the
// alphabet so overlaps are common.
#include <cstddef>
#include <cstdint>
#include <string>

#include "execution/chunking.h"

namespace {

std::string ChunkByTheRules(const std::string& previous, const std::string& current) {
  if (current.empty()) return "";
  if (previous.empty()) return current;
  if (current.size() >= previous.size() &&
      current.compare(0, previous.size(), previous) == 0)
    return current.substr(previous.size());
  for (size_t k = std::min(previous.size(), current.size()); k >= 1; --k) {
    if (previous.compare(previous.size() - k, k, current, 0, k) == 0)
      return current.substr(k);
  }
  return current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const size_t rest = size - 2;
  const size_t split = rest == 0 ? 0 : data[0] % (rest + 1);
  const unsigned fold = 1 + data[1] % 4;  // alphabet of 2 to 256 letters
  std::string text;
  for (size_t i = 2; i < size; ++i)
    text.push_back(static_cast<char>(fold == 4 ? data[i] : 'a' + data[i] % (fold + 1)));
  const std::string previous = text.substr(0, split);
  const std::string current = text.substr(split);
  if (tarnwell::ComputeIncrementalChunk(previous, current) !=
      ChunkByTheRules(previous, current))
    __builtin_trap();
  // The held-back tail of a chunk is never more than three bytes.
  if (current.size() - tarnwell::CompleteUtf8Prefix(current) > 3) __builtin_trap();
  return 0;
}
