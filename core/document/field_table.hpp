// The field tables of the container's documents: "meta.json" and its parts,
// "manifest.json" and its parts, and the chunk metadata with its
// quantization, residual and time-range parts. A table is the one spelling
// of a document's keys, their order, defaults and kinds; both directions of
// the document's codec follow from it:
//
//   - the conversion of a mapping into the record (the records' from_dict):
//     convert() here for JSON values, and the bindings' own for Python
//     values, each applying a field's kind with Python's conversions;
//   - the mapping a record writes (to_dict): write().
//
// Two families of documents: the dataset documents keep the values they are
// given (only nested records are built), and write every field; the chunk
// documents convert every value to its kind, and write in their own order,
// optional fields only when present.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace quorlib::document {

enum class Kind {
  any,          // the value as it stands
  text,         // str(v)
  integer,      // int(v)
  number,       // float(v)
  truth,        // bool(v)
  list,         // list(v): a new list of its items, not converted
  rows,         // a new list holding list(row) for each row
  mapping,      // dict(v): a new mapping
  number_list,  // a list's items, each float(e); any other value leaves the field absent
  threshold,    // float(v), or each item float(e) when v is a list
  record,       // the nested document
  record_list,  // a list of nested documents
  record_map,   // a mapping of nested documents
  affine,       // an affine transform; one that is not reads as absent, with a warning
};

enum class Family {
  dataset,  // "meta.json", "manifest.json" and their parts
  chunk,    // the chunk metadata and its parts
};

struct DocumentTable;

struct FieldSpec {
  std::string_view name;
  Kind kind = Kind::any;
  // The default as JSON text, built anew for each record ("[]" is a new
  // list); empty for a required field.
  std::string_view default_json = {};
  // A present null is converted like any value (else it is kept as null).
  bool converts_null = false;
  // Left out of the written mapping while absent (chunk documents).
  bool omitted_when_absent = false;
  // The nested document of the record kinds.
  const DocumentTable& (*nested)() = nullptr;

  constexpr bool required() const noexcept { return default_json.empty(); }
};

struct DocumentTable {
  std::string_view module;  // the binding module and class of the record
  std::string_view name;
  Family family;
  std::span<const FieldSpec> fields;        // in constructor order
  std::span<const std::string_view> steps;  // the conversion order (empty: field order)
  std::span<const std::string_view> writes; // the writing order (empty: field order)
  // The field that collects every key of a mapping that names no other
  // field (empty: such keys are ignored).
  std::string_view extras = {};

  std::size_t index_of(std::string_view field) const;  // std::logic_error for an unknown name
  const FieldSpec* find(std::string_view field) const noexcept;
  // The keys of the fields other than the extras field.
  bool is_standard_key(std::string_view key) const noexcept;
};

// A record in its converted form: every field of its table, in field order,
// with the value the record holds (null for an absent field; nested records
// in their converted form; an affine transform as its six coefficients).
// Warnings say what was read as absent (a stored transform that is not one).
struct Converted {
  json::Object fields;
  std::vector<std::string> warnings;
};

// The record a mapping converts to, as the records' from_dict builds it. The
// fields are taken in the table's conversion order, so a mapping with
// several bad keys fails at the first of them; a missing required key is a
// KeyError naming it; a value that is not a mapping a TypeError "d must be a
// mapping, not <kind>"; a value that does not convert Python's error.
Converted convert(const DocumentTable& table, const json::Value& d);

// A record's default field values (required fields null).
json::Object defaults(const DocumentTable& table);

// The mapping a record in converted form writes (to_dict): dataset documents
// every field in field order; chunk documents in their writing order, the
// fields that are written only when present left out while absent, and the
// extras after the standard keys without replacing any.
json::Value write(const DocumentTable& table, const json::Object& fields);

// JSON text of a document read from a file: UTF-8 with the JSON codec's
// limits. ValueError for text that does not parse.
json::Value parse(std::span<const std::byte> bytes);

// The text a dataset document is stored as: indented by two, non-ASCII kept.
std::string dataset_text(const json::Value& document);

}  // namespace quorlib::document
