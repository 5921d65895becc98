#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/pca.hpp"

namespace kelvane::monitor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

TEST(Round3, Table) {
  const std::vector<std::pair<double, double>> cases = {
      {0.0125, 0.012}, {0.0025, 0.002}, {0.0035, 0.004}, {0.1235, 0.124},   {-0.0004, -0.0},
      {0.0004, 0.0},   {-0.0, -0.0},    {2.5e-3, 0.002}, {-1.2345, -1.234}, {kNaN, kNaN},
      {kInf, kInf},    {-kInf, -kInf},  {1e300, 1e300},  {-7e15, -7e15}};
  for (const auto& [value, expected] : cases) {
    EXPECT_TRUE(same(round3(value), expected)) << value << " gave " << round3(value);
  }
}

// numpy's around(x, 3) is x * 1000, rint, / 1000; rint is nearbyint in the default mode.
TEST(Round3, AgreesWithNearbyint) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 60);
  for (int i = 0; i < 200000; ++i) {
    double v = std::ldexp(unit(gen), exponent(gen));
    if (i % 3 == 0) v = (std::floor(v * 1000.0) + 0.5) / 1000.0;  // near a tie
    const double expected = std::nearbyint(v * 1000.0) / 1000.0;
    ASSERT_TRUE(same(round3(v), expected)) << v;
  }
}

TEST(Shapes, Text) {
  EXPECT_EQ(shape_text({}), "()");
  EXPECT_EQ(shape_text({3}), "(3,)");
  EXPECT_EQ(shape_text({3, 2}), "(3,2)");
}

struct BroadcastCase {
  Shape operand;
  std::ptrdiff_t rows, cols;
  std::ptrdiff_t row_step, col_step;
  const char* error;  // nullptr: fits
};

TEST(Shapes, BroadcastOverSamples) {
  const std::vector<BroadcastCase> cases = {
      {{3}, 5, 3, 0, 1, nullptr},
      {{1, 3}, 5, 3, 0, 1, nullptr},
      {{5, 1}, 5, 3, 1, 0, nullptr},
      {{5, 3}, 5, 3, 3, 1, nullptr},
      {{}, 5, 3, 0, 0, nullptr},
      {{1}, 5, 3, 0, 0, nullptr},
      {{1}, 0, 0, 0, 0, nullptr},
      {{0}, 4, 0, 0, 1, nullptr},
      {{2}, 5, 3, 0, 0, "operands could not be broadcast together with shapes (5,3) (2,) "},
      {{4, 3}, 5, 3, 0, 0, "operands could not be broadcast together with shapes (5,3) (4,3) "},
      {{1, 1, 3}, 5, 3, 0, 0, "an operand of shape (1,1,3) does not fit samples of shape (5,3)"},
      {{3}, 5, 1, 0, 0, "an operand of shape (3,) does not fit samples of shape (5,1)"},
  };
  const double data = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.operand));
    if (c.error == nullptr) {
      const Broadcast b = broadcast_over(&data, c.operand, c.rows, c.cols);
      EXPECT_EQ(b.row_step, c.row_step);
      EXPECT_EQ(b.col_step, c.col_step);
    } else {
      try {
        broadcast_over(&data, c.operand, c.rows, c.cols);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(Shapes, ProjectorAndProducts) {
  EXPECT_EQ(projector_side(4, 4), 4);
  EXPECT_EQ(projector_side(4, 1), 4);
  EXPECT_EQ(projector_side(1, 4), 4);
  EXPECT_EQ(projector_side(0, 1), 0);
  try {
    projector_side(3, 2);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes (3,3) (2,2) ");
  }
  EXPECT_NO_THROW(check_sample_times_projector(3, 3));
  try {
    check_sample_times_projector(2, 3);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "shapes (2,) and (3,3) not aligned: 2 (dim 0) != 3 (dim 0)");
  }
  EXPECT_NO_THROW(check_samples_times_loadings(0, 3, 3, 1));
  try {
    check_samples_times_loadings(0, 2, 3, 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "shapes (0,2) and (3,1) not aligned: 2 (dim 1) != 3 (dim 0)");
  }
}

// The evaluation written out sample by sample, the way the definition reads.
struct Expected {
  std::vector<double> spe, recon, error;  // recon and error per variable: recon[j * n + i]
  double r;
};

Expected straightforward(const std::vector<double>& x, std::ptrdiff_t n, std::ptrdiff_t m,
                         const std::vector<double>& mean, const std::vector<double>& std_dev,
                         const std::vector<double>& loadings, std::ptrdiff_t q, std::ptrdiff_t k,
                         bool scalar_identity) {
  std::vector<double> c(m * m);
  for (std::ptrdiff_t a = 0; a < m; ++a) {
    for (std::ptrdiff_t b = 0; b < m; ++b) {
      double p = 0.0;
      for (std::ptrdiff_t l = 0; l < k; ++l) p += loadings[a * q + l] * loadings[b * q + l];
      c[a * m + b] = (scalar_identity || a == b ? 1.0 : 0.0) - p;
    }
  }
  Expected out{std::vector<double>(n), std::vector<double>(n * m), std::vector<double>(n * m), 0.0};
  std::vector<double> cross(m), xx(m), yy(m);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    std::vector<double> y(m), yc(m, 0.0), scores(k, 0.0);
    for (std::ptrdiff_t j = 0; j < m; ++j) y[j] = (x[i * m + j] - mean[j]) / std_dev[j];
    double spe = 0.0;
    for (std::ptrdiff_t j = 0; j < m; ++j) {
      for (std::ptrdiff_t l = 0; l < m; ++l) yc[j] += y[l] * c[l * m + j];
      spe += yc[j] * y[j];
    }
    out.spe[i] = round3(spe);
    for (std::ptrdiff_t l = 0; l < k; ++l) {
      for (std::ptrdiff_t j = 0; j < m; ++j) scores[l] += y[j] * loadings[j * q + l];
    }
    for (std::ptrdiff_t j = 0; j < m; ++j) {
      double f = 0.0;
      for (std::ptrdiff_t l = 0; l < k; ++l) f += scores[l] * loadings[j * q + l];
      const double recon = f * std_dev[j] + mean[j];
      const double measured = x[i * m + j];
      out.recon[j * n + i] = round3(recon);
      out.error[j * n + i] = round3(measured - recon);
      cross[j] += measured * recon;
      xx[j] += measured * measured;
      yy[j] += recon * recon;
    }
  }
  double r = 0.0;
  for (std::ptrdiff_t j = 0; j < m; ++j) r += cross[j] / (std::sqrt(xx[j]) * std::sqrt(yy[j]));
  out.r = round3(r / m);
  return out;
}

