/*
 * Turns dicts and the core's JSON into Python record objects and writes records back as dicts,
 * with a DocumentTable describing the fields. Dataset documents are built with keyword arguments,
 * while chunk documents and core records are built from positional values in the table's field
 * order, so the class's parameters must follow that order. class_of finds the class for a table,
 * which is also how nested records are resolved. In the other direction, json_value_of and
 * keyed_json reduce loosely typed Python values to JSON for the core's readers.
 */
#include "pyglue/document.hpp"

#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace json = quorlib::json;
namespace doc = quorlib::document;
using doc::DocumentTable;
using doc::FieldSpec;
using doc::Kind;

namespace pyglue {

namespace {

// --------------------------------------------------------------- classes

// The record classes this module defined, by table. Kept for the life of the
// process, like the classes themselves.
std::vector<std::pair<const DocumentTable*, PyObject*>>& registry() {
  static std::vector<std::pair<const DocumentTable*, PyObject*>> classes;
  return classes;
}

// The class of a table: this module's own, else the one its module defines.
py::object class_of(const DocumentTable& table) {
  // Tables are matched by address, not by name, so a copy of a registered table would miss here
  // and go to the import below.
  for (const auto& [t, cls] : registry())
    if (t == &table) return borrow(cls);
  return py::module_::import(std::string(table.module).c_str()).attr(std::string(table.name).c_str());
}

// Passes the values by position, so their order has to be that of the class's parameters.
py::object construct(py::handle cls, const std::vector<py::object>& values) {
  py::tuple args(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) args[i] = values[i];
  return steal(PyObject_CallObject(cls.ptr(), args.ptr()));
}

// --------------------------------------------------------------- from_dict

// [list(r) for r in rows]
py::object copy_rows(py::handle rows) {
  py::list out;
  for (py::handle row : rows) out.append(list_of(row));
  return out;
}

// A nested record of a dataset document: records pass through, anything else
// goes through the class's from_dict.
py::object nested_record(py::handle cls, py::handle v) {
  return is_instance(v, cls) ? borrow(v.ptr()) : cls.attr("from_dict")(v);
}

// A stored transform that coerce_affine refuses reads as no transform, with
// one warning line, so that the container still opens.
py::object transform_or_none(py::handle value) {
  const py::object coerce = py::module_::import("quorlib.format.affine").attr("coerce_affine");
  try {
    return coerce(value);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown instead
    // of being reported as a bad transform.
    if (!e.matches(PyExc_Exception)) throw;
    print_line("Warning: the stored transform is not an affine transform (" + utf8(py::str(e.value())) +
               "); reading it as none.");
    return py::none();
  }
}

// Expects a value that is not None; dataset_from_dict filters that out. Plain kinds are handed on
// as the same object, without a type check or conversion.
py::object dataset_value(const FieldSpec& f, py::handle v) {
  switch (f.kind) {
    case Kind::record: return nested_record(class_of(f.nested()), v);
    case Kind::record_list: {
      // Without this check a str or a dict would also iterate, giving its characters or keys as
      // items.
      if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        throw quorlib::TypeError("expected a list, not " + type_name(v));
      const py::object cls = class_of(f.nested());
      py::list out;
      for (py::handle item : v) out.append(nested_record(cls, item));
      return out;
    }
    case Kind::record_map: {
      if (!PyDict_Check(v.ptr()))
        throw quorlib::TypeError(std::string(f.name) + " must be a mapping, not " + type_name(v));
      const py::object cls = class_of(f.nested());
      py::dict out;
      for (auto item : py::reinterpret_borrow<py::dict>(v)) out[item.first] = nested_record(cls, item.second);
      return out;
    }
    case Kind::affine: return transform_or_none(v);
    default: return borrow(v.ptr());
  }
}

py::object chunk_value(const FieldSpec& f, py::handle v) {
  switch (f.kind) {
    case Kind::text: return str_of(v);
    case Kind::integer: return int_of(v);
    case Kind::number: return float_of(v);
    case Kind::truth: return py::bool_(truth(v));
    case Kind::list: return list_of(v);
    case Kind::rows: return copy_rows(v);
    case Kind::mapping: return dict_of(v);
    // A bare 0.5 reads as None for a number_list but as 0.5 for a threshold; a list is converted
    // item by item for both.
    case Kind::number_list: return PyList_Check(v.ptr()) ? coerce_threshold(v) : py::none();
    case Kind::threshold: return coerce_threshold(v);
    case Kind::record: return detail::document_from_dict(class_of(f.nested()), f.nested(), v);
    default: return borrow(v.ptr());
  }
}

// The JSON text is parsed on each call, so two records never share one mutable default list or
// dict. None for a required field is only a placeholder.
py::object default_value(const FieldSpec& f) {
  return f.required() ? py::none() : from_json(json::loads(f.default_json));
}

py::object dataset_from_dict(py::handle cls, const DocumentTable& table, py::handle d) {
  if (!PyDict_Check(d.ptr())) throw quorlib::TypeError("d must be a mapping, not " + type_name(d));
  const auto src = py::reinterpret_borrow<py::dict>(d);
  py::dict kwargs;
  for (const FieldSpec& f : table.fields) {
    const py::str key(std::string(f.name));
    // An absent optional key is left out of kwargs, so the class's own default applies, whereas a
    // key present with None is passed as None. Keys that the table doesn't name are ignored.
    if (!src.contains(key)) {
      if (f.required()) throw quorlib::KeyError(std::string(f.name));
      continue;
    }
    py::object v = src[key];
    kwargs[key] = v.is_none() ? v : dataset_value(f, v);
  }
  return cls(**kwargs);
}

py::object chunk_from_dict(py::handle cls, const DocumentTable& table, py::handle d) {
  // The reference is released on purpose: a static py::object would drop it at process exit, when
  // the interpreter may already be gone.
  static PyObject* const mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  if (!PyDict_Check(d.ptr()) && !is_instance(d, mapping_abc))
    throw quorlib::TypeError("d must be a mapping, not " + type_name(d));
  std::vector<py::object> values;
  // The slots start with the defaults in table order; step then overwrites those whose key is
  // present. The processing order can thus differ from the order of the constructor's arguments.
  for (const FieldSpec& f : table.fields) values.push_back(default_value(f));
  const auto step = [&](const FieldSpec& f) {
    const std::size_t i = table.index_of(f.name);
    if (f.name == table.extras) {
      py::dict extras;
      // Collects what the table doesn't know. Keys that are not str are kept as well, and testing
      // for that first keeps them away from utf8.
      for_each_item(d, [&](py::handle key, py::handle value) {
        if (!PyUnicode_Check(key.ptr()) || !table.is_standard_key(utf8(key))) extras[key] = value;
      });
      values[i] = std::move(extras);
      return;
    }
    // A null handle means the key is absent, which is different from a stored None.
    py::object v = get_or_null(d, std::string(f.name).c_str());
    if (!v) {
      if (f.required()) throw quorlib::KeyError(std::string(f.name));
      return;
    }
    // A stored None skips the conversion unless the field asks for it, since a converter such as
    // float_of would be handed None.
    values[i] = v.is_none() && !f.converts_null ? py::none() : chunk_value(f, v);
  };
  // The order of steps decides which error is raised first when several fields are bad. A field
  // that steps doesn't name keeps its default.
  if (table.steps.empty()) {
    for (const FieldSpec& f : table.fields) step(f);
  } else {
    for (std::string_view name : table.steps) step(table.fields[table.index_of(name)]);
  }
  return construct(cls, values);
}

// ---------------------------------------------------------------- to_dict

py::object written(const FieldSpec& f, py::handle v) {
  switch (f.kind) {
    case Kind::list: return list_of(v);
    case Kind::number_list:
    case Kind::threshold: return PyList_Check(v.ptr()) ? list_of(v) : borrow(v.ptr());
    case Kind::rows: return copy_rows(v);
    case Kind::mapping: return dict_of(v);
    case Kind::record: return v.attr("to_dict")();
    default: return borrow(v.ptr());
  }
}

// ------------------------------------------------------- core records

py::object from_fields_value(const FieldSpec& f, const json::Value& v) {
  if (v.is_null()) return py::none();
  switch (f.kind) {
    case Kind::record: return record_from_fields(f.nested(), v.as_object());
    case Kind::record_list: {
      py::list out;
      for (const json::Value& item : v.as_array()) out.append(record_from_fields(f.nested(), item.as_object()));
      return out;
    }
    case Kind::record_map: {
      py::dict out;
      for (const auto& [key, item] : v.as_object()) out[to_str(key)] = record_from_fields(f.nested(), item.as_object());
      return out;
    }
    case Kind::affine: {
      const json::Array& c = v.as_array();
      // Takes the first six numbers of the array in order, so a shorter array breaks the
      // precondition.
      return py::module_::import("quorlib.format.affine")
          .attr("Affine")(c[0].as_double(), c[1].as_double(), c[2].as_double(), c[3].as_double(), c[4].as_double(),
                          c[5].as_double());
    }
    default: return from_json(v);
  }
}

// A Python int as a JSON integer, saturated to the int64 range (keeping its
// parity when asked).
json::Value saturated_int(py::handle v, bool keep_parity) {
  // With parity kept, 2**64 is even and gives INT64_MAX - 1, while 2**64 + 1 gives INT64_MAX,
  // which is odd. At the lower end INT64_MIN is even, so the odd -2**63 - 1 gives INT64_MIN + 1.
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return json::Value(i);
  // Python's & treats negative ints as two's complement of unlimited width, so the lowest bit is
  // right for either sign.
  const bool odd = keep_parity && truth(steal(PyNumber_And(v.ptr(), py::int_(1).ptr())));
  if (overflow > 0) return json::Value(std::numeric_limits<std::int64_t>::max() - (keep_parity && !odd ? 1 : 0));
  return json::Value(std::numeric_limits<std::int64_t>::min() + (odd ? 1 : 0));
}

}  // namespace

// Only a list is taken item by item; a tuple goes to float_of like a single number.
py::object coerce_threshold(py::handle t) {
  if (!PyList_Check(t.ptr())) return float_of(t);
  py::list out;
  for (py::handle e : t) out.append(float_of(e));
  return out;
}

std::vector<Field> fields_from(const DocumentTable& table) {
  std::vector<Field> out;
  for (const FieldSpec& f : table.fields) {
    if (f.required()) {
      out.push_back(Field::required(std::string(f.name)));
      continue;
    }
    json::Value value = json::loads(f.default_json);
    // The lambda holds its own copy of the parsed value and builds a new Python object on each
    // call, so records don't share a mutable default.
    out.push_back(Field::made_by(std::string(f.name), [value] { return from_json(value); }));
  }
  return out;
}

// The order of the tests matters. Ints are saturated before to_json can see them, as it raises for
// those beyond 64 bits, and bools are kept out of that branch so that they stay JSON booleans.
json::Value json_value_of(py::handle v, json::ValueKind kind, bool keep_parity) {
  using json::ValueKind;
  PyObject* p = v.ptr();
  if (kind == ValueKind::text) return json::Value(utf8(PyUnicode_Check(p) ? v : str_of(v)));
  if (kind == ValueKind::truth) return json::Value(truth(v));
  if (PyLong_Check(p) && !PyBool_Check(p)) return saturated_int(v, keep_parity);
  const bool sequence = PyList_Check(p) || PyTuple_Check(p);
  const bool json_type =
      sequence || p == Py_None || PyBool_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p) || PyDict_Check(p);
  if (kind == ValueKind::pair || kind == ValueKind::integer_list || kind == ValueKind::real_list) {
    // Lists and tuples item by item, other iterables (numpy arrays) as lists,
    // JSON's scalars and objects as they are, for the reader to refuse.
    if (!json_type) return json_value_of(list_of(v), kind, keep_parity);
    if (!sequence) return to_json(v);
    const py::object items = list_of(v);
    const ValueKind item_kind = kind == ValueKind::real_list ? ValueKind::real : ValueKind::integer;
    // The model configuration's reader reads the first two items of a pair.
    const Py_ssize_t n = kind == ValueKind::pair ? std::min<Py_ssize_t>(PyList_GET_SIZE(items.ptr()), 2)
                                                 : PyList_GET_SIZE(items.ptr());
    json::Array out;
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(json_value_of(borrow(PyList_GET_ITEM(items.ptr(), i)), item_kind, keep_parity));
    return json::Value(std::move(out));
  }
  if (json_type) return to_json(v);
  // Integer types that are not Python ints, such as numpy's, are read exactly through __index__
  // rather than through a double, which would round above 2**53.
  if (PyIndex_Check(p)) return saturated_int(steal(PyNumber_Index(p)), keep_parity);
  const PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
  // int() is used only for a type without a float conversion. Others become doubles even when an
  // integer is wanted: Decimal("2.5") arrives as 2.5, not cut to 2.
  if (kind == ValueKind::integer && (number == nullptr || number->nb_float == nullptr))
    return saturated_int(int_of(v), keep_parity);
  return json::Value(PyFloat_AS_DOUBLE(float_of(v).ptr()));
}

