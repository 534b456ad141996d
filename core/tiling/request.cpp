/*
 * Derives what a tiled run fixes before it encodes, and holds the rules for one chunk's times and
 * model. plan_run checks the output path, then settles the time axis, band names and scales; from
 * these it picks the slab type, fills the settings and gathers the fingerprint, so later steps
 * read fields that earlier ones set. resolve_chunk_model merges the caller's overrides with the
 * planner's parameters for each chunk. The key tables are built on first use and then shared, and
 * the override check and the model rules draw on the same ones.
 */
#include "tiling/request.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/band_names.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "field/model_config.hpp"
#include "format/qrva_container.hpp"
#include "planning/plan_keys.hpp"
#include "planning/planner.hpp"
#include "raster/declared_scaling.hpp"
#include "raster/geotiff.hpp"
#include "raster/input_probe.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::tiling {
namespace {

constexpr std::int64_t kDayUs = std::int64_t{86'400'000'000};

json::Value numbers_json(std::span<const double> values) {
  json::Array out;
  for (double v : values) out.emplace_back(v);
  return out;
}

// "2024-03-05T10:30:00", with ".ffffff" when there are microseconds.
std::string iso_text(const dates::DateTime& d) {
  std::string s = d.to_string();
  // Index 10 is the separator after the ten characters of "2024-03-05".
  s[10] = 'T';
  return s;
}

// Microseconds are dropped here, unlike in iso_text. With a four-digit year the text has 19
// characters plus the tail, well inside the buffer.
std::string fixed_date_text(const dates::DateTime& d, char between, const char* tail) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d%s", d.year, d.month, d.day, between, d.hour,
                d.minute, d.second, tail);
  return buf;
}

// Python's float() of a JSON value.
double float_of(const json::Value& v, std::string_view name) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  if (v.is_string()) {
    const std::string& s = v.as_string();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end must be the terminator: "1.5x"
    // is refused. The empty text needs its own test because there the end is the terminator too.
    if (!s.empty() && end != nullptr && *end == '\0') return d;
    throw ValueError("could not convert string to float: '" + s + "'");
  }
  throw TypeError(std::string(name) + " must be a real number");
}

// Both ends are included. The result follows the order of kNetworkParameters, so a parameter
// inserted between the two indices joins the key table built from them.
std::vector<std::string> keys_between(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t p = first; p <= last; ++p) out.emplace_back(field::kNetworkParameters[p].name);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- scales and names

std::vector<double> run_data_scale(const std::optional<std::vector<double>>& given,
                                   const std::optional<std::vector<double>>& source_scales, std::string_view dtype) {
  if (given) return *given;
  // A source with its own scales already applies them to its values, so the run adds no further
  // factor, whatever the data type.
  if (source_scales) return {1.0};
  return {planning::dtype_scale(dtype).value_or(1.0)};
}

std::vector<double> run_band_scales(std::span<const double> data_scale,
                                    const std::optional<std::vector<double>>& source_scales, std::int64_t bands) {
  std::vector<double> out = source_scales ? *source_scales : std::vector<double>(data_scale.begin(), data_scale.end());
  // One value 0.1 with three bands becomes {0.1, 0.1, 0.1}. Any other count passes through
  // unchanged, which is why plan_run checks a per-band data scale before calling this.
  if (out.size() == 1 && bands > 1) out.assign(static_cast<std::size_t>(bands), out.front());
  return out;
}

// ---------------------------------------------------------------- the plan

