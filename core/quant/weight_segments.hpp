// A chunk's quantization information (the "quantization_info" object of its
// metadata, the to_dict form of its QuantizationInfo): written here from the
// encoder's quantized payload, and read back here as the segment list of a
// weights payload. Read information comes from the chunk's metadata and may be
// hostile; the list only describes it, and place_segments /
// build_weight_recipe check it against the payload.
//
// Written form: {"mode"} for "float16"; for the per-tensor-f16dec modes
// {"mode", "scales", "sizes", "components", "decoder_size", "decoder_name"}.
//
// Reading order, which decides which problem is reported first: "mode" (absent
// reads as "float16"); for per-tensor modes "sizes" and "scales" (both must be
// present), their lengths, then the pairs (size, then scale), then
// "decoder_size" for the "_f16dec" modes; for whole-payload modes the
// payload's alignment, then the optional "scale".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/python.hpp"
#include "quant/weights_section.hpp"

namespace quorlib::quant {

struct QuantLayout {
  QuantMode mode = QuantMode::float16;
  std::vector<SegmentInfo> segments;
};

// The information describing an encoded payload, in the written form above.
json::Value quantization_info_json(const EncodedWeights& weights);

// The mode and segments the information describes, its values converted as
// Python converts them (json/python.hpp): a mode that is not text is refused
// by its str(); "sizes" and "scales" are taken by len() and list(), each size
// by int() (a value beyond 64 bits saturates, keeping its parity) and each
// scale by float(); "decoder_size" by int() and "scale" by float(), with
// Python's errors. `unsupported` begins the ValueError for a mode that is not
// one of the seven (the mode's text follows). Throws KeyError naming a
// missing required key, ValueError "Quantization sizes and scales differ in
// length" and, for whole-payload modes, "Unaligned quantized payload"; a
// non-object is a TypeError.
QuantLayout weight_segments(const json::Value& info, std::size_t raw_size, std::string_view unsupported);

// The keys weight_segments reads, with the conversion a binding applies to
// values of its own before handing the information over.
std::span<const json::KeyKind> quant_info_keys();

}  // namespace quorlib::quant
