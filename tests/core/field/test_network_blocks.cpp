/*
 * Checks the rules that lay the field network out as an ordered list of blocks in one flat
 * parameter buffer. The deformation, temporal and latent flags go in, and the resulting block
 * names, grid sizes, MLP shapes, decoder width and settings are compared with tables written out
 * by hand. Further tables cover the length check on the flat buffer and the text and verdict of
 * the verification line. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/model_config.hpp"
#include "field/network_blocks.hpp"

namespace qf = quorlib::field;

namespace {

// The flags stand in the order network_blocks takes them, and names lists the expected blocks in
// buffer order.
struct BlocksCase {
  bool deformation, temporal, latent;
  std::vector<std::string> names;
};
class NetworkBlocksTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(NetworkBlocksTest, BufferOrder) {
  const BlocksCase& c = GetParam();
  std::vector<std::string> names;
  for (const qf::NetworkBlock& b : qf::network_blocks(c.deformation, c.temporal, c.latent)) {
    names.emplace_back(b.name);
    // The MLPs are the deformation network and the decoder; every other block is a grid.
    EXPECT_EQ(b.kind == qf::BlockKind::mlp, b.name == "deform_mlp" || b.name == "decoder") << b.name;
  }
  // Comparing whole vectors catches a missing, extra or swapped block, and order matters because
  // it decides where a block's values sit in the buffer.
  EXPECT_EQ(names, c.names);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkBlocksTest,
    ::testing::Values(BlocksCase{false, true, false, {"spatial", "phenology", "decoder"}},
                      BlocksCase{false, true, true, {"spatial", "code", "time", "decoder"}},
                      // without the temporal encoding the latent grids are not built either
                      BlocksCase{false, false, true, {"spatial", "decoder"}},
                      BlocksCase{true, true, false, {"deform_grid", "deform_mlp", "spatial", "phenology", "decoder"}},
                      BlocksCase{true, false, false, {"deform_grid", "deform_mlp", "spatial", "decoder"}}));

TEST(NetworkBlocks, EncodingGrids) {
  namespace p = qf::network_param;
  struct Case {
    bool temporal, latent;
    std::vector<std::string> attributes;
    std::vector<std::int64_t> dims;
    std::vector<std::size_t> first;
  };
  // In a row the three lists run in parallel, one entry per grid. The row {false, true} expects
  // the spatial grid alone, because the latent flag has no effect without the temporal one.
  for (const Case& c : std::vector<Case>{
           {true, false, {"enc_spatial", "enc_phenology"}, {2, 3}, {p::xy_hash_size, p::t_hash_size}},
           {true, true, {"enc_spatial", "enc_code", "enc_time"}, {2, 2, 2},
            {p::xy_hash_size, p::code_hash_size, p::t1d_hash_size}},
           {false, true, {"enc_spatial"}, {2}, {p::xy_hash_size}},
           {false, false, {"enc_spatial"}, {2}, {p::xy_hash_size}}}) {
    std::vector<std::string> attributes;
    std::vector<std::int64_t> dims;
    std::vector<std::size_t> first;
    for (const qf::EncodingGrid& g : qf::encoding_grids(c.temporal, c.latent)) {
      attributes.emplace_back(g.attribute);
      dims.push_back(g.dim);
      first.push_back(g.first_param);
    }
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_EQ(dims, c.dims);
    EXPECT_EQ(first, c.first);
    // The grids are the network's encoding blocks, in buffer order.
    std::vector<std::string> blocks;
    // Deformation stays off because encoding_grids takes no such flag, so deform_grid would have
    // no counterpart in the expected list.
    for (const qf::NetworkBlock& b : qf::network_blocks(false, c.temporal, c.latent))
      if (b.kind == qf::BlockKind::grid) blocks.emplace_back(b.attribute);
    EXPECT_EQ(blocks, c.attributes);
  }
  using W = std::vector<std::int64_t>;
  // Without the latent flag the widths add up: 32 + 16 = 48. With it the last two grids must be
  // equally wide and count once, so {32, 8, 8} gives 32 + 8 = 40, while 8 against 4 yields no
  // width. An empty list yields none either.
  EXPECT_EQ(qf::decoder_input_width(W{32}, false), 32);
  EXPECT_EQ(qf::decoder_input_width(W{32, 16}, false), 48);
  EXPECT_EQ(qf::decoder_input_width(W{32, 8, 8}, true), 40);
  EXPECT_EQ(qf::decoder_input_width(W{32, 8, 4}, true), std::nullopt);
  EXPECT_EQ(qf::decoder_input_width(W{}, false), std::nullopt);
}

TEST(NetworkBlocks, PublishedSettings) {
  struct Case {
    std::int64_t bh, bw, bands;
    bool disable_temporal;
    const char* mode;
    std::int64_t output_dim;
    bool latent;
  };
  // The output dimension is block height times block width times bands, as in 2 * 3 * 4 = 24.
  // Latent needs the exact, case-sensitive mode "latent" and a temporal encoding that is not
  // disabled, which is why the third and fourth rows expect false.
  for (const Case& c : std::vector<Case>{{1, 1, 6, false, "phenology", 6, false},
                                         {2, 3, 4, false, "latent", 24, true},
                                         {2, 2, 1, true, "latent", 4, false},
                                         {1, 1, 3, false, "Latent", 3, false}}) {
    const qf::EncoderModelSettings s = qf::network_settings(c.bh, c.bw, c.bands, c.disable_temporal, c.mode);
    EXPECT_EQ(s.output_dim, c.output_dim) << c.mode;
    EXPECT_EQ(s.latent, c.latent) << c.mode << c.disable_temporal;
    EXPECT_EQ(s.block_h, c.bh);
    EXPECT_EQ(s.block_w, c.bw);
    EXPECT_EQ(s.disable_temporal, c.disable_temporal);
    EXPECT_FALSE(s.enable_deformation);
  }
}

TEST(NetworkBlocks, MlpShapes) {
  const qf::MlpShape decoder{32, 12, 64};
  for (const qf::NetworkBlock& b : qf::network_blocks(true, true, false)) {
    // The decoder gets back the shape passed in, the deformation MLP takes the 8 as its first
    // value, and a grid gets a default-constructed shape instead of an error.
    const qf::MlpShape s = qf::mlp_shape(b, 8, decoder);
    if (b.name == "deform_mlp") EXPECT_EQ(s, (qf::MlpShape{8, 2, 64}));
    else if (b.name == "decoder") EXPECT_EQ(s, decoder);
    else EXPECT_EQ(s, qf::MlpShape{}) << b.name;
  }
}

TEST(NetworkBlocks, FlatBufferChecks) {
  struct Case {
    std::int64_t ndim, numel;
    std::vector<std::int64_t> floats;
    const char* message;  // nullptr: accepted
  };
  // The needed length is the sum of floats, here 10 + 20 = 30. A surplus value is accepted, one
  // value too few is not, and a two-dimensional buffer is refused even with 30 values. An empty
  // list needs nothing, so an empty buffer passes.
  for (const Case& c : std::vector<Case>{
           {1, 30, {10, 20}, nullptr},
           {1, 31, {10, 20}, nullptr},
           {1, 29, {10, 20}, "flat weight buffer of 29 values is too short: the network needs 30"},
           {2, 30, {10, 20}, "flat weight buffer of 30 values is too short: the network needs 30"},
           {1, 0, {}, nullptr}}) {
    if (!c.message) {
      EXPECT_NO_THROW(qf::check_flat_buffer(c.ndim, c.numel, c.floats));
      continue;
    }
    try {
      qf::check_flat_buffer(c.ndim, c.numel, c.floats);
      ADD_FAILURE() << c.message;
    } catch (const quorlib::RuntimeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(NetworkBlocks, VerificationLine) {
  struct Case {
    double mae, max_err, tol;
    bool passed;
    const char* line;
  };
  // The verdict compares the mean error with the tolerance and ignores the maximum: the last row
  // passes with an infinite maximum. The comparison is strict, since a mean of 1e-3 fails at
  // tolerance 1e-3, and NaN fails too. A negative NaN must print without its sign.
  for (const Case& c : std::vector<Case>{
           {1.2e-5, 1e-4, 1e-3, true, "[Verify] MAE=0.000012  MaxErr=0.000100  (PASS)"},
           {1e-3, 2.5, 1e-3, false, "[Verify] MAE=0.001000  MaxErr=2.500000  (FAIL)"},
           {std::nan(""), -std::nan(""), 1.0, false, "[Verify] MAE=nan  MaxErr=nan  (FAIL)"},
           {0.0, HUGE_VAL, 1e-6, true, "[Verify] MAE=0.000000  MaxErr=inf  (PASS)"}}) {
    const qf::Verification v = qf::verification(c.mae, c.max_err, c.tol);
    EXPECT_EQ(v.passed, c.passed);
    EXPECT_EQ(v.line, c.line);
  }
}

}  // namespace
