// A Python model configuration as the core's codec reads it, and the
// mappings its writer writes (field/model_config.hpp). Shared by the
// bindings that take a configuration mapping (the trainer, _field_core.Field
// and the profile check) and those that write one (the encoders, the
// networks' published parameters).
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

// The mapping of a written form's entries: computed values, or the caller's
// objects from `given` (a dict) under their keys.
inline pybind11::dict written_config(quorlib::field::ConfigForm form,
                                     const quorlib::field::EncoderModelSettings& settings, pybind11::handle given) {
  pybind11::dict out;
  for (const quorlib::field::ConfigEntry& e : quorlib::field::write_model_config(form, settings)) {
    const pybind11::str key(std::string(e.key));
    if (e.value) {
      out[key] = from_json(*e.value);
      continue;
    }
    PyObject* v = PyDict_GetItemWithError(given.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw pybind11::error_already_set();
    if (v != nullptr)
      out[key] = e.as_text ? str_of(v) : borrow(v);
    else if (e.fallback)
      out[key] = from_json(*e.fallback);
  }
  return out;
}

}  // namespace pyglue
