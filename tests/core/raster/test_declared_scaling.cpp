// The scale and offset GeoTIFF bands declare, read from each file, and the
// warning of a run that applies other ones.
#include <gdal.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "raster/declared_scaling.hpp"

namespace raster = quorlib::raster;

namespace {

// A 2 x 2 uint16 GeoTIFF whose bands declare `scaling` (nothing where absent).
void write_scaled_tif(const std::string& path, const std::vector<std::optional<raster::BandScaling>>& scaling) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 2, 2, static_cast<int>(scaling.size()),
                               GDT_UInt16, nullptr);
  ASSERT_NE(ds, nullptr);
  for (std::size_t b = 0; b < scaling.size(); ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, static_cast<int>(b) + 1);
    std::vector<std::uint16_t> v(4, 10000);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 2, 2, v.data(), 2, 2, GDT_UInt16, 0, 0), CE_None);
    if (scaling[b]) {
      GDALSetRasterScale(band, scaling[b]->scale);
      GDALSetRasterOffset(band, scaling[b]->offset);
    }
  }
  GDALClose(ds);
}

raster::DeclaredBand declared(int band, std::int64_t cube_band, double scale, double offset) {
  return {{"/in/f.tif", band, cube_band}, {scale, offset}};
}

struct LineCase {
  const char* name;
  std::vector<raster::DeclaredBand> declared;
  std::vector<double> scales;
  double offset;
  std::optional<std::string> line;
};

class UnappliedScaling : public ::testing::TestWithParam<LineCase> {};

TEST_P(UnappliedScaling, WarnsOfWhatTheRunDoesNotApply) {
  const LineCase& c = GetParam();
  EXPECT_EQ(raster::unapplied_scaling_line(c.declared, c.scales, c.offset), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnappliedScaling,
    ::testing::Values(
        LineCase{"nothing_declared", {}, {1e-4}, 0.0, std::nullopt},
        // The declared scale is the one applied, without an offset: applied.
        LineCase{"applied", {declared(0, 0, 1e-4, 0.0)}, {1e-4}, 0.0, std::nullopt},
        LineCase{"scale_and_offset",
                 {declared(0, 0, 2.75e-05, -0.2)},
                 {1e-4},
                 0.0,
                 "Warning: band 1 of /in/f.tif declares scale 2.75e-05 and offset -0.2, which the run does not apply: "
                 "it reads the stored values times data_scale 0.0001."},
        // The scale is applied, the offset is not.
        LineCase{"offset_only",
                 {declared(1, 1, 1e-4, -0.1)},
                 {1e-4},
                 0.0,
                 "Warning: band 2 of /in/f.tif declares scale 0.0001 and offset -0.1, which the run does not apply: "
                 "it reads the stored values times data_scale 0.0001."},
        // Per-band scales: band 1's is applied, bands 2 and 3 are counted after the first.
        LineCase{"per_band",
                 {declared(0, 0, 0.5, 0.0), declared(1, 1, 0.5, 0.0), declared(2, 2, 0.25, 0.0)},
                 {0.5, 1.0, 1.0},
                 0.0,
                 "Warning: band 2 of /in/f.tif declares scale 0.5 and offset 0.0 (and 1 more band(s) of the input "
                 "declare their own), which the run does not apply: it reads the stored values times data_scale "
                 "1.0."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeclaredScaling, IsReadFromEveryFileAndBandARunReads) {
  archive_fixtures::ScratchDir d;
  const std::string a = d / "a.tif", b = d / "b.tif", c = d / "c.tif";
  write_scaled_tif(a, {std::nullopt, raster::BandScaling{1.0, 0.0}});
  write_scaled_tif(b, {raster::BandScaling{2.75e-05, -0.2}, std::nullopt});
  write_scaled_tif(c, {std::nullopt, raster::BandScaling{0.01, 0.0}, raster::BandScaling{3.0, 1.0}});
  // Only bands that declare something other than 1 and 0, each file's own.
  const std::vector<raster::ReadBand> reads{{a, 0, 0}, {a, 1, 1}, {b, 0, 0}, {b, 1, 1}, {c, 1, 1}};
  const std::vector<raster::DeclaredBand> got = raster::declared_scaling(reads);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].read.path, b);
  EXPECT_EQ(got[0].declared.scale, 2.75e-05);
  EXPECT_EQ(got[0].declared.offset, -0.2);
  EXPECT_EQ(got[1].read.path, c);
  EXPECT_EQ(got[1].read.band, 1);
  EXPECT_EQ(got[1].declared.scale, 0.01);
  // By files: the first `bands` bands of each GeoTIFF; c's third band is not read.
  const std::vector<std::string> files{a, b, c, d / "notes.txt"};
  const std::vector<raster::DeclaredBand> by_files = raster::declared_scaling_of_files(files, 2);
  ASSERT_EQ(by_files.size(), 2u);
  EXPECT_EQ(by_files[0].read.path, b);
  EXPECT_EQ(by_files[1].read.path, c);
  EXPECT_EQ(by_files[1].read.cube_band, 1);
}

}  // namespace
