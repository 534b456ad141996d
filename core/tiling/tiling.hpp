// The arithmetic of tiled encoding: axis splitting, the chunk grid and its
// halo extents, the conversion of one read frame into a slab (nodata, scale,
// valid range, NaN and infinity rules, element type) and the pooling of
// per-chunk quality metrics. A run's set-up rules are in tiling/run.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/half.hpp"
#include "format/mask_section.hpp"
#include "json/json.hpp"
#include "values/observation.hpp"

namespace quorlib::tiling {

using Bounds = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// Consecutive tiles of `tile_size` covering [0, length); a remainder shorter
// than merge_threshold * tile_size (strictly) joins the last tile. No tile for
// length <= 0; the single tile [0, length) when tile_size <= 0 or >= length.
std::vector<Bounds> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold = 0.1);

// A chunk's read extent: its own bounds widened by the halo and clipped to the
// cube. The time halo applies only when there is more than one segment.
struct Extent {
  std::int64_t t0, t1, r0, r1, c0, c1;
  bool operator==(const Extent&) const = default;
};

struct Grid {
  std::vector<Bounds> t, rows, cols;
  std::int64_t T = 0, H = 0, W = 0;
  std::int64_t overlap = 0, t_overlap = 0;

  std::int64_t n_chunks() const noexcept {
    return static_cast<std::int64_t>(t.size() * rows.size() * cols.size());
  }
  Extent extent(std::size_t ti, std::size_t ri, std::size_t ci) const;
  // A chunk's own bounds, without its halo.
  Extent own_extent(std::size_t ti, std::size_t ri, std::size_t ci) const;
  // True when some chunk reads beyond its own bounds (a halo between two
  // tiles along some axis): its training data, and so the counts of the
  // pooled metrics, include halo samples that neighbouring chunks share.
  bool has_halo() const noexcept {
    return (overlap > 0 && (rows.size() > 1 || cols.size() > 1)) || (t_overlap > 0 && t.size() > 1);
  }
};

// The text after "n=<count>" in a printed quality line: " incl. halo samples"
// when the grid has a halo (the counts are then not cube counts), else "".
std::string_view halo_count_note(const Grid& grid) noexcept;

// The grid of a cube: rows and columns by xy_tile_size (<= 0: whole), frames
// by t_tile_size (<= 0 or T == 1: whole). Negative halos are ValueErrors.
Grid make_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size, std::int64_t t_tile_size,
               std::int64_t overlap, std::int64_t t_overlap);

// "[a, b, c]" of integers.
std::string int_list_text(std::span<const std::int64_t> values);
// "[s0, s1, ...]" of the tile lengths.
std::string sizes_text(std::span<const Bounds> bounds);

// ---------------------------------------------------------------- slabs

struct SlabRules {
  std::vector<float> scale;   // empty: none; one value or one per band
  // Raw nodata values as the source declares them (an integer exactly):
  // empty: none; one for every band or one per band (nothing: the band
  // declares none).
  std::vector<std::optional<values::NodataValue>> nodata;
  std::optional<std::pair<float, float>> valid_range;  // physical [lo, hi]; outside becomes a gap (NaN)
  // The raw value of a saturated measurement in every band (values::saturation_value of the stored type).
  std::optional<float> saturated;
  // True for each band the frame's product lacks (values::ObservationRules::absent); empty: none.
  std::vector<bool> absent;
};

// What a tile source declares of its raw nodata values: one value for every
// band, and each band's own (none for a band without one).
struct SourceNodata {
  std::optional<values::NodataValue> nodata;
  std::optional<std::vector<std::optional<values::NodataValue>>> band_nodata;
  // The raw value of a saturated measurement (values::saturation_value of
  // the stored type), where the source hands over stored values.
  std::optional<double> saturated;
  // Each frame's own values per band, one entry per frame read, where the
  // source reads them from each frame's files; empty: the values above hold
  // for every frame.
  std::vector<std::vector<std::optional<values::NodataValue>>> frames{};
  // The bands each frame's product lacks (one flag per band), one entry per
  // frame read, where the source's frames are of products that lack some of
  // its bands; empty: every frame has every band.
  std::vector<std::vector<bool>> absent{};
};

// The raw value a source's slabs take as saturated: its stored type's
// maximum (values::saturation_value) where it hands over stored values, none
// where it scales its own (`scales_its_own`).
std::optional<double> source_saturation(std::string_view dtype, bool scales_its_own);

// The rules frame `frame` (an entry of source.frames, where it has them) of a
// run's slabs is read with: the frame's own nodata values where the source
// reads them per frame, else each band's own where it declares them per
// band, else its one value for every band; the data scale (empty: none), the
// valid range, the saturated value and the bands the frame's product lacks.
// IndexError for a frame source.frames or source.absent does not hold.
SlabRules slab_rules(const SourceNodata& source, std::span<const double> scale,
                     const std::optional<std::pair<double, double>>& valid_range, std::int64_t frame = 0);
// What a run's fingerprint records of the source's nodata values: those the
// rules apply to each of the `bands` bands (null: none), or nothing when
// none is declared. One value for every band and that value per band are
// the same record. An integer is recorded exactly (NodataValue::to_json).
json::Value nodata_record(const SlabRules& rules, std::int64_t bands);
// The same of a source: the one record of every frame where its frames
// apply the same values, else one record per frame.
json::Value nodata_record(const SourceNodata& source, std::int64_t bands);

