/*
 * Decodes one whole compressed buffer into memory that the caller's sink hands out, and refuses it
 * once it would exceed the caller's bound. The streaming formats are wrapped in small classes with
 * the same two calls, step and next_stream, and drive loops over them, growing the destination as
 * output appears. Blosc and lz4 state their size up front, so they get one destination and one
 * decoding call. An error may leave partial output in the sink.
 */
#include "codec/bounded.hpp"

#include <blosc.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace quorlib::codec {
namespace {

// First size of the destination: a few times the input, at least 64 KiB.
constexpr std::size_t kMinInitialOutput = std::size_t{64} << 10;
constexpr std::size_t kInitialRatio = 4;
// The largest window any zstd level uses, and the memory an xz stream's
// decoder may take: a stream naming more is refused instead of buffered.
constexpr int kMaxZstdWindowLog = 27;
constexpr std::uint64_t kMaxLzmaMemory = std::uint64_t{256} << 20;
// What one call of a 32-bit-counted decoder takes or gives at most.
constexpr std::size_t kMaxStep = UINT_MAX;

std::string beyond(std::size_t bound) { return "it decodes to more than " + std::to_string(bound) + " bytes"; }

// What one call of a streaming decoder did.
struct Step {
  std::size_t read = 0;
  std::size_t written = 0;
  bool end = false;  // a stream (member, frame) ended
};

unsigned step_size(std::size_t n) noexcept { return static_cast<unsigned>(std::min(n, kMaxStep)); }

class Zlib {
 public:
  explicit Zlib(bool gzip) : gzip_(gzip) {
    // MAX_WBITS alone accepts a zlib header; adding 16 makes inflate accept a gzip header and no
    // other.
    if (inflateInit2(&z_, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Zlib() { inflateEnd(&z_); }
  Zlib(const Zlib&) = delete;
  Zlib& operator=(const Zlib&) = delete;

  Step step(std::span<const std::byte> in, std::span<std::byte> out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    z_.avail_in = step_size(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = step_size(out.size());
    const unsigned in0 = z_.avail_in, out0 = z_.avail_out;
    const int ret = inflate(&z_, Z_NO_FLUSH);
    // Z_BUF_ERROR means only that no progress was possible, which drive judges by the counts.
    // Other codes are fatal, including Z_NEED_DICT, so a stream that wants a preset dictionary is
    // refused.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
      throw ValueError(std::string("corrupt ") + (gzip_ ? "gzip" : "zlib") + " stream: " + (z_.msg ? z_.msg : "error"));
    return {in0 - z_.avail_in, out0 - z_.avail_out, ret == Z_STREAM_END};
  }
  // Called only with input left over. A false answer makes drive reject those bytes, as happens
  // for zlib; for gzip the reset keeps the allocated state for the next member.
  bool next_stream() { return gzip_ && inflateReset(&z_) == Z_OK; }

 private:
  bool gzip_;
  z_stream z_{};
};

class Bz2 {
 public:
  Bz2() { init(); }
  ~Bz2() { BZ2_bzDecompressEnd(&s_); }
  Bz2(const Bz2&) = delete;
  Bz2& operator=(const Bz2&) = delete;

  Step step(std::span<const std::byte> in, std::span<std::byte> out) {
    s_.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(in.data()));
    s_.avail_in = step_size(in.size());
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = step_size(out.size());
    const unsigned in0 = s_.avail_in, out0 = s_.avail_out;
    const int ret = BZ2_bzDecompress(&s_);
    // bzip2 has no code for a stalled call: it returns BZ_OK with both counts 0, which drive
    // reports as truncated.
    if (ret != BZ_OK && ret != BZ_STREAM_END)
      throw ValueError("corrupt bz2 stream (error " + std::to_string(ret) + ")");
    return {in0 - s_.avail_in, out0 - s_.avail_out, ret == BZ_STREAM_END};
  }
  bool next_stream() {
    BZ2_bzDecompressEnd(&s_);
    init();
    return true;
  }

 private:
  void init() {
    // Zeroed so that the library uses its own allocator and the destructor finds no stale state if
    // set-up throws.
    s_ = bz_stream{};
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  bz_stream s_{};
};

class Lzma {
 public:
  Lzma() {
    const lzma_ret ret = lzma_auto_decoder(&s_, kMaxLzmaMemory, LZMA_CONCATENATED);
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret != LZMA_OK) throw ValueError("lzma decoder set-up failed");
  }
  ~Lzma() { lzma_end(&s_); }
  Lzma(const Lzma&) = delete;
  Lzma& operator=(const Lzma&) = delete;

  Step step(std::span<const std::byte> in, std::span<std::byte> out) {
    s_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s_.avail_in = in.size();
    s_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s_.avail_out = out.size();
    // LZMA_FINISH is required for concatenated streams, whose end is known only when no input can
    // follow. It also binds the caller to pass all the input left on each call, as drive does.
    const lzma_ret ret = lzma_code(&s_, LZMA_FINISH);
    const Step done{in.size() - s_.avail_in, out.size() - s_.avail_out, ret == LZMA_STREAM_END};
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret == LZMA_MEMLIMIT_ERROR) throw ValueError("lzma stream needs more decoder memory than it may take");
    if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR)
      throw ValueError("corrupt lzma stream (error " + std::to_string(static_cast<int>(ret)) + ")");
    return done;
  }
  static bool next_stream() noexcept { return false; }  // the decoder takes concatenated streams itself

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class Zstd {
 public:
  Zstd() : d_(ZSTD_createDCtx()) {
    if (!d_) throw std::bad_alloc();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d_.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog)))
      throw ValueError("zstd decoder set-up failed");
  }

