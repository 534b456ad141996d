// The input probe: extensions taken, extents under a geotransform, and the
// probe of a small folder written through GDAL.
#include <gdal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "raster/geotiff.hpp"
#include "raster/input_probe.hpp"
#include "raster/value_sample.hpp"

namespace raster = quorlib::raster;
namespace fs = std::filesystem;
using quorlib::dates::DateTime;

namespace {

using Scratch = archive_fixtures::ScratchDir;

void write_tif(const std::string& path, int width, int height, int bands, GDALDataType type) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, bands, type, nullptr);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {100.0, 10.0, 0.0, 200.0, 0.0, -10.0};
  GDALSetGeoTransform(ds, gt);
  GDALClose(ds);
}

// A one-band raster whose pixel (r, c) holds value(r, c), with a declared nodata value when given.
template <class F>
void write_values(const std::string& path, int width, int height, GDALDataType type, F value,
                  std::optional<double> nodata = std::nullopt) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 1, type, nullptr);
  ASSERT_NE(ds, nullptr);
  std::vector<double> v(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) v[static_cast<std::size_t>(r * width + c)] = value(r, c);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (nodata) GDALSetRasterNoDataValue(band, *nodata);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, v.data(), width, height, GDT_Float64, 0, 0), CE_None);
  GDALClose(ds);
}

}  // namespace

TEST(InputProbe, TiffExtensions) {
  const struct { const char* name; bool taken; } cases[] = {
      {"a.tif", true},       {"B.TIF", true},       {"c.Tiff", true},  {"._d.tif", true},     {".tif", false},
      {"e.tif.aux.xml", false}, {"f.tiff.bak", false}, {"g", false},     {"h.tifff", false},    {"x.y.TIFF", true}};
  for (const auto& c : cases) EXPECT_EQ(raster::has_tiff_extension(c.name), c.taken) << c.name;
}

TEST(InputProbe, BoundsOfGeotransforms) {
  EXPECT_EQ(raster::raster_bounds({100, 10, 0, 200, 0, -10}, 3, 2), (std::array<double, 4>{100, 180, 130, 200}));
  EXPECT_EQ(raster::raster_bounds({0, 1, 0, 0, 0, 1}, 4, 2), (std::array<double, 4>{0, 2, 4, 0}));
  // A rotated raster: the box around its four corners.
  EXPECT_EQ(raster::raster_bounds({0, 1, 1, 0, 1, -1}, 2, 2), (std::array<double, 4>{0, -2, 4, 2}));
}

TEST(InputProbe, BoundsOfAffineTransformsMatchTheGeotransform) {
  // (a, b, c, d, e, f) of the package is (c, a, b, f, d, e) of GDAL.
  const struct { std::array<double, 6> affine; std::int64_t width, height; std::array<double, 4> box; } cases[] = {
      {{10, 0, 100, 0, -10, 200}, 3, 2, {100, 180, 130, 200}},
      {{1, 0, 0, 0, 1, 0}, 4, 2, {0, 2, 4, 0}},
      {{1, 1, 0, 1, -1, 0}, 2, 2, {0, -2, 4, 2}},  // rotated: the box around the corners
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raster::affine_bounds(c.affine, c.width, c.height), c.box);
    const std::array<double, 6> gdal{c.affine[2], c.affine[0], c.affine[1], c.affine[5], c.affine[3], c.affine[4]};
    EXPECT_EQ(raster::affine_of_geotransform(gdal), c.affine);
  }
}

TEST(InputProbe, AnUndatedSourceAndItsFileSizes) {
  const raster::UndatedFrames three = raster::undated_frames(3);
  EXPECT_EQ(three.dates,
            (std::vector<DateTime>{{2025, 1, 1, 0, 0, 0, 0}, {2025, 1, 2, 0, 0, 0, 0}, {2025, 1, 3, 0, 0, 0, 0}}));
  EXPECT_EQ(three.note, "The source has no dates; frames are placed one day apart from 2025-01-01.");
  EXPECT_TRUE(raster::undated_frames(0).dates.empty());

  Scratch dir;
  std::ofstream(dir / "a.bin") << std::string(7, 'x');
  std::ofstream(dir / "b.bin") << std::string(5, 'y');
  fs::create_symlink(dir / "a.bin", dir / "link.bin");
  EXPECT_EQ(raster::existing_files_size({dir / "a.bin", dir / "missing.bin", dir / "b.bin", dir / "link.bin"}),
            7 + 5 + 7);  // a missing file counts 0, a link its target's size
  EXPECT_EQ(raster::existing_files_size({}), 0);
}

