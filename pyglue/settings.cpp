#include "pyglue/settings.hpp"

#include <cmath>
#include <string>

#include "pipeline/settings.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace pyglue {
namespace {

quorlib::json::Value convert(py::handle v, int depth) {
  namespace json = quorlib::json;
  if (depth > json::max_depth) raise_too_deep("converting a setting");
  PyObject* p = v.ptr();
  if (p == Py_None) return json::Value();
  if (PyBool_Check(p)) return json::Value(p == Py_True);
  if (PyUnicode_Check(p)) return json::Value(utf8(v));
  if (PyFloat_Check(p)) return json::Value(PyFloat_AS_DOUBLE(p));
  // numpy arrays and scalars (an array also passes the index check below).
  if (has_attr(v, "tolist") && has_attr(v, "dtype")) return convert(v.attr("tolist")(), depth + 1);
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
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) o.set(text_of(key), convert(item, depth + 1));
    return o;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    json::Array a;
    const py::list items = list_of(v);
    for (py::handle item : items) a.push_back(convert(item, depth + 1));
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

}  // namespace

quorlib::json::Value setting_json(py::handle value) { return convert(value, 0); }

void check_setting(std::string_view name, py::handle value, std::string_view shown_name) {
  if (value.is_none()) return;
  if (!quorlib::pipeline::has_setting_rule(name)) return;
  quorlib::pipeline::check_setting(name, setting_json(value), shown_name, repr_of(value));
}

}  // namespace pyglue
