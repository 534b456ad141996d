/*
 * Cuts a raster's time, row and column axes into tiles, turns raw frames into training values with
 * a mask, and pools the quality metrics of separate chunks into one record. The grid stores only
 * the tiles' own bounds; halos are added when an extent is asked for. For a read, the source's
 * nodata declaration is first reduced to the rules of one frame, and the conversion applies these
 * pixel by pixel, on several threads when the frame is large. No state outlives a call: parallel
 * jobs work on separate slices, and their counts are summed after all have finished.
 */
#include "tiling/tiling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <type_traits>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::tiling {

// Tiles are laid from 0 without gaps or overlaps, and the remainder either stretches the last tile
// or becomes a tile of its own. With length 1000 and tile_size 300 the remainder is 100: a
// merge_threshold of 0.5 gives a limit of 150, so the tiles are 0-300, 300-600 and 600-1000; a
// threshold of 0.25 gives a limit of 75, so 900-1000 stays separate. An empty axis has no tiles.
std::vector<Bounds> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold) {
  if (length <= 0) return {};
  // A tile size of zero or less means one tile for the whole axis. Returning here also keeps the
  // division below valid and ensures at least one full tile, which the merge through out.back()
  // relies on.
  if (tile_size <= 0 || tile_size >= length) return {{0, length}};
  const std::int64_t n_full = length / tile_size;
  const std::int64_t rem = length - n_full * tile_size;
  std::vector<Bounds> out;
  out.reserve(static_cast<std::size_t>(n_full) + 1);
  for (std::int64_t i = 0; i < n_full; ++i) out.emplace_back(i * tile_size, (i + 1) * tile_size);
  if (rem == 0) return out;
  // The comparison is strict, so a remainder exactly at the threshold keeps its own tile.
  if (static_cast<double>(rem) < merge_threshold * static_cast<double>(tile_size))
    out.back().second = length;
  else
    out.emplace_back(n_full * tile_size, length);
  return out;
}

// Widens the tile's own bounds by the halo and clips them to the raster, so border tiles get a
// smaller halo on their outer side. Rows 0-100 with an overlap of 16 and H = 200 become 0-116. An
// index outside the grid throws through at().
Extent Grid::extent(std::size_t ti, std::size_t ri, std::size_t ci) const {
  const auto [ts, te] = t.at(ti);
  const auto [rs, re] = rows.at(ri);
  const auto [cs, ce] = cols.at(ci);
  Extent e{ts, te, std::max<std::int64_t>(rs - overlap, 0), std::min(re + overlap, H),
           std::max<std::int64_t>(cs - overlap, 0), std::min(ce + overlap, W)};
  // A single time segment keeps its bounds whatever t_overlap says; only neighbouring segments
  // have frames to share.
  if (t.size() > 1) {
    e.t0 = std::max<std::int64_t>(ts - t_overlap, 0);
    e.t1 = std::min(te + t_overlap, T);
  }
  return e;
}

// The same lookup without the halo. Own extents tile the raster without overlap, so counts taken
// over them never count a pixel twice.
Extent Grid::own_extent(std::size_t ti, std::size_t ri, std::size_t ci) const {
  const auto [ts, te] = t.at(ti);
  const auto [rs, re] = rows.at(ri);
  const auto [cs, ce] = cols.at(ci);
  return {ts, te, rs, re, cs, ce};
}

std::string_view halo_count_note(const Grid& grid) noexcept {
  return grid.has_halo() ? " incl. halo samples" : "";
}

