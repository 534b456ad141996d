/*
 * Works out the block order, grid list, widths and MLP shapes behind a network's flat weight
 * buffer, and checks a buffer's size and a comparison's result. The block list and the grid list
 * branch on the same two flags, temporal and latent, and have to stay in step, because both stand
 * for buffer order. The grids' output widths, passed back in list order, give the decoder's input
 * width. No state is kept between calls.
 */
#include "field/network_blocks.hpp"

#include <cmath>
#include <cstdio>
#include <numeric>

#include "common/errors.hpp"

namespace quorlib::field {

std::vector<NetworkBlock> network_blocks(bool deformation, bool temporal, bool latent) {
  std::vector<NetworkBlock> out;
  if (deformation) {
    out.push_back({BlockKind::grid, "deform_grid", "enc_deform"});
    out.push_back({BlockKind::mlp, "deform_mlp", "net_deform"});
  }
  out.push_back({BlockKind::grid, "spatial", "enc_spatial"});
  // latent counts only together with temporal. With temporal off neither branch runs, and the
  // decoder follows the spatial grid directly.
  if (temporal && latent) {
    out.push_back({BlockKind::grid, "code", "enc_code"});
    out.push_back({BlockKind::grid, "time", "enc_time"});
  } else if (temporal) {
    out.push_back({BlockKind::grid, "phenology", "enc_phenology"});
  }
  out.push_back({BlockKind::mlp, "decoder", "decoder"});
  return out;
}

EncoderModelSettings network_settings(std::int64_t block_h, std::int64_t block_w, std::int64_t n_bands,
                                      bool disable_temporal, std::string_view temporal_mode) noexcept {
  EncoderModelSettings s;
  s.block_h = block_h;
  s.block_w = block_w;
  s.disable_temporal = disable_temporal;
  s.latent = !disable_temporal && temporal_mode == "latent";
  // One row holds every band of every pixel in the block: 4 bands on a 2 x 3 block give 24
  // outputs.
  s.output_dim = n_bands * block_h * block_w;
  return s;
}

std::vector<EncodingGrid> encoding_grids(bool temporal, bool latent) {
  namespace p = network_param;
  // Each position starts a run of five sizes: xy_hash_size is 1, so the spatial grid's sizes sit
  // at 1 to 5.
  std::vector<EncodingGrid> out{{"enc_spatial", 2, p::xy_hash_size}};
  if (temporal && latent) {
    out.push_back({"enc_code", 2, p::code_hash_size});
    out.push_back({"enc_time", 2, p::t1d_hash_size});
  } else if (temporal) {
    out.push_back({"enc_phenology", 3, p::t_hash_size});
  }
  return out;
}

std::optional<std::int64_t> decoder_input_width(std::span<const std::int64_t> widths, bool latent) {
  if (widths.empty()) return std::nullopt;
  // Latent widths 32, 16, 16 give 48, with the time grid's width compared but not added; 32, 16, 8
  // give nothing.
  if (latent && (widths.size() < 3 || widths[1] != widths[2])) return std::nullopt;
  return widths[0] + (widths.size() > 1 ? widths[1] : 0);
}

MlpShape mlp_shape(const NetworkBlock& block, std::int64_t deform_in, const MlpShape& decoder) noexcept {
  if (block.kind != BlockKind::mlp) return {};
  // The match is by name, so a deformation MLP renamed in network_blocks would silently get the
  // decoder's shape.
  if (block.name == "deform_mlp") return {deform_in, DeformationShape::outputs, DeformationShape::width};
  return decoder;
}

void check_flat_buffer(std::int64_t ndim, std::int64_t numel, std::span<const std::int64_t> block_floats) {
  const std::int64_t needed = std::accumulate(block_floats.begin(), block_floats.end(), std::int64_t{0});
  if (ndim != 1 || numel < needed)
    throw RuntimeError("flat weight buffer of " + std::to_string(numel) + " values is too short: the network needs " +
                       std::to_string(needed));
}

namespace {

// Python's format(value, ".6f").
std::string fixed6(double value) {
  // printf may write a NaN with a sign, which Python leaves out.
  if (std::isnan(value)) return "nan";
  // The longest finite double needs 317 characters here: a sign, 309 digits, the point and six
  // decimals.
  char text[512];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace

Verification verification(double mae, double max_err, double tol) {
  // A NaN error compares false and so fails, as does an error equal to tol. max_err is only
  // reported.
  const bool passed = mae < tol;
  return {passed, "[Verify] MAE=" + fixed6(mae) + "  MaxErr=" + fixed6(max_err) + "  (" + (passed ? "PASS" : "FAIL") + ")"};
}

}  // namespace quorlib::field
