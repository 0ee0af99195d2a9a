// What is new in a fresh copy of the engine buffer, given the text already
// delivered for a request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell {

// The suffix of `current` that continues `previous`: all of `current` when
// `previous` is empty or nothing overlaps; what follows `previous` when
// `current` begins with it; otherwise what follows the longest end of
// `previous` that `current` begins with. Linear in the input sizes.
std::string ComputeIncrementalChunk(std::string_view previous,
                                    std::string_view current);

// Length of the longest prefix of `chunk` that does not end inside a
// multi-byte UTF-8 sequence; the rest waits for the bytes that complete it.
size_t CompleteUtf8Prefix(std::string_view chunk);

}  // namespace tarnwell
