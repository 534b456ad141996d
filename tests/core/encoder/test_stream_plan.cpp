/*
 * Checks the arithmetic that sizes a streaming training run: how many steps it takes, which chunks
 * of frames form a pool, whether a pool stays in device memory, and how many chunks fit a memory
 * budget. The first step test passes the total from stream_step_plan on to steps_for_pool, and the
 * chunk tests check draws of PoolChunkPlan against rules that do not depend on the order drawn.
 * The expected numbers are written out, so a changed rounding rule or lower limit shows up as a
 * failed comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "common/errors.hpp"
#include "encoder/stream_plan.hpp"

namespace enc = quorlib::encoder;

TEST(StreamStepPlan, FollowsTheStepBudget) {
  // 4 frames of a 10 x 20 grid, batch 256, 10 epochs, warm-up 0.1.
  const auto p = enc::stream_step_plan(4, 200, 256, 10, 0.1);
  EXPECT_EQ(p.total_pixels, 800);
  EXPECT_EQ(p.steps_per_epoch, 4);
  // Ten epochs of ceil(800 / 256) = 4 steps would give 40, which is raised to a floor of 2005. The
  // next two values derive from the raised total: 2005 / 10 and 2005 * 0.1, both cut down to 200.
  EXPECT_EQ(p.total_steps, 2005);
  EXPECT_EQ(p.reporting_steps, 200);
  EXPECT_EQ(p.warmup_steps, 200);
  // 800 rows make 4 batches a pass, and 16 passes make 64 steps.
  EXPECT_EQ(enc::steps_for_pool(800, 256, 16, p.total_steps, 0), 64);
  const auto big = enc::stream_step_plan(1000, 10000, 1000, 3, 0.5);
  EXPECT_EQ(big.steps_per_epoch, 10000);
  // Above the floor the plain product stands: 10000 steps an epoch times 3.
  EXPECT_EQ(big.total_steps, 30000);
  EXPECT_EQ(big.reporting_steps, 10000);
  EXPECT_EQ(big.warmup_steps, 15000);
  EXPECT_THROW(enc::stream_step_plan(4, 200, 0, 10, 0.1), quorlib::ValueError);
  EXPECT_THROW(enc::stream_step_plan(4, 200, 1, 0, 0.1), quorlib::ValueError);
}

TEST(StreamStepPlan, PoolStepsAreCutToWhatIsLeft) {
  // The pool would take 64 steps, but only 2005 - 2000 = 5 are left.
  EXPECT_EQ(enc::steps_for_pool(800, 256, 16, 2005, 2000), 5);
  EXPECT_EQ(enc::steps_for_pool(0, 256, 3, 2005, 0), 3);  // at least one pass
  EXPECT_EQ(enc::steps_for_pool(800, 256, 16, 2005, 2005), 0);
}

TEST(StreamPoolSettings, EveryValueMustBePositive) {
  EXPECT_NO_THROW(enc::check_stream_pool_settings({1, 1, 1}));
  // Each entry breaks one field and keeps the other two valid, so a check that skips a field lets
  // its entry through.
  for (const auto& s : {enc::StreamPoolSettings{0, 1, 1}, enc::StreamPoolSettings{1, 0, 1},
                        enc::StreamPoolSettings{1, 1, -3}}) {
    try {
      enc::check_stream_pool_settings(s);
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "native streaming pool settings must be positive");
    }
  }
}

class ChunkPlanCase : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(ChunkPlanCase, PoolsAreDistinctWholeChunks) {
  const auto [frames, chunk, per_pool] = GetParam();
  enc::PoolChunkPlan plan(frames, {chunk, per_pool, 1});
  // Rounds up, so a shorter last chunk counts: 50 frames in chunks of 24 give (50 + 23) / 24 = 3.
  const std::int64_t chunks = (frames + chunk - 1) / chunk;
  EXPECT_EQ(plan.chunk_count(), chunks);
  EXPECT_EQ(plan.chunks_per_pool(), std::min<std::int64_t>(chunks, per_pool));
  // In each shape below, twenty pools draw more chunks than the source holds (34 chunks at 5 a
  // pool: 100 drawn), so the rules must also hold once the plan starts over.
  for (int pool = 0; pool < 20; ++pool) {
    const auto drawn = plan.next_chunks();
    ASSERT_EQ(static_cast<std::int64_t>(drawn.size()), plan.chunks_per_pool());
    // A set drops duplicates, so equal sizes mean that no chunk came twice in one pool.
    EXPECT_EQ(std::set<std::int64_t>(drawn.begin(), drawn.end()).size(), drawn.size());
    for (auto c : drawn) EXPECT_TRUE(c >= 0 && c < chunks);
  }
  // Same seed, same sequence of frames; every frame of a drawn chunk, ascending within it.
  enc::PoolChunkPlan a(frames, {chunk, per_pool, 1}), b(frames, {chunk, per_pool, 1});
  for (int pool = 0; pool < 5; ++pool) {
    const auto fa = a.next_time_indices();
    EXPECT_EQ(fa, b.next_time_indices());
    for (std::size_t k = 1; k < fa.size(); ++k) {
      // Equal quotients mean that both frames belong to the same chunk; neighbours from different
      // chunks may jump either way.
      if (fa[k] / chunk == fa[k - 1] / chunk) {
        EXPECT_EQ(fa[k], fa[k - 1] + 1);
      }
    }
    for (auto f : fa) EXPECT_TRUE(f >= 0 && f < frames);
  }
}

// In order: more chunks asked for than exist, two of three chunks with a last one of 2 frames, a
// source shorter than one chunk, 34 chunks ending in a single frame, and chunks of one frame that
// all fit in a pool.
INSTANTIATE_TEST_SUITE_P(Shapes, ChunkPlanCase,
                         ::testing::Values(std::make_tuple(50, 24, 32), std::make_tuple(50, 24, 2),
                                           std::make_tuple(10, 24, 3), std::make_tuple(100, 3, 5),
                                           std::make_tuple(7, 1, 7)));

TEST(PoolChunkPlan, ShortLastChunkAndSingleChunk) {
  // 50 frames split into 24 + 24 + 2 and the pool has room for all three chunks, so after sorting
  // away the draw order each frame must appear exactly once.
  enc::PoolChunkPlan plan(50, {24, 32, 1});
  auto frames = plan.next_time_indices();
  ASSERT_EQ(frames.size(), 50u);
  std::sort(frames.begin(), frames.end());
  for (std::int64_t f = 0; f < 50; ++f) EXPECT_EQ(frames[static_cast<std::size_t>(f)], f);
  enc::PoolChunkPlan one(10, {24, 32, 1});
  const auto all = one.next_time_indices();
  ASSERT_EQ(all.size(), 10u);
  // Not sorted first, unlike above: with a single chunk the drawn order itself must ascend.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_THROW(enc::PoolChunkPlan(0, {24, 32, 1}), quorlib::ValueError);
}

TEST(StreamFeed, OnlyDeviceMemoryHoldingABatchMakesAPoolResident) {
  // cpu: always host-fed.
  EXPECT_FALSE(enc::stream_feed("cpu", 1 << 30, 4, 1000, 10, std::nullopt, std::nullopt).resident);
  // wgpu, 4 channels: 36 bytes per sample; limit min(512 MiB, 1 GiB * 0.5).
  auto f = enc::stream_feed("wgpu", 1 << 30, 4, 1000, 10, std::nullopt, std::nullopt);
  EXPECT_TRUE(f.resident);
  EXPECT_EQ(f.bytes_per_sample, 36);
  EXPECT_EQ(f.pool_limit, 512 * 1048576);
  EXPECT_EQ(f.resident_count, 1000);
  // A budget below one batch: host-fed.
  f = enc::stream_feed("cuda", 3600, 4, 1000, 100, std::string("0.5"), std::nullopt);
  // Half of 3600 bytes holds 1800 / 36 = 50 samples, fewer than the batch of 100.
  EXPECT_EQ(f.pool_limit, 1800);
  EXPECT_FALSE(f.resident);
  f = enc::stream_feed("cuda", 1 << 30, 4, 1000, 10, std::nullopt, std::string(" 0.001 "));
  // The last argument is a limit in MiB, read despite the spaces around it: 0.001 * 1048576 is cut
  // to 1048 bytes, which hold 29 samples of 36 bytes. That still covers a batch of 10.
  EXPECT_EQ(f.pool_limit, 1048);
  EXPECT_EQ(f.resident_count, 29);
  // The first three are texts that number parsers commonly accept, so the finite check matters as
  // much as the parsing; the error must name the setting.
  for (const char* bad : {"nan", "inf", "-inf", "x"}) {
    try {
      enc::stream_feed("wgpu", 1 << 30, 4, 1000, 10, std::string(bad), std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION"), std::string::npos);
    }
  }
  EXPECT_THROW(enc::stream_feed("wgpu", 1 << 30, 4, 1000, 10, std::nullopt, std::string("inf")), quorlib::ValueError);
}

TEST(StreamPoolBudget, TwoPoolsShrinkToTheBudgetUnlessTheCallerChose) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  constexpr std::int64_t frame256 = 256 * 256 * 4;  // one single-band float32 frame of 256 x 256
  struct Case {
    const char* name;
    std::int64_t frames, spatial, channels, chunks_in_pool;
    bool caller;
    std::int64_t budget, expected_chunks;
  };
  // A chunk of 24 frames at 256 KiB is 6 MiB, so 32 chunks take 192 MiB and two such pools exactly
  // 384 MiB. With 256 MiB each pool gets 128 MiB, or 21 whole chunks. A source of 100 frames has 5
  // chunks, at most 25 MiB a pool, so 60 MiB holds two and the count stays 32.
  const Case cases[] = {
      {"default pool fits", 768, 256 * 256, 1, 32, false, 384 * MiB, 32},
      {"one byte short", 768, 256 * 256, 1, 32, false, 384 * MiB - 1, 31},
      {"a small budget", 768, 256 * 256, 1, 32, false, 256 * MiB, 21},
      {"channels count", 768, 256 * 256, 4, 32, false, 256 * MiB, 5},
      {"at least one chunk", 768, 1024 * 1024, 1, 32, false, 1 * MiB, 1},
      {"a short source holds fewer chunks", 100, 256 * 256, 1, 32, false, 40 * MiB, 3},
      {"a short source that fits", 100, 256 * 256, 1, 32, false, 60 * MiB, 32},
      {"the caller's count wins", 768, 256 * 256, 1, 32, true, 1 * MiB, 32},
      {"a caller's small count wins too", 768, 256 * 256, 1, 2, true, 1 * MiB, 2},
      {"an unset small count still shrinks", 768, 256 * 256, 1, 4, false, 4 * 24 * frame256, 2},
      {"overflowing sizes do not fit", std::int64_t{1} << 40, std::int64_t{1} << 40, 1 << 20, 32, false,
       std::int64_t{1} << 40, 1},
  };
  for (const Case& c : cases) {
    const enc::StreamPoolSettings settings{24, c.chunks_in_pool, 16};
    const auto b = enc::stream_pool_budget(c.frames, c.spatial, c.channels, settings, c.caller, c.budget);
    EXPECT_EQ(b.chunks_in_pool, c.expected_chunks) << c.name;
    // A message exists exactly when the count was changed, so callers can print it without
    // comparing counts.
    EXPECT_EQ(b.message.has_value(), b.chunks_in_pool != c.chunks_in_pool) << c.name;
    // Limited to the frame size that frame256 describes; other shapes would need their own byte
    // count.
    if (b.chunks_in_pool != c.chunks_in_pool && c.spatial == 256 * 256 && c.channels == 1) {
      EXPECT_EQ(b.pool_bytes, b.chunks_in_pool * 24 * frame256) << c.name;
      EXPECT_LE(2 * b.pool_bytes, c.budget) << c.name;
    }
  }
  const auto shrunk = enc::stream_pool_budget(768, 256 * 256, 1, {24, 32, 16}, false, 256 * MiB);
  EXPECT_EQ(*shrunk.message,
            "Native streaming pool shrunk to 21 chunks of 24 frames (from 32: two pools of 192.0 MiB exceed the "
            "memory budget of 256.0 MiB).");
  EXPECT_EQ(shrunk.requested_pool_bytes, 192 * MiB);
  // 21 chunks are 126 MiB, so two pools take 252 MiB; 22 chunks would need 264 MiB and exceed the
  // budget.
  EXPECT_EQ(shrunk.pool_bytes, 21 * 24 * frame256);
  EXPECT_THROW(enc::stream_pool_budget(768, 1, 1, {0, 32, 16}, false, MiB), quorlib::ValueError);
}
