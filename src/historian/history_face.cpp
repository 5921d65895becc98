// get_history_value: one GET per point and window, strictly in turn; the replies' element 1
// gathered natively and assembled into the sample matrix with numpy's own element-type rule.
#include "module/face.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "historian/reply.hpp"
#include "module/errors.hpp"

namespace kelvane::historian {

namespace {

// Lines reported in traceback entries, one per statement of the routine.
enum class Line {
  kUrl = 2,           // url from config._EXA_IP
  kLimits = 3,        // config._EXA_TIMEOUT and _EXA_MAX_BYTES
  kHeaders = 4,       // the request headers
  kPoints = 5,        // points.split(",")
  kWindows = 6,       // time.split(";")
  kEachPoint = 7,     // for each point
  kWindowBounds = 8,  // st, et = window.split(",")
  kParameters = 9,    // the query parameters
  kGet = 10,          // requests.get
  kText = 11,         // response.text
  kDecode = 12,       // json.loads of the repaired text
  kIsArray = 13,      // the reply is a list
  kNotArray = 14,     // print and raise
  kRows = 15,         // element 1 of every row
  kSameCounts = 17,   // every point has as many values
  kMatrix = 18,       // np.transpose(np.array(...))
};

constexpr const char* kPath = ":9000/exawebapi/exatime/GetSamplingValueArrayFloat";

// Below this much text the work is too short to be worth handing the interpreter lock over.
constexpr size_t kReleaseBytes = size_t{1} << 16;

// One point's values, window after window. Values the engine cannot hold (a bool, a big integer,
// None, ...) are kept as objects, so numpy sees exactly what the decoder produced.
struct Group {
  py::object point;
  std::vector<Value> values;
  std::vector<py::object> others;
};

py::object item(py::handle container, Py_ssize_t index) {
  return steal(PyObject_GetItem(container.ptr(), py::int_(index).ptr()));
}

// `module.name` as that module itself defines it, or nullptr while it is replaced or cannot be
// had. Only a call that would reach that very function takes the native (json.loads) or bounded
// (requests.get) path; a substitute is always called exactly as the contract describes.
PyObject* original(const char* module_name, const char* name, PyObject*& cache) {
  if (cache != nullptr) return cache;
  PyObject* module = PyImport_ImportModule(module_name);
  PyObject* f = module ? PyObject_GetAttrString(module, name) : nullptr;
  Py_XDECREF(module);
  bool genuine = false;
  if (f != nullptr && PyFunction_Check(f)) {
    PyObject* defined_in = PyObject_GetAttrString(f, "__module__");
    PyObject* qualname = PyObject_GetAttrString(f, "__qualname__");
    genuine = defined_in && qualname && PyUnicode_Check(defined_in) && PyUnicode_Check(qualname) &&
              PyUnicode_CompareWithASCIIString(defined_in, module_name) == 0 &&
              PyUnicode_CompareWithASCIIString(qualname, name) == 0;
    Py_XDECREF(defined_in);
    Py_XDECREF(qualname);
  }
  PyErr_Clear();
  if (genuine) {
    cache = f;  // kept for the life of the process, like the module itself
  } else {
    Py_XDECREF(f);
  }
  return cache;
}

PyObject* interpreter_loads() {
  static PyObject* loads = nullptr;
  return original("json", "loads", loads);
}

PyObject* package_get() {
  static PyObject* get = nullptr;
  return original("requests.api", "get", get);
}

void add_object(Group& group, py::object value) {
  Value v;
  if (PyFloat_CheckExact(value.ptr())) {
    v.real = PyFloat_AS_DOUBLE(value.ptr());
  } else if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      v.kind = Value::kInteger;
      v.integer = n;
    } else {
      v.kind = Value::kOther;
    }
  } else {
    v.kind = Value::kOther;
  }
  if (v.kind == Value::kOther) {
    v.integer = static_cast<std::int64_t>(group.others.size());
    group.others.push_back(std::move(value));
  }
  group.values.push_back(v);
}

