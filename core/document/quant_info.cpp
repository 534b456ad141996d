/*
 * Carries quantization information between stored JSON and a QuantInfo, with one static field
 * table serving both directions. Reading goes from bytes through parse and convert, whose field
 * object quant_info_of unpacks. Writing goes the other way: quant_info_fields builds the field
 * object and write applies the table to it.
 */
#include "document/quant_info.hpp"

#include <array>

namespace quorlib::document {

namespace {

// The keys must be spelled as in quant_info_fields and quant_info_of, which name the fields again
// by hand. "mode" alone has no default text.
constexpr std::array<FieldSpec, 7> kQuantInfo{{
    {"mode", Kind::text, {}, true},
    {"scales", Kind::list, "null", false, true},
    {"sizes", Kind::list, "null", false, true},
    {"components", Kind::list, "null", false, true},
    {"decoder_size", Kind::integer, "null", false, true},
    {"decoder_name", Kind::any, "null", false, true},
    {"scale", Kind::number, "null", false, true},
}};

// Null becomes nullopt while an empty list stays a present, empty array, so the two remain
// distinct when list_or_null turns them back.
std::optional<json::Array> optional_list(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_array();
}

json::Value list_or_null(const std::optional<json::Array>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const DocumentTable& quant_info_table() {
  static const DocumentTable t{"quorlib.format.chunk_codec", "QuantizationInfo", Family::chunk, kQuantInfo, {}, {}};
  return t;
}

json::Object quant_info_fields(const QuantInfo& q) {
  return json::Object{{"mode", q.mode},
                      {"scales", list_or_null(q.scales)},
                      {"sizes", list_or_null(q.sizes)},
                      {"components", list_or_null(q.components)},
                      {"decoder_size", q.decoder_size ? json::Value(*q.decoder_size) : json::Value()},
                      {"decoder_name", q.decoder_name},
                      {"scale", q.scale ? json::Value(*q.scale) : json::Value()}};
}

// Looks up all seven keys with at(), so an absent optional field must be present in the object as
// null.
QuantInfo quant_info_of(const json::Object& o) {
  QuantInfo q;
  q.mode = o.at("mode").as_string();
  q.scales = optional_list(o.at("scales"));
  q.sizes = optional_list(o.at("sizes"));
  q.components = optional_list(o.at("components"));
  if (const json::Value& v = o.at("decoder_size"); !v.is_null()) q.decoder_size = v.as_int();
  q.decoder_name = o.at("decoder_name");
  if (const json::Value& v = o.at("scale"); !v.is_null()) q.scale = v.as_double();
  return q;
}

QuantInfo quant_info_from_json(const json::Value& d) { return quant_info_of(convert(quant_info_table(), d).fields); }

QuantInfo read_quant_info(std::span<const std::byte> bytes) { return quant_info_from_json(parse(bytes)); }

json::Value quant_info_to_json(const QuantInfo& info) { return write(quant_info_table(), quant_info_fields(info)); }

}  // namespace quorlib::document
