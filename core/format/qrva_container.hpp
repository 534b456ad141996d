// The .qrva container: a ZIP archive of "meta.json", "manifest.json", chunk
// blobs under "chunks/" and sidecars. This header holds the container logic
// that needs no Python: recognising containers, classifying entry names,
// peeking at chunk flags, the atomic writer, extraction and packaging.
//
// Paths are byte strings in the file-system encoding. Functions that return a
// path return it absolute and resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "json/json.hpp"
#include "zip/reader.hpp"

namespace quorlib::format {

// ------------------------------------------------------------- recognising

// True when the archive's directory holds both "meta.json" and "manifest.json".
bool has_required_entries(const zip::ZipReader& zip) noexcept;
// True for an existing regular file that starts with the ZIP magic and opens
// as an archive holding both required entries. Operating-system and archive
// errors give false.
bool is_container_file(const std::string& path);

// ---------------------------------------------------------------- reading

// The name a container's messages give its source: the label when a
// non-empty one is given, "<buffer>" for a file-like source, else the text
// of its path.
std::string source_label(const std::optional<std::string>& label, bool filelike, std::string_view path_text);
// ValueError "<label>: missing meta.json" (or manifest.json) unless the
// archive holds both required entries.
void require_entries(const zip::ZipReader& zip, std::string_view label);
// KeyError "chunk '<name>' not present in <label>" unless the archive holds
// the chunk entry `name` (quoted by `quote`, as Python's repr() quotes).
void require_chunk_entry(const zip::ZipReader& zip, std::string_view name, std::string_view label,
                         std::string (*quote)(std::string_view) = text::python_repr);

// A container is a file: an existing folder at `path` is refused in words
// (io::check_target_not_folder), offering a container inside it, named
// after it with the suffix ".qrva", instead.
// Every writer of a container checks it before its work.
void check_output_not_folder(const std::string& path);

// For the entry points a user names an output container to (the encoders'
// saves, the tiled encoder, the one-call pipeline): an existing non-empty
// regular file there (a link followed) that does not open as a container is
// someone's other file, and a ValueError naming it refuses to replace it;
// a folder there is refused by check_output_not_folder. A missing or empty
// file, or a container, may be replaced.
void check_output_replaceable(const std::string& path);

// The largest "meta.json" or "manifest.json" a container may hold (as
// recorded in its directory): real ones are kilobytes, so anything near this
// is a hostile file, e.g. a deflate bomb.
inline constexpr std::uint64_t kMaxRecordEntryBytes = std::uint64_t{64} << 20;

// The bytes of a required entry ("meta.json", "manifest.json"). An entry
// recorded as larger than kMaxRecordEntryBytes is a ValueError "<label>:
// <name> is <n> bytes, more than the 67108864 allowed", raised before
// anything is read.
std::vector<std::byte> read_record_entry(zip::ZipReader& zip, std::string_view name, std::string_view label);

// ---------------------------------------------------------- entry names

// "chunks/<anything>.qrvac".
bool is_chunk_file_name(std::string_view name) noexcept;
// Chunk blob names of the archive, sorted by code point.
std::vector<std::string> list_chunk_files(const zip::ZipReader& zip);
// Entry names, in archive order, that are neither the required entries, nor
// under "chunks/", nor a reserved sidecar (or under a reserved sidecar folder).
std::vector<std::string> unrecognized_entries(const zip::ZipReader& zip);

// Refuses (ValueError naming the entry) names that are empty or absolute, or
// that hold a backslash, a NUL, an empty, "." or ".." component.
void check_entry_name(std::string_view name);

// ------------------------------------------------------------ chunk flags

struct ChunkFlags {
  bool has_residuals = false;  // truth value of the chunk metadata's "has_residuals"
  bool has_mask = false;       // the mask section's length is above 0
  bool mask_is_static = false; // the mask section's first byte is 0
};

// Reads the head of a chunk blob: the metadata (whose declared length is
// checked against the entry's size before it is read), the weights length,
// then, past the weights, at most five bytes of the mask section.
ChunkFlags peek_chunk_flags(zip::ZipReader& zip, std::string_view name);

// The chunk blob's metadata object, read as peek_chunk_flags reads it (the
// rest of the blob is not read).
json::Value peek_chunk_meta(zip::ZipReader& zip, std::string_view name);

// ---------------------------------------------------------------- writing

struct NamedBytes {
  std::string name;
  std::span<const std::byte> data;
};

struct ContainerParts {
  std::span<const std::byte> meta_json;      // stored as "meta.json"; UTF-8
  std::span<const std::byte> manifest_json;  // stored as "manifest.json"; UTF-8
  std::vector<std::string> manifest_files;   // the manifest's chunk `file` names, in order
  std::vector<NamedBytes> chunks;            // as delivered, in any order
  std::vector<NamedBytes> sidecars;          // written in this order after the chunks
};

// The refusal of check_output_not_folder for a folder at the target, and
// FileExistsError (text: the target) when anything else exists there and
// overwrite is false.
void check_target_free(const std::string& target, bool overwrite);

// ValueError "chunks delivered to write_container do not match manifest.
// missing=[...] extra=[...]" when the delivered names differ from the
// declared ones (compared as sets).
void check_delivery(std::span<const std::string> declared, std::span<const NamedBytes> delivered);

// Writes the container at `path`:
//   - the target is `path` resolved; FileExistsError when it exists and
//     overwrite is false;
//   - the delivery is checked against the manifest; entry names are checked
//     (check_entry_name; no name twice; no sidecar named like a required
//     entry: "sidecar name conflicts with required entry: <name>"); the JSON
//     texts must be UTF-8 - all before anything on disk changes;
//   - the parent folders are created, then every entry is written stored to
//     this writer's own temporary beside the target (io::AtomicFile; the
//     temporaries of writers that no longer run are removed first, those of
//     live writers never): meta.json, manifest.json, the chunks in manifest
//     order, the sidecars;
//   - the temporary is flushed to disk and renamed over the target in one
//     step (without overwrite, a target that appeared meanwhile is not
//     replaced). Any failure removes the temporary and leaves the old
//     target as it was.
// Returns the resolved target.
std::string write_container(const std::string& path, const ContainerParts& parts, bool overwrite = true);

// ------------------------------------------------------------- extraction

// The default destination of extract_container: the source without its last suffix.
std::string default_extract_dest(const std::string& resolved_src);

// Unpacks every entry of the archive at `src` into `dest` (default: see
// above), creating the destination and the sub-folders entries need. Entry
// names are confined to the destination: leading "/" and "", "." and ".."
// components are dropped. A symbolic link found in the destination where a
// folder of an entry goes is removed and replaced by a folder. Each file is
// written to a temporary beside its place and renamed over whatever is there
// (a file, a symbolic link, a hard link), so nothing is written through; an
// entry that fails leaves the old file. Before anything is written, every
// entry's data is located (an entry the reader refuses ends the extraction
// there), and an entry whose place is the archive being read is a ValueError
// "refusing to extract entry '<name>' over the archive being read (<src>)".
// The source must be a regular file. Returns the resolved destination.
std::string extract_container(const std::string& src, const std::optional<std::string>& dest = std::nullopt);

// --------------------------------------------------------------- packaging

struct FolderFile {
  std::string name;  // entry name
  std::vector<std::byte> data;
};

// FileNotFoundError "<folder>: missing meta.json" (then manifest.json) when
// the folder lacks either as a regular file.
void require_folder_entries(const std::string& folder);
// The default container of package_folder: the folder with its last suffix
// replaced by ".qrva" (or ".qrva" appended).
std::string default_package_output(const std::string& resolved_folder);
// The bytes of folder/relative. The file must resolve inside the folder
// (ValueError "<relative> resolves outside <folder>").
std::vector<std::byte> read_folder_file(const std::string& folder, std::string_view relative);
// The manifest's chunk files, in manifest order. Each name must pass
// check_entry_name; a file that is not a regular file is FileNotFoundError
// "manifest references <file> but it is not on disk under <folder>"; a file
// that resolves outside the folder is ValueError.
std::vector<FolderFile> read_chunk_files(const std::string& folder, std::span<const std::string> files);
// The folder's top-level regular files in directory-listing order, except
// "meta.json", "manifest.json" and "chunks". A file that resolves outside the
// folder is ValueError.
std::vector<FolderFile> read_folder_sidecars(const std::string& folder);

// Packs an unpacked container folder back into a container (through
// write_container) and returns the resolved container path. "meta.json" and
// "manifest.json" are read as the records read them (document/meta.hpp,
// document/manifest.hpp: their errors pass on) and stored as the records
// write them; `warn` receives each warning of the reading (a stored
// transform that reads as none) when it is given.
std::string package_folder(const std::string& folder, const std::optional<std::string>& output, bool overwrite,
                           const std::function<void(const std::string&)>& warn = {});

}  // namespace quorlib::format
