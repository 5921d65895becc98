/*
 * Supplies an add_mssql that leaves the dict it is given unchanged.
 */
#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

void add_mssql(py::dict) {}

}  // namespace kelvane::module
