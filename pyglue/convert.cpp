/*
 * Moves values between Python objects and the core's C++ types, in both directions. ToJson walks a
 * Python value recursively into a JSON value and from_json rebuilds Python objects from one; both
 * pass their strings through utf8 and to_str. The other functions check and convert single
 * arguments. A value refused here is thrown as one of the core's typed errors, while a failed
 * CPython call mostly goes on as py::error_already_set. Since Python objects are touched
 * throughout, callers must hold the GIL.
 */
#include "pyglue/convert.hpp"

#include <cmath>
#include <unordered_set>

#include "common/errors.hpp"

namespace py = pybind11;
using quorlib::json::Array;
using quorlib::json::Object;
using quorlib::json::Value;

namespace pyglue {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string utf8(py::handle str) {
  PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  // Owns the new reference, so that it is dropped after the bytes are copied, even if that copy
  // throws.
  py::object owner = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

py::str to_str(std::string_view s) {
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!u) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(u);
}

namespace {

// The bool test must come before the int test, because bool is a subclass of int and True would
// otherwise be written as 1.
std::string key_text(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return utf8(key);
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(key.ptr())) {  // int.__repr__, as json.dumps writes int subclasses
    PyObject* text = PyLong_Type.tp_repr(key.ptr());
    if (text == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::str>(text));
  }
  if (PyFloat_Check(key.ptr())) {
    const double d = PyFloat_AS_DOUBLE(key.ptr());
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return quorlib::json::format_float(d);
  }
  throw quorlib::TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
}

// Holds the state of one conversion: active_ has the containers on the path from the root to the
// current value. A list that appears twice side by side, as in [a, a], is therefore converted
// twice, while a list inside itself is refused.
class ToJson {
 public:
  static py::list items_of(py::handle dict) {
    PyObject* items = PyDict_Items(dict.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
  }

  // depth: the number of lists and dicts around obj.
  Value convert(py::handle obj, int depth) {
    // The outermost value has depth 0, so a value inside max_depth containers still passes and one
    // level more raises. Testing before anything else keeps the recursion on the C++ stack
    // bounded.
    if (depth > quorlib::json::max_depth) raise_too_deep();
    PyObject* p = obj.ptr();
    // The singletons are compared first because True and False also pass PyLong_Check and would
    // turn into numbers.
    if (p == Py_None) return Value(nullptr);
    if (p == Py_True) return Value(true);
    if (p == Py_False) return Value(false);
    if (PyUnicode_Check(p)) return Value(utf8(obj));
    if (PyLong_Check(p)) return int_value(obj);
    if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
    if (PyDict_Check(p)) {
      Guard g(*this, obj);
      Object o;
      // A snapshot of the items, as json.dumps takes.
      for (py::handle item : items_of(obj)) {
        // Different Python keys can give the same text: {1: "a", "1": "b"} hands "1" to set twice.
        std::string key = key_text(PyTuple_GET_ITEM(item.ptr(), 0));
        o.set(std::move(key), convert(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1));
      }
      return Value(std::move(o));
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Guard g(*this, obj);
      Array a;
      // The size is read at each step and each item held: cheap, and safe
      // should a conversion ever run Python code.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, i));
        a.push_back(convert(item, depth + 1));
      }
      return Value(std::move(a));
    }
    throw quorlib::TypeError("Object of type " + utf8(py::type::handle_of(obj).attr("__name__")) +
                             " is not JSON serializable");
  }

