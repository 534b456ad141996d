// A Python model configuration as the core's codec reads it
// (field/model_config.hpp). Shared by the bindings that take a configuration
// mapping: the trainer, _field_core.Field and the profile check.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "field/model_config.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace pyglue {

namespace json = quorlib::json;
namespace field = quorlib::field;

namespace config_detail {

namespace py = pybind11;
using field::ValueKind;

// A Python int, saturated to the int64 range (the codec's own range checks
// refuse what does not fit a size).
inline json::Value saturated_int(py::handle v) {
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return json::Value(std::numeric_limits<std::int64_t>::max());
  if (overflow < 0) return json::Value(std::numeric_limits<std::int64_t>::min());
  return json::Value(i);
}

// v as the JSON value the codec reads for a key of the given kind: JSON's own
// types as they are, other values through Python's conversion for the kind
// (numpy scalars become numbers, any value becomes its str() or bool()).
inline json::Value value_of(py::handle v, ValueKind kind) {
  PyObject* p = v.ptr();
  if (kind == ValueKind::text) return json::Value(pyglue::utf8(PyUnicode_Check(p) ? v : pyglue::str_of(v)));
  if (kind == ValueKind::truth) return json::Value(pyglue::truth(v));
  if (PyLong_Check(p) && !PyBool_Check(p)) return saturated_int(v);
  const bool sequence = PyList_Check(p) || PyTuple_Check(p);
  const bool json_type = sequence || p == Py_None || PyBool_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p) ||
                         PyDict_Check(p);
  if (kind == ValueKind::pair) {
    // Lists and tuples item by item, other iterables (numpy arrays) as lists,
    // JSON's scalars and objects as they are, for the codec to refuse.
    if (!json_type) return value_of(pyglue::list_of(v), kind);
    if (!sequence) return pyglue::to_json(v);
    // The codec reads the first two items.
    const py::object items = pyglue::list_of(v);
    json::Array out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()) && i < 2; ++i)
      out.push_back(value_of(pyglue::borrow(PyList_GET_ITEM(items.ptr(), i)), ValueKind::integer));
    return json::Value(std::move(out));
  }
  if (json_type) return pyglue::to_json(v);
  if (PyIndex_Check(p)) return saturated_int(pyglue::steal(PyNumber_Index(p)));
  const PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
  if (kind == ValueKind::integer && (number == nullptr || number->nb_float == nullptr))
    return saturated_int(pyglue::int_of(v));
  return json::Value(PyFloat_AS_DOUBLE(pyglue::float_of(v).ptr()));
}

inline const field::ConfigKey* find_key(std::span<const field::ConfigKey> keys, std::string_view name) {
  for (const field::ConfigKey& k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace config_detail

// The configuration (a dict) as a JSON object with every text key of the
// mapping, in its order. The values of `keys` are converted; every other key
// is never read and holds null.
inline json::Value model_config_json(pybind11::handle config, std::span<const field::ConfigKey> keys) {
  namespace py = pybind11;
  // A snapshot of the items: conversions may run Python code.
  const py::object items = pyglue::steal(PyDict_Items(config.ptr()));
  json::Object out;
  for (const py::handle item : items) {
    PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
    if (!PyUnicode_Check(key)) continue;
    std::string name = pyglue::utf8(key);
    const field::ConfigKey* known = config_detail::find_key(keys, name);
    json::Value value = known ? config_detail::value_of(PyTuple_GET_ITEM(item.ptr(), 1), known->kind) : json::Value();
    out.set(std::move(name), std::move(value));
  }
  return json::Value(std::move(out));
}

}  // namespace pyglue
