#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {
py::object not_yet(Call&) { throw py::type_error("not implemented yet"); }
}  // namespace

void add_pca(py::dict ns) {
  define(ns, {"pca", "", Convention::kNamed, {"model", "Data_origin"}, py::none(), nullptr,
              not_yet, 1});
}

}  // namespace kelvane::module
