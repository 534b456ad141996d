// The multi-chunk image as one picture: which chunks a request touches, what
// each is asked for, how the answers are checked and composed, which steps
// may fail with a warning, and when a chunk's reader is given back.
//
// The chunks themselves (their readers, models and stored masks) are the
// caller's: the Mosaic reaches them only through its Hooks, one call per
// question, so every place where the caller's code runs is listed there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mosaic/mosaic.hpp"

namespace quorlib::mosaic {

// ValueError "<what> is too large: its size overflows" when the element count
// of `shape` times `item` bytes overflows, else the core's memory budget check.
void require_buffer(std::initializer_list<std::int64_t> shape, std::int64_t item, std::string_view what);

// One manifest entry: its core box and its time bounds (the whole cube when
// the manifest gives none). `label` names it in warnings ("[0, 1, 0]"),
// `who` in errors ("chunk [0, 1, 0]").
struct MosaicChunk {
  std::string label;
  Span t, y, x;
};

struct MosaicLayout {
  std::int64_t height = 0, width = 0, frames = 0, bands = 0;
  std::int64_t overlap = 0, t_overlap = 0;  // halos; negative counts as none
  std::vector<MosaicChunk> chunks;
};

// A chunk's answer of flags (1 = nodata): rows x cols, or a series (cols 1).
struct FlagAnswer {
  std::vector<std::uint8_t> flags;
  std::int64_t rows = 0, cols = 0;
};
// A chunk's residual frame, height x width x bands (bands 1: every band).
struct FrameAnswer {
  std::vector<float> data;
  std::int64_t height = 0, width = 0, bands = 0;
};
// A chunk's decoded values at rows x cols, `bands` per point.
struct DecodedValues {
  std::vector<float> data;
  std::int64_t bands = 0;
};

// The caller's side of each chunk, by chunk index. `open` comes first for a
// chunk and makes its reader current; the others ask that reader. Times and
// positions are local to the chunk's trained span. The mask and residual
// answers of a render are optional steps: a quorlib::Error they throw skips
// the step with a warning, anything else propagates. Every hook but feather
// must be given.
struct MosaicHooks {
  std::function<void(std::size_t chunk)> open;
  std::function<DecodedValues(std::size_t chunk, std::span<const std::int64_t> rows,
                              std::span<const std::int64_t> cols)>
      decode;
  std::function<bool(std::size_t chunk)> has_mask, has_residuals;
  // The stored flags at rows x cols of one frame, or nothing.
  std::function<std::optional<FlagAnswer>(std::size_t chunk, std::int64_t t, std::span<const std::int64_t> rows,
                                          std::span<const std::int64_t> cols)>
      mask_points;
  // The whole (trained-span) mask of one frame, or nothing.
  std::function<std::optional<FlagAnswer>(std::size_t chunk, std::int64_t t)> mask_frame;
  // One pixel's flags over the chunk's frames.
  std::function<FlagAnswer(std::size_t chunk, std::int64_t row, std::int64_t col)> mask_series;
  // The residual frame, or nothing.
  std::function<std::optional<FrameAnswer>(std::size_t chunk, std::int64_t t)> residual;
  // Blending weights of the global positions `pos` along one axis (core and
  // trained span), one for each; empty: the dataset's own feathering
  // (dataset::feather_weight). Asked only where chunks blend.
  std::function<std::vector<float>(std::span<const std::int64_t> pos, Span core, Span ext)> feather;
  // Gives the chunk's reader back (a render that does not retain readers).
  std::function<void(std::size_t chunk)> release;
  std::function<void(const std::string& line)> warn;
};

struct RenderOptions {
  std::optional<std::int64_t> t;  // the global frame; none: no mask, no residuals, every chunk
  bool apply_mask = true, add_residuals = true;
  bool retain_readers = true;
};

class Mosaic {
 public:
  Mosaic(MosaicLayout layout, MosaicHooks hooks);

  std::int64_t height() const noexcept { return layout_.height; }
  std::int64_t width() const noexcept { return layout_.width; }
  std::int64_t bands() const noexcept { return layout_.bands; }
  std::int64_t frames() const noexcept { return layout_.frames; }
  // Whether chunks are feathered into each other (a spatial halo).
  bool blends() const noexcept { return overlap_ > 0; }

  // The image at rows x cols (rows.size() x cols.size() x bands), NaN where
  // masked or outside every chunk. Chunks whose time bounds exclude
  // options.t or whose trained span misses the request are not opened.
  void render(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols, const RenderOptions& options,
              std::span<float> out) const;
  // The composite nodata mask (height x width) of frame t: a chunk's stored
  // mask over its core box, valid where a chunk has none, nodata elsewhere.
  void mask(std::int64_t t, std::span<std::uint8_t> out) const;
  // The same at rows x cols; without a frame every point is valid.
  void mask_points(std::optional<std::int64_t> t, std::span<const std::int64_t> rows,
                   std::span<const std::int64_t> cols, std::span<std::uint8_t> out) const;
  // One pixel's flags over every frame (nodata where no chunk covers it).
  void pixel_mask_series(std::int64_t row, std::int64_t col, std::span<std::uint8_t> out) const;
  // The composite residual frame (height x width x bands, zero where no chunk
  // answers) of frame t; false when no chunk answered.
  bool residual(std::int64_t t, std::span<float> out) const;

 private:
  struct Entry {
    MosaicChunk chunk;
    std::string who;
    Span et, ey, ex;  // the trained spans
  };
  MosaicLayout layout_;
  MosaicHooks hooks_;
  std::int64_t overlap_ = 0;
  std::vector<Entry> entries_;

  void render_chunk(std::size_t i, const Selection& rs, const Selection& cs, std::span<const std::int64_t> rows,
                    std::span<const std::int64_t> cols, const RenderOptions& options, Compositor& comp) const;
};

}  // namespace quorlib::mosaic
