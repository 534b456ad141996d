// Batch staging: worker and buffer counts, the mirror budget, the batch fill.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "encoder/batch_staging.hpp"

using namespace quorlib::encoder;
using quorlib::Half;

// Checks how training batches are staged on the host: how many workers and buffers are used,
// whether a float16 mirror fits its budget, and how sample indices become coordinate and target
// rows. The fills share one small cube whose values encode their own row number, so a wrong lookup
// is visible in the output. A flat index splits into a frame and a spatial position, and the fused
// and ordered fills first map their rows through a list of valid positions. Buffers are often
// preset to -1, so that writes past the batch can be seen.
TEST(FitStaging, Counts) {
  // The default follows the second argument up to 4 and does not fall below 1, even when that
  // argument is 0. A count set by hand is not limited by it: 16 is kept against 2.
  EXPECT_EQ(stream_prep_threads(std::nullopt, 16), 4);
  EXPECT_EQ(stream_prep_threads(std::nullopt, 2), 2);
  EXPECT_EQ(stream_prep_threads(std::nullopt, 0), 1);
  EXPECT_EQ(stream_prep_threads(std::string(" 16 "), 2), 16);
  for (const char* bad : {"0", "-2"}) {
    try {
      stream_prep_threads(std::string(bad), 4);
      FAIL();
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "QUORLIB_NATIVE_STREAM_PREP_THREADS must be positive");
    }
  }
  // The default is 3 buffers and the smallest accepted number is 2. Text that is not a number
  // raises the same ValueError as a number out of range.
  EXPECT_EQ(stream_buffer_count(std::nullopt), 3);
  EXPECT_EQ(stream_buffer_count(std::string("2")), 2);
  EXPECT_THROW(stream_buffer_count(std::string("1")), quorlib::ValueError);
  EXPECT_THROW(stream_buffer_count(std::string("two")), quorlib::ValueError);
}

TEST(FitStaging, MirrorBudget) {
  const std::optional<std::string> none;
  const std::int64_t mb = 1048576;
  // The count is in elements of 2 bytes, so 524288 of them fill the 1 MB budget exactly. The limit
  // is inclusive, and one more element exceeds it.
  EXPECT_TRUE(want_fp16_mirror(none, std::string("1"), mb / 2, std::nullopt));        // exactly 1 MB
  EXPECT_FALSE(want_fp16_mirror(none, std::string("1"), mb / 2 + 1, std::nullopt));   // one element more
  EXPECT_FALSE(want_fp16_mirror(std::string("  OFF "), none, 10, std::nullopt));
  // The quarter-of-memory limit under auto; a forced setting ignores it.
  EXPECT_FALSE(want_fp16_mirror(none, std::string("4096"), 2684354560 / 2, 8589934592));
  // The mirror takes 2560 MB, which fits the 4096 MB budget but exceeds a quarter of the 8192 MB
  // of memory. Auto therefore declines it, and the forced setting accepts it.
  EXPECT_TRUE(want_fp16_mirror(std::string("1"), std::string("4096"), 2684354560 / 2, 8589934592));
  // Forcing the mirror does not skip the check of the budget text.
  EXPECT_THROW(want_fp16_mirror(std::string("1"), std::string("0"), 10, std::nullopt), quorlib::ValueError);
}

namespace {

// Every number here is exact in binary floating point, so the tests can compare with EXPECT_EQ and
// need no tolerance.
struct Cube {
  // spatial_size 4, 3 frames, 2 columns; row r holds (r, r + 0.5)
  std::vector<float> values, xy, t{0.0f, 0.5f, 1.0f};
  Cube() {
    // The first column of a row equals its flat index, so a target read back names the sample it
    // came from.
    for (int r = 0; r < 12; ++r) values.insert(values.end(), {float(r), float(r) + 0.5f});
    for (int p = 0; p < 4; ++p) xy.insert(xy.end(), {p * 0.25f, p * 0.125f});
  }
  StageSource<float> src() const { return {values, 2, xy, t, 4}; }
};

}  // namespace

