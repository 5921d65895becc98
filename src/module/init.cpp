// Module entry: version check, the namespace in its documented order, lazy unused packages.
#include "module/face.hpp"

#include <cstdio>
#include <string>

#include "engine/engines.hpp"
#include "module/errors.hpp"
#include "module/faces.hpp"

namespace kelvane::module {
namespace {

constexpr const char* kDoc =
    "\n"
    "Created on Sun Feb 28 10:04:26 2016\n"
    "PCA source code\n"
    "@author: the Kelvane developers\n";

// One entry of the load sequence. Packages nothing in the module uses are only located at load
// (so a missing one still fails the load) and imported on first access of their global.
struct Binding {
  const char* global;
  const char* module;
  const char* attribute;  // nullptr: the module itself
  bool lazy;
};

// clang-format off
constexpr Binding kBindings[] = {
    {"xw", "xlsxwriter", nullptr, true},
    {"np", "numpy", nullptr, false},
    {"pd", "pandas", nullptr, true},
    {"plt", "matplotlib.pyplot", nullptr, true},
    {"norm", "scipy.stats", "norm", true},
    {"chi2", "scipy.stats", "chi2", true},
    {"json", "json", nullptr, false},
    {"sys", "sys", nullptr, false},
    {"pymssql", "pymssql", nullptr, false},
    {"requests", "requests", nullptr, false},
    {"datetime", "datetime", nullptr, false},
    {"f", "scipy.stats", "f", true},
    {"jenkspy", "jenkspy", nullptr, true},
    {"xlrd", "xlrd", nullptr, true},
    {"time", "time", nullptr, false},
    {"config", "config", nullptr, false},
};
// clang-format on

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "Kelvane", kDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;  // borrowed from sys.modules' owner: lives for the process

void version_check() {
  char built[16], running[16];
  std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  py::object info = py::module_::import("sys").attr("version_info");
  int major = info[py::int_(0)].cast<int>(), minor = info[py::int_(1)].cast<int>();
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
  std::snprintf(running, sizeof running, "%d.%d", major, minor);
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "compiletime version %s of module '%.100s' does not match runtime "
                       "version %s",
                       built, "Kelvane", running) < 0)
    throw py::error_already_set();
}

[[noreturn]] void module_not_found(const std::string& name) {
  py::str message("No module named '" + name + "'");
  py::str pyname(name);
  PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.ptr(), pyname.ptr(), nullptr);
  throw py::error_already_set();
}

// Locates a module through the import system's finders without importing (or executing) it.
// A name blocked with a None entry in sys.modules fails as `import` fails for it.
void locate(const std::string& dotted) {
  py::module_ util = py::module_::import("importlib.util");
  py::module_ machinery = py::module_::import("importlib.machinery");
  py::dict sys_modules = py::module_::import("sys").attr("modules");
  auto loaded = [&](const std::string& name) -> py::object {
    PyObject* entry = PyDict_GetItemWithError(sys_modules.ptr(), py::str(name).ptr());
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry == Py_None) py::module_::import(name.c_str());  // raises the interpreter's error
    return py::reinterpret_borrow<py::object>(entry);
  };
  py::object found;  // what find_spec gave for the previous prefix
  for (size_t pos = 0; pos < dotted.size();) {
    size_t next = dotted.find('.', pos == 0 ? 0 : pos + 1);
    std::string full = dotted.substr(0, next);
    py::object module = loaded(full);
    if (module) {
      if (full == dotted) return;
      found = module.attr("__spec__");
    } else if (!found || found.is_none()) {
      found = util.attr("find_spec")(full);
      if (found.is_none()) module_not_found(full);
    } else {
      py::object locations = found.attr("submodule_search_locations");
      if (locations.is_none()) module_not_found(full);
      found = machinery.attr("PathFinder").attr("find_spec")(full, py::list(locations));
      if (found.is_none()) module_not_found(full);
    }
    pos = next == std::string::npos ? dotted.size() : next;
  }
}

