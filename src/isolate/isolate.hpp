// Fault isolation of many standardised samples in one call: each sample's least-angle path on the
// residual projector C = I - P P' (X = C, D = I, DIAG = C), with everything that depends on C
// alone computed once for all of them.
#pragma once

#include <cstddef>
#include <functional>

namespace kelvane::isolate {

// Row i of `out` (rows x m, row-major) is the last coefficient row of the path of row i of `z`
// (rows x m) against the row-major m x m `c` and `limit`, NaN throughout where that row holds a
// non-finite value or its path fails as a value, index or linear-algebra error would (the
// floating-point exceptions of the paths are not reported). `out` may be `z` itself: each row is
// read before its own is written, and by no one else.
//
// The rows go in contiguous blocks to `threads` threads (0: as many as there are rows for, at
// least kRowsPerThread each, no more than the CPUs the process may run on and kMaxThreads), each
// with its own workspace, so the result is the same whatever their number. Each block is first
// copied from `z` to `out`, then computed there; `done_reading`, where given, is called on the
// calling thread once, after the last read of `z` and before any path runs. No thread outlives
// the call; std::bad_alloc in any of them passes through once all are done.
void isolate(const double* c, std::ptrdiff_t m, const double* z, std::ptrdiff_t rows, double limit,
             double* out, int threads = 0, const std::function<void()>& done_reading = {});

// Starting a thread costs about as much as a few hundred paths of tens of variables.
inline constexpr std::ptrdiff_t kRowsPerThread = 512;
inline constexpr int kMaxThreads = 8;

// The number of threads isolate() runs `rows` on for a request of `threads`.
int thread_count(std::ptrdiff_t rows, int threads);

}  // namespace kelvane::isolate
