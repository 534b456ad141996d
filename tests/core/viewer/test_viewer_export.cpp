// The viewer exports' arithmetic: raw windows and their transforms, the
// view's transform on the render's sample grid, picture reordering, scaled
// frame sizes and the animation dialog's settings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <optional>
#include <vector>

#include <unistd.h>

#include "common/errors.hpp"
#include "raster/geotiff.hpp"
#include "viewer/export.hpp"
#include "viewer/viewer.hpp"

namespace vw = quorlib::viewer;

namespace {

// The six numbers are a, b, c, d, e, f with x = a * col + b * row + c and y = d * col + e * row +
// f. This one has non-zero b and d that differ, so swapping rows with columns or losing a cross
// term changes the result.
constexpr vw::Affine kTilted{10.0, 0.5, 1000.0, -0.25, -10.0, 5000.0};
// Here the cross terms are zero and the y step is negative, the usual layout with north at the
// top.
constexpr vw::Affine kNorthUp{30.0, 0.0, 600000.0, 0.0, -30.0, 4200000.0};

// The tolerance grows with the expected value, because an origin of 4200000 cannot be held to the
// same absolute error as a term near zero.
void expect_affine(const vw::Affine& got, const vw::Affine& want, const char* what) {
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (1.0 + std::fabs(want[i]))) << what << " [" << i << "]";
}

// Pairs a region with the window and the transform expected for it. The region is left, top,
// right, bottom and the window is row offset, column offset, height, width, so the order of the
// axes flips between them.
struct RawCase {
  const char* name;
  std::optional<std::array<std::int64_t, 4>> region;
  vw::Affine file;
  vw::RawWindow window;
  vw::Affine transform;
};

TEST(ViewerExport, RawWindowsAndTransforms) {
  // For the crop (10, 20, 110, 70) the window starts at row 20, column 10 and is 50 high and 100
  // wide. The origin moves by 10 columns and 20 rows: x = 1000 + 100 + 10 = 1110 and y = 5000 -
  // 2.5 - 200 = 4797.5. The steps do not change. A crop of no width is kept as it is, with width 0
  // and a moved origin.
  const RawCase cases[] = {
      {"whole raster", std::nullopt, kTilted, {0, 0, 90, 120, false}, kTilted},
      {"crop (10, 20, 110, 70)", std::array<std::int64_t, 4>{10, 20, 110, 70}, kTilted, {20, 10, 50, 100, true},
       {10.0, 0.5, 1000.0 + 10 * 10.0 + 20 * 0.5, -0.25, -10.0, 5000.0 + 10 * -0.25 + 20 * -10.0}},
      {"north-up crop", std::array<std::int64_t, 4>{7, 3, 9, 8}, kNorthUp, {3, 7, 5, 2, true},
       {30.0, 0.0, 600000.0 + 30.0 * 7, 0.0, -30.0, 4200000.0 - 30.0 * 3}},
      {"empty crop", std::array<std::int64_t, 4>{5, 5, 5, 9}, kNorthUp, {5, 5, 4, 0, true},
       {30.0, 0.0, 600150.0, 0.0, -30.0, 4199850.0}},
  };
  for (const auto& c : cases) {
    const auto w = vw::raw_window(c.region, 90, 120);
    EXPECT_EQ(w.row_off, c.window.row_off) << c.name;
    EXPECT_EQ(w.col_off, c.window.col_off) << c.name;
    EXPECT_EQ(w.height, c.window.height) << c.name;
    EXPECT_EQ(w.width, c.window.width) << c.name;
    EXPECT_EQ(w.cropped, c.window.cropped) << c.name;
    expect_affine(vw::raw_window_transform(c.file, w), c.transform, c.name);
  }
}

// World point of the centre of dataset pixel (col, row), and of picture pixel (x, y).
std::array<double, 2> centre(const vw::Affine& t, double col, double row) {
  // The half pixel is needed because the transform maps whole numbers to pixel corners, not
  // centres.
  return {t[0] * (col + 0.5) + t[1] * (row + 0.5) + t[2], t[3] * (col + 0.5) + t[4] * (row + 0.5) + t[5]};
}

