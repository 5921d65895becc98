// Historian replies as text: the quote repair and a decoder for the common reply shape (an array
// of rows of numbers) that yields element 1 of every row without building any other value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::historian {

// Removes every '"' directly before '[', then every '"' directly after ']' (the second pass sees
// the first one's result), as two successive str.replace calls would. Returns false and leaves
// `out` untouched when there is nothing to remove, so the caller can keep the original text.
bool repair(std::string_view text, std::string& out);

// One sampled value: a JSON number with a fraction or exponent (kReal) or a JSON integer that
// fits 64 bits (kInteger). kOther is never produced here: a caller that holds values the engine
// cannot represent marks them so and keeps them elsewhere, under the index in `integer`.
struct Value {
  enum Kind : std::uint8_t { kReal, kInteger, kOther };
  double real = 0.0;
  std::int64_t integer = 0;
  Kind kind = kReal;
};

// Decodes `json` when it is an array whose items are all arrays of two or more JSON numbers,
// appending element 1 of every row to `out` with exactly the value the interpreter's JSON decoder
// gives it. Returns false, with `out` as it was, for any other text (other values, constants
// such as NaN, numbers it cannot convert exactly, malformed text): the caller then decodes the
// text with the full decoder, which also reports any error in its own words.
bool decode_rows(std::string_view json, std::vector<Value>& out);

// Writes the values as doubles (integers converted with round-to-nearest, as numpy does).
void to_reals(const std::vector<Value>& values, double* out);

}  // namespace kelvane::historian