// Element 1 of every row of a decoded reply, with the interpreter's own errors for rows that
// have no element 1.
void add_rows(Group& group, py::handle value) {
  if (PyList_CheckExact(value.ptr())) {
    // A row's own __getitem__ may run code that changes the list, so its size is read anew.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
      py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
      if (PyList_CheckExact(row.ptr())) {
        if (PyList_GET_SIZE(row.ptr()) < 2) raise(PyExc_IndexError, "list index out of range");
        add_object(group, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row.ptr(), 1)));
      } else {
        add_object(group, item(row, 1));
      }
    }
    return;
  }
  for (py::handle row : value) add_object(group, item(row, 1));
}

// getattr(obj, name, fallback): only an attribute error means "absent".
py::object attribute_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

py::object call_loads(py::handle loads, py::handle content) {
  return steal(PyObject_CallOneArg(loads.ptr(), content.ptr()));
}

// Repairs, decodes and gathers one reply into `group`.
void take_reply(Call& call, Group& group, py::handle text, py::handle window) {
  py::object content;
  std::string repaired;
  std::string_view utf8;
  bool changed = false;
  Py_ssize_t size = 0;
  const char* data =
      PyUnicode_CheckExact(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  if (data != nullptr) {
    utf8 = std::string_view(data, static_cast<size_t>(size));
    {
      Unlocked unlocked(utf8.size() >= kReleaseBytes);
      changed = historian::repair(utf8, repaired);
    }
    if (changed) utf8 = repaired;
  } else {
    // Not a plain str (or one that has no UTF-8 form): the text's own replace applies.
    PyErr_Clear();
    content = py::reinterpret_borrow<py::object>(text)
                  .attr("replace")("\"[", "[")
                  .attr("replace")("]\"", "]");
  }

  call.at(Line::kDecode);
  py::object loads = call.global("json").attr("loads");
  if (data != nullptr && loads.ptr() == interpreter_loads()) {
    bool decoded;
    {
      Unlocked unlocked(utf8.size() >= kReleaseBytes);
      decoded = historian::decode_rows(utf8, group.values);
    }
    if (decoded) return;
  }
  if (!content) {
    content =
        changed
            ? steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())))
            : py::reinterpret_borrow<py::object>(text);
  }
  py::object value = call_loads(loads, content);

  call.at(Line::kIsArray);
  if (!PyList_Check(value.ptr())) {
    call.global("print")("aaa");
    call.at(Line::kNotArray);
    raise_format(PyExc_ValueError,
                 "historian reply for point %R, window %R is not a JSON array but %.200s",
                 group.point.ptr(), window.ptr(), Py_TYPE(value.ptr())->tp_name);
  }
  call.at(Line::kRows);
  add_rows(group, value);
}

py::object to_object(const Group& group, const Value& v) {
  switch (v.kind) {
    case Value::kReal:
      return steal(PyFloat_FromDouble(v.real));
    case Value::kInteger:
      return steal(PyLong_FromLongLong(v.integer));
    default:
      return group.others[static_cast<size_t>(v.integer)];
  }
}

// numpy makes float64 of Python floats mixed with integers, and of no values at all; the
// buffer is then filled natively. Anything else (all integers, other objects) goes through
// numpy.array so its own inference decides.
bool all_real(const std::vector<Group>& groups) {
  bool any_real = false, any_value = false;
  for (const Group& g : groups) {
    for (const Value& v : g.values) {
      if (v.kind == Value::kOther) return false;
      any_real |= v.kind == Value::kReal;
      any_value = true;
    }
  }
  return any_real || !any_value;
}

bool fill_reals(const std::vector<Group>& groups, py::handle array) {
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) <
      0) {
    PyErr_Clear();
    return false;
  }
  size_t total = 0;
  for (const Group& g : groups) total += g.values.size();
  bool fits = view.itemsize == 8 && view.format != nullptr && std::strcmp(view.format, "d") == 0 &&
              static_cast<size_t>(view.len) == total * sizeof(double);
  if (fits) {
    Unlocked unlocked(total * sizeof(double) >= kReleaseBytes);
    double* out = static_cast<double*>(view.buf);
    for (const Group& g : groups) {
      historian::to_reals(g.values, out);
      out += g.values.size();
    }
  }
  PyBuffer_Release(&view);
  return fits;
}

