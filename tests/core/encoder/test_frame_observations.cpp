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
    EXPECT_EQ(tally.lines(), (std::vector<std::string>{
                                 "Warning: 4 non-finite value(s) at valid pixels are left out of training (gaps of "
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
