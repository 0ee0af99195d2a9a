// ParseCaptureTokenText on arbitrary bytes against a reference written the
// other way round: leading zeros stripped, then the digits compared as text
// with the largest 64-bit value before any arithmetic. Usable generations
// must also survive a round trip through FormatCaptureToken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "fuzz_check.h"


namespace {

bool ReferenceParse(std::string_view text, uint64_t* generation) {
  std::string_view digits = text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') {
      digits = text.substr(0, i);
      break;
    }
  }
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) return false;  // all zeros: generation 0
  constexpr std::string_view kLargest = "18446744073709551615";
  if (digits.size() > kLargest.size() ||
      (digits.size() == kLargest.size() && digits > kLargest)) {
    return false;
  }
  uint64_t value = 0;
  for (const char c : digits)
    value = value * 10 + static_cast<uint64_t>(c - '0');
  *generation = value;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  uint64_t expected = 0;
  const bool expected_usable = ReferenceParse(text, &expected);
  uint64_t parsed = 0;
  const bool usable = ParseCaptureTokenText(text, &parsed);
  FUZZ_CHECK(usable == expected_usable);
  if (!usable) return 0;
  FUZZ_CHECK(parsed == expected);
  FUZZ_CHECK(parsed != 0);

  char token[kCaptureTokenMaxLength];
  const size_t length = FormatCaptureToken(parsed, token);
  FUZZ_CHECK(length <= kCaptureTokenMaxLength);
  uint64_t again = 0;
  FUZZ_CHECK(ParseCaptureTokenText(std::string_view(token, length), &again));
  FUZZ_CHECK(again == parsed);
  return 0;
}
