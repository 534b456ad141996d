// GeoTIFF folders: listing by file-name date, LAI/FPAR pairing, frame
// assembly with scale, nodata and valid range, and the percentile clip.
// The rasters are written by the tests through GDAL.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "raster/gdal_session.hpp"
#include "raster/geotiff.hpp"
#include "raster/raster_folder.hpp"

namespace raster = quorlib::raster;
namespace fs = std::filesystem;

namespace {

using Scratch = archive_fixtures::ScratchDir;

// Writes a uint16 GeoTIFF of `bands` bands, band b holding values[b].
constexpr std::array<double, 6> kGeotransform{100.0, 10.0, 0.0, 200.0, 0.0, -10.0};

void write_tif(const std::string& path, int width, int height, const std::vector<std::vector<double>>& values,
               std::optional<double> nodata = std::nullopt, GDALDataType type = GDT_UInt16,
               std::array<double, 6> geotransform = kGeotransform, const std::string& crs_wkt = "") {
  // The driver lookup below finds GTiff only once the drivers are registered. Registering again in
  // later calls does no harm, so a test needs no set-up of its own.
  GDALAllRegister();
  GDALDriverH drv = GDALGetDriverByName("GTiff");
  GDALDatasetH ds = GDALCreate(drv, path.c_str(), width, height, static_cast<int>(values.size()), type, nullptr);
  ASSERT_NE(ds, nullptr);
  GDALSetGeoTransform(ds, geotransform.data());
  // An empty WKT leaves the file without a CRS, which is what the tests that do not care about
  // georeferencing get.
  if (!crs_wkt.empty()) GDALSetProjection(ds, crs_wkt.c_str());
  for (std::size_t b = 0; b < values.size(); ++b) {
    // GDAL counts bands from 1, the vectors and the raster API under test from 0.
    GDALRasterBandH band = GDALGetRasterBand(ds, static_cast<int>(b) + 1);
    // GDALRasterIO takes a non-const buffer even when it writes, so the const input is copied
    // first.
    std::vector<double> v = values[b];
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, v.data(), width, height, GDT_Float64, 0, 0), CE_None);
    if (nodata) GDALSetRasterNoDataValue(band, *nodata);
  }
  // Closing flushes the pixels and tags to disk. Until then a reader that opens the path could see
  // an unfinished file.
  GDALClose(ds);
}

// The WKT of an EPSG code.
std::string epsg_wkt(int code) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, code);
  char* wkt = nullptr;
  // The exporter allocates the string and hands over its ownership, so it is copied into `out` and
  // released with CPLFree, the counterpart of GDAL's allocator.
  OSRExportToWkt(srs, &wkt);
  // If the export gives no string the result is "", which write_tif takes as no CRS.
  std::string out = wkt ? wkt : "";
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return out;
}

}  // namespace

// The files hold the single letter x, so the listing can work from names alone: opening any of
// them as a raster would fail.
TEST(RasterFolder, ListsDatedGeoTiffsByDate) {
  Scratch dir;
  // The names cover both date forms, an upper-case extension, a file that is no GeoTIFF and a
  // GeoTIFF without a date. b is created before a, so the order expected below cannot come from
  // creation order.
  for (const char* name : {"b_20240103.tif", "a_20240103.TIFF", "x_2024-01-01.tif", "notes.txt", "undated.tif"})
    std::ofstream(dir / name) << "x";
  fs::create_directories(dir / "sub");
  // Its date lies before all the others, so a recursive listing must put it first, while the flat
  // listing must leave it out.
  std::ofstream(dir / "sub/c_20230101.tif") << "x";
  const auto flat = raster::list_dated_rasters(dir.path(), false);
  std::vector<std::string> names;
  for (const auto& f : flat.files) names.push_back(f.name);
  // Dates decide the order first; a and b share 3 January, and the name settles that tie.
  EXPECT_EQ(names, (std::vector<std::string>{"x_2024-01-01.tif", "a_20240103.TIFF", "b_20240103.tif"}));
  // An undated GeoTIFF is reported apart from the dated ones, while notes.txt appears in neither
  // list.
  EXPECT_EQ(flat.undated, (std::vector<std::string>{"undated.tif"}));
  EXPECT_EQ(raster::list_dated_rasters(dir.path(), true).files.front().name, "c_20230101.tif");
  EXPECT_THROW(raster::list_dated_rasters(dir / "missing", false), quorlib::FileNotFoundError);
}

TEST(RasterFolder, PairsLaiAndFparOfOneTile) {
  // Builds a listing entry without a file on disk, since pairing looks at names and dates alone.
  // The time 10:30 is the same for all entries, so files of one day meet on equal dates.
  const auto f = [](const char* name, int y, int m, int d) {
    return raster::DatedFile{std::string("/x/") + name, name, {y, m, d, 10, 30}};
  };
  const std::vector<raster::DatedFile> files = {
      f("VEL_LAI_T31_20200101.tif", 2020, 1, 1),  f("VEL_FPAR_T31_20200101.tif", 2020, 1, 1),
      f("VEL_LAI_T32_20200101.tif", 2020, 1, 1),  f("VEL_LAI_T31_20200111.tif", 2020, 1, 11),
      f("VEL_lai_t31_20210101.tif", 2021, 1, 1),  f("VEL_FPAR_T31_20210101.tif", 2021, 1, 1),
      f("VEL_LAI_T31_20210101b.tif", 2021, 1, 1),
  };
  // The tile is given in lower case and the names mix both cases, so tile and product must match
  // without regard to case. For T31 the dates 2020-01-01 and 2021-01-01 have both products and
  // give the two frames.
  const auto all = raster::pair_lai_fpar(files, "t31", std::nullopt);
  ASSERT_EQ(all.frames.size(), 2u);
  // LAI is band 0 and FPAR band 1 of a paired frame, whatever order the listing has them in. Code
  // that reads the cube by band index relies on this.
  EXPECT_EQ(all.frames[0].bands[0].path, "/x/VEL_LAI_T31_20200101.tif");
  EXPECT_EQ(all.frames[0].bands[1].path, "/x/VEL_FPAR_T31_20200101.tif");
  EXPECT_EQ(all.unpaired, 1);    // 2020-01-11 has no FPAR
  EXPECT_EQ(all.duplicates, 1);  // a second LAI file on 2021-01-01
  // Both ends of the year range are included, so (2021, 2021) selects the whole of 2021.
  const auto y2021 = raster::pair_lai_fpar(files, "T31", std::make_pair(2021, 2021));
  ASSERT_EQ(y2021.frames.size(), 1u);
  EXPECT_EQ(y2021.frames[0].date.year, 2021);
  // An empty tile name switches the tile filter off.
  EXPECT_EQ(raster::pair_lai_fpar(files, "", std::nullopt).frames.size(), 2u);  // T32 has no FPAR either
  EXPECT_EQ(raster::pair_plan_lines(all),
            (std::vector<std::string>{"Warning: 1 date(s) with only one of LAI and FPAR were skipped.",
                                      "Warning: 1 further file(s) of a product and date were ignored."}));
  // The range also drops 2020-01-11 before pairing, so its missing FPAR is no longer reported,
  // while the second LAI file of 2021 still is.
  EXPECT_EQ(raster::pair_plan_lines(y2021),
            (std::vector<std::string>{"Warning: 1 further file(s) of a product and date were ignored."}));
  EXPECT_TRUE(raster::pair_plan_lines(raster::PairPlan{}).empty());
}

TEST(RasterFolder, LoadLines) {
  EXPECT_EQ(raster::float16_overflow_line(3),
            "Warning: 3 value(s) exceed the float16 range; the cube is loaded as float32.");
  // The arguments run frames, rows, columns, bands, and the line prints the pixels as rows x
  // columns.
  EXPECT_EQ(raster::loaded_cube_line(4, 2, 3, 1), ">>> Loaded 4 frame(s) of 2 x 3 pixels, 1 band(s) <<<");
}

