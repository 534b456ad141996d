// Quantisation of a native field's weights with a scale for every level of its
// hash grids.
//
// The weights section stores any list of (size, scale) segments, so each
// level of a grid can be a segment of its own, which unchanged readers decode
// (up to the 63 grid segments a GPU recipe takes beside the decoder). One
// scale per grid component gives every level the same step, although the
// field's outputs depend very unequally on the levels: an entry of a coarse
// level is read by many pixels, one of a fine hashed level by a few. Here each
// level's step follows that dependence: the error a step adds to the outputs
// is about sensitivity x step^2 / 12 per weight, and for a given number of
// bits the sum is smallest when step_l = C / sqrt(sensitivity_l), each step
// at least the level's own max-abs step (no code is clipped). C is the
// smallest for which the compressed section and its quantisation information
// take no more bytes than the per-component layout's, and the per-level
// layout is kept only when its estimated output error is lower too.
// Otherwise, and for anything that is not a native hash3d field, the
// per-component layout of encode_weights_payload is written unchanged.
#pragma once

#include <span>
#include <vector>

#include "field/field_layout.hpp"
#include "quant/weights_section.hpp"

namespace quorlib::json {
class Value;
}

namespace quorlib::quant {

// Where a reader evaluates the field: rows of (x, y) positions and the times
// of the frames. Either empty: points uniform in [0, 1)^3.
struct EvaluationPoints {
  std::span<const float> spatial;  // 2 values per position
  std::span<const float> times;
};

// For every level of the spatial grid, then of the space-time grid: the mean
// over the level's weights of sum over points and outputs of (d out / d w)^2,
// estimated with random output signs v (the mean of (J^T v)^2 is the diagonal
// of J^T J) at a fixed number of points drawn (with a fixed seed) from every
// position at every frame time. Rounded to 4 significant digits, so that the
// last bits of the sums do not decide a layout. Throws ValueError when
// weights does not hold layout.n_params() values.
std::vector<double> level_sensitivities(const field::FieldLayout& layout, std::span<const float> weights,
                                        const EvaluationPoints& points);

// The weights section of a field's components (the model configuration
// describes the field). quantization_bit 8 or 16 with components that are
// exactly the blocks of a native hash3d field (names and sizes): per-level
// segments when they pay off as described above, else
// encode_weights_payload(components, quantization_bit), whose errors this
// throws as well.
EncodedWeights encode_field_weights(std::span<const WeightComponent> components, int quantization_bit,
                                    const json::Value& model_config, const EvaluationPoints& points);

}  // namespace quorlib::quant