// Halos are checked before any axis is split, while tile sizes need no check because zero or less
// means untiled. The requested overlaps are stored as given, even for an axis that ends up with
// one tile.
Grid make_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size, std::int64_t t_tile_size,
               std::int64_t overlap, std::int64_t t_overlap) {
  if (overlap < 0) throw ValueError("overlap must be >= 0");
  if (t_overlap < 0) throw ValueError("t_overlap must be >= 0");
  Grid g;
  g.T = T;
  g.H = H;
  g.W = W;
  g.overlap = overlap;
  g.t_overlap = t_overlap;
  g.rows = xy_tile_size > 0 ? split_axis(H, xy_tile_size) : std::vector<Bounds>{{0, H}};
  g.cols = xy_tile_size > 0 ? split_axis(W, xy_tile_size) : std::vector<Bounds>{{0, W}};
  // A single frame is never split, so it always yields one time segment and therefore no time
  // halo.
  g.t = t_tile_size > 0 && T > 1 ? split_axis(T, t_tile_size) : std::vector<Bounds>{{0, T}};
  return g;
}

std::string int_list_text(std::span<const std::int64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Lists lengths rather than bounds, so a merged or short last tile shows: 0-300, 300-600, 600-1000
// gives "[300, 300, 400]".
std::string sizes_text(std::span<const Bounds> bounds) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(bounds.size());
  for (const auto& [s, e] : bounds) sizes.push_back(e - s);
  return int_list_text(sizes);
}

// ---------------------------------------------------------------- slabs

