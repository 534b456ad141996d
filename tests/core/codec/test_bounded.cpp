// The byte codecs of stored chunks decoded with a bound: a stream of exactly
// the bound decodes; one byte more is BeyondBoundError, however far the
// stream would inflate, and the destination never grows past the bound;
// streams one after another decode where the codec allows them; corrupt,
// truncated and trailing data are ValueErrors.
#include <blosc.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/bounded.hpp"
#include "codec/xz.hpp"
#include "codec/zstd.hpp"

namespace codec = quorlib::codec;
using codec::ByteCodec;
using Bytes = std::vector<std::byte>;

namespace {

// Values climb by 7 every 3 bytes and repeat after 768 bytes (768 * 7 / 3 = 1792 = 7 * 256), so
// the longer payloads compress without being one repeated byte.
Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 / 3) & 0xFF);
  return v;
}

// window_bits picks the wrapper: 15 gives a zlib stream, 31 (15 + 16) a gzip member. The buffer is
// sized from deflateBound so that one Z_FINISH call can end the stream, and Z_STREAM_END shows
// that it did.
Bytes deflated(const Bytes& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes encoded(ByteCodec c, const Bytes& data) {
  switch (c) {
    case ByteCodec::zlib:
      return deflated(data, 15);
    case ByteCodec::gzip:
      return deflated(data, 31);
    case ByteCodec::bz2: {
      // n is the capacity on entry and the compressed length on return. bzip2 can expand its input
      // a little, hence the margin: 256 bytes of data get 256 + 2 + 700 = 958.
      auto n = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
      Bytes out(n);
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                         reinterpret_cast<char*>(const_cast<std::byte*>(data.data())),
                                         static_cast<unsigned>(data.size()), 9, 0, 0),
                BZ_OK);
      out.resize(n);
      return out;
    }
    case ByteCodec::lzma:
      return codec::xz_compress(data, 1);
    case ByteCodec::zstd:
      return codec::zstd_compress(data);
    case ByteCodec::blosc: {
      // BLOSC_MAX_OVERHEAD leaves room for the blosc header when the data does not shrink; a
      // result that does not fit makes blosc return 0, which the check on n reports.
      Bytes out(data.size() + BLOSC_MAX_OVERHEAD);
      const int n = blosc_compress_ctx(5, 1, 4, data.size(), data.data(), out.data(), out.size(), "blosclz", 0, 1);
      EXPECT_GT(n, 0);
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    case ByteCodec::lz4: {
      Bytes out(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
      // A raw LZ4 block does not record its decoded size, so four little-endian bytes carry it in
      // front: 300000 is stored as E0 93 04 00.
      for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((data.size() >> (8 * i)) & 0xFF);
      const int n =
          LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data() + 4),
                               static_cast<int>(data.size()), static_cast<int>(out.size() - 4));
      EXPECT_GT(n, 0);
      out.resize(4 + static_cast<std::size_t>(n));
      return out;
    }
  }
  return {};
}

// Decodes into a vector, keeping the largest size the sink was asked for.
Bytes decode(ByteCodec c, const Bytes& in, std::size_t bound, std::size_t& largest) {
  Bytes out;
  // The size goes out through a reference because it must survive a throw from decode_bounded,
  // which discards out. Resetting it keeps an earlier decode from leaking into this one; a refusal
  // before the first request leaves 0.
  largest = 0;
  const std::size_t n = codec::decode_bounded(c, in, bound, [&](std::size_t size) {
    largest = std::max(largest, size);
    // Resizing may move the buffer, so each request hands back a new span over the whole vector;
    // bytes already decoded within the new size are kept.
    out.resize(size);
    return std::span<std::byte>(out);
  });
  EXPECT_EQ(n, out.size());
  return out;
}

constexpr ByteCodec kCodecs[] = {ByteCodec::zlib, ByteCodec::gzip,  ByteCodec::bz2, ByteCodec::lzma,
                                 ByteCodec::zstd, ByteCodec::blosc, ByteCodec::lz4};

}  // namespace

TEST(BoundedDecode, ExactlyTheBoundDecodesAndOneByteMoreIsRefused) {
  for (ByteCodec c : kCodecs) {
    SCOPED_TRACE(codec::byte_codec_name(c));
    EXPECT_EQ(codec::byte_codec(codec::byte_codec_name(c)), c);
    for (std::size_t size : {std::size_t{256}, std::size_t{300000}}) {
      const Bytes data = pattern(size), stream = encoded(c, data);
      std::size_t largest = 0;
      EXPECT_EQ(decode(c, stream, size, largest), data);
      // With the bound equal to the content, the sink must have been asked for the full size and
      // no more; the tenfold bound below checks that spare room does not alter the result.
      EXPECT_EQ(largest, size);
      EXPECT_EQ(decode(c, stream, 10 * size, largest), data);
      EXPECT_THROW(decode(c, stream, size - 1, largest), codec::BeyondBoundError);
      EXPECT_LE(largest, size - 1);
    }
  }
  EXPECT_EQ(codec::byte_codec("pickle"), std::nullopt);
}

TEST(BoundedDecode, StreamsThatInflateFarBeyondTheBoundCostOnlyTheBound) {
  const Bytes zeros(std::size_t{64} << 20);
  for (ByteCodec c : kCodecs) {
    SCOPED_TRACE(codec::byte_codec_name(c));
    const Bytes bomb = encoded(c, zeros);
    // Guards the premise: 64 MiB of zeros must shrink below 1342177 bytes, or the stream would not
    // inflate enough to test anything.
    ASSERT_LT(bomb.size(), zeros.size() / 50);
    std::size_t largest = 0;
    EXPECT_THROW(decode(c, bomb, 256, largest), codec::BeyondBoundError);
    EXPECT_LE(largest, 256u);
  }
}

TEST(BoundedDecode, StreamsOneAfterAnotherCorruptTruncatedAndTrailingData) {
  const Bytes a = pattern(1000), b = pattern(3000);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (ByteCodec c : kCodecs) {
    SCOPED_TRACE(codec::byte_codec_name(c));
    Bytes stream = encoded(c, a);
    const Bytes second = encoded(c, b);
    Bytes joined = stream;
    joined.insert(joined.end(), second.begin(), second.end());
    std::size_t largest = 0;
    // gzip members, bz2 streams, xz streams and zstd frames follow one another; a zlib stream, a blosc
    // buffer and an lz4 block stand alone.
    if (c == ByteCodec::gzip || c == ByteCodec::bz2 || c == ByteCodec::lzma || c == ByteCodec::zstd)
      EXPECT_EQ(decode(c, joined, both.size(), largest), both);
    else
      EXPECT_THROW(decode(c, joined, both.size(), largest), quorlib::ValueError);
    // The bound still admits all 1000 bytes, so it is the missing end of the stream that must be
    // refused, not its size.
    EXPECT_THROW(decode(c, Bytes(stream.begin(), stream.end() - 3), a.size(), largest), quorlib::ValueError);
    EXPECT_THROW(decode(c, Bytes(stream.begin(), stream.begin() + 3), a.size(), largest), quorlib::ValueError);
    Bytes corrupt = stream;
    // Overwrites the leading headers. For lz4 this hits the length prefix, which then reads
    // 0x5A5A5A5A = 1515870810, far above the bound of 1000.
    for (std::size_t i = 0; i < 16 && i < corrupt.size(); ++i) corrupt[i] = std::byte{0x5A};
    EXPECT_THROW(decode(c, corrupt, a.size(), largest), quorlib::ValueError);
    EXPECT_THROW(decode(c, {}, a.size(), largest), quorlib::ValueError);
  }
}
