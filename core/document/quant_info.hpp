// A chunk's quantization information: the "quantization_info" object of its
// metadata, the recipe for dequantising its weights section.
//
//   mode (required), scales, sizes, components, decoder_size, decoder_name,
//   scale
//
// Read by QuantizationInfo.from_dict's rules: "mode" becomes text; the three
// lists are copied without converting their items; "decoder_size" becomes an
// integer and "scale" a float; "decoder_name" is kept as it is; a null or
// missing optional key is absent; other keys are ignored. Written with "mode"
// first and the other fields in order, each only when present. The segment
// list a payload holds is read from the written form (quant/weight_segments.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "document/field_table.hpp"
#include "json/json.hpp"

namespace quorlib::document {

const DocumentTable& quant_info_table();

struct QuantInfo {
  std::string mode;
  std::optional<json::Array> scales, sizes, components;
  std::optional<std::int64_t> decoder_size;
  json::Value decoder_name;  // null when absent
  std::optional<double> scale;
};

QuantInfo quant_info_from_json(const json::Value& d);
QuantInfo read_quant_info(std::span<const std::byte> bytes);
json::Value quant_info_to_json(const QuantInfo& info);

json::Object quant_info_fields(const QuantInfo& info);
QuantInfo quant_info_of(const json::Object& fields);

}  // namespace quorlib::document
