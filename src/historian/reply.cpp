#include "historian/reply.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace kelvane::historian {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_space(const char* p, const char* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// Powers of ten that are exact doubles: a product or quotient of one of them and an integer of at
// most 53 bits is a single correctly rounded operation, so it equals the decoder's strtod.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << 53;

// Converts a validated JSON number with a fraction or exponent the way the interpreter's float()
// does (correctly rounded); false when that cannot be guaranteed here.
bool convert_real(const char* begin, const char* end, bool negative, std::uint64_t mantissa,
                  bool mantissa_exact, long exponent, double& out) {
  if (mantissa_exact && mantissa <= kMaxExactMantissa && exponent >= -22 && exponent <= 22) {
    double d = static_cast<double>(mantissa);
    d = exponent < 0 ? d / kExactPow10[-exponent] : d * kExactPow10[exponent];
    out = negative ? -d : d;
    return true;
  }
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // Correctly rounded as well; out-of-range results (overflow to infinity, underflow to zero)
  // are left to the full decoder, which has its own rule for them.
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(begin, end, d, std::chars_format::general);
  if (ec != std::errc() || ptr != end) return false;
  out = d;
  return true;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

// Scans one JSON number at `p` (strict grammar). When `want` is set, also converts it into `v`.
// Returns the end of the number, or nullptr for text that is not a number or a wanted number
// that cannot be represented exactly.
const char* scan_number(const char* p, const char* end, bool want, Value& v) {
  const char* begin = p;
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  if (p == end) return nullptr;

  std::uint64_t mantissa = 0;
  int significant = 0;
  bool exact = true;
  auto digit = [&](char c) {
    if (significant == 0 && c == '0') return;
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      ++significant;
    } else {
      exact = false;
    }
  };

  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p != end && is_digit(*p)) digit(*p++);
  } else {
    return nullptr;
  }

  bool real = false;
  long exponent = 0;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    real = true;
    while (p != end && is_digit(*p)) {
      digit(*p++);
      --exponent;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    real = true;
    long e = 0;
    while (p != end && is_digit(*p)) {
      if (e < 100000) e = e * 10 + (*p - '0');
      ++p;
    }
    exponent += exponent_negative ? -e : e;
  }
  if (!want) return p;

  if (real) {
    v.kind = Value::kReal;
    return convert_real(begin, p, negative, mantissa, exact, exponent, v.real) ? p : nullptr;
  }
  // An integer of 19 significant digits or fewer always fits in 64 unsigned bits.
  if (!exact) return nullptr;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (mantissa > kMax + (negative ? 1 : 0)) return nullptr;
  v.kind = Value::kInteger;
  v.integer = static_cast<std::int64_t>(negative ? 0 - mantissa : mantissa);
  return p;
}

}  // namespace

bool repair(std::string_view text, std::string& out) {
  const char* b = text.data();
  const size_t n = text.size();
  // A quote goes when a '[' follows it, or when a ']' precedes it: the character before a quote
  // that survives the first pass is never itself removed by that pass, so one scan suffices.
  auto removed = [&](size_t i) {
    return (i + 1 < n && b[i + 1] == '[') || (i > 0 && b[i - 1] == ']');
  };
  auto next_quote = [&](size_t from) -> size_t {
    if (from >= n) return n;
    const void* q = std::memchr(b + from, '"', n - from);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - b) : n;
  };

  size_t q = next_quote(0);
  while (q < n && !removed(q)) q = next_quote(q + 1);
  if (q == n) return false;

  out.clear();
  out.reserve(n);
  size_t kept_from = 0;
  while (q < n) {
    if (removed(q)) {
      out.append(b + kept_from, q - kept_from);
      kept_from = q + 1;
    }
    q = next_quote(q + 1);
  }
  out.append(b + kept_from, n - kept_from);
  return true;
}

namespace {

enum class Next { kMore, kClose, kOther };

// After an array element: "," continues the array, "]" closes it, anything else is not ours.
Next after_element(const char*& p, const char* end) {
  p = skip_space(p, end);
  if (p == end) return Next::kOther;
  if (*p == ',') {
    p = skip_space(p + 1, end);
    return Next::kMore;
  }
  if (*p != ']') return Next::kOther;
  ++p;
  return Next::kClose;
}

}  // namespace

bool decode_rows(std::string_view json, std::vector<Value>& out) {
  const char* p = json.data();
  const char* end = p + json.size();
  const size_t mark = out.size();
  auto decline = [&] {
    out.resize(mark);
    return false;
  };
  // A row of two numbers takes at least five characters; most take twenty or more.
  out.reserve(mark + json.size() / 16);

  p = skip_space(p, end);
  if (p == end || *p != '[') return decline();
  p = skip_space(p + 1, end);
  if (p != end && *p == ']') {
    p = skip_space(p + 1, end);
    return p == end ? true : decline();
  }
  for (;;) {
    if (p == end || *p != '[') return decline();
    p = skip_space(p + 1, end);
    int index = 0;
    for (;;) {
      Value v;
      p = scan_number(p, end, index == 1, v);
      if (p == nullptr) return decline();
      if (index == 1) out.push_back(v);
      ++index;
      Next next = after_element(p, end);
      if (next == Next::kOther) return decline();
      if (next == Next::kClose) break;
    }
    if (index < 2) return decline();
    Next next = after_element(p, end);
    if (next == Next::kOther) return decline();
    if (next == Next::kClose) break;
  }
  p = skip_space(p, end);
  return p == end ? true : decline();
}

void to_reals(const std::vector<Value>& values, double* out) {
  for (const Value& v : values) {
    *out++ = v.kind == Value::kInteger ? static_cast<double>(v.integer) : v.real;
  }
}

}  // namespace kelvane::historian