// Rounded values agree unless another summation order moved one across a rounding tie.
void expect_rounded_near(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t differ = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (same(got[i], want[i]) || got[i] == want[i]) continue;
    ++differ;
    EXPECT_NEAR(got[i], want[i], 1.0001e-3 + 1e-12 * std::fabs(want[i])) << "at " << i;
  }
  EXPECT_LE(differ, got.size() / 500 + 1);
}

struct Results {
  std::vector<double> spe, recon, error;
  double r;
};

// Drives the evaluation chunk by chunk; `first_chunk` > 0 makes the first chunk that short.
Results run_all(const Samples& samples, const Model& model, std::ptrdiff_t first_chunk = 0) {
  Evaluation e(samples, model);
  const std::ptrdiff_t n = samples.rows, m = samples.cols;
  Results out{std::vector<double>(n), std::vector<double>(n * m), std::vector<double>(n * m), 0.0};
  std::vector<double*> recon(m), error(m);
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    recon[j] = out.recon.data() + j * n;
    error[j] = out.error.data() + j * n;
  }
  const Outputs into{recon.data(), error.data(), out.spe.data()};
  for (std::ptrdiff_t first = 0; first < n;) {
    std::ptrdiff_t count = std::min(e.chunk_rows(), n - first);
    if (first == 0 && first_chunk > 0) count = std::min(count, first_chunk);
    e.run(first, count, into);
    first += count;
  }
  out.r = e.r();
  return out;
}

struct EvaluationCase {
  const char* name;
  std::ptrdiff_t n, m, q, k;
  Element type;
  bool column_major;
  bool scalar_identity;
  std::ptrdiff_t first_chunk;
};

class EvaluationTest : public ::testing::TestWithParam<EvaluationCase> {};

