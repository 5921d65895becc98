/*
 * Tests the two steps that turn a historian reply into values: repair, which drops quotes wrapped
 * around arrays, and decode_rows, which reads the second element of each row, with to_reals
 * converting the result to doubles. Listed cases fix the edge behaviour, and random texts are
 * compared with simple references, two replace passes for repair and strtod for reals. Both
 * functions return a flag and leave the output alone when it is false.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "historian/reply.hpp"

namespace kelvane::historian {
namespace {

// The reference: two successive replace-all passes, each scanning left to right without rescanning.
std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  // Resuming after the match keeps replaced text from being matched again. `from` must not be
  // empty, or pos would never advance.
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string reference_repair(const std::string& s) {
  // The second pass sees the first one's output: ]""[ loses one quote to each pass and ends as ][.
  return replace_all(replace_all(s, "\"[", "["), "]\"", "]");
}

std::string repaired(const std::string& s) {
  // The marker text exposes a repair that returns true without writing; on false the input itself
  // is the result.
  std::string out = "untouched";
  return repair(s, out) ? out : s;
}

TEST(Repair, ListedCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"[[1, 2.5], [2, 3.5]]\"", "[[1, 2.5], [2, 3.5]]"},
      {"[[1, 2.5]]", "[[1, 2.5]]"},
      {"\"\"[", "\"["},  // one pass: the new pair is not looked at again
      {"]\"\"", "]\""},
      {"]\"[", "]["},  // the first pass takes the quote the second would have taken
      {"\"[\"[", "[["},
      {"a\"b", "a\"b"},
      {"", ""},
      {"\"", "\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(repaired(in), want) << in;
}

TEST(Repair, ReportsUnchangedTextWithoutWriting) {
  std::string out = "untouched";
  EXPECT_FALSE(repair("[[1, 2]] \"x\"", out));
  EXPECT_EQ(out, "untouched");
}

// Short strings over four characters make adjacent and overlapping pairs frequent, which is where
// a single-pass repair could drift from two passes.
TEST(Repair, MatchesTwoReplacePassesOnRandomText) {
  std::mt19937 rng(7);
  const char alphabet[] = {'"', '[', ']', 'x'};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % 4];
    ASSERT_EQ(repaired(s), reference_repair(s)) << s;
  }
}

std::vector<Value> decoded(const std::string& json) {
  std::vector<Value> out;
  EXPECT_TRUE(decode_rows(json, out)) << json;
  return out;
}

TEST(DecodeRows, NumbersAndKinds) {
  // Only element 1 of a row is kept, so the 7 in the third row is dropped. -0.0 is a real that
  // keeps its sign, while -0 is the integer 0.
  auto v =
      decoded("\t[[1610542360000, 50.25],\n [2, -3], [3, 1e2, 7], [4,-0.0],[5,-0], [6, 0.05]]\r");
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].kind, Value::kReal);
  EXPECT_EQ(v[0].real, 50.25);
  EXPECT_EQ(v[1].kind, Value::kInteger);
  EXPECT_EQ(v[1].integer, -3);
  EXPECT_EQ(v[2].kind, Value::kReal);  // an exponent makes a float, as in the decoder
  EXPECT_EQ(v[2].real, 100.0);
  EXPECT_TRUE(std::signbit(v[3].real));
  EXPECT_EQ(v[4].kind, Value::kInteger);
  EXPECT_EQ(v[4].integer, 0);
  EXPECT_EQ(v[5].real, 0.05);
  EXPECT_TRUE(decoded(" [ ] ").empty());
}

TEST(DecodeRows, IntegerLimits) {
  auto v = decoded("[[0, 9223372036854775807], [0, -9223372036854775808]]");
  EXPECT_EQ(v[0].integer, INT64_MAX);
  EXPECT_EQ(v[1].integer, INT64_MIN);
}

TEST(DecodeRows, DeclinesEverythingElseAndLeavesOutputAlone) {
  // The quoted array is valid only after repair. Numbers that do not fit are declined too: one
  // past INT64_MAX, 1e400, which would overflow, and 1e-400, which would underflow to zero.
  const char* declined[] = {
      "",
      "{}",
      "\"[[1, 2]]\"",
      "[[1, 2]] x",
      "[[1, 2],]",
      "[[1, 2,]]",
      "[[1]]",
      "[[]]",
      "[1, 2]",
      "[[1, 2]",
      "[[1, \"a\"]]",
      "[[\"2021-01-13 12:52:40\", 2]]",
      "[[1, NaN]]",
      "[[1, -Infinity]]",
      "[[1, true]]",
      "[[1, null]]",
      "[[1, [2]]]",
      "[[01, 2]]",
      "[[1, 2.]]",
      "[[1, .5]]",
      "[[1, 1e]]",
      "[[1, +1]]",
      "[[1, -]]",
      "[[1, 9223372036854775808]]",
      "[[1, 1e400]]",
      "[[1, 1e-400]]",
      "\xef\xbb\xbf[[1, 2]]",
      "[[1, 2]]\f",
      "[[1\x01, 2]]",
  };
  for (const char* text : declined) {
    // The preset element shows whether a failed decode cleared, extended or overwrote the vector.
    std::vector<Value> out(1);
    out[0].integer = 42;
    EXPECT_FALSE(decode_rows(text, out)) << text;
    ASSERT_EQ(out.size(), 1u) << text;
    EXPECT_EQ(out[0].integer, 42);
  }
  std::vector<Value> out;
  // Elements other than 1 are only checked: a big integer in element 0 is fine.
  EXPECT_TRUE(decode_rows("[[123456789012345678901234567890, 2]]", out));
}

TEST(DecodeRows, RealsMatchCorrectRounding) {
  std::mt19937_64 rng(11);
  auto digits = [&](size_t count, bool leading) {
    std::string d;
    for (size_t i = 0; i < count; ++i) {
      // JSON forbids a leading zero in a longer integer part, so the first digit is drawn from 1
      // to 9.
      d += static_cast<char>('0' + (leading && i == 0 ? 1 + rng() % 9 : rng() % 10));
    }
    return d;
  };
  for (int round = 0; round < 50000; ++round) {
    std::string n = rng() % 4 == 0 ? "0" : digits(1 + rng() % 6, true);
    if (rng() % 5 != 0) n += "." + digits(1 + rng() % 20, false);
    if (rng() % 3 == 0) n += (rng() % 2 ? "e-" : "E+") + std::to_string(rng() % 40);
    // Without a point or exponent the text would decode as an integer, so 12 becomes 12e0.
    if (n.find_first_of(".eE") == std::string::npos) n += "e0";
    if (rng() % 2) n = "-" + n;
    std::vector<Value> out;
    ASSERT_TRUE(decode_rows("[[0, " + n + "]]", out)) << n;
    EXPECT_EQ(out[0].kind, Value::kReal) << n;
    EXPECT_EQ(out[0].real, std::strtod(n.c_str(), nullptr)) << n;
  }
}

// Under the sanitizers this shows that no text, however cut short, makes either function read
// outside it; accepted texts must start and end like an array.
TEST(DecodeRows, ArbitraryTextStaysInBounds) {
  std::mt19937 rng(5);
  const char alphabet[] = "[]0123456789.,-+eE \"";
  for (int round = 0; round < 100000; ++round) {
    std::string s(rng() % 24, ' ');
    // The - 1 leaves out the terminating null character of the array.
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string fixed;
    repair(s, fixed);
    std::vector<Value> out;
    if (decode_rows(s, out)) {
      EXPECT_EQ(s[s.find_first_not_of(' ')], '[') << s;
      EXPECT_EQ(s[s.find_last_not_of(' ')], ']') << s;
    } else {
      // out started empty, so anything in it after a refusal would be a partial result.
      EXPECT_TRUE(out.empty()) << s;
    }
  }
}

TEST(ToReals, ConvertsIntegers) {
  std::vector<Value> v = decoded("[[0, 1.5], [0, 9007199254740993]]");
  double out[2];
  to_reals(v, out);
  EXPECT_EQ(out[0], 1.5);
  // The input is 2^53 + 1, halfway between two doubles.
  EXPECT_EQ(out[1], 9007199254740992.0);  // ties to even, as numpy converts
}

}  // namespace
}  // namespace kelvane::historian
