#include "module/function.hpp"

#include <structmember.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "module/args.hpp"
#include "module/compat.hpp"
#include "module/errors.hpp"

namespace kelvane::module {

namespace {

// The references from name to globals are owned and are the ones traverse and clear handle. The
// interpreter maintains weakrefs, and def is a plain C++ object deleted in function_dealloc.
struct FunctionObject {
  PyObject_HEAD PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  PyObject* dict;
  PyObject* globals;
  PyObject* weakrefs;
  FunctionDef* def;
};

// Null until ensure_type first succeeds; the reference is then kept for later calls.
PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Adds the traceback entry "Kelvane." + `name`; out of memory for the text, a shortened one.
void add_entry(const char* name, int line) noexcept {
  try {
    add_traceback((std::string("Kelvane.") + name).c_str(), line);
  } catch (const std::bad_alloc&) {
    char text[256];
    std::snprintf(text, sizeof text, "Kelvane.%s", name);
    add_traceback(text, line);
  }
}

// The entry named by the function's __qualname__ as it stands, or by its definition's name
// where that is no text; the call's error stays the one pending.
void add_own_entry(FunctionObject* f, int line) noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  const char* q = PyUnicode_Check(f->qualname) ? PyUnicode_AsUTF8(f->qualname) : nullptr;
  if (q == nullptr) {
    PyErr_Clear();
    q = f->def->name.c_str();
  }
  PyErr_Restore(type, value, trace);
  add_entry(q, line);
}

// Binding and the call share one guard: a failed allocation anywhere in either becomes
// MemoryError here, since no C++ exception may cross into the interpreter's frames.
PyObject* invoke(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject* const* kwvalues) {
  const FunctionDef& def = *f->def;
  Bound bound;
  bool bound_ok = false;
  try {
    bound_ok = bind_arguments(f->name, def, f->defaults, args, nargs, kwnames, kwvalues, bound);
  } catch (...) {
    set_error_from_current_exception();
  }
  if (!bound_ok) {
    add_own_entry(f, def.line);
    return nullptr;
  }
  Call call(bound.data(), bound.size(), f->globals, def.line);
  try {
    py::object result = def.impl(call);
    return result.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
  }
  if (call.callee() != nullptr) add_entry(call.callee(), call.callee_line());
  add_own_entry(f, call.line());
  return nullptr;
}

// A plain tp_call (no vectorcall) keeps the keyword mapping's keys as the caller gave them, so
// non-text keys reach the convention's own message instead of the interpreter's.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* pos = &PyTuple_GET_ITEM(args, 0);
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    return invoke(as_function(self), pos, nargs, nullptr, nullptr);
  }
  Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
  PyObject* names = PyTuple_New(nkw);
  if (names == nullptr) return nullptr;
  std::vector<PyObject*> values;
  try {
    values.reserve(static_cast<size_t>(nkw));
  } catch (const std::bad_alloc&) {
    Py_DECREF(names);
    return PyErr_NoMemory();
  }
  Py_ssize_t it = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &it, &key, &value)) {
    Py_INCREF(key);
    PyTuple_SET_ITEM(names, i++, key);
    values.push_back(value);
  }
  PyObject* result = invoke(as_function(self), pos, nargs, names, values.data());
  Py_DECREF(names);
  return result;
}

// Makes the object work as a method: looked up on an instance it becomes a bound method with that
// instance as first argument, while lookup on the class (null obj) gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  // An instance of a heap type holds a reference to its type, so the collector must be told of it
  // to account for cycles through the type.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Serves both the collector and function_dealloc. Py_CLEAR nulls a field before releasing its
// object, so code run by that release can't reach a dangling pointer. The definition is left for
// dealloc to delete.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  return 0;
}

