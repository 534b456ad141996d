// Which raw values are observations: the one rule every loader, source and
// run applies to the values it reads, and the counts it prints.
//
// A raw value (as read, before scaling) of band c is
//   - a gap "nodata value" when it equals one of band c's declared nodata
//     values, compared in the raw value's own type (an integer nodata value
//     with an integer raw value exactly, whatever their width), or when the
//     file's mask of band c marks it invalid (a GeoTIFF's mask band);
//   - a gap "non-finite" when it, or its scaled value, is NaN or infinite;
//   - a gap "saturated" when it is band c's saturated value (the stored
//     integer type's maximum) and its scaled value lies outside the valid
//     range, before any clipping;
//   - a gap "out of range" when its scaled value lies outside the valid
//     range; with clipping (the Zarr paths) such a value, and an infinite
//     one, is clipped to the range instead and stays an observation;
//   - an observation otherwise, of value raw * scale[c] + offset;
// except that every value of a band the read's product lacks (a channel
// that one product line of a series does not have) is a gap "absent",
// whatever the source filled it with.
// A pixel is nodata when a mask marked it before, or when every one of its
// bands is a gap. Each value is counted once: under its cause at a valid
// pixel, or as a value of a nodata pixel.
//
// Arithmetic is in double for double raw values and in float32 otherwise, so
// that every path keeps the values it computed before.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/half.hpp"

namespace quorlib::json {
class Value;
}

namespace quorlib::values {

enum class Cause : std::uint8_t {
  observed = 0,
  non_finite = 1,
  nodata_value = 2,
  out_of_range = 3,
  saturated = 4,
  absent = 5
};

// A declared nodata value as its source gives it: a number, or an integer
// kept exactly (a 64-bit one may not fit a double).
class NodataValue {
 public:
  NodataValue(double v) noexcept : v_(v) {}  // NOLINT: a number converts implicitly
  static NodataValue integer(std::int64_t v) noexcept { return NodataValue(Storage(v)); }
  static NodataValue integer(std::uint64_t v) noexcept { return NodataValue(Storage(v)); }

  bool is_integer() const noexcept { return !std::holds_alternative<double>(v_); }
  bool is_nan() const noexcept { return !is_integer() && std::isnan(std::get<double>(v_)); }
  // The nearest double.
  double as_double() const noexcept;
  // The value as a raw value of type Raw, the way numpy casts a fill value
  // to an array's type: rounded to a float type; kept by an integer type
  // only when it is a whole number the type holds. NaN and values the type
  // cannot hold match nothing.
  template <class Raw>
  std::optional<Raw> as_raw() const noexcept;

  // The same declared value: of the same kind (an integer, a number) and
  // equal, NaN being NaN's.
  bool operator==(const NodataValue& other) const noexcept;

  // A number of a JSON text: an integer exactly (json::Value's int, or
  // an integer above INT64_MAX it keeps), any other as its double.
  static NodataValue of_json(const json::Value& number);
  // The value as JSON: an integer that no double holds exactly as that
  // integer, any other as its double (so that a record written before of
  // the same value reads the same).
  json::Value to_json() const;

