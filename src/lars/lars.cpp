#include "lars/lars.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#elif defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "lars/min_pos.hpp"

namespace kelvane::lars {

namespace {

using Eigen::Dynamic;
using Eigen::MatrixXd;
using Eigen::RowVectorXd;
using Eigen::VectorXd;
using RowMatrix = Eigen::Matrix<double, Dynamic, Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The path's own products at the sizes it meets (tens of variables), where a general matrix-vector
// product spends more on its set-up and its latency chains than on arithmetic. A register holds
// kLanes doubles; as in the products elsewhere, FMA is used where the build targets it.
#if defined(__AVX2__) && defined(__FMA__)
using Pack = __m256d;
constexpr std::ptrdiff_t kLanes = 4;
inline Pack load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, Pack v) { _mm256_storeu_pd(p, v); }
inline Pack broadcast(double v) { return _mm256_set1_pd(v); }
inline Pack mul(Pack a, Pack b) { return _mm256_mul_pd(a, b); }
inline Pack add(Pack a, Pack b) { return _mm256_add_pd(a, b); }
inline Pack madd(Pack a, Pack b, Pack c) { return _mm256_fmadd_pd(a, b, c); }
inline Pack sub(Pack a, Pack b) { return _mm256_sub_pd(a, b); }
inline Pack div(Pack a, Pack b) { return _mm256_div_pd(a, b); }
#elif defined(__SSE2__) || defined(_M_X64)
using Pack = __m128d;
constexpr std::ptrdiff_t kLanes = 2;
inline Pack load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, Pack v) { _mm_storeu_pd(p, v); }
inline Pack broadcast(double v) { return _mm_set1_pd(v); }
inline Pack mul(Pack a, Pack b) { return _mm_mul_pd(a, b); }
inline Pack add(Pack a, Pack b) { return _mm_add_pd(a, b); }
inline Pack madd(Pack a, Pack b, Pack c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
inline Pack sub(Pack a, Pack b) { return _mm_sub_pd(a, b); }
inline Pack div(Pack a, Pack b) { return _mm_div_pd(a, b); }
#else
using Pack = double;
constexpr std::ptrdiff_t kLanes = 1;
inline Pack load(const double* p) { return *p; }
inline void store(double* p, Pack v) { *p = v; }
inline Pack broadcast(double v) { return v; }
inline Pack mul(Pack a, Pack b) { return a * b; }
inline Pack add(Pack a, Pack b) { return a + b; }
inline Pack madd(Pack a, Pack b, Pack c) { return a * b + c; }
inline Pack sub(Pack a, Pack b) { return a - b; }
inline Pack div(Pack a, Pack b) { return a / b; }
#endif

// The loops over a tile's registers unrolled, so that its sums stay in registers.
#if defined(__GNUC__)
#define KELVANE_UNROLL _Pragma("GCC unroll 8")
#else
#define KELVANE_UNROLL
#endif

// Rows of the padded tables are a whole number of registers of every build.
constexpr std::ptrdiff_t kPad = 4;
static_assert(kPad % kLanes == 0, "a padded row holds whole registers");

std::ptrdiff_t padded(std::ptrdiff_t m) { return (m + kPad - 1) / kPad * kPad; }

// kPacks registers of out = sum_j coefficient[j] row(j), from entry `offset` on.
template <int kPacks, typename Row>
void combine_tile(const Row& row, const double* coefficient, std::ptrdiff_t count,
                  std::ptrdiff_t offset, double* out) {
  Pack sum[kPacks];
  const Pack first = broadcast(coefficient[0]);
  const double* r = row(0) + offset;
  KELVANE_UNROLL
  for (int p = 0; p < kPacks; ++p) sum[p] = mul(first, load(r + p * kLanes));
  for (std::ptrdiff_t j = 1; j < count; ++j) {
    const Pack factor = broadcast(coefficient[j]);
    r = row(j) + offset;
    KELVANE_UNROLL
    for (int p = 0; p < kPacks; ++p) sum[p] = madd(factor, load(r + p * kLanes), sum[p]);
  }
  KELVANE_UNROLL
  for (int p = 0; p < kPacks; ++p) store(out + offset + p * kLanes, sum[p]);
}

// out = sum_j coefficient[j] row(j) over `count` rows of padded length, for the first `size`
// entries and the padding after them (so `out` needs room for padded(size)). Every entry sums its
// terms in order of j, whatever tile it falls in; no rows is a sum of nothing, +0.
template <typename Row>
void combine(const Row& row, const double* coefficient, std::ptrdiff_t count, std::ptrdiff_t size,
             double* out) {
  const std::ptrdiff_t width = padded(size);
  if (count == 0) {
    std::fill(out, out + width, 0.0);
    return;
  }
  constexpr int kTile = 8;
  const std::ptrdiff_t packs = width / kLanes;
  std::ptrdiff_t p = 0;
  for (; p + kTile <= packs; p += kTile)
    combine_tile<kTile>(row, coefficient, count, p * kLanes, out);
  const std::ptrdiff_t offset = p * kLanes;
  switch (packs - p) {
    case 7:
      return combine_tile<7>(row, coefficient, count, offset, out);
    case 6:
      return combine_tile<6>(row, coefficient, count, offset, out);
    case 5:
      return combine_tile<5>(row, coefficient, count, offset, out);
    case 4:
      return combine_tile<4>(row, coefficient, count, offset, out);
    case 3:
      return combine_tile<3>(row, coefficient, count, offset, out);
    case 2:
      return combine_tile<2>(row, coefficient, count, offset, out);
    case 1:
      return combine_tile<1>(row, coefficient, count, offset, out);
    default:
      return;
  }
}

// Singular values at or below this fraction of the largest count as zero.
constexpr double kCutoff = 1e-15;

// A bound on the condition number this far below 1 / kCutoff leaves every singular value above
// the cut-off, with room to spare for the rounding in the computed inverse the bound is read from.
constexpr double kWellConditioned = 1e10;

double sign(double v) {
  if (v > 0) return 1.0;
  if (v < 0) return -1.0;
  return v == 0 ? 0.0 : kNaN;
}

// The register at `p` with its lanes from `valid` on zeroed, for the tail of a padded vector:
// reading the whole register the padded products stored keeps the load a single one.
inline Pack head(const double* p, std::ptrdiff_t valid) {
#if defined(__AVX2__) && defined(__FMA__)
  alignas(32) static const std::int64_t kMask[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
  const std::ptrdiff_t skip = kLanes - std::min(valid, kLanes);
  return _mm256_and_pd(
      load(p),
      _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + skip))));