TEST(InputProbe, FolderMetadataDatesAndSizes) {
  Scratch dir;
  write_tif(dir / "b_20240101.tif", 5, 4, 2, GDT_Int16);
  write_tif(dir / "a_20240301.tif", 3, 3, 1, GDT_Byte);
  std::ofstream(dir / "a_20240301.tif.aux.xml") << "<x/>";
  const raster::ProbeInfo info = raster::probe_input(dir.path() + "/./");
  EXPECT_EQ(info.input_folder, fs::canonical(dir.path()).string());
  ASSERT_EQ(info.input_files.size(), 2u);
  EXPECT_EQ(fs::path(info.input_files[0]).filename(), "b_20240101.tif");
  EXPECT_EQ(info.dates, (std::vector<DateTime>{{2024, 1, 1, 10, 30}, {2024, 3, 1, 10, 30}}));
  // Size, bands and type are those of the first file by path.
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.n_bands, 1);
  EXPECT_EQ(info.dtype, "uint8");
  EXPECT_FALSE(info.crs);
  EXPECT_EQ(info.frames, 2);
  EXPECT_EQ(info.file_size_total,
            static_cast<std::int64_t>(fs::file_size(dir / "a_20240301.tif") + fs::file_size(dir / "b_20240101.tif")));
  EXPECT_TRUE(info.notes.empty());
}

