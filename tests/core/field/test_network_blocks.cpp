#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field/network_blocks.hpp"

namespace qf = quorlib::field;

namespace {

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

}  // namespace