#elif defined(__SSE2__) || defined(_M_X64)
  return valid >= 2 ? load(p) : _mm_set_sd(*p);
#else
  (void)valid;
  return *p;
#endif
}

// The largest magnitude of the first `size` entries of a padded vector, NaN as soon as any entry
// is NaN. Without NaN the maximum is the same whatever the order it is searched in, so it is
// searched by register (zeros in place of the padding change nothing: a magnitude is >= 0).
double max_abs(const double* v, std::ptrdiff_t size) {
#if defined(__AVX2__) && defined(__FMA__)
  const Pack sign = broadcast(-0.0);
  Pack top = broadcast(0.0), unordered = top;
  for (std::ptrdiff_t i = 0; i < size; i += kLanes) {
    const Pack magnitude = _mm256_andnot_pd(sign, head(v + i, size - i));
    top = _mm256_max_pd(top, magnitude);
    unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(magnitude, magnitude, _CMP_UNORD_Q));
  }
  if (_mm256_movemask_pd(unordered) != 0) return kNaN;
  const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
  return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
#else
  double largest = 0;
  bool nan = false;
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    const double magnitude = std::abs(v[i]);
    nan = nan || std::isnan(magnitude);
    largest = magnitude > largest ? magnitude : largest;
  }
  return nan ? kNaN : largest;
#endif
}

// sum_i (u_i + 0) v_i over the first `size` entries of two padded vectors, lane by lane, then the
// lanes in order.
double shifted_dot(const double* u, const double* v, std::ptrdiff_t size) {
  const Pack zero = broadcast(0.0);
  Pack sum = zero;
  for (std::ptrdiff_t i = 0; i < size; i += kLanes) {
    sum = madd(add(head(u + i, size - i), zero), head(v + i, size - i), sum);
  }
  double lanes[kLanes];
  store(lanes, sum);
  double total = lanes[0];
  for (std::ptrdiff_t l = 1; l < kLanes; ++l) total += lanes[l];
  return total;
}

// Whether the first `size` entries of a padded vector are finite, each register compared at once
// with infinity (NaN compares as not below it).
bool all_finite(const double* v, std::ptrdiff_t size) {
#if defined(__AVX2__) && defined(__FMA__)
  const Pack sign = broadcast(-0.0), inf = broadcast(std::numeric_limits<double>::infinity());
  Pack bad = _mm256_setzero_pd();
  for (std::ptrdiff_t i = 0; i < size; i += kLanes) {
    const Pack magnitude = _mm256_andnot_pd(sign, head(v + i, size - i));
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(magnitude, inf, _CMP_NLT_UQ));
  }
  return _mm256_movemask_pd(bad) == 0;
#else
  bool finite = true;
  for (std::ptrdiff_t i = 0; i < size; ++i) finite = finite && std::isfinite(v[i]);
  return finite;
#endif
}

// The inverse of a symmetric matrix when it is positive definite and certainly well conditioned,
// so that no singular value is cut and its pseudo-inverse is its inverse; Cholesky gives it at a
// fraction of a decomposition's cost.
bool well_conditioned_inverse(const MatrixXd& g, MatrixXd& inverse) {
  Eigen::LLT<MatrixXd> llt(g);
  if (llt.info() != Eigen::Success) return false;
  inverse = llt.solve(MatrixXd::Identity(g.rows(), g.cols()));
  // The Frobenius norms bound the 2-norms from above, so their product bounds the condition.
  const double bound = g.norm() * inverse.norm();
  return std::isfinite(bound) && bound < kWellConditioned;
}

// What IEEE arithmetic raised for one result, read from its operands and the result: NaN from
// operands without NaN is an invalid operation, infinity from finite operands an overflow.
unsigned raised_by(double a, double b, double r) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  if (std::isnan(r)) return kInvalid;
  return std::isinf(r) && std::isfinite(a) && std::isfinite(b) ? kOverflow : 0;
}

// A zero divisor raises division by zero only under a finite non-zero dividend (0/0 is invalid,
// infinity over zero exact).
unsigned raised_by_division(double a, double b, double r) {
  if (b == 0 && !std::isnan(a)) {
    if (a == 0) return kInvalid;
    return std::isinf(a) ? 0 : kDivideByZero;
  }
  return raised_by(a, b, r);
}

template <typename A, typename B, typename R>
unsigned raised_elementwise(const A& a, const B& b, const R& r) {
  unsigned raised = 0;
  for (Eigen::Index i = 0; i < r.size(); ++i) raised |= raised_by(a(i), b(i), r(i));
  return raised;
}

