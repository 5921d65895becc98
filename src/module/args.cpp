#include "module/args.hpp"

#include <algorithm>

namespace kelvane::module {

namespace {

// The function's name for a message, or nullptr with MemoryError pending where its text could
// not be made: a refusal out of memory raises that.
const char* text(PyObject* name) {
  const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (s == nullptr) {
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
    return "?";
  }
  return s;
}

void count_error(PyObject* name, bool has_defaults, bool too_many, Py_ssize_t required,
                 Py_ssize_t total, Py_ssize_t found) {
  const char* qualifier = !has_defaults ? "exactly" : (too_many ? "at most" : "at least");
  Py_ssize_t count = !has_defaults ? total : (too_many ? total : required);
  const char* function = text(name);
  if (function == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function, qualifier, count, count == 1 ? "" : "s", found);
}

// Index of the keyword named `param`, or -1; non-text keywords never match. The comparison
// makes nothing, so it cannot fail.
Py_ssize_t find_keyword(PyObject* kwnames, const std::string& param) {
  Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, param.c_str()) == 0) return i;
  }
  return -1;
}

// Never leaves the binder's callers: they test for it with is_absent. Lives for the process.
PyObject* absent = nullptr;

// The value for parameter `i` left open, taken from position `d` of the defaults; nullptr with
// an error set when the marker cannot be made.
PyObject* default_value(const FunctionDef& def, PyObject* defaults, Py_ssize_t d) {
  PyObject* value = PyTuple_GET_ITEM(defaults, d);
  if (!def.none_is_absent || value != Py_None) return value;
  if (absent == nullptr)
    absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return absent;
}

}  // namespace

// The null test matters until the marker is first made: `absent` is then null itself and would
// equal a null value.
bool is_absent(PyObject* value) { return value != nullptr && value == absent; }

bool bind_arguments(PyObject* name, const FunctionDef& def, PyObject* defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* const* kwvalues, Bound& bound) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  if (def.convention == Convention::kOneArgument) {
    if (nkw != 0) {
      if (const char* function = text(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
      }
      return false;
    }
    if (nargs != 1) {
      if (const char* function = text(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", function,
                     nargs);
      }
      return false;
    }
    bound.assign(args, args + 1);
    return true;
  }

  const Py_ssize_t total = static_cast<Py_ssize_t>(def.params.size());
  const Py_ssize_t ndefaults =
      (defaults && PyTuple_Check(defaults)) ? std::min(PyTuple_GET_SIZE(defaults), total) : 0;
  const Py_ssize_t required = total - ndefaults;
  const bool has_defaults = ndefaults > 0;

  if (nargs > total) {
    count_error(name, has_defaults, true, required, total, nargs);
    return false;
  }
  bound.assign(static_cast<size_t>(total), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

  if (nkw == 0) {
    if (nargs < required) {
      count_error(name, has_defaults, false, required, total, nargs);
      return false;
    }
    for (Py_ssize_t i = nargs; i < total; ++i)
      if ((bound[i] = default_value(def, defaults, i - required)) == nullptr) return false;
    return true;
  }

  std::vector<bool> consumed(static_cast<size_t>(nkw), false);
  for (Py_ssize_t i = nargs; i < total; ++i) {
    Py_ssize_t k = find_keyword(kwnames, def.params[i]);
    if (k >= 0) {
      bound[i] = kwvalues[k];
      consumed[k] = true;
    } else if (i < required) {
      count_error(name, has_defaults, false, required, total, i);
      return false;
    } else if ((bound[i] = default_value(def, defaults, i - required)) == nullptr) {
      return false;
    }
  }
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (consumed[k]) continue;
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      if (const char* function = text(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
      }
      return false;
    }
    bool positional = false;
    for (Py_ssize_t i = 0; i < nargs && !positional; ++i)
      positional = PyUnicode_CompareWithASCIIString(key, def.params[i].c_str()) == 0;
    if (positional) {
      if (const char* function = text(name)) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     function, key);
      }
    } else {
      if (const char* function = text(name)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     key);
      }
    }
    return false;
  }
  return true;
}

}  // namespace kelvane::module
