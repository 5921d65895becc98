// get_model_by_ID, get_model_by_id_and_version: one model record, fetched through a fresh MSSQL.
#include "module/faces.hpp"
#include "module/function.hpp"

namespace kelvane::module {

namespace {

// pymssql quotes each parameter as a literal in place of its %s, so no value reaches the
// statement as syntax.
constexpr const char* kCurrentQuery =
    "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s";
constexpr const char* kVersionQuery =
    "SELECT Model_info FROM [alert].[dbo].[model_version] WHERE model_id = %s AND version = %s";

// Runs `sql` with `params` on a new login to database alert and decodes the first row's text.
py::object fetch_record(Call& call, const char* sql, py::tuple params) {
  call.at(2);
  py::object mssql = call.global("MSSQL");
  py::dict settings;
  settings["host"] = call.global("config").attr(name("_SQL_IP"));
  settings["user"] = "sa";
  settings["pwd"] = call.global("config").attr(name("_SQL_PWD"));
  settings["database"] = "alert";
  py::object ms = mssql(**settings);
  call.at(3);
  py::object rows = ms.attr(name("ExecQuery"))(sql, params);
  call.at(4);
  py::object text = rows[py::int_(0)][py::int_(0)];
  call.at(5);
  return call.global("json").attr(name("loads"))(text);
}

py::object by_id_impl(Call& call) {
  return fetch_record(call, kCurrentQuery, py::make_tuple(call.arg(0)));
}

py::object by_id_and_version_impl(Call& call) {
  return fetch_record(call, kVersionQuery, py::make_tuple(call.arg(0), call.arg(1)));
}

}  // namespace

void add_model_lookups(py::dict ns) {
  define(ns, {"get_model_by_ID", "", Convention::kNamed, {"model_id", "version"},
              py::make_tuple("v-test"), nullptr, by_id_impl, 1});
  define(ns, {"get_model_by_id_and_version", "", Convention::kNamed, {"model_id", "version"},
              py::none(), nullptr, by_id_and_version_impl, 1});
}

}  // namespace kelvane::module
