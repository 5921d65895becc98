// pca(model, Data_origin): looks the model members up in the order the evaluation uses them,
// raises what the array arithmetic would raise at the step where it would raise it, runs the
// engine chunk by chunk without the GIL and builds the result lists straight from its buffers.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "module/compat.hpp"
#include "module/faces.hpp"
#include "module/function.hpp"
#include "monitor/pca.hpp"

namespace kelvane::module {

namespace {

namespace mon = kelvane::monitor;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object member(py::handle model, const char* key) {
  py::str name(key);
  PyObject* value = PyObject_GetItem(model.ptr(), name.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

mon::Shape shape_of(const py::array& a) { return mon::Shape(a.shape(), a.shape() + a.ndim()); }

// The arithmetic is defined on real numbers; complex, text, object and time arrays are refused
// the way numpy refuses an operand its ufuncs have no loop for.
void require_real(const py::array& a, const char* what) {
  const char kind = a.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw py::type_error(std::string(what) + " must hold real numbers, not " +
                         py::str(a.dtype()).cast<std::string>());
  }
}

// A decoded record holds its arrays as lists (of lists) of plain floats and ints. Those are read
// directly, giving what numpy's conversion would give; anything else is left to numpy.
bool plain_number(PyObject* item, double& out) {
  if (PyFloat_CheckExact(item)) {
    out = PyFloat_AS_DOUBLE(item);
    return true;
  }
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;  // numpy would pick another type
    out = static_cast<double>(v);
    return true;
  }
  return false;
}

bool read_plain_lists(py::handle value, std::vector<double>& out, mon::Shape& shape) {
  PyObject* outer = value.ptr();
  if (!PyList_CheckExact(outer)) return false;
  const Py_ssize_t rows = PyList_GET_SIZE(outer);
  if (rows == 0 || !PyList_CheckExact(PyList_GET_ITEM(outer, 0))) {
    out.resize(static_cast<size_t>(rows));
    for (Py_ssize_t i = 0; i < rows; ++i) {
      if (!plain_number(PyList_GET_ITEM(outer, i), out[static_cast<size_t>(i)])) return false;
    }
    shape = {rows};
    return true;
  }
  const Py_ssize_t cols = PyList_GET_SIZE(PyList_GET_ITEM(outer, 0));
  for (Py_ssize_t i = 0; i < rows; ++i) {
    PyObject* row = PyList_GET_ITEM(outer, i);
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols) return false;
  }
  out.resize(static_cast<size_t>(rows * cols));
  double* next = out.data();
  for (Py_ssize_t i = 0; i < rows; ++i) {
    PyObject* row = PyList_GET_ITEM(outer, i);
    for (Py_ssize_t j = 0; j < cols; ++j) {
      if (!plain_number(PyList_GET_ITEM(row, j), *next++)) return false;
    }
  }
  shape = {rows, cols};
  return true;
}

// An array-valued member as doubles in C order, with its shape.
struct Numbers {
  std::vector<double> listed;  // read from plain lists
  py::object converted;        // or converted by numpy
  const double* data = nullptr;
  mon::Shape shape;

