// The metadata training-data preparation records, for both branches: keys,
// values and the order they are written in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/prepared_meta.hpp"
#include "json/json.hpp"

namespace enc = quorlib::encoder;
namespace json = quorlib::json;

namespace {

// Follows the object's own iteration order, so comparing the result with a list checks the order
// of the keys as well as their presence.
std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& item : o) out.push_back(item.first);
  return out;
}

std::string text(const json::Object& o) { return json::dumps(json::Value(o), json::DumpOptions::compact(true)); }

// Fixed sample of 2 frames, 5 x 3 pixels and 1 channel; only the branch, the block size and the
// earlier layout vary. The height and width given to block_grid have to match those in dims.
enc::PreparedMetaInput input(enc::PrepBranch branch, std::int64_t bh, std::int64_t bw, bool had_block_layout) {
  enc::PreparedMetaInput in;
  in.branch = branch;
  in.dims = {2, 5, 3, 1};
  in.grid = enc::block_grid(5, 3, bh, bw);
  in.use_log = true;
  in.channel_ranges = {{0.0, 2.5}};
  in.had_block_layout = had_block_layout;
  return in;
}

}  // namespace

// The comparison of the whole text pins key order and number format. An earlier block layout
// removes nothing here, unlike in the in-memory branch.
TEST(PreparedMeta, Streaming) {
  const enc::PreparedMeta m = enc::prepared_meta(input(enc::PrepBranch::streaming, 1, 1, true));
  EXPECT_TRUE(m.removed.empty());
  EXPECT_EQ(text(m.entries),
            R"({"data_range": [[0.0, 2.5]], "use_log": true, "block_size": [1, 1], "height": 5, "width": 3, )"
            R"("pixel_norm_params": {"H": 5, "W": 3}, "original_shape": [2, 5, 3, 1], "padded_shape": [2, 5, 3, 1]})");
}

TEST(PreparedMeta, StreamingWithBlocks) {
  const enc::PreparedMeta m = enc::prepared_meta(input(enc::PrepBranch::streaming, 2, 2, false));
  // Padding rounds each side up to whole blocks: 5 x 3 pixels become 6 x 4. The normalization
  // sizes count blocks instead, 6 / 2 = 3 by 4 / 2 = 2.
  EXPECT_EQ(m.entries.at("padded_shape"), json::Value(json::Array{2, 6, 4, 1}));
  EXPECT_EQ(m.entries.at("pixel_norm_params"), json::Value(json::Object{{"H", 3}, {"W", 2}}));
}

struct InMemoryCase {
  const char* name;
  std::int64_t bh, bw;
  bool had_block_layout;
  std::vector<std::string> removed;
  std::vector<std::string> keys;
};

class PreparedMetaInMemory : public ::testing::TestWithParam<InMemoryCase> {};

TEST_P(PreparedMetaInMemory, KeysInOrder) {
  const InMemoryCase& c = GetParam();
  const enc::PreparedMeta m = enc::prepared_meta(input(enc::PrepBranch::in_memory, c.bh, c.bw, c.had_block_layout));
  EXPECT_EQ(m.removed, c.removed);
  EXPECT_EQ(keys_of(m.entries), c.keys);
  EXPECT_EQ(m.entries.at("original_shape"), json::Value(json::Array{2, 5, 3, 1}));
  EXPECT_EQ(m.entries.at("block_size"), json::Value(json::Array{c.bh, c.bw}));
  // The unit case writes no height, so find gives null and the check is skipped; the key list
  // above already fixes where it has to appear. The height counts block rows: 5 for single pixels,
  // 3 for 2 x 2 blocks.
  if (const json::Value* h = m.entries.find("height")) {
    EXPECT_EQ(*h, json::Value(c.bh == 1 ? 5 : 3));
  }
}

// With 1 x 1 blocks, height and width are written only if the metadata had a block layout before,
// and its padded_shape is then listed for removal. Real blocks write all three and remove nothing.
// The names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedMetaInMemory,
    ::testing::Values(
        InMemoryCase{"unit", 1, 1, false, {}, {"use_log", "original_shape", "data_range", "block_size",
                                               "pixel_norm_params"}},
        InMemoryCase{"unit_after_blocks", 1, 1, true, {"padded_shape"},
                     {"use_log", "original_shape", "height", "width", "data_range", "block_size",
                      "pixel_norm_params"}},
        InMemoryCase{"blocks", 2, 2, false, {},
                     {"use_log", "original_shape", "height", "width", "padded_shape", "data_range", "block_size",
                      "pixel_norm_params"}}),
    [](const auto& info) { return std::string(info.param.name); });
