// A multi-chunk dataset read back: the container's chunk grid, its chunks
// loaded on demand through a (possibly shared) cache of chunk fields, and
// reads of windows, pixels and sampled points blended across the chunks'
// overlaps.
//
// Each chunk answers in its own trained span (its core box widened by the
// halo): a global frame f, row r, column c is the chunk's local frame
// f - et.lo, row r - ey.lo, column c - ex.lo. Where trained spans overlap,
// the chunks' answers are blended with feather_1d weights along time, rows
// and columns; a pixel that one chunk covers gets exactly its value.
//
// Chunk times: a container of one chunk over the whole cube normalises the
// frame dates over its training range (else the dataset's global range),
// clamped; a chunk of a tiled container over its own segment, unclamped,
// from its training range or else its first and last frame dates.
//
// Every method may be called from several threads; reads take no lock of
// the dataset beyond the cache's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dataset/grid.hpp"
#include "dataset/load_cache.hpp"
#include "reader/chunk_field.hpp"

namespace quorlib::zip {
class ZipReader;
}

namespace quorlib::dataset {

using FieldCache = LoadCache<reader::ChunkField>;
using FieldPtr = FieldCache::Ptr;

// A cache of chunk fields sized by their resident bytes.
std::shared_ptr<FieldCache> make_field_cache(CacheLimits limits);

struct TimeAxis {
  std::vector<std::string> values;  // ISO date-times, one per frame (may be empty)
  std::optional<std::string> global_start;
  std::optional<std::string> global_end;
  dates::Calendar calendar = dates::Calendar::proleptic_gregorian;  // of the values
};

struct DatasetSpec {
  GridInput grid;
  std::int64_t bands = 0;
  bool use_log = false;
  TimeAxis time;
};

class Dataset {
 public:
  // Reads through `archive` (every chunk comes from that one open file) and
  // checks the grid against it. `source` is the cache key of this container
  // (its normalised path).
  Dataset(std::unique_ptr<zip::ZipReader> archive, DatasetSpec spec, std::string source,
          std::shared_ptr<FieldCache> cache);
  // Opens the archive at `path`.
  Dataset(const std::string& path, DatasetSpec spec, std::string source, std::shared_ptr<FieldCache> cache);
  ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const ChunkGrid& grid() const noexcept { return grid_; }
  std::int64_t bands() const noexcept { return bands_; }
  const TimeAxis& time_axis() const noexcept { return time_; }
  const std::string& source() const noexcept { return source_; }
  FieldCache& cache() const noexcept { return *cache_; }

  // The chunk's field, loaded (or found) through the cache.
  FieldPtr field(std::size_t chunk) const;
  // The chunk's field when resident, else null.
  FieldPtr resident(std::size_t chunk) const;
  CacheKey key(std::size_t chunk) const;

  // The window (col_off, row_off, width, height) as row and column spans,
  // with checked arithmetic: IndexError for a window that leaves the image
  // (its end beyond 64 bits included) or has a negative size.
  std::pair<Span, Span> pixel_window(std::int64_t col_off, std::int64_t row_off, std::int64_t width,
                                     std::int64_t height) const;
  // The number of values read_window yields for `frames` frames of the
  // window and `bands` bands, checked before anything is sized by it: the
  // window against the cube (IndexError), the count with checked arithmetic
  // and what the read holds in memory (its output, the chunks' answers and,
  // across halos, the blend's sums) against the memory budget (ValueError).
  std::size_t window_values(std::size_t frames, Span y, Span x, std::size_t bands) const;
  // The same for read_pixels: `points` pixels at `frames` frames.
  std::size_t point_values(std::size_t points, std::size_t frames, std::size_t bands) const;
  // The same for sample.
  std::size_t sample_values(std::size_t points, std::size_t frames, std::size_t bands, bool bilinear) const;

  // (frames, rows, cols, bands) of the window [y0, y1) x [x0, x1) at the
  // listed frames, for the listed bands. IndexError for a frame, band or
  // window outside the cube.
  void read_window(std::span<const std::int64_t> frames, Span y, Span x, std::span<const std::int64_t> band_list,
                   const reader::ReadOptions& options, std::span<float> out) const;
  // (points, frames, bands): pixel (rows[k], cols[k]) at every listed frame.
  void read_pixels(std::span<const std::int64_t> frames, std::span<const std::int64_t> rows,
                   std::span<const std::int64_t> cols, std::span<const std::int64_t> band_list,
                   const reader::ReadOptions& options, std::span<float> out) const;
  // (points, frames, bands) at fractional pixel positions (row, col) in
  // pixel units, pixel (r, c) spanning [r, r + 1) x [c, c + 1). Nearest
  // pixel, or bilinear between the four nearest pixel centres (over those
  // that are valid). Points outside the cube are NaN.
  void sample(std::span<const std::int64_t> frames, std::span<const double> rows, std::span<const double> cols,
              std::span<const std::int64_t> band_list, bool bilinear, const reader::ReadOptions& options,
              std::span<float> out) const;

  // Chunks whose trained span meets the box, in manifest order.
  std::vector<std::size_t> touching(Span t, Span y, Span x) const { return grid_.touching(t, y, x); }
  // Loads the listed chunks; returns how many.
  std::size_t prefetch(std::span<const std::size_t> chunks) const;

  // Releases the archive. Later loads fail with RuntimeError; fields already
  // loaded stay in the cache (a shared cache keeps them for other readers).
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

 private:
  void check_first_chunk_bands() const;
  std::string image_text() const;
  std::size_t read_values(std::size_t pixels, std::size_t bands, std::string_view what) const;
  FieldPtr load(std::size_t chunk) const;
  void check_frames(std::span<const std::int64_t> frames) const;
  void check_bands(std::span<const std::int64_t> bands) const;

  std::unique_ptr<zip::ZipReader> zip_;
  ChunkGrid grid_;
  std::int64_t bands_ = 0;
  bool use_log_ = false;
  TimeAxis time_;
  bool one_chunk_ = false;
  std::string source_;
  std::shared_ptr<FieldCache> cache_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorlib::dataset
