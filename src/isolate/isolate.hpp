// Fault isolation of many standardised samples in one call: each sample's least-angle path on the
// residual projector C = I - P P' (X = C, D = I, DIAG = C), with everything that depends on C
// alone computed once for all of them.
#pragma once

#include <cstddef>

namespace kelvane::isolate {

// Row i of `out` (rows x m, row-major) is the last coefficient row of the path of row i of `z`
// (rows x m) against the row-major m x m `c` and `limit`, NaN throughout where that row holds a
// non-finite value or its path fails as a value, index or linear-algebra error would (the
// floating-point exceptions of the paths are not reported). std::bad_alloc passes through.
void isolate(const double* c, std::ptrdiff_t m, const double* z, std::ptrdiff_t rows, double limit,
             double* out);

}  // namespace kelvane::isolate