TEST(RasterFolder, LoadsFramesWithScaleNodataAndValidRange) {
  Scratch dir;
  // The 65535 at pixel 5 of band 0 equals the nodata value, and band 1 has no such value, so one
  // pixel is a gap in one band and observed in the other.
  write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 65535}, {10, 20, 30, 40, 50, 60}}, 65535.0);
  write_tif(dir / "f_20240102.tif", 3, 2, {{6, 7, 8, 9, 100, 11}, {1, 1, 1, 1, 1, 1}}, 65535.0);
  const auto info = raster::read_raster_info(dir / "f_20240101.tif");
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.band_count, 2);
  EXPECT_EQ(info.data_type, "uint16");
  // The nodata value is reported in the file's own units, before any scaling.
  EXPECT_EQ(info.nodata[0], 65535.0);
  EXPECT_EQ(info.geotransform, (std::array<double, 6>{100.0, 10.0, 0.0, 200.0, 0.0, -10.0}));

  const auto listing = raster::list_dated_rasters(dir.path(), false);
  const auto frames = raster::single_file_frames(listing.files, 2);
  raster::CubeLoadOptions opt;
  opt.scale_factor = 0.5;
  // The range is compared with scaled values. Raw, the limits 0 to 45 would reject 50, 60 and 100,
  // three values; scaled they become 25, 30 and 50, and just the last is out.
  opt.valid_range = std::make_pair(0.0, 45.0);
  // The cube is 2 frames x 2 rows x 3 columns x 2 bands = 24 values, with the bands of a pixel
  // side by side. Value (t, y, x, b) sits at ((t * 2 + y) * 3 + x) * 2 + b. The fill of -1 makes
  // an element the load did not write stand out.
  std::vector<float> out(2 * 2 * 3 * 2, -1);
  // The mask has one flag a pixel and frame, not one a band: 2 x 2 x 3 = 12.
  std::vector<std::uint8_t> nodata(2 * 2 * 3);
  const auto report = raster::load_cube(frames, 2, 3, opt, std::span<float>(out), nodata);
  EXPECT_EQ(report.overflowed, 0);
  // Frame 0: band 0 of pixel 5 holds the nodata value (65535): a gap of that
  // band, the pixel keeps its observed band 1. Frame 1: band 0 of pixel 4
  // (100 * 0.5 = 50) lies outside the range; likewise a gap of that band.
  EXPECT_EQ(nodata, std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(report.out_of_range, 1);
  EXPECT_EQ(report.counts.nodata_value, 1);
  // Of the 24 values one is nodata and one is out of range, which leaves 22.
  EXPECT_EQ(report.counts.observed, 22);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 5.0f);
  // Element 10 is pixel 5, band 0: 5 * 2 + 0. Its neighbour at 11 is band 1 of the same pixel, 60
  // * 0.5 = 30, and keeps its value.
  EXPECT_TRUE(std::isnan(out[10]));
  EXPECT_EQ(out[11], 30.0f);
  // Frame 1 begins at 12, after 6 pixels of 2 bands. Pixel 2 of its band 0 holds 8, and 8 * 0.5 =
  // 4.
  EXPECT_EQ(out[12 + 2 * 2], 4.0f);
  EXPECT_TRUE(std::isnan(out[12 + 4 * 2]));
  EXPECT_EQ(out[12 + 4 * 2 + 1], 0.5f);

  // A pixel whose every band is a gap is nodata.
  raster::CubeLoadOptions narrow = opt;
  // The largest scaled value that is not nodata is 100 * 0.5 = 50, so nothing reaches 100: both
  // bands of every pixel become gaps and all 12 flags are set.
  narrow.valid_range = std::make_pair(100.0, 200.0);
  std::vector<std::uint8_t> all(2 * 2 * 3);
  raster::load_cube(frames, 2, 3, narrow, std::span<float>(out), all);
  EXPECT_EQ(all, std::vector<std::uint8_t>(12, 1));

  // A float16 cube that cannot hold the values reports the overflow.
  raster::CubeLoadOptions big;
  // The largest finite float16 is 65504, so at this scale any stored value from 7 upwards
  // overflows, 7 giving 70000.
  big.scale_factor = 10000.0;
  std::vector<quorlib::Half> h(2 * 2 * 3 * 2);
  // The load still returns a report when values overflow instead of throwing, which lets the
  // caller decide to load again in a wider type.
  EXPECT_GT(raster::load_cube(frames, 2, 3, big, std::span<quorlib::Half>(h), nodata).overflowed, 0);
}

TEST(RasterFolder, RejectsFramesOfAnotherSize) {
  Scratch dir;
  write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 6}});
  write_tif(dir / "f_20240102.tif", 2, 2, {{1, 2, 3, 4}});
  // The name carries a date, so this file enters the listing and gets a frame although its content
  // is no TIFF. It sorts last, so the load below can stay clear of it by taking the first two
  // frames.
  std::ofstream(dir / "g_20240103.tif") << "not a tiff";
  const auto listing = raster::list_dated_rasters(dir.path(), false);
  const auto frames = raster::single_file_frames(listing.files, 1);
  std::vector<float> out(3 * 6);
  std::vector<std::uint8_t> nodata(3 * 6);
  try {
    // The spans are cut to match the two frames asked for: 2 x 2 x 3 x 1 = 12 values and as many
    // flags.
    raster::load_cube(std::span(frames).first(2), 2, 3, {}, std::span<float>(out).first(12),
                   std::span(nodata).first(12));
    FAIL() << "no error";
  } catch (const quorlib::ValueError& e) {
    // The message must name the file that differs, not the first one, so that a user can find it
    // in a large folder.
    EXPECT_NE(std::string(e.what()).find("f_20240102.tif' is 2x2 pixels"), std::string::npos) << e.what();
  }
  // An existing file that cannot be read as a raster and a missing file raise different error
  // types, and callers can tell them apart.
  EXPECT_THROW(raster::read_raster_info(dir / "g_20240103.tif"), quorlib::ValueError);
  EXPECT_THROW(raster::read_raster_info(dir / "none.tif"), quorlib::FileNotFoundError);
}

TEST(RasterFolder, PercentileAndClip) {
  std::vector<double> four{4, 1, 3, 2};
  // The values come unsorted. In order they are 1, 2, 3, 4; the 50th percentile sits at position
  // 0.5 * 3 = 1.5, halfway between 2 and 3.
  EXPECT_DOUBLE_EQ(raster::percentile_linear(four, 50), 2.5);
  std::vector<double> hundred;
  for (int i = 0; i <= 100; ++i) hundred.push_back(100 - i);
  // With 101 values the position 0.99 * 100 = 99 is a whole number, so no interpolation takes
  // place and the value at that rank comes back.
  EXPECT_DOUBLE_EQ(raster::percentile_linear(hundred, 99), 99.0);
  std::vector<double> none;
  // No values give NaN rather than an error.
  EXPECT_TRUE(std::isnan(raster::percentile_linear(none, 99)));

  Scratch dir;
  std::vector<double> v;
  for (int i = 0; i < 100; ++i) v.push_back(i);
  write_tif(dir / "f_20240101.tif", 10, 10, {v});
  const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, 1);
  raster::CubeLoadOptions opt;
  opt.scale_factor = 1.0;
  opt.p99_removal = true;
  std::vector<double> out(100);
  std::vector<std::uint8_t> nodata(100);
  const auto report = raster::load_cube(frames, 10, 10, opt, std::span<double>(out), nodata);
  ASSERT_EQ(report.p99.size(), 1u);
  // The 100 values 0 to 99 put the 99th percentile at position 0.99 * 99 = 98.01, between 98 and
  // 99, so the limit is 98.01.
  EXPECT_DOUBLE_EQ(report.p99[0], 98.01);
  // Values above the limit are set to it and remain observed, while 98 lies below it and stays as
  // it was.
  EXPECT_DOUBLE_EQ(out[99], 98.01);
  EXPECT_DOUBLE_EQ(out[98], 98.0);
}

TEST(RasterFolder, RejectsFramesWithAnotherGeotransform) {
  Scratch dir;
  write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 6}});
  // The size agrees with the first file and only the origin in y differs, 230 instead of 200, so
  // the size check cannot be what refuses the file.
  write_tif(dir / "f_20240102.tif", 3, 2, {{1, 2, 3, 4, 5, 6}}, std::nullopt, GDT_UInt16,
            {100.0, 10.0, 0.0, 230.0, 0.0, -10.0});
  const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, 1);
  raster::CubeLoadOptions opt;
  // The expected geotransform travels in the options. load_cube compares the frames with it, and
  // the tests above that leave it unset use one geotransform throughout.
  opt.geotransform = kGeotransform;
  std::vector<float> out(12);
  std::vector<std::uint8_t> nodata(12);
  try {
    raster::load_cube(frames, 2, 3, opt, std::span<float>(out), nodata);
    FAIL() << "no error";
  } catch (const quorlib::ValueError& e) {
    // The message gives both geotransforms in full, so the user sees which of the six numbers
    // differs.
    EXPECT_NE(std::string(e.what()).find("f_20240102.tif' has the geotransform (100.0, 10.0, 0.0, 230.0, 0.0, -10.0); "
                                         "the first frame has (100.0, 10.0, 0.0, 200.0, 0.0, -10.0)"),
              std::string::npos)
        << e.what();
  }
  // The same frames load when only the first is asked for.
  EXPECT_NO_THROW(raster::load_cube(std::span(frames).first(1), 2, 3, opt, std::span<float>(out).first(6),
                                 std::span(nodata).first(6)));
}

