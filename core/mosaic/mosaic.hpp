// A multi-chunk image read as one picture: the arithmetic of rendering a
// decimated window chunk by chunk, of composing masks and residual frames
// across chunks, and of each chunk's local time.
//
// Positions: every chunk answers in its own trained span (its core box
// widened by the halo, clipped at the image's edges), local index 0 being
// the span's first row, column or frame. Global positions are converted with
// the span's low ends. All buffers are contiguous, C order.
//
// Bounds come from outside (a manifest, a chunk's metadata, a chunk
// reader's answer): every one is checked against the buffers it addresses
// before anything is written, and a bad one is a ValueError naming `who`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dates.hpp"
#include "dataset/grid.hpp"

namespace quorlib::mosaic {

using dataset::Span;

// ------------------------------------------------------------ selection

// The core span widened by `halo` on each side, clipped to [0, extent).
Span extended_span(Span core, std::int64_t halo, std::int64_t extent) noexcept;

// The positions of a request vector that fall inside a span, ascending, and
// their local indices (request value minus `origin`).
struct Selection {
  std::vector<std::size_t> at;
  std::vector<std::int64_t> local;
  std::size_t size() const noexcept { return at.size(); }
  bool empty() const noexcept { return at.empty(); }
};
Selection select(std::span<const std::int64_t> request, Span span, std::int64_t origin);

// Feathering weights (dataset::feather_1d) of the selected global positions.
std::vector<float> feather(std::span<const std::int64_t> request, const Selection& sel, Span core, Span ext);

// Calls fn(first, last) over blocks of rows of a rows x cols grid, on the
// core's thread pool when the grid is large (each row in one block only).
void for_row_blocks(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn);

// ------------------------------------------------------- chunk decoding

// A chunk's pixel grid and its block packing.
struct BlockGrid {
  std::int64_t height = 1, width = 1;    // the chunk's trained span
  std::int64_t block_h = 1, block_w = 1;
  // ValueError naming `who` for a size below 1 or a grid beyond 2^31 cells.
  static BlockGrid checked(std::int64_t height, std::int64_t width, std::int64_t block_h, std::int64_t block_w,
                           std::string_view who);
  std::int64_t grid_rows() const noexcept { return (height + block_h - 1) / block_h; }
  std::int64_t grid_cols() const noexcept { return (width + block_w - 1) / block_w; }
  std::int64_t slots() const noexcept { return block_h * block_w; }
  bool packed() const noexcept { return block_h != 1 || block_w != 1; }
};

// Model inputs in the pixel-grid system for every (rows[i], cols[j]),
// row-major: x = clip((block col + 0.5) / grid cols, 0, 1), y likewise, then
// t. out holds 3 floats per point. ValueError for a negative index.
void pixel_grid_coords(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols, const BlockGrid& grid,
                       float t, std::span<float> out);

// Coordinate systems of the tensor-library networks.
enum class CoordSystem : int { global_xyz = 0, local_xyz = 1, local_planar = 2, pixel_grid = 3 };

struct GeoParams {
  std::optional<std::array<double, 6>> transform;  // a, b, c, d, e, f of the chunk grid
  std::optional<std::array<double, 4>> planar;     // lon_min, lon_span, lat_min, lat_span
  std::optional<std::array<double, 6>> xyz;        // x_min, x_span, y_min, y_span, z_min, z_span
};

// The parameter records of a chunk's metadata and their fields in order.
// A chunk reads the planar record for the local_planar system when it has a
// transform, the xyz record for the local_xyz system, and neither otherwise.
inline constexpr std::array<const char*, 4> kPlanarParamKeys = {"lon_min", "lon_span", "lat_min", "lat_span"};
inline constexpr std::array<const char*, 6> kXyzParamKeys = {"x_min", "x_span", "y_min", "y_span", "z_min", "z_span"};
struct GeoRecords {
  bool planar = false, xyz = false;
};
GeoRecords geo_records(std::int64_t system, bool has_transform) noexcept;

// The tensor network runs its inputs in batches of at most this many rows:
// the ranges [lo, hi) of n rows, none for n = 0.
inline constexpr std::int64_t kTensorBatchRows = std::int64_t{1} << 21;
std::vector<Span> input_batches(std::int64_t n, std::int64_t batch = kTensorBatchRows);

// Network inputs of the tensor-library path for every (rows[i], cols[j]),
// row-major: field::encoder_spatial_dims(system) spatial values (2 for the
// planar and pixel systems, 3 otherwise), then t. With block
// packing, pixel-grid chunks use block centres and every other system maps
// the block indices through spatial inputs. RuntimeError when the transform
// or the planar parameters the system needs are absent.
std::vector<float> tensor_inputs(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                 const BlockGrid& grid, bool norm_mode_is_pixel, std::int64_t system,
                                 const GeoParams& geo, float t);

// A "data_range" as stored: one [min, max] pair per band, one pair for all
// bands, or nothing.
struct DataRange {
  bool pairs = false;                     // entries were pairs
  std::vector<std::vector<double>> pair;  // when pairs
  std::vector<double> numbers;            // otherwise
};

// Normalised value v to physical: v * (max - min) + min per band (float32),
// then expm1 when the data were log-transformed.
struct ValueMap {
  std::vector<float> lo, hi;  // empty: values pass unchanged
  bool use_log = false;
};
// B pairs apply band by band; a single pair (as a pair or as two numbers)
// to every band; nothing leaves values unchanged. Any other count is a
// ValueError naming `who`.
ValueMap value_map(const DataRange& range, std::int64_t bands, bool use_log, std::string_view who);

// raw: rows.size() * cols.size() network output rows of out_dim values
// (bands values per block slot). out: the same points x bands, physical.
// ValueError naming `who` when out_dim is not slots * bands or a size differs.
void unpack_values(std::span<const float> raw, std::int64_t out_dim, std::span<const std::int64_t> rows,
                   std::span<const std::int64_t> cols, const BlockGrid& grid, std::int64_t bands,
                   const ValueMap& map, std::span<float> out, std::string_view who);

// ------------------------------------------------- masks and residuals

// NaN in every band of the points whose flag is nonzero.
void apply_mask(std::span<const std::uint8_t> flags, std::size_t bands, std::span<float> values);

// A chunk's residual frame: height x width x bands, bands 1 meaning one
// value for every band.
struct FrameView {
  std::span<const float> data;
  std::int64_t height = 0, width = 0, bands = 0;
};
// Adds frame[rows[i], cols[j]] to the (rows x cols x bands) values.
void add_residual(const FrameView& frame, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                  std::size_t bands, std::span<float> values, std::string_view who);

// ------------------------------------------------------- compositing

// The rendered window: rows x cols x bands, NaN where no chunk answers.
// Without blending a later chunk overwrites an earlier one; with blending
// the answers are averaged with their feathering weights band by band, a
// value that is not finite counting for nothing in its band.
class Compositor {
 public:
  Compositor(std::span<float> out, std::size_t rows, std::size_t cols, std::size_t bands, bool blend);
  void paste(const Selection& r, const Selection& c, std::span<const float> values);
  void accumulate(const Selection& r, const Selection& c, std::span<const float> wy, std::span<const float> wx,
                  std::span<const float> values);
  void finish();

