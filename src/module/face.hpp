// What every face shares, and the first header each face includes: the pybind11 alias, owned
// results of C API calls, shapes, numpy's conversion to doubles, the interpreter lock, the element
// types read in place, and the one way a face raises.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "common/numpy_messages.hpp"
#include "module/compat.hpp"

namespace kelvane {

namespace py = pybind11;

// A new reference from a C API call; a null result throws the error that call left pending.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// callable(*args, **keywords) through the interpreter's own call. pybind11's calls with keyword
// arguments build their tuple of names unchecked: out of memory, they would pass every keyword
// by position with the error still pending.
inline py::object call_with_keywords(py::handle callable, const py::tuple& args,
                                     const py::dict& keywords) {
  return steal(PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr()));
}

inline Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// numpy's own conversion to C-ordered doubles: a copy unless the array already is one.
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Sets `type` with the message and throws, so the error leaves through the frame's translator.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The same with the interpreter's formatting (%R, %S, %U of objects, as PyErr_Format).
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// An exception instance made by the face, as `raise exception` raises it.
[[noreturn]] void raise(py::handle exception);

// Booleans, integers and floats: the numbers the array arithmetic is defined on.
bool is_real(const py::dtype& dt);
// Refuses complex, text, object and time arrays the way numpy refuses an operand its ufuncs have
// no loop for.
void require_real(const py::array& a, const char* what);

// Gives the interpreter lock up for a scope, or keeps it when `release` is false: work too short
// to gain from running alongside other threads is not worth the hand-over.
class Unlocked {
 public:
  explicit Unlocked(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~Unlocked() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  friend class Relocked;
  PyThreadState* state_;
};

// Takes the lock back for a scope inside an Unlocked one (an engine calling back on the same
// thread), when that scope gave it up; `outer` may be null for "never given up".
class Relocked {
 public:
  explicit Relocked(Unlocked* outer)
      : outer_(outer != nullptr && outer->state_ != nullptr ? outer : nullptr) {
    if (outer_ != nullptr) PyEval_RestoreThread(outer_->state_);
  }
  ~Relocked() {
    if (outer_ != nullptr) outer_->state_ = PyEval_SaveThread();
  }
  Relocked(const Relocked&) = delete;
  Relocked& operator=(const Relocked&) = delete;

 private:
  Unlocked* outer_;
};

// numpy's half precision, which C++ has no type for: the element as stored.
struct Float16 {
  std::uint16_t bits;
};
static_assert(sizeof(Float16) == 2, "a half-precision element is two bytes");

bool native_byte_order(char order);

// f(T{}) for the first of Ts that is `size` bytes wide, or `otherwise`.
template <typename... Ts, typename R, typename F>
R by_size(py::ssize_t size, R otherwise, F& f) {
  R result = otherwise;
  bool found = false;
  auto pick = [&](auto v) {
    if (found || static_cast<py::ssize_t>(sizeof(v)) != size) return;
    found = true;
    result = f(v);
  };
  (pick(Ts{}), ...);
  return result;
}

// The element types faces read in place, stated once: f is called with a value of the C++ type
// of `dt` and its result returned. Any other dtype, or one not in native byte order, returns
// `otherwise`.
template <typename R, typename F>
R with_dtype(const py::dtype& dt, R otherwise, F&& f) {
  if (!native_byte_order(dt.byteorder())) return otherwise;
  const py::ssize_t size = dt.itemsize();
  switch (dt.kind()) {
    case 'b':
      return by_size<bool>(size, otherwise, f);
    case 'i':
      return by_size<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(size, otherwise, f);
    case 'u':
      return by_size<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(size, otherwise, f);
    case 'f':
      // long double after double: where the two are one size, float64 is a double.
      return by_size<Float16, float, double, long double>(size, otherwise, f);
    default:
      return otherwise;
  }
}

}  // namespace kelvane

// Call, FunctionDef and Namespace, which every face is written against. Last, because the frame's
// header itself starts from this one's alias and helpers.
#include "module/function.hpp"
