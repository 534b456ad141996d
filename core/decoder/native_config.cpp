/*
 * Turns a JSON model configuration into two independent results: a list of reasons the native
 * decoders cannot evaluate it, and the sizes of the field to build. The profile path converts
 * leniently through text_form and int_of, while the size path goes through int_field and
 * float_field, which refuse strings. field_config_from_json does not run the profile check itself,
 * so a caller that needs both must also call require_native_profile.
 */
#include "decoder/native_config.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::decoder {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// str(v) for a JSON value, as Python prints the value json.loads gives.
std::string text_form(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return json::format_float(v.as_double());
  return json::dumps(v);
}

// int(v), saturated to the int64 range.
std::int64_t int_of(const json::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    // Truncates toward zero as int() does, so 2.9 gives 2 and -2.9 gives -2.
    const double t = std::trunc(d);
    // The constant is 2^63 as a double, the first value too large for int64. -2^63 itself still
    // fits, hence the strict comparison on the next line. Without both tests the cast would be
    // undefined for large values.
    if (t >= 9.2233720368547758e18) return kMax;
    if (t < -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Reached by an empty or blank string and by a lone sign.
    if (i == e) throw ValueError("invalid literal for int() with base 10: " + text::python_repr(s));
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < e; ++i) {
      const char c = s[i];
      // An underscore is skipped only between two digits: "1_000" gives 1000, while "_1", "1_" and
      // "1__0" throw.
      if (c == '_' && i > b && i + 1 < e && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(s[i + 1])))
        continue;
      if (!std::isdigit(static_cast<unsigned char>(c)))
        throw ValueError("invalid literal for int() with base 10: " + text::python_repr(s));
      const int digit = c - '0';
      // Tests before multiplying, so value never overflows. With value 922337203685477580, a digit
      // of 7 still fits and gives kMax, while 8 saturates. Scanning continues after saturation so
      // that a bad character later in the text still throws.
      if (!saturated && value > (kMax - digit) / 10) saturated = true;
      if (!saturated) value = value * 10 + digit;
    }
    // The magnitude 2^63 also saturates, and with a minus sign kMin is then its exact value.
    if (saturated) return negative ? kMin : kMax;
    return negative ? -value : value;
  }
  throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                  v.kind_name() + "'");
}

const json::Value* find(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v;
}

// Narrower than int_of: numbers and booleans pass, strings do not. A fraction is truncated, and a
// value that int_of saturated still fails the int range test below.
int int_field(const json::Object& o, std::string_view key) {
  const json::Value& v = o.at(key);
  if (!v.is_number() && !v.is_bool())
    throw TypeError(std::string(key) + " must be a number, not " + v.kind_name());
  const std::int64_t i = int_of(v);
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    throw ValueError(std::string(key) + " is out of range");
  return static_cast<int>(i);
}

double float_field(const json::Object& o, std::string_view key) {
  const json::Value& v = o.at(key);
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (!v.is_number()) throw TypeError(std::string(key) + " must be a number, not " + v.kind_name());
  return v.as_double();
}

field::GridParams grid_params(const json::Object& o, const std::string& prefix) {
  field::GridParams g;
  g.n_levels = int_field(o, prefix + "n_levels");
  g.features_per_level = int_field(o, prefix + "features_per_level");
  // The hash_size key already holds the base 2 logarithm; it is stored without conversion.
  g.log2_hashmap_size = int_field(o, prefix + "hash_size");
  g.base_resolution = float_field(o, prefix + "base_resolution");
  g.per_level_scale = float_field(o, prefix + "per_level_scale");
  return g;
}

// The reference points into config, which must outlive its use.
const json::Object& object_of(const json::Value& config) {
  if (!config.is_object())
    throw TypeError(std::string("model configuration must be a JSON object, not ") + config.kind_name());
  return config.as_object();
}

}  // namespace

