// The residual section of a chunk blob, layout "chunked_v1": a sparse track of
// corrections (data minus the stored field's prediction) for the values the
// field reproduces worst, stored frame by frame.
//
//   u32 0 (empty main payload) | u8 flag
//   flag 1: i32 T, H, W, C | u32 T+1 | u64 offsets[T+1] | frame records
//   record: f32 scale | u32 P | zstd(int32 position deltas) | u32 count
//           | u32 V | xz(int8/int16 stored values)
//
// Positions are within-frame ((y*W + x)*C + b), ascending, delta-coded from 0
// in every frame. A frame without outliers has the 16-byte record
// (1.0f, 0, 0, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::residual {

enum class ValueMode {
  native,          // whole steps of the source's integer unit, one step per band
  perframe_int16,  // int16 scaled to each frame's largest magnitude
};

std::string_view value_mode_name(ValueMode mode) noexcept;

// True for the names of integer sample types ("uint8", "int16", "u2", ...).
bool is_integer_sample_type(std::string_view name) noexcept;

// The largest magnitude an integer sample type holds (128 for "int8", 65535
// for "uint16", ...); 0 for a name that is_integer_sample_type refuses.
double integer_sample_magnitude(std::string_view name) noexcept;

// The residual threshold of each of `bands` bands: a single threshold serves
// every band. ValueError "residual threshold has N values for C bands" for
// any other count.
std::vector<double> per_band_thresholds(std::span<const double> thresholds, std::size_t bands);

// How close corrections in whole steps of `step` bring back values of
// magnitude up to `largest` (physical units) as a reader returns them, in
// float32: half a step where every multiple of half a step up to `largest`
// is a float32 number (a step of 1.0, 0.5, 2.0, ...: the reader's value then
// rounds onto the half-step grid, never past it); otherwise half a step plus
// four float32 spacings of `largest` (the value as read, its normalised form
// and back where a pass has only the prepared rows, the stored correction
// and the corrected value each round by up to a spacing), rounded up to
// three significant digits. `largest` 0 (not known): half a step.
double native_correction_bound(double step, double largest);

// How close corrections whose storage leaves at most `error` (physical
// units) bring back values of magnitude up to `largest` as a reader returns
// them, in float32: the error plus four float32 spacings of `largest` (as
// native_correction_bound counts them), rounded up to three significant
// digits. `largest` 0 (not known): the error alone, rounded up; 0 for none.
double stored_correction_bound(double error, double largest);

// x (positive) rounded up to three significant digits, as the nearest double
// to that decimal text at or above x: how the bounds above are stated.
double up_to_three_digits(double x);

// Selection thresholds of the native mode: max(t_b - bound_b, 0) per band,
// of per_band_thresholds(thresholds, bounds.size()), with each band's
// native_correction_bound: a value the field misses by less stays
// uncorrected and within its threshold; every other value is corrected and
// comes back within the bound.
std::vector<double> native_selection_thresholds(std::span<const double> thresholds, std::span<const double> bounds);

struct OutlierGrid {
  std::int64_t t = 0, h = 0, w = 0, c = 0;
};

struct EncodedResiduals {
  std::vector<std::byte> section;
  std::string dtype = "int16";  // integer type of every value payload
  ValueMode mode = ValueMode::perframe_int16;  // the value mode the section was written in
  std::int64_t outlier_count = 0;
  double outlier_value_scale = 1.0;
  std::uint64_t position_bytes = 0;  // total of the position payloads
  std::uint64_t value_bytes = 0;     // total of the value payloads
  // Per band: the error the integer storage leaves (data minus decoded
  // correction), as sum of squares, sum of magnitudes and largest magnitude.
  std::vector<double> sq_error, abs_error, max_error;
};

