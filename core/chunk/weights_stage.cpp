/*
 * Turns an encoded payload into a zstd section plus its JSON header, and such a section back into
 * float weights by placing the header's segments on the decompressed bytes.
 */
#include "chunk/weights_stage.hpp"

#include <string>

#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "quant/weight_segments.hpp"

namespace quorlib::chunk {

StoredWeights write_weights(const quant::EncodedWeights& encoded) {
  return StoredWeights{codec::zstd_compress(encoded.payload, codec::kDefaultZstdLevel),
                       quant::quantization_info_json(encoded)};
}

std::vector<float> read_weights(std::span<const std::byte> section, const document::QuantInfo& header,
                                std::size_t n_params) {
  const std::vector<std::byte> raw = codec::zstd_decompress(section);
  // Needs the decompressed size, so the section is unpacked before its header is interpreted.
  const quant::QuantLayout layout =
      quant::weight_segments(document::quant_info_to_json(header), raw.size(), "Unsupported quantization mode: ");
  const std::vector<quant::Segment> segments = quant::place_segments(layout.segments, raw.size());
  // Compared before the allocation, so a header of the wrong count never reaches dequantize.
  if (quant::decoded_count(segments) != n_params)
    throw ValueError("chunk weights hold " + std::to_string(quant::decoded_count(segments)) +
                     " values, the model needs " + std::to_string(n_params));
  std::vector<float> weights(n_params);
  quant::dequantize(raw, segments, weights);
  return weights;
}

}  // namespace quorlib::chunk
