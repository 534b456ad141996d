// Training-data preparation of the native encoder: a cube (T, H, W, C) held
// as N = T*H*W pixel rows of C band values becomes the training matrix.
//
//   1. nodata pixels are zeroed; the validity of each pixel is set;
//   2. values optionally go through log1p;
//   3. a non-finite value at a valid pixel is a gap of its band: it stays
//      NaN, and training, the band statistics and the error measures leave
//      it out; a valid pixel without any finite band becomes nodata;
//   4. each band is normalised to [0, 1] by its minimum and maximum over
//      finite values of valid pixels: (v - min) / (max - min + 1e-6), the
//      1e-6 as the values' element type holds it; float16 values are
//      normalised in float and only the result is rounded to float16, so
//      that a band whose range is wider than float16's (+/-40000) keeps its
//      values (a band without a finite value gets the range [0, 1] and is
//      reported as empty);
//   5. optionally, blocks of bh x bw pixels are packed into one row;
//   6. the coordinate cache of pixel (or block) centres and the time table
//      are built.
//
// Steps 1 to 4 work in place on the caller's storage, slice by slice on up to
// `workers` threads; every result is independent of the worker count.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoder/prepared_arrays.hpp"
#include "raster/values.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {

struct CubeDims {
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;

  std::int64_t pixels() const noexcept { return frames * height * width; }
  std::int64_t values() const noexcept { return pixels() * bands; }
};

// The normalised time of each frame, as meta_info's "t_norms" holds them:
// ValueError "t_norms must hold finite numbers" when one is not finite, else
// "t_norms has <n> entries for <frames> frames" when there are fewer.
void check_frame_times(std::span<const double> t_norms, std::int64_t frames);

// The line the in-memory Zarr loader prints before it reads the volume:
// "  Loading full volume into RAM: (T, H, W, C) <type> ~<GB, 1 decimal> GB,
// normalised to [0, 1] by valid_range".
std::string zarr_volume_line(const CubeDims& dims, raster::ValueType type);
// The line of an attached Zarr streaming source:
// "  Streaming source: <T> timesteps, <H> x <W> grid, <C> channel(s)".
std::string streaming_source_line(const CubeDims& dims);

// The padded block grid of a raster: H' = ceil(H / bh) * bh, h = H' / bh
// (likewise for the width). With 1 x 1 blocks the grid is the raster.
struct BlockGrid {
  std::int64_t block_h = 1, block_w = 1;
  std::int64_t padded_h = 0, padded_w = 0;
  std::int64_t grid_h = 0, grid_w = 0;

  bool unit() const noexcept { return block_h == 1 && block_w == 1; }
  std::int64_t cells() const noexcept { return grid_h * grid_w; }
  std::int64_t row_width(std::int64_t bands) const noexcept { return block_h * block_w * bands; }
};

// Throws ValueError "block_size entries must be at least 1" for a block
// size below 1, and a ValueError naming the block size when the padded
// raster's sides overflow.
BlockGrid block_grid(std::int64_t height, std::int64_t width, std::int64_t block_h, std::int64_t block_w);

// Which arrays a preparation allocates for a block layout:
//   in_memory - the training matrix (the whole padded cube, T * H' * W' * C
//               values), its row mask, two pixel masks and the coordinate
//               cache;
//   streaming - one padded frame (H' * W' * C values), which streaming
//               training packs at a time, and the coordinate cache.
enum class PrepBranch { in_memory, streaming };

// Bytes the branch allocates for `dims` laid out on `grid`, with training
// values of `value_bytes` bytes each. Throws ValueError naming the block size
// when a count (the block row bh * bw * C, the padded cube T * H' * W' * C,
// the bytes) overflows.
std::int64_t prep_bytes(const CubeDims& dims, const BlockGrid& grid, std::size_t value_bytes, PrepBranch branch);

// prep_bytes, refused with a ValueError naming the block size, the padded
// shape and the bytes when they exceed `budget`. Padding a raster smaller
// than one block is fine as long as the result fits.
void check_prep_size(const CubeDims& dims, const BlockGrid& grid, std::size_t value_bytes, PrepBranch branch,
                     std::int64_t budget);

// log1p of a valid range's ends in float32, the range of log-space values.
// Throws ValueError when float32(vmin) is -1 or less, where log1p is not
// finite.
std::pair<float, float> log_valid_range(double vmin, double vmax);

// Workers of an in-memory preparation: min(configured, max(1, rows / 1e6)),
// so that every worker gets at least a million rows.
int prep_worker_count(std::int64_t rows, int configured) noexcept;

struct ValuePrepOptions {
  bool use_log = false;
  // Nodata pixels stay valid, as training data of value 0.
  bool force_zero_training = false;
  int workers = 1;
  // Set when the values arrive normalised to [0, 1] by this physical range
  // (vmin, vmax) already, as a Zarr cube read into memory does. The band
  // statistics are skipped and the range, rounded to float32, becomes every
  // band's range; with use_log the values are re-normalised in log space
  // (see LogRenormaliser) and the range is taken through log1p.
  std::optional<std::pair<double, double>> prenormalised_range;
};

struct ValuePrepResult {
  // [minimum, maximum] per band, of the values the normalisation used.
  std::vector<std::array<double, 2>> channel_ranges;
  // Non-finite values (after the optional log1p) at pixels that stay valid:
  // every one is left out of training.
  std::int64_t nonfinite_values = 0;
  // Pixels the nodata flags mark valid without any finite band, made nodata.
  std::int64_t nonfinite_pixels = 0;
  // Bands without a single finite value at a valid pixel, ascending.
  std::vector<std::int64_t> empty_bands;
  // Finite values at pixels the nodata flags mark valid (forced zeros of
  // nodata pixels are none).
  std::int64_t observed_values = 0;
  // nodata_from_nonfinite: the observation rule's counts.
  values::ObservationCounts observation;
};

