// The counts of a streaming run over a caller's own source: each frame read
// is counted once through the observation rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/half.hpp"
#include "encoder/frame_observations.hpp"

namespace enc = quorlib::encoder;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two frames of 2 pixels x 2 bands: a NaN at a pixel that keeps a band, an
// infinity, and a pixel without a finite band.
const std::vector<float> kFrames{0.1f, kNaN, 0.2f, 0.3f, /* frame 1 */ kNaN, kNaN, kInf, 0.4f};

}  // namespace

TEST(FrameObservations, CountsEachFrameOnceWhateverTheOrderAndRereads) {
  struct Case {
    std::vector<std::vector<std::int64_t>> reads;  // frame numbers of each read, values of kFrames' frames
  };
  const std::vector<Case> cases{{{{0, 1}}}, {{{1}, {0}}}, {{{0, 1}, {1, 0}, {0}}}};
  for (const Case& c : cases) {
    enc::FrameObservations tally(2, 2);
    for (const auto& frames : c.reads) {
      std::vector<float> values;
      for (const std::int64_t f : frames)
        values.insert(values.end(), kFrames.begin() + f * 4, kFrames.begin() + f * 4 + 4);
      tally.add(frames, std::span<const float>(values));
    }
    const auto counts = tally.counts();
    EXPECT_EQ(counts.observed, 4);
    EXPECT_EQ(counts.non_finite, 4);
    EXPECT_EQ(counts.gap_pixels, 1);
    EXPECT_EQ(counts.non_finite_pixels, 1);
    EXPECT_EQ(counts.observed_per_band, (std::vector<std::int64_t>{2, 2}));
    // Two of the four at the pixels that stay valid; the other two are the nodata pixel's.
    EXPECT_EQ(tally.lines(), (std::vector<std::string>{
                                 "Warning: 2 non-finite value(s) at valid pixels are left out of training (gaps of "
                                 "their band); 1 pixel(s) without a finite band are treated as nodata."}));
  }
}

TEST(FrameObservations, CountsEveryValueType) {
  const std::vector<quorlib::Half> half{quorlib::to_half(0.5f), quorlib::to_half(kNaN)};
  const std::vector<double> wide{0.5, std::numeric_limits<double>::quiet_NaN()};
  const std::vector<std::uint8_t> bytes{1, 0};
  EXPECT_EQ(enc::count_frame_values(std::span<const quorlib::Half>(half), 1).non_finite, 1);
  EXPECT_EQ(enc::count_frame_values(std::span<const double>(wide), 1).non_finite, 1);
  EXPECT_EQ(enc::count_frame_values(std::span<const std::uint8_t>(bytes), 1).observed, 2);
  // More values than one block: every one counted.
  const std::vector<float> many(3 * (std::size_t{1} << 20) + 3, kNaN);
  const auto counts = enc::count_frame_values(std::span<const float>(many), 3);
  EXPECT_EQ(counts.non_finite, static_cast<std::int64_t>(many.size()));
  EXPECT_EQ(counts.gap_pixels, static_cast<std::int64_t>(many.size() / 3));
}

TEST(FrameObservations, RefusesARunWithoutAnObservationOnceEveryFrameIsRead) {
  enc::FrameObservations tally(2, 1);
  const std::vector<float> gaps{kNaN, kNaN};
  tally.add(std::vector<std::int64_t>{0}, std::span<const float>(gaps));  // frame 1 not read yet
  try {
    tally.add(std::vector<std::int64_t>{1}, std::span<const float>(gaps));
    FAIL() << "no refusal";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "no observed value in the cube");
  }
}

TEST(FrameObservations, RefusesSizesThatDoNotAgree) {
  enc::FrameObservations tally(2, 2);
  const std::vector<float> three{0.f, 0.f, 0.f};
  EXPECT_THROW(tally.add(std::vector<std::int64_t>{0}, std::span<const float>(three)), quorlib::ValueError);
  EXPECT_THROW(tally.add(std::vector<std::int64_t>{2}, std::span<const float>(kFrames).first(4)),
               quorlib::ValueError);
  EXPECT_THROW(enc::FrameObservations(1, 0), quorlib::ValueError);
  EXPECT_THROW(enc::count_frame_values(std::span<const float>(three), 2), quorlib::ValueError);
}

