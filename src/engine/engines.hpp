// The module's way to the engines that do the heavy arithmetic: the build for this processor,
// loaded once from beside the module and reached through its table of entry points. The same
// interface as the engines' own, so a face reads as if it called them directly.
#pragma once

#include <cstddef>

#include "engine/entry_points.hpp"
#include "lars/lars.hpp"
#include "monitor/pca.hpp"

namespace kelvane::engine {

// Loads the AVX2/FMA build where the processor and its operating system support it and the
// baseline build elsewhere, or the build the environment variable KELVANE_ENGINE names
// ("baseline" or "avx2"). Throws std::runtime_error saying why none can be used. Later calls
// keep the first choice.
void load();

// The build load() chose.
const char* loaded_name();

// monitor::Evaluation, computed by the loaded build.
class Evaluation {
 public:
  Evaluation(const monitor::Samples& samples, const monitor::Model& model);
  ~Evaluation();
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  std::ptrdiff_t chunk_rows() const;
  void run(std::ptrdiff_t first, std::ptrdiff_t count, const monitor::Outputs& out);
  double r() const;

 private:
  const EntryPoints* table_;
  EvaluationHandle* handle_;
};

// lars::lars, computed by the loaded build; what the observer throws passes through unchanged.
lars::Path lars(const lars::Problem& problem, lars::Observer& observer);

}  // namespace kelvane::engine
