// Byte sizes, path keys and hrefs, time lookup, CRS equality, routing and the
// window arithmetic of collections.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "common/errors.hpp"

namespace cl = quorlib::collection;

namespace {

// One size text and the byte count it must parse to.
struct SizeCase {
  const char* text;
  std::int64_t bytes;
};

class ByteSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ByteSize, Parses) { EXPECT_EQ(cl::parse_byte_size(GetParam().text), GetParam().bytes); }

// Units ignore case and surrounding spaces; the i marks powers of 1024, so 4 GiB is 4294967296 but
// 4 GB is 4000000000. The number may have a fraction or exponent (1e3kb is 1000 * 1000), and a
// fractional byte is cut off, not rounded: 1.9 b gives 1.
INSTANTIATE_TEST_SUITE_P(Units, ByteSize,
                         ::testing::Values(SizeCase{"4 GiB", 4294967296}, SizeCase{"4gib", 4294967296},
                                           SizeCase{"4 GIB", 4294967296}, SizeCase{"  4 gib  ", 4294967296},
                                           SizeCase{"4 GB", 4000000000}, SizeCase{"0.5 kib", 512},
                                           SizeCase{"1.9 b", 1}, SizeCase{" 1.5 MiB ", 1572864},
                                           SizeCase{"512", 512}, SizeCase{"1e3kb", 1000000}));

// An empty result means the text is neither a known unit size nor a whole number, and the caller
// decides what to do. It is kept apart from the texts below, which throw.
TEST(ByteSizeErrors, NoUnitAndNoIntegerIsLeftToTheCaller) {
  EXPECT_EQ(cl::parse_byte_size("4 G"), std::nullopt);
  EXPECT_EQ(cl::parse_byte_size("2.5"), std::nullopt);
  EXPECT_EQ(cl::parse_byte_size(""), std::nullopt);
}

TEST(ByteSizeErrors, CountsArePositive) {
  EXPECT_EQ(cl::positive_byte_count(1), 1);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-4}, INT64_MIN}) {
    try {
      cl::positive_byte_count(v);
      // Reached when no exception came; without it a value that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << v;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "memory_limit must be positive");
    }
  }
}

// These texts are recognised as sizes, or end in a known unit, but give no usable count: zero,
// negative, a unit without a readable number, or an integer beyond the 64-bit range (the last is
// about 1e20, the limit about 9.2e18).
TEST(ByteSizeErrors, NonPositiveAndMalformed) {
  for (const char* t : {"0 GiB", "-5", "0", "-1kb"}) EXPECT_THROW(cl::parse_byte_size(t), quorlib::ValueError) << t;
  EXPECT_THROW(cl::parse_byte_size("gib"), quorlib::ValueError);
  EXPECT_THROW(cl::parse_byte_size("x1gib"), quorlib::ValueError);
  EXPECT_THROW(cl::parse_byte_size("99999999999999999999"), quorlib::ValueError);
}

// 2 GiB and 4 GiB yield a quarter. A quarter of 64 GiB would be 16 GiB, but 8 is expected; a
// quarter of 512 MiB would be 128 MiB, but 256 is expected. So both ends of the range are covered.
TEST(Limits, AutomaticAndCacheDefaults) {
  constexpr std::int64_t GiB = cl::kGiB;
  EXPECT_EQ(cl::automatic_memory_limit(64 * GiB), 8 * GiB);
  EXPECT_EQ(cl::automatic_memory_limit(2 * GiB), 536870912);
  EXPECT_EQ(cl::automatic_memory_limit(512 * 1048576LL), 268435456);
  EXPECT_EQ(cl::automatic_memory_limit(4 * GiB), GiB);
  EXPECT_EQ(cl::default_cache_limit(64 * GiB), 4 * GiB);
  EXPECT_EQ(cl::default_cache_limit(2 * GiB), GiB);
  // The amount depends on the machine running the test, so no exact value can be expected.
  EXPECT_GT(cl::available_memory_bytes(), 0);
}

