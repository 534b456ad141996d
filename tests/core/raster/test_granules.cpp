// Granule ids, the asset tables, the completeness test and the folder walk
// with its filters and order. The walk reads file sizes only, so plain files
// stand in for the rasters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "raster/granules.hpp"

namespace granules = quorlib::raster::granules;
namespace fs = std::filesystem;

namespace {

// A temporary folder that lives as long as the object. The destructor removes it even when a
// failed ASSERT returns early from the test.
class Tree {
 public:
  // The process id separates parallel test runs and the counter separates trees within one
  // process, so two tests never share a root.
  Tree() : root_(fs::temp_directory_path() / ("quorlib_granules_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(counter_++))) {
    fs::create_directories(root_);
  }
  // `remove_all` deletes a symlink itself and does not follow it, so a tree holding links can be
  // removed the same way.
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // A granule folder with every asset of the sensor at `size` bytes (minus
  // the assets in `skip`).
  fs::path granule(const std::string& rel, int sensor, std::uintmax_t size = 50000,
                   const std::vector<std::string>& skip = {}) const {
    // `rel` may be nested; the files take their prefix from its last part alone, so `x/ID` gets
    // `ID.B02.tif` and so on.
    const fs::path dir = root_ / rel;
    fs::create_directories(dir);
    for (const std::string& asset : granules::needed_assets(sensor)) {
      if (std::find(skip.begin(), skip.end(), asset) != skip.end()) continue;
      // The temporary stream closes at the end of this statement, so the file exists on disk
      // before `resize_file` extends it to `size`.
      std::ofstream(dir / (dir.filename().string() + "." + asset + ".tif")) << "";
      fs::resize_file(dir / (dir.filename().string() + "." + asset + ".tif"), size);
    }
    return dir;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

struct IdCase {
  const char* name;
  bool valid;
};

class GranuleIdPattern : public ::testing::TestWithParam<IdCase> {};

TEST_P(GranuleIdPattern, MatchesOnlyIds) {
  EXPECT_EQ(granules::looks_like_granule_id(GetParam().name), GetParam().valid) << GetParam().name;
}

// After the sensor and the tile come seven digits for year and day of year, `T`, and six for the
// time. What follows must start with a dot, so a bare trailing dot passes while a seventh time
// digit or an `x` fails. Letter case counts, and `202315T` is one digit short.
INSTANTIATE_TEST_SUITE_P(Names, GranuleIdPattern,
                         ::testing::Values(IdCase{"HLS.S30.T10SEG.2023150T183919", true},
                                           IdCase{"HLS.L30.T10SEG.2023150T183919.v2.0", true},
                                           IdCase{"HLS.L30.T10SEG.2023150T183919.", true},
                                           IdCase{"HLS.L30.T10SEG.2023150T1839190", false},
                                           IdCase{"HLS.L30.T10SEG.2023150T183919x", false},
                                           IdCase{"HLS.L30.T10sEG.2023150T183919", false},
                                           IdCase{"hls.L30.T10SEG.2023150T183919", false},
                                           IdCase{"HLS.M30.T10SEG.2023150T183919", false},
                                           IdCase{"HLS.L30.X10SEG.2023150T183919", false},
                                           IdCase{"HLS.L30.T10SEG.202315T183919", false},
                                           IdCase{"HLS.", false}));

// Leading folders and the version suffix play no part in the result. Day 60 of 2020 is 31 days of
// January plus 29, and day 365 of 2021 is 31 December.
TEST(GranuleId, ParsesSensorTileAndTime) {
  const auto id = granules::parse_granule_id("/some/where/HLS.S30.T31UFQ.2020060T101031.v2.0");
  EXPECT_EQ(id.sensor_id, granules::kSensorS30);
  EXPECT_EQ(id.tile, "T31UFQ");
  EXPECT_EQ(id.acquired, (quorlib::dates::DateTime{2020, 2, 29, 10, 10, 31}));  // day 60 of a leap year
  EXPECT_EQ(granules::parse_granule_id("HLS.L30.T31UFQ.2021365T000000").acquired,
            (quorlib::dates::DateTime{2021, 12, 31}));
  // EXPECT_THROW cannot check the text, hence the try block. The message must quote the whole
  // input, folders included, not just its last part.
  try {
    granules::parse_granule_id("a/b/not-an-id");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "not an HLS granule id: a/b/not-an-id");
  }
}

// The order is part of the contract: for S30, B8A, B11 and B12 come before B05 to B08. An unknown
// sensor id falls back to the L30 list here, whereas `channel_availability` throws on one.
TEST(GranuleTables, AssetsPerSensor) {
  EXPECT_EQ(granules::needed_assets(granules::kSensorS30),
            (std::vector<std::string>{"Fmask", "B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"}));
  EXPECT_EQ(granules::needed_assets(granules::kSensorL30),
            (std::vector<std::string>{"Fmask", "B02", "B03", "B04", "B05", "B06", "B07"}));
  EXPECT_EQ(granules::needed_assets(7), granules::needed_assets(granules::kSensorL30));
  EXPECT_THROW(granules::channel_availability(2), quorlib::ValueError);
}

TEST(GranuleTables, SensorsAndTheChannelsTheyObserve) {
  ASSERT_EQ(granules::sensors().size(), 2u);
  for (const granules::Sensor& s : granules::sensors()) {
    const auto assets = granules::sensor_assets(s.id);
    const auto avail = granules::channel_availability(s.id);
    // Each asset stands for one channel marked as available, so the two tables must agree in
    // number: 6 for L30 and 10 for S30.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(assets.size()), std::count(avail.begin(), avail.end(), true)) << s.name;
    // The needed assets are the Fmask and these, in channel order.
    const auto needed = granules::needed_assets(s.id);
    // This must be an ASSERT, because the loop below indexes `needed` one past each asset's
    // position to step over the Fmask.
    ASSERT_EQ(needed.size(), assets.size() + 1);
    for (std::size_t i = 0; i < assets.size(); ++i) EXPECT_EQ(needed[i + 1], assets[i].second);
  }
  EXPECT_EQ(granules::sensors()[0].name, "L30");
  EXPECT_EQ(granules::sensors()[1].product, "HLS.S30");
  EXPECT_EQ(granules::sensor_assets(granules::kSensorL30).front(),
            (std::pair<std::string_view, std::string_view>{granules::bands()[0].name, "B02"}));
}

TEST(GranuleTables, NamesScalesAssetColumnsAndWindows) {
  EXPECT_EQ(granules::channel_names().size(), static_cast<std::size_t>(granules::kChannels));
  EXPECT_EQ(granules::channel_names().front(), granules::bands().front().name);
  EXPECT_EQ(granules::channel_scales(), std::vector<double>(granules::kChannels, granules::kScale));
  for (const granules::Sensor& s : granules::sensors()) {
    const auto names = granules::sensor_channel_names(s.id);
    ASSERT_EQ(names.size(), granules::sensor_assets(s.id).size());
    // The first member of an asset pair is the channel name and the second the asset name, so both
    // calls must start with the same channel.
    EXPECT_EQ(names.front(), granules::sensor_assets(s.id).front().first);
  }
  const struct {
    const char* column;
    int sensor;  // -1: refused
  } columns[] = {{"l30_asset", granules::kSensorL30}, {"s30_asset", granules::kSensorS30}, {"L30_asset", -1},
                 {"name", -1}, {"", -1}};
  // Column names are matched exactly: a capital `L` or an empty name is refused, and so is `name`.
  for (const auto& c : columns) {
    if (c.sensor < 0)
      EXPECT_THROW(granules::sensor_of_asset_column(c.column), quorlib::ValueError) << c.column;
    else
      EXPECT_EQ(granules::sensor_of_asset_column(c.column), c.sensor) << c.column;
  }
  // A window takes exactly four values, in the order row0, row1, col0, col1; none, three or five
  // are refused.
  const std::vector<std::vector<std::int64_t>> windows{{}, {1, 2, 3}, {1, 2, 3, 4, 5}};
  for (const auto& w : windows) EXPECT_THROW(granules::window_of(w), quorlib::ValueError) << w.size();
  const std::vector<std::int64_t> four{1, 2, 3, 4};
  const granules::Window w = granules::window_of(four);
  EXPECT_EQ(std::vector<std::int64_t>({w.row0, w.row1, w.col0, w.col1}), four);
}

// The size limit is inclusive: 50000 bytes pass and 49999 do not. One missing asset is enough to
// make a granule incomplete, even when the others are large enough.
TEST(GranuleComplete, SizesAndMissingAssets) {
  const Tree t;
  EXPECT_TRUE(granules::granule_complete(t.granule("a", 1).string(), 1));
  EXPECT_FALSE(granules::granule_complete(t.granule("b", 1, 49999).string(), 1));
  EXPECT_FALSE(granules::granule_complete(t.granule("c", 1, 50000, {"Fmask"}).string(), 1));
  EXPECT_TRUE(granules::granule_complete(t.granule("d", 0).string(), 0));
  EXPECT_FALSE(granules::granule_complete(t.granule("d2", 0).string(), 1));  // L30 assets lack the S30 ones
  // Any other id reads as L30, however wide (not cut down to S30's id).
  for (const std::int64_t id : {std::int64_t{7}, std::int64_t{-1}, (std::int64_t{1} << 32) + 1, INT64_MAX})
    EXPECT_TRUE(granules::granule_complete((t.root() / "d2").string(), id)) << id;
  // Folder `a` holds all the S30 assets, so it is the absent B99 file that raises the error, not a
  // missing folder.
  EXPECT_THROW(granules::asset_path((t.root() / "a").string(), "B99"), quorlib::FileNotFoundError);
}

// `filter` is filled by position: year, earliest time, latest time. An empty one lets every
// complete granule through, and `expected` is compared in order.
struct FilterCase {
  const char* name;
  granules::ScanFilter filter;
  std::vector<std::string> expected;
};

class GranuleScan : public ::testing::TestWithParam<FilterCase> {};

// Granules are built at several depths, and the result must be ordered by time, not by path. For
// the two that share 2023150T183919, L30 comes before S30 although its folder `y/z` sorts after
// `x`.
TEST_P(GranuleScan, OrderAndFilters) {
  const Tree t;
  t.granule("x/HLS.S30.T10SEG.2023150T183919.v2.0", 1);
  t.granule("y/z/HLS.L30.T10SEG.2023150T183919.v2.0", 0);
  t.granule("HLS.L30.T10SEG.2022001T000000", 0);
  // It fails twice over, with files of 100 bytes and no B08, and must be absent even when no
  // filter is set.
  t.granule("HLS.S30.T10SEG.2023151T000000", 1, 100, {"B08"});     // incomplete
  t.granule("HLS.S30.bogus/HLS.S30.T10SEG.2024366T120000", 1);     // inside a folder that is no id
  t.granule("HLS.S30.T10SEG.2023999T000000", 1);                   // no valid day: skipped
  // The link gives the granule under `x` a second path; as it is expected once, the walk must not
  // report it through `linked`.
  fs::create_directory_symlink(t.root() / "x", t.root() / "linked");
  std::vector<std::string> names;
  for (const auto& g : granules::scan_granules(t.root().string(), GetParam().filter))
    names.push_back(fs::path(g.dir).filename().string());
  EXPECT_EQ(names, GetParam().expected);
}

using DT = quorlib::dates::DateTime;
// Both bounds are inclusive. Day 150 of 2023 is 30 May (120 days to the end of April, plus 30), so
// the latest time in `bounds` equals that of two granules and keeps them, while `after` starts one
// second later and drops them. Day 366 is valid in 2024, a leap year.
INSTANTIATE_TEST_SUITE_P(
    Filters, GranuleScan,
    ::testing::Values(
        FilterCase{"all", {}, {"HLS.L30.T10SEG.2022001T000000", "HLS.L30.T10SEG.2023150T183919.v2.0",
                              "HLS.S30.T10SEG.2023150T183919.v2.0", "HLS.S30.T10SEG.2024366T120000"}},
        FilterCase{"year", {2023, std::nullopt, std::nullopt},
                   {"HLS.L30.T10SEG.2023150T183919.v2.0", "HLS.S30.T10SEG.2023150T183919.v2.0"}},
        FilterCase{"bounds", {std::nullopt, DT{2022, 1, 1}, DT{2023, 5, 30, 18, 39, 19}},
                   {"HLS.L30.T10SEG.2022001T000000", "HLS.L30.T10SEG.2023150T183919.v2.0",
                    "HLS.S30.T10SEG.2023150T183919.v2.0"}},
        FilterCase{"after", {std::nullopt, DT{2023, 5, 30, 18, 39, 20}, std::nullopt},
                   {"HLS.S30.T10SEG.2024366T120000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A root that does not exist gives an empty result and no exception, so callers cannot tell it
// from a folder without granules.
TEST(GranuleScanRoot, MissingRootYieldsNothing) {
  EXPECT_TRUE(granules::scan_granules("/nonexistent/quorlib/granules", {}).empty());
}

}  // namespace
