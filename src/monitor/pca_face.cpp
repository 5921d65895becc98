// pca(model, Data_origin): looks the model members up in the order the evaluation uses them,
// raises what the array arithmetic would raise at the step where it would raise it, runs the
// engine chunk by chunk without the GIL and builds the result lists straight from its buffers.
#include "module/face.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engines.hpp"
#include "module/document.hpp"
#include "monitor/pca.hpp"

namespace kelvane::monitor {

namespace {

// Multiply-adds of the products from which the engine runs without the interpreter lock.
constexpr double kUnlockProducts = 4e6;

// Lines reported in traceback entries, one per statement of the evaluation.
enum class Line {
  kMean = 2,             // Train_X_mean looked up
  kCentre = 3,           // Data_origin - Train_X_mean
  kStd = 4,              // Train_X_std looked up
  kScale = 5,            // divided by Train_X_std
  kFeatValue = 6,        // np.array(featValue)
  kK = 7,                // K looked up
  kFeatVec = 8,          // np.array(featVec)
  kSelectVec = 9,        // selectVec looked up (only its presence counts)
  kRetained = 10,        // featVec[:, 0:k]
  kVariables = 11,       // featValue.shape[0]
  kProjector = 12,       // C_ = eye - selectVec . selectVec^T
  kSpe = 13,             // (Y . C_) . Y
  kReconstruction = 14,  // (Data . selectVec) . selectVec^T
  kStdAgain = 15,        // finalData * Train_X_std
  kMeanAgain = 16,       // ... + Train_X_mean
  kError = 17,           // Data_origin - reconData
  kCoefficient = 18,     // R /= the number of variables
  kSampleData = 19,      // res["sampleData"]
  kResults = 20,         // reconData, errorData and SPE
  kDocument = 21,        // the rest of res
};

py::object member(py::handle model, const char* key) {
  return steal(PyObject_GetItem(model.ptr(), py::str(key).ptr()));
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

bool read_plain_lists(py::handle value, std::vector<double>& out, Shape& shape) {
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
  Shape shape;

  Numbers() = default;
  // A move keeps `data` valid: the vector's buffer moves with it.
  Numbers(Numbers&&) = default;
  Numbers& operator=(Numbers&&) = default;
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
Broadcast reread(py::handle model, const char* key, Numbers& storage, py::ssize_t n,
                 py::ssize_t m) {
  read_operand(storage, member(model, key), key);
  return broadcast_over(storage.data, storage.shape, n, m);
}

// Python code run between two readings of an array (a member's __array__, K.__index__, a
// mapping's __getitem__) can set its shape or dtype in place; what was checked against the first
// reading must still describe the buffer the engine reads.
void require_same_shape(const char* what, const Shape& checked, const Shape& now) {
  if (now != checked) {
    raise(PyExc_ValueError, std::string(what) + " changed from shape " + shape_text(checked) +
                                " to " + shape_text(now) + " during the evaluation");
  }
}

// The number of columns featVec[:, :K] keeps, by the interpreter's own slice rules.
py::ssize_t kept_columns(py::handle k, py::ssize_t columns) {
  py::int_ zero(0);
  py::object slice = steal(PySlice_New(zero.ptr(), k.ptr(), nullptr));
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  return PySlice_AdjustIndices(columns, &start, &stop, step);
}

// The element type the engine reads the samples in, if it reads them in place.
std::optional<Element> element_of(const py::array& a) {
  return with_dtype(a.dtype(), std::optional<Element>(),
                    [](auto v) { return element_for<decltype(v)>(); });
}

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

// Rows per block when the sample lists are filled: the reads of one block stay in cache.
py::ssize_t sample_block(const Samples& s) {
  return std::max<py::ssize_t>(64, 32768 / std::max<py::ssize_t>(s.cols, 1));
}

// Data_origin.T.tolist() for the types read in place, other than doubles. The items of each list
// are made in one run, block by block of rows: the allocator then hands out and takes back
// neighbouring memory, which makes both building and freeing the lists markedly faster.
template <typename T>
py::list sample_lists(const Samples& s) {
  Lists lists = empty_lists(s.cols, s.rows);
  const py::ssize_t block = sample_block(s);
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

// Samples of doubles, read in place, as the document's lists take them.
DoubleColumns columns_of(const Samples& s) {
  return {static_cast<const char*>(s.data), s.rows, s.cols, s.row_stride, s.col_stride};
}

template <>
py::list sample_lists<double>(const Samples& s) {
  return float_lists(columns_of(s));
}

py::list sample_lists(const Samples& s) {
  return with_element_type(s.type, [&s](auto v) { return sample_lists<decltype(v)>(s); });
}

// Data = (Data_origin - Train_X_mean) / Train_X_std as far as the arithmetic checks it: the
// samples' kind and dimensions and both operands' broadcasting over them.
struct Standardised {
  py::array samples;  // Data_origin, held until the engine is done
  py::ssize_t n = 0, m = 0;
  Numbers centre, scale;
  Broadcast centre_view, scale_view;
};

Standardised standardise(Call& call, py::handle model, py::handle data_origin) {
  Standardised out;
  call.at(Line::kMean);
  py::object mean = member(model, "Train_X_mean");
  call.at(Line::kCentre);
  if (!py::isinstance<py::array>(data_origin)) {
    raise_format(PyExc_TypeError, "unsupported operand type(s) for -: '%.100s' and '%.100s'",
                 Py_TYPE(data_origin.ptr())->tp_name, Py_TYPE(mean.ptr())->tp_name);
  }
  out.samples = py::reinterpret_borrow<py::array>(data_origin);
  require_real(out.samples, "Data_origin");
  read_operand(out.centre, mean, "Train_X_mean");
  if (out.samples.ndim() != 2) {
    raise(PyExc_ValueError, two_dimensional_message("Data_origin", shape_of(out.samples)));
  }
  out.n = out.samples.shape(0);
  out.m = out.samples.shape(1);
  out.centre_view = broadcast_over(out.centre.data, out.centre.shape, out.n, out.m);
  call.at(Line::kStd);
  py::object std_dev = member(model, "Train_X_std");
  call.at(Line::kScale);
  read_operand(out.scale, std_dev, "Train_X_std");
  out.scale_view = broadcast_over(out.scale.data, out.scale.shape, out.n, out.m);
  return out;
}

// featValue, K, featVec and selectVec, and the retained loadings featVec[:, :K]. np.array is
// numpy's own conversion when np is numpy, so plain lists are read directly then.
struct Loadings {
  py::object np;  // the array library the model's arrays are converted with
  Shape feat_value_shape;
  Numbers feat_vec;
  py::array feat_vec_array;  // numpy's conversion, when the value is not plain lists
  bool listed = false;
  py::ssize_t kept = 0;
  py::ssize_t variables = 0;
};

Loadings read_loadings(Call& call, py::handle model) {
  Loadings out;
  call.at(Line::kFeatValue);
  out.np = call.global("np");
  const bool np_is_numpy = out.np.is(numpy_module());
  auto np_array = [&out](py::handle v) { return py::array(out.np.attr("array")(v)); };
  py::object feat_value = member(model, "featValue");
  std::vector<double> unused;
  if (!np_is_numpy || !read_plain_lists(feat_value, unused, out.feat_value_shape)) {
    out.feat_value_shape = shape_of(np_array(feat_value));
  }
  call.at(Line::kK);
  py::object k = member(model, "K");
  call.at(Line::kFeatVec);
  py::object feat_vec = member(model, "featVec");
  out.listed = np_is_numpy && read_plain_lists(feat_vec, out.feat_vec.listed, out.feat_vec.shape);
  if (out.listed) {
    out.feat_vec.data = out.feat_vec.listed.data();
  } else {
    out.feat_vec_array = np_array(feat_vec);
    out.feat_vec.shape = shape_of(out.feat_vec_array);
  }
  call.at(Line::kSelectVec);
  member(model, "selectVec");
  call.at(Line::kRetained);
  const size_t dims = out.feat_vec.shape.size();
  if (dims < 2) {
    raise_format(PyExc_IndexError,
                 "too many indices for array: array is %d-dimensional, but 2 were indexed",
                 static_cast<int>(dims));
  }
  out.kept = kept_columns(k, out.feat_vec.shape[1]);
  call.at(Line::kVariables);
  if (out.feat_value_shape.empty()) raise(PyExc_IndexError, "tuple index out of range");
  out.variables = out.feat_value_shape[0];
  return out;
}

// C_ and the two products with the samples, as numpy.dot checks them. featVec's numbers are
// taken here, after K's slice bound (Python code) has run.
py::ssize_t check_shapes(Call& call, Loadings& loadings, py::ssize_t n, py::ssize_t m) {
  call.at(Line::kProjector);
  if (loadings.feat_vec.shape.size() != 2) {
    raise(PyExc_ValueError, two_dimensional_message("featVec", loadings.feat_vec.shape));
  }
  if (!loadings.listed) {
    const Shape checked = loadings.feat_vec.shape;
    read_numbers(loadings.feat_vec, loadings.feat_vec_array, false, "featVec",
                 [](py::handle v) { return py::reinterpret_borrow<py::array>(v); });
    require_same_shape("featVec", checked, loadings.feat_vec.shape);
  }
  const py::ssize_t loading_rows = loadings.feat_vec.shape[0];
  const py::ssize_t side = projector_side(loadings.variables, loading_rows);
  call.at(Line::kSpe);
  if (n > 0) check_sample_times_projector(m, side);
  call.at(Line::kReconstruction);
  check_samples_times_loadings(n, m, loading_rows, loadings.kept);
  return loading_rows;
}

// Train_X_std and Train_X_mean looked up again to bring the reconstruction back to engineering
// units.
struct Units {
  Numbers scale, centre;
  Broadcast scale_view, centre_view;
};

Units read_units_again(Call& call, py::handle model, py::ssize_t n, py::ssize_t m) {
  Units out;
  call.at(Line::kStdAgain);
  out.scale_view = reread(model, "Train_X_std", out.scale, n, m);
  call.at(Line::kMeanAgain);
  out.centre_view = reread(model, "Train_X_mean", out.centre, n, m);
  return out;
}

// The samples as the engine reads them. The last Python code that could reach them has run:
// their type, shape, strides and data are taken together now. Holding the array makes numpy
// refuse to resize it; a converted copy is our own.
struct SampleView {
  Samples in;
  py::object converted;  // a converted copy, for element types not read in place
};

SampleView view_samples(Call& call, const Standardised& data) {
  call.at(Line::kError);
  require_real(data.samples, "Data_origin");
  require_same_shape("Data_origin", {data.n, data.m}, shape_of(data.samples));
  const std::optional<Element> type = element_of(data.samples);
  const py::array read = type ? data.samples : py::array(Doubles(data.samples));
  SampleView out{Samples{read.data(), type.value_or(Element::kFloat64), data.n, data.m,
                         read.strides(0), read.strides(1)},
                 type ? py::object() : py::object(read)};
  // R is the integer 0 divided by the number of variables when there are none.
  call.at(Line::kCoefficient);
  if (data.m == 0) raise(PyExc_ZeroDivisionError, "division by zero");
  return out;
}

Model engine_model(const Standardised& data, const Loadings& loadings, py::ssize_t loading_rows,
                   const Units& units) {
  return Model{data.centre_view,       data.scale_view,
               units.scale_view,       units.centre_view,
               loadings.feat_vec.data, loadings.feat_vec.shape[1],
               loadings.kept,          loadings.variables == 1 && loading_rows != 1};
}

// Data_origin.T.tolist(): natively for the types read in place, by numpy for a converted copy.
py::object sample_data(Call& call, const SampleView& view, const Loadings& loadings,
                       py::handle data_origin) {
  call.at(Line::kSampleData);
  if (view.converted) return loadings.np.attr("transpose")(data_origin).attr("tolist")();
  return sample_lists(view.in);
}

struct Results {
  Document::Lists lists;
  double r = 0.0;
};

// Giving the interpreter lock up and taking it back costs a hand-over to every other thread that
// waits for it; below about a millisecond of products that costs more than it frees.
bool worth_unlocking(const Samples& in, const Model& model) {
  const double products = static_cast<double>(in.rows) * static_cast<double>(in.cols) *
                          static_cast<double>(in.cols + 2 * model.kept);
  return products >= kUnlockProducts;
}

// The traceback line of what fails while the document makes its lists.
Document::Marker marks(Call& call) {
  return [&call](Document::Part part) {
    call.at(part == Document::Part::kSamples ? Line::kSampleData : Line::kResults);
  };
}

// The engine computes straight into the storage of the document's lists, which are then filled
// from there in place: no results are held beside the document. Samples of doubles
// (`together`) are made by the document too, beside their reconstruction.
Results evaluate(Call& call, const SampleView& view, const Model& model, bool together) {
  call.at(Line::kResults);
  const bool unlock = worth_unlocking(view.in, model);
  std::optional<engine::Evaluation> engine;
  {
    Unlocked unlocked(unlock);
    engine.emplace(view.in, model);
  }
  const DoubleColumns samples = columns_of(view.in);
  Document document(view.in.rows, view.in.cols, together ? &samples : nullptr, marks(call));
  document.compute(engine->chunk_rows(), unlock,
                   [&engine](py::ssize_t first, py::ssize_t count, const ResultRooms& rooms) {
                     engine->run(first, count, Outputs{rooms.recon, rooms.error, rooms.spe});
                   });
  return {document.finish(), engine->r()};
}

py::object document(Call& call, py::object samples, Results results, py::ssize_t n, py::ssize_t m) {
  call.at(Line::kDocument);
  py::dict res;
  res["sampleData"] = std::move(samples);
  res["reconData"] = std::move(results.lists.recon);
  res["errorData"] = std::move(results.lists.error);
  res["R"] = py::float_(results.r);
  res["SPE"] = std::move(results.lists.spe);
  res["paraState"] = zero_lists(m, n);
  return std::move(res);
}

py::object pca(Call& call) {
  const py::handle model = call.arg(0), data_origin = call.arg(1);
  const Standardised data = standardise(call, model, data_origin);
  Loadings loadings = read_loadings(call, model);
  const py::ssize_t loading_rows = check_shapes(call, loadings, data.n, data.m);
  const Units units = read_units_again(call, model, data.n, data.m);
  const SampleView view = view_samples(call, data);
  const Model engine = engine_model(data, loadings, loading_rows, units);
  // Samples read in place as doubles are made with the results (no Python code runs between);
  // others before the engine runs, as numpy's conversion may run Python code.
  const bool together = !view.converted && view.in.type == Element::kFloat64;
  py::object samples;
  if (!together) samples = sample_data(call, view, loadings, data_origin);
  Results results = evaluate(call, view, engine, together);
  if (together) samples = std::move(results.lists.samples);
  return document(call, std::move(samples), std::move(results), data.n, data.m);
}

}  // namespace

void add_pca(Namespace& ns) { ns.define(FunctionDef::named("pca", {"model", "Data_origin"}, pca)); }

}  // namespace kelvane::monitor
