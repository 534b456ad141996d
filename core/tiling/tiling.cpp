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

std::vector<Bounds> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold) {
  if (length <= 0) return {};
  if (tile_size <= 0 || tile_size >= length) return {{0, length}};
  const std::int64_t n_full = length / tile_size;
  const std::int64_t rem = length - n_full * tile_size;
  std::vector<Bounds> out;
  out.reserve(static_cast<std::size_t>(n_full) + 1);
  for (std::int64_t i = 0; i < n_full; ++i) out.emplace_back(i * tile_size, (i + 1) * tile_size);
  if (rem == 0) return out;
  if (static_cast<double>(rem) < merge_threshold * static_cast<double>(tile_size))
    out.back().second = length;
  else
    out.emplace_back(n_full * tile_size, length);
  return out;
}

Extent Grid::extent(std::size_t ti, std::size_t ri, std::size_t ci) const {
  const auto [ts, te] = t.at(ti);
  const auto [rs, re] = rows.at(ri);
  const auto [cs, ce] = cols.at(ci);
  Extent e{ts, te, std::max<std::int64_t>(rs - overlap, 0), std::min(re + overlap, H),
           std::max<std::int64_t>(cs - overlap, 0), std::min(ce + overlap, W)};
  if (t.size() > 1) {
    e.t0 = std::max<std::int64_t>(ts - t_overlap, 0);
    e.t1 = std::min(te + t_overlap, T);
  }
  return e;
}

std::string_view halo_count_note(const Grid& grid) noexcept {
  return grid.has_halo() ? " incl. halo samples" : "";
}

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

std::string sizes_text(std::span<const Bounds> bounds) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(bounds.size());
  for (const auto& [s, e] : bounds) sizes.push_back(e - s);
  return int_list_text(sizes);
}

// ---------------------------------------------------------------- slabs

