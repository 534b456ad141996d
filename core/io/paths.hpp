// Path text helpers with the semantics the package's Python callers expect:
// resolution like pathlib's Path.resolve(), suffixes like PurePath.suffix.
// Paths are byte strings in the file-system encoding.
#pragma once

#include <string>
#include <string_view>

namespace quorlib::io {

// Absolute, with "." and ".." removed and symbolic links followed as far as
// the path exists; the rest need not exist. No trailing "/" (except "/").
std::string resolve_path(std::string_view path);

// Last component of a path ("" for "/").
std::string_view file_name(std::string_view path);
// Everything before the last component, without its trailing "/" ("/" for a top-level path).
std::string parent_path(std::string_view path);
// "a/b" joined with "c" (no "/" doubling).
std::string join_path(std::string_view base, std::string_view name);

// The last suffix of the file name, as PurePath.suffix: ".qrva" for "x.qrva",
// "" for "x", ".bashrc" or "x.".
std::string_view path_suffix(std::string_view path);
// The path with its last suffix replaced (PurePath.with_suffix); an empty
// suffix removes it. A path with an empty name is a ValueError.
std::string with_suffix(std::string_view path, std::string_view suffix);

// Like mkdir -p: creates the folder and every missing ancestor. An existing
// folder is fine; an existing non-folder is an OsError (EEXIST).
void make_dirs(const std::string& path);

// stat(2) tests; symbolic links are followed. False when the path is missing.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
// True when anything, even a dangling symbolic link, exists at the path.
bool lexists(const std::string& path);

// True when `path` equals `folder` or lies below it; both must be resolved.
bool is_within(std::string_view path, std::string_view folder);

}  // namespace quorlib::io
