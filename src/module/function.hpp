// The module's own function type: function objects with the attributes of the interpreter's
// functions, the module's argument convention, late binding and traceback entries.
#pragma once

#include "module/face.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvane::module {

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

  // Line reported in the traceback entry if the statement that follows fails, named by the enum
  // of line marks at the top of the face.
  template <typename Line>
  void at(Line line) {
    static_assert(std::is_enum_v<Line>, "a line mark is named in its callable's enum");
    line_ = static_cast<int>(line);
  }
  int line() const { return line_; }

  // The error about to leave was raised inside another of the module's callables, at its line
  // `line`: the frame adds that callable's entry beneath this one's.
  template <typename Line>
  void raised_in(const char* qualname, Line line) {
    static_assert(std::is_enum_v<Line>, "a line mark is named in its callable's enum");
    callee_ = qualname;
    callee_line_ = static_cast<int>(line);
  }
  const char* callee() const { return callee_; }
  int callee_line() const { return callee_line_; }

 private:
  PyObject* const* args_;
  size_t count_;
  PyObject* globals_;
  int line_;
  const char* callee_ = nullptr;
  int callee_line_ = 0;
};

using Impl = py::object (*)(Call&);

// How a published function is called and shown. Made by one of the two named constructors, which
// match the two conventions; the rest is optional and added by the with_* calls.
struct FunctionDef {
  // Exactly one positional argument, no keywords, with METH_O style messages.
  static FunctionDef one_argument(const char* name, const char* param, Impl impl);
  // Parameters by position or keyword.
  static FunctionDef named(const char* name, std::vector<std::string> params, Impl impl);

  // The name shown in reprs and traceback entries, for a method ("MSSQL.ExecQuery").
  FunctionDef with_qualname(const char* text) &&;
  // The trailing parameters' defaults, as __defaults__ shows them.
  FunctionDef with_defaults(py::tuple values) &&;
  FunctionDef with_doc(const char* text) &&;
  // Line of the definition, reported for argument errors.
  FunctionDef with_line(int number) &&;
  // A parameter left to a None default is bound as "not given" (see Call::given), so the callable
  // can tell an omitted argument from an explicit None while __defaults__ shows None.
  FunctionDef with_none_as_absent() &&;

  std::string name;
  std::string qualname;  // empty: same as name
  Convention convention = Convention::kNamed;
  std::vector<std::string> params;
  py::object defaults;  // a tuple, or empty for no defaults
  const char* doc = nullptr;
  Impl impl = nullptr;
  int line = 1;
  bool none_is_absent = false;
};

// An attribute name from the interpreter's intern table. A fresh name object per lookup would be
// kept by the type attribute cache (keyed by the name's address) until evicted.
py::str name(const char* text);

// Builds a function object whose globals are `globals` (the module namespace).
py::object make_function(FunctionDef def, py::dict globals);

// The module namespace as the registrations fill it. What they publish is what a star import
// binds, so __all__ is made from this list rather than kept beside it.
class Namespace {
 public:
  explicit Namespace(py::dict globals) : globals_(std::move(globals)) {}

  py::dict globals() const { return globals_; }
  // Binds `value` under `key` as a public name.
  void publish(const char* key, py::object value);
  // Builds the function, publishes it under its name and returns it.
  py::object define(FunctionDef def);
  // A function of this namespace bound nowhere yet, such as a method of a class body.
  py::object function(FunctionDef def) const { return make_function(std::move(def), globals_); }
  const std::vector<std::string>& published() const { return published_; }

 private:
  py::dict globals_;
  std::vector<std::string> published_;
};

}  // namespace kelvane::module

// What faces are written against, named alike in every subsystem's namespace.
namespace kelvane {
using module::Call;
using module::FunctionDef;
using module::name;
using module::Namespace;
}  // namespace kelvane