RunPlan plan_run(const RunRequest& r, const SourceFacts& s) {
  // The output must not overwrite what the run reads, nor someone's other file.
  std::vector<std::string> inputs{r.in_path};
  // The list holds the input path and every file the source reads. It serves twice: for the
  // overwrite check here and for the file stamps in the fingerprint.
  inputs.insert(inputs.end(), s.files.begin(), s.files.end());
  check_output_against_inputs(r.out_path, staging_folder_of(r.out_path), inputs);
  format::check_output_replaceable(r.out_path);

  RunPlan p;
  const std::vector<std::int64_t> no_sensors;
  // no_sensors is a named vector so that both branches of the conditional are lvalues of one type,
  // and the ids are not copied.
  p.axis = time_axis(s.T, s.dates, r.start, r.end, s.frame_files, s.sensor_ids ? *s.sensor_ids : no_sensors,
                     s.borrowed_dates);

  std::vector<std::string> given_names;
  // A null or empty band_names counts as not given. An entry that is not a string is taken as its
  // JSON text, so the number 4 becomes the name "4".
  if (const json::Value* n = r.params_override.find("band_names"); n != nullptr && n->truthy()) {
    if (!n->is_array()) throw TypeError("params_override['band_names'] must be a list of names");
    for (const json::Value& v : n->as_array()) given_names.push_back(v.is_string() ? v.as_string() : json::dumps(v));
  }
  p.band_names = bands::run_band_names(given_names, s.band_names, static_cast<std::size_t>(s.C));
  p.data_scale = run_data_scale(r.data_scale, s.scales, s.dtype);
  // The flag holds only when a scale was really given; a derived scale is a single value and skips
  // the count check.
  p.data_scale_per_band = r.data_scale && r.data_scale_per_band;
  if (p.data_scale_per_band) check_per_band_count("data_scale", p.data_scale.size(), s.C);
  if (r.residual_threshold.is_array())
    check_per_band_count("residual_threshold", r.residual_threshold.as_array().size(), s.C);
  p.band_scales = run_band_scales(p.data_scale, s.scales, s.C);
  p.train_opts = resolve_train_opts(r.params_override);
  const json::Value& train_dtype = p.train_opts.at("train_dtype");
  // The sample's stored values in physical units, by the largest scale factor.
  const auto sampled_values = [&]() -> std::optional<SampledRange> {
    // The hook may be unset, and calling an empty std::function would throw, so that case counts
    // as nothing sampled.
    const std::optional<SampledRange> stored = s.sampled_range ? s.sampled_range() : std::nullopt;
    if (!stored) return std::nullopt;
    // Stored values -100 to 10000 with scales 0.0001 and -0.0002 give the factor 0.0002 and the
    // range -0.02 to 2. Taking absolute values keeps a negative scale from swapping minimum and
    // maximum.
    double scale = 0.0;
    for (const double v : p.data_scale) scale = std::max(scale, std::abs(v));
    return SampledRange{stored->min * scale, stored->max * scale};
  };
  // The lambda itself is passed, not its result, so the source is probed only if slab_type calls
  // it. A train_dtype that is not a string goes in as empty text.
  p.slab = slab_type(train_dtype.is_string() ? train_dtype.as_string() : "", r.save_residuals, sampled_values);

  RunSettings& st = p.settings;
  st.out_path = r.out_path;
  st.input_path = r.in_path;
  st.source_name = s.name;
  st.source_dtype = s.dtype;
  st.T = s.T;
  st.H = s.H;
  st.W = s.W;
  st.C = s.C;
  st.xy_tile_size = r.tile_size.value_or(r.xy_tile_size);
  st.t_tile_size = r.t_tile_size;
  st.overlap = r.overlap;
  st.t_overlap = r.t_overlap;
  st.only_tiles = r.only_tiles;
  st.skip_existing = r.skip_existing;
  st.bake_preview = r.bake_preview;
  st.preview_max_dim = r.preview_max_dim;
  st.band_names = p.band_names;
  // Plan lines keep the order in which they are added here: date note, control points, unapplied
  // scaling, correction bound.
  if (s.date_note) st.plan_lines.push_back("Note: " + *s.date_note);
  // A source that scales its own values applies its files' scaling; the
  // run's data scale replaces what any other source's GeoTIFFs declare.
  // A GeoTIFF series georeferenced only by control points says so.
  if (!s.frame_files.empty() && raster::has_tiff_extension(s.frame_files.front()))
    if (auto line = raster::control_points_line(raster::grid_of(raster::read_raster_info(s.frame_files.front()))))
      st.plan_lines.push_back(std::move(*line));
  if (!s.scales)
    if (auto line = raster::unapplied_scaling_line(raster::declared_scaling_of_files(s.files, s.C), p.band_scales))
      st.plan_lines.push_back(std::move(*line));
  // Corrections in whole steps of an integer source's unit: the chunks'
  // residual sections choose that mode from these same facts.
  if (r.save_residuals) {
    // (A threshold that is not numbers is the residual section's to refuse.)
    const json::Value& given = r.residual_threshold;
    // Wrapping a lone threshold lets 0.005 and [0.005] take the same path. The array is a named
    // local because items may refer to it until the end of the block.
    const json::Array one{given};
    const json::Array& items = given.is_array() ? given.as_array() : one;
    // std::all_of is true for an empty array, hence the separate test for emptiness.
    if (!items.empty() && std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_number(); })) {
      std::vector<double> thresholds;
      for (const json::Value& v : items) thresholds.push_back(v.as_double());
      // Each band's bound follows the largest of its values the probe
      // sampled, by its own scale, where it sampled any (asked only of an
      // integer source).
      const std::optional<SampledRange> range =
          residual::is_integer_sample_type(s.dtype) && s.sampled_range ? s.sampled_range() : std::nullopt;
      // An empty list tells plan_value_mode that there are no sampled magnitudes to go by.
      const std::vector<double> magnitudes = range ? range->band_magnitudes(p.band_scales, s.C) : std::vector<double>{};
      const residual::ValuePlan values = residual::plan_value_mode(
          s.dtype, p.band_scales, checked_mul(r.block_h, r.block_w).value_or(0), s.C, magnitudes);
      if (auto line = residual::correction_bound_line(values, thresholds)) st.plan_lines.push_back(std::move(*line));
    }
  }
  st.valid_range = r.valid_range;
  st.float16_remedy = r.float16_remedy;

  // What decides the chunk blobs besides the grid and the chunk models.
  RunFingerprint& fp = p.fingerprint;
  fp.input = r.in_path;
  fp.input_files = input_stamps(inputs);
  fp.block_h = r.block_h;
  fp.block_w = r.block_w;
  // This reads p.slab, so the slab type must be settled first; any type other than float32 is
  // recorded as float16.
  fp.read_type = p.read_float32() ? "float32" : "float16";
  // iso_text keeps microseconds, which the time record below drops, so a shift of a frame within
  // one second still shows in the fingerprint.
  for (const dates::DateTime& d : p.axis.dates) fp.dates.push_back(iso_text(d));
  // The time record must be made before fp.source, which copies its sensor_id entry.
  p.time_record = time_record(p.axis, s.sensor_ids);
  fp.source = json::Object{{"name", s.name},
                           {"dtype", s.dtype},
                           {"nodata", nodata_record(s.slab_nodata, s.C)},
                           {"scales", s.scales ? numbers_json(*s.scales) : json::Value()},
                           {"crs", s.crs},
                           {"transform", s.transform},
                           {"sensor_ids", p.time_record.at("sensor_id")},
                           {"dataset_mode", r.dataset_mode},
                           {"layout", r.layout},
                           {"bands_as_time", r.bands_as_time}};
  // A mask band makes gaps of the slabs' values (recorded where there is one, so that a run of files
  // without one keeps its record).
  if (s.masked) fp.source.set("masked", true);
  // A scale given as a sequence is recorded as a list, such as [0.1, 0.2], and any other as a
  // plain number.
  fp.data_scale = p.data_scale_per_band ? numbers_json(p.data_scale) : json::Value(p.data_scale.front());
  fp.band_scales = p.band_scales;
  fp.valid_range = r.valid_range;
  fp.band_names = p.band_names;
  fp.params_override = r.params_override;
  fp.train_opts = p.train_opts;
  fp.gpu_mem_gb = r.gpu_mem_gb;
  fp.cords_norm_mode = r.cords_norm_mode;
  fp.quantization_bit = r.quantization_bit;
  fp.mask_mode = r.mask_mode;
  fp.save_residuals = r.save_residuals;
  fp.residual_threshold = r.residual_threshold;
  fp.residual_dtype = r.residual_dtype;
  return p;
}

