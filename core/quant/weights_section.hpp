// The weights section of a chunk blob, decompressed: the flat float32 weight
// buffer of the chunk's network stored as value segments placed back to back
// (no header, no padding), every multi-byte value little-endian.
//
// A segment holds `size` values of one kind (int8, int16 or float16); weight
// number first + j is stored value j times the segment's multiplier, the
// float32 nearest to 1 / scale. Which segments a payload holds follows from
// its quantization information:
//
//   "int8", "int16", "float16"     one segment over the whole payload, "scale"
//   "int8_per_tensor", ...         one segment per ("sizes"[i], "scales"[i])
//   "..._per_tensor_f16dec"        the per-tensor segments, then a float16
//                                  decoder segment of "decoder_size" values
//
// The writer (encode_weights_payload) produces the per-tensor-f16dec modes and
// "float16"; the reader decodes all seven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::quant {

enum class WeightKind : std::uint8_t { int8 = 0, int16 = 1, float16 = 2 };

constexpr std::size_t kind_width(WeightKind kind) noexcept { return kind == WeightKind::int8 ? 1 : 2; }

enum class QuantMode {
  int8,
  int16,
  float16,
  int8_per_tensor,
  int16_per_tensor,
  int8_per_tensor_f16dec,
  int16_per_tensor_f16dec,
};

// The mode named by an exact, case-sensitive text; absent for anything else.
std::optional<QuantMode> parse_quant_mode(std::string_view text) noexcept;
std::string_view quant_mode_name(QuantMode mode) noexcept;
// int8 for the modes beginning with "int8", int16 for "int16", else float16.
WeightKind main_kind(QuantMode mode) noexcept;
bool is_per_tensor(QuantMode mode) noexcept;
bool has_float16_decoder(QuantMode mode) noexcept;

// One segment as the quantization information describes it. Sizes may come
// from hostile metadata: anything outside [0, 2^63) is the caller's clamp of
// a larger number (keeping its parity, so alignment checks see the same
// offsets).
struct SegmentInfo {
  std::int64_t size = 0;
  double scale = 1.0;
  WeightKind kind = WeightKind::float16;
};

// The segment of a whole-payload mode ("int8", "int16", "float16"): every
// value of the payload. Throws ValueError("Unaligned quantized payload") when
// raw_size is not a multiple of the mode's value width.
std::int64_t whole_payload_size(QuantMode mode, std::size_t raw_size);

// A segment placed in the payload and in the decoded vector.
struct Segment {
  std::uint64_t byte_offset = 0;
  std::uint64_t first = 0;  // index of its first value in the decoded vector
  std::uint64_t size = 0;
  WeightKind kind = WeightKind::float16;
  float multiplier = 1.0f;
};

// float32 nearest to 1 / scale, computed in double. Throws
// ValueError("Invalid quantization segment size or scale") for a scale that is
// not finite and positive, ValueError("Nonfinite quantization multiplier")
// when 1 / scale is beyond float32.
float segment_multiplier(double scale);

// Places the segments one after another for decoding on the host. Unlike the
// GPU recipe it accepts empty segments and 16-bit values at odd offsets (the
// writer's int8 mode puts the float16 decoder wherever the codes end). Throws
// ValueError for a negative size or an invalid scale, and when the segments do
// not cover exactly raw_size bytes. Nothing is allocated in proportion to the
// declared sizes before that check.
std::vector<Segment> place_segments(std::span<const SegmentInfo> infos, std::size_t raw_size);

// Number of values the segments decode to.
std::uint64_t decoded_count(std::span<const Segment> segments) noexcept;

// out[first + j] = stored value j x multiplier, for every segment. The
// segments must lie inside raw and out (callers place or validate them).
void dequantize(std::span<const std::byte> raw, std::span<const Segment> segments, std::span<float> out);

// place_segments + dequantize into a new vector.
std::vector<float> decode_weights(std::span<const std::byte> raw, std::span<const SegmentInfo> infos);

// ------------------------------------------------------------------- writer

// One parameter group of the flat weight buffer ("spatial", "phenology",
// "decoder", ...), in buffer order; the decoder comes last.
struct WeightComponent {
  std::string name;
  std::span<const float> values;
};

struct EncodedWeights {
  std::vector<std::byte> payload;  // the raw payload, before compression
  std::string mode;                // "int8_per_tensor_f16dec", "int16_per_tensor_f16dec" or "float16"
  // Integer modes only (empty for "float16"), one entry per segment of the
  // grid components (one segment per component, or per level of its grid):
  std::vector<double> scales;  // code = weight x scale
  std::vector<std::int64_t> sizes;
  std::vector<std::string> components;  // the component a segment belongs to
  std::vector<std::size_t> component_segments;  // segments of each grid component
  std::int64_t decoder_size = 0;
  std::string decoder_name;
  // Largest absolute value of each component, decoder last (for reports).
  std::vector<double> max_abs;
};

// Appends the signed codes nearbyint(w x scale) of quantization_bit 8 or 16,
// little-endian, to out. Every |w x scale| must lie within the code range.
void append_codes(std::span<const float> w, float scale, int quantization_bit, std::vector<std::byte>& out);

// Quantizes the components: quantization_bit 8 or 16 stores every grid
// component as signed codes with one scale each (qmax / (max|w| + 1e-9), the
// product rounded to nearest, ties to even) and the decoder as float16; any
// other value stores everything as float16. Throws IndexError without
// components in the integer modes, ValueError without components in the
// float16 mode or for an empty grid component, ValueError naming the component
// for a NaN or infinite weight.
EncodedWeights encode_weights_payload(std::span<const WeightComponent> components, int quantization_bit);

}  // namespace quorlib::quant
