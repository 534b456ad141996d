// libFuzzer target: stored chunk bytes from a hostile Zarr store, decoded
// as decode_zarr_chunk does, with a bound of one small chunk. The first byte
// picks the codec; the rest is the stream. Only the core's own errors may
// escape, and the output never exceeds the bound, nor does the destination
// grow past it (-malloc_limit_mb catches buffers sized from a header).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "codec/bounded.hpp"
#include "common/errors.hpp"

namespace codec = quorlib::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr codec::ByteCodec kCodecs[] = {codec::ByteCodec::zlib, codec::ByteCodec::gzip,  codec::ByteCodec::bz2,
                                          codec::ByteCodec::lzma, codec::ByteCodec::zstd,  codec::ByteCodec::blosc,
                                          codec::ByteCodec::lz4};
  const codec::ByteCodec c = kCodecs[data[0] % std::size(kCodecs)];
  const std::size_t bound = std::size_t{1} << (10 + (data[0] >> 4) % 8);  // 1 KiB .. 128 KiB
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  std::vector<std::byte> out;
  std::size_t largest = 0;
  try {
    const std::size_t n = codec::decode_bounded(c, in, bound, [&](std::size_t m) {
      largest = std::max(largest, m);
      out.resize(m);
      return std::span<std::byte>(out);
    });
    if (n != out.size()) std::abort();
  } catch (const quorlib::Error&) {
  }
  if (largest > bound) std::abort();
  return 0;
}
