// zstd frames of the weights section: round trips; the destination grows with the output really
// produced; bytes that are not exactly one sized frame, and sizes other than declared or expected, are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "codec/zstd.hpp"

namespace codec = quorlib::codec;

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
  codec::zstd_decompress_into(frame, expected, [&](std::size_t n) {
    sizes.push_back(n);
    out.resize(n);
    return std::span<std::byte>(out);
  });
  return out;
}

TEST(ZstdDecompress, RoundTripsAndGrowsGeometricallyUpToTheContent) {
  const std::vector<std::byte> payload = pattern(std::size_t{24} << 20);
  const std::vector<std::byte> frame = codec::zstd_compress(payload);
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
  EXPECT_EQ(decompress_recording(codec::zstd_compress(payload), std::nullopt, sizes), payload);
  EXPECT_EQ(sizes, std::vector<std::size_t>{payload.size()});
}

TEST(ZstdDecompress, RefusesUnexpectedSizesBeforeAskingForMemory) {
  const std::vector<std::byte> frame = codec::zstd_compress(pattern(5000));
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{4999}, std::uint64_t{5001}, ~std::uint64_t{0}}) {
    std::vector<std::size_t> sizes;
    EXPECT_THROW(decompress_recording(frame, expected, sizes), quorlib::ValueError) << expected;
    EXPECT_TRUE(sizes.empty());
  }
}

TEST(ZstdDecompress, SkippableFramesDeclareNoContent) {
  const std::vector<std::byte> skippable{std::byte{0x50}, std::byte{0x2a}, std::byte{0x4d}, std::byte{0x18},
                                         std::byte{0},    std::byte{0},    std::byte{0},    std::byte{0}};
  EXPECT_FALSE(codec::zstd_frame_content_size(skippable).has_value());
  EXPECT_THROW(codec::zstd_decompress(skippable), quorlib::ValueError);
}

}  // namespace

namespace {


std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::vector<std::byte> pseudo_random(std::size_t n, std::uint64_t seed) {
  std::vector<std::byte> out(n);
  for (auto& b : out) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::byte>(seed >> 56);
  }
  return out;
}

// A valid frame whose header leaves the content size out: a window
// descriptor instead of a size field, then one raw last block.
std::vector<std::byte> frame_without_size(std::string_view payload) {
  std::vector<std::byte> f = bytes_of("\x28\xb5\x2f\xfd");
  f.push_back(std::byte{0x00});  // frame header descriptor: no size, no checksum
  f.push_back(std::byte{0x00});  // window descriptor: 1 KiB
  const std::uint32_t block = (static_cast<std::uint32_t>(payload.size()) << 3) | 1u;  // raw, last
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<std::byte>(block >> (8 * i)));
  const auto p = bytes_of(payload);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

}  // namespace

class ZstdRoundTrip : public ::testing::TestWithParam<std::vector<std::byte>> {};

TEST_P(ZstdRoundTrip, OneSizedFrameGivesTheBytesBack) {
  const auto& data = GetParam();
  const auto frame = codec::zstd_compress(data);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(std::memcmp(frame.data(), "\x28\xb5\x2f\xfd", 4), 0);
  EXPECT_EQ(codec::zstd_frame_content_size(frame), data.size());
  EXPECT_EQ(codec::zstd_decompress(frame), data);
  for (const int level : {1, 19}) EXPECT_EQ(codec::zstd_decompress(codec::zstd_compress(data, level)), data);
}

INSTANTIATE_TEST_SUITE_P(Payloads, ZstdRoundTrip,
                         ::testing::Values(std::vector<std::byte>{}, bytes_of("x"), pseudo_random(1000, 1),
                                           pseudo_random(300000, 2),  // several blocks of incompressible data
                                           std::vector<std::byte>(1 << 20),
                                           std::vector<std::byte>(std::size_t{1} << 24)));  // highly compressible

TEST(Zstd, GarbageIsRefused) {
  const auto frame = codec::zstd_compress(bytes_of("hello world, hello world, hello world"));
  auto truncated = frame;
  truncated.resize(frame.size() - 2);
  auto trailing = frame;
  for (const char c : std::string("tail")) trailing.push_back(static_cast<std::byte>(c));
  auto two_frames = frame;
  two_frames.insert(two_frames.end(), frame.begin(), frame.end());
  auto corrupt = frame;
  corrupt[frame.size() / 2 + 3] ^= std::byte{0x5a};
  // A header that declares 2**60 bytes, followed by one tiny block.
  std::vector<std::byte> huge = bytes_of("\x28\xb5\x2f\xfd\xe0");
  for (int i = 0; i < 8; ++i) huge.push_back(static_cast<std::byte>((std::uint64_t{1} << 60) >> (8 * i)));
  for (const char c : std::string("\x01\x00\x00", 3)) huge.push_back(static_cast<std::byte>(c));

  const std::vector<std::pair<std::string, std::vector<std::byte>>> cases = {
      {"empty", {}},
      {"not zstd", bytes_of("not zstd at all")},
      {"magic only", bytes_of("\x28\xb5\x2f\xfd")},
      {"truncated", truncated},
      {"trailing bytes", trailing},
      {"two frames", two_frames},
      {"huge declared size", huge},
      {"no declared size", frame_without_size("abc")},
  };
  for (const auto& [name, bad] : cases) EXPECT_THROW(codec::zstd_decompress(bad), quorlib::ValueError) << name;
  // A flipped byte in the compressed body either fails or, if zstd cannot
  // tell, gives a result of the declared size; it never yields other sizes.
  try {
    EXPECT_EQ(codec::zstd_decompress(corrupt).size(), *codec::zstd_frame_content_size(frame));
  } catch (const quorlib::ValueError&) {
  }
}

TEST(Zstd, DeclaredContentSize) {
  EXPECT_EQ(codec::zstd_frame_content_size({}), std::nullopt);
  EXPECT_EQ(codec::zstd_frame_content_size(bytes_of("garbage!")), std::nullopt);
  EXPECT_EQ(codec::zstd_frame_content_size(frame_without_size("abc")), std::nullopt);
  EXPECT_EQ(codec::zstd_frame_content_size(codec::zstd_compress(std::vector<std::byte>(12345))), 12345u);
}
