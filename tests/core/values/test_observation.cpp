// The observation rule: each raw value's cause, each pixel's validity and the
// counts, for the raw types every path reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/half.hpp"
#include "values/observation.hpp"

namespace v = quorlib::values;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// One value of a 1-band pixel under rules with nodata 7 and the range [0, 50]
// after a scale of 2 (so raw [0, 25]).
struct CauseCase {
  double raw;
  bool clip;
  v::Cause cause;
  double value;  // NaN for a gap
};

const CauseCase kCauseCases[] = {
    {3, false, v::Cause::observed, 6},         {7, false, v::Cause::nodata_value, kNan},   // compared before scaling
    {25, false, v::Cause::observed, 50},       {26, false, v::Cause::out_of_range, kNan},  // the bound stays
    {-1, false, v::Cause::out_of_range, kNan}, {-1, true, v::Cause::observed, 0},          // clipped, not a gap
    {30, true, v::Cause::observed, 50},        {7, true, v::Cause::nodata_value, kNan},
};

template <class Raw>
void expect_causes() {
  v::ObservationRules rules;
  rules.nodata = {{7.0}};
  rules.scale = {2.0};
  rules.valid_range = std::pair{0.0, 50.0};
  for (const CauseCase& c : kCauseCases) {
    if (std::is_unsigned_v<Raw> && c.raw < 0) continue;
    rules.clip = c.clip;
    const auto rule = v::resolve_rules<Raw>(rules, 1).front();
    typename v::BandRule<Raw>::Work x;
    bool clipped;
    Raw raw;
    if constexpr (std::is_same_v<Raw, quorlib::Half>)
      raw = quorlib::to_half(c.raw);
    else
      raw = static_cast<Raw>(c.raw);
    EXPECT_EQ(rule.classify(raw, x, clipped), c.cause) << c.raw << " clip " << c.clip;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(x)) << c.raw;
    } else {
      EXPECT_EQ(static_cast<double>(x), c.value) << c.raw;
    }
  }
}

template <class Raw>
class ObservationCauses : public ::testing::Test {};
using RawTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                  std::int64_t, std::uint64_t, quorlib::Half, float, double>;
TYPED_TEST_SUITE(ObservationCauses, RawTypes);

TYPED_TEST(ObservationCauses, EveryRawTypeGivesTheSameCauses) { expect_causes<TypeParam>(); }

}  // namespace

TEST(Observation, NonFiniteValuesAreGapsAndClippingTakesInfinities) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  v::ObservationRules rules;
  rules.valid_range = std::pair{0.0, 1.0};
  for (const bool clip : {false, true}) {
    rules.clip = clip;
    const auto rule = v::resolve_rules<float>(rules, 1).front();
    float x;
    bool clipped;
    EXPECT_EQ(rule.classify(nan, x, clipped), v::Cause::non_finite);
    EXPECT_EQ(rule.classify(inf, x, clipped), clip ? v::Cause::observed : v::Cause::non_finite);
    if (clip) {
      EXPECT_TRUE(clipped && x == 1.0f);
    }
  }
  // An integer store keeps only the nodata values it can hold; a float band may declare NaN.
  v::ObservationRules odd;
  odd.nodata = {{0.5, 300.0, -1.0}};
  EXPECT_TRUE(v::resolve_rules<std::uint8_t>(odd, 1).front().nodata.empty());
  v::ObservationRules nan_nodata;
  nan_nodata.nodata = {{kNan}};
  float x;
  bool clipped;
  EXPECT_EQ(v::resolve_rules<float>(nan_nodata, 1).front().classify(nan, x, clipped), v::Cause::nodata_value);
}

// Integer nodata values meet integer raw values exactly, whatever their
// width, as numpy's == compares them: the 64-bit ones near the top of their
// type and past 2^53, where a double no longer tells neighbours apart.
template <class Raw>
struct IntegerFillCase {
  const char* what;
  v::NodataValue fill;
  std::vector<Raw> raw;                 // one value per pixel of one band
  std::vector<std::uint8_t> nodata;     // the pixels the rule makes nodata
};

