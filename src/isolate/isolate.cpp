#include "isolate/isolate.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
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

// Rows [first, last) of `rows` (rows x m), each replaced by its correction, in a workspace of
// their own; std::bad_alloc passes through.
void run_rows(const lars::Prepared& prepared, double* rows, std::ptrdiff_t first,
              std::ptrdiff_t last) {
  const std::ptrdiff_t m = prepared.problem.m;
  Quiet quiet;
  lars::Workspace workspace;
  std::vector<double> y(static_cast<size_t>(m));
  for (std::ptrdiff_t i = first; i < last; ++i) {
    double* const row = rows + i * m;
    std::copy(row, row + m, y.begin());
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

// Counts the blocks still being copied down to zero, for the thread that waits for them.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

}  // namespace

int thread_count(std::ptrdiff_t rows, int threads) {
  if (rows <= 0) return 1;
  std::ptrdiff_t count =
      threads > 0 ? threads : std::min<std::ptrdiff_t>(usable_cpus(), rows / kRowsPerThread);
  count = std::min<std::ptrdiff_t>({count, kMaxThreads, rows});
  return static_cast<int>(std::max<std::ptrdiff_t>(count, 1));
}

void isolate(const double* c, std::ptrdiff_t m, const double* z, std::ptrdiff_t rows, double limit,
             double* out, int threads, const std::function<void()>& done_reading) {
  const auto copy = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    if (z != out) std::copy(z + first * m, z + last * m, out + first * m);
  };
  const auto read = [&] {
    if (done_reading) done_reading();
  };
  if (rows == 0 || m == 0) return read();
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
  if (count == 1) {
    copy(0, rows);
    read();
    return run_rows(prepared, out, 0, rows);
  }

  // Block t is rows [rows t / count, rows (t + 1) / count). Each thread copies its own block (so
  // that the copy's fresh pages are met in parallel) and then computes it; each block notes what
  // escaped it, so that every thread is joined before anything reaches the caller.
  const auto first = [rows, count](int t) { return rows * t / count; };
  std::vector<std::exception_ptr> failed(static_cast<size_t>(count + 1));
  Countdown copying(count - 1);
  const auto work = [&](int t) noexcept {
    try {
      run_rows(prepared, out, first(t), first(t + 1));
    } catch (...) {
      failed[static_cast<size_t>(t)] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count - 1));
  int started = 1;
  try {
    for (; started < count; ++started) {
      workers.emplace_back([&, t = started] {
        copy(first(t), first(t + 1));
        copying.done();
        work(t);
      });
    }
  } catch (...) {
    // No thread to be had: this one copies and runs the blocks that have none.
  }
  copy(first(0), first(1));
  copy(first(started), rows);
  for (int t = started; t < count; ++t) copying.done();
  copying.wait();
  try {
    read();
  } catch (...) {
    failed[static_cast<size_t>(count)] = std::current_exception();
  }
  if (!failed[static_cast<size_t>(count)]) {
    work(0);
    for (int t = started; t < count; ++t) work(t);
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kelvane::isolate
