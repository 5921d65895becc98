#include "lars/min_pos.hpp"

#include <cstring>
#include <type_traits>

namespace kelvane::lars {

float to_float(Half h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
  std::uint32_t exponent = (h.bits >> 10) & 0x1fu;
  std::uint32_t mantissa = h.bits & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN (payload kept)
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal half: normalise, since every half subnormal is a normal float.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

EmptyTable::EmptyTable()
    : std::invalid_argument(
          "zero-size array to reduction operation maximum which has no identity") {}

namespace {

// The value an element is compared as; half and boolean elements are compared through it.
template <typename T>
auto value_of(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return to_float(v);
  } else if constexpr (std::is_same_v<T, Bool>) {
    return v.byte != 0;
  } else {
    return v;
  }
}

template <typename V>
bool is_nan(V v) {
  if constexpr (std::is_floating_point_v<V>) {
    return v != v;
  } else {
    return false;
  }
}

template <typename V>
bool non_positive(V v) {
  if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_unsigned_v<V>) {
    return v == 0;
  } else {
    return v <= 0;
  }
}

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

template <typename T>
T min_pos(const Table<T>& table, Positions& at) {
  at.rows.clear();
  at.cols.clear();
  if (table.rows <= 0 || table.cols <= 0) throw EmptyTable();
  char* const base = static_cast<char*>(table.data);
  const std::ptrdiff_t rs = table.row_stride, cs = table.col_stride;

  // The maximum; a NaN anywhere is the maximum, as in the array library's reduction.
  T max = load<T>(base);
  auto max_value = value_of(max);
  bool nan = is_nan(max_value);
  for (std::ptrdiff_t i = 0; i < table.rows && !nan; ++i) {
    const char* p = base + i * rs;
    for (std::ptrdiff_t j = 0; j < table.cols; ++j, p += cs) {
      const T e = load<T>(p);
      const auto v = value_of(e);
      if (is_nan(v)) {
        max = e;
        nan = true;
        break;
      }
      if (v > max_value) {
        max = e;
        max_value = v;
      }
    }
  }

  // One pass overwrites the entries <= 0 and keeps the minimum of the result with every
  // position holding it so far; a smaller value starts the list again.
  T min = max;
  auto min_value = max_value;
  for (std::ptrdiff_t i = 0; i < table.rows; ++i) {
    char* p = base + i * rs;
    for (std::ptrdiff_t j = 0; j < table.cols; ++j, p += cs) {
      // Storing every entry, most of them unchanged, keeps the loop free of a branch on the
      // sign that random data would mispredict half the time.
      const T read = load<T>(p);
      const T e = non_positive(value_of(read)) ? max : read;
      std::memcpy(p, &e, sizeof e);
      if (nan) continue;  // NaN is the minimum too, and nothing compares equal to it
      const auto v = value_of(e);
      if (v < min_value) {
        min = e;
        min_value = v;
        at.rows.clear();
        at.cols.clear();
      }
      if (v == min_value) {
        at.rows.push_back(i);
        at.cols.push_back(j);
      }
    }
  }
  return min;
}

template double min_pos(const Table<double>&, Positions&);
template float min_pos(const Table<float>&, Positions&);
template long double min_pos(const Table<long double>&, Positions&);
template Half min_pos(const Table<Half>&, Positions&);
template Bool min_pos(const Table<Bool>&, Positions&);
template std::int8_t min_pos(const Table<std::int8_t>&, Positions&);
template std::int16_t min_pos(const Table<std::int16_t>&, Positions&);
template std::int32_t min_pos(const Table<std::int32_t>&, Positions&);
template std::int64_t min_pos(const Table<std::int64_t>&, Positions&);
template std::uint8_t min_pos(const Table<std::uint8_t>&, Positions&);
template std::uint16_t min_pos(const Table<std::uint16_t>&, Positions&);
template std::uint32_t min_pos(const Table<std::uint32_t>&, Positions&);
template std::uint64_t min_pos(const Table<std::uint64_t>&, Positions&);

}  // namespace kelvane::lars
