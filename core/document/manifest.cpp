/*
 * Reads and writes the chunk index, keeping each chunk as compact text instead of a tree of
 * values. A Manifest comes either from a parsed value through convert() and manifest_of(), or from
 * bytes through read_manifest(), which turns chunk entries into records while the parser is still
 * running. Writing rebuilds the converted form with manifest_fields() and passes it to write().
 * Null and empty stay distinct throughout for the chunk grid and the chunk list.
 */
#include "document/manifest.hpp"

#include <array>
#include <exception>

#include "common/errors.hpp"

namespace quorlib::document {

namespace {

// A field given by name alone has no default text, which makes it required: here an axis without
// "n" is a KeyError.
constexpr std::array<FieldSpec, 3> kAxisChunking{{
    {"n"},
    {"regular", Kind::any, "true"},
    {"size", Kind::any, "null"},
}};

constexpr std::array<FieldSpec, 4> kChunkEntry{{
    {"id"},
    {"bounds"},
    {"file"},
    {"size_bytes", Kind::any, "0"},
}};

// The two false flags keep a present null as null and write the field even when it is null. The
// nested tables are named by function, so each is built on its first use.
constexpr std::array<FieldSpec, 4> kManifest{{
    {"chunk_grid", Kind::record_map, "{}", false, false, &axis_chunking_table},
    {"chunks", Kind::record_list, "[]", false, false, &chunk_entry_table},
    {"overlap", Kind::any, "0"},
    {"t_overlap", Kind::any, "0"},
}};

constexpr const char* kModule = "quorlib.format.manifest";

}  // namespace

const DocumentTable& axis_chunking_table() {
  static const DocumentTable t{kModule, "AxisChunking", Family::dataset, kAxisChunking, {}, {}};
  return t;
}
const DocumentTable& chunk_entry_table() {
  static const DocumentTable t{kModule, "ChunkEntry", Family::dataset, kChunkEntry, {}, {}};
  return t;
}
const DocumentTable& manifest_table() {
  static const DocumentTable t{kModule, "Manifest", Family::dataset, kManifest, {}, {}};
  return t;
}

// ASCII escapes keep any text the parser accepted (lone surrogates too)
// readable back as the same value.
ChunkEntry::ChunkEntry(const json::Value& id, const json::Value& bounds, const json::Value& file,
                       const json::Value& size_bytes)
    : text_(json::dumps(json::Object{{"id", id}, {"bounds", bounds}, {"file", file}, {"size_bytes", size_bytes}},
                        {.indent = -1, .item_separator = ",", .key_separator = ":", .ensure_ascii = true})) {}

// Parses the text anew on each call, then moves the object out of the temporary value; a caller
// needing several fields should keep the result.
json::Object ChunkEntry::fields() const { return std::move(json::loads(text_).as_object()); }

std::vector<std::string> Manifest::files() const {
  // Chunks stored as null raise the error Python gives for iterating None; an empty list gives an
  // empty result.
  if (!chunks) throw TypeError("'NoneType' object is not iterable");
  std::vector<std::string> out;
  out.reserve(chunks->size());
  for (const ChunkEntry& c : *chunks) {
    const json::Object f = c.fields();
    const json::Value& file = f.at("file");
    if (!file.is_string()) throw TypeError(std::string("file must be str, not ") + file.kind_name());
    out.push_back(file.as_string());
  }
  return out;
}

json::Object manifest_fields_but_chunks(const Manifest& m) {
  json::Value grid, chunks;
  if (m.chunk_grid) {
    json::Object g;
    for (const auto& [axis, a] : *m.chunk_grid)
      g.set(axis, json::Object{{"n", a.n}, {"regular", a.regular}, {"size", a.size}});
    grid = std::move(g);
  }
  // An empty array, not null, marks a list that exists; manifest_fields() relies on it to append
  // the entries in place.
  if (m.chunks) chunks = json::Array{};
  return json::Object{
      {"chunk_grid", std::move(grid)}, {"chunks", std::move(chunks)}, {"overlap", m.overlap}, {"t_overlap", m.t_overlap}};
}

json::Object manifest_fields(const Manifest& m) {
  json::Object out = manifest_fields_but_chunks(m);
  if (m.chunks) {
    json::Array& c = out.find("chunks")->as_array();
    c.reserve(m.chunks->size());
    for (const ChunkEntry& e : *m.chunks) c.emplace_back(e.fields());
  }
  return out;
}

// Needs the converted form, where nested records already hold all their fields. The grid and chunk
// list start out as empty containers, so items can be appended directly and only null has to reset
// them.
Manifest manifest_of(const Converted& c) {
  const json::Object& o = c.fields;
  Manifest m;
  if (const json::Value& grid = o.at("chunk_grid"); grid.is_null()) {
    m.chunk_grid.reset();
  } else {
    for (const auto& [axis, a] : grid.as_object()) {
      const json::Object& f = a.as_object();
      m.chunk_grid->emplace_back(axis, AxisChunking{f.at("n"), f.at("regular"), f.at("size")});
    }
  }
  if (const json::Value& chunks = o.at("chunks"); chunks.is_null()) {
    m.chunks.reset();
  } else {
    for (const json::Value& e : chunks.as_array()) {
      const json::Object& f = e.as_object();
      m.chunks->emplace_back(f.at("id"), f.at("bounds"), f.at("file"), f.at("size_bytes"));
    }
  }
  m.overlap = o.at("overlap");
  m.t_overlap = o.at("t_overlap");
  return m;
}

Manifest manifest_from_json(const json::Value& d) { return manifest_of(convert(manifest_table(), d)); }

// The chunk list is converted entry by entry as it is parsed, so the entries
// never exist twice (as JSON values and as records), nor all at once as
// values. After a bad entry the rest of the list is only parsed (each element
// dropped at once), and the entry's error is raised once the fields before
// the chunk list converted: the errors are those of converting the whole
// document.
Manifest read_manifest(std::span<const std::byte> bytes) {
  std::vector<ChunkEntry> entries;
  std::exception_ptr bad_entry;
  json::StreamedList list;
  list.key = "chunks";
  // Forgets the entries and any kept error together, so the outcome depends only on items taken
  // after the last restart.
  list.restart = [&] {
    entries.clear();
    bad_entry = nullptr;
  };
  list.take = [&](json::Value&& item) {
    if (bad_entry) return;
    try {
      const Converted c = convert(chunk_entry_table(), item);
      const json::Object& f = c.fields;
      entries.emplace_back(f.at("id"), f.at("bounds"), f.at("file"), f.at("size_bytes"));
    } catch (const Error&) {
      // Keeps only the first failure, since later items return at once. The entries built so far
      // are dropped because this list will end in an error.
      bad_entry = std::current_exception();
      entries = {};
    }
  };
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Manifest m = manifest_from_json(json::loads(text, list));
  // Raised only after the rest converted, so a bad chunk_grid, which precedes chunks in the table,
  // is reported first. The fields after chunks are of kind any and cannot fail. If the list was
  // not streamed, the entries manifest_of() built stand.
  if (list.streamed && bad_entry) std::rethrow_exception(bad_entry);
  if (list.streamed && m.chunks) m.chunks = std::move(entries);
  return m;
}

json::Value manifest_to_json(const Manifest& manifest) { return write(manifest_table(), manifest_fields(manifest)); }

std::string write_manifest(const Manifest& manifest) { return dataset_text(manifest_to_json(manifest)); }

}  // namespace quorlib::document