namespace {

template <class T>
constexpr float largest_finite() {
  if constexpr (std::is_same_v<T, Half>)
    return 65504.0f;
  else
    return std::numeric_limits<float>::max();
}

// The rules resolved once per frame, so that the inner loop is the same for
// every combination: a missing valid range is (-inf, inf), which no value
// leaves; missing scale and nodata select loop variants without them.
struct Resolved {
  const float* scale = nullptr;  // one factor per band, or null
  float nodata = 0.0f;
  float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
};

// What one run of pixels counted.
struct RunCounts {
  std::int64_t above = 0;         // finite values beyond float16's range
  std::int64_t out_of_range = 0;  // values the valid range removed (outside nodata-rule pixels)
};

// Pixels are converted in blocks: one flat pass over the block's values
// (scale, range to NaN, non-finite to NaN, clamp to the element type's finite
// range, store), which has no dependence on the band count (it vectorises for
// float slabs), then one pass over its pixels for the mask and the counts.
constexpr std::size_t block_pixels = 256;

template <class T, bool Scaled, bool Nodata>
RunCounts convert_pixels(const float* raw, T* out, std::uint8_t* mask, std::size_t pixels, std::size_t C,
                         const Resolved& r) {
  constexpr float big = largest_finite<T>();
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t block_values = block_pixels * C;
  std::vector<float> scale;  // the per-band factors repeated over a block
  if constexpr (Scaled) {
    scale.resize(block_values);
    for (std::size_t i = 0; i < block_values; ++i) scale[i] = r.scale[i % C];
  }
  std::vector<std::uint8_t> is_nan(block_values), outside(block_values), is_nodata(Nodata ? block_values : 0);
  const float lo = r.lo, hi = r.hi, nodata = r.nodata;
  RunCounts counts;
  for (std::size_t p0 = 0; p0 < pixels; p0 += block_pixels) {
    const std::size_t np = std::min(block_pixels, pixels - p0), n = np * C;
    const float* v = raw + p0 * C;
    T* o = out + p0 * C;
    std::uint8_t* flags = is_nan.data();
    std::uint8_t* range_out = outside.data();
    std::uint8_t* same = is_nodata.data();
    const float* sc = scale.data();
    std::int32_t block_above = 0;  // a block holds far fewer than 2^31 values
    for (std::size_t i = 0; i < n; ++i) {
      float x = v[i];
      if constexpr (Nodata) same[i] = x == nodata;
      if constexpr (Scaled) x *= sc[i];
      const bool removed = (x < lo) | (x > hi);
      range_out[i] = removed;
      x = removed ? qnan : x;
      // Every value that is not finite is a gap of its band: NaN.
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
      x = (bits & 0x7f800000u) == 0x7f800000u ? qnan : x;
      flags[i] = x != x;
      if constexpr (std::is_same_v<T, Half>) {  // finite beyond the largest half, by its bits
        const std::uint32_t a = bits & 0x7fffffffu;
        block_above += static_cast<std::int32_t>(a > 0x477fe000u) & static_cast<std::int32_t>(a < 0x7f800000u);
      }
      x = x > big ? big : x;
      x = x < -big ? -big : x;
      if constexpr (std::is_same_v<T, Half>)
        o[i] = to_half(x);
      else
        o[i] = x;
    }
    counts.above += block_above;
    for (std::size_t p = 0; p < np; ++p) {
      std::size_t n_nan = 0, n_nodata = 0, n_out = 0;
      for (std::size_t b = 0; b < C; ++b) {
        n_nan += flags[p * C + b];
        n_out += range_out[p * C + b];
        if constexpr (Nodata) n_nodata += same[p * C + b];
      }
      const bool nodata_rule = Nodata && n_nodata == C;
      // A pixel is nodata by the nodata rule, or when no band is left.
      mask[p0 + p] = static_cast<std::uint8_t>(nodata_rule | (n_nan == C));
      if (!nodata_rule) counts.out_of_range += static_cast<std::int64_t>(n_out);
    }
  }
  return counts;
}

template <class T>
auto pixel_kernel(bool scaled, bool nodata) {
  using Fn = RunCounts (*)(const float*, T*, std::uint8_t*, std::size_t, std::size_t, const Resolved&);
  const auto pick = [&](auto s, auto n) -> Fn { return &convert_pixels<T, decltype(s)::value, decltype(n)::value>; };
  const auto with_nodata = [&](auto s) { return nodata ? pick(s, std::true_type{}) : pick(s, std::false_type{}); };
  return scaled ? with_nodata(std::true_type{}) : with_nodata(std::false_type{});
}

// Below this many values per job a frame is not worth splitting.
constexpr std::size_t min_values_per_job = std::size_t{1} << 16;

template <class T>
FrameStats convert_frame_as(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<T> out,
                            std::span<std::uint8_t> mask, int threads) {
  if (bands <= 0) throw ValueError("a slab needs at least one band");
  const std::size_t C = static_cast<std::size_t>(bands);
  if (raw.size() != out.size() || raw.size() != mask.size() * C)
    throw ValueError("frame, slab and mask sizes do not agree");
  if (!rules.scale.empty() && rules.scale.size() != 1 && rules.scale.size() != C)
    throw ValueError("data_scale must hold one value or one per band");
  std::vector<float> scale;
  if (!rules.scale.empty()) scale = rules.scale.size() == C ? rules.scale : std::vector<float>(C, rules.scale[0]);
  Resolved r;
  r.scale = scale.empty() ? nullptr : scale.data();
  if (rules.nodata) r.nodata = *rules.nodata;
  if (rules.valid_range) std::tie(r.lo, r.hi) = *rules.valid_range;
  const auto kernel = pixel_kernel<T>(r.scale != nullptr, rules.nodata.has_value());

  const std::size_t pixels = mask.size();
  const std::size_t max_jobs = std::max<std::size_t>(1, raw.size() / min_values_per_job);
  const int workers = threads <= 0 ? threads::pool_threads() : threads;
  const int jobs = static_cast<int>(std::min<std::size_t>(max_jobs, static_cast<std::size_t>(workers) * 4));
  FrameStats stats;
  if (jobs <= 1 || workers <= 1) {
    const RunCounts c = kernel(raw.data(), out.data(), mask.data(), pixels, C, r);
    stats.above_half_range = c.above;
    stats.out_of_range = c.out_of_range;
    return stats;
  }
  std::vector<RunCounts> parts(static_cast<std::size_t>(jobs));
  const auto slices = threads::even_slices(static_cast<std::int64_t>(pixels), jobs);
  threads::parallel_for(jobs, workers, [&](int job, int) {
    const auto [first, last] = slices[static_cast<std::size_t>(job)];
    const auto p0 = static_cast<std::size_t>(first), n = static_cast<std::size_t>(last - first);
    parts[static_cast<std::size_t>(job)] = kernel(raw.data() + p0 * C, out.data() + p0 * C, mask.data() + p0, n, C, r);
  });
  for (const RunCounts& c : parts) {
    stats.above_half_range += c.above;
    stats.out_of_range += c.out_of_range;
  }
  return stats;
}

}  // namespace

FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<float> out,
                         std::span<std::uint8_t> mask, int threads) {
  return convert_frame_as(raw, bands, rules, out, mask, threads);
}
FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<Half> out,
                         std::span<std::uint8_t> mask, int threads) {
  return convert_frame_as(raw, bands, rules, out, mask, threads);
}

// ---------------------------------------------------------------- metrics

namespace {

struct Acc {
  double sse = 0, sae = 0, max = 0;
  std::int64_t n = 0;
};

bool present(const json::Value* v) { return v != nullptr && !v->is_null(); }

}  // namespace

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
    source = src ? *src : json::Value();
    for (std::size_t b = 0; b < c.ranges.size(); ++b) {
      if (b >= peaks.size()) peaks.resize(b + 1, -std::numeric_limits<double>::infinity());
      peaks[b] = std::max(peaks[b], c.ranges[b].second);
    }
    const json::Array& bands = m.at("bands").as_array();
    if (!have_acc) {
      acc.assign(bands.size(), Acc{});
      have_acc = true;
    }
    for (std::size_t b = 0; b < bands.size() && b < acc.size(); ++b) {
      const json::Object& e = bands[b].as_object();
      const json::Value& top_n = m.at("n_valid");
      const json::Value* own_n = e.find("n_valid");
      const double n_real = (own_n ? *own_n : top_n).as_double();
      const auto count = static_cast<std::int64_t>(std::trunc(n_real));
      const json::Value* rmse_v = e.find("rmse");
      if (count <= 0 || !present(rmse_v)) continue;
      const double rmse = rmse_v->as_double();
      if (!std::isfinite(rmse)) continue;
      Acc& a = acc[b];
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
    const double N = static_cast<double>(std::max<std::int64_t>(1, acc[b].n));
    PooledBand r;
    if (b < band_names.size()) {
      r.band = band_names[b];
    } else {
      char name[32];
      std::snprintf(name, sizeof name, "B%zu", b + 1);
      r.band = name;
    }
    r.rmse = std::pow(acc[b].sse / N, 0.5);
    r.mae = acc[b].sae / N;
    r.max = acc[b].max;
    r.n_valid = acc[b].n;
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
    if (b.psnr) r.set("psnr", *b.psnr);
    bands.emplace_back(std::move(r));
  }
  o.set("bands", std::move(bands));
  return o;
}

std::string metrics_sidecar_text(const PooledMetrics& pooled, const std::optional<PooledMetrics>& pre_residual) {
  json::Value top = pooled_to_json(pooled, true);
  if (pre_residual) top.as_object().set("pre_residual", pooled_to_json(*pre_residual, false));
  return json::dumps(top, json::DumpOptions::indented(2, true));
}

}  // namespace quorlib::tiling
