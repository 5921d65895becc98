#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lars/lars.hpp"
#include "lars/min_pos.hpp"

namespace kelvane::lars {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
Table<T> table(std::vector<T>& cells, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  return {cells.data(), rows, cols, static_cast<std::ptrdiff_t>(cols * sizeof(T)),
          static_cast<std::ptrdiff_t>(sizeof(T))};
}

struct MinPosCase {
  const char* name;  // the test's name in CTest's list
  std::vector<double> cells;
  std::ptrdiff_t rows;
  std::vector<double> after;
  double found;
  std::vector<std::ptrdiff_t> at_rows, at_cols;
};

class MinPosTable : public ::testing::TestWithParam<MinPosCase> {};

TEST_P(MinPosTable, OverwritesAndFinds) {
  MinPosCase c = GetParam();
  Positions at;
  const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(c.cells.size()) / c.rows;
  const double found = min_pos(table(c.cells, c.rows, cols), at);
  for (size_t i = 0; i < c.after.size(); ++i) {
    if (std::isnan(c.after[i])) {
      EXPECT_TRUE(std::isnan(c.cells[i])) << i;
    } else {
      EXPECT_EQ(c.cells[i], c.after[i]) << i;
    }
  }
  if (std::isnan(c.found)) {
    EXPECT_TRUE(std::isnan(found));
  } else {
    EXPECT_EQ(found, c.found);
  }
  EXPECT_EQ(at.rows, c.at_rows);
  EXPECT_EQ(at.cols, c.at_cols);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinPosTable,
    ::testing::Values(
        MinPosCase{"OneSmallest", {3, -1, 0, 2}, 2, {3, 3, 3, 2}, 2, {1}, {1}},
        MinPosCase{"TieInOneColumn", {2, 5, 2, -4}, 2, {2, 5, 2, 5}, 2, {0, 1}, {0, 0}},
        MinPosCase{"EveryEntryTies", {-1, 4, 4, 0}, 2, {4, 4, 4, 4}, 4, {0, 0, 1, 1}, {0, 1, 0, 1}},
        // A negative maximum: the caller reports 0 instead (is_negative).
        MinPosCase{"NegativeMaximum", {-1, -3}, 1, {-1, -1}, -1, {0, 0}, {0, 1}},
        MinPosCase{"NaNSpreads", {kNaN, -1, 0, 2}, 2, {kNaN, kNaN, kNaN, 2}, kNaN, {}, {}},
        MinPosCase{"Infinities", {kInf, -kInf, 1}, 1, {kInf, kInf, 1}, 1, {0}, {2}}),
    [](const ::testing::TestParamInfo<MinPosCase>& info) { return info.param.name; });

TEST(MinPos, EmptyTableFailsBeforeWriting) {
  std::vector<double> none;
  Positions at;
  try {
    min_pos(table(none, 0, 2), at);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "zero-size array to reduction operation maximum which has no identity");
  }
}

TEST(MinPos, ReadsAndWritesThroughStrides) {
  // The 2 x 2 table [[3, -1], [0, 2]] stored column by column, one unused cell between columns.
  std::vector<float> cells = {3, 0, 99, -1, 2};
  const Table<float> view{cells.data(), 2, 2, sizeof(float), 3 * sizeof(float)};
  Positions at;
  EXPECT_EQ(min_pos(view, at), 2.0f);
  EXPECT_EQ(cells, (std::vector<float>{3, 3, 99, 3, 2}));
  EXPECT_EQ(at.rows, (std::vector<std::ptrdiff_t>{1}));
  EXPECT_EQ(at.cols, (std::vector<std::ptrdiff_t>{1}));
}

