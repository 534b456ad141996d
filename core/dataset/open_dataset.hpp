// A dataset opened for reading, as a workflow object: the decoding mode and
// whether this build can decode in it, the open container (one file handle,
// through Dataset), the chunk field cache (its own or a shared pool) and the
// plans of the reads a caller asks for: frames over a window, one pixel's
// series, world-point queries (at frames or between them), the chunks a
// prefetch loads and the window a bbox or a point selects.
//
// Callers give requests as plain values: an index selection (every index,
// one index or a list; negative indices count from the end), pixel numbers
// as given (truncated toward zero), world coordinates placed through the
// dataset's affine transform. Each read is sized (and refused when it does
// not fit the memory budget) before its output exists: plan, make the
// output, then read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/grid_transform.hpp"
#include "dataset/dataset.hpp"
#include "dataset/time_query.hpp"
#include "json/json.hpp"

namespace quorlib::dataset {

using Index = std::vector<std::int64_t>;

// ------------------------------------------------------------ selections

// An index argument: every index, or the listed ones (`scalar`: one index
// was given, and the answer drops its axis).
struct IndexRequest {
  bool all = true;
  bool scalar = false;
  Index values;

  static IndexRequest every() { return {}; }
  static IndexRequest listed(Index values, bool scalar) { return {false, scalar, std::move(values)}; }
};

// The indices of a request over `count` positions, negative ones counted
// from the end; IndexError ("<what> <i> out of range for <count>").
Index resolve_indices(const IndexRequest& request, std::int64_t count, std::string_view what);

// A pixel number as given, truncated toward zero and held to the 64-bit
// range; ValueError for nan ("<what> must be numbers, not nan").
std::int64_t pixel_int(double v, std::string_view what);

// The reason this build cannot decode in `mode` (empty when it can);
// ValueError for a mode that does not exist.
std::string missing_decoder(std::string_view mode);

// ---------------------------------------------------------- world places

// World points given as an array of `shape` holding `values` in C order:
// (k, 2) x, y pairs. With `one_point`, one (x, y) pair (shape (2,)) is taken
// too and *one_point tells which form came; without it, any array of k
// pairs' worth of values whose first axis counts the points (or a single
// axis: one point). ValueError `refusal` otherwise.
std::vector<double> world_points(std::span<const double> values, std::span<const std::int64_t> shape, bool* one_point,
                                 std::string_view refusal);

// A chunk's span on one axis from the two numbers its manifest entry gives:
// none unless both are finite integers of magnitude at most 9e15.
std::optional<Span> integer_span(std::span<const double> bounds);

// x = c + a * col + b * row, y = f + d * col + e * row.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
};

struct PixelPlaces {
  std::vector<double> rows, cols;  // fractional
};

// World (x, y) to fractional (row, col) through the inverse of `t`;
// ValueError without a transform or for one that is not invertible.
PixelPlaces world_to_pixel(const std::optional<Affine>& t, std::span<const double> xs, std::span<const double> ys);

// The box of pixel positions (col0, row0, col1, row1) that a world bbox
// (west, south, east, north) covers: the box around its four corners'
// places (pixel_box), so a rotated grid's window holds every pixel whose
// place lies in the bbox. ValueError as world_to_pixel.
PlaneBox world_box_to_pixels(const std::optional<Affine>& t, const std::array<double, 4>& bbox);

// The window (col_off, row_off, width, height) of a width x height image
// that a world bbox (west, south, east, north) covers: world_box_to_pixels
// widened to whole pixels. A bbox within the raster's bounds (the box around
// its four corners) that meets the image keeps the part of the window inside
// it; any other keeps its whole window (which a read refuses as outside the
// image); -1 for a size beyond 64 bits.
std::array<std::int64_t, 4> bbox_window(const std::optional<Affine>& t, const std::array<double, 4>& bbox,
                                        std::int64_t width, std::int64_t height);

// The frame whose normalised time over `frames` frames is nearest `t_norm`
// (clamped to [0, 1]).
std::int64_t nearest_frame(double t_norm, std::int64_t frames);

// The chunks (in manifest order) whose trained span holds one of the points
// (fractional pixel places; not finite ones are skipped) and, unless
// `frames` is empty, one of the frames.
std::vector<std::size_t> chunks_at(const ChunkGrid& g, const PixelPlaces& places, std::span<const std::int64_t> frames);

// The chunks whose trained span meets the box of pixel positions `pixels`
// (col0, row0, col1, row1; widened to whole pixels, held to the image; none
// for a NaN box) and, unless `frames` is empty, holds one of the frames.
std::vector<std::size_t> chunks_in_box(const ChunkGrid& g, const PlaneBox& pixels, std::span<const std::int64_t> frames);

// --------------------------------------------------------- chunk readers

// A chunk's own read: frames and bands of its trained span, and a window
// (y0, y1, x0, x1) as given (none: the whole span), sized before the read.
struct ChunkWindow {
  Index frames, bands;
  reader::Window window;
};
ChunkWindow plan_chunk_window(const reader::ChunkField& f, const IndexRequest& frames,
                              const std::optional<std::array<double, 4>>& window, const IndexRequest& bands);

// A local frame of the chunk; IndexError outside its frames.
std::int64_t local_frame(const reader::ChunkField& f, std::int64_t frame);

