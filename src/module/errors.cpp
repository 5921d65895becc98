#include "module/face.hpp"

#include "module/errors.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(void) _PyTraceback_Add(const char*, const char*, int);
#endif

namespace kelvane::module {

namespace {

// pybind11 reports an object it could not allocate as a C++ error of its own ("Could not
// allocate list object!", a cast error) while the interpreter's MemoryError is still pending.
bool memory_error_pending() {
  return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError);
}

}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
    return;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  } catch (...) {
    if (memory_error_pending()) return;
  }
  try {
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::runtime_error& e) {
    // Before 3.12 pybind11 normalises the error it takes over; where that runs out of memory it
    // reports the MemoryError that took the error's place as a mismatch of its own.
    if (std::strstr(e.what(), "REPLACED BY MemoryError") != nullptr) {
      PyErr_NoMemory();
    } else {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

void add_traceback(const char* funcname, int line) noexcept {
  if (PyErr_Occurred()) _PyTraceback_Add(funcname, "Kelvane", line);
}

}  // namespace kelvane::module
