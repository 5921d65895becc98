// main: one monitoring request, every step reached through the module namespace at call time.
#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {

py::object item(py::handle mapping, const char* key) {
  // A missing key surfaces here as a Python KeyError, which the version lookup below relies on.
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

py::object main_impl(Call& call) {
  py::handle info = call.arg(0);
  call.at(2);
  py::object model_id = item(info, "Model_id");
  call.at(3);
  py::object version;
  try {
    version = item(info, "version");
  } catch (py::error_already_set& e) {
    // Only an absent key selects the default; a version that is present but None goes on to the
    // versioned lookup.
    if (!e.matches(PyExc_KeyError)) throw;
    version = py::str("v-test");
  }
  call.at(5);
  py::object res;
  int is_default = PyObject_RichCompareBool(version.ptr(), py::str("v-test").ptr(), Py_EQ);
  // The comparison can run Python code and fail with -1, which would count as true in the branch
  // below.
  if (is_default < 0) throw py::error_already_set();
  if (is_default) {
    call.at(6);
    res = call.global("get_model_by_ID")(model_id);
  } else {
    call.at(8);
    res = call.global("get_model_by_id_and_version")(model_id, version);
  }
  call.at(9);
  py::object test_data = item(info, "Test_Data");
  call.at(10);
  py::object points = item(test_data, "points");
  call.at(11);
  py::object time1 = item(test_data, "time");
  call.at(12);
  py::object interval = item(test_data, "interval");
  call.at(13);
  py::object model = item(item(res, "para"), "Model_info");
  call.at(14);
  py::object data = call.global("get_history_value")(points, time1, interval);
  call.at(15);
  py::object result = call.global("pca")(model, data);
  call.at(16);
  // For a str without a comma this raises ValueError, by which time the history has been fetched
  // and evaluated.
  py::object index = time1.attr(name("index"))(",");
  call.at(17);
  PyObject* before = PySlice_New(nullptr, index.ptr(), nullptr);
  if (before == nullptr) throw py::error_already_set();
  // Takes over the new slice reference; a time of "t1,t2" gives index 2 and so "t1".
  py::object start = time1[py::reinterpret_steal<py::object>(before)];
  // Set on the very object pca returned, replacing any "time" entry a dict already holds.
  result[py::str("time")] = start;
  return result;
}

}  // namespace

void add_main(py::dict ns) {
  define(ns, {"main", "", Convention::kOneArgument, {"info"}, py::none(), nullptr, main_impl, 1});
}

}  // namespace kelvane::module
