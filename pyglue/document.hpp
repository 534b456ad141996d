// Python records of the container's documents, made from the core's field
// tables (document/field_table.hpp), and Python values handed to the core's
// document readers.
//
// define_document defines a record class from a table: its fields and
// defaults, from_dict (each field's kind applied with Python's own
// conversions, in the table's order) and to_dict, and for the dataset
// documents to_json(indent=2) and from_json(data). record_from_fields builds
// the Python record of what a core reader read.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>
#include <vector>

#include "document/field_table.hpp"
#include "json/json.hpp"
#include "json/python.hpp"
#include "pyglue/record.hpp"

namespace pyglue {

// The record fields of a table: its names, and defaults built anew for each
// record from their JSON text.
std::vector<Field> fields_from(const quorlib::document::DocumentTable& table);

// float(t), or a new list of float(e) for each element when t is a list:
// the conversion of a residual threshold.
pybind11::object coerce_threshold(pybind11::handle t);

// A Python value as the JSON value a core reader converts for a key of the
// given kind: JSON's own types as they are (integers beyond 64 bits
// saturated, with their parity when `keep_parity`), other values through
// Python's conversion for the kind (numpy scalars become numbers, any value
// its str() or truth value, other iterables lists).
quorlib::json::Value json_value_of(pybind11::handle v, quorlib::json::ValueKind kind, bool keep_parity = false);

// The listed keys of a mapping (a dict read directly, another mapping
// through its own look-up, KeyError meaning absent) as a JSON object of
// the present ones, each converted by json_value_of.
quorlib::json::Value keyed_json(pybind11::handle mapping, std::span<const quorlib::json::KeyKind> keys);

namespace detail {
void register_document(const quorlib::document::DocumentTable& table, pybind11::handle cls);
pybind11::object document_from_dict(pybind11::handle cls, const quorlib::document::DocumentTable& table,
                                    pybind11::handle d);
pybind11::dict document_to_dict(const quorlib::document::DocumentTable& table,
                                const std::vector<pybind11::object>& values);
}  // namespace detail

// The Python record (of the class its table names) holding a record in the
// core's converted form.
pybind11::object record_from_fields(const quorlib::document::DocumentTable& table,
                                    const quorlib::json::Object& fields);
// The same, with one field's Python value built already (a long list built
// item by item, say); that field's entry in `fields` is not read.
pybind11::object record_from_fields(const quorlib::document::DocumentTable& table,
                                    const quorlib::json::Object& fields, std::string_view built_field,
                                    pybind11::object built);

template <class Tag>
pybind11::class_<Record<Tag>> define_document(pybind11::module_& m, const quorlib::document::DocumentTable& table,
                                              const char* doc) {
  namespace py = pybind11;
  using R = Record<Tag>;
  const auto* t = &table;
  auto cls = define_record<Tag>(m, t->name.data(), fields_from(table), doc);
  detail::register_document(table, cls);
  add_classmethod(cls, "from_dict",
                  py::cpp_function([t](py::handle c, py::handle d) { return detail::document_from_dict(c, *t, d); },
                                   py::name("from_dict"), py::arg("cls"), py::arg("d"),
                                   py::doc("Builds the record from a mapping, by the document's rules.")));
  if (table.family == quorlib::document::Family::chunk) {
    cls.def("to_dict", [t](const R& r) { return detail::document_to_dict(*t, r.values); }, "A new mapping.");
    return cls;
  }
  cls.def("to_dict", [](const R& r) { return record_to_plain(r); });
  cls.def("to_json", [](const R& r, int indent) { return json_bytes(record_to_plain(r), indent); }, py::kw_only(),
          py::arg("indent") = 2);
  add_classmethod(cls, "from_json", py::cpp_function([](py::object c, py::object data) {
    return c.attr("from_dict")(parse_json(data));
  }));
  return cls;
}

}  // namespace pyglue
