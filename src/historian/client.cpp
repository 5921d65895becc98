// get_history_value: one GET per point and window, strictly in turn; the replies' element 1
// gathered natively and assembled into the sample matrix with numpy's own element-type rule.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "historian/reply.hpp"
#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {

using historian::Value;

constexpr const char* kPath = ":9000/exawebapi/exatime/GetSamplingValueArrayFloat";

// Below this much text the work is too short to be worth handing the interpreter lock over.
constexpr size_t kReleaseBytes = size_t{1} << 16;

class WithoutGil {
 public:
  explicit WithoutGil(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~WithoutGil() {
    if (state_) PyEval_RestoreThread(state_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// One point's values, window after window. Values the engine cannot hold (a bool, a big integer,
// None, ...) are kept as objects, so numpy sees exactly what the decoder produced.
struct Group {
  py::object point;
  std::vector<Value> values;
  std::vector<py::object> others;
};

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object item(py::handle container, Py_ssize_t index) {
  return steal(PyObject_GetItem(container.ptr(), py::int_(index).ptr()));
}

// The interpreter's own json.loads as first found in the json package. Only a call that would
// reach that very function is decoded natively (with identical results); a substituted json
// module or loads function is always called.
PyObject* interpreter_loads() {
  static PyObject* loads = nullptr;
  if (loads != nullptr) return loads;
  PyObject* json = PyImport_ImportModule("json");
  PyObject* f = json ? PyObject_GetAttrString(json, "loads") : nullptr;
  Py_XDECREF(json);
  bool genuine = false;
  if (f != nullptr && PyFunction_Check(f)) {
    PyObject* module = PyObject_GetAttrString(f, "__module__");
    PyObject* qualname = PyObject_GetAttrString(f, "__qualname__");
    genuine = module && qualname && PyUnicode_Check(module) && PyUnicode_Check(qualname) &&
              PyUnicode_CompareWithASCIIString(module, "json") == 0 &&
              PyUnicode_CompareWithASCIIString(qualname, "loads") == 0;
    Py_XDECREF(module);
    Py_XDECREF(qualname);
  }
  PyErr_Clear();
  if (genuine) {
    loads = f;  // kept for the life of the process, like the module itself
  } else {
    Py_XDECREF(f);
  }
  return loads;
}

void add_object(Group& group, py::object value) {
  Value v;
  if (PyFloat_CheckExact(value.ptr())) {
    v.real = PyFloat_AS_DOUBLE(value.ptr());
  } else if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      v.kind = Value::kInteger;
      v.integer = n;
    } else {
      v.kind = Value::kOther;
    }
  } else {
    v.kind = Value::kOther;
  }
  if (v.kind == Value::kOther) {
    v.integer = static_cast<std::int64_t>(group.others.size());
    group.others.push_back(std::move(value));
  }
  group.values.push_back(v);
}

// Element 1 of every row of a decoded reply, with the interpreter's own errors for rows that
// have no element 1.
void add_rows(Group& group, py::handle value) {
  if (PyList_CheckExact(value.ptr())) {
    // A row's own __getitem__ may run code that changes the list, so its size is read anew.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
      py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
      if (PyList_CheckExact(row.ptr())) {
        if (PyList_GET_SIZE(row.ptr()) < 2) throw py::index_error("list index out of range");
        add_object(group, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row.ptr(), 1)));
      } else {
        add_object(group, item(row, 1));
      }
    }
    return;
  }
  for (py::handle row : value) add_object(group, item(row, 1));
}

// getattr(obj, name, fallback): only an attribute error means "absent".
py::object attribute_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

py::object call_loads(py::handle loads, py::handle content) {
  return steal(PyObject_CallOneArg(loads.ptr(), content.ptr()));
}

