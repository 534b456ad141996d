// Rendering arithmetic of the multi-chunk reader: selection in extended
// spans, decoder coordinates with block packing, physical values, masks,
// residuals, compositing, composite masks with bound checks, and time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "mosaic/mosaic.hpp"

namespace mo = quorlib::mosaic;

namespace {

// Marks a point without an answer in the blend inputs; as NaN never equals itself, the results are
// checked with std::isnan instead of EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Checks the two steps that map a request onto a chunk: widening a core by the overlap within the
// axis length, then picking the requested positions that fall in a span and shifting them to that
// chunk's own origin.
TEST(MosaicSelect, ExtendedSpansClipAndSelectionKeepsRequestOrder) {
  // With overlap 2 on an axis of 32, [0, 16) widens to [-2, 18) and is clipped to [0, 18).
  EXPECT_EQ(mo::extended_span({0, 16}, 2, 32), (mo::Span{0, 18}));
  EXPECT_EQ(mo::extended_span({16, 32}, 2, 32), (mo::Span{14, 32}));
  const std::vector<std::int64_t> request{20, 3, 14, 14, 40};
  const mo::Selection s = mo::select(request, {14, 32}, 14);
  // These are indices into the request, not coordinates: 3 and 40 fall outside [14, 32), and the
  // repeated 14 is kept twice so that each output slot gets its own answer.
  EXPECT_EQ(s.at, (std::vector<std::size_t>{0, 2, 3}));
  // Local index is position minus origin: 20 - 14 = 6 and 14 - 14 = 0.
  EXPECT_EQ(s.local, (std::vector<std::int64_t>{6, 0, 0}));
  // The core box selects, the extended span's start is the origin.
  const mo::Selection core = mo::select(request, {16, 32}, 14);
  // Both 14s lie in the overlap and drop out, while 20 is still counted from 14 and not from 16,
  // so it stays at local index 6.
  EXPECT_EQ(core.local, (std::vector<std::int64_t>{6}));
}

// One pixel on a height x width grid cut into bh x bw blocks, with the coordinates expected for
// it.
struct CoordCase {
  std::int64_t height, width, bh, bw, row, col;
  // The order is swapped against row, col: x follows the column and y the row.
  float x, y;
};

class MosaicCoords : public ::testing::TestWithParam<CoordCase> {};

TEST_P(MosaicCoords, BlockCentresNormalisedByTheBlockGrid) {
  const CoordCase c = GetParam();
  const auto g = mo::BlockGrid::checked(c.height, c.width, c.bh, c.bw, "chunk");
  std::vector<float> out(3);
  const std::vector<std::int64_t> rows{c.row}, cols{c.col};
  // The time 0.25 is passed through unchanged as the third value of the point, after x and y.
  mo::pixel_grid_coords(rows, cols, g, 0.25f, out);
  EXPECT_FLOAT_EQ(out[0], c.x);
  EXPECT_FLOAT_EQ(out[1], c.y);
  EXPECT_FLOAT_EQ(out[2], 0.25f);
}

INSTANTIATE_TEST_SUITE_P(Cases, MosaicCoords,
                         ::testing::Values(CoordCase{4, 4, 1, 1, 3, 0, 0.125f, 0.875f},
                                           CoordCase{5, 5, 2, 2, 4, 1, 0.5f / 3.0f, 2.5f / 3.0f},
                                           CoordCase{4, 4, 1, 1, 0, 9, 1.0f, 0.125f}));

// Follows one pixel from the packed decoder output to physical values, first with a range per band
// and then with a shared range and the log option.
TEST(MosaicValues, BlockSlotsRangesAndLog) {
  // Two bands, 2 x 2 blocks: output row = [slot][band]; pixel (1, 0) is slot 2.
  const auto g = mo::BlockGrid::checked(4, 4, 2, 2, "chunk");
  // Eight values make one decoder row: 4 block slots x 2 bands. Slot 2 starts at 2 * 2 = 4, so the
  // pixel reads 0.4 and 0.5.
  std::vector<float> raw(8);
  for (int i = 0; i < 8; ++i) raw[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i);
  const std::vector<std::int64_t> rows{1}, cols{0};
  // The leading flag tells which list holds the range: the list of pairs when true, the plain list
  // of numbers when false.
  mo::DataRange pairs{true, {{0, 10}, {100, 200}}, {}};
  std::vector<float> out(2);
  mo::unpack_values(raw, 8, rows, cols, g, 2, mo::value_map(pairs, 2, false, "chunk"), out, "chunk");
  // Each band is scaled as value * (high - low) + low: 0.4 in [0, 10] gives 4, and 0.5 in [100,
  // 200] gives 150.
  EXPECT_FLOAT_EQ(out[0], 0.4f * 10.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f * 100.0f + 100.0f);
  // One pair for every band, then expm1.
  mo::DataRange flat{false, {}, {0, 2}};
  const auto g1 = mo::BlockGrid::checked(1, 1, 1, 1, "chunk");
  std::vector<float> half{0.5f, 0.5f}, phys(2);
  const std::vector<std::int64_t> zero{0};
  // Scaling comes before expm1: 0.5 in [0, 2] becomes 1, and expm1(1) = 1.71828. In the opposite
  // order the result would be about 1.297.
  mo::unpack_values(half, 2, zero, zero, g1, 2, mo::value_map(flat, 2, true, "chunk"), phys, "chunk");
  EXPECT_NEAR(phys[0], 1.718281828f, 1e-6);
  EXPECT_NEAR(phys[1], 1.718281828f, 1e-6);
  // A model whose width is not block pixels x bands is refused.
  EXPECT_THROW(mo::unpack_values(half, 2, zero, zero, g, 2, {}, phys, "chunk"), quorlib::ValueError);
}

// A range in one of its accepted or refused forms, with the number of lower bounds that its value
// map must hold.
struct RangeCase {
  mo::DataRange range;
  std::int64_t bands;
  bool ok;
  // Zero stands for a map that leaves values unchanged; in the refused cases this field is not
  // read.
  std::size_t lows;
};

class MosaicRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MosaicRanges, FormsAreRecognisedByShape) {
  const RangeCase c = GetParam();
  if (!c.ok) {
    // A refused form must throw while the map is built, before there are values to scale.
    EXPECT_THROW(mo::value_map(c.range, c.bands, false, "chunk [0, 0, 0]"), quorlib::ValueError);
    return;
  }
  // Only the number of lower bounds is compared here; how the bounds are applied is checked in
  // BlockSlotsRangesAndLog.
  EXPECT_EQ(mo::value_map(c.range, c.bands, false, "chunk").lo.size(), c.lows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MosaicRanges,
    ::testing::Values(RangeCase{{true, {{0, 1}, {2, 3}}, {}}, 2, true, 2},  // per band
                      RangeCase{{true, {{0, 1}}, {}}, 3, true, 3},          // one pair broadcast
                      RangeCase{{false, {}, {0, 1000}}, 3, true, 3},        // two numbers broadcast
                      RangeCase{{false, {}, {}}, 3, true, 0},               // absent: unchanged
                      RangeCase{{false, {}, {0, 1, 2}}, 3, false, 0},       // three numbers
                      RangeCase{{true, {{0, 1}, {2, 3}}, {}}, 3, false, 0}));

// Covers the two steps that change decoded values in place: blanking flagged points, and adding a
// residual frame sampled at the requested rows and columns.
TEST(MosaicMaskResidual, MaskBlanksEveryBandAndResidualsBroadcast) {
  std::vector<float> v{1, 2, 3, 4, 5, 6, 7, 8};  // 2 x 2 points, 2 bands
  // One flag for each point, in row-major order. Flag 1 covers both bands of point 1, which are
  // values 2 and 3 of the buffer.
  const std::vector<std::uint8_t> flags{0, 1, 0, 0};
  mo::apply_mask(flags, 2, v);
  EXPECT_TRUE(std::isnan(v[2]) && std::isnan(v[3]));
  EXPECT_EQ(v[0], 1.0f);
  // A (3, 3) frame with one band added at rows {0, 2} x cols {1, 2}.
  std::vector<float> frame(9);
  // Each cell holds its own flat index, row * 3 + col, so the expected sums show which cell was
  // read.
  for (int i = 0; i < 9; ++i) frame[static_cast<std::size_t>(i)] = static_cast<float>(i);
  std::vector<float> w(8, 0.0f);
  const std::vector<std::int64_t> rows{0, 2}, cols{1, 2};
  mo::add_residual({frame, 3, 3, 1}, rows, cols, 2, w, "chunk");
  // Row 0 gives cells 1 and 2, row 2 gives cells 7 and 8; each appears twice because the single
  // residual band is added to both output bands.
  EXPECT_EQ(w, (std::vector<float>{1, 1, 2, 2, 7, 7, 8, 8}));
  const std::vector<std::int64_t> outside{3};
  // Row 3 is one past the last row of a frame of height 3.
  EXPECT_THROW(mo::add_residual({frame, 3, 3, 1}, outside, cols, 2, w, "chunk"), quorlib::ValueError);
  // The same nine values declared as 3 x 1 with 3 bands fit neither the requested columns nor the
  // two output bands.
  EXPECT_THROW(mo::add_residual({frame, 3, 1, 3}, rows, cols, 2, w, "chunk"), quorlib::ValueError);
}

// Compares the two ways of joining chunks: pasting, where the later chunk wins, and weighted
// blending, where each value is divided by the weight that actually reached it.
TEST(MosaicCompositor, PasteOverwritesAndBlendIgnoresNonFinite) {
  std::vector<float> out(3);  // 1 x 3 points, 1 band
  // Each selection pairs output positions with local indices. The two column selections share
  // output column 1, so that is where the chunks meet.
  mo::Selection r{{0}, {0}}, c01{{0, 1}, {0, 1}}, c12{{1, 2}, {0, 1}};
  {
    // The last argument chooses between pasting (false) and blending (true). The inner scope ends
    // this compositor before another one is built on the same buffer.
    mo::Compositor paste(out, 1, 3, 1, false);
    paste.paste(r, c01, std::vector<float>{1, 2});
    paste.paste(r, c12, std::vector<float>{5, 6});
    paste.finish();
  }
  EXPECT_EQ(out[0], 1.0f);
  // Column 1 first receives 2 and then 5, and the later paste stays.
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_EQ(out[2], 6.0f);
  mo::Compositor blend(out, 1, 3, 1, true);
  // Row weights come first, then column weights, then values; a point's weight is the product of
  // the two. The NaN at column 0 must add neither value nor weight.
  blend.accumulate(r, c01, std::vector<float>{1.0f}, std::vector<float>{1.0f, 0.25f}, std::vector<float>{kNaN, 2});
  blend.accumulate(r, c12, std::vector<float>{1.0f}, std::vector<float>{0.75f, 1.0f}, std::vector<float>{6, 9});
  blend.finish();
  // The paste above left 1.0 here, so this also shows that finish replaces old contents where no
  // weight was gathered.
  EXPECT_TRUE(std::isnan(out[0]));  // its only answer was masked
  // 0.25 * 2 + 0.75 * 6 = 5, over a total weight of 1.
  EXPECT_FLOAT_EQ(out[1], (0.25f * 2 + 0.75f * 6) / 1.0f);
  EXPECT_FLOAT_EQ(out[2], 9.0f);
  // Bands blend on their own: a chunk without data for one band still counts in the other.
  std::vector<float> two(4);  // 1 x 2 points, 2 bands
  mo::Compositor bands(two, 1, 2, 2, true);
  const mo::Selection c1{{1}, {0}};
  // Values run band by band within each point: point 0 holds 1 and NaN, point 1 holds 3 and NaN.
  bands.accumulate(r, c01, std::vector<float>{1.0f}, std::vector<float>{1.0f, 0.5f},
                   std::vector<float>{1, kNaN, 3, kNaN});
  bands.accumulate(r, c1, std::vector<float>{1.0f}, std::vector<float>{0.5f}, std::vector<float>{5, 7});
  bands.finish();
  EXPECT_EQ(two[0], 1.0f);
  EXPECT_TRUE(std::isnan(two[1]));  // no chunk answered band 1 there
  EXPECT_FLOAT_EQ(two[2], (0.5f * 3 + 0.5f * 5) / 1.0f);
  // Only the second chunk answered this band, with weight 0.5. Dividing 3.5 by 0.5 gives back 7; a
  // weight total shared between bands would halve it.
  EXPECT_EQ(two[3], 7.0f);
}

// Checks how chunk answers are written into full-image buffers: the box is given in image
// positions, the answer in its own grid, and sizes that do not fit are refused.
TEST(MosaicComposite, AnswersInTheExtendedGridAreCheckedBeforeWriting) {
  // A 4 x 4 image; the chunk's core is rows [2, 4) x cols [0, 2), its grid starts at (1, 0), 3 x 3.
  std::vector<std::uint8_t> out(16, 1);
  std::vector<std::uint8_t> answer(9, 0);
  answer[1 * 3 + 1] = 1;  // grid (1, 1) = image (2, 1)
  // The 1, 0 after the box is the image position of the answer's first cell; subtracting it turns
  // image (2, 1) into grid (1, 1).
  mo::place_mask(out, 4, 4, {{2, 4}, {0, 2}}, 1, 0, answer, 3, 3, "chunk [0, 1, 0]");
  EXPECT_EQ(out[2 * 4 + 1], 1);
  // The buffer was filled with 1, so a 0 here proves that valid answers are written too, not just
  // the flagged ones.
  EXPECT_EQ(out[2 * 4 + 0], 0);
  EXPECT_EQ(out[0], 1);  // outside the box: untouched
  // A core answer too small for the box, and a box outside the image.
  try {
    // Image rows 2 and 3 are grid rows 1 and 2, but a 2 x 2 answer ends at grid row 1.
    mo::place_mask(out, 4, 4, {{2, 4}, {0, 2}}, 1, 0, std::vector<std::uint8_t>(4), 2, 2, "chunk [0, 1, 0]");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    // The error must carry the chunk's label, so that the caller can tell which chunk gave the bad
    // answer.
    EXPECT_NE(std::string(e.what()).find("chunk [0, 1, 0]"), std::string::npos);
  }
  // The box ends at row 5 of an image with 4 rows.
  EXPECT_THROW(mo::fill_mask(out, 4, 4, {{2, 5}, {0, 2}}, 0, "chunk"), quorlib::ValueError);
  std::vector<float> res(16 * 2, 0.0f);
  std::vector<float> frame(9, 3.0f);
  mo::place_residual(res, 4, 4, 2, {{2, 4}, {0, 2}}, 1, 0, {frame, 3, 3, 1}, "chunk");
  // The index is (row * width + col) * bands + band, here band 1 of pixel (2, 1): the one-band
  // frame is copied to both bands.
  EXPECT_EQ(res[(2 * 4 + 1) * 2 + 1], 3.0f);
  EXPECT_EQ(res[(0 * 4 + 1) * 2 + 1], 0.0f);
  // Series: frames [3, 6) of a chunk whose frames start at 2 take flags 1..3.
  std::vector<std::uint8_t> series(8, 1);
  mo::place_series(series, {3, 6}, 1, std::vector<std::uint8_t>{1, 0, 0, 1}, "chunk");
  // Flags 1, 2 and 3 of the answer (0, 0, 1) land on frames 3, 4 and 5; the other frames keep
  // their 1.
  EXPECT_EQ(series, (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 1, 1, 1}));
  // The span ends at 9 in a series of 8 and the answer is empty, so neither side fits.
  EXPECT_THROW(mo::place_series(series, {6, 9}, 0, {}, "chunk"), quorlib::ValueError);
  // Decimated sampling refuses local indices beyond the answer.
  std::vector<std::uint8_t> dec(2, 0);
  mo::Selection r{{0}, {3}}, c{{0, 1}, {0, 1}};
  // Local row 3 is past the three rows of the answer; the two columns are in range.
  EXPECT_THROW(mo::sample_mask(dec, 1, 2, r, c, answer, 3, 3, "chunk"), quorlib::ValueError);
}

