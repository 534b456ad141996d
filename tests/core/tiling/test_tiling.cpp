#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "tiling/tiling.hpp"

namespace tiling = quorlib::tiling;
using tiling::Bounds;

struct SplitCase {
  std::int64_t length, tile;
  double threshold;
  std::vector<Bounds> expected;
};

class SplitAxis : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAxis, CoversTheAxis) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(tiling::split_axis(c.length, c.tile, c.threshold), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAxis,
    ::testing::Values(SplitCase{0, 300, 0.1, {}}, SplitCase{-5, 300, 0.1, {}}, SplitCase{500, 0, 0.1, {{0, 500}}},
                      SplitCase{300, 300, 0.1, {{0, 300}}}, SplitCase{300, 512, 0.1, {{0, 300}}},
                      SplitCase{900, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}}},
                      SplitCase{1000, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}, {900, 1000}}},
                      SplitCase{920, 300, 0.1, {{0, 300}, {300, 600}, {600, 920}}},
                      SplitCase{930, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}, {900, 930}}},
                      SplitCase{301, 300, 0.1, {{0, 301}}}, SplitCase{3, 2, 0.6, {{0, 3}}},
                      SplitCase{3, 2, 0.1, {{0, 2}, {2, 3}}}, SplitCase{301, 300, 0.0, {{0, 300}, {300, 301}}},
                      SplitCase{5401, 1800, 0.1, {{0, 1800}, {1800, 3600}, {3600, 5401}}}));

TEST(TilingGrid, HalosAreClippedAndTimeHaloNeedsSegments) {
  const tiling::Grid g = tiling::make_grid(6, 32, 32, 16, 3, 2, 1);
  EXPECT_EQ(g.n_chunks(), 8);
  EXPECT_EQ(g.extent(0, 0, 0), (tiling::Extent{0, 4, 0, 18, 0, 18}));
  EXPECT_EQ(g.extent(1, 1, 1), (tiling::Extent{2, 6, 14, 32, 14, 32}));
  const tiling::Grid one = tiling::make_grid(6, 32, 32, 16, -1, 2, 1);
  EXPECT_EQ(one.extent(0, 0, 1), (tiling::Extent{0, 6, 0, 18, 14, 32}));
  // Halo samples exist only between tiles: the printed counts say so then.
  EXPECT_TRUE(g.has_halo());
  EXPECT_EQ(tiling::halo_count_note(g), " incl. halo samples");
  EXPECT_FALSE(tiling::make_grid(6, 32, 32, -1, -1, 2, 1).has_halo());  // one tile: nothing to share
  EXPECT_TRUE(tiling::make_grid(6, 32, 32, -1, 3, 2, 1).has_halo());    // time segments with a time halo
  EXPECT_FALSE(tiling::make_grid(6, 32, 32, 16, 3, 0, 0).has_halo());
  EXPECT_EQ(tiling::halo_count_note(tiling::make_grid(6, 32, 32, 16, 3, 0, 0)), "");
  EXPECT_THROW(tiling::make_grid(6, 32, 32, 16, 3, -1, 0), quorlib::ValueError);
  EXPECT_THROW(tiling::make_grid(6, 32, 32, 16, 3, 0, -1), quorlib::ValueError);
}

