#include "quant/weight_segments.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "json/json.hpp"

namespace quorlib::quant {

QuantLayout weight_segments(QuantInfoSource& info, std::size_t raw_size, std::string_view unsupported) {
  QuantLayout out;
  if (const auto mode = info.mode()) {
    const std::optional<quant::QuantMode> parsed = mode->is_text ? quant::parse_quant_mode(mode->text) : std::nullopt;
    if (!parsed) throw ValueError(std::string(unsupported) + mode->text);
    out.mode = *parsed;
  }
  const quant::WeightKind kind = quant::main_kind(out.mode);
  if (quant::is_per_tensor(out.mode)) {
    const auto [sizes, scales] = info.list_lengths();
    if (sizes != scales) throw ValueError("Quantization sizes and scales differ in length");
    const std::size_t pairs = info.pair_count();
    // pairs never exceeds the number of entries really present in the source.
    out.segments.reserve(pairs + 1);
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::int64_t size = info.size_at(i);
      out.segments.push_back({size, info.scale_at(i), kind});
    }
    if (quant::has_float16_decoder(out.mode)) out.segments.push_back({info.decoder_size(), 1.0, quant::WeightKind::float16});
    return out;
  }
  const std::int64_t size = quant::whole_payload_size(out.mode, raw_size);
  out.segments.push_back({size, info.scale().value_or(1.0), kind});
  return out;
}

namespace {

// Python's str() of a value that should have been a mode text.
std::string printed(const json::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  return json::dumps(v, json::DumpOptions::compact(true));
}

std::int64_t integer_of(const json::Value& v, const char* key) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_float()) {
    const double d = v.as_double();
    if (!std::isfinite(d)) throw ValueError(std::string(key) + " must be finite");
    const double t = std::trunc(d);
    // Beyond 2^63 the value is even (a double that large has no fraction bits).
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max() - 1;
    if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  throw TypeError(std::string(key) + " must hold integers, not " + v.kind_name());
}

double number_of(const json::Value& v, const char* key) {
  if (v.is_number()) return v.as_double();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  throw TypeError(std::string(key) + " must hold numbers, not " + v.kind_name());
}

class JsonQuantInfo final : public QuantInfoSource {
 public:
  explicit JsonQuantInfo(const json::Object& info) : info_(info) {}

  std::optional<Mode> mode() override {
    const json::Value* v = info_.find("mode");
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return Mode{v->as_string(), true};
    return Mode{printed(*v), false};
  }
  std::pair<std::size_t, std::size_t> list_lengths() override {
    sizes_ = &list("sizes");
    scales_ = &list("scales");
    return {sizes_->size(), scales_->size()};
  }
  std::size_t pair_count() override { return sizes_->size(); }
  std::int64_t size_at(std::size_t i) override { return integer_of((*sizes_)[i], "sizes"); }
  double scale_at(std::size_t i) override { return number_of((*scales_)[i], "scales"); }
  std::int64_t decoder_size() override { return integer_of(required("decoder_size"), "decoder_size"); }
  std::optional<double> scale() override {
    const json::Value* v = info_.find("scale");
    if (v == nullptr) return std::nullopt;
    return number_of(*v, "scale");
  }

 private:
  const json::Value& required(const char* key) const {
    const json::Value* v = info_.find(key);
    if (v == nullptr) throw KeyError(key);
    return *v;
  }
  const json::Array& list(const char* key) const {
    const json::Value& v = required(key);
    if (!v.is_array()) throw TypeError(std::string(key) + " must be a list, not " + v.kind_name());
    return v.as_array();
  }

  const json::Object& info_;
  const json::Array* sizes_ = nullptr;
  const json::Array* scales_ = nullptr;
};

}  // namespace

json::Value quantization_info_json(const EncodedWeights& weights) {
  json::Object info;
  info.set("mode", weights.mode);
  if (weights.mode == quant_mode_name(QuantMode::float16)) return info;
  json::Array scales, sizes, components;
  for (double s : weights.scales) scales.emplace_back(s);
  for (std::int64_t n : weights.sizes) sizes.emplace_back(n);
  for (const std::string& name : weights.components) components.emplace_back(name);
  info.set("scales", std::move(scales));
  info.set("sizes", std::move(sizes));
  info.set("components", std::move(components));
  info.set("decoder_size", weights.decoder_size);
  info.set("decoder_name", weights.decoder_name);
  return info;
}

QuantLayout weight_segments(const json::Value& info, std::size_t raw_size, std::string_view unsupported) {
  if (!info.is_object()) throw TypeError(std::string("quantization info must be a dict, not ") + info.kind_name());
  JsonQuantInfo source(info.as_object());
  return weight_segments(source, raw_size, unsupported);
}

}  // namespace quorlib::quant
