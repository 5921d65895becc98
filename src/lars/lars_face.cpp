// min_pos(X) and Lars(X, Y, D, DIAG, t, limit_line, lamuta): arguments are checked in the order
// the array arithmetic meets them and fail the way it would, the numbers are computed by the
// engines, and the results are the array library's own objects.
#include "module/face.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/engines.hpp"
#include "lars/lars.hpp"
#include "lars/min_pos.hpp"

namespace kelvane::lars {

namespace {

using Api = compat::NpyApi;

// Lines reported in traceback entries, one per statement of each routine.
enum class MinPosLine {
  kMax = 2,        // M = np.max(X)
  kOverwrite = 3,  // X[X <= 0] = M
  kMin = 4,        // m = np.min(X)
  kWhere = 5,      // where = np.where(X == m)
  kRows = 6,       // min_i = where[0]
  kCols = 7,       // min_j = where[1]
  kZero = 8,       // if m < 0: m = 0
};
enum class LarsLine {
  kShape = 2,           // n, m = X.shape
  kZeros = 3,           // beta = np.zeros((1, m))
  kResidual = 9,        // ero = Y - beta[-1, :]
  kCorrelations = 10,   // c = ((D . DIAG) . D') . ero
  kStatistic = 12,      // mse.append(ero' D DIAG D' ero)
  kStopTest = 13,       // if mse[k] < limit_line
  kFirstIndex = 15,     // addTndex = np.where(abs(c) == C)[0][0]
  kSelect = 20,         // X[:, A]
  kPseudoInverse = 22,  // np.linalg.pinv(G_A)
  kMinPos = 40,         // gamma, min_i, min_j = min_pos(gamma_Test)
  kNextIndex = 41,      // addTndex = A_c[np.min(min_i)]
};

// Tables this large are searched with the interpreter lock released.
constexpr py::ssize_t kReleaseAbove = 1 << 16;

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
  const Table<T> table{a->data, a->dimensions[0], a->dimensions[1], a->strides[0], a->strides[1]};
  Positions at;
  T found;
  {
    Unlocked unlocked(table.rows * table.cols > kReleaseAbove);
    found = min_pos(table, at);
  }
  const py::object m =
      steal(is_negative(found) ? PyLong_FromLong(0)
                               : Api::get().PyArray_Scalar_(&found, a->descr, nullptr));
  const py::object rows = steal(index_array(at.rows));
  const py::object cols = steal(index_array(at.cols));
  return steal(PyTuple_Pack(3, m.ptr(), rows.ptr(), cols.ptr()));
}

// The engine's element type for each one read in place.
template <typename T>
struct Stored {
  using type = T;
};
template <>
struct Stored<bool> {
  using type = Bool;
};
template <>
struct Stored<Float16> {
  using type = Half;
};

// Element types searched in place; anything else takes the general route.
using Search = py::object (*)(PyObject*);

Search search_for(const py::dtype& dt) {
  return with_dtype(dt, Search{nullptr},
                    [](auto v) -> Search { return search<typename Stored<decltype(v)>::type>; });
}

// The routine step by step through the array library, for everything the engine does not read
// in place: other element types, other dimensions, array subclasses and non-arrays. It fails
// exactly where and how those steps fail.
py::object general_min_pos(Call& call, py::handle x) {
  py::object np = call.global("np");
  py::int_ zero(0);
  call.at(MinPosLine::kMax);
  py::object big = np.attr("max")(x);
  call.at(MinPosLine::kOverwrite);
  py::object mask = steal(PyObject_RichCompare(x.ptr(), zero.ptr(), Py_LE));
  if (PyObject_SetItem(x.ptr(), mask.ptr(), big.ptr()) < 0) throw py::error_already_set();
  call.at(MinPosLine::kMin);
  py::object small = np.attr("min")(x);
  call.at(MinPosLine::kWhere);
  py::object equal = steal(PyObject_RichCompare(x.ptr(), small.ptr(), Py_EQ));
  py::object where = np.attr("where")(equal);
  call.at(MinPosLine::kRows);
  py::object rows = steal(PyObject_GetItem(where.ptr(), py::int_(0).ptr()));
  call.at(MinPosLine::kCols);
  py::object cols = steal(PyObject_GetItem(where.ptr(), py::int_(1).ptr()));
  call.at(MinPosLine::kZero);
  py::object below = steal(PyObject_RichCompare(small.ptr(), zero.ptr(), Py_LT));
  const int negative = PyObject_IsTrue(below.ptr());
  if (negative < 0) throw py::error_already_set();
  if (negative) small = zero;
  return steal(PyTuple_Pack(3, small.ptr(), rows.ptr(), cols.ptr()));
}

py::object min_pos_impl(Call& call) {
  PyObject* x = call.arg(0).ptr();
  Api& api = Api::get();
  if (Py_TYPE(x) == api.PyArray_Type_) {
    const auto* a = py::detail::array_proxy(x);
    if (a->nd == 2) {
      const auto dt = py::reinterpret_borrow<py::dtype>(a->descr);
      if (Search run = search_for(dt)) {
        call.at(MinPosLine::kMax);
        if (a->dimensions[0] == 0 || a->dimensions[1] == 0) throw EmptyTable();
        call.at(MinPosLine::kOverwrite);
        if ((a->flags & Api::NPY_ARRAY_WRITEABLE_) == 0) {
          raise(PyExc_ValueError, "assignment destination is read-only");
        }
        return run(x);
      }
    }
  }
  return general_min_pos(call, call.arg(0));
}

py::array as_array(py::handle np, py::handle value) {
  if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
  return np.attr("asarray")(value);
}

py::array real_array(py::handle np, py::handle value, const char* what) {
  py::array a = as_array(np, value);
  require_real(a, what);
  return a;
}

py::array matrix(py::handle np, py::handle value, const char* what) {
  py::array a = real_array(np, value, what);
  if (a.ndim() != 2) raise(PyExc_ValueError, two_dimensional_message(what, shape_of(a)));
  return a;
}

[[noreturn]] void not_aligned(const Shape& a, size_t a_axis, const Shape& b, size_t b_axis) {
  raise(PyExc_ValueError, not_aligned_message(a, a_axis, b, b_axis));
}

// iter(value) for an unpacking assignment, with the interpreter's message for a non-iterable.
py::object unpacking_iterator(py::handle value) {
  PyObject* iter = PyObject_GetIter(value.ptr());
  if (iter == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_format(PyExc_TypeError, KELVANE_UNPACK_NON_ITERABLE, Py_TYPE(value.ptr())->tp_name);
  }
  return steal(iter);
}

// n, m = X.shape, with the module's own messages for a shape of the wrong length.
std::pair<py::object, py::object> unpack_shape(py::handle x) {
  py::object shape = steal(PyObject_GetAttrString(x.ptr(), "shape"));
  unpacking_iterator(shape);
  py::object items = steal(PySequence_Fast(shape.ptr(), "shape"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  if (count < 2) {
    raise_format(PyExc_ValueError, "need more than %zd value%s to unpack", count,
                 count == 1 ? "" : "s");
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
void operands(Operation op, unsigned raised, std::vector<double>& a, std::vector<double>& b) {
  constexpr double inf = std::numeric_limits<double>::infinity(), big = 1e308;
  const bool adds = op == Operation::kAdd || op == Operation::kScalarAdd;
  if (raised & kDivideByZero) a.push_back(1.0), b.push_back(0.0);
  if (raised & kOverflow) {
    a.push_back(big);
    b.push_back(op == Operation::kDivide ? 1e-308 : adds ? big : -big);
    if (op == Operation::kMultiply || op == Operation::kDot) b.back() = 10.0;
  }
  if (raised & kInvalid) {
    switch (op) {
      case Operation::kMultiply:
      case Operation::kDot:
        a.push_back(inf), b.push_back(0.0);
        break;
      case Operation::kDivide:
        a.push_back(0.0), b.push_back(0.0);
        break;
      default:
        a.push_back(inf), b.push_back(adds ? -inf : inf);
    }
  }
}

// Raises the engine's floating-point exceptions in the array library's own operation, so that
// numpy.errstate and the warning filters decide what they become, with the library's messages.
void replay(py::handle np, Operation op, unsigned raised) {
  std::vector<double> a, b;
  operands(op, raised, a, b);
  if (op == Operation::kScalarSubtract || op == Operation::kScalarAdd) {
    const py::object x = float64_scalar(a.front()), y = float64_scalar(b.front());
    steal(op == Operation::kScalarAdd ? PyNumber_Add(x.ptr(), y.ptr())
                                      : PyNumber_Subtract(x.ptr(), y.ptr()));
    return;
  }
  const py::array_t<double> left(static_cast<py::ssize_t>(a.size()), a.data());
  if (op == Operation::kSqrt) {
    np.attr("sqrt")(py::array_t<double>(1, std::vector<double>{-1.0}.data()));
    return;
  }
  const py::array_t<double> right(static_cast<py::ssize_t>(b.size()), b.data());
  const char* name = op == Operation::kSubtract   ? "subtract"
                     : op == Operation::kAdd      ? "add"
                     : op == Operation::kMultiply ? "multiply"
                     : op == Operation::kDivide   ? "divide"
                                                  : "dot";
  np.attr(name)(left, right);
}

// gamma, min_i, min_j = the result, with the interpreter's unpacking messages.
std::pair<py::object, py::object> unpack_search(py::handle found) {
  const py::object items = unpacking_iterator(found);
  py::object values[3];
  for (int got = 0; got <= 3; ++got) {
    PyObject* next = PyIter_Next(items.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (got == 3) break;
      raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", got);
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
class Reporter final : public Observer {
 public:
  explicit Reporter(Call& call) : call_(call) {}

  // The scope in which the engine runs with the interpreter lock released, if it does.
  Unlocked* unlocked = nullptr;

  void raised(Operation op, unsigned raised) override { pending_.emplace_back(op, raised); }

  Step step_length(std::vector<double>& table, std::ptrdiff_t rows) override {
    {
      Relocked held(unlocked);
      flush();
      call_.at(LarsLine::kMinPos);
      const py::object search = call_.global("min_pos");
      if (search.ptr() != own_min_pos) return python_step(search, table, rows);
    }
    return Observer::step_length(table, rows);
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
  Step python_step(py::handle search, const std::vector<double>& table, std::ptrdiff_t rows) {
    py::array_t<double> gamma_test({static_cast<py::ssize_t>(rows), py::ssize_t{2}});
    std::copy(table.begin(), table.begin() + 2 * rows, gamma_test.mutable_data());
    const auto [gamma, min_i] = unpack_search(search(gamma_test));
    call_.at(LarsLine::kNextIndex);
    const py::object smallest = call_.global("np").attr("min")(min_i);
    py::list positions(rows);
    for (std::ptrdiff_t j = 0; j < rows; ++j) {
      PyList_SET_ITEM(positions.ptr(), j, steal(PyLong_FromSsize_t(j)).release().ptr());
    }
    const py::object row = steal(PyObject_GetItem(positions.ptr(), smallest.ptr()));
    Step step;
    step.row = PyLong_AsSsize_t(row.ptr());
    if (step.row == -1 && PyErr_Occurred()) throw py::error_already_set();
    step.gamma = PyFloat_AsDouble(gamma.ptr());
    if (step.gamma == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return step;
  }

  Call& call_;
  std::vector<std::pair<Operation, unsigned>> pending_;
};

// Paths costlier than this (in multiply-adds, roughly) run with the interpreter lock released;
// below it the lock hand-over at every step's lookup of min_pos costs more than it frees.
constexpr double kReleaseWork = 1 << 22;

// n, m = X.shape and beta = np.zeros((1, m)): the number of variables.
py::ssize_t variables(Call& call, py::handle x_arg) {
  call.at(LarsLine::kShape);
  const auto [n_obj, m_obj] = unpack_shape(x_arg);
  call.at(LarsLine::kZeros);
  const Py_ssize_t m = PyNumber_AsSsize_t(m_obj.ptr(), PyExc_OverflowError);
  if (m == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (m < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  return m;
}

// ero = Y - beta[-1, :]: Y's values and the residual's shape as the subtraction broadcasts it.
struct Residual {
  py::array y;
  Shape shape;
  py::ssize_t size = 1;
  std::vector<double> values;  // m of them; empty for any other count of Y, which fails later
};

Residual read_residual(Call& call, py::handle np, py::handle y_arg, py::ssize_t m) {
  call.at(LarsLine::kResidual);
  Residual out;
  out.y = real_array(np, y_arg, "Y");
  out.shape = shape_of(out.y);
  if (out.shape.empty()) {
    out.shape.push_back(m);
  } else if (out.shape.back() != 1 && out.shape.back() != m) {
    raise(PyExc_ValueError, not_broadcast_message(out.shape, {m}));
  } else {
    out.shape.back() = m;
  }
  for (py::ssize_t dim : out.shape) out.size *= dim;
  if (out.y.size() == 1 || out.y.size() == m) {
    out.values = owned_doubles(out.y);
    if (out.values.size() == 1) out.values.assign(static_cast<size_t>(m), out.values.front());
  }
  return out;
}

// c = ((D DIAG) D') ero: D and DIAG owned with their shapes, and the products' alignment.
struct Metric {
  Shape d_shape, diag_shape;
  std::vector<double> d, diag;
};

Metric read_metric(Call& call, py::handle np, py::handle d_arg, py::handle diag_arg,
                   const Residual& ero) {
  call.at(LarsLine::kCorrelations);
  Metric out;
  const py::array d = matrix(np, d_arg, "D");
  const py::array diag = matrix(np, diag_arg, "DIAG");
  out.d_shape = shape_of(d);
  out.diag_shape = shape_of(diag);
  out.d = owned_doubles(d);
  out.diag = owned_doubles(diag);
  const Shape& d_shape = out.d_shape;
  if (d_shape[1] != out.diag_shape[0]) not_aligned(d_shape, 1, out.diag_shape, 0);
  steal(PyObject_GetAttrString(d_arg.ptr(), "T"));
  const Shape d_diag = {d_shape[0], out.diag_shape[1]};
  const Shape d_t = {d_shape[1], d_shape[0]};
  if (d_diag[1] != d_t[0]) not_aligned(d_diag, 1, d_t, 0);
  const Shape metric = {d_shape[0], d_shape[0]};
  const size_t contracted = ero.shape.size() == 1 ? 0 : ero.shape.size() - 2;
  if (metric[1] != ero.shape[contracted]) not_aligned(metric, 1, ero.shape, contracted);
  // C = max(abs(c)) over no correlations (a residual with an empty axis).
  if (ero.size == 0) throw EmptyTable();
  return out;
}

// The statistic ((ero' D) DIAG) D' ero: for a residual of more than one dimension ero' reverses
// its axes, and the product with D meets the first of them.
void check_statistic(Call& call, const Residual& ero, const Metric& metric) {
  call.at(LarsLine::kStatistic);
  const size_t nd = ero.shape.size();
  if (nd > 2 && ero.size > 1 && ero.shape[0] != metric.d_shape[0]) {
    const Shape reversed(ero.shape.rbegin(), ero.shape.rend());
    not_aligned(reversed, nd - 1, metric.d_shape, 0);
  }
}

// mse[k] < limit_line, and the residual's shape the comparison's truth value allows.
double read_limit(Call& call, py::handle np, py::handle limit_arg, const Residual& ero,
                  py::ssize_t m) {
  call.at(LarsLine::kStopTest);
  const double limit = limit_of(np, limit_arg);
  if (ero.shape.size() > 1 && ero.size > 1) {
    if (ero.shape.size() == 2 && m > 1) {
      raise(PyExc_ValueError,
            "The truth value of an array with more than one element is ambiguous. Use a.any() "
            "or a.all()");
    }
    raise(PyExc_ValueError, "Y must be a one-dimensional array of " + std::to_string(m) +
                                " values, not one of shape " + shape_text(shape_of(ero.y)));
  }
  return limit;
}

// X[:, A] and X.T from here on: X owned, n x m.
struct Regressors {
  py::ssize_t n = 0;
  std::vector<double> values;
};

Regressors read_regressors(Call& call, py::handle np, py::handle x_arg, py::ssize_t m) {
  call.at(LarsLine::kSelect);
  const py::array x = real_array(np, x_arg, "X");
  if (x.ndim() != 2 || x.shape(1) != m) {
    raise(PyExc_TypeError, "X must be a two-dimensional numeric array");
  }
  return {x.shape(0), owned_doubles(x)};
}

// Runs the engine, without the interpreter lock for long paths, and reports its failures at the
// statements that would raise them.
Path run_path(Call& call, py::handle np, const Problem& problem) {
  Reporter reporter(call);
  Path path;
  try {
    const double m = static_cast<double>(problem.m), d_cols = static_cast<double>(problem.d_cols);
    Unlocked unlocked(m * (m * static_cast<double>(problem.n + problem.m) + d_cols * d_cols) >
                      kReleaseWork);
    reporter.unlocked = &unlocked;
    path = engine::lars(problem, reporter);
  } catch (const EmptyTable& e) {
    reporter.flush();
    call.at(LarsLine::kMinPos);
    call.raised_in("min_pos", MinPosLine::kMax);
    raise(PyExc_ValueError, e.what());
  } catch (const NotConverged& e) {
    reporter.flush();
    call.at(LarsLine::kPseudoInverse);
    raise(np.attr("linalg").attr("LinAlgError").ptr(), e.what());
  } catch (const std::out_of_range&) {
    reporter.flush();
    call.at(LarsLine::kFirstIndex);
    throw;
  } catch (const std::invalid_argument&) {
    reporter.flush();
    call.at(LarsLine::kNextIndex);
    throw;
  }
  reporter.flush();
  return path;
}

// (beta, mse): the coefficients as a float64 array, the statistics as float64 scalars.
py::object path_result(const Path& path, py::ssize_t m) {
  py::array_t<double> beta({path.rows(), m});
  std::memcpy(beta.mutable_data(), path.beta.data(), path.beta.size() * sizeof(double));
  py::list mse(path.mse.size());
  for (size_t i = 0; i < path.mse.size(); ++i) {
    PyList_SET_ITEM(mse.ptr(), static_cast<Py_ssize_t>(i),
                    float64_scalar(path.mse[i]).release().ptr());
  }
  return py::make_tuple(std::move(beta), std::move(mse));
}

py::object lars_impl(Call& call) {
  const py::ssize_t m = variables(call, call.arg(0));
  if (m == 0) {
    return py::make_tuple(py::array_t<double>(std::vector<py::ssize_t>{1, 0}), py::list());
  }
  const py::object np = call.global("np");
  const Residual ero = read_residual(call, np, call.arg(1), m);
  const Metric metric = read_metric(call, np, call.arg(2), call.arg(3), ero);
  check_statistic(call, ero, metric);
  const double limit = read_limit(call, np, call.arg(5), ero, m);
  const Regressors x = read_regressors(call, np, call.arg(0), m);

  // The checks above leave D with m rows, DIAG d x d for the d columns of D, and Y with m values.
  Problem problem;
  problem.x = x.values.data();
  problem.n = x.n;
  problem.m = m;
  problem.y = ero.values.data();
  problem.d = metric.d.data();
  problem.d_cols = metric.d_shape[1];
  problem.diag = metric.diag.data();
  problem.limit = limit;
  return path_result(run_path(call, np, problem), m);
}

}  // namespace

void add_min_pos(Namespace& ns) {
  own_min_pos = ns.define(FunctionDef::one_argument("min_pos", "X", min_pos_impl)).release().ptr();
}

void add_lars(Namespace& ns) {
  ns.define(
      FunctionDef::named("Lars", {"X", "Y", "D", "DIAG", "t", "limit_line", "lamuta"}, lars_impl));
}

}  // namespace kelvane::lars
