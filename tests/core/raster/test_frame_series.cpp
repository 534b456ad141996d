// The dated listing of a GeoTIFF series (frame order and dates), and the
// signature comparison of staged frames. Listing reads names only, so empty
// files stand in for the rasters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "raster/frame_series.hpp"

namespace raster = quorlib::raster;
namespace fs = std::filesystem;
using DT = quorlib::dates::DateTime;

namespace {

// One folder to list and the result it must give. `files` are created in the order given, while
// `order` holds the base names as listed and `dates` runs parallel to it. `notes` is just the
// number of notes, so their wording is not checked.
struct ListingCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> order;
  std::vector<DT> dates;
  std::size_t notes;
};

class DatedListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(DatedListing, OrderDatesAndNotes) {
  // The process id keeps parallel test processes apart, but the cases within one process share
  // this name. Clearing the folder first keeps files of a case that ended in an exception out of
  // the next listing.
  const fs::path dir = fs::temp_directory_path() / ("quorlib_series_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.tif");  // a folder with a raster's name is not a frame
  for (const std::string& f : GetParam().files) std::ofstream(dir / f) << "";
  const raster::DatedSeries s = raster::list_dated_series(dir.string());
  std::vector<std::string> names;
  // The listing returns paths, so they are cut to base names to keep the expectations free of the
  // temporary folder.
  for (const std::string& f : s.files) names.push_back(fs::path(f).filename().string());
  EXPECT_EQ(names, GetParam().order);
  EXPECT_EQ(s.dates, GetParam().dates);
  EXPECT_EQ(s.notes.size(), GetParam().notes);
  fs::remove_all(dir);
}

// A date without a time reads as 10:30. In the first case `y.tif` takes 2024-03-05 from
// `x_2024-03-05.tif`, and `w.tif.aux.xml` is dropped. With no date at all, both files get
// 2025-01-01 at midnight and share one note. The last case needs a comparison without case, since
// by bytes `B` would sort before `a`.
INSTANTIATE_TEST_SUITE_P(
    Folders, DatedListing,
    ::testing::Values(
        ListingCase{"partly_dated",
                    {"x_2024-03-05.tif", "y.tif", "z_2024-01-01.tif", "w.tif.aux.xml"},
                    {"z_2024-01-01.tif", "x_2024-03-05.tif", "y.tif"},
                    {DT{2024, 1, 1, 10, 30}, DT{2024, 3, 5, 10, 30}, DT{2024, 3, 5, 10, 30}},
                    1},
        ListingCase{"undated", {"b.TIF", "a.tiff"}, {"a.tiff", "b.TIF"}, {DT{2025, 1, 1}, DT{2025, 1, 1}}, 1},
        ListingCase{"first_undated_takes_first_date",
                    {"a.tif", "b_20200202.tif"},
                    {"a.tif", "b_20200202.tif"},
                    {DT{2020, 2, 2, 10, 30}, DT{2020, 2, 2, 10, 30}},
                    1},
        ListingCase{"same_date_by_lower_name",
                    {"B_20200101.tif", "a_20200101.tif"},
                    {"a_20200101.tif", "B_20200101.tif"},
                    {DT{2020, 1, 1, 10, 30}, DT{2020, 1, 1, 10, 30}},
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DatedListingErrors, Messages) {
  const fs::path dir = fs::temp_directory_path() / ("quorlib_series_err_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scene.png") << "";
  EXPECT_THROW(raster::list_dated_series((dir / "scene.png").string()), quorlib::ValueError);
  // `scene.png` is the sole entry, so a folder without rasters raises the same error type as a
  // missing path, while naming the non-raster file directly is a ValueError.
  EXPECT_THROW(raster::list_dated_series(dir.string()), quorlib::FileNotFoundError);
  EXPECT_THROW(raster::list_dated_series((dir / "missing").string()), quorlib::FileNotFoundError);
  fs::remove_all(dir);
}

TEST(FrameSignatures, DifferencesInKeyOrderWithNodataLast) {
  raster::FrameSignature a;
  a.height = 4;
  a.width = 5;
  a.count = 1;
  a.dtype = "uint16";
  a.band_names = {"B1"};
  // Starting from a copy means just the three fields changed below can show up as differences.
  raster::FrameSignature b = a;
  b.width = 6;
  b.crs = "WKT";
  b.nodata = 0.0;
  EXPECT_EQ(raster::signature_differences(a, b), (std::vector<std::string>{"width", "crs", "nodata"}));
  // NaN never equals itself under `==`, so two NaN nodata values need their own test to count as
  // the same.
  EXPECT_TRUE(raster::same_nodata(std::nan(""), std::nan("")));
  EXPECT_TRUE(raster::json_nodata(std::nullopt).is_null());
  // JSON has no NaN number, hence the string; 0.0 must stay a float and not turn into an integer.
  EXPECT_EQ(raster::json_nodata(std::nan("")).as_string(), "NaN");
  EXPECT_EQ(raster::json_nodata(-9999.0).as_double(), -9999.0);
  EXPECT_TRUE(raster::json_nodata(0.0).is_float());
  EXPECT_FALSE(raster::same_nodata(std::nan(""), std::nullopt));
  // Infinity has no JSON number either, and here the metadata text is refused instead of written
  // as a string.
  a.nodata = INFINITY;
  EXPECT_THROW(raster::series_metadata_text(a, {}), quorlib::ValueError);
}

}  // namespace