// A date text, whether it can be read, and whether the result carries a UTC offset; the last field
// matters only for readable texts.
struct TimeCase {
  const char* text;
  bool ok;
  bool aware;
};

class MosaicInstants : public ::testing::TestWithParam<TimeCase> {};

TEST_P(MosaicInstants, IsoFormsWithAndWithoutOffset) {
  const TimeCase c = GetParam();
  if (!c.ok) {
    EXPECT_THROW(mo::parse_instant(c.text), quorlib::ValueError);
    return;
  }
  EXPECT_EQ(mo::parse_instant(c.text).aware(), c.aware);
}

// Date and time may be joined by T or a space, and a bare date may also carry Z. Month 13 has a
// valid shape but is still refused.
INSTANTIATE_TEST_SUITE_P(Cases, MosaicInstants,
                         ::testing::Values(TimeCase{"2024-03-05T10:30:00Z", true, true},
                                           TimeCase{"2024-03-05 10:30:00", true, false},
                                           TimeCase{"2024-03-05", true, false},
                                           TimeCase{"2024-03-05T10:30:00+02:00", true, true},
                                           TimeCase{"2024-03-05 10:30:00+00:00", true, true},
                                           TimeCase{"not a date", false, false},
                                           TimeCase{"2024-13-05", false, false}, TimeCase{"2023-01-01Z", true, true}));