TEST(MinPos, IntegerBoolAndHalfElements) {
  Positions at;
  std::vector<std::uint8_t> bytes = {0, 7, 3, 0};
  EXPECT_EQ(min_pos(table(bytes, 2, 2), at), 3);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{7, 7, 3, 7}));

  std::vector<std::int64_t> big = {(std::int64_t{1} << 60) + 1, std::int64_t{1} << 60, -5};
  EXPECT_EQ(min_pos(table(big, 1, 3), at), std::int64_t{1} << 60);  // no rounding through double
  EXPECT_EQ(at.cols, (std::vector<std::ptrdiff_t>{1}));

  std::vector<Bool> flags = {{0}, {1}};
  EXPECT_EQ(min_pos(table(flags, 1, 2), at).byte, 1);
  EXPECT_EQ(flags[0].byte, 1);
  EXPECT_EQ(at.cols, (std::vector<std::ptrdiff_t>{0, 1}));

  std::vector<Half> halves = {{0x4000}, {0xbc00}, {0x3c00}};  // 2, -1, 1
  EXPECT_EQ(min_pos(table(halves, 1, 3), at).bits, 0x3c00);
  EXPECT_EQ(halves[1].bits, 0x4000);
  EXPECT_TRUE(is_negative(Half{0xbc00}));
  EXPECT_FALSE(is_negative(std::uint8_t{0}));
}

TEST(MinPos, HalfToFloat) {
  EXPECT_EQ(to_float(Half{0x3c00}), 1.0f);
  EXPECT_EQ(to_float(Half{0xc000}), -2.0f);
  EXPECT_EQ(to_float(Half{0x7bff}), 65504.0f);
  EXPECT_EQ(to_float(Half{0x0001}), std::ldexp(1.0f, -24));
  EXPECT_EQ(to_float(Half{0x03ff}), std::ldexp(1023.0f, -24));
  EXPECT_TRUE(std::signbit(to_float(Half{0x8000})));
  EXPECT_EQ(to_float(Half{0x7c00}), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(to_float(Half{0x7e00})));
}

Eigen::MatrixXd svd_pinv(const Eigen::MatrixXd& g) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::VectorXd s = svd.singularValues();
  const double cut = 1e-15 * s(0);
  for (Eigen::Index i = 0; i < s.size(); ++i) s(i) = s(i) > cut ? 1.0 / s(i) : 0.0;
  return svd.matrixV() * s.asDiagonal() * svd.matrixU().transpose();
}

TEST(PseudoInverse, FollowsTheSingularValueDefinition) {
  Eigen::MatrixXd diagonal = Eigen::Vector3d(4.0, 0.0, 1e-17).asDiagonal();
  Eigen::MatrixXd expected = Eigen::Vector3d(0.25, 0.0, 0.0).asDiagonal();
  EXPECT_EQ(pseudo_inverse(diagonal), expected);
  EXPECT_EQ(pseudo_inverse(Eigen::MatrixXd::Zero(2, 2)), Eigen::MatrixXd::Zero(2, 2));

  Eigen::MatrixXd x = Eigen::MatrixXd::Random(6, 4);
  Eigen::MatrixXd well = x.transpose() * x;
  EXPECT_TRUE(pseudo_inverse(well).isApprox(well.inverse(), 1e-10));

  // Two equal columns: singular, so the pseudo-inverse comes from the decomposition.
  x.col(3) = x.col(1);
  Eigen::MatrixXd singular = x.transpose() * x;
  const Eigen::MatrixXd p = pseudo_inverse(singular);
  EXPECT_TRUE(p.isApprox(svd_pinv(singular), 1e-9));
  EXPECT_TRUE((singular * p * singular).isApprox(singular, 1e-9));
}

TEST(PseudoInverse, NonFiniteDoesNotConverge) {
  Eigen::MatrixXd g = Eigen::MatrixXd::Identity(2, 2);
  g(0, 1) = g(1, 0) = kNaN;
  EXPECT_THROW(pseudo_inverse(g), NotConverged);
  g(0, 1) = g(1, 0) = kInf;
  EXPECT_THROW(pseudo_inverse(g), NotConverged);
}

