// libFuzzer target: loading a chunk from an untrusted blob and reading it.
// The first three bytes give the chunk's frames, rows and columns (1..64
// each), the rest is the blob. Only the core's own errors may escape; a chunk
// that loads must answer a window, a pixel series, masks and a residual frame
// with finite sizes and without faults.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "reader/chunk_field.hpp"

namespace rd = quorlib::reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t frames = 1 + data[0] % 64, h = 1 + data[1] % 64, w = 1 + data[2] % 64;
  rd::ChunkContext ctx;
  for (std::int64_t t = 0; t < frames; ++t) ctx.t_norms.push_back(static_cast<double>(t) / static_cast<double>(frames));
  ctx.height = h;
  ctx.width = w;
  ctx.use_log = (data[0] & 0x80) != 0;
  const std::span<const std::byte> blob(reinterpret_cast<const std::byte*>(data + 3), size - 3);
  try {
    const rd::ChunkField field(blob, ctx);
    std::vector<std::int64_t> all_frames{0, frames - 1}, bands;
    for (std::int64_t b = 0; b < field.bands(); ++b) bands.push_back(b);
    const rd::Window win{0, h, w / 2, w};
    std::vector<float> out(static_cast<std::size_t>(2 * win.rows() * win.cols() * field.bands()));
    field.read_window(all_frames, win, bands, {}, out);
    (void)field.pixel_series(h - 1, 0, {true, true});
    (void)field.pixel_mask_series(0, w - 1);
    (void)field.mask_window(frames - 1, {0, h, 0, w});
    (void)field.residual_frame(frames / 2);
  } catch (const quorlib::Error&) {
  }
  return 0;
}
