// Compiled without floating-point contraction (see CMakeLists.txt): the
// scale-and-offset step is a multiply followed by an add, each rounded.
#include "values/observation.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/errors.hpp"
#include "json/json.hpp"

namespace quorlib::values {
namespace {

// An empty list means the rule is not set, and a single entry is shared by the bands; any other
// length must equal the band count.
bool per_band_size_ok(std::size_t n, std::int64_t bands) {
  return n == 0 || n == 1 || static_cast<std::int64_t>(n) == bands;
}

// The list must not be empty, and b must be below its size unless it holds one entry; check_rules
// establishes the sizes, and callers test for empty first.
template <class V>
const V& entry(const std::vector<V>& v, std::int64_t b) {
  return v.size() == 1 ? v.front() : v[static_cast<std::size_t>(b)];
}

// The largest finite magnitude of the output type. Half needs its own branch with float16's
// maximum, 65504.
template <class Out>
constexpr double largest_of() {
  if constexpr (std::is_same_v<Out, Half>)
    return 65504.0;
  else
    return static_cast<double>(std::numeric_limits<Out>::max());
}

template <class Out, class Work>
Out store(Work x) noexcept {
  if constexpr (std::is_same_v<Out, Half>)
    return to_half(x);
  else
    return static_cast<Out>(x);
}

}  // namespace

// Integers beyond 2^53 may be rounded here, so exact comparisons go through as_raw instead.
double NodataValue::as_double() const noexcept {
  return std::visit([](auto v) { return static_cast<double>(v); }, v_);
}

// NaN equals NaN here, unlike in plain floating-point comparison. Otherwise the variants are
// compared, so an integer and a double held as different alternatives are unequal even when they
// are the same number.
bool NodataValue::operator==(const NodataValue& other) const noexcept {
  return (is_nan() && other.is_nan()) || v_ == other.v_;
}

// Integer forms are tried before the double, because a double cannot hold every 64-bit integer
// beyond 2^53.
NodataValue NodataValue::of_json(const json::Value& v) {
  if (v.is_int()) return integer(v.as_int());
  if (const auto u = v.exact_unsigned()) return integer(*u);
  return v.as_double();
}

// An integer is written as a double when that loses nothing, and as an exact integer otherwise:
// -9999 goes out as a double, while 9007199254740993 (2^53 + 1) would come back as
// 9007199254740992 and so stays an integer.
json::Value NodataValue::to_json() const {
  return std::visit(
      [](auto v) -> json::Value {
        if constexpr (std::is_same_v<decltype(v), double>) {
          return v;
        } else {
          // 2^63 and 2^64 are doubles no integer of the type reaches.
          const double d = static_cast<double>(v);
          // The magnitude test must come first: casting a double of 2^63 back to a signed 64-bit
          // integer is undefined. Unsigned values from 2^63 upwards therefore take the exact
          // integer branch.
          if (std::abs(d) < 0x1p63 && static_cast<decltype(v)>(d) == v) return d;
          if constexpr (std::is_same_v<decltype(v), std::uint64_t>)
            return json::Value::unsigned_integer(v);
          else
            return json::Value(static_cast<long long>(v));
        }
      },
      v_);
}

// Gives the value as an element of type Raw, or nothing when the type cannot hold it. NaN also
// gives nothing, even for floating types, so callers must test is_nan() separately. Floating types
// accept rounding; integer types demand an exact match.
template <class Raw>
std::optional<Raw> NodataValue::as_raw() const noexcept {
  if (const auto* d = std::get_if<double>(&v_)) {
    const double v = *d;
    if (std::isnan(v)) return std::nullopt;
    if constexpr (std::is_same_v<Raw, Half>) {
      const Half h = to_half(v);
      // A finite value that overflows to infinity is refused, since it would otherwise match
      // infinite data: 70000 has no float16 form. An infinity given as such is kept.
      if (std::isfinite(v) && !is_finite(h)) return std::nullopt;
      return h;
    } else if constexpr (std::is_floating_point_v<Raw>) {
      const Raw r = static_cast<Raw>(v);
      if (std::isfinite(v) && !std::isfinite(r)) return std::nullopt;
      return r;
    } else {
      // An integer element can equal neither a fraction nor an infinity, so 0.5 or inf yields
      // nothing.
      if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
      // Bounds as doubles: the maximum of a 64-bit type rounds up to 2^63 or 2^64, outside the type.
      const double lo = static_cast<double>(std::numeric_limits<Raw>::min());
      const double hi = static_cast<double>(std::numeric_limits<Raw>::max());
      // Up to 32 bits the maximum is exact, so the limit is one above it: for uint8, 255 passes
      // and 256 is refused. For 64-bit types the maximum has already rounded up to 2^63 or 2^64,
      // so reaching it is too much and nothing is added.
      if (v < lo || v >= hi + (hi < 9e15 ? 1.0 : 0.0)) return std::nullopt;
      return static_cast<Raw>(v);
    }
  }
  return std::visit(
      [](auto v) -> std::optional<Raw> {
        if constexpr (std::is_same_v<decltype(v), double>) {
          return std::nullopt;  // handled above
        } else if constexpr (std::is_integral_v<Raw>) {
          // in_range compares across signedness by value, so -1 is refused for uint16 instead of
          // wrapping to 65535.
          if (!std::in_range<Raw>(v)) return std::nullopt;
          return static_cast<Raw>(v);
        } else if constexpr (std::is_same_v<Raw, Half>) {
          const Half h = to_half(static_cast<double>(v));
          if (!is_finite(h)) return std::nullopt;
          return h;
        } else {
          // For float32, 16777217 becomes 16777216, which is also what an array of that type would
          // contain.
          return static_cast<Raw>(v);  // rounded, as a float type holds it
        }
      },
      v_);
}

// Gives the nodata value as an array of the named dtype would hold it, or nothing when the dtype
// cannot represent it. The lambda's argument is a zero that serves just to select the raw type.
std::optional<NodataValue> stored_nodata(const NodataValue& value, std::string_view dtype) {
  const auto in = [&](auto zero) -> std::optional<NodataValue> {
    using Raw = decltype(zero);
    if constexpr (std::is_floating_point_v<Raw>) {
      // This test precedes as_raw, which returns nothing for NaN; a floating dtype does hold NaN.
      // For integer dtypes NaN falls through to the empty result.
      if (value.is_nan()) return value;
      if (const auto r = value.as_raw<Raw>()) return NodataValue(static_cast<double>(*r));
    } else if (const auto r = value.as_raw<Raw>()) {
      // Keeping the signedness of the raw type lets the largest uint64 survive, which a signed
      // 64-bit integer could not hold.
      if constexpr (std::is_signed_v<Raw>)
        return NodataValue::integer(static_cast<std::int64_t>(*r));
      else
        return NodataValue::integer(static_cast<std::uint64_t>(*r));
    }
    return std::nullopt;
  };
  if (dtype == "int8") return in(std::int8_t{});
  if (dtype == "uint8" || dtype == "bool") return in(std::uint8_t{});
  if (dtype == "int16") return in(std::int16_t{});
  if (dtype == "uint16") return in(std::uint16_t{});
  if (dtype == "int32") return in(std::int32_t{});
  if (dtype == "uint32") return in(std::uint32_t{});
  if (dtype == "int64") return in(std::int64_t{});
  if (dtype == "uint64") return in(std::uint64_t{});
  if (dtype == "float32") return in(float{});
  if (dtype == "float64") return in(double{});
  // A dtype name not listed above leaves the value unchanged rather than failing.
  return value;
}

// Rejects rules that the per-band lookups could not index or compare. Empty lists pass as rules
// that are not set.
void check_rules(const ObservationRules& rules, std::int64_t bands) {
  if (bands < 1) throw ValueError("values need at least one band");
  if (!per_band_size_ok(rules.scale.size(), bands))
    throw ValueError("data_scale must hold one value or one per band");
  if (!per_band_size_ok(rules.nodata.size(), bands))
    throw ValueError("nodata values must be given once or once per band");
  if (!per_band_size_ok(rules.saturated.size(), bands))
    throw ValueError("saturated values must be given once or once per band");
  // Unlike the other lists, a single flag is not shared by several bands, because observe indexes
  // this list directly by band number.
  if (!rules.absent.empty() && static_cast<std::int64_t>(rules.absent.size()) != bands)
    throw ValueError("absent bands must be flagged once per band");
  for (const double s : rules.scale)
    if (!std::isfinite(s)) throw ValueError("data_scale must hold finite numbers");
  if (!std::isfinite(rules.offset)) throw ValueError("the value offset must be a finite number");
  if (rules.valid_range) {
    const auto [lo, hi] = *rules.valid_range;
    // NaN bounds need their own test, since lo > hi is false when either is NaN. Infinite bounds
    // pass and give a range open on that side; lo may equal hi.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi)
      throw ValueError("valid_range must be (lo, hi) with lo <= hi");
  }
}

// Sums counts field by field, so partial results of one dataset can be merged in any order.
void ObservationCounts::add(const ObservationCounts& o) {
  observed += o.observed;
  non_finite += o.non_finite;
  nodata_value += o.nodata_value;
  masked_values += o.masked_values;
  out_of_range += o.out_of_range;
  saturated += o.saturated;
  clipped += o.clipped;
  beyond_type += o.beyond_type;
  uncounted_beyond_type += o.uncounted_beyond_type;
  gap_pixels += o.gap_pixels;
  declared_pixels += o.declared_pixels;
  non_finite_pixels += o.non_finite_pixels;
  non_finite_at_gap_pixels += o.non_finite_at_gap_pixels;
  masked_pixels += o.masked_pixels;
  nodata_pixel_values += o.nodata_pixel_values;
  unwritten += o.unwritten;
  absent_values += o.absent_values;
  // The per-band list grows to the longer of the two, so a total that starts with an empty list
  // can take in the first part.
  if (observed_per_band.size() < o.observed_per_band.size()) observed_per_band.resize(o.observed_per_band.size(), 0);
  for (std::size_t b = 0; b < o.observed_per_band.size(); ++b) observed_per_band[b] += o.observed_per_band[b];
}

// A gap pixel has a gap in each of its bands, and observe adds those to the causes as well, so
// they are taken out here. With 4 bands, 10 gaps and 2 gap pixels, 10 - 2 * 4 = 2 gaps lie at
// valid pixels.
std::int64_t ObservationCounts::gaps_at_valid_pixels() const noexcept {
  return gaps() - gap_pixels * static_cast<std::int64_t>(observed_per_band.size());
}

// Band indices count from 0 and come in ascending order. Counts whose per-band list is still empty
// report no band at all.
std::vector<std::int64_t> ObservationCounts::empty_bands() const {
  std::vector<std::int64_t> out;
  for (std::size_t b = 0; b < observed_per_band.size(); ++b)
    if (observed_per_band[b] == 0) out.push_back(static_cast<std::int64_t>(b));
  return out;
}

// Validates the rules, then turns them into one record per band, with the values to match in the
// raw type and the arithmetic in Work. This lets observe compare raw elements before any scaling.
template <class Raw, class Work>
std::vector<BandRule<Raw, Work>> resolve_rules(const ObservationRules& rules, std::int64_t bands) {
  check_rules(rules, bands);
  std::vector<BandRule<Raw, Work>> out(static_cast<std::size_t>(bands));
  for (std::int64_t b = 0; b < bands; ++b) {
    BandRule<Raw, Work>& r = out[static_cast<std::size_t>(b)];
    if (!rules.nodata.empty())
      for (const NodataValue& v : entry(rules.nodata, b)) {
        // No integer equals NaN, so for integer data a NaN nodata value has no effect. For
        // floating types it becomes a flag, because an equality test would not find it.
        if (v.is_nan()) {
          if constexpr (!std::is_integral_v<Raw>) r.nan_is_nodata = true;
          continue;
        }
        // A nodata value the raw type cannot hold is dropped, as no element could match it: -9999
        // disappears for uint16.
        if (const auto raw = v.as_raw<Raw>()) r.nodata.push_back(*raw);
      }
    const double scale = rules.scale.empty() ? 1.0 : entry(rules.scale, b);
    r.scale = static_cast<Work>(scale);
    r.offset = static_cast<Work>(rules.offset);
    // Tested on the doubles, before narrowing to Work, so a scale that merely rounds to 1 still
    // counts as scaling.
    r.scaled = !(scale == 1.0) || !(rules.offset == 0.0);
    r.offset_set = !(rules.offset == 0.0);
    if (rules.valid_range) {
      r.lo = static_cast<Work>(rules.valid_range->first);
      r.hi = static_cast<Work>(rules.valid_range->second);
    }
    // Clipping needs bounds to clip to, so the request has no effect without a valid range.
    r.clip = rules.clip && rules.valid_range.has_value();
    // A saturation value outside the raw type is ignored, for example 65535 with uint8 data.
    if (!rules.saturated.empty())
      if (const std::optional<double> v = entry(rules.saturated, b))
        if (const auto raw = NodataValue(*v).as_raw<Raw>()) {
          r.has_saturated = true;
          r.saturated = *raw;
        }
  }
  return out;
}

// Assigns each raw value a cause, writes the scaled value or NaN to out, and tallies the causes.
// Values are laid out pixel by pixel with their bands adjacent. nodata is both input and output:
// pixels flagged on entry are treated as masked, and pixels found to have no observed band are
// flagged here. Empty counted and masked spans mean that every pixel counts and that no value is
// masked.
template <class Raw, class Out, class Work>
ObservationCounts observe(std::span<const Raw> raw, std::int64_t bands, const ObservationRules& rules,
                          std::span<Out> out, std::span<std::uint8_t> nodata,
                          std::span<const std::uint8_t> counted, std::span<const std::uint8_t> masked) {
  using Rule = BandRule<Raw, Work>;
  // Resolving first also rejects a band count below 1 before it is converted to an unsigned size.
  const std::vector<Rule> rule = resolve_rules<Raw, Work>(rules, bands);
  const auto C = static_cast<std::size_t>(bands);
  if (raw.size() != out.size() || raw.size() != nodata.size() * C)
    throw ValueError("values, output and nodata flags do not agree in size");
  if (!counted.empty() && counted.size() != nodata.size())
    throw ValueError("counted flags and nodata flags do not agree in size");
  if (!masked.empty() && masked.size() != raw.size())
    throw ValueError("masked flags and values do not agree in size");
  // The limit must be finite in Work too: for double output computed in float, the maximum of
  // float applies instead of double's.
  const Work big = static_cast<Work>(std::min<double>(largest_of<Out>(), static_cast<double>(std::numeric_limits<Work>::max())));
  const Work finite_max = std::numeric_limits<Work>::max();
  const Out qnan = store<Out>(std::numeric_limits<Work>::quiet_NaN());

  // Values are decided a block of pixels at a time: one flat pass over the
  // block's values (cause and output, the band's parameters repeated over the
  // block so that the pass does not depend on the band count), then one pass
  // over its pixels for the masks and the counts. Bands of more than one
  // nodata value, and clipping, take the rule value by value.
  constexpr std::size_t kBlockPixels = 256;
  const std::size_t block_values = kBlockPixels * C;
  bool flat = true;
  // One band with several nodata values, or with clipping, sends the whole call down the
  // value-by-value path.
  for (const Rule& r : rule) flat = flat && r.nodata.size() <= 1 && !r.clip;
  std::vector<Work> sc(block_values), off(block_values), lo(block_values), hi(block_values);
  std::vector<Raw> nd(block_values), sat(block_values);
  std::vector<std::uint8_t> has_nd(block_values), nan_nd(block_values), add_off(block_values), has_sat(block_values);
  for (std::size_t i = 0; i < block_values; ++i) {
    const Rule& r = rule[i % C];
    // Multiplying by 1 leaves an unscaled value as it is, so the flat pass needs no branch for it.
    sc[i] = r.scaled ? r.scale : Work(1);
    off[i] = r.offset;
    add_off[i] = r.offset_set;
    lo[i] = r.lo;
    hi[i] = r.hi;
    // The flag guards the placeholder on the next line: without it, a band with no nodata value
    // would lose its genuine zeros.
    has_nd[i] = r.nodata.empty() ? 0 : 1;
    nd[i] = r.nodata.empty() ? Raw{} : r.nodata.front();
    nan_nd[i] = r.nan_is_nodata;
    has_sat[i] = r.has_saturated;
    sat[i] = r.saturated;
  }
  // moved records clipping, which the flat path never does, so it stays empty there; later
  // accesses must be guarded by !flat.
  std::vector<std::uint8_t> code(block_values), cut(block_values), moved(flat ? 0 : block_values);

  // Pixels excluded by counted are tallied in ignored, which keeps the pixel pass the same for
  // both kinds.
  ObservationCounts counts, ignored;
  counts.observed_per_band.assign(C, 0);
  ignored.observed_per_band.assign(C, 0);
  for (std::size_t p0 = 0; p0 < nodata.size(); p0 += kBlockPixels) {
    // The last block may be short. Since each block starts at band 0 of a pixel, the repeated band
    // parameters still line up.
    const std::size_t np = std::min(kBlockPixels, nodata.size() - p0), n = np * C;
    const Raw* in = raw.data() + p0 * C;
    Out* o = out.data() + p0 * C;
    if (flat) {
      for (std::size_t i = 0; i < n; ++i) {
        const Raw r = in[i];
        Work x = Rule::widen(r) * sc[i];
        // Skipping a zero offset keeps the sign of a negative zero, since -0.0 + 0.0 gives +0.0.
        x = add_off[i] ? x + off[i] : x;
        const bool nan = x != x;
        // Nodata is matched on the raw element, before scaling, so rounding in the scale step
        // cannot hide a match.
        const bool declared = (has_nd[i] && Rule::same(r, nd[i])) || (nan && nan_nd[i]);
        // This looks at the scaled value, so a finite input that overflows in Work counts as
        // non-finite too.
        const bool infinite = !nan && !(std::abs(x) <= finite_max);
        const bool outside = (x < lo[i]) || (x > hi[i]);
        const bool saturated = has_sat[i] && Rule::same(r, sat[i]);
        // The codes must agree with the Cause enumerators, as the other path casts those and the
        // tallies below index by number. Nodata wins over the other causes, and saturation is
        // considered just for values outside the range. A uint16 65535 scaled by 0.0001 is 6.5535:
        // with range (0, 1) and saturation value 65535 it gets 4, but 2 if 65535 is also the
        // nodata value.
        const std::uint8_t c = declared ? 2 : (nan || infinite) ? 1 : outside ? (saturated ? 4 : 3) : 0;
        // An observed value too large for the output type stays observed but is clamped and
        // recorded in cut: 70000 written as float16 becomes 65504.
        const bool over = c == 0 && (x > big || x < -big);
        x = x > big ? big : x;
        x = x < -big ? -big : x;
        code[i] = c;
        cut[i] = over;
        o[i] = c ? qnan : store<Out>(x);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        Work x;
        bool clipped;
        // classify hands back the scaled value in x and reports in clipped whether it moved the
        // value to a bound.
        const Cause c = rule[i % C].classify(in[i], x, clipped);
        code[i] = static_cast<std::uint8_t>(c);
        moved[i] = c == Cause::observed && clipped;
        const bool over = c == Cause::observed && (x > big || x < -big);
        x = x > big ? big : x;
        x = x < -big ? -big : x;
        cut[i] = over;
        o[i] = c != Cause::observed ? qnan : store<Out>(x);
      }
    }
    if (!masked.empty()) {
      // A value the file's mask marks invalid is a gap, as its band's nodata value is.
      const std::uint8_t* m = masked.data() + p0 * C;
      for (std::size_t i = 0; i < n; ++i)
        if (m[i]) {
          // The mask overrides whatever cause was found before, even a non-finite one. Clearing
          // cut and moved keeps the discarded value out of the clamping and clipping counts.
          code[i] = static_cast<std::uint8_t>(Cause::nodata_value);
          cut[i] = 0;
          if (!flat) moved[i] = 0;
          o[i] = qnan;
        }
    }
    if (!rules.absent.empty())
      // A band the product lacks holds no value, whatever the source filled it with.
      for (std::size_t i = 0; i < n; ++i)
        if (rules.absent[i % C]) {
          // This runs after the mask, so a masked value in an absent band counts as absent and not
          // among the masked values.
          code[i] = static_cast<std::uint8_t>(Cause::absent);
          cut[i] = 0;
          if (!flat) moved[i] = 0;
          o[i] = qnan;
        }
    for (std::size_t q = 0; q < np; ++q) {
      const std::uint8_t* cq = code.data() + q * C;
      Out* oq = o + q * C;
      std::uint8_t& flag = nodata[p0 + q];
      // A pixel left out of the counts is decided all the same.
      ObservationCounts& to = counted.empty() || counted[p0 + q] ? counts : ignored;
      if (!flat)
        for (std::size_t b = 0; b < C; ++b) to.clipped += moved[q * C + b];
      // A pixel flagged on entry adds nothing to the cause counts. Its output keeps the values
      // written above unless zeroing is requested.
      if (flag) {
        ++to.masked_pixels;
        to.nodata_pixel_values += static_cast<std::int64_t>(C);
        if (rules.zero_nodata_pixels) std::fill(oq, oq + C, Out{});
        continue;
      }
      // One counter per cause code, 0 to 5; together they add up to C.
      std::size_t n_cause[6] = {0, 0, 0, 0, 0, 0};
      for (std::size_t b = 0; b < C; ++b) ++n_cause[cq[b]];
      if (n_cause[0] == 0) {
        // Nothing observed: a nodata pixel. One whose every band holds its
        // declared nodata value (or is a band the product lacks) is an
        // ordinary nodata pixel; any other is counted under the causes of
        // its gaps. A band the product lacks holds no finite value either.
        flag = 1;
        if (rules.zero_nodata_pixels) std::fill(oq, oq + C, Out{});
        // With three bands, two nodata values and one absent band give 2 + 1 = 3, a declared
        // pixel. Two nodata values and one NaN give 2, so that pixel is a gap pixel instead.
        if (n_cause[2] + n_cause[5] == C) {
          ++to.declared_pixels;
          to.nodata_pixel_values += static_cast<std::int64_t>(C);
          continue;
        }
        // There is no continue here: the gaps of this pixel are also added to the cause totals
        // below, which gaps_at_valid_pixels relies on.
        ++to.gap_pixels;
        // A pixel with nothing but absent bands has already left as declared, so a match here
        // includes at least one non-finite value.
        to.non_finite_pixels += n_cause[1] + n_cause[5] == C ? 1 : 0;
        to.non_finite_at_gap_pixels += static_cast<std::int64_t>(n_cause[1]);
      }
      to.observed += static_cast<std::int64_t>(n_cause[0]);
      to.non_finite += static_cast<std::int64_t>(n_cause[1]);
      to.nodata_value += static_cast<std::int64_t>(n_cause[2]);
      // Masked values are a subset of nodata_value, not a separate cause; warning_lines subtracts
      // them again to report the two apart.
      if (!masked.empty())
        for (std::size_t b = 0; b < C; ++b)
          to.masked_values += masked[(p0 + q) * C + b] && cq[b] == static_cast<std::uint8_t>(Cause::nodata_value);
      to.out_of_range += static_cast<std::int64_t>(n_cause[3]);
      to.saturated += static_cast<std::int64_t>(n_cause[4]);
      to.absent_values += static_cast<std::int64_t>(n_cause[5]);
      for (std::size_t b = 0; b < C; ++b) {
        to.observed_per_band[b] += cq[b] == 0 ? 1 : 0;
        to.beyond_type += cut[q * C + b];
      }
    }
  }
  // Of the excluded pixels, just the number of clamped values is passed on; their other tallies
  // are dropped.
  counts.uncounted_beyond_type = ignored.beyond_type;
  return counts;
}

// Counts NaN values at pixels whose nodata flag is clear. Infinities are not counted, and a band
// count below 1 is treated as 1.
template <class Out>
std::int64_t nan_at_valid_pixels(std::span<const Out> values, std::int64_t bands, std::span<const std::uint8_t> nodata) {
  const auto C = static_cast<std::size_t>(std::max<std::int64_t>(bands, 1));
  if (values.size() != nodata.size() * C) throw ValueError("values and nodata flags do not agree in size");
  std::int64_t n = 0;
  for (std::size_t p = 0; p < nodata.size(); ++p) {
    if (nodata[p]) continue;
    for (std::size_t b = 0; b < C; ++b) {
      const Out v = values[p * C + b];
      if constexpr (std::is_same_v<Out, Half>)
        n += std::isnan(to_float(v)) ? 1 : 0;
      else
        n += std::isnan(v) ? 1 : 0;
    }
  }
  return n;
}
// The template bodies live in this source file, so other files can link just the output types
// instantiated here.
template std::int64_t nan_at_valid_pixels<Half>(std::span<const Half>, std::int64_t, std::span<const std::uint8_t>);
template std::int64_t nan_at_valid_pixels<float>(std::span<const float>, std::int64_t, std::span<const std::uint8_t>);
template std::int64_t nan_at_valid_pixels<double>(std::span<const double>, std::int64_t, std::span<const std::uint8_t>);

// Float16 steps grow with magnitude, so a narrow range far from zero is resolved poorly. For 280
// to 320 the test is 320 <= 2 * 40, which fails; for 0 to 1 it is 1 <= 2, which holds. An inverted
// or NaN range counts as held, while a constant non-zero band fails.
bool float16_holds_range(double lo, double hi) noexcept {
  if (!(lo <= hi)) return true;
  return std::max(std::abs(lo), std::abs(hi)) <= 2.0 * (hi - lo);
}

// Finds the finite minimum and maximum of each band over unflagged pixels, then counts the bands
// that fail float16_holds_range.
template <class Out>
std::int64_t bands_float16_rounds_coarsely(std::span<const Out> values, std::int64_t bands,
                                           std::span<const std::uint8_t> nodata) {
  const auto C = static_cast<std::size_t>(std::max<std::int64_t>(bands, 1));
  if (values.size() != nodata.size() * C) throw ValueError("values and nodata flags do not agree in size");
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starting from an inverted range means that a band without a finite value stays inverted and is
  // not counted.
  std::vector<std::array<double, 2>> span(C, {inf, -inf});
  for (std::size_t p = 0; p < nodata.size(); ++p) {
    if (nodata[p]) continue;
    for (std::size_t b = 0; b < C; ++b) {
      double v = 0.0;
      if constexpr (std::is_same_v<Out, Half>)
        v = to_float(values[p * C + b]);
      else
        v = static_cast<double>(values[p * C + b]);
      // One infinity would make the range infinite and so hide a band whose finite values are
      // coarsely rounded.
      if (!std::isfinite(v)) continue;
      span[b][0] = std::min(span[b][0], v);
      span[b][1] = std::max(span[b][1], v);
    }
  }
  return static_cast<std::int64_t>(std::count_if(span.begin(), span.end(), [](const std::array<double, 2>& s) {
    return !float16_holds_range(s[0], s[1]);
  }));
}
template std::int64_t bands_float16_rounds_coarsely<Half>(std::span<const Half>, std::int64_t,
                                                          std::span<const std::uint8_t>);
template std::int64_t bands_float16_rounds_coarsely<float>(std::span<const float>, std::int64_t,
                                                           std::span<const std::uint8_t>);
template std::int64_t bands_float16_rounds_coarsely<double>(std::span<const double>, std::int64_t,
                                                            std::span<const std::uint8_t>);

std::string float16_remedy_text(Float16Remedy remedy) {
  switch (remedy) {
    case Float16Remedy::encoder_dtype:
      return "to keep them, create the encoder with train_dtype \"float32\", its first argument "
             "(QRVACompressor(\"float32\", ...)), or the loader with QRVADatasetLoader(dtype=\"float32\")";
    case Float16Remedy::configuration_file:
      return "to keep them, set train_dtype: float32 (or auto) in the train section of the configuration file "
             "(quorlib compress -c FILE.yaml)";
    case Float16Remedy::configuration_object:
      return "to keep them, set config.train_dtype = \"float32\" (or \"auto\") on the configuration before "
             "compress(config)";
    // This case shares the final return, which also gives a value outside the enumerators a usable
    // text.
    case Float16Remedy::params_override:
      break;
  }
  return "to keep them, pass train_dtype=\"float32\" (or \"auto\") in params_override";
}

// The wording spells out the factor 2 of float16_holds_range, so the two must change together.
std::string float16_rounding_line(std::int64_t bands, Float16Remedy remedy) {
  return "Warning: float16 rounds the values of " + std::to_string(bands) +
         " band(s) more coarsely than their range needs (their magnitude exceeds twice their range; train_dtype "
         "\"float16\"); " +
         float16_remedy_text(remedy);
}

// Instantiates the templates for one raw type. The observe lines name no Work and so use its
// default, while resolve_rules is given float explicitly.
#define QUORLIB_OBSERVE_RAW(Raw)                                                                                 \
  template std::optional<Raw> NodataValue::as_raw<Raw>() const noexcept;                                         \
  template std::vector<BandRule<Raw, float>> resolve_rules<Raw, float>(const ObservationRules&, std::int64_t);   \
  template ObservationCounts observe<Raw, Half>(std::span<const Raw>, std::int64_t, const ObservationRules&,     \
                                                std::span<Half>, std::span<std::uint8_t>,                        \
                                                std::span<const std::uint8_t>, std::span<const std::uint8_t>);                                  \
  template ObservationCounts observe<Raw, float>(std::span<const Raw>, std::int64_t, const ObservationRules&,    \
                                                 std::span<float>, std::span<std::uint8_t>,                      \
                                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>);                                 \
  template ObservationCounts observe<Raw, double>(std::span<const Raw>, std::int64_t, const ObservationRules&,   \
                                                  std::span<double>, std::span<std::uint8_t>,                    \
                                                  std::span<const std::uint8_t>, std::span<const std::uint8_t>);
// A new raw type must be added to this list before other files can link observe for it.
QUORLIB_OBSERVE_RAW(std::int8_t)
QUORLIB_OBSERVE_RAW(std::uint8_t)
QUORLIB_OBSERVE_RAW(std::int16_t)
QUORLIB_OBSERVE_RAW(std::uint16_t)
QUORLIB_OBSERVE_RAW(std::int32_t)
QUORLIB_OBSERVE_RAW(std::uint32_t)
QUORLIB_OBSERVE_RAW(std::int64_t)
QUORLIB_OBSERVE_RAW(std::uint64_t)
QUORLIB_OBSERVE_RAW(Half)
QUORLIB_OBSERVE_RAW(float)
QUORLIB_OBSERVE_RAW(double)
#undef QUORLIB_OBSERVE_RAW
template std::vector<BandRule<double, double>> resolve_rules<double, double>(const ObservationRules&, std::int64_t);
// Adds double arithmetic for 64-bit integers. Float has 24 significant bits and turns 16777217
// into 16777216, whereas double is exact up to 2^53.
#define QUORLIB_OBSERVE_WIDE(Raw)                                                                               \
  template ObservationCounts observe<Raw, Half, double>(std::span<const Raw>, std::int64_t,                    \
                                                        const ObservationRules&, std::span<Half>,              \
                                                        std::span<std::uint8_t>, std::span<const std::uint8_t>,                 \
                                                        std::span<const std::uint8_t>); \
  template ObservationCounts observe<Raw, float, double>(std::span<const Raw>, std::int64_t,                   \
                                                         const ObservationRules&, std::span<float>,            \
                                                         std::span<std::uint8_t>, std::span<const std::uint8_t>,                 \
                                                        std::span<const std::uint8_t>); \
  template ObservationCounts observe<Raw, double, double>(std::span<const Raw>, std::int64_t,                  \
                                                          const ObservationRules&, std::span<double>,          \
                                                          std::span<std::uint8_t>, std::span<const std::uint8_t>,                 \
                                                        std::span<const std::uint8_t>);
QUORLIB_OBSERVE_WIDE(std::int64_t)
QUORLIB_OBSERVE_WIDE(std::uint64_t)
#undef QUORLIB_OBSERVE_WIDE

std::optional<std::string> out_of_range_line(std::int64_t count, double lo, double hi) {
  // An absent line means there is nothing to report, so callers can test the optional instead of
  // the count.
  if (count <= 0) return std::nullopt;
  return "Warning: " + std::to_string(count) + " value(s) outside the valid range [" + json::format_float(lo) + ", " +
         json::format_float(hi) + "] are gaps of their band, left out of training.";
}

// The counts are independent: values alone give the first clause, pixels alone give a sentence of
// their own, both are joined by a semicolon, and neither gives nothing.
std::optional<std::string> non_finite_line(std::int64_t values, std::int64_t gap_pixels) {
  const std::string pixels = std::to_string(gap_pixels) + " pixel(s) without a finite band are treated as nodata";
  if (values <= 0) {
    if (gap_pixels <= 0) return std::nullopt;
    return "Warning: " + pixels + ".";
  }
  std::string line = "Warning: " + std::to_string(values) +
                     " non-finite value(s) at valid pixels are left out of training (gaps of their band)";
  if (gap_pixels > 0) line += "; " + pixels;
  return line + ".";
}

// Bands are listed with the indices passed in, so 0 and 2 read as "0, 2".
std::optional<std::string> empty_bands_line(std::span<const std::int64_t> bands) {
  if (bands.empty()) return std::nullopt;
  std::string names;
  for (const std::int64_t b : bands) names += (names.empty() ? "" : ", ") + std::to_string(b);
  return "Warning: band(s) " + names + " hold no finite value at a valid pixel; they decode as NaN.";
}

// Collects the lines in a fixed order, each present just when its count is above zero; without a
// valid range, out-of-range values are not mentioned.
std::vector<std::string> warning_lines(const ObservationCounts& c,
                                       std::optional<std::pair<double, double>> valid_range) {
  std::vector<std::string> lines;
  if (c.unwritten > 0)
    lines.push_back("Warning: " + std::to_string(c.unwritten) +
                    " value(s) of the Zarr store that were never written (chunks absent from an array without a "
                    "fill value) are gaps, left out of training.");
  // Masked values are included in nodata_value, so 10 nodata values of which 4 are masked give 6
  // here and 4 in the next line.
  if (const std::int64_t declared = c.nodata_value - c.masked_values; declared > 0)
    lines.push_back("Warning: " + std::to_string(declared) +
                    " value(s) equal to their band's nodata value are gaps of their band, left out of training.");
  if (c.masked_values > 0)
    lines.push_back("Warning: " + std::to_string(c.masked_values) +
                    " value(s) that their file's mask band marks invalid are gaps of their band, left out of "
                    "training.");
  if (c.absent_values > 0)
    lines.push_back("Warning: " + std::to_string(c.absent_values) +
                    " value(s) of channels that their frame's product lacks are gaps of their band, left out of "
                    "training.");
  if (const auto line = non_finite_line(c.non_finite_at_valid_pixels(), c.non_finite_pixels)) lines.push_back(*line);
  if (valid_range)
    if (const auto line = out_of_range_line(c.out_of_range, valid_range->first, valid_range->second))
      lines.push_back(*line);
  if (c.saturated > 0)
    lines.push_back("Warning: " + std::to_string(c.saturated) +
                    " saturated value(s) (their type's maximum) are gaps of their band, left out of training.");
  // Gap pixels already named in the non-finite line are left out: 5 gap pixels with 2 non-finite
  // ones leave 3.
  if (const std::int64_t rest = c.gap_pixels - c.non_finite_pixels; rest > 0)
    lines.push_back("Warning: " + std::to_string(rest) + " pixel(s) without an observed band are treated as nodata.");
  return lines;
}

// Types without an entry, floating types among them, give nothing, so the caller must handle the
// missing factor.
std::optional<double> reflectance_factor(std::string_view dtype) noexcept {
  if (dtype == "uint8") return 255.0;
  if (dtype == "uint16" || dtype == "int16") return 10000.0;
  return std::nullopt;
}

// The values are the maxima of the two types. uint8 has a reflectance factor but no saturation
// value.
std::optional<double> saturation_value(std::string_view dtype) noexcept {
  if (dtype == "uint16") return 65535.0;
  if (dtype == "int16") return 32767.0;
  return std::nullopt;
}

void throw_no_observation(const std::string& what) { throw ValueError("no observed value in " + what); }

// Counts returned by observe exclude pixels left out through counted, so observations at those
// pixels alone do not satisfy this check.
void require_observation(const ObservationCounts& counts, const std::string& what) {
  if (counts.observed == 0) throw_no_observation(what);
}

}  // namespace quorlib::values
