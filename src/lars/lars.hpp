// Least-angle regression on one sample vector: one variable activated per step, the active
// coefficients moved together along the equiangular direction of the columns of X, until the
// statistic ero' (D DIAG D') ero of the corrected sample falls below the limit.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lars/min_pos.hpp"

namespace kelvane::lars {

// All matrices row-major doubles: X is n x m, D is m x d, DIAG is d x d; Y holds m values.
struct Problem {
  const double* x = nullptr;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t m = 0;
  const double* y = nullptr;
  const double* d = nullptr;
  std::ptrdiff_t d_cols = 0;
  const double* diag = nullptr;
  double limit = 0.0;
};

struct Path {
  std::ptrdiff_t m = 0;
  // The coefficients after every completed step, row-major; row 0 is all zeros.
  std::vector<double> beta;
  // The statistic before every step begun.
  std::vector<double> mse;

  std::ptrdiff_t rows() const { return m == 0 ? 1 : static_cast<std::ptrdiff_t>(beta.size()) / m; }
};

// The singular value decomposition of a Gram matrix with non-finite entries has no meaning;
// the caller reports it as the linear-algebra library's failure to converge.
class NotConverged : public std::runtime_error {
 public:
  NotConverged();
};

// Moore-Penrose pseudo-inverse of a symmetric positive semi-definite matrix by the singular-value
// definition: singular values not above 1e-15 times the largest count as zero.
// Throws NotConverged when `g` holds a non-finite entry.
Eigen::MatrixXd pseudo_inverse(const Eigen::MatrixXd& g);

// The array operations of one step whose floating-point exceptions the caller hears about, named
// as the array library names them in its warnings.
enum class Operation {
  kSubtract,
  kAdd,
  kMultiply,
  kDivide,
  kSqrt,
  kDot,
  kScalarSubtract,
  kScalarAdd,
};

// Floating-point exceptions, as bits of a set (underflow is not reported).
inline constexpr unsigned kDivideByZero = 1, kOverflow = 2, kInvalid = 4;

// The step length and the position in the candidate list of the variable that goes next.
struct Step {
  double gamma = 0.0;
  std::ptrdiff_t row = 0;
};

// What the path reports to its caller and asks of it while it runs.
class Observer {
 public:
  virtual ~Observer() = default;
  // Whether raised() wants to hear at all; the path skips working out what an operation raised
  // for an observer that does not.
  virtual bool listening() const { return true; }
  // An operation of the path raised floating-point exceptions (a non-empty set of those bits).
  virtual void raised(Operation, unsigned) {}
  // Picks the step length from the candidate table, `rows` x 2 row-major, which it may
  // overwrite. The minimum position search by default.
  virtual Step step_length(std::vector<double>& table, std::ptrdiff_t rows);
};

// What the default step_length picks from the same `rows` x 2 table, in one pass over it, for
// observers that keep nothing of the table.
Step first_min_pos(const double* table, std::ptrdiff_t rows);

// What a path needs of X, D and DIAG alone, for paths of many samples Y against one problem:
// a path run from it computes exactly what lars(problem, observer) would for the same Y.
struct Prepared {
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  // Reads everything of `problem` but Y, which it keeps no pointer to; the arrays it points at
  // must outlive the preparation.
  explicit Prepared(const Problem& problem);

  Problem problem;
  // (D DIAG) and (D DIAG) D', and the floating-point exceptions their products raised.
  RowMatrix d_diag, metric;
  unsigned d_diag_raised = 0, metric_raised = 0;
  // D is the identity: the products with D and D' of a finite vector are known without them.
  bool d_is_identity = false;
  // X' X, and which columns of X are finite throughout.
  Eigen::MatrixXd gram;
  std::vector<char> finite_column;
  // The columns of (D DIAG) D' and of X' X as rows of `stride` entries (m rounded up to a whole
  // number of vector registers, zeros past m), which the path's own products read.
  std::ptrdiff_t stride = 0;
  std::vector<double> metric_columns, gram_columns;
  // D is the identity and (D DIAG) D' is DIAG itself, symmetric: v' DIAG is (DIAG v)', summed
  // alike, but for the sign of a zero.
  bool metric_is_symmetric_diag = false;
  // X' X is finite throughout, so X is too.
  bool gram_finite = false;
};

// The buffers a path works in, kept from one path to the next so that a run of many samples
// allocates nothing after its first.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

 private:
  friend const Path& lars(const Prepared&, const double*, Observer&, Workspace&);
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

// The path of the m values at `y` on a prepared problem, failing as lars(problem) does. The path
// lives in the workspace, until its next use.
const Path& lars(const Prepared& prepared, const double* y, Observer& observer,
                 Workspace& workspace);

// Runs the path. Failures: std::out_of_range when the first correlations are NaN (no index
// matches their largest magnitude), EmptyTable when a step-length table has no rows (m = 1),
// std::invalid_argument when a step-length table holds NaN, NotConverged as above; whatever the
// observer throws passes through.
Path lars(const Problem& problem, Observer& observer);
Path lars(const Problem& problem);

}  // namespace kelvane::lars