// Copies only the listed keys and leaves absent ones out of the result, so an absent key stays
// distinct from one that holds None.
json::Value keyed_json(py::handle mapping, std::span<const json::KeyKind> keys) {
  json::Object out;
  for (const json::KeyKind& k : keys) {
    const py::str key(std::string(k.name));
    py::object v;
    if (PyDict_Check(mapping.ptr())) {
      // Returns a borrowed reference, and null either for an absent key or for an error, hence the
      // second test. It doesn't call __missing__, so a defaultdict gains no entries from being
      // read.
      PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
      if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (found != nullptr) v = borrow(found);
    } else {
      v = item_or_null(mapping, std::string(k.name).c_str());
    }
    if (v) out.set(std::string(k.name), json_value_of(v, k.kind, true));
  }
  return json::Value(std::move(out));
}

// Walks the table rather than the JSON object, so entries that the table doesn't name are ignored.
py::object record_from_fields(const DocumentTable& table, const json::Object& fields) {
  std::vector<py::object> values;
  for (const FieldSpec& f : table.fields) values.push_back(from_fields_value(f, fields.at(f.name)));
  return construct(class_of(table), values);
}

py::object record_from_fields(const DocumentTable& table, const json::Object& fields, std::string_view built_field,
                              py::object built) {
  std::vector<py::object> values;
  // The ready-made object takes its field's place in table order, and the JSON value of that field
  // is not looked at.
  for (const FieldSpec& f : table.fields)
    values.push_back(f.name == built_field ? std::move(built) : from_fields_value(f, fields.at(f.name)));
  return construct(class_of(table), values);
}

