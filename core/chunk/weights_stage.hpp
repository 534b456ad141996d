// The weights stage of a chunk: the field's flat float32 weights quantized
// into value segments (quant/weights_section.hpp) and stored as one zstd
// frame. Its header is the chunk metadata's quantization information, which
// says how the segments lie in the decompressed payload.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "document/quant_info.hpp"
#include "json/json.hpp"
#include "quant/weights_section.hpp"

namespace quorlib::chunk {

struct StoredWeights {
  std::vector<std::byte> section;  // the blob's weights section
  json::Value quantization_info;   // its header, for the chunk metadata
};

// The section and header of an encoded payload: one zstd frame at the
// default level, and the information of quant::quantization_info_json.
StoredWeights write_weights(const quant::EncodedWeights& encoded);

// The n_params weights a section holds, decoded by its header. ValueError
// for a section that does not decompress, an unsupported mode ("Unsupported
// quantization mode: <mode>"), segments that do not cover the payload, and
// ("chunk weights hold <n> values, the model needs <m>") a count other than
// n_params; KeyError or TypeError for a header that lacks its keys. Nothing is
// allocated in proportion to the header's sizes before they are checked
// against the payload.
std::vector<float> read_weights(std::span<const std::byte> section, const document::QuantInfo& header,
                                std::size_t n_params);

}  // namespace quorlib::chunk