TEST(SlabFrames, NodataScaleRangeAndGapRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Five pixels of three bands.
  std::vector<float> raw = {0, 0, 0, /**/ 0, 5, 0, /**/ 1, nan, 2, /**/ inf, 20000, 1, /**/ nan, nan, nan};
  tiling::SlabRules rules;
  rules.scale = {0.5f, 0.5f, 1.0f};
  rules.nodata = {0.0f};
  std::vector<float> out(raw.size());
  std::vector<std::uint8_t> mask(5);
  tiling::convert_frame(raw, 3, rules, out, mask);
  // Only pixels without any band left are masked.
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));
  EXPECT_EQ(out[4], 2.5f);             // scaled, nodata compared before scaling
  // A band at the nodata value is a gap of that band; the pixel stays valid by its others.
  EXPECT_TRUE(std::isnan(out[3]) && std::isnan(out[5]));
  EXPECT_TRUE(std::isnan(out[7]));     // a gap stays NaN, never 0
  EXPECT_EQ(out[6], 0.5f);             // beside it the observed bands stay
  EXPECT_TRUE(std::isnan(out[9]));     // an infinity is a gap as well
  EXPECT_EQ(out[10], 10000.0f);

  // Values outside the valid range are gaps of their band and counted.
  std::vector<float> raw2 = {1.0f, 1.01f, 0.0f, nan, 2.0f, 3.0f};
  tiling::SlabRules range;
  range.valid_range = std::pair{0.0f, 1.0f};
  std::vector<quorlib::Half> half(6);
  std::vector<std::uint8_t> m2(3);
  const auto rs = tiling::convert_frame(raw2, 2, range, half, m2);
  EXPECT_EQ(m2, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(quorlib::to_float(half[0]), 1.0f);  // the bound itself stays
  EXPECT_TRUE(std::isnan(quorlib::to_float(half[1])));
  EXPECT_EQ(rs.out_of_range, 3);  // 1.01, 2 and 3; the source's NaN is no range removal

  // A value at the nodata value is counted as such, never as outside the range.
  std::vector<float> raw3 = {-9999.0f, -9999.0f, -9999.0f, 0.5f};
  tiling::SlabRules both;
  both.nodata = {-9999.0f};
  both.valid_range = std::pair{0.0f, 1.0f};
  std::vector<float> o3(4);
  std::vector<std::uint8_t> m3(2);
  const auto s3 = tiling::convert_frame(raw3, 2, both, o3, m3);
  EXPECT_EQ(s3.out_of_range, 0);
  EXPECT_EQ(s3.counts.nodata_value, 1);
  EXPECT_EQ(s3.counts.declared_pixels, 1);
  EXPECT_EQ(m3, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_TRUE(std::isnan(o3[2]));
  EXPECT_EQ(o3[3], 0.5f);

  std::vector<float> big = {70000.0f, -70000.0f};
  std::vector<quorlib::Half> hb(2);
  std::vector<std::uint8_t> m4(1);
  const auto st = tiling::convert_frame(big, 2, {}, hb, m4);
  EXPECT_EQ(st.above_half_range, 2);
  EXPECT_EQ(quorlib::to_float(hb[0]), 65504.0f);
  EXPECT_EQ(quorlib::to_float(hb[1]), -65504.0f);
}

namespace {

// The pixel mask of one band of raw integers read with one nodata value.
template <class Raw>
std::vector<std::uint8_t> masked_pixels(std::vector<Raw> raw, quorlib::values::NodataValue nodata) {
  tiling::SlabRules rules;
  rules.nodata = {nodata};
  std::vector<float> out(raw.size());
  std::vector<std::uint8_t> mask(raw.size());
  tiling::convert_frame(std::span<const Raw>(raw), 1, rules, std::span<float>(out), mask);
  return mask;
}

}  // namespace

// Integer raw values meet an integer nodata value exactly, as numpy's == does:
// its neighbours, which a double (64 bits) or float32 (32 bits) does not tell
// from it, stay observed.
// The stored type's maximum is saturated where a source hands over stored values, never where it scales its own.
TEST(SlabFrames, ASourceOfStoredValuesHasItsTypesSaturatedValue) {
  EXPECT_EQ(tiling::source_saturation("uint16", false), 65535.0);
  EXPECT_EQ(tiling::source_saturation("int16", false), 32767.0);
  EXPECT_EQ(tiling::source_saturation("uint16", true), std::nullopt);
  EXPECT_EQ(tiling::source_saturation("uint8", false), std::nullopt);
  EXPECT_EQ(tiling::source_saturation("float32", false), std::nullopt);
}

TEST(SlabFrames, IntegerRawValuesMeetAnIntegerNodataValueExactly) {
  using quorlib::values::NodataValue;
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max(), past53 = (std::int64_t{1} << 53) + 1;
  constexpr std::uint64_t utop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int32_t past24 = (1 << 24) + 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> mask;
  };
  const Case cases[] = {
      {"int64 at its top", masked_pixels<std::int64_t>({top, top - 1, 1000}, NodataValue::integer(top))},
      {"int64 past 2^53", masked_pixels<std::int64_t>({past53, past53 - 1, 1000}, NodataValue::integer(past53))},
      {"uint64 at its top", masked_pixels<std::uint64_t>({utop, utop - 1, 1000}, NodataValue::integer(utop))},
      {"uint64 at int64's top",
       masked_pixels<std::uint64_t>({std::uint64_t{top}, std::uint64_t{top} + 1, 1000}, NodataValue::integer(top))},
      {"int32 past 2^24", masked_pixels<std::int32_t>({past24, past24 - 1, 1000}, NodataValue(double{past24}))},
      {"uint32 at its top", masked_pixels<std::uint32_t>({0xffffffffu, 0xfffffffeu, 1000}, NodataValue(4294967295.0))},
      // An int32 band beside a float32 band: the frame is read as float64, which holds both.
      {"int32 past 2^28 read as float64",
       masked_pixels<double>({268435457.0, 268435456.0, 268435458.0}, NodataValue::integer(std::int64_t{268435457}))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mask, (std::vector<std::uint8_t>{1, 0, 0})) << c.what;
}

// A source whose files declare their own nodata values (an archive that
// changed its convention) gives each frame's own: each frame's values at its
// own files' value are gaps, another file's value is an observation there. A
// source that declares one set keeps it for every frame.
TEST(SlabFrames, EachFrameTakesTheNodataValuesOfItsOwnFiles) {
  using Bands = std::vector<std::optional<quorlib::values::NodataValue>>;
  const std::vector<float> raw{-9999.0f, 7.0f, -32768.0f, 7.0f, 3.0f, 7.0f};  // 3 pixels x 2 bands
  const auto masks = [&](const tiling::SourceNodata& source) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::int64_t t = 0; t < 2; ++t) {
      std::vector<float> values(raw.size());
      std::vector<std::uint8_t> mask(3);
      tiling::convert_frame(std::span<const float>(raw), 2, tiling::slab_rules(source, {}, std::nullopt, t),
                            std::span<float>(values), mask);
      for (std::size_t p = 0; p < 3; ++p) out.push_back({static_cast<std::uint8_t>(std::isnan(values[p * 2]))});
    }
    return out;
  };
  using M = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* what;
    tiling::SourceNodata source;
    M gaps;  // band 0's gaps, frame by frame
  };
  const Case cases[] = {
      {"each file its own", {-9999.0, Bands{-9999.0, std::nullopt}, std::nullopt, {Bands{-9999.0, std::nullopt}, Bands{-32768.0, std::nullopt}}},
       M{{1}, {0}, {0}, {0}, {1}, {0}}},
      {"one set for every frame", {-9999.0, Bands{-9999.0, std::nullopt}, std::nullopt}, M{{1}, {0}, {0}, {1}, {0}, {0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(masks(c.source), c.gaps) << c.what;
  const tiling::SourceNodata one_frame{std::nullopt, std::nullopt, std::nullopt, {Bands{1.0, 2.0}}};
  EXPECT_THROW(tiling::slab_rules(one_frame, {}, std::nullopt, 1), quorlib::IndexError);
}

// The slabs of a grid overlap by their halos. Counting each slab's own cells
// counts every value of the cube once: the counts over the grid are those of
// one read of the whole cube, whatever the halos, and every slab keeps the
// values and masks of that read.
TEST(SlabFrames, OwnCellsCountEachValueOfTheCubeOnce) {
  const std::int64_t T = 5, H = 11, W = 9, C = 3;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> cube(static_cast<std::size_t>(T * H * W * C));
  for (std::size_t i = 0; i < cube.size(); ++i) {
    cube[i] = 0.1f + 0.8f * static_cast<float>(i % 17) / 17.0f;
    if (i % 7 == 0) cube[i] = nan;
    if (i % 11 == 0) cube[i] = -9999.0f;
    if (i % 13 == 0) cube[i] = 2.0f;
  }
  for (std::size_t p = 0; p < cube.size() / 3; p += 10)  // whole pixels at the nodata value, or without a finite band
    for (std::size_t b = 0; b < 3; ++b) cube[p * 3 + b] = p % 20 == 0 ? -9999.0f : nan;
  tiling::SlabRules rules;
  rules.nodata = {-9999.0f};
  rules.valid_range = std::pair{0.0f, 1.0f};
  const auto frame_of = [&](std::int64_t t, const tiling::Extent& e) {
    std::vector<float> out;
    for (std::int64_t r = e.r0; r < e.r1; ++r)
      for (std::int64_t c = e.c0; c < e.c1; ++c)
        for (std::int64_t b = 0; b < C; ++b) out.push_back(cube[static_cast<std::size_t>(((t * H + r) * W + c) * C + b)]);
    return out;
  };
  const tiling::Extent all{0, T, 0, H, 0, W};
  tiling::SlabReport whole;
  std::vector<std::vector<float>> whole_out;
  std::vector<std::vector<std::uint8_t>> whole_mask;
  for (std::int64_t t = 0; t < T; ++t) {
    const std::vector<float> raw = frame_of(t, all);
    whole_out.emplace_back(raw.size());
    whole_mask.emplace_back(static_cast<std::size_t>(H * W));
    whole.add(tiling::convert_frame(raw, C, rules, std::span<float>(whole_out.back()), whole_mask.back()), false);
  }
  ASSERT_GT(whole.counts.nodata_value, 0);
  ASSERT_GT(whole.counts.gap_pixels, 0);
  ASSERT_GT(whole.counts.declared_pixels, 0);
  struct Case {
    std::int64_t xy, t_tile, overlap, t_overlap;
  };
  for (const Case& k : {Case{4, 2, 2, 1}, Case{3, 1, 3, 2}, Case{4, 2, 0, 1}, Case{5, -1, 1, 0}, Case{-1, -1, 0, 0}}) {
    const tiling::Grid g = tiling::make_grid(T, H, W, k.xy, k.t_tile, k.overlap, k.t_overlap);
    tiling::SlabReport own, every;
    for (std::size_t ti = 0; ti < g.t.size(); ++ti)
      for (std::size_t ri = 0; ri < g.rows.size(); ++ri)
        for (std::size_t ci = 0; ci < g.cols.size(); ++ci) {
          const tiling::Extent e = g.extent(ti, ri, ci);
          const tiling::CountedCells cells = tiling::own_cells(e, g.own_extent(ti, ri, ci));
          for (std::int64_t i = 0; i < e.t1 - e.t0; ++i) {
            const std::vector<float> raw = frame_of(e.t0 + i, e);
            std::vector<float> out(raw.size());
            std::vector<std::uint8_t> mask(cells.pixels.size());
            const auto st = tiling::convert_frame(raw, C, rules, std::span<float>(out), mask, 1, cells.pixels);
            if (cells.counts_frame(i)) own.add(st, false);
            std::vector<std::uint8_t> unused(mask.size());
            every.add(tiling::convert_frame(raw, C, rules, std::span<float>(out), unused), false);
            // The same values and masks as the whole cube's read.
            const std::vector<float> want = [&] {
              std::vector<float> w;
              for (std::int64_t r = e.r0; r < e.r1; ++r)
                for (std::int64_t c = e.c0; c < e.c1; ++c)
                  for (std::int64_t b = 0; b < C; ++b)
                    w.push_back(whole_out[static_cast<std::size_t>(e.t0 + i)][static_cast<std::size_t>((r * W + c) * C + b)]);
              return w;
            }();
            for (std::size_t v = 0; v < out.size(); ++v)
              ASSERT_TRUE(out[v] == want[v] || (std::isnan(out[v]) && std::isnan(want[v])));
            EXPECT_EQ(mask, unused);
          }
        }
    const std::string name = std::to_string(k.xy) + "/" + std::to_string(k.t_tile) + " halo " +
                             std::to_string(k.overlap) + "+" + std::to_string(k.t_overlap);
    EXPECT_EQ(own.lines(std::pair{0.0, 1.0}), whole.lines(std::pair{0.0, 1.0})) << name;
    EXPECT_EQ(own.counts.observed, whole.counts.observed) << name;
    EXPECT_EQ(own.counts.declared_pixels, whole.counts.declared_pixels) << name;
    EXPECT_EQ(own.counts.observed_per_band, whole.counts.observed_per_band) << name;
    // Counting every cell of every slab counts the halo's cells again.
    if (g.has_halo()) {
      EXPECT_GT(every.counts.nodata_value, whole.counts.nodata_value) << name;
    }
  }
}

TEST(MetricsPooling, CountWeightedAndPeaks) {
  using quorlib::json::loads;
  std::vector<tiling::ChunkMetrics> chunks(3);
  chunks[0].metrics = loads(R"({"source": "a", "n_valid": 100, "bands": [{"rmse": 1.0, "mae": 1.0, "max": -2.0}]})");
  chunks[0].ranges = {{0.0, 10.0}};
  chunks[1].metrics = loads(R"({"source": "b", "n_valid": 300, "bands": [{"rmse": 3.0, "mae": 2.0, "max": 5.0}]})");
  chunks[1].ranges = {{0.0, 20.0}};
  chunks[2].metrics = loads(R"({"source": null, "n_valid": 0, "bands": [{"rmse": 9.0, "mae": 9.0, "max": 9.0}]})");
  const std::vector<std::string> names;
  const auto p = tiling::pool_metrics(chunks, names);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->bands.size(), 1u);
  EXPECT_DOUBLE_EQ(p->bands[0].rmse, std::sqrt(7.0));
  EXPECT_DOUBLE_EQ(p->bands[0].mae, 1.75);
  EXPECT_EQ(p->bands[0].max, 5.0);
  EXPECT_EQ(p->bands[0].n_valid, 400);
  EXPECT_EQ(p->bands[0].band, "B1");
  EXPECT_TRUE(p->source.is_null());
  EXPECT_DOUBLE_EQ(*p->bands[0].psnr, 20.0 * std::log10(20.0 / std::sqrt(7.0)));
  const std::string text = tiling::metrics_sidecar_text(*p, std::nullopt);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"unit\": \"physical\",\n");
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(tiling::pool_metrics({}, names));
}

// ---------------------------------------------------------------- slab conversion against a plain reference

namespace {

// The conversion rules written out value by value, as plainly as possible.
template <class T>
tiling::FrameStats reference_convert(std::vector<float> raw, std::size_t C, const tiling::SlabRules& rules,
                                     std::vector<T>& out, std::vector<std::uint8_t>& mask) {
  constexpr bool half = std::is_same_v<T, quorlib::Half>;
  const float big = half ? 65504.0f : std::numeric_limits<float>::max();
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  tiling::FrameStats stats;
  for (std::size_t p = 0; p < mask.size(); ++p) {
    float* v = raw.data() + p * C;
    std::size_t observed = 0;
    std::int64_t removed = 0;
    for (std::size_t b = 0; b < C; ++b) {
      const std::optional<quorlib::values::NodataValue> declared =
          rules.nodata.empty() ? std::nullopt : rules.nodata.size() == 1 ? rules.nodata[0] : rules.nodata[b];
      const std::optional<float> nd =
          declared ? std::optional(static_cast<float>(declared->as_double())) : std::nullopt;
      float x = v[b];
      if (nd && (x == *nd || (std::isnan(*nd) && std::isnan(x)))) {  // the band's nodata value, as read
        v[b] = qnan;
        continue;
      }
      if (!rules.scale.empty()) x *= rules.scale.size() == 1 ? rules.scale[0] : rules.scale[b];
      if (!std::isfinite(x)) {
        x = qnan;
      } else if (rules.valid_range && (x < rules.valid_range->first || x > rules.valid_range->second)) {
        x = qnan;
        ++removed;
      } else {
        ++observed;
        if (std::fabs(x) > big) {
          ++stats.above_half_range;
          x = x > 0 ? big : -big;
        }
      }
      v[b] = x;
    }
    stats.out_of_range += removed;
    mask[p] = observed == 0;
    for (std::size_t b = 0; b < C; ++b) {
      if constexpr (half)
        out[p * C + b] = quorlib::to_half(v[b]);
      else
        out[p * C + b] = v[b];
    }
  }
  if (!half) stats.above_half_range = 0;
  return stats;
}

// Random values with the edge values mixed in: NaN, both infinities, the nodata value in whole pixels and in
// single bands, the range's bounds and values just outside them, float16's limit and beyond.
std::vector<float> edge_frame(std::size_t pixels, std::size_t C, std::uint32_t seed) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float edges[] = {nan, inf, -inf, 0.0f, -0.0f, 1.0f, 1.0001f, -0.0001f, 65504.0f, 65519.0f, 65520.0f,
                         -70000.0f, 1e-8f, 3e38f, 2.0f, 0.5f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-2.0f, 3.0f);
  std::vector<float> v(pixels * C);
  for (std::size_t p = 0; p < pixels; ++p) {
    const unsigned kind = rng() % 8;
    for (std::size_t b = 0; b < C; ++b) {
      float x = uniform(rng);
      if (kind == 0) x = 0.0f;                                   // a whole nodata pixel
      else if (kind == 1) x = edges[rng() % std::size(edges)];   // edge values in every band
      else if (kind == 2 && b == 0) x = edges[rng() % std::size(edges)];
      else if (kind == 3) x *= 40000.0f;                         // beyond float16 after a scale of 1
      v[p * C + b] = x;
    }
  }
  return v;
}

template <class T>
std::vector<std::uint32_t> bits_of(const std::vector<T>& v) {
  std::vector<std::uint32_t> out;
  out.reserve(v.size());
  for (const T& x : v) {
    if constexpr (std::is_same_v<T, quorlib::Half>)
      out.push_back(x.bits);
    else
      out.push_back(std::bit_cast<std::uint32_t>(x));
  }
  return out;
}

struct ConvertCase {
  std::size_t C;
  std::vector<float> scale;
  std::optional<float> nodata;
  bool range, half;
  int threads;
};

void PrintTo(const ConvertCase& c, std::ostream* os) {
  *os << "C=" << c.C << " scales=" << c.scale.size() << " nodata=" << (c.nodata ? std::to_string(*c.nodata) : "none")
      << " range=" << c.range << " half=" << c.half << " threads=" << c.threads;
}

class SlabConversion : public ::testing::TestWithParam<ConvertCase> {};

template <class T>
void expect_same_as_reference(const ConvertCase& c, const tiling::SlabRules& rules) {
  const std::size_t pixels = 50000;  // large enough to be split over threads
  const auto raw = edge_frame(pixels, c.C, static_cast<std::uint32_t>(c.C * 31 + c.threads));
  std::vector<T> want(raw.size()), got(raw.size());
  std::vector<std::uint8_t> want_mask(pixels), got_mask(pixels, 7);
  const auto want_stats = reference_convert<T>(raw, c.C, rules, want, want_mask);
  const auto got_stats =
      tiling::convert_frame(raw, static_cast<std::int64_t>(c.C), rules, std::span<T>(got), got_mask, c.threads);
  EXPECT_EQ(bits_of(got), bits_of(want));
  EXPECT_EQ(got_mask, want_mask);
  EXPECT_EQ(got_stats.above_half_range, want_stats.above_half_range);
  EXPECT_EQ(got_stats.out_of_range, want_stats.out_of_range);
}

}  // namespace