void function_dealloc(PyObject* self) {
  // Saved now because the type is still needed after the object's memory is gone: tp_free runs
  // first, then the instance's reference to its type is dropped.
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking comes first, so a collection started by the releases below doesn't traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  delete as_function(self)->def;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<Kelvane function %U>", as_function(self)->qualname);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // A null value means deletion, so `del f.__name__` raises the same TypeError as assigning a
  // number.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // The new reference is taken before the old one is released, which keeps the value alive even
  // when it is the object already stored.
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) {
  PyObject* v = value ? value : Py_None;
  Py_INCREF(v);
  Py_SETREF(as_function(self)->doc, v);
  return 0;
}
// Deletion stores None, meaning no defaults. invoke passes this slot to the binding, so a new
// tuple takes effect on the next call.
int set_defaults(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) value = Py_None;
  if (value != Py_None && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(as_function(self)->defaults, value);
  return 0;
}

// inspect.signature reads this, so tools and help() show the real parameters.
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = f->def->convention == Convention::kOneArgument
                          ? parameter.attr("POSITIONAL_ONLY")
                          : parameter.attr("POSITIONAL_OR_KEYWORD");
    const auto& params = f->def->params;
    Py_ssize_t ndefaults = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
    Py_ssize_t first_default = static_cast<Py_ssize_t>(params.size()) - ndefaults;
    py::list list;
    for (size_t i = 0; i < params.size(); ++i) {
      Py_ssize_t d = static_cast<Py_ssize_t>(i) - first_default;
      if (d >= 0) {
        py::dict keywords;
        keywords["default"] = py::handle(PyTuple_GET_ITEM(f->defaults, d));
        list.append(call_with_keywords(parameter, py::make_tuple(params[i], kind), keywords));
      } else {
        list.append(parameter(params[i], kind));
      }
    }
    return inspect.attr("Signature")(list).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Pickled by reference, as the interpreter pickles its functions: the path from the module to
