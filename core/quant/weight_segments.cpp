/*
 * Translates between an encoder's result and the JSON information that describes it.
 * quantization_info_json writes what encoding produced; weight_segments reads it back as sizes,
 * scales and kinds. Per-tensor modes take segment sizes from the information, while whole-payload
 * modes derive a single one from raw_size. Per-tensor sizes are not compared with the payload
 * here, so the segments must be placed before they are used to read bytes.
 */
#include "quant/weight_segments.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::quant {

namespace {

// The returned reference points into info and lives no longer than it.
const json::Value& required(const json::Object& info, const char* key) {
  const json::Value* v = info.find(key);
  if (v == nullptr) throw KeyError(key);
  return *v;
}

// len(v) of a value json.loads makes.
std::size_t length_of(const json::Value& v) {
  if (v.is_array()) return v.as_array().size();
  if (v.is_object()) return v.as_object().size();
  if (v.is_string()) return text::utf8_length(v.as_string());
  throw TypeError(std::string("object of type '") + v.kind_name() + "' has no len()");
}

constexpr json::KeyKind kQuantInfoKeys[] = {
    {"mode", json::ValueKind::text},
    {"sizes", json::ValueKind::integer_list},
    {"scales", json::ValueKind::real_list},
    {"decoder_size", json::ValueKind::integer},
    {"scale", json::ValueKind::real},
};

}  // namespace

std::span<const json::KeyKind> quant_info_keys() { return kQuantInfoKeys; }

QuantLayout weight_segments(const json::Value& value, std::size_t raw_size, std::string_view unsupported) {
  if (!value.is_object()) throw TypeError(std::string("quantization info must be a dict, not ") + value.kind_name());
  const json::Object& info = value.as_object();
  QuantLayout out;
  if (const json::Value* mode = info.find("mode")) {
    const std::optional<QuantMode> parsed = mode->is_string() ? parse_quant_mode(mode->as_string()) : std::nullopt;
    if (!parsed) throw ValueError(std::string(unsupported) + json::python_str(*mode));
    out.mode = *parsed;
  }
  const WeightKind kind = main_kind(out.mode);
  if (is_per_tensor(out.mode)) {
    const json::Value& sizes = required(info, "sizes");
    const json::Value& scales = required(info, "scales");
    // Equal lengths are what make indexing scale_items with i valid in the loop below.
    if (length_of(sizes) != length_of(scales)) throw ValueError("Quantization sizes and scales differ in length");
    const json::Array size_items = json::python_list(sizes), scale_items = json::python_list(scales);
    // Never more segments than entries really present in the information.
    out.segments.reserve(size_items.size() + 1);
    for (std::size_t i = 0; i < size_items.size(); ++i) {
      const std::int64_t size = json::python_int(size_items[i]);
      out.segments.push_back({size, json::python_float(scale_items[i]), kind});
    }
    // The decoder follows the grids in the payload, so its segment goes last; scale 1.0 gives
    // multiplier 1, leaving the float16 values as they are.
    if (has_float16_decoder(out.mode))
      out.segments.push_back({json::python_int(required(info, "decoder_size")), 1.0, WeightKind::float16});
    return out;
  }
  // An int16 payload of 100 bytes is one segment of 50 weights.
  const std::int64_t size = whole_payload_size(out.mode, raw_size);
  const json::Value* scale = info.find("scale");
  out.segments.push_back({size, scale ? json::python_float(*scale) : 1.0, kind});
  return out;
}

json::Value quantization_info_json(const EncodedWeights& weights) {
  json::Object info;
  info.set("mode", weights.mode);
  // The mode alone is enough here: on reading, the size comes from the payload and a missing scale
  // counts as 1.0.
  if (weights.mode == quant_mode_name(QuantMode::float16)) return info;
  json::Array scales, sizes, components;
  for (double s : weights.scales) scales.emplace_back(s);
  for (std::int64_t n : weights.sizes) sizes.emplace_back(n);
  for (const std::string& name : weights.components) components.emplace_back(name);
  info.set("scales", std::move(scales));
  info.set("sizes", std::move(sizes));
  // weight_segments does not read the components and decoder_name entries back.
  info.set("components", std::move(components));
  info.set("decoder_size", weights.decoder_size);
  info.set("decoder_name", weights.decoder_name);
  return info;
}

}  // namespace quorlib::quant