// ---------------------------------------------------------------- the times of a chunk

std::pair<dates::DateTime, dates::DateTime> segment_range(std::span<const dates::DateTime> d) {
  // front() and back() are undefined on an empty span, so this test has to come first.
  if (d.empty()) throw ValueError("a chunk holds at least one frame");
  dates::DateTime end = d.back();
  // A single frame at 2024-03-05 10:30 gets the end 2024-03-06 10:30, so the range never has zero
  // length. The frames are taken in the order given, not sorted.
  if (end <= d.front()) end = dates::DateTime::from_microseconds(d.front().to_microseconds() + kDayUs);
  return {d.front(), end};
}

ChunkTimes chunk_times(std::span<const dates::DateTime> d, const dates::DateTime& start, const dates::DateTime& end) {
  ChunkTimes out;
  const std::int64_t origin = start.to_microseconds();
  // As timedelta.total_seconds(): the microseconds over 1e6, correctly rounded.
  const double denom = std::max(static_cast<double>(end.to_microseconds() - origin) / 1e6, 1.0);
  for (const dates::DateTime& x : d) {
    out.timestamps.push_back(fixed_date_text(x, ' ', ""));
    // With a range of 10 seconds, a frame 5 seconds after start gets 0.5, and one 5 seconds before
    // it gets -0.5. Microseconds count here though the timestamp text omits them.
    out.t_norms.push_back(static_cast<double>(x.to_microseconds() - origin) / 1e6 / denom);
  }
  return out;
}