// The lines a preparation prints after its work: the warning lines of its
// counts (non-finite values, less the `reported_gaps` that the load's own
// lines already counted; empty bands), then each band's range,
// "    Band c: Range [lo, hi]" with 4 decimals, where a band without an
// observed value shows the range it is stored with, [nan, nan], and a line
// "    Band c: no observed value; it decodes as NaN". `suffix` ends each range
// line.
std::vector<std::string> prepared_lines(const ValuePrepResult& result, std::int64_t reported_gaps,
                                        std::string_view suffix = "");

// The warning line of `gap_values` non-finite values at pixels that stay
// valid, left out of training, and of `emptied_pixels` pixels without a
// finite band that became nodata (values::non_finite_line); nothing when
// there are neither.
std::optional<std::string> gap_warning(std::int64_t gap_values, std::int64_t emptied_pixels = 0);
// The warning line naming the empty bands (0-based), or nothing.
std::optional<std::string> empty_band_warning(const ValuePrepResult& result);

// Throws ValueError for options prepare_values refuses (a prenormalised
// range that use_log cannot take), before anything is changed.
void check_value_prep_options(const ValuePrepOptions& options);

// Steps 1 to 4 on `values` (dims.pixels() rows of dims.bands values).
// `nodata` holds one flag per pixel (non-zero = nodata) or is empty (no
// nodata); `valid` receives one flag per pixel (1 = valid). The options and
// every size are checked before a value changes.
ValuePrepResult prepare_values(raster::FloatValues values, const CubeDims& dims, std::span<const std::uint8_t> nodata,
                               std::span<std::uint8_t> valid, const ValuePrepOptions& options);

// Where an in-memory preparation writes the training matrix: `matrix` unset
// when the volume's own storage is the matrix (1 x 1 blocks of the target
// type), else a new matrix of dims.frames * grid.cells() rows of
// grid.row_width(dims.bands) values; `valid` and `pixel_mask` take one flag
// per pixel, `row_mask` one per matrix row (with 1 x 1 blocks it is `valid`).
struct TrainingMatrixOut {
  std::optional<raster::FloatValues> matrix;
  std::span<std::uint8_t> valid, pixel_mask, row_mask;
};

struct TrainingMatrixResult {
  ValuePrepResult values;
  std::vector<std::string> lines;  // prepared_lines, then the block reshape line
};

// The in-memory training matrix of a cube: prepare_values on `volume` (its
// values change in place), then the rows in the matrix's layout (converted
// rows, or packed blocks with the line " -> Native block reshape: HxW ->
// hxw, output=<width>"). A cube without an observed value is refused
// ("no observed value in the cube").
TrainingMatrixResult prepare_training_matrix(raster::FloatValues volume, const CubeDims& dims,
                                             std::span<const std::uint8_t> nodata, const BlockGrid& grid,
                                             const ValuePrepOptions& options, const TrainingMatrixOut& out,
                                             std::int64_t reported_gaps);

// Frames read from a streaming source, (K, H, W, C) float32 in [0, 1], in
// the training layout: re-normalised in log space (LogRenormaliser over
// `log_range`, the source's valid range) when the preparation used log1p,
// then packed into blocks of `grid` with zero padding into `out` (K *
// grid.cells() rows of grid.row_width(C) values; unused, and `pool` the
// result, with 1 x 1 blocks).
void stream_pool_layout(std::span<float> pool, const CubeDims& dims,
                        const std::optional<std::pair<double, double>>& log_range, const BlockGrid& grid,
                        std::span<float> out);

// Values normalised to [0, 1] by (vmin, vmax) re-normalised in log space:
// x = v * float32(vmax - vmin + 1e-6) + float32(vmin) is the physical value,
// and the result is (log1p(x) - log1p(vmin)) / (log1p(vmax) - log1p(vmin) + 1e-6),
// every step in float32.
class LogRenormaliser {
 public:
  LogRenormaliser(double vmin, double vmax) noexcept;
  float operator()(float v) const noexcept;
  // log1p of the float32 range ends: the range the results are relative to.
  float log_min() const noexcept { return log_min_; }
  float log_max() const noexcept { return log_max_; }

 private:
  float span_ = 0, vmin_ = 0, log_min_ = 0, log_max_ = 0, log_span_ = 0;
};

// Packs pixel rows into block rows: row t*(h*w) + by*w + bx of `out` holds
// the block's bh x bw pixels in row-major order, each with its C bands
// (column (i*bw + j)*C + c); cells outside the raster hold 0. row_mask[r]
// is 1 when any pixel of the block is valid. `out` may have another element
// type than `values` (each value is converted once).
void pack_blocks(raster::ConstFloatValues values, const CubeDims& dims, const BlockGrid& grid,
                 std::span<const std::uint8_t> valid, raster::FloatValues out, std::span<std::uint8_t> row_mask,
                 int workers);

// (grid_h * grid_w) rows of (x, y) = ((bx + 0.5) / w, (by + 0.5) / h), in
// float32 arithmetic, row by*w + bx.
void fill_coordinate_cache(std::int64_t grid_h, std::int64_t grid_w, std::span<float> out);

// Normalised times as float32.
std::vector<float> time_table(std::span<const double> t_norms);

// Marks pixels without any finite band as nodata (mask[i] = 1, else 0) and
// sets their values to 0; a pixel with some finite bands stays valid and
// keeps its non-finite values as gaps (NaN). Returns the counts and empty
// bands as prepare_values does (no ranges).
ValuePrepResult nodata_from_nonfinite(raster::FloatValues values, std::int64_t bands, std::span<std::uint8_t> mask,
                                   int workers);

}  // namespace quorlib::encoder
