/*
 * Packs float weights into a byte payload and expands such a payload again. With 8 or 16 bits,
 * encode_weights_payload writes scaled integer codes for all components but the last and float16
 * values for the last; with any other width everything is float16. Reading goes through
 * decode_weights: place_segments checks that the described sizes fill the payload exactly and
 * assigns offsets, then dequantize multiplies each code by the float32 reciprocal of its scale.
 * The payload holds no markers, so writer and reader must walk segments in the same order.
 */
#include "quant/weights_section.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/half.hpp"

namespace quorlib::quant {
namespace {

// Read in both directions, by parse_quant_mode and quant_mode_name, so names and modes must each
// stay unique.
constexpr std::array<std::pair<std::string_view, QuantMode>, 7> kModes{{
    {"int8", QuantMode::int8},
    {"int16", QuantMode::int16},
    {"float16", QuantMode::float16},
    {"int8_per_tensor", QuantMode::int8_per_tensor},
    {"int16_per_tensor", QuantMode::int16_per_tensor},
    {"int8_per_tensor_f16dec", QuantMode::int8_per_tensor_f16dec},
    {"int16_per_tensor_f16dec", QuantMode::int16_per_tensor_f16dec},
}};

using Wide = __int128;  // sums of up to 2^63-sized segments cannot overflow

// Built byte by byte, the value does not depend on the host's byte order or on p being aligned:
// 0x34, 0x12 reads as 0x1234.
inline std::uint16_t load_u16le(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

inline void store_u16le(std::uint16_t v, std::byte* p) noexcept {
  p[0] = static_cast<std::byte>(v & 0xFFu);
  p[1] = static_cast<std::byte>(v >> 8);
}

// Decimal text of a non-negative wide sum.
std::string wide_text(Wide v) {
  // The loop would yield no digit for zero. It peels digits from the low end, hence the insertion
  // at the front.
  if (v == 0) return "0";
  std::string digits;
  for (; v > 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return digits;
}

}  // namespace

std::optional<QuantMode> parse_quant_mode(std::string_view text) noexcept {
  for (const auto& [name, mode] : kModes)
    if (name == text) return mode;
  return std::nullopt;
}

std::string_view quant_mode_name(QuantMode mode) noexcept {
  for (const auto& [name, m] : kModes)
    if (m == mode) return name;
  return {};
}

WeightKind main_kind(QuantMode mode) noexcept {
  switch (mode) {
    case QuantMode::int8:
    case QuantMode::int8_per_tensor:
    case QuantMode::int8_per_tensor_f16dec:
      return WeightKind::int8;
    case QuantMode::int16:
    case QuantMode::int16_per_tensor:
    case QuantMode::int16_per_tensor_f16dec:
      return WeightKind::int16;
    case QuantMode::float16:
      break;
  }
  return WeightKind::float16;
}

// Defined by exclusion: a mode added to the enum counts as per-tensor until it is listed here.
bool is_per_tensor(QuantMode mode) noexcept {
  return mode != QuantMode::int8 && mode != QuantMode::int16 && mode != QuantMode::float16;
}

bool has_float16_decoder(QuantMode mode) noexcept {
  return mode == QuantMode::int8_per_tensor_f16dec || mode == QuantMode::int16_per_tensor_f16dec;
}

std::int64_t whole_payload_size(QuantMode mode, std::size_t raw_size) {
  const std::size_t width = kind_width(main_kind(mode));
  if (raw_size % width != 0) throw ValueError("Unaligned quantized payload");
  return static_cast<std::int64_t>(raw_size / width);
}

float segment_multiplier(double scale) {
  if (!std::isfinite(scale) || scale <= 0) throw ValueError("Invalid quantization segment size or scale");
  // A tiny scale passes the first check yet overflows here: 1e-39 has the reciprocal 1e39, beyond
  // float32's 3.4e38.
  const auto m = static_cast<float>(1.0 / scale);
  if (!std::isfinite(m)) throw ValueError("Nonfinite quantization multiplier");
  return m;
}

// The first pass checks and sums in 128 bits; the second assigns positions in 64 bits once the
// total equals raw_size. 100 int8 and 20 float16 weights need 140 bytes and start at bytes 0 and
// 100, elements 0 and 100. A zero size is accepted.
std::vector<Segment> place_segments(std::span<const SegmentInfo> infos, std::size_t raw_size) {
  Wide offset = 0;
  for (const SegmentInfo& s : infos) {
    if (s.size < 0) throw ValueError("Invalid quantization segment size or scale");
    // Called for its exceptions; the multiplier is computed again in the second pass.
    segment_multiplier(s.scale);
    offset += static_cast<Wide>(s.size) * static_cast<Wide>(kind_width(s.kind));
  }
  if (offset != static_cast<Wide>(raw_size))
    throw ValueError("quantization information describes " + wide_text(offset) +
                     " payload bytes, but the weights payload holds " + std::to_string(raw_size));
  // Every offset and count is now bounded by raw_size.
  std::vector<Segment> out;
  out.reserve(infos.size());
  std::uint64_t at = 0;
  std::uint64_t first = 0;
  for (const SegmentInfo& s : infos) {
    const auto size = static_cast<std::uint64_t>(s.size);
    out.push_back({at, first, size, s.kind, segment_multiplier(s.scale)});
    at += size * kind_width(s.kind);
    first += size;
  }
  return out;
}

std::uint64_t decoded_count(std::span<const Segment> segments) noexcept {
  std::uint64_t n = 0;
  for (const Segment& s : segments) n += s.size;
  return n;
}

// Nothing is bounds-checked here: segments must already lie inside raw, and out must hold every
// element they name.
void dequantize(std::span<const std::byte> raw, std::span<const Segment> segments, std::span<float> out) {
  for (const Segment& s : segments) {
    const std::byte* src = raw.data() + s.byte_offset;
    float* dst = out.data() + s.first;
    const float m = s.multiplier;
    const std::size_t n = static_cast<std::size_t>(s.size);
    switch (s.kind) {
      case WeightKind::int8:
        // The detour through int8_t restores the sign: byte 0xFF is -1, not 255.
        for (std::size_t j = 0; j < n; ++j)
          dst[j] = static_cast<float>(static_cast<std::int8_t>(std::to_integer<std::uint8_t>(src[j]))) * m;
        break;
      case WeightKind::int16:
        for (std::size_t j = 0; j < n; ++j)
          dst[j] = static_cast<float>(static_cast<std::int16_t>(load_u16le(src + 2 * j))) * m;
        break;
      case WeightKind::float16:
        for (std::size_t j = 0; j < n; ++j) dst[j] = to_float(Half{load_u16le(src + 2 * j)}) * m;
        break;
    }
  }
}

std::vector<float> decode_weights(std::span<const std::byte> raw, std::span<const SegmentInfo> infos) {
  const std::vector<Segment> segments = place_segments(infos, raw.size());
  // Placed segments are contiguous from element 0, so each element of out is overwritten.
  std::vector<float> out(static_cast<std::size_t>(decoded_count(segments)));
  dequantize(raw, segments, out);
  return out;
}

// ------------------------------------------------------------------- writer

namespace {

double max_abs(std::span<const float> w) {
  float m = 0;
  // An empty span gives 0, which is what an empty decoder records.
  for (float v : w) m = std::max(m, std::fabs(v));
  return static_cast<double>(m);
}

template <class Code>
void append_typed_codes(std::span<const float> w, float scale, std::vector<std::byte>& out) {
  const std::size_t at = out.size();
  out.resize(at + w.size() * sizeof(Code));
  // Taken after the resize, which may move the buffer.
  std::byte* p = out.data() + at;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // By construction |code| <= qmax; a NaN weight becomes the x86 conversion's
    // "integer indefinite", whose low bits are 0.
    const float r = std::nearbyint(w[i] * scale);
    // NaN and infinity fail the comparison too, so the float-to-integer cast, undefined outside
    // the int32 range, is not reached for them.
    const std::int32_t wide = std::fabs(r) < 2147483648.0f ? static_cast<std::int32_t>(r)
                                                            : std::numeric_limits<std::int32_t>::min();
    const auto code = static_cast<Code>(wide);
    if constexpr (sizeof(Code) == 1) {
      p[i] = static_cast<std::byte>(static_cast<std::uint8_t>(code));
    } else {
      store_u16le(static_cast<std::uint16_t>(code), p + 2 * i);
    }
  }
}

void append_float16(std::span<const float> w, std::vector<std::byte>& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * w.size());
  std::byte* p = out.data() + at;
  for (std::size_t i = 0; i < w.size(); ++i) store_u16le(to_half(w[i]).bits, p + 2 * i);
}

}  // namespace

// Any width but 8 writes 16-bit codes; per_level and encode_weights_payload call this only with 8
// or 16.
void append_codes(std::span<const float> w, float scale, int quantization_bit, std::vector<std::byte>& out) {
  if (quantization_bit == 8)
    append_typed_codes<std::int8_t>(w, scale, out);
  else
    append_typed_codes<std::int16_t>(w, scale, out);
}

EncodedWeights encode_weights_payload(std::span<const WeightComponent> components, int quantization_bit) {
  // A NaN or infinite weight would be stored as a code nothing can decode
  // back; refuse it before any byte is produced.
  for (const WeightComponent& c : components)
    if (!std::all_of(c.values.begin(), c.values.end(), [](float v) { return std::isfinite(v); }))
      throw ValueError("component '" + c.name + "' has non-finite values");
  // Values stored as float16 must stay within its range, or they would read
  // back as infinities.
  const auto check_half_range = [](const WeightComponent& c) {
    // All exponent bits set means infinity or NaN in float16; the largest finite value is 65504,
    // so 70000 is refused.
    if (!std::all_of(c.values.begin(), c.values.end(), [](float v) { return (to_half(v).bits & 0x7c00u) != 0x7c00u; }))
      throw ValueError("component '" + c.name + "' has values beyond float16's range");
  };
  const bool all_half = quantization_bit != 8 && quantization_bit != 16;
  if (all_half)
    std::for_each(components.begin(), components.end(), check_half_range);
  else if (!components.empty())
    check_half_range(components.back());
  EncodedWeights e;
  if (all_half) {
    if (components.empty()) throw ValueError("need at least one weight component to concatenate");
    e.mode = "float16";
    std::size_t total = 0;
    for (const WeightComponent& c : components) total += c.values.size();
    e.payload.reserve(2 * total);
    for (const WeightComponent& c : components) {
      e.max_abs.push_back(max_abs(c.values));
      append_float16(c.values, e.payload);
    }
    return e;
  }
  if (components.empty()) throw IndexError("list index out of range");
  // Leaves -128 and -32768 unused, so both signs share one symmetric range.
  const double qmax = quantization_bit == 8 ? 127.0 : 32767.0;
  // Must spell a name in kModes, such as int8_per_tensor_f16dec, or parse_quant_mode will not
  // recognise it.
  e.mode = "int" + std::to_string(quantization_bit) + "_per_tensor_f16dec";
  const std::span<const WeightComponent> grids = components.first(components.size() - 1);
  const WeightComponent& decoder = components.back();
  std::size_t bytes = 2 * decoder.values.size();
  for (const WeightComponent& c : grids) bytes += c.values.size() * (quantization_bit / 8);
  e.payload.reserve(bytes);
  for (const WeightComponent& c : grids) {
    if (c.values.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const double m = max_abs(c.values);
    // The 1e-9 keeps the scale finite for a component of zeros. With 8 bits and m = 0.5 the scale
    // is about 254: -0.1 becomes -25.4, is stored as -25 and reads back as about -0.0984.
    const double s = qmax / (m + 1e-9);
    append_codes(c.values, static_cast<float>(s), quantization_bit, e.payload);
    e.scales.push_back(s);
    e.sizes.push_back(static_cast<std::int64_t>(c.values.size()));
    e.components.push_back(c.name);
    e.component_segments.push_back(1);
    e.max_abs.push_back(m);
  }
  // The decoder gets no entry in scales, sizes or component_segments; its size and name go into
  // fields of their own, so max_abs is one entry longer than those lists.
  e.max_abs.push_back(max_abs(decoder.values));
  append_float16(decoder.values, e.payload);
  e.decoder_size = static_cast<std::int64_t>(decoder.values.size());
  e.decoder_name = decoder.name;
  return e;
}

}  // namespace quorlib::quant
