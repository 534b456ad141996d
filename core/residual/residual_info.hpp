// A chunk's residual information: the "residual_info" object of its metadata,
// which says how its residual section is laid out and how stored values turn
// back into corrections. Written from the encoder's section, read back by
// readers; read information may be hostile. Its codec is the document layer's
// (document/residual_info.hpp).
//
//   {"dtype", "threshold", "scale", "main_codec", "outlier_layout",
//    "outlier_count", "outlier_value_scale", "outlier_vals_codec",
//    "value_mode", "band_scales"}
//
// "threshold" is one number, or one per band when the encoder was given a
// list; "band_scales" is the per-band step of the native value mode, else
// none. The texts are kept as read: a reader checks the ones it uses
// (value_mode_of).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "residual/outlier_section.hpp"

namespace quorlib::residual {

struct ResidualInfo {
  std::string dtype = "int16";
  std::vector<double> threshold{0.005};
  bool threshold_per_band = false;  // written as a list
  double scale = 1.0;
  std::string main_codec = "zstd";
  std::string outlier_layout = "chunked_v1";
  std::int64_t outlier_count = 0;
  double outlier_value_scale = 1.0;
  std::string outlier_vals_codec = "lzma";
  std::string value_mode = "perframe_int16";
  std::optional<std::vector<double>> band_scales;
};

// The value mode an information names: ValueError "Unsupported residual
// value mode: <text>" for any other text.
ValueMode value_mode_of(const ResidualInfo& info);

// How the residual values of a chunk are stored: in whole steps of the
// source's integer unit (one step per band) when the source is integer, its
// band scales are positive and match the band count (a single scale serves
// every band), and pixels are not block-packed; else per-frame int16.
struct ValuePlan {
  ValueMode mode = ValueMode::perframe_int16;
  std::vector<double> steps;  // the C band steps of the native mode, else empty
  double largest = 0.0;       // the source type's largest magnitude, in steps (0: not known)
  // The largest magnitude each band's values take, in physical units, where
  // the caller knows it (the data's range), in either mode; empty: not known.
  std::vector<double> band_largest{};
  // Per band, how far the values the corrections are taken against may lie
  // from the input as read (float16_held_error where the encoder holds the
  // input as float16); empty: they are the input as read.
  std::vector<double> held_error{};
};

// How far float16 holds a value of magnitude at most `largest` off the
// input as read in float32: half a float16 step of it (|value| / 2048, the
// subnormal step below float16's smallest normal number), plus the float32
// rounding the value may have had before.
double float16_held_error(double largest) noexcept;

// The held errors of a plan whose values are held with `held_itemsize`-byte
// floats (2: float16): float16_held_error of each band's largest magnitude;
// none for another size (float32 and float64 hold the input as read).
std::vector<double> held_errors(std::size_t held_itemsize, std::span<const double> band_largest);

// The thresholds a selection against values held `held_error` off the input
// as read uses, from those it would use otherwise (`selection`, one per
// band) and the thresholds asked for (one for every band, or one per band):
// where a band's threshold exceeds its held error, its selection threshold
// is lowered by that error, so that every value left to the field reads
// back within the threshold of the input as read (a selection threshold at
// or below 0 corrects every value); elsewhere it stays, and such values read
// back within the threshold plus the held error. Without held errors (or
// another count), `selection` as given.
std::vector<double> held_selection_thresholds(std::span<const double> selection, std::span<const double> thresholds,
                                              std::span<const double> held_error);

// The selection thresholds of a correction pass whose plan holds its values
// off the input as read (plan.held_error): held_selection_thresholds of
// `selection` (else of the thresholds asked for, one per band), for
// `thresholds` of one for every band or one per band of `bands`. Otherwise
// `selection` as given (nothing: the thresholds asked for are used as they
// are).
std::optional<std::vector<double>> held_selection(const ValuePlan& plan, std::span<const double> thresholds,
                                                  std::size_t bands, std::optional<std::vector<double>> selection);

// Per band of the native mode: how close its corrections bring values back
// (native_correction_bound of its step and the largest magnitude of its
// values: the band's own where the plan knows it, else the type's largest
// value in physical units); empty for the other mode.
std::vector<double> correction_bounds(const ValuePlan& plan);
// `magnitudes`: the largest magnitude the values take in physical units, one
// for every band or one per band, where the caller knows it (another count,
// or a value that is not finite and non-negative, is not known).
ValuePlan plan_value_mode(std::optional<std::string> source_dtype, std::span<const double> band_scales,
                          std::int64_t block_pixels, std::int64_t bands, std::span<const double> magnitudes = {});

// What corrections stored by `plan` can hold: in the native value mode a
// band's corrected values come back within its correction bound (half its
// step, plus the float32 rounding of the values a reader returns where the
// half steps are not float32 numbers), whatever the threshold. When a band's
// threshold (one for every band, or one per band) lies below that, the line
// that says so before training: "Warning: corrections hold values within
// half a step, X, not T." (X per band the larger of its threshold and its
// bound, T the thresholds, each one number when every band has the same,
// else one per band). Where the plan holds its values off the input as
// read (`held_error`, float16) and selects by held_selection_thresholds, in
// either mode: "Warning: values held as float16 read back within X, not T."
// (X per band the larger of what the values left to the field hold, their
// threshold, plus the held error where that is not below it, and what the
// corrected ones hold, the correction bound plus the held error). Else
// nothing; nothing either for a threshold count that fits neither one value
// nor the bands (the residual pass refuses that).
std::optional<std::string> correction_bound_line(const ValuePlan& plan, std::span<const double> thresholds);

// What a packed section in the perframe_int16 mode holds where it cannot
// keep what was promised: per band, its largest storage error plus the
// float32 rounding of the values a reader returns (stored_correction_bound,
// with the band's largest magnitude as `plan` knows it). The promise is the
// band's threshold (one for every band, or one per band), or, where `plan`
// asked for the native mode, the larger of it and the band's correction
// bound; where the plan has held errors, what correction_bound_line states,
// and the figure is the held error more. When a band's figure exceeds its
// promise: "Warning: corrections
// stored per frame hold values within X, not T." (X per band the larger of
// its figure and its promise, T the promises, each one number when every
// band has the same); else, for the native mode, a section without
// corrections or a threshold count that fits neither one value nor the
// bands, nothing.
std::optional<std::string> stored_bound_line(const EncodedResiduals& section, const ValuePlan& plan,
                                             std::span<const double> thresholds);

// The information of a section the encoder built. `threshold` as the caller
// gave it (a single value unless `per_band`), `scale` the dataset's scale
// factor.
ResidualInfo describe_section(const EncodedResiduals& section, const ValuePlan& plan, std::vector<double> threshold,
                              bool per_band, double scale);

}  // namespace quorlib::residual