py::object assemble(Call& call, const std::vector<Group>& groups) {
  call.at(Line::kSameCounts);
  const size_t rows = groups.empty() ? 0 : groups.front().values.size();
  for (const Group& g : groups) {
    if (g.values.size() == rows) continue;
    std::string counts;
    for (const Group& h : groups) {
      if (!counts.empty()) counts += ", ";
      counts += py::repr(h.point).cast<std::string>() + ": " + std::to_string(h.values.size());
    }
    raise(PyExc_ValueError, "the points have different numbers of values (" + counts + ")");
  }

  call.at(Line::kMatrix);
  py::object np = call.global("np");
  if (!groups.empty() && all_real(groups)) {
    py::object matrix = np.attr("empty")(py::make_tuple(groups.size(), rows));
    if (fill_reals(groups, matrix)) return call.global("np").attr("transpose")(matrix);
  }
  py::list value_array(groups.size());
  for (size_t p = 0; p < groups.size(); ++p) {
    const Group& g = groups[p];
    py::list value_group(g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
      PyList_SET_ITEM(value_group.ptr(), static_cast<Py_ssize_t>(i),
                      to_object(g, g.values[i]).release().ptr());
    }
    PyList_SET_ITEM(value_array.ptr(), static_cast<Py_ssize_t>(p), value_group.release().ptr());
  }
  py::object matrix = np.attr("array")(value_array);
  return call.global("np").attr("transpose")(matrix);
}

// What one exchange through the requests package may take and hold.
struct Limits {
  py::object timeout;  // requests' own argument: seconds for both, or a (connect, read) pair
  Py_ssize_t max_bytes;
};

constexpr long long kDefaultMaxBytes = 256LL << 20;
constexpr double kDefaultSeconds = 60;
// One read of the body: small enough that a stream of tiny packets or an inflating bomb is
// noticed soon, large enough that an ordinary reply takes a read or two.
constexpr Py_ssize_t kChunkBytes = Py_ssize_t{1} << 16;
// A read of this much compressed body inflates to at most about a megabyte.
constexpr Py_ssize_t kCompressedChunkBytes = Py_ssize_t{1} << 10;

py::object package_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// Seconds as requests takes them: a positive number (not a bool, not text); None where allowed.
bool seconds_or_none(py::handle value, bool none_allowed) {
  if (value.is_none()) return none_allowed;
  PyObject* v = value.ptr();
  if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) {
    return false;
  }
  double seconds = PyFloat_AsDouble(v);
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return seconds > 0 && seconds < std::numeric_limits<double>::infinity();
}

// requests refuses any other value too, but without naming the setting it came from.
void check_timeout(py::handle timeout) {
  bool valid;
  if (PyTuple_Check(timeout.ptr())) {
    valid = PyTuple_GET_SIZE(timeout.ptr()) == 2 &&
            seconds_or_none(PyTuple_GET_ITEM(timeout.ptr(), 0), true) &&
            seconds_or_none(PyTuple_GET_ITEM(timeout.ptr(), 1), true);
  } else {
    valid = seconds_or_none(timeout, true);
    if (!valid) {
      // urllib3's Timeout, which requests passes on as it is.
      py::object kind = package_attr("requests.adapters", "TimeoutSauce");
      int is = PyObject_IsInstance(timeout.ptr(), kind.ptr());
      if (is < 0) throw py::error_already_set();
      valid = is == 1;
    }
  }
  if (!valid) {
    raise_format(PyExc_ValueError,
                 "config._EXA_TIMEOUT must be a positive number of seconds, a (connect, read) "
                 "pair of them (either may be None), or None, not %R",
                 timeout.ptr());
  }
}

