#include "isolate/isolate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "lars/lars.hpp"

namespace kelvane::isolate {

namespace {

// The floating-point exceptions of the paths reach no one: a row's NaN or infinity says enough.
class Quiet final : public lars::Observer {
 public:
  bool listening() const override { return false; }
  lars::Step step_length(std::vector<double>& table, std::ptrdiff_t rows) override {
    return lars::first_min_pos(table.data(), rows);
  }
};

bool all_finite(const double* v, std::ptrdiff_t m) {
  return std::all_of(v, v + m, [](double x) { return std::isfinite(x); });
}

}  // namespace

void isolate(const double* c, std::ptrdiff_t m, const double* z, std::ptrdiff_t rows, double limit,
             double* out) {
  std::fill(out, out + rows * m, std::numeric_limits<double>::quiet_NaN());
  if (rows == 0) return;
  const std::vector<double> identity = [m] {
    std::vector<double> eye(static_cast<size_t>(m * m), 0.0);
    for (std::ptrdiff_t j = 0; j < m; ++j) eye[static_cast<size_t>(j * m + j)] = 1.0;
    return eye;
  }();
  lars::Problem problem;
  problem.x = c;
  problem.n = m;
  problem.m = m;
  problem.d = identity.data();
  problem.d_cols = m;
  problem.diag = c;
  problem.limit = limit;
  const lars::Prepared prepared(problem);
  Quiet quiet;
  lars::Workspace workspace;
  for (std::ptrdiff_t i = 0; i < rows; ++i) {
    const double* y = z + i * m;
    if (!all_finite(y, m)) continue;
    try {
      const lars::Path& path = lars::lars(prepared, y, quiet, workspace);
      std::copy(path.beta.end() - m, path.beta.end(), out + i * m);
    } catch (const std::invalid_argument&) {  // a value error, the empty step table's too
    } catch (const std::out_of_range&) {      // an index error
    } catch (const lars::NotConverged&) {     // a linear-algebra error
    }
  }
}

}  // namespace kelvane::isolate