TEST(RasterFolder, LargeFramesAreReadInRowWindows) {
  // 4096 columns of float64 make 128 rows a window: three windows here.
  Scratch dir;
  const int W = 4096, H = 300;
  // A row of 4096 float64 values takes 32 KiB, so 128 rows are 4 MiB. The 300 rows split into 128,
  // 128 and 44, which also covers a last window that is shorter than the others.
  std::vector<double> v(static_cast<std::size_t>(W) * H);
  // The values stay below 65536 and so survive the uint16 file unchanged. A window of 128 rows
  // holds 524288 values, exactly 8 * 65536, so with that modulus all windows would begin alike and
  // a misplaced one would go unnoticed. With 65521 the start moves on by 120 from one window to
  // the next.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 65521);
  write_tif(dir / "f_20240101.tif", W, H, {v});
  const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, 1);
  raster::CubeLoadOptions opt;
  std::vector<double> out(v.size());
  std::vector<std::uint8_t> nodata(v.size());
  raster::load_cube(frames, H, W, opt, std::span<double>(out), nodata);
  EXPECT_EQ(out, v);

  raster::GeoTiff file(dir / "f_20240101.tif");
  std::vector<double> rows(2 * static_cast<std::size_t>(W));
  // The arguments are band, first row and row count. Rows 298 and 299 are the last two, so this
  // read ends exactly at the edge of the raster.
  file.read_rows(0, 298, 2, rows);
  EXPECT_EQ(rows.front(), v[298 * static_cast<std::size_t>(W)]);
  // Rows 299 and 300 are asked for, but 299 is the last: a window past the end is refused, not
  // shortened.
  EXPECT_THROW(file.read_rows(0, 299, 2, rows), quorlib::IndexError);
  // One row needs 4096 values and the buffer has 8192. A buffer that is too large is refused as
  // well, so its size must match the window exactly.
  EXPECT_THROW(file.read_rows(0, 0, 1, rows), quorlib::ValueError);
}

TEST(RasterFolder, DeclaredSizesAreCheckedBeforeAllocating) {
  // The path does not exist, which shows that frames are made from the listing alone, without
  // opening the file.
  const std::vector<raster::DatedFile> files{{"/x/a_20240101.tif", "a_20240101.tif", {2024, 1, 1}}};
  EXPECT_THROW(raster::single_file_frames(files, 0), quorlib::ValueError);
  // A frame holds one entry a band, so an absurd band count must be refused before a list of that
  // length is built.
  EXPECT_THROW(raster::single_file_frames(files, 2147483647), quorlib::ValueError);
  EXPECT_EQ(raster::single_file_frames(files, 3).front().bands.size(), 3u);

  ::setenv("QUORLIB_MEMORY_BUDGET", "1000000", 1);
  // The last argument is the size of a value in bytes: 2 x 100 x 100 x 2 values of 4 bytes make
  // 160,000 bytes, and the one-byte flags add 20,000. The sum of 180,000 fits the budget of
  // 1,000,000.
  EXPECT_NO_THROW(raster::check_cube_budget(2, 100, 100, 2, 4));  // 160,000 values + 20,000 flags
  try {
    raster::check_cube_budget(2, 20000, 20000, 1, 4);
    FAIL() << "no error";
  } catch (const quorlib::ValueError& e) {
    // The values need 3.2e9 bytes and the mask 0.8e9. Together 4.0e9 bytes are 3.7 GiB, so the
    // mask is part of the sum. The budget of 1,000,000 bytes is 976.6 KiB.
    EXPECT_EQ(std::string(e.what()),
              "loading a cube of 2 x 20000 x 20000 x 1 values needs 3.7 GiB of memory, more than the memory budget "
              "of 976.6 KiB (QUORLIB_MEMORY_BUDGET)");
  }
  // The product is 2^90 values, far beyond 64 bits. A plain multiplication would wrap round to a
  // small number and pass the check, so the overflow itself has to be caught.
  EXPECT_THROW(raster::check_cube_budget(1, 1 << 30, 1 << 30, 1 << 30, 4), quorlib::ValueError);
  ::setenv("QUORLIB_MEMORY_BUDGET", "lots", 1);
  // A budget that is not a number is an error even for a cube of one value; it is not replaced by
  // a default without notice.
  EXPECT_THROW(raster::check_cube_budget(1, 1, 1, 1, 4), quorlib::ValueError);
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
  // The variable belongs to the whole process, so it is removed before the test ends and later
  // loads do not meet the small budget. Without it a default budget applies, and this cube fits.
  EXPECT_NO_THROW(raster::check_cube_budget(2, 100, 100, 2, 4));
}

TEST(GdalSession, BlockCacheLimitFromTheBudgetUnlessTheUserChoseOne) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  struct Case {
    std::optional<std::string> user;
    std::int64_t budget;
    // No limit means that GDAL's cache setting is left alone.
    std::optional<std::int64_t> limit;
  };
  // The limit is the smaller of budget / 16 and 64 MiB. The division rounds down: 1000 / 16 = 62.5
  // gives 62.
  const Case cases[] = {
      {std::nullopt, 12 * 1024 * MiB, 64 * MiB},  // a large machine: the ceiling
      {std::nullopt, 1024 * MiB, 64 * MiB},       // a sixteenth is exactly the ceiling
      {std::nullopt, 512 * MiB, 32 * MiB},        // a sixteenth of the budget
      {std::nullopt, 1000, 62},
      {std::string("16"), 512 * MiB, std::nullopt},  // the user's setting stays, whatever it says
      {std::string("5%"), 12 * 1024 * MiB, std::nullopt},
      {std::string(""), 512 * MiB, 32 * MiB},  // set but empty counts as unset
  };
  for (const Case& c : cases)
    EXPECT_EQ(raster::gdal_block_cache_limit(c.user, c.budget), c.limit) << c.budget;
}

// A folder load takes the first frame's grid and georeference, and every
// other file must match it: size, geotransform and CRS.
TEST(RasterFolder, PlannedLoadsRefuseFilesOffTheFirstFramesGrid) {
  struct Case {
    const char* what;
    int width = 3;
    std::array<double, 6> geotransform = kGeotransform;
    int epsg = 32633;
    std::string error;  // "" when the frames load
  };
  // The rows after the first change one property each, so the error that arises can be put down to
  // that property.
  const Case cases[] = {
      {"the same grid", 3, kGeotransform, 32633, ""},
      {"another CRS", 3, kGeotransform, 32632, "f_20240102.tif' is in the CRS EPSG:32632; the first frame is in EPSG:32633"},
      {"another geotransform", 3, {100.0, 10.0, 0.0, 230.0, 0.0, -10.0}, 32633, "f_20240102.tif' has the geotransform"},
      {"another size", 4, kGeotransform, 32633, "f_20240102.tif"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps the files of one case out of the listing of the next.
    Scratch dir;
    write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 6}}, std::nullopt, GDT_UInt16, kGeotransform, epsg_wkt(32633));
    // The vector is sized from the case's own width, since write_tif needs width * 2 values: 8 for
    // the file of 4 columns.
    write_tif(dir / "f_20240102.tif", c.width, 2, {std::vector<double>(static_cast<std::size_t>(c.width) * 2, 7.0)},
              std::nullopt, GDT_UInt16, c.geotransform, epsg_wkt(c.epsg));
    const auto folder = raster::standard_folder_frames(raster::list_dated_rasters(dir.path(), false), 1, std::nullopt,
                                                       std::nullopt);
    raster::FolderLoadRequest request;
    request.folder = dir.path();
    request.scale_factor = 1.0;
    // The plan takes size, CRS and geotransform from the first frame and puts the last two into
    // the options. The second file is not refused here but in load_cube, which compares it with
    // them.
    const raster::FolderLoadPlan plan = raster::plan_folder_load(folder.frames, request);
    EXPECT_EQ(plan.options.crs, plan.first.crs_wkt) << c.what;
    EXPECT_EQ(plan.options.geotransform, std::optional(kGeotransform)) << c.what;
    EXPECT_EQ(plan.band_names, (std::vector<std::string>{"band_1"})) << c.what;
    // A date in a file name carries no time of day, and the timestamps show 10:30 for it.
    EXPECT_EQ(plan.timestamps, (std::vector<std::string>{"2024-01-01 10:30:00", "2024-01-02 10:30:00"})) << c.what;
    std::vector<float> out(12);
    std::vector<std::uint8_t> nodata(6 * 2);
    // Stays empty when the load succeeds, so one comparison after the try block serves both
    // outcomes.
    std::string got;
    try {
      raster::load_cube(folder.frames, plan.H, plan.W, plan.options, std::span<float>(out), nodata);
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    // The good case needs its own exact comparison, because searching for an empty string succeeds
    // in any message and would hide an error.
    if (c.error.empty())
      EXPECT_EQ(got, "") << c.what;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got;
  }
}