 private:
  using Storage = std::variant<double, std::int64_t, std::uint64_t>;
  explicit NodataValue(Storage v) noexcept : v_(v) {}
  Storage v_;
};

// A band's declared nodata value as the band's stored type `dtype` holds
// it, the way numpy casts a fill value to the band's own array before its
// `==` compares: rounded to a float type (NaN stays NaN), kept by an integer
// type only when it is a whole number the type holds (NodataValue::as_raw).
// Nothing where the type holds no such value: no value of the band equals
// it. A dtype other than numpy's numeric names keeps the value as it is.
std::optional<NodataValue> stored_nodata(const NodataValue& value, std::string_view dtype);

struct ObservationRules {
  // Declared nodata values of each band; one entry holds for every band;
  // empty: none. NaN entries are ignored (NaN is non-finite anyway).
  std::vector<std::vector<NodataValue>> nodata;
  // Scale of each band; one entry holds for every band; empty: 1.
  std::vector<double> scale;
  double offset = 0.0;
  // Physical [lo, hi].
  std::optional<std::pair<double, double>> valid_range;
  // Values outside the valid range (and infinities) are clipped to it, not gaps.
  bool clip = false;
  // The raw value of a saturated measurement of each band (saturation_value
  // of its stored type); one entry holds for every band; empty or nothing:
  // none. It is a gap of its own cause where the valid range excludes it.
  std::vector<std::optional<double>> saturated;
  // Nodata pixels are written as 0 in every band (else their bands keep
  // what the rule gave them: NaN for gaps, the value for observations).
  bool zero_nodata_pixels = true;
  // True for each band the read's product lacks (its values are gaps
  // "absent"); empty: none.
  std::vector<bool> absent;
};

// Throws ValueError for a scale or nodata list that is neither one entry nor
// one per band, absent flags that are not one per band, a non-finite scale or
// offset, or a range with lo > hi or a non-finite end.
void check_rules(const ObservationRules& rules, std::int64_t bands);

struct ObservationCounts {
  // Values of valid pixels, each under its cause.
  std::int64_t observed = 0, non_finite = 0, nodata_value = 0, out_of_range = 0, saturated = 0;
  // Of the nodata_value gaps, those a file's mask marked (observe's `masked`).
  std::int64_t masked_values = 0;
  // Observations that clipping moved onto the range.
  std::int64_t clipped = 0;
  // Finite values beyond the output type's range, clamped to it.
  std::int64_t beyond_type = 0;
  // Those of the pixels left out of the counts (observe's `counted`): a
  // value clamped there is clamped all the same.
  std::int64_t uncounted_beyond_type = 0;
  // Pixels every band of which is a gap, made nodata here (their values are
  // counted under their causes), and pixels a mask had marked nodata (their
  // values are counted in nodata_pixel_values only).
  std::int64_t gap_pixels = 0, masked_pixels = 0, nodata_pixel_values = 0;
  // Pixels every band of which holds its declared nodata value (or is a
  // band the product lacks): ordinary nodata pixels, counted (with their
  // values) apart from the gaps.
  std::int64_t declared_pixels = 0;
  // Of the gap pixels, those without a finite value in any band, and the
  // non-finite values of all gap pixels.
  std::int64_t non_finite_pixels = 0, non_finite_at_gap_pixels = 0;
  // Values that were never written (chunks absent from a Zarr array without
  // a fill value): gaps, counted apart from the rule's causes.
  std::int64_t unwritten = 0;
  // Values of valid pixels in bands the read's product lacks
  // (ObservationRules::absent): gaps of their own cause.
  std::int64_t absent_values = 0;
  // Observations of each band.
  std::vector<std::int64_t> observed_per_band;

  void add(const ObservationCounts& other);
  // Bands without an observation, ascending.
  std::vector<std::int64_t> empty_bands() const;
  std::int64_t gaps() const noexcept { return non_finite + nodata_value + out_of_range + saturated + absent_values; }
  // The non-finite values at pixels that stay valid.
  std::int64_t non_finite_at_valid_pixels() const noexcept { return non_finite - non_finite_at_gap_pixels; }
  // The gaps at pixels that stay valid: values held as NaN in the prepared
  // volume, which training and the quality passes leave out.
  std::int64_t gaps_at_valid_pixels() const noexcept;
};

// The arithmetic type of raw values of type Raw.
template <class Raw>
using DefaultWork = std::conditional_t<std::is_same_v<Raw, double>, double, float>;

// The rule of one band resolved for raw values of type Raw, computed in WorkT.
template <class Raw, class WorkT = DefaultWork<Raw>>
struct BandRule {
  using Work = WorkT;
  std::vector<Raw> nodata;  // in the raw type
  bool nan_is_nodata = false;  // the band declares NaN as its nodata value
  Work scale = 1, offset = 0;
  bool scaled = false, offset_set = false;
  Work lo = -std::numeric_limits<Work>::infinity(), hi = std::numeric_limits<Work>::infinity();
  bool clip = false;
  bool has_saturated = false;  // `saturated` is the band's saturated value
  Raw saturated{};

