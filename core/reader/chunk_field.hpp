// One stored chunk, loaded whole from its blob and answering reads in
// physical units.
//
// The blob (format/chunk_blob.hpp) brings the chunk's metadata (model
// configuration, quantization and residual information, per-band training
// range), its weights, its mask and, when the metadata says so, its residual
// track. What the blob does not hold comes from the dataset: the normalised
// time of each of the chunk's frames, whether the data were log-transformed,
// and the chunk's grid (frames x rows x columns, the span the field was
// trained on, halo included).
//
// A value is evaluated as the encoder trained it: the field at the pixel's
// block centre ((bx + 0.5) / gw, (by + 0.5) / gh) with gh = ceil(H / bh),
// gw = ceil(W / bw), at the frame's time; the pixel's slot of the block row is
// (row % bh) * bw + col % bw, and band c of slot s is output column s * C + c.
// The normalised value v' becomes v' * (max - min) + min (float32, per band),
// then expm1 when the data were log-transformed. Masked pixels read NaN when
// the mask is applied; residual corrections are added where asked. The
// residual track stays compressed in the loaded chunk: each read decodes the
// corrections of the frames it returns, and of no other frame.
//
// Every const method may be called from several threads at once; queries on
// one chunk are serialised inside the decoder, which itself runs each query
// on the thread pool. Blobs may be hostile: every section is checked against
// the chunk's grid before anything is allocated for it, and a bad one is a
// ValueError naming the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "json/json.hpp"

namespace quorlib::reader {

// -------------------------------------------------------------- chunk time

// How a chunk's frame dates map to normalised time.
enum class TimeScale {
  // The dataset's range, clamped to [0, 1]: dates::normalize_time.
  clamped,
  // A segment of a longer series: (d - start) / max(end - start, 1 s),
  // unclamped.
  segment,
};

// Both in elapsed time of the labels' calendar (dates::elapsed_microseconds).
std::vector<double> frame_times(std::span<const dates::DateTime> frames, const dates::DateTime& start,
                                const dates::DateTime& end, TimeScale scale,
                                dates::Calendar calendar = dates::Calendar::proleptic_gregorian);

// Date-times in the ISO forms metadata store ("YYYY-MM-DD[THH:MM[:SS[.f]]][Z]");
// ValueError naming `what` for any other text.
dates::DateTime parse_meta_date(std::string_view text, std::string_view what);

// The range a one-chunk dataset's times were normalised over: the chunk's
// training range when it has both ends, else the dataset's global range when
// it has both ends, else the defaults of dates::normalize_time.
struct TimeRange {
  dates::DateTime start = dates::kDefaultGlobalStart;
  dates::DateTime end = dates::kDefaultGlobalEnd;
};
TimeRange choose_time_range(const std::optional<std::string>& train_start, const std::optional<std::string>& train_end,
                            const std::optional<std::string>& global_start,
                            const std::optional<std::string>& global_end);


// What the dataset knows of the chunk, before its frame times are worked
// out from the chunk's own training range (see chunk_context).
struct ChunkSpan {
  std::vector<std::string> timestamps;  // ISO date-times of the chunk's frames
  std::int64_t frames = 0;              // frames of the chunk (timestamps.size() when there are any)
  std::optional<std::string> global_start, global_end;  // the dataset's global range
  bool use_log = false;
  std::int64_t height = 0, width = 0;
  std::int64_t bands = 0;  // 0 takes the model configuration's n_bands
  // clamped: a one-chunk dataset, normalised over choose_time_range(...);
  // segment: a segment of a multi-chunk dataset, normalised over the chunk's
  // own training range (the first and last frame when it has none).
  TimeScale scale = TimeScale::clamped;
  // The calendar of the timestamps (raster::calendar_of the time record's "calendar").
  dates::Calendar calendar = dates::Calendar::proleptic_gregorian;
};

// The frame times of a chunk from its metadata object and the dataset's span,
// and the range they were normalised over. Without timestamps the frames are
// spread evenly over [0, 1]. ValueError naming the entry for a date that does
// not parse or a timestamp count other than `frames`.
struct ChunkTimes {
  std::vector<double> t_norms;
  TimeRange range;
};
ChunkTimes chunk_times(const json::Value& chunk_meta, const ChunkSpan& span);

// What the dataset knows of the chunk.
struct ChunkContext {
  std::vector<double> t_norms;  // the normalised time of each frame of the chunk
  bool use_log = false;
  std::int64_t height = 0;      // rows of the chunk grid
  std::int64_t width = 0;       // columns of the chunk grid
  // Bands of the dataset; 0 takes the model configuration's n_bands.
  std::int64_t bands = 0;
};

// A window of the chunk grid, end-exclusive.
struct Window {
  std::int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
  std::int64_t rows() const noexcept { return y1 - y0; }
  std::int64_t cols() const noexcept { return x1 - x0; }
};

struct ReadOptions {
  bool apply_mask = true;     // NaN where the mask says nodata
  bool add_residuals = true;  // add the stored corrections (when the chunk has them)
};

// The band count of a chunk's model, from the chunk's metadata object alone
// (no weights are read). KeyError, TypeError or ValueError for a metadata
// object that ChunkField would refuse for its model configuration.
std::int64_t chunk_model_bands(const json::Value& chunk_meta);

class ChunkField {
 public:
  // Splits and decodes the blob. ValueError / TypeError / KeyError for a
  // malformed blob or one that does not fit the context.
  ChunkField(std::span<const std::byte> blob, ChunkContext context);
  // The same, with the frame times worked out by chunk_times from the blob's
  // own metadata.
  ChunkField(std::span<const std::byte> blob, const ChunkSpan& span);
  ~ChunkField();
  ChunkField(ChunkField&&) noexcept;
  ChunkField& operator=(ChunkField&&) noexcept;
  ChunkField(const ChunkField&) = delete;
  ChunkField& operator=(const ChunkField&) = delete;

