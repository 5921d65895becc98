// The tools' private module of one function, isolate(C, Z, limit), built once per engine build
// (the tools import the one Kelvane loaded, so both compute alike to the bit). It is no part of
// Kelvane's namespace: a module of its own keeps that contract as it stands.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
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

constexpr const char* kDoc = R"(isolate(C, Z, limit) -> corrections

The fault estimates of the standardised samples Z (n x m float64) against the residual
projector C (m x m float64): row i is the last row of beta from Kelvane.Lars(C, Z[i], I, C, 0,
limit, 0), to the bit, and NaN where Z[i] holds a non-finite value or its path raises a
ValueError, IndexError or LinAlgError. Floating-point warnings of the paths are not raised.

TypeError when C or Z is not a numpy array of float64 in the machine's byte order; ValueError
when either is not two-dimensional and C-contiguous, C is not square or Z's rows do not have
C's length; what float(limit) raises; MemoryError when memory runs out.)";

Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// The array's values as an owned copy, with its shape: read in one step with nothing in between
// that could run Python code, so no other code can reshape or free them under the engine.
std::vector<double> matrix(const py::object& value, const char* what, Shape& shape) {
  if (!py::isinstance<py::array>(value)) {
    throw py::type_error(std::string(what) + " must be a numpy array of float64, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  const auto a = py::reinterpret_borrow<py::array>(value);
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
  const auto* data = static_cast<const double*>(a.data());
  return std::vector<double>(data, data + a.size());
}

py::array_t<double> isolate_impl(const py::object& c_arg, const py::object& z_arg,
                                 const py::object& limit_arg) {
  // float(limit), which may run Python code, so before any array is read.
  const double limit = PyFloat_AsDouble(limit_arg.ptr());
  if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  Shape c_shape, z_shape;
  const std::vector<double> c = matrix(c_arg, "C", c_shape);
  if (c_shape[0] != c_shape[1]) {
    throw py::value_error("C must be square, not of shape " + shape_text(c_shape));
  }
  const std::vector<double> z = matrix(z_arg, "Z", z_shape);
  if (z_shape[1] != c_shape[0]) {
    throw py::value_error("Z's rows must have C's " + std::to_string(c_shape[0]) + " values, not " +
                          std::to_string(z_shape[1]));
  }
  py::array_t<double> out(std::vector<py::ssize_t>{z_shape[0], z_shape[1]});
  double* target = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    isolate(c.data(), c_shape[0], z.data(), z_shape[0], limit, target);
  }
  return out;
}

}  // namespace

}  // namespace kelvane::isolate

PYBIND11_MODULE(KELVANE_ISOLATE_MODULE, m) {
  m.doc() = "Fault isolation of many samples in one call, for kelvane_tools.diagnosis.";
  m.def("isolate", &kelvane::isolate::isolate_impl, py::arg("C"), py::arg("Z"), py::arg("limit"),
        kelvane::isolate::kDoc);
}