// An identity problem of size m: X, D and DIAG the identity.
struct Identity {
  explicit Identity(std::ptrdiff_t m, std::vector<double> y_values)
      : eye(static_cast<size_t>(m * m), 0.0), y(std::move(y_values)) {
    for (std::ptrdiff_t i = 0; i < m; ++i) eye[i * m + i] = 1.0;
    problem.x = problem.d = problem.diag = eye.data();
    problem.n = problem.m = problem.d_cols = m;
    problem.y = y.data();
  }
  Path run(double limit) {
    problem.limit = limit;
    return lars(problem);
  }
  std::vector<double> eye, y;
  Problem problem;
};

TEST(Lars, WorkedExampleExactly) {
  Identity p(3, {3, 2, 1});
  const Path path = p.run(1.5);
  EXPECT_EQ(path.rows(), 3);
  EXPECT_EQ(path.beta, (std::vector<double>{0, 0, 0, 1, 0, 0, 3, 2, 0}));
  EXPECT_EQ(path.mse, (std::vector<double>{14, 9, 1}));
}

TEST(Lars, StopsOnlyStrictlyBelowTheLimit) {
  Identity p(3, {3, 2, 1});
  EXPECT_EQ(p.run(9).rows(), 3);
  EXPECT_EQ(p.run(9.000001).rows(), 2);
  const Path first = p.run(15);
  EXPECT_EQ(first.beta, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(first.mse, (std::vector<double>{14}));
}

TEST(Lars, TwoVariablesTakeTheFullStepAtOnce) {
  Identity p(2, {3, 1});
  const Path path = p.run(2);
  EXPECT_EQ(path.beta, (std::vector<double>{0, 0, 3, 0}));
  EXPECT_EQ(path.mse, (std::vector<double>{10, 1}));
}

TEST(Lars, FirstTieGoesToTheLowestIndex) {
  Identity p(3, {-2, 2, 1});
  const Path path = p.run(8.5);
  // Index 0 moves first; the table [[0, 4], [1, 3]] gives gamma 1 (the step towards -2).
  EXPECT_EQ(std::vector<double>(path.beta.begin() + 3, path.beta.begin() + 6),
            (std::vector<double>{-1, 0, 0}));
}

TEST(Lars, NoVariables) {
  Problem empty;
  const Path path = lars(empty);
  EXPECT_EQ(path.rows(), 1);
  EXPECT_TRUE(path.beta.empty());
  EXPECT_TRUE(path.mse.empty());
}

TEST(Lars, Failures) {
  // The repeated index of the last step meets signs that are all 0: the table is NaN.
  Identity repeated(3, {3, 2, 1});
  try {
    repeated.run(0.5);
    FAIL();
  } catch (const EmptyTable&) {
    FAIL() << "the NaN table fails after the search, not inside it";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "zero-size array to reduction operation minimum which has no identity");
  }

  Identity single(1, {3});
  EXPECT_THROW(single.run(2), EmptyTable);
  EXPECT_EQ(single.run(10).rows(), 1);

  Identity nan(3, {kNaN, 1, 1});
  EXPECT_THROW(nan.run(0.5), std::out_of_range);

  Identity infinite(3, {3, 2, 1});
  infinite.eye[0] = kInf;  // X only: D and DIAG get their own copy
  std::vector<double> eye(9, 0.0);
  eye[0] = eye[4] = eye[8] = 1.0;
  infinite.problem.d = infinite.problem.diag = eye.data();
  EXPECT_THROW(infinite.run(0.5), NotConverged);
}

