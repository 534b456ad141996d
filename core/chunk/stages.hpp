// A chunk's stages composed as a blob stores them (format/chunk_blob.hpp):
// the weights, the mask and, when the metadata says the chunk has residuals,
// the outlier track (checked, its frames decoded as reads ask for them), each
// read from its section by its own header.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "chunk/grid.hpp"
#include "chunk/mask_stage.hpp"
#include "chunk/outlier_stage.hpp"
#include "chunk/weights_stage.hpp"
#include "document/chunk_meta.hpp"
#include "format/chunk_blob.hpp"

namespace quorlib::chunk {

struct ChunkStages {
  std::vector<float> weights;
  ChunkMask mask;
  std::optional<StoredOutliers> outliers;  // present when meta.has_residuals
};

// The stages in blob order (the first bad one is the error reported): the
// weights (n_params of them), the mask, then the outlier track by the
// metadata's residual information (its defaults when it has none), checked
// whole and kept compressed.
ChunkStages read_stages(const format::ChunkBlobSections& sections, const document::ChunkMeta& meta,
                        const ChunkGrid& grid, std::size_t n_params);

}  // namespace quorlib::chunk