TEST(InputProbe, Failures) {
  Scratch dir;
  std::ofstream(dir / "scene.png") << "x";
  const std::string root = fs::canonical(dir.path()).string();
  const struct { std::string path, message; } cases[] = {
      {(dir / "scene.png"), root + "/scene.png: expected .tif/.tiff"},
      {dir.path(), "No .tif/.tiff files found in " + root},
      {(dir / "missing/../gone"), root + "/gone not found"},
  };
  for (const auto& c : cases) {
    try {
      raster::probe_input(c.path);
      ADD_FAILURE() << c.path;
    } catch (const quorlib::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(raster::probe_input(dir / "scene.png"), quorlib::ValueError);
  EXPECT_THROW(raster::probe_input(dir.path()), quorlib::FileNotFoundError);
}

TEST(ValueSample, FramesAndWindowsStayWithinTheBudget) {
  EXPECT_EQ(raster::sample_frames(0), std::vector<std::int64_t>{});
  EXPECT_EQ(raster::sample_frames(1), std::vector<std::int64_t>{0});
  EXPECT_EQ(raster::sample_frames(2), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(raster::sample_frames(7), (std::vector<std::int64_t>{0, 3, 6}));
  // A small frame is read whole; a large one in 8 x 8 windows spread over it.
  const auto whole = raster::frame_sample_windows(100, 200, 1, 21845);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].r1 * whole[0].c1, 20000);
  const struct { std::int64_t h, w, bands, values; } cases[] = {
      {10980, 10980, 10, 21845}, {200000, 100000, 2, 21845}, {3, 50000, 4, 21845}, {1000, 1000, 100000, 21845}};
  for (const auto& c : cases) {
    const auto windows = raster::frame_sample_windows(c.h, c.w, c.bands, c.values);
    std::int64_t pixels = 0;
    for (const auto& w : windows) {
      EXPECT_TRUE(0 <= w.r0 && w.r0 < w.r1 && w.r1 <= c.h && 0 <= w.c0 && w.c0 < w.c1 && w.c1 <= c.w);
      pixels += (w.r1 - w.r0) * (w.c1 - w.c0);
    }
    EXPECT_LE(pixels * c.bands, std::max(c.values, c.bands)) << c.h << " x " << c.w;
    EXPECT_GE(pixels, 1);
  }
  EXPECT_EQ(raster::frame_sample_windows(10980, 10980, 10, 21845).size(), 64u);
  EXPECT_TRUE(raster::frame_sample_windows(0, 5, 1, 100).empty());

  // Nodata per band, or one value for every band; NaN never counts.
  raster::ValueRange range;
  const std::optional<double> per_band[] = {0.0, std::nullopt};
  const float values[] = {0.f, 0.f, 7.f, NAN, -2.f, 9.f};
  range.add(values, per_band);
  EXPECT_EQ(range.min, -2.0);
  EXPECT_EQ(range.max, 9.0);
  EXPECT_EQ(range.count, 4);
  // Each band's largest magnitude: band 0 holds 7 and -2 (its 0 is nodata), band 1 holds 0 and 9.
  using Largest = std::vector<std::optional<double>>;
  EXPECT_EQ(range.band_largest, (Largest{7.0, 9.0}));
  raster::ValueRange all;
  const std::optional<double> one[] = {9.0};
  all.add(values, one);
  EXPECT_EQ(all.max, 7.0);
  EXPECT_EQ(all.band_largest, (Largest{7.0}));
  // A band without a valid value tells no magnitude.
  raster::ValueRange gaps;
  const float some[] = {NAN, -3.f, NAN, 2.f};
  gaps.add(some, per_band);
  EXPECT_EQ(gaps.band_largest, (Largest{std::nullopt, 3.0}));
}

TEST(ValueSample, TheProbeSamplesTheFirstMiddleAndLastFrames) {
  Scratch dir;
  // Five frames, one band of uint16 with nodata 0; frames 1 and 3 are not sampled.
  for (int t = 0; t < 5; ++t)
    write_values(dir / ("s_2024010" + std::to_string(t + 1) + ".tif"), 40, 30, GDT_UInt16,
                 [t](int r, int c) { return (r == 3 && c == 4) ? 0.0 : (t % 2 ? 60000.0 : 100.0 * (t + 1) + r); },
                 0.0);
  raster::ProbeInfo info = raster::probe_input(dir.path());
  EXPECT_EQ(info.sampled_min, 100.0);
  EXPECT_EQ(info.sampled_max, 529.0);  // frame 4: 500 + row 29

  // A frame that cannot be read adds nothing; only nodata and NaN values leave nothing at all.
  std::ofstream(dir / "s_20240109.tif") << "not a raster";
  info = raster::probe_input(dir.path());
  EXPECT_EQ(info.sampled_max, 300.0 + 29);  // frames 0, 2 (middle of 6 is index 2) and the unreadable last
  Scratch empty;
  write_values(empty / "a.tif", 8, 8, GDT_Float32, [](int r, int) { return r < 4 ? NAN : -1.0; }, -1.0);
  info = raster::probe_input(empty.path());
  EXPECT_FALSE(info.sampled_min);
  EXPECT_FALSE(info.sampled_max);
}

// The probe of an opened source: what it takes from the source's own
// description, and the sample it reads through the source's windows.
namespace {

struct SourceCase {
  const char* name;
  bool listed_files, dated, with_transform, scaled;
  std::optional<std::vector<std::optional<double>>> band_nodata;
  const char* dtype;
  // expected
  std::optional<double> min, max;
  std::optional<std::int64_t> count;
  std::vector<std::optional<double>> band_largest;
};

class DescribeSource : public ::testing::TestWithParam<SourceCase> {};

// Two frames of 2 x 2 pixels of two bands: band 0 holds 1 + frame, band 1
// holds 5 except one 9 in the last frame.
std::vector<float> window_values(std::int64_t frame, const raster::PixelWindow& w) {
  std::vector<float> out;
  for (std::int64_t r = w.r0; r < w.r1; ++r)
    for (std::int64_t c = w.c0; c < w.c1; ++c) {
      out.push_back(static_cast<float>(1 + frame));
      out.push_back(frame == 1 && r == 0 && c == 0 ? 9.0f : 5.0f);
    }
  return out;
}

}  // namespace

TEST_P(DescribeSource, DescribesAndSamples) {
  const SourceCase& c = GetParam();
  Scratch dir;
  archive_fixtures::write_file(dir / "a.bin", "12345");
  raster::SourceFacts s;
  s.path = dir / "cube.zarr";  // not a folder: the probe's folder is its parent
  s.frames = 2;
  s.height = 2;
  s.width = 2;
  s.bands = 2;
  s.dtype = c.dtype;
  if (c.listed_files) s.files = std::vector<std::string>{dir / "a.bin", dir / "missing.bin"};
  s.dated = c.dated;
  if (c.with_transform) s.transform = std::array<double, 6>{10, 0, 100, 0, -10, 200};
  s.declares_nodata = true;
  s.nodata = 5.0;
  s.scaled = c.scaled;
  s.band_nodata = c.band_nodata;
  int reads = 0;
  const raster::ProbeInfo info = raster::describe_source(s, [&](std::int64_t f, const raster::PixelWindow& w) {
    ++reads;
    return window_values(f, w);
  });
  EXPECT_EQ(info.input_folder, dir.path());
  EXPECT_EQ(info.input_files, c.listed_files ? *s.files : std::vector<std::string>{s.path});
  EXPECT_EQ(info.file_size_total, c.listed_files ? 5 : 0);  // only listed files count
  EXPECT_EQ(info.n_bands, 2);
  EXPECT_TRUE(info.has_nodata);
  EXPECT_EQ(info.dates.size(), c.dated ? 0u : 2u);
  EXPECT_EQ(info.notes.size(), c.dated ? 0u : 1u);
  if (c.with_transform) {
    ASSERT_TRUE(info.bounds);
    EXPECT_EQ(*info.bounds, (std::array<double, 4>{100, 180, 120, 200}));
  } else {
    EXPECT_FALSE(info.bounds);
  }
  EXPECT_EQ(info.scaled_by_source, c.scaled);
  EXPECT_EQ(reads, c.scaled ? 0 : 2);
  EXPECT_EQ(info.sampled_min, c.min);
  EXPECT_EQ(info.sampled_max, c.max);
  EXPECT_EQ(info.sampled_count, c.count);
  EXPECT_EQ(info.sampled_band_largest, c.band_largest);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DescribeSource,
    ::testing::Values(
        // The single nodata value (5) holds for both bands: band 0 holds 1 and 2, band 1 the 9 alone.
        SourceCase{"single_nodata", true, true, true, false, std::nullopt, "float32", 1.0, 9.0, std::nullopt, {2.0, 9.0}},
        SourceCase{"undated_unlisted", false, false, false, false, std::nullopt, "float32", 1.0, 9.0, std::nullopt,
                   {2.0, 9.0}},
        // Per-band nodata: band 0 declares none, band 1 declares 9.
        SourceCase{"per_band_nodata", true, true, true, false,
                   std::vector<std::optional<double>>{std::nullopt, 9.0}, "float32", 1.0, 5.0, std::nullopt, {2.0, 5.0}},
        // A per-band list of the wrong length is not taken: the single value holds.
        SourceCase{"per_band_wrong_length", true, true, true, false, std::vector<std::optional<double>>{9.0},
                   "float32", 1.0, 9.0, std::nullopt, {2.0, 9.0}},
        // A type that scales to reflectance counts its sampled values.
        SourceCase{"reflectance_type", true, true, true, false, std::nullopt, "uint16", 1.0, 9.0, 9, {2.0, 9.0}},
        SourceCase{"scaled_by_source", true, true, true, true, std::nullopt, "uint16", std::nullopt, std::nullopt,
                   std::nullopt, {}}),
    [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// A sample of a type with a saturated value: the values at it are no part of
// the bulk the planner weighs, nor of the greatest value it plans for.
TEST(ValueSample, SaturatedValuesAreLeftOutOfTheCountsAndTheUnsaturatedMaximum) {
  for (const bool saturating : {false, true}) {
    raster::ValueRange range;
    range.unit_factor = 10000.0;
    if (saturating) range.saturation = 65535.0;
    const std::vector<float> values = {65535, 12000, 5000, 0, 65535, 9000};  // two bands, nodata 0 in band 1
    const std::vector<std::optional<double>> nodata = {std::nullopt, 0.0};
    range.add(values, nodata);
    EXPECT_EQ(range.max, 65535.0);
    EXPECT_EQ(range.count, saturating ? 3 : 5);
    EXPECT_EQ(range.in_unit, 2);
    EXPECT_EQ(range.unsaturated_max, saturating ? std::optional<double>(12000.0) : std::optional<double>(65535.0));
  }
}
