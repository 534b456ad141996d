// Preparation of the training matrix: half-precision rounding, worker
// slices, nodata and non-finite handling, normalisation, block packing and
// the coordinate cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/half.hpp"
#include "encoder/prepare.hpp"
#include "common/thread_pool.hpp"

namespace enc = quorlib::encoder;
namespace threads = quorlib::threads;
using quorlib::Half;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct HalfCase {
  double value;
  std::uint16_t bits;
};

}  // namespace

TEST(Half, RoundsToNearestEven) {
  const HalfCase cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3c00},
      {65504.0, 0x7bff},
      {65519.99, 0x7bff},          // below the halfway point to 65536
      {65520.0, 0x7c00},           // halfway: rounds to even, which is infinity
      {std::ldexp(1.0, -24), 0x0001},
      {std::ldexp(1.0, -25), 0x0000},  // tie between 0 and the smallest subnormal
      {std::ldexp(3.0, -26), 0x0001},
      {std::ldexp(1.0, -14), 0x0400},  // smallest normal
      {1.0 + std::ldexp(1.0, -11), 0x3c00},  // tie, stays even
      {1.0 + std::ldexp(3.0, -11), 0x3c02},  // tie, rounds up to even
      {-2.5, 0xc100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorlib::to_half(c.value).bits, c.bits) << c.value;
    EXPECT_EQ(quorlib::to_half(static_cast<float>(c.value)).bits, c.bits) << c.value;
  }
  EXPECT_EQ(quorlib::to_half(kInf).bits, 0x7c00);
  EXPECT_TRUE(std::isnan(quorlib::to_float(quorlib::to_half(kNan))));
}

TEST(Half, DoubleRoundsOnceNotThroughFloat) {
  // Just above a half tie; float would drop the deciding bit first.
  const double d = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ(quorlib::to_half(d).bits, 0x3c01);
  EXPECT_EQ(quorlib::to_half(static_cast<float>(d)).bits, 0x3c00);
}

TEST(Half, EveryValueRoundTrips) {
  for (std::uint32_t b = 0; b < 0x10000; ++b) {
    const Half h{static_cast<std::uint16_t>(b)};
    const float f = quorlib::to_float(h);
    if (std::isnan(f)) continue;
    EXPECT_EQ(quorlib::to_half(f).bits, h.bits) << b;
    EXPECT_EQ(quorlib::to_half(static_cast<double>(f)).bits, h.bits) << b;
  }
}

TEST(Half, FloatPathAgreesWithTheGeneralRounding) {
  // Every float is exactly a double: both routes must round it the same way.
  std::mt19937 rng(5);
  for (int i = 0; i < 2'000'000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isnan(f)) continue;
    ASSERT_EQ(quorlib::to_half(f).bits, quorlib::to_half(static_cast<double>(f)).bits) << f;
  }
}

TEST(Workers, SlicesAndCounts) {
  const auto five = threads::even_slices(5'000'000, 5);
  ASSERT_EQ(five.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(five[static_cast<std::size_t>(k)].first, k * 1'000'000);
    EXPECT_EQ(five[static_cast<std::size_t>(k)].second, (k + 1) * 1'000'000);
  }
  EXPECT_EQ(threads::even_slices(10, 3).back().second, 10);
  EXPECT_EQ(threads::even_slices(7, 1), (std::vector<threads::RowSlice>{{0, 7}}));

  EXPECT_EQ(enc::prep_worker_count(1'000'000, 8), 1);
  EXPECT_EQ(enc::prep_worker_count(1'999'999, 8), 1);
  EXPECT_EQ(enc::prep_worker_count(5'000'000, 8), 5);
  EXPECT_EQ(enc::prep_worker_count(50'000'000, 8), 8);
  EXPECT_EQ(enc::prep_worker_count(0, 8), 1);
  // Sample counts beyond 32 bits.
  EXPECT_EQ(enc::prep_worker_count(std::int64_t{1} << 40, 3), 3);
}

