/*
 * Translates between JSON model configurations, the network's constructor arguments and the
 * field's settings. Reading goes from an object through typed field helpers into a ModelConfig,
 * with errors worded as Python would word them. A separate check lists what the native profile
 * cannot handle, and a writer produces the ordered entries of a configuration in one of three
 * forms. The network's parameter table is shared by argument binding and writing, so its order
 * matters to both.
 */
#include "field/model_config.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::field {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------- argument binding

std::string quoted(std::string_view name) {
  std::string out(1, '\'');
  out += name;
  out += '\'';
  return out;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as Python lists missing arguments.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += quoted(names[i]);
  }
  return out;
}

std::string call_error(std::string_view text) { return std::string(kNetworkInitName) + "() " + std::string(text); }

// ---------------------------------------------------------------- Python's conversions of JSON values

// str(v) for a JSON value, as Python prints the value json.loads gives.
std::string text_form(const json::Value& v) {
  // Strings come back without quotes, so callers can compare them with plain names and add
  // python_repr where a message needs quotes.
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return json::format_float(v.as_double());
  // Arrays and objects end up here and are given as JSON text.
  return json::dumps(v);
}

// The cast is needed because std::isdigit is undefined for negative char values, which bytes
// beyond ASCII can have.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// int(text) in base 10, saturated to the int64 range.
std::int64_t int_of_text(const std::string& s) {
  const auto invalid = [&] { return ValueError("invalid literal for int() with base 10: " + text::python_repr(s)); };
  std::size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  std::size_t i = begin;
  bool negative = false;
  // Takes at most one sign; a second one, as in "+-5", fails the digit test in the loop. A lone
  // sign or blank text has no digits left and is refused next.
  if (i < end && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == end) throw invalid();
  const std::size_t first_digit = i;
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < end; ++i) {
    const char c = s[i];
    // One underscore between two digits groups them.
    if (c == '_' && i > first_digit && i + 1 < end && is_digit(s[i - 1]) && is_digit(s[i + 1])) continue;
    // Still runs after saturation, so a long literal with a bad character at its end is an error
    // and not a saturated value.
    if (!is_digit(c)) throw invalid();
    const int digit = c - '0';
    // Rearranged so that value * 10 + digit cannot overflow. With value 922337203685477580, digit
    // 7 passes and gives exactly kMax, while digit 8 lowers the bound to 922337203685477579 and
    // saturates.
    if (!saturated && value > (kMax - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  // The magnitude of kMin is one more than kMax, so "-9223372036854775808" saturates and still
  // comes out exact.
  if (saturated) return negative ? kMin : kMax;
  return negative ? -value : value;
}

// int(v), saturated to the int64 range.
std::int64_t int_of(const json::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    // Drops the fraction towards zero, as Python's int() does: -2.7 becomes -2.
    const double t = std::trunc(d);
    // The constant is 2^63 as a double. kMax itself has no exact double, so the upper test
    // includes equality; -2^63 is exact and a valid int64, so the lower test does not. Casting a
    // value outside this range would be undefined.
    if (t >= 9.2233720368547758e18) return kMax;
    if (t < -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return int_of_text(v.as_string());
  throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                  v.kind_name() + "'");
}

// ---------------------------------------------------------------- reading

const json::Object& object_of(const json::Value& config) {
  if (!config.is_object())
    throw TypeError(std::string("model configuration must be a JSON object, not ") + config.kind_name());
  return config.as_object();
}

// The value under key, present and not null.
const json::Value* given(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // The pointer refers into the object, so it must not outlive the configuration.
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Being noreturn, it lets band_count end with a call to it instead of a return.
[[noreturn]] void missing(const json::Object& o, std::string_view what) {
  std::string available;
  for (const auto& [key, value] : o) available += (available.empty() ? "" : ", ") + text::python_repr(key);
  throw KeyError("model configuration has no " + std::string(what) + "; available: [" + available + "]");
}

const json::Value& required(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // Only an absent key counts as missing. A null value is returned, and the readers below then
  // refuse it with a TypeError about its kind.
  if (v == nullptr) missing(o, quoted(key));
  return *v;
}

int int_value(const json::Value& v, std::string_view key) {
  // Stricter than int_of, which would parse text: "19" in quotes is refused here, while 19.0 and
  // true are accepted.
  if (!v.is_number() && !v.is_bool()) throw TypeError(std::string(key) + " must be a number, not " + v.kind_name());
  const std::int64_t i = int_of(v);
  // int_of saturates instead of wrapping, so a number far beyond int64 still falls outside the int
  // range and is refused.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    throw ValueError(std::string(key) + " is out of range");
  return static_cast<int>(i);
}

int int_field(const json::Object& o, std::string_view key) { return int_value(required(o, key), key); }

double float_field(const json::Object& o, std::string_view key) {
  const json::Value& v = required(o, key);
  // Handled before the number test, so true and false count as 1.0 and 0.0, as in Python
  // arithmetic.
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (!v.is_number()) throw TypeError(std::string(key) + " must be a number, not " + v.kind_name());
  return v.as_double();
}

GridParams grid_params(const json::Object& o, std::string_view prefix) {
  // Joins prefix and name, so "xy_" and "hash_size" give "xy_hash_size". Each string is a
  // temporary that lives until the end of the statement, long enough for the string_view it is
  // passed as.
  const auto key = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
  // In the order of the network's parameters.
  GridParams g;
  // The order decides which key an error names when several are missing or wrong.
  g.log2_hashmap_size = int_field(o, key("hash_size"));
  g.base_resolution = float_field(o, key("base_resolution"));
  g.n_levels = int_field(o, key("n_levels"));
  g.per_level_scale = float_field(o, key("per_level_scale"));
  g.features_per_level = int_field(o, key("features_per_level"));
  return g;
}

int band_count(const json::Object& o) {
  // n_bands wins when both keys are present; n_output_dims is then not looked at.
  if (o.contains("n_bands")) return int_field(o, "n_bands");
  if (o.contains("n_output_dims")) return int_field(o, "n_output_dims");
  missing(o, "'n_bands' (nor 'n_output_dims')");
}

// The profile's keys first; parse_model_config reads from spatial_dims on.
constexpr ConfigKey kConfigKeys[] = {
    {"type", ValueKind::text},
    {"norm_mode", ValueKind::integer},
    {"spatial_dims", ValueKind::integer},
    {"enable_deformation", ValueKind::truth},
    {"temporal_mode", ValueKind::text},
    {"n_bands", ValueKind::integer},
    {"n_output_dims", ValueKind::integer},
    {"xy_hash_size", ValueKind::integer},
    {"xy_base_resolution", ValueKind::real},
    {"xy_n_levels", ValueKind::integer},
    {"xy_per_level_scale", ValueKind::real},
    {"xy_features_per_level", ValueKind::integer},
    {"t_hash_size", ValueKind::integer},
    {"t_base_resolution", ValueKind::real},
    {"t_n_levels", ValueKind::integer},
    {"t_per_level_scale", ValueKind::real},
    {"t_features_per_level", ValueKind::integer},
    {"spatial_scale", ValueKind::real},
    {"decoder_hidden", ValueKind::integer},
    {"n_hidden_layers", ValueKind::integer},
    {"disable_temporal", ValueKind::truth},
    {"block_size", ValueKind::pair},
};

}  // namespace

// ---------------------------------------------------------------- network

NetworkArguments bind_network_arguments(std::size_t n_positional, std::span<const std::string> keywords) {
  // Each slot follows the parameter of the same position in kNetworkParameters and records where
  // its argument comes from: an index into the positional arguments or into the keywords.
  // Parameters left out keep a default-constructed source.
  NetworkArguments sources;
  std::array<bool, kNetworkParameters.size()> bound{};
  // Stops at the last parameter. Surplus positional arguments are reported only after the
  // keywords, so an unknown or repeated keyword is the error that shows first.
  for (std::size_t i = 0; i < n_positional && i < kNetworkParameters.size(); ++i) {
    sources[i] = {ArgumentSource::positional, i};
    bound[i] = true;
  }
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    std::size_t p = 0;
    while (p < kNetworkParameters.size() && kNetworkParameters[p].name != keywords[k]) ++p;
    if (p == kNetworkParameters.size())
      throw TypeError(call_error("got an unexpected keyword argument " + quoted(keywords[k])));
    // Catches a keyword that repeats a positional argument as well as the same keyword given
    // twice.
    if (bound[p]) throw TypeError(call_error("got multiple values for argument " + quoted(keywords[k])));
    sources[p] = {ArgumentSource::keyword, k};
    bound[p] = true;
  }
  // Counts with self, as Python states them.
  if (n_positional > kNetworkParameters.size()) {
    std::size_t n_required = 0;
    for (const NetworkParameter& p : kNetworkParameters) n_required += p.required() ? 1 : 0;
    throw TypeError(call_error("takes from " + std::to_string(n_required + 1) + " to " +
                               std::to_string(kNetworkParameters.size() + 1) + " positional arguments but " +
                               std::to_string(n_positional + 1) + " were given"));
  }
  // Collects all the missing names first, since the message states their number and lists them
  // together.
  std::vector<std::string_view> absent;
  for (std::size_t p = 0; p < kNetworkParameters.size(); ++p)
    if (!bound[p] && kNetworkParameters[p].required()) absent.push_back(kNetworkParameters[p].name);
  if (!absent.empty())
    throw TypeError(call_error("missing " + std::to_string(absent.size()) + " required positional argument" +
                               (absent.size() == 1 ? "" : "s") + ": " + name_list(absent)));
  return sources;
}

// ---------------------------------------------------------------- reading

std::span<const ConfigKey> model_config_keys() { return std::span<const ConfigKey>(kConfigKeys).subspan(2); }
// The two views overlap in spatial_dims, enable_deformation and temporal_mode, which both the
// parser and the profile check read. Both rest on the order of kConfigKeys, so a key added near
// its start shifts what they cover.
std::span<const ConfigKey> native_profile_keys() { return std::span<const ConfigKey>(kConfigKeys).first(5); }

// The statement order is the order in which problems surface: the first missing or mistyped key
// throws, and the checks on decoder_hidden and n_hidden_layers come last. Optional keys that are
// absent leave the defaults of ModelConfig in place.
ModelConfig parse_model_config(const json::Value& config) {
  const json::Object& o = object_of(config);
  ModelConfig m;
  FieldConfig& f = m.field;
  f.n_bands = band_count(o);
  f.xy = grid_params(o, "xy_");
  if (const json::Value* v = o.find("disable_temporal")) f.disable_temporal = v->truthy();
  // disable_temporal has to be read first: when it is set, the "t_" keys may be absent and f.t
  // keeps its defaults.
  if (!f.disable_temporal) f.t = grid_params(o, "t_");
  f.spatial_scale = float_field(o, "spatial_scale");
  f.decoder_hidden = int_field(o, "decoder_hidden");
  f.n_hidden_layers = int_field(o, "n_hidden_layers");
  if (const json::Value* v = given(o, "block_size")) {
    // A null block_size has already been skipped as absent. Only the first two elements are read,
    // as height and then width.
    if (!v->is_array() || v->as_array().size() < 2) throw ValueError("block_size must be a list of two integers");
    const json::Array& pair = v->as_array();
    f.block_h = int_value(pair[0], "block_size[0]");
    f.block_w = int_value(pair[1], "block_size[1]");
  }
  // Takes any kind of value as text, so the number 3 is stored as "3".
  if (const json::Value* v = given(o, "temporal_mode")) m.temporal_mode = text_form(*v);
  if (const json::Value* v = o.find("enable_deformation")) m.enable_deformation = v->truthy();
  if (const json::Value* v = given(o, "spatial_dims")) m.spatial_dims = int_value(*v, "spatial_dims");
  if (f.decoder_hidden < 1) throw ValueError("decoder_hidden must be positive");
  if (f.n_hidden_layers < 0) throw ValueError("n_hidden_layers must not be negative");
  return m;
}

// ---------------------------------------------------------------- native profile

std::vector<std::string> native_profile_problems(const json::Value& config) {
  // Gathers every mismatch it finds instead of stopping at the first, and returns an empty list
  // for a usable configuration. Absent keys are not reported. It can still throw, since int_of
  // refuses values it cannot convert.
  const json::Object& o = object_of(config);
  std::vector<std::string> problems;
  // Looks the key up with find, so a null type is not skipped: it reads as "None" and is reported.
  if (const json::Value* v = o.find("type"); v && text_form(*v) != "QRVANetwork")
    problems.push_back("model type " + text::python_repr(text_form(*v)));
  if (const json::Value* v = o.find("spatial_dims")) {
    // Converted as Python's int() would, so the text "2" passes too.
    const std::int64_t dims = int_of(*v);
    if (dims != 2) problems.push_back("spatial_dims=" + std::to_string(dims));
  }
  // The conversion is used only for the comparison; the message shows the value as it was written.
  if (const json::Value* v = given(o, "norm_mode"); v && int_of(*v) != 3)
    problems.push_back("norm_mode=" + text_form(*v));
  if (const json::Value* v = o.find("enable_deformation"); v && v->truthy())
    problems.emplace_back("deformation network");
  if (const json::Value* v = o.find("temporal_mode"); v && text_form(*v) != "hash3d")
    problems.push_back("temporal_mode=" + text::python_repr(text_form(*v)));
  return problems;
}

std::string native_profile_message(std::span<const std::string> problems) {
  // Two problems read "cannot interpret spatial_dims=3, norm_mode=2; this native-only build
  // supports ...".
  std::string out = "Native V1 cannot interpret ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out += ", ";
    out += problems[i];
  }
  return out + "; this native-only build supports norm_mode=3 hash3d models only.";
}