// Follows time through its scales: timestamps to fractions of the dataset's range, then frames and
// dataset fractions to a chunk's own time.
TEST(MosaicTime, DatasetNormsAndChunkTimes) {
  std::vector<std::string> warnings;
  const std::vector<std::string> stamps{"2024-01-01T10:30:00Z", "2024-07-01T10:30:00Z", "2025-01-01T10:30:00Z"};
  const auto t = mo::dataset_time_norms(stamps, stamps.front(), stamps.back(), warnings);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 0.0);
  EXPECT_EQ(t[2], 1.0);
  // From 1 January to 1 July 2024 is 182 days, as February has 29, and the whole range is 366.
  EXPECT_NEAR(t[1], 182.0 / 366.0, 1e-12);
  EXPECT_TRUE(warnings.empty());
  const std::vector<std::string> naive{"2024-01-01T10:30:00"};
  // A text without offset cannot be placed between bounds that have one, and here the error
  // reaches the caller; composite_time_norms turns the same mismatch into a warning.
  EXPECT_THROW(mo::dataset_time_norms(naive, stamps.front(), stamps.back(), warnings), quorlib::TypeError);
  (void)mo::dataset_time_norms(stamps, stamps[1], stamps[1], warnings);
  // Start and end coincide in the call above, which warns instead of throwing. The list is only
  // appended to, so this count covers the earlier calls as well.
  EXPECT_EQ(warnings.size(), 2u);

  const std::vector<double> norms{0.0, 0.25, 0.5, 0.75, 1.0};
  EXPECT_EQ(mo::chunk_time_of_frame(2, norms, 5), 0.5);
  // Without stored times the frame number is spread evenly: 2 / (5 - 1) = 0.5.
  EXPECT_EQ(mo::chunk_time_of_frame(2, {}, 5), 0.5);
  // Frames past the end are extrapolated, not clamped: 10 / 4 = 2.5.
  EXPECT_EQ(mo::chunk_time_of_frame(10, {}, 5), 2.5);
  // A negative frame must not be used as an index into the stored times; it takes the even spacing
  // instead, -1 / 4.
  EXPECT_EQ(mo::chunk_time_of_frame(-1, norms, 5), -0.25);
  // With a single frame the divisor would be 0, so the time is fixed at 0.
  EXPECT_EQ(mo::chunk_time_of_frame(0, {}, 1), 0.0);

  // A chunk's own frames: its core [t0, t1) widened by t_overlap, clipped to the cube, never inside the core.
  struct FramesCase {
    mo::Span core;
    std::int64_t t_overlap, frames, first, count;
  };
  // [6, 12) widened by 1 is [5, 13), clipped at 12 frames to first 5 and count 7. [10, 15) lies
  // past a cube of 4 frames, and clipping would leave nothing, so the core itself is kept: first
  // 10, count 5.
  for (const auto& c : {FramesCase{{6, 12}, 1, 12, 5, 7}, FramesCase{{0, 6}, 1, 12, 0, 7},
                        FramesCase{{4, 8}, 2, 12, 2, 8}, FramesCase{{10, 15}, 0, 4, 10, 5},
                        FramesCase{{0, 12}, 3, 12, 0, 12}}) {
    const auto f = mo::chunk_frames(c.core, c.t_overlap, c.frames);
    EXPECT_EQ(f.first, c.first) << c.core.lo;
    EXPECT_EQ(f.count, c.count) << c.core.lo;
  }

  // The global range spans 10 days and the chunk its last 5, so one chunk unit is half a global
  // unit.
  const auto g0 = mo::parse_instant("2024-01-01T00:00:00Z"), g1 = mo::parse_instant("2024-01-11T00:00:00Z");
  const auto c0 = mo::parse_instant("2024-01-06T00:00:00Z"), c1 = mo::parse_instant("2024-01-11T00:00:00Z");
  // 0.6 of 10 days is 7 January, one day into the chunk: 1 / 5 = 0.2. 0.3 is 4 January, two days
  // before it: -0.4. Times before the chunk stay negative.
  for (const auto& [tn, want] : std::vector<std::pair<double, double>>{{0.6, 0.2}, {0.3, -0.4}, {1.0, 1.0}, {0.0, -1.0}})
    EXPECT_NEAR(mo::chunk_time_of_norm(tn, g0, g1, c0, c1), want, 1e-12) << tn;
  // Naive texts count as UTC; an empty chunk range gives 0.
  const auto naive0 = mo::parse_instant("2024-01-06T00:00:00");
  EXPECT_NEAR(mo::chunk_time_of_norm(0.6, g0, g1, naive0, c1), 0.2, 1e-12);
  EXPECT_EQ(mo::chunk_time_of_norm(0.6, g0, g1, c0, c0), 0.0);
}

