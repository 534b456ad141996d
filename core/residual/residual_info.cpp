/*
 * Decides how residual corrections are stored as integers, and works out how close the corrected
 * values come back to the source. A ValuePlan ties the steps together: plan_value_mode picks the
 * mode and the per-band steps, and the bound and selection functions read that plan. Values held
 * as float16 add an error of their own, which plan_value_mode leaves unset in the plan and
 * held_errors computes per band. The two warning functions compare the resulting bounds with the
 * requested thresholds, one from the plan alone and the other from the errors measured in an
 * encoded section. The last two functions turn the outcome into a ResidualInfo and read the mode
 * back from it.
 */
#include "residual/residual_info.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "json/json.hpp"

namespace quorlib::residual {

// Starts from a default plan and switches to native only after every check has passed, so an early
// return leaves mode, steps and largest at their defaults. The magnitudes are recorded before
// those checks because the bounds use them in either mode.
ValuePlan plan_value_mode(std::optional<std::string> source_dtype, std::span<const double> band_scales,
                          std::int64_t block_pixels, std::int64_t bands, std::span<const double> magnitudes) {
  ValuePlan plan;
  // One magnitude may serve every band. A wrong count, or a single negative or non-finite entry,
  // discards them all and leaves band_largest empty, which later code takes as not known.
  const bool known = (magnitudes.size() == 1 || static_cast<std::int64_t>(magnitudes.size()) == bands) &&
                     std::all_of(magnitudes.begin(), magnitudes.end(), [](double m) { return std::isfinite(m) && m >= 0.0; });
  if (known && bands > 0) {
    plan.band_largest.assign(magnitudes.begin(), magnitudes.end());
    if (plan.band_largest.size() == 1) plan.band_largest.assign(static_cast<std::size_t>(bands), magnitudes.front());
  }
  if (!source_dtype || block_pixels != 1 || band_scales.empty() || !is_integer_sample_type(*source_dtype)) return plan;
  std::vector<double> steps(band_scales.begin(), band_scales.end());
  if (steps.size() == 1 && bands > 1) steps.assign(static_cast<std::size_t>(bands), steps[0]);
  if (static_cast<std::int64_t>(steps.size()) != bands) return plan;
  // Written as s > 0.0 so that a NaN step is refused along with zero and negative ones.
  if (!std::all_of(steps.begin(), steps.end(), [](double s) { return s > 0.0; })) return plan;
  plan.mode = ValueMode::native;
  plan.steps = std::move(steps);
  // Counted in integer units, not physical ones, so users of it multiply by the band's step.
  plan.largest = integer_sample_magnitude(*source_dtype);
  return plan;
}

// One bound per band in native mode, empty otherwise. Without known magnitudes the type's full
// range stands in: uint16 with a step of 0.5 gives 65535 * 0.5 = 32767.5, and the bound is half a
// step, 0.25.
std::vector<double> correction_bounds(const ValuePlan& plan) {
  std::vector<double> out;
  if (plan.mode != ValueMode::native) return out;
  for (std::size_t b = 0; b < plan.steps.size(); ++b) {
    const double step = plan.steps[b];
    out.push_back(native_correction_bound(step, plan.band_largest.empty() ? plan.largest * step : plan.band_largest[b]));
  }
  return out;
}

namespace {

// One number when every entry is the same, else the list.
std::string numbers_text(std::span<const double> values) {
  // Reads values.front(), so the list must not be empty; both callers return early when there are
  // no bands.
  if (std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); }))
    return json::format_float(values.front());
  return json::format_float_list(values);
}

}  // namespace

// Float16 keeps 11 significant bits, so rounding costs at most largest * 2^-11, or half a
// subnormal step near zero. The last term adds up to one float32 spacing. For 1024 that is 0.5 +
// 0.00012.
double float16_held_error(double largest) noexcept {
  constexpr double smallest_half_step = 0x1p-25;  // half of float16's subnormal step
  return std::max(largest * 0x1p-11, smallest_half_step) + largest * 0x1p-23;
}