  Step step(std::span<const std::byte> in, std::span<std::byte> out) {
    ZSTD_inBuffer i{in.data(), in.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(d_.get(), &o, &i);
    if (ZSTD_isError(ret)) throw ValueError(std::string("corrupt zstd frame: ") + ZSTD_getErrorName(ret));
    // ret is 0 only when a frame is fully decoded and flushed; otherwise it hints at the input
    // size wanted next.
    return {i.pos, o.pos, ret == 0};
  }
  static bool next_stream() noexcept { return true; }  // the next frame starts where one ends

 private:
  struct Free {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> d_;
};

// Runs a streaming decoder over all of `in`: the destination grows from a
// few times the input to the bound; once the bound is reached, one more
// byte of output (into a scratch byte) is the refusal.
template <class Decoder>
std::size_t drive(Decoder& decoder, const char* name, std::span<const std::byte> in, std::size_t bound,
                  const ByteSink& sink) {
  std::size_t capacity = std::min(bound, std::max(kMinInitialOutput, kInitialRatio * in.size()));
  std::span<std::byte> out = sink(capacity);
  std::size_t produced = 0, pos = 0;
  std::array<std::byte, 1> scratch{};
  for (;;) {
    if (produced == capacity && capacity < bound) {
      // Comparing with half the bound keeps the doubling from overflowing or passing it: from 64
      // KiB with a bound of 300 KiB, the sizes go 64, 128, 256, 300.
      capacity = capacity > bound / 2 ? bound : 2 * capacity;
      // The sink must keep the bytes written so far, and the old span is dropped because the
      // storage may have moved.
      out = sink(capacity);
      continue;
    }
    // Filling the bound exactly is allowed. The decoder must still run to read a trailer or an
    // empty last member, so it gets the scratch byte, and only a byte written there is an error.
    const bool full = produced == capacity;
    const Step s = decoder.step(in.subspan(pos), full ? std::span<std::byte>(scratch) : out.subspan(produced));
    if (full && s.written != 0) throw BeyondBoundError(beyond(bound));
    pos += s.read;
    produced += s.written;
    if (s.end) {
      if (pos == in.size()) break;
      if (!decoder.next_stream())
        throw ValueError(std::string(name) + " data has " + std::to_string(in.size() - pos) +
                         " bytes after its stream");
      continue;
    }
    // Each step is offered output space, so no progress means that the input ran out inside a
    // stream. Empty input ends here too.
    if (s.read == 0 && s.written == 0) throw ValueError(std::string(name) + " stream is truncated");
  }
  if (produced != capacity) sink(produced);
  return produced;
}

std::size_t decode_blosc(std::span<const std::byte> in, std::size_t bound, const ByteSink& sink) {
  std::size_t nbytes = 0;
  if (in.size() < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0)
    throw ValueError("corrupt blosc buffer");
  std::size_t cbytes = 0, blocksize = 0;
  blosc_cbuffer_sizes(in.data(), &nbytes, &cbytes, &blocksize);
  if (nbytes > bound) throw BeyondBoundError(beyond(bound));
  if (cbytes != in.size())
    throw ValueError("blosc buffer of " + std::to_string(in.size()) + " bytes states " + std::to_string(cbytes));
  const std::span<std::byte> out = sink(nbytes);
  // Placed after the sink call, so that even an empty result reports its size of 0.
  if (nbytes == 0) return 0;
  // The ctx variant uses no global blosc state, so it needs no blosc_init; the last argument is
  // the thread count.
  const int n = blosc_decompress_ctx(in.data(), out.data(), nbytes, 1);
  if (n < 0 || static_cast<std::size_t>(n) != nbytes) throw ValueError("corrupt blosc buffer");
  return nbytes;
}

std::size_t decode_lz4(std::span<const std::byte> in, std::size_t bound, const ByteSink& sink) {
  if (in.size() < 4) throw ValueError("lz4 data is shorter than its size header");
  std::uint32_t size = 0;
  // Bytes 00 01 00 00 give 1 << 8, or 256.
  for (std::size_t i = 0; i < 4; ++i) size |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
  if (size > bound) throw BeyondBoundError(beyond(bound));
  const std::span<const std::byte> block = in.subspan(4);
  // LZ4 takes its sizes as int. The bound is tested first, so a size over both limits is reported
  // as BeyondBoundError.
  if (size > static_cast<std::uint32_t>(INT_MAX) || block.size() > static_cast<std::size_t>(INT_MAX))
    throw ValueError("lz4 block is too large");
  const std::span<std::byte> out = sink(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(size));
  // LZ4 treats size as a capacity, so a block that yields less still succeeds and is caught by the
  // comparison.
  if (n < 0 || static_cast<std::uint32_t>(n) != size) throw ValueError("corrupt lz4 block");
  return size;
}

}  // namespace

std::optional<ByteCodec> byte_codec(std::string_view id) noexcept {
  // Matching through byte_codec_name keeps each spelling in one place, but a new codec must also
  // join this list to be found.
  for (ByteCodec c : {ByteCodec::zlib, ByteCodec::gzip, ByteCodec::bz2, ByteCodec::lzma, ByteCodec::zstd,
                      ByteCodec::blosc, ByteCodec::lz4})
    if (id == byte_codec_name(c)) return c;
  return std::nullopt;
}

const char* byte_codec_name(ByteCodec codec) noexcept {
  switch (codec) {
    case ByteCodec::zlib: return "zlib";
    case ByteCodec::gzip: return "gzip";
    case ByteCodec::bz2: return "bz2";
    case ByteCodec::lzma: return "lzma";
    case ByteCodec::zstd: return "zstd";
    case ByteCodec::blosc: return "blosc";
    case ByteCodec::lz4: return "lz4";
  }
  return "?";
}

std::size_t decode_bounded(ByteCodec codec, std::span<const std::byte> in, std::size_t bound, const ByteSink& sink) {
  switch (codec) {
    case ByteCodec::zlib:
    case ByteCodec::gzip: {
      Zlib d(codec == ByteCodec::gzip);
      return drive(d, byte_codec_name(codec), in, bound, sink);
    }
    case ByteCodec::bz2: {
      Bz2 d;
      return drive(d, "bz2", in, bound, sink);
    }
    case ByteCodec::lzma: {
      Lzma d;
      return drive(d, "lzma", in, bound, sink);
    }
    case ByteCodec::zstd: {
      Zstd d;
      return drive(d, "zstd", in, bound, sink);
    }
    case ByteCodec::blosc:
      return decode_blosc(in, bound, sink);
    case ByteCodec::lz4:
      return decode_lz4(in, bound, sink);
  }
  throw ValueError("unknown byte codec");
}

}  // namespace quorlib::codec