TEST(FrameObservations, APixelIsNodataOnlyWhenEveryBandIsAGap) {
  // kFrames as 4 pixels of 2 bands: a gap beside a band, two values, both gaps, an infinity beside a value.
  const struct {
    std::int64_t bands;
    std::vector<std::uint8_t> valid;
  } cases[] = {{2, {1, 1, 0, 1}}, {1, {1, 0, 1, 1, 0, 0, 0, 1}}, {4, {1, 1}}, {8, {1}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> valid(c.valid.size(), 7);
    enc::observed_pixels(std::span<const float>(kFrames), c.bands, valid);
    EXPECT_EQ(valid, c.valid) << c.bands << " band(s)";
  }
  const std::vector<std::int16_t> integers{-1, 0, 5, 7};  // every integer is an observation
  std::vector<std::uint8_t> valid(2, 0);
  enc::observed_pixels(std::span<const std::int16_t>(integers), 2, valid);
  EXPECT_EQ(valid, (std::vector<std::uint8_t>{1, 1}));
  std::vector<std::uint8_t> three(3);
  EXPECT_THROW(enc::observed_pixels(std::span<const float>(kFrames), 2, three), quorlib::ValueError);
  EXPECT_THROW(enc::observed_pixels(std::span<const float>(kFrames), 0, three), quorlib::ValueError);
}

// ------------------------------------------------------------ a source that counts its own frames

namespace {

// One frame of one value: observed (0.5) or a gap (NaN).
quorlib::values::ObservationCounts frame_of(bool observed) {
  const std::vector<float> v{observed ? 0.5f : kNaN};
  return enc::count_frame_values(std::span<const float>(v), 1);
}

// Frames 0, 1, ... each in a time chunk of its own, as SourceObservations::start takes them.
const std::vector<std::int64_t> kOwnChunks{0, 1, 2, 3, 4, 5, 6, 7};
enc::SourceObservations::StoredFrames own_chunks(std::int64_t frames) {
  return {std::span<const std::int64_t>(kOwnChunks).first(static_cast<std::size_t>(frames)), 1};
}

// count(frame) of each frame of a group.
template <class Count>
enc::SourceObservations::CountFrames each(const Count& count) {
  return [count](std::span<const std::int64_t> frames) {
    std::vector<quorlib::values::ObservationCounts> out;
    for (const std::int64_t f : frames) out.push_back(count(f));
    return out;
  };
}

// The one value of a gap frame is its pixel's: no value at a valid pixel.
const std::vector<std::string> kOneGap{"Warning: 1 pixel(s) without a finite band are treated as nodata."};

}  // namespace

TEST(SourceObservations, StartCountsTheLeadingFramesWithinTheBudgetAndOnToAnObservation) {
  struct Case {
    const char* name;
    std::vector<bool> observed;            // per frame
    std::vector<std::int64_t> returned;    // frames read before counting started
    std::int64_t budget;                   // bytes, of 1-byte frames
    std::vector<std::int64_t> want_reads;  // frames start() reads
    bool want_lines, want_refusal;
  };
  const std::vector<Case> cases{
      {"small store: whole", {true, false, true}, {}, 64, {0, 1, 2}, true, false},
      {"larger: the budget's frames", {true, false, true}, {}, 2, {0, 1}, false, false},
      {"past the budget to an observation", {false, false, true, false}, {}, 1, {0, 1, 2}, false, false},
      {"a frame larger than the budget", {true, true}, {}, 0, {0}, false, false},
      {"no observation: refused", {false, false}, {}, 0, {0, 1}, false, true},
      {"frames read before are the reader's", {true, false, true}, {1}, 64, {0, 2}, false, false},
      {"read before, none observed: not refused", {false, false}, {0}, 0, {}, false, false},
      {"every frame read before", {false, false}, {0, 1}, 64, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = static_cast<std::int64_t>(c.observed.size());
    enc::SourceObservations source(frames);
    EXPECT_FALSE(source.started());
    source.returned(c.returned);
    std::vector<std::int64_t> reads;
    const auto count = [&](std::int64_t f) {
      reads.push_back(f);
      return frame_of(c.observed[static_cast<std::size_t>(f)]);
    };
    if (c.want_refusal) {
      try {
        source.start(1, 1, 1, c.budget, "cube.zarr", own_chunks(frames), each(count));
        ADD_FAILURE() << "no refusal";
      } catch (const quorlib::ValueError& e) {
        EXPECT_STREQ(e.what(), "no observed value in cube.zarr");
      }
    } else {
      const std::vector<std::string> lines =
          source.start(1, 1, 1, c.budget, "cube.zarr", own_chunks(frames), each(count));
      EXPECT_EQ(lines, c.want_lines ? kOneGap : std::vector<std::string>{});
      // once
      EXPECT_TRUE(source.start(1, 1, 1, c.budget, "cube.zarr", own_chunks(frames), each(count)).empty());
    }
    EXPECT_EQ(reads, c.want_reads);
    EXPECT_TRUE(source.started());
  }  // A frame whose size does not fit a number is larger than any budget.
  enc::SourceObservations huge(2);
  std::vector<std::int64_t> reads;
  huge.start(std::numeric_limits<std::int64_t>::max(), 2, 1, 64, "s", own_chunks(2), each([&](std::int64_t f) {
               reads.push_back(f);
               return frame_of(true);
             }));
  EXPECT_EQ(reads, std::vector<std::int64_t>{0});
}

TEST(SourceObservations, StartCountsTheFramesOfATimeChunkInTheGroupsAReadTakes) {
  // Frames whose store positions share a time chunk reach count_frames together, in store order, so that the
  // chunk is decoded once for them, not once a frame.
  struct Case {
    const char* name;
    std::vector<std::int64_t> positions;  // store position of each frame
    std::int64_t chunk_frames, width, budget;
    std::vector<bool> observed;
    std::vector<std::vector<std::int64_t>> want_groups;
  };
  const std::vector<Case> cases{
      {"one chunk", {0, 1, 2, 3, 4, 5}, 6, 1, 64, {true, true, true, true, true, true}, {{0, 1, 2, 3, 4, 5}}},
      {"two chunks", {0, 1, 2, 3, 4, 5}, 3, 1, 64, {true, true, true, true, true, true}, {{0, 1, 2}, {3, 4, 5}}},
      {"a selection from the middle of a chunk", {7, 8, 9, 10}, 8, 1, 64, {true, true, true, true}, {{0}, {1, 2, 3}}},
      {"store order", {2, 0, 1}, 4, 1, 64, {true, true, true}, {{1, 2, 0}}},
      // Within the budget's frames (two), then a chunk's run at a time on to an observation.
      {"the budget's, then on", {0, 1, 2, 3, 4, 5}, 6, 1, 2, {false, false, false, true, true, true},
       {{0, 1}, {2, 3}, {4, 5}}},
      {"the budget's, then a chunk at a time", {0, 1, 2, 3, 4, 5}, 2, 1, 2, {false, false, false, true, true, true},
       {{0, 1}, {2, 3}}},
      // As many frames as one row of all of them keeps within the budget.
      {"rows of the group within the budget", {0, 1, 2, 3}, 4, 2, 4, {true, true, true, true}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enc::SourceObservations source(static_cast<std::int64_t>(c.positions.size()));
    std::vector<std::vector<std::int64_t>> groups;
    source.start(1, c.width, 1, c.budget, "s", {c.positions, c.chunk_frames}, [&](std::span<const std::int64_t> g) {
      groups.emplace_back(g.begin(), g.end());
      std::vector<quorlib::values::ObservationCounts> out;
      for (const std::int64_t f : g) out.push_back(frame_of(c.observed[static_cast<std::size_t>(f)]));
      return out;
    });
    EXPECT_EQ(groups, c.want_groups);
  }
  enc::SourceObservations source(2);
  EXPECT_THROW(source.start(1, 1, 1, 64, "s", own_chunks(1), each([](std::int64_t) { return frame_of(true); })),
               quorlib::ValueError);
  enc::SourceObservations short_counts(2);
  EXPECT_THROW(short_counts.start(1, 1, 1, 64, "s", own_chunks(2),
                                  [](std::span<const std::int64_t>) {
                                    return std::vector<quorlib::values::ObservationCounts>{};
                                  }),
               quorlib::ValueError);
}

TEST(SourceObservations, CountsEachFrameOfItsReadsOnceAndPrintsWhenEveryFrameIsCounted) {
  enc::SourceObservations source(3);
  const std::vector<std::int64_t> selection{10, 11, 12};
  const std::vector<std::int64_t> first{1, 1};
  // Before counting starts nothing is counted.
  EXPECT_EQ(source.to_count(first, enc::gather_frames(first, selection)), (std::vector<std::int64_t>{-1}));
  EXPECT_TRUE(source.after_read().empty());
  // Frame 0 (the budget's).
  source.start(1, 1, 1, 1, "s", own_chunks(3), each([](std::int64_t) { return frame_of(true); }));
  const std::vector<std::int64_t> wanted{2, 0, 2, 1};
  const enc::FrameGather gather = enc::gather_frames(wanted, selection);
  EXPECT_EQ(source.to_count(wanted, gather), (std::vector<std::int64_t>{-1, 1, 2}));  // distinct frames 10, 11, 12
  source.add(1, frame_of(false));
  EXPECT_TRUE(source.after_read().empty());  // frame 2 not counted yet
  // One slab of the distinct frames, frame 0 not counted again.
  const std::vector<std::uint8_t> slab{1, 2, 3};
  enc::FrameScaling sc;
  sc.vmax = 10.0;
  sc.fill_values = {3.0};
  source.add_frames(std::span<const std::uint8_t>(slab), 1, 1, source.to_count(wanted, gather), sc, 1);
  EXPECT_EQ(source.to_count(wanted, gather), (std::vector<std::int64_t>{-1, -1, -1}));
  const std::vector<std::string> lines = source.after_read();
  // Frame 0's gap; frame 2 holds the fill value, an ordinary nodata pixel.
  EXPECT_EQ(lines, (std::vector<std::string>{"Warning: 1 pixel(s) without a finite band are treated as nodata."}));
  EXPECT_TRUE(source.after_read().empty());
  EXPECT_THROW(source.add_frames(std::span<const std::uint8_t>(slab).first(2), 1, 1, std::vector<std::int64_t>{0, 1, 2},
                                 sc, 1),
               quorlib::ValueError);
  EXPECT_THROW(source.returned(std::vector<std::int64_t>{3}), quorlib::ValueError);
  EXPECT_THROW(source.add_frames(std::span<const std::uint8_t>(slab), std::numeric_limits<std::int64_t>::max(), 2,
                                 std::vector<std::int64_t>{0, 1, 2}, sc, 1),
               quorlib::ValueError);
}

TEST(ObservationScope, ARunPrintsTheLinesOfASourceThatCountedItsReadsOnceAndCountsTheOthers) {
  enc::RunObservations run(2, 1);
  enc::SourceObservations source(2);
  // Frame 0, an observation.
  source.start(1, 1, 1, 0, "s", own_chunks(2), each([](std::int64_t) { return frame_of(true); }));
  const std::vector<std::int64_t> frames{1};
  {
    const enc::ObservationScope scope(run);
    source.add(1, frame_of(false));
    EXPECT_TRUE(source.after_read().empty());  // complete, but the run prints
    EXPECT_TRUE(scope.source_counted());
  }
  {
    // A read no source counted: the run counts its values.
    const enc::ObservationScope scope(run);
    EXPECT_FALSE(scope.source_counted());
    const std::vector<float> gap{kNaN};
    run.add(frames, std::span<const float>(gap));
  }
  EXPECT_FALSE(enc::ObservationScope::report(nullptr));  // no scope open
  {
    // Reads of another run nested in this one report to the inner run only.
    const enc::ObservationScope outer(run);
    enc::RunObservations inner_run(2, 1);
    {
      const enc::ObservationScope inner(inner_run);
      EXPECT_TRUE(source.after_read().empty());
      EXPECT_TRUE(inner.source_counted());
    }
    EXPECT_FALSE(outer.source_counted());
    EXPECT_EQ(inner_run.take_lines(), kOneGap);
  }
  // The source's lines were taken by the inner run; the run prints its own.
  EXPECT_EQ(run.take_lines(), kOneGap);
  EXPECT_TRUE(run.take_lines().empty());
}

TEST(FrameObservations, TakesItsLinesOnceAndCountsCallerCountedFramesOnce) {
  enc::FrameObservations tally(3, 1, std::nullopt);
  EXPECT_TRUE(tally.add_frame(0, frame_of(false)));
  EXPECT_FALSE(tally.add_frame(0, frame_of(false)));
  tally.leave_out(1);
  EXPECT_TRUE(tally.counted(1));
  EXPECT_FALSE(tally.complete());
  EXPECT_TRUE(tally.add_frame(2, frame_of(false)));  // complete without an observation: not refused
  EXPECT_TRUE(tally.complete());
  EXPECT_EQ(tally.counts().non_finite, 2);
  EXPECT_EQ(tally.take_lines().size(), 1u);
  EXPECT_TRUE(tally.take_lines().empty());
  EXPECT_EQ(tally.lines().size(), 1u);
  EXPECT_THROW(tally.add_frame(3, frame_of(true)), quorlib::ValueError);
  EXPECT_THROW(tally.leave_out(-1), quorlib::ValueError);
}
