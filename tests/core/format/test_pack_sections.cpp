// The sections a saved chunk consists of: the nodata mask, the "chunked_v1"
// residual track, the xz codec its values use, and the weights refusal of
// non-finite values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "codec/xz.hpp"
#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "document/residual_info.hpp"
#include "format/mask_section.hpp"
#include "json/json.hpp"
#include "quant/weight_segments.hpp"
#include "quant/weights_section.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace fmt = quorlib::format;
namespace res = quorlib::residual;
namespace doc = quorlib::document;
using quorlib::ValueError;

namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

template <class T>
T load(const std::vector<std::byte>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

}  // namespace

// ------------------------------------------------------------------ xz

TEST(XzCodec, RoundTripsAndRefusesWrongSizes) {
  std::vector<std::byte> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7 % 13);
  const auto packed = quorlib::codec::xz_compress(data);
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(packed[0], std::byte{0xFD});  // xz stream magic
  EXPECT_EQ(quorlib::codec::xz_decompress(packed, data.size()), data);
  EXPECT_THROW(quorlib::codec::xz_decompress(packed, data.size() - 1), ValueError);
  EXPECT_THROW(quorlib::codec::xz_decompress(packed, data.size() + 1), ValueError);
  auto truncated = packed;
  truncated.resize(packed.size() / 2);
  EXPECT_THROW(quorlib::codec::xz_decompress(truncated, data.size()), ValueError);
  auto trailing = packed;
  trailing.push_back(std::byte{0});
  EXPECT_THROW(quorlib::codec::xz_decompress(trailing, data.size()), ValueError);
}

// ---------------------------------------------------------------- mask

TEST(MaskSection, PacksMostSignificantBitFirst) {
  // One nodata flag, six valid, three nodata, six valid.
  std::vector<std::uint8_t> flags = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fmt::pack_bits_msb(flags), bytes({0x81, 0xC0}));
  EXPECT_EQ(fmt::pack_bits_msb(std::vector<std::uint8_t>{1, 1, 1}), bytes({0xE0}));
}

TEST(MaskSection, StaticHeaderAndFrameSize) {
  std::vector<std::uint8_t> valid(3 * 100 * 200, 1);
  const auto section = fmt::encode_mask_section(valid, {3, 100, 200, 1, 1}, fmt::MaskKind::static_mask);
  const auto head = std::vector<std::byte>(section.begin(), section.begin() + 13);
  EXPECT_EQ(head, bytes({0x00, 0x01, 0, 0, 0, 0x64, 0, 0, 0, 0xC8, 0, 0, 0}));
  const auto len = load<std::uint32_t>(section, 13);
  ASSERT_EQ(section.size(), 17u + len);
  const auto frame = quorlib::codec::zstd_decompress(std::span(section).subspan(17, len));
  EXPECT_EQ(frame.size(), 2500u);
  EXPECT_EQ(quorlib::codec::zstd_frame_content_size(std::span(section).subspan(17, len)), 2500u);
}

struct MaskCase {
  const char* name;
  fmt::MaskKind kind;
  fmt::ValidityLayout layout;
  std::vector<std::uint8_t> valid;
  std::int64_t frames;
  std::vector<std::uint8_t> nodata;
  // Nodata pixels of single frames the mask leaves unmarked, and their frames.
  std::int64_t unmarked_values = 0, unmarked_frames = 0;
};