namespace {

// Below this many values per job a frame is not worth splitting.
constexpr std::size_t min_values_per_job = std::size_t{1} << 16;

// Widens one frame's rules to the form the observation code takes, where each band may have
// several nodata values. A band without one gets an empty list instead of being dropped, so that
// list positions still match band numbers.
values::ObservationRules observation_rules(const SlabRules& rules) {
  values::ObservationRules r;
  r.scale.assign(rules.scale.begin(), rules.scale.end());
  for (const std::optional<values::NodataValue>& n : rules.nodata)
    r.nodata.push_back(n ? std::vector<values::NodataValue>{*n} : std::vector<values::NodataValue>{});
  if (rules.valid_range) r.valid_range = std::pair<double, double>(rules.valid_range->first, rules.valid_range->second);
  if (rules.saturated) r.saturated = {static_cast<double>(*rules.saturated)};
  r.absent = rules.absent;
  // A nodata pixel keeps what the rule gave its bands; preparation zeroes it.
  r.zero_nodata_pixels = false;
  return r;
}

// The arithmetic of raw values of type Raw: double for 64-bit integers,
// which float32 would round, as the folder load computes them.
template <class Raw>
using SlabWork = std::conditional_t<std::is_integral_v<Raw> && sizeof(Raw) == 8, double, values::DefaultWork<Raw>>;

// Converts one frame of pixel-interleaved values, with all bands of a pixel side by side. raw and
// out hold bands values per pixel and mask one entry per pixel; counted (per pixel) and masked
// (per value) may be empty, which means not given. All sizes are checked first, because the
// slicing below does no checks of its own.
template <class Raw, class T>
FrameStats convert_frame_as(std::span<const Raw> raw, std::int64_t bands, const SlabRules& rules, std::span<T> out,
                            std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  if (bands <= 0) throw ValueError("a slab needs at least one band");
  const std::size_t C = static_cast<std::size_t>(bands);
  if (raw.size() != out.size() || raw.size() != mask.size() * C)
    throw ValueError("frame, slab and mask sizes do not agree");
  if (!counted.empty() && counted.size() != mask.size()) throw ValueError("frame and counted cells do not agree");
  if (!masked.empty() && masked.size() != raw.size()) throw ValueError("frame and masked values do not agree");
  const values::ObservationRules r = observation_rules(rules);
  values::check_rules(r, bands);
  // Cleared once before the jobs split it, so no mark from an earlier frame remains in a reused
  // buffer.
  std::fill(mask.begin(), mask.end(), std::uint8_t{0});
  // Handles n pixels from pixel p0. Value spans are cut at multiples of the band count, so a pixel
  // is never divided between jobs. An empty optional span is passed on whole, since taking a
  // subspan beyond its end would be undefined.
  const auto run = [&](std::size_t p0, std::size_t n) {
    return values::observe<Raw, T, SlabWork<Raw>>(raw.subspan(p0 * C, n * C), bands, r, out.subspan(p0 * C, n * C),
                                     mask.subspan(p0, n), counted.empty() ? counted : counted.subspan(p0, n),
                                     masked.empty() ? masked : masked.subspan(p0 * C, n * C));
  };
  const std::size_t pixels = mask.size();
  // The job count is limited by the frame's size and by four jobs per worker. One million values
  // allow 1000000 / 65536 = 15 jobs; 4 workers would permit 16, so 15 are used, while 2 workers
  // reduce it to 8. Small frames come out as one job and run on the calling thread.
  const std::size_t max_jobs = std::max<std::size_t>(1, raw.size() / min_values_per_job);
  const int workers = threads <= 0 ? threads::pool_threads() : threads;
  const int jobs = static_cast<int>(std::min<std::size_t>(max_jobs, static_cast<std::size_t>(workers) * 4));
  FrameStats stats;
  if (jobs <= 1 || workers <= 1) {
    stats.counts = run(0, pixels);
  } else {
    // Each job writes only its own entry, so counting needs no lock; the sums are formed once
    // parallel_for has returned.
    std::vector<values::ObservationCounts> parts(static_cast<std::size_t>(jobs));
    const auto slices = threads::even_slices(static_cast<std::int64_t>(pixels), jobs);
    threads::parallel_for(jobs, workers, [&](int job, int) {
      const auto [first, last] = slices[static_cast<std::size_t>(job)];
      parts[static_cast<std::size_t>(job)] =
          run(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
    });
    for (const values::ObservationCounts& c : parts) stats.counts.add(c);
  }
  // Values beyond the output type are reported under this name only for half output; float output
  // reports 0 here.
  stats.above_half_range = std::is_same_v<T, Half> ? stats.counts.beyond_type : 0;
  stats.out_of_range = stats.counts.out_of_range;
  return stats;
}

}  // namespace

FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<float> out,
                         std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  return convert_frame_as(raw, bands, rules, out, mask, threads, counted, masked);
}
FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<Half> out,
                         std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  return convert_frame_as(raw, bands, rules, out, mask, threads, counted, masked);
}
FrameStats convert_frame(std::span<const double> raw, std::int64_t bands, const SlabRules& rules, std::span<float> out,
                         std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  return convert_frame_as(raw, bands, rules, out, mask, threads, counted, masked);
}
FrameStats convert_frame(std::span<const double> raw, std::int64_t bands, const SlabRules& rules, std::span<Half> out,
                         std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  return convert_frame_as(raw, bands, rules, out, mask, threads, counted, masked);
}
// Integer sources share this template, while float and double have plain overloads above. bool is
// excluded explicitly because it also counts as an integral type.
template <class Raw, class T>
  requires std::is_integral_v<Raw> && (!std::is_same_v<Raw, bool>)
FrameStats convert_frame(std::span<const Raw> raw, std::int64_t bands, const SlabRules& rules, std::span<T> out,
                         std::span<std::uint8_t> mask, int threads, std::span<const std::uint8_t> counted,
                         std::span<const std::uint8_t> masked) {
  return convert_frame_as(raw, bands, rules, out, mask, threads, counted, masked);
}
// The template's body lives in this source file, so each raw and output type pair that other files
// call must be instantiated here. A new integer type needs its own line in the list below, or its
// callers will not link.
#define QUORLIB_CONVERT_FRAME(Raw, T)                                                                      \
  template FrameStats convert_frame<Raw, T>(std::span<const Raw>, std::int64_t, const SlabRules&, std::span<T>, \
                                            std::span<std::uint8_t>, int, std::span<const std::uint8_t>, \
                                            std::span<const std::uint8_t>);