  Numbers() = default;
  Numbers(const Numbers&) = delete;
  Numbers& operator=(const Numbers&) = delete;
};

// `as_array` is numpy's conversion of the member (the arithmetic's own, or np.array).
template <typename AsArray>
void read_numbers(Numbers& out, py::handle value, bool lists_allowed, const char* what,
                  AsArray as_array) {
  if (lists_allowed && read_plain_lists(value, out.listed, out.shape)) {
    out.data = out.listed.data();
    return;
  }
  py::array array = as_array(value);
  require_real(array, what);
  Doubles doubles(array);
  out.data = doubles.data();
  out.shape = shape_of(doubles);
  out.converted = std::move(doubles);
}

py::object numpy_module() {
  PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
  if (numpy == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(numpy);
}

void read_operand(Numbers& out, py::handle value, const char* what) {
  read_numbers(out, value, true, what,
               [](py::handle v) { return py::array(py::reinterpret_borrow<py::object>(v)); });
}

// A per-variable member looked up a second time is read anew even when it is the same object:
// code run since the first reading may have reshaped, retyped or refilled it, and the
// reconstruction uses it as it stands now.
mon::Broadcast reread(py::handle model, const char* key, Numbers& storage, py::ssize_t n,
                      py::ssize_t m) {
  read_operand(storage, member(model, key), key);
  return mon::broadcast_over(storage.data, storage.shape, n, m);
}

// Python code run between two readings of an array (a member's __array__, K.__index__, a
// mapping's __getitem__) can set its shape or dtype in place; what was checked against the first
// reading must still describe the buffer the engine reads.
void require_same_shape(const char* what, const mon::Shape& checked, const mon::Shape& now) {
  if (now != checked) {
    throw py::value_error(std::string(what) + " changed from shape " + mon::shape_text(checked) +
                          " to " + mon::shape_text(now) + " during the evaluation");
  }
}

// The number of columns featVec[:, :K] keeps, by the interpreter's own slice rules.
py::ssize_t kept_columns(py::handle k, py::ssize_t columns) {
  py::int_ zero(0);
  py::object slice = py::reinterpret_steal<py::object>(PySlice_New(zero.ptr(), k.ptr(), nullptr));
  if (!slice) throw py::error_already_set();
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  return PySlice_AdjustIndices(columns, &start, &stop, step);
}

// Element types read in place; anything else numeric is read through a converted copy.
bool element_of(const py::array& a, mon::Element& type) {
  const py::dtype dt = a.dtype();
  if (dt.byteorder() != '=' && dt.byteorder() != '|') return false;
  const char kind = dt.kind();
  switch (dt.itemsize()) {
    case 1:
      if (kind == 'b') return type = mon::Element::kBool, true;
      if (kind == 'i') return type = mon::Element::kInt8, true;
      if (kind == 'u') return type = mon::Element::kUInt8, true;
      return false;
    case 2:
      if (kind == 'i') return type = mon::Element::kInt16, true;
      if (kind == 'u') return type = mon::Element::kUInt16, true;
      return false;
    case 4:
      if (kind == 'f') return type = mon::Element::kFloat32, true;
      if (kind == 'i') return type = mon::Element::kInt32, true;
      if (kind == 'u') return type = mon::Element::kUInt32, true;
      return false;
    case 8:
      if (kind == 'f') return type = mon::Element::kFloat64, true;
      if (kind == 'i') return type = mon::Element::kInt64, true;
      if (kind == 'u') return type = mon::Element::kUInt64, true;
      return false;
    default:
      return false;
  }
}

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(float v) { return PyFloat_FromDouble(v); }
PyObject* to_python(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

template <typename T>
PyObject* element_at(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    return to_python(v);
  } else if constexpr (std::is_signed_v<T>) {
    return to_python(static_cast<std::int64_t>(v));
  } else {
    return to_python(static_cast<std::uint64_t>(v));
  }
}

template <>
PyObject* element_at<bool>(const char* p) {
  return Py_NewRef(*p != 0 ? Py_True : Py_False);
}

// `cols` lists of `rows` items each, filled in later; `inner` are borrowed from `outer`.
struct Lists {
  py::list outer;
  std::vector<PyObject*> inner;
};

Lists empty_lists(py::ssize_t cols, py::ssize_t rows) {
  Lists lists{py::list(static_cast<size_t>(cols)),
              std::vector<PyObject*>(static_cast<size_t>(cols))};
  for (py::ssize_t j = 0; j < cols; ++j) {
    PyObject* list = PyList_New(rows);
    if (list == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(lists.outer.ptr(), j, list);
    lists.inner[static_cast<size_t>(j)] = list;
  }
  return lists;
}

// Data_origin.T.tolist() for the types read in place. The floats of each list are made in one
// run (block by block of rows, so the reads stay in cache): the allocator then hands out and takes
// back neighbouring memory, which makes both building and freeing the lists markedly faster.
template <typename T>
py::list sample_lists(const mon::Samples& s) {
  Lists lists = empty_lists(s.cols, s.rows);
  const py::ssize_t block = std::max<py::ssize_t>(64, 32768 / std::max<py::ssize_t>(s.cols, 1));
  const char* base = static_cast<const char*>(s.data);
  for (py::ssize_t first = 0; first < s.rows; first += block) {
    const py::ssize_t last = std::min(s.rows, first + block);
    for (py::ssize_t j = 0; j < s.cols; ++j) {
      const char* column = base + j * s.col_stride;
      PyObject* list = lists.inner[static_cast<size_t>(j)];
      for (py::ssize_t i = first; i < last; ++i) {
        PyObject* item = element_at<T>(column + i * s.row_stride);
        if (item == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list, i, item);
      }
    }
  }
  return lists.outer;
}

py::list sample_lists(const mon::Samples& s) {
  return mon::with_element_type(s.type, [&s](auto v) { return sample_lists<decltype(v)>(s); });
}

// Writes floats for values[0, count) into list items [first, first + count).
void put_floats(PyObject* list, py::ssize_t first, const double* values, py::ssize_t count) {
  for (py::ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, first + i, item);
  }
}

// floats are immutable, so every zero of paraState can be the same object.
py::list zero_lists(py::ssize_t cols, py::ssize_t rows) {
  py::float_ zero(0.0);
  py::list outer(static_cast<size_t>(cols));
  for (py::ssize_t j = 0; j < cols; ++j) {
    py::list inner(static_cast<size_t>(rows));
    for (py::ssize_t i = 0; i < rows; ++i) PyList_SET_ITEM(inner.ptr(), i, Py_NewRef(zero.ptr()));
    PyList_SET_ITEM(outer.ptr(), j, inner.release().ptr());
  }
  return outer;
}

py::object pca(Call& call) {
  const py::handle model = call.arg(0);
  const py::handle data_origin = call.arg(1);

  // Standardisation: Data = (Data_origin - Train_X_mean) / Train_X_std.
  call.at(2);
  py::object mean = member(model, "Train_X_mean");
  call.at(3);
  if (!py::isinstance<py::array>(data_origin)) {
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for -: '%.100s' and '%.100s'",
                 Py_TYPE(data_origin.ptr())->tp_name, Py_TYPE(mean.ptr())->tp_name);
    throw py::error_already_set();
  }
  const auto samples = py::reinterpret_borrow<py::array>(data_origin);
  require_real(samples, "Data_origin");
  Numbers centre;
  read_operand(centre, mean, "Train_X_mean");
  if (samples.ndim() != 2) {
    throw py::value_error("Data_origin must be a two-dimensional array, not one of shape " +
                          mon::shape_text(shape_of(samples)));
  }
  const py::ssize_t n = samples.shape(0);
  const py::ssize_t m = samples.shape(1);
  const mon::Broadcast centre_view = mon::broadcast_over(centre.data, centre.shape, n, m);
  call.at(4);
  py::object std_dev = member(model, "Train_X_std");
  call.at(5);
  Numbers scale;
  read_operand(scale, std_dev, "Train_X_std");
  const mon::Broadcast scale_view = mon::broadcast_over(scale.data, scale.shape, n, m);

  // Model arrays and the retained loadings featVec[:, :K]. np.array is numpy's own conversion
  // when np is numpy, so plain lists are read directly then.
  call.at(6);
  py::object np = call.global("np");
  const bool np_is_numpy = np.is(numpy_module());
  auto np_array = [&np](py::handle v) { return py::array(np.attr("array")(v)); };
  py::object feat_value_obj = member(model, "featValue");
  mon::Shape feat_value_shape;
  {
    std::vector<double> unused;
    if (!np_is_numpy || !read_plain_lists(feat_value_obj, unused, feat_value_shape)) {
      feat_value_shape = shape_of(np_array(feat_value_obj));
    }
  }
  call.at(7);
  py::object k = member(model, "K");
  call.at(8);
  py::object feat_vec_obj = member(model, "featVec");
  Numbers feat_vec;
  py::array feat_vec_array;  // numpy's conversion, when the value is not plain lists
  const bool feat_vec_listed =
      np_is_numpy && read_plain_lists(feat_vec_obj, feat_vec.listed, feat_vec.shape);
  if (feat_vec_listed) {
    feat_vec.data = feat_vec.listed.data();
  } else {
    feat_vec_array = np_array(feat_vec_obj);
    feat_vec.shape = shape_of(feat_vec_array);
  }
  call.at(9);
  member(model, "selectVec");
  call.at(10);
  const size_t feat_vec_dims = feat_vec.shape.size();
  if (feat_vec_dims < 2) {
    PyErr_Format(PyExc_IndexError,
                 "too many indices for array: array is %d-dimensional, but 2 were indexed",
                 static_cast<int>(feat_vec_dims));
    throw py::error_already_set();
  }
  const py::ssize_t kept = kept_columns(k, feat_vec.shape[1]);

  call.at(11);
  if (feat_value_shape.empty()) throw py::index_error("tuple index out of range");
  const py::ssize_t variables = feat_value_shape[0];

  // C_ = eye(variables) - selectVec . selectVec^T, then the products with the samples.
  call.at(12);
  if (feat_vec_dims != 2) {
    throw py::value_error("featVec must be a two-dimensional array, not one of shape " +
                          mon::shape_text(feat_vec.shape));
  }
  if (!feat_vec_listed) {
    const mon::Shape checked = feat_vec.shape;
    read_numbers(feat_vec, feat_vec_array, false, "featVec",
                 [](py::handle v) { return py::reinterpret_borrow<py::array>(v); });
    require_same_shape("featVec", checked, feat_vec.shape);
  }
  const py::ssize_t loading_rows = feat_vec.shape[0];
  const py::ssize_t side = mon::projector_side(variables, loading_rows);
  call.at(13);
  if (n > 0) mon::check_sample_times_projector(m, side);
  call.at(14);
  mon::check_samples_times_loadings(n, m, loading_rows, kept);

  // Back to engineering units with the members looked up again.
  call.at(15);
  Numbers other_scale;
  const mon::Broadcast scale_again_view = reread(model, "Train_X_std", other_scale, n, m);
  call.at(16);
  Numbers other_centre;
  const mon::Broadcast centre_again_view = reread(model, "Train_X_mean", other_centre, n, m);

  // The last Python code that could reach the samples has run: their type, shape, strides and
  // data are taken together now. Holding `samples` makes numpy refuse to resize them; a
  // converted copy is our own.
  call.at(17);
  require_real(samples, "Data_origin");
  require_same_shape("Data_origin", {n, m}, shape_of(samples));
  mon::Samples in;
  py::object converted;  // keeps a converted copy alive for element types not read in place
  if (element_of(samples, in.type)) {
    in.data = samples.data();
    in.row_stride = samples.strides(0);
    in.col_stride = samples.strides(1);
  } else {
    Doubles copy(samples);
    in.type = mon::Element::kFloat64;
    in.data = copy.data();
    in.row_stride = copy.strides(0);
    in.col_stride = copy.strides(1);
    converted = std::move(copy);
  }
  in.rows = n;
  in.cols = m;

  // R is the integer 0 divided by the number of variables when there are none.
  call.at(18);
  if (m == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
  }

  mon::Model engine_model;
  engine_model.mean = centre_view;
  engine_model.std = scale_view;
  engine_model.std_again = scale_again_view;
  engine_model.mean_again = centre_again_view;
  engine_model.loadings = feat_vec.data;
  engine_model.loading_cols = feat_vec.shape[1];
  engine_model.kept = kept;
  engine_model.scalar_identity = variables == 1 && loading_rows != 1;

  call.at(19);
  py::object sample_data =
      converted ? np.attr("transpose")(data_origin).attr("tolist")() : py::object(sample_lists(in));

  // The numbers are computed chunk by chunk without the GIL; each chunk becomes floats before
  // the next, so no n x m intermediate is ever held.
  call.at(20);
  std::optional<mon::Evaluation> engine;
  {
    py::gil_scoped_release unlocked;
    engine.emplace(in, engine_model);
  }
  const py::ssize_t chunk = engine->chunk_rows();
  Lists recon = empty_lists(m, n);
  Lists error = empty_lists(m, n);
  py::list spe(static_cast<size_t>(n));
  for (py::ssize_t first = 0; first < n; first += chunk) {
    const py::ssize_t count = std::min(chunk, n - first);
    {
      py::gil_scoped_release unlocked;
      engine->run(first, count);
    }
    for (py::ssize_t j = 0; j < m; ++j) {
      put_floats(recon.inner[static_cast<size_t>(j)], first, engine->recon(j), count);
      put_floats(error.inner[static_cast<size_t>(j)], first, engine->error(j), count);
    }
    put_floats(spe.ptr(), first, engine->spe(), count);
  }

  call.at(21);
  py::dict res;
  res["sampleData"] = std::move(sample_data);
  res["reconData"] = std::move(recon.outer);
  res["errorData"] = std::move(error.outer);
  res["R"] = py::float_(engine->r());
  res["SPE"] = std::move(spe);
  res["paraState"] = zero_lists(m, n);
  return std::move(res);
}

}  // namespace

void add_pca(py::dict ns) {
  define(ns,
         {"pca", "", Convention::kNamed, {"model", "Data_origin"}, py::none(), nullptr, pca, 1});
}

}  // namespace kelvane::module
