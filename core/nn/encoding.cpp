/*
 * Picks the weight blocks that belong to the hash grid and fills its parameters with small uniform
 * draws.
 */
#include "nn/encoding.hpp"

#include "common/errors.hpp"

namespace quorlib::nn {

std::vector<field::WeightBlock> HashGridEncoding::blocks() const {
  std::vector<field::WeightBlock> out;
  // Blocks starting at or beyond decoder_offset() belong to the decoder and are left out.
  for (const field::WeightBlock& b : layout_->blocks())
    if (b.offset < layout_->decoder_offset()) out.push_back(b);
  return out;
}

void HashGridEncoding::initialize(std::span<float> params, std::mt19937_64& engine) const {
  if (params.size() != n_params()) throw ValueError("hash grid parameters do not match the layout");
  for (float& p : params) p = static_cast<float>((2.0 * unit_draw(engine) - 1.0) * kInitRange);
}

}  // namespace quorlib::nn