template <class Raw, class Work>
void expect_integer_fills(const std::vector<IntegerFillCase<Raw>>& cases) {
  for (const auto& c : cases) {
    v::ObservationRules rules;
    rules.nodata = {{c.fill}};
    std::vector<float> out(c.raw.size());
    std::vector<std::uint8_t> mask(c.raw.size(), 0);
    const v::ObservationCounts counts = v::observe<Raw, float, Work>(c.raw, 1, rules, out, mask);
    EXPECT_EQ(mask, c.nodata) << c.what;
    std::int64_t fills = 0;
    for (const std::uint8_t m : c.nodata) fills += m;
    EXPECT_EQ(counts.declared_pixels, fills) << c.what;  // counted as nodata values, not non-finite
    EXPECT_EQ(counts.observed, static_cast<std::int64_t>(c.raw.size()) - fills) << c.what;
    EXPECT_EQ(counts.non_finite + counts.out_of_range, 0) << c.what;
  }
}

TEST(Observation, IntegerNodataValuesAreComparedExactly) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max(), k53 = std::int64_t{1} << 53;
  constexpr std::uint64_t kUTop = std::numeric_limits<std::uint64_t>::max(), kU53 = std::uint64_t{1} << 53;
  const std::vector<IntegerFillCase<std::int64_t>> signed_cases{
      {"int64 fill 2^63-1", v::NodataValue::integer(kTop), {kTop, kTop - 1, 5}, {1, 0, 0}},
      {"int64 fill 2^53+1", v::NodataValue::integer(k53 + 1), {k53 + 1, k53, k53 + 2}, {1, 0, 0}},
      {"int64 fill -2^63", v::NodataValue::integer(std::numeric_limits<std::int64_t>::min()),
       {std::numeric_limits<std::int64_t>::min(), 0}, {1, 0}},
      {"int64, a uint64 fill it cannot hold", v::NodataValue::integer(kUTop), {-1, 0}, {0, 0}},
  };
  const std::vector<IntegerFillCase<std::uint64_t>> unsigned_cases{
      {"uint64 fill 2^64-1", v::NodataValue::integer(kUTop), {kUTop, kUTop - 1, 5}, {1, 0, 0}},
      {"uint64 fill 2^53+1", v::NodataValue::integer(kU53 + 1), {kU53 + 1, kU53, kU53 + 2}, {1, 0, 0}},
      {"uint64 fill 2^63-1", v::NodataValue::integer(kTop), {static_cast<std::uint64_t>(kTop), 1ULL << 63}, {1, 0}},
      {"uint64, a negative fill it cannot hold", v::NodataValue::integer(std::int64_t{-1}), {kUTop, 0}, {0, 0}},
  };
  const std::vector<IntegerFillCase<std::int32_t>> narrow_cases{
      {"int32 fill 2^31-1", v::NodataValue::integer(std::int64_t{2147483647}), {2147483647, 2147483646}, {1, 0}},
      {"int32 fill as a number", v::NodataValue(-9999.0), {-9999, 9999}, {1, 0}},
  };
  expect_integer_fills<std::int64_t, float>(signed_cases);
  expect_integer_fills<std::int64_t, double>(signed_cases);
  expect_integer_fills<std::uint64_t, float>(unsigned_cases);
  expect_integer_fills<std::uint64_t, double>(unsigned_cases);
  expect_integer_fills<std::int32_t, float>(narrow_cases);
  // A float band takes an integer fill rounded to its type, as numpy casts it.
  EXPECT_EQ(v::NodataValue::integer(k53 + 1).as_raw<double>(), std::optional<double>(9007199254740992.0));
  EXPECT_EQ(v::NodataValue::integer(std::int64_t{100000}).as_raw<quorlib::Half>(), std::nullopt);
}

