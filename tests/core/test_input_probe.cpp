// The input probe: extensions taken, extents under a geotransform, and the
// probe of a small folder written through GDAL.
#include <gdal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "raster/input_probe.hpp"

namespace raster = quorlib::raster;
namespace fs = std::filesystem;
using quorlib::dates::DateTime;

namespace {

using Scratch = archive_fixtures::ScratchDir;

// The pixels are never written: the tests use only the header, the geotransform and the size on
// disk. No projection is set either, and the folder test relies on that when it expects no crs.
void write_tif(const std::string& path, int width, int height, int bands, GDALDataType type) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, bands, type, nullptr);
  // A failed assertion returns from this helper alone; the calling test is marked failed but goes
  // on.
  ASSERT_NE(ds, nullptr);
  double gt[6] = {100.0, 10.0, 0.0, 200.0, 0.0, -10.0};
  GDALSetGeoTransform(ds, gt);
  // Closing writes the file out and frees the handle, so the probe and the later file_size calls
  // see a finished file.
  GDALClose(ds);
}

}  // namespace

TEST(InputProbe, TiffExtensions) {
  // The match ignores case and looks at the last suffix only, so "x.y.TIFF" is taken and
  // "f.tiff.bak" is not. A bare ".tif" is a name without a stem and is refused, while "._d.tif"
  // has one.
  const struct { const char* name; bool taken; } cases[] = {
      {"a.tif", true},       {"B.TIF", true},       {"c.Tiff", true},  {"._d.tif", true},     {".tif", false},
      {"e.tif.aux.xml", false}, {"f.tiff.bak", false}, {"g", false},     {"h.tifff", false},    {"x.y.TIFF", true}};
  for (const auto& c : cases) EXPECT_EQ(raster::has_tiff_extension(c.name), c.taken) << c.name;
}

TEST(InputProbe, BoundsOfGeotransforms) {
  // Left is 100 and right 100 + 3 * 10 = 130; top is 200 and bottom 200 - 2 * 10 = 180. The order
  // is left, bottom, right, top.
  EXPECT_EQ(raster::raster_bounds({100, 10, 0, 200, 0, -10}, 3, 2), (std::array<double, 4>{100, 180, 130, 200}));
  // With a positive row step the bottom edge is 0 + 2 * 1 = 2, above the top at 0. The unrotated
  // case keeps the edges as they are and does not sort them.
  EXPECT_EQ(raster::raster_bounds({0, 1, 0, 0, 0, 1}, 4, 2), (std::array<double, 4>{0, 2, 4, 0}));
  // A rotated raster: the box around its four corners.
  EXPECT_EQ(raster::raster_bounds({0, 1, 1, 0, 1, -1}, 2, 2), (std::array<double, 4>{0, -2, 4, 2}));
}

TEST(InputProbe, FolderMetadataDatesAndSizes) {
  Scratch dir;
  // The later date has the earlier name, so ordering by date and ordering by path give different
  // first files.
  write_tif(dir / "b_20240101.tif", 5, 4, 2, GDT_Int16);
  write_tif(dir / "a_20240301.tif", 3, 3, 1, GDT_Byte);
  std::ofstream(dir / "a_20240301.tif.aux.xml") << "<x/>";
  const raster::ProbeInfo info = raster::probe_input(dir.path() + "/./");
  EXPECT_EQ(info.input_folder, fs::canonical(dir.path()).string());
  ASSERT_EQ(info.input_files.size(), 2u);
  EXPECT_EQ(fs::path(info.input_files[0]).filename(), "b_20240101.tif");
  // The names hold a day only; the time of day is filled in as 10:30.
  EXPECT_EQ(info.dates, (std::vector<DateTime>{{2024, 1, 1, 10, 30}, {2024, 3, 1, 10, 30}}));
  // Size, bands and type are those of the first file by path.
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.n_bands, 1);
  EXPECT_EQ(info.dtype, "uint8");
  EXPECT_FALSE(info.crs);
  EXPECT_EQ(info.frames, 2);
  // The .aux.xml file beside the first raster is not part of the total.
  EXPECT_EQ(info.file_size_total,
            static_cast<std::int64_t>(fs::file_size(dir / "a_20240301.tif") + fs::file_size(dir / "b_20240101.tif")));
  EXPECT_TRUE(info.notes.empty());
}

TEST(InputProbe, Failures) {
  Scratch dir;
  std::ofstream(dir / "scene.png") << "x";
  const std::string root = fs::canonical(dir.path()).string();
  // The paths in the messages are absolute and normalised: "missing/../gone" becomes "/gone" under
  // the root although "missing" does not exist.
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
