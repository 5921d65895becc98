// main: one monitoring request, every step reached through the module namespace at call time.
#include "module/face.hpp"

namespace kelvane::module {

namespace {

// Lines reported in traceback entries, one per statement of the request.
enum class Line {
  kModelId = 2,             // info["Model_id"]
  kVersion = 3,             // info["version"], "v-test" when absent
  kCurrentOrVersioned = 5,  // the default version or another
  kCurrentRecord = 6,       // get_model_by_ID
  kVersionedRecord = 8,     // get_model_by_id_and_version
  kTestData = 9,            // info["Test_Data"]
  kPoints = 10,             // ["points"]
  kTime = 11,               // ["time"]
  kInterval = 12,           // ["interval"]
  kModelInfo = 13,          // res["para"]["Model_info"]
  kHistory = 14,            // get_history_value
  kEvaluation = 15,         // pca
  kStartIndex = 16,         // time.index(",")
  kStartTime = 17,          // result["time"] = time[:index]
};

py::object item(py::handle mapping, const char* key) {
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

// mapping[key], or an empty object where the lookup raises KeyError. The error is tested as it
// stands: pybind11 would first make its exception object, which can itself run out of memory.
py::object item_if_any(py::handle mapping, const char* key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (value != nullptr) return steal(value);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// A record that names its variables (as the training tool writes it) must be asked for them in
// that order: a shuffled, shortened or padded point list would be evaluated against another
// variable's mean and loadings without a sign. Records without a list of texts are not checked.
void check_points(py::handle model, py::handle points) {
  // Only a record the JSON decoder could have made is checked; any other model object (a host's
  // own, or a stand-in's) reaches pca untouched.
  if (!PyDict_Check(model.ptr())) return;
  const py::object tags = item_if_any(model, "tags");
  if (!tags) return;
  if (!PyList_Check(tags.ptr()) || !PyUnicode_Check(points.ptr())) return;
  // Split and compare run no Python code, so the list cannot change between the two passes.
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(tags.ptr()); ++j) {
    if (!PyUnicode_Check(PyList_GET_ITEM(tags.ptr(), j))) return;
  }
  py::object fields = steal(PyUnicode_Split(points.ptr(), py::str(",").ptr(), -1));
  Py_ssize_t count = PyList_GET_SIZE(fields.ptr());
  Py_ssize_t expected = PyList_GET_SIZE(tags.ptr());
  for (Py_ssize_t j = 0; j < count && j < expected; ++j) {
    // Owned: the repr of a text subclass in the message is Python code that may edit the list.
    auto point = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(fields.ptr(), j));
    auto tag = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(tags.ptr(), j));
    int same = PyUnicode_Compare(point.ptr(), tag.ptr());
    if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (same != 0) {
      raise_format(PyExc_ValueError,
                   "points differ from the model's tags at position %zd: request has %R, model "
                   "has %R",
                   j, point.ptr(), tag.ptr());
    }
  }
  if (count != expected) {
    raise_format(PyExc_ValueError,
                 "points differ from the model's tags at position %zd: request has %zd points, "
                 "model has %zd tags",
                 count < expected ? count : expected, count, expected);
  }
}

py::object main_impl(Call& call) {
  py::handle info = call.arg(0);
  call.at(Line::kModelId);
  py::object model_id = item(info, "Model_id");
  call.at(Line::kVersion);
  py::object version = item_if_any(info, "version");
  if (!version) version = py::str("v-test");
  call.at(Line::kCurrentOrVersioned);
  py::object res;
  int is_default = PyObject_RichCompareBool(version.ptr(), py::str("v-test").ptr(), Py_EQ);
  if (is_default < 0) throw py::error_already_set();
  if (is_default) {
    call.at(Line::kCurrentRecord);
    res = call.global("get_model_by_ID")(model_id);
  } else {
    call.at(Line::kVersionedRecord);
    res = call.global("get_model_by_id_and_version")(model_id, version);
  }
  call.at(Line::kTestData);
  py::object test_data = item(info, "Test_Data");
  call.at(Line::kPoints);
  py::object points = item(test_data, "points");
  call.at(Line::kTime);
  py::object time1 = item(test_data, "time");
  call.at(Line::kInterval);
  py::object interval = item(test_data, "interval");
  call.at(Line::kModelInfo);
  py::object model = item(item(res, "para"), "Model_info");
  call.at(Line::kHistory);
  check_points(model, points);
  py::object data = call.global("get_history_value")(points, time1, interval);
  call.at(Line::kEvaluation);
  py::object result = call.global("pca")(model, data);
  call.at(Line::kStartIndex);
  py::object index = time1.attr(name("index"))(",");
  call.at(Line::kStartTime);
  py::object start = time1[steal(PySlice_New(nullptr, index.ptr(), nullptr))];
  result[py::str("time")] = start;
  return result;
}

}  // namespace

void add_main(Namespace& ns) { ns.define(FunctionDef::one_argument("main", "info", main_impl)); }

}  // namespace kelvane::module
