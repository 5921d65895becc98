#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {
py::object not_yet(Call&) { throw py::type_error("not implemented yet"); }
}  // namespace

void add_get_history_value(py::dict ns) {
  define(ns, {"get_history_value", "", Convention::kNamed, {"points", "time", "interval"},
              py::none(), nullptr, not_yet, 1});
}

}  // namespace kelvane::module