TEST(FormatBytes, Thresholds) {
  EXPECT_EQ(cl::format_bytes(0), "0 B");
  EXPECT_EQ(cl::format_bytes(1023), "1023 B");
  EXPECT_EQ(cl::format_bytes(-7), "-7 B");
  EXPECT_EQ(cl::format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(cl::format_bytes(1048576), "1.0 MiB");
  // The unit follows from the raw count, before rounding: one byte short of a GiB stays in MiB and
  // prints as 1024.0. MiB show one decimal, GiB two.
  EXPECT_EQ(cl::format_bytes(1073741823), "1024.0 MiB");
  EXPECT_EQ(cl::format_bytes(1073741824), "1.00 GiB");
  EXPECT_EQ(cl::format_bytes(1610612736), "1.50 GiB");
  const double pair[2] = {30.0, 1e-5};
  EXPECT_EQ(cl::format_tuple(pair), "(30.0, 1e-05)");
}

// Keys come from the text alone: a relative path is joined to the base, an absolute one ignores
// it, and dot segments and doubled slashes are folded. Climbing above the root stops at the root,
// and case stays significant.
TEST(Paths, KeysAreLexical) {
  EXPECT_EQ(cl::path_key("a/../b.qrva", "/work"), "/work/b.qrva");
  EXPECT_EQ(cl::path_key("/x//y/./z.qrva", "/ignored"), "/x/y/z.qrva");
  EXPECT_EQ(cl::path_key("../../..", "/a"), "/");
  EXPECT_NE(cl::path_key("/d/X.qrva", "/"), cl::path_key("/d/x.qrva", "/"));
}

TEST(Paths, HrefsInsideTheFolderAreRelative) {
  EXPECT_EQ(cl::serialize_href("/d/a.qrva", "/d"), "a.qrva");
  EXPECT_EQ(cl::serialize_href("/d/sub/a.qrva", "/d"), "sub/a.qrva");
  EXPECT_EQ(cl::serialize_href("/e/a.qrva", "/d"), "/e/a.qrva");
  // Containment is by whole path component: /dd begins with the characters of /d but is not inside
  // it, so the href stays absolute.
  EXPECT_EQ(cl::serialize_href("/dd/a.qrva", "/d"), "/dd/a.qrva");
  EXPECT_EQ(cl::serialize_href("/a.qrva", "/d/e"), "/a.qrva");
  EXPECT_TRUE(cl::has_container_suffix("/x/X.QRVA"));
  EXPECT_FALSE(cl::has_container_suffix("/x/notes.txt"));
  EXPECT_FALSE(cl::has_container_suffix("/x/a.qrva.bak"));
}

TEST(Times, ExactAndZuluBeforeTheCalendarDate) {
  const std::vector<std::string> axis = {"2020-01-05T00:00:00Z", "2020-01-05T12:00:00Z", "2020-01-07T00:00:00Z"};
  EXPECT_EQ(cl::match_timestamp("2020-01-05T12:00:00Z", axis), 1u);
  EXPECT_EQ(cl::match_timestamp("2020-01-05T12:00:00+00:00", axis), 1u);
  // No entry has this time, so the calendar date decides: entries 0 and 1 both fall on 5 January
  // and the first is taken. A date with no entry, like 6 January below, gives no match.
  EXPECT_EQ(cl::match_timestamp("2020-01-05T06:00:00", axis), 0u);
  EXPECT_EQ(cl::match_timestamp("2020-01-07", axis), 2u);
  EXPECT_EQ(cl::match_timestamp("2020-01-06", axis), std::nullopt);
  EXPECT_EQ(cl::zulu("2020-01-05T00:00:00+00:00"), "2020-01-05T00:00:00Z");
  // Just the zero offset is rewritten to Z; another offset is left as it stands, with no
  // conversion to UTC.
  EXPECT_EQ(cl::zulu("2020-01-05T00:00:00+02:00"), "2020-01-05T00:00:00+02:00");
}

TEST(Crs, LibraryEqualityWithoutFileAccess) {
  // Identical texts count as equal even when they do not name a CRS; different texts that cannot
  // be read as one are unequal.
  EXPECT_TRUE(cl::same_crs("not a crs", "not a crs"));
  EXPECT_FALSE(cl::same_crs("not a crs", "also not"));
  EXPECT_FALSE(cl::same_crs("EPSG:4326", "EPSG:32633"));
  EXPECT_FALSE(cl::same_crs("/etc/passwd", "EPSG:4326"));
}

TEST(Crs, MissingOnlyMatchesMissing) {
  const std::optional<std::string> none, wgs84 = "EPSG:4326";
  EXPECT_TRUE(cl::same_optional_crs(none, none));
  EXPECT_FALSE(cl::same_optional_crs(none, wgs84));
  EXPECT_FALSE(cl::same_optional_crs(wgs84, none));
  EXPECT_TRUE(cl::same_optional_crs(wgs84, wgs84));
}

TEST(Routing, HalfOpenBoxesFirstMemberWins) {
  // Two members side by side and a third overlapping the first.
  const std::vector<double> boxes = {0, 0, 10, 10, 10, 0, 20, 10, 5, 5, 15, 15};
  // Boxes are xmin, ymin, xmax, ymax, with the minimum inside and the maximum outside. Point (10,
  // 5) is past box 0 but in boxes 1 and 2, so the earlier one, 1, wins; (5, 10) lies on the top
  // edge of box 0 and falls to box 2. A NaN coordinate or a point outside the boxes gives -1.
  const std::vector<double> xy = {0, 0, 10, 5, 20, 5, 9.99, 9.99, 12, 12, NAN, 1, 5, 10, -1, 3};
  std::vector<std::int64_t> out(xy.size() / 2);
  cl::route_points(xy, boxes, out);
  EXPECT_EQ(out, (std::vector<std::int64_t>{0, 1, -1, 0, 2, -1, 2, -1}));
}

// The transform is a, b, c, d, e, f with x = a * col + b * row + c and y = d * col + e * row + f;
// the box is xmin, ymin, xmax, ymax.
struct GridBoxCase {
  const char* name;
  std::array<double, 6> transform;
  double width, height;
  std::array<double, 4> bbox;
};

class GridBox : public ::testing::TestWithParam<GridBoxCase> {};

TEST_P(GridBox, ExtremesOfTheFourCorners) {
  const auto& c = GetParam();
  EXPECT_EQ(cl::grid_bbox(c.transform, c.width, c.height), c.bbox) << c.name;
}

// Negative or rotated axes move the extremes to other corners, so the origin and its opposite are
// not enough. For the rotated case x = col + row and y = row - col over 2 x 2, which reaches x
// from 0 to 4 and y from -2 to 2. A grid of zero size collapses to its origin.
INSTANTIATE_TEST_SUITE_P(
    Transforms, GridBox,
    ::testing::Values(GridBoxCase{"north_up", {30, 0, 500000, 0, -30, 4100000}, 4, 2, {500000, 4099940, 500120, 4100000}},
                      GridBoxCase{"south_up", {2, 0, 10, 0, 5, -20}, 3, 4, {10, -20, 16, 0}},
                      GridBoxCase{"flipped_x", {-1, 0, 0, 0, -1, 0}, 5, 5, {-5, -5, 0, 0}},
                      GridBoxCase{"rotated", {1, 1, 0, -1, 1, 0}, 2, 2, {0, -2, 4, 2}},
                      GridBoxCase{"empty", {1, 0, 7, 0, -1, 9}, 0, 0, {7, 9, 7, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

// The argument is an array shape, not the coordinates: (2) is one point, (N, 2) a list, and N may
// be 0. A one-dimensional shape of another length gets the pair message; the other refused shapes
// get the (N, 2) message.
TEST(Routing, PointArraysAreOnePairOrPairs) {
  using S = std::vector<std::int64_t>;
  EXPECT_TRUE(cl::single_point(S{2}));
  EXPECT_FALSE(cl::single_point(S{5, 2}));
  EXPECT_FALSE(cl::single_point(S{0, 2}));
  const std::pair<S, const char*> refused[] = {
      {S{3}, "a point must be an (x, y) pair"},        {S{0}, "a point must be an (x, y) pair"},
      {S{}, "points must have shape (N, 2)"},          {S{2, 3}, "points must have shape (N, 2)"},
      {S{1, 2, 1}, "points must have shape (N, 2)"},
  };
  for (const auto& [shape, message] : refused) {
    try {
      cl::single_point(shape);
      ADD_FAILURE() << testing::PrintToString(shape);
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(Routing, GatheredPointsKeepTheRowOrder) {
  const std::vector<double> xy = {0, 1, 2, 3, 4, 5};
  // Rows may repeat and come in any order; the output follows this list, so row 2, which holds (4,
  // 5), appears first and last.
  const std::vector<std::int64_t> rows = {2, 0, 2};
  std::vector<double> out(6);
  cl::gather_points(xy, rows, out);
  EXPECT_EQ(out, (std::vector<double>{4, 5, 0, 1, 4, 5}));
  // Indices do not wrap from the end, so -1 is refused, as is 3, one past the last of three
  // points.
  for (std::int64_t bad : {-1, 3}) {
    const std::vector<std::int64_t> r = {bad};
    std::vector<double> o(2);
    EXPECT_THROW(cl::gather_points(xy, r, o), quorlib::IndexError) << bad;
  }
  // Three rows need six doubles; an output of another size is refused.
  std::vector<double> short_out(4);
  EXPECT_THROW(cl::gather_points(xy, rows, short_out), quorlib::ValueError);
}

TEST(Paths, CandidatesOnceAtTheirLastPlaceThenSorted) {
  // Keys name the file; sort keys order it (case-folded). A key found again
  // moves to its later place, which decides among equal sort keys.
  const std::vector<std::string> keys = {"/b", "/a", "/B2", "/b", "/c"};
  const std::vector<std::string> sort = {"/b", "/a", "/b", "/b", "/c"};
  // Key /b at 0 is found again at 3, so entry 0 drops out. Entries 2 and 3 share the sort key /b
  // and keep their order. Keeping the first place instead would have given 1, 0, 2, 4.
  EXPECT_EQ(cl::candidate_order(keys, sort), (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(cl::candidate_order({}, {}).empty());
}

TEST(Grids, ResolutionAndShape) {
  const std::array<double, 4> box = {0, 0, 10, 10};
  auto g = cl::grid_for_resolution(box, 1, 1);
  EXPECT_EQ(g.height, 10);
  EXPECT_EQ(g.width, 10);
  // A partial cell counts as a whole one: 10 / 3 = 3.33 gives 4 cells, so the grid can reach past
  // the box.
  g = cl::grid_for_resolution(box, 3, 3);
  EXPECT_EQ(g.height, 4);
  EXPECT_EQ(g.width, 4);
  g = cl::grid_for_resolution({0, 0, 0.5, 0.5}, 1, 1);
  EXPECT_EQ(g.width, 1);
  // The shape is given as height, then width: 80 / 8 = 10 across and 20 / 4 = 5 down.
  g = cl::grid_for_shape({0, 0, 80, 20}, 4, 8);
  EXPECT_DOUBLE_EQ(g.xres, 10);
  EXPECT_DOUBLE_EQ(g.yres, 5);
  EXPECT_THROW(cl::grid_for_shape(box, 0, 5), quorlib::ValueError);
  EXPECT_THROW(cl::grid_for_resolution(box, 0, 1), quorlib::ValueError);
  EXPECT_THROW(cl::grid_for_resolution(box, -20, -20), quorlib::ValueError);
}

TEST(Windows, OrderSizesCentresAndBounds) {
  // The grid lists height before width. Windows run along a row first, and those at the edges are
  // cut to what is left: 700 - 512 = 188 wide and 1000 - 512 = 488 high.
  const cl::OutputGrid g{1000, 700, 1.0, 1.0};
  const auto w = cl::grid_windows(g, 512, 512);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ((std::vector<std::int64_t>{w[0].col_off, w[0].row_off, w[0].width, w[0].height}),
            (std::vector<std::int64_t>{0, 0, 512, 512}));
  EXPECT_EQ((std::vector<std::int64_t>{w[1].col_off, w[1].row_off, w[1].width, w[1].height}),
            (std::vector<std::int64_t>{512, 0, 188, 512}));
  EXPECT_EQ((std::vector<std::int64_t>{w[2].col_off, w[2].row_off, w[2].width, w[2].height}),
            (std::vector<std::int64_t>{0, 512, 512, 488}));
  const std::array<double, 4> box = {100, 0, 109, 9};
  const cl::OutputGrid g3 = cl::grid_for_resolution(box, 2, 2);  // 5 x 5, reaching past east and below south
  // The last cell spans x 108 to 110 and y 1 down to -1, counted from the north-west corner (100,
  // 9). Its centre is therefore (109, 0), while the box ends at x = 109 and y = 0.
  const cl::Window last{4, 4, 1, 1};
  std::vector<double> c(2);
  cl::window_centres(box, g3, last, c);
  EXPECT_DOUBLE_EQ(c[0], 109.0);
  EXPECT_DOUBLE_EQ(c[1], 0.0);
  const auto b = cl::window_bounds(box, g3, last);
  EXPECT_DOUBLE_EQ(b[2], 109.0);  // limited to the box
  EXPECT_DOUBLE_EQ(b[1], -1.0);   // its own south edge
}

TEST(Windows, TransposeAndPaste) {
  // 2 x 3 window, 2 times, 2 bands: value = p*100 + t*10 + b.
  const std::int64_t h = 2, w = 3, t = 2, b = 2;
  // Points are laid out as point, time, band and the window as time, row, column, band. Both hold
  // 2 * 3 * 2 * 2 = 24 values.
  std::vector<float> pts(h * w * t * b), win(pts.size());
  for (std::int64_t p = 0; p < h * w; ++p)
    for (std::int64_t k = 0; k < t; ++k)
      for (std::int64_t j = 0; j < b; ++j) pts[(p * t + k) * b + j] = static_cast<float>(p * 100 + k * 10 + j);
  cl::points_to_window(pts, h, w, t, b, win);
  EXPECT_EQ(win[((1 * h + 1) * w + 2) * b + 1], 511.0f);  // t=1, row 1, col 2, band 1 = point 5
  std::vector<float> out(3 * 4 * 5 * b, -1.0f);
  cl::paste_window(win, t, {1, 2, w, h}, b, 1, 3, 4, 5, out);
  // The paste starts at time 1, row 2, column 1 of a 3 x 4 x 5 output, so window time 1, row 1,
  // column 2 lands at time 2, row 3, column 3. Cells outside the window keep their -1.
  EXPECT_EQ(out[(((1 + 1) * 4 + 2 + 1) * 5 + 1 + 2) * b + 1], 511.0f);
  EXPECT_EQ(out[0], -1.0f);
  // Column 3 plus a width of 3 ends at 6, beyond the output width of 5, so the window is refused.
  EXPECT_THROW(cl::paste_window(win, t, {3, 2, w, h}, b, 1, 3, 4, 5, out), quorlib::ValueError);
  std::vector<float> rows(3 * 2, NAN);
  const std::vector<float> blk = {1, 2, 3, 4};
  // Block row 0 (1, 2) goes to output row 2 and block row 1 (3, 4) to output row 0. Row 1 is not
  // named and stays NaN.
  const std::vector<std::int64_t> idx = {2, 0};
  cl::scatter_rows(blk, idx, 2, 3, rows);
  EXPECT_EQ(rows[4], 1.0f);
  EXPECT_EQ(rows[1], 4.0f);
  EXPECT_TRUE(std::isnan(rows[2]));
}

}  // namespace

namespace {

struct FileCase {
  std::string members;  // the "members" value
  // True where a missing field must raise KeyError, false where a present but unusable value must
  // raise ValueError.
  bool key_error;
  std::string message;  // after "'coll.json': "
};

// extra is pasted in front of the members field, so a non-empty one must end with a comma to keep
// the text valid JSON.
std::string collection_json(const std::string& members, const std::string& extra = "") {
  return R"({"format": "qrva_collection", "version": "1.0", )" + extra + R"("members": )" + members + "}";
}

TEST(CollectionFile, FieldErrorsNameTheFileTheMemberAndTheField) {
  // A faultless member body, used where the fault must lie elsewhere: in the second member, or in
  // a field appended after it.
  const std::string ok = R"("id": "a", "href": "a.qrva", "bbox": [0, 0, 1, 1], "shape": [1, 2, 2, 1])";
  const std::vector<FileCase> table = {
      {"{}", false, "'members' must be a list, not dict"},
      {"[3]", false, "members[0] is not an object"},
      {R"([{"href": "a.qrva", "bbox": [], "shape": []}])", true, "members[0] has no 'id'"},
      {R"([{)" + ok + R"(}, {"id": 7, "bbox": [], "shape": []}])", true, "members[1] (id '7') has no 'href'"},
      {R"([{"id": "a", "href": "a.qrva", "shape": []}])", true, "members[0] (id 'a') has no 'bbox'"},
      {R"([{"id": "a", "href": "a\u0000/etc/passwd", "bbox": [], "shape": []}])", false,
       "members[0] (id 'a'): 'href' holds a NUL character"},
      {R"([{"id": "a", "href": "", "bbox": [], "shape": []}])", false, "members[0] (id 'a'): 'href' is empty"},
      {R"([{"id": "a", "href": 5, "bbox": [], "shape": []}])", false,
       "members[0] (id 'a'): 'href' must be a text, not int"},
      {R"([{"id": "a", "href": "a.qrva", "bbox": [0, "x"], "shape": []}])", false,
       "members[0] (id 'a'): 'bbox' must hold numbers, not \"x\""},
      {R"([{"id": "a", "href": "a.qrva", "bbox": 4, "shape": []}])", false,
       "members[0] (id 'a'): 'bbox' must be a list, not int"},
      {R"([{"id": "a", "href": "a.qrva", "bbox": [], "shape": [1.5]}])", false,
       "members[0] (id 'a'): 'shape' must hold integers, not 1.5"},
      {R"([{)" + ok + R"(, "size_bytes": "big"}])", false,
       "members[0] (id 'a'): 'size_bytes' must hold integers, not \"big\""},
  };
  // The whole message is compared, and the handler that runs shows which error type came; an
  // exception of another type would fail the test. Types are named as in Python, such as dict and
  // int.
  for (const FileCase& c : table) {
    SCOPED_TRACE(c.members);
    const std::string text = collection_json(c.members);
    try {
      (void)cl::parse_collection_text(text, "coll.json", "/data");
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::KeyError& e) {
      EXPECT_TRUE(c.key_error);
      EXPECT_EQ(std::string(e.what()), "'coll.json': " + c.message);
    } catch (const quorlib::ValueError& e) {
      EXPECT_FALSE(c.key_error);
      EXPECT_EQ(std::string(e.what()), "'coll.json': " + c.message);
    }
  }
}

TEST(CollectionFile, DocumentFaultsNameTheFile) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"[1]", "'coll.json': a collection file holds one JSON object, not list"},
      {"{\"format\": \"qrva_collection\", \"version\": \"1.0\", \"crs\": \"\xff\"}", "'coll.json': not a JSON text: "},
      {"{", "'coll.json': not a JSON text: "},
      {collection_json("[]", R"("resolution": [1], )"), "'coll.json': 'resolution' must hold two numbers"},
      {collection_json("[]", R"("timestamps": "2024", )"), "'coll.json': 'timestamps' must be a list, not str"},
      {collection_json("[]", R"("crs": "+init=epsg:4326", )"),
       "'coll.json': CRS text '+init=epsg:4326' refused: its 'init=' parameter names a file or grid"},
  };
  for (const auto& [text, message] : table) {
    SCOPED_TRACE(text);
    try {
      (void)cl::parse_collection_text(text, "coll.json", "/data");
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      // Searching backwards from position 0 can match just at the start, so this is a prefix test.
      // The JSON faults need it because the parser's own detail follows the text given in the
      // table.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(CollectionFile, FieldsAsStored) {
  // The extra fields repeat version as a number after the text one from collection_json, and the
  // document is still accepted. Whole numbers are taken as text for an id or a timestamp: 3
  // becomes "3" and 2 becomes "2".
  const auto doc = cl::parse_collection_text(
      collection_json(R"([{"id": 3, "href": "sub/a.qrva", "bbox": [0, 1, 2.5, 3], "shape": [1, 2, 2, 1]},
                          {"id": "b", "href": "/abs/b.qrva", "bbox": [], "shape": [], "size_bytes": 9}])",
                      R"("version": 1.5, "crs": "EPSG:4326", "resolution": [30, 30.0], "timestamps": ["t", 2], )"),
      "coll.json", "/data");
  EXPECT_EQ(doc.crs.as_string(), "EPSG:4326");
  ASSERT_TRUE(doc.resolution);
  EXPECT_EQ((*doc.resolution)[0], 30.0);
  EXPECT_EQ(doc.timestamps, (std::vector<std::string>{"t", "2"}));
  ASSERT_EQ(doc.members.size(), 2u);
  EXPECT_EQ(doc.members[0].id, "3");
  // A relative href is joined to the folder passed in, /data; the absolute one of the second
  // member is kept unchanged.
  EXPECT_EQ(doc.members[0].href, "/data/sub/a.qrva");
  EXPECT_EQ(doc.members[0].bbox, (std::vector<double>{0, 1, 2.5, 3}));
  EXPECT_EQ(doc.members[1].href, "/abs/b.qrva");
  EXPECT_EQ(doc.members[1].size_bytes, 9);
  // The field is absent from the member, and absence reads as 0, not as an error.
  EXPECT_EQ(doc.members[1].modified_ns, 0);
}

}  // namespace
