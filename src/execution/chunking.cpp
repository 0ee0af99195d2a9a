#include "execution/chunking.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnwell {

namespace {

// Longest k <= min(|previous|, |current|) such that the last k bytes of
// `previous` equal the first k bytes of `current`: a Knuth-Morris-Pratt run
// of the prefixes of `current` over the tail of `previous`.
size_t LongestOverlap(std::string_view previous, std::string_view current) {
  const size_t limit = std::min(previous.size(), current.size());
  if (limit == 0) return 0;
  const std::string_view pattern = current.substr(0, limit);
  const std::string_view text = previous.substr(previous.size() - limit);
  // 32-bit entries: an engine buffer is far below 4 GiB, and half the table
  // is half the first-touch cost on large inputs.
  std::vector<uint32_t> failure(limit, 0);
  for (size_t i = 1, k = 0; i < limit; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = failure[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    failure[i] = static_cast<uint32_t>(k);
  }
  size_t matched = 0;
  for (size_t i = 0; i < limit; ++i) {
    // A whole-pattern match can only end at the last byte of the text,
    // which has the same length; anywhere else fall back first.
    if (matched == limit) matched = failure[matched - 1];
    while (matched > 0 && text[i] != pattern[matched])
      matched = failure[matched - 1];
    if (text[i] == pattern[matched]) ++matched;
  }
  return matched;
}

}  // namespace

std::string ComputeIncrementalChunk(std::string_view previous,
                                    std::string_view current) {
  if (current.empty()) return std::string();
  if (previous.empty()) return std::string(current);
  if (current.size() >= previous.size() &&
      std::memcmp(current.data(), previous.data(), previous.size()) == 0)
    return std::string(current.substr(previous.size()));
  return std::string(current.substr(LongestOverlap(previous, current)));
}

size_t CompleteUtf8Prefix(std::string_view chunk) {
  const size_t size = chunk.size();
  // A sequence is at most four bytes, so only the last three can start an
  // incomplete one.
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char byte = static_cast<unsigned char>(chunk[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further
    size_t length = 1;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    return length > back ? size - back : size;
  }
  return size;
}

}  // namespace tarnwell
