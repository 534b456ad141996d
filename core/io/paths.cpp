/*
 * Handles paths mostly as text, with a few helpers that ask the file system. file_name,
 * parent_path and with_suffix ignore trailing slashes, so "/a/b/" is treated like "/a/b". The
 * functions returning a string_view point into the caller's characters, which must outlive the
 * result.
 */
#include "io/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"

namespace quorlib::io {

namespace fs = std::filesystem;

std::string resolve_path(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) throw_os_error(std::string(path), ec.value());
  // Links are resolved in the part of the path that exists, and the remainder is kept, so a file
  // not yet created is accepted.
  p = fs::weakly_canonical(p, ec);
  if (ec) throw_os_error(std::string(path), ec.value());
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // "." rather than an empty string matters to join_path, which would turn an empty base into a
  // path from the root.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view path_suffix(std::string_view path) {
  const std::string_view name = file_name(path);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name and a final dot has nothing after it, so ".profile" and
  // "name." have no suffix, while "a.tar.gz" has ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return name.substr(dot);
}

std::string with_suffix(std::string_view path, std::string_view suffix) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = file_name(path);
  if (name.empty() || name == "/" || name == "." || name == "..")
    throw ValueError("'" + std::string(path) + "' has an empty name");
  const std::string_view old = path_suffix(path);
  // Replaces just the last suffix: "/d/a.tar.gz" with ".zip" gives "/d/a.tar.zip".
  std::string out(path.substr(0, path.size() - old.size()));
  out += suffix;
  return out;
}

void make_dirs(const std::string& path) {
  if (is_directory(path)) return;
  // Walk the prefixes from the top; each mkdir either succeeds or finds a folder.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the root slash: "/a/b" yields "/a", then npos, for which substr
    // returns the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      // Saved because the stat inside is_directory may overwrite errno.
      const int err = errno;
      if (err == EEXIST) {
        if (is_directory(prefix)) continue;
        throw_os_error(prefix, EEXIST);
      }
      // A prefix that cannot be created but already is a folder (read-only
      // parents, no permission to the root) is fine.
      if (is_directory(prefix)) continue;
      throw_os_error(prefix, err);
    }
  }
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_within(std::string_view path, std::string_view folder) {
  // The general test below would look for a second slash after "/" and so reject "/a".
  if (folder == "/") return !path.empty() && path.front() == '/';
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // The character after the prefix must be a slash, or "/a/bc" would count as inside "/a/b". The
  // comparison is textual, so `folder` must not end in a slash.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace quorlib::io
