// The weights section's zstd frames: round trips, and refusal of bytes that
// are not exactly one sized frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "utils/compression.hpp"

namespace {

namespace qu = quorlib::utils;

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
  const auto frame = qu::zstd_compress(data);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(std::memcmp(frame.data(), "\x28\xb5\x2f\xfd", 4), 0);
  EXPECT_EQ(qu::zstd_frame_content_size(frame), data.size());
  EXPECT_EQ(qu::zstd_decompress(frame), data);
  for (const int level : {1, 19}) EXPECT_EQ(qu::zstd_decompress(qu::zstd_compress(data, level)), data);
}

INSTANTIATE_TEST_SUITE_P(Payloads, ZstdRoundTrip,
                         ::testing::Values(std::vector<std::byte>{}, bytes_of("x"), pseudo_random(1000, 1),
                                           pseudo_random(300000, 2),  // several blocks of incompressible data
                                           std::vector<std::byte>(1 << 20),
                                           std::vector<std::byte>(std::size_t{1} << 24)));  // highly compressible

TEST(Zstd, GarbageIsRefused) {
  const auto frame = qu::zstd_compress(bytes_of("hello world, hello world, hello world"));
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
  for (const auto& [name, bad] : cases) EXPECT_THROW(qu::zstd_decompress(bad), quorlib::ValueError) << name;
  // A flipped byte in the compressed body either fails or, if zstd cannot
  // tell, gives a result of the declared size; it never yields other sizes.
  try {
    EXPECT_EQ(qu::zstd_decompress(corrupt).size(), *qu::zstd_frame_content_size(frame));
  } catch (const quorlib::ValueError&) {
  }
}

TEST(Zstd, DeclaredContentSize) {
  EXPECT_EQ(qu::zstd_frame_content_size({}), std::nullopt);
  EXPECT_EQ(qu::zstd_frame_content_size(bytes_of("garbage!")), std::nullopt);
  EXPECT_EQ(qu::zstd_frame_content_size(frame_without_size("abc")), std::nullopt);
  EXPECT_EQ(qu::zstd_frame_content_size(qu::zstd_compress(std::vector<std::byte>(12345))), 12345u);
}