std::string zulu_text(const dates::DateTime& d) { return fixed_date_text(d, 'T', "Z"); }

json::Object time_record(const TimeAxis& axis, const std::optional<std::vector<std::int64_t>>& sensor_ids) {
  json::Array values;
  for (const dates::DateTime& d : axis.dates) values.emplace_back(zulu_text(d));
  json::Value sensors;
  // Without sensor ids the entry stays a default json::Value; a present but empty list is written
  // as an empty array.
  if (sensor_ids) {
    json::Array ids;
    for (std::int64_t id : *sensor_ids) ids.emplace_back(id);
    sensors = std::move(ids);
  }
  return json::Object{{"values", std::move(values)},
                      {"calendar", "gregorian"},
                      {"global_start", zulu_text(axis.start)},
                      {"global_end", zulu_text(axis.end)},
                      {"sensor_id", std::move(sensors)}};
}

// ---------------------------------------------------------------- a chunk's model

std::span<const std::string> chunk_model_keys() {
  // The static vector is built once and owns the strings, so the returned span stays valid between
  // calls. disable_temporal is appended by itself because it is not taken from the index range.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = keys_between(field::network_param::xy_hash_size, field::network_param::n_hidden_layers);
    k.emplace_back(field::kNetworkParameters[field::network_param::disable_temporal].name);
    return k;
  }();
  return keys;
}

std::span<const std::string> latent_model_keys() {
  static const std::vector<std::string> keys =
      keys_between(field::network_param::code_hash_size, field::network_param::t1d_features_per_level);
  return keys;
}

