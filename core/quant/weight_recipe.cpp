/*
 * Turns segment lists into flat recipe integers and checks such integers when they come back.
 * build_weight_recipe walks the segments once with running byte and element totals, compares the
 * totals with the payload, and only then writes the fields. recipe_segments reverses the packing
 * but requires only the element ranges to be contiguous; a byte range just has to lie inside the
 * payload.
 */
#include "quant/weight_recipe.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/errors.hpp"

namespace quorlib::quant {

WeightRecipe build_weight_recipe(std::span<const SegmentInfo> infos, std::size_t raw_size) {
  using Wide = __int128;
  struct Placed {
    Wide byte_offset, first;
    std::int64_t size;
    WeightKind kind;
    float multiplier;
  };
  std::vector<Placed> placed;
  placed.reserve(std::min(infos.size(), kMaxRecipeSegments + 1));
  Wide offset = 0;
  Wide count = 0;
  for (const SegmentInfo& s : infos) {
    if (s.size <= 0 || !std::isfinite(s.scale) || s.scale <= 0)
      throw ValueError("Invalid quantization segment size or scale");
    // Three int8 weights followed by an int16 segment put that segment at byte 3, which is
    // refused; an int8 segment may start anywhere.
    if (s.kind != WeightKind::int8 && offset % 2 != 0) throw ValueError("Unaligned 16-bit weight segment");
    const float m = segment_multiplier(s.scale);
    // Storage stops at 65 entries while the checks run on, so a bad segment far down the list is
    // still reported before the count error.
    if (placed.size() <= kMaxRecipeSegments) placed.push_back({offset, count, s.size, s.kind, m});
    offset += static_cast<Wide>(s.size) * static_cast<Wide>(kind_width(s.kind));
    count += s.size;
  }
  if (offset != static_cast<Wide>(raw_size) || count > static_cast<Wide>(kMaxRecipeValues) ||
      infos.size() > kMaxRecipeSegments)
    throw ValueError("Quantized recipe does not match the payload");
  // The 128-bit totals passed the comparison above, so the offsets and counts below fit 64 bits.
  WeightRecipe r;
  r.count = static_cast<std::uint64_t>(count);
  r.fields.reserve(placed.size() * kRecipeFieldsPerSegment);
  for (const Placed& p : placed) {
    r.fields.push_back(static_cast<std::uint64_t>(p.byte_offset));
    r.fields.push_back(static_cast<std::uint64_t>(p.first));
    r.fields.push_back(static_cast<std::uint64_t>(p.size));
    r.fields.push_back(static_cast<std::uint64_t>(p.kind));
    // A multiplier of 1.0 is stored as 0x3F800000, that is 1065353216.
    r.fields.push_back(std::bit_cast<std::uint32_t>(p.multiplier));
  }
  return r;
}

std::vector<Segment> recipe_segments(std::span<const std::uint64_t> fields, std::size_t raw_size,
                                     std::uint64_t expected_count) {
  if (fields.size() % kRecipeFieldsPerSegment != 0)
    throw ValueError("weight recipe must hold five integers per segment, got " + std::to_string(fields.size()));
  const std::size_t n = fields.size() / kRecipeFieldsPerSegment;
  if (n > kMaxRecipeSegments)
    throw ValueError("weight recipe holds " + std::to_string(n) + " segments, more than " +
                     std::to_string(kMaxRecipeSegments));
  std::vector<Segment> out;
  out.reserve(n);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t* f = fields.data() + i * kRecipeFieldsPerSegment;
    const std::string where = "weight recipe segment " + std::to_string(i);
    if (f[3] > 2) throw ValueError(where + " has unknown kind " + std::to_string(f[3]));
    if (f[4] > 0xFFFFFFFFu) throw ValueError(where + " has a multiplier that is not a float32 bit pattern");
    const auto kind = static_cast<WeightKind>(f[3]);
    const float m = std::bit_cast<float>(static_cast<std::uint32_t>(f[4]));
    if (!std::isfinite(m)) throw ValueError(where + " has a nonfinite multiplier");
    if (f[1] != next)
      throw ValueError(where + " starts at weight " + std::to_string(f[1]) + ", expected " + std::to_string(next));
    const std::uint64_t size = f[2];
    // next never exceeds expected_count, so the subtraction cannot wrap, whereas next + size could
    // for a huge size.
    if (size > expected_count - next)
      throw ValueError(where + " runs past the " + std::to_string(expected_count) + " weights of the model");
    const std::uint64_t width = kind_width(kind);
    // Dividing the remaining bytes avoids overflow in size x width: a 10-byte payload and offset 4
    // leave room for 3 int16 values.
    if (f[0] > raw_size || size > (raw_size - f[0]) / width)
      throw ValueError(where + " lies outside the " + std::to_string(raw_size) + "-byte payload");
    out.push_back({f[0], f[1], size, kind, m});
    next += size;
  }
  if (next != expected_count)
    throw ValueError("weight recipe gives " + std::to_string(next) + " weights, but the model has " +
                     std::to_string(expected_count));
  return out;
}

}  // namespace quorlib::quant