// Records what the path reports and can answer the step-length search itself.
struct Recorder : Observer {
  void raised(Operation op, unsigned flags) override { events.emplace_back(op, flags); }
  Step step_length(std::vector<double>& table, std::ptrdiff_t rows) override {
    tables.emplace_back(table.begin(), table.begin() + 2 * rows);
    if (answer) return *answer;
    return Observer::step_length(table, rows);
  }
  std::vector<std::pair<Operation, unsigned>> events;
  std::vector<std::vector<double>> tables;
  const Step* answer = nullptr;
};

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The one-pass search picks what the default observer picks, on tables short and long (by
// register and not), with ties, zeros of both signs, negatives, infinities and no positive entry.
TEST(FirstMinPos, PicksWhatTheDefaultObserverPicks) {
  const std::vector<double> values = {3.0, 0.5, 0.5, -1.0, 0.0, -0.0, kInf, -kInf, 7.0, 1e-300};
  std::mt19937 gen(3);
  for (std::ptrdiff_t rows = 1; rows <= 9; ++rows) {
    for (int trial = 0; trial < 400; ++trial) {
      // Draws from a short list, so that ties and every kind of entry are common; every fourth
      // table has no positive entry at all.
      std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
      std::vector<double> table(static_cast<size_t>(2 * rows));
      for (double& e : table) {
        e = values[pick(gen)];
        if (trial % 4 == 0 && e > 0) e = -e;
      }
      std::vector<double> copy = table;
      const Step expected = Observer().step_length(copy, rows);
      const Step got = first_min_pos(table.data(), rows);
      ASSERT_EQ(bits(got.gamma), bits(expected.gamma)) << "rows " << rows << ", trial " << trial;
      ASSERT_EQ(got.row, expected.row) << "rows " << rows << ", trial " << trial;
    }
  }
  std::vector<double> with_nan = {1.0, 2.0, 3.0, kNaN, 4.0, 5.0};
  EXPECT_THROW(first_min_pos(with_nan.data(), 3), std::invalid_argument);
  EXPECT_THROW(first_min_pos(with_nan.data(), 0), EmptyTable);
}

TEST(Lars, AsksTheObserverForEveryStepLength) {
  Identity p(3, {3, 2, 1});
  p.problem.limit = 1.5;
  Recorder quiet;
  EXPECT_EQ(lars(p.problem, quiet).beta, (std::vector<double>{0, 0, 0, 1, 0, 0, 3, 2, 0}));
  ASSERT_EQ(quiet.tables.size(), 1u);  // the step at m - 1 active variables takes the full step
  EXPECT_EQ(quiet.tables[0], (std::vector<double>{1, 5, 2, 4}));
  EXPECT_TRUE(quiet.events.empty());

  // gamma 0.5 and the second candidate (index 2) next instead of the first.
  const Step other{0.5, 1};
  Recorder steering;
  steering.answer = &other;
  const Path path = lars(p.problem, steering);
  EXPECT_EQ(std::vector<double>(path.beta.begin() + 3, path.beta.begin() + 6),
            (std::vector<double>{0.5, 0, 0}));
  EXPECT_EQ(path.mse[1], 2.5 * 2.5 + 4 + 1);
}

TEST(Lars, ReportsFloatingPointExceptionsInOrder) {
  // The repeated index of the last step: signs 0, so 1 / sqrt(0) divides by zero and the
  // infinite A_A times the zero inverse is invalid; nothing raises before that.
  Identity p(3, {3, 2, 1});
  p.problem.limit = 0.5;
  Recorder recorder;
  EXPECT_THROW(lars(p.problem, recorder), std::invalid_argument);
  EXPECT_EQ(recorder.events,
            (std::vector<std::pair<Operation, unsigned>>{{Operation::kDivide, kDivideByZero},
                                                         {Operation::kMultiply, kInvalid}}));

  // An infinite sample: Y - 0 is exact, but every product with it meets the zeros of the
  // identity; the correlations are NaN, so no index is chosen.
  Identity inf(3, {kInf, 1, 1});
  Recorder dots;
  EXPECT_THROW(lars(inf.problem, dots), std::out_of_range);
  ASSERT_FALSE(dots.events.empty());
  for (const auto& [op, flags] : dots.events) {
    EXPECT_EQ(op, Operation::kDot);
    EXPECT_EQ(flags, kInvalid);
  }
}

TEST(Lars, RunsEveryStepWhenTheLimitIsNeverReached) {
  // X = S D' with S'S = DIAG, so X'X is the metric; the path runs all m steps.
  const std::ptrdiff_t m = 6, n = 10;
  Eigen::MatrixXd q = Eigen::MatrixXd::Random(n, m).householderQr().householderQ();
  q = q.leftCols(m).eval();
  Eigen::MatrixXd d = Eigen::MatrixXd::Random(m, m).householderQr().householderQ();
  Eigen::VectorXd lambda = Eigen::VectorXd::LinSpaced(m, 0.5, 3.0);
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const RowMatrix x = q * lambda.cwiseSqrt().asDiagonal() * d.transpose();
  const RowMatrix d_rows = d;
  const RowMatrix diag = lambda.asDiagonal();
  Eigen::VectorXd y = 10 * Eigen::VectorXd::Random(m);
  Problem problem{x.data(), n, m, y.data(), d_rows.data(), m, diag.data(), -1.0};
  const Path path = lars(problem);
  EXPECT_EQ(path.rows(), m + 1);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(path.mse.size()), m);
  // Every step moves the fit of X Y closer, so the statistic (its squared residual) falls.
  for (size_t k = 1; k < path.mse.size(); ++k) EXPECT_LT(path.mse[k], path.mse[k - 1]);
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The path as written, step by step, with the pseudo-inverse from singular values in every step.
Path reference_lars(const Problem& p) {
  const Eigen::Map<const RowMatrix> x(p.x, p.n, p.m), d(p.d, p.m, p.d_cols),
      diag(p.diag, p.d_cols, p.d_cols);
  const Eigen::Map<const Eigen::VectorXd> y(p.y, p.m);
  const std::ptrdiff_t m = p.m;
  const Eigen::MatrixXd metric = (d * diag) * d.transpose();
  Path path;
  path.m = m;
  Eigen::VectorXd last = Eigen::VectorXd::Zero(m);
  path.beta.assign(static_cast<size_t>(m), 0.0);
  std::vector<std::ptrdiff_t> active;
  std::ptrdiff_t next = 0;
  for (std::ptrdiff_t k = 0; k < m; ++k) {
    const Eigen::VectorXd ero = y - last;
    const Eigen::VectorXd c = metric * ero;
    const double big_c = c.cwiseAbs().maxCoeff();
    path.mse.push_back((((ero.transpose() * d) * diag) * d.transpose()).dot(ero));
    if (path.mse.back() < p.limit) break;
    if (k == 0) c.cwiseAbs().maxCoeff(&next);
    active.push_back(next);
    std::vector<std::ptrdiff_t> candidates;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      if (std::find(active.begin(), active.end(), i) == active.end()) candidates.push_back(i);
    }
    const Eigen::Index size = static_cast<Eigen::Index>(active.size());
    Eigen::VectorXd s(size);
    Eigen::MatrixXd x_a(p.n, size);
    for (Eigen::Index q = 0; q < size; ++q) {
      s(q) = c(active[q]) > 0 ? 1.0 : -1.0;
      x_a.col(q) = x.col(active[q]) * s(q);
    }
    const Eigen::MatrixXd inv = svd_pinv(x_a.transpose() * x_a);
    const double a_a = 1.0 / std::sqrt(inv.sum());
    const Eigen::VectorXd w = a_a * inv.rowwise().sum();
    const Eigen::VectorXd a = x.transpose() * (x_a * w);
    double gamma = big_c / a_a;
    if (static_cast<std::ptrdiff_t>(active.size()) != m - 1) {
      std::vector<double> cells;
      for (std::ptrdiff_t j : candidates) {
        cells.push_back((big_c - c(j)) / (a_a - a(j)));
        cells.push_back((big_c + c(j)) / (a_a + a(j)));
      }
      const Step chosen =
          Observer().step_length(cells, static_cast<std::ptrdiff_t>(candidates.size()));
      gamma = chosen.gamma;
      next = candidates[chosen.row];
    }
    Eigen::VectorXd row = Eigen::VectorXd::Zero(m);
    for (Eigen::Index q = 0; q < size; ++q) row(active[q]) = last(active[q]) + s(q) * gamma * w(q);
    last = row;
    path.beta.insert(path.beta.end(), row.data(), row.data() + m);
  }
  return path;
}