#define QUORLIB_CONVERT_FRAMES(Raw) QUORLIB_CONVERT_FRAME(Raw, float) QUORLIB_CONVERT_FRAME(Raw, Half)
QUORLIB_CONVERT_FRAMES(std::int8_t)
QUORLIB_CONVERT_FRAMES(std::uint8_t)
QUORLIB_CONVERT_FRAMES(std::int16_t)
QUORLIB_CONVERT_FRAMES(std::uint16_t)
QUORLIB_CONVERT_FRAMES(std::int32_t)
QUORLIB_CONVERT_FRAMES(std::uint32_t)
QUORLIB_CONVERT_FRAMES(std::int64_t)
QUORLIB_CONVERT_FRAMES(std::uint64_t)
#undef QUORLIB_CONVERT_FRAMES
#undef QUORLIB_CONVERT_FRAME

std::optional<double> source_saturation(std::string_view dtype, bool scales_its_own) {
  return scales_its_own ? std::nullopt : values::saturation_value(dtype);
}

// Picks the nodata rule for one frame, the most specific declaration first: per-frame lists, then
// per-band values, then one value for the whole source. The frame number is checked only against
// lists that exist, so a source without per-frame data accepts any number.
SlabRules slab_rules(const SourceNodata& source, std::span<const double> scale,
                     const std::optional<std::pair<double, double>>& valid_range, std::int64_t frame) {
  SlabRules rules;
  for (const double s : scale) rules.scale.push_back(static_cast<float>(s));
  // The nodata values stay as declared: each read compares them in its raw type.
  if (!source.frames.empty()) {
    if (frame < 0 || frame >= static_cast<std::int64_t>(source.frames.size()))
      throw IndexError("frame " + std::to_string(frame) + " out of range for the nodata values of " +
                       std::to_string(source.frames.size()) + " frame(s)");
    rules.nodata = source.frames[static_cast<std::size_t>(frame)];
  } else if (source.band_nodata)
    rules.nodata = *source.band_nodata;
  else if (source.nodata)
    rules.nodata.push_back(source.nodata);
  if (valid_range)
    rules.valid_range = std::pair{static_cast<float>(valid_range->first), static_cast<float>(valid_range->second)};
  if (source.saturated) rules.saturated = static_cast<float>(*source.saturated);
  // Absent bands are looked up separately from nodata, with their own range check, because either
  // per-frame list can exist without the other.
  if (!source.absent.empty()) {
    if (frame < 0 || frame >= static_cast<std::int64_t>(source.absent.size()))
      throw IndexError("frame " + std::to_string(frame) + " out of range for the absent bands of " +
                       std::to_string(source.absent.size()) + " frame(s)");
    rules.absent = source.absent[static_cast<std::size_t>(frame)];
  }
  return rules;
}

// Writes one entry per band, with null for a band that has no nodata value.
json::Value nodata_record(const SlabRules& rules, std::int64_t bands) {
  json::Array nodata;
  std::vector<std::optional<values::NodataValue>> values = rules.nodata;
  // A single rule is repeated for each band, so declaring one value for the source and declaring
  // it for every band give the same record. An empty rule list stays empty.
  if (values.size() == 1 && bands > 1) values.assign(static_cast<std::size_t>(bands), values.front());
  for (const std::optional<values::NodataValue>& v : values) {
    if (v)
      nodata.push_back(v->to_json());
    else
      nodata.emplace_back(nullptr);
  }
  return nodata;
}

json::Value nodata_record(const SourceNodata& source, std::int64_t bands) {
  json::Array frames;
  // Without per-frame lists the loop still runs once, for frame 0, and so records the source-wide
  // rule.
  for (std::size_t t = 0; t < std::max<std::size_t>(1, source.frames.size()); ++t)
    frames.push_back(nodata_record(slab_rules(source, {}, std::nullopt, static_cast<std::int64_t>(t)), bands));
  // Frames that all agree collapse to one flat list; a nested list, one per frame, appears only
  // when at least two differ.
  if (std::all_of(frames.begin(), frames.end(), [&](const json::Value& f) { return f == frames.front(); }))
    return frames.front();
  return frames;
}

