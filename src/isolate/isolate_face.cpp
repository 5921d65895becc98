// The tools' private module of one function, isolate(C, Z, limit), built once per engine build
// (the tools import the one Kelvane loaded, so both compute alike to the bit). It is no part of
// Kelvane's namespace: a module of its own keeps that contract as it stands.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/numpy_messages.hpp"
#include "isolate/isolate.hpp"

#ifndef KELVANE_ISOLATE_MODULE
#error "KELVANE_ISOLATE_MODULE names the module"
#endif

namespace py = pybind11;

namespace kelvane::isolate {

namespace {

constexpr const char* kDoc = R"(isolate(C, Z, limit, threads=None) -> corrections

The fault estimates of the standardised samples Z (n x m float64) against the residual
projector C (m x m float64): row i is the last row of beta from Kelvane.Lars(C, Z[i], I, C, 0,
limit, 0), to the bit, and NaN where Z[i] holds a non-finite value or its path raises a
ValueError, IndexError or LinAlgError. Floating-point warnings of the paths are not raised.

The rows are split into contiguous blocks over threads, which changes no bit of the result.
threads=None uses one thread per 512 rows, no more than the CPUs the process may run on and 8;
an integer n uses n threads, no more than 8 and one per row.

TypeError when C or Z is not a numpy array of float64 in the machine's byte order or threads is
neither None nor an integer; ValueError when either array is not two-dimensional and
C-contiguous, C is not square, Z's rows do not have C's length or threads is below 1; what
float(limit) raises; MemoryError when memory runs out.)";

Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// The array as a checked two-dimensional C-contiguous array of float64, with its shape.
py::array checked(const py::object& value, const char* what, Shape& shape) {
  if (!py::isinstance<py::array>(value)) {
    throw py::type_error(std::string(what) + " must be a numpy array of float64, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  auto a = py::reinterpret_borrow<py::array>(value);
  if (!a.dtype().equal(py::dtype::of<double>())) {
    throw py::type_error(std::string(what) + " must be a numpy array of float64, not of " +
                         py::str(a.dtype()).cast<std::string>());
  }
  shape = shape_of(a);
  if (a.ndim() != 2) {
    throw py::value_error(std::string(what) + " must be two-dimensional, not of shape " +
                          shape_text(shape));
  }
  if ((a.flags() & py::array::c_style) == 0) {
    throw py::value_error(std::string(what) + " must be C-contiguous (numpy.ascontiguousarray)");
  }
  return a;
}

// The array's values as an owned copy, with its shape: read in one step with nothing in between
// that could run Python code, so no other code can reshape or free them under the engine.
std::vector<double> matrix(const py::object& value, const char* what, Shape& shape) {
  const py::array a = checked(value, what, shape);
  const auto* data = static_cast<const double*>(a.data());
  return std::vector<double>(data, data + a.size());
}

// None as 0 (the engine picks), else the integer, at least 1.
int threads_of(const py::object& value) {
  if (value.is_none()) return 0;
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string("threads must be None or an integer, not ") +
                         Py_TYPE(value.ptr())->tp_name);
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), nullptr);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n < 1) throw py::value_error("threads must be at least 1, not " + std::to_string(n));
  return static_cast<int>(std::min<Py_ssize_t>(n, kMaxThreads));
}

py::array_t<double> isolate_impl(const py::object& c_arg, const py::object& z_arg,
                                 const py::object& limit_arg, const py::object& threads_arg) {
  // Conversions that may run Python code, so before any array is read; float(limit) last.
  const int threads = threads_of(threads_arg);
  const double limit = PyFloat_AsDouble(limit_arg.ptr());
  if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  Shape c_shape, z_shape;
  const std::vector<double> c = matrix(c_arg, "C", c_shape);
  if (c_shape[0] != c_shape[1]) {
    throw py::value_error("C must be square, not of shape " + shape_text(c_shape));
  }
  const py::array z = checked(z_arg, "Z", z_shape);
  if (z_shape[1] != c_shape[0]) {
    throw py::value_error("Z's rows must have C's " + std::to_string(c_shape[0]) + " values, not " +
                          std::to_string(z_shape[1]));
  }
  // The engine copies Z into the result's buffer, by block in its threads, while this thread
  // holds the lock, so that no other code can reshape or free Z under it; it computes in that
  // copy once the lock is released. Fresh pages cost more than the paths of small windows, so
  // the buffer is not touched before and is the one numpy gets.
  const size_t size = static_cast<size_t>(z_shape[0] * z_shape[1]);
  std::unique_ptr<double[]> values(new double[size]);
  double* const data = values.get();
  {
    std::optional<py::gil_scoped_release> unlocked;
    isolate(c.data(), c_shape[0], static_cast<const double*>(z.data()), z_shape[0], limit, data,
            threads, [&unlocked] { unlocked.emplace(); });
  }
  py::capsule owner(data, [](void* p) { delete[] static_cast<double*>(p); });
  values.release();
  const py::ssize_t row_bytes = z_shape[1] * static_cast<py::ssize_t>(sizeof(double));
  return py::array_t<double>({z_shape[0], z_shape[1]}, {row_bytes, py::ssize_t(sizeof(double))},
                             data, owner);
}

}  // namespace

}  // namespace kelvane::isolate

PYBIND11_MODULE(KELVANE_ISOLATE_MODULE, m) {
  m.doc() = "Fault isolation of many samples in one call, for kelvane_tools.diagnosis.";
  m.def("isolate", &kelvane::isolate::isolate_impl, py::arg("C"), py::arg("Z"), py::arg("limit"),
        py::arg("threads") = py::none(), kelvane::isolate::kDoc);
}
