// Failures at the boundary of every callable: C++ exceptions become the Python exceptions the
// module's contract names, and each failing callable adds its traceback entry.
#pragma once

namespace kelvane::module {

// Sets the Python error indicator from the exception being handled (call inside a catch block).
void set_error_from_current_exception() noexcept;

// Adds the entry `funcname` in file "Kelvane" at `line` to the traceback of the pending error.
void add_traceback(const char* funcname, int line) noexcept;

}  // namespace kelvane::module