void require_native_profile(const json::Value& config) {
  const std::vector<std::string> problems = native_profile_problems(config);
  if (!problems.empty()) throw ValueError(native_profile_message(problems));
}

// ---------------------------------------------------------------- writing

int encoder_spatial_dims(std::optional<double> norm_mode) {
  // No mode at all counts as three dimensions, as does any value other than exactly 2 or 3.
  return norm_mode && (*norm_mode == 2.0 || *norm_mode == 3.0) ? 2 : 3;
}

// Builds the entries in output order: a head that depends on the form, the run of grid and decoder
// parameters shared by all forms, then the form's own tail.
std::vector<ConfigEntry> write_model_config(ConfigForm form, const EncoderModelSettings& s) {
  // An entry made by `caller` carries a key but no value; entries with a known value are built
  // from the settings instead.
  const auto caller = [](std::string_view key) { return ConfigEntry{key, std::nullopt}; };
  const auto name = [](std::size_t p) { return kNetworkParameters[p].name; };
  const json::Value block(json::Array{json::Value(s.block_h), json::Value(s.block_w)});
  std::vector<ConfigEntry> entries;
  entries.reserve(32);
  if (form == ConfigForm::published) {
    entries.push_back(caller(name(network_param::n_output_dims)));
    entries.push_back(caller("n_bands"));
    entries.push_back({"block_size", block});
    entries.push_back({"block_pixels", json::Value(s.block_h * s.block_w)});
    entries.push_back({"decoder_output_dim", json::Value(s.output_dim)});
  } else {
    entries.push_back({"type", json::Value("QRVANetwork")});
    entries.push_back(caller("train_mode"));
    entries.push_back(caller("n_bands"));
  }
  // Walks a contiguous run of kNetworkParameters, so a parameter inserted between these two is
  // written in every form without a change here.
  for (std::size_t p = network_param::xy_hash_size; p <= network_param::n_hidden_layers; ++p)
    entries.push_back(caller(name(p)));
  const std::string_view dims = name(network_param::spatial_dims);
  const json::Value no_time(s.disable_temporal);
  switch (form) {
    case ConfigForm::native_encoder:
      entries.push_back({dims, json::Value(encoder_spatial_dims(s.norm_mode))});
      entries.push_back({name(network_param::enable_deformation), json::Value(s.enable_deformation)});
      entries.push_back({name(network_param::ref_t_for_deformation), json::Value(s.ref_t_for_deformation)});
      entries.push_back({name(network_param::disable_temporal), no_time});
      entries.push_back({name(network_param::block_size), block});
      entries.push_back(caller(name(network_param::temporal_mode)));
      // Returns at once, so this form gets no latent parameters. Its deformation entries are
      // already written, whatever the flag says.
      return entries;
    case ConfigForm::tensor_encoder:
      entries.push_back({dims, json::Value(encoder_spatial_dims(s.norm_mode))});
      entries.push_back({name(network_param::disable_temporal), no_time});
      entries.push_back({name(network_param::block_size), block});
      entries.push_back(caller(name(network_param::temporal_mode)));
      break;
    case ConfigForm::published:
      // The value stays empty and the 2 goes into the next member, whereas the encoder forms write
      // a value derived from norm_mode.
      entries.push_back({dims, std::nullopt, json::Value(2)});
      entries.push_back({name(network_param::disable_temporal), no_time});
      entries.push_back({name(network_param::temporal_mode), std::nullopt, json::Value("hash3d"), true});
      break;
  }
  // Runs from code_hash_size to the end of the parameter table, so a parameter appended there is
  // written for latent models too.
  if (s.latent)
    for (std::size_t p = network_param::code_hash_size; p < kNetworkParameters.size(); ++p)
      entries.push_back(caller(name(p)));
  // This form writes the deformation keys only when deformation is on; the native encoder form
  // writes them in either case.
  if (form == ConfigForm::tensor_encoder && s.enable_deformation) {
    entries.push_back({name(network_param::enable_deformation), json::Value(true)});
    entries.push_back(caller(name(network_param::ref_t_for_deformation)));
  }
  return entries;
}

void require_native_training(const EncoderModelSettings& s) {
  // An unset mode is refused just like a wrong one; testing it first keeps the dereference valid.
  if (!s.norm_mode || *s.norm_mode != 3.0)
    throw ValueError("native training integration currently requires cords_norm_mode=3");
}

}  // namespace quorlib::field
