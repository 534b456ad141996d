// The GPU dequantisation recipe of a weights payload: five unsigned integers
// per segment (byte offset, first element, size, kind, multiplier as its
// float32 bit pattern), so that a device decoder can expand the payload
// itself. Building it is strict where host decoding is lenient: every segment
// must be non-empty, 16-bit segments must start at even offsets, and the
// recipe is bounded so a decoder can keep it in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quant/weights_section.hpp"

namespace quorlib::quant {

inline constexpr std::size_t kRecipeFieldsPerSegment = 5;
inline constexpr std::size_t kMaxRecipeSegments = 64;
inline constexpr std::uint64_t kMaxRecipeValues = 0xFFFFFFFFu;

struct WeightRecipe {
  std::vector<std::uint64_t> fields;  // five per segment, in payload order
  std::uint64_t count = 0;            // values of the decoded vector
};

// Walks the segments in order and builds the recipe. Throws ValueError with
// the texts "Invalid quantization segment size or scale", "Unaligned 16-bit
// weight segment", "Nonfinite quantization multiplier" (per segment, in that
// order) and "Quantized recipe does not match the payload" (the segments do
// not end exactly at raw_size, more than 2^32 - 1 values, or more than 64
// segments).
WeightRecipe build_weight_recipe(std::span<const SegmentInfo> infos, std::size_t raw_size);

// The segments of a recipe handed to a consumer, checked against the payload
// and the number of weights the consumer needs: whole segments of known kinds,
// inside the payload, contiguous from element 0 to expected_count, with finite
// multipliers. Throws ValueError otherwise.
std::vector<Segment> recipe_segments(std::span<const std::uint64_t> fields, std::size_t raw_size,
                                     std::uint64_t expected_count);

}  // namespace quorlib::quant