// Builds the section. indices are flat ((t*H + y)*W + x)*C + b, each below
// T*H*W*C and unique (any order); values the matching corrections. steps
// holds the C band steps of the native mode and is ignored otherwise.
// ValueError for mismatched lengths, an index out of range or repeated, a
// grid dimension beyond int32, or a frame of more than 2^31 values. In the
// native mode, counts beyond int16 are clipped, unless perframe_on_overflow
// asks to write the whole section in the perframe_int16 mode instead.
// Corrections given in ascending order are coded where they lie, others
// through an order of 4 bytes each; the frames are coded as many at once as
// the threads and `memory_budget` allow (memory_budget_bytes() when not
// given), beside the section reserved at its bound. ValueError "packing N
// residual corrections needs ..." before anything is coded when the budget
// cannot hold one frame beside them. The section is the same whatever the
// threads and the budget.
EncodedResiduals encode_residual_section(const OutlierGrid& grid, std::span<const std::int64_t> indices,
                                         std::span<const float> values, ValueMode mode,
                                         std::span<const double> steps, bool perframe_on_overflow = false,
                                         std::optional<std::int64_t> memory_budget = std::nullopt);

// The line a save prints when the residual value type it was asked for (the
// `quantize` of the residual pass) is not the one the section stores, which
// the value mode decides: "Native residuals store int16 residual payloads;
// ignoring quantize= int8". `requested` is the text asked for (nothing when
// it was not text), `shown` its printed form. Nothing when the two agree or
// when the section stores no value.
std::optional<std::string> ignored_quantize_note(const EncodedResiduals& section,
                                                 std::optional<std::string_view> requested, std::string_view shown);

// Quality figures of one band, folded with the storage error of its n
// measured values: rmse and mae are re-weighted, max raised. n <= 0 leaves
// them unchanged.
struct BandError {
  double rmse = 0.0, mae = 0.0, max = 0.0;
};
BandError fold_storage_error(BandError band, std::int64_t n, double sq_error, double abs_error, double max_error);

// The decoded form of one frame record (for readers and tests).
struct DecodedFrame {
  float scale = 1.0f;
  std::vector<std::int64_t> positions;  // within-frame, ascending
  std::vector<std::int32_t> stored;     // the stored integers
};

// Where one frame's record lies in a section, its payloads still compressed.
struct FrameRecord {
  float scale = 1.0f;
  std::uint32_t count = 0;  // the corrections the frame stores
  std::span<const std::byte> positions, values;
};

// A section's header and the records of its frames, checked before any
// payload is decompressed. The spans point into the section given.
struct ResidualLayout {
  bool has_outliers = false;
  OutlierGrid grid;
  std::size_t value_width = 2;  // bytes of one stored integer: 1 for "int8", 2 for "int16"
  std::vector<std::uint64_t> offsets;
  std::vector<FrameRecord> frames;
  std::int64_t frame_values() const noexcept { return grid.h * grid.w * grid.c; }
  std::int64_t total_count() const noexcept;
};

// The layout of a section whose values are of `dtype` ("int8" or "int16").
// ValueError for a malformed section: a header or record cut short, trailing
// bytes, a grid other than `expected` (when given: "chunk residual section is
// TxHxWxC for a TxHxWxC chunk"), offsets out of order or beyond the record
// area, a record that runs into the next frame's, or a frame that stores more
// corrections than it has values. Nothing is decompressed, so the cost is
// that of the header.
ResidualLayout read_residual_layout(std::span<const std::byte> section, std::string_view dtype,
                                    const std::optional<OutlierGrid>& expected = std::nullopt);

// Frame t of a layout, decompressed: at most count x (4 + value width)
// bytes of payload come out. ValueError for corrupt payloads, payloads of
// another length than the count gives, and positions out of order or outside
// the frame ("chunk residual frame t has a position out of order or range").
DecodedFrame decode_residual_frame(const ResidualLayout& layout, std::size_t t);

struct DecodedResiduals {
  bool has_outliers = false;
  OutlierGrid grid;
  std::vector<std::uint64_t> offsets;
  std::vector<DecodedFrame> frames;
};
// Every frame of a section (read_residual_layout, then decode_residual_frame
// frame by frame, with their errors).
DecodedResiduals decode_residual_section(std::span<const std::byte> section, std::string_view dtype,
                                         const std::optional<OutlierGrid>& expected = std::nullopt);

}  // namespace quorlib::residual
