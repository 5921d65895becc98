// numpy's own wording for the shape and type failures the module reproduces. Engines and faces
// both build these messages, so the texts stay identical wherever a failure is raised.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane {

using Shape = std::vector<std::ptrdiff_t>;

// A shape written the way numpy writes it: "(3,2)", "(3,)", "()".
inline std::string shape_text(const Shape& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

// numpy.dot when the contracted axes differ: axis `a_axis` of `a` against `b_axis` of `b`.
inline std::string not_aligned_message(const Shape& a, size_t a_axis, const Shape& b,
                                       size_t b_axis) {
  return "shapes " + shape_text(a) + " and " + shape_text(b) +
         " not aligned: " + std::to_string(a[a_axis]) + " (dim " + std::to_string(a_axis) +
         ") != " + std::to_string(b[b_axis]) + " (dim " + std::to_string(b_axis) + ")";
}

// An elementwise operation on operands whose shapes do not broadcast.
inline std::string not_broadcast_message(const Shape& a, const Shape& b) {
  return "operands could not be broadcast together with shapes " + shape_text(a) + " " +
         shape_text(b) + " ";
}

inline std::string two_dimensional_message(const std::string& what, const Shape& shape) {
  return what + " must be a two-dimensional array, not one of shape " + shape_text(shape);
}

// `dtype` as numpy writes it ("complex128", "<U3").
inline std::string real_numbers_message(const std::string& what, const std::string& dtype) {
  return what + " must hold real numbers, not " + dtype;
}

}  // namespace kelvane