TEST(FitStaging, FillSplitsIndicesIntoFrameAndPosition) {
  Cube c;
  // Index 9 is 2 * 4 + 1, index 0 is the first sample and 11 the last. Three indices go to 8
  // workers, so there are more workers than rows.
  std::vector<std::int64_t> sel{9, 0, 11};
  // The buffers have room for 4 rows, one more than the batch, to show that the fill stops at the
  // number of indices and not at the buffer size.
  std::vector<float> coords(3 * 4, -1.0f), targets(2 * 4, -1.0f);
  fill_stream_batch<std::int64_t, float, float>(sel, c.src(), {coords, targets}, 8);
  // index 9: frame 2, position 1
  EXPECT_EQ(coords[0], 0.25f);
  EXPECT_EQ(coords[1], 0.125f);
  // A coordinate row is x, y, time: the first two come from position 1 and the last from frame 2.
  EXPECT_EQ(coords[2], 1.0f);
  EXPECT_EQ(targets[0], 9.0f);
  EXPECT_EQ(targets[5], 11.5f);
  EXPECT_EQ(coords[9], -1.0f);  // rows past n keep what they held
  EXPECT_EQ(targets[6], -1.0f);
}

TEST(FitStaging, AnEmptyFillWritesNothing) {
  Cube c;
  std::vector<float> coords(3, -1.0f), targets(2, -1.0f);
  // An empty selection must be harmless both with several workers and with one, since there are no
  // rows to divide.
  fill_stream_batch<std::uint32_t, float, float>({}, c.src(), {coords, targets}, 4);
  fill_stream_batch<std::uint32_t, float, float>({}, c.src(), {coords, targets}, 1);
  EXPECT_EQ(coords[0], -1.0f);
}

TEST(FitStaging, FillsDoNotDependOnTheWorkerCount) {
  Cube c;
  // Eleven rows do not divide evenly among the worker counts below, and index 7 appears twice, so
  // uneven slices and duplicates are covered.
  const std::vector<std::uint64_t> sel{11, 3, 0, 7, 7, 2, 9, 5, 1, 10, 4};
  const std::vector<std::uint32_t> valid{1, 3, 5, 7, 9, 11};
  std::vector<float> coords1(3 * sel.size()), targets1(2 * sel.size());
  fill_stream_batch<std::uint64_t, float, float>(sel, c.src(), {coords1, targets1}, 1);
  std::vector<float> fused1(3 * 9), fused_targets1(2 * 9);
  // Row k reads valid[(2 + (3 + k) * 5) mod 6]: row 0 gives 17 mod 6 = 5, so sample 11. The step 5
  // shares no factor with 6, so six rows visit each valid entry once, and rows 6 to 8 repeat rows
  // 0 to 2.
  fused_batch_fill(valid, c.src(), 3, 5, 2, 9, {fused1, fused_targets1}, 1);
  // The result from one worker is the reference. 64 workers exceed the number of rows in both
  // fills.
  for (const int workers : {2, 3, 4, 8, 64}) {
    std::vector<float> coords(coords1.size()), targets(targets1.size());
    fill_stream_batch<std::uint64_t, float, float>(sel, c.src(), {coords, targets}, workers);
    EXPECT_EQ(coords, coords1) << workers;
    EXPECT_EQ(targets, targets1) << workers;
    std::vector<float> fused(fused1.size()), fused_targets(fused_targets1.size());
    fused_batch_fill(valid, c.src(), 3, 5, 2, 9, {fused, fused_targets}, workers);
    EXPECT_EQ(fused, fused1) << workers;
    EXPECT_EQ(fused_targets, fused_targets1) << workers;
  }
}