// What one dot product u . v raised, term by term: an overflowing product of finite factors or
// an overflowing running sum, 0 times infinity, or infinities of both signs meeting. Terms with a
// NaN factor raise nothing; the order of the sum is taken as written.
template <typename U, typename V>
unsigned raised_by_dot(const U& u, const V& v) {
  unsigned raised = 0;
  bool up = false, down = false;
  double sum = 0;
  for (Eigen::Index k = 0; k < u.size(); ++k) {
    const double a = u(k), b = v(k);
    if (std::isnan(a) || std::isnan(b)) continue;
    const double term = a * b;
    if (std::isnan(term)) {
      raised |= kInvalid;
    } else if (std::isinf(term)) {
      if (std::isfinite(a) && std::isfinite(b)) raised |= kOverflow;
      (term > 0 ? up : down) = true;
    } else {
      const double next = sum + term;
      if (std::isinf(next) && std::isfinite(sum)) {
        raised |= kOverflow;
        (next > 0 ? up : down) = true;
      } else {
        sum = next;
      }
    }
  }
  return up && down ? raised | kInvalid : raised;
}

// What the matrix product r = a b raised. Nothing is raised on the way to a finite result.
template <typename A, typename B, typename R>
unsigned raised_by_product(const A& a, const B& b, const R& r) {
  if (r.allFinite()) return 0;
  unsigned raised = 0;
  for (Eigen::Index j = 0; j < r.cols(); ++j) {
    for (Eigen::Index i = 0; i < r.rows(); ++i) {
      if (!std::isfinite(r(i, j))) raised |= raised_by_dot(a.row(i), b.col(j));
    }
  }
  return raised;
}

// Whether no entry is infinite or NaN: each times zero is then zero, and their sum too, while a
// single NaN product makes the sum NaN. Unlike allFinite(), the sum is vectorised.
template <typename V>
bool all_finite(const V& v) {
  return (v.array() * 0.0).sum() == 0.0;
}

bool is_diagonal(const MatrixXd& g) {
  for (Eigen::Index j = 0; j < g.cols(); ++j) {
    for (Eigen::Index i = 0; i < g.rows(); ++i) {
      if (i != j && g(i, j) != 0) return false;
    }
  }
  return true;
}

// The pseudo-inverse of G_A = X_A' X_A, X_A = X[:, A] s_A. A column whose sign is 0 is zero and
// an index listed twice gives two equal columns, so G_A = Q H Q' exactly, where Q has orthonormal
// columns (each distinct signed column, spread evenly over the positions that list it) and H is
// the Gram matrix of the distinct columns scaled by their counts. The non-zero singular values
// of G_A are those of H, and pinv(G_A) = Q pinv(H) Q'; when H is invertible that is
// (E+)' H0^-1 E+ with H0 the plain Gram matrix of the distinct columns and E+ averaging positions.
MatrixXd signed_gram_pseudo_inverse(const MatrixXd& gram, const std::vector<std::ptrdiff_t>& active,
                                    const VectorXd& s_a, std::ptrdiff_t samples) {
  const Eigen::Index size = s_a.size();
  // Without rows X_A' X_A is a sum of nothing, whatever the signs.
  if (samples == 0) return MatrixXd::Zero(size, size);
  std::vector<Eigen::Index> slot(static_cast<size_t>(size), -1);
  std::vector<std::ptrdiff_t> columns;
  std::vector<double> signs;
  std::vector<double> count;
  for (Eigen::Index q = 0; q < size; ++q) {
    if (std::isnan(s_a(q))) throw NotConverged();
    if (s_a(q) == 0) continue;
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(columns.size()); ++j) {
      if (columns[j] == active[q]) slot[q] = j;
    }
    if (slot[q] < 0) {
      slot[q] = static_cast<Eigen::Index>(columns.size());
      columns.push_back(active[q]);
      signs.push_back(s_a(q));
      count.push_back(0);
    }
    count[slot[q]] += 1;
  }
  const Eigen::Index r = static_cast<Eigen::Index>(columns.size());
  MatrixXd h0(r, r);
  for (Eigen::Index j = 0; j < r; ++j) {
    for (Eigen::Index i = 0; i < r; ++i) {
      h0(i, j) = signs[i] * signs[j] * gram(columns[i], columns[j]);
    }
  }
  if (!h0.allFinite()) throw NotConverged();

  MatrixXd inv = MatrixXd::Zero(size, size);
  if (r == 0) return inv;
  auto spread = [&](const MatrixXd& inv_h0) {
    for (Eigen::Index q = 0; q < size; ++q) {
      if (slot[q] < 0) continue;
      for (Eigen::Index p = 0; p < size; ++p) {
        if (slot[p] < 0) continue;
        const double v = inv_h0(slot[p], slot[q]);
        inv(p, q) =
            count[slot[p]] == 1 && count[slot[q]] == 1 ? v : v / (count[slot[p]] * count[slot[q]]);
      }
    }
  };

  // Diagonal: H is diag(count_j h0_jj), and its entries are the singular values.
  if (is_diagonal(h0)) {
    double largest = 0;
    for (Eigen::Index j = 0; j < r; ++j) largest = std::max(largest, count[j] * std::abs(h0(j, j)));
    MatrixXd inv_h0 = MatrixXd::Zero(r, r);
    for (Eigen::Index j = 0; j < r; ++j) {
      if (count[j] * std::abs(h0(j, j)) > kCutoff * largest) inv_h0(j, j) = 1.0 / h0(j, j);
    }
    spread(inv_h0);
    return inv;
  }

  // Well conditioned (the counts, at most 2, change that by at most a factor of 2): nothing is
  // cut and pinv(H) is the inverse.
  MatrixXd inv_h0;
  if (well_conditioned_inverse(h0, inv_h0)) {
    spread(inv_h0);
    return inv;
  }

  MatrixXd g_a = MatrixXd::Zero(size, size);
  for (Eigen::Index q = 0; q < size; ++q) {
    for (Eigen::Index p = 0; p < size; ++p) {
      if (slot[p] >= 0 && slot[q] >= 0) g_a(p, q) = h0(slot[p], slot[q]);
    }
  }
  return pseudo_inverse(g_a);
}

