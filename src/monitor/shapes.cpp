// The shape checks of an evaluation, apart from its arithmetic: the module runs them itself,
// before it hands the samples to the engine build chosen at load.
#include <stdexcept>

#include "monitor/pca.hpp"

namespace kelvane::monitor {

namespace {

[[noreturn]] void not_broadcastable(const Shape& target, const Shape& operand) {
  throw std::invalid_argument(not_broadcast_message(target, operand));
}

}  // namespace

Broadcast broadcast_over(const double* data, const Shape& operand, std::ptrdiff_t rows,
                         std::ptrdiff_t cols) {
  const Shape target{rows, cols};
  const size_t nd = operand.size();
  // Axis sizes of the operand right-aligned with (rows, cols); missing axes count as 1.
  const std::ptrdiff_t op_rows = nd >= 2 ? operand[nd - 2] : 1;
  const std::ptrdiff_t op_cols = nd >= 1 ? operand[nd - 1] : 1;
  const bool rows_fit = op_rows == rows || op_rows == 1 || rows == 1;
  const bool cols_fit = op_cols == cols || op_cols == 1 || cols == 1;
  if (!rows_fit || !cols_fit) not_broadcastable(target, operand);
  // numpy would accept these but hand back a larger result than the samples.
  if (nd > 2 || (op_rows != rows && op_rows != 1) || (op_cols != cols && op_cols != 1)) {
    throw std::invalid_argument("an operand of shape " + shape_text(operand) +
                                " does not fit samples of shape " + shape_text(target));
  }
  Broadcast b;
  b.data = data;
  b.col_step = op_cols == 1 ? 0 : 1;
  b.row_step = op_rows == 1 ? 0 : op_cols;
  return b;
}

std::ptrdiff_t projector_side(std::ptrdiff_t identity_size, std::ptrdiff_t loading_rows) {
  if (identity_size == loading_rows || loading_rows == 1) return identity_size;
  if (identity_size == 1) return loading_rows;
  not_broadcastable({identity_size, identity_size}, {loading_rows, loading_rows});
}

void check_sample_times_projector(std::ptrdiff_t cols, std::ptrdiff_t side) {
  if (cols != side) {
    throw std::invalid_argument(not_aligned_message({cols}, 0, {side, side}, 0));
  }
}

void check_samples_times_loadings(std::ptrdiff_t rows, std::ptrdiff_t cols,
                                  std::ptrdiff_t loading_rows, std::ptrdiff_t kept) {
  if (cols != loading_rows) {
    throw std::invalid_argument(not_aligned_message({rows, cols}, 1, {loading_rows, kept}, 0));
  }
}

}  // namespace kelvane::monitor
