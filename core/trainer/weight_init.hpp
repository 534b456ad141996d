// Initial weights of a native field, drawn from one seed.
//
// Every float of the flat weight buffer takes one draw u in [0, 1) from
// std::mt19937_64 seeded with the seed (53 bits of one engine output), in
// buffer order:
//   - hash-grid table entries (spatial, then space-time): uniform in
//     [-1e-4, 1e-4);
//   - decoder weights: Xavier-uniform, uniform in [-b, b) with
//     b = sqrt(6 / (fan_in + fan_out)), fan_in the layer's unpadded inputs
//     and fan_out its unpadded outputs;
//   - padding of the decoder blocks (the constant-1 inputs of the first
//     layer, and the padding rows of the last layer) starts at 0.
// The same seed gives the same weights on every platform.
#pragma once

#include <cstdint>
#include <span>

#include "field/field_layout.hpp"
#include "nn/encodings/hash_grid.hpp"

namespace quorlib::trainer {

inline constexpr double kTableInitRange = nn::HashGridEncoding::kInitRange;

// weights holds layout.n_params() floats.
void initialize_field_weights(const field::FieldLayout& layout, std::uint64_t seed, std::span<float> weights);

}  // namespace quorlib::trainer