// The Cholesky factor L of H0, the Gram matrix of the distinct active columns (unsigned, in
// order of activation), grown by one row per activated variable instead of refactorising H0 in
// every step, with the inverse of L beside it for a bound on H0's condition. Signs of +-1 only
// flip rows and columns of H0, so the signed Gram matrix of a step is solved through the same
// factor. Once an append fails the factor stays unusable: adding a column never lowers the
// condition of a Gram matrix, so every later step falls back to the pseudo-inverse.
class ActiveFactor {
 public:
  // Empty, for the columns of `gram`, in storage kept from any earlier use.
  void reset(const MatrixXd& gram) {
    const Eigen::Index m = gram.rows();
    gram_ = &gram;
    l_.resize(m, m);
    l_inv_.resize(m, m);
    scratch_.resize(m);
    slot_.assign(static_cast<size_t>(m), -1);
    columns_.clear();
    gram_norm2_ = inv_norm2_ = 0;
    size_ = 0;
    valid_ = diagonal_ = true;
  }

  void append(std::ptrdiff_t column) {
    if (!valid_) return;
    const Eigen::Index f = size_;
    auto g = scratch_.head(f);
    double off_diagonal = 0;
    for (Eigen::Index i = 0; i < f; ++i) {
      g(i) = (*gram_)(columns_[i], column);
      off_diagonal += g(i) * g(i);
      if (g(i) != 0) diagonal_ = false;
    }
    const double own = (*gram_)(column, column);
    if (!std::isfinite(off_diagonal) || !std::isfinite(own)) return invalidate();
    // The first column needs none of the products (each would be of nothing).
    if (f > 0) l_.topLeftCorner(f, f).triangularView<Eigen::Lower>().solveInPlace(g);
    const double pivot = own - (f > 0 ? g.squaredNorm() : 0.0);
    if (!(pivot > 0) || !std::isfinite(pivot)) return invalidate();
    const double root = std::sqrt(pivot);
    l_.row(f).head(f) = g.transpose();
    l_(f, f) = root;
    // Row f of L^-1 is -(l' L0^-1) / root beside 1 / root.
    auto inv_row = l_inv_.row(f).head(f);
    if (f > 0) {
      inv_row.noalias() = g.transpose() * l_inv_.topLeftCorner(f, f).triangularView<Eigen::Lower>();
      inv_row *= -1.0 / root;
    }
    l_inv_(f, f) = 1.0 / root;
    gram_norm2_ += 2 * off_diagonal + own * own;
    inv_norm2_ += (f > 0 ? inv_row.squaredNorm() : 0.0) + 1.0 / pivot;
    // ||H0^-1||_F <= ||L^-1||_F^2, so this bounds the condition the way the pseudo-inverse's
    // own test does, a little more loosely.
    const double bound = std::sqrt(gram_norm2_) * inv_norm2_;
    if (!std::isfinite(bound) || bound >= kWellConditioned) return invalidate();
    slot_[column] = f;
    columns_.push_back(column);
    ++size_;
  }

  // A diagonal H0 keeps the exact reciprocals of the pseudo-inverse's diagonal route.
  bool usable() const { return valid_ && !diagonal_ && size_ > 0; }
  Eigen::Index size() const { return size_; }
  // The position of a column in the factor, -1 for none.
  Eigen::Index slot(std::ptrdiff_t column) const { return slot_[column]; }

  // rhs = H0^-1 rhs, for the first size() entries.
  void solve(Eigen::Ref<VectorXd> rhs) const {
    const auto l = l_.topLeftCorner(size_, size_).triangularView<Eigen::Lower>();
    l.solveInPlace(rhs);
    l.transpose().solveInPlace(rhs);
  }

 private:
  void invalidate() { valid_ = false; }

  const MatrixXd* gram_ = nullptr;
  RowMatrix l_, l_inv_;
  VectorXd scratch_;
  std::vector<Eigen::Index> slot_;
  std::vector<std::ptrdiff_t> columns_;
  double gram_norm2_ = 0, inv_norm2_ = 0;
  Eigen::Index size_ = 0;
  bool valid_ = true, diagonal_ = true;
};

// The pseudo-inverse route's A_A and w_A for one active column of sign +-1 and a positive finite
// Gram entry g, without its matrices: G_A is g exactly, its pseudo-inverse 1 / g, and each of the
// route's sums has that one term. False wherever the route does more (it alone reports).
bool single_weight(const MatrixXd& gram, const std::vector<std::ptrdiff_t>& active,
                   const VectorXd& s_a, Eigen::Index size, std::ptrdiff_t samples, double& a_a,
                   VectorXd& w_a) {
  if (size != 1 || samples == 0 || (s_a(0) != 1 && s_a(0) != -1)) return false;
  const double g = gram(active[0], active[0]);
  if (!(g > 0) || !std::isfinite(g)) return false;
  const double inverse = 1.0 / g;
  a_a = 1.0 / std::sqrt(inverse);
  w_a(0) = a_a * inverse;
  return true;
}