std::span<const std::string_view> override_keys() {
  // This vector owns the texts that the views in keys point into. It must stay unchanged and be
  // declared before keys, so that it is also destroyed after it.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> k;
    const auto add = [&](std::string_view name) {
      // Names from the several tables may coincide; the first one keeps its place and later ones
      // are skipped.
      if (std::find(k.begin(), k.end(), name) == k.end()) k.emplace_back(name);
    };
    for (const std::string& n : chunk_model_keys()) add(n);
    for (const std::string_view n : {"enable_deformation", "ref_t_for_deformation", "temporal_mode"}) add(n);
    for (const std::string& n : latent_model_keys()) add(n);
    for (const std::string_view n : {"epochs", "lr"}) add(n);
    for (const auto& [n, fallback] : train_option_defaults()) add(n);
    add("band_names");
    for (const planning::ConfigPlacement& p : planning::config_placements())
      if (!p.param.empty()) add(p.param);
    return k;
  }();
  static const std::vector<std::string_view> keys(names.begin(), names.end());
  return keys;
}

// Only the names are checked, not the values, and the first unknown key ends the check.
void check_override_keys(const json::Object& have) {
  const auto keys = override_keys();
  for (const auto& [key, value] : have)
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw ValueError(text::unknown_name_message("params_override key", key, "", keys));
}

// The loop runs over the defaults, so keys of `have` that are not training options are ignored.
json::Object resolve_train_opts(const json::Object& have) {
  json::Object out;
  for (const auto& [key, fallback] : train_option_defaults()) {
    const json::Value* v = have.find(key);
    out.set(key, v != nullptr ? *v : fallback);
  }
  return out;
}

ChunkModel resolve_chunk_model(const json::Object& have, const ChunkProbe& probe, const EstimateParams& estimate,
                               bool corrections) {
  ChunkModel out;
  out.train_opts = resolve_train_opts(have);
  if (const json::Value& dtype = out.train_opts.at("train_dtype");
      corrections && dtype.is_string() && dtype.as_string() == "auto")
    out.train_opts.set("train_dtype", "float32");
  // The extras are collected apart and laid over the model at the end, whichever way its sizes
  // were found.
  json::Object extra;
  const json::Value* deform = have.find("enable_deformation");
  extra.set("enable_deformation", deform != nullptr && deform->truthy());
  const json::Value* ref_t = have.find("ref_t_for_deformation");
  // Only an absent key gives -1.0; an explicit null reaches float_of and is a TypeError.
  extra.set("ref_t_for_deformation", ref_t != nullptr ? float_of(*ref_t, "ref_t_for_deformation") : -1.0);
  // With any other temporal_mode, neither the mode nor the latent keys enter the model.
  if (const json::Value* tm = have.find("temporal_mode"); tm != nullptr && tm->is_string() && tm->as_string() == "latent") {
    extra.set("temporal_mode", "latent");
    for (const std::string& k : latent_model_keys())
      if (const json::Value* v = have.find(k)) extra.set(k, *v);
  }
  const auto keys = chunk_model_keys();
  // Presence alone counts, so a key given as null is still held. A single missing key is enough to
  // ask the planner.
  const bool complete = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return have.contains(k); });
  const auto value_or = [](const json::Object& o, std::string_view k, json::Value fallback) {
    const json::Value* v = o.find(k);
    return v != nullptr ? *v : fallback;
  };
  if (complete) {
    for (const std::string& k : keys) out.model.set(k, have.at(k));
    out.epochs = value_or(have, "epochs", 30);
    out.lr = value_or(have, "lr", 0.01);
  } else {
    const json::Object params = estimate(probe);
    // The planner's mapping must hold every model key, even those the caller overrides in the next
    // step.
    for (const std::string& k : keys) out.model.set(k, params.at(k));
    for (const auto& [k, v] : have)
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) out.model.set(k, v);
    // The inner call supplies the outer one's fallback: 50 in `have` wins over 20 in the plan, and
    // 30 applies when neither has the key.
    out.epochs = value_or(have, "epochs", value_or(params, "epochs", 30));
    out.lr = value_or(have, "lr", value_or(params, "lr", 0.01));
  }
  for (const auto& [k, v] : extra) out.model.set(k, v);
  return out;
}

}  // namespace quorlib::tiling