template <typename T>
std::vector<char> stored(const std::vector<double>& x, std::ptrdiff_t n, std::ptrdiff_t m,
                         bool column_major, std::ptrdiff_t& row_stride,
                         std::ptrdiff_t& col_stride) {
  std::vector<char> bytes(n * m * sizeof(T));
  row_stride = column_major ? sizeof(T) : m * sizeof(T);
  col_stride = column_major ? n * sizeof(T) : sizeof(T);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    for (std::ptrdiff_t j = 0; j < m; ++j) {
      const T v = static_cast<T>(x[i * m + j]);
      std::memcpy(bytes.data() + i * row_stride + j * col_stride, &v, sizeof v);
    }
  }
  return bytes;
}

TEST_P(EvaluationTest, MatchesTheStraightforwardComputation) {
  const EvaluationCase& c = GetParam();
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::vector<double> mean(c.m), std_dev(c.m), loadings(c.m * c.q), x(c.n * c.m);
  for (auto& v : mean) v = 100.0 * normal(gen);
  for (auto& v : std_dev) v = 0.5 + std::fabs(normal(gen)) * 10.0;
  for (auto& v : loadings) v = normal(gen) / std::sqrt(static_cast<double>(c.m));
  for (std::ptrdiff_t i = 0; i < c.n; ++i) {
    for (std::ptrdiff_t j = 0; j < c.m; ++j) {
      double v = mean[j] + std_dev[j] * normal(gen);
      if (c.type == Element::kInt32) v = std::round(v);
      if (c.type == Element::kFloat32) v = static_cast<float>(v);
      if (c.type == Element::kBool) v = v > mean[j] ? 1.0 : 0.0;
      x[i * c.m + j] = v;
    }
  }
  std::vector<char> bytes;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
  if (c.type == Element::kInt32) {
    bytes = stored<std::int32_t>(x, c.n, c.m, c.column_major, row_stride, col_stride);
  } else if (c.type == Element::kFloat32) {
    bytes = stored<float>(x, c.n, c.m, c.column_major, row_stride, col_stride);
  } else if (c.type == Element::kBool) {
    bytes = stored<bool>(x, c.n, c.m, c.column_major, row_stride, col_stride);
  } else {
    bytes = stored<double>(x, c.n, c.m, c.column_major, row_stride, col_stride);
  }
  const Samples samples{bytes.data(), c.type, c.n, c.m, row_stride, col_stride};
  const Broadcast centre = broadcast_over(mean.data(), {c.m}, c.n, c.m);
  const Broadcast scale = broadcast_over(std_dev.data(), {c.m}, c.n, c.m);
  const Model model{centre, scale, scale, centre, loadings.data(), c.q, c.k, c.scalar_identity};

  const Results got = run_all(samples, model, c.first_chunk);
  const Expected want =
      straightforward(x, c.n, c.m, mean, std_dev, loadings, c.q, c.k, c.scalar_identity);
  expect_rounded_near(got.spe, want.spe);
  expect_rounded_near(got.recon, want.recon);
  expect_rounded_near(got.error, want.error);
  EXPECT_NEAR(got.r, want.r, 1.0001e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EvaluationTest,
    ::testing::Values(
        EvaluationCase{"OneBlock", 288, 27, 27, 4, Element::kFloat64, false, false, 0},
        EvaluationCase{"TwoBlocksOddRows", 1001, 17, 17, 5, Element::kFloat64, false, false, 0},
        EvaluationCase{"ManyChunksAndBlocks", 3001, 200, 200, 20, Element::kFloat64, false, false,
                       0},
        EvaluationCase{"ShortFirstChunk", 97, 6, 6, 2, Element::kFloat64, false, false, 7},
        EvaluationCase{"NoRetained", 50, 5, 5, 0, Element::kFloat64, false, false, 0},
        EvaluationCase{"AllRetained", 50, 5, 5, 5, Element::kFloat64, false, false, 0},
        EvaluationCase{"WideLoadings", 40, 5, 9, 3, Element::kFloat64, false, false, 0},
        EvaluationCase{"ScalarIdentity", 40, 5, 5, 2, Element::kFloat64, false, true, 0},
        EvaluationCase{"Int32ColumnMajor", 300, 9, 9, 3, Element::kInt32, true, false, 0},
        EvaluationCase{"Float32", 300, 9, 9, 3, Element::kFloat32, false, false, 0},
        EvaluationCase{"Bool", 64, 4, 4, 2, Element::kBool, true, false, 0},
        EvaluationCase{"OneSample", 1, 3, 3, 1, Element::kFloat64, false, false, 0}),
    [](const ::testing::TestParamInfo<EvaluationCase>& info) { return info.param.name; });

// With nothing retained every reconstruction is the mean, so these values go through the
// rounding of whole columns (two at a time and the odd one after).
TEST(Evaluation, ColumnRoundingMatchesRound3) {
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<int> ties(-500000, 500000);
  const std::ptrdiff_t n = 5, m = 64;
  std::vector<double> mean(m), one(m, 1.0), x(n * m, 0.0);
  for (std::ptrdiff_t j = 0; j < m; ++j) mean[j] = (ties(gen) + 0.5) / 1000.0;
  mean[0] = -0.0004;
  mean[1] = kNaN;
  mean[2] = -kInf;
  Samples samples{x.data(), Element::kFloat64, n, m, m * 8, 8};
  const Broadcast centre = broadcast_over(mean.data(), {m}, n, m);
  const Broadcast scale = broadcast_over(one.data(), {m}, n, m);
  const Model model{centre, scale, scale, centre, one.data(), 1, 0, false};
  const Results got = run_all(samples, model);
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      ASSERT_TRUE(same(got.recon[j * n + i], round3(mean[j]))) << j;
      ASSERT_TRUE(same(got.error[j * n + i], round3(0.0 - mean[j]))) << j;
    }
  }
}

