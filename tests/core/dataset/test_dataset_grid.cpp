// The chunk grid read from a manifest (checks against the cube and the
// archive, halo spans), which chunks a box touches, the feathering weights
// and the blending of chunk answers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "dataset/blend.hpp"
#include "dataset/grid.hpp"

namespace ds = quorlib::dataset;

namespace {

// A 2 x 2 spatial grid in two time segments over a (10, 20, 30) cube.
ds::GridInput two_by_two(std::int64_t overlap, std::int64_t t_overlap) {
  // The chunking member starts as nullopt, so this input describes its extent by its chunks alone;
  // tests that want a declared chunk grid fill it in afterwards.
  ds::GridInput in{10, 20, 30, overlap, t_overlap, {}, std::nullopt};
  // x runs fastest, so entry i is 4t + 2y + x: entry 3 is (0, 1, 1) and entry 5 is (1, 0, 1). The
  // expected indices and messages in the tests below depend on this order.
  for (std::int64_t t = 0; t < 2; ++t)
    for (std::int64_t y = 0; y < 2; ++y)
      for (std::int64_t x = 0; x < 2; ++x)
        in.entries.push_back({{t, y, x},
                              ds::Span{t * 5, t * 5 + 5},
                              ds::Span{y * 10, y * 10 + 10},
                              ds::Span{x * 15, x * 15 + 15},
                              "chunks/c" + std::to_string(t) + std::to_string(y) + std::to_string(x) + ".qrvac"});
  return in;
}

// The lookup stands in for the archive's index and gives the same size whatever name it is asked
// for. Passing 0 makes each chunk file look empty.
ds::EntrySizeLookup all_present(std::uint64_t size = 100) {
  return [size](std::string_view) { return std::optional<std::uint64_t>(size); };
}

// Turns a refusal into its message so that the tables can compare text. An empty string means the
// grid was built; an exception of another type passes through and fails the test.
std::string build_error(const ds::GridInput& in, const ds::EntrySizeLookup& sizes) {
  try {
    ds::ChunkGrid::build(in, sizes);
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(DatasetGrid, HaloSpansAreClippedAtTheCubeEdges) {
  // A halo of 3 in space and 2 in time widens each cell on both sides before the cut. Chunk 0's
  // rows [0, 10) become [-3, 13), cut to [0, 13); chunk 7's frames [5, 10) become [3, 12), cut to
  // [3, 10).
  const auto g = ds::ChunkGrid::build(two_by_two(3, 2), all_present());
  ASSERT_EQ(g.chunks().size(), 8u);
  const auto& first = g.chunk(0);  // t0 y0 x0
  EXPECT_EQ(first.et, (ds::Span{0, 7}));
  EXPECT_EQ(first.ey, (ds::Span{0, 13}));
  EXPECT_EQ(first.ex, (ds::Span{0, 18}));
  const auto& last = g.chunk(7);  // t1 y1 x1
  EXPECT_EQ(last.et, (ds::Span{3, 10}));
  EXPECT_EQ(last.ey, (ds::Span{7, 20}));
  EXPECT_EQ(last.ex, (ds::Span{12, 30}));
  // Widening goes into et, ey and ex only. The cell itself stays as listed, because the feathering
  // needs both spans to tell the core from the halo.
  EXPECT_EQ(last.t, (ds::Span{5, 10}));
}

TEST(DatasetGrid, EntryWithoutTimeBoundsCoversEveryFrame) {
  // The single entry has no time span and the cube has 4 frames, so the build must fill in [0, 4)
  // for the cell and for its trained span.
  ds::GridInput in{
      4, 5, 6, 0, 0, {{{0, 0, 0}, std::nullopt, ds::Span{0, 5}, ds::Span{0, 6}, "chunks/a.qrvac"}}, std::nullopt};
  const auto g = ds::ChunkGrid::build(in, all_present());
  EXPECT_EQ(g.chunk(0).t, (ds::Span{0, 4}));
  EXPECT_EQ(g.chunk(0).et, (ds::Span{0, 4}));
}

TEST(DatasetGrid, TouchingUsesTheTrainedSpan) {
  const auto g = ds::ChunkGrid::build(two_by_two(3, 2), all_present());
  struct Case {
    ds::Span t, y, x;
    std::vector<std::size_t> expected;
  };
  // Expected indices are 4t + 2y + x. With these halos the top chunks are trained on rows [0, 13)
  // and the bottom ones on [7, 20), so row 11 belongs to both. Spans are half-open, which is why
  // row 13 already falls outside the top chunk.
  const std::vector<Case> cases = {
      {{0, 1}, {0, 1}, {0, 1}, {0}},
      {{0, 1}, {11, 12}, {0, 1}, {0, 2}},     // row 11 is in the halo of the top chunk
      {{0, 1}, {13, 14}, {0, 1}, {2}},        // row 13 is past it
      {{6, 7}, {0, 1}, {0, 1}, {0, 4}},       // frame 6 is in the time halo of segment 0
      {{0, 10}, {0, 20}, {0, 30}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{0, 0}, {0, 20}, {0, 30}, {}},         // no frames
  };
  for (const auto& c : cases) EXPECT_EQ(g.touching(c.t, c.y, c.x), c.expected);
}

TEST(DatasetGrid, HostileManifestsNameTheEntry) {
  struct Case {
    std::string name;
    // Each case damages one thing in a valid manifest, so the refusal can only come from that
    // change. The expected text is a fragment of the message, either the entry's number or the
    // rule that was broken.
    std::function<void(ds::GridInput&)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"y beyond the cube", [](ds::GridInput& in) { in.entries[3].y = ds::Span{10, 21}; }, "manifest entry 3"},
      {"negative x", [](ds::GridInput& in) { in.entries[1].x = ds::Span{-1, 15}; }, "'x' bounds"},
      {"empty time", [](ds::GridInput& in) { in.entries[2].time = ds::Span{4, 4}; }, "'time' bounds"},
      {"time beyond the cube", [](ds::GridInput& in) { in.entries[5].time = ds::Span{5, 11}; }, "entry 5"},
      {"missing y", [](ds::GridInput& in) { in.entries[0].y.reset(); }, "missing 'y' bounds"},
      {"short id", [](ds::GridInput& in) { in.entries[4].id = {1, 0}; }, "three integers"},
      {"repeated id", [](ds::GridInput& in) { in.entries[4].id = {0, 0, 0}; }, "repeats"},
      {"shared file", [](ds::GridInput& in) { in.entries[4].file = in.entries[0].file; }, "shared"},
      {"negative halo", [](ds::GridInput& in) { in.overlap = -1; }, "overlap must be >= 0"},
  };
  for (const auto& c : cases) {
    // A fresh input for each case keeps one case's damage out of the next.
    ds::GridInput in = two_by_two(1, 1);
    c.spoil(in);
    // If the build wrongly succeeds, the message is empty, the fragment is not found and the case
    // fails under its own name.
    EXPECT_NE(build_error(in, all_present()).find(c.expected), std::string::npos) << c.name;
  }
}

TEST(DatasetGrid, ChunkFilesAreCheckedAgainstTheArchive) {
  const ds::GridInput in = two_by_two(0, 0);
  // Only the file of entry 5, (1, 0, 1), is absent. The message must carry both the file's name
  // and the reason, so that a user can tell which chunk the archive lacks.
  const std::string missing = build_error(in, [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name == "chunks/c101.qrvac") return std::nullopt;
    return 10;
  });
  EXPECT_NE(missing.find("chunks/c101.qrvac"), std::string::npos);
  EXPECT_NE(missing.find("no such chunk file"), std::string::npos);
  EXPECT_NE(build_error(in, all_present(0)).find("empty"), std::string::npos);
}

// The declared cube must be what the chunks describe: the chunk grid's
// cells fit the cube and hold the listed chunks, or, without a grid, the
// chunks reach every edge. Cells may lack their chunk (a tiled run over some
// tiles only, or tiles without data).
TEST(DatasetGrid, DeclaredShapeMustAgreeWithTheChunks) {
  using Axes = std::array<ds::AxisChunking, 3>;
  // Cell count times cell size gives the cube exactly: 2 x 5 frames, 2 x 10 rows and 2 x 15
  // columns. The cases start from this agreement and break it on one axis or one entry.
  const Axes tiles = {ds::AxisChunking{2, true, 5}, ds::AxisChunking{2, true, 10}, ds::AxisChunking{2, true, 15}};
  struct Case {
    const char* label;
    std::function<void(ds::GridInput&)> change;
    // Compared as a whole, not as a fragment, so rewording a message in the grid code means
    // changing it here too.
    const char* error;  // empty: the grid builds
  };
  const Case cases[] = {
      {"the writer's grid", [&](ds::GridInput& in) { in.chunking = tiles; }, ""},
      {"cells without their chunk",
       [&](ds::GridInput& in) {
         // Seven of the eight chunks go, yet the build succeeds: with a chunk grid the cells
         // account for the cube's extent, and the chunks need not reach its edges.
         in.chunking = tiles;
         in.entries.erase(in.entries.begin() + 1, in.entries.end());
       },
       ""},
      {"a remainder joined to the last cell",
       [&](ds::GridInput& in) {
         in.chunking = tiles;
         (*in.chunking)[2].size = 14;
         // Two cells of 14 cover 28 of the 30 columns, and the 2 left over join the last cell as
         // [14, 30). The coarse time grid further down leaves 6 frames beside cells of 2 and is
         // refused.
         for (auto& e : in.entries) e.x = e.id[2] == 0 ? ds::Span{0, 14} : ds::Span{14, 30};
       },
       ""},
      {"an irregular axis", [&](ds::GridInput& in) { in.chunking = tiles, (*in.chunking)[1] = {2, false, {}}; }, ""},
      {"a height the grid does not fit",
       [&](ds::GridInput& in) { in.chunking = tiles, in.height = 25000; },
       "manifest chunk_grid 'y' (n=2, size=10) disagrees with the dataset's height of 25000"},
      {"a grid of 10^18 cells",
       [&](ds::GridInput& in) {
         // The product of the three counts is 10^18, but the refusal needs only the time axis:
         // 1000000 cells cannot fit into 10 frames.
         in.chunking = Axes{ds::AxisChunking{1000000, true, 1}, ds::AxisChunking{1000000, true, 1},
                            ds::AxisChunking{1000000, true, 1}};
       },
       "manifest chunk_grid 'time' has n=1000000 cells, more than the dataset's frame count of 10"},
      {"a grid too coarse",
       [&](ds::GridInput& in) { in.chunking = tiles, (*in.chunking)[0].size = 2; },
       "manifest chunk_grid 'time' (n=2, size=2) disagrees with the dataset's frame count of 10"},
      {"no cells", [&](ds::GridInput& in) { in.chunking = tiles, (*in.chunking)[2].n = 0; },
       "manifest chunk_grid 'x' must have n >= 1, got 0"},
      {"an empty cell size", [&](ds::GridInput& in) { in.chunking = tiles, (*in.chunking)[2].size = 0; },
       "manifest chunk_grid 'x' size must be >= 1, got 0"},
      {"an id outside the grid",
       [&](ds::GridInput& in) { in.chunking = tiles, (*in.chunking)[1] = {1, false, {}}; },
       "manifest entry 2 (id [0, 1, 0], file 'chunks/c010.qrvac'): id lies outside the chunk grid's 1 'y' cells"},
      {"bounds that are not the cell",
       [&](ds::GridInput& in) { in.chunking = tiles, in.entries[1].x = ds::Span{15, 29}; },
       "manifest entry 1 (id [0, 0, 1], file 'chunks/c001.qrvac'): 'x' bounds [15, 29] are not its cell [15, 30] "
       "of the chunk grid"},
      {"no grid, chunks short of the edge", [&](ds::GridInput& in) { in.width = 31; },
       "the manifest's chunks reach a width of 30, but the dataset declares 31"},
      {"no grid, no chunks", [&](ds::GridInput& in) { in.entries.clear(); },
       "the manifest lists no chunks and has no chunk grid: nothing backs the dataset's 10 x 20 x 30 cube"},
      {"a grid, no chunks",
       [&](ds::GridInput& in) { in.chunking = tiles, in.entries.clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ds::GridInput in = two_by_two(0, 0);
    c.change(in);
    EXPECT_EQ(build_error(in, all_present()), c.error);
  }
}

TEST(DatasetFeather, WeightsArePositiveOnTheTrainedSpanOnly) {
  std::vector<std::int64_t> pos;
  for (std::int64_t p = -2; p < 20; ++p) pos.push_back(p);
  // The core is [5, 12) and the trained span [2, 15). Position p sits at index p + 2, so w[4] to
  // w[6] are positions 2 to 4 on the rising side, and w[14] to w[16] are positions 12 to 14 on the
  // falling side.
  const auto w = ds::feather_1d(pos, 5, 12, 2, 15);
  for (std::size_t i = 0; i < pos.size(); ++i) {
    const std::int64_t p = pos[i];
    ASSERT_TRUE(std::isfinite(w[i]));
    // The end points matter: position 2 is trained and must weigh more than zero, while 15 is one
    // past the span and must weigh exactly zero.
    if (p < 2 || p >= 15)
      EXPECT_EQ(w[i], 0.0) << p;
    else if (p >= 5 && p < 12)
      EXPECT_EQ(w[i], 1.0) << p;
    else
      EXPECT_TRUE(w[i] > 0.0 && w[i] < 1.0) << p;
  }
  // Rising towards the core, falling away from it.
  EXPECT_LT(w[4], w[5]);
  EXPECT_LT(w[5], w[6]);
  EXPECT_GT(w[14], w[15]);
  EXPECT_GT(w[15], w[16]);
}

TEST(DatasetBlend, OneContributionIsKeptExactlyAndSeveralAreAveraged) {
  // Four pixels of two bands; the value of pixel p and band b ends up at out[2p + b].
  ds::Blender b(4, 2);
  const float odd[2] = {0.1f, 3.0e7f + 1.0f};
  b.add(0, 0.37, odd);                  // alone, with a weight that is not 1
  const float a[2] = {1.0f, 2.0f}, c[2] = {3.0f, 6.0f};
  b.add(1, 1.0, a);
  b.add(1, 3.0, c);                     // (1 + 9) / 4, (2 + 18) / 4
  const float nan_band[2] = {5.0f, std::nanf("")};
  // Weights are summed per band, not per pixel. Band 0 becomes (5 x 1 + 1 x 0.5) / 1.5, while band
  // 1 has a single finite contribution and returns it unchanged.
  b.add(2, 1.0, nan_band);              // its band 1 counts for nothing, its band 0 does
  b.add(2, 0.5, a);
  b.add(3, 0.0, a);                     // zero weight: pixel stays empty
  std::vector<float> out(8);
  b.finish(out);
  EXPECT_EQ(out[0], odd[0]);
  EXPECT_EQ(out[1], odd[1]);
  EXPECT_FLOAT_EQ(out[2], 2.5f);
  EXPECT_FLOAT_EQ(out[3], 5.0f);
  EXPECT_FLOAT_EQ(out[4], (5.0f + 0.5f * 1.0f) / 1.5f);
  EXPECT_EQ(out[5], 2.0f);  // the one finite value of the band, exactly
  // A pixel that gathered no weight comes out as NaN rather than zero, so missing data cannot be
  // mistaken for a real answer.
  EXPECT_TRUE(std::isnan(out[6]) && std::isnan(out[7]));
}
