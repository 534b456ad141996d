/*
 * Decides how a cube is laid out in blocks and where the result is held, without touching the
 * values themselves. plan_block_reshape turns the dimensions, the value count and the available
 * memory into a plan, together with the log lines that explain it. For a plan that wants a scratch
 * file, choose_scratch_dir walks the candidate folders and learns their free space through a
 * callback. Sizes are compared and printed in units of 2^30 bytes, labelled GB.
 */
#include "encoder/block_reshape.hpp"

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::encoder {
namespace {

constexpr double kGiB = 1073741824.0;

std::string shape_text(std::initializer_list<std::int64_t> v) {
  std::string out = "(";
  for (const std::int64_t x : v) out += (out.size() > 1 ? ", " : "") + std::to_string(x);
  return out + ")";
}

}  // namespace

BlockReshapePlan plan_block_reshape(const CubeDims& dims, const BlockGrid& g, std::int64_t values, HostValueType type,
                                    double available_gb) {
  using text::python_fixed;
  BlockReshapePlan p;
  const std::int64_t T = dims.frames, C = dims.bands, F = g.row_width(C);
  p.lines.push_back("[block reshape] block=[" + std::to_string(g.block_h) + ", " + std::to_string(g.block_w) +
                    "]: " + shape_text({T, dims.height, dims.width, C}) + " -> " +
                    shape_text({T, g.grid_h, g.grid_w, F}) + "  (pad: +" + std::to_string(g.padded_h - dims.height) +
                    " rows, +" + std::to_string(g.padded_w - dims.width) + " cols)");
  const auto numel = static_cast<double>(values);
  // The limit is strict: 2^31 float32 values are exactly 8.0 GB and stay as they are, one value
  // more is downcast.
  if (type == HostValueType::float32) {
    const double gb_before = numel * 4.0 / kGiB;
    if (gb_before > 8.0) {
      p.downcast = true;
      p.lines.push_back("[block reshape] downcasting cpu_values float32 -> float16 (" + python_fixed(gb_before, 1) +
                        " GB -> " + python_fixed(gb_before / 2.0, 1) + " GB) to fit RAM");
    }
  }
  p.half = p.downcast || type == HostValueType::float16;
  // `half` already reflects the downcast, so input and output below are both counted at the
  // reduced size. HostValueType::other counts as 4 bytes.
  const std::int64_t element = p.half ? 2 : 4;
  p.output_bytes = checked_size({T, g.cells(), F, element}, "block reshape output");
  const double out_gb = static_cast<double>(p.output_bytes) / kGiB;
  const double input_gb = numel * static_cast<double>(element) / kGiB;
  // For 3e9 float32 values without padding, the downcast turns 11.2 GB into 5.6 GB, and the peak
  // is 5.6 + 5.6 + 4 = 15.2 GB: with 15 GB available the output becomes a memmap, with 16 GB it
  // stays in RAM.
  const double peak = input_gb + out_gb + 4.0;
  p.use_mmap = peak > available_gb;
  p.scratch_bytes = static_cast<std::int64_t>(out_gb * kGiB * 1.1);
  p.lines.push_back("[block reshape] input " + python_fixed(input_gb, 1) + " GB, output " + python_fixed(out_gb, 1) +
                    " GB, peak " + python_fixed(peak, 1) + " GB vs avail " + python_fixed(available_gb, 1) + " GB => " +
                    (p.use_mmap ? "memmap" : "RAM") + " output buffer");
  return p;
}

std::string choose_scratch_dir(const std::optional<std::string>& configured, const std::string& system_temp,
                               std::int64_t need_bytes,
                               const std::function<std::optional<std::int64_t>(const std::string&)>& free_bytes,
                               const std::function<void(const std::string&)>& print) {
  using text::python_fixed;
  std::vector<std::string> candidates;
  if (configured && !configured->empty()) candidates.push_back(*configured);
  candidates.push_back(system_temp);
  // Order decides, not size: the first folder with enough room wins even if a later one has more,
  // and later ones are then not asked. Exactly need_bytes is enough.
  for (const std::string& dir : candidates) {
    const std::optional<std::int64_t> free = free_bytes(dir);
    if (!free) continue;
    const bool ok = *free >= need_bytes;
    print("[block reshape]   candidate " + dir + " free = " + python_fixed(static_cast<double>(*free) / kGiB, 1) +
          " GB" + (ok ? " [OK]" : " [too small]"));
    if (ok) return dir;
  }
  throw RuntimeError("No tmp dir found with " + python_fixed(static_cast<double>(need_bytes) / kGiB, 1) +
                     " GB free. Set QUORLIB_TMPDIR=<path> to point at a drive with space.");
}

}  // namespace quorlib::encoder