// A region with its right and bottom edges excluded, and the size in pixels at which it is
// rendered.
struct ViewCase {
  const char* name;
  std::int64_t left, top, right, bottom, render_w, render_h;
};

TEST(ViewerExport, ViewTransformPutsEveryPictureCentreOnTheSampledPixel) {
  const ViewCase cases[] = {
      {"full frame at full resolution", 0, 0, 1200, 900, 1200, 900},
      {"crop at full resolution", 1000, 500, 1300, 700, 300, 200},
      {"decimated crop", 0, 0, 4000, 3000, 1600, 1600},
      {"decimated offset crop", 37, 11, 2037, 1811, 1600, 1600},
      {"one column", 5, 5, 6, 9, 1, 4},
  };
  for (const auto& c : cases) {
    for (const auto& file : {kTilted, kNorthUp}) {
      // The transform is linear, but the render reads whole source pixels chosen by even_spacing.
      // The two can therefore differ by the rounding, up to half a source pixel, which is the
      // tolerance below.
      const auto t = vw::view_transform(file, c.left, c.top, c.right, c.bottom, c.render_w, c.render_h);
      // The right edge is excluded, so the last column that can be sampled is right - 1.
      const auto cols = vw::even_spacing(static_cast<double>(c.left), static_cast<double>(c.right - 1), c.render_w);
      const auto rows = vw::even_spacing(static_cast<double>(c.top), static_cast<double>(c.bottom - 1), c.render_h);
      // First, inner and last positions are tried, since an error in the step grows towards the
      // far end and one in the origin shows at the start. For a render one pixel wide all three
      // are 0.
      for (std::int64_t x : {std::int64_t{0}, c.render_w / 3, c.render_w - 1}) {
        for (std::int64_t y : {std::int64_t{0}, c.render_h / 2, c.render_h - 1}) {
          const auto got = centre(t, static_cast<double>(x), static_cast<double>(y));
          // Back through the file's transform to dataset pixel units.
          const double det = file[0] * file[4] - file[1] * file[3];
          const double dx = got[0] - file[2], dy = got[1] - file[5];
          const double col = (file[4] * dx - file[1] * dy) / det - 0.5;
          const double row = (-file[3] * dx + file[0] * dy) / det - 0.5;
          EXPECT_LE(std::fabs(col - static_cast<double>(cols[static_cast<std::size_t>(x)])), 0.5) << c.name << " x " << x;
          EXPECT_LE(std::fabs(row - static_cast<double>(rows[static_cast<std::size_t>(y)])), 0.5) << c.name << " y " << y;
        }
      }
    }
  }
  // At full resolution the transform is the file's moved to the crop corner, exactly.
  expect_affine(vw::view_transform(kTilted, 1000, 500, 1300, 700, 300, 200), vw::translated(kTilted, 1000, 500),
                "full-resolution crop");
  expect_affine(vw::view_transform(kNorthUp, 0, 0, 1200, 900, 1200, 900), kNorthUp, "full frame");
  // A decimated grid scales the steps: 3999 columns over 1599 steps.
  const auto scaled = vw::view_transform(kNorthUp, 0, 0, 4000, 3000, 1600, 1600);
  // Both end columns are sampled, so 1600 samples span 3999 columns in 1599 steps, about 75.03
  // units each. Using 4000 / 1600 would give 75 and drift across the picture.
  EXPECT_NEAR(scaled[0], 30.0 * 3999.0 / 1599.0, 1e-9);
  EXPECT_NEAR(scaled[4], -30.0 * 2999.0 / 1599.0, 1e-9);
}

TEST(ViewerExport, PictureReordering) {
  const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 x 2 pixels
  // The sizes are height, width and bands. Interleaved pixels become one plane per band, so the
  // first plane collects the values at 0, 3, 6 and 9.
  EXPECT_EQ(vw::band_first(rgb, 2, 2, 3), (std::vector<std::uint8_t>{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}));
  // With one band the two layouts are the same, so the data comes back unchanged.
  EXPECT_EQ(vw::band_first(rgb, 3, 4, 1), rgb);
  // 2 x 2 x 2 asks for 8 values where 12 are given. A negative size is refused as well.
  EXPECT_THROW(vw::band_first(rgb, 2, 2, 2), quorlib::ValueError);
  EXPECT_THROW(vw::band_first(rgb, -2, 2, 3), quorlib::ValueError);
  EXPECT_EQ(vw::grey_to_rgb(std::vector<std::uint8_t>{0, 7, 255}),
            (std::vector<std::uint8_t>{0, 0, 0, 7, 7, 7, 255, 255, 255}));
  // An empty picture is allowed and stays empty.
  EXPECT_TRUE(vw::grey_to_rgb({}).empty());
}