// Marks which pixels of a halo read belong to the tile itself, in coordinates relative to the
// read. For a read of rows 84-216 and own rows 100-200, the marked rows are 16 to 115 of 132. Time
// is returned as the frame range t0 to t1 instead of being part of the pixel map, so one map
// serves all frames.
CountedCells own_cells(const Extent& read, const Extent& own) {
  // Offsets of `own` clamped into `read`, so that no bound leaves it.
  const auto offset = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, std::max(lo, hi)) - lo; };
  CountedCells c;
  c.t0 = offset(own.t0, read.t0, read.t1);
  c.t1 = offset(own.t1, read.t0, read.t1);
  const std::int64_t h = offset(read.r1, read.r0, read.r1), w = offset(read.c1, read.c0, read.c1);
  const std::int64_t r0 = offset(own.r0, read.r0, read.r1), r1 = offset(own.r1, read.r0, read.r1);
  const std::int64_t c0 = offset(own.c0, read.c0, read.c1), c1 = offset(own.c1, read.c0, read.c1);
  c.pixels.assign(static_cast<std::size_t>(h * w), 0);
  // The column test guards the fill: with c0 beyond c1 the iterator range would be reversed.
  for (std::int64_t r = r0; r < r1 && c0 < c1; ++r) {
    const auto row = c.pixels.begin() + r * w;
    std::fill(row + c0, row + c1, std::uint8_t{1});
  }
  return c;
}

// ---------------------------------------------------------------- metrics

namespace {

// Running sums for one band: squared error, absolute error, largest error and the number of values
// behind them.
struct Acc {
  double sse = 0, sae = 0, max = 0;
  std::int64_t n = 0;
};

// A JSON null is treated like a missing key.
bool present(const json::Value* v) { return v != nullptr && !v->is_null(); }

}  // namespace

// Combines chunk metrics as if they had been measured over all pixels at once, by weighting each
// chunk with its valid count. Chunks without a usable metrics object are skipped entirely,
// including their ranges. The result is empty when none is usable or when the first usable one
// lists no bands.
std::optional<PooledMetrics> pool_metrics(std::span<const ChunkMetrics> chunks,
                                          std::span<const std::string> band_names) {
  std::vector<Acc> acc;
  bool have_acc = false;
  json::Value source;
  std::vector<double> peaks;
  for (const ChunkMetrics& c : chunks) {
    if (!c.metrics.truthy() || !c.metrics.is_object()) continue;
    const json::Object& m = c.metrics.as_object();
    const json::Value* src = m.find("source");
    // Overwritten by each usable chunk, so the last one's source is reported, or null if that
    // chunk names none.
    source = src ? *src : json::Value();
    for (std::size_t b = 0; b < c.ranges.size(); ++b) {
      // Starts at minus infinity so that a band whose range tops are all negative still keeps its
      // true maximum.
      if (b >= peaks.size()) peaks.resize(b + 1, -std::numeric_limits<double>::infinity());
      peaks[b] = std::max(peaks[b], c.ranges[b].second);
    }
    const json::Array& bands = m.at("bands").as_array();
    // The first usable chunk fixes the number of bands; later chunks with more have the surplus
    // ignored, and those with fewer add nothing to the remaining bands.
    if (!have_acc) {
      acc.assign(bands.size(), Acc{});
      have_acc = true;
    }
    for (std::size_t b = 0; b < bands.size() && b < acc.size(); ++b) {
      const json::Object& e = bands[b].as_object();
      const json::Value& top_n = m.at("n_valid");
      // A band's own valid count takes precedence over the chunk-wide one, as bands may have
      // different gaps.
      const json::Value* own_n = e.find("n_valid");
      const double n_real = (own_n ? *own_n : top_n).as_double();
      const auto count = static_cast<std::int64_t>(std::trunc(n_real));
      const json::Value* rmse_v = e.find("rmse");
      if (count <= 0 || !present(rmse_v)) continue;
      const double rmse = rmse_v->as_double();
      if (!std::isfinite(rmse)) continue;
      Acc& a = acc[b];
      // An RMSE cannot be averaged directly, so it is turned back into a sum of squares. RMSE 2
      // over 100 values and 4 over 300 give 400 + 4800 = 5200; divided by 400 that is 13, so the
      // pooled RMSE is about 3.61, not 3.5.
      a.sse += rmse * rmse * static_cast<double>(count);
      a.sae += e.at("mae").as_double() * static_cast<double>(count);
      a.max = std::max(a.max, e.at("max").as_double());
      a.n += count;
    }
  }
  if (!have_acc || acc.empty()) return std::nullopt;
  PooledMetrics out;
  out.source = source;
  for (std::size_t b = 0; b < acc.size(); ++b) {
    // At least 1, so a band without any valid value yields zeros instead of dividing by zero; its
    // n_valid still says 0.
    const double N = static_cast<double>(std::max<std::int64_t>(1, acc[b].n));
    PooledBand r;
    if (b < band_names.size()) {
      r.band = band_names[b];
    } else {
      char name[32];
      // Fallback names count from 1, so the band at index 2 becomes "B3".
      std::snprintf(name, sizeof name, "B%zu", b + 1);
      r.band = name;
    }
    r.rmse = std::pow(acc[b].sse / N, 0.5);
    r.mae = acc[b].sae / N;
    r.max = acc[b].max;
    r.n_valid = acc[b].n;
    // The peak is the highest upper range bound among the pooled chunks: a peak of 1000 with an
    // RMSE of 10 gives 40 dB. The value stays unset for a zero error, where it would be infinite,
    // and for a peak that is not positive, where the logarithm has no finite value.
    if (b < peaks.size() && peaks[b] > 0 && r.rmse > 0) r.psnr = 20.0 * std::log10(peaks[b] / r.rmse);
    out.bands.push_back(std::move(r));
  }
  return out;
}