// A_A and w_A through the factor when it covers the step: every sign +-1 and the only repeated
// index (the last step's) a column of the factor. Then G_A^+ 1 = S_A E H0^-1 s, with s the signs
// of the factor's columns and E spreading a column's value evenly over the positions that list
// it, which is what the pseudo-inverse's route computes with an explicit inverse. False, with
// nothing written that matters, wherever that route is needed: it alone reports floating-point
// exceptions, so this one takes only results that are finite throughout.
bool factor_weights(const ActiveFactor& factor, const std::vector<std::ptrdiff_t>& active,
                    const VectorXd& s_a, Eigen::Index size, VectorXd& work, double& a_a,
                    VectorXd& w_a) {
  if (!factor.usable()) return false;
  const Eigen::Index f = factor.size();
  if (size != f && size != f + 1) return false;
  for (Eigen::Index q = 0; q < size; ++q) {
    if (s_a(q) != 1 && s_a(q) != -1) return false;
  }
  const Eigen::Index repeated = size == f + 1 ? factor.slot(active[f]) : -1;
  if (size == f + 1 && repeated < 0) return false;
  auto z = work.head(f);
  z = s_a.head(f);
  factor.solve(z);
  double quadratic = 0;
  for (Eigen::Index q = 0; q < size; ++q) {
    const Eigen::Index slot = q < f ? q : repeated;
    w_a(q) = slot == repeated ? s_a(q) * z(slot) / 2 : s_a(q) * z(slot);
    quadratic += w_a(q);
  }
  if (!(quadratic > 0) || !std::isfinite(quadratic)) return false;
  a_a = 1.0 / std::sqrt(quadratic);
  if (!std::isfinite(a_a)) return false;
  w_a.head(size) *= a_a;
  return w_a.head(size).allFinite();
}

}  // namespace

// The step's buffers, sized for the largest step (m entries in A). x_a holds the active columns
// unsigned, one appended per step, and u_a = X_A w_A is formed as X[:, A] (s_A w_A): multiplying
// by a sign of +-1 or 0 is exact either way round.
struct Workspace::Buffers {
  Path path;
  ActiveFactor factor;
  std::vector<std::ptrdiff_t> active, candidates;
  std::vector<char> is_active;
  std::vector<double> table, lengths;
  VectorXd ero, c, a, u_a, s_a, w_a, signed_w, work;
  RowVectorXd ero_d, ero_d_diag, ero_metric;
  MatrixXd x_a;
};

Workspace::Workspace() : buffers_(new Buffers) {}
Workspace::~Workspace() = default;

Step first_min_pos(const double* table, std::ptrdiff_t rows) {
  if (rows <= 0) throw EmptyTable();
  // Every entry <= 0 becomes the maximum, which no positive entry exceeds: the smallest entry
  // afterwards is the smallest positive one where that is below the maximum, and the first
  // position holding it; otherwise every entry equals the maximum, and the first position is 0.
  const std::ptrdiff_t size = 2 * rows;
#if defined(__AVX2__) && defined(__FMA__)
  // The same by register, the last overlapping the one before: maxima, minima and the NaN test
  // are the same whatever the order and however often an entry is seen, but for the sign of a
  // zero maximum, which is read off the table.
  if (size >= kLanes) {
    const Pack zero = _mm256_setzero_pd(), inf = broadcast(std::numeric_limits<double>::infinity());
    Pack top = load(table), low = inf, unordered = zero, positive = zero;
    for (std::ptrdiff_t i = 0;; i += kLanes) {
      const Pack e = load(table + std::min(i, size - kLanes));
      unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(e, e, _CMP_UNORD_Q));
      top = _mm256_max_pd(top, e);
      const Pack above = _mm256_cmp_pd(e, zero, _CMP_GT_OQ);
      positive = _mm256_or_pd(positive, above);
      low = _mm256_min_pd(low, _mm256_blendv_pd(inf, e, above));
      if (i + kLanes >= size) break;
    }
    if (_mm256_movemask_pd(unordered) != 0) {
      throw std::invalid_argument(
          "zero-size array to reduction operation minimum which has no identity");
    }
    double tops[kLanes], lows[kLanes];
    store(tops, top);
    store(lows, low);
    double max = tops[0], smallest = lows[0];
    for (std::ptrdiff_t l = 1; l < kLanes; ++l) {
      max = std::max(max, tops[l]);
      smallest = std::min(smallest, lows[l]);
    }
    if (_mm256_movemask_pd(positive) == 0 || !(smallest < max)) {
      if (max == 0) max = *std::find(table, table + size, 0.0);
      return {max < 0 ? 0.0 : max, 0};
    }
    return {smallest, (std::find(table, table + size, smallest) - table) / 2};
  }
#endif
  double max = table[0], smallest = 0;
  std::ptrdiff_t smallest_at = -1;
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    const double e = table[i];
    if (std::isnan(e)) {
      throw std::invalid_argument(
          "zero-size array to reduction operation minimum which has no identity");
    }
    if (e > max) max = e;
    if (e > 0 && (smallest_at < 0 || e < smallest)) {
      smallest = e;
      smallest_at = i;
    }
  }
  if (smallest_at < 0 || !(smallest < max)) return {max < 0 ? 0.0 : max, 0};
  return {smallest, smallest_at / 2};
}

Path lars(const Problem& problem) {
  Observer quiet;
  return lars(problem, quiet);
}

MatrixXd pseudo_inverse(const MatrixXd& g) {
  const Eigen::Index k = g.rows();
  if (k == 0) return MatrixXd(0, 0);
  if (!g.allFinite()) throw NotConverged();

  // A diagonal matrix is its own singular value decomposition.
  if (is_diagonal(g)) {
    const double cut = kCutoff * g.diagonal().cwiseAbs().maxCoeff();
    MatrixXd inv = MatrixXd::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
      if (std::abs(g(i, i)) > cut) inv(i, i) = 1.0 / g(i, i);
    }
    return inv;
  }

  MatrixXd inverse;
  if (well_conditioned_inverse(g, inverse)) return inverse;

  // The matrix is symmetric, so the magnitudes of its eigenvalues are its singular values.
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(g);
  if (eig.info() != Eigen::Success) throw NotConverged();
  const VectorXd& lambda = eig.eigenvalues();
  const double cut = kCutoff * lambda.cwiseAbs().maxCoeff();
  VectorXd reciprocal(k);
  for (Eigen::Index i = 0; i < k; ++i) {
    reciprocal(i) = std::abs(lambda(i)) > cut ? 1.0 / lambda(i) : 0.0;
  }
  const MatrixXd& v = eig.eigenvectors();
  return v * reciprocal.asDiagonal() * v.transpose();
}