// Collects every issue instead of stopping at the first, so one error can name them all. An absent
// norm_mode raises no issue.
std::vector<std::string> native_profile_issues(const NativeProfile& p) {
  std::vector<std::string> issues;
  if (p.type != "QRVANetwork") issues.push_back("model type " + p.type_quoted);
  if (p.spatial_dims != 2) issues.push_back("spatial_dims=" + p.spatial_dims_text);
  if (p.norm_mode && *p.norm_mode != 3) issues.push_back("norm_mode=" + p.norm_mode_text);
  if (p.deformation) issues.emplace_back("deformation network");
  if (p.temporal_mode != "hash3d") issues.push_back("temporal_mode=" + p.temporal_mode_quoted);
  return issues;
}

std::string native_profile_message(std::span<const std::string> issues) {
  std::string out = "Native V1 cannot interpret ";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i) out += ", ";
    out += issues[i];
  }
  return out + "; this native-only build supports norm_mode=3 hash3d models only.";
}

// Missing keys keep the defaults of NativeProfile, which all pass, so an empty object fits the
// profile. A null norm_mode counts as missing, but a null type becomes the text "None" and is
// reported.
NativeProfile native_profile_from_json(const json::Value& config) {
  const json::Object& o = object_of(config);
  NativeProfile p;
  if (const json::Value* v = find(o, "type")) {
    p.type = text_form(*v);
    p.type_quoted = text::python_repr(p.type);
  }
  if (const json::Value* v = find(o, "spatial_dims")) {
    p.spatial_dims = int_of(*v);
    // Shows the converted integer, whereas norm_mode_text below shows the value as given: 3.7 is
    // reported here as spatial_dims=3.
    p.spatial_dims_text = std::to_string(p.spatial_dims);
  }
  if (const json::Value* v = find(o, "norm_mode"); v && !v->is_null()) {
    p.norm_mode = int_of(*v);
    p.norm_mode_text = text_form(*v);
  }
  if (const json::Value* v = find(o, "enable_deformation")) p.deformation = v->truthy();
  if (const json::Value* v = find(o, "temporal_mode")) {
    p.temporal_mode = text_form(*v);
    p.temporal_mode_quoted = text::python_repr(p.temporal_mode);
  }
  return p;
}

void require_native_profile(const json::Value& config) {
  const std::vector<std::string> issues = native_profile_issues(native_profile_from_json(config));
  if (!issues.empty()) throw ValueError(native_profile_message(issues));
}

field::FieldConfig field_config_from_json(const json::Value& config) {
  const json::Object& o = object_of(config);
  field::FieldConfig f;
  // n_bands wins when both keys exist; with neither, the lookup of n_output_dims fails.
  f.n_bands = int_field(o, o.contains("n_bands") ? "n_bands" : "n_output_dims");
  f.xy = grid_params(o, "xy_");
  if (const json::Value* v = find(o, "disable_temporal")) f.disable_temporal = v->truthy();
  // The t_ keys are required only while the temporal part is enabled.
  if (!f.disable_temporal) f.t = grid_params(o, "t_");
  f.spatial_scale = float_field(o, "spatial_scale");
  f.decoder_hidden = int_field(o, "decoder_hidden");
  f.n_hidden_layers = int_field(o, "n_hidden_layers");
  if (const json::Value* v = find(o, "block_size"); v && !v->is_null()) {
    if (!v->is_array() || v->as_array().size() < 2)
      throw ValueError("block_size must be a list of two integers");
    const json::Array& bs = v->as_array();
    // Wrapping the two elements in an object lets int_field check them like other sizes, so its
    // errors name bh or bw. Elements after the second are ignored.
    json::Object pair{{"bh", bs[0]}, {"bw", bs[1]}};
    f.block_h = int_field(pair, "bh");
    f.block_w = int_field(pair, "bw");
  }
  if (f.decoder_hidden < 1) throw ValueError("decoder_hidden must be positive");
  if (f.n_hidden_layers < 0) throw ValueError("n_hidden_layers must not be negative");
  return f;
}

}  // namespace quorlib::decoder