Limits read_limits(py::handle config) {
  Limits limits{attribute_or(config, "_EXA_TIMEOUT", py::make_tuple(10, 60)), 0};
  check_timeout(limits.timeout);
  py::object cap = attribute_or(config, "_EXA_MAX_BYTES", py::int_(kDefaultMaxBytes));
  PyObject* index = PyNumber_Index(cap.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    raise_format(PyExc_TypeError,
                 "config._EXA_MAX_BYTES must be a whole number of bytes, not %.200s",
                 Py_TYPE(cap.ptr())->tp_name);
  }
  limits.max_bytes = PyNumber_AsSsize_t(index, PyExc_OverflowError);
  Py_DECREF(index);
  if (limits.max_bytes == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (limits.max_bytes < 0) raise(PyExc_ValueError, "config._EXA_MAX_BYTES must not be negative");
  return limits;
}

// requests bounds each socket read, which a peer sending a byte at a time stretches without
// end; the whole exchange therefore gets what one read may take. A value requests refuses gets
// the default here and requests' own error before any contact; None leaves the exchange
// unbounded, as it does in requests.
bool total_seconds(py::handle timeout, double& seconds) {
  py::handle read = timeout;
  if (PyTuple_Check(timeout.ptr()) && PyTuple_GET_SIZE(timeout.ptr()) == 2) {
    read = PyTuple_GET_ITEM(timeout.ptr(), 1);
  }
  if (read.is_none()) return false;
  seconds = PyFloat_AsDouble(read.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // a urllib3 Timeout object: its own rules per read, the default in total
    seconds = kDefaultSeconds;
  }
  return true;
}

// An exception of requests' own, raised with the original as its context, as an `except`
// block that raises would leave it.
[[noreturn]] void raise_instead(py::error_already_set& original, py::object replacement) {
  PyException_SetContext(replacement.ptr(), original.value().inc_ref().ptr());
  raise(replacement);
}

// The status line and headers are read inside requests, out of reach of the body's deadline
// checks, and a socket timeout bounds each read only. So every connection of the exchange's own
// session reads through a file whose reads never block past the exchange's deadline: the pool
// manager's pool classes, the pools' connection classes and the connections' response classes
// are each wrapped, so the response that http.client makes reads the socket under the deadline.
namespace deadline {

using Clock = std::chrono::steady_clock;

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Callbacks run inside requests: a C++ exception leaves them as the Python error it stands for.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (...) {
    module::set_error_from_current_exception();
    return nullptr;
  }
}

py::object call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  return steal(PyObject_Call(callable, args, kwargs));
}

PyObject* pool(PyObject* data, PyObject* args, PyObject* kwargs);
PyObject* connection(PyObject* data, PyObject* args, PyObject* kwargs);
PyObject* response(PyObject* data, PyObject* args, PyObject* kwargs);
PyObject* recv_into(PyObject* data, PyObject* args, PyObject* kwargs);

// The C API's own idiom: a keyword-taking function stored as a PyCFunction, through void(*)().
PyMethodDef method(const char* name, PyCFunctionWithKeywords f) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

PyMethodDef pool_def = method("deadline_pool", pool);
PyMethodDef connection_def = method("deadline_connection", connection);
PyMethodDef response_def = method("deadline_response", response);
PyMethodDef recv_into_def = method("recv_into", recv_into);

// A callable for `def` that carries the deadline and `inner`, what it wraps.
py::object wrapper(PyMethodDef& def, PyObject* data, py::handle inner) {
  py::handle at = PyTuple_GET_ITEM(data, 0);
  py::tuple carried = py::make_tuple(py::reinterpret_borrow<py::object>(at), inner);
  return steal(PyCFunction_NewEx(&def, carried.ptr(), nullptr));
}

// Makes the object `data` wraps, then wraps the factory it keeps under `attribute` in turn.
PyObject* chain(PyObject* data, PyObject* args, PyObject* kwargs, const char* attribute,
                PyMethodDef& next) {
  return guarded([&] {
    py::object made = call(PyTuple_GET_ITEM(data, 1), args, kwargs);
    py::object inner = made.attr(attribute);
    made.attr(attribute) = wrapper(next, data, inner);
    return made;
  });
}

PyObject* pool(PyObject* data, PyObject* args, PyObject* kwargs) {
  return chain(data, args, kwargs, "ConnectionCls", connection_def);
}

PyObject* connection(PyObject* data, PyObject* args, PyObject* kwargs) {
  return chain(data, args, kwargs, "response_class", response_def);
}

// http.client's response reads from the file it made over the socket; that file is kept, for
// the socket's reference count, and closed with the one read instead.
PyObject* response(PyObject* data, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    py::object made = call(PyTuple_GET_ITEM(data, 1), args, kwargs);
    if (PyTuple_GET_SIZE(args) < 1) return made;
    py::handle sock = PyTuple_GET_ITEM(args, 0);
    py::object kept = made.attr("fp");
    py::object reads = wrapper(recv_into_def, data, sock);
    py::object source = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("recv_into") = reads, py::arg("_decref_socketios") = kept.attr("close"),
        py::arg("fileno") = sock.attr("fileno"));
    py::object raw = py::module_::import("socket").attr("SocketIO")(source, "rb");
    made.attr("fp") = py::module_::import("io").attr("BufferedReader")(raw);
    return made;
  });
}

