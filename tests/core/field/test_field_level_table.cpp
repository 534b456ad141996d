// Level tables, table addressing and the flat weight layout of the field.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/field_layout.hpp"
#include "field/grid_index.hpp"
#include "field/kernel_choice.hpp"
#include "field/level_table.hpp"
#include "field/mlp_layout.hpp"

namespace qf = quorlib::field;

namespace {

// Pins the numbers that fix where a weight lives in the field's flat parameter vector. Grid
// settings become level tables whose levels lie back to back, the index functions turn a vertex
// into an entry of one level, the MLP layout does the same for padded decoder matrices, and the
// field layout then chains spatial grid, temporal grid and decoder. The expected values are worked
// out by hand, so a change in rounding, padding or order shows up here as a wrong number. The
// tests share no state; refusals are checked by error type and mostly by exact text.
struct LevelCase {
  const char* name;
  int dim;
  qf::GridParams params;
  std::vector<std::int64_t> resolutions;
  std::vector<std::int64_t> sizes;
  std::vector<bool> hashed;
};

// Takes a pointer to member, so one helper pulls out vertex counts, table sizes or offsets in
// level order, and a mismatch prints as a whole column.
std::vector<std::int64_t> column(const qf::LevelTable& t, std::int64_t qf::GridLevel::*field) {
  std::vector<std::int64_t> out;
  for (const auto& l : t.levels) out.push_back(l.*field);
  return out;
}

TEST(FieldLevelTable, ReproducesTheWorkedExamples) {
  // The parameters read as levels, features per level, log2 of the table cap, vertices on the
  // coarsest axis, and growth per level. A table holds vertices^dim entries rounded up to a
  // multiple of 8 until the cap is passed: 5 x 5 = 25 gives 32 and 10 x 10 = 100 gives 104. With a
  // cap of 2^19 = 524288, 724 x 724 = 524176 still fits, but 725 x 725 = 525625 does not, so that
  // level is hashed into exactly 524288 entries.
  const std::vector<LevelCase> cases = {
      {"2d, 8 levels",
       2,
       {8, 2, 19, 16, 2.0},
       {16, 32, 64, 128, 256, 512, 1024, 2048},
       {256, 1024, 4096, 16384, 65536, 262144, 524288, 524288},
       {false, false, false, false, false, false, true, true}},
      {"3d, 4 levels",
       3,
       {4, 2, 19, 16, 2.0},
       {16, 32, 64, 128},
       {4096, 32768, 262144, 524288},
       {false, false, false, true}},
      {"dense, aligned to 8",
       2,
       {3, 2, 19, 5, 2.0},
       {5, 10, 20},
       {32, 104, 400},
       {false, false, false}},
      {"724 per axis stays dense", 2, {1, 2, 19, 724, 2.0}, {724}, {524176}, {false}},
      {"725 per axis is hashed", 2, {1, 2, 19, 725, 2.0}, {725}, {524288}, {true}},
      // Single precision: level 3 has 54 vertices per axis (double gives 55).
      {"deformation grid",
       3,
       {4, 2, 14, 16, 1.5},
       {16, 24, 36, 54},
       {4096, 13824, 16384, 16384},
       {false, false, true, true}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qf::LevelTable t = qf::make_level_table(c.dim, c.params);
    EXPECT_EQ(column(t, &qf::GridLevel::n_verts), c.resolutions);
    EXPECT_EQ(column(t, &qf::GridLevel::table_size), c.sizes);
    // The hashed flags are bools, which column() cannot take, so they are gathered in the loop.
    std::vector<bool> hashed;
    std::int64_t offset = 0;
    for (const auto& l : t.levels) {
      hashed.push_back(l.hashed);
      // The scale is the number of cells along an axis, one less than its vertices: 16 vertices
      // give 15.0.
      EXPECT_EQ(l.scale, static_cast<double>(l.n_verts) - 1.0);
      EXPECT_EQ(l.offset, offset);
      // Offsets count single weights, not table entries, hence the factor of features. After the
      // last level the running sum must equal n_params, which shows that there is no gap between
      // levels.
      offset += l.table_size * c.params.features_per_level;
    }
    EXPECT_EQ(hashed, c.hashed);
    EXPECT_EQ(t.n_params, offset);
    EXPECT_EQ(t.output_dim(), c.params.n_levels * c.params.features_per_level);
  }
  // (32 + 104 + 400) entries x 2 features = 1072.
  EXPECT_EQ(qf::make_level_table(2, {3, 2, 19, 5, 2.0}).n_params, 1072);
  // Two levels come before it: (256 + 1024) x 2 = 2560.
  EXPECT_EQ(qf::make_level_table(2, {8, 2, 19, 16, 2.0}).levels[2].offset, 2560);
  EXPECT_EQ(qf::make_level_table(3, {4, 2, 14, 16, 1.5}).output_dim(), 8);
}

TEST(FieldLevelTable, RejectsScalesThatAreNotNumbers) {
  for (double scale : {0.0, -1.0}) {
    EXPECT_THROW(qf::make_level_table(2, {2, 2, 19, 16, scale}), quorlib::ValueError);
    // With no levels the growth factor is never applied, so the same scales pass.
    EXPECT_NO_THROW(qf::make_level_table(2, {0, 2, 19, 16, scale}));
  }
  // The second level would need about 1.6e31 vertices per axis, more than the 64-bit count can
  // hold.
  EXPECT_THROW(qf::make_level_table(2, {2, 2, 19, 16, 1e30}), quorlib::ValueError);
}

// The tensor-library grid: its size checks, and its table column by column.
TEST(FieldLevelTable, TensorGridRejectsSizesOutOfRange) {
  struct Case {
    std::int64_t dim, levels, features, log2;
    const char* message;
  };
  // The third row breaks both limits and expects the dimension message, which pins the dimension
  // check as the earlier one.
  for (const Case& c : std::vector<Case>{{0, 2, 2, 19, "grid dimension out of range"},
                                         {17, 2, 2, 19, "grid dimension out of range"},
                                         {17, 2000, 2, 19, "grid dimension out of range"},
                                         {2, 1025, 2, 19, "grid size out of range"},
                                         {2, 2, 0, 19, "grid size out of range"},
                                         {2, 2, (1 << 20) + 1, 19, "grid size out of range"},
                                         {2, 2, 2, 62, "grid size out of range"},
                                         {2, 2, 2, -1, "grid size out of range"}}) {
    try {
      qf::tensor_grid_table(c.dim, c.levels, c.features, c.log2, 16, 2.0);
      // Reached only when the call did not throw; an exception of another type escapes the catch
      // and fails the test as well.
      ADD_FAILURE() << c.message;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // 16 dimensions, one feature and a log2 size of 0 are accepted, right next to the refused 17, 0
  // and -1. A level count of zero or below gives an empty table instead of an error.
  EXPECT_TRUE(qf::tensor_grid_table(16, 0, 1, 0, 16, 2.0).levels.empty());
  EXPECT_TRUE(qf::tensor_grid_table(2, -3, 2, 19, 16, 2.0).levels.empty());
}

TEST(FieldLevelTable, TensorGridColumns) {
  const qf::LevelTable t = qf::tensor_grid_table(2, 3, 2, 8, 16, 2.0);
  const qf::LevelColumns c = qf::level_columns(t);
  EXPECT_EQ(c.resolutions, column(t, &qf::GridLevel::n_verts));
  EXPECT_EQ(c.sizes, column(t, &qf::GridLevel::table_size));
  EXPECT_EQ(c.base_offsets, column(t, &qf::GridLevel::offset));
  std::vector<std::int64_t> offsets = c.base_offsets;
  // The offsets column is the base offsets closed by the total, so level l spans offsets[l] to
  // offsets[l + 1], the last one included.
  offsets.push_back(t.n_params);
  EXPECT_EQ(c.offsets, offsets);
  // Stops the test here on a wrong size, since the loop below indexes the columns.
  ASSERT_EQ(c.hashed.size(), 3u);
  for (std::size_t l = 0; l < 3; ++l) {
    EXPECT_EQ(c.hashed[l], t.levels[l].hashed ? 1 : 0);
    EXPECT_EQ(c.scales[l], t.levels[l].scale);
  }
  // One row per cell corner, with axis 0 in the lowest bit of the corner number: corner 1 is (1,
  // 0) and corner 2 is (0, 1). In three dimensions corner 6, binary 110, is (0, 1, 1).
  EXPECT_EQ(c.corner_bits, (std::vector<std::int64_t>{0, 0, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(qf::level_columns(qf::tensor_grid_table(3, 1, 2, 8, 4, 2.0)).corner_bits,
            (std::vector<std::int64_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
}

TEST(FieldGridIndex, HashAndDenseIndex) {
  // Each coordinate is multiplied by its axis's constant, cut to 32 bits, and XORed in; axis 0 has
  // multiplier 1. Here 5 x 2654435761 leaves 387276917 after the cut, and XOR with 3 gives
  // 387276918, which is entry 352374 of 524288.
  const std::uint64_t h35 = 3u ^ ((5ull * 2654435761ull) % (1ull << 32));
  const std::int64_t v35[] = {3, 5};
  EXPECT_EQ(qf::hash_vertex(v35), h35);
  EXPECT_EQ(qf::hash_index(v35, 524288), static_cast<std::int64_t>(h35 % 524288));
  const std::int64_t v357[] = {3, 5, 7};
  const std::uint64_t h357 = h35 ^ ((7ull * 805459861ull) % (1ull << 32));
  EXPECT_EQ(qf::hash_index(v357, 524288), static_cast<std::int64_t>(h357 % 524288));
  const std::int64_t neg[] = {-1, 0};
  // -1 wraps to 2^32 - 1, and the remainder by 524288 is then the last entry, 524287.
  EXPECT_EQ(qf::hash_vertex(neg), 4294967295u);
  EXPECT_EQ(qf::hash_index(neg, 524288), 524287);

  // One vertex beyond the last aliases another vertex of the level.
  const std::int64_t beyond[] = {16, 3};
  const std::int64_t alias[] = {0, 4};
  // Axis 0 runs fastest: 16 + 3 x 16 and 0 + 4 x 16 are both 64.
  EXPECT_EQ(qf::ravel_index(beyond, 16), 64);
  EXPECT_EQ(qf::ravel_index(alias, 16), 64);
  const std::int64_t below[] = {-1, 0};
  const qf::GridLevel dense{16, 15.0, 256, false, 0};
  // The raw index is -1, and a floored remainder by the table size of 256 brings it to 255. The
  // built-in % would leave -1, outside the table.
  EXPECT_EQ(qf::level_index(dense, below), 255);
  EXPECT_EQ(qf::floor_mod(-7, 5), 3);
  EXPECT_EQ(qf::floor_mod(7, 5), 2);
}

TEST(FieldMlpLayout, PaddedBlocks) {
  EXPECT_EQ(qf::pad16(0), 0);
  EXPECT_EQ(qf::pad16(1), 16);
  EXPECT_EQ(qf::pad16(16), 16);
  EXPECT_EQ(qf::pad16(17), 32);
  EXPECT_EQ(qf::pad16(35), 48);

  // 35 inputs, width 64, 3 outputs and 2 hidden layers. Blocks are rows x columns, with inputs
  // padded to 48 and outputs to 16: 3072 + 4096 + 1024 = 8192 weights.
  const qf::MlpLayout two(35, 64, 3, 2);
  ASSERT_EQ(two.layers().size(), 3u);
  EXPECT_EQ(two.n_params(), 64u * 48 + 64 * 64 + 16 * 64);
  EXPECT_EQ(two.layers()[0].block_cols, 48);
  EXPECT_EQ(two.layers()[2].block_rows, 16);
  // The real output count stays 3; the other 13 rows of the block are padding.
  EXPECT_EQ(two.layers()[2].out_features, 3);
  EXPECT_EQ(two.layers()[2].offset, 64u * 48 + 64 * 64);

  // A single layer takes the first-layer shape: width x pad16(inputs).
  const qf::MlpLayout one(35, 64, 3, 0);
  ASSERT_EQ(one.layers().size(), 1u);
  EXPECT_EQ(one.n_params(), 3072u);
  // Only 3 of the block's 64 rows are outputs, and as the last layer it has no ReLU.
  EXPECT_EQ(one.layers()[0].out_features, 3);
  EXPECT_FALSE(one.layers()[0].relu);
}

// The checked entry points of the hash: the multiplier of an axis and the
// index of a vertex of any size.
TEST(FieldGridIndex, CheckedHash) {
  EXPECT_EQ(qf::hash_prime(0), 1);
  EXPECT_EQ(qf::hash_prime(6), 2165219737);
  const std::int64_t v35[] = {3, 5};
  EXPECT_EQ(qf::checked_hash_index(v35, 524288), qf::hash_index(v35, 524288));
  // Seven axes is the most the multipliers cover, so seven ones hash and eight are refused.
  const std::vector<std::int64_t> eight(8, 1), seven(7, 1);
  EXPECT_EQ(qf::checked_hash_index(seven, 97), qf::hash_index(seven, 97));
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{[] { qf::hash_prime(7); }, "list index out of range"},
                                         {[] { qf::hash_prime(-1); }, "list index out of range"},
                                         {[&] { qf::checked_hash_index(eight, 97); }, "list index out of range"},
                                         {[&] { qf::checked_hash_index(v35, 0); }, "table_size must be positive"},
                                         {[&] { qf::checked_hash_index(v35, -4); }, "table_size must be positive"}}) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const quorlib::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The loop above catches the common base class to compare texts, so the exact types are pinned
  // here.
  EXPECT_THROW(qf::hash_prime(9), quorlib::IndexError);
  EXPECT_THROW(qf::checked_hash_index(v35, 0), quorlib::ValueError);
}

TEST(FieldKernels, ChoiceByName) {
  EXPECT_EQ(qf::kernel_choice_named("best"), qf::KernelChoice::best);
  EXPECT_EQ(qf::kernel_choice_named("x86-64-v4"), qf::KernelChoice::x86_64_v4);
  EXPECT_EQ(qf::kernel_choice_named("x86-64-v3"), qf::KernelChoice::x86_64_v3);
  EXPECT_EQ(qf::kernel_choice_named("baseline"), qf::KernelChoice::baseline);
  try {
    // An unknown name is refused and quoted in the message; it does not fall back to another
    // variant.
    qf::kernel_choice_named("avx");
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown kernel variant 'avx'");
  }
}

// The layers and blocks of an MLP as both the native layout and the tensor
// network's modules take them.
TEST(FieldMlpLayout, LayersAndBlocks) {
  using F = qf::LayerFeatures;
  struct Case {
    std::int64_t in, width, out, hidden;
    std::vector<F> features;
  };
  // Only the input count is padded here: 35 becomes 48, while width 8 and outputs 3 and 40 stay as
  // given. A negative hidden count acts like 0 and leaves a single layer.
  for (const Case& c : std::vector<Case>{{35, 64, 3, 2, {F{48, 64}, F{64, 64}, F{64, 3}}},
                                         {35, 64, 3, 1, {F{48, 64}, F{64, 3}}},
                                         {35, 64, 3, 0, {F{48, 3}}},
                                         {35, 64, 3, -2, {F{48, 3}}},
                                         {16, 8, 40, 1, {F{16, 8}, F{8, 40}}}})
    EXPECT_EQ(qf::mlp_layer_features(c.in, c.width, c.out, c.hidden), c.features) << c.hidden;
  using B = qf::BlockShape;
  EXPECT_EQ(qf::mlp_block_shape(0, 3, 35, 3, 64), (B{64, 48}));
  EXPECT_EQ(qf::mlp_block_shape(1, 3, 35, 3, 64), (B{64, 64}));
  // The last layer pads its 3 outputs to 16 rows.
  EXPECT_EQ(qf::mlp_block_shape(2, 3, 35, 3, 64), (B{16, 64}));
  EXPECT_EQ(qf::mlp_block_shape(0, 1, 35, 3, 64), (B{64, 48}));  // first-layer rule first
  // Python's floor division below zero.
  EXPECT_EQ(qf::pad16(-1), 0);
  EXPECT_EQ(qf::pad16(-16), -16);
  // -20 + 15 = -5 floors to -1 block, so -16; truncating division would give 0.
  EXPECT_EQ(qf::pad16(-20), -16);
  EXPECT_EQ(qf::pad16(-33), -32);

  EXPECT_NO_THROW(qf::check_weight_fits(64, 48, B{64, 48}));
  // A weight may be smaller than its block: 3 rows in 16 leave 13 spare.
  EXPECT_NO_THROW(qf::check_weight_fits(3, 64, B{16, 64}));
  for (const auto& [rows, cols] : std::vector<std::pair<std::int64_t, std::int64_t>>{{65, 48}, {64, 49}}) {
    try {
      qf::check_weight_fits(rows, cols, B{64, 48});
      ADD_FAILURE();
    } catch (const quorlib::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "weight of shape [" + std::to_string(rows) + ", " + std::to_string(cols) +
                                           "] does not fit its [64, 48] block");
    }
  }
}

// Grid outputs are 16 x 2 = 32 spatial and 8 x 2 = 16 temporal features, 48 in total, already a
// multiple of 16.
qf::FieldConfig example_config() {
  qf::FieldConfig c;
  c.n_bands = 6;
  c.xy = {16, 2, 19, 16, 1.5};
  c.t = {8, 2, 19, 16, 1.5};
  c.spatial_scale = 0.1;
  c.decoder_hidden = 64;
  c.n_hidden_layers = 2;
  return c;
}

TEST(FieldLayout, BlocksFollowEachOther) {
  const qf::FieldLayout layout(example_config());
  EXPECT_EQ(layout.decoder_input_dim(), 48);
  // 64 x 48 + 64 x 64 + 16 x 64, with the 6 bands padded to 16 rows.
  EXPECT_EQ(layout.decoder().n_params(), 8192u);
  ASSERT_EQ(layout.blocks().size(), 3u);
  EXPECT_EQ(layout.blocks()[0].name, "spatial");
  EXPECT_EQ(layout.blocks()[1].name, "phenology");
  EXPECT_EQ(layout.blocks()[2].name, "decoder");
  EXPECT_EQ(layout.temporal_offset(), static_cast<std::size_t>(layout.spatial().n_params));
  EXPECT_EQ(layout.decoder_offset(), layout.temporal_offset() + layout.temporal()->n_params);
  EXPECT_EQ(layout.n_params(), layout.decoder_offset() + 8192u);

  qf::FieldConfig flat = example_config();
  flat.disable_temporal = true;
  flat.block_h = 2;
  flat.block_w = 3;
  const qf::FieldLayout spatial_only(flat);
  // Without a temporal grid the accessor returns null, so callers must test it before use; the
  // decoder input drops to the 32 spatial features.
  EXPECT_EQ(spatial_only.temporal(), nullptr);
  EXPECT_EQ(spatial_only.decoder_input_dim(), 32);
  // 6 bands for each pixel of a 2 x 3 block.
  EXPECT_EQ(spatial_only.output_dim(), 36);
  ASSERT_EQ(spatial_only.blocks().size(), 2u);
  EXPECT_EQ(spatial_only.blocks()[1].name, "decoder");
}

TEST(FieldLayout, RejectsSizesOutOfRange) {
  const std::vector<std::pair<const char*, void (*)(qf::FieldConfig&)>> bad = {
      {"no spatial level", [](qf::FieldConfig& c) { c.xy.n_levels = 0; }},
      {"no band", [](qf::FieldConfig& c) { c.n_bands = 0; }},
      {"empty block", [](qf::FieldConfig& c) { c.block_w = 0; }},
      {"no hidden width", [](qf::FieldConfig& c) { c.decoder_hidden = 0; }},
      {"negative hidden layers", [](qf::FieldConfig& c) { c.n_hidden_layers = -1; }},
      {"zero temporal scale", [](qf::FieldConfig& c) { c.t.per_level_scale = 0; }},
  };
  for (const auto& [name, edit] : bad) {
    SCOPED_TRACE(name);
    // A fresh copy per case, so exactly one setting is wrong at a time.
    qf::FieldConfig c = example_config();
    edit(c);
    // The braces matter: as a statement, FieldLayout(c) would declare a new variable c instead of
    // building a layout from this one.
    EXPECT_THROW(qf::FieldLayout{c}, quorlib::ValueError);
  }
  qf::FieldConfig huge = example_config();
  // The eight finest levels each reach the cap of 2^24 entries, which at 16 features is 2^31
  // weights for them alone. Such a size has its own error type, apart from the ValueError for bad
  // settings.
  huge.xy = {16, 16, 24, 16, 2.0};
  EXPECT_THROW(qf::FieldLayout{huge}, quorlib::NotImplementedError);
}

}  // namespace