// A band's nodata value is compared as the band's own type holds it, as
// numpy's == casts it to the band's array: whatever wider type the values are
// read in (a frame of several types, the folder loader's float64), the
// pixels that match are those numpy finds.
TEST(Observation, ABandsNodataValueIsTakenInTheBandsOwnType) {
  struct Case {
    const char* what;
    v::NodataValue declared;
    const char* dtype;
    std::optional<double> held;  // as a double; nothing: no value of the band equals it
  };
  const Case cases[] = {
      {"float32 holds -3.4e38 rounded", v::NodataValue(-3.4e38), "float32", double{static_cast<float>(-3.4e38)}},
      {"float32 holds 1e20 rounded", v::NodataValue(1e20), "float32", double{static_cast<float>(1e20)}},
      {"float64 keeps it", v::NodataValue(-3.4e38), "float64", -3.4e38},
      {"int16 holds -32768", v::NodataValue(-32768.0), "int16", -32768.0},
      {"uint16 holds no -9999", v::NodataValue(-9999.0), "uint16", std::nullopt},
      {"int32 holds no -9999.5", v::NodataValue(-9999.5), "int32", std::nullopt},
      {"int8 holds no 200", v::NodataValue::integer(std::int64_t{200}), "int8", std::nullopt},
      {"int32 holds 2^28+1", v::NodataValue::integer(std::int64_t{268435457}), "int32", 268435457.0},
      {"an integer type holds no NaN", v::NodataValue(kNan), "uint8", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto held = v::stored_nodata(c.declared, c.dtype);
    ASSERT_EQ(held.has_value(), c.held.has_value()) << c.what;
    if (held) {
      EXPECT_EQ(held->as_double(), *c.held) << c.what;
    }
  }
  EXPECT_TRUE(v::stored_nodata(v::NodataValue(kNan), "float32")->is_nan());
  EXPECT_TRUE(v::stored_nodata(v::NodataValue::integer(std::int64_t{5}), "int64")->is_integer());
  // A float32 band read as float64 (the folder loader's type) meets its -3.4e38 fill only in its own type.
  const std::vector<double> raw{static_cast<float>(-3.4e38), 1.0};
  const auto masked = [&](v::NodataValue nodata) {
    v::ObservationRules rules;
    rules.nodata = {{nodata}};
    std::vector<double> out(raw.size());
    std::vector<std::uint8_t> mask(raw.size());
    v::observe<double, double>(std::span<const double>(raw), 1, rules, std::span<double>(out), mask);
    return mask;
  };
  EXPECT_EQ(masked(*v::stored_nodata(v::NodataValue(-3.4e38), "float32")), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(masked(v::NodataValue(-3.4e38)), (std::vector<std::uint8_t>{0, 0}));  // as declared: no match
}

TEST(Observation, PixelsAndCountsOncePerValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Six pixels of three bands; band 0 and 1 declare nodata -9999, band 2 none; range [0, 1].
  const std::vector<float> raw = {
      0.5f,   0.5f,   0.5f,    // observed
      -9999,  0.5f,   0.5f,    // a band at its nodata value: a gap of that band only
      -9999,  -9999,  -9999,   // band 2 has no nodata: out of range there, so the pixel is a gap pixel
      nan,    nan,    nan,     // no finite band
      -9999,  -9999,  0.25f,   // two nodata gaps beside an observation
      2.0f,   0.5f,   0.5f,    // out of range
  };
  v::ObservationRules rules;
  rules.nodata = {{-9999.0}, {-9999.0}, {}};
  rules.valid_range = std::pair{0.0, 1.0};
  std::vector<float> out(raw.size());
  std::vector<std::uint8_t> mask(6, 0);
  const v::ObservationCounts c = v::observe<float, float>(raw, 3, rules, out, mask);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(c.observed, 3 + 2 + 1 + 2);
  EXPECT_EQ(c.nodata_value, 1 + 2 + 2);
  EXPECT_EQ(c.out_of_range, 1 + 1);
  EXPECT_EQ(c.non_finite, 3);
  EXPECT_EQ(c.gap_pixels, 2);
  EXPECT_EQ(c.non_finite_pixels, 1);
  EXPECT_EQ(c.declared_pixels, 0);
  EXPECT_EQ(c.gaps_at_valid_pixels(), 1 + 2 + 1);
  EXPECT_EQ(c.observed_per_band, (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_TRUE(std::isnan(out[3]) && out[4] == 0.5f);
  EXPECT_EQ(out[6], 0.0f);  // nodata pixels are zeroed
  EXPECT_EQ(c.observed + c.gaps(), static_cast<std::int64_t>(raw.size()));  // every value counted once

  // Every band at its nodata value: an ordinary nodata pixel, apart from the gaps. A masked pixel is counted
  // as such, whatever its values.
  v::ObservationRules all;
  all.nodata = {{-9999.0}};
  const std::vector<float> two = {-9999, -9999, nan, 0.5f};
  std::vector<float> o2(4);
  std::vector<std::uint8_t> m2{0, 1};
  const auto c2 = v::observe<float, float>(two, 2, all, o2, m2);
  EXPECT_EQ(c2.declared_pixels, 1);
  EXPECT_EQ(c2.masked_pixels, 1);
  EXPECT_EQ(c2.nodata_pixel_values, 4);
  EXPECT_EQ(c2.gaps() + c2.observed, 0);
  EXPECT_TRUE(v::warning_lines(c2, std::nullopt).empty());
  EXPECT_EQ(c2.empty_bands(), (std::vector<std::int64_t>{0, 1}));
}

// Values left out of the counts are decided as the others: the outputs and
// flags are those of the whole read, the counts those of the counted pixels
// alone (masked pixels and clipped values included).
TEST(Observation, CountedPixelsOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> raw = {0.5f, -9999, /**/ 2.0f, 0.5f, /**/ nan, nan, /**/ -9999, -9999, /**/ -1.0f, 0.25f};
  for (const bool clip : {false, true}) {
    v::ObservationRules rules;
    rules.nodata = {{-9999.0}};
    rules.valid_range = std::pair{0.0, 1.0};
    rules.clip = clip;
    std::vector<float> all_out(raw.size()), some_out(raw.size());
    std::vector<std::uint8_t> all_mask{0, 0, 0, 0, 1}, some_mask = all_mask;
    const v::ObservationCounts all = v::observe<float, float>(raw, 2, rules, all_out, all_mask);
    const std::vector<std::uint8_t> counted{0, 1, 0, 1, 1};
    const v::ObservationCounts some = v::observe<float, float>(raw, 2, rules, some_out, some_mask, counted);
    EXPECT_EQ(some_mask, all_mask);
    for (std::size_t i = 0; i < raw.size(); ++i)
      EXPECT_TRUE(some_out[i] == all_out[i] || (std::isnan(some_out[i]) && std::isnan(all_out[i])));
    v::ObservationCounts alone;  // the counted pixels read on their own
    for (const std::size_t p : {1u, 3u, 4u}) {
      std::vector<float> o(2);
      std::vector<std::uint8_t> m{static_cast<std::uint8_t>(p == 4 ? 1 : 0)};  // as it was on entry
      alone.add(v::observe<float, float>(std::span(raw).subspan(2 * p, 2), 2, rules, o, m));
    }
    EXPECT_EQ(some.observed, alone.observed) << clip;
    EXPECT_EQ(some.out_of_range, alone.out_of_range) << clip;
    EXPECT_EQ(some.clipped, alone.clipped) << clip;
    EXPECT_EQ(some.nodata_value, alone.nodata_value) << clip;
    EXPECT_EQ(some.declared_pixels, alone.declared_pixels) << clip;
    EXPECT_EQ(some.masked_pixels, 1) << clip;
    EXPECT_EQ(some.observed_per_band, alone.observed_per_band) << clip;
    EXPECT_LT(some.observed, all.observed) << clip;
  }
  std::vector<float> o(raw.size());
  std::vector<std::uint8_t> m(5);
  EXPECT_THROW((v::observe<float, float>(raw, 2, {}, o, m, std::vector<std::uint8_t>(4))), quorlib::ValueError);
}

// Values a file's mask marks invalid are gaps counted as nodata values,
// whatever they hold and whichever way the rule takes (one value per band,
// or value by value where it clips): a pixel masked in every band is an
// ordinary nodata pixel, one masked in some bands keeps the others.
TEST(Observation, MaskedValuesAreGapsLikeNodataValues) {
  struct Case {
    const char* name;
    bool clip;
    std::vector<std::uint8_t> nodata_on_entry;
  };
  const Case cases[] = {{"one value per band", false, {0, 0, 0, 0, 0}},
                        {"value by value (clipping)", true, {0, 0, 0, 0, 0}},
                        {"a pixel masked before", false, {0, 0, 0, 1, 0}}};
  // Five pixels of two bands: masked in both bands, in band 1 only (a value
  // outside the range there), in band 0 (a value past float16's range),
  // none, and none with band 0 at its declared nodata value.
  const std::vector<float> raw = {0.5f, 0.5f, /**/ 0.25f, 7.0f, /**/ 1e6f, 0.75f, /**/ 0.5f, 0.5f, /**/ -9999, 0.5f};
  const std::vector<std::uint8_t> masked = {1, 1, /**/ 0, 1, /**/ 1, 0, /**/ 0, 0, /**/ 0, 0};
  for (const Case& c : cases) {
    v::ObservationRules rules;
    rules.nodata = {{-9999.0}};
    rules.valid_range = std::pair{0.0, 1e7};
    rules.clip = c.clip;
    std::vector<quorlib::Half> out(raw.size());
    std::vector<std::uint8_t> nodata = c.nodata_on_entry;
    const v::ObservationCounts n = v::observe<float, quorlib::Half>(raw, 2, rules, out, nodata, {}, masked);
    const bool before = c.nodata_on_entry[3] != 0;
    EXPECT_EQ(nodata, (std::vector<std::uint8_t>{1, 0, 0, static_cast<std::uint8_t>(before), 0})) << c.name;
    EXPECT_EQ(n.declared_pixels, 1) << c.name;  // no line: an ordinary nodata pixel
    EXPECT_EQ(n.nodata_value, 3) << c.name;
    EXPECT_EQ(n.masked_values, 2) << c.name;
    EXPECT_EQ(n.observed, before ? 3 : 5) << c.name;
    EXPECT_EQ(n.beyond_type + n.clipped + n.out_of_range, 0) << c.name;
    EXPECT_TRUE(std::isnan(quorlib::to_float(out[3])) && std::isnan(quorlib::to_float(out[4]))) << c.name;
    EXPECT_EQ(quorlib::to_float(out[2]), 0.25f) << c.name;
    EXPECT_EQ(v::warning_lines(n, rules.valid_range),
              (std::vector<std::string>{
                  "Warning: 1 value(s) equal to their band's nodata value are gaps of their band, left out of "
                  "training.",
                  "Warning: 2 value(s) that their file's mask band marks invalid are gaps of their band, left out of "
                  "training."}))
        << c.name;
  }
  std::vector<float> o(raw.size());
  std::vector<std::uint8_t> m(5);
  EXPECT_THROW((v::observe<float, float>(raw, 2, {}, o, m, {}, std::vector<std::uint8_t>(4))), quorlib::ValueError);
}

// Every value of a band the read's product lacks is a gap of its own cause,
// whatever the source filled it with (NaN, a value, a masked or declared
// value), in either way of deciding: a pixel whose other bands hold their
// nodata value is an ordinary nodata pixel, one whose other bands are
// non-finite a pixel without a finite band.
TEST(Observation, TheValuesOfABandTheProductLacksAreGapsOfTheirOwn) {
  // Four pixels of three bands, band 2 absent: observed, at the nodata value,
  // non-finite, and observed with band 2 masked.
  const float nan = std::nanf("");
  const std::vector<float> raw = {0.5f, 0.5f, nan, /**/ -9999, -9999, 0.5f, /**/ nan, nan, -9999, /**/ 0.25f, 0.5f, 0.5f};
  const std::vector<std::uint8_t> masked = {0, 0, 0, /**/ 0, 0, 0, /**/ 0, 0, 0, /**/ 0, 1, 1};
  for (const bool clip : {false, true}) {
    v::ObservationRules rules;
    rules.nodata = {{-9999.0}};
    rules.valid_range = std::pair{0.0, 1.0};
    rules.clip = clip;
    rules.absent = {false, false, true};
    std::vector<float> out(raw.size());
    std::vector<std::uint8_t> nodata(4, 0);
    const v::ObservationCounts n = v::observe<float, float>(raw, 3, rules, out, nodata, {}, masked);
    EXPECT_EQ(nodata, (std::vector<std::uint8_t>{0, 1, 1, 0})) << clip;
    EXPECT_EQ(n.absent_values, 3) << clip;  // the gap pixel's too, as its other values are counted
    EXPECT_EQ(n.declared_pixels, 1) << clip;
    EXPECT_EQ(n.gap_pixels, 1) << clip;
    EXPECT_EQ(n.non_finite_pixels, 1) << clip;
    EXPECT_EQ(n.masked_values, 1) << clip;
    EXPECT_EQ(n.nodata_value, 1) << clip;
    EXPECT_EQ(n.observed, 3) << clip;
    EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[11])) << clip;
    EXPECT_EQ(n.gaps_at_valid_pixels(), 3) << clip;
    EXPECT_EQ(v::warning_lines(n, rules.valid_range),
              (std::vector<std::string>{
                  "Warning: 1 value(s) that their file's mask band marks invalid are gaps of their band, left out of "
                  "training.",
                  "Warning: 3 value(s) of channels that their frame's product lacks are gaps of their band, left out "
                  "of training.",
                  "Warning: 1 pixel(s) without a finite band are treated as nodata."}))
        << clip;
  }
  std::vector<float> o(3);
  std::vector<std::uint8_t> m(1);
  v::ObservationRules two;
  two.absent = {true, false};
  EXPECT_THROW((v::observe<float, float>(std::vector<float>(3), 3, two, o, m)), quorlib::ValueError);
}

TEST(Observation, WarningLinesOnePerCause) {
  v::ObservationCounts c;
  c.observed_per_band = {1, 1};
  c.nodata_value = 2;
  c.non_finite = 4;
  c.out_of_range = 6;
  c.gap_pixels = 3;
  c.non_finite_pixels = 1;
  c.non_finite_at_gap_pixels = 2;  // the two bands of the pixel without a finite band
  const auto lines = v::warning_lines(c, std::pair{0.0, 1.0});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Warning: 2 value(s) equal to their band's nodata value are gaps of their band, left out of "
                      "training.");
  EXPECT_EQ(lines[1], "Warning: 2 non-finite value(s) at valid pixels are left out of training (gaps of their band); "
                      "1 pixel(s) without a finite band are treated as nodata.");
  EXPECT_EQ(lines[2], "Warning: 6 value(s) outside the valid range [0.0, 1.0] are gaps of their band, left out of "
                      "training.");
  EXPECT_EQ(lines[3], "Warning: 2 pixel(s) without an observed band are treated as nodata.");
}

TEST(Observation, ARunWithoutObservationAndBadRules) {
  v::ObservationCounts none;
  try {
    v::require_observation(none, "/data/in");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "no observed value in /data/in");
  }
  v::ObservationRules bad;
  bad.scale = {1.0, 2.0};
  EXPECT_THROW(v::check_rules(bad, 3), quorlib::ValueError);
  bad.scale = {kNan};
  EXPECT_THROW(v::check_rules(bad, 1), quorlib::ValueError);
  v::ObservationRules range;
  range.valid_range = std::pair{1.0, 0.0};
  EXPECT_THROW(v::check_rules(range, 1), quorlib::ValueError);
  std::vector<float> raw(3), out(2);
  std::vector<std::uint8_t> mask(1);
  EXPECT_THROW((v::observe<float, float>(raw, 3, {}, out, mask)), quorlib::ValueError);
  EXPECT_EQ(v::reflectance_factor("uint16"), 10000.0);
  EXPECT_EQ(v::reflectance_factor("uint8"), 255.0);
  EXPECT_FALSE(v::reflectance_factor("float32"));
}

