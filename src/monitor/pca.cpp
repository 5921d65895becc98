#include "monitor/pca.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KELVANE_PCA_SSE2 1
#endif

namespace kelvane::monitor {

namespace {

using Index = Eigen::Index;
using ColMatrix = Eigen::MatrixXd;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using BlockMap = Eigen::Map<ColMatrix>;

// Rows per block: enough for the products to run at full speed, few enough that the block's
// working matrices stay in cache.
Index block_rows(Index rows, Index cols) {
  const Index wanted = std::clamp<Index>(16384 / std::max<Index>(cols, 1), 32, 1024);
  return std::max<Index>(1, std::min(wanted, rows));
}

template <typename T>
void load_rows(const Samples& s, Index first, Index count, BlockMap& x) {
  const char* base = static_cast<const char*>(s.data);
  for (Index i = 0; i < count; ++i) {
    const char* row = base + (first + i) * s.row_stride;
    for (Index j = 0; j < s.cols; ++j) {
      T value;
      std::memcpy(&value, row + j * s.col_stride, sizeof value);
      x(i, j) = static_cast<double>(value);
    }
  }
}

// numpy stores bools as one byte that is non-zero for true.
template <>
void load_rows<bool>(const Samples& s, Index first, Index count, BlockMap& x) {
  const char* base = static_cast<const char*>(s.data);
  for (Index i = 0; i < count; ++i) {
    const char* row = base + (first + i) * s.row_stride;
    for (Index j = 0; j < s.cols; ++j) {
      x(i, j) = row[j * s.col_stride] != 0 ? 1.0 : 0.0;
    }
  }
}

using Loader = void (*)(const Samples&, Index, Index, BlockMap&);

Loader loader_for(Element type) {
  return with_element_type(type, [](auto v) -> Loader { return load_rows<decltype(v)>; });
}

// Round half to even at integer precision without a library call: below 2^52 adding and
// subtracting 2^52 leaves exactly the nearest integer (the default rounding mode breaks ties
// to even); from 2^52 on every double is an integer already.
inline double round_half_even(double y) {
  constexpr double kTwo52 = 4503599627370496.0;
  const double a = std::fabs(y);
  if (!(a < kTwo52)) return y;
  return std::copysign((a + kTwo52) - kTwo52, y);
}

// round3 over a column, two values at a time where SSE2 is there (every x86-64): the same
// operations as the scalar form, so the results are identical.
void round3_into(const double* in, double* out, Index count) {
  Index i = 0;
#ifdef KELVANE_PCA_SSE2
  const __m128d scale = _mm_set1_pd(1000.0);
  const __m128d limit = _mm_set1_pd(4503599627370496.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  for (; i + 2 <= count; i += 2) {
    const __m128d y = _mm_mul_pd(_mm_loadu_pd(in + i), scale);
    const __m128d a = _mm_andnot_pd(sign, y);
    __m128d r = _mm_sub_pd(_mm_add_pd(a, limit), limit);
    r = _mm_or_pd(r, _mm_and_pd(sign, y));
    const __m128d small = _mm_cmplt_pd(a, limit);
    r = _mm_or_pd(_mm_and_pd(small, r), _mm_andnot_pd(small, y));
    _mm_storeu_pd(out + i, _mm_div_pd(r, scale));
  }
#endif
  for (; i < count; ++i) out[i] = round3(in[i]);
}

// The scratch memory and each of its buffers start on a cache line. Where a vectorised loop
// starts and ends its packets follows the address of the data: at a fixed alignment the same
// request takes the same path through every reduction, whatever the heap hands out.
constexpr std::size_t kScratchAlignment = 64;
constexpr Index kScratchStep = kScratchAlignment / sizeof(double);

struct AlignedDelete {
  void operator()(double* p) const { ::operator delete[](p, std::align_val_t{kScratchAlignment}); }
};
using Scratch = std::unique_ptr<double[], AlignedDelete>;

Scratch aligned_scratch(Index doubles) {
  const auto bytes = static_cast<std::size_t>(std::max<Index>(doubles, 1)) * sizeof(double);
  return Scratch(
      static_cast<double*>(::operator new[](bytes, std::align_val_t{kScratchAlignment})));
}

inline double at(const Broadcast& b, Index row, Index col) {
  return b.data[row * b.row_step + col * b.col_step];
}

// The usual case: one value per variable, the same for every sample.
inline bool per_column(const Broadcast& b) { return b.row_step == 0; }

}  // namespace

double round3(double value) { return round_half_even(value * 1000.0) / 1000.0; }

struct Evaluation::State {
  Samples samples;
  Model model;
  Loader load = nullptr;
  Index block = 1;  // rows per block, the unit of the matrix products
  Index chunk = 1;  // rows per chunk, the unit the caller takes results in
  // Everything below lives in one allocation, so repeated calls see one steady block of memory.
  Scratch scratch;
  double* select = nullptr;                // m x k
  double* projector_and_select = nullptr;  // m x (m + k): [C_ | selectVec]
  double* x = nullptr;                     // block x m, the samples as doubles
  double* data = nullptr;                  // block x m, standardised, later the errors
  double* products = nullptr;              // block x (m + k): [Data . C_ | scores]
  double* recon = nullptr;                 // block x m
  double* spe_block = nullptr;             // block
  // Per variable: sums of measured x reconstructed, measured^2 and reconstructed^2.
  double* cross = nullptr;
  double* measured_sq = nullptr;
  double* recon_sq = nullptr;
};

Evaluation::Evaluation(const Samples& samples, const Model& model)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.samples = samples;
  st.model = model;
  const Index n = samples.rows;
  const Index m = samples.cols;
  const Index k = model.kept;
  // Without samples only the sums are needed: the m x m projector never is, and m may be large.
  if (n > 0) {
    st.block = block_rows(n, m);
    st.chunk = std::max<Index>(1, std::min<Index>(n, (Index{1} << 19) / std::max<Index>(m, 1)));
  } else {
    st.block = st.chunk = 0;
  }
  const Index b = st.block;
  Index total = 0;
  const auto reserve = [&total](Index size) {
    const Index at = (total + kScratchStep - 1) / kScratchStep * kScratchStep;
    total = at + size;
    return at;
  };
  const Index at_select = reserve(n > 0 ? m * k : 0);
  const Index at_projector = reserve(n > 0 ? m * (m + k) : 0);
  const Index at_x = reserve(b * m), at_data = reserve(b * m), at_recon = reserve(b * m);
  const Index at_products = reserve(b * (m + k)), at_spe_block = reserve(b);
  const Index at_sums = reserve(3 * m);
  st.scratch = aligned_scratch(total);
  double* base = st.scratch.get();
  st.select = base + at_select;
  st.projector_and_select = base + at_projector;
  st.x = base + at_x;
  st.data = base + at_data;
  st.recon = base + at_recon;
  st.products = base + at_products;
  st.spe_block = base + at_spe_block;
  st.cross = base + at_sums;
  st.measured_sq = st.cross + m;
  st.recon_sq = st.measured_sq + m;
  std::fill(st.cross, st.cross + 3 * m, 0.0);
  if (n == 0) return;

  Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>> loadings(
      model.loadings, m, model.loading_cols, Eigen::OuterStride<>(model.loading_cols));
  BlockMap select(st.select, m, k);
  select = loadings.leftCols(k);
  // The product first, then its difference from the identity, as the model defines C_.
  const ColMatrix product = select * select.transpose();
  BlockMap projector_and_select(st.projector_and_select, m, m + k);
  if (model.scalar_identity) {
    projector_and_select.leftCols(m).setOnes();
  } else {
    projector_and_select.leftCols(m).setIdentity();
  }
  projector_and_select.leftCols(m) -= product;
  projector_and_select.rightCols(k) = select;
  st.load = loader_for(samples.type);
}

Evaluation::~Evaluation() = default;

std::ptrdiff_t Evaluation::chunk_rows() const { return state_->chunk; }

void Evaluation::run(std::ptrdiff_t chunk_first, std::ptrdiff_t count, const Outputs& out) {
  State& st = *state_;
  if (count < 0 || count > st.chunk || chunk_first < 0 || chunk_first + count > st.samples.rows) {
    throw std::out_of_range("rows outside the samples or more than a chunk");
  }
  const Model& model = st.model;
  const Index m = st.samples.cols;
  const Index k = model.kept;
  const BlockMap select(st.select, m, k);
  const BlockMap projector_and_select(st.projector_and_select, m, m + k);
  for (Index done = 0; done < count; done += st.block) {
    const Index b = std::min(st.block, count - done);
    const Index first = chunk_first + done;
    // Each block maps its leading b rows of the buffers as a plain matrix.
    BlockMap x(st.x, b, m);
    BlockMap data(st.data, b, m);
    BlockMap products(st.products, b, m + k);
    BlockMap recon(st.recon, b, m);
    Eigen::Map<Eigen::ArrayXd> spe(st.spe_block, b);

    st.load(st.samples, first, b, x);
    for (Index j = 0; j < m; ++j) {
      if (per_column(model.mean) && per_column(model.std)) {
        data.col(j).array() = (x.col(j).array() - at(model.mean, 0, j)) / at(model.std, 0, j);
      } else {
        for (Index i = 0; i < b; ++i) {
          data(i, j) = (x(i, j) - at(model.mean, first + i, j)) / at(model.std, first + i, j);
        }
      }
    }
    products.noalias() = data * projector_and_select;
    // SPE per sample: (Y . C_) . Y, summed over the variables in order by elementwise steps, so
    // every sample's sum is the same whether it falls in a vectorised packet or not.
    spe.setZero();
    for (Index j = 0; j < m; ++j) spe += products.col(j).array() * data.col(j).array();
    round3_into(spe.data(), out.spe + first, b);
    // A squared norm: where the quadratic form comes out at or just below zero it reads 0.0,
    // never -0.0 (x + 0.0 turns only -0.0 into 0.0).
    for (Index i = 0; i < b; ++i) out.spe[first + i] += 0.0;
    recon.noalias() = products.rightCols(k) * select.transpose();

    for (Index j = 0; j < m; ++j) {
      auto reconstructed = recon.col(j).array();
      // Scale, then shift, as two statements: one pass each, so no compiler fuses the multiply
      // and the add into a single rounding.
      if (per_column(model.std_again)) {
        reconstructed *= at(model.std_again, 0, j);
      } else {
        for (Index i = 0; i < b; ++i) reconstructed(i) *= at(model.std_again, first + i, j);
      }
      if (per_column(model.mean_again)) {
        reconstructed += at(model.mean_again, 0, j);
      } else {
        for (Index i = 0; i < b; ++i) reconstructed(i) += at(model.mean_again, first + i, j);
      }
      const auto measured = x.col(j).array();
      st.cross[j] += (measured * reconstructed).sum();
      st.measured_sq[j] += measured.square().sum();
      st.recon_sq[j] += reconstructed.square().sum();
      round3_into(recon.col(j).data(), out.recon[j] + first, b);
      // The standardised column is spent; it takes the error before rounding.
      data.col(j).array() = measured - reconstructed;
      round3_into(data.col(j).data(), out.error[j] + first, b);
    }
  }
}

double Evaluation::r() const {
  const State& st = *state_;
  const Index m = st.samples.cols;
  if (m == 0) return std::nan("");
  // R starts at 0 and takes one cosine per variable, in variable order.
  double r = 0.0;
  for (Index j = 0; j < m; ++j) {
    r += st.cross[j] / (std::sqrt(st.measured_sq[j]) * std::sqrt(st.recon_sq[j]));
  }
  return round3(r / static_cast<double>(m));
}

}  // namespace kelvane::monitor
