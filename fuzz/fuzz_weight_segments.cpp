// libFuzzer target: the weight-segment list of a chunk, built from untrusted
// quantization information, then placed against a payload for the host decode
// and turned into the device recipe. Input: two bytes of payload length
// (little-endian), then the quantization information as JSON text. Only the
// core's own errors may escape; the decode must fill exactly the count it
// places, and a recipe must describe as many values as the host decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weight_segments.hpp"
#include "quant/weights_section.hpp"
#include "json/json.hpp"

namespace quant = quorlib::quant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t raw_size = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  quant::QuantLayout layout;
  try {
    layout = quant::weight_segments(quorlib::json::loads(text), raw_size, "Unsupported quantization mode: ");
  } catch (const quorlib::Error&) {
    return 0;
  }
  // A payload of the stated length with every byte set, so float16 values
  // include infinities and NaNs.
  const std::vector<std::byte> raw(raw_size, std::byte{0xff});
  std::uint64_t host_count = 0;
  bool placed = false;
  try {
    const std::vector<quant::Segment> segments = quant::place_segments(layout.segments, raw_size);
    host_count = quant::decoded_count(segments);
    if (host_count > raw_size) std::abort();  // every value takes at least one byte
    std::vector<float> out(host_count);
    quant::dequantize(raw, segments, out);
    placed = true;
  } catch (const quorlib::Error&) {
  }
  try {
    const quant::WeightRecipe recipe = quant::build_weight_recipe(layout.segments, raw_size);
    if (!placed || recipe.count != host_count) std::abort();
  } catch (const quorlib::Error&) {
  }
  return 0;
}