// The composite reader's date range falls back on the first and last frame.
TEST(MosaicTime, CompositeDateRange) {
  const std::vector<std::string> stamps{"2024-01-01T00:00:00Z", "2024-01-06T00:00:00Z", "2024-01-11T00:00:00Z"};
  using Opt = std::optional<std::string>;
  struct Case {
    std::vector<std::string> stamps;
    // The wanted bounds are optional too, since a bound that is neither given nor found in the
    // stamps stays absent.
    Opt start, end, want_start, want_end;
    std::vector<double> t_norms;
  };
  // An empty start counts as not given and falls back to the first stamp. With the end at 21
  // January the range is 20 days, so the stamps at days 0, 5 and 10 give 0, 0.25 and 0.5. Without
  // stamps a given bound is returned as it came and there are no times.
  for (const Case& c : std::vector<Case>{
           {stamps, std::nullopt, std::nullopt, stamps[0], stamps[2], {0.0, 0.5, 1.0}},
           {stamps, std::string(), std::string("2024-01-21T00:00:00Z"), stamps[0], "2024-01-21T00:00:00Z",
            {0.0, 0.25, 0.5}},
           {stamps, "2023-12-22T00:00:00Z", std::nullopt, "2023-12-22T00:00:00Z", stamps[2], {0.5, 0.75, 1.0}},
           {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
           {{}, "2024-01-01", std::nullopt, "2024-01-01", std::nullopt, {}}}) {
    std::vector<std::string> lines;
    const mo::CompositeTimes t = mo::composite_times(c.stamps, c.start, c.end, lines);
    EXPECT_EQ(t.start, c.want_start);
    EXPECT_EQ(t.end, c.want_end);
    // Asserted, not just expected, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(t.t_norms.size(), c.t_norms.size());
    for (std::size_t i = 0; i < t.t_norms.size(); ++i) EXPECT_NEAR(t.t_norms[i], c.t_norms[i], 1e-12);
    EXPECT_TRUE(lines.empty());
  }
}

// The composite reader's frame times: empty without frames or bounds, and
// empty with one warning when the dates cannot be read or compared.
TEST(MosaicTime, CompositeTimeNorms) {
  const std::vector<std::string> stamps{"2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z"};
  const std::string first = stamps.front(), last = stamps.back();
  struct Case {
    const char* name;
    std::vector<std::string> stamps;
    std::optional<std::string> start, end;
    std::vector<double> want;
    // The exact warnings expected, in order; an empty list means that the case must pass silently.
    std::vector<std::string> lines;
  };
  // A date beyond the end is clamped to 1.0 with a warning and the times are kept, whereas one
  // unreadable or incomparable date empties the whole result.
  const std::vector<Case> cases = {
      {"normalised", stamps, first, last, {0.0, 1.0}, {}},
      {"no frames", {}, first, last, {}, {}},
      {"no start", stamps, std::nullopt, last, {}, {}},
      {"empty end", stamps, first, std::string(), {}, {}},
      {"clamped", stamps, first, std::string("2024-01-06T00:00:00Z"), {0.0, 1.0},
       {"Warning: Date 2024-01-11 00:00:00+00:00 is out of global bounds. Clamping."}},
      {"unreadable", {"soon"}, first, last, {},
       {"Warning: normalised times left empty: Invalid isoformat string: 'soon'"}},
      {"naive and aware", {"2024-01-05T00:00:00"}, first, last, {},
       {"Warning: normalised times left empty: can't compare offset-naive and offset-aware datetimes"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(mo::composite_time_norms(c.stamps, c.start, c.end, lines), c.want) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace

namespace {

// The device does not follow from the suffix: native_cuda maps to gpu, while tcnn_cuda maps to
// cuda.
TEST(MosaicAsOneReader, DeviceOfEachMode) {
  for (const auto& [mode, device] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"native_wgpu", "gpu"}, {"native_cuda", "gpu"}, {"tcnn_cuda", "cuda"}, {"native_cpu", "cpu"}, {"", "cpu"}})
    EXPECT_EQ(mo::viewer_device(mode), device) << mode;
}

// Flags of the single chunks and the values expected for the whole mosaic. Each chunk entry lists
// residuals, mask and static mask in that order.
struct FlagsCase {
  const char* name;
  std::vector<mo::ChunkFlags> chunks;
  bool residuals, mask, mask_static;
};
class MosaicFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(MosaicFlagsTest, CombinesTheChunks) {
  const FlagsCase& c = GetParam();
  const mo::ChunkFlags all = mo::mosaic_flags(c.chunks);
  EXPECT_EQ(all.has_residuals, c.residuals) << c.name;
  EXPECT_EQ(all.has_mask, c.mask) << c.name;
  EXPECT_EQ(all.mask_is_static, c.mask_static) << c.name;
}
// Residuals or a mask in one chunk are enough for the whole. The static flag counts only among
// chunks that have a mask: one set without a mask is ignored, and a chunk without a mask does not
// spoil a static result.
INSTANTIATE_TEST_SUITE_P(
    Cases, MosaicFlagsTest,
    ::testing::Values(FlagsCase{"no chunk", {}, false, false, false},
                      FlagsCase{"no mask anywhere", {{true, false, true}, {false, false, false}}, true, false, false},
                      FlagsCase{"static masks", {{false, true, true}, {false, false, false}}, false, true, true},
                      FlagsCase{"one dynamic mask", {{false, true, true}, {false, true, false}}, false, true, false}));

// The records a coordinate system reads, and the batches of network inputs.
TEST(MosaicAsOneReader, GeoRecordsAndInputBatches) {
  struct Case {
    std::int64_t system;
    bool transform, planar, xyz;
  };
  // System 2 reads the planar record only when a transform exists, system 1 reads xyz either way,
  // and systems 0 and 3 read neither.
  for (const Case& c : std::vector<Case>{{2, true, true, false},
                                         {2, false, false, false},
                                         {1, true, false, true},
                                         {1, false, false, true},
                                         {0, true, false, false},
                                         {3, true, false, false}}) {
    const mo::GeoRecords r = mo::geo_records(c.system, c.transform);
    EXPECT_EQ(r.planar, c.planar) << c.system << c.transform;
    EXPECT_EQ(r.xyz, c.xyz) << c.system << c.transform;
  }
  // Turns the spans into plain pairs so that they can be compared with literal lists.
  const auto spans = [](std::int64_t n, std::int64_t batch) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const mo::Span s : mo::input_batches(n, batch)) out.emplace_back(s.lo, s.hi);
    return out;
  };
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(spans(0, 4), Spans{});
  EXPECT_EQ(spans(4, 4), (Spans{{0, 4}}));
  // The last batch is cut to what is left: nine rows in fours end with [8, 9).
  EXPECT_EQ(spans(9, 4), (Spans{{0, 4}, {4, 8}, {8, 9}}));
  // Without a batch argument the size is kTensorBatchRows, so one row more must open a second
  // batch.
  EXPECT_EQ(mo::input_batches(mo::kTensorBatchRows + 1).size(), 2u);
  // A batch of zero rows would never advance through the input, so it is refused.
  EXPECT_THROW(mo::input_batches(3, 0), quorlib::ValueError);
}

TEST(MosaicAsOneReader, PixelOfPosition) {
  struct Case {
    double lon, lat, row, col;
  };
  // a = 0.5 per column from c = 10, e = -0.25 per row from f = 50.
  for (const Case& c : std::vector<Case>{{10.0, 50.0, 0, 0},
                                         {11.0, 49.5, 2, 2},
                                         {10.25, 49.875, 0, 0},   // halves round to even
                                         {10.75, 49.625, 2, 2},
                                         {9.0, 51.0, -4, -2}}) {
    // Column is (lon - 10) / 0.5 and row is (lat - 50) / -0.25. For 10.75 and 49.625 both are 1.5
    // and round to 2. Positions outside the image are not clamped: 9 gives column -2 and 51 gives
    // row -4.
    const auto [row, col] = mo::pixel_of_position(0.5, 10.0, -0.25, 50.0, c.lon, c.lat);
    EXPECT_EQ(row, c.row) << c.lon << "," << c.lat;
    EXPECT_EQ(col, c.col) << c.lon << "," << c.lat;
  }
  // A zero column step makes the division infinite; the NaN and infinite longitudes are non-finite
  // from the start. All three must fail before a conversion to an integer pixel.
  for (const auto& [a, lon] : std::vector<std::pair<double, double>>{{0.0, 11.0}, {0.5, std::nan("")}, {0.5, HUGE_VAL}}) {
    try {
      mo::pixel_of_position(a, 10.0, -0.25, 50.0, lon, 50.0);
      ADD_FAILURE() << a << " " << lon;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "cannot convert a non-finite position to a pixel");
    }
  }
}

TEST(MosaicAsOneReader, BandPick) {
  struct Case {
    bool given;
    std::int64_t bands;
    bool whole;
    mo::BandPick pick;
  };
  // A requested band is picked out only when there are several. With a single band the request
  // makes no difference, and the whole flag decides between dropping the band axis and keeping it.
  for (const Case& c : std::vector<Case>{{true, 3, false, mo::BandPick::one},
                                         {true, 3, true, mo::BandPick::one},
                                         {true, 1, false, mo::BandPick::all},
                                         {true, 1, true, mo::BandPick::squeeze},
                                         {false, 1, true, mo::BandPick::squeeze},
                                         {false, 3, true, mo::BandPick::all},
                                         {false, 3, false, mo::BandPick::all}})
    EXPECT_EQ(mo::band_pick(c.given, c.bands, c.whole), c.pick) << c.given << c.bands << c.whole;
}

}  // namespace
