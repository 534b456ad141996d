/*
 * Checks how a block reshape decides where its output goes and where a scratch file may live,
 * without allocating the large buffers involved. The first half passes cube sizes and a memory
 * figure to the planner, then compares its choices, byte counts and printed lines. The second half
 * runs the folder search against a table of free space, with callbacks standing in for the disk
 * and the console. Sizes and folders are plain inputs, so the results don't depend on the machine
 * running the tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/block_reshape.hpp"

namespace enc = quorlib::encoder;

namespace {

struct ReshapeCase {
  const char* name;
  enc::HostValueType type;
  std::int64_t frames;  // of a 6 x 8 x 2 cube in 2 x 2 blocks
  double available_gb;
  // The expected choices. half describes the output type and downcast the act of reducing to it,
  // so a float16 input has half set without a downcast.
  bool downcast, half, mmap;
};
class BlockReshapeTest : public ::testing::TestWithParam<ReshapeCase> {};

TEST_P(BlockReshapeTest, WhereTheOutputGoes) {
  const ReshapeCase& c = GetParam();
  const enc::CubeDims dims{c.frames, 6, 8, 2};
  const enc::BlockGrid g = enc::block_grid(6, 8, 2, 2);
  const enc::BlockReshapePlan p = enc::plan_block_reshape(dims, g, dims.pixels() * 2, c.type, c.available_gb);
  EXPECT_EQ(p.downcast, c.downcast) << c.name;
  EXPECT_EQ(p.half, c.half) << c.name;
  EXPECT_EQ(p.use_mmap, c.mmap) << c.name;
  // A 6 by 8 frame gives 12 blocks of 2 x 2 x 2 = 8 values. Three frames therefore take 288
  // values: 1152 bytes as float32, or 576 as float16.
  EXPECT_EQ(p.output_bytes, c.frames * 12 * 8 * (c.half ? 2 : 4)) << c.name;
  // A downcast is reported in a line of its own, on top of the two usual ones.
  EXPECT_EQ(p.lines.size(), c.downcast ? 3U : 2U) << c.name;
}

// 3 frames hold 288 values; 10^7 frames 9.6e8 float32 values (3.6 GB), 3 x 10^7 frames 10.7 GB.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockReshapeTest,
    ::testing::Values(ReshapeCase{"small float32 in memory", enc::HostValueType::float32, 3, 64.0, false, false, false},
                      ReshapeCase{"small float16", enc::HostValueType::float16, 3, 64.0, false, true, false},
                      ReshapeCase{"another type is held as float32", enc::HostValueType::other, 3, 64.0, false, false,
                                  false},
                      ReshapeCase{"peak above the memory", enc::HostValueType::float32, 10000000, 10.0, false, false,
                                  true},
                      ReshapeCase{"above 8 GB of float32", enc::HostValueType::float32, 30000000, 64.0, true, true,
                                  false}));

TEST(BlockReshape, Lines) {
  const enc::CubeDims dims{3, 5, 7, 2};
  const enc::BlockReshapePlan p =
      enc::plan_block_reshape(dims, enc::block_grid(5, 7, 2, 2), dims.pixels() * 2, enc::HostValueType::float32, 1.5);
  // Five rows and seven columns are padded to 6 and 8, giving 3 by 4 blocks of 8 values. The peak
  // reads 4.0 GB though input and output both round to 0.0, so it counts more than the two
  // buffers, and even this tiny cube goes to a memmap when 1.5 GB is available.
  EXPECT_EQ(p.lines, (std::vector<std::string>{
                         "[block reshape] block=[2, 2]: (3, 5, 7, 2) -> (3, 3, 4, 8)  (pad: +1 rows, +1 cols)",
                         "[block reshape] input 0.0 GB, output 0.0 GB, peak 4.0 GB vs avail 1.5 GB => memmap output "
                         "buffer"}));
  // The scratch file gets a tenth more than the output: 3 * 12 * 8 * 4 = 1152 bytes, times 1.1 is
  // 1267.2, cut to 1267 by the cast.
  EXPECT_EQ(p.scratch_bytes, static_cast<std::int64_t>(3 * 12 * 8 * 4 * 1.1));
}

// Folders with their free bytes (none: unreadable), the configured folder,
// and the folder chosen ("" when none has room).
struct ScratchCase {
  const char* name;
  std::map<std::string, std::optional<std::int64_t>> free;
  std::optional<std::string> configured;
  std::string chosen;
  std::vector<std::string> lines;
};
class ScratchDirTest : public ::testing::TestWithParam<ScratchCase> {};

// Binary gigabytes, 1024^3 bytes, the unit in which the expected lines print free space.
constexpr std::int64_t kGB = 1073741824;

TEST_P(ScratchDirTest, FirstFolderWithRoom) {
  const ScratchCase& c = GetParam();
  std::vector<std::string> lines;
  // at() throws for a folder the case doesn't list, so a search that asks about an unexpected
  // folder fails the test.
  const auto free = [&](const std::string& dir) { return c.free.at(dir); };
  const auto print = [&](const std::string& line) { lines.push_back(line); };
  if (c.chosen.empty()) {
    try {
      enc::choose_scratch_dir(c.configured, "/tmp", 3 * kGB, free, print);
      FAIL() << c.name;
    } catch (const quorlib::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "No tmp dir found with 3.0 GB free. Set QUORLIB_TMPDIR=<path> to point at a drive with "
                             "space.") << c.name;
    }
  } else {
    EXPECT_EQ(enc::choose_scratch_dir(c.configured, "/tmp", 3 * kGB, free, print), c.chosen) << c.name;
  }
  // Compared after an error too, so rejected folders must be printed before the throw. A search
  // that succeeds prints nothing past the chosen folder, and an unreadable folder gets no line.
  // Exactly 3 GB free is enough for a 3 GB request.
  EXPECT_EQ(lines, c.lines) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ScratchDirTest,
    ::testing::Values(
        ScratchCase{"the system folder", {{"/tmp", 4 * kGB}}, std::nullopt, "/tmp",
                    {"[block reshape]   candidate /tmp free = 4.0 GB [OK]"}},
        // an empty setting counts as none
        ScratchCase{"an empty setting", {{"/tmp", 3 * kGB}}, "", "/tmp",
                    {"[block reshape]   candidate /tmp free = 3.0 GB [OK]"}},
        ScratchCase{"the setting first", {{"/big", 8 * kGB}, {"/tmp", 8 * kGB}}, "/big", "/big",
                    {"[block reshape]   candidate /big free = 8.0 GB [OK]"}},
        ScratchCase{"a full setting", {{"/big", kGB}, {"/tmp", 8 * kGB}}, "/big", "/tmp",
                    {"[block reshape]   candidate /big free = 1.0 GB [too small]",
                     "[block reshape]   candidate /tmp free = 8.0 GB [OK]"}},
        ScratchCase{"an unreadable setting is passed over", {{"/gone", std::nullopt}, {"/tmp", 8 * kGB}}, "/gone",
                    "/tmp", {"[block reshape]   candidate /tmp free = 8.0 GB [OK]"}},
        ScratchCase{"no room anywhere", {{"/big", kGB}, {"/tmp", std::nullopt}}, "/big", "",
                    {"[block reshape]   candidate /big free = 1.0 GB [too small]"}}));

}  // namespace