TEST_P(SlabConversion, BitIdenticalToThePlainRules) {
  const ConvertCase& c = GetParam();
  tiling::SlabRules rules;
  rules.scale = c.scale;
  if (c.nodata) rules.nodata = {c.nodata};
  if (c.range) rules.valid_range = std::pair{0.0f, 1.0f};
  if (c.half)
    expect_same_as_reference<quorlib::Half>(c, rules);
  else
    expect_same_as_reference<float>(c, rules);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SlabConversion,
    ::testing::Values(ConvertCase{1, {}, std::nullopt, false, true, 1},
                      ConvertCase{3, {}, 0.0f, false, true, 4},
                      ConvertCase{4, {0.0001f}, 0.0f, true, true, 0},
                      ConvertCase{4, {0.5f, 1.0f, 2.0f, 1e-4f}, 0.0f, true, true, 3},
                      ConvertCase{2, {}, std::numeric_limits<float>::quiet_NaN(), false, false, 2},
                      ConvertCase{3, {2.0f}, 1.0f, true, false, 1},
                      ConvertCase{10, {}, 0.0f, true, false, 0},
                      ConvertCase{5, {1.0f}, std::nullopt, false, true, 8}));

// The look-ahead reader converts a slab while a chunk trains on the same
// pool: the conversion beside that work gives the same bits.
TEST(SlabConversionBesideOtherWork, SameBitsWhileThePoolIsBusy) {
  const ConvertCase c{4, {0.5f, 1.0f, 2.0f, 1e-4f}, 0.0f, true, true, 0};
  tiling::SlabRules rules;
  rules.scale = c.scale;
  if (c.nodata) rules.nodata = {c.nodata};
  rules.valid_range = std::pair{0.0f, 1.0f};
  std::atomic<bool> converted{false};
  std::jthread training([&] {
    quorlib::threads::parallel_for(64, 0, [&](int, int) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!converted.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  for (int round = 0; round < 3; ++round) expect_same_as_reference<quorlib::Half>(c, rules);
  converted = true;
}
