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
// present), their lengths, then the pairs, then "decoder_size" for the
// "_f16dec" modes; for whole-payload modes the payload's alignment, then the
// optional "scale".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quant/weights_section.hpp"

namespace quorlib::json {
class Value;
}

namespace quorlib::quant {

struct QuantLayout {
  QuantMode mode = QuantMode::float16;
  std::vector<SegmentInfo> segments;
};

// The entries of the quantization information, converted the way their source
// converts numbers. Each is asked for at most once, in the reading order above.
// A missing required key throws KeyError naming it.
class QuantInfoSource {
 public:
  struct Mode {
    std::string text;     // the mode, or the printed form of a value that is not text
    bool is_text = true;
  };

  virtual ~QuantInfoSource() = default;
  // Absent when the information has no "mode".
  virtual std::optional<Mode> mode() = 0;
  // The lengths of "sizes" and "scales".
  virtual std::pair<std::size_t, std::size_t> list_lengths() = 0;
  // The number of (size, scale) pairs to read, once the lengths agree.
  virtual std::size_t pair_count() = 0;
  // Entry i of "sizes" (a number beyond 64 bits saturates, keeping its parity)
  // and entry i of "scales".
  virtual std::int64_t size_at(std::size_t i) = 0;
  virtual double scale_at(std::size_t i) = 0;
  virtual std::int64_t decoder_size() = 0;
  // Absent when the information has no "scale".
  virtual std::optional<double> scale() = 0;
};

// The mode and segments the information describes. `unsupported` begins the
// ValueError for a mode that is not one of the seven (the mode's text
// follows). Throws ValueError "Quantization sizes and scales differ in length"
// and, for whole-payload modes, "Unaligned quantized payload".
QuantLayout weight_segments(QuantInfoSource& info, std::size_t raw_size, std::string_view unsupported);

// The information describing an encoded payload, in the written form above.
json::Value quantization_info_json(const EncodedWeights& weights);

// The same over a JSON object. Sizes are integers (a float is truncated, a
// boolean counts as 0 or 1), scales are numbers; anything else is a TypeError
// naming the key; a non-object is a TypeError.
QuantLayout weight_segments(const json::Value& info, std::size_t raw_size, std::string_view unsupported);

}  // namespace quorlib::quant