namespace {

// Raw values of a uint16 reflectance band (scale 1e-4, nodata 0, saturated value 65535) under a valid range
// that excludes the saturated value, and one that holds it.
struct SaturationCase {
  double raw, range_hi;
  v::Cause cause;
};
const SaturationCase kSaturationCases[] = {
    {5000, 1.2, v::Cause::observed},       {11000, 1.2, v::Cause::observed},
    {65535, 1.2, v::Cause::saturated},     {13000, 1.2, v::Cause::out_of_range},  // bright, but not saturated
    {0, 1.2, v::Cause::nodata_value},      {65535, 7.0, v::Cause::observed},      // a range that holds it
};

template <class Raw>
void expect_saturation() {
  for (const SaturationCase& c : kSaturationCases) {
    v::ObservationRules rules;
    rules.scale = {1e-4};
    rules.nodata = {{0.0}};
    rules.saturated = {65535.0};
    rules.valid_range = std::pair{0.0, c.range_hi};
    const auto rule = v::resolve_rules<Raw>(rules, 1).front();
    typename v::BandRule<Raw>::Work x;
    bool clipped;
    EXPECT_EQ(rule.classify(static_cast<Raw>(c.raw), x, clipped), c.cause) << c.raw << " " << c.range_hi;
    // The block pass decides the same, and counts the cause.
    const std::vector<Raw> raw = {static_cast<Raw>(c.raw), static_cast<Raw>(5000)};
    std::vector<float> out(2);
    std::vector<std::uint8_t> mask(2, 0);
    const v::ObservationCounts counts = v::observe<Raw, float>(raw, 1, rules, out, mask);
    EXPECT_EQ(counts.saturated, c.cause == v::Cause::saturated ? 1 : 0) << c.raw;
    EXPECT_EQ(counts.out_of_range, c.cause == v::Cause::out_of_range ? 1 : 0) << c.raw;
    EXPECT_EQ(counts.observed + counts.gaps() + counts.nodata_pixel_values, 2);  // each value once
  }
}

template <class Raw>
class ObservationSaturation : public ::testing::Test {};
using SaturationRawTypes = ::testing::Types<std::uint16_t, float, double>;  // the file, slab and folder paths
TYPED_TEST_SUITE(ObservationSaturation, SaturationRawTypes);

TYPED_TEST(ObservationSaturation, TheSaturatedValueIsAGapOfItsOwnWhereTheRangeExcludesIt) {
  expect_saturation<TypeParam>();
}

}  // namespace

