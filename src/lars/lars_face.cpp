// min_pos(X) and Lars(X, Y, D, DIAG, t, limit_line, lamuta): arguments are checked in the order
// the array arithmetic meets them and fail the way it would, the numbers are computed by the
// engines, and the results are the array library's own objects.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lars/lars.hpp"
#include "lars/min_pos.hpp"
#include "module/compat.hpp"
#include "module/errors.hpp"
#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {

namespace lr = kelvane::lars;
using Api = py::detail::npy_api;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Lines reported in traceback entries, one per statement of each routine.
enum MinPosLine { kMax = 2, kOverwrite = 3, kMin = 4, kWhere = 5, kRows = 6, kCols = 7, kZero = 8 };
enum LarsLine {
  kShape = 2,
  kZeros = 3,
  kResidual = 9,
  kCorrelations = 10,
  kStatistic = 12,
  kStopTest = 13,
  kFirstIndex = 15,
  kSelect = 20,
  kPseudoInverse = 22,
  kMinPos = 40,
  kNextIndex = 41,
};

// Tables this large are searched with the interpreter lock released.
constexpr py::ssize_t kReleaseAbove = 1 << 16;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

std::string shape_text(const py::ssize_t* dims, py::ssize_t nd) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < nd; ++i) {
    if (i > 0) s += ",";
    s += std::to_string(dims[i]);
  }
  if (nd == 1) s += ",";
  return s + ")";
}

