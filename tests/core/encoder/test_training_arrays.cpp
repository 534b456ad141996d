// The arrays a preparation makes before it writes them: which matrix an
// in-memory preparation writes into (the volume's own storage or new), its
// masks and tables, the size check that comes first, and the band ranges a
// streaming preparation records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "encoder/training_arrays.hpp"

namespace enc = quorlib::encoder;
using quorlib::raster::ValueType;

namespace {

// new_matrix is false only where the blocks are 1 x 1 and the volume already has the target type;
// otherwise the values need another layout or another element type.
struct MatrixCase {
  std::int64_t bh, bw;
  enc::ElementType volume;
  ValueType target;
  bool new_matrix;
  std::vector<std::int64_t> matrix_shape;
};

class InMemoryArrays : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(InMemoryArrays, MatrixMasksAndTables) {
  const MatrixCase& c = GetParam();
  const enc::CubeDims dims{2, 3, 4, 2};
  // 2 frames of 3 x 4 pixels with 2 bands make 48 values. Allocating doubles leaves enough room
  // for whichever element type the case declares.
  auto storage = std::make_shared<std::vector<double>>(static_cast<std::size_t>(dims.pixels() * dims.bands));
  const enc::HostArray volume = enc::HostArray::adopt(c.volume, {2, 3, 4, 2}, storage->data(), storage);
  const std::vector<double> times{0.0, 1.0};
  const enc::InMemoryArrays m =
      enc::in_memory_arrays(dims, enc::block_grid(3, 4, c.bh, c.bw), c.target, volume, times, std::int64_t{1} << 40);
  EXPECT_EQ(m.new_matrix, c.new_matrix);
  EXPECT_EQ(m.arrays.values.shape(), c.matrix_shape);
  // Equal data pointers prove that the volume's storage is reused. In that case out() carries no
  // matrix, since there is no separate one to fill.
  EXPECT_EQ(m.arrays.values.data() == volume.data(), !c.new_matrix);
  EXPECT_EQ(m.out().matrix.has_value(), c.new_matrix);
  EXPECT_EQ(m.arrays.pixel_mask.size(), dims.pixels());
  EXPECT_NE(m.arrays.pixel_mask.data(), m.arrays.mask.data());
  EXPECT_EQ(m.arrays.mask.data() == m.valid.data(), c.bh == 1 && c.bw == 1);  // 1 x 1 blocks: one mask
  // The mask has one entry per matrix row. With 2 x 2 blocks a 3 x 4 frame needs 2 x 2 cells, so
  // two frames give 8 rows, each holding 4 pixels * 2 bands = 8 values.
  EXPECT_EQ(m.arrays.mask.size(), c.matrix_shape[0]);
  EXPECT_EQ(m.arrays.times.size(), 2);
  EXPECT_EQ(m.arrays.spatial.shape()[0] * 2, m.arrays.spatial.size());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InMemoryArrays,
    ::testing::Values(MatrixCase{1, 1, enc::ElementType::float32, ValueType::float32, false, {24, 2}},
                      MatrixCase{1, 1, enc::ElementType::float16, ValueType::float16, false, {24, 2}},
                      MatrixCase{1, 1, enc::ElementType::float64, ValueType::float32, true, {24, 2}},
                      MatrixCase{1, 1, enc::ElementType::float32, ValueType::float16, true, {24, 2}},
                      MatrixCase{2, 2, enc::ElementType::float32, ValueType::float32, true, {2 * 2 * 2, 8}}));

}  // namespace

TEST(InMemoryArraysSize, CheckedBeforeAnyAllocation) {
  const enc::CubeDims dims{2, 3, 4, 2};
  // The vector outlives the array, so the empty shared pointer passed as owner is enough here.
  std::vector<float> storage(48);
  const enc::HostArray volume =
      enc::HostArray::adopt(enc::ElementType::float32, {2, 3, 4, 2}, storage.data(), std::shared_ptr<void>());
  const std::vector<double> times{0.0, 1.0};
  // The last argument is the size limit: 16 is far too small for these arrays, while the layout
  // cases pass 2^40 to stay clear of it.
  EXPECT_THROW(enc::in_memory_arrays(dims, enc::block_grid(3, 4, 2, 2), ValueType::float32, volume, times, 16),
               quorlib::ValueError);
}

TEST(StreamingMeta, EveryBandTakesTheValidRange) {
  const enc::CubeDims dims{3, 2, 2, 3};
  const enc::BlockGrid grid = enc::block_grid(2, 2, 1, 1);
  const enc::PreparedMetaInput plain = enc::streaming_meta(dims, grid, false, {0.0, 200.0});
  EXPECT_EQ(plain.branch, enc::PrepBranch::streaming);
  ASSERT_EQ(plain.channel_ranges.size(), 3u);
  for (const auto& r : plain.channel_ranges) EXPECT_EQ(r, (std::array<double, 2>{0.0, 200.0}));
  const enc::PreparedMetaInput logged = enc::streaming_meta(dims, grid, true, {0.0, 200.0});
  // The bound is computed in single precision and then widened. A double-precision log1p would
  // differ in the last digits and fail this exact comparison.
  EXPECT_EQ(logged.channel_ranges[2][1], static_cast<double>(std::log1p(200.0f)));
  EXPECT_TRUE(logged.use_log);
  // log1p(-1) is minus infinity, so a range starting there cannot be recorded when the log is
  // used.
  EXPECT_THROW(enc::streaming_meta(dims, grid, true, {-1.0, 200.0}), quorlib::ValueError);
}