// The one rule by which a raster joins a series names what differs, with
// both values.
TEST(RasterGrid, AFileOffTheFirstOnesGridIsNamedWithWhatDiffers) {
  const raster::RasterGrid first{"/d/a.tif", 3, 2, kGeotransform, epsg_wkt(32633)};
  // Copies the first grid, gives it another path and applies one change, so a case differs from
  // the first grid just in what its lambda touches.
  const auto with = [&](auto change) {
    raster::RasterGrid g = first;
    g.path = "/d/b.tif";
    change(g);
    return g;
  };
  struct Case {
    const char* what;
    raster::RasterGrid file;
    std::string error;  // "" when it joins
  };
  // The messages print sizes as rows x columns, so width 4 and height 2 read 2x4. In the
  // geotransform a difference of 1e-10 counts as rounding and passes, while a shift of 10, one
  // pixel, does not.
  const Case cases[] = {
      {"the same grid", with([](raster::RasterGrid&) {}), ""},
      {"a geotransform within rounding", with([](raster::RasterGrid& g) { (*g.geotransform)[0] += 1e-10; }), ""},
      {"another size", with([](raster::RasterGrid& g) { g.width = 4; }),
       "'/d/b.tif' is 2x4 pixels; the first frame is 2x3"},
      {"another CRS", with([](raster::RasterGrid& g) { g.crs_wkt = epsg_wkt(32632); }),
       "'/d/b.tif' is in the CRS EPSG:32632; the first frame is in EPSG:32633"},
      {"a shifted geotransform", with([](raster::RasterGrid& g) { (*g.geotransform)[0] += 10.0; }),
       "'/d/b.tif' has the geotransform (110.0, 10.0, 0.0, 200.0, 0.0, -10.0); the first frame has (100.0, 10.0, "
       "0.0, 200.0, 0.0, -10.0)"},
      {"no geotransform", with([](raster::RasterGrid& g) { g.geotransform.reset(); }),
       "'/d/b.tif' has no geotransform; the first frame has (100.0, 10.0, 0.0, 200.0, 0.0, -10.0)"},
      {"control points only", with([](raster::RasterGrid& g) {
         // All three changes are needed to describe a file with control points only. With the
         // points counted, the message speaks of them and of warping, not of a missing
         // geotransform as in the case before.
         g.geotransform.reset();
         g.crs_wkt.clear();
         g.control_points = 4;
       }),
       "'/d/b.tif' is georeferenced only by 4 ground control points; the first frame has the geotransform (100.0, "
       "10.0, 0.0, 200.0, 0.0, -10.0): warp the file onto the first frame's grid first (gdalwarp)"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      raster::check_same_grid(c.file, first);
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    // Compares whole messages, so a change of wording in check_same_grid shows up here.
    EXPECT_EQ(got, c.error) << c.what;
  }
  // A first frame georeferenced only by control points: a file on a grid is
  // refused, a file of control points joins, and the series says so once.
  const raster::RasterGrid points{"/d/a.tif", 3, 2, std::nullopt, "", 4};
  try {
    // The roles are reversed: the file has a full grid and the first frame has none. It is refused
    // all the same, since the series would otherwise mix pixels with and without a known position.
    raster::check_same_grid(with([](raster::RasterGrid&) {}), points);
    ADD_FAILURE() << "a file on a grid joined a series of control points";
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'/d/b.tif' has the geotransform (100.0, 10.0, 0.0, 200.0, 0.0, -10.0); the first frame is "
              "georeferenced only by 4 ground control points: warp the files onto one grid first (gdalwarp)");
  }
  raster::RasterGrid other = points;
  other.path = "/d/b.tif";
  // Neither file has a grid to compare, and their sizes agree, so the second one joins.
  EXPECT_NO_THROW(raster::check_same_grid(other, points));
  EXPECT_EQ(raster::control_points_line(points),
            "Warning: '/d/a.tif' is georeferenced only by 4 ground control points, which are not read: the frames "
            "carry no CRS and no transform; warp the files onto a grid first (gdalwarp -t_srs <CRS> in.tif out.tif).");
  // A first frame with a geotransform gives no line at all, which is different from an empty one.
  EXPECT_EQ(raster::control_points_line(first), std::nullopt);
}

// A folder's listing is kept while the folder is unchanged: a sidecar that
// becomes a FIFO, or one added, is seen at the next open.
TEST(GeoTiffSiblings, AKeptListingFollowsTheFolder) {
  // The order of steps matters: the folder must age before the first query, and the changes must
  // come after the second, so that a kept listing exists when they are made.
  Scratch dir;
  write_tif(dir / "x.tif", 3, 2, {{1, 2, 3, 4, 5, 6}});
  write_tif(dir / "x.tif.msk", 3, 2, {{255, 255, 255, 0, 0, 0}}, std::nullopt, GDT_Byte);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough for its listing to be kept
  EXPECT_EQ(raster::geotiff_siblings(dir / "x.tif"), (std::vector<std::string>{"x.tif", "x.tif.msk"}));
  // The second call may be answered from the kept listing and must give the same result as the
  // first.
  EXPECT_EQ(raster::geotiff_siblings(dir / "x.tif"), (std::vector<std::string>{"x.tif", "x.tif.msk"}));
  fs::remove(dir / "x.tif.msk");
  // The FIFO takes the very name of the mask listed before. Comparing names would find nothing
  // new, so the file type has to be looked at again.
  ASSERT_EQ(::mkfifo((dir / "x.tif.msk").c_str(), 0600), 0);
  // The six lines of a world file give the pixel size, two rotation terms and the centre of the
  // upper left pixel. The centre (105, 195) with pixels of 10 agrees with the origin (100, 200) of
  // the raster.
  std::ofstream(dir / "x.tfw") << "10\n0\n0\n-10\n105\n195\n";
  EXPECT_EQ(raster::geotiff_siblings(dir / "x.tif"), (std::vector<std::string>{"x.tif", "x.tfw"}));
}

