#include "codec/xz.hpp"

#include <lzma.h>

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

std::vector<std::byte> xz_decompress(std::span<const std::byte> stream, std::size_t expected_size) {
  Stream st;
  // A memory limit keeps a hostile stream's dictionary from costing more
  // than a modest, fixed amount.
  check_init(lzma_stream_decoder(&st.s, std::uint64_t{256} << 20, 0));
  std::vector<std::byte> out(expected_size);
  st.s.next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  st.s.avail_in = stream.size();
  st.s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  st.s.avail_out = out.size();
  for (;;) {
    const lzma_ret ret = lzma_code(&st.s, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_BUF_ERROR && st.s.avail_out == 0)
      throw ValueError("xz stream holds more than the " + std::to_string(expected_size) + " bytes expected");
    if (ret == LZMA_BUF_ERROR) throw ValueError("xz stream is truncated");
    if (ret != LZMA_OK) throw ValueError("corrupt xz stream (code " + std::to_string(static_cast<int>(ret)) + ")");
    if (st.s.avail_out == 0 && st.s.avail_in == 0) throw ValueError("xz stream is truncated");
  }
  if (st.s.avail_out != 0)
    throw ValueError("xz stream held " + std::to_string(expected_size - st.s.avail_out) + " bytes, expected " +
                     std::to_string(expected_size));
  if (st.s.avail_in != 0) throw ValueError("xz data has trailing bytes after its stream");
  return out;
}

}  // namespace quorlib::codec