TEST(Evaluation, PerSampleOperandsAndNoSamples) {
  // A mean with one value per sample and variable (shape (n, m)) is read element by element.
  const std::ptrdiff_t n = 3, m = 2;
  std::vector<double> x = {1, 2, 3, 4, 5, 6}, mean = {1, 2, 3, 4, 5, 6}, one = {1.0, 1.0};
  std::vector<double> eye = {1, 0, 0, 1};
  Samples samples{x.data(), Element::kFloat64, n, m, m * 8, 8};
  const Broadcast centre = broadcast_over(mean.data(), {n, m}, n, m);
  const Broadcast scale = broadcast_over(one.data(), {m}, n, m);
  const Model model{centre, scale, scale, centre, eye.data(), 2, 1, false};
  const Results got = run_all(samples, model);
  EXPECT_EQ(got.spe, std::vector<double>(3, 0.0));
  EXPECT_EQ(got.recon, (std::vector<double>{1, 3, 5, 2, 4, 6}));

  samples.rows = 0;
  Evaluation empty(samples, model);
  EXPECT_TRUE(std::isnan(empty.r()));
  EXPECT_THROW(empty.run(0, 1, Outputs{}), std::out_of_range);
}

// SPE is a squared norm: where the quadratic form comes out as -0.0 or just below zero (a
// residual projector that is zero, or all but zero with every component kept) it reads 0.0.
TEST(Evaluation, SpeIsNeverNegativeZero) {
  struct Case {
    const char* name;
    std::ptrdiff_t m;
    std::vector<double> loadings;
  };
  const double c = std::cos(0.3), s = std::sin(0.3);
  const std::vector<Case> cases = {
      {"ZeroProjector", 1, {1.0}},
      {"EveryComponentKept", 2, {c, -s, s, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::ptrdiff_t n = 200, m = k.m;
    std::vector<double> x(n * m), mean(m, 5.0), one(m, 2.0);
    for (std::ptrdiff_t i = 0; i < n * m; ++i) x[i] = 5.0 + std::sin(0.7 * i) * 3.0;
    const Samples samples{x.data(), Element::kFloat64, n, m, m * 8, 8};
    const Broadcast centre = broadcast_over(mean.data(), {m}, n, m);
    const Broadcast scale = broadcast_over(one.data(), {m}, n, m);
    const Model model{centre, scale, scale, centre, k.loadings.data(), m, m, false};
    const Results got = run_all(samples, model);
    for (std::ptrdiff_t i = 0; i < n; ++i) ASSERT_TRUE(same(got.spe[i], 0.0)) << "at " << i;
  }
}

}  // namespace
}  // namespace kelvane::monitor