TEST(FitStaging, FillConvertsAndKeepsNonFinite) {
  Cube c;
  // Elements 2 and 3 are the two columns of row 1. One third has no exact float16 form, so the
  // target must match the rounding of to_half bit for bit.
  c.values[2] = 1.0f / 3.0f;
  c.values[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint64_t> sel{1};
  std::vector<float> coords(3);
  std::vector<Half> targets(2);
  fill_stream_batch<std::uint64_t, float, Half>(sel, c.src(), {coords, targets}, 1);
  EXPECT_EQ(targets[0].bits, quorlib::to_half(1.0f / 3.0f).bits);
  // NaN compares unequal to itself, so the test asks whether the value is finite.
  EXPECT_FALSE(quorlib::is_finite(targets[1]));
}

TEST(FitStaging, OutOfRangeIndexFailsInItsSlice) {
  Cube c;
  // Index 12 is one past the last sample and -1 is below the first, so both ends of the range are
  // covered.
  std::vector<std::int64_t> sel{0, 1, 2, 12, 3, -1};
  std::vector<float> coords(18), targets(12);
  // Slices [0, 2), [2, 4) and [4, 6): the second and the third fail; the
  // error of the second reaches the caller.
  try {
    fill_stream_batch<std::int64_t, float, float>(sel, c.src(), {coords, targets}, 3);
    // ADD_FAILURE lets the test go on to the reuse check below, where FAIL would leave it.
    ADD_FAILURE() << "no error";
  } catch (const quorlib::IndexError& e) {
    EXPECT_STREQ(e.what(), "index 12 is out of bounds for the training samples");
  }
  // The pool stays usable after a failed call.
  std::vector<std::int64_t> ok{0, 1, 2};
  fill_stream_batch<std::int64_t, float, float>(ok, c.src(), {coords, targets}, 3);
  EXPECT_EQ(targets[4], 2.0f);
}

TEST(FitStaging, SpatialTableMustBeOneRowOfXYPerPosition) {
  // Four positions with x and y each.
  const std::int64_t ok[] = {4, 2};
  EXPECT_NO_THROW(check_spatial_table(ok, 4));
  struct Case {
    std::vector<std::int64_t> shape;
    const char* got;
  };
  // The shapes (8,) and (2, 4) hold the same 8 numbers as (4, 2), so a check of the element count
  // alone would accept them. A shape of one dimension is printed with a trailing comma.
  for (const Case& c : {Case{{4, 3}, "(4, 3)"}, Case{{8}, "(8,)"}, Case{{5, 2}, "(5, 2)"}, Case{{2, 4}, "(2, 4)"}}) {
    try {
      check_spatial_table(c.shape, 4);
      ADD_FAILURE() << c.got;
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("spatial_coords must have shape (spatial_size, 2) = (4, 2), got ") + c.got);
    }
  }
}

TEST(FitStaging, FusedFillFollowsTheUniformOrder) {
  Cube c;
  std::vector<std::uint32_t> valid{1, 3, 5, 7, 9};
  std::vector<float> coords(3 * 4), targets(2 * 4);
  // The arguments after the source are the start, the step, the offset and the number of rows. For
  // row 0 that is 1 + 4 * 2 = 9, and 9 mod 5 = 4 picks sample 9.
  fused_batch_fill(valid, c.src(), 4, 2, 1, 4, {coords, targets}, 2);
  // rows k = 0..3: valid[(1 + (4 + k) * 2) mod 5] = valid[4, 1, 3, 0]
  EXPECT_EQ(targets[0], 9.0f);
  EXPECT_EQ(targets[2], 3.0f);
  EXPECT_EQ(targets[4], 7.0f);
  EXPECT_EQ(targets[6], 1.0f);
}