// GDAL is handed the raster's regular sidecars only: never a FIFO, a folder,
// another raster's file or a mask that no driver reads, and a mask sidecar
// that another driver reads is refused.
TEST(GeoTiffSiblings, GdalIsHandedTheRegularSidecarsOfTheRasterOnly) {
  Scratch dir;
  write_tif(dir / "x.tif", 3, 2, {{1, 2, 3, 4, 5, 6}});
  write_tif(dir / "x.tif.msk", 3, 2, {{255, 255, 255, 0, 0, 0}}, std::nullopt, GDT_Byte);
  std::ofstream(dir / "x.tfw") << "10\n0\n0\n-10\n105\n195\n";
  std::ofstream(dir / "x.tif.aux.xml") << "<PAMDataset/>";
  std::ofstream(dir / "x.tif.aux");  // empty: no driver reads it
  // It has the form of a sidecar but belongs to y.tif, so it must not appear in the list for
  // x.tif.
  std::ofstream(dir / "y.tif.aux.xml") << "<PAMDataset/>";
  ASSERT_EQ(::mkfifo((dir / "x.RPB").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link has the name of a sidecar and points to a FIFO, so it is the target that has to be
  // judged, not the link itself.
  fs::create_symlink(dir / "fifo", dir / "x.IMD");
  // A folder can bear a sidecar's name too, and is left out because it is not a regular file.
  fs::create_directory(dir / "x.ovr");
  // The raster itself stands first and its sidecars follow in name order.
  EXPECT_EQ(raster::geotiff_siblings(dir / "x.tif"),
            (std::vector<std::string>{"x.tif", "x.tfw", "x.tif.aux.xml", "x.tif.msk"}));
  EXPECT_EQ(raster::GeoTiff(dir / "x.tif").info().width, 3);  // opening the FIFOs would wait here
  // Paths under /vsimem live in GDAL's memory and have no folder on disk to list, so the raster's
  // own name is all that comes back.
  EXPECT_EQ(raster::geotiff_siblings("/vsimem/a/x.tif"), std::vector<std::string>{"x.tif"});
  // GDAL opens the mask's own sidecars by itself: a FIFO named after the
  // raster is refused beside a mask.
  ASSERT_EQ(::mkfifo((dir / "x.tif.msk.aux.xml").c_str(), 0600), 0);
  try {
    raster::geotiff_siblings(dir / "x.tif");
    ADD_FAILURE() << "a FIFO was left beside the mask";
  } catch (const quorlib::ValueError& e) {
    // The division binds tighter than the plus, so the paths are joined first and the quotes are
    // added round the results.
    EXPECT_EQ(std::string(e.what()), "'" + dir / "x.tif.msk.aux.xml" + "' beside the mask '" + dir / "x.tif.msk" +
                                         "' is not a regular file: GDAL looks the mask's own sidecars up in the "
                                         "folder and would open it; remove it");
  }
  // This FIFO has to go first, or the next call would stop at it again and not reach the content
  // of the mask.
  fs::remove(dir / "x.tif.msk.aux.xml");
  // Replaces the mask's content with a VRT whose source is the FIFO, keeping the name. The name
  // alone still looks like a proper mask, so the refusal must rest on what the file contains.
  // Handed to GDAL, it would lead to the FIFO being opened.
  std::ofstream(dir / "x.tif.msk", std::ios::trunc)
      << "<VRTDataset rasterXSize=\"3\" rasterYSize=\"2\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
         "<SimpleSource><SourceFilename>" << dir / "fifo" << "</SourceFilename></SimpleSource></VRTRasterBand>"
         "</VRTDataset>";
  try {
    raster::geotiff_siblings(dir / "x.tif");
    ADD_FAILURE() << "a VRT mask was handed to GDAL";
  } catch (const quorlib::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("x.tif.msk' beside '" + dir / "x.tif" +
                                         "' is not a TIFF but a file of GDAL's VRT driver"),
              std::string::npos)
        << e.what();
  }
}

// A folder without a date in any name is spaced evenly, in path order, one
// day apart from 1 January 2025; the plan normalises those dates over their
// own span.
TEST(RasterFolder, UndatedFoldersAreSpacedByTheOneRule) {
  Scratch dir;
  // The files are created out of order, so finding a.tif in the first frame shows that the paths
  // were sorted.
  for (const char* name : {"b.tif", "a.tif", "c.tif"}) write_tif(dir / name, 3, 2, {{1, 2, 3, 4, 5, 6}});
  const auto folder = raster::standard_folder_frames(raster::list_dated_rasters(dir.path(), false), 1, std::nullopt,
                                                     std::nullopt);
  ASSERT_TRUE(folder.evenly_spaced);
  std::vector<quorlib::dates::DateTime> dates;
  for (const auto& f : folder.frames) dates.push_back(f.date);
  // The folder loader must get its dates from the same function that other callers can use, so the
  // two cannot drift apart.
  EXPECT_EQ(dates, quorlib::dates::evenly_spaced_dates(3, std::nullopt, std::nullopt));
  EXPECT_EQ(folder.frames.front().bands.front().path, (dir / "a.tif"));
  EXPECT_EQ(folder.lines, (std::vector<std::string>{"Warning: no GeoTIFF file name carries a date; the 3 frame(s) are "
                                                    "spaced evenly from 2025-01-01 00:00:00 to 2025-01-03 00:00:00, in "
                                                    "path order."}));
  raster::FolderLoadRequest request;
  request.folder = dir.path();
  request.evenly_spaced = true;
  // The dates are 1, 2 and 3 January. Normalised over their own span of two days they become 0,
  // 0.5 and 1.
  EXPECT_EQ(raster::plan_folder_load(folder.frames, request).times.t, (std::vector<double>{0.0, 0.5, 1.0}));
  // An empty list has no first frame to take the grid from, and is reported as files not found.
  EXPECT_THROW(raster::plan_folder_load({}, request), quorlib::FileNotFoundError);
  // The files have one band and two are asked for. Too few bands is an error, while too many
  // merely gives a warning.
  EXPECT_THROW(raster::standard_folder_frames(raster::list_dated_rasters(dir.path(), false), 2, std::nullopt,
                                              std::nullopt),
               quorlib::ValueError);
}

// A standard folder reads bands 0..n_bands-1 of each file, and says so when
// the files hold more.
TEST(RasterFolder, AFolderOfMoreBandsThanAreReadSaysHowManyAreRead) {
  Scratch dir;
  write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}});
  const auto listing = raster::list_dated_rasters(dir.path(), false);
  EXPECT_EQ(raster::standard_folder_frames(listing, 1, std::nullopt, std::nullopt).lines,
            std::vector<std::string>{"Warning: reading 1 of the 3 bands of each file (expected_bands=1)."});
  EXPECT_EQ(raster::standard_folder_frames(listing, 2, std::nullopt, std::nullopt).lines,
            std::vector<std::string>{"Warning: reading 2 of the 3 bands of each file (expected_bands=2)."});
  EXPECT_TRUE(raster::standard_folder_frames(listing, 3, std::nullopt, std::nullopt).lines.empty());
}

// A folder load from start to end: the cube's type (float16 falls back to
// float32 when it overflows), the lines it prints, the cubes it asks for and
// the metadata it gives.
TEST(RasterFolder, RunsAFolderLoadWithItsFallbackLinesAndMetadata) {
  struct Case {
    const char* what;
    raster::ValueType type;
    double scale;
    bool p99;
    const char* product;
    raster::ValueType loaded;
    // Records the requests for a values buffer as well as the final type, so the test can tell a
    // direct float32 load from one that tried float16 first.
    std::vector<raster::ValueType> asked;  // the cube types asked for, in order
    bool overflow_line;
  };
  using VT = raster::ValueType;
  // In the last case 7 * 10000 = 70000 exceeds the float16 maximum of 65504. The load then asks
  // for a float32 buffer and starts again. The second case also turns on the percentile and names
  // a product, which adds two metadata keys.
  const Case cases[] = {
      {"float32", VT::float32, 0.5, false, "", VT::float32, {VT::float32}, false},
      {"float16 that fits", VT::float16, 0.5, true, "velmira", VT::float16, {VT::float16}, false},
      {"float16 that overflows", VT::float16, 10000.0, false, "", VT::float32, {VT::float16, VT::float32}, true},
  };
  Scratch dir;
  write_tif(dir / "f_20240101.tif", 3, 2, {{1, 2, 3, 4, 5, 65535}}, 65535.0);
  write_tif(dir / "f_20240102.tif", 3, 2, {{6, 7, 8, 9, 10, 11}}, 65535.0);
  const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, 1);
  for (const Case& c : cases) {
    raster::FolderLoadRequest request;
    request.folder = dir.path();
    request.scale_factor = c.scale;
    request.p99_removal = c.p99;
    // Wide enough to reject none of the scaled values, the largest being 11 * 10000. It is set so
    // that valid_range has a value to show in the metadata.
    request.valid_range = std::make_pair(0.0, 1e9);
    std::vector<std::uint8_t> mask;
    std::vector<double> cube;
    std::vector<quorlib::Half> half;
    std::vector<VT> asked;
    std::vector<std::string> lines;
    raster::CubeBuffers buffers;
    // The load calls back for its buffers once it knows the shape. The vectors belong to the test
    // and the load gets spans of them, so they must stay in place until run_folder_load returns.
    buffers.mask = [&](std::int64_t T, std::int64_t H, std::int64_t W) {
      mask.assign(static_cast<std::size_t>(T * H * W), 0);
      return std::span<std::uint8_t>(mask);
    };
    // Called once for each type tried, so after an overflow it runs a second time with float32,
    // and the contents of the float16 buffer are given up.
    buffers.values = [&](VT type, std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C) -> raster::FloatValues {
      asked.push_back(type);
      const auto n = static_cast<std::size_t>(T * H * W * C);
      if (type == VT::float16) {
        half.assign(n, quorlib::Half{});
        return std::span<quorlib::Half>(half);
      }
      cube.assign(n, 0.0);
      return std::span<double>(cube);  // any float type serves the test
    };
    const raster::FolderLoadResult r = raster::run_folder_load(
        frames, request, c.product, c.type, buffers, [&](const std::string& line) { lines.push_back(line); });
    // The result names the type that was loaded in the end, which after a fallback is not the
    // requested one.
    EXPECT_EQ(r.type, c.loaded) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(mask.size(), 12u) << c.what;
    ASSERT_FALSE(lines.empty()) << c.what;
    // The closing line comes last, after any warnings, and a load without warnings prints it
    // alone.
    EXPECT_EQ(lines.back(), raster::loaded_cube_line(2, 2, 3, 1)) << c.what;
    EXPECT_EQ(lines.front().find("float16") != std::string::npos, c.overflow_line) << c.what << ": " << lines.front();
    std::vector<std::string> keys;
    // The metadata keeps its keys in order of insertion, so this checks the order as well as the
    // set.
    for (const auto& [k, v] : r.meta) keys.push_back(k);
    std::vector<std::string> expected{"timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                                      "height", "n_bands", "bounds", "scale_factor", "add_offset", "band_names",
                                      "dtype", "nodata", "valid_range"};
    // These two keys exist only when they apply, and they come before the source keys, which close
    // the list.
    if (c.p99) expected.push_back("p99_values");
    if (*c.product) expected.push_back("product");
    expected.insert(expected.end(), {"source_folder", "source_files"});
    EXPECT_EQ(keys, expected) << c.what;
    EXPECT_EQ(r.meta.at("transform").as_array(), r.meta.at("trans_matrix").as_array()) << c.what;
    // The matrix begins with the pixel width 10, whereas GDAL's own order begins with the x origin
    // 100. Code that takes it for a GDAL geotransform would mix up the two.
    EXPECT_EQ(r.meta.at("transform").as_array().front().as_double(), 10.0) << c.what;
    EXPECT_EQ(r.meta.at("nodata").as_double(), 65535.0) << c.what;
    EXPECT_EQ(r.meta.at("valid_range").as_array().size(), 2u) << c.what;
    // Sizes are stored as integers, not as floating-point numbers, so a reader can use them
    // directly as dimensions.
    EXPECT_TRUE(r.meta.at("width").is_int()) << c.what;
    EXPECT_EQ(r.meta.at("source_files").as_array().front().as_string(), dir / "f_20240101.tif") << c.what;
    EXPECT_EQ(r.reported_gaps, 0) << c.what;  // one band at its nodata value: a nodata pixel, no gap
  }
}

