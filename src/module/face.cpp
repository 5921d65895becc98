/*
 * Raises Python errors as C++ exceptions and tests numpy element types and byte order; each raise
 * helper sets the error indicator first, because py::error_already_set takes over the pending
 * error when constructed.
 */
#include "module/face.hpp"

#include <cstdarg>

namespace kelvane {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw py::error_already_set();
}

void raise(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

bool is_real(const py::dtype& dt) {
  const char kind = dt.kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

void require_real(const py::array& a, const char* what) {
  if (!is_real(a.dtype())) {
    raise(PyExc_TypeError, real_numbers_message(what, py::str(a.dtype()).cast<std::string>()));
  }
}

bool native_byte_order(char order) {
  const std::uint16_t probe = 1;
  // The first byte of the 16-bit value 1 is 1 only on a little-endian machine, where '<' is then
  // native and '>' is not.
  const bool little = *reinterpret_cast<const std::uint8_t*>(&probe) == 1;
  return order == '=' || order == '|' || order == (little ? '<' : '>');
}

}  // namespace kelvane
