/*
 * Settles what a tiled run may do before its first chunk, and keeps its staged work between runs.
 * Free functions check the settings against the grid, fix the dates and choose the slab type. A
 * RunFingerprint becomes JSON, is stored as the folder's marker, and on the next run
 * compare_marker lists what differs; StagingFolder turns that list into reuse, refusal or
 * clearing. Its constructor takes the lock before it changes anything else in the folder, and the
 * later file operations go through the directory descriptor opened with it. Each chunk's record of
 * counts has to be staged before its blob, and finish comes last because it gives up the lock.
 */
#include "tiling/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "format/chunk_names.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"
#include "values/observation.hpp"

namespace quorlib::tiling {

// ---------------------------------------------------------------- settings against the cube

void check_only_tiles(std::span<const std::pair<std::int64_t, std::int64_t>> tiles, const Grid& grid) {
  // The sizes are made signed so that the comparisons below also catch negative indices. With 3
  // row bands, rows 0 to 2 pass and [3, 0] is refused; a pair listed twice is not an error here.
  const auto n_r = static_cast<std::int64_t>(grid.rows.size()), n_c = static_cast<std::int64_t>(grid.cols.size());
  if (tiles.empty()) throw ValueError("only_tiles is empty: the run would encode no chunk");
  for (const auto& [r, c] : tiles)
    if (r < 0 || r >= n_r || c < 0 || c >= n_c)
      throw ValueError("only_tiles holds [" + std::to_string(r) + ", " + std::to_string(c) +
                       "], outside the grid of " + std::to_string(n_r) + " row bands x " + std::to_string(n_c) +
                       " column bands (rows 0 to " + std::to_string(n_r - 1) + ", columns 0 to " +
                       std::to_string(n_c - 1) + ")");
}

void check_per_band_count(std::string_view name, std::size_t count, std::int64_t bands) {
  // For a 4-band input a count of 1 or 4 passes and 3 is refused. A count of 0 passes only when
  // there are no bands.
  if (count == 1 || static_cast<std::int64_t>(count) == bands) return;
  throw ValueError(std::string(name) + " holds " + std::to_string(count) + " values for an input of " +
                   std::to_string(bands) + " bands; give one value or one per band");
}

void check_output_against_inputs(const std::string& out_path, const std::string& parts_dir,
                                 std::span<const std::string> inputs) {
  struct stat out {};
  // An output that cannot be examined, usually because it does not exist yet, skips the comparison
  // by identity below; the comparison of path texts still applies.
  const bool out_exists = ::stat(out_path.c_str(), &out) == 0;
  for (const std::string& input : inputs) {
    // The output and staging paths arrive resolved, so the input has to be resolved as well before
    // the texts can be compared.
    const std::string real = io::resolve_path(input);
    struct stat in {};
    // Device and inode together identify a file, which is what catches a hard link under another
    // name. The inode number alone may occur again on another file system.
    const bool same_file = out_exists && ::stat(real.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
                           in.st_ino == out.st_ino;
    if (same_file || real == out_path)
      throw ValueError("the output " + out_path + " is the input " + input +
                       "; writing the container would overwrite it: choose another output path");
    // Clearing and finishing the staging folder unlink files there by name, so an input inside it
    // could be deleted by the run that reads it.
    if (io::is_within(real, parts_dir))
      throw ValueError("the input " + input + " lies in " + parts_dir + ", the staging folder of the output " +
                       out_path + ": choose another output path");
  }
}

// ---------------------------------------------------------------- the time axis

TimeAxis time_axis(std::int64_t T, const std::optional<std::vector<dates::DateTime>>& source_dates,
                   const std::optional<dates::DateTime>& start, const std::optional<dates::DateTime>& end,
                   std::span<const std::string> names, std::span<const std::int64_t> sensors,
                   const std::vector<bool>& borrowed) {
  // The bounds are checked first because the evenly spaced dates below are built from them.
  dates::check_date_range(start, end);
  TimeAxis out;
  out.dates = source_dates ? *source_dates : dates::evenly_spaced_dates(T, start, end);
  if (static_cast<std::int64_t>(out.dates.size()) != T)
    throw ValueError("the source reports " + std::to_string(out.dates.size()) + " dates for " + std::to_string(T) +
                     " frames");
  // The size was just compared with T, so this branch is reached only for a run of no frames.
  if (out.dates.empty()) {
    out.start = start.value_or(dates::kPlaceholderDate);
    out.end = end.value_or(out.start);
  } else {
    // The dates are scanned because nothing here requires them to be in order. Each bound falls
    // back separately: a given start with no end still takes its end from the latest date.
    out.start = start.value_or(*std::min_element(out.dates.begin(), out.dates.end()));
    out.end = end.value_or(*std::max_element(out.dates.begin(), out.dates.end()));
  }
  constexpr std::int64_t kDayUs = std::int64_t{86'400'000'000};
  // A single frame without bounds has its start equal to its end, and a lone start later than the
  // last date gives a reversed range. Both end up as start plus 86,400,000,000 microseconds, one
  // day, before the frames' times are worked out.
  if (out.end <= out.start) out.end = dates::DateTime::from_microseconds(out.start.to_microseconds() + kDayUs);
  std::vector<dates::SeriesFrame> frames(out.dates.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].date = out.dates[i];
    // Each list may be empty or short: a frame past its end keeps the default of that field
    // instead of reading out of bounds.
    if (i < names.size()) frames[i].name = names[i];
    if (i < sensors.size()) frames[i].sensor = sensors[i];
    if (i < borrowed.size()) frames[i].date_borrowed = borrowed[i];
  }
  (void)dates::series_times(frames, out.start, out.end);
  return out;
}

// ---------------------------------------------------------------- the slab type

bool beyond_float16(double value) noexcept { return std::abs(value) > 65504.0; }

// The larger absolute end decides: a range of -70000 to 100 has a magnitude of 70000.
double SampledRange::magnitude() const noexcept { return std::max(std::abs(min), std::abs(max)); }

// Works out each band's largest physical magnitude. With min -1000, max 500, band_largest {200,
// nothing} and the single scale 0.1, two bands give 20 and 100: the second has no sample of its
// own and takes the whole sample's 1000.
std::vector<double> SampledRange::band_magnitudes(std::span<const double> scales, std::int64_t bands) const {
  std::vector<double> out;
  if (bands <= 0 || (scales.size() != 1 && static_cast<std::int64_t>(scales.size()) != bands)) return out;
  // The per-band list is used only when it has exactly one entry per band. With any other length
  // its entries could not be matched to bands, so every band takes the whole sample's magnitude.
  const bool own = static_cast<std::int64_t>(band_largest.size()) == bands;
  for (std::size_t b = 0; b < static_cast<std::size_t>(bands); ++b) {
    const double stored = own && band_largest[b] ? *band_largest[b] : magnitude();
    out.push_back(std::abs(stored) * std::abs(scales[scales.size() == 1 ? 0 : b]));
  }
  return out;
}

std::optional<SampledRange> SampledRange::of(std::optional<double> min, std::optional<double> max) noexcept {
  if (min && max) return SampledRange{*min, *max};
  if (!min && !max) return std::nullopt;
  // The sign of the missing end is unknown, so the range is made symmetric: a lone max of 300
  // gives -300 to 300, and so does a lone min of -300.
  const double m = std::abs(min ? *min : *max);
  return SampledRange{-m, m};
}

SlabType slab_type(std::string_view train_dtype, bool save_residuals,
                   const std::function<std::optional<SampledRange>()>& sampled) {
  // Tested before "float16", so a run that stores residuals reads float32 slabs even when it
  // trains in float16.
  if (train_dtype == "float32" || save_residuals) return SlabType::float32;
  if (train_dtype == "float16") return SlabType::float16_clamped;
  // Any other train_dtype text lands here, not just "auto". An empty function is accepted and
  // counts as nothing sampled; calling it unchecked would throw.
  const std::optional<SampledRange> range = sampled ? sampled() : std::nullopt;
  // Without a sample the choice is float16, and read_again_as_float32 can still send a single slab
  // back to be read as float32 once its values are known.
  if (!range) return SlabType::float16;
  // The two tests catch different losses. A sample reaching 70000 fails the first. One of 49995 to
  // 50005 passes it, but float16 values near 50000 lie 32 apart, so the second test selects
  // float32.
  return beyond_float16(range->magnitude()) || !values::float16_holds_range(range->min, range->max) ? SlabType::float32
                                                                                                     : SlabType::float16;
}

bool read_again_as_float32(SlabType type, std::int64_t beyond, std::int64_t coarse_bands) noexcept {
  // Only plain float16 is upgraded: float32 has nothing to gain from a second read, and
  // float16_clamped was asked for with its clamping.
  return type == SlabType::float16 && (beyond > 0 || coarse_bands > 0);
}

// ---------------------------------------------------------------- the entry point

values::Float16Remedy entry_point_remedy(std::string_view entry_point) {
  if (entry_point == "params_override") return values::Float16Remedy::params_override;
  if (entry_point == "configuration_file") return values::Float16Remedy::configuration_file;
  if (entry_point == "configuration_object") return values::Float16Remedy::configuration_object;
  throw ValueError("unknown entry point of a tiled run: '" + std::string(entry_point) + "'");
}

// ---------------------------------------------------------------- the fingerprint

std::string staging_folder_of(std::string_view out_path) { return std::string(out_path) + ".parts"; }

namespace {

// Each bound becomes a two-element list, so (0, 64) and (56, 120) are stored as [[0, 64], [56,
// 120]].
json::Value bounds_json(std::span<const Bounds> bounds) {
  json::Array a;
  for (const auto& [s, e] : bounds) a.emplace_back(json::Array{json::Value(s), json::Value(e)});
  return a;
}

json::Value texts_json(std::span<const std::string> texts) { return json::Array(texts.begin(), texts.end()); }

// Settings whose value is a mapping are compared key by key, so that a
// refusal names the entry ("params_override.epochs").
bool compared_by_key(std::string_view name) {
  // Listing "input_files" here is what makes a changed file appear as "input_files.<path>", the
  // prefix by which mismatch_message tells files from settings.
  return name == "source" || name == "params_override" || name == "train_opts" || name == "input_files";
}

// Collects the names of differing entries in two passes: first our keys that are absent or
// different in the other object, then the keys found only there, so no key is named twice. For
// params_override {epochs: 100, lr: 1} against {epochs: 200}, the result is
// "params_override.epochs" and "params_override.lr".
void differences(const json::Object& ours, const json::Object& theirs, const std::string& prefix,
                 std::vector<std::string>& out) {
  // Texts are compared, not values: a NaN equals itself there.
  const auto text = [](const json::Value& v) { return json::dumps(v); };
  for (const auto& [key, value] : ours) {
    const json::Value* other = theirs.find(key);
    if (other != nullptr && text(*other) == text(value)) continue;
    // The empty prefix limits the descent to one level: a change deeper inside an entry is
    // reported under that entry's name. If either side is not an object, the setting is reported
    // as a whole.
    if (other != nullptr && prefix.empty() && compared_by_key(key) && value.is_object() && other->is_object()) {
      differences(value.as_object(), other->as_object(), key + ".", out);
      continue;
    }
    out.push_back(prefix + key);
  }
  for (const auto& [key, value] : theirs)
    if (!ours.contains(key)) out.push_back(prefix + key);
}

}  // namespace

std::vector<InputStamp> input_stamps(std::span<const std::string> paths) {
  std::vector<InputStamp> out;
  for (const std::string& p : paths) {
    struct stat st {};
    // stat follows links, so the stamp describes the file a link points to, and a retargeted link
    // shows up as a changed input.
    if (::stat(p.c_str(), &st) != 0) throw_os_error(p, errno);
    if (!S_ISREG(st.st_mode)) continue;
    // Seconds and nanoseconds are joined into one number, 2 s and 5 ns giving 2,000,000,005, so
    // that two writes within the same second can still be told apart where the file system records
    // it.
    out.push_back({p, static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  return out;
}

// The keys written here are both what is compared and what a refusal shows to the user. A setting
// left out would let blobs made with another value be reused. Adding or renaming a key makes
// existing markers of the same format differ by that key, so such a change belongs with a new
// staging_marker_format.
json::Value RunFingerprint::to_json() const {
  json::Object files;
  // Keyed by path, so the comparison is made file by file and does not depend on the order in
  // which the source lists its files.
  for (const InputStamp& f : input_files)
    files.set(f.path, json::Array{json::Value(f.size), json::Value(f.mtime_ns)});
  json::Array scales(band_scales.begin(), band_scales.end());
  // Without a valid range the key is still written, holding an empty value, so setting or dropping
  // the range counts as a difference.
  json::Value range;
  if (valid_range) range = json::Array{json::Value(valid_range->first), json::Value(valid_range->second)};
  return json::Object{{"input", input},
                      {"input_files", std::move(files)},
                      {"H", H},
                      {"W", W},
                      {"T", T},
                      {"C", C},
                      {"t_bounds", bounds_json(t_bounds)},
                      {"row_bounds", bounds_json(row_bounds)},
                      {"col_bounds", bounds_json(col_bounds)},
                      {"overlap", overlap},
                      {"t_overlap", t_overlap},
                      {"block_size", json::Array{json::Value(block_h), json::Value(block_w)}},
                      {"read_type", read_type},
                      {"dates", texts_json(dates)},
                      {"source", source},
                      {"data_scale", data_scale},
                      {"band_scales", std::move(scales)},
                      {"valid_range", std::move(range)},
                      {"band_names", texts_json(band_names)},
                      {"params_override", params_override},
                      {"train_opts", train_opts},
                      {"gpu_mem_gb", gpu_mem_gb ? json::Value(*gpu_mem_gb) : json::Value()},
                      {"chunk_models", chunk_models},
                      {"cords_norm_mode", cords_norm_mode},
                      {"quantization_bit", quantization_bit},
                      {"mask_mode", mask_mode},
                      {"save_residuals", save_residuals},
                      {"residual_threshold", residual_threshold},
                      {"residual_dtype", residual_dtype}};
}

std::string marker_text(const RunFingerprint& fp) {
  return json::dumps(json::Object{{"format", staging_marker_format}, {"fingerprint", fp.to_json()}},
                     json::DumpOptions::indented(2, true));
}

// Fills the result step by step and returns early at the first obstacle. The fields start out
// false, so each early return gives a comparison that does not match.
MarkerComparison compare_marker(std::string_view text, const RunFingerprint& fp) {
  MarkerComparison c;
  json::Value v;
  try {
    v = json::loads(text);
  } catch (const Error&) {
    return c;
  }
  if (!v.is_object()) return c;
  const json::Value* theirs = v.as_object().find("fingerprint");
  if (theirs == nullptr || !theirs->is_object()) return c;
  c.readable = true;
  const json::Value* format = v.as_object().find("format");
  // The integer test has to come before as_int, since a marker may hold anything under "format".
  c.same_format = format != nullptr && format->is_int() && format->as_int() == staging_marker_format;
  // Keys are compared only within one format; for another format the list stays empty and
  // same_format alone prevents a match. The object made by to_json lives until this call ends, so
  // the reference into it stays valid throughout.
  if (c.same_format) differences(fp.to_json().as_object(), theirs->as_object(), "", c.differing);
  return c;
}

bool marker_matches(std::string_view text, const RunFingerprint& fp) { return compare_marker(text, fp).matches(); }

// ---------------------------------------------------------------- what a staged chunk counted

namespace {

// The counts of ObservationCounts by their names in the record.
using CountField = std::int64_t values::ObservationCounts::*;
// One table drives both the writing and the parsing, so the two cannot drift apart. Parsing
// demands every name listed: adding or renaming an entry makes existing records of the same format
// fail, which is why it needs a higher staged_counts_format.
constexpr std::pair<const char*, CountField> kCountFields[] = {
    {"observed", &values::ObservationCounts::observed},
    {"non_finite", &values::ObservationCounts::non_finite},
    {"nodata_value", &values::ObservationCounts::nodata_value},
    {"masked_values", &values::ObservationCounts::masked_values},
    {"out_of_range", &values::ObservationCounts::out_of_range},
    {"saturated", &values::ObservationCounts::saturated},
    {"clipped", &values::ObservationCounts::clipped},
    {"beyond_type", &values::ObservationCounts::beyond_type},
    {"uncounted_beyond_type", &values::ObservationCounts::uncounted_beyond_type},
    {"gap_pixels", &values::ObservationCounts::gap_pixels},
    {"masked_pixels", &values::ObservationCounts::masked_pixels},
    {"nodata_pixel_values", &values::ObservationCounts::nodata_pixel_values},
    {"declared_pixels", &values::ObservationCounts::declared_pixels},
    {"non_finite_pixels", &values::ObservationCounts::non_finite_pixels},
    {"non_finite_at_gap_pixels", &values::ObservationCounts::non_finite_at_gap_pixels},
    {"unwritten", &values::ObservationCounts::unwritten},
    {"absent_values", &values::ObservationCounts::absent_values},
};

json::Array int_array(std::span<const std::int64_t> values) { return json::Array(values.begin(), values.end()); }

// As the default bound it switches the upper check off, since no 64-bit value exceeds it. It
// serves fields that are not limited by the number of cells, such as the format and the blob's
// size.
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

std::int64_t count_in(const json::Object& o, std::string_view key, std::int64_t bound = kNoBound) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_int())
    throw ValueError("the record of counts has no integer \"" + std::string(key) + "\"");
  if (v->as_int() < 0) throw ValueError("the record of counts holds a negative \"" + std::string(key) + "\"");
  if (v->as_int() > bound)
    throw ValueError("the record of counts holds a \"" + std::string(key) + "\" beyond the chunk's " +
                     std::to_string(bound) + " values");
  return v->as_int();
}

// `most` limits the number of entries and `bound` the value of each, both inclusive. A list
// shorter than `most` is accepted.
std::vector<std::int64_t> counts_in(const json::Object& o, std::string_view key, std::int64_t most,
                                    std::int64_t bound) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_array()) throw ValueError("the record of counts has no list \"" + std::string(key) + "\"");
  const json::Array& a = v->as_array();
  // Checked before the reserve below, so a record cannot ask for more memory than its chunk could
  // need.
  if (static_cast<std::int64_t>(a.size()) > most)
    throw ValueError("the record of counts holds " + std::to_string(a.size()) + " entries in \"" + std::string(key) +
                     "\", more than the chunk's " + std::to_string(most));
  std::vector<std::int64_t> out;
  out.reserve(a.size());
  for (const json::Value& e : a) {
    if (!e.is_int() || e.as_int() < 0 || e.as_int() > bound)
      throw ValueError("the record of counts holds an entry of \"" + std::string(key) + "\" that is no count");
    out.push_back(e.as_int());
  }
  return out;
}

}  // namespace

// The layout has to mirror parse_staged_counts: observed_per_band sits inside "counts", while
// unmarked and empty_bands stand at the top level.
std::string staged_counts_text(const StagedCounts& c) {
  json::Object counts;
  for (const auto& [name, field] : kCountFields) counts.set(name, c.report.counts.*field);
  counts.set("observed_per_band", int_array(c.report.counts.observed_per_band));
  return json::dumps(json::Object{{"format", staged_counts_format},
                                  {"blob_bytes", c.blob_bytes},
                                  {"above_half_range", c.report.above_half_range},
                                  {"coarse_bands", c.report.coarse_bands},
                                  {"counts", std::move(counts)},
                                  {"unmarked", int_array(c.unmarked)},
                                  {"empty_bands", int_array(c.empty_bands)}});
}

// Reads the format first, then checks every field against the chunk's extent before accepting it,
// so a damaged record ends in a ValueError and not in wrong totals.
std::optional<StagedCounts> parse_staged_counts(std::string_view text, const std::array<std::int64_t, 3>& shape,
                                 std::int64_t bands) {
  // Every count is one of the extent's values (or pixels), so their sums over
  // a run's chunks stay within the cube's.
  std::int64_t values = std::max<std::int64_t>(bands, 1);
  // The product is the upper bound for the counts: 4 frames of 100 x 100 pixels in 3 bands give
  // 120,000, so an "observed" of 120,001 is refused. An extent of 0 brings the bound to 0, and a
  // negative one is treated as 0.
  for (const std::int64_t n : shape) {
    const auto product = checked_mul(values, std::max<std::int64_t>(n, 0));
    if (!product) throw ValueError("the chunk's extent is too large");
    values = *product;
  }
  json::Value v;
  try {
    v = json::loads(text);
  } catch (const Error&) {
    throw ValueError("the record of counts is not JSON");
  }
  if (!v.is_object()) throw ValueError("the record of counts is not a mapping");
  const json::Object& o = v.as_object();
  // Read before any other field, so that a record of an earlier format is set aside before its
  // missing counts could be taken for damage.
  const std::int64_t format = count_in(o, "format");
  if (format < staged_counts_format) return std::nullopt;  // an earlier build's: it lacks counts this one prints
  if (format != staged_counts_format) throw ValueError("the record of counts is of another format");
  StagedCounts c;
  c.blob_bytes = count_in(o, "blob_bytes");
  c.report.above_half_range = count_in(o, "above_half_range", values);
  c.report.coarse_bands = count_in(o, "coarse_bands");
  // Compared with the number of bands here, because the general bound of cell values would be far
  // too loose for it.
  if (c.report.coarse_bands > bands) throw ValueError("the record of counts holds more coarse bands than the cube");
  const json::Value* counts = o.find("counts");
  if (counts == nullptr || !counts->is_object()) throw ValueError("the record of counts has no \"counts\"");
  for (const auto& [name, field] : kCountFields) c.report.counts.*field = count_in(counts->as_object(), name, values);
  c.report.counts.observed_per_band = counts_in(counts->as_object(), "observed_per_band", bands, values);
  c.unmarked = counts_in(o, "unmarked", shape[0], values);
  c.empty_bands = counts_in(o, "empty_bands", bands, bands);
  // The bound passed above is inclusive and would let an index equal to `bands` through, so it is
  // refused here. The entries must also rise strictly, which rules out duplicates by looking at
  // neighbours alone: with 4 bands [0, 2] passes, while [2, 2], [2, 0] and [4] do not.
  for (std::size_t i = 0; i < c.empty_bands.size(); ++i)
    if (c.empty_bands[i] >= bands || (i > 0 && c.empty_bands[i] <= c.empty_bands[i - 1]))
      throw ValueError("the record of counts names an empty band that is none of the chunk's, or one twice");
  return c;
}

// ---------------------------------------------------------------- the staging folder

bool is_staged_counts_name(std::string_view name) {
  constexpr std::string_view suffix = ".counts.json";
  // The strict size test leaves at least one character for the blob's name, and what remains once
  // the suffix is cut off must itself be a staged blob's name.
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         is_staged_blob_name(name.substr(0, name.size() - suffix.size()));
}

bool is_staged_blob_name(std::string_view name) {
  // Names here are those of files directly in the folder, so an entry still carrying its "chunks/"
  // prefix is not one.
  if (name.find('/') != std::string_view::npos) return false;
  try {
    // The decoded position is dropped; what counts is whether decoding throws. Only ValueError
    // means "not a blob", and other errors pass through to the caller.
    format::decode_chunk_filename(name);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

namespace {

// owned_by_marker does not cover this name, so clearing the folder leaves the lock file in place
// while the run holds it.
constexpr const char* kLockName = ".encode_tiled.lock";
// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB; a larger marker is treated as
// unreadable.
constexpr std::uint64_t kMaxMarkerBytes = std::uint64_t{64} << 20;
constexpr int kLockAttempts = 8;

// The names in an open folder, "." and ".." left out.
std::vector<std::string> entries_of(int dir_fd, const std::string& shown) {
  // closedir closes the descriptor given to fdopendir, so the listing works on a duplicate and the
  // caller's descriptor stays open.
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw_os_error(shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw_os_error(shown, err);
  }
  ::rewinddir(dir);  // the duplicate shares the original's position
  // The names are gathered in full before returning, so callers can unlink files while going
  // through them without disturbing a directory stream that is still being read.
  std::vector<std::string> out;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// A hidden temporary of `target` in any form an encoder wrote: ".<target>.".
bool is_temporary_of(std::string_view name, std::string_view target) {
  // The size test asks for the two dots and at least one character after them, and keeps the index
  // below within the name. For the target "a.json", ".a.json.x" is a temporary and ".a.json." is
  // not.
  return name.size() > target.size() + 2 && name[0] == '.' && name.substr(1, target.size()) == target &&
         name[target.size() + 1] == '.';
}

// What a marker owns in its folder: the staged blobs, their records of
// counts, the temporaries of both (".<blob>.qrvac.<...>"), the
// marker itself and its temporaries (also an earlier build's ".marker.<pid>.tmp").
bool owned_by_marker(std::string_view name) {
  if (is_staged_blob_name(name) || is_staged_counts_name(name) || name == staging_marker_name ||
      is_temporary_of(name, staging_marker_name))
    return true;
  if (name.starts_with(".marker.") && name.ends_with(".tmp")) return true;
  if (name.empty() || name[0] != '.') return false;
  // The blob's name runs from index 1 to the end of ".qrvac", which makes end + 5 characters. In
  // ".t0000_y0000_x0000.qrvac.77" the match is at 18, so 23 characters are taken:
  // "t0000_y0000_x0000.qrvac".
  const std::size_t end = name.find(".qrvac.", 1);
  return end != std::string_view::npos && is_staged_blob_name(name.substr(1, end + 5));
}

std::string os_text(int err) { return std::strerror(err); }

// Must equal the "input_files" key of the fingerprint plus the dot that differences appends;
// otherwise changed files would be reported as settings.
constexpr std::string_view kInputFilesKey = "input_files.";

// Checks the cases in the order in which compare_marker fills them: unreadable, other format, then
// the names that differ. The names mean something only in the last case.
std::string mismatch_message(const std::string& dir, const MarkerComparison& c) {
  // What trains every chunk again on each path that runs this: the command
  // (which takes no skip_existing) and encode_tiled.
  const std::string tail =
      "; to train every chunk again, remove the folder, or write to another output (OUTPUT of quorlib "
      "auto_pipeline, paths.output_model of the configuration of quorlib compress), or pass skip_existing=False "
      "to encode_tiled (the folder to remove: " + dir + ")";
  if (!c.readable) return "the staging folder " + dir + " holds a run marker that cannot be read" + tail;
  if (!c.same_format)
    return "the staging folder " + dir +
           " holds chunks of a run of an earlier version, which does not record all its settings" + tail;
  std::string names, files;
  std::size_t n_files = 0;
  for (const std::string& n : c.differing) {
    // Only the first file is named and the rest are counted, which keeps the message short: three
    // changed files give the first path followed by "(and 2 more file(s))".
    if (n.starts_with(kInputFilesKey)) {
      if (n_files++ == 0) files = n.substr(kInputFilesKey.size());
      continue;
    }
    names += (names.empty() ? "" : ", ") + n;
  }
  std::string what;
  if (n_files > 0)
    what = " holds chunks made from other input: " + files + " was changed, added or removed since" +
           (n_files > 1 ? " (and " + std::to_string(n_files - 1) + " more file(s))" : "") +
           (names.empty() ? "" : ", and its run had other settings (" + names + " differ)");
  else
    what = " holds chunks of a run with other settings (" + names + " differ)";
  return "the staging folder " + dir + what + tail;
}

}  // namespace

// The lock comes first because the two steps after it delete files, which must not happen while
// another run uses the folder. If the rule refuses the folder, the exception destroys the members
// already built, and the lock goes with them.
StagingFolder::StagingFolder(std::string dir, const RunFingerprint& fp, bool skip_existing) : dir_(std::move(dir)) {
  take_lock();
  io::remove_stale_temporaries(dir_fd_.get());
  apply_rule(fp, skip_existing);
}

StagingFolder::~StagingFolder() = default;

// Each attempt starts again from creating the folder, since a finishing run may have removed the
// lock file or the whole folder between any two steps. The lock counts only once the file held is
// shown to be the one still in the folder.
void StagingFolder::take_lock() {
  const std::string lock_path = io::join_path(dir_, kLockName);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    io::make_dirs(dir_);
    dir_fd_ = io::open_file(dir_, O_RDONLY | O_DIRECTORY);
    // O_NOFOLLOW refuses a symbolic link under the lock's name. O_CLOEXEC matters because a flock
    // lock lasts as long as any copy of its descriptor: one inherited by a started program could
    // keep the folder locked after this process ends.
    const int fd = ::openat(dir_fd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a finishing run removed the folder meanwhile
      throw_os_error(lock_path, errno);
    }
    io::UniqueFd lock(fd);
    int rc;
    // LOCK_NB reports a held lock at once instead of waiting for the other run, and a call
    // interrupted by a signal is simply repeated.
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno != EWOULDBLOCK) throw_os_error(lock_path, errno);
      // The process id serves the message alone and does not decide who holds the lock. It may be
      // missing when the holder has not written it yet, and the message then omits it.
      char pid[32] = {};
      const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
      std::string owner(pid, n > 0 ? static_cast<std::size_t>(n) : 0);
      while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
      throw RuntimeError("the staging folder " + dir_ + " is in use by another running encode_tiled" +
                         (owner.empty() ? "" : " (process " + owner + ")") +
                         " on the same output; wait for it to end or choose another output path");
    }
    // A finishing run removes the lock file while holding it: a lock taken on
    // a file that is no longer there guards nothing, so take the new one.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) throw_os_error(lock_path, errno);
    // A failed lookup counts as a removed file. Leaving the iteration destroys `lock`, which
    // closes the outdated descriptor before the next attempt.
    if (::fstatat(dir_fd_.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      continue;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first removes what an earlier run left: "99" and a newline written over "12345"
    // and a newline would otherwise leave a stray "45" line behind.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
      throw_os_error(lock_path, errno);
    // The lock lasts as long as this descriptor stays open, so it has to move into the member
    // before the local one is destroyed.
    lock_fd_ = std::move(lock);
    return;
  }
  throw RuntimeError("could not lock the staging folder " + dir_ + ": it was removed and created again " +
                     std::to_string(kLockAttempts) + " times meanwhile");
}

// Decides between four outcomes: take an empty folder, keep a matching one, refuse, or clear and
// take over. Both refusals are thrown before anything is deleted here.
void StagingFolder::apply_rule(const RunFingerprint& fp, bool skip_existing) {
  const std::string marker_path = io::join_path(dir_, staging_marker_name);
  struct stat st {};
  // The marker is examined without following links, so a symbolic link in its place is no regular
  // file and ends up treated as an unreadable marker.
  if (::fstatat(dir_fd_.get(), staging_marker_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw_os_error(marker_path, errno);
    std::vector<std::string> foreign;
    // The lock file was put there by take_lock, so a folder holding nothing else counts as empty.
    for (std::string& name : entries_of(dir_fd_.get(), dir_))
      if (name != kLockName) foreign.push_back(std::move(name));
    // This refusal applies with skip_existing off as well: without a marker nothing shows that the
    // files came from a run.
    if (!foreign.empty())
      throw ValueError("the staging folder " + dir_ + " holds files but no run marker (" + foreign.front() +
                       (foreign.size() > 1 ? " and " + std::to_string(foreign.size() - 1) + " more" : "") +
                       "): it is neither reused nor removed; move it away or remove the folder " + dir_ +
                       ", or choose another output path");
    write_marker(fp);
    return;
  }
  std::string text;
  // An oversized or irregular marker does not raise an error of its own; it goes through the same
  // choice of refusal or clearing as one that differs.
  bool readable = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxMarkerBytes;
  if (readable) {
    // The name may have changed hands since it was examined: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    const io::UniqueFd fd = io::open_at(dir_fd_.get(), staging_marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0,
                                        marker_path);
    const std::vector<std::byte> bytes = io::read_all(fd.get(), marker_path);
    // The limit is applied again to the bytes actually read, because the file may have grown after
    // its size was taken.
    readable = bytes.size() <= kMaxMarkerBytes;
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const MarkerComparison c = readable ? compare_marker(text, fp) : MarkerComparison{};
  // On a match the marker and the blobs stay as they are, whatever skip_existing says; whether a
  // blob is reused or overwritten is decided outside this method.
  if (c.matches()) return;
  // A folder without a staged blob (a run that failed during set-up) holds
  // nothing to lose: it is taken over.
  bool blobs = false;
  for (const std::string& name : entries_of(dir_fd_.get(), dir_)) blobs = blobs || is_staged_blob_name(name);
  if (skip_existing && blobs) throw ValueError(mismatch_message(dir_, c));
  // The old files go before the new marker is written. In the reverse order, a run killed in
  // between would leave blobs of other settings under a marker that vouches for them.
  clear_owned_files();
  write_marker(fp);
}

// Unlinks the files owned_by_marker recognises and leaves all others alone. A file already gone
// counts as removed, while any other failure stops the clearing with the marker still in place.
void StagingFolder::clear_owned_files() {
  // The marker goes last: a run killed while clearing leaves a folder that
  // still says whose files it holds.
  bool marker = false;
  for (const std::string& name : entries_of(dir_fd_.get(), dir_)) {
    if (!owned_by_marker(name)) continue;
    if (name == staging_marker_name) {
      marker = true;
      continue;
    }
    if (::unlinkat(dir_fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      throw_os_error(io::join_path(dir_, name), errno);
  }
  if (marker && ::unlinkat(dir_fd_.get(), staging_marker_name, 0) != 0 && errno != ENOENT)
    throw_os_error(io::join_path(dir_, staging_marker_name), errno);
}

// The text is written to a temporary and takes the marker's name only on commit, so a run killed
// midway does not leave a half-written marker.
void StagingFolder::write_marker(const RunFingerprint& fp) {
  io::AtomicFile file(dir_fd_.get(), staging_marker_name, io::join_path(dir_, staging_marker_name));
  const std::string text = marker_text(fp);
  file.write(std::as_bytes(std::span(text.data(), text.size())));
  file.commit();
}

std::string StagingFolder::blob_path(std::string_view entry) const {
  return io::join_path(dir_, io::file_name(entry));
}

std::unique_ptr<io::AtomicFile> StagingFolder::new_blob(std::string_view entry) const {
  const std::string_view name = io::file_name(entry);
  auto file = std::make_unique<io::AtomicFile>(dir_fd_.get(), std::string(name), io::join_path(dir_, name));
  file->release_fd();  // the writer opens the temporary by its path
  return file;
}

namespace {

// Has to stay equal to the suffix in is_staged_counts_name; if they differed, finish would not
// recognise the records written here.
constexpr std::string_view kCountsSuffix = ".counts.json";
constexpr std::uint64_t kMaxCountsBytes = std::uint64_t{16} << 20;

std::string counts_name(std::string_view entry) {
  return std::string(io::file_name(entry)) + std::string(kCountsSuffix);
}

}  // namespace

std::string StagingFolder::counts_path(std::string_view entry) const { return io::join_path(dir_, counts_name(entry)); }

void StagingFolder::write_counts(std::string_view entry, const StagedCounts& counts) const {
  const std::string name = counts_name(entry);
  io::AtomicFile file(dir_fd_.get(), name, io::join_path(dir_, name));
  const std::string text = staged_counts_text(counts);
  file.write(std::as_bytes(std::span(text.data(), text.size())));
  file.commit();
}

// Returns the parsed record or nothing. It does not compare blob_bytes with the blob on disk, so a
// caller that reuses the blob has to do that itself.
std::optional<StagedCounts> StagingFolder::read_counts(std::string_view entry, const std::array<std::int64_t, 3>& shape,
                                                       std::int64_t bands) const {
  const std::string name = counts_name(entry), path = io::join_path(dir_, name);
  struct stat st {};
  if (::fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(path, errno);
  }
  if (!S_ISREG(st.st_mode)) throw ValueError("its record of counts " + path + " is not a regular file");
  // Refused before the content is loaded, and checked once more after reading in case the file
  // grew in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCountsBytes)
    throw ValueError("its record of counts " + path + " is too large");
  const io::UniqueFd fd = io::open_at(dir_fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, path);
  const std::vector<std::byte> bytes = io::read_all(fd.get(), path);
  if (bytes.size() > kMaxCountsBytes) throw ValueError("its record of counts " + path + " is too large");
  return parse_staged_counts(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), shape,
                             bands);
}

// Failures come back as texts instead of exceptions, and one failed removal does not stop the
// next. A file that is already missing is not reported.
std::vector<std::string> StagingFolder::remove_staged(std::string_view entry) const {
  std::vector<std::string> warnings;
  // The blob goes first: a blob is never left without its record.
  for (const std::string& name : {std::string(io::file_name(entry)), counts_name(entry)})
    if (::unlinkat(dir_fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      warnings.push_back("could not remove " + io::join_path(dir_, name) + ": " + os_text(errno));
  return warnings;
}

// Removes in a fixed order: this run's blobs and records, orphaned records, the marker, the lock
// file and finally the folder. A failed unlink becomes a warning and the remaining steps still
// run.
std::vector<std::string> StagingFolder::finish(std::span<const std::string> entries) {
  std::vector<std::string> warnings;
  const auto remove = [&](std::string_view name) {
    const std::string n(name);
    if (::unlinkat(dir_fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT)
      warnings.push_back("could not remove " + io::join_path(dir_, n) + ": " + os_text(errno));
  };
  for (const std::string& e : entries)
    for (std::string& w : remove_staged(e)) warnings.push_back(std::move(w));
  bool blobs_left = false;
  std::vector<std::string> records;
  // Listed after the removals above, so a blob seen here belongs to other tiles or could not be
  // removed; either way it keeps the marker in place.
  for (const std::string& name : entries_of(dir_fd_.get(), dir_)) {
    blobs_left = blobs_left || is_staged_blob_name(name);
    if (is_staged_counts_name(name)) records.push_back(name);
  }
  // A record whose blob was never committed (a run killed between the two).
  for (const std::string& name : records) {
    struct stat st {};
    const std::string blob = name.substr(0, name.size() - kCountsSuffix.size());
    // Only a blob that is certainly absent condemns its record. If the lookup fails for another
    // reason, the record is kept.
    if (::fstatat(dir_fd_.get(), blob.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) remove(name);
  }
  // Blobs left without a marker would make the next run refuse the folder, so the marker stays as
  // long as one of them does.
  if (!blobs_left) remove(staging_marker_name);
  // Unlinked while the lock is still held. Were the lock released first, another run could take
  // this file and then have it removed from under it. A run that already had the old file open
  // notices through the inode comparison in take_lock and tries again.
  remove(kLockName);
  lock_fd_.reset();
  // A folder that is not empty (reported as either ENOTEMPTY or EEXIST) or already gone is an
  // expected outcome, for instance when a new run has just put its lock file there, so neither
  // gives a warning.
  if (!blobs_left && ::rmdir(dir_.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
    warnings.push_back("could not remove " + dir_ + ": " + os_text(errno));
  return warnings;
}

}  // namespace quorlib::tiling