// What a chunk reader tells of its span: its frames' normalised times,
// shape (frames, rows, cols, bands), trained data range per band, log
// scale, normalisation mode (3 unless the chunk names one) and local
// parameters, date range, id and extent (pairs [lo, hi) of time, rows and
// columns), and the transform of its span: the dataset's `transform` with
// its origin moved to the span's first column and row (a, b, c, d, e, f;
// null without one).
json::Object describe_chunk(const reader::ChunkField& f, const ChunkExtent& e,
                            const std::optional<Affine>& transform = std::nullopt);

// ------------------------------------------------------------------ plans

struct WindowPlan {
  Index frames, bands;
  Span y, x;
  bool one_frame = false;
};

struct SeriesPlan {
  Index frames, bands, rows, cols;
};

struct QueryPlan {
  PixelPlaces places;
  Index bands, frames;               // frames: a query at frames
  std::vector<TimeEntry> entries;    // a query in time
  bool in_time = false, one_time = false, one_point = false;
  std::size_t times() const { return in_time ? entries.size() : frames.size(); }
};

// What a query asks for in time: an index selection, or (interpolating)
// every frame (`all`) or the entries (`scalar`: one entry was given).
struct TimeRequest {
  bool interpolate = false;
  IndexRequest indices;
  bool all = true, scalar = false;
  std::vector<TimeEntry> entries;
};

struct PrefetchRequest {
  std::optional<std::vector<double>> points;  // world x, y pairs
  std::optional<std::array<double, 4>> bbox;  // west, south, east, north
  std::optional<TimeRequest> time;            // none: every frame
};

// One frame of an extract: its time by index or normalised time (none:
// frame 0), and its window, bbox, pixel (row, col) or point (lat, lng) in
// degrees of WGS 84, transformed to the dataset's CRS (a dataset without a
// CRS takes it as world (y, x)); none: the whole image.
struct ExtractRequest {
  std::optional<IndexRequest> t_idx;
  std::optional<double> t_norm;
  std::optional<std::array<double, 4>> window, bbox;
  std::optional<std::array<double, 2>> rowcol, latlng;
};

class OpenDataset {
 public:
  struct Options {
    std::string mode = "native_cpu";
    std::size_t max_cached_readers = 32;
    std::shared_ptr<FieldCache> pool;  // a shared cache, or null for the dataset's own
    std::optional<Affine> transform;
    std::optional<std::string> crs;  // the definition of the transform's world coordinates
  };

  // The mode is checked first (missing_decoder); then the dataset is read
  // through `archive`.
  OpenDataset(std::unique_ptr<zip::ZipReader> archive, DatasetSpec spec, std::string source, Options options);

  const std::string& mode() const noexcept { return mode_; }
  const std::string& source() const noexcept { return source_; }
  bool closed() const noexcept { return closed_.load(); }
  bool own_cache() const noexcept { return own_cache_; }
  FieldCache& cache() const noexcept { return *cache_; }
  const std::optional<Affine>& transform() const noexcept { return transform_; }
  const std::optional<std::string>& crs() const noexcept { return crs_; }

  // RuntimeError "dataset is closed".
  const Dataset& core() const;
  // The same, and RuntimeError when this build cannot decode in the mode.
  const Dataset& decoding() const;
  // The open dataset, shared with the chunk readers made from it.
  std::shared_ptr<const Dataset> shared() const { return core_; }

  // The chunk of a manifest id; KeyError when the manifest has none.
  std::size_t chunk_of(const ChunkId& id) const;
  FieldPtr field(std::size_t chunk) const { return decoding().field(chunk); }
  // The resident chunk readers: ids from the least to the most recently used.
  std::vector<ChunkId> resident_ids() const;
  // A resident chunk's field (removed from the cache when `remove`), or null.
  FieldPtr resident(std::size_t chunk, bool remove) const;
  // Resident entries and their bytes.
  std::pair<std::size_t, std::size_t> usage() const { return cache_->usage(source_); }
  // New reader limit (1 to 256); released models, none on a shared pool.
  std::size_t set_max_cached_readers(std::int64_t n);

  // `window` (col_off, row_off, width, height) as given; none: the image.
  WindowPlan plan_read(const IndexRequest& time, std::string_view time_name, const IndexRequest& bands,
                       const std::optional<std::array<double, 4>>& window) const;
  void read(const WindowPlan& plan, const reader::ReadOptions& options, std::span<float> out) const;

  SeriesPlan plan_series(std::array<double, 2> rowcol, const IndexRequest& bands) const;
  void read(const SeriesPlan& plan, const reader::ReadOptions& options, std::span<float> out) const;

  // `points`: world x, y pairs (`one_point`: one pair without its axis).
  QueryPlan plan_query(std::span<const double> points, bool one_point, const TimeRequest& time,
                       const IndexRequest& bands) const;
  void read(const QueryPlan& plan, std::span<float> out) const;

  // The frame read of an extract (its time named "t_idx").
  WindowPlan plan_extract(const ExtractRequest& request, const IndexRequest& bands) const;

  // Loads the chunks a query of the points or the bbox needs at the times;
  // returns how many.
  std::size_t prefetch(const PrefetchRequest& request) const;

  // Releases the container and, unless they live in a shared pool, the models.
  void close() noexcept;

 private:
  Index query_frames(const TimeRequest& time) const;

  std::string mode_, decoder_missing_, source_;
  bool own_cache_ = true;
  std::shared_ptr<FieldCache> cache_;
  std::optional<Affine> transform_;
  std::optional<std::string> crs_;
  std::shared_ptr<Dataset> core_;
  std::atomic<bool> closed_{false};  // read by reads running beside a close
};

}  // namespace quorlib::dataset
