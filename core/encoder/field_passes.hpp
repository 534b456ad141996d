// The residual and quality passes of the encoder workflow: batch loops that
// query the trained field for coordinate rows, compare its predictions with
// the data in physical units and either select the outliers (residual pass)
// or only measure the errors (quality pass), over the prepared data in
// memory or over a streaming source read a pool of frames at a time.
//
// The field, the data and the encoder's slot map are reached through one
// hooks structure. A hook that returns a span keeps its data alive until its
// next call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/cdf_sampling.hpp"
#include "encoder/residuals.hpp"

namespace quorlib::encoder {

struct SlotView {
  std::span<const std::uint8_t> valid;  // rows x F
  std::span<const std::int64_t> pixel;  // rows x F
};

struct PassHooks {
  std::function<void(const std::string&)> print;
  // The field's output for `rows` coordinate rows (x, y, t).
  std::function<std::span<const float>(std::span<const float> coords, std::int64_t rows)> forward;
  // The slot map of evaluated rows, given their frames and block positions.
  std::function<SlotView(std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks)> slot_info;
  // In memory: the prepared rows `rows` as float32 (rows x width).
  std::function<std::span<const float>(std::span<const std::int64_t> rows)> take_rows;
  // When set: the input's values of rows `rows` (all of one frame) in
  // physical units as read in float32 (rows x width, NaN for a gap), which
  // the quality passes measure against instead of the prepared rows or
  // pools (those of a float16 slab are rounded, the log and the
  // normalisation round them too); the residual passes compare the value a
  // reader returns with them, with the thresholds as given, and take their
  // corrections against them.
  std::function<std::span<const float>(std::span<const std::int64_t> rows)> reference_rows;
  // Streaming: the transformed pool of `frames` (frames x S x width).
  std::function<std::span<const float>(std::span<const std::int64_t> frames)> read_pool;
  // The fused selection of an unblocked batch of finite errors, when one is
  // available (nullopt: select in the core).
  std::function<std::optional<ResidualBatch>(std::span<const std::int64_t> rows, std::span<const float> difference,
                                             std::int64_t bands, std::span<const float> thresholds)>
      native_filter;
  std::function<void(std::int64_t total, const std::string& label)> progress_open;
  std::function<void()> progress_step;
  std::function<void()> progress_close;
};

// The grid a pass walks: T frames of S cells whose rows hold F x C values.
struct PassGrid {
  std::int64_t bands = 1;         // C
  std::int64_t block_factor = 1;  // F
  std::int64_t frames = 0;        // T
  std::int64_t cells = 0;         // S, cells of one frame
  std::int64_t values_total = 0;  // values of the unpadded cube (T x H x W x C)
  std::span<const float> spatial;  // S rows of spatial_columns (x, y first)
  std::int64_t spatial_columns = 2;
  std::span<const float> times;    // one entry per frame
  // The unit roundoff of the prepared rows' element type (2^-24 float32,
  // 2^-11 float16), which the residual passes allow for where they select
  // against prepared rows (prepared_selection_thresholds).
  double prepared_roundoff = 0x1p-24;
  std::int64_t width() const { return block_factor * bands; }
};

// The grid of a pass over `bands` bands in bh x bw blocks (positive sizes),
// frames and cells still to set. The block factor and a row's F x C values
// must fit 64 bits ("grid size is out of the 64-bit range"); a band count
// below 1 is an invalid value.
PassGrid pass_grid(std::int64_t bands, std::int64_t block_height, std::int64_t block_width);

struct ResidualPass {
  ErrorTotals totals;
  Outliers outliers;
};

// Coordinate rows (x, y, t) of cells [s, e) of one frame at time t.
std::vector<float> frame_coordinates(std::span<const float> spatial, std::int64_t spatial_columns, std::int64_t s,
                                     std::int64_t e, float t);

// The residual pass over the prepared data: every row whose mask flag is set,
// `batch` rows of the mask at a time, against the hooks' reference_rows when
// they have them (corrections are then taken against the input as read, not
// against the prepared rows, which a float16 matrix and the normalisation
// round). Without them it selects against the prepared rows by
// prepared_selection_thresholds, so that every value it leaves reads back
// within its threshold of the input all the same. `unblocked` (one slot per row, the grid
// of the cube, the pixel mask of the data) selects without the slot map and
// offers each batch of finite errors to the native filter first.
ResidualPass residual_pass_memory(const PassGrid& grid, const PhysicalConversion& conversion,
                                  std::span<const float> thresholds, std::span<const std::uint8_t> mask,
                                  std::int64_t batch, bool unblocked, const PassHooks& hooks);

// The residual pass over a streaming source: pools of `chunk` frames, cells in
// batches of `batch`, every slot through the slot map, against the hooks'
// reference_rows when they have them, else against the normalised pools by
// prepared_selection_thresholds.
ResidualPass residual_pass_streaming(const PassGrid& grid, const PhysicalConversion& conversion,
                                     std::span<const float> thresholds, std::int64_t batch, std::int64_t chunk,
                                     const PassHooks& hooks);

// The quality pass over the prepared data: at most `samples` valid cells of
// each frame of `frames`, in batches of `batch`; measured against the
// hooks' reference_rows when they have them.
ErrorTotals quality_pass_memory(const PassGrid& grid, const PhysicalConversion& conversion,
                                std::span<const std::int64_t> frames, std::span<const std::uint8_t> mask,
                                std::int64_t batch, std::int64_t samples, const PassHooks& hooks);

// The quality pass over a streaming source: every cell of each frame of
// `frames`, measured against the hooks' reference_rows when they have them.
ErrorTotals quality_pass_streaming(const PassGrid& grid, const PhysicalConversion& conversion,
                                   std::span<const std::int64_t> frames, std::int64_t batch, const PassHooks& hooks);

// The field's output and the targets of samples [start, end), each
// (end - start) x columns float32 values.
struct SampleQuery {
  std::span<const float> prediction, targets;
};

// The importance sampler of the current field over `count` samples of
// `columns` values: queries of importance_evaluation_batch(batch_size)
// samples, each sample weighted by its error^alpha, then the two-level record.
HierarchicalCdf importance_sampler_pass(std::int64_t count, std::int64_t columns, std::int64_t batch_size, float alpha,
                                        const std::function<SampleQuery(std::int64_t start, std::int64_t end)>& query);

// "12 frames" / "1 frame".
std::string frames_text(std::size_t n);

}  // namespace quorlib::encoder
