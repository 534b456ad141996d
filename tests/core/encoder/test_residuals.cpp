/*
 * Checks the path from a decoded block to the list of values it gets wrong by too much, and to the
 * error figures recorded for it. Block slots are mapped to raster pixels, values are scaled back
 * to physical units, and differences that reach a band's threshold become outliers while the rest
 * feed sums per band. Those sums then become a JSON record. Slots that hang over the raster edge
 * and non-finite differences have to stay out of all of these figures. Further tests cover the
 * choice of sample frames and cells and the forms in which ranges and thresholds may be given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/residuals.hpp"
#include "json/json.hpp"

namespace enc = quorlib::encoder;

namespace {

// Blocks of 2 x 2 on 5 x 5 pixels, three blocks across because 5 / 2 is rounded up. Blocks are
// numbered row by row, 0 to 8.
const enc::BlockGrid kFiveByFive{2, 2, 5, 5, 3};

TEST(BlockSlotMap, BlockAtTheRightEdge) {
  // Block 5 is in block row 1, column 2, so its first pixel is row 2, column 4, or 2 * 5 + 4 = 14.
  const std::vector<std::int64_t> frames{0}, blocks{5};
  const auto map = enc::block_slot_map(frames, blocks, kFiveByFive, nullptr);
  EXPECT_EQ(map.valid, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // Slots outside the raster still get a number. 15 is really the first pixel of the next row, so
  // pixel may be used only where valid is 1.
  EXPECT_EQ(map.pixel, (std::vector<std::int64_t>{14, 15, 19, 20}));
}

TEST(BlockSlotMap, BottomRightBlockClipsTheMaskLookup) {
  std::vector<std::uint8_t> mask(25, 1);
  const std::span<const std::uint8_t> view(mask);
  // Block 8 starts at the last pixel, 24. The other slots compute 25, 29 and 30, past the end of
  // the 25-entry mask, and must not be looked up there.
  const std::vector<std::int64_t> frames{0}, blocks{8};
  auto map = enc::block_slot_map(frames, blocks, kFiveByFive, &view);
  EXPECT_EQ(map.valid, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(map.pixel, (std::vector<std::int64_t>{24, 25, 29, 30}));
  // The view refers to the vector's own memory, so this change is seen by the next call.
  mask[24] = 0;
  map = enc::block_slot_map(frames, blocks, kFiveByFive, &view);
  EXPECT_EQ(map.valid, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(BlockSlotMap, OneByOneIsTheRasterItself) {
  const enc::BlockGrid grid{1, 1, 3, 4, 4};
  std::vector<std::uint8_t> mask(2 * 12, 1);
  // Entry 7 of the second frame. Mask and pixel numbers both run across frames of 3 * 4 = 12
  // pixels, so this is pixel 19, the first of the three asked for.
  mask[12 + 7] = 0;
  const std::span<const std::uint8_t> view(mask);
  const std::vector<std::int64_t> frames{1, 1, 0}, blocks{7, 8, 3};
  const auto map = enc::block_slot_map(frames, blocks, grid, &view);
  EXPECT_EQ(map.pixel, (std::vector<std::int64_t>{19, 20, 3}));
  EXPECT_EQ(map.valid, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_TRUE(enc::block_slot_map({}, {}, grid, nullptr).valid.empty());
}

// A frame's pixels in the rows of the training matrix: the pixels of each
// block in row-major order with their bands, 0 outside the raster.
struct FrameRowsCase {
  const char* name;
  // Block height and width, raster height and width, then the number of blocks across.
  enc::BlockGrid grid;
  std::vector<std::int64_t> blocks;
  std::vector<float> expected;
};

TEST(FrameBlockRows, BlocksOfOneFrame) {
  // 3 x 3 pixels of 2 bands: pixel p holds (p, 10 + p).
  std::vector<float> frame;
  for (int p = 0; p < 9; ++p) frame.insert(frame.end(), {static_cast<float>(p), 10.0f + static_cast<float>(p)});
  // On a 3 x 3 raster, block 0 covers pixels 0, 1, 3 and 4. Block 3 starts at pixel 8, the last
  // one, so its other three slots hold 0 in both bands.
  const FrameRowsCase cases[] = {
      {"one pixel a row", {1, 1, 3, 3, 3}, {4, 8}, {4, 14, 8, 18}},
      {"a 2 x 2 block", {2, 2, 3, 3, 2}, {0}, {0, 10, 1, 11, 3, 13, 4, 14}},
      {"a block over the corner", {2, 2, 3, 3, 2}, {3}, {8, 18, 0, 0, 0, 0, 0, 0}},
  };
  for (const FrameRowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enc::frame_block_rows(frame, c.blocks, c.grid, 2), c.expected);
  }
  const enc::BlockGrid unit{1, 1, 3, 3, 3};
  const std::vector<std::int64_t> first{0}, before{-3}, below{9};
  // Nine pixels of two bands need 18 values, so 17 are refused.
  EXPECT_THROW(enc::frame_block_rows(std::vector<float>(17), first, unit, 2), quorlib::ValueError);
  EXPECT_THROW(enc::frame_block_rows(frame, before, unit, 2), quorlib::ValueError);
  // A block past the last one gives a row of zeros, whereas a negative number is an error.
  EXPECT_EQ(enc::frame_block_rows(frame, below, unit, 2), std::vector<float>(2, 0.0f));  // below the raster
}

TEST(PhysicalConversion, RepeatsTheBandRangesPerSlot) {
  const std::vector<float> lo{0, 10}, hi{1, 30};
  const enc::PhysicalConversion conv(lo, hi, 4, false);
  EXPECT_EQ(conv.offset, (std::vector<float>{0, 10, 0, 10, 0, 10, 0, 10}));
  // The scale is high less low, 1 and 20, repeated for each of the 4 slots so that a column number
  // indexes it directly.
  EXPECT_EQ(conv.scale, (std::vector<float>{1, 20, 1, 20, 1, 20, 1, 20}));
  // Column 3 is band 1 of the second slot: 0.5 * 20 + 10 = 20.
  EXPECT_FLOAT_EQ(conv.apply(0.5f, 3), 20.0f);
  const enc::PhysicalConversion logged(lo, hi, 1, true);
  // With the logarithm on, scaling comes first and expm1 second.
  EXPECT_FLOAT_EQ(logged.apply(0.5f, 0), std::expm1(0.5f));
}

TEST(PhysicalConversion, WholeRowsAreApplyOfEachValue) {
  const std::vector<float> lo{0.1f, -3}, hi{1.7f, 30};
  for (const bool log : {false, true}) {
    const enc::PhysicalConversion conv(lo, hi, 3, log);
    std::vector<float> rows(5 * 6);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.037f * static_cast<float>(i) - 0.3f;
    std::vector<float> expected(rows.size());
    // Three slots of two bands make 6 columns, so i % 6 is the column of value i.
    for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = conv.apply(rows[i], static_cast<std::int64_t>(i % 6));
    conv.apply_rows(rows);
    // The comparison is exact: converting whole rows has to give the same bits as converting value
    // by value.
    EXPECT_EQ(rows, expected) << "log " << log;
    // Seven values are not a whole number of 6-column rows and are refused; an empty span is
    // accepted.
    EXPECT_THROW(conv.apply_rows(std::span(rows).first(7)), quorlib::ValueError);
    conv.apply_rows({});
  }
}

TEST(SelectResiduals, ThresholdIsInclusiveAndNonFiniteIsSkipped) {
  // Three pixels, two bands; thresholds 1 and 2.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> diff{0.5f, -2.0f, 1.0f, 0.25f, nan, nan};
  const std::vector<std::int64_t> pixel{10, 11, 12};
  const std::vector<float> thr{1.0f, 2.0f};
  // An empty valid list means that all slots count.
  const auto out = enc::select_residuals(diff, 1, 2, {}, pixel, thr);
  // The index is pixel * bands + band: -2 at pixel 10, band 1 is 21, and 1 at pixel 11, band 0 is
  // 22. Both equal their thresholds in size, which is enough.
  EXPECT_EQ(out.outliers.index, (std::vector<std::int64_t>{21, 22}));
  EXPECT_EQ(out.outliers.value, (std::vector<float>{-2.0f, 1.0f}));
  // Pixel 12 has no finite value, so it is not counted.
  EXPECT_EQ(out.totals.pixels, 2);
  EXPECT_EQ(out.totals.model.count, (std::vector<std::int64_t>{2, 2}));
  // The model sums take in the outliers: 0.5^2 + 1^2 = 1.25.
  EXPECT_DOUBLE_EQ(out.totals.model.sse[0], 1.25);
  EXPECT_DOUBLE_EQ(out.totals.model.max[1], 2.0);
  // In the residual sums an outlier adds no error but stays in the count, which leaves 0.5^2 =
  // 0.25.
  EXPECT_DOUBLE_EQ(out.totals.residual.sse[0], 0.25);
  EXPECT_DOUBLE_EQ(out.totals.residual.sae[1], 0.25);
  EXPECT_DOUBLE_EQ(out.totals.residual.max[1], 0.25);
  EXPECT_EQ(out.totals.residual.count, out.totals.model.count);
}

TEST(SelectResiduals, InvalidSlotsAreNeverMeasured) {
  const std::vector<float> diff{5, 5, 5, 5};  // one row, 4 slots, 1 band
  const std::vector<std::uint8_t> valid{1, 0, 1, 0};
  const std::vector<std::int64_t> pixel{14, 15, 19, 20};
  const std::vector<float> thr{1.0f};
  const auto out = enc::select_residuals(diff, 4, 1, valid, pixel, thr);
  // All four differences exceed the threshold, yet only the two valid slots give outliers and
  // count as pixels.
  EXPECT_EQ(out.outliers.index, (std::vector<std::int64_t>{14, 19}));
  EXPECT_EQ(out.totals.pixels, 2);
  const std::vector<float> bad{std::numeric_limits<float>::infinity()};
  EXPECT_THROW(enc::select_residuals(diff, 4, 1, valid, pixel, bad), quorlib::ValueError);
}

TEST(SelectResiduals, ThreadedSplitKeepsTheOrder) {
  const std::int64_t rows = 50000;
  std::vector<float> diff(static_cast<std::size_t>(rows));
  std::vector<std::int64_t> pixel(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    // Each 97th row, from row 0 on, is above the threshold of 1; the others reach 0.06 at most.
    // That makes 516 outliers in 50,000 rows.
    diff[static_cast<std::size_t>(r)] = (r % 97 == 0) ? 3.0f : 0.01f * static_cast<float>(r % 7);
    pixel[static_cast<std::size_t>(r)] = r;
  }
  const std::vector<float> thr{1.0f};
  const auto one = enc::select_residuals(diff, 1, 1, {}, pixel, thr, 1);
  const auto many = enc::select_residuals(diff, 1, 1, {}, pixel, thr, 8);
  // Outliers have to come out in row order however the work is split, so the lists are compared
  // exactly.
  EXPECT_EQ(one.outliers.index, many.outliers.index);
  EXPECT_EQ(static_cast<std::int64_t>(one.outliers.index.size()), (rows + 96) / 97);
  // Adding partial sums in another order changes the rounding, so the sum gets a small tolerance.
  EXPECT_NEAR(one.totals.model.sse[0], many.totals.model.sse[0], 1e-9 * one.totals.model.sse[0]);
  EXPECT_EQ(one.totals.pixels, rows);
}

struct FrameCase {
  std::int64_t n, count;
  std::vector<std::int64_t> frames;
};
class EvenlySpacedFrames : public ::testing::TestWithParam<FrameCase> {};
TEST_P(EvenlySpacedFrames, Choice) {
  EXPECT_EQ(enc::evenly_spaced_frames(GetParam().n, GetParam().count), GetParam().frames);
}
// Both ends are included: 3 of 6 frames lie 2.5 apart, and 2.5 gives frame 2. Asking for more
// frames than exist returns them all, and zero on either side returns none.
INSTANTIATE_TEST_SUITE_P(Cases, EvenlySpacedFrames,
                         ::testing::Values(FrameCase{3, 6, {0, 2, 5}}, FrameCase{1, 6, {0}},
                                           FrameCase{10, 4, {0, 1, 2, 3}}, FrameCase{0, 4, {}},
                                           FrameCase{5, 0, {}}));

TEST(SampledCells, FullAndPartialFrames) {
  // Unlike the frames, the last cell is not forced in: 10 / 4 = 2.5 gives 0, 2.5, 5 and 7.5,
  // rounded down.
  EXPECT_EQ(enc::sampled_cells(std::vector<std::uint8_t>(10, 1), 4), (std::vector<std::int64_t>{0, 2, 5, 7}));
  const std::vector<std::uint8_t> flags{0, 1, 0, 1, 1, 0, 0, 0, 1, 1};
  // The spacing runs over the set cells only. Five are set, so two picks take the first and the
  // third, cells 1 and 4.
  EXPECT_EQ(enc::sampled_cells(flags, 2), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(enc::sampled_cells(flags, 100), (std::vector<std::int64_t>{1, 3, 4, 8, 9}));
  EXPECT_TRUE(enc::sampled_cells(std::vector<std::uint8_t>(4, 0), 4).empty());
  EXPECT_THROW(enc::evenly_spaced_frames(-1, 4), quorlib::ValueError);
}

TEST(ErrorRecord, BandsDivideByTheirOwnCount) {
  enc::BandSums sums(2);
  sums.add(0, 3.0);
  // Squares add up to 25 and sizes to 7. Over two values that is sqrt(12.5) = 3.5355 and 3.5; the
  // record's count of 5 plays no part.
  sums.add(0, -4.0);  // band 0: two errors, band 1: none
  const auto text = quorlib::json::dumps(enc::error_record(sums, 5, "model"));
  EXPECT_EQ(text,
            "{\"unit\": \"physical\", \"source\": \"model\", \"n_valid\": 5, \"bands\": ["
            "{\"rmse\": 3.5355339059327378, \"mae\": 3.5, \"max\": 4.0, \"n_valid\": 2}, "
            "{\"rmse\": NaN, \"mae\": NaN, \"max\": NaN, \"n_valid\": 0}]}");  // no value: no error, not 0
  // A record over no pixels is null as a whole, not a list of NaN bands.
  EXPECT_TRUE(enc::error_record(sums, 0, "model").is_null());
  EXPECT_TRUE(enc::error_record(sums, -1, "model").is_null());
}

TEST(ErrorRecord, WithoutBandCountsEveryBandDividesByThePixels) {
  enc::BandSums sums(2);
  sums.sse = {8.0, 0.0};
  sums.sae = {4.0, 0.0};
  sums.max = {2.0, 0.0};  // counts unknown (left 0): the record's count serves every band
  // The false leaves out the count of each band and divides by 2 instead: sqrt(8 / 2) = 2 and 4 /
  // 2 = 2. Band 1 then gives 0, where a count of its own would have given NaN.
  EXPECT_EQ(quorlib::json::dumps(enc::error_record(sums, 2, "numpy", false)),
            "{\"unit\": \"physical\", \"source\": \"numpy\", \"n_valid\": 2, \"bands\": ["
            "{\"rmse\": 2.0, \"mae\": 2.0, \"max\": 2.0}, {\"rmse\": 0.0, \"mae\": 0.0, \"max\": 0.0}]}");
  EXPECT_TRUE(enc::error_record(sums, 0, "numpy", false).is_null());
}

// Data ranges and thresholds of a pass over three bands: what each form
// gives per band, and the message of a refused one.
struct BandInputCase {
  std::vector<float> given;
  bool shared;
  std::vector<float> per_band;  // empty: refused
  // The count of values as it appears in the error text.
  std::string message;
};
class BandInputs : public ::testing::TestWithParam<BandInputCase> {};
TEST_P(BandInputs, ConversionAndThresholds) {
  const BandInputCase& c = GetParam();
  std::vector<float> high(c.given.size());
  // Each range is exactly 1 wide, so converting 0.5 has to give the low end plus 0.5.
  for (std::size_t i = 0; i < high.size(); ++i) high[i] = c.given[i] + 1.0f;
  const auto convert = [&] { return enc::band_conversion(c.given, high, c.shared, 3, 2, false); };
  if (c.per_band.empty()) {
    try {
      convert();
      // ADD_FAILURE does not return, so the threshold half of the case still runs.
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "data_range has " + c.message + " band pairs for 3 bands");
    }
  } else {
    const enc::PhysicalConversion conv = convert();
    ASSERT_EQ(conv.columns(), 6);  // two slots of three bands
    for (std::int64_t j = 0; j < 6; ++j)
      EXPECT_FLOAT_EQ(conv.apply(0.5f, j), c.per_band[static_cast<std::size_t>(j % 3)] + 0.5f);
  }
  if (c.shared) return;  // a threshold has no shared form beyond one value
  // A single value is refused as an unshared range but accepted as a threshold, so it goes to the
  // other branch, where it has to spread to all three bands.
  if (c.per_band.empty() && c.given.size() != 1) {
    try {
      enc::band_thresholds(c.given, 3);
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "residual threshold has " + c.message + " values for 3 bands");
    }
  } else {
    const std::vector<float> want = c.given.size() == 1 ? std::vector<float>(3, c.given[0]) : c.per_band;
    EXPECT_EQ(enc::band_thresholds(c.given, 3), want);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, BandInputs,
                         ::testing::Values(BandInputCase{{1, 2, 3}, false, {1, 2, 3}, ""},
                                           BandInputCase{{4}, true, {4, 4, 4}, ""},
                                           BandInputCase{{4}, false, {}, "1"},
                                           BandInputCase{{1, 2}, false, {}, "2"},
                                           BandInputCase{{1, 2, 3, 4}, false, {}, "4"},
                                           BandInputCase{{}, false, {}, "0"}));

TEST(BandThresholds, NonFiniteIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Both lists have an accepted length, 1 and 3, so only the non-finite value can cause the
  // refusal.
  for (const std::vector<float>& given : {std::vector<float>{nan}, std::vector<float>{1, inf, 2}})
    EXPECT_THROW(enc::band_thresholds(given, 3), quorlib::ValueError);
}

TEST(ErrorRecord, OutlierTrackLine) {
  EXPECT_EQ(enc::outlier_track_line(" -> Outlier escape track: ", 12, 120000, "% of values)"),
            " -> Outlier escape track: 12 values (0.0100% of values)");
  EXPECT_EQ(enc::outlier_track_line(" -> Streaming outlier track: ", 0, 0, "%)"),
            " -> Streaming outlier track: 0 values (0.0000%)");
}

}  // namespace

// The difference the residual passes select by: the input as read less the value a reader returns, the field's
// output through the reader's own conversion (float32, expm1 of the logarithm), not the conversion of targets.
TEST(Residuals, ReaderDifferenceIsTheInputLessTheReadersValue) {
  // The logarithms run from 8 to 8.8, so outputs 0, 0.5 and 1 read back as about 2980, 4446 and
  // 6633. The inputs lie near these, the middle one about 46 below.
  const std::vector<float> lo{8.0f}, hi{8.8f};
  const enc::PhysicalConversion log_conv(lo, hi, 1, true);
  const std::vector<float> pred{0.0f, 0.5f, 1.0f};
  const std::vector<float> input{2980.0f, 4400.0f, 6634.0f};
  std::vector<float> d(3);
  enc::reader_difference(input, pred, log_conv, d);
  // The sign is input less reader value, and the match is exact, so the difference has to use the
  // same float arithmetic as apply.
  for (std::size_t i = 0; i < pred.size(); ++i) EXPECT_EQ(d[i], input[i] - log_conv.apply(pred[i], 0)) << i;
  std::vector<float> short_out(2);
  // An output shorter than the input is refused instead of being filled in part.
  EXPECT_THROW(enc::reader_difference(input, pred, log_conv, short_out), quorlib::ValueError);
}
