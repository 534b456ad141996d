/*
 * Turns JSON mappings into records and records back into mappings, driven by the field tables.
 * convert() runs one Converter over a whole document: it starts from defaults(), replaces the
 * fields the input holds, and descends into nested tables. write() goes the other way and needs
 * fields already in converted form, since it takes nested values as objects and arrays without
 * converting them again. parse() and dataset_text() sit at the two ends, bytes in and text out.
 */
#include "document/field_table.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "document/transform.hpp"
#include "json/python.hpp"

namespace quorlib::document {

std::size_t DocumentTable::index_of(std::string_view field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field) return i;
  throw std::logic_error("document " + std::string(name) + " has no field " + std::string(field));
}

const FieldSpec* DocumentTable::find(std::string_view field) const noexcept {
  for (const FieldSpec& f : fields)
    if (f.name == field) return &f;
  return nullptr;
}

bool DocumentTable::is_standard_key(std::string_view key) const noexcept {
  return key != extras && find(key) != nullptr;
}

namespace {

// A required field has no default text to parse, so null stands in for it; record() is what
// notices the missing key.
json::Value default_of(const FieldSpec& f) { return f.required() ? json::Value() : json::loads(f.default_json); }

void require_mapping(const json::Value& d) {
  if (!d.is_object()) throw TypeError(std::string("d must be a mapping, not ") + d.kind_name());
}

// The text a refused transform is reported with: str() of the error.
std::string refusal_text(const Error& e) {
  // Python's str() of a KeyError is the repr of its key, so the warning shows that key in quotes,
  // while other errors show their plain message.
  if (dynamic_cast<const KeyError*>(&e) != nullptr) return text::python_repr(e.what());
  return e.what();
}

class Converter {
 public:
  explicit Converter(std::vector<std::string>& warnings) : warnings_(warnings) {}

  json::Object record(const DocumentTable& table, const json::Value& d) {
    require_mapping(d);
    const json::Object& src = d.as_object();
    // Every field is laid down first, in table order, so steps may convert them in another order
    // and a key the input lacks already has its default.
    json::Object out = defaults(table);
    const auto convert_field = [&](const FieldSpec& f) {
      if (f.name == table.extras) {
        json::Object extras;
        for (const auto& [key, value] : src)
          if (!table.is_standard_key(key)) extras.set(key, value);
        out.set(std::string(f.name), std::move(extras));
        return;
      }
      const json::Value* v = src.find(f.name);
      if (v == nullptr) {
        if (f.required()) throw KeyError(std::string(f.name));
        return;
      }
      // A present null satisfies even a required field: it is stored as null unless converts_null
      // sends it through the conversion.
      json::Value value = v->is_null() && !f.converts_null ? json::Value() : field(f, *v);
      out.set(std::string(f.name), std::move(value));
    };
    if (table.steps.empty()) {
      for (const FieldSpec& f : table.fields) convert_field(f);
    } else {
      // A field that steps does not list is never visited: it keeps its default, and a required
      // one is not checked.
      for (std::string_view step : table.steps) convert_field(table.fields[table.index_of(step)]);
    }
    return out;
  }

 private:
  json::Value field(const FieldSpec& f, const json::Value& v) {
    switch (f.kind) {
      case Kind::any: return v;
      case Kind::text: return json::python_str(v);
      case Kind::integer: return json::python_int(v);
      case Kind::number: return json::python_float(v);
      case Kind::truth: return v.truthy();
      case Kind::list: return json::python_list(v);
      case Kind::rows: {
        json::Array rows;
        for (const json::Value& row : json::python_list(v)) rows.emplace_back(json::python_list(row));
        return rows;
      }
      case Kind::mapping: return json::python_dict(v, f.name);
      // A value that is not a list is no error here: 5 gives null, [1, 2] gives [1.0, 2.0]. A
      // threshold turns 5 into 5.0 instead.
      case Kind::number_list: return v.is_array() ? numbers(v) : json::Value();
      case Kind::threshold: return v.is_array() ? numbers(v) : json::Value(json::python_float(v));
      // Recursing in the same Converter gathers the warnings of nested records in the one list
      // convert() returns.
      case Kind::record: return record(f.nested(), v);
      case Kind::record_list: {
        if (!v.is_array()) throw TypeError(std::string("expected a list, not ") + v.kind_name());
        json::Array out;
        for (const json::Value& item : v.as_array()) out.emplace_back(record(f.nested(), item));
        return out;
      }
      case Kind::record_map: {
        if (!v.is_object()) throw TypeError(std::string(f.name) + " must be a mapping, not " + v.kind_name());
        json::Object out;
        for (const auto& [key, item] : v.as_object()) out.set(key, record(f.nested(), item));
        return out;
      }
      case Kind::affine:
        // An Error from the transform does not fail the document: the field becomes null and the
        // reason joins the warnings. Other exception types still propagate.
        try {
          json::Array out;
          for (double c : affine_from_json(v)) out.emplace_back(c);
          return out;
        } catch (const Error& e) {
          warnings_.push_back("Warning: the stored transform is not an affine transform (" + refusal_text(e) +
                              "); reading it as none.");
          return json::Value();
        }
    }
    return v;
  }

  static json::Array numbers(const json::Value& v) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.emplace_back(json::python_float(e));
    return out;
  }

  std::vector<std::string>& warnings_;
};

// Each nested record is written by its own table, so it orders and omits its own keys. Null
// returns first because the casts below need a real record or list; the remaining kinds already
// hold their final JSON value.
json::Value written(const FieldSpec& f, const json::Value& v) {
  if (v.is_null()) return v;
  switch (f.kind) {
    case Kind::record: return write(f.nested(), v.as_object());
    case Kind::record_list: {
      json::Array out;
      for (const json::Value& item : v.as_array()) out.emplace_back(write(f.nested(), item.as_object()));
      return out;
    }
    case Kind::record_map: {
      json::Object out;
      for (const auto& [key, item] : v.as_object()) out.set(key, write(f.nested(), item.as_object()));
      return out;
    }
    default: return v;
  }
}

}  // namespace

Converted convert(const DocumentTable& table, const json::Value& d) {
  Converted out;
  out.fields = Converter(out.warnings).record(table, d);
  return out;
}

json::Object defaults(const DocumentTable& table) {
  json::Object out;
  for (const FieldSpec& f : table.fields) out.set(std::string(f.name), default_of(f));
  return out;
}

json::Value write(const DocumentTable& table, const json::Object& fields) {
  json::Object out;
  const auto write_field = [&](const FieldSpec& f) {
    const json::Value* v = fields.find(f.name);
    const json::Value value = v ? *v : json::Value();
    // The check below sees only keys already in the output, so the extras field must come after
    // the standard fields in the writing order for them to take precedence.
    if (f.name == table.extras) {
      // Extras never replace a standard key.
      if (value.is_object())
        for (const auto& [key, item] : value.as_object())
          if (!out.contains(key)) out.set(key, item);
      return;
    }
    // Null is the only mark of absence here, so a stored null is left out just as a missing key
    // is.
    if (value.is_null() && f.omitted_when_absent) return;
    out.set(std::string(f.name), written(f, value));
  };
  if (table.writes.empty()) {
    for (const FieldSpec& f : table.fields) write_field(f);
  } else {
    for (std::string_view w : table.writes) write_field(table.fields[table.index_of(w)]);
  }
  return out;
}

json::Value parse(std::span<const std::byte> bytes) {
  return json::loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string dataset_text(const json::Value& document) {
  return json::dumps(document, json::DumpOptions::indented(2, false));
}

}  // namespace quorlib::document