 private:
  // Marks a list or dict as being converted: meeting it again inside itself
  // is a cycle.
  struct Guard {
    Guard(ToJson& t, py::handle o) : t_(t), id_(o.ptr()) {
      // Throwing from the constructor means this guard's destructor does not run, so the mark set
      // by the outer guard stays until that one ends. In the normal case the destructor removes
      // the mark, also when a nested conversion throws.
      if (!t_.active_.insert(id_).second) throw quorlib::ValueError("Circular reference detected");
    }
    ~Guard() { t_.active_.erase(id_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ToJson& t_;
    PyObject* id_;
  };

  // Both 2**64 and -2**63 - 1 end in the ValueError, since integer_json returns nothing for them.
  static Value int_value(py::handle obj) {
    if (std::optional<Value> v = integer_json(obj)) return std::move(*v);
    throw quorlib::ValueError("integer too large for JSON: " + utf8(py::str(obj)));
  }

  std::unordered_set<PyObject*> active_;
};

}  // namespace

// The Python error has to be set before the throw, because error_already_set picks up the pending
// error when it is built.
void raise_too_deep(const char* doing) {
  PyErr_SetString(PyExc_RecursionError, ("maximum recursion depth exceeded while " + std::string(doing)).c_str());
  throw py::error_already_set();
}

Value to_json(py::handle obj) { return ToJson().convert(obj, 0); }

// The case numbers are positions in the value's variant and must stay in step with its
// alternatives. An alternative without a case here reaches the default, where std::get<Object>
// throws.
py::object from_json(const Value& value) {
  const auto& s = value.storage();
  switch (s.index()) {
    case 0: return py::none();
    case 1: return py::bool_(std::get<bool>(s));
    case 2: return py::int_(std::get<std::int64_t>(s));
    case 3: return py::float_(std::get<double>(s));
    case 7: return py::float_(value.as_double());  // an integer literal above INT64_MAX, read as a float
    case 4: return to_str(std::get<std::string>(s));
    case 5: {
      const auto& a = std::get<Array>(s);
      // The list is created at full length with empty slots, so each one must be filled before the
      // list is returned.
      py::list out(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) out[i] = from_json(a[i]);
      return out;
    }
    default: {
      py::dict out;
      for (const auto& [k, v] : std::get<Object>(s)) out[to_str(k)] = from_json(v);
      return out;
    }
  }
}

// For 2**63 the signed read reports overflow 1 and the unsigned read succeeds. For 2**64 the
// unsigned read fails too, its error is cleared and the result is empty. For -2**63 - 1 overflow
// is -1 and the unsigned read is skipped.
std::optional<quorlib::json::Value> integer_json(py::handle int_obj) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
  if (overflow > 0) {
    // Above INT64_MAX: kept as the JSON text reads it, when it fits 64 unsigned bits.
    const unsigned long long u = PyLong_AsUnsignedLongLong(int_obj.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Value::unsigned_integer(u);
    PyErr_Clear();
  }
  if (overflow != 0) return std::nullopt;
  // -1 is both a valid result and the error mark, so only a pending error tells them apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return Value(v);
}

// Asking for __index__ refuses a float such as 3.0 instead of truncating it. Both bounds are
// inclusive.
std::int64_t to_int64(py::handle obj, const char* what, std::int64_t lo, std::int64_t hi) {
  if (!PyIndex_Check(obj.ptr()))
    throw quorlib::TypeError(std::string(what) + " must be an integer, not " + type_name(obj));
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) throw py::error_already_set();
  const py::object owner = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // On overflow v is -1, which may well lie within [lo, hi], so the flag has to be tested as well
  // as the range.
  if (overflow != 0 || v < lo || v > hi)
    throw quorlib::ValueError(std::string(what) + " must be between " + std::to_string(lo) + " and " +
                              std::to_string(hi) + ", got " + utf8(py::str(owner)));
  return v;
}

bool is_pathlike(py::handle obj) {
  return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || py::hasattr(obj, "__fspath__");
}

py::object path_or_str(py::handle obj) {
  const auto text = is_pathlike(obj) ? py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()))
                                     : py::reinterpret_borrow<py::object>(obj);
  // A null object means that PyOS_FSPath failed with its error pending, which must be raised
  // before the value is used further.
  if (!text) throw py::error_already_set();
  PyObject* s = PyObject_Str(text.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

std::string fspath(py::handle obj, const char* param) {
  if (!is_pathlike(obj))
    throw quorlib::TypeError(std::string(param) + " must be str or os.PathLike, not " + type_name(obj));
  PyObject* p = PyOS_FSPath(obj.ptr());
  if (!p) throw py::error_already_set();
  py::object path = py::reinterpret_steal<py::object>(p);
  // A path given as bytes keeps its bytes unchanged; a str is encoded below with Python's
  // filesystem encoding and error handler.
  if (PyBytes_Check(p)) return std::string(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
  PyObject* b = PyUnicode_EncodeFSDefault(p);
  if (!b) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

// Looks up sys.stdout on each call, so a stream that Python code has put in its place receives the
// line. Text and newline go out in a single write.
void print_line(std::string_view line) {
  py::object out = py::module_::import("sys").attr("stdout");
  std::string text(line);
  text += '\n';
  out.attr("write")(to_str(text));
}

// Asking for a C-contiguous buffer refuses strided views, such as a numpy a[::2]; Python's own
// error is replaced by the TypeError. When this throws, the destructor does not run, so a buffer
// that was not obtained is not released.
BytesView::BytesView(py::handle obj, const char* param) {
  if (PyUnicode_Check(obj.ptr()) || PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw quorlib::TypeError(std::string(param) + " must be a bytes-like object, not " + type_name(obj));
  }
}

// Releasing the buffer touches the Python object, so a view must be destroyed with the GIL held.
BytesView::~BytesView() { PyBuffer_Release(&buf_); }

py::bytes to_bytes(std::span<const std::byte> data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}
py::bytes to_bytes(std::string_view data) { return py::bytes(data.data(), data.size()); }

std::string py_repr(std::string_view utf8_text) { return utf8(py::repr(to_str(utf8_text))); }

std::optional<std::pair<double, double>> valid_range_arg(py::handle obj, const char* param) {
  if (obj.is_none()) return std::nullopt;
  py::object o = py::reinterpret_borrow<py::object>(obj);
  const double lo = py::float_(o[py::int_(0)]).cast<double>();
  const double hi = py::float_(o[py::int_(1)]).cast<double>();
  // Finiteness is tested before the order because comparisons with NaN are false, so a NaN bound
  // would get past lo > hi. Equal bounds such as (5, 5) are accepted.
  if (!std::isfinite(lo) || !std::isfinite(hi)) throw quorlib::ValueError(std::string(param) + " must hold finite numbers");
  if (lo > hi) throw quorlib::ValueError(std::string(param) + " minimum must not exceed its maximum");
  return std::make_pair(lo, hi);
}

}  // namespace pyglue
