/*
 * Carries residual information between stored JSON and a residual::ResidualInfo through a static
 * table of ten fields. Reading parses the bytes, lets convert apply the table, then unpacks the
 * resulting field object; writing builds such an object and hands it to write. The threshold needs
 * care on both paths, since it is either one number or a list and the struct holds it as a vector
 * with a flag.
 */
#include "document/residual_info.hpp"

#include <array>
#include <vector>

namespace quorlib::document {

namespace {

// The defaults are JSON texts, which is why the strings carry their own quotes. A key changed here
// must also change in residual_info_fields and residual_info_of.
constexpr std::array<FieldSpec, 10> kResidualInfo{{
    {"dtype", Kind::text, "\"int16\"", true},
    {"threshold", Kind::threshold, "0.005", true},
    {"scale", Kind::number, "1.0", true},
    {"main_codec", Kind::text, "\"zstd\"", true},
    {"outlier_layout", Kind::text, "\"chunked_v1\"", true},
    {"outlier_count", Kind::integer, "0", true},
    {"outlier_value_scale", Kind::number, "1.0", true},
    {"outlier_vals_codec", Kind::text, "\"lzma\"", true},
    {"value_mode", Kind::text, "\"perframe_int16\"", true},
    {"band_scales", Kind::number_list, "null", true},
}};

json::Array numbers(const std::vector<double>& values) {
  json::Array out;
  for (double v : values) out.emplace_back(v);
  return out;
}

std::vector<double> doubles(const json::Array& values) {
  std::vector<double> out;
  for (const json::Value& v : values) out.push_back(v.as_double());
  return out;
}

}  // namespace

const DocumentTable& residual_info_table() {
  static const DocumentTable t{"quorlib.format.chunk_codec", "ResidualInfo", Family::chunk, kResidualInfo, {}, {}};
  return t;
}

// The flag, not the vector's length, decides the threshold's form: {0.01} is written as [0.01]
// when threshold_per_band is set and as 0.01 otherwise. Without the flag only the first entry is
// written, and an empty vector gives 0.0.
json::Object residual_info_fields(const residual::ResidualInfo& r) {
  json::Value threshold;
  if (r.threshold_per_band)
    threshold = numbers(r.threshold);
  else
    threshold = r.threshold.empty() ? 0.0 : r.threshold.front();
  return json::Object{{"dtype", r.dtype},
                      {"threshold", std::move(threshold)},
                      {"scale", r.scale},
                      {"main_codec", r.main_codec},
                      {"outlier_layout", r.outlier_layout},
                      {"outlier_count", r.outlier_count},
                      {"outlier_value_scale", r.outlier_value_scale},
                      {"outlier_vals_codec", r.outlier_vals_codec},
                      {"value_mode", r.value_mode},
                      {"band_scales", r.band_scales ? json::Value(numbers(*r.band_scales)) : json::Value()}};
}

// Needs all ten keys in the object, with null allowed only for "band_scales".
residual::ResidualInfo residual_info_of(const json::Object& o) {
  residual::ResidualInfo r;
  r.dtype = o.at("dtype").as_string();
  const json::Value& t = o.at("threshold");
  r.threshold_per_band = t.is_array();
  // A single number becomes a vector of one entry, so front() in residual_info_fields gives it
  // back.
  r.threshold = r.threshold_per_band ? doubles(t.as_array()) : std::vector<double>{t.as_double()};
  r.scale = o.at("scale").as_double();
  r.main_codec = o.at("main_codec").as_string();
  r.outlier_layout = o.at("outlier_layout").as_string();
  r.outlier_count = o.at("outlier_count").as_int();
  r.outlier_value_scale = o.at("outlier_value_scale").as_double();
  r.outlier_vals_codec = o.at("outlier_vals_codec").as_string();
  r.value_mode = o.at("value_mode").as_string();
  // Null leaves band_scales unset, while an empty list sets it to an empty vector.
  if (const json::Value& b = o.at("band_scales"); !b.is_null()) r.band_scales = doubles(b.as_array());
  return r;
}

residual::ResidualInfo residual_info_from_json(const json::Value& d) {
  return residual_info_of(convert(residual_info_table(), d).fields);
}

residual::ResidualInfo read_residual_info(std::span<const std::byte> bytes) {
  return residual_info_from_json(parse(bytes));
}

json::Value residual_info_to_json(const residual::ResidualInfo& info) {
  return write(residual_info_table(), residual_info_fields(info));
}

}  // namespace quorlib::document
