// The module's common argument convention, with its fixed type-error messages.
#pragma once

#include <Python.h>

#include <vector>

#include "module/function.hpp"

namespace kelvane::module {

using Bound = std::vector<PyObject*>;  // borrowed: the caller's arguments and the defaults

// Binds positional and keyword arguments to the parameters of `def` (keyword values follow
// the vectorcall layout: kwvalues[i] belongs to kwnames[i]). On refusal sets TypeError and
// returns false.
bool bind_arguments(PyObject* name, const FunctionDef& def, PyObject* defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* const* kwvalues, Bound& bound);

// True for the value the binder gives an omitted parameter of a `none_is_absent` callable.
bool is_absent(PyObject* value);

}  // namespace kelvane::module