std::vector<double> held_errors(std::size_t held_itemsize, std::span<const double> band_largest) {
  std::vector<double> out;
  // Only two-byte storage adds an error; an empty result tells later code that there is none to
  // account for.
  if (held_itemsize != 2) return out;
  for (const double largest : band_largest) out.push_back(float16_held_error(largest));
  return out;
}

// Tightens the selection because the field is compared with the held values, which are themselves
// off the input. With a threshold of 2.0 and a held error of 0.5, values are left uncorrected up
// to 1.5, so they stay within 2.0 of the input. A band whose threshold does not exceed its held
// error keeps its selection, and mismatched counts change nothing.
std::vector<double> held_selection_thresholds(std::span<const double> selection, std::span<const double> thresholds,
                                              std::span<const double> held_error) {
  std::vector<double> out(selection.begin(), selection.end());
  if (held_error.size() != out.size() || (thresholds.size() != 1 && thresholds.size() != out.size())) return out;
  const std::vector<double> wanted = per_band_thresholds(thresholds, out.size());
  for (std::size_t b = 0; b < out.size(); ++b)
    if (wanted[b] > held_error[b]) out[b] -= held_error[b];
  return out;
}

// Passes the given selection through, even when absent, if no held error applies or the threshold
// count does not fit; that check also keeps per_band_thresholds from throwing. Otherwise an absent
// selection starts from the thresholds themselves.
std::optional<std::vector<double>> held_selection(const ValuePlan& plan, std::span<const double> thresholds,
                                                  std::size_t bands, std::optional<std::vector<double>> selection) {
  if (plan.held_error.empty() || (thresholds.size() != 1 && thresholds.size() != bands)) return selection;
  return held_selection_thresholds(selection ? *selection : per_band_thresholds(thresholds, bands), thresholds,
                                   plan.held_error);
}

namespace {

// How close a band's values come back to the input as read, its threshold
// `wanted`, its correction bound `bound` (0 where the mode has none) and its
// held error `held` given: those left to the field within the threshold (or,
// where the held error is not below it, that much more), the corrected ones
// within the bound plus the held error.
double held_bound(double wanted, double bound, double held) {
  if (!(held > 0.0)) return std::max(wanted, bound);
  // Returned unrounded, since rounding up could lift it above the threshold and set off the
  // callers' strict comparisons.
  if (held < wanted && bound + held <= wanted) return wanted;  // the threshold holds
  // For a threshold of 0.5, a bound of 0.5 and a held error of 0.25, the corrected values decide:
  // 0.75. For a threshold of 0.25, no bound and a held error of 0.5, the uncorrected ones do: 0.25
  // + 0.5 = 0.75.
  return up_to_three_digits(std::max(held < wanted ? wanted : wanted + held, bound + held));
}

}  // namespace

// Needs only the plan, so it can run before anything is encoded. Nothing is returned when every
// band meets its threshold; one band falling short is enough for a warning, which then lists all
// bands unless they agree.
std::optional<std::string> correction_bound_line(const ValuePlan& plan, std::span<const double> thresholds) {
  const bool native = plan.mode == ValueMode::native && !plan.steps.empty();
  // Outside native mode only the held error can break a threshold, so its length gives the band
  // count, and zero means there is nothing to report.
  const std::size_t bands = native ? plan.steps.size() : plan.held_error.size();
  if (bands == 0) return std::nullopt;
  if (thresholds.size() != 1 && thresholds.size() != bands) return std::nullopt;
  const bool held = plan.held_error.size() == bands;
  const std::vector<double> wanted = per_band_thresholds(thresholds, bands);
  // Each band holds its values within its threshold or, where whole steps
  // cannot meet that, its own bound; values held off the input as read, that
  // much more.
  std::vector<double> holds = native ? correction_bounds(plan) : std::vector<double>(bands, 0.0);
  bool below = false;
  for (std::size_t b = 0; b < holds.size(); ++b) {
    holds[b] = held_bound(wanted[b], holds[b], held ? plan.held_error[b] : 0.0);
    below = below || wanted[b] < holds[b];
  }
  if (!below) return std::nullopt;
  if (held)
    return "Warning: values held as float16 read back within " + numbers_text(holds) + ", not " +
           numbers_text(wanted) + ".";
  return "Warning: corrections hold values within half a step, " + numbers_text(holds) + ", not " +
         numbers_text(wanted) + ".";
}