TEST(RasterFolder, AFolderLoadWithoutAnObservationIsRefusedNamingTheFolder) {
  Scratch dir;
  // Both pixels hold the nodata value 7, so not one observation is left after loading.
  write_tif(dir / "f_20240101.tif", 2, 1, {{7, 7}}, 7.0);
  const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, 1);
  raster::FolderLoadRequest request;
  request.folder = dir.path();
  std::vector<std::uint8_t> mask(2);
  std::vector<float> cube(2);
  // The callbacks ignore the shape they are given, because the vectors are already sized for one
  // frame of 1 x 2 pixels and one band.
  const raster::CubeBuffers buffers{[&](std::int64_t, std::int64_t, std::int64_t) { return std::span<std::uint8_t>(mask); },
                                    [&](raster::ValueType, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
                                      return raster::FloatValues(std::span<float>(cube));
                                    }};
  try {
    raster::run_folder_load(frames, request, "", raster::ValueType::float32, buffers, [](const std::string&) {});
    ADD_FAILURE() << "no error";
  } catch (const quorlib::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
  }
}

TEST(RasterFolder, LoadArgumentsAreCheckedByName) {
  EXPECT_NO_THROW(raster::check_expected_bands(1));
  // Zero passes, since the check asks for a finite number and nothing more.
  EXPECT_NO_THROW(raster::check_scale_factor(0.0));
  // A range whose first and last year are equal is valid and means that one year.
  EXPECT_NO_THROW(raster::check_year_range({2020, 2020}));
  // The calls are wrapped in lambdas so that building the table does not run them; they throw
  // later, inside the try block of the loop.
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[] { raster::check_expected_bands(0); }, "expected_bands must be at least 1"},
      {[] { raster::check_expected_bands(-5); }, "expected_bands must be at least 1"},
      {[] { raster::check_scale_factor(std::nan("")); }, "scale_factor must be a finite number"},
      {[] { raster::check_scale_factor(-HUGE_VAL); }, "scale_factor must be a finite number"},
      {[] { raster::check_year_range({2021, 2020}); }, "year_range first year must not exceed its last"},
  };
  for (const auto& [call, message] : refused) {
    try {
      call();
      ADD_FAILURE() << message;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(RasterFolder, LoaderModesAndTheirLines) {
  using L = raster::FolderLayout;
  struct Case {
    const char* mode;
    L layout;
  };
  // The mode is matched to the letter: a capital or a trailing space makes it unknown, and an
  // unknown mode falls back to the standard layout without an error.
  for (const Case c : {Case{"velmira", L::velmira}, Case{"velmira_lai_fpar", L::velmira_pair}, Case{"", L::standard},
                       Case{"standard", L::standard}, Case{"Velmira", L::standard}, Case{"velmira ", L::standard}})
    EXPECT_EQ(raster::folder_layout_of(c.mode), c.layout) << c.mode;
  // The standard layout has nothing to announce and gives an empty string, which a caller can test
  // for.
  EXPECT_EQ(raster::folder_layout_line(L::standard, std::nullopt), "");
  EXPECT_EQ(raster::folder_layout_line(L::velmira, std::nullopt), ">>> Using Velmira Loader Mode <<<");
  EXPECT_EQ(raster::folder_layout_line(L::velmira_pair, "h18v04"),
            ">>> Using Velmira Pair Loader (LAI + FPAR) for Tile h18v04 <<<");
  try {
    // A pair load without a tile name is refused, and it is this function that does it, not
    // folder_layout_of.
    raster::folder_layout_line(L::velmira_pair, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "Mode 'velmira_lai_fpar' requires 'tile_name' to be specified.");
  }
}

namespace {

// Two bands of bytes, written as GDAL stores them: as Byte, marked
// PIXELTYPE=SIGNEDBYTE when `signed_bytes`, with the nodata value -128 or 128.
void write_byte_tif(const std::string& path, const std::vector<std::uint8_t>& bytes, bool signed_bytes) {
  GDALAllRegister();
  // CSLSetNameValue creates a new list when given a null one. The list belongs to this function
  // and is destroyed right after GDALCreate has used it; CSLDestroy accepts null for the unsigned
  // case.
  char** options = signed_bytes ? CSLSetNameValue(nullptr, "PIXELTYPE", "SIGNEDBYTE") : nullptr;
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 3, 2, 2, GDT_Byte, options);
  CSLDestroy(options);
  ASSERT_NE(ds, nullptr);
  for (int b = 1; b <= 2; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    std::vector<std::uint8_t> v = bytes;
    // The bytes are written as Byte in both cases, so the two files hold the same bit patterns and
    // differ in the mark and the nodata value alone.
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 3, 2, v.data(), 3, 2, GDT_Byte, 0, 0), CE_None);
    // Both numbers stand for the same stored byte 0x80, read as signed or as unsigned.
    GDALSetRasterNoDataValue(band, signed_bytes ? -128.0 : 128.0);
  }
  GDALClose(ds);
}

// Band 1 of the 3 x 2 file by each way of reading it, as float64.
using BandRead = std::function<std::vector<double>(const raster::GeoTiff&)>;
template <class T>
std::vector<double> as_doubles(const std::vector<T>& v) {
  return {v.begin(), v.end()};
}
// The functions all return the second band of the file, index 1 counted from 0, so their results
// can be compared with one expected list. A reader added to the class can be covered by adding an
// entry here.
const std::vector<std::pair<std::string, BandRead>> kBandReads{
    {"read_band", [](const raster::GeoTiff& f) {
       std::vector<double> v(6);
       f.read_band(1, v);
       return v;
     }},
    {"read_rows as int64", [](const raster::GeoTiff& f) {
       std::vector<std::int64_t> v(6);
       f.read_rows(1, 0, 2, std::span<std::int64_t>(v));
       return as_doubles(v);
     }},
    {"read_window", [](const raster::GeoTiff& f) {
       std::vector<float> v(6);
       f.read_window(1, 0, 0, 3, 2, v);
       return as_doubles(v);
     }},
    {"read_typed_window as int32", [](const raster::GeoTiff& f) {
       std::vector<std::int32_t> v(6);
       f.read_typed_window(1, 0, 0, 3, 2, std::span<std::int32_t>(v));
       return as_doubles(v);
     }},
    {"read_window_interleaved", [](const raster::GeoTiff& f) {
       // Six pixels of two bands lie pixel by pixel, so band 1 is found at the odd indices 1, 3, 5
       // and so on.
       std::vector<float> v(12);
       f.read_window_interleaved(0, 0, 3, 2, v);
       std::vector<double> band;
       for (std::size_t i = 1; i < v.size(); i += 2) band.push_back(v[i]);
       return band;
     }},
    {"read_typed_window_interleaved as int64", [](const raster::GeoTiff& f) {
       std::vector<std::int64_t> v(12);
       f.read_typed_window_interleaved(0, 0, 3, 2, std::span<std::int64_t>(v));
       std::vector<double> band;
       for (std::size_t i = 1; i < v.size(); i += 2) band.push_back(static_cast<double>(v[i]));
       return band;
     }},
    {"read_interleaved", [](const raster::GeoTiff& f) {
       // This read gives raw bytes in the file's own type, without conversion, so the buffer is
       // sized in bytes.
       std::vector<std::byte> raw(12 * f.item_size());
       f.read_interleaved(raw);
       std::vector<double> band;
       // Raw bytes do not say whether they are signed; the band's type has to settle it. Byte 0xF7
       // is -9 as int8 and 247 as uint8.
       const bool as_int8 = f.band_type(1) == "int8";
       // Stepping by two treats a value as one byte, which holds for the two 8-bit types this
       // table is used with.
       for (std::size_t i = 1; i < raw.size(); i += 2) {
         const auto byte = std::to_integer<std::uint8_t>(raw[i]);
         band.push_back(as_int8 ? static_cast<double>(static_cast<std::int8_t>(byte)) : static_cast<double>(byte));
       }
       return band;
     }},
};

}  // namespace

