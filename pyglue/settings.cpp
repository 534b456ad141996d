#include "pyglue/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "pipeline/settings.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace pyglue {
namespace {

namespace json = quorlib::json;

// The most values (scalars, lists and mappings) one setting converts to: a
// YAML file's aliases can make a short file name a graph far larger.
constexpr std::size_t kMaxSettingValues = 1'000'000;
// The most characters of a value that messages show.
constexpr std::size_t kShownChars = 300;

struct Walk {
  const quorlib::pipeline::SettingShape* shape = nullptr;  // what the rule reads, or everything
  std::size_t values = 0;
};

// The number of elements of a container at `depth` to convert: past the
// rule's width one more is kept (so that a size check still fails), past its
// depth none (an empty container of the same kind stands in).
std::size_t elements_kept(const Walk& w, int depth, std::size_t size) {
  if (w.shape == nullptr) return size;
  if (depth >= w.shape->depth) return 0;
  const auto level = static_cast<std::size_t>(depth);
  if (level >= w.shape->widths.size() || w.shape->widths[level] == SIZE_MAX) return size;
  return std::min(size, w.shape->widths[level] + 1);
}

json::Value convert(py::handle v, int depth, Walk& w) {
  if (depth > json::max_depth) raise_too_deep("converting a setting");
  if (++w.values > kMaxSettingValues)
    throw quorlib::ValueError("a setting holds more than " + std::to_string(kMaxSettingValues) +
                              " values (lists, mappings and their items)");
  PyObject* p = v.ptr();
  if (p == Py_None) return json::Value();
  if (PyBool_Check(p)) return json::Value(p == Py_True);
  if (PyUnicode_Check(p)) return json::Value(utf8(v));
  if (PyFloat_Check(p)) return json::Value(PyFloat_AS_DOUBLE(p));
  // numpy arrays and scalars (an array also passes the index check below).
  // Their lists stand at the array's own level (tolist gives no arrays).
  if (has_attr(v, "tolist") && has_attr(v, "dtype")) {
    --w.values;
    return convert(v.attr("tolist")(), depth, w);
  }
  if (PyIndex_Check(p)) {
    const py::object i = steal(PyNumber_Index(p));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow == 0) {
      if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
      return json::Value(n);
    }
    const double d = PyLong_AsDouble(i.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return json::Value(overflow > 0 ? HUGE_VAL : -HUGE_VAL);
    }
    return json::Value(d);
  }
  if (PyDict_Check(p)) {
    json::Object o;
    const auto dict = py::reinterpret_borrow<py::dict>(v);
    std::size_t left = elements_kept(w, depth, dict.size());
    for (auto [key, item] : dict) {
      if (left-- == 0) break;
      o.set(text_of(key), convert(item, depth + 1, w));
    }
    return o;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    json::Array a;
    const py::list items = list_of(v);
    const std::size_t kept = elements_kept(w, depth, items.size());
    for (std::size_t i = 0; i < kept; ++i) a.push_back(convert(items[i], depth + 1, w));
    return a;
  }
  if (is_pathlike(v)) return json::Value(fspath(v, "setting"));
  if (Py_TYPE(p)->tp_as_number != nullptr && Py_TYPE(p)->tp_as_number->nb_float != nullptr &&
      !PyComplex_Check(p)) {
    const double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return json::Value(d);
  }
  return json::Value(repr_of(v));
}

// Python's repr of lists, tuples and dicts (exactly those types), built only
// until it passes `limit` characters; other values by their own repr.
void append_repr(py::handle v, std::string& out, std::size_t limit) {
  if (out.size() > limit) return;
  PyObject* p = v.ptr();
  const bool list = PyList_CheckExact(p), tuple = PyTuple_CheckExact(p);
  if (list || tuple) {
    out += list ? '[' : '(';
    const py::list items = list_of(v);
    for (std::size_t i = 0; i < items.size() && out.size() <= limit; ++i) {
      if (i > 0) out += ", ";
      append_repr(items[i], out, limit);
    }
    if (tuple && items.size() == 1) out += ',';
    out += list ? ']' : ')';
  } else if (PyDict_CheckExact(p)) {
    out += '{';
    bool first = true;
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) {
      if (out.size() > limit) break;
      if (!first) out += ", ";
      first = false;
      append_repr(key, out, limit);
      out += ": ";
      append_repr(item, out, limit);
    }
    out += '}';
  } else {
    out += repr_of(v);
  }
}

}  // namespace

json::Value setting_json(py::handle value) {
  Walk w;
  return convert(value, 0, w);
}

std::string shown_value(py::handle value) {
  std::string out;
  append_repr(value, out, kShownChars);
  if (out.size() <= kShownChars) return out;
  return std::string(quorlib::text::utf8_prefix(out, kShownChars)) + "...";
}

void check_setting(std::string_view name, py::handle value, std::string_view shown_name) {
  if (value.is_none()) return;
  if (!quorlib::pipeline::has_setting_rule(name)) return;
  const quorlib::pipeline::SettingShape shape = quorlib::pipeline::setting_shape(name);
  Walk w{&shape};
  quorlib::pipeline::check_setting(name, convert(value, 0, w), shown_name, shown_value(value));
}

}  // namespace pyglue
