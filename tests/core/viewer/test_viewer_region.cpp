// The viewer's interaction arithmetic: drags to regions, clicks to pixels,
// chart limits, bands and legend, adapter preselection, and number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "json/json.hpp"
#include "viewer/region.hpp"

namespace vw = quorlib::viewer;

namespace {

using Kind = vw::CropOutcome::Kind;

// The fields are the scale (canvas pixels per rendered pixel), the picture's left and top offset
// on the canvas, the grid region it shows as left, top, right, bottom, and the rendered width and
// height. Here 600 x 400 is rendered one to one, so canvas x maps to the column (x - ox) / scale.
vw::ShownPicture whole_grid(double scale, double ox, double oy) {
  return {scale, ox, oy, std::array<std::int64_t, 4>{0, 0, 600, 400}, {600, 400}};
}
// The region (100, 40, 300, 200) rendered at 200 x 160 on a 900 x 700 canvas.
vw::ShownPicture zoomed() { return {4.375, 12, 0, std::array<std::int64_t, 4>{100, 40, 300, 200}, {200, 160}}; }

// One drag in canvas pixels: (x0, y0) is where it begins and (x1, y1) where it ends. The region is
// compared only for Kind::Region, so the other rows leave it zero.
struct DragCase {
  const char* what;
  vw::ShownPicture shown;
  std::int64_t x0, y0, x1, y1;
  Kind kind;
  std::array<std::int64_t, 4> region;
};

// The corners may come in either order. In the first two rows 150 / 1.5 = 100 and 450 / 1.5 = 300
// give the columns, and (110 - 50) / 1.5 = 40 and (350 - 50) / 1.5 = 200 the rows, whichever end
// the drag began at.
TEST(ViewerRegion, DragsMapToFullResolution) {
  // Zoomed, x = 0 gives 100 + (0 - 12) / 4.375 = 97.26, so 97: a drag is bounded by the grid and
  // not by the region on show. Right of the picture both ends pass column 600, clamping leaves no
  // width and the outcome is Invalid. At scale 100 a drag of 45 canvas pixels is long enough to
  // count, yet both ends fall in pixel 10, which is Invalid too.
  const DragCase cases[] = {
      {"whole grid, dragged up-left", whole_grid(1.5, 0, 50), 450, 350, 150, 110, Kind::Region, {100, 40, 300, 200}},
      {"whole grid, dragged down-right", whole_grid(1.5, 0, 50), 150, 110, 450, 350, Kind::Region, {100, 40, 300, 200}},
      {"zoomed, starting left of the picture", zoomed(), 0, 100, 100, 300, Kind::Region, {97, 62, 120, 108}},
      {"right of the picture", whole_grid(1.5, 50, 0), 960, 100, 990, 300, Kind::Invalid, {}},
      {"9 pixels wide", whole_grid(1.5, 0, 50), 100, 100, 109, 300, Kind::Ignored, {}},
      {"9 pixels high", whole_grid(1.5, 0, 50), 100, 100, 300, 109, Kind::Ignored, {}},
      {"a click", whole_grid(1.5, 0, 50), 100, 100, 100, 100, Kind::Ignored, {}},
      {"clamped to the grid", whole_grid(1.0, 0, 0), -50, -50, 900, 900, Kind::Region, {0, 0, 600, 400}},
      {"less than a pixel when zoomed far", {100.0, 0, 0, std::array<std::int64_t, 4>{10, 10, 12, 12}, {2, 2}},
       5, 5, 50, 50, Kind::Invalid, {}},
  };
  for (const auto& c : cases) {
    // 600 and 400 are the full grid's width and height, the limits for clamping; the shown picture
    // may cover only a part of it.
    const auto out = vw::crop_from_drag(c.x0, c.y0, c.x1, c.y1, c.shown, 600, 400);
    EXPECT_EQ(out.kind, c.kind) << c.what;
    if (c.kind == Kind::Region) {
      EXPECT_EQ(out.region, c.region) << c.what;
    }
  }
  // With no picture on show there is nothing to select from, so even a drag of 100 x 100 is
  // ignored and not reported as invalid.
  vw::ShownPicture nothing;
  EXPECT_EQ(vw::crop_from_drag(0, 0, 100, 100, nothing, 600, 400).kind, Kind::Ignored);
}

// A click comes in as canvas x, y but is expected as row, column, so x decides the second number
// and y the first.
struct ClickCase {
  vw::ShownPicture shown;
  double x, y;
  std::int64_t row, col;
};

// The region's origin is added before the fraction is cut towards zero. Zoomed, x = 10 gives 100 -
// 0.46 = 99.54, so 99. On the whole grid, x = 49 gives -0.67, which becomes 0, while x = 48 gives
// -1.33, so -1.
TEST(ViewerRegion, ClicksMapToPixels) {
  // Results are not clamped: zoomed, x = 887 gives 100 + 875 / 4.375 = 300, one past the last
  // shown column, so a caller has to test the pixel against the grid. The last row has no region
  // and counts from 0: (31 - 10) / 2 = 10.5 gives column 10.
  const ClickCase cases[] = {
      {zoomed(), 450, 350, 120, 200}, {zoomed(), 12, 0, 40, 100},         {zoomed(), 886, 699, 199, 299},
      {zoomed(), 887, 699, 199, 300}, {zoomed(), 10, 350, 120, 99},       {whole_grid(1.5, 50, 0), 50, 300, 200, 0},
      {whole_grid(1.5, 50, 0), 49, 300, 200, 0}, {whole_grid(1.5, 50, 0), 48, 300, 200, -1},
      {{2.0, 10, 20, std::nullopt, {1, 1}}, 31, 61, 20, 10},
  };
  for (const auto& c : cases) {
    const auto [row, col] = vw::pixel_from_click(c.x, c.y, c.shown);
    EXPECT_EQ(row, c.row) << c.x << "," << c.y;
    EXPECT_EQ(col, c.col) << c.x << "," << c.y;
  }
}

// The limits are the finite minimum and maximum, widened by 0.3 of their span, with the lower one
// held at 0. For 0.2 to 0.6 the margin is 0.12, giving 0.08 and 0.72; for 0.01 to 0.5 it is 0.147,
// so the lower limit would be negative and becomes 0.
TEST(ViewerSeries, YLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A flat series has no span and gets a margin of 0.08, so 0.5 gives 0.42 and 0.58. NaN values
  // are skipped, and with nothing left the limits are 0 and 1. For -0.9 to -0.2 the upper limit is
  // -0.2 + 0.21 = 0.01, which still lies above the lower limit of 0.
  struct Case {
    std::vector<double> values;
    double lo, hi;
  } cases[] = {
      {{0.2, 0.4, 0.6}, 0.08, 0.72},   {{0.01, 0.5}, 0.0, 0.647}, {{0.05, 0.05}, 0.0, 0.13},
      {{0.5, 0.5, nan}, 0.42, 0.58},   {{nan, nan}, 0.0, 1.0},    {{}, 0.0, 1.0},
      {{-0.9, -0.2}, 0.0, 0.01},       {{0.3, nan, 0.7}, 0.18, 0.82},
  };
  for (const auto& c : cases) {
    const auto [lo, hi] = vw::series_y_limits(c.values);
    // The margins come from inexact binary fractions, so the limits are compared with a tolerance.
    EXPECT_NEAR(lo, c.lo, 1e-12);
    EXPECT_NEAR(hi, c.hi, 1e-12);
  }
}

TEST(ViewerSeries, BandChoiceColoursAndLegend) {
  // "ALL" stops at ten bands, so twelve available bands still give ten curves.
  const auto all12 = vw::series_bands("ALL", 12);
  // This has to stop the test on failure, because front() and back() of an empty list are
  // undefined.
  ASSERT_EQ(all12.size(), 10u);
  EXPECT_EQ(all12.front().label, "B1");
  EXPECT_EQ(all12.back().label, "B10");
  // Labels count from 1 and positions from 0, so B10 sits at position 9.
  EXPECT_EQ(all12.back().position, 9);
  std::string colours;
  // There are seven colours, used in turn: the curves at indices 7, 8 and 9 repeat r, g and b.
  for (std::size_t i = 0; i < all12.size(); ++i) colours += vw::series_colour(i);
  EXPECT_EQ(colours, "rgbcmykrgb");
  EXPECT_EQ(vw::legend_columns(all12.size()), 3);
  EXPECT_EQ(vw::series_bands("ALL", 1).size(), 1u);
  EXPECT_EQ(vw::legend_columns(1), 2);
  EXPECT_EQ(vw::legend_columns(0), 1);
  // A single choice keeps the text it was chosen by, "Band 3", where "ALL" would label the same
  // band B3.
  const auto third = vw::series_bands("Band 3", 6);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].position, 2);
  EXPECT_EQ(third[0].label, "Band 3");
  // A choice that names no band gives an empty list and no error. With six bands that covers a
  // number out of range (7, 0), a missing or unreadable number, another prefix, and "all" in lower
  // case.
  for (const char* none : {"Band 7", "Band 0", "Band x", "Band ", "B3", "all"})
    EXPECT_TRUE(vw::series_bands(none, 6).empty()) << none;
}

