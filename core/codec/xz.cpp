#include "codec/xz.hpp"

#include <lzma.h>

#include <algorithm>
#include <new>
#include <string>

#include "common/errors.hpp"

namespace quorlib::codec {

namespace {

// Frees the coder's state whatever way the function leaves.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { lzma_end(&s); }
};

void check_init(lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (ret != LZMA_OK) throw ValueError("xz set-up failed (code " + std::to_string(static_cast<int>(ret)) + ")");
}

}  // namespace

std::vector<std::byte> xz_compress(std::span<const std::byte> data, std::uint32_t preset) {
  Stream st;
  check_init(lzma_easy_encoder(&st.s, preset, LZMA_CHECK_CRC64));
  std::vector<std::byte> out(lzma_stream_buffer_bound(data.size()));
  st.s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  st.s.avail_in = data.size();
  st.s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  st.s.avail_out = out.size();
  const lzma_ret ret = lzma_code(&st.s, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) throw ValueError("xz compression failed (code " + std::to_string(static_cast<int>(ret)) + ")");
  out.resize(out.size() - st.s.avail_out);
  return out;
}

std::size_t xz_compress_bound(std::size_t size) noexcept { return lzma_stream_buffer_bound(size); }

std::uint64_t xz_compress_memory(std::uint32_t preset) noexcept {
  const std::uint64_t bytes = lzma_easy_encoder_memusage(preset);
  return bytes == UINT64_MAX ? 0 : bytes;
}

std::vector<std::byte> xz_decompress(std::span<const std::byte> stream, std::size_t expected_size) {
  Stream st;
  // A memory limit keeps a hostile stream's dictionary from costing more
  // than a modest, fixed amount.
  check_init(lzma_stream_decoder(&st.s, std::uint64_t{256} << 20, 0));
  // The output grows with what the stream really produces, never beyond the
  // expected size, so a record that claims a huge count costs no more than
  // its real content.
  std::vector<std::byte> out(std::min(expected_size, std::max<std::size_t>(std::size_t{64} << 10, 8 * stream.size())));
  st.s.next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  st.s.avail_in = stream.size();
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size() && out.size() < expected_size)
      out.resize(out.size() > expected_size / 2 ? expected_size : 2 * out.size());
    st.s.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    st.s.avail_out = out.size() - produced;
    std::uint8_t probe = 0;
    const bool full = st.s.avail_out == 0;
    if (full) {  // the expected size is reached: only the stream's end may follow
      st.s.next_out = &probe;
      st.s.avail_out = 1;
    }
    const std::size_t before = st.s.avail_out;
    const lzma_ret ret = lzma_code(&st.s, LZMA_FINISH);
    const std::size_t written = before - st.s.avail_out;
    if (full && written != 0)
      throw ValueError("xz stream holds more than the " + std::to_string(expected_size) + " bytes expected");
    if (!full) produced += written;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret == LZMA_BUF_ERROR) throw ValueError("xz stream is truncated");
    if (ret != LZMA_OK) throw ValueError("corrupt xz stream (code " + std::to_string(static_cast<int>(ret)) + ")");
  }
  if (produced != expected_size)
    throw ValueError("xz stream held " + std::to_string(produced) + " bytes, expected " + std::to_string(expected_size));
  if (st.s.avail_in != 0) throw ValueError("xz data has trailing bytes after its stream");
  out.resize(produced);
  return out;
}

}  // namespace quorlib::codec