TEST(Workers, FirstFailureInTaskOrderIsRethrown) {
  std::vector<int> ran(6, 0);
  try {
    threads::parallel_for(6, 3, [&](int k, int) {
      ran[static_cast<std::size_t>(k)] = 1;
      if (k == 4) throw quorlib::ValueError("four");
      if (k == 2) throw quorlib::ValueError("two");
    });
    FAIL() << "no exception";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  // Jobs are claimed in order: every job before a failing one ran.
  EXPECT_EQ(std::vector<int>(ran.begin(), ran.begin() + 3), std::vector<int>(3, 1));
}

namespace {

struct Prepared {
  std::vector<float> values;
  std::vector<std::uint8_t> valid;
  enc::ValuePrepResult result;
};

Prepared run_float(std::vector<float> values, enc::CubeDims dims, std::vector<std::uint8_t> nodata,
                   enc::ValuePrepOptions opt = {}) {
  Prepared p;
  p.values = std::move(values);
  p.valid.assign(static_cast<std::size_t>(dims.pixels()), 9);
  p.result = enc::prepare_values(std::span<float>(p.values), dims, nodata, p.valid, opt);
  return p;
}

float norm(float v, float mn, float mx) { return (v - mn) / ((mx - mn) + 1e-6f); }

}  // namespace

TEST(PrepareValues, NormalisesEachBandOverValidValues) {
  // 1 frame, 2 x 2 pixels, 2 bands; pixel 1 is nodata and holds large values.
  const enc::CubeDims dims{1, 2, 2, 2};
  auto p = run_float({1, 10, 100, 500, 3, 20, 5, 30}, dims, {0, 1, 0, 0});
  EXPECT_EQ(p.valid, (std::vector<std::uint8_t>{1, 0, 1, 1}));
  ASSERT_EQ(p.result.channel_ranges.size(), 2u);
  EXPECT_EQ(p.result.channel_ranges[0], (std::array<double, 2>{1, 5}));
  EXPECT_EQ(p.result.channel_ranges[1], (std::array<double, 2>{10, 30}));
  EXPECT_FLOAT_EQ(p.values[0], 0.0f);
  EXPECT_EQ(p.values[2], 0.0f);  // nodata row zeroed
  EXPECT_EQ(p.values[3], 0.0f);
  EXPECT_EQ(p.values[6], norm(5, 1, 5));  // band maximum maps just below 1
  EXPECT_LT(p.values[6], 1.0f);
  EXPECT_EQ(p.values[5], norm(20, 10, 30));
}

TEST(PrepareValues, EdgeBands) {
  const enc::CubeDims dims{1, 1, 3, 2};
  // Band 0 constant, band 1 only non-finite at valid pixels or nodata.
  auto p = run_float({4, kNan, 4, kInf, 4, 7}, dims, {0, 0, 1});
  // Pixels 0 and 1 keep their finite band; band 1 holds gaps only.
  EXPECT_EQ(p.valid, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(p.result.nonfinite_pixels, 0);
  EXPECT_EQ(p.result.nonfinite_values, 2);
  EXPECT_EQ(p.result.channel_ranges[0], (std::array<double, 2>{4, 4}));
  EXPECT_EQ(p.result.channel_ranges[1], (std::array<double, 2>{0, 1}));  // nothing finite: [0, 1]
  EXPECT_EQ(p.result.empty_bands, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(p.values[0], 0.0f);
  EXPECT_TRUE(std::isnan(p.values[1]));
  EXPECT_TRUE(std::isnan(p.values[3]));  // an infinity is a gap: NaN
  EXPECT_EQ(p.values[4], 0.0f);          // the nodata pixel is zeroed
  EXPECT_EQ(p.values[5], 0.0f);

  auto c = run_float({4, 1, 4, 2}, {1, 1, 2, 2}, {});
  EXPECT_EQ(c.values[0], 0.0f);  // a constant band maps to 0
  EXPECT_EQ(c.values[2], 0.0f);
  EXPECT_TRUE(c.result.empty_bands.empty());
}

TEST(PrepareValues, NonFiniteValuesAreGapsOfTheirBand) {
  // One frame of four pixels, three bands: a full pixel, one with a gap in
  // band 2, one without any finite band, one nodata pixel.
  const enc::CubeDims dims{1, 1, 4, 3};
  auto p = run_float({1, 10, 100, /**/ 3, 30, kNan, /**/ kNan, -kInf, kNan, /**/ 50, 50, 50}, dims, {0, 0, 0, 1});
  EXPECT_EQ(p.valid, (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(p.result.nonfinite_values, 1);  // the gap of a valid pixel; the emptied pixel's are its own
  EXPECT_EQ(p.result.nonfinite_pixels, 1);
  // The gap is left out of its band's range; the other bands of its pixel count.
  EXPECT_EQ(p.result.channel_ranges[0], (std::array<double, 2>{1, 3}));
  EXPECT_EQ(p.result.channel_ranges[1], (std::array<double, 2>{10, 30}));
  EXPECT_EQ(p.result.channel_ranges[2], (std::array<double, 2>{100, 100}));
  EXPECT_EQ(p.values[3], norm(3, 1, 3));
  EXPECT_EQ(p.values[4], norm(30, 10, 30));
  EXPECT_TRUE(std::isnan(p.values[5]));
  for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(p.values[i], 0.0f) << i;
  EXPECT_EQ(*enc::gap_warning(p.result.nonfinite_values, p.result.nonfinite_pixels),
            "Warning: 1 non-finite value(s) at valid pixels are left out of training (gaps of their band); 1 "
            "pixel(s) without a finite band are treated as nodata.");
  EXPECT_EQ(*enc::gap_warning(2), "Warning: 2 non-finite value(s) at valid pixels are left out of training (gaps of "
                                  "their band).");
  EXPECT_EQ(*enc::gap_warning(0, 5), "Warning: 5 pixel(s) without a finite band are treated as nodata.");
  EXPECT_FALSE(enc::gap_warning(0, 0));
  EXPECT_FALSE(enc::empty_band_warning(p.result));

  // Forced zero training keeps a gap a gap; only the pixel without any band is trained as 0.
  enc::ValuePrepOptions opt;
  opt.force_zero_training = true;
  auto z = run_float({1, kNan, kNan, kNan, 3, 5}, {1, 1, 3, 2}, {}, opt);
  EXPECT_EQ(z.valid, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_TRUE(std::isnan(z.values[1]));
  EXPECT_EQ(z.values[2], norm(0, 0, 3));
  EXPECT_EQ(z.values[3], norm(0, 0, 5));
  EXPECT_EQ(z.result.channel_ranges[1], (std::array<double, 2>{0, 5}));

  // float16 values follow the same rule.
  std::vector<Half> h = {quorlib::to_half(1.0f), quorlib::to_half(kNan), quorlib::to_half(2.0f),
                         quorlib::to_half(4.0f)};
  std::vector<std::uint8_t> valid(2);
  const auto r = enc::prepare_values(std::span<Half>(h), {1, 1, 2, 2}, {}, valid, {});
  EXPECT_EQ(valid, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_FALSE(quorlib::is_finite(h[1]));
  EXPECT_EQ(r.channel_ranges[1], (std::array<double, 2>{4, 4}));
}

TEST(PrepareValues, EmptyBandsAreNamed) {
  auto p = run_float({1, kNan, 2, kNan}, {1, 1, 2, 2}, {});
  EXPECT_EQ(p.result.empty_bands, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(*enc::empty_band_warning(p.result),
            "Warning: band(s) 1 hold no finite value at a valid pixel; they decode as NaN.");
  // A band finite only at a nodata pixel is empty as well.
  auto q = run_float({1, kNan, 2, 7}, {1, 1, 2, 2}, {0, 1});
  EXPECT_EQ(q.result.empty_bands, (std::vector<std::int64_t>{1}));
}

TEST(PrepareValues, ForcedZeroTrainingKeepsNodataAsZero) {
  enc::ValuePrepOptions opt;
  opt.force_zero_training = true;
  auto p = run_float({2, 50, 4, kNan}, {1, 1, 4, 1}, {0, 1, 0, 0}, opt);
  EXPECT_EQ(p.valid, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(p.result.channel_ranges[0], (std::array<double, 2>{0, 4}));  // the zeros count
  EXPECT_EQ(p.values[1], 0.0f);
  EXPECT_EQ(p.values[3], 0.0f);  // no finite band: nodata, trained as zero
  EXPECT_EQ(p.values[0], norm(2, 0, 4));
}

TEST(PrepareValues, Log1pBeforeStatistics) {
  enc::ValuePrepOptions opt;
  opt.use_log = true;
  auto p = run_float({0, 9, -1, 99}, {1, 1, 4, 1}, {}, opt);
  // log1p(-1) = -inf: the single band is a gap, so that pixel becomes nodata.
  EXPECT_EQ(p.valid, (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_DOUBLE_EQ(p.result.channel_ranges[0][1], static_cast<double>(std::log1p(99.0f)));
  EXPECT_EQ(p.values[1], norm(std::log1p(9.0f), 0, std::log1p(99.0f)));
}

TEST(PrepareValues, PrenormalisedValuesKeepTheirRange) {
  enc::ValuePrepOptions opt;
  opt.prenormalised_range = std::make_pair(0.0, 0.1);
  auto p = run_float({0.25f, 0.5f}, {1, 1, 2, 1}, {}, opt);
  EXPECT_EQ(p.values, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(p.result.channel_ranges[0], (std::array<double, 2>{0.0, static_cast<double>(0.1f)}));

  opt.use_log = true;
  opt.prenormalised_range = std::make_pair(0.0, 10000.0);
  const enc::LogRenormaliser ln(0.0, 10000.0);
  auto q = run_float({0.0f, 0.5f, 1.0f}, {1, 1, 3, 1}, {}, opt);
  EXPECT_EQ(q.values[0], 0.0f);  // physical vmin maps to 0
  EXPECT_EQ(q.values[1], ln(0.5f));
  EXPECT_NEAR(q.values[2], 1.0f, 1e-5f);
  EXPECT_EQ(q.result.channel_ranges[0], (std::array<double, 2>{0.0, static_cast<double>(std::log1p(10000.0f))}));
}

// float16 values are normalised in float and rounded once: the band's
// range may be wider than float16 can hold (up to twice 65504) without the
// values becoming infinite or NaN.
struct HalfNormCase {
  const char* name;
  std::vector<float> values;  // one band; each value is held as float16 first
};

TEST(PrepareValues, HalfValuesAreNormalisedInFloatAndRoundedOnce) {
  const HalfNormCase cases[] = {
      {"narrow", {1.5f, 3.0f, 2.2f}},
      {"+/-40000", {-40000.0f, 40000.0f, 0.0f, 12345.0f, -39990.0f}},
      {"int16 packed", {-32767.0f, 32767.0f, -1.0f, 30000.0f}},
      {"float16's own extremes", {-65504.0f, 65504.0f, 0.0f, 65472.0f, -65472.0f}},
      {"beyond float16 in the range only", {0.0f, 60000.0f, 59968.0f}},
  };
  for (const HalfNormCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Half> v;
    for (const float x : c.values) v.push_back(quorlib::to_half(x));
    const std::vector<Half> held = v;
    const auto n = static_cast<std::int64_t>(v.size());
    for (const int workers : {1, 3}) {
      std::vector<Half> work = held;
      std::vector<std::uint8_t> valid(v.size());
      enc::ValuePrepOptions opt;
      opt.workers = workers;
      const auto r = enc::prepare_values(std::span<Half>(work), {1, 1, n, 1}, {}, valid, opt);
      float mn = kInf, mx = -kInf;
      for (const Half h : held) {
        mn = std::min(mn, quorlib::to_float(h));
        mx = std::max(mx, quorlib::to_float(h));
      }
      EXPECT_EQ(r.channel_ranges[0], (std::array<double, 2>{mn, mx}));
      const float den = (mx - mn) + quorlib::to_float(quorlib::to_half(1e-6));
      for (std::size_t i = 0; i < work.size(); ++i) {
        const float want = quorlib::to_float(quorlib::to_half((quorlib::to_float(held[i]) - mn) / den));
        EXPECT_EQ(quorlib::to_float(work[i]), want) << i;
        EXPECT_GE(quorlib::to_float(work[i]), 0.0f) << i;
        EXPECT_LE(quorlib::to_float(work[i]), 1.0f) << i;
      }
    }
  }
}

TEST(PrepareValues, ResultsDoNotDependOnWorkerCount) {
  const enc::CubeDims dims{3, 17, 19, 3};
  std::mt19937_64 rng(7);
  std::vector<float> base(static_cast<std::size_t>(dims.values()));
  for (float& x : base) x = static_cast<float>(rng() % 100000) / 7.0f - 3000.0f;
  base[5] = kNan;
  std::vector<std::uint8_t> nodata(static_cast<std::size_t>(dims.pixels()));
  for (auto& n : nodata) n = rng() % 5 == 0;
  for (const bool log : {false, true}) {
    enc::ValuePrepOptions one;
    one.use_log = log;
    enc::ValuePrepOptions many = one;
    many.workers = 4;
    const auto a = run_float(base, dims, nodata, one);
    const auto b = run_float(base, dims, nodata, many);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.result.channel_ranges, b.result.channel_ranges);
    ASSERT_EQ(a.values.size(), b.values.size());
    for (std::size_t i = 0; i < a.values.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a.values[i]), std::bit_cast<std::uint32_t>(b.values[i])) << i;
  }
}

TEST(PrepareValues, RejectsMismatchedBuffers) {
  std::vector<float> v(4);
  std::vector<std::uint8_t> valid(3);
  EXPECT_THROW(enc::prepare_values(std::span<float>(v), {1, 2, 2, 1}, {}, valid, {}), quorlib::ValueError);
}

TEST(BlockGrid, PadsToWholeBlocks) {
  const auto g = enc::block_grid(5, 7, 2, 2);
  EXPECT_EQ(g.padded_h, 6);
  EXPECT_EQ(g.padded_w, 8);
  EXPECT_EQ(g.grid_h, 3);
  EXPECT_EQ(g.grid_w, 4);
  EXPECT_EQ(g.row_width(3), 12);
  const auto exact = enc::block_grid(6, 8, 2, 2);
  EXPECT_EQ(exact.padded_h, 6);
  EXPECT_EQ(exact.grid_w, 4);
  EXPECT_TRUE(enc::block_grid(5, 7, 1, 1).unit());
  EXPECT_THROW(enc::block_grid(5, 7, 0, 2), quorlib::ValueError);
  EXPECT_THROW(enc::block_grid(5, 7, 2, -1), quorlib::ValueError);
}

TEST(BlockGrid, SidesThatCannotBeCountedAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto huge = enc::block_grid(2, 2, kMax, kMax);  // one block: padded to the block size
  EXPECT_EQ(huge.padded_h, kMax);
  EXPECT_EQ(huge.cells(), 1);
  EXPECT_THROW(enc::block_grid(kMax, 2, kMax - 1, 1), quorlib::ValueError);  // two blocks of kMax - 1 rows
  EXPECT_THROW(enc::block_grid(-1, 2, 1, 1), quorlib::ValueError);
}

struct PrepSizeCase {
  enc::CubeDims dims;
  std::int64_t block_h, block_w;
  std::size_t value_bytes;
  enc::PrepBranch branch;
  std::int64_t bytes;  // -1: the sizes overflow
};

TEST(PrepSize, BytesOfEachBranch) {
  constexpr auto mem = enc::PrepBranch::in_memory;
  constexpr auto str = enc::PrepBranch::streaming;
  const std::int64_t b32 = std::int64_t{1} << 32;
  const PrepSizeCase cases[] = {
      // matrix 2*6*8*3*4 + row mask 2*12 + two pixel masks 2*70 + coordinates 12*8
      {{2, 5, 7, 3}, 2, 2, 4, mem, 1152 + 24 + 140 + 96},
      // 1 x 1 blocks in the cube's own storage: masks and coordinates only
      {{2, 5, 7, 3}, 1, 1, 0, mem, 70 + 140 + 280},
      // one padded frame 6*8*3*2 + coordinates
      {{2, 5, 7, 3}, 2, 2, 2, str, 288 + 96},
      {{1, 2, 2, 1}, 65536, 65536, 4, mem, (b32 * 4) + 1 + 8 + 8},
      {{1, 2, 2, 1}, b32, b32, 4, mem, -1},
      {{5, 4, 3, 1}, b32, b32, 4, str, -1},
      {{1, 2, 2, 1}, std::int64_t{1} << 62, std::int64_t{1} << 62, 4, mem, -1},
      {{1, 2, 2, 1}, 3037000500, 3037000500, 4, str, -1},
      {{1, 2, 2, 2}, 3037000499, 3037000499, 1, str, -1},  // the frame fits, its bands do not
  };
  for (const auto& c : cases) {
    const auto g = enc::block_grid(c.dims.height, c.dims.width, c.block_h, c.block_w);
    if (c.bytes < 0)
      EXPECT_THROW(enc::prep_bytes(c.dims, g, c.value_bytes, c.branch), quorlib::ValueError) << c.block_h;
    else
      EXPECT_EQ(enc::prep_bytes(c.dims, g, c.value_bytes, c.branch), c.bytes) << c.block_h;
  }
}

TEST(PrepSize, BudgetNamesTheLayout) {
  const enc::CubeDims dims{1, 2, 2, 1};
  const auto g = enc::block_grid(2, 2, 65536, 65536);
  EXPECT_NO_THROW(enc::check_prep_size(dims, g, 4, enc::PrepBranch::in_memory, std::int64_t{1} << 35));
  try {
    enc::check_prep_size(dims, g, 4, enc::PrepBranch::in_memory, std::int64_t{1} << 30);
    FAIL() << "no error";
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "preparing block_size (65536, 65536) on a (1, 2, 2, 1) cube (padded to (1, 65536, 65536, 1)) needs "
              "16.0 GiB of memory, more than the memory budget of 1.0 GiB (QUORLIB_MEMORY_BUDGET)");
  }
}

TEST(LogRange, MinimumMustStayAboveMinusOne) {
  EXPECT_EQ(enc::log_valid_range(0.0, 10000.0), std::make_pair(0.0f, std::log1p(10000.0f)));
  EXPECT_EQ(enc::log_valid_range(-0.5, 1.0).first, std::log1p(-0.5f));
  for (const double vmin : {-1.0, -0.99999999 /* -1 in float32 */, -2.0, -1e300}) {
    EXPECT_THROW(enc::log_valid_range(vmin, 1.0), quorlib::ValueError) << vmin;
    std::vector<float> v{0.25f, 0.5f};
    std::vector<std::uint8_t> valid(2);
    enc::ValuePrepOptions opt;
    opt.use_log = true;
    opt.prenormalised_range = std::make_pair(vmin, 1.0);
    EXPECT_THROW(enc::prepare_values(std::span<float>(v), {1, 1, 2, 1}, {}, valid, opt), quorlib::ValueError);
    EXPECT_EQ(v, (std::vector<float>{0.25f, 0.5f}));  // refused before any value changed
  }
  try {
    enc::log_valid_range(-2.5, 1.0);
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "use_log requires a valid range minimum above -1 (log1p is not finite at -1 and below), not -2.5");
  }
}

TEST(PackBlocks, FiveBySevenInTwoByTwoBlocks) {
  const enc::CubeDims dims{2, 5, 7, 2};
  const auto g = enc::block_grid(5, 7, 2, 2);
  std::vector<float> values(static_cast<std::size_t>(dims.values()));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(dims.pixels()), 1);
  // In frame 1, the whole last block column (x = 6) is nodata.
  for (int y = 0; y < 5; ++y) valid[static_cast<std::size_t>(35 + y * 7 + 6)] = 0;
  const std::int64_t rows = 2 * g.cells();
  std::vector<Half> out(static_cast<std::size_t>(rows * g.row_width(2)));
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(rows));
  enc::pack_blocks(std::span<const float>(values), dims, g, valid, std::span<Half>(out), mask, 3);

  auto pixel = [&](std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t c) {
    return values[static_cast<std::size_t>(((t * 5 + y) * 7 + x) * 2 + c)];
  };
  auto cell = [&](std::int64_t r, std::int64_t col) { return quorlib::to_float(out[static_cast<std::size_t>(r * 8 + col)]); };
  // Row t*(h*w) + by*w + bx, column (i*bw + j)*C + c.
  const std::int64_t r = 1 * 12 + 1 * 4 + 2;  // frame 1, block row 1, block column 2
  EXPECT_EQ(cell(r, 0), quorlib::to_float(quorlib::to_half(pixel(1, 2, 4, 0))));
  EXPECT_EQ(cell(r, 3), quorlib::to_float(quorlib::to_half(pixel(1, 2, 5, 1))));
  EXPECT_EQ(cell(r, 4), quorlib::to_float(quorlib::to_half(pixel(1, 3, 4, 0))));
  // The last block row holds padding below row 4, the last block column right of column 6.
  const std::int64_t corner = 0 * 12 + 2 * 4 + 3;
  EXPECT_EQ(cell(corner, 0), quorlib::to_float(quorlib::to_half(pixel(0, 4, 6, 0))));
  for (int col = 2; col < 8; ++col) EXPECT_EQ(cell(corner, col), 0.0f) << col;
  EXPECT_EQ(mask[static_cast<std::size_t>(corner)], 1);
  for (int by = 0; by < 3; ++by) EXPECT_EQ(mask[static_cast<std::size_t>(12 + by * 4 + 3)], 0) << by;
  EXPECT_EQ(mask[static_cast<std::size_t>(12 + 2)], 1);
}

TEST(CoordinateCache, BlockCentresInFloat32) {
  std::vector<float> cache(3 * 4 * 2);
  enc::fill_coordinate_cache(3, 4, cache);
  const float xs[] = {0.125f, 0.375f, 0.625f, 0.875f};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(cache[static_cast<std::size_t>(x * 2)], xs[x]);
  EXPECT_EQ(cache[1], 0.5f / 3.0f);
  EXPECT_EQ(cache[static_cast<std::size_t>((2 * 4 + 1) * 2 + 1)], 2.5f / 3.0f);
  EXPECT_EQ(cache[static_cast<std::size_t>((2 * 4 + 1) * 2)], 0.375f);
  EXPECT_EQ(enc::time_table(std::vector<double>{0.1, 1.0}), (std::vector<float>{0.1f, 1.0f}));
}

TEST(NodataFromNonfinite, MarksPixelsWithoutAFiniteBand) {
  std::vector<float> v = {1, kNan, 2, 3, kInf, kNan, 5, kNan};
  std::vector<std::uint8_t> mask(4);
  const auto r = enc::nodata_from_nonfinite(std::span<float>(v), 2, mask, 2);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(r.nonfinite_pixels, 1);
  EXPECT_EQ(r.nonfinite_values, 2);  // the gaps of the valid pixels
  EXPECT_TRUE(r.empty_bands.empty());
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_TRUE(std::isnan(v[1]));  // a gap stays NaN
  EXPECT_EQ(v[4], 0.0f);          // the masked pixel is zeroed
  EXPECT_EQ(v[5], 0.0f);
  std::vector<float> w = {1, kNan, 2, kNan};
  std::vector<std::uint8_t> m(2);
  EXPECT_EQ(enc::nodata_from_nonfinite(std::span<float>(w), 2, m, 1).empty_bands, (std::vector<std::int64_t>{1}));
}

// The matrix an in-memory preparation leaves: the volume itself, converted
// rows, or packed blocks, each with the same validity and prepared values.
TEST(TrainingMatrix, EachLayoutHoldsThePreparedValues) {
  // 1 frame of 2 x 2 pixels, one band; pixel 3 is nodata.
  const enc::CubeDims dims{1, 2, 2, 1};
  const std::vector<std::uint8_t> nodata{0, 0, 0, 1};
  enc::ValuePrepOptions opt;
  const struct { const char* name; std::int64_t block; bool new_matrix; std::size_t lines; } cases[] = {
      {"the volume", 1, false, 1}, {"converted rows", 1, true, 1}, {"2 x 2 blocks", 2, true, 2}};
  for (const auto& c : cases) {
    std::vector<float> volume{0.0f, 2.0f, 4.0f, 9.0f};
    const enc::BlockGrid grid = enc::block_grid(2, 2, c.block, c.block);
    std::vector<Half> matrix(static_cast<std::size_t>(grid.cells() * grid.row_width(1)));
    std::vector<std::uint8_t> valid(4), pixels(4), rows(static_cast<std::size_t>(grid.cells()));
    enc::TrainingMatrixOut out{std::nullopt, valid, pixels, grid.unit() ? std::span<std::uint8_t>(valid) : rows};
    if (c.new_matrix) out.matrix = std::span<Half>(matrix);
    const auto r = enc::prepare_training_matrix(std::span<float>(volume), dims, nodata, grid, opt, out, 0);
    EXPECT_EQ(valid, (std::vector<std::uint8_t>{1, 1, 1, 0})) << c.name;
    EXPECT_EQ(pixels, valid) << c.name;
    ASSERT_EQ(r.lines.size(), c.lines) << c.name;
    const std::vector<float> prepared{0.0f, 0.5f, 1.0f};
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      EXPECT_FLOAT_EQ(volume[i], prepared[i]) << c.name;
      if (c.new_matrix) {
        EXPECT_FLOAT_EQ(quorlib::to_float(matrix[i]), prepared[i]) << c.name;
      }
    }
    if (!grid.unit()) {
      EXPECT_EQ(rows, std::vector<std::uint8_t>{1}) << c.name;
      EXPECT_EQ(r.lines.back(), " -> Native block reshape: 2x2 -> 1x1, output=4") << c.name;
    }
  }
  std::vector<float> empty{kNan, kNan, kNan, kNan};
  std::vector<std::uint8_t> valid(4), pixels(4);
  EXPECT_THROW(enc::prepare_training_matrix(std::span<float>(empty), dims, {}, enc::block_grid(2, 2, 1, 1), opt,
                                            {std::nullopt, valid, pixels, valid}, 0),
               quorlib::ValueError);
}

// A streaming pool in the training layout: log re-normalisation when asked,
// then blocks with zero padding; 1 x 1 blocks leave the pool as the result.
TEST(StreamPoolLayout, LogThenBlocks) {
  const enc::CubeDims dims{1, 1, 3, 1};
  const enc::LogRenormaliser renorm(0.0, 100.0);
  for (const bool log : {false, true}) {
    std::vector<float> pool{0.0f, 0.5f, 1.0f};
    const std::vector<float> want{log ? renorm(0.0f) : 0.0f, log ? renorm(0.5f) : 0.5f, log ? renorm(1.0f) : 1.0f};
    const auto range = log ? std::optional(std::pair{0.0, 100.0}) : std::nullopt;
    const enc::BlockGrid unit = enc::block_grid(1, 3, 1, 1);
    std::vector<float> unused;
    enc::stream_pool_layout(pool, dims, range, unit, unused);
    EXPECT_EQ(pool, want) << log;

    std::vector<float> fresh{0.0f, 0.5f, 1.0f};
    const enc::BlockGrid grid = enc::block_grid(1, 3, 1, 2);  // two blocks of 1 x 2, the last padded
    std::vector<float> out(static_cast<std::size_t>(grid.cells() * grid.row_width(1)), -1.0f);
    enc::stream_pool_layout(fresh, dims, range, grid, out);
    EXPECT_EQ(out, (std::vector<float>{want[0], want[1], want[2], 0.0f})) << log;
  }
}

TEST(FrameTimes, FiniteTimesForEveryFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> t;
    std::int64_t frames;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases{
      {{0.0, 0.5, 1.0}, 3, nullptr},
      {{0.0, 0.5, 1.0}, 2, nullptr},  // more entries than frames are fine
      {{0.0, 1.0}, 3, "t_norms has 2 entries for 3 frames"},
      {{0.0, nan}, 2, "t_norms must hold finite numbers"},
      {{inf}, 3, "t_norms must hold finite numbers"},  // checked before the count
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(enc::check_frame_times(c.t, c.frames));
      continue;
    }
    try {
      enc::check_frame_times(c.t, c.frames);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(LoaderLines, TheZarrVolumeAndStreamingSourceLines) {
  EXPECT_EQ(enc::zarr_volume_line({40, 1000, 2000, 1}, quorlib::raster::ValueType::float16),
            "  Loading full volume into RAM: (40, 1000, 2000, 1) float16 ~0.2 GB, normalised to [0, 1] by valid_range");
  EXPECT_EQ(enc::zarr_volume_line({2, 8, 8, 1}, quorlib::raster::ValueType::float32),
            "  Loading full volume into RAM: (2, 8, 8, 1) float32 ~0.0 GB, normalised to [0, 1] by valid_range");
  EXPECT_EQ(enc::streaming_source_line({40, 16, 12, 1}), "  Streaming source: 40 timesteps, 16 x 12 grid, 1 channel(s)");
}