Prepared::Prepared(const Problem& p) : problem(p) {
  problem.y = nullptr;
  const std::ptrdiff_t m = p.m;
  if (m == 0) return;
  const ConstRowMap x(p.x, p.n, m);
  const ConstRowMap d(p.d, m, p.d_cols);
  const ConstRowMap diag(p.diag, p.d_cols, p.d_cols);

  // (D DIAG) D' is the same in every step, and so is what its products raise.
  // Evaluated straight into the row-major results, as a declaration would: a plain assignment
  // goes through a column-major temporary, whose product rounds differently.
  d_diag.noalias() = d * diag;
  metric.noalias() = d_diag * d.transpose();
  d_diag_raised = raised_by_product(d, diag, d_diag);
  metric_raised = raised_by_product(d_diag, d.transpose(), metric);

  // The Gram matrix of the signed active columns is read from that of the columns: flipping or
  // zeroing a sign changes every product exactly. A column with a non-finite entry would
  // spread NaN through the whole signed Gram matrix, so it is noted instead.
  gram = MatrixXd::Zero(m, m);
  gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
  d_is_identity = p.d_cols == m;
  for (std::ptrdiff_t i = 0; i < m && d_is_identity; ++i) {
    for (std::ptrdiff_t j = 0; j < m; ++j) {
      if (d(i, j) != (i == j ? 1.0 : 0.0)) d_is_identity = false;
    }
  }
  finite_column.resize(static_cast<size_t>(m));
  for (std::ptrdiff_t j = 0; j < m; ++j) finite_column[j] = x.col(j).allFinite();

  stride = padded(m);
  metric_columns.assign(static_cast<size_t>(stride * m), 0.0);
  gram_columns.assign(static_cast<size_t>(stride * m), 0.0);
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      metric_columns[j * stride + i] = metric(i, j);
      gram_columns[j * stride + i] = gram(i, j);
    }
  }
  gram_finite = gram.allFinite();
  // Equal entries are neither NaN nor, through the products with the identity's zeros, infinite.
  metric_is_symmetric_diag = d_is_identity;
  for (std::ptrdiff_t i = 0; i < m && metric_is_symmetric_diag; ++i) {
    for (std::ptrdiff_t j = 0; j < m; ++j) {
      if (!(metric(i, j) == diag(i, j) && diag(i, j) == diag(j, i))) {
        metric_is_symmetric_diag = false;
        break;
      }
    }
  }
}

Path lars(const Problem& p, Observer& observer) {
  Workspace workspace;
  return lars(Prepared(p), p.y, observer, workspace);
}