// Random inputs for the path; the metric D DIAG D' is unrelated to X, so the signs of the active
// correlations differ between variables and steps, and no correlation is left at rounding noise.
struct RandomProblem {
  enum Kind { kWellConditioned, kCollinear, kNearlyCollinear, kWide };
  RandomProblem(std::ptrdiff_t m, std::ptrdiff_t n, Kind kind, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    const auto random = [&](std::ptrdiff_t rows, std::ptrdiff_t cols) {
      RowMatrix r(rows, cols);
      for (Eigen::Index i = 0; i < r.size(); ++i) r.data()[i] = normal(gen);
      return r;
    };
    x = random(n, m);
    // A column that is the sum of two others: once all three are active the Gram matrix is
    // singular but for rounding, which the pseudo-inverse's cut-off removes; nearly so leaves a
    // condition number the cut-off keeps, but not by much.
    if (kind == kCollinear) x.col(m - 1) = x.col(0) + x.col(1);
    if (kind == kNearlyCollinear) x.col(m - 1) = x.col(0) + x.col(1) * (1 + 1e-6);
    d = random(m, m);
    diag = RowMatrix::Zero(m, m);
    for (std::ptrdiff_t i = 0; i < m; ++i) diag(i, i) = 0.5 + i % 3;
    y = 10 * random(m, 1);
    problem = {x.data(), n, m, y.data(), d.data(), m, diag.data(), -1.0};
  }
  RowMatrix x, d, diag, y;
  Problem problem;
};