TEST(Observation, SaturatedValuesHaveTheirOwnLineAndTypes) {
  // Two bands, both saturated at one pixel: a gap pixel, counted under its cause and named in its own line.
  v::ObservationRules rules;
  rules.scale = {1e-4};
  rules.saturated = {65535.0};
  rules.valid_range = std::pair{0.0, 1.0};
  const std::vector<double> raw = {65535, 65535, 65535, 4000, 3000, 2000};
  std::vector<float> out(raw.size());
  std::vector<std::uint8_t> mask(3, 0);
  const v::ObservationCounts c = v::observe<double, float>(raw, 2, rules, out, mask);
  EXPECT_EQ(c.saturated, 3);
  EXPECT_EQ(c.gap_pixels, 1);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0, 0}));
  const auto lines = v::warning_lines(c, rules.valid_range);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Warning: 3 saturated value(s) (their type's maximum) are gaps of their band, left out of "
                      "training.");
  EXPECT_EQ(lines[1], "Warning: 1 pixel(s) without an observed band are treated as nodata.");
  rules.saturated = {65535.0, 65535.0, 65535.0};
  EXPECT_THROW(v::check_rules(rules, 2), quorlib::ValueError);
  EXPECT_EQ(v::saturation_value("uint16"), 65535.0);
  EXPECT_EQ(v::saturation_value("int16"), 32767.0);
  EXPECT_FALSE(v::saturation_value("uint8"));  // 255 is reflectance 1
  EXPECT_FALSE(v::saturation_value("float32"));
}