// Checks the storage error measured while encoding, which is known only once the section exists.
// It applies to sections written per frame, including those whose plan was native, and skips
// sections without corrections.
std::optional<std::string> stored_bound_line(const EncodedResiduals& section, const ValuePlan& plan,
                                             std::span<const double> thresholds) {
  const std::size_t bands = section.max_error.size();
  if (section.mode != ValueMode::perframe_int16 || section.outlier_count == 0 || bands == 0) return std::nullopt;
  if (thresholds.size() != 1 && thresholds.size() != bands) return std::nullopt;
  std::vector<double> promised = per_band_thresholds(thresholds, bands);
  const bool native = plan.mode == ValueMode::native && plan.steps.size() == bands;
  const bool held = plan.held_error.size() == bands;
  const std::vector<double> whole = native ? correction_bounds(plan) : std::vector<double>(bands, 0.0);
  // The promise is what correction_bound_line works out for the same plan, not the bare threshold,
  // so a shortfall already expected from the plan does not trigger this warning again.
  for (std::size_t b = 0; b < bands; ++b) promised[b] = held_bound(promised[b], whole[b], held ? plan.held_error[b] : 0.0);
  std::vector<double> holds(bands);
  bool beyond = false;
  for (std::size_t b = 0; b < bands; ++b) {
    // Prefers the known magnitude, then the integer type's range in physical units. The final 0
    // means not known, and the bound is then the measured error without a float32 allowance.
    const double largest = plan.band_largest.size() == bands ? plan.band_largest[b]
                           : native                          ? plan.largest * plan.steps[b]
                                                             : 0.0;
    const double bound = stored_correction_bound(section.max_error[b], largest) + (held ? plan.held_error[b] : 0.0);
    beyond = beyond || bound > promised[b];
    // Bands that keep their promise show it unchanged. With a promise of 0.25, a measured error of
    // 0.3 and no held error or known magnitude, the band shows 0.3.
    holds[b] = std::max(bound, promised[b]);
  }
  if (!beyond) return std::nullopt;
  return "Warning: corrections stored per frame hold values within " + numbers_text(holds) + ", not " +
         numbers_text(promised) + ".";
}

// The type, count and value scale come from the encoded section, while the mode name and band
// steps come from the plan. Steps are recorded only for native, where they are needed to turn
// stored integers back into physical units.
ResidualInfo describe_section(const EncodedResiduals& section, const ValuePlan& plan, std::vector<double> threshold,
                              bool per_band, double scale) {
  ResidualInfo info;
  info.dtype = section.dtype;
  info.threshold = std::move(threshold);
  info.threshold_per_band = per_band;
  info.scale = scale;
  info.outlier_count = section.outlier_count;
  info.outlier_value_scale = section.outlier_value_scale;
  info.value_mode = std::string(value_mode_name(plan.mode));
  if (plan.mode == ValueMode::native) info.band_scales = plan.steps;
  return info;
}

// Compares with the names value_mode_name gives, the same ones describe_section writes, so the two
// stay in step if a name changes. Other text, including an empty string, throws a ValueError
// instead of falling back to a default mode.
ValueMode value_mode_of(const ResidualInfo& info) {
  if (info.value_mode == value_mode_name(ValueMode::native)) return ValueMode::native;
  if (info.value_mode == value_mode_name(ValueMode::perframe_int16)) return ValueMode::perframe_int16;
  throw ValueError("Unsupported residual value mode: " + info.value_mode);
}

}  // namespace quorlib::residual
