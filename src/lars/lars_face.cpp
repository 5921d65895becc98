#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {
py::object not_yet(Call&) { throw py::type_error("not implemented yet"); }
}  // namespace

void add_min_pos(py::dict ns) {
  define(ns, {"min_pos", "", Convention::kOneArgument, {"X"}, py::none(), nullptr, not_yet, 1});
}

void add_lars(py::dict ns) {
  define(ns, {"Lars", "", Convention::kNamed, {"X", "Y", "D", "DIAG", "t", "limit_line", "lamuta"},
              py::none(), nullptr, not_yet, 1});
}

}  // namespace kelvane::module