// The cells of a chunk's slab whose values a run counts: the chunk's own
// cells. The halo's cells are counted by the chunks that own them, so a run
// counts each of the cube's values once.
// Its frames are offsets in the slab.
using CountedCells = format::CountedCells;
// The cells of `own` (a chunk's own bounds) in a slab read over `read`; the
// part of `own` outside `read` counts nothing.
CountedCells own_cells(const Extent& read, const Extent& own);

struct FrameStats {
  std::int64_t above_half_range = 0;  // finite values beyond float16's range (float16 slabs)
  std::int64_t out_of_range = 0;      // values the valid range made gaps
  values::ObservationCounts counts;   // every value under its cause
};

// What the frames of one slab added up to, and the lines its read prints:
// for a float16 slab the count of values clamped to its range and the
// bands it rounds coarsely (values::float16_rounding_line), then the
// observation rule's warning lines (values::warning_lines).
struct SlabReport {
  std::int64_t above_half_range = 0;
  // The bands a float16 slab rounds more coarsely than their range needs
  // (values::bands_float16_rounds_coarsely); of several slabs, the most.
  std::int64_t coarse_bands = 0;
  values::ObservationCounts counts;

  void add(const FrameStats& frame, bool float16_slab) {
    if (float16_slab) above_half_range += frame.above_half_range;
    counts.add(frame.counts);
  }
  void add(const SlabReport& other) {
    above_half_range += other.above_half_range;
    coarse_bands = std::max(coarse_bands, other.coarse_bands);
    counts.add(other.counts);
  }
  // The float16 lines name `remedy`, what keeps float values on the run's entry point.
  std::vector<std::string> lines(const std::optional<std::pair<double, double>>& valid_range,
                                 values::Float16Remedy remedy = values::Float16Remedy::params_override) const;
};

// Converts one frame of pixels x bands raw values into `out` (float or
// Half, same length) and its pixel mask row (1 = nodata) by the observation
// rule (values/observation.hpp): a value equal to its band's nodata value
// (compared in the raw values' type: an integer exactly), not finite, or
// outside the valid range is a gap of its band and stays NaN; a pixel is
// masked when none of its bands is left. Raw values are float32 or of any
// integer type up to 64 bits, those of 64 bits computed in double. Finite
// values beyond the element type's range are clamped to its largest finite
// values. A frame large enough is split into runs of pixels converted on up
// to `threads` threads of the common pool (<= 0: all the process may use),
// which it shares with any other work running then, such as a chunk's
// training. The result does not depend on the split. The stats count the
// pixels `counted` flags (one flag per pixel; empty: every pixel). `masked`
// (one flag per value; empty: none) names the values their file's mask marks
// invalid (TileSource::read_window_mask): gaps counted as nodata values.
FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<float> out,
                         std::span<std::uint8_t> mask, int threads = 1, std::span<const std::uint8_t> counted = {},
                         std::span<const std::uint8_t> masked = {});
FrameStats convert_frame(std::span<const float> raw, std::int64_t bands, const SlabRules& rules, std::span<Half> out,
                         std::span<std::uint8_t> mask, int threads = 1, std::span<const std::uint8_t> counted = {},
                         std::span<const std::uint8_t> masked = {});
// Float64 raw values (bands of several types) are computed in double.
FrameStats convert_frame(std::span<const double> raw, std::int64_t bands, const SlabRules& rules, std::span<float> out,
                         std::span<std::uint8_t> mask, int threads = 1, std::span<const std::uint8_t> counted = {},
                         std::span<const std::uint8_t> masked = {});
FrameStats convert_frame(std::span<const double> raw, std::int64_t bands, const SlabRules& rules, std::span<Half> out,
                         std::span<std::uint8_t> mask, int threads = 1, std::span<const std::uint8_t> counted = {},
                         std::span<const std::uint8_t> masked = {});
template <class Raw, class T>
  requires std::is_integral_v<Raw> && (!std::is_same_v<Raw, bool>)
FrameStats convert_frame(std::span<const Raw> raw, std::int64_t bands, const SlabRules& rules, std::span<T> out,
                         std::span<std::uint8_t> mask, int threads = 1, std::span<const std::uint8_t> counted = {},
                         std::span<const std::uint8_t> masked = {});

// ---------------------------------------------------------------- metrics

// What the pooling reads of one chunk blob: the metrics mapping under the
// pooled key (null when absent) and the chunk's per-band training ranges.
struct ChunkMetrics {
  json::Value metrics;                          // null, or a QualityMetrics object
  std::vector<std::pair<double, double>> ranges;  // [min, max] per band, possibly empty
};

struct PooledBand {
  std::string band;
  double rmse = 0, mae = 0, max = 0;
  std::int64_t n_valid = 0;
  std::optional<double> psnr;
};
struct PooledMetrics {
  json::Value source;  // text or null
  std::vector<PooledBand> bands;
};

// Count-weighted pooling of the chunks' per-band RMSE, MAE and max error. The
// PSNR peak of a band is its largest range maximum over the chunks that carry
// metrics. Nothing when no chunk carries a usable mapping. Malformed used
// mappings raise KeyError.
std::optional<PooledMetrics> pool_metrics(std::span<const ChunkMetrics> chunks,
                                          std::span<const std::string> band_names);

json::Value pooled_to_json(const PooledMetrics& pooled, bool with_unit);
// The "metrics.json" text: indented by 2, ASCII, no trailing newline.
std::string metrics_sidecar_text(const PooledMetrics& pooled, const std::optional<PooledMetrics>& pre_residual);

}  // namespace quorlib::tiling
