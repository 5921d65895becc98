// The observer's default search and the failure type, apart from the path's arithmetic: both
// the module and every engine build need them.
#include <stdexcept>

#include "lars/lars.hpp"
#include "lars/min_pos.hpp"

namespace kelvane::lars {

NotConverged::NotConverged() : std::runtime_error("SVD did not converge") {}

Step Observer::step_length(std::vector<double>& table, std::ptrdiff_t rows) {
  const Table<double> view{table.data(), rows, 2, 2 * sizeof(double), sizeof(double)};
  Positions& at = positions_;
  const double found = min_pos(view, at);
  if (at.rows.empty()) {
    throw std::invalid_argument(
        "zero-size array to reduction operation minimum which has no identity");
  }
  return {is_negative(found) ? 0.0 : found, at.rows.front()};
}

}  // namespace kelvane::lars
