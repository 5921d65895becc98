// PCA evaluation of a block of samples against a trained model: squared prediction errors,
// reconstruction, errors and the mean cosine R, computed with numpy's semantics on plain buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/numpy_messages.hpp"

namespace kelvane::monitor {

// numpy's around(value, 3): scale by 1000, round half to even keeping the sign of zero, scale
// back. NaN and infinities pass through.
double round3(double value);

// A per-variable operand laid over the rows x cols samples: element (i, j) is
// data[i * row_step + j * col_step]; an axis the operand broadcasts along steps by 0.
struct Broadcast {
  const double* data = nullptr;
  std::ptrdiff_t row_step = 0;
  std::ptrdiff_t col_step = 0;
};

// Lays a C-contiguous operand of shape `operand` over samples of shape (rows, cols) by numpy's
// broadcasting rules. An operand that does not broadcast, or that would change the shape of the
// samples, throws std::invalid_argument with numpy's "operands could not be broadcast" message.
Broadcast broadcast_over(const double* data, const Shape& operand, std::ptrdiff_t rows,
                         std::ptrdiff_t cols);

// Side of the residual projector eye(identity_size) - (L L^T) for loadings with `loading_rows`
// rows, under broadcasting; throws std::invalid_argument like numpy when the two do not fit.
std::ptrdiff_t projector_side(std::ptrdiff_t identity_size, std::ptrdiff_t loading_rows);

// numpy.dot's alignment checks for a sample row (m values) times the projector (side x side),
// and for the standardised samples (rows x cols) times the retained loadings (loading_rows x
// kept); both throw std::invalid_argument with numpy's "not aligned" message.
void check_sample_times_projector(std::ptrdiff_t cols, std::ptrdiff_t side);
void check_samples_times_loadings(std::ptrdiff_t rows, std::ptrdiff_t cols,
                                  std::ptrdiff_t loading_rows, std::ptrdiff_t kept);

// Element types the samples are read in without a converted copy.
enum class Element {
  kFloat64,
  kFloat32,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kBool,
};

// Calls f with a value of the C++ type an element type stands for (bool for kBool).
template <typename F>
decltype(auto) with_element_type(Element type, F&& f) {
  switch (type) {
    case Element::kFloat32:
      return f(float{});
    case Element::kInt8:
      return f(std::int8_t{});
    case Element::kInt16:
      return f(std::int16_t{});
    case Element::kInt32:
      return f(std::int32_t{});
    case Element::kInt64:
      return f(std::int64_t{});
    case Element::kUInt8:
      return f(std::uint8_t{});
    case Element::kUInt16:
      return f(std::uint16_t{});
    case Element::kUInt32:
      return f(std::uint32_t{});
    case Element::kUInt64:
      return f(std::uint64_t{});
    case Element::kBool:
      return f(bool{});
    case Element::kFloat64:
      break;
  }
  return f(double{});
}

// The element type T is read in as, or none for a type read through a converted copy.
template <typename T>
std::optional<Element> element_for() {
  for (int e = 0; e <= static_cast<int>(Element::kBool); ++e) {
    const auto type = static_cast<Element>(e);
    if (with_element_type(type, [](auto v) { return std::is_same_v<decltype(v), T>; })) return type;
  }
  return std::nullopt;
}

// Samples, Model and Outputs cross the engine table (engine/entry_points.hpp). They hold no
// default member values and are made by aggregate initialisation naming every field, so a field
// added and not filled at a construction is a compile error (-Werror=missing-field-initializers)
// rather than a null the engine writes through.

// The sample matrix: rows x cols elements; strides in bytes, any layout, unaligned allowed.
struct Samples {
  const void* data;
  Element type;
  std::ptrdiff_t rows;
  std::ptrdiff_t cols;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

struct Model {
  // Used to standardise the samples.
  Broadcast mean;
  Broadcast std;
  // Used to bring the reconstruction back to engineering units (looked up a second time, so
  // they may be other values).
  Broadcast std_again;
  Broadcast mean_again;
  // featVec as doubles, row-major: one row per variable, `loading_cols` columns, of which the
  // first `kept` are the retained loadings.
  const double* loadings;
  std::ptrdiff_t loading_cols;
  std::ptrdiff_t kept;
  // featValue had a single entry while the loadings have more rows: eye(1) then broadcasts,
  // so every entry of the projector is 1 - (L L^T)(i, j).
  bool scalar_identity;
};

// Where run puts a chunk's results, indexed by sample row: for each variable its reconstruction
// and error, and the SPE values, every one rounded by round3 (the document shares them on that
// promise).
struct Outputs {
  double* const* recon;  // one per variable
  double* const* error;  // one per variable
  double* spe;
};

// Evaluates the samples chunk by chunk into the caller's places for the results, so the
// evaluation itself never holds n x m matrices. Every value it puts there is rounded to 3
// decimals.
class Evaluation {
 public:
  // The samples and the model's buffers must outlive the evaluation.
  Evaluation(const Samples& samples, const Model& model);
  ~Evaluation();
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  // Rows per chunk: the most run() takes at once, a few megabytes of results.
  std::ptrdiff_t chunk_rows() const;

  // Computes rows [first, first + count), count <= chunk_rows(), into `out` at those rows.
  // Chunks must come in row order, each row exactly once.
  void run(std::ptrdiff_t first, std::ptrdiff_t count, const Outputs& out);

  // The mean over the variables of the cosine between measured and reconstructed series, once
  // every row has run; NaN when there are no rows or no variables.
  double r() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::monitor