std::string shape_text(const std::vector<py::ssize_t>& dims) {
  return shape_text(dims.data(), static_cast<py::ssize_t>(dims.size()));
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

bool native_byte_order(char order) {
  const std::uint16_t probe = 1;
  const bool little = *reinterpret_cast<const std::uint8_t*>(&probe) == 1;
  return order == '=' || order == '|' || order == (little ? '<' : '>');
}

bool is_real(const py::dtype& dt) {
  const char kind = dt.kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// ---------------------------------------------------------------------------------------------
// min_pos

PyObject* index_array(const std::vector<std::ptrdiff_t>& values) {
  Api& api = Api::get();
  Py_intptr_t size = static_cast<Py_intptr_t>(values.size());
  PyObject* descr = api.PyArray_DescrFromType_(Api::NPY_INT64_);
  if (descr == nullptr) throw py::error_already_set();
  PyObject* out =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &size, nullptr, nullptr, 0, nullptr);
  if (out == nullptr) throw py::error_already_set();
  auto* data = reinterpret_cast<std::int64_t*>(py::detail::array_proxy(out)->data);
  for (size_t i = 0; i < values.size(); ++i) data[i] = static_cast<std::int64_t>(values[i]);
  return out;
}

template <typename T>
py::object search(PyObject* x) {
  const auto* a = py::detail::array_proxy(x);
  const lr::Table<T> table{a->data, a->dimensions[0], a->dimensions[1], a->strides[0],
                           a->strides[1]};
  lr::Positions at;
  T found;
  if (table.rows * table.cols > kReleaseAbove) {
    py::gil_scoped_release unlocked;
    found = lr::min_pos(table, at);
  } else {
    found = lr::min_pos(table, at);
  }
  PyObject* value = lr::is_negative(found) ? PyLong_FromLong(0)
                                           : Api::get().PyArray_Scalar_(&found, a->descr, nullptr);
  if (value == nullptr) throw py::error_already_set();
  py::object m = py::reinterpret_steal<py::object>(value);
  py::object rows = py::reinterpret_steal<py::object>(index_array(at.rows));
  py::object cols = py::reinterpret_steal<py::object>(index_array(at.cols));
  PyObject* result = PyTuple_Pack(3, m.ptr(), rows.ptr(), cols.ptr());
  return steal(result);
}

// Element types searched in place; anything else takes the general route.
using Search = py::object (*)(PyObject*);

Search search_for(const py::dtype& dt) {
  if (!native_byte_order(dt.byteorder())) return nullptr;
  const py::ssize_t size = dt.itemsize();
  switch (dt.kind()) {
    case 'b':
      return size == 1 ? search<lr::Bool> : nullptr;
    case 'i':
      if (size == 1) return search<std::int8_t>;
      if (size == 2) return search<std::int16_t>;
      if (size == 4) return search<std::int32_t>;
      if (size == 8) return search<std::int64_t>;
      return nullptr;
    case 'u':
      if (size == 1) return search<std::uint8_t>;
      if (size == 2) return search<std::uint16_t>;
      if (size == 4) return search<std::uint32_t>;
      if (size == 8) return search<std::uint64_t>;
      return nullptr;
    case 'f':
      if (size == 2) return search<lr::Half>;
      if (size == 4) return search<float>;
      if (size == 8) return search<double>;
      if (size == static_cast<py::ssize_t>(sizeof(long double))) return search<long double>;
      return nullptr;
    default:
      return nullptr;
  }
}

// The routine step by step through the array library, for everything the engine does not read
// in place: other element types, other dimensions, array subclasses and non-arrays. It fails
// exactly where and how those steps fail.
py::object general_min_pos(Call& call, py::handle x) {
  py::object np = call.global("np");
  py::int_ zero(0);
  call.at(kMax);
  py::object big = np.attr("max")(x);
  call.at(kOverwrite);
  py::object mask = steal(PyObject_RichCompare(x.ptr(), zero.ptr(), Py_LE));
  if (PyObject_SetItem(x.ptr(), mask.ptr(), big.ptr()) < 0) throw py::error_already_set();
  call.at(kMin);
  py::object small = np.attr("min")(x);
  call.at(kWhere);
  py::object equal = steal(PyObject_RichCompare(x.ptr(), small.ptr(), Py_EQ));
  py::object where = np.attr("where")(equal);
  call.at(kRows);
  py::object rows = steal(PyObject_GetItem(where.ptr(), py::int_(0).ptr()));
  call.at(kCols);
  py::object cols = steal(PyObject_GetItem(where.ptr(), py::int_(1).ptr()));
  call.at(kZero);
  py::object below = steal(PyObject_RichCompare(small.ptr(), zero.ptr(), Py_LT));
  const int negative = PyObject_IsTrue(below.ptr());
  if (negative < 0) throw py::error_already_set();
  if (negative) small = zero;
  return steal(PyTuple_Pack(3, small.ptr(), rows.ptr(), cols.ptr()));
}

py::object min_pos(Call& call) {
  PyObject* x = call.arg(0).ptr();
  Api& api = Api::get();
  if (Py_TYPE(x) == api.PyArray_Type_) {
    const auto* a = py::detail::array_proxy(x);
    if (a->nd == 2) {
      const auto dt = py::reinterpret_borrow<py::dtype>(a->descr);
      if (Search run = search_for(dt)) {
        call.at(kMax);
        if (a->dimensions[0] == 0 || a->dimensions[1] == 0) throw lr::EmptyTable();
        call.at(kOverwrite);
        if ((a->flags & Api::NPY_ARRAY_WRITEABLE_) == 0) {
          raise(PyExc_ValueError, "assignment destination is read-only");
        }
        return run(x);
      }
    }
  }
  return general_min_pos(call, call.arg(0));
}

// ---------------------------------------------------------------------------------------------
// Lars

py::array as_array(py::handle np, py::handle value) {
  if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
  return np.attr("asarray")(value);
}

py::array real_array(py::handle np, py::handle value, const char* what) {
  py::array a = as_array(np, value);
  if (!is_real(a.dtype())) {
    PyErr_Format(PyExc_TypeError, "%s must hold real numbers, not %S", what, a.dtype().ptr());
    throw py::error_already_set();
  }
  return a;
}

py::array matrix(py::handle np, py::handle value, const char* what) {
  py::array a = real_array(np, value, what);
  if (a.ndim() != 2) {
    raise(PyExc_ValueError, std::string(what) +
                                " must be a two-dimensional array, not one of shape " +
                                shape_text(shape_of(a)));
  }
  return a;
}

// numpy.dot's message when the contracted dimensions differ.
[[noreturn]] void not_aligned(const std::vector<py::ssize_t>& a, py::ssize_t a_axis,
                              const std::vector<py::ssize_t>& b, py::ssize_t b_axis) {
  raise(PyExc_ValueError, "shapes " + shape_text(a) + " and " + shape_text(b) +
                              " not aligned: " + std::to_string(a[a_axis]) + " (dim " +
                              std::to_string(a_axis) + ") != " + std::to_string(b[b_axis]) +
                              " (dim " + std::to_string(b_axis) + ")");
}

// n, m = X.shape, with the module's own messages for a shape of the wrong length.
std::pair<py::object, py::object> unpack_shape(py::handle x) {
  py::object shape = steal(PyObject_GetAttrString(x.ptr(), "shape"));
  PyObject* iter = PyObject_GetIter(shape.ptr());
  if (iter == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(shape.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_DECREF(iter);
  py::object items = steal(PySequence_Fast(shape.ptr(), "shape"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  if (count < 2) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", count,
                 count == 1 ? "" : "s");
    throw py::error_already_set();
  }
  if (count > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  return {py::reinterpret_borrow<py::object>(item[0]), py::reinterpret_borrow<py::object>(item[1])};
}

// The stop test compares a float64 statistic with the limit: anything the array library cannot
// compare fails the same way here, and what it can compare is read as a double.
double limit_of(py::handle np, py::handle limit) {
  if (PyFloat_Check(limit.ptr())) return PyFloat_AS_DOUBLE(limit.ptr());
  if (PyLong_Check(limit.ptr())) {
    const double v = PyLong_AsDouble(limit.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  py::object probe = np.attr("float64")(0.0);
  py::object less = steal(PyObject_RichCompare(probe.ptr(), limit.ptr(), Py_LT));
  if (PyObject_IsTrue(less.ptr()) < 0) throw py::error_already_set();
  py::object value = py::isinstance<py::array>(limit) ? limit.attr("item")()
                                                      : py::reinterpret_borrow<py::object>(limit);
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object float64_scalar(double v) {
  static_assert(sizeof(double) == 8, "float64 is a double");
  Api& api = Api::get();
  PyObject* descr = api.PyArray_DescrFromType_(Api::NPY_FLOAT64_);
  if (descr == nullptr) throw py::error_already_set();
  PyObject* s = api.PyArray_Scalar_(&v, descr, nullptr);
  Py_DECREF(descr);
  return steal(s);
}

// An owned row-major copy in doubles, taken in the same step as the shape it goes with: Python
// code that runs later in the call (a conversion, the limit's comparison, a replaced min_pos,
// another thread while the engine runs) can reshape, retype or resize the caller's array, never
// what the engine reads.
std::vector<double> owned_doubles(const py::array& a) {
  const Doubles values(a);
  return std::vector<double>(values.data(), values.data() + values.size());
}

// The module's own min_pos (a strong reference, so its address is never reused): Lars searches
// natively as long as the global still names it.
PyObject* own_min_pos = nullptr;

// Operands on which the array library's `op` raises exactly `raised`.
void operands(lr::Operation op, unsigned raised, std::vector<double>& a, std::vector<double>& b) {
  constexpr double inf = std::numeric_limits<double>::infinity(), big = 1e308;
  const bool adds = op == lr::Operation::kAdd || op == lr::Operation::kScalarAdd;
  if (raised & lr::kDivideByZero) a.push_back(1.0), b.push_back(0.0);
  if (raised & lr::kOverflow) {
    a.push_back(big);
    b.push_back(op == lr::Operation::kDivide ? 1e-308 : adds ? big : -big);
    if (op == lr::Operation::kMultiply || op == lr::Operation::kDot) b.back() = 10.0;
  }
  if (raised & lr::kInvalid) {
    switch (op) {
      case lr::Operation::kMultiply:
      case lr::Operation::kDot:
        a.push_back(inf), b.push_back(0.0);
        break;
      case lr::Operation::kDivide:
        a.push_back(0.0), b.push_back(0.0);
        break;
      default:
        a.push_back(inf), b.push_back(adds ? -inf : inf);
    }
  }
}

// Raises the engine's floating-point exceptions in the array library's own operation, so that
// numpy.errstate and the warning filters decide what they become, with the library's messages.
void replay(py::handle np, lr::Operation op, unsigned raised) {
  std::vector<double> a, b;
  operands(op, raised, a, b);
  if (op == lr::Operation::kScalarSubtract || op == lr::Operation::kScalarAdd) {
    const py::object x = float64_scalar(a.front()), y = float64_scalar(b.front());
    steal(op == lr::Operation::kScalarAdd ? PyNumber_Add(x.ptr(), y.ptr())
                                          : PyNumber_Subtract(x.ptr(), y.ptr()));
    return;
  }
  const py::array_t<double> left(static_cast<py::ssize_t>(a.size()), a.data());
  if (op == lr::Operation::kSqrt) {
    np.attr("sqrt")(py::array_t<double>(1, std::vector<double>{-1.0}.data()));
    return;
  }
  const py::array_t<double> right(static_cast<py::ssize_t>(b.size()), b.data());
  const char* name = op == lr::Operation::kSubtract   ? "subtract"
                     : op == lr::Operation::kAdd      ? "add"
                     : op == lr::Operation::kMultiply ? "multiply"
                     : op == lr::Operation::kDivide   ? "divide"
                                                      : "dot";
  np.attr(name)(left, right);
}

// gamma, min_i, min_j = the result, with the interpreter's unpacking messages.
std::pair<py::object, py::object> unpack_search(py::handle found) {
  PyObject* iter = PyObject_GetIter(found.ptr());
  if (iter == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(found.ptr())->tp_name);
    throw py::error_already_set();
  }
  const py::object items = steal(iter);
  py::object values[3];
  for (int got = 0; got <= 3; ++got) {
    PyObject* next = PyIter_Next(items.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (got == 3) break;
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", got);
      throw py::error_already_set();
    }
    if (got == 3) {
      Py_DECREF(next);
      raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    values[got] = py::reinterpret_steal<py::object>(next);
  }
  return {values[0], values[1]};
}

// The engine's link to the interpreter: it keeps the floating-point exceptions until Python code
// may observe them, and at every step-length search looks min_pos up in the namespace.
class Reporter final : public lr::Observer {
 public:
  explicit Reporter(Call& call) : call_(call) {}

  // Whether the engine runs with the interpreter lock released.
  bool unlocked = false;

  void raised(lr::Operation op, unsigned raised) override { pending_.emplace_back(op, raised); }

  lr::Step step_length(std::vector<double>& table, std::ptrdiff_t rows) override {
    {
      std::optional<py::gil_scoped_acquire> held;
      if (unlocked) held.emplace();
      flush();
      call_.at(kMinPos);
      const py::object search = call_.global("min_pos");
      if (search.ptr() != own_min_pos) return python_step(search, table, rows);
    }
    return lr::Observer::step_length(table, rows);
  }

  // With the interpreter lock held.
  void flush() {
    if (pending_.empty()) return;
    const auto pending = std::move(pending_);
    pending_.clear();
    const py::object np = call_.global("np");
    for (const auto& [op, raised] : pending) replay(np, op, raised);
  }

 private:
  // gamma, min_i, min_j = min_pos(gamma_Test); addTndex = A_c[np.min(min_i)]: the position in
  // A_c follows list indexing, so any list of the candidates' length resolves it.
  lr::Step python_step(py::handle search, const std::vector<double>& table, std::ptrdiff_t rows) {
    py::array_t<double> gamma_test({static_cast<py::ssize_t>(rows), py::ssize_t{2}});
    std::copy(table.begin(), table.begin() + 2 * rows, gamma_test.mutable_data());
    const auto [gamma, min_i] = unpack_search(search(gamma_test));
    call_.at(kNextIndex);
    const py::object smallest = call_.global("np").attr("min")(min_i);
    py::list positions(rows);
    for (std::ptrdiff_t j = 0; j < rows; ++j) {
      PyList_SET_ITEM(positions.ptr(), j, PyLong_FromSsize_t(j));
    }
    const py::object row = steal(PyObject_GetItem(positions.ptr(), smallest.ptr()));
    lr::Step step;
    step.row = PyLong_AsSsize_t(row.ptr());
    if (step.row == -1 && PyErr_Occurred()) throw py::error_already_set();
    step.gamma = PyFloat_AsDouble(gamma.ptr());
    if (step.gamma == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return step;
  }

  Call& call_;
  std::vector<std::pair<lr::Operation, unsigned>> pending_;
};

// Paths costlier than this (in multiply-adds, roughly) run with the interpreter lock released;
// below it the lock hand-over at every step's lookup of min_pos costs more than it frees.
constexpr double kReleaseWork = 1 << 22;

py::object lars(Call& call) {
  const py::handle x_arg = call.arg(0), y_arg = call.arg(1), d_arg = call.arg(2),
                   diag_arg = call.arg(3), limit_arg = call.arg(5);

  call.at(kShape);
  auto [n_obj, m_obj] = unpack_shape(x_arg);
  call.at(kZeros);
  const Py_ssize_t m = PyNumber_AsSsize_t(m_obj.ptr(), PyExc_OverflowError);
  if (m == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (m < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  if (m == 0) {
    return py::make_tuple(py::array_t<double>(std::vector<py::ssize_t>{1, 0}), py::list());
  }

  py::object np = call.global("np");

  // ero = Y - beta[-1, :]
  call.at(kResidual);
  const py::array y = real_array(np, y_arg, "Y");
  std::vector<py::ssize_t> ero_shape = shape_of(y);
  if (ero_shape.empty()) {
    ero_shape.push_back(m);
  } else if (ero_shape.back() != 1 && ero_shape.back() != m) {
    raise(PyExc_ValueError, "operands could not be broadcast together with shapes " +
                                shape_text(ero_shape) + " (" + std::to_string(m) + ",) ");
  } else {
    ero_shape.back() = m;
  }
  const py::ssize_t ero_nd = static_cast<py::ssize_t>(ero_shape.size());
  // The engine runs only for one value of Y or m of them; any other shape fails below.
  std::vector<double> y_values;
  if (y.size() == 1 || y.size() == m) {
    y_values = owned_doubles(y);
    if (y_values.size() == 1) y_values.assign(static_cast<size_t>(m), y_values.front());
  }

  // c = ((D DIAG) D') ero
  call.at(kCorrelations);
  const py::array d = matrix(np, d_arg, "D");
  const py::array diag = matrix(np, diag_arg, "DIAG");
  const std::vector<py::ssize_t> d_shape = shape_of(d), diag_shape = shape_of(diag);
  const std::vector<double> d_values = owned_doubles(d), diag_values = owned_doubles(diag);
  if (d_shape[1] != diag_shape[0]) not_aligned(d_shape, 1, diag_shape, 0);
  steal(PyObject_GetAttrString(d_arg.ptr(), "T"));
  const std::vector<py::ssize_t> d_diag = {d_shape[0], diag_shape[1]};
  const std::vector<py::ssize_t> d_t = {d_shape[1], d_shape[0]};
  if (d_diag[1] != d_t[0]) not_aligned(d_diag, 1, d_t, 0);
  const std::vector<py::ssize_t> metric = {d_shape[0], d_shape[0]};
  const py::ssize_t contracted = ero_nd == 1 ? 0 : ero_nd - 2;
  if (metric[1] != ero_shape[contracted]) not_aligned(metric, 1, ero_shape, contracted);
  py::ssize_t ero_size = 1;
  for (py::ssize_t dim : ero_shape) ero_size *= dim;
  // C = max(abs(c)) over no correlations (a residual with an empty axis).
  if (ero_size == 0) throw lr::EmptyTable();

  // The statistic ((ero' D) DIAG) D' ero: for a residual of more than one dimension ero' reverses
  // its axes, and the product with D meets the first of them.
  call.at(kStatistic);
  if (ero_nd > 2 && ero_size > 1 && ero_shape[0] != d_shape[0]) {
    std::vector<py::ssize_t> reversed(ero_shape.rbegin(), ero_shape.rend());
    not_aligned(reversed, ero_nd - 1, d_shape, 0);
  }

  call.at(kStopTest);
  const double limit = limit_of(np, limit_arg);
  if (ero_nd > 1 && ero_size > 1) {
    if (ero_nd == 2 && m > 1) {
      raise(PyExc_ValueError,
            "The truth value of an array with more than one element is ambiguous. Use a.any() "
            "or a.all()");
    }
    raise(PyExc_ValueError, "Y must be a one-dimensional array of " + std::to_string(m) +
                                " values, not one of shape " + shape_text(shape_of(y)));
  }

  // X[:, A] and X.T from here on.
  call.at(kSelect);
  const py::array x = real_array(np, x_arg, "X");
  if (x.ndim() != 2 || x.shape(1) != m) {
    raise(PyExc_TypeError, "X must be a two-dimensional numeric array");
  }

  const py::ssize_t n = x.shape(0);
  const std::vector<double> x_values = owned_doubles(x);

  // The checks above leave D with m rows, DIAG d x d for the d columns of D, and Y with m values.
  lr::Problem problem;
  problem.x = x_values.data();
  problem.n = n;
  problem.m = m;
  problem.y = y_values.data();
  problem.d = d_values.data();
  problem.d_cols = d_shape[1];
  problem.diag = diag_values.data();
  problem.limit = limit;

  Reporter reporter(call);
  lr::Path path;
  try {
    const double d_cols = static_cast<double>(d_shape[1]);
    const double work =
        static_cast<double>(m) * (static_cast<double>(m) * (n + m) + d_cols * d_cols);
    std::unique_ptr<py::gil_scoped_release> unlocked;
    reporter.unlocked = work > kReleaseWork;
    if (reporter.unlocked) unlocked = std::make_unique<py::gil_scoped_release>();
    path = lr::lars(problem, reporter);
  } catch (const lr::EmptyTable& e) {
    // Raised inside the minimum search, which reports its own entry below this routine's.
    reporter.flush();
    call.at(kMinPos);
    PyErr_SetString(PyExc_ValueError, e.what());
    add_traceback("Kelvane.min_pos", kMax);
    throw py::error_already_set();
  } catch (const lr::NotConverged& e) {
    reporter.flush();
    call.at(kPseudoInverse);
    py::object error = np.attr("linalg").attr("LinAlgError");
    PyErr_SetString(error.ptr(), e.what());
    throw py::error_already_set();
  } catch (const std::out_of_range&) {
    reporter.flush();
    call.at(kFirstIndex);
    throw;
  } catch (const std::invalid_argument&) {
    reporter.flush();
    call.at(kNextIndex);
    throw;
  }
  reporter.flush();

  const py::ssize_t rows = path.rows();
  py::array_t<double> beta({rows, static_cast<py::ssize_t>(m)});
  std::memcpy(beta.mutable_data(), path.beta.data(), path.beta.size() * sizeof(double));
  py::list mse(path.mse.size());
  for (size_t i = 0; i < path.mse.size(); ++i) {
    PyList_SET_ITEM(mse.ptr(), static_cast<Py_ssize_t>(i),
                    float64_scalar(path.mse[i]).release().ptr());
  }
  return py::make_tuple(std::move(beta), std::move(mse));
}

}  // namespace

void add_min_pos(py::dict ns) {
  define(ns, {"min_pos", "", Convention::kOneArgument, {"X"}, py::none(), nullptr, min_pos, 1});
  own_min_pos = py::object(ns["min_pos"]).release().ptr();
}

void add_lars(py::dict ns) {
  define(ns, {"Lars",
              "",
              Convention::kNamed,
              {"X", "Y", "D", "DIAG", "t", "limit_line", "lamuta"},
              py::none(),
              nullptr,
              lars,
              1});
}

}  // namespace kelvane::module
