// A Python model configuration as the core's codec reads it
// (field/model_config.hpp). Shared by the bindings that take a configuration
// mapping: the trainer, _field_core.Field and the profile check.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "field/model_config.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/pyobj.hpp"

namespace pyglue {

// The configuration (a dict) as a JSON object with every text key of the
// mapping, in its order. The values of `keys` are converted (json_value_of);
// every other key is never read and holds null.
inline quorlib::json::Value model_config_json(pybind11::handle config,
                                              std::span<const quorlib::field::ConfigKey> keys) {
  namespace json = quorlib::json;
  // A snapshot of the items: conversions may run Python code.
  const pybind11::object items = steal(PyDict_Items(config.ptr()));
  json::Object out;
  for (const pybind11::handle item : items) {
    PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
    if (!PyUnicode_Check(key)) continue;
    std::string name = utf8(key);
    json::Value value;
    for (const quorlib::field::ConfigKey& k : keys) {
      if (k.name != name) continue;
      value = json_value_of(PyTuple_GET_ITEM(item.ptr(), 1), k.kind);
      break;
    }
    out.set(std::move(name), std::move(value));
  }
  return json::Value(std::move(out));
}

}  // namespace pyglue
