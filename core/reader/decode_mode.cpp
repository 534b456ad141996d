/*
 * Turns a mode string into a DecodeMode and answers from that value which device a reader names,
 * which device its decoder runs on, and why a mode cannot be loaded. The string is parsed afresh
 * on each call, so nothing is shared between calls. An unrecognised mode is not an error while
 * parsing; it becomes one only in the text undecodable_mode returns. The remaining helpers check
 * the chunk count, fill in default bands and window ends, and build the reader's repr.
 */
#include "reader/decode_mode.hpp"

#include "common/errors.hpp"

namespace quorlib::reader {

DecodeMode decode_mode(std::string_view m) noexcept {
  if (m == "native_cpu") return DecodeMode::native_cpu;
  if (m == "native_wgpu") return DecodeMode::native_wgpu;
  if (m == "native_cuda") return DecodeMode::native_cuda;
  if (m == "tcnn_cuda") return DecodeMode::tcnn_cuda;
  return DecodeMode::unknown;
}

std::string_view mode_device(std::string_view mode) noexcept {
  switch (decode_mode(mode)) {
    case DecodeMode::native_wgpu: return "gpu";
    case DecodeMode::native_cuda:
    case DecodeMode::tcnn_cuda: return "cuda";
    // Covers unknown modes as well as native_cpu, so a device can be named without throwing;
    // refusing the mode is left to undecodable_mode.
    default: return "cpu";
  }
}

std::string_view decoder_device(std::string_view mode) noexcept {
  return decode_mode(mode) == DecodeMode::native_wgpu ? "wgpu" : "cpu";
}

std::optional<std::string> undecodable_mode(std::string_view mode, QuoteFn quote) {
  switch (decode_mode(mode)) {
    case DecodeMode::native_cpu:
    case DecodeMode::native_wgpu: return std::nullopt;
    case DecodeMode::native_cuda:
      return "mode 'native_cuda' needs the native CUDA decoder, which this build does not include; "
             "use 'native_cpu' or 'native_wgpu'";
    case DecodeMode::tcnn_cuda:
      return "mode 'tcnn_cuda' needs torch with CUDA and the tiny-cuda-nn bindings, which this build "
             "does not include; use 'native_cpu' or 'native_wgpu'";
    case DecodeMode::unknown: break;
  }
  return "unknown decode mode " + quote(mode) +
         "; expected 'native_cpu', 'native_wgpu', 'native_cuda' or 'tcnn_cuda'";
}

void require_one_chunk(std::size_t chunks) {
  if (chunks != 1)
    throw ValueError("container holds " + std::to_string(chunks) +
                     " chunks; QRVAReader reads one-chunk containers (use QRVADataset)");
}

std::vector<std::int64_t> all_bands(std::int64_t bands) {
  // A negative count gives an empty list; cast straight to size_t it would ask for an enormous
  // vector.
  std::vector<std::int64_t> all(static_cast<std::size_t>(bands > 0 ? bands : 0));
  for (std::size_t b = 0; b < all.size(); ++b) all[b] = static_cast<std::int64_t>(b);
  return all;
}

Window window_of(const ChunkField& field, std::int64_t y0, std::optional<std::int64_t> y1, std::int64_t x0,
                 std::optional<std::int64_t> x1) {
  // Only missing ends are filled in. Given bounds pass through unchecked, and ChunkField's reads
  // raise IndexError for a window outside the chunk.
  return Window{y0, y1.value_or(field.height()), x0, x1.value_or(field.width())};
}

std::string reader_repr(std::string_view mode, const std::optional<std::string>& file, const ChunkField* field,
                        QuoteFn quote) {
  std::string s = "<QRVAReader mode=" + quote(mode);
  if (file) s += " file=" + quote(*file);
  if (!field) return s + " (not loaded)>";
  return s + " " + std::to_string(field->frames()) + "x" + std::to_string(field->height()) + "x" +
         std::to_string(field->width()) + "x" + std::to_string(field->bands()) + ">";
}

}  // namespace quorlib::reader
