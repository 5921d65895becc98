#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {
py::object not_yet(Call&) { throw py::type_error("not implemented yet"); }
}  // namespace

void add_model_lookups(py::dict ns) {
  define(ns, {"get_model_by_ID", "", Convention::kNamed, {"model_id", "version"},
              py::make_tuple("v-test"), nullptr, not_yet, 1});
  define(ns, {"get_model_by_id_and_version", "", Convention::kNamed, {"model_id", "version"},
              py::none(), nullptr, not_yet, 1});
}

}  // namespace kelvane::module