// The choice falls through four rules: the adapter with the wanted index, then the first whose
// name contains the wanted text in any case, then the flagged one, then the first in the list. The
// result is a position in the list, not an index value.
TEST(ViewerDevices, AdapterPreselection) {
  // With index 2 and "nvidia" the index wins and gives position 2. "uhd" also gives 2, so a text
  // match beats the flag on position 1, while "nope" matches nothing and falls back to that flag.
  const std::vector<vw::AdapterChoice> three = {
      {0, false, "Vulkan: llvmpipe (LLVM 15)"}, {1, true, "Vulkan: NVIDIA RTX 4090"}, {2, false, "Gl: Intel UHD"}};
  // Listed out of index order: the index value chooses, not the position.
  const std::vector<vw::AdapterChoice> sparse = {{5, false, "Vulkan: A"}, {2, false, "Metal: B"}, {9, true, "Dx12: C"}};
  // No entry is flagged, so without an index or a text the first one is chosen.
  const std::vector<vw::AdapterChoice> plain = {{0, false, "Vulkan: A"}, {1, false, "Gl: B"}};
  // The cases point at the lists above instead of copying them; those lists live until the test
  // ends.
  struct Case {
    const std::vector<vw::AdapterChoice>* list;
    std::optional<std::int64_t> index;
    const char* text;
    std::size_t expected;
  } cases[] = {
      {&three, std::nullopt, "", 1},         {&plain, std::nullopt, "", 0},       {&three, 2, "nvidia", 2},
      {&three, 7, "nvidia", 1},              {&three, std::nullopt, "NVIDIA", 1}, {&three, std::nullopt, "uhd", 2},
      {&three, std::nullopt, "gl: intel", 2}, {&three, std::nullopt, "nope", 1},  {&sparse, 2, "", 1},
      {&sparse, 9, "", 2},                   {&sparse, 0, "", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vw::preselected_adapter(*c.list, c.index, c.text), c.expected) << c.text;
}

// A float is written with the fewest digits that read back as the same value. Plain notation
// serves from 0.0001 to below 1e16 and keeps a ".0" on whole numbers; outside that range an
// exponent of at least two digits is used.
TEST(ViewerTexts, NumbersAsPythonWritesThem) {
  struct R {
    double v;
    const char* text;
  } reprs[] = {{1.0, "1.0"},       {0.0001, "0.0001"}, {2.75e-05, "2.75e-05"}, {1e16, "1e+16"},
               {1.5e16, "1.5e+16"}, {123.25, "123.25"}, {-0.5, "-0.5"},        {0.1, "0.1"},
               {1e22, "1e+22"},    {1e-100, "1e-100"}, {12345678901234.0, "12345678901234.0"},
               {std::nan(""), "nan"}, {-INFINITY, "-inf"}};
  for (const auto& r : reprs) EXPECT_EQ(quorlib::json::format_float(r.v), r.text);  // the dialogs' numbers
  EXPECT_EQ(vw::thousands(1000000), "1,000,000");
  EXPECT_EQ(vw::thousands(999), "999");
  // The sign does not count as a digit when the groups of three are formed, so no comma can follow
  // it directly.
  EXPECT_EQ(vw::thousands(-1234), "-1,234");
  EXPECT_EQ(vw::thousands(0), "0");
  // The size is divided by 1024 until it falls below 1024 or reaches TB, the last unit. The unit
  // is settled before rounding: 1048575 / 1024 = 1023.999 stays in KB and prints as 1024.0 KB.
  // Plain bytes carry no decimal.
  struct B {
    double n;
    const char* text;
  } bytes[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
               {std::pow(1024.0, 5), "1024.0 TB"}, {2 * std::pow(1024.0, 5), "2048.0 TB"}};
  for (const auto& b : bytes) EXPECT_EQ(vw::human_bytes(b.n), b.text);
  EXPECT_EQ(vw::mib_text(150.0 * 1048576, true), "150.0 MiB");
  // Exactly zero is written without a decimal, which sets it apart from a small amount that only
  // rounds to 0.0.
  EXPECT_EQ(vw::mib_text(0, true), "0 MiB");
  EXPECT_EQ(vw::mib_text(1, true), "0.0 MiB");
  // 52428 / 1048576 is 0.049999, just under the 0.05 that would round up to 0.1.
  EXPECT_EQ(vw::mib_text(52428, true), "0.0 MiB");
  EXPECT_EQ(vw::gib_text(8.0 * 1073741824.0), "8.0 GB");
  // The divisor is 1024 cubed although the unit reads GB: 8e9 / 1073741824 = 7.45, shown as 7.5.
  EXPECT_EQ(vw::gib_text(8e9), "7.5 GB");
  EXPECT_EQ(vw::dtype_item_size("uint16"), 2);
  EXPECT_EQ(vw::dtype_item_size("float32"), 4);
  EXPECT_EQ(vw::dtype_item_size("int64"), 8);
  // An unknown type name counts as one byte per item and raises no error.
  EXPECT_EQ(vw::dtype_item_size("mystery"), 1);
  EXPECT_EQ(vw::dtype_item_size(""), 1);
  // The row count is held between bounds: one entry still gets 3 rows and twenty get no more than
  // 12.
  EXPECT_EQ(vw::info_table_rows(1), 3);
  EXPECT_EQ(vw::info_table_rows(20), 12);
  // Each row adds 26 to a base of 300, for at most twelve rows: 300 + 12 * 26 = 612, where twenty
  // uncapped rows would give 820.
  EXPECT_EQ(vw::info_min_height(0), 300);
  EXPECT_EQ(vw::info_min_height(1), 326);
  EXPECT_EQ(vw::info_min_height(20), 612);
}

// WKT of EPSG:32633 as GDAL writes it (WKT1) and the start and end of its WKT2 form.
constexpr const char* kUtm33Wkt1 =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,"
    "AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AUTHORITY[\"EPSG\",\"4326\"]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],"
    "PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
    "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\",EAST],"
    "AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"32633\"]]";
// The nested ids 4326 and 9807 come before the text's own 32633, so taking the first ID found
// would name the wrong system. The codes are bare numbers here, where the WKT1 form quotes them.
constexpr const char* kUtm33Wkt2 =
    "PROJCRS[\"WGS 84 / UTM zone 33N\",BASEGEOGCRS[\"WGS 84\",ENSEMBLE[\"World Geodetic System 1984 ensemble\","
    "MEMBER[\"World Geodetic System 1984 (G730)\"],ELLIPSOID[\"WGS 84\",6378137,298.257223563,LENGTHUNIT[\"metre\",1]],"
    "ENSEMBLEACCURACY[2.0]],PRIMEM[\"Greenwich\",0,ANGLEUNIT[\"degree\",0.0174532925199433]],ID[\"EPSG\",4326]],"
    "CONVERSION[\"UTM zone 33N\",METHOD[\"Transverse Mercator\",ID[\"EPSG\",9807]]],CS[Cartesian,2],"
    "AXIS[\"(E)\",east,ORDER[1],LENGTHUNIT[\"metre\",1]],USAGE[SCOPE[\"Engineering survey\"],BBOX[0,12,84,18]],"
    "ID[\"EPSG\",32633]]";

TEST(ViewerTexts, AuthorityCodeOfTheWktsOwnTopLevelElement) {
  // The text is a std::string because some cases are built at run time and run to 100000
  // characters.
  struct Case {
    std::string wkt;
    std::optional<std::string> code;
  };
  // A code counts only if the whole text parses. The one cut short already holds a complete
  // AUTHORITY value but never closes its brackets, so it gives none; neither does an element with
  // a name and no code, a code with a blank in it, or stray words between the parts.
  const Case cases[] = {
      {kUtm33Wkt1, "EPSG:32633"},
      {kUtm33Wkt2, "EPSG:32633"},
      {"  geogcs ( \"x\" , authority ( \"EPSG\" , \"4326\" ) )", "EPSG:4326"},  // any case, ( ), blanks
      {"PROJCS[\"a \"\"b\"\" ]\",AUTHORITY[\"ESRI\",\"102100\"]]", "ESRI:102100"},  // "" and ] inside a name
      {"PROJCRS[\"x\",ID[\"IGNF\",\"LAMB93\"],ID[\"EPSG\",2154]]", "IGNF:LAMB93"},  // the first one
      // Only nested elements name an authority: the text as a whole has no code.
      {"PROJCS[\"local\",GEOGCS[\"WGS 84\",AUTHORITY[\"EPSG\",\"4326\"]],UNIT[\"metre\",1]]", std::nullopt},
      {"+proj=utm +zone=33 +datum=WGS84", std::nullopt},
      {"EPSG:32633", std::nullopt},
      {"", std::nullopt},
      {"PROJCS[\"cut short\",AUTHORITY[\"EPSG\",\"32633\"", std::nullopt},
      {"PROJCS[\"unterminated,AUTHORITY[\"EPSG\",\"1\"]]", std::nullopt},
      {"PROJCS[\"x\",AUTHORITY[\"EPSG\",\"1 2\"]]", std::nullopt},
      {"PROJCS[\"x\",AUTHORITY[\"EPSG\"]]", std::nullopt},
      {"PROJCS[\"x\" junk,AUTHORITY[\"EPSG\",\"1\"]]", std::nullopt},
      {std::string(100000, '[') + "AUTHORITY[\"EPSG\",\"1\"]", std::nullopt},  // no keyword first
      {"A" + std::string(5000, '[') + std::string(5000, ']'), std::nullopt},   // nesting beyond the bound
  };
  // A failure prints only the first 80 characters, as the longest input would flood the log.
  for (const auto& c : cases) EXPECT_EQ(vw::wkt_authority_code(c.wkt), c.code) << c.wkt.substr(0, 80);
}

TEST(ViewerTexts, CrsCellFitsItsWidth) {
  // Where the WKT has a code, the code stands in for the text. "whole" then is false, since the
  // cell does not show the complete text.
  auto cell = vw::crs_cell(kUtm33Wkt1, 60);
  EXPECT_EQ(cell.text, "EPSG:32633");
  EXPECT_FALSE(cell.whole);
  cell = vw::crs_cell("+proj=utm +zone=33", 60);
  // Eighteen characters fit into 60 and nothing was replaced, so the cell holds the complete text.
  EXPECT_EQ(cell.text, "+proj=utm +zone=33");
  EXPECT_TRUE(cell.whole);
  // No code: blank runs as one blank, cut to 20 code points with an ellipsis.
  cell = vw::crs_cell("LOCAL_CS[\"Ãrea\",\n    LOCAL_DATUM[\"none\",32767],\n    UNIT[\"metre\",1]]", 20);
  // The ellipsis counts towards the width: 19 code points of text and the ellipsis make 20. In
  // UTF-8 that is 23 bytes, so a cut by bytes would come out shorter and could split a character.
  EXPECT_EQ(cell.text, "LOCAL_CS[\"Ãrea\", LO\xE2\x80\xA6");
  EXPECT_FALSE(cell.whole);
  cell = vw::crs_cell("LOCAL_CS[\"a\",\n UNIT[\"metre\",1]]", 60);
  EXPECT_EQ(cell.text, "LOCAL_CS[\"a\", UNIT[\"metre\",1]]");
  EXPECT_FALSE(cell.whole);  // shown with its line break as a blank
}

}  // namespace

