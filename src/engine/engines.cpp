/*
 * Forwards engine calls through the loaded table of C function pointers and turns the failures it
 * reports back into C++ exceptions. An Evaluation takes the table at construction and owns one
 * engine handle, released through that same table. A lars() call hands the engine a context
 * holding the caller's observer and the result path; the callbacks work on that context and park
 * any exception there until the engine has returned. load() must have succeeded first, otherwise
 * table() throws.
 */
#include "engine/engines.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace kelvane::engine {

// Set once by load(), in loader.cpp.
extern const EntryPoints* loaded_table;

namespace {

const EntryPoints& table() {
  if (loaded_table == nullptr) throw std::logic_error("the engines are not loaded");
  return *loaded_table;
}

// The exception the engine threw, made again on this side of the table.
[[noreturn]] void rethrow(const Failure& failure) {
  switch (failure.status) {
    case kInvalidArgument:
      throw std::invalid_argument(failure.message);
    case kOutOfRange:
      throw std::out_of_range(failure.message);
    case kNoMemory:
      throw std::bad_alloc();
    // These two are built without arguments, as bad_alloc is, so the text in failure is dropped
    // and only the type survives.
    case kEmptyTable:
      throw lars::EmptyTable();
    case kNotConverged:
      throw lars::NotConverged();
    default:
      throw std::runtime_error(failure.message);
  }
}

// The observer behind the callbacks, and what it threw until the engine has unwound.
struct LarsContext {
  lars::Observer& observer;
  lars::Path& path;
  std::vector<double> table;
  std::exception_ptr thrown;
};

// Runs f on the context and reports 0 or 1, so an exception stays on this side instead of crossing
// the engine's frames.
template <typename F>
int kept(void* context, F&& f) noexcept {
  auto& c = *static_cast<LarsContext*>(context);
  try {
    f(c);
    return 0;
  } catch (...) {
    c.thrown = std::current_exception();
    return 1;
  }
}

int raised(void* context, int operation, unsigned bits) {
  return kept(context, [&](LarsContext& c) {
    c.observer.raised(static_cast<lars::Operation>(operation), bits);
  });
}

int step_length(void* context, double* table, std::ptrdiff_t rows, double* gamma,
                std::ptrdiff_t* row) {
  return kept(context, [&](LarsContext& c) {
    // Two doubles per row, so 3 rows copy 6 values. The observer works on this copy and the
    // engine's table stays as it was; the vector is reused from step to step.
    c.table.assign(table, table + 2 * rows);
    const lars::Step step = c.observer.step_length(c.table, rows);
    *gamma = step.gamma;
    *row = step.row;
  });
}

int take_path(void* context, const double* beta, std::size_t beta_size, const double* mse,
              std::size_t mse_size) {
  return kept(context, [&](LarsContext& c) {
    c.path.beta.assign(beta, beta + beta_size);
    c.path.mse.assign(mse, mse + mse_size);
  });
}

}  // namespace

Evaluation::Evaluation(const monitor::Samples& samples, const monitor::Model& model)
    : table_(&table()) {
  Failure failure;
  handle_ = table_->evaluation_new(&samples, &model, &failure);
  // Throwing here means the destructor never runs, so a null handle is not passed to
  // evaluation_free.
  if (handle_ == nullptr) rethrow(failure);
}

Evaluation::~Evaluation() { table_->evaluation_free(handle_); }

std::ptrdiff_t Evaluation::chunk_rows() const { return table_->chunk_rows(handle_); }

void Evaluation::run(std::ptrdiff_t first, std::ptrdiff_t count, const monitor::Outputs& out) {
  Failure failure;
  if (table_->run(handle_, first, count, &out, &failure) != kOk) rethrow(failure);
}

double Evaluation::r() const { return table_->r(handle_); }

lars::Path lars(const lars::Problem& problem, lars::Observer& observer) {
  lars::Path path;
  // The path callback delivers just beta and mse, so m has to come from the problem.
  path.m = problem.m;
  LarsContext context{observer, path, {}, nullptr};
  const LarsCallbacks callbacks{&context, raised, step_length, take_path};
  Failure failure;
  if (table().lars(&problem, &callbacks, &failure) != kOk) {
    // Rethrowing the parked exception keeps its exact type and contents, which a status and
    // message could not.
    if (failure.status == kObserverFailed && context.thrown) std::rethrow_exception(context.thrown);
    rethrow(failure);
  }
  return path;
}

}  // namespace kelvane::engine
