#include "codec/zstd.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "common/errors.hpp"

namespace quorlib::codec {

namespace {
// A zstd block holds at most 128 KiB and takes at least 4 bytes compressed
// (3-byte header plus one RLE byte); a frame cannot expand beyond that ratio.
constexpr std::uint64_t kMaxExpansion = (128u * 1024u) / 4u + 1u;
constexpr std::uint64_t kSlack = 1u << 20;
// First size of the destination when the declared size is larger: a few
// times the compressed length, at least 64 KiB.
constexpr std::size_t kMinInitialOutput = std::size_t{64} << 10;
constexpr std::size_t kInitialRatio = 4;
constexpr int kMaxWindowLog = 27;

std::uint32_t load_u32le(std::span<const std::byte> p) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

bool is_skippable(std::span<const std::byte> frame) noexcept {
  return frame.size() >= 4 && (load_u32le(frame) & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

std::size_t checked(std::size_t code, const char* what) {
  if (ZSTD_isError(code)) throw ValueError(std::string(what) + ZSTD_getErrorName(code));
  return code;
}

}  // namespace

std::vector<std::byte> zstd_compress(std::span<const std::byte> data, int level) {
  std::vector<std::byte> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::size_t zstd_compress_bound(std::size_t size) noexcept { return ZSTD_compressBound(size); }

std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::byte> frame) {
  if (frame.size() < 4 || load_u32le(frame) != ZSTD_MAGICNUMBER) return std::nullopt;
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

void zstd_decompress_into(std::span<const std::byte> frame, std::optional<std::uint64_t> expected_size,
                          const ByteSink& sink) {
  const auto declared = zstd_frame_content_size(frame);
  if (!declared || is_skippable(frame)) throw ValueError("not a zstd frame with a declared content size");
  if (expected_size && *declared != *expected_size)
    throw ValueError("zstd frame declares " + std::to_string(*declared) + " bytes, but " +
                     std::to_string(*expected_size) + " are expected");
  const std::size_t frame_len = checked(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), "corrupt zstd frame: ");
  if (frame_len != frame.size())
    throw ValueError("zstd data has " + std::to_string(frame.size() - frame_len) + " trailing bytes after its frame");
  if (*declared > frame.size() * kMaxExpansion + kSlack)
    throw ValueError("zstd frame declares " + std::to_string(*declared) + " bytes, more than its " +
                     std::to_string(frame.size()) + " compressed bytes can hold");
  const auto bound = static_cast<std::size_t>(*declared);

  const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  // The decoder's own window buffer is bounded by the frame's declared size
  // and by this limit (the largest window any compression level uses), so a
  // frame that names a huge window is refused instead of buffered.
  checked(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog), "zstd set-up failed: ");
  constexpr const char* kFailed = "zstd decompression failed: ";
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t capacity = std::min(bound, std::max(kMinInitialOutput, kInitialRatio * frame.size()));
  std::span<std::byte> out = sink(capacity);
  std::size_t produced = 0;
  for (;;) {
    const std::size_t consumed = in.pos;
    std::size_t written = 0;
    std::size_t remaining = 0;
    if (produced < capacity) {
      ZSTD_outBuffer o{out.data() + produced, capacity - produced, 0};
      remaining = checked(ZSTD_decompressStream(dctx.get(), &o, &in), kFailed);
      written = o.pos;
      produced += o.pos;
    } else if (capacity < bound) {
      capacity = capacity > bound / 2 ? bound : 2 * capacity;
      out = sink(capacity);
      continue;
    } else {
      // The declared size is reached: the rest of the frame may hold its
      // checksum, but no more content.
      std::byte probe{};
      ZSTD_outBuffer o{&probe, 1, 0};
      remaining = checked(ZSTD_decompressStream(dctx.get(), &o, &in), kFailed);
      if (o.pos != 0) throw ValueError("zstd frame holds more than the " + std::to_string(bound) + " bytes it declares");
    }
    if (remaining == 0) break;
    if (written == 0 && in.pos == consumed) throw ValueError("zstd frame is truncated");
  }
  if (produced != bound)
    throw ValueError("zstd frame declared " + std::to_string(bound) + " bytes but held " + std::to_string(produced));
  if (capacity != produced) sink(produced);
}

std::vector<std::byte> zstd_decompress(std::span<const std::byte> frame, std::optional<std::uint64_t> expected_size) {
  std::vector<std::byte> out;
  zstd_decompress_into(frame, expected_size, [&out](std::size_t n) {
    out.resize(n);
    return std::span<std::byte>(out);
  });
  return out;
}

}  // namespace quorlib::codec