TEST(ViewerExport, ScaledFrameSizes) {
  struct Case {
    std::int64_t w, h;
    double scale;
    std::int64_t want_w, want_h;
  };
  // Sizes are cut, not rounded: 999 * 0.3 = 299.7 gives 299 and 25 * 0.1 = 2.5 gives 2. A side
  // that would vanish, such as 3 * 0.1, is kept at one pixel.
  const Case cases[] = {{1600, 1200, 0.5, 800, 600}, {1001, 999, 0.3, 300, 299}, {640, 480, 1.0, 640, 480},
                        {3, 2, 0.1, 1, 1},          {9, 25, 0.1, 1, 2}};
  for (const auto& c : cases) {
    const auto [w, h] = vw::scaled_frame_size(c.w, c.h, c.scale);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(ViewerExport, AnimationSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* interval;
    std::optional<double> scale;
    const char* error;  // nullptr: accepted
  };
  // The interval must be a whole number above zero, and the scale must lie in 0.1 to 1.0 with both
  // ends allowed. When both are bad, as for "abc" without a scale, the interval is the one
  // reported. NaN fails every ordered comparison, so it is refused only if the check asks for a
  // value inside the range.
  const Case cases[] = {
      {"500", 0.5, nullptr},  {" 250 ", 0.1, nullptr},  {"1", 1.0, nullptr},
      {"0", 0.5, vw::kBadInterval}, {"-5", 0.5, vw::kBadInterval}, {"abc", 0.5, vw::kBadInterval},
      {"1.5", 0.5, vw::kBadInterval}, {"", 0.5, vw::kBadInterval}, {"abc", std::nullopt, vw::kBadInterval},
      {"500", 0.05, vw::kBadScale}, {"500", 1.5, vw::kBadScale},  {"500", std::nullopt, vw::kBadScale},
      {"500", nan, vw::kBadScale},
  };
  for (const auto& c : cases) {
    const auto r = vw::gif_settings(c.interval, c.scale);
    if (c.error) {
      EXPECT_FALSE(r.settings) << c.interval;
      EXPECT_EQ(r.error, c.error) << c.interval;
    } else {
      ASSERT_TRUE(r.settings) << c.interval << ": " << r.error;
      EXPECT_EQ(r.settings->scale, *c.scale);
    }
  }
  EXPECT_EQ(vw::gif_settings(" 250 ", 0.5).settings->interval_ms, 250);
  // GIF stores a frame's delay in 16 bits as hundredths of a second, so the longest is 65535 * 10
  // = 655350 ms. A longer interval is accepted but shortened.
  const auto slow = *vw::gif_settings("700000", 0.5).settings;
  EXPECT_TRUE(slow.delay_clamped());
  EXPECT_EQ(slow.delay_ms(), vw::kMaxGifDelayMs);
  // The limit itself still fits and must not count as shortened.
  const auto edge = *vw::gif_settings("655350", 0.5).settings;
  EXPECT_FALSE(edge.delay_clamped());
  EXPECT_EQ(edge.delay_ms(), 655350);
}

TEST(ViewerExport, FileNames) {
  // The flag only decides between the Crop and Full endings.
  EXPECT_EQ(vw::raw_frame_name("20200105", true), "Raw_20200105_Crop.tif");
  EXPECT_EQ(vw::raw_frame_name("20200105", false), "Raw_20200105_Full.tif");
  EXPECT_EQ(vw::raw_series_stem("20200105", true), "20200105_Crop");
  EXPECT_EQ(vw::view_file_name("NDVI", "20200105"), "QRVA_NDVI_20200105.tif");
  EXPECT_EQ(vw::gif_file_name("RGB", "2020-01-05", "2020-03-01"), "QRVA_RGB_2020-01-05_2020-03-01.gif");
}

TEST(ViewerExport, AnimationDialogRangeAndTexts) {
  const std::vector<std::string> dates{"2020-01-01", "2020-01-05", "2020-01-09"};
  struct Case {
    const char *start, *end;
    std::size_t first, last;
    const char* error;
  } cases[] = {
      {"2020-01-01", "2020-01-09", 0, 2, ""},
      {"2020-01-05", "2020-01-05", 1, 1, ""},
      {"2020-01-09", "2020-01-01", 0, 0, "Start date must be before end date."},
      {"2020-01-02", "2020-01-09", 0, 0, "Invalid date selection."},
      {"2020-01-01", "", 0, 0, "Invalid date selection."},
  };
  for (const auto& c : cases) {
    const auto r = vw::gif_range(dates, c.start, c.end);
    EXPECT_EQ(r.error, c.error) << c.start << " " << c.end;
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
  EXPECT_EQ(vw::gif_info_text("RGB", "[0, 3, 2]", true), "Current Mode: RGB\nRGB Bands: [0, 3, 2]\nCrop Region: Active");
  // The line for the bands is left out when its text is empty, and the one for the crop when no
  // crop is active.
  EXPECT_EQ(vw::gif_info_text("NDVI", "", false), "Current Mode: NDVI");
  EXPECT_EQ(vw::gif_delay_notice({500, 1.0}), std::nullopt);
  // The notice starts one millisecond above the limit, in step with delay_clamped.
  EXPECT_EQ(vw::gif_delay_notice({vw::kMaxGifDelayMs, 1.0}), std::nullopt);
  EXPECT_EQ(vw::gif_delay_notice({vw::kMaxGifDelayMs + 1, 1.0}),
            "Warning: a frame interval of 655351 ms is beyond what a GIF holds; frames are shown for 655350 ms.");
  // The index counts from 0 and the text from 1. Index 0 and index 10 print, while index 4 stays
  // silent, which keeps a long export from flooding the log.
  EXPECT_EQ(vw::gif_progress_line(0, 12), "Progress: 1/12");
  EXPECT_EQ(vw::gif_progress_line(4, 12), std::nullopt);
  EXPECT_EQ(vw::gif_progress_line(10, 12), "Progress: 11/12");
  // The dialog's defaults are texts and pass through the same check as typed input, so the dialog
  // must not open with values it would refuse.
  const auto defaults = vw::gif_settings(vw::kGifInterval, std::stod(vw::kGifScale));
  ASSERT_TRUE(defaults.settings);
  EXPECT_EQ(defaults.settings->interval_ms, 500);
}

TEST(ViewerExport, PictureTransformFollowsWhatThePictureShows) {
  // The region is 200 x 160 and is rendered at that same size, so the transform on this grid
  // equals a plain move to column 100, row 40.
  const vw::RenderedGrid grid{{100, 40, 300, 200}, 200, 160};
  const std::array<std::int64_t, 4> region{100, 40, 300, 200};
  const auto on_grid = vw::view_transform(kNorthUp, 100, 40, 300, 200, 200, 160);
  struct Case {
    const char* what;
    std::optional<vw::RenderedGrid> rendered;
    std::optional<std::array<std::int64_t, 4>> region;
    std::int64_t width, height;
    vw::Affine want;
  } cases[] = {
      {"the last render", grid, region, 200, 160, on_grid},
      {"the last render with its colour bar", grid, region, 340, 160, on_grid},
      {"another height: the region at full resolution", grid, region, 200, 161, kNorthUp},
      {"a full-resolution crop", std::nullopt, region, 200, 160, vw::translated(kNorthUp, 100, 40)},
      {"a picture of another size", std::nullopt, region, 199, 160, kNorthUp},
      {"nothing rendered, no region", std::nullopt, std::nullopt, 10, 10, kNorthUp},
  };
  for (const auto& c : cases) expect_affine(vw::picture_transform(kNorthUp, c.rendered, c.region, c.width, c.height),
                                            c.want, c.what);
}

TEST(ViewerExport, GeoTiffWrites) {
  // The process id in the name keeps test runs at the same time from writing to the same files.
  const auto dir = std::filesystem::temp_directory_path() / ("viewer_export_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string raw = (dir / "raw.tif").string(), view = (dir / "view.tif").string();
  const std::vector<float> values{1, 2, 3, 4, 5, 6, std::nanf(""), 8, 9, 10, 11, 12};  // 2 x 3 x 2
  // Values are ordered by row, column and band. The final flag asks for band descriptions.
  vw::write_raw_frame(raw, values, 2, 3, 2, kNorthUp, "EPSG:32633", true);
  auto info = quorlib::raster::read_raster_info(raw);
  EXPECT_EQ(info.data_type, "float32");
  EXPECT_EQ(info.band_descriptions, (std::vector<std::string>{"Band_1", "Band_2"}));
  // Raw frames declare NaN as their missing value. The entry must exist before the next line reads
  // it.
  ASSERT_TRUE(info.nodata[0]);
  EXPECT_TRUE(std::isnan(*info.nodata[0]));
  // The file reports the six numbers in another order than Affine: origin x first, then the x
  // steps, origin y, then the y steps.
  EXPECT_EQ(info.geotransform, (std::array<double, 6>{600000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0}));
  quorlib::raster::GeoTiff tif(raw);
  std::vector<double> band(6);
  // Bands count from 0 here. The second one is also free of the NaN, which would never compare
  // equal to itself.
  tif.read_band(1, band);  // the second band
  EXPECT_EQ(band, (std::vector<double>{2, 4, 6, 8, 10, 12}));
  vw::write_raw_frame(raw, values, 2, 3, 2, kNorthUp, "", false);  // replaced, without descriptions
  EXPECT_EQ(quorlib::raster::read_raster_info(raw).band_descriptions, (std::vector<std::string>{"", ""}));
  // 2 x 2 x 2 needs 8 values but 12 are passed, so the call must throw.
  EXPECT_THROW(vw::write_raw_frame(raw, values, 2, 2, 2, kNorthUp, "", false), quorlib::ValueError);

  const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6};  // 1 x 2 x 3
  vw::write_view(view, rgb, 1, 2, 3, kTilted, "");
  info = quorlib::raster::read_raster_info(view);
  EXPECT_EQ(info.data_type, "uint8");
  // A picture has no missing value, since in 8 bits each number is a colour.
  EXPECT_FALSE(info.nodata[0].has_value());
  quorlib::raster::GeoTiff picture(view);
  std::vector<double> green(2);
  picture.read_band(1, green);
  // The second value of both pixels, which shows that the interleaved picture was split into
  // bands.
  EXPECT_EQ(green, (std::vector<double>{2, 5}));
  EXPECT_THROW(vw::write_view(view, rgb, 1, 3, 3, kTilted, ""), quorlib::ValueError);
  std::filesystem::remove_all(dir);
}

TEST(ViewerExport, AnimationDialogFields) {
  std::vector<std::string> variables;
  for (const auto& f : vw::kGifFields) variables.push_back(f.variable);
  // The order matters, because the checks below address the fields by position: two date choices
  // first, then two that are not.
  EXPECT_EQ(variables, (std::vector<std::string>{"start_var", "end_var", "interval_var", "scale_var"}));
  EXPECT_TRUE(vw::kGifFields[0].date_choice && vw::kGifFields[1].date_choice);
  EXPECT_FALSE(vw::kGifFields[2].date_choice || vw::kGifFields[3].date_choice);
}

TEST(ViewerExport, ProgressTexts) {
  EXPECT_EQ(vw::series_start_line(12), "Starting Batch Export of 12 frames...");
  EXPECT_EQ(vw::series_done_text(3, "/tmp/out"), "Exported 3 files to:\n/tmp/out");
  EXPECT_EQ(vw::gif_start_line(5), "Generating GIF for 5 frames...");
  // The index counts from 0 but the message from 1, as in the progress line.
  EXPECT_EQ(vw::gif_skip_line(0), "Skipping frame 1: no image rendered");
  EXPECT_EQ(vw::gif_saving_line(4), "Saving GIF with 4 frames...");
}

}  // namespace
