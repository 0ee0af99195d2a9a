#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "execution/chunking.h"

namespace tarnwell {
namespace {

// The five rules written out directly, quadratic on purpose: the reference
// the linear implementation must match byte for byte.
std::string ChunkByTheRules(const std::string& previous, const std::string& current) {
  if (current.empty()) return "";
  if (previous.empty()) return current;
  if (current.compare(0, previous.size(), previous) == 0 &&
      current.size() >= previous.size())
    return current.substr(previous.size());
  for (size_t k = std::min(previous.size(), current.size()); k >= 1; --k) {
    if (previous.compare(previous.size() - k, k, current, 0, k) == 0)
      return current.substr(k);
  }
  return current;
}

TEST(ChunkingTest, Examples) {
  struct Case {
    std::string previous, current, expected;
  };
  const std::vector<Case> cases = {
      {"abc", "abcdef", "def"}, {"abc", "abc", ""},    {"abc", "", ""},
      {"", "abc", "abc"},       {"xxabc", "abcde", "de"}, {"abcdef", "def", ""},
      {"abc", "xyz", "xyz"},    {"ab\n", "\ncd", "cd"}, {"aaa", "aaaa", "a"},
      {"abcd", "ab", "ab"},     {"abab", "ababab", "ab"}, {"aab", "abaab", "aab"},
      {std::string("a\0b", 3), std::string("a\0bc", 4), "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeIncrementalChunk(c.previous, c.current), c.expected)
        << "previous=" << c.previous << " current=" << c.current;
    EXPECT_EQ(ChunkByTheRules(c.previous, c.current), c.expected);
  }
}

TEST(ChunkingTest, MatchesTheRulesOnRandomTexts) {
  std::mt19937 random(12345);
  for (int alphabet : {1, 2, 3, 256}) {
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 20000; ++round) {
      auto make = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + letter(random)));
        return text;
      };
      std::string previous = make(length(random));
      std::string current = make(length(random));
      // Also shapes the rules care about: a dropped front, a grown end.
      if (round % 3 == 1 && !previous.empty())
        current = previous.substr(random() % previous.size()) + current;
      if (round % 3 == 2) current = previous + current;
      ASSERT_EQ(ComputeIncrementalChunk(previous, current),
                ChunkByTheRules(previous, current))
          << "previous=" << previous << " current=" << current;
    }
  }
}

TEST(ChunkingTest, LargeInputsWithoutOverlapStayFast) {
  // Quadratic overlap search on these would take minutes.
  const std::string previous(1 << 20, 'a');
  std::string current(1 << 20, 'a');
  current[0] = 'b';
  EXPECT_EQ(ComputeIncrementalChunk(previous, current), current);
  // Overlap of half the text found after a long run of near matches.
  std::string half(1 << 19, 'a');
  EXPECT_EQ(ComputeIncrementalChunk(previous, half + "b" + half), "b" + half);
}

TEST(ChunkingTest, CompleteUtf8PrefixHoldsBackACutCharacter) {
  struct Case {
    std::string chunk;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},              // first byte of a two-byte character
      {"a\xC3\xA9", 3},          // complete two-byte character
      {"a\xE2\x82", 1},          // two of three bytes
      {"a\xE2\x82\xAC", 4},      // complete three-byte character
      {"a\xF0\x9F\x98", 1},      // three of four bytes
      {"a\xF0\x9F\x98\x80", 5},  // complete four-byte character
      {"a\x80", 2},              // stray continuation byte: nothing to wait for
      {"\xFF", 1},               // not UTF-8 at all: delivered as it is
  };
  for (const Case& c : cases) EXPECT_EQ(CompleteUtf8Prefix(c.chunk), c.expected) << c.chunk;
}

}  // namespace
}  // namespace tarnwell