// Which bands float16 rounds more coarsely than their range needs: each
// band's minimum and maximum over its finite values at valid pixels. Two
// pixels of two bands, the second band as the case gives it, the first 0 to 1.
struct CoarseCase {
  const char* name;
  double a, b;          // the second band's values at the two pixels
  bool second_nodata;   // the second pixel is nodata
  std::int64_t coarse;  // bands float16 rounds coarsely
};

TEST(Observation, Float16RoundsCoarselyABandFarFromZeroAgainstItsRange) {
  const CoarseCase cases[] = {
      {"+/-40000", -40000.0, 40000.0, false, 0},
      {"0.5 to 1: magnitude twice the range", 0.5, 1.0, false, 0},
      {"50000 +/- 5", 49995.0, 50005.0, false, 1},
      {"constant 50000", 50000.0, 50000.0, false, 1},
      {"constant 0", 0.0, 0.0, false, 0},
      {"a gap leaves one value, a constant", 0.3, kNan, false, 1},
      {"only gaps", kNan, kNan, false, 0},
      {"the nodata pixel's value is not looked at", -1.0, 1000.0, true, 1},
  };
  for (const CoarseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values{0.0, c.a, 1.0, c.b};
    const std::vector<std::uint8_t> nodata{0, static_cast<std::uint8_t>(c.second_nodata)};
    EXPECT_EQ(v::bands_float16_rounds_coarsely(std::span<const double>(values), 2, nodata), c.coarse);
    std::vector<quorlib::Half> half;
    for (const double x : values) half.push_back(quorlib::to_half(static_cast<float>(x)));
    EXPECT_EQ(v::bands_float16_rounds_coarsely(std::span<const quorlib::Half>(half), 2, nodata), c.coarse);
  }
  const std::vector<float> three(3, 1.0f);
  const std::vector<std::uint8_t> one(1, 0);
  EXPECT_THROW(v::bands_float16_rounds_coarsely(std::span<const float>(three), 2, one), quorlib::ValueError);
}
