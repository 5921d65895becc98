// The module's own function type: function objects with the attributes of the interpreter's
// functions, the module's argument convention, late binding and traceback entries.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kelvane::module {

namespace py = pybind11;

enum class Convention {
  // Exactly one positional argument, no keywords (METH_O style messages).
  kOneArgument,
  // Parameters by position or keyword, defaults from __defaults__.
  kNamed,
};

// What one running call sees: its bound arguments and the namespace it was defined in.
class Call {
 public:
  Call(PyObject* const* args, size_t count, PyObject* globals, int line)
      : args_(args), count_(count), globals_(globals), line_(line) {}

  // Parameter i after positional, keyword and default binding (borrowed).
  py::handle arg(size_t i) const { return py::handle(args_[i]); }
  size_t size() const { return count_; }
  // False for a parameter left to a default that means "not given" (FunctionDef::none_is_absent).
  bool given(size_t i) const;

  // Late-bound lookup: the module namespace at this moment, then the built-ins.
  py::object global(const char* name) const;

  // Line reported in the traceback entry if the statement that follows fails.
  void at(int line) { line_ = line; }
  int line() const { return line_; }

 private:
  PyObject* const* args_;
  size_t count_;
  PyObject* globals_;
  int line_;
};

using Impl = py::object (*)(Call&);

struct FunctionDef {
  std::string name;
  std::string qualname;  // empty: same as name
  Convention convention = Convention::kNamed;
  std::vector<std::string> params;
  py::object defaults;  // a tuple, or empty/None for no defaults
  const char* doc = nullptr;
  Impl impl = nullptr;
  int line = 1;  // line of the definition, used for argument errors
  // A parameter left to a None default is bound as "not given" (see Call::given), so the callable
  // can tell an omitted argument from an explicit None while __defaults__ shows None.
  bool none_is_absent = false;
};

// An attribute name from the interpreter's intern table. A fresh name object per lookup would be
// kept by the type attribute cache (keyed by the name's address) until evicted.
py::str name(const char* text);

// Builds a function object whose globals are `globals` (the module namespace).
py::object make_function(FunctionDef def, py::dict globals);

// Builds and binds a function in the namespace under its name (or `key` when given).
void define(py::dict globals, FunctionDef def, const char* key = nullptr);

}  // namespace kelvane::module