namespace {

// Each toggle takes the current modes, selecting first and time series second, and returns the new
// ones with the effects a window has to carry out. Nothing here touches a window, so the rules can
// be tested alone.
TEST(ViewerRegion, ClickModes) {
  using M = vw::ClickModes;
  auto crop = vw::toggle_crop_mode(M{false, false});
  EXPECT_TRUE(crop.modes.crop);
  EXPECT_TRUE(crop.sync_crop_button);
  EXPECT_FALSE(crop.drop_rectangle);
  // Switching the selection carries no cursor at all, unlike the empty text that leaving the time
  // series gives.
  EXPECT_FALSE(crop.cursor);
  crop = vw::toggle_crop_mode(M{true, false});
  EXPECT_FALSE(crop.modes.crop);
  // Ending a selection drops its rectangle. Here the button is not required to wait for that,
  // whereas the time series asks for the rectangle to go first.
  EXPECT_TRUE(crop.drop_rectangle);
  EXPECT_FALSE(crop.drop_before_sync);

  // The time series takes over from a selection: it ends and its rectangle goes.
  auto series = vw::toggle_series_mode(M{true, false});
  EXPECT_FALSE(series.modes.crop);
  EXPECT_TRUE(series.modes.series);
  EXPECT_TRUE(series.drop_rectangle && series.sync_crop_button && series.drop_before_sync);
  EXPECT_EQ(series.cursor, "crosshair");
  EXPECT_EQ(series.series_text, "\xF0\x9F\x93\x88 Exit Time Series");
  EXPECT_EQ(series.crop_state, "disabled");
  // With no selection active there is nothing to end, so neither the rectangle nor the selection
  // button is touched.
  series = vw::toggle_series_mode(M{false, false});
  EXPECT_FALSE(series.drop_rectangle || series.sync_crop_button);
  series = vw::toggle_series_mode(M{false, true});
  EXPECT_FALSE(series.modes.series);
  // An empty cursor name is a value of its own here: it replaces the crosshair set on entering the
  // mode.
  EXPECT_EQ(series.cursor, "");
  EXPECT_EQ(series.series_text, "\xF0\x9F\x93\x88 Time Series");
  EXPECT_EQ(series.crop_state, "normal");

  EXPECT_EQ(vw::crop_button_text(true), "\xE2\x9C\x82 Stop Selecting");
  EXPECT_EQ(vw::crop_button_text(false), "\xE2\x9C\x82 Select Region");
  // If both modes are on, the selection gets the press.
  EXPECT_EQ(vw::press_action(M{true, true}), vw::Press::StartSelection);
  EXPECT_EQ(vw::press_action(M{false, true}), vw::Press::SeriesClick);
  EXPECT_EQ(vw::press_action(M{false, false}), vw::Press::None);
}

// The pixel is given as row, column but the grid as width, height. On a grid 20 wide and 10 high,
// row 9 and column 19 are the last inside, and swapping the two numbers of either pair would pass
// some of these checks and fail others.
TEST(ViewerRegion, GridBoundsAndSeriesTitles) {
  EXPECT_TRUE(vw::on_grid(0, 0, 20, 10));
  EXPECT_TRUE(vw::on_grid(9, 19, 20, 10));
  EXPECT_FALSE(vw::on_grid(10, 0, 20, 10));
  EXPECT_FALSE(vw::on_grid(0, 20, 20, 10));
  EXPECT_FALSE(vw::on_grid(-1, 0, 20, 10));
  EXPECT_FALSE(vw::on_grid(0, -1, 20, 10));
  EXPECT_EQ(vw::series_window_title(3, 12), "Raw Observation @ (3, 12)");
  EXPECT_EQ(vw::series_chart_title(3, 12), "Time Series: Pixel (3, 12)");
}

TEST(ViewerRegion, SeriesLimitsOfTheChosenColumns) {
  // 3 observations x 2 bands; band 1 holds a NaN.
  const std::vector<double> series{0.2, 5.0, 0.4, std::nan(""), 0.3, 6.0};
  const std::vector<vw::SeriesBand> first{{0, "B1"}}, second{{1, "B2"}}, both{{0, "B1"}, {1, "B2"}}, beyond{{2, "B3"}};
  // Compares both limits with the tolerance used for single series, as the margins are not exact.
  const auto expect = [](std::pair<double, double> got, std::pair<double, double> want) {
    EXPECT_NEAR(got.first, want.first, 1e-12);
    EXPECT_NEAR(got.second, want.second, 1e-12);
  };
  expect(vw::series_y_limits(series, 2, first), vw::series_y_limits(std::vector<double>{0.2, 0.4, 0.3}));
  expect(vw::series_y_limits(series, 2, second), vw::series_y_limits(std::vector<double>{5.0, 6.0}));
  // Several bands share one axis: the span is 6.0 - 0.2 = 5.8 and the margin 1.74, so the lower
  // limit of -1.54 becomes 0 and the upper one is 7.74.
  expect(vw::series_y_limits(series, 2, both), {0.0, 6.0 + 0.3 * 5.8});
  EXPECT_EQ(vw::series_y_limits(series, 2, {}), (std::pair{0.0, 1.0}));
  EXPECT_EQ(vw::series_y_limits({}, 2, first), (std::pair{0.0, 1.0}));  // no observations
  // Position 2 does not exist in rows of two values; reading it would take values from the next
  // observation.
  EXPECT_THROW(vw::series_y_limits(series, 2, beyond), quorlib::IndexError);
  // Six values cannot be split into rows of four, so the shape is refused before a column is
  // picked.
  EXPECT_THROW(vw::series_y_limits(series, 4, first), quorlib::ValueError);
}

}  // namespace