// The socket's own recv_into, blocking no longer than the deadline leaves.
PyObject* recv_into(PyObject* data, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    double left = PyFloat_AsDouble(PyTuple_GET_ITEM(data, 0)) - now();
    py::object sock = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(data, 1));
    if (left <= 0) raise(py::module_::import("socket").attr("timeout")("timed out"));
    sock.attr("settimeout")(left);
    return call(sock.attr("recv_into").ptr(), args, kwargs);
  });
}

bool wraps_pools(py::handle manager_classes) {
  for (auto entry : py::reinterpret_borrow<py::dict>(manager_classes)) {
    PyObject* f = entry.second.ptr();
    if (PyCFunction_Check(f) && PyCFunction_GetFunction(f) == pool_def.ml_meth) return true;
  }
  return false;
}

// Wraps the pool classes of one pool manager (once); one without them (another urllib3 than
// this was written against) keeps its own, bounded per read.
void wrap_manager(py::handle manager, PyObject* data) {
  if (manager.is_none()) return;
  py::object classes = attribute_or(manager, "pool_classes_by_scheme", py::none());
  if (!PyDict_Check(classes.ptr()) || wraps_pools(classes)) return;
  py::dict wrapped;
  for (auto entry : py::reinterpret_borrow<py::dict>(classes)) {
    wrapped[entry.first] = wrapper(pool_def, data, entry.second);
  }
  // Set on this manager only: urllib3's own mapping, which every manager shares, stays.
  manager.attr("pool_classes_by_scheme") = wrapped;
}

// The adapter's proxy_manager_for, whose managers (made when a proxy is in use) are wrapped too.
PyObject* proxy_manager(PyObject* data, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    py::object manager = call(PyTuple_GET_ITEM(data, 1), args, kwargs);
    wrap_manager(manager, data);
    return manager;
  });
}

PyMethodDef proxy_manager_def = method("proxy_manager_for", proxy_manager);

// Wraps what every adapter of `session` connects through.
void install(py::handle session, double at) {
  py::object adapters = attribute_or(session, "adapters", py::none());
  if (adapters.is_none()) return;
  py::object data = py::make_tuple(py::float_(at), py::none());
  for (py::handle adapter : adapters.attr("values")()) {
    wrap_manager(attribute_or(adapter, "poolmanager", py::none()), data.ptr());
    py::object proxied = attribute_or(adapter, "proxy_manager_for", py::none());
    if (!proxied.is_none()) {
      adapter.attr("proxy_manager_for") = wrapper(proxy_manager_def, data.ptr(), proxied);
    }
  }
}

}  // namespace deadline

class BoundedGet {
 public:
  BoundedGet(const Limits& limits, py::handle point, py::handle window)
      : limits_(limits), point_(point), window_(window), start_(Clock::now()) {}

  // The reply text, exactly as requests' own .text gives it.
  py::object text(py::handle url, py::handle headers, py::handle params) {
    bounded_ = total_seconds(limits_.timeout, seconds_);
    py::object response = get(url, headers, params);
    py::object body;
    try {
      body = read_body(response);
    } catch (...) {
      close_quietly(response);
      throw;
    }
    // What requests' own .content leaves behind, so .text, .json() and the response carried
    // by an HTTPError see the body as they would without streaming.
    response.attr("_content") = body;
    response.attr("_content_consumed") = true;
    response.attr("close")();
    response.attr("raise_for_status")();
    return response.attr("text");
  }

 private:
  using Clock = std::chrono::steady_clock;

  double left() const {
    return seconds_ - std::chrono::duration<double>(Clock::now() - start_).count();
  }