  static Work widen(Raw r) noexcept {
    if constexpr (std::is_same_v<Raw, Half>)
      return to_float(r);
    else
      return static_cast<Work>(r);
  }
  static bool same(Raw a, Raw b) noexcept {
    if constexpr (std::is_same_v<Raw, Half>)
      return to_float(a) == to_float(b);
    else
      return a == b;
  }

  // The cause of `raw`; `value` receives the observation's value (or NaN).
  Cause classify(Raw raw, Work& value, bool& clipped) const noexcept {
    clipped = false;
    if constexpr (!std::is_integral_v<Raw>)
      if (nan_is_nodata && !(widen(raw) == widen(raw))) {
        value = std::numeric_limits<Work>::quiet_NaN();
        return Cause::nodata_value;
      }
    for (const Raw n : nodata)
      if (same(raw, n)) {
        value = std::numeric_limits<Work>::quiet_NaN();
        return Cause::nodata_value;
      }
    Work x = widen(raw);
    if (scaled) x = x * scale;
    if (offset_set) x = x + offset;  // not for 0: -0.0 stays -0.0
    if (x != x) {
      value = x;
      return Cause::non_finite;
    }
    if (has_saturated && same(raw, saturated) && (x < lo || x > hi)) {
      value = std::numeric_limits<Work>::quiet_NaN();
      return Cause::saturated;
    }
    if (clip) {
      if (x < lo) {
        x = lo;
        clipped = true;
      } else if (x > hi) {
        x = hi;
        clipped = true;
      }
      value = x;
      return Cause::observed;
    }
    if (!(std::abs(x) <= std::numeric_limits<Work>::max())) {
      value = std::numeric_limits<Work>::quiet_NaN();
      return Cause::non_finite;
    }
    if (x < lo || x > hi) {
      value = std::numeric_limits<Work>::quiet_NaN();
      return Cause::out_of_range;
    }
    value = x;
    return Cause::observed;
  }
};

// The rules resolved per band (after check_rules) for raw values of type Raw.
template <class Raw, class Work = DefaultWork<Raw>>
std::vector<BandRule<Raw, Work>> resolve_rules(const ObservationRules& rules, std::int64_t bands);

// Applies the rule to `raw` (pixels x bands values, band-fastest) into `out`
// (same length, may be the same memory as `raw` when the types agree) and
// `nodata` (one flag per pixel: 1 = nodata; a pixel that is 1 on entry is a
// masked pixel). Gaps are NaN in `out`. Raw: any integer type, Half, float,
// double; Out: Half, float, double; Work: the default, or double for 64-bit
// integer raw values. `counted` (one flag per pixel, or empty for every
// pixel) names the pixels whose values the counts take: the others are
// decided alike and left out of the counts, as values that some other read
// counts (a halo cell its own chunk counts). `masked` (one flag per value,
// like `raw`, or empty for none) names the values the file's mask marks
// invalid: gaps of their band, counted as its nodata values are. Throws
// ValueError for sizes that do not agree or rules check_rules refuses.
template <class Raw, class Out, class Work = DefaultWork<Raw>>
ObservationCounts observe(std::span<const Raw> raw, std::int64_t bands, const ObservationRules& rules,
                          std::span<Out> out, std::span<std::uint8_t> nodata,
                          std::span<const std::uint8_t> counted = {}, std::span<const std::uint8_t> masked = {});

// The single lines: `count` values outside [lo, hi]; `values` non-finite
// values at pixels that stay valid, and the `gap_pixels` pixels without a
// finite band, made nodata (one line for both); the empty bands (0-based).
// Nothing when there is nothing to say.
std::optional<std::string> out_of_range_line(std::int64_t count, double lo, double hi);
std::optional<std::string> non_finite_line(std::int64_t values, std::int64_t gap_pixels = 0);
std::optional<std::string> empty_bands_line(std::span<const std::int64_t> bands);

// The warning lines of the counts, one per cause that occurred, in the order
// never written, nodata value, masked by the file's mask band, a channel the
// product lacks, non-finite (naming the pixels without a finite value), out
// of range, saturated, the other pixels without an observed band. (Empty bands are named by the
// preparation, which sees the whole cube.)
// `valid_range` names the range in its line.
std::vector<std::string> warning_lines(const ObservationCounts& counts,
                                       std::optional<std::pair<double, double>> valid_range);

// NaN values at pixels `nodata` does not mark (1 = nodata): the gaps a later
// step sees in values the rule wrote. Out: Half, float, double.
template <class Out>
std::int64_t nan_at_valid_pixels(std::span<const Out> values, std::int64_t bands, std::span<const std::uint8_t> nodata);

// Whether float16 holds the values of a band spanning [lo, hi] about as
// precisely as the normalised values the preparation makes of them. Float16
// keeps 11 significant bits: it rounds a raw value v to within about
// |v| * 2^-12, while a value normalised over the band's range rounds to
// within about (hi - lo) * 2^-12. So float16 holds the raw values when their
// largest magnitude is at most twice the range: a band 0 to 1, 0.2 to 1 or
// +/-40000 passes; 50000 +/- 5 (float16's spacing there is 32) or a constant
// band other than 0 does not. A band without a finite value passes.
bool float16_holds_range(double lo, double hi) noexcept;

// The bands of `values` (rows of `bands` values, one row per pixel) whose
// finite values at pixels `nodata` does not mark (1 = nodata) fail
// float16_holds_range over their own minimum and maximum. Out: Half, float,
// double.
template <class Out>
std::int64_t bands_float16_rounds_coarsely(std::span<const Out> values, std::int64_t bands,
                                           std::span<const std::uint8_t> nodata);

// What keeps float values where float16 was asked for, on the entry point
// that asked: train_dtype in params_override (encode_tiled called with it),
// in the train section of a configuration file (compress of a file, quorlib
// compress -c FILE.yaml), as an attribute of a configuration object
// (compress of a QRVAConfig, as estimate_config returns it), or the element
// type the encoder and its folder loader were created with (QRVACompressor's
// first argument, which has no configuration or params_override).
enum class Float16Remedy { params_override, configuration_file, configuration_object, encoder_dtype };

// "to keep them, " and what keeps float values on that entry point.
std::string float16_remedy_text(Float16Remedy remedy);

// The warning on float16 values of `bands` such bands, kept as float16
// because train_dtype "float16" asked for them, naming what keeps them on
// the entry point that asked.
std::string float16_rounding_line(std::int64_t bands, Float16Remedy remedy);

// The stored value that is reflectance 1 for an integer type that scales to
// reflectance (255 of uint8, 10000 of uint16 and int16), else nothing.
std::optional<double> reflectance_factor(std::string_view dtype) noexcept;
// The stored value of a saturated measurement of an integer type that scales
// to reflectance past 1: its maximum, 65535 of uint16 and 32767 of int16;
// else nothing (uint8 holds reflectance 1 at its maximum, 255).
std::optional<double> saturation_value(std::string_view dtype) noexcept;

// The invalid-value error of a run without any observation: "no observed
// value in " + what (a path, or "the cube" for arrays).
[[noreturn]] void throw_no_observation(const std::string& what);
// Throws that error when the counts hold no observation.
void require_observation(const ObservationCounts& counts, const std::string& what);

}  // namespace quorlib::values
