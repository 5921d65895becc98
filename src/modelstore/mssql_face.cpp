// MSSQL: one SQL Server login; every statement opens its own pymssql connection and closes it.
#include "module/face.hpp"

#include <cmath>
#include <cstring>

namespace kelvane::modelstore {

namespace {

// Lines reported in traceback entries, one per statement of each method.
enum class InitLine {
  kHost = 2,      // self.host = host
  kUser = 3,      // self.user = user
  kPassword = 4,  // self.pwd = pwd
  kDatabase = 5,  // self.db = database
};
enum class GetConnectLine {
  kHasDatabase = 5,  // if not self.db
  kNoDatabase = 6,   // raise NameError
  kConnect = 7,      // self.conn = pymssql.connect(...)
  kCursor = 8,       // cur = self.conn.cursor()
  kHasCursor = 9,    // if not cur
  kNoCursor = 10,    // raise NameError
};
enum class ExecQueryLine {
  kConnect = 16,  // cur = self.__GetConnect()
  kExecute = 17,  // cur.execute(sql[, sql_params])
  kFetch = 18,    // rows = cur.fetchall()
  kClose = 19,    // self.conn.close()
};
enum class ExecNonQueryLine {
  kConnect = 31,  // cur = self.__GetConnect()
  kExecute = 32,  // cur.execute(sql)
  kCommit = 33,   // self.conn.commit()
  kClose = 34,    // self.conn.close()
};

// The texts are kept as UTF-8 escapes so the bytes do not depend on a compiler's source charset.

// "\n        得到连接信息\n        返回: conn.cursor()\n        "
constexpr const char* kGetConnectDoc =
    "\n"
    "        \xe5\xbe\x97\xe5\x88\xb0\xe8\xbf\x9e\xe6\x8e\xa5\xe4\xbf\xa1\xe6\x81\xaf\n"
    "        \xe8\xbf\x94\xe5\x9b\x9e: conn.cursor()\n"
    "        ";

// "\n        执行查询语句\n        返回的是一个包含tuple的list，list的元素是记录行，
//  tuple的元素是每行记录的字段\n        "
constexpr const char* kExecQueryDoc =
    "\n"
    "        \xe6\x89\xa7\xe8\xa1\x8c\xe6\x9f\xa5\xe8\xaf\xa2\xe8\xaf\xad\xe5\x8f\xa5\n"
    "        \xe8\xbf\x94\xe5\x9b\x9e\xe7\x9a\x84\xe6\x98\xaf\xe4\xb8\x80\xe4\xb8\xaa\xe5\x8c\x85"
    "\xe5\x90\xabtuple\xe7\x9a\x84list\xef\xbc\x8clist\xe7\x9a\x84\xe5\x85\x83\xe7\xb4\xa0"
    "\xe6\x98\xaf\xe8\xae\xb0\xe5\xbd\x95\xe8\xa1\x8c\xef\xbc\x8ctuple\xe7\x9a\x84\xe5\x85\x83"
    "\xe7\xb4\xa0\xe6\x98\xaf\xe6\xaf\x8f\xe8\xa1\x8c\xe8\xae\xb0\xe5\xbd\x95\xe7\x9a\x84\xe5"
    "\xad\x97\xe6\xae\xb5\n"
    "        ";

// "\n        执行非查询语句\n\n        调用示例：\n            cur = self.__GetConnect()\n..."
constexpr const char* kExecNonQueryDoc =
    "\n"
    "        \xe6\x89\xa7\xe8\xa1\x8c\xe9\x9d\x9e\xe6\x9f\xa5\xe8\xaf\xa2\xe8\xaf\xad\xe5\x8f\xa5\n"
    "\n"
    "        \xe8\xb0\x83\xe7\x94\xa8\xe7\xa4\xba\xe4\xbe\x8b\xef\xbc\x9a\n"
    "            cur = self.__GetConnect()\n"
    "            cur.execute(sql)\n"
    "            self.conn.commit()\n"
    "            self.conn.close()\n"
    "        ";

// "没有设置数据库信息" (the database information is not set)
constexpr const char* kNoDatabase =
    "\xe6\xb2\xa1\xe6\x9c\x89\xe8\xae\xbe\xe7\xbd\xae\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93\xe4\xbf"
    "\xa1\xe6\x81\xaf";
// "连接数据库失败" (connecting to the database failed)
constexpr const char* kConnectFailed =
    "\xe8\xbf\x9e\xe6\x8e\xa5\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93\xe5\xa4\xb1\xe8\xb4\xa5";

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// pymssql's own connect as bound at load, or nullptr when the load found a stand-in. Only a
// call that reaches it gets deadlines: a stand-in gets exactly the documented keywords.
PyObject* real_connect = nullptr;

void remember_client(py::dict ns) {
  if (real_connect != nullptr || !ns.contains("pymssql")) return;
  PyObject* connect = PyObject_GetAttrString(ns["pymssql"].ptr(), "connect");
  PyObject* module = connect ? PyObject_GetAttrString(connect, "__module__") : nullptr;
  const char* text = module && PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
  bool genuine = text && !PyFunction_Check(connect) && !PyMethod_Check(connect) &&
                 (std::strcmp(text, "pymssql") == 0 || std::strncmp(text, "pymssql.", 8) == 0);
  Py_XDECREF(module);
  PyErr_Clear();
  if (genuine) {
    real_connect = connect;  // kept for the life of the process, like the module
  } else {
    Py_XDECREF(connect);
  }
}

// Without a query limit pymssql waits for ever on a server that never answers.
constexpr int kLoginSeconds = 30;
constexpr int kQuerySeconds = 300;
constexpr const char* kTdsVersion = "7.4";
constexpr const char* kTimeoutRule =
    "config._SQL_TIMEOUT must be a positive number of seconds, or a (login, query) pair of "
    "them, not %R";

// pymssql counts whole seconds and takes 0 as "no limit", so a limit is rounded up.
int whole_seconds(py::handle setting, py::handle value) {
  // True and False are numbers to the interpreter, but never a meant number of seconds.
  double seconds = PyBool_Check(value.ptr()) ? -1.0 : PyFloat_AsDouble(value.ptr());
  if (PyBool_Check(value.ptr()) || (seconds == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    raise_format(PyExc_TypeError, kTimeoutRule, setting.ptr());
  }
  if (!(seconds > 0.0 && seconds <= 2147483647.0)) {
    raise_format(PyExc_ValueError, kTimeoutRule, setting.ptr());
  }
  return static_cast<int>(std::ceil(seconds));
}

void add_deadlines(py::dict& keywords, py::handle config) {
  int login = kLoginSeconds, query = kQuerySeconds;
  PyObject* setting = PyObject_GetAttrString(config.ptr(), "_SQL_TIMEOUT");
  if (setting == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    py::object value = py::reinterpret_steal<py::object>(setting);
    if ((PyTuple_Check(setting) || PyList_Check(setting)) && PySequence_Size(setting) == 2) {
      login = whole_seconds(value, py::object(value[py::int_(0)]));
      query = whole_seconds(value, py::object(value[py::int_(1)]));
    } else {
      login = query = whole_seconds(value, value);
    }
  }
  keywords["login_timeout"] = login;
  keywords["timeout"] = query;
  // FreeTDS's "auto" version, the default, tries 7.4 and after a timed-out login starts over
  // with older protocols, so a silent server cost twice the login limit and more. 7.4 is what
  // "auto" asks first; a server that speaks less answers with its own version.
  keywords["tds_version"] = kTdsVersion;
}

py::object self_of(Call& call) { return py::reinterpret_borrow<py::object>(call.arg(0)); }

// Runs one step of a statement; if it fails, the statement's connection is closed before the
// error leaves, so no session or pending transaction outlives it. The step's error is the one
// the caller sees: a failure of that close is dropped.
template <class Step>
py::object closing_on_failure(py::handle self, Step&& step) {
  try {
    return step();
  } catch (...) {
    try {
      self.attr(name("conn")).attr(name("close"))();
    } catch (...) {
    }
    throw;
  }
}

py::object init_impl(Call& call) {
  py::object self = self_of(call);
  call.at(InitLine::kHost);
  self.attr(name("host")) = call.arg(1);
  call.at(InitLine::kUser);
  self.attr(name("user")) = call.arg(2);
  call.at(InitLine::kPassword);
  self.attr(name("pwd")) = call.arg(3);
  call.at(InitLine::kDatabase);
  self.attr(name("db")) = call.arg(4);
  return py::none();
}

py::object get_connect_impl(Call& call) {
  py::object self = self_of(call);
  call.at(GetConnectLine::kHasDatabase);
  if (!truthy(self.attr(name("db")))) {
    call.at(GetConnectLine::kNoDatabase);
    raise(PyExc_NameError, kNoDatabase);
  }
  call.at(GetConnectLine::kConnect);
  py::object connect = call.global("pymssql").attr(name("connect"));
  py::dict keywords;
  keywords["host"] = self.attr(name("host"));
  keywords["user"] = self.attr(name("user"));
  keywords["password"] = self.attr(name("pwd"));
  keywords["database"] = self.attr(name("db"));
  py::object config = call.global("config");
  keywords["port"] = config.attr(name("_PORT"));
  keywords["charset"] = "utf8";
  if (connect.ptr() == real_connect) add_deadlines(keywords, config);
  self.attr(name("conn")) = call_with_keywords(connect, py::tuple(), keywords);
  call.at(GetConnectLine::kCursor);
  py::object cur = self.attr(name("conn")).attr(name("cursor"))();
  call.at(GetConnectLine::kHasCursor);
  if (!truthy(cur)) {
    call.at(GetConnectLine::kNoCursor);
    raise(PyExc_NameError, kConnectFailed);
  }
  return cur;
}

py::object exec_query_impl(Call& call) {
  py::object self = self_of(call);
  call.at(ExecQueryLine::kConnect);
  py::object cur = self.attr(name("_MSSQL__GetConnect"))();
  py::object rows = closing_on_failure(self, [&] {
    call.at(ExecQueryLine::kExecute);
    if (!call.given(2)) {
      cur.attr(name("execute"))(call.arg(1));
    } else {
      cur.attr(name("execute"))(call.arg(1), call.arg(2));
    }
    call.at(ExecQueryLine::kFetch);
    return cur.attr(name("fetchall"))();
  });
  call.at(ExecQueryLine::kClose);
  self.attr(name("conn")).attr(name("close"))();
  return rows;
}

py::object exec_non_query_impl(Call& call) {
  py::object self = self_of(call);
  call.at(ExecNonQueryLine::kConnect);
  py::object cur = self.attr(name("_MSSQL__GetConnect"))();
  closing_on_failure(self, [&] {
    call.at(ExecNonQueryLine::kExecute);
    cur.attr(name("execute"))(call.arg(1));
    call.at(ExecNonQueryLine::kCommit);
    return self.attr(name("conn")).attr(name("commit"))();
  });
  call.at(ExecNonQueryLine::kClose);
  self.attr(name("conn")).attr(name("close"))();
  return py::none();
}

}  // namespace

void add_mssql(Namespace& ns) {
  remember_client(ns.globals());
  py::dict body;
  body["__module__"] = "Kelvane";
  body["__qualname__"] = "MSSQL";
  body["__init__"] = ns.function(
      FunctionDef::named("__init__", {"self", "host", "user", "pwd", "database"}, init_impl)
          .with_qualname("MSSQL.__init__"));
  body["_MSSQL__GetConnect"] =
      ns.function(FunctionDef::one_argument("__GetConnect", "self", get_connect_impl)
                      .with_qualname("MSSQL.__GetConnect")
                      .with_doc(kGetConnectDoc)
                      .with_line(4));
  // None is what __defaults__ shows; an omitted sql_params still never reaches execute.
  body["ExecQuery"] =
      ns.function(FunctionDef::named("ExecQuery", {"self", "sql", "sql_params"}, exec_query_impl)
                      .with_qualname("MSSQL.ExecQuery")
                      .with_defaults(py::make_tuple(py::none()))
                      .with_none_as_absent()
                      .with_doc(kExecQueryDoc)
                      .with_line(15));
  body["ExecNonQuery"] =
      ns.function(FunctionDef::named("ExecNonQuery", {"self", "sql"}, exec_non_query_impl)
                      .with_qualname("MSSQL.ExecNonQuery")
                      .with_doc(kExecNonQueryDoc)
                      .with_line(30));
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  ns.publish("MSSQL", type("MSSQL", py::tuple(), body));
}

}  // namespace kelvane::modelstore