class MaskCases : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCases, DecodesToTheNodataFlags) {
  const MaskCase& c = GetParam();
  const auto section = fmt::encode_mask_section(c.valid, c.layout, c.kind);
  const auto m = fmt::decode_mask_section(section);
  EXPECT_EQ(m.kind, c.kind);
  EXPECT_EQ(m.frames, c.frames);
  EXPECT_EQ(m.h, c.layout.h);
  EXPECT_EQ(m.w, c.layout.w);
  EXPECT_EQ(m.nodata, c.nodata);
  const fmt::EncodedMask encoded = fmt::encode_mask(c.valid, c.layout, c.kind);
  EXPECT_EQ(encoded.section, section);
  EXPECT_EQ(encoded.unmarked.values, c.unmarked_values);
  EXPECT_EQ(encoded.unmarked.frames, c.unmarked_frames);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MaskCases,
    ::testing::Values(
        // A pixel valid in one frame is valid in the static mask: frame 0's
        // pixel 2 and frame 1's pixel 1 stay unmarked.
        MaskCase{"static_and", fmt::MaskKind::static_mask, {2, 1, 3, 1, 1}, {0, 1, 0, 0, 0, 1}, 1, {1, 0, 0}, 2, 2},
        MaskCase{"dynamic", fmt::MaskKind::dynamic_mask, {2, 1, 3, 1, 1}, {0, 1, 0, 0, 0, 1}, 2, {1, 0, 1, 1, 1, 0}},
        // The same nodata pixels in every frame: the static mask marks them all.
        MaskCase{"static_same", fmt::MaskKind::static_mask, {3, 1, 3, 1, 1}, {0, 1, 1, 0, 1, 1, 0, 1, 1}, 1, {1, 0, 0}},
        // Gaps of frames 1 and 3 of four beside a pixel nodata in every frame.
        MaskCase{"static_some_frames", fmt::MaskKind::static_mask, {4, 1, 3, 1, 1},
                 {0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0}, 1, {1, 0, 0}, 3, 2},
        // 2 x 2 blocks over a 3 x 3 grid: block flags spread and cut at the edge.
        MaskCase{"blocks", fmt::MaskKind::dynamic_mask, {1, 3, 3, 2, 2}, {1, 0, 0, 1}, 1,
                 {0, 0, 1, 0, 0, 1, 1, 1, 0}},
        // Counted in pixels: frame 1's nodata block is cut to the grid's corner pixel.
        MaskCase{"static_blocks", fmt::MaskKind::static_mask, {2, 3, 3, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 0}, 1,
                 {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1},
        MaskCase{"no_frames", fmt::MaskKind::static_mask, {0, 1, 2, 1, 1}, {}, 1, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four frames of 1 x 3 pixels: pixel 0 nodata in every frame (marked), frame
// 1's pixels 1 and 2 and frame 3's pixel 2 nodata there only (unmarked).
struct CountedCase {
  const char* name;
  fmt::MaskKind kind;
  std::optional<fmt::CountedCells> counted;
  std::vector<std::int64_t> per_frame;
  std::int64_t values = 0, frames = 0;
};

class CountedMaskCases : public ::testing::TestWithParam<CountedCase> {};

TEST_P(CountedMaskCases, CountOnlyTheCountedCellsOnEveryPath) {
  const CountedCase& c = GetParam();
  const std::vector<std::uint8_t> valid{0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0};
  const fmt::EncodedMask whole = fmt::encode_mask(valid, {4, 1, 3, 1, 1}, c.kind, c.counted);
  fmt::MaskSectionWriter writer(c.kind, 4, 1, 3);
  if (c.counted) writer.count_only(*c.counted);
  for (std::size_t t = 0; t < 4; ++t) writer.add_frame(std::span(valid).subspan(3 * t, 3));
  // The restriction changes the counts, never the section.
  EXPECT_EQ(writer.finish(), fmt::encode_mask_section(valid, {4, 1, 3, 1, 1}, c.kind));
  for (const auto& [per_frame, gaps] : {std::pair{whole.unmarked_per_frame, whole.unmarked},
                                        std::pair{writer.unmarked_per_frame(), writer.unmarked()}}) {
    EXPECT_EQ(per_frame, c.per_frame);
    EXPECT_EQ(gaps.values, c.values);
    EXPECT_EQ(gaps.frames, c.frames);
    const fmt::StaticMaskGaps summed = fmt::static_mask_gaps(per_frame);
    EXPECT_EQ(summed.values, c.values);
    EXPECT_EQ(summed.frames, c.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Restrictions, CountedMaskCases,
    ::testing::Values(
        CountedCase{"every_cell", fmt::MaskKind::static_mask, std::nullopt, {0, 2, 0, 1}, 3, 2},
        CountedCase{"first_two_frames", fmt::MaskKind::static_mask, fmt::CountedCells{0, 2, {1, 1, 1}}, {0, 2, 0, 0},
                    2, 1},
        // The marked pixel 0 counted: only the unmarked pixel 2 is left of each frame.
        CountedCase{"outer_pixels", fmt::MaskKind::static_mask, fmt::CountedCells{0, 4, {1, 0, 1}}, {0, 1, 0, 1}, 2, 2},
        CountedCase{"middle_pixel_late_frames", fmt::MaskKind::static_mask, fmt::CountedCells{1, 4, {0, 1, 0}},
                    {0, 1, 0, 0}, 1, 1},
        CountedCase{"nothing_counted", fmt::MaskKind::static_mask, fmt::CountedCells{2, 2, {1, 1, 1}}, {0, 0, 0, 0}},
        CountedCase{"dynamic", fmt::MaskKind::dynamic_mask, fmt::CountedCells{0, 4, {1, 1, 1}}, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskSection, RefusesCountedCellsOfAnotherShapeOrAfterAFrame) {
  fmt::MaskSectionWriter w(fmt::MaskKind::static_mask, 2, 1, 3);
  EXPECT_THROW(w.count_only({0, 2, {1, 1}}), ValueError);
  const std::vector<std::uint8_t> frame{1, 0, 1};
  w.add_frame(frame);
  EXPECT_THROW(w.count_only({0, 2, {1, 1, 1}}), ValueError);
}

TEST(MaskSection, ParallelFramesMatchTheFrameByFrameWriter) {
  // More frames than one coding group of any machine, each one different.
  const std::int64_t n = 600, h = 7, w = 9;
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(n * h * w));
  for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = static_cast<std::uint8_t>((i * 7919u) % 11u < 6u);
  fmt::MaskSectionWriter serial(fmt::MaskKind::dynamic_mask, n, h, w);
  for (std::int64_t t = 0; t < n; ++t)
    serial.add_frame(std::span(valid).subspan(static_cast<std::size_t>(t * h * w), static_cast<std::size_t>(h * w)));
  EXPECT_EQ(fmt::encode_mask_section(valid, {n, h, w, 1, 1}, fmt::MaskKind::dynamic_mask), serial.finish());
}

TEST(MaskSection, RefusesFlagsThatDoNotFitAndBrokenSections) {
  std::vector<std::uint8_t> valid(5, 1);
  EXPECT_THROW(fmt::encode_mask_section(valid, {1, 2, 3, 1, 1}, fmt::MaskKind::static_mask), ValueError);
  EXPECT_THROW(fmt::encode_mask_section(valid, {1, 4, 4, 2, 2}, fmt::MaskKind::static_mask), ValueError);
  fmt::MaskSectionWriter w(fmt::MaskKind::dynamic_mask, 1, 1, 2);
  EXPECT_THROW(w.finish(), ValueError);
  EXPECT_THROW(w.add_frame(std::vector<std::uint8_t>{1}), ValueError);
  w.add_frame(std::vector<std::uint8_t>{1, 0});
  EXPECT_THROW(w.add_frame(std::vector<std::uint8_t>{1, 0}), ValueError);
  auto section = w.finish();
  EXPECT_EQ(fmt::decode_mask_section(section).nodata, (std::vector<std::uint8_t>{0, 1}));
  section.pop_back();
  EXPECT_THROW(fmt::decode_mask_section(section), ValueError);
}

// ------------------------------------------------------------ residuals

TEST(ResidualSection, NoOutliersIsFiveZeroBytes) {
  const auto r = res::encode_residual_section({2, 2, 2, 1}, {}, {}, res::ValueMode::native,
                                              std::vector<double>{1.0});
  EXPECT_EQ(r.section, bytes({0, 0, 0, 0, 0}));
  EXPECT_EQ(r.dtype, "int16");
  EXPECT_EQ(r.outlier_count, 0);
  EXPECT_EQ(r.outlier_value_scale, 1.0);
}

TEST(ResidualSection, NativeCountsBeyondInt16ClipOrSwitchToPerFrame) {
  // 4.0 in steps of 1e-4 is 40000 counts: clipped to 32767, or the whole section per frame.
  const std::vector<std::int64_t> idx = {1, 6};
  const std::vector<float> val = {4.0f, 0.001f};
  const std::vector<double> steps = {1e-4};
  const auto clipped = res::encode_residual_section({2, 2, 2, 1}, idx, val, res::ValueMode::native, steps);
  EXPECT_EQ(clipped.mode, res::ValueMode::native);
  EXPECT_NEAR(clipped.max_error[0], 4.0 - 3.2767, 1e-6);
  const auto switched = res::encode_residual_section({2, 2, 2, 1}, idx, val, res::ValueMode::native, steps, true);
  EXPECT_EQ(switched.mode, res::ValueMode::perframe_int16);
  EXPECT_EQ(switched.dtype, "int16");
  EXPECT_LE(switched.max_error[0], 4.0 / 32767 / 2 + 1e-9);
  EXPECT_TRUE(res::decode_residual_section(switched.section, switched.dtype).has_outliers);
}

TEST(ResidualSection, EmptyFramesHaveSixteenByteRecords) {
  // T = 3, H = W = 2, C = 1; outliers only in frame 1 (F = 4).
  const std::vector<std::int64_t> idx = {7, 5};
  const std::vector<float> val = {-2.0f, 1.0f};
  const auto r = res::encode_residual_section({3, 2, 2, 1}, idx, val, res::ValueMode::perframe_int16, {});
  const auto& s = r.section;
  EXPECT_EQ(load<std::uint32_t>(s, 0), 0u);
  EXPECT_EQ(std::to_integer<int>(s[4]), 1);
  EXPECT_EQ(load<std::int32_t>(s, 5), 3);
  EXPECT_EQ(load<std::int32_t>(s, 17), 1);
  EXPECT_EQ(load<std::uint32_t>(s, 21), 4u);
  const std::size_t area = 25 + 8 * 4;
  const auto L = load<std::uint64_t>(s, 41) - 16;
  EXPECT_EQ(load<std::uint64_t>(s, 25), 0u);
  EXPECT_EQ(load<std::uint64_t>(s, 33), 16u);
  EXPECT_EQ(load<std::uint64_t>(s, 49), 32u + L);
  EXPECT_EQ(s.size(), area + 32 + L);
  EXPECT_EQ(load<float>(s, area), 1.0f);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(load<std::uint32_t>(s, area + 4 * k), 0u);

  const auto d = res::decode_residual_section(s, r.dtype);
  ASSERT_EQ(d.frames.size(), 3u);
  // The first delta of a frame is its smallest position itself.
  EXPECT_EQ(d.frames[1].positions, (std::vector<std::int64_t>{1, 3}));
  const float s1 = static_cast<float>(2.0 / 32767.0);
  EXPECT_EQ(d.frames[1].scale, s1);
  EXPECT_EQ(d.frames[1].stored, (std::vector<std::int32_t>{16384, -32767}));  // 1/s1 = 16383.5 -> even
  EXPECT_EQ(r.outlier_value_scale, 2.0 / 32767.0);
}

struct NativeCase {
  const char* name;
  std::vector<float> values;  // one per band-0 pixel of frame 0
  std::string dtype;
  std::vector<std::int32_t> stored;
};

class NativeCases : public ::testing::TestWithParam<NativeCase> {};

TEST_P(NativeCases, StoresWholeSteps) {
  const NativeCase& c = GetParam();
  std::vector<std::int64_t> idx;
  for (std::size_t i = 0; i < c.values.size(); ++i) idx.push_back(static_cast<std::int64_t>(i));
  const std::vector<double> steps = {0.5};
  const auto r = res::encode_residual_section({1, 1, 8, 1}, idx, c.values, res::ValueMode::native, steps);
  EXPECT_EQ(r.dtype, c.dtype);
  const auto d = res::decode_residual_section(r.section, r.dtype);
  EXPECT_EQ(d.frames[0].scale, 1.0f);
  EXPECT_EQ(d.frames[0].stored, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NativeCases,
    ::testing::Values(NativeCase{"ties_to_even", {1.25f, 1.75f, -1.25f}, "int8", {2, 4, -2}},
                      NativeCase{"largest_127_is_int8", {63.5f, -63.5f}, "int8", {127, -127}},
                      NativeCase{"a_128_makes_int16", {64.0f, 1.0f}, "int16", {128, 2}},
                      NativeCase{"clipped_to_int16", {20000.0f, -20000.0f}, "int16", {32767, -32768}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResidualSection, StorageErrorPerBandAndFold) {
  // Two bands, steps 1 and 10: 2.4 stores 2 (error 0.4), 14 stores 1 (error 4).
  const std::vector<std::int64_t> idx = {0, 1};
  const std::vector<float> val = {2.4f, 14.0f};
  const auto r = res::encode_residual_section({1, 1, 1, 2}, idx, val, res::ValueMode::native,
                                              std::vector<double>{1.0, 10.0});
  EXPECT_NEAR(r.abs_error[0], 0.4, 1e-6);
  EXPECT_NEAR(r.abs_error[1], 4.0, 1e-12);
  EXPECT_NEAR(r.sq_error[1], 16.0, 1e-12);
  EXPECT_NEAR(r.max_error[1], 4.0, 1e-12);
  const auto folded = res::fold_storage_error({1.0, 0.5, 2.0}, 4, 16.0, 4.0, 4.0);
  EXPECT_DOUBLE_EQ(folded.rmse, std::sqrt((1.0 * 4 + 16.0) / 4));
  EXPECT_DOUBLE_EQ(folded.mae, (0.5 * 4 + 4.0) / 4);
  EXPECT_DOUBLE_EQ(folded.max, 4.0);
  const auto kept = res::fold_storage_error({1.0, 0.5, 2.0}, 0, 16.0, 4.0, 4.0);
  EXPECT_EQ(kept.rmse, 1.0);
}

TEST(ResidualSection, TinyFrameUsesMinimumScale) {
  const std::vector<std::int64_t> idx = {0};
  const std::vector<float> val = {1e-8f};
  const auto r = res::encode_residual_section({1, 1, 1, 1}, idx, val, res::ValueMode::perframe_int16, {});
  EXPECT_EQ(res::decode_residual_section(r.section, "int16").frames[0].scale, static_cast<float>(1e-6));
  EXPECT_EQ(r.outlier_value_scale, 1e-6);
}

TEST(ResidualSection, PerBandThresholds) {
  EXPECT_EQ(res::per_band_thresholds(std::vector<double>{0.5}, 3), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(res::per_band_thresholds(std::vector<double>{0.5, 2.0}, 2), (std::vector<double>{0.5, 2.0}));
  EXPECT_THROW(res::per_band_thresholds(std::vector<double>{}, 2), ValueError);
  EXPECT_THROW(res::per_band_thresholds(std::vector<double>{0.5, 2.0}, 3), ValueError);
}

TEST(ResidualSection, SelectionThresholds) {
  const std::vector<double> bounds = {0.5, 0.05, 2.0};
  EXPECT_EQ(res::native_selection_thresholds(std::vector<double>{1.0}, bounds),
            (std::vector<double>{0.5, 1.0 - 0.05, 0.0}));
  EXPECT_THROW(res::native_selection_thresholds(std::vector<double>{1.0, 2.0}, bounds), ValueError);
  try {
    res::native_selection_thresholds(std::vector<double>{1.0, 2.0}, bounds);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "residual threshold has 2 values for 3 bands");
  }
  EXPECT_TRUE(res::is_integer_sample_type("uint16"));
  EXPECT_TRUE(res::is_integer_sample_type("<i2"));
  EXPECT_FALSE(res::is_integer_sample_type("float32"));
  EXPECT_FALSE(res::is_integer_sample_type("bool"));
  EXPECT_FALSE(res::is_integer_sample_type("not a type"));
}

TEST(ResidualSection, RefusesBadInput) {
  const std::vector<float> one = {1.0f};
  const auto refused = [&](res::OutlierGrid g, std::int64_t index) {
    const std::vector<std::int64_t> idx = {index};
    EXPECT_THROW(res::encode_residual_section(g, idx, one, res::ValueMode::perframe_int16, {}), ValueError);
  };
  refused({1, 2, 2, 1}, 4);   // beyond the grid
  refused({1, 2, 2, 1}, -1);  // negative
  refused({1, 65536, 32769, 1}, 0);  // a frame of more than 2^31 values
  const std::vector<std::int64_t> twice = {1, 1};
  const std::vector<float> two = {1.0f, 2.0f};
  EXPECT_THROW(res::encode_residual_section({1, 2, 2, 1}, twice, two, res::ValueMode::perframe_int16, {}),
               ValueError);
  // A frame of exactly 2^31 values is addressable.
  const std::vector<std::int64_t> last = {(std::int64_t{1} << 31) - 1};
  EXPECT_NO_THROW(res::encode_residual_section({1, 65536, 32768, 1}, last, one, res::ValueMode::perframe_int16, {}));
}

namespace {

// Corrections at a seeded draw of distinct positions of a 5 x 6 x 7 x 2 grid
// (frames 1 and 3 left empty), in the order drawn and sorted.
struct DrawnTrack {
  res::OutlierGrid grid{5, 6, 7, 2};
  std::vector<std::int64_t> drawn, sorted;
  std::vector<float> drawn_values, sorted_values;
  DrawnTrack() {
    std::mt19937_64 engine(20240611);
    const std::int64_t frame = grid.h * grid.w * grid.c;
    std::vector<std::int64_t> all;
    for (std::int64_t i = 0; i < grid.t * frame; ++i)
      if (i / frame != 1 && i / frame != 3 && engine() % 3 == 0) all.push_back(i);
    for (std::size_t k = all.size(); k > 1; --k) std::swap(all[k - 1], all[engine() % k]);
    drawn = all;
    for (std::size_t k = 0; k < drawn.size(); ++k) drawn_values.push_back(static_cast<float>(static_cast<int>(engine() % 2001) - 1000) / 8.0f);
    std::vector<std::size_t> order(drawn.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return drawn[a] < drawn[b]; });
    for (const std::size_t k : order) {
      sorted.push_back(drawn[k]);
      sorted_values.push_back(drawn_values[k]);
    }
  }
};

}  // namespace

TEST(ResidualSection, TheSectionIsTheSameWhateverTheOrderGivenAndTheBudget) {
  const DrawnTrack tr;
  const std::vector<double> steps{0.5, 0.125};
  // A budget that holds one frame at a time beside the section.
  const std::int64_t tight = static_cast<std::int64_t>(quorlib::codec::xz_compress_memory() +
                                                       quorlib::codec::kZstdCompressMemory) + (1 << 20);
  for (const auto mode : {res::ValueMode::perframe_int16, res::ValueMode::native}) {
    SCOPED_TRACE(std::string(res::value_mode_name(mode)));
    const auto reference = res::encode_residual_section(tr.grid, tr.sorted, tr.sorted_values, mode, steps);
    const struct {
      const char* name;
      const std::vector<std::int64_t>& indices;
      const std::vector<float>& values;
      std::optional<std::int64_t> budget;
    } cases[] = {
        {"drawn order", tr.drawn, tr.drawn_values, std::nullopt},
        {"sorted, one frame at a time", tr.sorted, tr.sorted_values, tight},
        {"drawn order, one frame at a time", tr.drawn, tr.drawn_values, tight},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = res::encode_residual_section(tr.grid, c.indices, c.values, mode, steps, false, c.budget);
      EXPECT_EQ(r.section, reference.section);
      EXPECT_EQ(r.sq_error, reference.sq_error);
      EXPECT_EQ(r.max_error, reference.max_error);
      EXPECT_EQ(r.position_bytes, reference.position_bytes);
    }
    // The corrections read back where they were given.
    const auto d = res::decode_residual_section(reference.section, reference.dtype, tr.grid);
    std::vector<std::int64_t> back;
    for (std::size_t t = 0; t < d.frames.size(); ++t)
      for (const std::int64_t p : d.frames[t].positions) back.push_back(static_cast<std::int64_t>(t) * 84 + p);
    EXPECT_EQ(back, tr.sorted);
    EXPECT_TRUE(d.frames[1].positions.empty() && d.frames[3].positions.empty());
  }
}

TEST(ResidualSection, ABudgetThatCannotHoldOneFrameIsRefusedBeforeCoding) {
  const DrawnTrack tr;
  const std::int64_t coders = static_cast<std::int64_t>(quorlib::codec::xz_compress_memory() +
                                                        quorlib::codec::kZstdCompressMemory);
  try {
    res::encode_residual_section(tr.grid, tr.drawn, tr.drawn_values, res::ValueMode::perframe_int16, {}, false,
                                 coders);
    ADD_FAILURE() << "no ValueError";
  } catch (const ValueError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("packing " + std::to_string(tr.drawn.size()) + " residual corrections needs ", 0), 0u) << what;
    EXPECT_NE(what.find("(QUORLIB_MEMORY_BUDGET)"), std::string::npos) << what;
  }
}

TEST(ResidualSection, RepeatedIndicesAreRefusedInAnyOrder) {
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  for (const auto& idx : {std::vector<std::int64_t>{1, 1, 2}, std::vector<std::int64_t>{6, 1, 6},
                          std::vector<std::int64_t>{3, 0, 3}}) {
    SCOPED_TRACE(idx[0]);
    EXPECT_THROW(res::encode_residual_section({2, 2, 2, 1}, idx, three, res::ValueMode::perframe_int16, {}),
                 ValueError);
  }
}

// ------------------------------------------------------------- weights

TEST(WeightsSection, RefusesNonFiniteWeightsNamingTheComponent) {
  const std::vector<float> good = {0.5f, 1.0f};
  const std::vector<float> bad = {0.5f, std::numeric_limits<float>::quiet_NaN()};
  for (int bits : {8, 16, 32}) {
    const std::vector<quorlib::quant::WeightComponent> comps = {{"spatial", good}, {"decoder", bad}};
    try {
      quorlib::quant::encode_weights_payload(comps, bits);
      ADD_FAILURE() << "accepted NaN with " << bits << " bits";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'decoder'"), std::string::npos);
    }
  }
}

// ------------------------------------------------------------- dates

#include "format/date_text.hpp"

TEST(DateText, IsoForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-01-01 10:30:00", "2024-01-01T10:30:00Z"},
      {"2024-01-01T10:30:00+02:00", "2024-01-01T10:30:00+02:00"},
      {"2024-01-01T10:30:00-05:00", "2024-01-01T10:30:00-05:00"},
      {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"},
      {"2024-01-01 10:30:00+00:00", "2024-01-01T10:30:00+00:00"},
      {"2024-01-01", "2024-01-01Z"},
      {"2024-01-01 10:30:00.250000", "2024-01-01T10:30:00.250000Z"},
      {"2024-01-01 10:30 x", "2024-01-01T10:30 xZ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quorlib::format::iso_date_text(in), out) << in;
}

TEST(XzCodec, ClaimedSizeBeyondTheContentIsRefusedWithoutAllocatingIt) {
  const std::vector<std::byte> data(100, std::byte{7});
  const auto packed = quorlib::codec::xz_compress(data);
  EXPECT_THROW(quorlib::codec::xz_decompress(packed, std::size_t{1} << 40), ValueError);
  const std::vector<std::byte> big(1 << 20, std::byte{1});  // grows past the first buffer
  EXPECT_EQ(quorlib::codec::xz_decompress(quorlib::codec::xz_compress(big), big.size()), big);
}

TEST(PackSections, HostileHeadersFailFast) {
  // A mask claiming 2^31 - 1 frames of 2^31 - 1 squared pixels in 13 bytes.
  EXPECT_THROW(fmt::decode_mask_section(bytes({1, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F})),
               ValueError);
  // A residual record claiming 2^32 - 1 outliers behind a tiny value payload.
  const std::vector<std::int64_t> idx = {0};
  const std::vector<float> val = {1.0f};
  auto s = res::encode_residual_section({1, 1, 1, 1}, idx, val, res::ValueMode::perframe_int16, {}).section;
  const std::size_t area = 25 + 16;
  const auto plen = load<std::uint32_t>(s, area + 4);
  const std::uint32_t huge = 0xFFFFFFFFu;
  std::memcpy(s.data() + area + 8 + plen, &huge, 4);
  EXPECT_THROW(res::decode_residual_section(s, "int16"), ValueError);
  // An offset table longer than the section.
  auto cut = s;
  cut.resize(30);
  EXPECT_THROW(res::decode_residual_section(cut, "int16"), ValueError);
}

// ------------------------------------------------- section information

// What the encoder writes about its weights is what the reader places: the
// written information, read back, decodes the payload to the weights.
TEST(QuantizationInfo, WrittenInformationDecodesThePayload) {
  namespace quant = quorlib::quant;
  const std::vector<float> grid{0.5f, -0.25f, 0.125f, 0.0f}, time{-1.0f, 2.0f}, dec{0.75f, -0.5f, 1.5f};
  const std::vector<quant::WeightComponent> comps{{"spatial", grid}, {"phenology", time}, {"decoder", dec}};
  for (int bits : {8, 16, 32}) {
    SCOPED_TRACE(bits);
    const quant::EncodedWeights e = quant::encode_weights_payload(comps, bits);
    const quorlib::json::Value info = quant::quantization_info_json(e);
    const std::string text = quorlib::json::dumps(info, quorlib::json::DumpOptions::compact(true));
    if (bits == 32) {
      EXPECT_EQ(text, R"({"mode": "float16"})");
    } else {
      EXPECT_EQ(text.rfind("{\"mode\": \"int" + std::to_string(bits) + "_per_tensor_f16dec\", \"scales\": [", 0), 0u) << text;
      EXPECT_NE(text.find(R"("sizes": [4, 2], "components": ["spatial", "phenology"], "decoder_size": 3, "decoder_name": "decoder"})"),
                std::string::npos)
          << text;
    }
    const quant::QuantLayout layout = quant::weight_segments(quorlib::json::loads(text), e.payload.size(), "bad: ");
    const auto segments = quant::place_segments(layout.segments, e.payload.size());
    std::vector<float> out(quant::decoded_count(segments));
    quant::dequantize(e.payload, segments, out);
    std::vector<float> all(grid);
    all.insert(all.end(), time.begin(), time.end());
    all.insert(all.end(), dec.begin(), dec.end());
    ASSERT_EQ(out.size(), all.size());
    const float tolerance = bits == 8 ? 2.0f / 127.0f : 1e-3f;
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_NEAR(out[i], all[i], tolerance) << i;
  }
}

TEST(ResidualInfo, WritesEveryKeyInOrderAndReadsItBack) {
  res::EncodedResiduals section;
  section.dtype = "int8";
  section.outlier_count = 7;
  section.outlier_value_scale = 1.0;
  const res::ValuePlan native{res::ValueMode::native, {0.5, 2.0}};
  const res::ResidualInfo info = res::describe_section(section, native, {0.01, 0.02}, true, 0.5);
  const std::string text = quorlib::json::dumps(doc::residual_info_to_json(info), quorlib::json::DumpOptions::compact(true));
  EXPECT_EQ(text,
            R"({"dtype": "int8", "threshold": [0.01, 0.02], "scale": 0.5, "main_codec": "zstd", )"
            R"("outlier_layout": "chunked_v1", "outlier_count": 7, "outlier_value_scale": 1.0, )"
            R"("outlier_vals_codec": "lzma", "value_mode": "native", "band_scales": [0.5, 2.0]})");
  const res::ResidualInfo back = doc::residual_info_from_json(quorlib::json::loads(text));
  EXPECT_EQ(quorlib::json::dumps(doc::residual_info_to_json(back), quorlib::json::DumpOptions::compact(true)), text);

  const res::ResidualInfo plain = res::describe_section(section, {}, {0.005}, false, 1.0);
  EXPECT_NE(quorlib::json::dumps(doc::residual_info_to_json(plain), quorlib::json::DumpOptions::compact(true))
                .find(R"("threshold": 0.005,)"),
            std::string::npos);
  EXPECT_FALSE(doc::residual_info_from_json(doc::residual_info_to_json(plain)).band_scales.has_value());

  // Absent keys keep the defaults (the codec's rules: test_documents.cpp);
  // a reader refuses a value mode it does not know.
  const res::ResidualInfo empty = doc::residual_info_from_json(quorlib::json::loads("{}"));
  EXPECT_EQ(empty.dtype, "int16");
  EXPECT_EQ(res::value_mode_of(empty), res::ValueMode::perframe_int16);
  EXPECT_EQ(empty.threshold, std::vector<double>{0.005});
  EXPECT_EQ(res::value_mode_of(back), res::ValueMode::native);
  const res::ResidualInfo other = doc::residual_info_from_json(quorlib::json::loads(R"({"value_mode":"float64"})"));
  EXPECT_THROW(res::value_mode_of(other), ValueError);
}

// The bound of whole-step corrections: half a step where the half steps up
// to the largest value are float32 numbers, else half a step plus the float32
// rounding of values of that magnitude (4 spacings, three digits up).
TEST(ResidualSection, NativeCorrectionBound) {
  const struct {
    double step, largest, bound;
  } cases[] = {
      {1.0, 32768.0, 0.5},                  // int16 x 1.0: every half step is a float32 number
      {1.0, 65535.0, 0.5},                  // uint16 x 1.0
      {2.0, 65535.0 * 2.0, 1.0},            // a power of two
      {1.0, 2147483648.0, 1030.0},          // int32 x 1.0: float32 holds values near 2^31 256 apart
      {1.0, 1.0e6, 0.5},                    // int32 x 1.0 holding values within +-1e6
      {1.0, 3002500.0, 0.5},                // uint32 x 1.0 holding values near 3e6
      {1.0, 8388606.0, 0.5},                // the largest whose half steps float32 holds
      {1.0, 16777216.0, 8.5},               // 2^24: float32 holds values 2 apart above it
      {0.0001, 6.5535, 5.2e-05},            // uint16 x 1e-4: 5e-05 + 4 x 2^-21
      {0.01, 327.68, 0.00513},              // int16 x 0.01: 0.005 + 4 x 2^-15
      {0.0001, 0.0, 5e-05},                 // the range not known
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(res::native_correction_bound(c.step, c.largest), c.bound) << c.step << " " << c.largest;
    // Whole steps of every value up to the largest, read back as a reader does (float32 values plus a
    // float32 correction), never miss the bound.
    const double lo = std::max(c.largest - 2000.0 * c.step, 0.0);
    for (double k = std::ceil(lo / c.step); k * c.step <= c.largest && c.step < 3.0; k += 1.0) {
      const double value = k * c.step;
      for (const double off : {0.4999, 0.5, 0.5001}) {
        const auto prediction = static_cast<float>(static_cast<float>(value) - off * c.step);
        const float difference = static_cast<float>(value) - prediction;
        const double count = std::nearbyint(static_cast<double>(difference) / c.step);
        const float back = prediction + static_cast<float>(count * c.step);
        ASSERT_LE(std::abs(static_cast<double>(back) - value), c.bound) << c.step << " " << value << " " << off;
      }
    }
  }
}

TEST(ResidualInfo, CorrectionBound) {
  const res::ValuePlan native{res::ValueMode::native, {1.0, 1.0}}, mixed{res::ValueMode::native, {1.0, 0.0001}};
  const res::ValuePlan uint16_fine = res::plan_value_mode("uint16", std::vector<double>{0.0001}, 1, 1);
  const res::ValuePlan int16_whole = res::plan_value_mode("int16", std::vector<double>{1.0, 0.01}, 1, 2);
  ASSERT_EQ(uint16_fine.largest, 65535.0);
  ASSERT_EQ(int16_whole.largest, 32768.0);
  const struct {
    const res::ValuePlan* plan;
    std::vector<double> thresholds;
    std::string line;  // empty: nothing said
  } cases[] = {
      {&native, {0.3}, "Warning: corrections hold values within half a step, 0.5, not 0.3."},
      {&native, {0.05}, "Warning: corrections hold values within half a step, 0.5, not 0.05."},
      {&native, {0.0}, "Warning: corrections hold values within half a step, 0.5, not 0.0."},
      {&native, {0.5}, ""},
      {&native, {2.0, 0.6}, ""},
      // Each band's entry is the larger of its threshold and its bound.
      {&native, {2.0, 0.3}, "Warning: corrections hold values within half a step, [2.0, 0.5], not [2.0, 0.3]."},
      {&mixed, {0.3}, "Warning: corrections hold values within half a step, [0.5, 0.3], not 0.3."},
      {&mixed, {0.5, 0.001}, ""},
      // The source type's range: steps whose halves float32 does not hold keep the margin of its rounding.
      {&uint16_fine, {3e-05}, "Warning: corrections hold values within half a step, 5.2e-05, not 3e-05."},
      {&uint16_fine, {5.1e-05}, "Warning: corrections hold values within half a step, 5.2e-05, not 5.1e-05."},
      {&uint16_fine, {5.2e-05}, ""},
      {&int16_whole, {0.3}, "Warning: corrections hold values within half a step, [0.5, 0.3], not 0.3."},
      {&int16_whole, {0.3, 0.002}, "Warning: corrections hold values within half a step, [0.5, 0.00513], not [0.3, 0.002]."},
  };
  for (const auto& c : cases) {
    const auto line = res::correction_bound_line(*c.plan, c.thresholds);
    EXPECT_EQ(line.value_or(""), c.line);
  }
  // The largest magnitude the band's values take, where it is known, decides the margin: one for every band
  // or one per band; another count, or a value that is not a magnitude, leaves the type's.
  const struct {
    const char* dtype;
    std::vector<double> magnitudes, thresholds;
    std::string line;
    std::vector<double> selection;
  } known[] = {
      {"int32", {}, {0.5}, "Warning: corrections hold values within half a step, 1030.0, not 0.5.", {0.0}},
      {"int32", {1.0e6}, {0.5}, "", {0.0}},
      {"int32", {1.0e6}, {20.0}, "", {19.5}},
      {"int32", {1.0e6}, {0.3}, "Warning: corrections hold values within half a step, 0.5, not 0.3.", {0.0}},
      {"uint32", {}, {20.0}, "Warning: corrections hold values within half a step, 2050.0, not 20.0.", {0.0}},
      {"uint32", {3002500.0}, {20.0}, "", {19.5}},
      {"int64", {1.0e6}, {20.0}, "", {19.5}},
      {"uint64", {1.0e6, 2.0e6}, {20.0}, "", {19.5}},
      {"int32", {1.0e6, 2.0e6, 3.0e6}, {20.0}, "Warning: corrections hold values within half a step, 1030.0, not 20.0.", {0.0}},
      {"int32", {-1.0}, {20.0}, "Warning: corrections hold values within half a step, 1030.0, not 20.0.", {0.0}},
      {"int32", {std::numeric_limits<double>::infinity()}, {20.0},
       "Warning: corrections hold values within half a step, 1030.0, not 20.0.", {0.0}},
      {"int16", {161.94}, {0.003}, "Warning: corrections hold values within half a step, 0.00507, not 0.003.", {0.0}},
  };
  // Bands of their own scales and magnitudes: each band's bound is its own, and a band whose threshold holds
  // states its threshold.
  const auto per_band = res::plan_value_mode("int16", std::vector<double>{1.0, 0.01, 0.01}, 1, 3,
                                             std::vector<double>{10000.0, 100.0, 100.0});
  EXPECT_EQ(res::correction_bound_line(per_band, std::vector<double>{0.3, 0.02, 0.002}).value_or(""),
            "Warning: corrections hold values within half a step, [0.5, 0.02, 0.00504], not [0.3, 0.02, 0.002].");
  for (const auto& c : known) {
    SCOPED_TRACE(std::string(c.dtype) + " " + c.line);
    const double step = std::string(c.dtype) == "int16" ? 0.01 : 1.0;
    const auto bands = static_cast<std::int64_t>(std::max<std::size_t>(c.magnitudes.size(), 1) == 2 ? 2 : 1);
    const auto plan = res::plan_value_mode(c.dtype, std::vector<double>{step}, 1, bands, c.magnitudes);
    EXPECT_EQ(res::correction_bound_line(plan, c.thresholds).value_or(""), c.line);
    const auto selection = res::native_selection_thresholds(c.thresholds, res::correction_bounds(plan));
    EXPECT_EQ(selection, std::vector<double>(static_cast<std::size_t>(bands), c.selection.front()));
  }
  EXPECT_FALSE(res::correction_bound_line({}, std::vector<double>{0.0}));  // per-frame values: the threshold holds
  EXPECT_FALSE(res::correction_bound_line(native, std::vector<double>{0.1, 0.2, 0.3}));  // the pass refuses these
}

TEST(ResidualInfo, ValueModePlan) {
  struct Case {
    const char* dtype;  // nullptr: the source's type is unknown
    std::vector<double> scales;
    std::int64_t block, bands;
    bool native;
    std::vector<double> steps;
  };
  const std::vector<Case> cases{
      {"uint16", {0.0001}, 1, 3, true, {0.0001, 0.0001, 0.0001}},
      {"<i2", {0.5, 2.0}, 1, 2, true, {0.5, 2.0}},
      {"float32", {0.5}, 1, 1, false, {}},
      {nullptr, {0.5}, 1, 1, false, {}},
      {"uint8", {0.5}, 4, 1, false, {}},        // block-packed pixels
      {"uint8", {0.5, 1.0}, 1, 3, false, {}},   // count differs from the bands
      {"uint8", {0.5, 0.0}, 1, 2, false, {}},   // a step that is not positive
      {"uint8", {}, 1, 2, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype ? c.dtype : "unknown");
    const auto plan = res::plan_value_mode(c.dtype ? std::optional<std::string>(c.dtype) : std::nullopt, c.scales,
                                           c.block, c.bands);
    EXPECT_EQ(plan.mode == res::ValueMode::native, c.native);
    EXPECT_EQ(plan.steps, c.steps);
  }
}

// Values held as float16 lie up to half a float16 step off the input as read: the selection allows for it where
// the threshold exceeds it, and the line states what holds where it does not, in either value mode.
TEST(ResidualInfo, HeldFloat16Bounds) {
  namespace res = quorlib::residual;
  EXPECT_DOUBLE_EQ(res::float16_held_error(2048.0), 1.0 + 2048.0 * 0x1p-23);
  EXPECT_DOUBLE_EQ(res::float16_held_error(0.0), 0x1p-25);  // the subnormal half step
  EXPECT_TRUE(res::held_errors(4, std::vector<double>{515.0}).empty());
  const auto held = res::held_errors(2, std::vector<double>{515.0, 1.0});
  ASSERT_EQ(held.size(), 2u);
  res::ValuePlan perframe;
  perframe.band_largest = {515.0, 1.0};
  perframe.held_error = held;
  res::ValuePlan native = res::plan_value_mode("uint16", std::vector<double>{0.1}, 1, 2, std::vector<double>{515.0, 1.0});
  native.held_error = held;
  const struct {
    const res::ValuePlan* plan;
    std::vector<double> thresholds;
    std::string line;
    std::vector<double> selection;  // from the thresholds as the selection would use them otherwise
  } cases[] = {
      // 515 / 2048 = 0.2515 lies beyond 0.003: such values hold the threshold plus the held error; a band of
      // values up to 1.0 (0.00049) holds 0.003, its selection lowered by the held error.
      {&perframe, {0.003}, "Warning: values held as float16 read back within [0.255, 0.003], not 0.003.",
       {0.003, 0.003 - held[1]}},
      {&perframe, {0.5, 0.003}, "", {0.5 - held[0], 0.003 - held[1]}},
      // Whole steps of 0.1: the corrected values within half a step plus the held error.
      {&native, {0.03}, "Warning: values held as float16 read back within [0.302, 0.0506], not 0.03.",
       {0.03, 0.03 - held[1]}},
      {&native, {0.5}, "", {0.5 - held[0], 0.5 - held[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(res::correction_bound_line(*c.plan, c.thresholds).value_or(""), c.line);
    const auto given = res::per_band_thresholds(c.thresholds, 2);
    EXPECT_EQ(res::held_selection_thresholds(given, c.thresholds, c.plan->held_error), c.selection);
  }
  // Without held errors the selection is the one given.
  EXPECT_EQ(res::held_selection_thresholds(std::vector<double>{0.1, 0.2}, std::vector<double>{0.3}, {}),
            (std::vector<double>{0.1, 0.2}));
}
