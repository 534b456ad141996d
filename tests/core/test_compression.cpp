// zstd frames of the weights section: the destination grows with the output
// really produced, and sizes other than declared or expected are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "utils/compression.hpp"

namespace ut = quorlib::utils;

namespace {

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i / 4096) & 0xFF);
  return v;
}

// Decompresses into a vector, recording every size the sink is asked for.
std::vector<std::byte> decompress_recording(std::span<const std::byte> frame, std::optional<std::uint64_t> expected,
                                            std::vector<std::size_t>& sizes) {
  std::vector<std::byte> out;
  ut::zstd_decompress_into(frame, expected, [&](std::size_t n) {
    sizes.push_back(n);
    out.resize(n);
    return std::span<std::byte>(out);
  });
  return out;
}

TEST(ZstdDecompress, RoundTripsAndGrowsGeometricallyUpToTheContent) {
  const std::vector<std::byte> payload = pattern(std::size_t{24} << 20);
  const std::vector<std::byte> frame = ut::zstd_compress(payload);
  ASSERT_LT(frame.size() * 64, payload.size());  // a high ratio: the output must grow
  std::vector<std::size_t> sizes;
  EXPECT_EQ(decompress_recording(frame, payload.size(), sizes), payload);
  ASSERT_GE(sizes.size(), 3u);
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], payload.size());
    EXPECT_LE(sizes[i], 2 * sizes[i - 1]);
  }
  EXPECT_EQ(sizes.back(), payload.size());
}

TEST(ZstdDecompress, LowRatioFrameGetsItsSizeAtOnce) {
  std::vector<std::byte> payload(100000);
  std::uint32_t x = 12345;
  for (std::byte& b : payload) b = static_cast<std::byte>((x = x * 1664525u + 1013904223u) >> 24);
  std::vector<std::size_t> sizes;
  EXPECT_EQ(decompress_recording(ut::zstd_compress(payload), std::nullopt, sizes), payload);
  EXPECT_EQ(sizes, std::vector<std::size_t>{payload.size()});
}

TEST(ZstdDecompress, RefusesUnexpectedSizesBeforeAskingForMemory) {
  const std::vector<std::byte> frame = ut::zstd_compress(pattern(5000));
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{4999}, std::uint64_t{5001}, ~std::uint64_t{0}}) {
    std::vector<std::size_t> sizes;
    EXPECT_THROW(decompress_recording(frame, expected, sizes), quorlib::ValueError) << expected;
    EXPECT_TRUE(sizes.empty());
  }
}

TEST(ZstdDecompress, SkippableFramesDeclareNoContent) {
  const std::vector<std::byte> skippable{std::byte{0x50}, std::byte{0x2a}, std::byte{0x4d}, std::byte{0x18},
                                         std::byte{0},    std::byte{0},    std::byte{0},    std::byte{0}};
  EXPECT_FALSE(ut::zstd_frame_content_size(skippable).has_value());
  EXPECT_THROW(ut::zstd_decompress(skippable), quorlib::ValueError);
}

}  // namespace
