// An engine build's side of the table: the engines' C++ interface behind C calls that never let
// an exception out. Compiled once per build, with that build's instruction set.
#include "engine/entry_points.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#ifndef KELVANE_ENGINE_NAME
#error "KELVANE_ENGINE_NAME names the build"
#endif

#if defined(_WIN32)
#define KELVANE_ENGINE_EXPORT __declspec(dllexport)
#else
#define KELVANE_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

namespace kelvane::engine {

// Gives the handle its body inside the engine build; the caller only carries the pointer, and so
// needs no knowledge of this layout.
struct EvaluationHandle {
  monitor::Evaluation evaluation;
};

namespace {

// Unwinds the engine when a callback of the caller has failed.
struct Abandoned {};

// The "%s" keeps percent signs in a message from being read as formatting. Text longer than 511
// characters is cut to leave room for the terminating null.
void set(Failure* failure, int status, const char* message) {
  failure->status = status;
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
}

// Runs f, turning whatever it throws into a status and message.
template <typename F>
int guarded(Failure* failure, F&& f) noexcept {
  // The handlers go from specific to general: bad_alloc, out_of_range and invalid_argument derive
  // from std::exception, so placing that handler earlier would report them all as kOtherError.
  try {
    f();
    return failure->status = kOk;
  } catch (const Abandoned&) {
    set(failure, kObserverFailed, "");
  } catch (const lars::EmptyTable& e) {
    set(failure, kEmptyTable, e.what());
  } catch (const lars::NotConverged& e) {
    set(failure, kNotConverged, e.what());
  } catch (const std::bad_alloc& e) {
    set(failure, kNoMemory, e.what());
  } catch (const std::out_of_range& e) {
    set(failure, kOutOfRange, e.what());
  } catch (const std::invalid_argument& e) {
    set(failure, kInvalidArgument, e.what());
  } catch (const std::exception& e) {
    set(failure, kOtherError, e.what());
  } catch (...) {
    set(failure, kOtherError, "unknown C++ exception");
  }
  return failure->status;
}

// Presents the caller's C callbacks to the engine as an observer. A non-zero return becomes an
// Abandoned exception, which unwinds the engine up to guarded() and comes out as kObserverFailed.
// It keeps a reference, so the callbacks must outlive it.
class Forwarder final : public lars::Observer {
 public:
  explicit Forwarder(const LarsCallbacks& callbacks) : callbacks_(callbacks) {}

  void raised(lars::Operation op, unsigned raised) override {
    if (callbacks_.raised(callbacks_.context, static_cast<int>(op), raised) != 0) throw Abandoned();
  }

  lars::Step step_length(std::vector<double>& table, std::ptrdiff_t rows) override {
    lars::Step step;
    // The callback receives the vector's own storage, so whatever it writes there changes the
    // engine's table. The chosen step comes back through the two pointers.
    if (callbacks_.step_length(callbacks_.context, table.data(), rows, &step.gamma, &step.row) !=
        0) {
      throw Abandoned();
    }
    return step;
  }

 private:
  const LarsCallbacks& callbacks_;
};

EvaluationHandle* evaluation_new(const monitor::Samples* samples, const monitor::Model* model,
                                 Failure* failure) {
  EvaluationHandle* made = nullptr;
  // The status is ignored because a null result already signals failure: if construction throws,
  // the assignment never happens and failure holds the reason.
  guarded(failure, [&] { made = new EvaluationHandle{monitor::Evaluation(*samples, *model)}; });
  return made;
}

// The handle was allocated by this library, so it must be deleted here too and not by the caller.
void evaluation_free(EvaluationHandle* evaluation) { delete evaluation; }

std::ptrdiff_t chunk_rows(const EvaluationHandle* evaluation) {
  return evaluation->evaluation.chunk_rows();
}

int run(EvaluationHandle* evaluation, std::ptrdiff_t first, std::ptrdiff_t count,
        const monitor::Outputs* out, Failure* failure) {
  return guarded(failure, [&] { evaluation->evaluation.run(first, count, *out); });
}

double r(const EvaluationHandle* evaluation) { return evaluation->evaluation.r(); }

int lars_path(const lars::Problem* problem, const LarsCallbacks* callbacks, Failure* failure) {
  return guarded(failure, [&] {
    Forwarder observer(*callbacks);
    const lars::Path path = lars::lars(*problem, observer);
    // The vectors behind these pointers end with this lambda, so the receiver must copy them
    // during the call. If that copy fails, it leaves by the same route as a failing observer.
    if (callbacks->path(callbacks->context, path.beta.data(), path.beta.size(), path.mse.data(),
                        path.mse.size()) != 0) {
      throw Abandoned();
    }
  });
}

// Filled by position, so the order must follow the fields of EntryPoints. Static storage keeps the
// returned pointer valid for as long as the library stays loaded.
constexpr EntryPoints kEntryPoints = {
    kEntryPointsVersion, KELVANE_ENGINE_NAME, evaluation_new, evaluation_free, chunk_rows, run, r,
    lars_path,
};

}  // namespace
}  // namespace kelvane::engine

// C linkage keeps the symbol name unmangled, so the loader can find it by its plain text name.
extern "C" KELVANE_ENGINE_EXPORT const kelvane::engine::EntryPoints* kelvane_engine_entry_points() {
  return &kelvane::engine::kEntryPoints;
}