TEST(FitStaging, SetPositionsAtBothWidths) {
  struct Case {
    std::vector<bool> mask;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{false, false, false}, {}},
      {{true, true, true}, {0, 1, 2}},
      {{false, true, false, false, true, true, false}, {1, 4, 5}},
  };
  for (const Case& c : cases) {
    // std::vector<bool> packs its bits and cannot be viewed as a span of bool, so the mask is
    // copied to a plain array. The extra element keeps that array from having length zero for the
    // empty mask.
    const auto mask = std::make_unique<bool[]>(c.mask.size() + 1);
    for (std::size_t i = 0; i < c.mask.size(); ++i) mask[i] = c.mask[i];
    const std::span<const bool> view(mask.get(), c.mask.size());
    // The outputs must have exactly as many entries as the mask has set bits, so the count is
    // checked before they are filled.
    ASSERT_EQ(count_set(view), static_cast<std::int64_t>(c.expected.size()));
    std::vector<std::uint32_t> narrow(c.expected.size());
    std::vector<std::uint64_t> wide(c.expected.size());
    set_positions<std::uint32_t>(view, narrow);
    set_positions<std::uint64_t>(view, wide);
    EXPECT_EQ(wide, c.expected);
    EXPECT_EQ(std::vector<std::uint64_t>(narrow.begin(), narrow.end()), c.expected);
  }
  // An index of the wrong length is refused, whichever way it is off.
  const bool mask[] = {true, false, true};
  // The mask has two set entries, so an output of 1 is too short and one of 3 too long. Accepting
  // the longer one would leave an entry unwritten.
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}}) {
    std::vector<std::uint32_t> out(n);
    EXPECT_THROW(set_positions<std::uint32_t>(mask, out), quorlib::ValueError) << n;
  }
}

// Ordinals go through the valid positions of any index width to the same
// rows a fill of the flat indices writes, into float32 or float16 targets.
TEST(FitStaging, OrderedFillGoesThroughTheValidPositions) {
  Cube c;
  const std::vector<std::uint32_t> pos32{1, 4, 9, 11};
  const std::vector<std::int64_t> pos64{1, 4, 9, 11};
  const std::vector<std::uint64_t> order{2, 0, 3};
  std::vector<float> want_coords(3 * 4, -1.0f), want_targets(2 * 4, -1.0f);
  // Ordinals 2, 0 and 3 select entries 9, 1 and 11 of the valid positions. The plain fill of these
  // indices is the reference for both widths.
  const std::vector<std::int64_t> flat{9, 1, 11};
  fill_stream_batch<std::int64_t, float, float>(flat, c.src(), {want_coords, want_targets}, 1);
  // Positions may be held as uint32 or int64, and the rest of the samples is set up alike for
  // both.
  for (const bool wide : {false, true}) {
    HostSamples s;
    s.values = std::span<const float>(c.values);
    if (wide)
      s.positions = std::span<const std::int64_t>(pos64);
    else
      s.positions = std::span<const std::uint32_t>(pos32);
    s.columns = 2;
    s.spatial_coords = c.xy;
    s.time_values = c.t;
    s.spatial_size = 4;
    EXPECT_EQ(selected_positions(s, order), (std::vector<std::uint64_t>{9, 1, 11}));
    std::vector<float> coords(3 * 4, -1.0f), targets(2 * 4, -1.0f);
    // The spare fourth row is compared too, so the -1 left there must survive the ordered fill.
    fill_ordered_batch(s, order, coords, std::span<float>(targets), 2);
    EXPECT_EQ(coords, want_coords) << wide;
    EXPECT_EQ(targets, want_targets) << wide;
    std::vector<Half> half(2 * 4, quorlib::to_half(-1.0f));
    fill_ordered_batch(s, order, coords, std::span<Half>(half), 1);
    // The values up to 11.5 and the -1 filler are exact in float16, so converting back gives
    // equality.
    for (std::size_t i = 0; i < half.size(); ++i) EXPECT_EQ(quorlib::to_float(half[i]), want_targets[i]) << i;
    // There are four valid positions, so the last ordinal is 3. Ordinal 4 must be refused before
    // it is used to read the list, although 4 would be a valid flat index of the cube.
    const std::vector<std::uint64_t> beyond{4};
    EXPECT_THROW(fill_ordered_batch(s, beyond, coords, std::span<float>(targets), 1), quorlib::IndexError);
  }
}
