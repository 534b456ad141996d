// The native field of one chunk: a 2-D spatial hash grid over (x, y), a 3-D
// space-time hash grid over (s*x, s*y, t) unless the temporal encoding is
// dropped, and the bias-free decoder MLP; and where each of them lies in the
// flat weight buffer (spatial table, space-time table, decoder block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "field/level_table.hpp"
#include "field/mlp_layout.hpp"

namespace quorlib::field {

// The most values one pixel block of a field may hold (bands x rows x columns).
inline constexpr std::int64_t kMaxBlockValues = 1 << 16;

// The model-configuration values that shape the field.
struct FieldConfig {
  int n_bands = 1;
  GridParams xy;               // xy_hash_size, xy_base_resolution, ...
  GridParams t;                // t_hash_size, t_base_resolution, ...
  double spatial_scale = 1.0;  // factor on x and y before the space-time grid
  int decoder_hidden = 64;
  int n_hidden_layers = 2;
  bool disable_temporal = false;
  int block_h = 1;  // block_size [bh, bw]: pixels covered by one output row
  int block_w = 1;

  // Decoder output width: n_bands x bh x bw.
  int output_dim() const noexcept { return n_bands * block_h * block_w; }
};

// One named block of the flat weight buffer.
struct WeightBlock {
  std::string_view name;  // "spatial", "phenology" or "decoder"
  std::size_t offset = 0;
  std::size_t size = 0;
};

class FieldLayout {
 public:
  // Throws ValueError for sizes out of range and NotImplementedError for a
  // network too large for the native kernels (2^31 weights or more).
  explicit FieldLayout(const FieldConfig& config);

  const FieldConfig& config() const noexcept { return config_; }
  const LevelTable& spatial() const noexcept { return spatial_; }
  // The space-time grid, or null when the temporal encoding is dropped.
  const LevelTable* temporal() const noexcept { return temporal_ ? &*temporal_ : nullptr; }
  const MlpLayout& decoder() const noexcept { return decoder_; }

  std::size_t spatial_offset() const noexcept { return 0; }
  std::size_t temporal_offset() const noexcept { return temporal_offset_; }
  std::size_t decoder_offset() const noexcept { return decoder_offset_; }
  // Floats of the whole flat weight buffer.
  std::size_t n_params() const noexcept { return n_params_; }
  const std::vector<WeightBlock>& blocks() const noexcept { return blocks_; }

  // Width of the grid features before padding (D_in) and of one output row.
  int decoder_input_dim() const noexcept { return decoder_.n_input_dims(); }
  int output_dim() const noexcept { return decoder_.n_output_dims(); }

 private:
  FieldConfig config_;
  LevelTable spatial_;
  std::optional<LevelTable> temporal_;
  MlpLayout decoder_;
  std::size_t temporal_offset_ = 0;
  std::size_t decoder_offset_ = 0;
  std::size_t n_params_ = 0;
  std::vector<WeightBlock> blocks_;
};

}  // namespace quorlib::field
