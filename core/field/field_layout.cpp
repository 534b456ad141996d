/*
 * Turns a field configuration into the partition of one flat weight buffer. The constructor
 * validates sizes first, then builds the grid tables in buffer order, keeping a running total that
 * becomes the offset of whatever comes next. The grids' output widths add up along the way to the
 * decoder's input width, so the decoder can only be laid out after them.
 */
#include "field/field_layout.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace quorlib::field {
namespace {

constexpr std::int64_t kMaxWeights = std::numeric_limits<std::int32_t>::max();

void check_grid(const GridParams& params, const char* name) {
  if (params.n_levels < 1 || params.n_levels > 64)
    throw ValueError(std::string(name) + "_n_levels out of range");
  if (params.features_per_level < 1 || params.features_per_level > 64)
    throw ValueError(std::string(name) + "_features_per_level out of range");
}

}  // namespace

FieldLayout::FieldLayout(const FieldConfig& config) : config_(config) {
  if (config.n_bands < 1 || config.block_h < 1 || config.block_w < 1)
    throw ValueError("n_bands and block_size must be positive");
  if (static_cast<std::int64_t>(config.n_bands) * config.block_h * config.block_w > kMaxBlockValues) {
    // Largest square block edge that fits, for the message: with 3 bands it is 147, since 147 x
    // 147 x 3 = 64827 is within 65536 and 148 x 148 x 3 = 65712 is not.
    std::int64_t edge = 1;
    while ((edge + 1) * (edge + 1) * config.n_bands <= kMaxBlockValues) ++edge;
    throw ValueError("a block holds at most " + std::to_string(kMaxBlockValues) +
                     " values (bands x block rows x block columns), not " + std::to_string(config.n_bands) + " x " +
                     std::to_string(config.block_h) + " x " + std::to_string(config.block_w) +
                     ": with " + std::to_string(config.n_bands) + " bands a block edge is at most " +
                     std::to_string(edge));
  }
  check_grid(config.xy, "xy");
  spatial_ = make_level_table(2, config.xy);
  int d_in = spatial_.output_dim();
  std::int64_t total = spatial_.n_params;
  // With the temporal encoding dropped, config.t is neither checked nor used.
  if (!config.disable_temporal) {
    check_grid(config.t, "t");
    temporal_ = make_level_table(3, config.t);
    d_in += temporal_->output_dim();
    temporal_offset_ = static_cast<std::size_t>(total);
    total += temporal_->n_params;
  } else {
    // Marks an empty range: the offset equals decoder_offset_.
    temporal_offset_ = static_cast<std::size_t>(total);
  }
  // The block-size check above must come first, as output_dim() multiplies in int.
  decoder_ = MlpLayout(d_in, config.decoder_hidden, config.output_dim(), config.n_hidden_layers);
  decoder_offset_ = static_cast<std::size_t>(total);
  total += static_cast<std::int64_t>(decoder_.n_params());
  if (total > kMaxWeights)
    throw NotImplementedError("the native field supports fewer than 2^31 weights");
  n_params_ = static_cast<std::size_t>(total);

  // Blocks are listed by rising offset and cover the buffer without gaps.
  blocks_.push_back({"spatial", 0, static_cast<std::size_t>(spatial_.n_params)});
  if (temporal_)
    blocks_.push_back(
        {"phenology", temporal_offset_, static_cast<std::size_t>(temporal_->n_params)});
  blocks_.push_back({"decoder", decoder_offset_, decoder_.n_params()});
}

}  // namespace quorlib::field