  // Shape: frames x rows x columns x bands.
  std::int64_t frames() const noexcept;
  std::int64_t height() const noexcept;
  std::int64_t width() const noexcept;
  std::int64_t bands() const noexcept;
  std::int64_t block_height() const noexcept;
  std::int64_t block_width() const noexcept;
  bool use_log() const noexcept;
  std::span<const double> t_norms() const noexcept;
  // The range the frame times were normalised over (the defaults of
  // dates::normalize_time when the context gave the times).
  const TimeRange& time_range() const noexcept;

  // The chunk metadata object as stored, and its model configuration.
  const json::Value& chunk_meta() const noexcept;
  const json::Value& model_config() const noexcept;
  // The per-band training range (lows and highs, bands() each).
  std::span<const float> data_min() const noexcept;
  std::span<const float> data_max() const noexcept;

  bool has_mask() const noexcept;
  bool has_residuals() const noexcept;
  bool static_mask() const noexcept;  // one stored mask frame for every frame

  // The flat float32 weights (in the decoder's order) and the width of one
  // network output row (block pixels x bands).
  std::span<const float> weights() const noexcept;
  std::int64_t output_dim() const noexcept;

  // Raw network: coords holds rows of (x, y, t); out receives rows x
  // output_dim() normalised values.
  void forward(std::span<const float> coords, std::span<float> out) const;

  // The number of values read_window yields for these frames, window and
  // bands, after the checks read_window makes (IndexError for a frame, band
  // or window outside the chunk) and with checked arithmetic: callers size
  // their output by it.
  std::size_t window_values(std::span<const std::int64_t> frame_list, const Window& window,
                            std::span<const std::int64_t> band_list) const;

  // Values of the window at the given frames, for the given bands (indices
  // into 0..bands()-1, any order, repeats allowed): out is (frames, rows,
  // cols, bands) in C order. IndexError for a frame, band or window outside
  // the chunk; ValueError for an out span of another size.
  void read_window(std::span<const std::int64_t> frame_list, const Window& window,
                   std::span<const std::int64_t> band_list, const ReadOptions& options, std::span<float> out) const;

  // Where read_window_into puts a window's values: value (i, r, c, j) (the
  // i-th listed frame, row r and column c of the window, the j-th listed
  // band) goes to out[frame_offsets[i] + r * row_stride + c * bands + j],
  // bands being the length of the band list. The places of different values
  // must differ.
  struct WindowTarget {
    std::span<float> out;
    std::span<const std::size_t> frame_offsets;  // one per listed frame
    std::size_t row_stride = 0;                  // at least cols x bands
  };
  // read_window into a part of a larger array, such as the caller's output
  // of a window that spans several chunks, without a buffer of its own.
  // ValueError for a target that does not hold the window.
  void read_window_into(std::span<const std::int64_t> frame_list, const Window& window,
                        std::span<const std::int64_t> band_list, const ReadOptions& options,
                        const WindowTarget& target) const;

  // Values at scattered pixels: point k is (frame_list[k], rows[k], cols[k]);
  // out is (k, bands). The three lists have the same length.
  void read_points(std::span<const std::int64_t> frame_list, std::span<const std::int64_t> rows,
                   std::span<const std::int64_t> cols, std::span<const std::int64_t> band_list,
                   const ReadOptions& options, std::span<float> out) const;

  // Every frame of one pixel, all bands: (frames(), bands()).
  std::vector<float> pixel_series(std::int64_t row, std::int64_t col, const ReadOptions& options) const;

  // Nodata flags (1 = nodata) of the window at one frame, rows x cols; all 0
  // without a mask.
  std::vector<std::uint8_t> mask_window(std::int64_t frame, const Window& window) const;
  // Nodata flags of the listed rows x columns at one frame.
  std::vector<std::uint8_t> mask_points(std::int64_t frame, std::span<const std::int64_t> rows,
                                        std::span<const std::int64_t> cols) const;
  // One flag per frame for one pixel.
  std::vector<std::uint8_t> pixel_mask_series(std::int64_t row, std::int64_t col) const;
  // The mask as stored: (mask_frames(), rows, cols) flags, one frame for a
  // mask that holds for every frame; none without a mask.
  std::int64_t mask_frames() const noexcept;
  std::vector<std::uint8_t> mask_volume() const;

  // The corrections of one frame in physical units, (height, width, bands),
  // zero where nothing is stored (all zero without residuals).
  std::vector<float> residual_frame(std::int64_t frame) const;

  // Bytes the loaded chunk holds (weights, mask, residual section, decoder).
  std::size_t resident_bytes() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorlib::reader
