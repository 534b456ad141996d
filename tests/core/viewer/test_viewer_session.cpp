// The viewer's session rules: tables, environment counts, the command line,
// the texts of an open, the slider and observation steps, the render plan,
// the composite choice and the commands held off during an export.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/errors.hpp"
#include "viewer/session.hpp"

namespace vw = quorlib::viewer;

namespace {

// The loop takes in the whole mode table, so a mode added without a clip fails here unless it is
// one of the two that have none.
TEST(ViewerSession, TablesAndCounts) {
  for (const char* mode : vw::kStretchModes) {
    const std::string m = mode;
    EXPECT_EQ(vw::stretch_clip(m).has_value(), m != "None" && m != "Optimized Linear") << m;
  }
  EXPECT_TRUE(vw::decode_mode_offered("tcnn_cuda", false));
  // Only this mode is seen to depend on the flag: the CUDA mode is offered without it.
  EXPECT_FALSE(vw::decode_mode_offered("native_wgpu", false));
  EXPECT_TRUE(vw::decode_mode_offered("native_cpu", true));

  // An unset variable gives the default passed in, which for the chunk cache is 9.
  EXPECT_EQ(vw::environment_count(std::nullopt, vw::kDefaultCachedChunks), 9);
  // Ties two constants together: the largest square render must stay within the full-coordinate
  // pixel limit, so raising one may mean raising the other.
  EXPECT_LE(vw::kMaxRenderDim * vw::kMaxRenderDim, vw::kFullCoordPixelLimit);
  // Numbers are read as Python's int() reads them, with blanks around and single underscores
  // between digits.
  EXPECT_EQ(vw::environment_count(" 1_2 ", 9), 12);
  // Zero and negative counts are raised to 1, so a count from the environment can't switch its
  // resource off.
  EXPECT_EQ(vw::environment_count("0", 9), 1);
  EXPECT_EQ(vw::environment_count("-5", 9), 1);
  // A number too large for a long is held at the maximum and does not wrap round.
  EXPECT_EQ(vw::environment_count("99999999999999999999999", 9), LONG_MAX);
  // Text that is no number is an error; falling back to the default would hide a typing mistake.
  EXPECT_THROW(vw::environment_count("nine", 9), quorlib::ValueError);
}

// The command is chosen from the argument count and the first argument. More than one argument is
// a usage error even when the first asks for help.
TEST(ViewerSession, CommandLine) {
  EXPECT_EQ(vw::view_command(0, ""), vw::ViewCommand::Run);
  EXPECT_EQ(vw::view_command(1, "cube.qrva"), vw::ViewCommand::Run);
  EXPECT_EQ(vw::view_command(1, "-h"), vw::ViewCommand::Help);
  EXPECT_EQ(vw::view_command(1, "--help"), vw::ViewCommand::Help);
  EXPECT_EQ(vw::view_command(2, "-h"), vw::ViewCommand::Usage);
  // rfind with start 0 can match only at the front, so this checks that the help begins with the
  // usage text.
  EXPECT_EQ(std::string(vw::kViewHelp).rfind(vw::kViewUsage, 0), 0u);
}

TEST(ViewerSession, GdalDataFolder) {
  // The process id keeps test runs at the same time apart, and the removal that follows clears
  // what an earlier run with the same id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("viewer_gdal_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "share" / "gdal");
  std::filesystem::create_directories(root / "Library" / "share" / "gdal" / "gdalvrt.xsd");  // a folder: no file
  EXPECT_EQ(vw::gdal_data_folder(root.string()), std::nullopt);
  std::ofstream(root / "share" / "gdal" / "gdalvrt.xsd") << "<xs/>";
  // Library/share/gdal exists too but holds only a folder of the wanted name, so the search moves
  // on to share/gdal.
  EXPECT_EQ(vw::gdal_data_folder(root.string()), (root / "share" / "gdal").string());
  // The folder has to go first, as a file cannot be created under a name that a folder holds.
  std::filesystem::remove_all(root / "Library" / "share" / "gdal" / "gdalvrt.xsd");
  std::ofstream(root / "Library" / "share" / "gdal" / "gdalvrt.xsd") << "<xs/>";
  // Both places now hold the file, and the one under Library wins.
  EXPECT_EQ(vw::gdal_data_folder(root.string()), (root / "Library" / "share" / "gdal").string());
  std::filesystem::remove_all(root);
}

TEST(ViewerSession, OpenTexts) {
  EXPECT_EQ(vw::window_title("cube.qrva"), "Quorvia Viewer - cube.qrva");
  EXPECT_EQ(vw::overview_line("64", "48"),
            "[viewer] overview 64x48 loaded - full-extent first paint is instant; zoom loads chunks on demand");
  // Without a decoder pool size there are two lines; giving one adds a third at the end.
  EXPECT_EQ(vw::opened_lines(4, "32", "40", "9", std::nullopt),
            (std::vector<std::string>{"[viewer] opened native container: 4 chunks, 32x40 px",
                                      "[viewer] chunk reader LRU cache: max 9 host-cached models"}));
  EXPECT_EQ(vw::opened_lines(1, "1", "2", "3", "7").back(), "[viewer] shared WGPU decoder pool: max 7 resident model slots");
  // The two calls flip both flags at once, so they pin the wording of each pair and not which flag
  // rules which line.
  EXPECT_EQ(vw::mask_lines(true, true),
            (std::vector<std::string>{"Mask available (Type: Static)", "Apply Mask is ON \xE2\x80\x94 filtering pixels"}));
  EXPECT_EQ(vw::mask_lines(false, false),
            (std::vector<std::string>{"Mask available (Type: Dynamic)", "Apply Mask is OFF \xE2\x80\x94 using all pixels"}));
}

TEST(ViewerSession, Slider) {
  // With no earlier value to compare, the slider renders.
  EXPECT_TRUE(vw::slider_renders(100.0, std::nullopt));
  // Values less than 10 apart do not render again: 9.9 is held back and exactly 10 is not.
  EXPECT_FALSE(vw::slider_renders(100.0, 109.9));
  EXPECT_TRUE(vw::slider_renders(100.0, 110.0));
  EXPECT_TRUE(vw::slider_renders(100.0, -1.0));
  // A NaN fails every comparison, so the rule has to be "hold back if known to be close" and not
  // "render if known to be far".
  EXPECT_TRUE(vw::slider_renders(std::nan(""), 100.0));

  const auto blue = vw::date_label("2020-01-05", true), black = vw::date_label("2020-01-06", false);
  EXPECT_EQ(blue.text, "Date: 2020-01-05");
  // The colour is a C string, so its characters are compared and not its address.
  EXPECT_STREQ(blue.colour, "blue");
  EXPECT_STREQ(black.colour, "black");

  // A slider of no width has no value to give, which also keeps the division by the width away
  // from zero.
  EXPECT_EQ(vw::slider_value_at(50, 0, 0, 100), std::nullopt);
  // 50 of 200 pixels is a quarter of the range 1000 to 2000. Positions outside the slider give its
  // nearest end.
  EXPECT_EQ(vw::slider_value_at(50, 200, 1000, 2000), 1250.0);
  EXPECT_EQ(vw::slider_value_at(-5, 200, 1000, 2000), 1000.0);
  EXPECT_EQ(vw::slider_value_at(500, 200, 1000, 2000), 2000.0);
}

// The step starts from the observation nearest to the current time and is held within the list.
// Time 160 is nearest to 200, so +1 leads to index 2; 250 lies midway and counts as 200, so -1
// leads to index 0.
TEST(ViewerSession, ObservationSteps) {
  const std::vector<double> t{100, 200, 300, 400};
  // There is no result when the target time equals the current one: from 100, a step of -9 ends at
  // 100 again. From 310 a step of 0 does move, to 300. INT64_MIN checks that adding the step
  // cannot overflow.
  struct Case {
    double current;
    std::int64_t step;
    std::optional<std::size_t> index;
  } cases[] = {
      {100, 1, 1},  {140, 1, 1},  {160, 1, 2},           {400, 1, std::nullopt}, {400, -1, 2},
      {250, -1, 0}, {100, -9, std::nullopt}, {100, 99, 3}, {100, INT64_MIN, std::nullopt}, {310, 0, 2},
  };
  for (const auto& c : cases) {
    const auto s = vw::step_observation(t, c.current, c.step);
    // Stops the test on a mismatch, since *c.index below needs a value.
    ASSERT_EQ(s.has_value(), c.index.has_value()) << c.current << " " << c.step;
    if (s) {
      EXPECT_EQ(s->index, *c.index) << c.current << " " << c.step;
      EXPECT_EQ(s->target, t[*c.index]);
    }
  }
  EXPECT_EQ(vw::step_observation({}, 5, 1), std::nullopt);
  // The index counts from 0 and the text from 1.
  EXPECT_EQ(vw::jump_line(1, 4, "2020-01-02 00:00:00"), "Jump to Frame 2/4: 2020-01-02 00:00:00");
}

TEST(ViewerSession, RenderPlan) {
  // The first six fields are the inputs in the order plan_render takes them, the last three the
  // expected plan. External marks need the mask on, present and external; the reader masks only
  // when the mask is its own and a frame is decoded.
  struct Case {
    bool apply, has, external, overview, region;
    std::size_t t;
    bool use_overview, external_marks, reader_masks;
  } cases[] = {
      {false, false, false, true, false, 0, true, false, false},   // the overview serves observation 0
      {true, true, false, true, false, 0, true, false, false},     // the reader's mask is baked into it
      {true, true, true, true, false, 0, false, true, false},      // an applied external mask needs the frame
      {false, true, true, true, false, 0, true, false, false},     // ... unless the mask is off
      {false, false, false, true, true, 0, false, false, false},   // a region decodes
      {false, false, false, true, false, 1, false, false, false},  // so does a later observation
      {true, true, false, false, false, 0, false, false, true},
      {true, false, true, false, false, 3, false, false, false},   // no mask: nothing applies
      {true, true, true, false, true, 2, false, true, false},
  };
  for (const auto& c : cases) {
    const auto p = vw::plan_render({c.apply, c.has, c.external, c.overview, c.region, c.t});
    EXPECT_EQ(p.use_overview, c.use_overview);
    EXPECT_EQ(p.external_marks, c.external_marks);
    EXPECT_EQ(p.reader_masks, c.reader_masks);
  }
  // The region is left, top, right, bottom with the last two excluded, so 20 to 23 gives rows 20,
  // 21 and 22. A region smaller than the limit of 1600 is sampled one to one and not enlarged.
  const auto g = vw::sample_grid(std::array<std::int64_t, 4>{10, 20, 14, 23}, 100, 100, 1600);
  EXPECT_EQ(g.rows, (std::vector<std::int64_t>{20, 21, 22}));
  EXPECT_EQ(g.cols, (std::vector<std::int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(g.window.render_w, 4);
}

// The overview is sampled over its whole extent at the render's grid size,
// whatever window of the full grid is rendered.
TEST(ViewerSession, OverviewPixels) {
  std::vector<float> ov(4 * 5 * 1);
  // Each value is its own index, 5 * row + column, so the expected numbers show which pixels were
  // taken.
  for (std::size_t i = 0; i < ov.size(); ++i) ov[i] = static_cast<float>(i);
  struct Case {
    std::int64_t render_h, render_w;
    std::vector<float> want;
  };
  // Samples spread evenly from the first pixel to the last. For two rows and three columns that is
  // rows 0 and 3 and columns 0, 2 and 4. Three rows fall on 0, 1.5 and 3, and 1.5 rounds to 2,
  // which gives the 10 and 14.
  for (const Case& c : std::vector<Case>{{2, 3, {0, 2, 4, 15, 17, 19}},
                                         {1, 1, {0}},
                                         {4, 5, ov},
                                         {3, 2, {0, 4, 10, 14, 15, 19}}}) {
    vw::RenderWindow w;
    // These bounds lie outside a 4 x 5 overview, so using them as its indices would read the wrong
    // pixels or run past the data.
    w.left = 7, w.top = 9, w.right = 100, w.bottom = 100;
    w.render_h = c.render_h, w.render_w = c.render_w;
    EXPECT_EQ(vw::overview_pixels(ov, 4, 5, 1, w), c.want) << c.render_h << "x" << c.render_w;
  }
}

TEST(ViewerSession, Composite) {
  // NDVI needs two bands and RGB three. With fewer, the picture falls back to grey and raises no
  // error.
  EXPECT_EQ(vw::composite_kind("NDVI", 2), vw::Composite::Ndvi);
  EXPECT_EQ(vw::composite_kind("NDVI", 1), vw::Composite::Grey);
  EXPECT_EQ(vw::composite_kind("RGB", 2), vw::Composite::Grey);
  EXPECT_EQ(vw::composite_kind("RGB", 3), vw::Composite::Rgb);
  EXPECT_EQ(vw::composite_kind("NDVI", 4), vw::Composite::Ndvi);
  // The message is checked as well as the type, which EXPECT_THROW alone would not do.
  try {
    vw::composite_kind("HSV", 3);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown mode HSV");
  }
  // An empty choice stands for the first three bands, while a choice of the wrong length is
  // refused.
  EXPECT_EQ(vw::composite_bands({}), (std::vector<std::int64_t>{0, 1, 2}));
  const std::vector<std::int64_t> three{3, 2, 1}, two{3, 2};
  EXPECT_EQ(vw::composite_bands(three), three);
  EXPECT_THROW(vw::composite_bands(two), quorlib::ValueError);
  EXPECT_FALSE(vw::stretched("None"));
  // This mode counts as stretched although it has no clip of its own, so the two questions cannot
  // stand in for each other.
  EXPECT_TRUE(vw::stretched("Optimized Linear"));
  EXPECT_EQ(vw::stretch_line("Linear 2%", 0.012345, 1.5), "Stretch [Linear 2%]: [0.0123, 1.5000]");
  // A missing lower value becomes 0.
  const auto r = vw::stretch_range(std::nullopt, 0.5);
  EXPECT_EQ(r.vmin, 0.0);
  EXPECT_EQ(r.vmax, 0.5);
}

// The first argument is the export that is running, if any. With none, no command is held off; a
// GIF export lets through the commands marked true, while a series export holds off both sorts.
TEST(ViewerSession, CommandsDuringAnExport) {
  EXPECT_FALSE(vw::export_blocks(std::nullopt, false));
  EXPECT_FALSE(vw::export_blocks(std::nullopt, true));
  EXPECT_TRUE(vw::export_blocks("gif", false));
  EXPECT_FALSE(vw::export_blocks("gif", true));
  EXPECT_TRUE(vw::export_blocks("series", true));
  EXPECT_TRUE(vw::export_blocks("series", false));
}

TEST(ViewerSession, MenusNameEachCommandOnce) {
  std::vector<std::string> methods;
  // The two menus may differ in length, so each is viewed as a span for one loop to walk both.
  for (const auto menu : {std::span<const vw::MenuCommand>(vw::kFileMenu), std::span<const vw::MenuCommand>(vw::kToolsMenu)}) {
    ASSERT_FALSE(menu.empty());
    // A menu may neither begin nor end with a separator. The separator check below depends on the
    // first half of this, because it looks at the entry before.
    EXPECT_NE(menu.front().label, nullptr);
    EXPECT_NE(menu.back().label, nullptr);
    for (std::size_t i = 0; i < menu.size(); ++i) {
      // A separator is an entry with neither label nor method; having just one of them is a
      // mistake in the table.
      EXPECT_EQ(menu[i].label == nullptr, menu[i].method == nullptr);
      if (!menu[i].label) {
        EXPECT_NE(menu[i - 1].label, nullptr);  // no two separators in a row
        continue;
      }
      EXPECT_EQ(std::string(menu[i].label).substr(std::string(menu[i].label).size() - 3), "...");
      methods.push_back(menu[i].method);
    }
  }
  // A copy is sorted because adjacent_find sees only neighbouring repeats, while the last check
  // needs the menu order kept.
  auto sorted = methods;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(methods.front(), "load_model");
}

TEST(ViewerSession, FileKindsMatchTheNamesOffered) {
  // Every name a save dialog offers matches its kind's first pattern.
  auto suffix_of = [](const char* patterns) {
    const std::string p = patterns;
    // Drops the leading "*" and stops before the first ";". In "*.tif;*.tiff" the ";" is at 5, so
    // four characters from position 1 give ".tif"; without a ";" the rest is taken.
    return p.substr(1, p.find(';') == std::string::npos ? std::string::npos : p.find(';') - 1);
  };
  EXPECT_EQ(suffix_of(vw::kRawFrameFiles[0].patterns), ".tif");
  EXPECT_EQ(suffix_of(vw::kGeoTiffFiles[0].patterns), ".tif");
  EXPECT_EQ(suffix_of(vw::kGifFiles[0].patterns), ".gif");
  EXPECT_EQ(suffix_of(vw::kContainerFiles[0].patterns), ".qrva");
  EXPECT_STREQ(vw::kContainerFiles.back().patterns, "*.*");
}

}  // namespace
