#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "isolate/isolate.hpp"
#include "lars/lars.hpp"

namespace kelvane::isolate {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// C = I - P P' for k orthonormal random loadings, and rows of samples of which some are far off
// the model.
struct Window {
  Window(std::ptrdiff_t m, std::ptrdiff_t k, std::ptrdiff_t rows, unsigned seed) : m(m) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    RowMatrix a(m, k);
    for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = normal(gen);
    const Eigen::MatrixXd p =
        Eigen::HouseholderQR<Eigen::MatrixXd>(a).householderQ() * Eigen::MatrixXd::Identity(m, k);
    c = RowMatrix::Identity(m, m) - p * p.transpose();
    z.resize(rows, m);
    for (Eigen::Index i = 0; i < z.size(); ++i) z.data()[i] = normal(gen);
    for (std::ptrdiff_t i = 0; i < rows; i += 3) z(i, i % m) += 8.0;
  }

  // Row i by itself, as Kelvane.Lars(C, z, I, C, 0, limit, 0) computes it; NaN where it fails.
  std::vector<double> one_by_one(double limit) const {
    const RowMatrix eye = RowMatrix::Identity(m, m);
    std::vector<double> out(static_cast<size_t>(z.size()), kNaN);
    for (Eigen::Index i = 0; i < z.rows(); ++i) {
      if (!z.row(i).allFinite()) continue;
      lars::Problem problem{c.data(), m, m, z.row(i).data(), eye.data(), m, c.data(), limit};
      try {
        const lars::Path path = lars::lars(problem);
        std::memcpy(out.data() + i * m, path.beta.data() + path.beta.size() - m,
                    static_cast<size_t>(m) * sizeof(double));
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      } catch (const lars::NotConverged&) {
      }
    }
    return out;
  }

  std::vector<double> batch(double limit) const {
    std::vector<double> out(static_cast<size_t>(z.size()));
    isolate(c.data(), m, z.data(), z.rows(), limit, out.data());
    return out;
  }

  std::ptrdiff_t m;
  RowMatrix c, z;
};

void expect_same_bits(const std::vector<double>& ours, const std::vector<double>& theirs) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(bits(ours[i]), bits(theirs[i])) << "entry " << i;
  }
}

// The alarm limit a path reaches in a few steps, and 0, which sends every path to its last,
// singular step (C has rank m - k).
TEST(Isolate, EveryRowAsItsOwnPathWould) {
  for (const double limit : {2.0, 0.0}) {
    const Window w(12, 3, 60, 7);
    expect_same_bits(w.batch(limit), w.one_by_one(limit));
  }
}

TEST(Isolate, NonFiniteAndFailingRowsAreNaN) {
  Window w(5, 2, 6, 3);
  w.z(1, 2) = kNaN;
  w.z(2, 0) = std::numeric_limits<double>::infinity();
  w.z.row(3).setConstant(1.7e308);  // the first correlations overflow to NaN
  const std::vector<double> ours = w.batch(1.0);
  for (std::ptrdiff_t i = 1; i <= 3; ++i) {
    for (std::ptrdiff_t j = 0; j < w.m; ++j) EXPECT_TRUE(std::isnan(ours[i * w.m + j]));
  }
  expect_same_bits(ours, w.one_by_one(1.0));
}

TEST(Isolate, OneVariableHasNoStepTable) {
  const double c = 0.5, z[2] = {3.0, 0.0};
  double out[2];
  isolate(&c, 1, z, 2, 0.1, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 0.0);  // its statistic starts below the limit
}

// The path takes v D and v D' to be v + 0 for D the identity and v finite: every other term is a
// zero, whatever order the product sums them in.
TEST(Isolate, IdentityProductsAreTheVector) {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal;
  for (std::ptrdiff_t m = 1; m <= 40; ++m) {
    const RowMatrix eye = RowMatrix::Identity(m, m);
    const Eigen::Map<const RowMatrix> d(eye.data(), m, m);
    Eigen::VectorXd v(m);
    for (Eigen::Index i = 0; i < m; ++i) {
      const int kind = static_cast<int>(i % 5);
      v(i) = kind == 0 ? 0.0 : kind == 1 ? -0.0 : kind == 2 ? 4.9e-324 : normal(gen) * 1e300;
      if (i % 7 == 3) v(i) = -normal(gen);
    }
    Eigen::RowVectorXd left(m), right(m);
    left.noalias() = v.transpose() * d;
    right.noalias() = v.transpose() * d.transpose();
    for (Eigen::Index i = 0; i < m; ++i) {
      EXPECT_EQ(bits(left(i)), bits(v(i) + 0.0)) << "m = " << m << ", entry " << i;
      EXPECT_EQ(bits(right(i)), bits(v(i) + 0.0)) << "m = " << m << ", entry " << i;
    }
  }
}

// One preparation and one workspace for many samples of a general problem (not the identity D)
// give each sample the path of its own call.
TEST(Isolate, PreparedPathsMatchFreshOnes) {
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  const std::ptrdiff_t m = 9, n = 14;
  const auto random = [&](std::ptrdiff_t rows, std::ptrdiff_t cols) {
    RowMatrix r(rows, cols);
    for (Eigen::Index i = 0; i < r.size(); ++i) r.data()[i] = normal(gen);
    return r;
  };
  const RowMatrix x = random(n, m), d = random(m, m), y = 10 * random(20, m);
  const RowMatrix diag = random(m, m).cwiseAbs().diagonal().asDiagonal();
  lars::Problem problem{x.data(), n, m, nullptr, d.data(), m, diag.data(), 1e-6};
  const lars::Prepared prepared(problem);
  lars::Observer observer;
  lars::Workspace workspace;
  for (Eigen::Index i = 0; i < y.rows(); ++i) {
    problem.y = y.row(i).data();
    const lars::Path fresh = lars::lars(problem);
    const lars::Path& reused = lars::lars(prepared, problem.y, observer, workspace);
    ASSERT_EQ(reused.beta.size(), fresh.beta.size()) << "sample " << i;
    for (size_t j = 0; j < fresh.beta.size(); ++j) {
      ASSERT_EQ(bits(reused.beta[j]), bits(fresh.beta[j])) << "sample " << i;
    }
    ASSERT_EQ(reused.mse, fresh.mse);
  }
}

}  // namespace
}  // namespace kelvane::isolate
