// The result document's lists of floats. Creating the floats is most of what a result costs, so
// one place makes them: equal values of one list become one float object wherever that is
// cheaper than making each anew, and every zero of an all-zero matrix is one float. Nothing is
// kept between calls.
#pragma once

#include "module/face.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace kelvane {

// A matrix of doubles read in place: `rows` x `cols`, strides in bytes, unaligned allowed.
struct DoubleColumns {
  const char* data;
  py::ssize_t rows, cols;
  std::ptrdiff_t row_stride, col_stride;
};

// Where a computation puts one chunk of results: one place per variable for the reconstruction
// and the errors, and the SPE, each indexed by row.
struct ResultRooms {
  double* const* recon;
  double* const* error;
  double* spe;
};

// An evaluation's lists: per variable the samples (when the document makes them), the
// reconstruction and the errors, and the SPE per row. Values that lie on the 3-decimal grid and
// repeat share one float, within a list and, where that pays, across a variable's samples and
// reconstruction and across the variables' errors.
class Document {
 public:
  // Computes rows [first, first + count) into `rooms` at those rows; rows come in order.
  using Compute = std::function<void(py::ssize_t first, py::ssize_t count, const ResultRooms&)>;
  // Told which lists are made from here on, for the traceback entry of what fails.
  enum class Part { kSamples, kResults };
  using Marker = std::function<void(Part)>;

  // `samples`, when given, must hold `rows` x `cols` doubles and stay as they are until finish.
  Document(py::ssize_t rows, py::ssize_t cols, const DoubleColumns* samples, Marker mark);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Runs `compute` over every chunk of at most `chunk_rows` rows, straight into the lists'
  // storage, without the interpreter lock where `unlock` says so, and makes the lists' floats
  // from there in place. Once.
  void compute(py::ssize_t chunk_rows, bool unlock, const Compute& compute);

  struct Lists {
    py::object samples;  // None unless the document made them
    py::list recon, error, spe;
  };
  // The lists, once compute has run.
  Lists finish();

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
  Marker mark_;
};

// `columns`' doubles as one list per column, sharing repeated floats as the document does.
py::list float_lists(const DoubleColumns& columns);

// `cols` lists of `rows` zeros, all one float: floats are immutable.
py::list zero_lists(py::ssize_t cols, py::ssize_t rows);

}  // namespace kelvane
