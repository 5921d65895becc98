// get_model_by_ID, get_model_by_id_and_version: one model record, fetched through a fresh MSSQL.
#include "module/face.hpp"

namespace kelvane::modelstore {

namespace {

// Lines reported in traceback entries; both lookups run the same statements.
enum class Line {
  kLogin = 2,     // ms = MSSQL(host=config._SQL_IP, ...)
  kQuery = 3,     // rows = ms.ExecQuery(sql, params)
  kFirstRow = 4,  // rows[0][0]
  kDecode = 5,    // json.loads
};

// pymssql quotes each parameter as a literal in place of its %s, so no value reaches the
// statement as syntax.
constexpr const char* kCurrentQuery =
    "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s";
constexpr const char* kVersionQuery =
    "SELECT Model_info FROM [alert].[dbo].[model_version] WHERE model_id = %s AND version = %s";

// A setting the client cannot use fails here, named, and not deep inside the client as "'int'
// object has no attribute 'encode'". A password may be None (the client then sends none).
py::object text_setting(Call& call, const char* setting, bool none_allowed) {
  py::object value = call.global("config").attr(name(setting));
  if (!PyUnicode_Check(value.ptr()) && !(none_allowed && value.is_none())) {
    raise_format(PyExc_TypeError, "config.%s must be text (a str in quotes), not %.200s", setting,
                 Py_TYPE(value.ptr())->tp_name);
  }
  return value;
}

// Runs `sql` with `params` on a new login to database alert and decodes the first row's text.
py::object fetch_record(Call& call, const char* sql, py::tuple params) {
  call.at(Line::kLogin);
  py::object mssql = call.global("MSSQL");
  py::dict settings;
  settings["host"] = text_setting(call, "_SQL_IP", false);
  settings["user"] = "sa";
  settings["pwd"] = text_setting(call, "_SQL_PWD", true);
  settings["database"] = "alert";
  py::object ms = call_with_keywords(mssql, py::tuple(), settings);
  call.at(Line::kQuery);
  py::object rows = ms.attr(name("ExecQuery"))(sql, params);
  call.at(Line::kFirstRow);
  py::object text = rows[py::int_(0)][py::int_(0)];
  call.at(Line::kDecode);
  return call.global("json").attr(name("loads"))(text);
}

py::object by_id_impl(Call& call) {
  return fetch_record(call, kCurrentQuery, py::make_tuple(call.arg(0)));
}

py::object by_id_and_version_impl(Call& call) {
  return fetch_record(call, kVersionQuery, py::make_tuple(call.arg(0), call.arg(1)));
}

}  // namespace

void add_model_lookups(Namespace& ns) {
  ns.define(FunctionDef::named("get_model_by_ID", {"model_id", "version"}, by_id_impl)
                .with_defaults(py::make_tuple("v-test")));
  ns.define(FunctionDef::named("get_model_by_id_and_version", {"model_id", "version"},
                               by_id_and_version_impl));
}

}  // namespace kelvane::modelstore