const Path& lars(const Prepared& prepared, const double* y_values, Observer& observer,
                 Workspace& workspace) {
  // What an operation raised is worked out only for an observer that hears it.
  const bool listening = observer.listening();
  const auto report = [&observer, listening](Operation op, auto&& raised) {
    if (!listening) return;
    const unsigned bits = raised();
    if (bits != 0) observer.raised(op, bits);
  };
  const Problem& p = prepared.problem;
  const std::ptrdiff_t m = p.m;
  const std::ptrdiff_t n = p.n;
  const std::ptrdiff_t d_cols = p.d_cols;
  Workspace::Buffers& w = *workspace.buffers_;
  Path& path = w.path;
  path.m = m;
  path.beta.reserve(static_cast<size_t>((m + 1) * m));
  path.beta.assign(static_cast<size_t>(m), 0.0);
  path.mse.clear();
  if (m == 0) return path;
  path.mse.reserve(static_cast<size_t>(m));

  const ConstRowMap x(p.x, n, m);
  const ConstRowMap d(p.d, m, d_cols);
  const ConstRowMap diag(p.diag, d_cols, d_cols);
  const Eigen::Map<const VectorXd> y(y_values, m);
  const RowMatrix& metric = prepared.metric;
  const std::ptrdiff_t stride = prepared.stride;
  const double* const metric_columns = prepared.metric_columns.data();
  const double* const gram_columns = prepared.gram_columns.data();
  const unsigned d_diag_raised = prepared.d_diag_raised;
  const unsigned metric_raised = prepared.metric_raised;
  const MatrixXd& gram = prepared.gram;
  const std::vector<char>& finite_column = prepared.finite_column;
  ActiveFactor& factor = w.factor;
  factor.reset(gram);

  std::vector<std::ptrdiff_t>& active = w.active;
  active.clear();
  active.reserve(static_cast<size_t>(m));
  std::vector<char>& is_active = w.is_active;
  is_active.assign(static_cast<size_t>(m), 0);
  std::ptrdiff_t added = 0;
  std::ptrdiff_t next = 0;
  std::vector<std::ptrdiff_t>& candidates = w.candidates;
  candidates.reserve(static_cast<size_t>(m));
  std::vector<double>& table = w.table;
  table.reserve(static_cast<size_t>(2 * m));

  VectorXd &u_a = w.u_a, &s_a = w.s_a, &w_a = w.w_a, &signed_w = w.signed_w, &work = w.work;
  for (VectorXd* v : {&s_a, &w_a, &work}) v->resize(m);
  signed_w.resize(prepared.stride);
  // The vectors the padded products and searches read and write in whole registers, zeros past m
  // where nothing else writes.
  for (VectorXd* v : {&w.ero, &w.c, &w.a}) v->setZero(prepared.stride);
  Eigen::Map<VectorXd> ero(w.ero.data(), m), c(w.c.data(), m), a(w.a.data(), m);
  w.lengths.resize(static_cast<size_t>(2 * prepared.stride));
  u_a.resize(n);
  RowVectorXd &ero_d = w.ero_d, &ero_d_diag = w.ero_d_diag, &ero_metric = w.ero_metric;
  ero_d.resize(d_cols);
  ero_d_diag.resize(d_cols);
  ero_metric.resize(m);
  MatrixXd& x_a = w.x_a;
  x_a.resize(n, m);

  for (std::ptrdiff_t k = 0; k < m; ++k) {
    const Eigen::Map<const VectorXd> last(path.beta.data() + k * m, m);
    ero = y - last;
    report(Operation::kSubtract, [&] { return raised_elementwise(y, last, ero); });
    report(Operation::kDot, [&] { return d_diag_raised; });
    report(Operation::kDot, [&] { return metric_raised; });
    // The correlations matter only past the stop test; an observer that listens hears what they
    // raised in the order the statements run.
    const auto correlations = [&] {
      combine([&](std::ptrdiff_t j) { return metric_columns + j * stride; }, ero.data(), m, m,
              c.data());
      report(Operation::kDot, [&] { return raised_by_product(metric, ero, c); });
    };
    // With D the identity and the vector finite, every term of v D and v D' but v_j 1 is a
    // zero, so each sum is v_j itself, or +0 where v_j is a zero of either sign. When DIAG is
    // also the metric, v D DIAG is the correlations, so they are needed whatever the statistic.
    const bool identity_d = prepared.d_is_identity && all_finite(ero.data(), m);
    const bool from_correlations = identity_d && prepared.metric_is_symmetric_diag;
    if (listening || from_correlations) correlations();

    double statistic;
    if (from_correlations && !listening && all_finite(c.data(), m)) {
      statistic = shifted_dot(c.data(), ero.data(), m);
    } else {
      if (identity_d) {
        ero_d = ero.transpose().array() + 0.0;
      } else {
        ero_d.noalias() = ero.transpose() * d;
        report(Operation::kDot, [&] { return raised_by_product(ero.transpose(), d, ero_d); });
      }
      if (from_correlations) {
        ero_d_diag = c.transpose();
      } else {
        ero_d_diag.noalias() = ero_d * diag;
      }
      report(Operation::kDot, [&] { return raised_by_product(ero_d, diag, ero_d_diag); });
      if (from_correlations && all_finite(ero_d_diag)) {
        statistic = shifted_dot(c.data(), ero.data(), m);
        ero_metric = ero_d_diag.array() + 0.0;
      } else {
        if (prepared.d_is_identity && all_finite(ero_d_diag)) {
          ero_metric = ero_d_diag.array() + 0.0;
        } else {
          ero_metric.noalias() = ero_d_diag * d.transpose();
          report(Operation::kDot,
                 [&] { return raised_by_product(ero_d_diag, d.transpose(), ero_metric); });
        }
        statistic = ero_metric.dot(ero.transpose());
      }
      report(Operation::kDot, [&] {
        return raised_by_product(ero_metric, ero, Eigen::Matrix<double, 1, 1>::Constant(statistic));
      });
    }
    path.mse.push_back(statistic);
    if (statistic < p.limit) break;
    if (!listening && !from_correlations) correlations();
    const double big_c = max_abs(c.data(), m);

    if (k == 0) {
      next = -1;
      for (std::ptrdiff_t i = 0; i < m; ++i) {
        if (std::abs(c(i)) == big_c) {
          next = i;
          break;
        }
      }
      if (next < 0) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
    }
    const bool repeated = is_active[next];
    active.push_back(next);
    is_active[next] = true;
    ++added;
    if (!repeated) factor.append(next);

    candidates.resize(static_cast<size_t>(m));
    std::ptrdiff_t candidate_count = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      candidates[candidate_count] = i;
      candidate_count += is_active[i] ? 0 : 1;
    }
    candidates.resize(static_cast<size_t>(candidate_count));

    const Eigen::Index size = static_cast<Eigen::Index>(active.size());
    for (Eigen::Index q = 0; q < size; ++q) s_a(q) = sign(c(active[q]));

    for (std::ptrdiff_t j : active) {
      if (!finite_column[j]) throw NotConverged();
    }
    double a_a;
    if (!factor_weights(factor, active, s_a, size, work, a_a, w_a) &&
        !(!listening && single_weight(gram, active, s_a, size, n, a_a, w_a))) {
      const MatrixXd inv_ga = signed_gram_pseudo_inverse(gram, active, s_a.head(size), n);

      // A_A = 1 / sqrt((s' inv_GA) s) and w_A = (A_A inv_GA) s, grouped as written.
      const VectorXd ones = VectorXd::Ones(size);
      const RowVectorXd s_inv = inv_ga.colwise().sum();
      report(Operation::kDot, [&] { return raised_by_product(ones.transpose(), inv_ga, s_inv); });
      const double quadratic = s_inv.sum();
      report(Operation::kDot, [&] {
        return raised_by_product(s_inv, ones, Eigen::Matrix<double, 1, 1>::Constant(quadratic));
      });
      const double root = std::sqrt(quadratic);
      report(Operation::kSqrt, [&] { return quadratic < 0 ? kInvalid : 0; });
      a_a = 1.0 / root;
      report(Operation::kDivide, [&] { return raised_by_division(1.0, root, a_a); });
      const MatrixXd scaled = a_a * inv_ga;
      report(Operation::kMultiply, [&] {
        unsigned raised = 0;
        for (Eigen::Index i = 0; i < scaled.size(); ++i) {
          raised |= raised_by(a_a, inv_ga.data()[i], scaled.data()[i]);
        }
        return raised;
      });
      w_a.head(size) = scaled.rowwise().sum();
      report(Operation::kDot, [&] { return raised_by_product(scaled, ones, w_a.head(size)); });
    }

    x_a.col(size - 1) = x.col(next);
    signed_w.head(size) = s_a.head(size).cwiseProduct(w_a.head(size));
    // a = X' (X_A s_A w_A) is (X' X_A) s_A w_A: with X' X finite, read from its columns at a
    // fraction of the cost; the product through X stays for what else would overflow or meet
    // non-finite weights, and for what it raises.
    const bool through_gram = prepared.gram_finite && all_finite(signed_w.data(), size) && [&] {
      combine([&](std::ptrdiff_t q) { return gram_columns + active[q] * stride; }, signed_w.data(),
              size, m, a.data());
      return all_finite(a.data(), m);
    }();
    if (!through_gram || listening) {
      const auto columns = x_a.leftCols(size);
      u_a.noalias() = columns * signed_w.head(size);
      if (listening && !u_a.allFinite()) {
        MatrixXd signed_columns = columns * s_a.head(size).asDiagonal();
        report(Operation::kDot,
               [&] { return raised_by_product(signed_columns, w_a.head(size), u_a); });
      }
      if (through_gram) {
        report(Operation::kDot, [&] {
          const VectorXd direct = x.transpose() * u_a;
          return raised_by_product(x.transpose(), u_a, direct);
        });
      } else {
        a.noalias() = x.transpose() * u_a;
        report(Operation::kDot, [&] { return raised_by_product(x.transpose(), u_a, a); });
      }
    }

    double gamma;
    if (added == m - 1) {
      gamma = big_c / a_a;
      report(Operation::kDivide, [&] { return raised_by_division(big_c, a_a, gamma); });
    } else {
      const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(candidates.size());
      table.resize(static_cast<size_t>(2 * rows));
      double* const cells = table.data();
      // Both quotients of every variable at once, by register (a division rounds alike either
      // way), then the candidates' picked out.
      double* const below = w.lengths.data();
      double* const above = below + prepared.stride;
      const Pack big = broadcast(big_c), equal = broadcast(a_a);
      for (std::ptrdiff_t i = 0; i < m; i += kLanes) {
        const Pack ci = load(c.data() + i), ai = load(a.data() + i);
        store(below + i, div(sub(big, ci), sub(equal, ai)));
        store(above + i, div(add(big, ci), add(equal, ai)));
      }
      for (std::ptrdiff_t j = 0; j < rows; ++j) {
        const std::ptrdiff_t jp = candidates[j];
        cells[2 * j] = below[jp];
        cells[2 * j + 1] = above[jp];
      }
      // The same operations again for what they raised, in the order they run above.
      if (listening) {
        for (std::ptrdiff_t j = 0; j < rows; ++j) {
          const std::ptrdiff_t jp = candidates[j];
          const double below = big_c - c(jp);
          report(Operation::kScalarSubtract, [&] { return raised_by(big_c, c(jp), below); });
          const double below_a = a_a - a(jp);
          report(Operation::kSubtract, [&] { return raised_by(a_a, a(jp), below_a); });
          report(Operation::kDivide,
                 [&] { return raised_by_division(below, below_a, table[2 * j]); });
          const double above = big_c + c(jp);
          report(Operation::kScalarAdd, [&] { return raised_by(big_c, c(jp), above); });
          const double above_a = a_a + a(jp);
          report(Operation::kAdd, [&] { return raised_by(a_a, a(jp), above_a); });
          report(Operation::kDivide,
                 [&] { return raised_by_division(above, above_a, table[2 * j + 1]); });
        }
      }
      const Step chosen = observer.step_length(table, rows);
      gamma = chosen.gamma;
      next = candidates[chosen.row];
    }

    // beta_temp[A] = beta[k, A] + s_A (gamma w_A); in the product with the diagonal sign
    // matrix a non-finite entry of gamma w_A meets the zeros beside it and makes NaN.
    auto step = work.head(size);
    step = gamma * w_a.head(size);
    report(Operation::kMultiply, [&] {
      unsigned raised = 0;
      for (Eigen::Index q = 0; q < size; ++q) raised |= raised_by(gamma, w_a(q), step(q));
      return raised;
    });
    Eigen::Index non_finite = 0;
    bool step_nan = false;
    for (Eigen::Index q = 0; q < size; ++q) {
      non_finite += std::isfinite(step(q)) ? 0 : 1;
      step_nan = step_nan || std::isnan(step(q));
    }
    path.beta.resize(static_cast<size_t>((k + 2) * m), 0.0);
    const double* before_row = path.beta.data() + k * m;
    double* row = path.beta.data() + (k + 1) * m;
    unsigned product_raised = 0, sum_raised = 0;
    for (Eigen::Index q = 0; q < size; ++q) {
      const bool others = non_finite > (std::isfinite(step(q)) ? 0 : 1);
      const double moved = others ? kNaN : s_a(q) * step(q);
      if (std::isnan(moved) && !step_nan) product_raised |= kInvalid;
      const double before = before_row[active[q]];
      row[active[q]] = before + moved;
      sum_raised |= raised_by(before, moved, row[active[q]]);
    }
    report(Operation::kDot, [&] { return product_raised; });
    report(Operation::kAdd, [&] { return sum_raised; });
  }
  return path;
}

}  // namespace kelvane::lars
