// "manifest.json": the chunk index of a container.
//
//   Manifest      chunk_grid {} (axis name -> AxisChunking), chunks []
//                 (ChunkEntry, in the order the chunks are stored), overlap 0,
//                 t_overlap 0
//   AxisChunking  n (required), regular true, size
//   ChunkEntry    id, bounds, file (all required), size_bytes 0
//
// As in "meta.json", the values are kept as they are stored; only the nested
// records are built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document/field_table.hpp"
#include "json/json.hpp"

namespace quorlib::document {

const DocumentTable& manifest_table();
const DocumentTable& axis_chunking_table();
const DocumentTable& chunk_entry_table();

struct AxisChunking {
  json::Value n;
  json::Value regular = true;
  json::Value size;
};

// One chunk's entry. A manifest may list a hundred thousand chunks, so an
// entry keeps its converted fields as their compact JSON text, which costs
// about what the entry's stored text does (as a tree of values it would cost
// ten times that); fields() reads them back, equal to what was kept.
class ChunkEntry {
 public:
  ChunkEntry(const json::Value& id, const json::Value& bounds, const json::Value& file,
             const json::Value& size_bytes = 0);

  // {"id", "bounds", "file", "size_bytes"}.
  json::Object fields() const;

 private:
  std::string text_;
};

// A present null chunk grid or chunk list is kept as none.
struct Manifest {
  using Grid = std::vector<std::pair<std::string, AxisChunking>>;  // in stored order
  std::optional<Grid> chunk_grid = Grid{};
  std::optional<std::vector<ChunkEntry>> chunks = std::vector<ChunkEntry>{};
  json::Value overlap = 0;
  json::Value t_overlap = 0;

  // The `file` names of the chunks, in order: TypeError "file must be str,
  // not <kind>" for one that is not a text, or for chunks that are none.
  std::vector<std::string> files() const;
};

Manifest manifest_from_json(const json::Value& d);
Manifest read_manifest(std::span<const std::byte> bytes);
json::Value manifest_to_json(const Manifest& manifest);
std::string write_manifest(const Manifest& manifest);

json::Object manifest_fields(const Manifest& manifest);
// manifest_fields without the chunk list (its field holds an empty list, or
// none for chunks that are none), for a caller that converts the entries one
// at a time (ChunkEntry::fields) rather than holding all of them as values.
json::Object manifest_fields_but_chunks(const Manifest& manifest);
Manifest manifest_of(const Converted& converted);

}  // namespace quorlib::document
