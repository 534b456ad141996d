// The metadata at the head of a chunk blob, by ChunkMeta.from_dict's rules.
//
//   ChunkMeta       model_config, quantization_info, train_data_range (all
//                   required), train_time_range, has_residuals false,
//                   residual_info, extras (every other key, in stored order)
//   TrainTimeRange  start, end, n_frames (all required)
//
// Read in this order, so that a head with several bad keys fails at the first
// of them: residual_info and train_time_range (when present and not null),
// the extras, model_config (a copy of the mapping), quantization_info,
// train_data_range (a list of lists, numbers kept as stored), has_residuals
// (its truth value). TrainTimeRange reads start and end as texts and
// n_frames as an integer. Written in the order model_config,
// quantization_info, train_data_range, has_residuals, train_time_range and
// residual_info (each only when present), then the extras that name no
// standard key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "document/field_table.hpp"
#include "document/quant_info.hpp"
#include "json/json.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::document {

const DocumentTable& chunk_meta_table();
const DocumentTable& train_time_range_table();

struct TrainTimeRange {
  std::string start, end;
  std::int64_t n_frames = 0;
};

struct ChunkMeta {
  json::Object model_config;
  QuantInfo quantization_info;
  json::Array train_data_range;  // one list per band, its items as stored
  std::optional<TrainTimeRange> train_time_range;
  bool has_residuals = false;
  std::optional<residual::ResidualInfo> residual_info;
  json::Object extras;
};

ChunkMeta chunk_meta_from_json(const json::Value& d);
ChunkMeta read_chunk_meta(std::span<const std::byte> bytes);
json::Value chunk_meta_to_json(const ChunkMeta& meta);
// The head text a chunk blob stores: one line, non-ASCII kept.
std::string write_chunk_meta(const ChunkMeta& meta);

json::Object chunk_meta_fields(const ChunkMeta& meta);
ChunkMeta chunk_meta_of(const json::Object& fields);

}  // namespace quorlib::document
