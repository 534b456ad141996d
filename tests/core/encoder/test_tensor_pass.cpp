/*
 * Pins down how a tensor of cells becomes a raster of blocks, how selected rows map to pixels, and
 * how unit values turn back into physical ones. The grid built by tensor_block_grid is handed to
 * tensor_slot_map, so the raster size settled in the first decides which slots the second marks as
 * padding. Tables drive the regular cases and plain tests hold the limits, with refusals checked
 * by exception type and, where the wording matters, by exact message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "encoder/tensor_pass.hpp"

namespace enc = quorlib::encoder;

namespace {

struct GridCase {
  const char* name;
  std::int64_t h, w, bh, bw;
  std::optional<std::pair<std::int64_t, std::int64_t>> original;
  std::int64_t height, width;  // of the unpadded raster
};
class TensorGridTest : public ::testing::TestWithParam<GridCase> {};

// With 3 x 4 cells of 2 x 3 blocks the raster is 6 x 12. An original shape of 5 x 11 trims it, yet
// grid_width stays 4 because it counts cells, not pixels.
TEST_P(TensorGridTest, UnpaddedRaster) {
  const GridCase& c = GetParam();
  const enc::BlockGrid g = enc::tensor_block_grid(c.h, c.w, c.bh, c.bw, c.original);
  EXPECT_EQ(g.height, c.height) << c.name;
  EXPECT_EQ(g.width, c.width) << c.name;
  EXPECT_EQ(g.grid_width, c.w) << c.name;
  EXPECT_EQ(g.block_factor(), c.bh * c.bw) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Cases, TensorGridTest,
                         ::testing::Values(GridCase{"cells", 3, 4, 1, 1, std::nullopt, 3, 4},
                                           GridCase{"blocks without original shape", 3, 4, 2, 3, std::nullopt, 6, 12},
                                           GridCase{"the original shape", 3, 4, 2, 3, std::pair{5, 11}, 5, 11},
                                           GridCase{"original shape of cells", 3, 4, 1, 1, std::pair{3, 4}, 3, 4}));

TEST(TensorGrid, AnOverflowingGridIsRefused) {
  // INT64_MAX / 2 cells times a block height of 4 does not fit in 64 bits, so a wrapped height
  // must not come back as a valid grid.
  EXPECT_THROW(enc::tensor_block_grid(INT64_MAX / 2, 4, 4, 1, std::nullopt), quorlib::ValueError);
}

TEST(TensorGrid, SlotsOfFlatRows) {
  // 2 x 2 blocks over a 3 x 4 raster: 2 x 2 cells, the last block row half padding.
  const enc::BlockGrid g = enc::tensor_block_grid(2, 2, 2, 2, std::pair{3, 4});
  const std::vector<std::int64_t> rows = {0, 3, 7};  // frame 0 cell 0, frame 0 cell 3, frame 1 cell 3
  const enc::SlotMap m = enc::tensor_slot_map(rows, 4, g);
  // Each row gives four slots, row by row within its block. Cell 3 covers raster rows 2 and 3, and
  // row 3 lies beyond the height of 3, hence 1, 1, 0, 0.
  EXPECT_EQ(m.valid, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(m.pixel[0], 0);
  EXPECT_EQ(m.pixel[3], 5);
  EXPECT_EQ(m.pixel[4], 10);        // frame 0, row 2, column 2
  EXPECT_EQ(m.pixel[8], 12 + 10);   // the same pixel of frame 1
  EXPECT_THROW(enc::tensor_slot_map(rows, 0, g), quorlib::IndexError);
  EXPECT_THROW(enc::tensor_slot_map(std::vector<std::int64_t>{-1}, 4, g), quorlib::IndexError);
}

struct ConversionCase {
  const char* name;
  std::vector<float> lo, hi;
  std::int64_t bands;
  std::string error;  // empty: converts
};
class TensorConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TensorConversionTest, PairsForTheBands) {
  const ConversionCase& c = GetParam();
  if (!c.error.empty()) {
    try {
      enc::tensor_conversion(c.lo, c.hi, c.bands, 2, false);
      FAIL() << c.name;
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
    return;
  }
  const enc::PhysicalConversion conv = enc::tensor_conversion(c.lo, c.hi, c.bands, 2, false);
  ASSERT_EQ(conv.columns(), 2 * c.bands) << c.name;
  for (std::int64_t k = 0; k < conv.columns(); ++k) {
    // Columns run through the bands and then start over: two bands read pairs 0, 1, 0, 1. A single
    // pair serves every column.
    const auto b = static_cast<std::size_t>(c.lo.size() == 1 ? 0 : k % c.bands);
    EXPECT_FLOAT_EQ(conv.apply(0.0f, k), c.lo[b]) << c.name;
    EXPECT_FLOAT_EQ(conv.apply(1.0f, k), c.hi[b]) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorConversionTest,
    ::testing::Values(ConversionCase{"one pair a band", {0, -1}, {1, 1}, 2, ""},
                      ConversionCase{"one pair for every band", {0}, {10}, 3, ""},
                      ConversionCase{"no pair", {}, {}, 2, "data_range is empty"},
                      ConversionCase{"another count", {0, 0}, {1, 1}, 3, "data_range has 2 [min, max] pairs for 3 bands"}));

TEST(TensorLayout, ChunksTheSectionsCanAddress) {
  EXPECT_NO_THROW(enc::check_tensor_layout(10, 1024, 1024, 4));
  EXPECT_NO_THROW(enc::check_tensor_layout(0, 1 << 15, 1 << 15, 2));  // exactly 2^31 values a frame
  try {
    enc::check_tensor_layout(1, 1 << 15, 1 << 15, 3);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "a frame of 32768 x 32768 x 3 values is more than the 2^31 the residual layout can address");
  }
  EXPECT_THROW(enc::check_tensor_layout(-1, 1, 1, 1), quorlib::ValueError);
  // This is the same 2^31 values accepted above, so the refusal comes from the length of one side.
  EXPECT_THROW(enc::check_tensor_layout(1, std::int64_t{1} << 31, 1, 1), quorlib::ValueError);
}

}  // namespace
