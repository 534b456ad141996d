/*
 * Exercises the path that turns in-memory frames into GeoTIFFs: casting to a pixel type, choosing
 * band and file names, checking shapes, and writing to disk or to GDAL's in-memory file system.
 * The casting and naming tests compare returned values with tables of cases. The writing tests
 * save into a Scratch directory, then reopen the result through the GeoTiff reader or GDAL itself,
 * so what is checked is the stored file and not the writer's own account. Several of them also
 * count the directory's entries after a write, which catches temporaries left beside the target.
 */
#include <gtest/gtest.h>
#include <gdal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "export/export.hpp"
#include "raster/geotiff.hpp"

namespace ex = quorlib::exchange;
namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Owns one directory for the length of a test. Declare it before anything that writes into it,
// since its destructor deletes the whole tree.
class Scratch {
 public:
  // The process id separates test processes running at the same time, and the object's address
  // separates two Scratch objects alive in one process.
  Scratch() : path_(fs::temp_directory_path() / ("quorlib_export_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a cast's raw bytes back as T. The caller must name the type the frame was cast to: the
// vector is sized by dividing the byte count by sizeof(T), while the copy moves the full byte
// count, so that count has to be a multiple of sizeof(T).
template <class T>
std::vector<T> as(const ex::CastFrame& c) {
  std::vector<T> out(c.data.size() / sizeof(T));
  std::memcpy(out.data(), c.data.data(), c.data.size());
  return out;
}

// Expected values are held as double whatever the target type, so one table can serve all the
// integer types. The clamped count covers out-of-range inputs but not NaN, which turns into 0
// without being counted.
struct IntCastCase {
  const char* name;
  ex::PixelType type;
  std::vector<double> in;
  std::vector<double> expected;
  std::size_t clamped;
};

class IntegerCasts : public testing::TestWithParam<IntCastCase> {};

TEST_P(IntegerCasts, TruncateClampAndZeroNaN) {
  const auto& c = GetParam();
  const auto cast = ex::cast_frame(std::span<const double>(c.in), c.type);
  EXPECT_EQ(cast.clamped, c.clamped);
  // Widening to double makes the results comparable with the table. For int64 the largest value,
  // 9223372036854775807, rounds to 2^63 as a double, and the literal in the table rounds the same
  // way, so the two still compare equal.
  std::vector<double> got;
  switch (c.type) {
    case ex::PixelType::int16: for (auto v : as<std::int16_t>(cast)) got.push_back(v); break;
    case ex::PixelType::uint8: for (auto v : as<std::uint8_t>(cast)) got.push_back(v); break;
    case ex::PixelType::int64: for (auto v : as<std::int64_t>(cast)) got.push_back(static_cast<double>(v)); break;
    case ex::PixelType::uint32: for (auto v : as<std::uint32_t>(cast)) got.push_back(v); break;
    // A pixel type added to the table needs its own branch above, or its case fails here.
    default: FAIL();
  }
  EXPECT_EQ(got, c.expected);
}

// Range is judged after truncation toward zero. For uint8, 255.9 becomes 255 and -0.9 becomes 0,
// both in range and uncounted, while 256.0 and -1.0 are clamped, giving a count of 2. For int16,
// 32767.9 and -32768.9 likewise fit, so the count of 3 comes from 1e6 and the two infinities. The
// int64 case uses 9.3e18 because it lies just beyond 2^63, about 9.22e18.
INSTANTIATE_TEST_SUITE_P(
    Export, IntegerCasts,
    testing::Values(
        IntCastCase{"int16_fractions", ex::PixelType::int16, {2.9, -2.9, 0.5, -0.5}, {2, -2, 0, 0}, 0},
        IntCastCase{"int16_nan", ex::PixelType::int16, {kNaN, 7.0}, {0, 7}, 0},
        IntCastCase{"int16_range", ex::PixelType::int16, {32767.9, -32768.9, 1e6, -kInf, kInf},
                    {32767, -32768, 32767, -32768, 32767}, 3},
        IntCastCase{"uint8_range", ex::PixelType::uint8, {255.9, 256.0, -0.9, -1.0, kNaN}, {255, 255, 0, 0, 0}, 2},
        IntCastCase{"int64_edges", ex::PixelType::int64, {9.3e18, -9.3e18, -9.2e18},
                    {9223372036854775807.0, -9223372036854775808.0, -9.2e18}, 2},
        IntCastCase{"uint32_edges", ex::PixelType::uint32, {4294967295.5, 4294967296.0, -3.0},
                    {4294967295.0, 4294967295.0, 0}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Export, IntegerToIntegerCastsClampAndFloatCastsKeepNaN) {
  const std::vector<std::int64_t> wide{-5, 300, 42};
  // The int64 input goes in as integers, with no detour through double. Here -5 is raised to 0 and
  // 300 lowered to 255, which makes the two counted values; 42 passes unchanged.
  const auto u8 = ex::cast_frame(std::span<const std::int64_t>(wide), ex::PixelType::uint8);
  EXPECT_EQ(as<std::uint8_t>(u8), (std::vector<std::uint8_t>{0, 255, 42}));
  EXPECT_EQ(u8.clamped, 2u);
  const std::vector<double> d{kNaN, 1.5, -kInf};
  const auto f = as<float>(ex::cast_frame(std::span<const double>(d), ex::PixelType::float32));
  // NaN compares unequal even to itself, so the elements are checked one at a time instead of as a
  // whole vector. Negative infinity stays infinite in float32, where an integer target would clamp
  // it.
  EXPECT_TRUE(std::isnan(f[0]));
  EXPECT_EQ(f[1], 1.5f);
  EXPECT_EQ(f[2], -std::numeric_limits<float>::infinity());
}

struct BandCase {
  const char* name;
  std::vector<std::string> in, out;
  std::size_t renamed;
};
class BandNames : public testing::TestWithParam<BandCase> {};
// The order of bands is kept, and renamed counts the bands whose name changed, not the number of
// distinct names that were repeated.
TEST_P(BandNames, LaterDuplicatesTakeAFreeSuffix) {
  const auto r = ex::unique_band_names(GetParam().in);
  EXPECT_EQ(r.names, GetParam().out);
  EXPECT_EQ(r.renamed, GetParam().renamed);
}
// A suffix is free only if no band in the whole list has that name, including later ones. In
// suffix_taken_later the second "b" skips "b_1", which the third band already bears, and becomes
// "b_2"; the third band keeps its given name, so one rename is counted.
INSTANTIATE_TEST_SUITE_P(
    Export, BandNames,
    testing::Values(BandCase{"distinct", {"red", "nir"}, {"red", "nir"}, 0},
                    BandCase{"twice", {"b", "b"}, {"b", "b_1"}, 1},
                    BandCase{"thrice", {"b", "b", "b"}, {"b", "b_1", "b_2"}, 2},
                    BandCase{"suffix_taken_later", {"b", "b", "b_1"}, {"b", "b_2", "b_1"}, 1},
                    BandCase{"suffix_taken_earlier", {"b_1", "b", "b"}, {"b_1", "b", "b_2"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Export, FileNamesFromTimestamps) {
  // The text is cut at the space and its dashes are dropped. A "T" separator does not cut, so the
  // time and its colons remain in the third result, and safe_name has to remove the colons before
  // it can serve as a file name.
  EXPECT_EQ(ex::date_text("2024-05-03 10:30:00"), "20240503");
  EXPECT_EQ(ex::date_text("2024-05-03"), "20240503");
  EXPECT_EQ(ex::date_text("2024-05-03T10:30:00"), "20240503T10:30:00");
  EXPECT_EQ(ex::safe_name("20240503T10:30:00"), "20240503T103000");
  // Separators are removed but dots are kept, so the parent steps collapse into a harmless-looking
  // run of dots inside a single name.
  EXPECT_EQ(ex::safe_name("../../etc/x"), "....etcx");
  EXPECT_EQ(ex::safe_name("a\\b*c?\"<>|\n"), "abc");
  // The namer remembers the names it has issued, so the order of these calls matters. The second
  // call takes "_2"; the third asks for "20240503_2", whose plain name is now taken, and gets a
  // further "_2"; the fourth finds both the plain name and "_2" used and moves on to "_3".
  ex::FrameNamer namer("Frame");
  EXPECT_EQ(namer.next("20240503"), "Frame_20240503.tif");
  EXPECT_EQ(namer.next("20240503"), "Frame_20240503_2.tif");
  EXPECT_EQ(namer.next("20240503_2"), "Frame_20240503_2_2.tif");
  EXPECT_EQ(namer.next("20240503"), "Frame_20240503_3.tif");
  // Both the prefix and the frame text carry separators here, so the check covers the joined name
  // and not just one of its parts.
  ex::FrameNamer hostile("../up");
  const auto name = hostile.next("/abs/../../x");
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_NE(name, "..");
}

TEST(Export, CopyChannelPicksOneBand) {
  const std::vector<std::int16_t> src{1, 2, 3, 4, 5, 6};  // 2 pixels x 3 channels
  std::vector<std::int16_t> dst(2);
  // Channel 1 of pixel p sits at element p * 3 + 1, so elements 1 and 4 are picked, which hold 2
  // and 5.
  ex::copy_channel(std::as_bytes(std::span(src)), 2, 3, 2, 1, std::as_writable_bytes(std::span(dst)));
  EXPECT_EQ(dst, (std::vector<std::int16_t>{2, 5}));
  // Channels count from 0, so with three of them index 3 is the first invalid one.
  EXPECT_THROW(ex::copy_channel(std::as_bytes(std::span(src)), 2, 3, 2, 3, std::as_writable_bytes(std::span(dst))),
               quorlib::IndexError);
  // The sizes 3 x 3 x 2 call for 18 bytes, but the source holds six int16 values, or 12 bytes.
  EXPECT_THROW(ex::copy_channel(std::as_bytes(std::span(src)), 3, 3, 2, 0, std::as_writable_bytes(std::span(dst))),
               quorlib::ValueError);
}

// The transform starts with the pixel width and has the x origin third and the y origin last,
// unlike GDAL's order, which starts with the x origin.
const ex::GeoRef kGeo{"EPSG:32633", std::array<double, 6>{30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0}};

TEST(Export, SavedFrameReadsBackBandByBand) {
  Scratch dir;
  // 2 rows x 3 columns x 2 bands, interleaved.
  const std::vector<float> frame{1, 10, 2, 20, 3, 30, 4, 40, 5, 50, static_cast<float>(kNaN), 60};
  // The "sub" folder does not exist yet, so this save also depends on save_frame creating the
  // parent directory.
  const auto target = (dir.path() / "sub" / "f.tif").string();
  EXPECT_EQ(ex::save_frame(target, std::span<const float>(frame), {2, 3, 2}, kGeo, ex::PixelType::float32), 0u);
  quorlib::raster::GeoTiff tif(target);
  const auto info = tif.info();
  EXPECT_EQ(info.band_count, 2);
  EXPECT_EQ(info.data_type, "float32");
  // The same six numbers in GDAL's order: x origin, pixel width, row rotation, y origin, column
  // rotation, pixel height.
  EXPECT_EQ(info.geotransform, (std::array<double, 6>{500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0}));
  EXPECT_NE(info.crs_wkt.find("32633"), std::string::npos);
  ASSERT_TRUE(info.nodata[0].has_value());
  EXPECT_TRUE(std::isnan(*info.nodata[0]));
  std::vector<double> band(6);
  // Bands count from 0 in this reader, unlike GDAL's own calls. Pixel 5 of band 1 is element 5 * 2
  // + 1 = 11 of the interleaved frame, which is 60; its neighbour, element 10, is the NaN seen in
  // band 0 below.
  tif.read_band(1, band);
  EXPECT_EQ(band[0], 10);
  EXPECT_EQ(band[5], 60);
  tif.read_band(0, band);
  EXPECT_TRUE(std::isnan(band[5]));
  EXPECT_EQ(band[3], 4);
  // Only the target is left in the folder: no temporary survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator{}), 1);
}

TEST(Export, FailedWriteKeepsTheOldFile) {
  Scratch dir;
  const auto target = (dir.path() / "f.tif").string();
  const std::vector<float> frame{1, 2};
  ex::save_frame(target, std::span<const float>(frame), {1, 2, 1}, kGeo, ex::PixelType::float32);
  const auto before = fs::file_size(target);
  // The CRS text cannot be parsed, so the second save throws. The file from the first save must
  // still be there at its old size, with nothing else in the folder.
  const ex::GeoRef bad{"not a crs at all", std::nullopt};
  EXPECT_THROW(ex::save_frame(target, std::span<const float>(frame), {1, 2, 1}, bad, ex::PixelType::float32),
               quorlib::ValueError);
  EXPECT_EQ(fs::file_size(target), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Export, InMemoryGeoTiffKeepsTheElementTypeAndIsFreedOnClose) {
  const std::vector<std::int16_t> frame{1, 2, 3, 4};
  auto mem = ex::frame_to_memory(std::span<const std::int16_t>(frame), {2, 2, 1}, kGeo, kNaN);
  // The path is copied because it is needed again after close, to ask GDAL whether the file is
  // gone.
  const std::string path = mem.path();
  {
    GDALDatasetH h = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(h, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(h, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Int16);
    int has = 0;
    GDALGetRasterNoDataValue(band, &has);
    EXPECT_FALSE(has);  // NaN cannot be an integer band's nodata
    // The dataset is closed before the memory file is released, so that no GDAL handle outlives
    // the bytes it reads.
    GDALClose(h);
  }
  EXPECT_GT(mem.size(), 0u);
  mem.close();
  EXPECT_TRUE(mem.closed());
  VSIStatBufL st;
  // VSIStatL returns 0 when the path exists, so a nonzero result shows that close removed the
  // in-memory file.
  EXPECT_NE(VSIStatL(path.c_str(), &st), 0);
  const std::vector<double> f64{1.0};
  // An empty GeoRef is accepted, and for a floating-point band the NaN nodata is stored, in
  // contrast to the int16 frame above.
  auto m2 = ex::frame_to_memory(std::span<const double>(f64), {1, 1, 1}, {}, kNaN);
  GDALDatasetH h = GDALOpen(m2.path().c_str(), GA_ReadOnly);
  ASSERT_NE(h, nullptr);
  int has = 0;
  EXPECT_TRUE(std::isnan(GDALGetRasterNoDataValue(GDALGetRasterBand(h, 1), &has)));
  EXPECT_TRUE(has);
  EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(h, 1)), GDT_Float64);
  GDALClose(h);
}

}  // namespace

namespace {

TEST(Export, WriterOptionsBandSequentialDescriptionsAndCreationOptions) {
  Scratch dir;
  // 2 rows x 2 columns x 3 bands, band after band.
  const std::vector<std::uint8_t> planes{1, 2, 3, 4, 10, 20, 30, 40, 100, 110, 120, 130};
  ex::WriteOptions options;
  options.creation_options = {"COMPRESS=LZW", "PREDICTOR=2"};
  options.band_descriptions = {"Band_1", "Band_2", "Band_3"};
  // With this set, band 1 is elements 4 to 7: 10, 20, 30, 40. Read as interleaved pixels, the same
  // buffer would give 2, 10, 40, 120, so the read-back below tells the two layouts apart.
  options.band_sequential = true;
  const auto target = (dir.path() / "v.tif").string();
  ex::write_geotiff_replacing(target, std::as_bytes(std::span(planes)), ex::PixelType::uint8, {2, 2, 3}, kGeo,
                              options);
  quorlib::raster::GeoTiff tif(target);
  const auto info = tif.info();
  EXPECT_EQ(info.band_descriptions, (std::vector<std::string>{"Band_1", "Band_2", "Band_3"}));
  EXPECT_FALSE(info.nodata[0].has_value());
  std::vector<double> band(4);
  tif.read_band(1, band);
  EXPECT_EQ(band, (std::vector<double>{10, 20, 30, 40}));
  GDALDatasetH h = GDALOpen(target.c_str(), GA_ReadOnly);
  ASSERT_NE(h, nullptr);
  // GDAL reports the compression under the IMAGE_STRUCTURE metadata domain, which shows that the
  // creation option reached the driver.
  EXPECT_STREQ(GDALGetMetadataItem(h, "COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
  GDALClose(h);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  // One description for three bands is a mismatch and is rejected, not padded out.
  options.band_descriptions = {"only one"};
  EXPECT_THROW(ex::write_geotiff_replacing(target, std::as_bytes(std::span(planes)), ex::PixelType::uint8, {2, 2, 3},
                                           kGeo, options),
               quorlib::ValueError);
}

TEST(Export, CrsTextsNamingFilesAreRefusedBeforeAnyFileIsMade) {
  Scratch dir;
  // A CRS text naming a file that holds a valid definition: never read.
  const auto crs_file = dir.path() / "crs.txt";
  {
    std::FILE* f = std::fopen(crs_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("+proj=longlat +datum=WGS84 +no_defs", f);
    std::fclose(f);
  }
  const std::vector<float> frame{1, 2};
  const auto target = (dir.path() / "f.tif").string();
  // Three ways for a CRS text to point at a file: the bare path, an +init reference, and a
  // grid-shift file whose "@" marks it as optional in PROJ.
  for (const std::string& crs : {crs_file.string(), "+init=" + crs_file.string() + ":1",
                                 "+proj=longlat +nadgrids=@" + crs_file.string()}) {
    SCOPED_TRACE(crs);
    const ex::GeoRef geo{crs, std::nullopt};
    try {
      ex::write_geotiff_replacing(target, std::as_bytes(std::span(frame)), ex::PixelType::float32, {1, 2, 1}, geo,
                                  {});
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      // An unparsable CRS raises ValueError too, so the message is checked to show that the text
      // was turned away for naming a file.
      EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
  }
  // The same target and frame are written with an ordinary CRS, showing that it was the CRS text
  // that stopped the attempts above.
  ex::write_geotiff(target, std::as_bytes(std::span(frame)), ex::PixelType::float32, {1, 2, 1}, kGeo, {});
  EXPECT_NE(quorlib::raster::read_raster_info(target).crs_wkt.find("32633"), std::string::npos);
}

// What a labelled array and an export of frames take from a dataset: band
// names (the dataset's, or band_0.. when it gives none), pixel-centre
// coordinates, frame shapes and the warnings printed.
struct LabelledNamesCase {
  std::vector<std::string> given;
  std::size_t bands;
  std::vector<std::string> names;
  const char* warning;  // empty: none
};

class LabelledBandNames : public ::testing::TestWithParam<LabelledNamesCase> {};

TEST_P(LabelledBandNames, GivenOrNumberedAndUnique) {
  const auto& c = GetParam();
  const ex::BandNames got = ex::labelled_band_names(c.given, c.bands);
  EXPECT_EQ(got.names, c.names);
  // No warning is an empty optional, which value_or turns into the table's empty string.
  EXPECT_EQ(ex::renamed_bands_warning(got).value_or(""), c.warning);
}

// The band count matters when no names are given. With two names and a count of 5, the two names
// come back alone and are not filled up with numbered ones.
INSTANTIATE_TEST_SUITE_P(
    Names, LabelledBandNames,
    ::testing::Values(LabelledNamesCase{{}, 3, {"band_0", "band_1", "band_2"}, ""},
                      LabelledNamesCase{{}, 0, {}, ""},
                      LabelledNamesCase{{"red", "nir"}, 5, {"red", "nir"}, ""},
                      LabelledNamesCase{{"b", "b", "b"}, 3, {"b", "b_1", "b_2"},
                                        "Warning: 2 repeated band name(s) renamed with a numeric suffix"}));

TEST(Export, FrameShapesDatesCentresAndWarnings) {
  // Dimensions run rows, columns, bands. The two-dimensional shape yields a band count of 1.
  const std::vector<std::int64_t> flat{4, 5}, banded{4, 5, 3}, cube{1, 2, 3, 4};
  const ex::FrameShape one = ex::frame_shape(flat), three = ex::frame_shape(banded);
  EXPECT_EQ(std::vector<std::size_t>({one.height, one.width, one.bands}), (std::vector<std::size_t>{4, 5, 1}));
  EXPECT_EQ(std::vector<std::size_t>({three.height, three.width, three.bands}), (std::vector<std::size_t>{4, 5, 3}));
  try {
    ex::frame_shape(cube);
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "frame must have 2 or 3 dimensions (rows, columns[, bands]), not 4");
  }
  // A frame with a timestamp is named by its date; one without falls back to the number passed in,
  // 7 here.
  EXPECT_EQ(ex::frame_date(std::string("2024-03-05 00:00:00"), 7), "20240305");
  EXPECT_EQ(ex::frame_date(std::nullopt, 7), "7");
  // The pair is the origin and the signed step, and centre i lies at origin + (i + 0.5) * step:
  // 100 - 5 = 95, then 85 and 75. Without a pair, the plain indices are returned.
  EXPECT_EQ(ex::pixel_centres(3, std::pair{100.0, -10.0}), (std::vector<double>{95.0, 85.0, 75.0}));
  EXPECT_EQ(ex::pixel_centres(3, std::nullopt), (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_FALSE(ex::clamped_warning(0, ex::PixelType::uint8));
  EXPECT_EQ(ex::clamped_warning(4, ex::PixelType::uint8).value_or(""),
            "Warning: 4 value(s) outside the range of uint8 were clamped");
  EXPECT_NO_THROW(ex::check_stack_frame(banded, 4, 5, 2));
  // Rejected in turn: a channel one past the last, a frame with no band dimension even for channel
  // 0, and a width of 6 where 5 is expected.
  for (const auto& [dims, channel] : {std::pair{banded, std::size_t{3}}, std::pair{flat, std::size_t{0}},
                                      std::pair{std::vector<std::int64_t>{4, 6, 3}, std::size_t{0}}})
    EXPECT_THROW(ex::check_stack_frame(dims, 4, 5, channel), quorlib::ValueError);
  // The band count must match exactly, and the frame must have a band dimension: the 4 x 5 shape
  // does not fit even for a count of 1.
  EXPECT_TRUE(ex::whole_frame_fits(banded, 3));
  EXPECT_FALSE(ex::whole_frame_fits(banded, 2));
  EXPECT_FALSE(ex::whole_frame_fits(flat, 1));
  EXPECT_NO_THROW(ex::check_stack_times(0, 0));
  EXPECT_THROW(ex::check_stack_times(2, 0), quorlib::ValueError);
}

}  // namespace
