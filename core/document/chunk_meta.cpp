/*
 * Maps chunk metadata between JSON and the ChunkMeta struct, using field tables that describe the
 * document. Reading goes from bytes through parse and convert to chunk_meta_of; writing goes
 * through chunk_meta_fields and write to compact text. Both directions rely on the same key names,
 * so a renamed field must change in the tables and in both mapping functions.
 */
#include "document/chunk_meta.hpp"

#include <array>

#include "document/residual_info.hpp"

namespace quorlib::document {

namespace {

constexpr std::array<FieldSpec, 3> kTrainTimeRange{{
    {"start", Kind::text, {}, true},
    {"end", Kind::text, {}, true},
    {"n_frames", Kind::integer, {}, true},
}};

// Nested records are given as pointers to table functions, which keeps this array constexpr
// although the tables themselves are built at run time.
constexpr std::array<FieldSpec, 7> kChunkMeta{{
    {"model_config", Kind::mapping, {}, true},
    {"quantization_info", Kind::record, {}, true, false, &quant_info_table},
    {"train_data_range", Kind::rows, {}, true},
    {"train_time_range", Kind::record, "null", false, true, &train_time_range_table},
    {"has_residuals", Kind::truth, "false", true},
    {"residual_info", Kind::record, "null", false, true, &residual_info_table},
    {"extras", Kind::any, "{}"},
}};

// This list and kWrites hold the same seven names as kChunkMeta, each in its own order; a new
// field has to be added to all three.
constexpr std::array<std::string_view, 7> kSteps{"residual_info", "train_time_range", "extras", "model_config",
                                                 "quantization_info", "train_data_range", "has_residuals"};
constexpr std::array<std::string_view, 7> kWrites{"model_config",     "quantization_info", "train_data_range",
                                                  "has_residuals",    "train_time_range",  "residual_info",
                                                  "extras"};

constexpr const char* kModule = "quorlib.format.chunk_codec";

}  // namespace

const DocumentTable& train_time_range_table() {
  // Built on the first call, with thread-safe initialisation, and kept for the rest of the
  // program, so callers may hold the reference.
  static const DocumentTable t{kModule, "TrainTimeRange", Family::chunk, kTrainTimeRange, {}, {}};
  return t;
}

const DocumentTable& chunk_meta_table() {
  static const DocumentTable t{kModule, "ChunkMeta", Family::chunk, kChunkMeta, kSteps, kWrites, "extras"};
  return t;
}

json::Object chunk_meta_fields(const ChunkMeta& m) {
  // Keeps its default value when there is no time range. The key is still put in the object,
  // because chunk_meta_of looks up all seven keys.
  json::Value time;
  if (m.train_time_range)
    time = json::Object{{"start", m.train_time_range->start},
                        {"end", m.train_time_range->end},
                        {"n_frames", m.train_time_range->n_frames}};
  return json::Object{{"model_config", m.model_config},
                      {"quantization_info", quant_info_fields(m.quantization_info)},
                      {"train_data_range", m.train_data_range},
                      {"train_time_range", std::move(time)},
                      {"has_residuals", m.has_residuals},
                      {"residual_info", m.residual_info ? json::Value(residual_info_fields(*m.residual_info))
                                                        : json::Value()},
                      {"extras", m.extras}};
}

// Expects fields that convert has already checked: each key must be present, with null standing
// for an absent time range or residual record.
ChunkMeta chunk_meta_of(const json::Object& o) {
  ChunkMeta m;
  m.model_config = o.at("model_config").as_object();
  m.quantization_info = quant_info_of(o.at("quantization_info").as_object());
  m.train_data_range = o.at("train_data_range").as_array();
  // On null the optional member stays empty; otherwise all three inner keys are required.
  if (const json::Value& t = o.at("train_time_range"); !t.is_null()) {
    const json::Object& f = t.as_object();
    m.train_time_range = TrainTimeRange{f.at("start").as_string(), f.at("end").as_string(), f.at("n_frames").as_int()};
  }
  m.has_residuals = o.at("has_residuals").as_bool();
  if (const json::Value& r = o.at("residual_info"); !r.is_null()) m.residual_info = residual_info_of(r.as_object());
  m.extras = o.at("extras").as_object();
  return m;
}

// Conversion against the table comes first, so chunk_meta_of never sees the raw document.
ChunkMeta chunk_meta_from_json(const json::Value& d) { return chunk_meta_of(convert(chunk_meta_table(), d).fields); }

ChunkMeta read_chunk_meta(std::span<const std::byte> bytes) { return chunk_meta_from_json(parse(bytes)); }

json::Value chunk_meta_to_json(const ChunkMeta& meta) { return write(chunk_meta_table(), chunk_meta_fields(meta)); }

std::string write_chunk_meta(const ChunkMeta& meta) {
  return json::dumps(chunk_meta_to_json(meta), json::DumpOptions::compact(false));
}

}  // namespace quorlib::document
