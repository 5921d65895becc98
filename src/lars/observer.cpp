// The observer's default search and the failure type, apart from the path's arithmetic: both
// the module and every engine build need them.
#include <cmath>
#include <stdexcept>

#include "lars/lars.hpp"
#include "lars/min_pos.hpp"

namespace kelvane::lars {

NotConverged::NotConverged() : std::runtime_error("SVD did not converge") {}

// min_pos(table) as the path reads it: of all the positions holding the smallest entry once every
// entry <= 0 is the maximum, only the first one's row, so it is found without listing them.
Step Observer::step_length(std::vector<double>& table, std::ptrdiff_t rows) {
  if (rows <= 0) throw EmptyTable();
  const double* const entries = table.data();
  const std::ptrdiff_t size = 2 * rows;
  // The first occurrence of the maximum; with a NaN anywhere no position holds the minimum.
  double max = entries[0];
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    if (std::isnan(entries[i])) {
      throw std::invalid_argument(
          "zero-size array to reduction operation minimum which has no identity");
    }
    if (entries[i] > max) max = entries[i];
  }
  double min = max;
  std::ptrdiff_t first = -1;
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    const double e = entries[i] <= 0 ? max : entries[i];
    if (e < min) {
      min = e;
      first = i;
    } else if (e == min && first < 0) {
      first = i;
    }
  }
  return {min < 0 ? 0.0 : min, first / 2};
}

}  // namespace kelvane::lars
