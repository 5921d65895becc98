#include "isolate/isolate.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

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

// The CPUs this process may run on, which a container or a task set may keep well below the
// machine's.
int usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Rows [first, last) in a workspace of their own; std::bad_alloc passes through.
void run_rows(const lars::Prepared& prepared, const double* z, std::ptrdiff_t first,
              std::ptrdiff_t last, double* out) {
  const std::ptrdiff_t m = prepared.problem.m;
  Quiet quiet;
  lars::Workspace workspace;
  std::vector<double> y(static_cast<size_t>(m));
  for (std::ptrdiff_t i = first; i < last; ++i) {
    std::copy(z + i * m, z + (i + 1) * m, y.begin());
    double* const row = out + i * m;
    std::fill(row, row + m, std::numeric_limits<double>::quiet_NaN());
    if (!all_finite(y.data(), m)) continue;
    try {
      const lars::Path& path = lars::lars(prepared, y.data(), quiet, workspace);
      std::copy(path.beta.end() - m, path.beta.end(), row);
    } catch (const std::invalid_argument&) {  // a value error, the empty step table's too
    } catch (const std::out_of_range&) {      // an index error
    } catch (const lars::NotConverged&) {     // a linear-algebra error
    }
  }
}

}  // namespace

int thread_count(std::ptrdiff_t rows, int threads) {
  if (rows <= 0) return 1;
  std::ptrdiff_t count =
      threads > 0 ? threads : std::min<std::ptrdiff_t>(usable_cpus(), rows / kRowsPerThread);
  count = std::min<std::ptrdiff_t>({count, kMaxThreads, rows});
  return static_cast<int>(std::max<std::ptrdiff_t>(count, 1));
}

void isolate(const double* c, std::ptrdiff_t m, const double* z, std::ptrdiff_t rows, double limit,
             double* out, int threads) {
  if (rows == 0) return;
  if (m == 0) return;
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

  const int count = thread_count(rows, threads);
  if (count == 1) return run_rows(prepared, z, 0, rows, out);

  // Block t is rows [rows t / count, rows (t + 1) / count); each block notes what escaped it, so
  // that every thread is joined before anything reaches the caller.
  std::vector<std::exception_ptr> failed(static_cast<size_t>(count));
  const auto block = [&](int t) noexcept {
    try {
      run_rows(prepared, z, rows * t / count, rows * (t + 1) / count, out);
    } catch (...) {
      failed[static_cast<size_t>(t)] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count - 1));
  int started = 1;
  try {
    for (; started < count; ++started) workers.emplace_back(block, started);
  } catch (...) {
    // No thread to be had: this one runs the blocks that have none.
  }
  block(0);
  for (int t = started; t < count; ++t) block(t);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kelvane::isolate