  // What requests.get does, on a session whose connections read their heads under the deadline.
  py::object get(py::handle url, py::handle headers, py::handle params) {
    py::object session = package_attr("requests.sessions", "Session")();
    py::object response;
    try {
      if (bounded_) deadline::install(session, deadline::now() + left());
      response =
          session.attr("request")(py::arg("method") = "get", py::arg("url") = url,
                                  py::arg("params") = params, py::arg("headers") = headers,
                                  py::arg("timeout") = limits_.timeout, py::arg("stream") = true);
    } catch (py::error_already_set& e) {
      close_quietly(session);
      // A read that timed out under the deadline's own limit: the exchange has taken too long.
      if (bounded_ && left() <= 0 &&
          e.matches(package_attr("requests.exceptions", "ReadTimeout"))) {
        too_slow(py::none(), &e);
      }
      throw;
    } catch (...) {
      close_quietly(session);
      throw;
    }
    session.attr("close")();
    return response;
  }

  py::object read_body(py::handle response) {
    if (bounded_ && left() <= 0) too_slow(response);  // the headers alone took too long
    py::object raw = response.attr("raw");
    // read1 returns what one socket read brings (urllib3 2); plain read waits for a full chunk.
    py::object read = attribute_or(raw, "read1", py::none());
    // urllib3 before 2 (the releases for Python 3.6) has no read1, and its read waits for a whole
    // chunk however slowly it comes: there http.client's read1 under it makes one socket read,
    // and urllib3's decoder inflates what that brings, as urllib3's own read would. Little of a
    // compressed body is taken at a time, as the decoder inflates all of it at once.
    const bool one_read_below = read.is_none();
    py::object read1, decode;
    Py_ssize_t chunk_bytes = kChunkBytes;
    if (one_read_below) {
      read1 = raw.attr("_fp").attr("read1");
      raw.attr("_init_decoder")();
      decode = raw.attr("_decode");
      py::object encoding = response.attr("headers").attr("get")("Content-Encoding");
      const int compressed = PyObject_IsTrue(encoding.ptr());
      if (compressed < 0) throw py::error_already_set();
      if (compressed) chunk_bytes = kCompressedChunkBytes;
    }
    std::string body;
    for (bool end = false; !end;) {
      if (bounded_) {
        double seconds = left();
        if (seconds <= 0) too_slow(response);
        limit_next_read(raw, seconds);
      }
      py::object chunk;
      if (one_read_below) {
        py::object bytes;
        try {
          bytes = read1(chunk_bytes);
        } catch (py::error_already_set& e) {
          translate_read1(e, response);
        }
        end = PyObject_Length(bytes.ptr()) == 0;
        try {
          chunk = decode(bytes, true, end);
        } catch (py::error_already_set& e) {
          translate(e, response);
        }
      } else {
        try {
          chunk = read(chunk_bytes, py::arg("decode_content") = true);
        } catch (py::error_already_set& e) {
          translate(e, response);
        }
      }
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
      if (!one_read_below && size == 0) break;
      if (size > limits_.max_bytes - static_cast<Py_ssize_t>(body.size())) too_large(response);
      body.append(data, static_cast<size_t>(size));
    }
    return steal(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
  }

  // http.client's errors as urllib3 1 and requests report them: a timed-out read under the
  // exchange's limit, a broken body as requests' ChunkedEncodingError.
  [[noreturn]] void translate_read1(py::error_already_set& error, py::handle response) {
    if (error.matches(package_attr("socket", "timeout"))) {
      if (bounded_) too_slow(response, &error);
      raise_instead(error, package_attr("requests.exceptions", "ConnectionError")(error.value()));
    }
    if (error.matches(package_attr("http.client", "HTTPException")) ||
        error.matches(PyExc_OSError)) {
      raise_instead(error,
                    package_attr("requests.exceptions", "ChunkedEncodingError")(error.value()));
    }
    throw error;
  }

  // The socket's own limit shrinks to what is left, so a read blocks no longer than the
  // exchange may still take.
  static void limit_next_read(py::handle raw, double seconds) {
    py::object connection = attribute_or(raw, "connection", py::none());
    if (connection.is_none()) return;
    py::object sock = attribute_or(connection, "sock", py::none());
    if (!sock.is_none()) sock.attr("settimeout")(seconds);
  }

  // Body errors as requests' own iter_content reports them; a read that timed out did so
  // under the exchange's limit.
  [[noreturn]] void translate(py::error_already_set& error, py::handle response) {
    py::object models = py::module_::import("requests.models");
    py::object timed_out = attribute_or(models, "ReadTimeoutError", py::none());
    if (bounded_ && !timed_out.is_none() && error.matches(timed_out)) too_slow(response, &error);
    static const char* const kPairs[][2] = {{"ReadTimeoutError", "ConnectionError"},
                                            {"ProtocolError", "ChunkedEncodingError"},
                                            {"DecodeError", "ContentDecodingError"},
                                            {"SSLError", "RequestsSSLError"}};
    for (const auto& pair : kPairs) {
      py::object from = attribute_or(models, pair[0], py::none());
      if (from.is_none() || !error.matches(from)) continue;
      py::object to = attribute_or(models, pair[1], py::none());
      if (!to.is_none()) raise_instead(error, to(error.value()));
    }
    throw error;
  }

  [[noreturn]] void too_slow(py::handle response, py::error_already_set* cause = nullptr) {
    py::object error = package_attr("requests.exceptions", "ReadTimeout")(
        py::str("historian reply for point {!r}, window {!r} not complete within {:g} s (the "
                "read limit of config._EXA_TIMEOUT)")
            .format(point_, window_, seconds_),
        py::arg("response") = response);
    if (cause != nullptr) raise_instead(*cause, error);
    raise(error);
  }

  // A RequestException, the base of every error requests raises about an exchange: the reply
  // is refused before it is complete, like a timeout, not decoded and found wrong.
  [[noreturn]] void too_large(py::handle response) {
    py::object error = package_attr("requests.exceptions", "RequestException")(
        py::str("historian reply for point {!r}, window {!r} is larger than {} bytes "
                "(config._EXA_MAX_BYTES)")
            .format(point_, window_, limits_.max_bytes),
        py::arg("response") = response);
    raise(error);
  }

  // Frees the connection on a failed exchange; the failure in flight is what the caller sees.
  static void close_quietly(py::handle response) {
    PyObject* result = PyObject_CallMethod(response.ptr(), "close", nullptr);
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
  }

  const Limits& limits_;
  py::handle point_, window_;
  Clock::time_point start_;
  bool bounded_ = false;
  double seconds_ = kDefaultSeconds;
};

py::object get_history_value_impl(Call& call) {
  py::handle points = call.arg(0), time = call.arg(1), interval = call.arg(2);

  call.at(Line::kUrl);
  py::object config = call.global("config");
  py::object host = steal(PyObject_Format(config.attr("_EXA_IP").ptr(), py::str("").ptr()));
  py::object url = py::str("http://") + host + py::str(kPath);
  call.at(Line::kLimits);
  const Limits limits = read_limits(config);

  call.at(Line::kHeaders);
  py::dict headers;
  headers["Content-Type"] = "application/json;charset=utf-8";
  call.at(Line::kPoints);
  py::object point_array = py::reinterpret_borrow<py::object>(points).attr("split")(",");
  call.at(Line::kWindows);
  py::object time_span = py::reinterpret_borrow<py::object>(time).attr("split")(";");

  std::vector<Group> groups;
  call.at(Line::kEachPoint);
  for (py::handle point : point_array) {
    groups.push_back({py::reinterpret_borrow<py::object>(point), {}, {}});
    Group& group = groups.back();
    for (py::handle window : time_span) {
      call.at(Line::kWindowBounds);
      py::object fields = py::reinterpret_borrow<py::object>(window).attr("split")(",");
      py::object st = item(fields, 0);
      py::object et = item(fields, 1);
      call.at(Line::kParameters);
      py::dict para;
      para["ItemName"] = point;
      para["StartingTime"] = st;
      para["TerminalTime"] = et;
      para["SamplingPeriod"] = interval;
      call.at(Line::kGet);
      py::object get = call.global("requests").attr("get");
      py::object text;
      if (get.ptr() == package_get()) {
        text = BoundedGet(limits, point, window).text(url, headers, para);
      } else {
        // A substitute gets the call as described and is read only for its text.
        py::object response = get(url, py::arg("headers") = headers, py::arg("params") = para);
        call.at(Line::kText);
        text = response.attr("text");
      }
      take_reply(call, group, text, window);
    }
  }
  return assemble(call, groups);
}

}  // namespace

void add_get_history_value(Namespace& ns) {
  ns.define(FunctionDef::named("get_history_value", {"points", "time", "interval"},
                               get_history_value_impl));
}

}  // namespace kelvane::historian