// GDAL before 3.7 hands int8 bands as Byte marked PIXELTYPE=SIGNEDBYTE: every
// read gives their signed values, the band's type is int8 and its nodata
// value -128 meets the stored -128; unmarked bytes stay uint8.
TEST(GeoTiff, EveryReadGivesSignedBytesTheirSignedValues) {
  Scratch dir;
  const std::vector<std::uint8_t> bytes{0xF7, 0x80, 7, 0x9C, 2, 127};  // -9, -128, 7, -100, 2, 127 as int8
  const struct {
    bool signed_bytes;
    std::string type;
    std::vector<double> values;
    double nodata;
  } cases[]{{true, "int8", {-9, -128, 7, -100, 2, 127}, -128.0}, {false, "uint8", {247, 128, 7, 156, 2, 127}, 128.0}};
  for (const auto& c : cases) {
    const std::string path = dir / (c.type + ".tif");
    write_byte_tif(path, bytes, c.signed_bytes);
    const raster::GeoTiff file(path);
    const raster::RasterInfo info = file.info();
    EXPECT_EQ(info.data_type, c.type);
    EXPECT_EQ(info.band_types, (std::vector<std::string>{c.type, c.type}));
    EXPECT_EQ(file.band_type(1), c.type);
    ASSERT_TRUE(file.declared_nodata(1).has_value());
    EXPECT_EQ(file.declared_nodata(1)->as_double(), c.nodata);
    // The name of the reader goes into the message, since a failure here would otherwise not tell
    // which of the reads is wrong.
    for (const auto& [name, read] : kBandReads) EXPECT_EQ(read(file), c.values) << name << " of " << c.type;
  }
}

// A value GDAL converted from a signed byte taken as 0..255 becomes the int8
// it is; an unsigned type holds 0 for a negative one, as GDAL converts int8.
TEST(GeoTiff, SignedBytesReadAsUnsignedAreReinterpreted) {
  // Values above 127 have 256 taken off: 247 becomes -9, 128 becomes -128 and 255 becomes -1.
  // Values up to 127 stay.
  std::vector<float> f{247, 128, 7, 156, 0, 255};
  raster::reinterpret_signed_bytes(std::span<float>(f));
  EXPECT_EQ(f, (std::vector<float>{-9, -128, 7, -100, 0, -1}));
  std::vector<std::uint32_t> u{247, 7, 127};
  raster::reinterpret_signed_bytes(std::span<std::uint32_t>(u));
  // 247 stands for -9, which an unsigned type cannot hold, so it becomes 0 rather than wrapping
  // round to a huge number.
  EXPECT_EQ(u, (std::vector<std::uint32_t>{0, 7, 127}));
  std::vector<double> every_other{247, 247, 156, 156};  // the second of each pair only
  // The step of 2 and the offset of 1 reach the indices 1 and 3. This serves interleaved buffers
  // in which one band is signed and its neighbour is not.
  raster::reinterpret_signed_bytes(std::span<double>(every_other), 2, 1);
  EXPECT_EQ(every_other, (std::vector<double>{247, -9, 156, -100}));
}

// ---------------------------------------------------------------- mask bands

namespace {

// The first four kinds are masks the file carries. The last three are cases where GDAL also offers
// a mask band, but one derived from other data or marking every pixel valid, which must not count
// as a mask of the file.
enum class MaskKind { internal, external, per_band, one_band, alpha, nodata, none };

constexpr int kMaskW = 3, kMaskH = 2;

// The pixels (of kMaskW x kMaskH) the mask of `kind` marks invalid in data
// band `band` of `data_bands`: pixels 1 and 4 in every band of a per-dataset
// mask; in each band of a ".msk" file of a mask per band, those and pixel
// 2 * band, so that the bands' masks differ; pixels 1 and 4 of the last band
// alone where only that band has a mask; none for the other kinds.
std::vector<std::uint8_t> invalid_of(MaskKind kind, int band, int data_bands) {
  std::vector<std::uint8_t> m(kMaskW * kMaskH, 0);
  const bool masked = kind == MaskKind::internal || kind == MaskKind::external || kind == MaskKind::per_band ||
                      (kind == MaskKind::one_band && band == data_bands - 1);
  // The second condition covers the alpha band, whose index lies after the data bands.
  if (!masked || band >= data_bands) return m;
  m[1] = m[4] = 1;
  // Band 0 adds pixel 0 and band 1 adds pixel 2; band 2 adds pixel 4, which is marked already, so
  // it has just the two common ones. The remainder keeps the index inside the 6 pixels.
  if (kind == MaskKind::per_band) m[static_cast<std::size_t>(2 * band) % m.size()] = 1;
  return m;
}

// A 3 x 2 uint16 raster of `data_bands` bands (band b holds 10 * (b + 1) +
// pixel) with a mask of the kind, written through GDAL's mask API as a
// producer writes one: a per-dataset mask inside the file or in a ".msk"
// file beside it; a ".msk" file with a mask band of each band's own, or of
// the last band's only (invalid_of gives their invalid pixels); an alpha band
// after the data bands (0 at pixels 1 and 4); nodata 1, held by pixel 1 of
// every band; nothing.
void write_masked_tif(const std::string& path, MaskKind kind, int data_bands) {
  const int W = kMaskW, H = kMaskH;
  const int bands = data_bands + (kind == MaskKind::alpha ? 1 : 0);
  const bool beside = kind == MaskKind::external || kind == MaskKind::per_band || kind == MaskKind::one_band;
  // The option decides whether GDAL puts a new mask into the TIFF or into a .msk file beside it,
  // so it has to be set before a mask is created. It applies to this thread alone.
  CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", beside ? "NO" : "YES");
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), W, H, bands, GDT_UInt16, nullptr);
  ASSERT_NE(ds, nullptr);
  std::array<double, 6> geotransform = kGeotransform;
  GDALSetGeoTransform(ds, geotransform.data());
  for (int b = 0; b < data_bands; ++b) {
    std::vector<std::uint16_t> v(W * H);
    for (int i = 0; i < W * H; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(10 * (b + 1) + i);
    // The other values start at 10, so pixel 1 is the only one that can match the nodata value 1.
    if (kind == MaskKind::nodata) v[1] = 1;
    GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, W, H, v.data(), W, H, GDT_UInt16, 0, 0), CE_None);
    if (kind == MaskKind::nodata) GDALSetRasterNoDataValue(band, 1);
  }
  auto valid_of = [&](int b) {
    std::vector<std::uint8_t> valid = invalid_of(kind, b, data_bands);
    // invalid_of marks bad pixels with 1, while a GDAL mask has 0 for invalid and 255 for valid,
    // so the meaning is turned round before writing.
    for (std::uint8_t& v : valid) v = v ? 0 : 255;
    return valid;
  };
  if (kind == MaskKind::alpha) {
    GDALRasterBandH alpha = GDALGetRasterBand(ds, bands);
    // This mark is what makes GDAL treat the last band as alpha and derive a mask from it. Without
    // it the band would be plain data.
    GDALSetRasterColorInterpretation(alpha, GCI_AlphaBand);
    std::vector<std::uint16_t> a{255, 0, 255, 255, 0, 255};
    ASSERT_EQ(GDALRasterIO(alpha, GF_Write, 0, 0, W, H, a.data(), W, H, GDT_UInt16, 0, 0), CE_None);
  }
  if (kind == MaskKind::internal || kind == MaskKind::external) {
    ASSERT_EQ(GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET), CE_None);
    std::vector<std::uint8_t> valid = valid_of(0);
    // A per-dataset mask is shared by all bands, so writing it through the first band is enough.
    GDALRasterBandH mask = GDALGetMaskBand(GDALGetRasterBand(ds, 1));
    ASSERT_EQ(GDALRasterIO(mask, GF_Write, 0, 0, W, H, valid.data(), W, H, GDT_Byte, 0, 0), CE_None);
  }
  if (kind == MaskKind::per_band || kind == MaskKind::one_band)
    for (int b = kind == MaskKind::one_band ? data_bands - 1 : 0; b < data_bands; ++b) {
      GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
      // Flags of 0 ask for a mask that belongs to this band alone, unlike GMF_PER_DATASET above.
      ASSERT_EQ(GDALCreateMaskBand(band, 0), CE_None);
      std::vector<std::uint8_t> valid = valid_of(b);
      ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Write, 0, 0, W, H, valid.data(), W, H, GDT_Byte, 0, 0),
                CE_None);
    }
  GDALClose(ds);
  // Clears the option again, so files written later on this thread get GDAL's default placement.
  CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
}

}  // namespace