 private:
  std::span<float> out_;
  std::size_t cols_, bands_;
  std::vector<float> acc_, wsum_;  // per value
};

// A chunk's core box in the global image.
struct Box {
  Span y, x;
};

// Writes `value` over the box of an H x W mask.
void fill_mask(std::span<std::uint8_t> out, std::int64_t height, std::int64_t width, const Box& box,
               std::uint8_t value, std::string_view who);
// Copies the box out of a chunk answer (ah x aw) laid over the chunk grid
// whose first row and column are (oy, ox) in the image.
void place_mask(std::span<std::uint8_t> out, std::int64_t height, std::int64_t width, const Box& box,
                std::int64_t oy, std::int64_t ox, std::span<const std::uint8_t> answer, std::int64_t ah,
                std::int64_t aw, std::string_view who);
// The same for an H x W x C residual frame; an answer with one band is
// written to every band.
void place_residual(std::span<float> out, std::int64_t height, std::int64_t width, std::int64_t bands,
                    const Box& box, std::int64_t oy, std::int64_t ox, const FrameView& answer, std::string_view who);
// out (R x C): out[r.at[a], c.at[b]] = answer[r.local[a], c.local[b]].
void sample_mask(std::span<std::uint8_t> out, std::size_t rows, std::size_t cols, const Selection& r,
                 const Selection& c, std::span<const std::uint8_t> answer, std::int64_t ah, std::int64_t aw,
                 std::string_view who);
// out (R x C): out[r.at[a], c.at[b]] = value.
void mark(std::span<std::uint8_t> out, std::size_t rows, std::size_t cols, const Selection& r, const Selection& c,
          std::uint8_t value);
// Frames [t.lo, t.hi) of out receive series[offset + i] while the series lasts.
void place_series(std::span<std::uint8_t> out, Span t, std::int64_t offset, std::span<const std::uint8_t> series,
                  std::string_view who);

// ---------------------------------------------------------------- time

// A date-time read from metadata: the fields as written and, when the text
// carries one, the UTC offset.
struct Instant {
  dates::DateTime fields;
  std::optional<std::int64_t> offset_us;
  bool aware() const noexcept { return offset_us.has_value(); }
  // Microseconds since 0001-01-01 UTC (a naive value is taken as UTC).
  std::int64_t utc_us() const noexcept;
  // The form Python prints a datetime in ("2024-01-01 10:30:00+00:00").
  std::string text() const;
};
// Every "Z" becomes "+00:00", the first blank becomes "T" when there is no
// "T"; then "YYYY-MM-DD[THH:MM[:SS[.f]]][+HH:MM|-HH:MM]". ValueError otherwise.
Instant parse_instant(std::string_view text);

// Normalised times of the dataset's frames over [start, end], clamped, as
// dates::normalize_time computes them (in elapsed time of the dates'
// calendar); `warnings` receives the line for each clamped date. TypeError
// when the dates differ in carrying an offset.
std::vector<double> dataset_time_norms(std::span<const std::string> stamps, std::string_view start,
                                       std::string_view end, std::vector<std::string>& warnings,
                                       dates::Calendar calendar = dates::Calendar::proleptic_gregorian);
// The same for the composite reader's metadata: none without frames or
// without both bounds (nothing or an empty text), and none with the line
// "Warning: normalised times left empty: <reason>" when the dates cannot be
// read or compared.
std::vector<double> composite_time_norms(std::span<const std::string> stamps, const std::optional<std::string>& start,
                                         const std::optional<std::string>& end, std::vector<std::string>& warnings,
                                         dates::Calendar calendar = dates::Calendar::proleptic_gregorian);
// The composite reader's date range and frame times: the dataset's own
// bounds where it gives them (nothing or an empty text counts as none), else
// its first and last frame's date; the times over that range as above.
struct CompositeTimes {
  std::optional<std::string> start, end;
  std::vector<double> t_norms;
};
CompositeTimes composite_times(std::span<const std::string> stamps, const std::optional<std::string>& start,
                               const std::optional<std::string>& end, std::vector<std::string>& warnings,
                               dates::Calendar calendar = dates::Calendar::proleptic_gregorian);

// The frames a chunk was trained on, for its manifest time bounds [t0, t1)
// (its core): the core widened by t_overlap on each side, clipped to the
// cube's `frames` but never narrower than the core. Its local frame 0 is
// global frame `first`: max(0, t0 - t_overlap) for bounds inside the cube.
struct ChunkFrames {
  std::int64_t first = 0, count = 0;
};
ChunkFrames chunk_frames(Span core, std::int64_t t_overlap, std::int64_t frames) noexcept;

// A chunk's time input for its local frame: its stored time when it has one,
// else local / max(1, frames - 1).
double chunk_time_of_frame(std::int64_t local, std::span<const double> t_norms, std::int64_t frames) noexcept;
// A chunk's time input for a dataset-wide normalised time: the instant
// g0 + t_norm * (g1 - g0) over the chunk's range [c0, c1]. Spans of 0 s
// count as 1 s for the dataset; a chunk whose range is empty gives 0.
double chunk_time_of_norm(double t_norm, const Instant& g0, const Instant& g1, const Instant& c0, const Instant& c1);

// ------------------------------------------------- the mosaic as one reader

// The pixel (row, col) nearest a map position under a north-up transform
// (col = (lon - c) / a, row = (lat - f) / e), rounded half to even.
// ValueError "cannot convert a non-finite position to a pixel" when either is
// not finite.
std::pair<double, double> pixel_of_position(double a, double c, double e, double f, double lon, double lat);

// What a window or frame answer keeps of its bands for a band index: one
// band when the index is not negative and there are several, else all; a
// whole frame of a single band drops its band axis.
enum class BandPick { all, one, squeeze };
BandPick band_pick(bool index_given, std::int64_t bands, bool whole_frame) noexcept;

// The device a decode mode names to the viewer: "gpu" for native_wgpu and
// native_cuda, "cuda" for tcnn_cuda, "cpu" for any other mode.
std::string_view viewer_device(std::string_view mode) noexcept;

// What a chunk's flags say, and what the mosaic's say: residuals or a mask
// when any chunk has them; a static mask when there is a mask and every chunk
// with one has a static one.
struct ChunkFlags {
  bool has_residuals = false, has_mask = false, mask_is_static = true;
};
ChunkFlags mosaic_flags(std::span<const ChunkFlags> chunks) noexcept;

}  // namespace quorlib::mosaic
