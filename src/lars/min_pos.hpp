// Minimum position search: the smallest strictly positive entry of a table and every position
// holding it, found by overwriting the non-positive entries with the table's maximum in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kelvane::lars {

// A half-precision element as stored; it is compared through float, which holds it exactly.
struct Half {
  std::uint16_t bits;
};

float to_float(Half h);

// A boolean element as stored (one byte, any non-zero byte is true).
struct Bool {
  std::uint8_t byte;
};

// A two-dimensional table of T elements in the caller's memory. Strides are in bytes, so any
// layout, including transposed, sliced and unaligned views, is read and written where it lies.
template <typename T>
struct Table {
  void* data = nullptr;
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

// Positions in row-major order: ascending row, then ascending column.
struct Positions {
  std::vector<std::ptrdiff_t> rows;
  std::vector<std::ptrdiff_t> cols;
};

// A table without entries has no maximum; the message is the array library's.
class EmptyTable : public std::invalid_argument {
 public:
  EmptyTable();
};

// Sets every entry <= 0 to the table's maximum, then returns the smallest entry and fills `at`
// with every position holding exactly that value. A NaN anywhere makes the maximum NaN: the
// entries <= 0 become NaN, NaN is returned and no position compares equal to it.
// Throws EmptyTable when the table has no entries (before touching anything).
template <typename T>
T min_pos(const Table<T>& table, Positions& at);

// Whether a result is below zero (the caller then reports the integer 0 instead).
template <typename T>
bool is_negative(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return to_float(v) < 0;
  } else if constexpr (std::is_same_v<T, Bool> || std::is_unsigned_v<T>) {
    return false;
  } else {
    return v < 0;
  }
}

extern template double min_pos(const Table<double>&, Positions&);
extern template float min_pos(const Table<float>&, Positions&);
extern template long double min_pos(const Table<long double>&, Positions&);
extern template Half min_pos(const Table<Half>&, Positions&);
extern template Bool min_pos(const Table<Bool>&, Positions&);
extern template std::int8_t min_pos(const Table<std::int8_t>&, Positions&);
extern template std::int16_t min_pos(const Table<std::int16_t>&, Positions&);
extern template std::int32_t min_pos(const Table<std::int32_t>&, Positions&);
extern template std::int64_t min_pos(const Table<std::int64_t>&, Positions&);
extern template std::uint8_t min_pos(const Table<std::uint8_t>&, Positions&);
extern template std::uint16_t min_pos(const Table<std::uint16_t>&, Positions&);
extern template std::uint32_t min_pos(const Table<std::uint32_t>&, Positions&);
extern template std::uint64_t min_pos(const Table<std::uint64_t>&, Positions&);

}  // namespace kelvane::lars