// Only a mask the file carries (internal or .msk, for every band or a band's
// own) masks the bands, each band by its own mask: GDAL's masks of every
// pixel valid, of the nodata value and of an alpha band are served otherwise
// (the nodata rule; an alpha band is a band of its own).
TEST(GeoTiff, AMaskOfTheFilesOwnIsReadAsTheInvalidPixelsOfEveryBand) {
  // The flags form a bit set. A per-dataset mask counts as the file's own unless the alpha bit is
  // set with it, so testing for GMF_PER_DATASET alone would let alpha bands through.
  for (const int flags : {GMF_PER_DATASET, 0}) EXPECT_TRUE(raster::is_file_mask(flags)) << flags;
  for (const int flags : {GMF_ALL_VALID, GMF_NODATA, GMF_PER_DATASET | GMF_ALPHA, GMF_ALPHA})
    EXPECT_FALSE(raster::is_file_mask(flags)) << flags;

  struct Case {
    const char* name;
    MaskKind kind;
    int data_bands;
  };
  const Case cases[] = {{"internal mask", MaskKind::internal, 2},
                        {".msk beside the file", MaskKind::external, 2},
                        {"per-band .msk masks", MaskKind::per_band, 2},
                        {"per-band .msk masks (three bands)", MaskKind::per_band, 3},
                        {"a .msk mask of the last band only", MaskKind::one_band, 2},
                        {"alpha band (RGBA)", MaskKind::alpha, 3},
                        {"alpha band (grey and alpha)", MaskKind::alpha, 1},
                        {"nodata", MaskKind::nodata, 2},
                        {"no mask", MaskKind::none, 2}};
  for (const Case& c : cases) {
    Scratch dir;
    const std::string path = dir / "f_20240101.tif";
    write_masked_tif(path, c.kind, c.data_bands);
    const bool beside = c.kind == MaskKind::external || c.kind == MaskKind::per_band || c.kind == MaskKind::one_band;
    // Confirms that the writer produced the intended kind of file; otherwise the cases for
    // internal and external masks might test the same thing.
    EXPECT_EQ(fs::exists(path + ".msk"), beside) << c.name;
    const raster::GeoTiff tif(path);
    const int bands = tif.band_count();
    const auto B = static_cast<std::size_t>(bands);
    const raster::RasterInfo info = tif.info();
    std::vector<std::vector<std::uint8_t>> invalid;
    bool some = false;
    for (int b = 0; b < bands; ++b) {
      invalid.push_back(invalid_of(c.kind, b, c.data_bands));
      const bool masked = invalid.back() != std::vector<std::uint8_t>(6, 0);
      some = some || masked;
      EXPECT_EQ(info.band_masked[static_cast<std::size_t>(b)], masked) << c.name << " band " << b;
      EXPECT_EQ(tif.has_mask(b), masked) << c.name << " band " << b;
      // The fill of 7 is neither flag value, so the comparison below also shows that a band
      // without a mask gets its window cleared to 0 and not left untouched.
      std::vector<std::uint8_t> m(6, 7);
      EXPECT_EQ(tif.read_mask_window(b, 0, 0, 3, 2, m), masked) << c.name;
      EXPECT_EQ(m, invalid.back()) << c.name << " band " << b;
      std::vector<std::uint8_t> corner(2, 7);  // column 1 of both rows
      // The arguments run band, x, y, width, height. Column 1 of both rows covers pixels 0 * 3 + 1
      // = 1 and 1 * 3 + 1 = 4, the two masked in common.
      tif.read_mask_window(b, 1, 0, 1, 2, corner);
      EXPECT_EQ(corner, (std::vector<std::uint8_t>{invalid.back()[1], invalid.back()[4]})) << c.name;
    }
    EXPECT_EQ(info.masked(), some) << c.name;
    std::vector<std::uint8_t> all(6 * B, 7);
    EXPECT_EQ(tif.read_mask_window_interleaved(0, 0, 3, 2, all), some) << c.name;
    // In the interleaved mask element i belongs to pixel i / B and band i % B, the same layout as
    // the values.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], invalid[i % B][i / B]) << c.name << " " << i;
    std::vector<std::uint8_t> m(6);
    // Three columns from x = 1 would end at column 4 of a raster that has 3.
    EXPECT_THROW(tif.read_mask_window(0, 1, 0, 3, 2, m), quorlib::IndexError) << c.name;
    // Bands count from 0, so the band count itself is the first index out of range.
    EXPECT_THROW(tif.read_mask_window(bands, 0, 0, 3, 2, m), quorlib::IndexError) << c.name;
    // The buffer holds 6 flags, enough for one band, but these files have at least two bands and
    // the interleaved read needs 6 for each.
    EXPECT_THROW(tif.read_mask_window_interleaved(0, 0, 3, 2, m), quorlib::ValueError) << c.name;

    // The folder load: the masked values are gaps of their band, a pixel masked in every band an ordinary
    // nodata pixel, the others counted in the mask band's warning; an alpha band is loaded as a band, its
    // zeros as values.
    std::vector<std::uint8_t> want_nodata(6, 0);
    // The first counts masked values in pixels that keep an observed band, the second counts all
    // missing values. They differ by the pixels that are nodata as a whole.
    std::int64_t partly_masked = 0, gap_values = 0;
    for (std::size_t p = 0; p < 6; ++p) {
      // With two bands and a mask each, pixels 1 and 4 are masked in both and become nodata, while
      // 0 and 2 lose one band each. That makes 2 partly masked values, 2 * 2 + 2 = 6 gaps and 12 -
      // 6 = 6 observed values.
      std::int64_t n = 0;
      for (std::size_t b = 0; b < B; ++b) n += invalid[b][p];
      want_nodata[p] = n == bands || (c.kind == MaskKind::nodata && p == 1) ? 1 : 0;
      if (!want_nodata[p]) partly_masked += n;
      gap_values += want_nodata[p] ? bands : n;
    }
    const auto frames = raster::single_file_frames(raster::list_dated_rasters(dir.path(), false).files, bands);
    raster::CubeLoadOptions opt;
    std::vector<float> out(6 * B);
    std::vector<std::uint8_t> nodata(6);
    const auto report = raster::load_cube(frames, 2, 3, opt, std::span<float>(out), nodata);
    EXPECT_EQ(nodata, want_nodata) << c.name;
    EXPECT_EQ(report.counts.declared_pixels, std::count(want_nodata.begin(), want_nodata.end(), 1)) << c.name;
    EXPECT_EQ(report.counts.observed, 6 * bands - gap_values) << c.name;
    EXPECT_EQ(report.counts.masked_values, partly_masked) << c.name;
    // A warning is due when some pixel lost part of its bands. Pixels masked in full are ordinary
    // nodata and give none.
    EXPECT_EQ(quorlib::values::warning_lines(report.counts, std::nullopt).size(), partly_masked > 0 ? 1u : 0u)
        << c.name;
    for (std::size_t p = 0; p < 6; ++p)
      for (std::size_t b = 0; b < B; ++b)
        if (!want_nodata[p]) {
          // Within a pixel that is kept, NaN marks exactly the masked bands. The values of nodata
          // pixels are not compared, since the pixel mask already speaks for them.
          EXPECT_EQ(std::isnan(out[p * B + b]), invalid[b][p] == 1) << c.name << " pixel " << p << " band " << b;
        }
    if (c.kind == MaskKind::alpha) {
      // Pixel 1 begins at index `bands` and its alpha is the last of its values, at bands + bands
      // - 1. The zero must come through as a number, which shows that the alpha band was not used
      // as a mask.
      EXPECT_EQ(out[static_cast<std::size_t>(2 * bands - 1)], 0.0f) << c.name;  // pixel 1's alpha value
    }
  }
}
