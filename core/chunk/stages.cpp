/*
 * Decodes a chunk's weights and mask at once but only checks its outliers, which stay compressed.
 */
#include "chunk/stages.hpp"

namespace quorlib::chunk {

ChunkStages read_stages(const format::ChunkBlobSections& sections, const document::ChunkMeta& meta,
                        const ChunkGrid& grid, std::size_t n_params) {
  ChunkStages out;
  out.weights = read_weights(sections.weights, meta.quantization_info, n_params);
  out.mask = read_mask(sections.mask, grid);
  // Without residuals the optional stays empty and the section is ignored.
  if (meta.has_residuals)
    out.outliers.emplace(sections.residual, meta.residual_info.value_or(residual::ResidualInfo{}), grid);
  return out;
}

}  // namespace quorlib::chunk
