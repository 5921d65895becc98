// Small shims so the module builds on CPython 3.6 and on every CPython from 3.9 on, each with
// the pybind11 releases it has (2.10 is the last for 3.6).
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <structmember.h>

#include <cstring>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
#endif

#if PY_VERSION_HEX < 0x03090000
// Before 3.9 the header fields are plain lvalues behind these macros.
static inline void Py_SET_TYPE(PyObject* o, PyTypeObject* type) { Py_TYPE(o) = type; }
static inline void Py_SET_REFCNT(PyObject* o, Py_ssize_t count) { Py_REFCNT(o) = count; }
static inline void Py_SET_SIZE(void* o, Py_ssize_t size) {
  Py_SIZE(static_cast<PyVarObject*>(o)) = size;
}

static inline PyObject* PyObject_CallNoArgs(PyObject* callable) {
  return PyObject_CallObject(callable, nullptr);
}
static inline PyObject* PyObject_CallOneArg(PyObject* callable, PyObject* arg) {
  return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}
#endif

#if PY_VERSION_HEX < 0x03080000
// Only a hint that lets 3.8+ call a method without binding it first.
#define Py_TPFLAGS_METHOD_DESCRIPTOR 0
#define PyDict_GET_SIZE(d) PyDict_Size(d)
#endif

#if PY_VERSION_HEX < 0x03070000
static inline PyObject* PyImport_GetModule(PyObject* name) {
  PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  Py_XINCREF(module);
  return module;
}
#endif

// The interpreter's internals the result document uses (a float's header written in place, a
// list's fields, references added at once): only in release builds of the CPython versions they
// are known to hold for, 3.6 to 3.13, and never where references are counted, traced or shared
// between threads (debug, trace-refs and free-threaded builds). Elsewhere, and where the build
// turns KELVANE_USE_CPYTHON_INTERNALS off, the document takes the public API.
#ifndef KELVANE_USE_CPYTHON_INTERNALS
#define KELVANE_USE_CPYTHON_INTERNALS 1
#endif
#if KELVANE_USE_CPYTHON_INTERNALS && !defined(PYPY_VERSION) && !defined(Py_LIMITED_API) && \
    !defined(Py_DEBUG) && !defined(Py_REF_DEBUG) && !defined(Py_TRACE_REFS) &&             \
    !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x03060000 && PY_VERSION_HEX < 0x030E0000
#define KELVANE_CPYTHON_INTERNALS 1
#else
#define KELVANE_CPYTHON_INTERNALS 0
#endif

// The interpreter's message for unpacking what is not iterable.
#if PY_VERSION_HEX < 0x03070000
#define KELVANE_UNPACK_NON_ITERABLE "'%.200s' object is not iterable"
#else
#define KELVANE_UNPACK_NON_ITERABLE "cannot unpack non-iterable %.200s object"
#endif

// Module-level __getattr__ and __dir__ arrive in 3.7: on 3.6 every global is bound at load.
#define KELVANE_MODULE_GETATTR (PY_VERSION_HEX >= 0x03070000)

namespace kelvane::compat {

// A type from its PyType_Spec. Before 3.9 PyType_FromSpec ignores the __dictoffset__ and
// __weaklistoffset__ members, so their offsets are set from its member table here.
inline PyObject* type_from_spec(PyType_Spec* type_spec) {
  PyObject* type = PyType_FromSpec(type_spec);
#if PY_VERSION_HEX < 0x03090000
  if (type == nullptr) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  for (PyType_Slot* slot = type_spec->slots; slot->slot != 0; ++slot) {
    if (slot->slot != Py_tp_members) continue;
    for (auto* m = static_cast<PyMemberDef*>(slot->pfunc); m->name != nullptr; ++m) {
      if (std::strcmp(m->name, "__dictoffset__") == 0) t->tp_dictoffset = m->offset;
      if (std::strcmp(m->name, "__weaklistoffset__") == 0) t->tp_weaklistoffset = m->offset;
    }
  }
#endif
  return type;
}

#if PYBIND11_VERSION_HEX >= 0x020B0000
using NpyApi = pybind11::detail::npy_api;
#else
// numpy's C API table as later pybind11 releases expose it: the scalar constructor (entry 60 of
// numpy's table) and the float64 type number. 2.10 is the last pybind11 for 3.6.
struct NpyApi : pybind11::detail::npy_api {
  enum : int { NPY_FLOAT64_ = NPY_DOUBLE_ };
  PyObject* (*PyArray_Scalar_)(void*, PyObject*, PyObject*) = nullptr;

  static NpyApi& get() {
    static NpyApi api = lookup();
    return api;
  }

 private:
  explicit NpyApi(const pybind11::detail::npy_api& base) : pybind11::detail::npy_api(base) {}

  static NpyApi lookup() {
    NpyApi api(pybind11::detail::npy_api::get());
    pybind11::object capsule =
        pybind11::module_::import("numpy.core.multiarray").attr("_ARRAY_API");
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (table == nullptr) throw pybind11::error_already_set();
    api.PyArray_Scalar_ = reinterpret_cast<decltype(api.PyArray_Scalar_)>(table[60]);
    return api;
  }
};
#endif

// Ready at load what pybind11 sets up on first use: before 2.11 an error_already_set takes the
// interpreter lock through pybind11's internals when it goes, which cannot be made then if
// memory has run out.
inline void prepare_pybind11() {
#if PYBIND11_VERSION_HEX < 0x020B0000
  pybind11::detail::get_internals();
#endif
}

}  // namespace kelvane::compat
