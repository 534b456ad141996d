// The viewer's arithmetic: window geometry, DPI call order, texts, sample
// grids, gathers, stretch, composition, colour maps and bars, canvas fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "viewer/viewer.hpp"

namespace vw = quorlib::viewer;

namespace {

// One screen size with the window expected on it. The text reads width x height + left + top, and
// the last two members are the smallest size the window may be shrunk to.
struct GeometryCase {
  long sw, sh;
  const char* text;
  long min_w, min_h;
};

TEST(ViewerWindow, GeometryTable) {
  // The offsets centre the window with the half pixel dropped: (1920 - 1689) / 2 = 115.5 gives
  // 115, and (1080 - 885) / 2 = 97.5 gives 97. The 2560 and 3840 screens both stop at a width of
  // 1800. The 1024 screen takes the minimum of 960 x 640, and on 800 x 600 the minimum itself
  // shrinks to the screen, so the window never starts larger than it.
  const GeometryCase cases[] = {
      {1920, 1080, "1689x885+115+97", 960, 640},  {2560, 1440, "1800x1180+380+130", 960, 640},
      {3840, 2160, "1800x1200+1020+480", 960, 640}, {1366, 768, "1202x640+82+64", 960, 640},
      {1024, 768, "960x640+32+64", 960, 640},        {800, 600, "800x600+0+0", 800, 600},
  };
  for (const auto& c : cases) {
    const auto g = vw::root_geometry(c.sw, c.sh);
    EXPECT_EQ(g.text(), c.text) << c.sw << "x" << c.sh;
    EXPECT_EQ(g.min_width, c.min_w);
    EXPECT_EQ(g.min_height, c.min_h);
  }
  // The scaling is pixels per point, with 72 points to the inch, so 144 dpi gives 2.
  EXPECT_DOUBLE_EQ(vw::tk_scaling(72.0), 1.0);
  EXPECT_DOUBLE_EQ(vw::tk_scaling(144.0), 2.0);
}

// Stands in for the system's DPI functions and logs the calls in order, so a test can compare the
// whole sequence. The functions it hands out capture this object's address, so it must outlive the
// DpiApi built from it.
struct DpiFake {
  std::vector<std::string> calls;
  bool windows = true, has_context = true, has_shcore = true, throw_in_context = false;
  long shcore_result = 0;
  // has_context and has_shcore are read here, once, and must be set before the call. The other
  // flags are read when the functions run, so they could still change afterwards.
  vw::DpiApi api() {
    vw::DpiApi a;
    a.is_windows = [this] {
      calls.push_back("is_windows");
      return windows;
    };
    // Without the flag the member keeps its default, which is how an entry point absent from the
    // system is represented.
    if (has_context)
      a.set_awareness_context = [this](std::intptr_t v) {
        // The call is logged before the throw, so a refused attempt still shows in the list.
        calls.push_back("context(" + std::to_string(v) + ")");
        if (throw_in_context) throw quorlib::RuntimeError("refused");
      };
    if (has_shcore)
      a.set_process_awareness = [this](int v) {
        calls.push_back("awareness(" + std::to_string(v) + ")");
        return shcore_result;
      };
    a.set_process_dpi_aware = [this] { calls.push_back("aware"); };
    return a;
  }
};

TEST(ViewerDpi, CallOrders) {
  struct Case {
    bool windows, has_context, has_shcore, throws;
    long shcore_result;
    std::vector<std::string> expected;
  };
  // The context call comes first and ends the sequence even when it throws, as the third row
  // shows. Without it the process awareness call is tried, and only a non-zero result from that
  // leads on to the oldest call. With neither function present nothing is attempted, not even the
  // oldest call.
  const std::vector<Case> cases = {
      {false, true, true, false, 0, {"is_windows"}},
      {true, true, true, false, 0, {"is_windows", "context(-4)"}},
      {true, true, true, true, 0, {"is_windows", "context(-4)"}},
      {true, false, true, false, 0, {"is_windows", "awareness(2)"}},
      {true, false, true, false, 1, {"is_windows", "awareness(2)", "aware"}},
      {true, false, false, false, 0, {"is_windows"}},
  };
  for (const auto& c : cases) {
    DpiFake f;
    f.windows = c.windows, f.has_context = c.has_context, f.has_shcore = c.has_shcore;
    f.throw_in_context = c.throws, f.shcore_result = c.shcore_result;
    vw::enable_high_dpi(f.api());
    EXPECT_EQ(f.calls, c.expected);
  }
#ifndef _WIN32
  // Off Windows the real API must report so, and enabling must then return without throwing.
  EXPECT_FALSE(vw::system_dpi_api().is_windows());
  vw::enable_high_dpi(vw::system_dpi_api());
#endif
}

TEST(ViewerTexts, IntegerTexts) {
  // Surrounding white space and a sign are accepted, and a single underscore may stand between
  // digits.
  const std::pair<const char*, std::int64_t> good[] = {
      {"9", 9}, {" 12 ", 12}, {"-3", -3}, {"+4", 4}, {"0", 0}, {"1_000", 1000}, {"\t7\n", 7}};
  for (auto [text, v] : good) EXPECT_EQ(vw::parse_int_text(text), v) << text;
  // Doubled, leading or trailing underscores fail, as do a lone sign, a fraction, a hex prefix and
  // an exponent. Empty and blank texts throw too rather than counting as zero.
  for (const char* bad : {"", " ", "2.5", "abc", "1__0", "_1", "1_", "+", "0x10", "1e3"})
    EXPECT_THROW(vw::parse_int_text(bad), quorlib::ValueError) << bad;
}

TEST(ViewerTexts, NaiveIsoRules) {
  // The offset is cut off without shifting the clock time, so 10:30 at +02:00 stays 10:30. Only
  // the first space becomes a T: with " +01:00" at the end, the second space survives as a
  // trailing blank. The "-05" that ends a bare date must not be taken for an offset.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05 10:30:00", "2024-03-05T10:30:00"},   {"2024-03-05T10:30:00Z", "2024-03-05T10:30:00"},
      {"2024-03-05T10:30:00+02:00", "2024-03-05T10:30:00"}, {"2024-03-05T10:30:00-05:00", "2024-03-05T10:30:00"},
      {"2024-03-05", "2024-03-05"},                      {"2024-03-05 10:30:00 +01:00", "2024-03-05T10:30:00 "},
      {"2024-03-05t10 00", "2024-03-05t10T00"},           {"20240305T103000+0100", "20240305T103000"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(vw::naive_iso_text(in), out) << in;
}

TEST(ViewerTexts, BandsDtypesAndLargeFrames) {
  EXPECT_EQ(vw::default_bands(5), (std::vector<std::int64_t>{0, 3, 2}));
  EXPECT_EQ(vw::default_bands(4), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(vw::default_bands(2), (std::vector<std::int64_t>{0}));
  // The type name is matched without regard to case, and an empty name does not count as an 8-bit
  // type.
  for (const char* d : {"uint8", "INT8", "Byte", "unsigned byte"}) EXPECT_TRUE(vw::display_referred(d)) << d;
  for (const char* d : {"uint16", "float32", ""}) EXPECT_FALSE(vw::display_referred(d)) << d;
  // The limit is exclusive: 5000 x 10000 is exactly 50 million pixels and gives no line, while one
  // more row does.
  EXPECT_FALSE(vw::large_frame_line("tcnn_cuda", 5000, 10000, 50'000'000, 1600));
  EXPECT_EQ(*vw::large_frame_line("tcnn_cuda", 5001, 10000, 50'000'000, 1600),
            "Large frame 5001x10000 (50M px): coords built per-render at <= 1600px/side.");
  EXPECT_EQ(*vw::large_frame_line("tcnn_cuda", 8000, 8000, 50'000'000, 1600),
            "Large frame 8000x8000 (64M px): coords built per-render at <= 1600px/side.");
  // 5500 x 11000 is 60.5 million pixels, and the text must say 60M, not 61M.
  EXPECT_NE(vw::large_frame_line("tcnn_cuda", 5500, 11000, 50'000'000, 1600)->find("(60M px)"), std::string::npos);
  for (const char* m : {"native_wgpu", "native_cuda", "native_cpu"})
    EXPECT_FALSE(vw::large_frame_line(m, 80000, 80000, 50'000'000, 1600));
}

TEST(ViewerSampling, EvenSpacingAndWindows) {
  // Both ends are part of the samples, so 1600 samples over 0 to 2999 must begin at 0 and finish
  // at 2999, in ascending order.
  const auto big = vw::even_spacing(0, 2999, 1600);
  ASSERT_EQ(big.size(), 1600u);
  EXPECT_EQ(big.front(), 0);
  EXPECT_EQ(big.back(), 2999);
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
  EXPECT_EQ(vw::even_spacing(0, 9, 10), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A single sample has no step to divide by, so it is the start value.
  EXPECT_EQ(vw::even_spacing(5, 9, 1), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(vw::even_spacing(0, 1, 5), (std::vector<std::int64_t>{0, 0, 0, 1, 1}));  // 0.5 goes to even
  EXPECT_EQ(vw::even_spacing(0, 3, 3), (std::vector<std::int64_t>{0, 2, 3}));        // 1.5 -> 2
  EXPECT_TRUE(vw::even_spacing(0, 3, 0).empty());

  struct Case {
    std::optional<std::array<std::int64_t, 4>> region;
    std::int64_t h, w, rw, rh;
  };
  // The limit of 1600 applies to width and height separately, so the 5000 x 10 region becomes 1600
  // x 10 and its proportions are not kept. Regions are left, top, right, bottom. The last one has
  // no width and a bottom above its top, and still yields one pixel.
  const Case cases[] = {
      {std::nullopt, 1000, 1200, 1200, 1000},
      {std::nullopt, 3000, 3000, 1600, 1600},
      {std::array<std::int64_t, 4>{0, 0, 5000, 10}, 100, 6000, 1600, 10},
      {std::array<std::int64_t, 4>{5, 7, 5, 3}, 100, 100, 1, 1},
  };
  for (const auto& c : cases) {
    const auto w = vw::render_window(c.region, c.h, c.w, 1600);
    EXPECT_EQ(w.render_w, c.rw);
    EXPECT_EQ(w.render_h, c.rh);
  }
  const double ts[] = {0.0, 10.0, 20.0};
  // 5.0 lies midway between 0 and 10, and the earlier index wins the tie.
  EXPECT_EQ(vw::nearest_index(ts, 5.0), 0u);
  EXPECT_EQ(vw::nearest_index(ts, 15.1), 2u);
  EXPECT_EQ(vw::nearest_index(ts, -50.0), 0u);
  // An empty list also gives 0, which is no valid index there, so a caller has to check for
  // emptiness before using the result.
  EXPECT_EQ(vw::nearest_index({}, 3.0), 0u);
}

TEST(ViewerSampling, Gathers) {
  // 2 x 3 x 2 source; pick rows {1, 0} and columns {2, 2}.
  const std::vector<float> src = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
  const std::int64_t ri[] = {1, 0}, ci[] = {2, 2};
  // The source is stored by row, column, then band. Row 1, column 2 starts at (1 * 3 + 2) * 2 = 10
  // and holds 14 and 15; asking for column 2 twice copies it twice.
  EXPECT_EQ(vw::gather_pixels(src, 2, 3, 2, ri, ci), (std::vector<float>{14, 15, 14, 15, 4, 5, 4, 5}));
  const std::int64_t bad[] = {3};
  // Row 3 does not exist in a source of two rows and must throw instead of reading past the end.
  EXPECT_THROW(vw::gather_pixels(src, 2, 3, 2, bad, ci), quorlib::IndexError);
  const std::vector<std::uint8_t> valid = {1, 0, 1, 1, 1, 0};
  const std::int64_t mr[] = {0, 1}, mc[] = {1, 2};
  // The mask is inverted on the way: the input marks valid pixels with 1, the result marks missing
  // ones with 1. Row 0 at columns 1 and 2 is valid 0, 1 and so comes out as 1, 0.
  EXPECT_EQ(vw::gather_nodata(valid, 2, 3, mr, mc), (std::vector<std::uint8_t>{1, 0, 0, 1}));
  const std::vector<float> vals = {1, 2, NAN, 3, INFINITY, 0, 4, 5};
  // One bad band is enough to mark the pixel. With two bands, (NaN, 3) and (infinity, 0) are
  // marked, while (1, 2) and (4, 5) are not.
  EXPECT_EQ(vw::nonfinite_pixels(vals, 2), (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(ViewerStretch, SamplesAndBounds) {
  const std::vector<float> px = {0, 0, 0, 0, 5, 0, NAN, 5, 7, 1, 2, 3};
  // Whole pixels are dropped, not single values: (0, 0, 0) goes because its bands are all zero,
  // and (NaN, 5, 7) because one is not finite. (0, 5, 0) stays with its zeros.
  EXPECT_EQ(vw::stretch_sample(px, 3), (std::vector<float>{0, 5, 0, 1, 2, 3}));
  EXPECT_TRUE(vw::stretch_sample({}, 3).empty());

  std::vector<float> unit, hundred;
  for (int i = 0; i <= 1000; ++i) unit.push_back(static_cast<float>(i / 1000.0));
  for (int i = 0; i <= 100; ++i) hundred.push_back(static_cast<float>(i));
  const std::vector<float> small = {4, 1, 3, 2}, constant = {7, 7, 7};
  struct Case {
    const std::vector<float>* sample;
    const char* mode;
    double lo, hi, tol;
  };
  // A percentage is cut from both ends, so 2% of the values 0 to 100 leaves 2 to 98. An unknown
  // mode behaves like "Linear 2%". Constant samples give equal bounds, so whatever divides by
  // their difference must cope with zero.
  const Case cases[] = {
      {&unit, "Linear", 0.0, 1.0, 1e-7},        {&unit, "Linear 5%", 0.05, 0.95, 1e-6},
      {&unit, "Optimized Linear", 0.0, 1.0, 1e-3}, {&small, "Linear", 1.0, 4.0, 0},
      {&hundred, "Linear 2%", 2.0, 98.0, 0},    {&hundred, "Linear 1%", 1.0, 99.0, 0},
      {&constant, "Optimized Linear", 7, 7, 0}, {&constant, "Linear 2%", 7, 7, 0},
      {&hundred, "Something else", 2.0, 98.0, 0},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = vw::stretch_bounds(*c.sample, c.mode);
    EXPECT_NEAR(lo, c.lo, c.tol) << c.mode;
    EXPECT_NEAR(hi, c.hi, c.tol) << c.mode;
  }
  // These two modes carry no percentage, and the result is then empty and must not be
  // dereferenced.
  EXPECT_FALSE(vw::stretch_clip("None"));
  EXPECT_FALSE(vw::stretch_clip("Optimized Linear"));
  EXPECT_EQ(*vw::stretch_clip("Linear 2%"), 2.0);
}

TEST(ViewerCompose, EightBitsAndModes) {
  // Values are limited to 0..1, multiplied by 255 and cut, not rounded: 0.25 gives 63.75 and so
  // 63. NaN becomes 0, whereas the infinities go to the end of their sign.
  const std::pair<float, int> conv[] = {{0.25f, 63}, {1.7f, 255}, {0.5f, 127}, {NAN, 0},
                                        {INFINITY, 255}, {-INFINITY, 0}, {-0.3f, 0}, {1.0f, 255}};
  for (auto [v, u] : conv) EXPECT_EQ(vw::unit_to_u8(v), u) << v;

  // Three bands, list [0, 3, 2] shows bands 0, 2, 2.
  const std::vector<float> vals = {0.1f, 0.2f, 0.3f};
  const std::int64_t list[] = {0, 3, 2};
  // Band 3 is past the end of three bands and falls back to the last one, index 2.
  EXPECT_EQ(vw::select_bands(vals, 3, list), (std::vector<float>{0.1f, 0.3f, 0.3f}));

  // Bounds 0.2, 0.2 divide by 1e-6: at the bound 0, above it 255.
  const std::vector<float> rgb = {0.2f, 0.3f, 0.2f, 0.5f, 0.5f, 0.5f};
  const std::uint8_t nodata[] = {0, 1};
  // The second pixel is flagged as having no data, so it is black although 0.5 lies above the
  // bounds.
  EXPECT_EQ(vw::rgb_to_u8(rgb, true, 0.2, 0.2, nodata), (std::vector<std::uint8_t>{0, 255, 0, 0, 0, 0}));
  // Without stretching the bounds are not used, so 0, 0 is harmless here, and a null mask means
  // that no pixel is masked.
  EXPECT_EQ(vw::rgb_to_u8(rgb, false, 0, 0, nullptr), (std::vector<std::uint8_t>{51, 76, 51, 127, 127, 127}));

  // Every tenth row and column of a 12 x 12 frame: 4 pixels; one dropped.
  std::vector<float> frame(12 * 12 * 3, 1.0f);
  std::vector<std::uint8_t> marks(12 * 12, 0);
  marks[10 * 12 + 10] = 1;
  // The result counts floats, not pixels: rows 0 and 10 by columns 0 and 10, less the marked (10,
  // 10), leave 3 pixels of 3 bands.
  EXPECT_EQ(vw::every_tenth(frame, 12, 12, marks.data()).size(), 9u);

  // Grey: constant valid values give black; no valid pixel scales with 0..1.
  const std::vector<float> same = {3, 9, 3, 9, NAN, 9};
  // Only the first of the two bands is read. The 9s would otherwise spoil the constant 3s.
  EXPECT_EQ(vw::grey_to_u8(same, 2, nullptr), (std::vector<std::uint8_t>{0, 0, 0}));
  const std::vector<float> grey = {0, 1, 2, INFINITY};
  // Infinity must end up white. If it took part in finding the maximum, it would be divided by
  // itself and become NaN.
  EXPECT_EQ(vw::grey_to_u8(grey, 1, nullptr)[3], 255);
  const std::vector<float> none = {NAN, NAN};
  EXPECT_EQ(vw::grey_to_u8(none, 1, nullptr), (std::vector<std::uint8_t>{0, 0}));

  const std::vector<float> pairs = {0.1f, 0.5f, 0, 0, 0.3f, -0.3f, 1, 1};
  const std::uint8_t last[] = {0, 0, 0, 1};
  const auto n = vw::ndvi(pairs, 2, last);
  // The index is (second - first) / (second + first), here (0.5 - 0.1) / (0.5 + 0.1).
  EXPECT_NEAR(n[0], 0.4 / 0.6, 1e-6);
  // Two zeros give exactly 0 and not NaN. Where the sum alone vanishes, as for 0.3 and -0.3, the
  // result is huge and is not limited to -1..1. A masked pixel becomes NaN.
  EXPECT_EQ(n[1], 0.0f);
  EXPECT_GT(std::fabs(n[2]), 1e6);
  EXPECT_TRUE(std::isnan(n[3]));
}

// Builds 256 entries of four floats in which red rises, green falls and blue stays zero. Entry i
// has red i / 255, so the red byte of a result reveals which entry was picked.
std::vector<float> ramp_table() {
  std::vector<float> t(256 * 4);
  for (int i = 0; i < 256; ++i) t[i * 4] = i / 255.0f, t[i * 4 + 1] = 1.0f - i / 255.0f, t[i * 4 + 3] = 1.0f;
  return t;
}

TEST(ViewerColour, LookupAndBars) {
  const auto table = ramp_table();
  const std::vector<float> v = {-1.0f, 0.0f, 1.0f, 1.5f, NAN};
  const auto rgb = vw::colourize(v, table, {-1.0, 1.0});
  EXPECT_EQ(rgb[0], 0);        // first entry
  EXPECT_EQ(rgb[3], 128);      // middle: index 128
  EXPECT_EQ(rgb[6], 255);      // last entry
  EXPECT_EQ(rgb[9], 255);      // clipped
  EXPECT_EQ(rgb[12] + rgb[13] + rgb[14], 0);  // NaN black
  // With neither limit given, the range comes from the values, and the NaN among them is skipped.
  // With no values at all it falls back to 0..1, which keeps the range from being empty.
  const auto auto_range = vw::colour_range(v, std::nullopt, std::nullopt);
  EXPECT_EQ(auto_range.vmin, -1.0);
  EXPECT_EQ(auto_range.vmax, 1.5);
  const auto empty = vw::colour_range({}, std::nullopt, std::nullopt);
  EXPECT_EQ(empty.vmin, 0.0);
  EXPECT_EQ(empty.vmax, 1.0);

  // Heights go to the nearest multiple of 32, ties to the even multiple, and never below 64. 80 /
  // 32 = 2.5 becomes 2 and gives 64, 112 / 32 = 3.5 becomes 4 and gives 128, and 40 would give 32
  // but is raised.
  const std::pair<std::int64_t, std::int64_t> buckets[] = {{48, 64}, {80, 64}, {112, 128}, {144, 128},
                                                           {600, 608}, {610, 608}, {625, 640}, {40, 64}};
  for (auto [h, b] : buckets) EXPECT_EQ(vw::colour_bar_size(h).h_bucket, b) << h;
  EXPECT_EQ(vw::colour_bar_size(600).cb_width, 18);
  // The total is the 18 columns of colour plus 120 for the labels.
  EXPECT_EQ(vw::colour_bar_size(600).width(), 138);
  EXPECT_EQ(vw::colour_bar_pad(1000), 10);
  EXPECT_EQ(vw::colour_bar_pad(100), 4);

  const auto size = vw::colour_bar_size(40);
  const auto bar = vw::colour_bar(table, size);
  ASSERT_EQ(bar.size(), static_cast<std::size_t>(size.width() * size.h_bucket * 3));
  EXPECT_EQ(bar[0], 255);                                             // top row: last colour
  EXPECT_EQ(bar[((size.h_bucket - 1) * size.width()) * 3 + 1], 255);  // bottom row: first colour (green ramp)
  EXPECT_EQ(bar[(size.cb_width + 3) * 3], 0);                         // label area black

  // A 40-row frame under a 64-row bar: frame on top, black rows below.
  const std::int64_t w = 100, h = 40;
  std::vector<std::uint8_t> pic(w * h * 3, 200);
  const auto out = vw::with_colour_bar(pic, w, h, bar, size.width(), size.h_bucket);
  // The columns run picture, pad, bar: 0 to 99, 100 to 103, then the bar from 104. The height is
  // that of the taller part.
  EXPECT_EQ(out.width, 100 + 4 + size.width());
  EXPECT_EQ(out.height, 64);
  EXPECT_EQ(out.pixels[(39 * out.width) * 3], 200);
  EXPECT_EQ(out.pixels[(40 * out.width) * 3], 0);
  EXPECT_EQ(out.pixels[(0 * out.width + 102) * 3], 0);  // the pad is black
  EXPECT_EQ(out.pixels[(0 * out.width + 104) * 3], 255);
}

TEST(ViewerFit, CanvasTable) {
  struct Case {
    std::int64_t cw, ch, w, h;
    double scale;
    std::int64_t fw, fh, ox, oy;
  };
  // A canvas of 1 x 1 is treated as 800 x 600, so 600 x 400 scales by 800 / 600 to 800 x 533 and
  // sits (600 - 533) / 2 = 33 down. Elsewhere the smaller ratio wins: 900 / 200 = 4.5 against 700
  // / 160 = 4.375. In the last row the width of 0.5 is raised to one pixel.
  const Case cases[] = {
      {1, 1, 600, 400, 800.0 / 600.0, 800, 533, 0, 33}, {900, 700, 100, 50, 9.0, 900, 450, 0, 125},
      {900, 700, 200, 160, 4.375, 875, 700, 12, 0},     {901, 700, 200, 160, 4.375, 875, 700, 13, 0},
      {800, 500, 1, 1000, 0.5, 1, 500, 399, 0},
  };
  for (const auto& c : cases) {
    const auto f = vw::fit_to_canvas(c.cw, c.ch, c.w, c.h);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
    EXPECT_EQ(f.fitted_w, c.fw);
    EXPECT_EQ(f.fitted_h, c.fh);
    EXPECT_EQ(f.offset_x, c.ox);
    EXPECT_EQ(f.offset_y, c.oy);
  }
  // An image without width has no scale, so it is refused before any division.
  EXPECT_THROW(vw::fit_to_canvas(800, 600, 0, 5), quorlib::ValueError);
}

}  // namespace