// the function, with the private-name form for a name like "MSSQL.__GetConnect". copy and
// deepcopy take a text reduction to mean "the object itself".
PyObject* function_reduce(PyObject* self, PyObject*) {
  PyObject* qualname = as_function(self)->qualname;
  if (!PyUnicode_Check(qualname)) return Py_NewRef(as_function(self)->name);
  const char* q = PyUnicode_AsUTF8(qualname);
  if (q == nullptr) return nullptr;
  try {
    std::string text(q), path, owner;
    size_t start = 0;
    while (start <= text.size()) {
      size_t dot = text.find('.', start);
      std::string part =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      size_t stem = owner.find_first_not_of('_');
      bool is_private = part.size() > 2 && part.compare(0, 2, "__") == 0 &&
                        part.compare(part.size() - 2, 2, "__") != 0 && stem != std::string::npos;
      if (!path.empty()) path += '.';
      path += is_private ? "_" + owner.substr(stem) + part : part;
      owner = part;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each function's __module__ lives in the object, not in the type's namespace, so that the
// type's own __module__ stays the text "Kelvane" that tools read from type(f).
bool is_module_name(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
  if (is_module_name(name)) {
    PyObject* module = as_function(self)->module;
    return Py_NewRef(module ? module : Py_None);
  }
  return PyObject_GenericGetAttr(self, name);
}

// Accepts a value of any type for __module__, and deletion stores None; other names take the
// generic path.
int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!is_module_name(name)) return PyObject_GenericSetAttr(self, name, value);
  PyObject* v = value ? value : Py_None;
  Py_SETREF(as_function(self)->module, Py_NewRef(v));
  return 0;
}

// An entry with no setter is read-only, so assigning __signature__ raises AttributeError; it
// changes only through what it is computed from, such as __defaults__.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The two offset names are special to PyType_FromSpec, which takes from them where instances keep
// their attribute dict and weak reference list.
PyMemberDef function_members[] = {
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method, so function_descr_get must keep binding in just that way. Without the base-type
// flag, Python code can't subclass the type.
PyType_Spec function_spec = {
    "Kelvane.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* ensure_type() {
  if (function_type == nullptr) {
    function_type = reinterpret_cast<PyTypeObject*>(compat::type_from_spec(&function_spec));
    if (function_type == nullptr) throw py::error_already_set();
  }
  return function_type;
}

}  // namespace

bool Call::given(size_t i) const { return !is_absent(args_[i]); }

py::object Call::global(const char* key) const {
  // A lookup that fails for want of memory raises that, never "not defined".
  const py::str text = name(key);
  PyObject* value = PyDict_GetItemWithError(globals_, text.ptr());
  if (value == nullptr && !PyErr_Occurred()) {
    PyObject* builtins = PyEval_GetBuiltins();
    value = builtins ? PyDict_GetItemWithError(builtins, text.ptr()) : nullptr;
  }
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", key);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::str name(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// The strings, defaults and definition are prepared before the allocation under owners that free
// them if something throws. After it, ownership passes field by field into the object.
py::object make_function(FunctionDef def, py::dict globals) {
  PyTypeObject* tp = ensure_type();
  auto owned = std::make_unique<FunctionDef>(std::move(def));
  py::object defaults =
      owned->defaults && !owned->defaults.is_none() ? owned->defaults : py::none();
  // The object's own slot becomes the holder of the defaults. A reference left in the definition
  // would be one that function_traverse never reports.
  owned->defaults = py::object();
  if (owned->qualname.empty()) owned->qualname = owned->name;
  py::str name(owned->name), qualname(owned->qualname), module("Kelvane");
  py::object doc = owned->doc ? py::object(py::str(owned->doc)) : py::object(py::none());

  // The memory comes zeroed, so fields not filled yet read as null, which Py_VISIT and Py_CLEAR
  // skip.
  PyObject* self = PyType_GenericAlloc(tp, 0);
  if (self == nullptr) throw py::error_already_set();
  FunctionObject* f = as_function(self);
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->module = module.release().ptr();
  f->doc = doc.release().ptr();
  f->defaults = defaults.release().ptr();
  f->dict = PyDict_New();
  // The parameter gives up its own reference on return, so the object needs one of its own.
  f->globals = globals.inc_ref().ptr();
  f->def = owned.release();
  // Tested only after the other fields are set, so that Py_DECREF runs function_dealloc on a
  // filled object and releases them along with the definition.
  if (f->dict == nullptr) {
    Py_DECREF(self);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(self);
}

FunctionDef FunctionDef::one_argument(const char* name, const char* param, Impl impl) {
  FunctionDef def;
  def.name = name;
  def.convention = Convention::kOneArgument;
  def.params = {param};
  def.impl = impl;
  return def;
}

FunctionDef FunctionDef::named(const char* name, std::vector<std::string> params, Impl impl) {
  FunctionDef def;
  def.name = name;
  def.params = std::move(params);
  def.impl = impl;
  return def;
}

// Callable on rvalues only, like the other with_* steps: the definition is moved along the chain
// instead of copied, so a named variable must be passed through std::move first.
FunctionDef FunctionDef::with_qualname(const char* text) && {
  qualname = text;
  return std::move(*this);
}

FunctionDef FunctionDef::with_defaults(py::tuple values) && {
  defaults = std::move(values);
  return std::move(*this);
}

FunctionDef FunctionDef::with_doc(const char* text) && {
  // Only the pointer is stored, so the text must live until make_function turns it into a Python
  // string.
  doc = text;
  return std::move(*this);
}

FunctionDef FunctionDef::with_line(int number) && {
  line = number;
  return std::move(*this);
}

FunctionDef FunctionDef::with_none_as_absent() && {
  none_is_absent = true;
  return std::move(*this);
}

// Publishing a key twice replaces the value in the dict but lists the key twice; public_names
// drops the repeat when it builds __all__.
void Namespace::publish(const char* key, py::object value) {
  globals_[py::str(key)] = std::move(value);
  published_.emplace_back(key);
}

py::object Namespace::define(FunctionDef def) {
  // Copied first because the move on the next line empties def. The key is the plain name, not the
  // qualified one.
  const std::string key = def.name;
  py::object f = make_function(std::move(def), globals_);
  publish(key.c_str(), f);
  return f;
}

}  // namespace kelvane::module