struct PathCase {
  std::ptrdiff_t m, n;
  RandomProblem::Kind kind;
  unsigned seed;
};

class AgainstTheReference : public ::testing::TestWithParam<PathCase> {};

TEST_P(AgainstTheReference, EveryRowAndStatistic) {
  const PathCase c = GetParam();
  RandomProblem random(c.m, c.n, c.kind, c.seed);
  const Path ours = lars(random.problem);
  const Path theirs = reference_lars(random.problem);
  ASSERT_EQ(ours.rows(), c.m + 1);
  ASSERT_EQ(ours.beta.size(), theirs.beta.size());
  ASSERT_EQ(ours.mse.size(), theirs.mse.size());
  // Paths in a metric unrelated to X grow fast, so each row and statistic is held to its own
  // magnitude.
  const Eigen::Map<const RowMatrix> beta(ours.beta.data(), ours.rows(), c.m),
      expected(theirs.beta.data(), theirs.rows(), c.m);
  for (Eigen::Index k = 0; k < beta.rows(); ++k) {
    const double scale = expected.row(k).cwiseAbs().maxCoeff() + 1;
    EXPECT_LT((beta.row(k) - expected.row(k)).cwiseAbs().maxCoeff(), 1e-9 * scale) << k;
  }
  for (size_t k = 0; k < ours.mse.size(); ++k) {
    EXPECT_NEAR(ours.mse[k], theirs.mse[k], 1e-9 * std::abs(theirs.mse[k])) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AgainstTheReference,
    ::testing::Values(PathCase{8, 12, RandomProblem::kWellConditioned, 1},
                      PathCase{40, 60, RandomProblem::kWellConditioned, 2},
                      PathCase{9, 14, RandomProblem::kCollinear, 3},
                      PathCase{9, 14, RandomProblem::kNearlyCollinear, 4},
                      // More variables than samples: the Gram matrix is singular from step n on.
                      PathCase{10, 6, RandomProblem::kWide, 5}));

}  // namespace
}  // namespace kelvane::lars
