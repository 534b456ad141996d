#include "residual/residual_info.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "json/json.hpp"

namespace quorlib::residual {

ValuePlan plan_value_mode(std::optional<std::string> source_dtype, std::span<const double> band_scales,
                          std::int64_t block_pixels, std::int64_t bands) {
  ValuePlan plan;
  if (!source_dtype || block_pixels != 1 || band_scales.empty() || !is_integer_sample_type(*source_dtype)) return plan;
  std::vector<double> steps(band_scales.begin(), band_scales.end());
  if (steps.size() == 1 && bands > 1) steps.assign(static_cast<std::size_t>(bands), steps[0]);
  if (static_cast<std::int64_t>(steps.size()) != bands) return plan;
  if (!std::all_of(steps.begin(), steps.end(), [](double s) { return s > 0.0; })) return plan;
  plan.mode = ValueMode::native;
  plan.steps = std::move(steps);
  return plan;
}

ResidualInfo describe_section(const EncodedResiduals& section, const ValuePlan& plan, std::vector<double> threshold,
                              bool per_band, double scale) {
  ResidualInfo info;
  info.dtype = section.dtype;
  info.threshold = std::move(threshold);
  info.threshold_per_band = per_band;
  info.scale = scale;
  info.outlier_count = section.outlier_count;
  info.outlier_value_scale = section.outlier_value_scale;
  info.value_mode = plan.mode;
  if (plan.mode == ValueMode::native) info.band_scales = plan.steps;
  return info;
}

namespace {

json::Array numbers(std::span<const double> values) {
  json::Array out;
  for (double v : values) out.emplace_back(v);
  return out;
}

std::string text_of(const json::Value& v, const char* key) {
  if (!v.is_string()) throw TypeError(std::string(key) + " must be a string, not " + v.kind_name());
  return v.as_string();
}

double number_of(const json::Value& v, const char* key) {
  if (v.is_number()) return v.as_double();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  throw TypeError(std::string(key) + " must be a number, not " + v.kind_name());
}

std::vector<double> number_list(const json::Value& v, const char* key) {
  if (!v.is_array()) throw TypeError(std::string(key) + " must be a list, not " + v.kind_name());
  std::vector<double> out;
  out.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) out.push_back(number_of(e, key));
  return out;
}

}  // namespace

json::Value to_json(const ResidualInfo& info) {
  json::Object out;
  out.set("dtype", info.dtype);
  if (info.threshold_per_band)
    out.set("threshold", numbers(info.threshold));
  else
    out.set("threshold", info.threshold.empty() ? 0.0 : info.threshold.front());
  out.set("scale", info.scale);
  out.set("main_codec", info.main_codec);
  out.set("outlier_layout", info.outlier_layout);
  out.set("outlier_count", info.outlier_count);
  out.set("outlier_value_scale", info.outlier_value_scale);
  out.set("outlier_vals_codec", info.outlier_vals_codec);
  out.set("value_mode", std::string(value_mode_name(info.value_mode)));
  if (info.band_scales)
    out.set("band_scales", numbers(*info.band_scales));
  else
    out.set("band_scales", nullptr);
  return out;
}

ResidualInfo residual_info_from_json(const json::Value& value) {
  if (!value.is_object()) throw TypeError(std::string("residual info must be a dict, not ") + value.kind_name());
  const json::Object& o = value.as_object();
  ResidualInfo info;
  if (const auto* v = o.find("dtype")) info.dtype = text_of(*v, "dtype");
  if (const auto* v = o.find("threshold")) {
    info.threshold_per_band = v->is_array();
    info.threshold = info.threshold_per_band ? number_list(*v, "threshold")
                                             : std::vector<double>{number_of(*v, "threshold")};
  }
  if (const auto* v = o.find("scale")) info.scale = number_of(*v, "scale");
  if (const auto* v = o.find("main_codec")) info.main_codec = text_of(*v, "main_codec");
  if (const auto* v = o.find("outlier_layout")) info.outlier_layout = text_of(*v, "outlier_layout");
  if (const auto* v = o.find("outlier_count")) {
    if (!v->is_int()) throw TypeError(std::string("outlier_count must be an integer, not ") + v->kind_name());
    if (v->as_int() < 0) throw ValueError("outlier_count must not be negative");
    info.outlier_count = v->as_int();
  }
  if (const auto* v = o.find("outlier_value_scale")) info.outlier_value_scale = number_of(*v, "outlier_value_scale");
  if (const auto* v = o.find("outlier_vals_codec")) info.outlier_vals_codec = text_of(*v, "outlier_vals_codec");
  if (const auto* v = o.find("value_mode")) {
    const std::string mode = text_of(*v, "value_mode");
    if (mode == value_mode_name(ValueMode::native))
      info.value_mode = ValueMode::native;
    else if (mode == value_mode_name(ValueMode::perframe_int16))
      info.value_mode = ValueMode::perframe_int16;
    else
      throw ValueError("Unsupported residual value mode: " + mode);
  }
  if (const auto* v = o.find("band_scales"); v && !v->is_null()) info.band_scales = number_list(*v, "band_scales");
  return info;
}

}  // namespace quorlib::residual