namespace detail {

// Keeps the table's address and a reference that is never dropped, so the table must live as long
// as the process.
void register_document(const DocumentTable& table, py::handle cls) {
  registry().emplace_back(&table, borrow(cls.ptr()).release().ptr());
}

py::object document_from_dict(py::handle cls, const DocumentTable& table, py::handle d) {
  return table.family == doc::Family::dataset ? dataset_from_dict(cls, table, d) : chunk_from_dict(cls, table, d);
}

// Expects values in table order, one for each field, because index_of gives the position to read.
py::dict document_to_dict(const DocumentTable& table, const std::vector<py::object>& values) {
  py::dict out;
  const auto write_field = [&](const FieldSpec& f) {
    const py::object& v = values[table.index_of(f.name)];
    if (f.name == table.extras) {
      // Extras never override a standard key.
      for_each_item(v, [&](py::handle key, py::handle value) {
        // This sees only the keys written so far. A standard field written after the extras would
        // replace an extra of the same name but keep that extra's place in the dict.
        if (!out.contains(key)) out[key] = value;
      });
      return;
    }
    if (v.is_none() && f.omitted_when_absent) return;
    out[py::str(std::string(f.name))] = written(f, v);
  };
  // The writing order sets the key order of the resulting dict. When writes is given, a field it
  // doesn't name is not written.
  if (table.writes.empty()) {
    for (const FieldSpec& f : table.fields) write_field(f);
  } else {
    for (std::string_view name : table.writes) write_field(table.fields[table.index_of(name)]);
  }
  return out;
}

}  // namespace detail

}  // namespace pyglue
