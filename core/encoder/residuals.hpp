// Residual selection and error measurement of a trained field against its
// data: the block slot map of the block-packed training grid, the physical
// difference of targets and predictions (values/physical.hpp), and the
// per-band error sums that become quality records.
//
// Rows of predictions and targets hold F slots x C bands, slot-major: column
// j is slot j / C and band j % C. Slot s of a block covers sub-row s / bw and
// sub-column s % bw. A pixel index is (t * H + row) * W + column of the
// unpadded raster; a value index is pixel * C + band.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "values/physical.hpp"

namespace quorlib::encoder {

// The block grid: bh x bw blocks over an unpadded H x W raster, Wg block
// columns per row of blocks.
struct BlockGrid {
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
  std::int64_t height = 0;       // H of the unpadded raster
  std::int64_t width = 0;        // W of the unpadded raster
  std::int64_t grid_width = 1;   // Wg, block columns
  std::int64_t block_factor() const { return block_height * block_width; }
};

// Per slot of N rows (row-major, N x F): whether the slot is a real pixel and
// its flat pixel index (meaningless where the slot is not valid).
struct SlotMap {
  std::vector<std::uint8_t> valid;
  std::vector<std::int64_t> pixel;
};

// The slot map of N evaluated rows given their frames and block positions.
// With a pixel mask (`mask` non-null), a slot is valid only where the mask
// holds true; the lookup index is clipped to the mask's last entry. An empty
// mask is an index error (nothing to clip to).
SlotMap block_slot_map(std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks,
                       const BlockGrid& grid, const std::span<const std::uint8_t>* mask);

// The values of rows of one frame, given their blocks, from that frame's
// pixels (grid.height x grid.width pixels of `bands` values, row-major, bands
// last): rows x F x C values, 0 in a slot outside the raster. ValueError when
// the frame has another size or a block lies before the grid's first.
std::vector<float> frame_block_rows(std::span<const float> frame, std::span<const std::int64_t> blocks,
                                    const BlockGrid& grid, std::int64_t bands);

// The conversion to physical units lives below the encoder and the reader.
using values::PhysicalConversion;

// out = physical(targets) - physical(predictions), element by element over
// rows of conversion.columns() values. All three spans have the same size.
void physical_difference(std::span<const float> targets, std::span<const float> predictions,
                         const PhysicalConversion& conversion, std::span<float> out, int threads = 0);

// out = reference - the value a reader returns for predictions (the field's
// normalised output through conversion.apply, in float32 as the reader
// computes it), element by element over rows of conversion.columns()
// values: what the residual passes compare with their thresholds as given
// and store as corrections, `reference` being the input as read in physical
// units. All three spans have the same size.
void reader_difference(std::span<const float> reference, std::span<const float> predictions,
                       const PhysicalConversion& conversion, std::span<float> out);

// Per-band error sums over finite errors: sum of squares, sum of absolute
// values, largest absolute value (all float64) and the count of finite errors.
struct BandSums {
  std::vector<double> sse, sae, max;
  std::vector<std::int64_t> count;
  explicit BandSums(std::size_t bands = 0) : sse(bands, 0.0), sae(bands, 0.0), max(bands, 0.0), count(bands, 0) {}
  std::size_t bands() const { return sse.size(); }
  void add(std::size_t band, double error) {
    const double a = error < 0 ? -error : error;
    sse[band] += error * error;
    sae[band] += a;
    if (a > max[band]) max[band] = a;
    ++count[band];
  }
  void merge(const BandSums& other);
};

// The error of the field (model) and the error left once the outliers are
// corrected (residual), with the count of measured pixels that hold at least
// one finite band error.
struct ErrorTotals {
  BandSums model, residual;
  std::int64_t pixels = 0;
  explicit ErrorTotals(std::size_t bands = 0) : model(bands), residual(bands) {}
  void merge(const ErrorTotals& other);
};

// The outlier track: value indices and errors, paired by position.
struct Outliers {
  std::vector<std::int64_t> index;
  std::vector<float> value;
  void append(const Outliers& other);
};

// One batch of residual selection. `difference` holds n x F x C physical
// errors. `valid` (n x F) marks the slots to measure, empty meaning every
// slot; `pixel` (n x F) gives their pixel indices. A finite error whose
// magnitude is not strictly below its band's threshold is an outlier: it is
// recorded and delivers 0 to the residual sums; a non-finite error is never
// measured nor an outlier. Outliers come in (row, slot, band) order. The
// work is split over threads in contiguous row ranges and merged in order.
struct ResidualBatch {
  ErrorTotals totals;
  Outliers outliers;
};
ResidualBatch select_residuals(std::span<const float> difference, std::int64_t block_factor, std::int64_t bands,
                               std::span<const std::uint8_t> valid, std::span<const std::int64_t> pixel,
                               std::span<const float> thresholds, int threads = 0);

// One batch of error measurement without selection: the model sums of
// select_residuals over the valid slots.
ErrorTotals measure_errors(std::span<const float> difference, std::int64_t block_factor, std::int64_t bands,
                           std::span<const std::uint8_t> valid, int threads = 0);

// The error record of a pass that measured `pixels` cells: {"unit":
// "physical", "source", "n_valid": pixels, "bands": [{"rmse", "mae", "max",
// "n_valid"}, ...]}, each band divided by its own count (NaN measures for a
// band without one); null
// when no cell was measured. Without `band_counts`, the sums' counts are not
// known: every band divides by `pixels` and its entry has no "n_valid".
json::Value error_record(const BandSums& sums, std::int64_t pixels, std::string_view source, bool band_counts = true);

// A pass's conversion to physical units from its data range: `low` and `high`
// hold one entry per band, or (with `shared`) one entry for every band. Any
// other count is an invalid value naming the pairs and the bands.
PhysicalConversion band_conversion(std::vector<float> low, std::vector<float> high, bool shared, std::int64_t bands,
                                   std::int64_t block_factor, bool use_log);

// The largest magnitude of the values in each data range (`low` and `high`
// entry by entry, with expm1 applied when the data were log-transformed), in
// physical units: the larger of the two ends' magnitudes.
std::vector<double> range_magnitudes(std::span<const float> low, std::span<const float> high, bool use_log);

// The thresholds a selection uses where its targets are the prepared rows
// (normalised values in the matrix's element type, whose unit roundoff is
// `roundoff`: 2^-24 for float32, 2^-11 for float16) in physical units, not
// the input's values as read. Such a target lies off the value read by the
// normalisation's range epsilon, which the stored range leaves out, and by
// the rounding of the matrix and of the conversion; each band's threshold is
// lowered by the most that can be, through expm1 where the data were
// log-transformed. A value the selection leaves uncorrected then reads back
// within its threshold of the input. One threshold per band of `conversion`
// (its columns are F x C); a non-positive result corrects every value.
std::vector<float> prepared_selection_thresholds(std::span<const float> thresholds,
                                                 const PhysicalConversion& conversion, double roundoff);

// A pass's outlier thresholds, one per band: a single value serves every band,
// another count than `bands` is an invalid value, and so is a non-finite one.
std::vector<float> band_thresholds(std::span<const float> given, std::int64_t bands);

// A band's RMSE, MAE and maximum error from its sums over `count` measured
// values; all NaN when it has none.
struct BandErrorMeasures {
  double rmse, mae, max;
};
BandErrorMeasures band_error_measures(double sse, double sae, double max, std::int64_t count) noexcept;

// The summary of an outlier track: `lead` + "12 values (0.0100" + `tail`,
// the share of the `values_total` values in percent.
std::string outlier_track_line(std::string_view lead, std::size_t outliers, std::int64_t values_total,
                               std::string_view tail);

// Frame choice of the quality passes: min(n_frames, frame_count) evenly
// spaced positions over [0, frame_count - 1], rounded half to even, distinct
// and ascending. A negative n_frames is an invalid-value error.
std::vector<std::int64_t> evenly_spaced_frames(std::int64_t n_frames, std::int64_t frame_count);

// Cells sampled in one frame of S cells whose flags are `flags`: at most
// `max_samples` evenly spaced valid cells (unsigned 64-bit arithmetic).
std::vector<std::int64_t> sampled_cells(std::span<const std::uint8_t> flags, std::int64_t max_samples);

// Coordinate rows (x, y, t) of rows r: x, y from row r % S of `spatial`
// (S rows of `spatial_columns` values, at least 2) and t from entry r / S of
// `times`. A row outside the tables is an index error.
std::vector<float> row_coordinates(std::span<const std::int64_t> rows, std::int64_t spatial_size,
                                   std::span<const float> spatial, std::int64_t spatial_columns,
                                   std::span<const float> times);

}  // namespace quorlib::encoder