py::object import_binding(const Binding& b) {
  py::object mod = py::module_::import(b.module);
  if (b.attribute == nullptr) return mod;
  if (!py::hasattr(mod, b.attribute)) {
    py::str name(b.attribute);
    PyErr_Format(PyExc_ImportError, "cannot import name %R", name.ptr());
    throw py::error_already_set();
  }
  return mod.attr(b.attribute);
}

#if KELVANE_MODULE_GETATTR
const Binding* lazy_binding(const std::string& name) {
  for (const Binding& b : kBindings)
    if (b.lazy && name == b.global) return &b;
  return nullptr;
}

PyObject* module_getattr(PyObject*, PyObject* name) {
  try {
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    // A name whose text could not be made for want of memory is not a missing attribute.
    if (s == nullptr && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError))
      return nullptr;
    const Binding* b = s ? lazy_binding(s) : nullptr;
    if (b == nullptr) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "module 'Kelvane' has no attribute '%U'", name);
      return nullptr;
    }
    py::object value = import_binding(*b);
    if (PyDict_SetItemString(PyModule_GetDict(the_module), b->global, value.ptr()) < 0)
      return nullptr;
    return value.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* module_dir(PyObject*, PyObject*) {
  try {
    py::list names(py::reinterpret_borrow<py::dict>(PyModule_GetDict(the_module)).attr("keys")());
    for (const Binding& b : kBindings)
      if (b.lazy && !names.contains(py::str(b.global))) names.append(b.global);
    names.attr("sort")();
    return names.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef getattr_def = {
    "__getattr__", module_getattr, METH_O,
    "Binds, on first access, a package the module imports but does not itself use."};
PyMethodDef dir_def = {"__dir__", module_dir, METH_NOARGS,
                       "Lists the globals, including those bound on first access."};
#endif

using Registration = void (*)(Namespace&);

#define KELVANE_REGISTRATION_ENTRY(subsystem, add) &subsystem::add,
constexpr Registration kRegistrations[] = {KELVANE_REGISTRATIONS(KELVANE_REGISTRATION_ENTRY)};
#undef KELVANE_REGISTRATION_ENTRY

// Every public global in namespace order, the lazy ones at their place in the load sequence:
// a star import binds what it would from a module that imported everything eagerly.
py::list public_names(const Namespace& ns) {
  py::list names;
  for (const Binding& b : kBindings)
    if (!names.contains(py::str(b.global))) names.append(b.global);
  for (const std::string& key : ns.published())
    if (!names.contains(py::str(key))) names.append(key);
  return names;
}

// The engine build for this processor; a module that cannot compute fails to import.
void load_engine() {
  try {
    engine::load();
  } catch (const std::exception& e) {
    raise(PyExc_ImportError, e.what());
  }
}

PyObject* init() {
  version_check();
  compat::prepare_pybind11();
  load_engine();
  py::object module = py::reinterpret_steal<py::object>(PyModule_Create(&module_def));
  if (!module) throw py::error_already_set();
  the_module = module.ptr();
  py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));

  for (const Binding& b : kBindings) {
    if (b.lazy && KELVANE_MODULE_GETATTR) {
      locate(b.module);
    } else {
      ns[b.global] = import_binding(b);
    }
  }
#if KELVANE_MODULE_GETATTR
  ns["__getattr__"] =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(&getattr_def, module.ptr(), nullptr));
  ns["__dir__"] =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(&dir_def, module.ptr(), nullptr));
#endif
  Namespace registered(ns);
  for (Registration add : kRegistrations) add(registered);
  ns["__all__"] = public_names(registered);
  // Which build computes, for the tests and for a user reporting a difference between machines.
  ns["_engine"] = engine::loaded_name();
  return module.release().ptr();
}

}  // namespace
}  // namespace kelvane::module

extern "C" PYBIND11_EXPORT PyObject* PyInit_Kelvane() {
  try {
    PyObject* m = kelvane::module::init();
    if (m != nullptr) return m;
  } catch (...) {
    kelvane::module::set_error_from_current_exception();
  }
  kelvane::module::the_module = nullptr;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init Kelvane");
  kelvane::module::add_traceback("init Kelvane", 1);
  return nullptr;
}