// Repairs, decodes and gathers one reply into `group`.
void take_reply(Call& call, Group& group, py::handle text, py::handle window) {
  py::object content;
  std::string repaired;
  std::string_view utf8;
  bool changed = false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size)
                                                       : nullptr;
  if (data != nullptr) {
    utf8 = std::string_view(data, static_cast<size_t>(size));
    {
      WithoutGil unlocked(utf8.size() >= kReleaseBytes);
      changed = historian::repair(utf8, repaired);
    }
    if (changed) utf8 = repaired;
  } else {
    // Not a plain str (or one that has no UTF-8 form): the text's own replace applies.
    PyErr_Clear();
    content = py::reinterpret_borrow<py::object>(text)
                  .attr("replace")("\"[", "[")
                  .attr("replace")("]\"", "]");
  }

  call.at(12);
  py::object loads = call.global("json").attr("loads");
  if (data != nullptr && loads.ptr() == interpreter_loads()) {
    bool decoded;
    {
      WithoutGil unlocked(utf8.size() >= kReleaseBytes);
      decoded = historian::decode_rows(utf8, group.values);
    }
    if (decoded) return;
  }
  if (!content) {
    content = changed ? steal(PyUnicode_FromStringAndSize(utf8.data(),
                                                          static_cast<Py_ssize_t>(utf8.size())))
                      : py::reinterpret_borrow<py::object>(text);
  }
  py::object value = call_loads(loads, content);

  call.at(13);
  if (!PyList_Check(value.ptr())) {
    call.global("print")("aaa");
    call.at(14);
    PyErr_Format(PyExc_ValueError,
                 "historian reply for point %R, window %R is not a JSON array but %.200s",
                 group.point.ptr(), window.ptr(), Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  call.at(15);
  add_rows(group, value);
}

py::object to_object(const Group& group, const Value& v) {
  switch (v.kind) {
    case Value::kReal:
      return steal(PyFloat_FromDouble(v.real));
    case Value::kInteger:
      return steal(PyLong_FromLongLong(v.integer));
    default:
      return group.others[static_cast<size_t>(v.integer)];
  }
}

// numpy makes float64 of Python floats mixed with integers, and of no values at all; the
// buffer is then filled natively. Anything else (all integers, other objects) goes through
// numpy.array so its own inference decides.
bool all_real(const std::vector<Group>& groups) {
  bool any_real = false, any_value = false;
  for (const Group& g : groups) {
    for (const Value& v : g.values) {
      if (v.kind == Value::kOther) return false;
      any_real |= v.kind == Value::kReal;
      any_value = true;
    }
  }
  return any_real || !any_value;
}

bool fill_reals(const std::vector<Group>& groups, py::handle array) {
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) <
      0) {
    PyErr_Clear();
    return false;
  }
  size_t total = 0;
  for (const Group& g : groups) total += g.values.size();
  bool fits = view.itemsize == 8 && view.format != nullptr && std::strcmp(view.format, "d") == 0 &&
              static_cast<size_t>(view.len) == total * sizeof(double);
  if (fits) {
    WithoutGil unlocked(total * sizeof(double) >= kReleaseBytes);
    double* out = static_cast<double*>(view.buf);
    for (const Group& g : groups) {
      historian::to_reals(g.values, out);
      out += g.values.size();
    }
  }
  PyBuffer_Release(&view);
  return fits;
}

py::object assemble(Call& call, const std::vector<Group>& groups) {
  call.at(17);
  const size_t rows = groups.empty() ? 0 : groups.front().values.size();
  for (const Group& g : groups) {
    if (g.values.size() == rows) continue;
    std::string counts;
    for (const Group& h : groups) {
      if (!counts.empty()) counts += ", ";
      counts += py::repr(h.point).cast<std::string>() + ": " + std::to_string(h.values.size());
    }
    throw py::value_error("the points have different numbers of values (" + counts + ")");
  }

  call.at(18);
  py::object np = call.global("np");
  if (!groups.empty() && all_real(groups)) {
    py::object matrix = np.attr("empty")(py::make_tuple(groups.size(), rows));
    if (fill_reals(groups, matrix)) return call.global("np").attr("transpose")(matrix);
  }
  py::list value_array(groups.size());
  for (size_t p = 0; p < groups.size(); ++p) {
    const Group& g = groups[p];
    py::list value_group(g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
      PyList_SET_ITEM(value_group.ptr(), static_cast<Py_ssize_t>(i),
                      to_object(g, g.values[i]).release().ptr());
    }
    PyList_SET_ITEM(value_array.ptr(), static_cast<Py_ssize_t>(p), value_group.release().ptr());
  }
  py::object matrix = np.attr("array")(value_array);
  return call.global("np").attr("transpose")(matrix);
}

py::object get_history_value_impl(Call& call) {
  py::handle points = call.arg(0), time = call.arg(1), interval = call.arg(2);

  call.at(2);
  py::object config = call.global("config");
  py::object host = steal(PyObject_Format(config.attr("_EXA_IP").ptr(), py::str("").ptr()));
  py::object url = py::str("http://") + host + py::str(kPath);
  // Every exchange gets a finite limit to connect and to read: a number of seconds for both, or
  // a (connect, read) pair, exactly as requests takes its timeout.
  call.at(3);
  py::object timeout = attribute_or(config, "_EXA_TIMEOUT", py::make_tuple(10, 60));

  call.at(4);
  py::dict headers;
  headers["Content-Type"] = "application/json;charset=utf-8";
  call.at(5);
  py::object point_array = py::reinterpret_borrow<py::object>(points).attr("split")(",");
  call.at(6);
  py::object time_span = py::reinterpret_borrow<py::object>(time).attr("split")(";");

  std::vector<Group> groups;
  call.at(7);
  for (py::handle point : point_array) {
    groups.push_back({py::reinterpret_borrow<py::object>(point), {}, {}});
    Group& group = groups.back();
    for (py::handle window : time_span) {
      call.at(8);
      py::object fields = py::reinterpret_borrow<py::object>(window).attr("split")(",");
      py::object st = item(fields, 0);
      py::object et = item(fields, 1);
      call.at(9);
      py::dict para;
      para["ItemName"] = point;
      para["StartingTime"] = st;
      para["TerminalTime"] = et;
      para["SamplingPeriod"] = interval;
      call.at(10);
      py::object response = call.global("requests").attr("get")(
          url, py::arg("headers") = headers, py::arg("params") = para,
          py::arg("timeout") = timeout);
      call.at(11);
      response.attr("raise_for_status")();
      py::object text = response.attr("text");
      take_reply(call, group, text, window);
    }
  }
  return assemble(call, groups);
}

}  // namespace

void add_get_history_value(py::dict ns) {
  define(ns, {"get_history_value", "", Convention::kNamed, {"points", "time", "interval"},
              py::none(), nullptr, get_history_value_impl, 1});
}

}  // namespace kelvane::module
