// libFuzzer target: zstd frames from untrusted bytes, as fast_decompress
// takes them. Only the core's own errors may escape; a frame that decodes
// must yield exactly the size its header declares, and is refused when the
// caller expects another size. Run under -rss_limit_mb and -malloc_limit_mb,
// so output or buffers far beyond what the frame really holds are caught as
// well as crashes. The input is also compressed and must decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "codec/zstd.hpp"

namespace codec = quorlib::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(data), size);
  const std::optional<std::uint64_t> declared = codec::zstd_frame_content_size(frame);
  try {
    const std::vector<std::byte> out = codec::zstd_decompress(frame);
    if (!declared || *declared != out.size()) std::abort();
  } catch (const quorlib::Error&) {
  }
  if (declared && *declared < UINT64_MAX) {
    try {
      (void)codec::zstd_decompress(frame, *declared + 1);
      std::abort();
    } catch (const quorlib::Error&) {
    }
  }

  const std::vector<std::byte> packed = codec::zstd_compress(frame, 1);
  if (codec::zstd_frame_content_size(packed) != std::optional<std::uint64_t>(size)) std::abort();
  const std::vector<std::byte> back = codec::zstd_decompress(packed);
  if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
  return 0;
}
