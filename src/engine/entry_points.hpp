// The one table through which the module reaches an engine build. Each build (baseline, AVX2/FMA)
// is its own shared library that exports nothing but kelvane_engine_entry_points: Eigen picks its
// vector width from the compiler's flags, so two builds of its templates must never be linked into
// one library, where the linker would silently keep one instance of each for both.
//
// Nothing but plain data and C calls crosses: no exception, allocation or C++ object passes from
// one library to the other, so the builds need not share a C++ runtime's idea of either.
#pragma once

#include <cstddef>

#include "lars/lars.hpp"
#include "monitor/pca.hpp"

namespace kelvane::engine {

// Raised to the caller as the C++ exception the engine threw.
enum Status : int {
  kOk = 0,
  kInvalidArgument,
  kOutOfRange,
  kNoMemory,
  kEmptyTable,
  kNotConverged,
  kObserverFailed,  // the caller's own callback failed; the caller holds its exception
  kOtherError,
};

struct Failure {
  int status = kOk;
  char message[512] = {};
};

// An evaluation as the engine holds it; only the engine's entry points look inside.
struct EvaluationHandle;

// The caller's side of a Lars path. A callback returns 0, or non-zero to abandon the path (the
// engine then returns kObserverFailed).
struct LarsCallbacks {
  void* context;
  int (*raised)(void* context, int operation, unsigned raised);
  // Picks the step from the rows x 2 table, which it may overwrite.
  int (*step_length)(void* context, double* table, std::ptrdiff_t rows, double* gamma,
                     std::ptrdiff_t* row);
  // Receives the finished path; the engine's buffers live only during the call.
  int (*path)(void* context, const double* beta, std::size_t beta_size, const double* mse,
              std::size_t mse_size);
};

// Bumped whenever the layout below changes, so a stale library beside the module is refused.
inline constexpr unsigned kEntryPointsVersion = 2;

struct EntryPoints {
  unsigned version;
  const char* name;  // the build, as KELVANE_ENGINE names it

  // monitor::Evaluation's interface; null from evaluation_new on failure.
  EvaluationHandle* (*evaluation_new)(const monitor::Samples* samples, const monitor::Model* model,
                                      Failure* failure);
  void (*evaluation_free)(EvaluationHandle* evaluation);
  std::ptrdiff_t (*chunk_rows)(const EvaluationHandle* evaluation);
  int (*run)(EvaluationHandle* evaluation, std::ptrdiff_t first, std::ptrdiff_t count,
             const monitor::Outputs* out, Failure* failure);
  double (*r)(const EvaluationHandle* evaluation);

  // lars::lars with the callbacks as its observer.
  int (*lars)(const lars::Problem* problem, const LarsCallbacks* callbacks, Failure* failure);
};

using GetEntryPoints = const EntryPoints* (*)();

// The layout kEntryPointsVersion stands for, on 64-bit platforms (the ones the module is built
// for). A field added to the table or to a struct it carries fails here: bump the version, so a
// stale library beside the module is refused, and restate the sizes.
static_assert(sizeof(void*) != 8 ||
                  (kEntryPointsVersion == 2 && sizeof(monitor::Samples) == 48 &&
                   sizeof(monitor::Broadcast) == 24 && sizeof(monitor::Model) == 128 &&
                   sizeof(monitor::Outputs) == 24 && sizeof(Failure) == 516 &&
                   sizeof(LarsCallbacks) == 32 && sizeof(EntryPoints) == 64),
              "the engine table's layout changed: bump kEntryPointsVersion and restate the sizes");

}  // namespace kelvane::engine

// The only symbol an engine library exports, a C function without arguments that returns the
// build's table: `const kelvane::engine::EntryPoints* kelvane_engine_entry_points()`.
#define KELVANE_ENGINE_ENTRY_POINTS "kelvane_engine_entry_points"