json::Value pooled_to_json(const PooledMetrics& pooled, bool with_unit) {
  json::Object o;
  if (with_unit) o.set("unit", "physical");
  o.set("source", pooled.source);
  json::Array bands;
  for (const PooledBand& b : pooled.bands) {
    json::Object r{{"band", b.band}, {"rmse", b.rmse}, {"mae", b.mae}, {"max", b.max}, {"n_valid", b.n_valid}};
    // The key is left out, not written as null, when no PSNR could be computed.
    if (b.psnr) r.set("psnr", *b.psnr);
    bands.emplace_back(std::move(r));
  }
  o.set("bands", std::move(bands));
  return o;
}

// The pre-residual metrics are nested inside the main record and omit the unit, which is stated
// once at the top level.
std::string metrics_sidecar_text(const PooledMetrics& pooled, const std::optional<PooledMetrics>& pre_residual) {
  json::Value top = pooled_to_json(pooled, true);
  if (pre_residual) top.as_object().set("pre_residual", pooled_to_json(*pre_residual, false));
  return json::dumps(top, json::DumpOptions::indented(2, true));
}

// Returns no lines when nothing needs reporting. Float16 clamping comes first, then coarse
// rounding, then the general count warnings, which alone use valid_range.
std::vector<std::string> SlabReport::lines(const std::optional<std::pair<double, double>>& valid_range,
                                           values::Float16Remedy remedy) const {
  std::vector<std::string> out;
  if (above_half_range > 0)
    out.push_back("Warning: " + std::to_string(above_half_range) +
                  " slab values exceed the float16 range and were clamped to +/-65504 (train_dtype \"float16\"); " +
                  values::float16_remedy_text(remedy));
  if (coarse_bands > 0) out.push_back(values::float16_rounding_line(coarse_bands, remedy));
  for (std::string& line : values::warning_lines(counts, valid_range)) out.push_back(std::move(line));
  return out;
}

}  // namespace quorlib::tiling
