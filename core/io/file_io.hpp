// Small POSIX file helpers shared by the archive and container code. Every
// failure is an OsError that names the path involved.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/unique_fd.hpp"

namespace quorlib::io {

// open(2) with O_CLOEXEC added.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0666);
// openat(2) with O_CLOEXEC added; `path` is only used in error messages.
UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& path);

// Opens an existing regular file read-only. The open never blocks (a FIFO
// without a writer would block it forever): the file is opened non-blocking,
// checked with fstat, then switched back to blocking reads. A folder is an
// OsError (EISDIR); any other file that is not a regular file is a
// ValueError "'<path>' is not a regular file".
UniqueFd open_regular_file(const std::string& path, int extra_flags = 0);

// pread(2) until `out` is full or the file ends; returns the count read.
std::size_t pread_full(int fd, std::span<std::byte> out, std::uint64_t offset, const std::string& path);
// read(2) until `out` is full or the file ends; returns the count read.
std::size_t read_full(int fd, std::span<std::byte> out, const std::string& path);
// write(2) all of `data`.
void write_all(int fd, std::span<const std::byte> data, const std::string& path);
void fsync_fd(int fd, const std::string& path);

// Size of an open file (fstat).
std::uint64_t file_size(int fd, const std::string& path);

// The whole content of an open regular file. Reads what is really there, so a
// file that shrinks or grows while read gives what was read.
std::vector<std::byte> read_all(int fd, const std::string& path);

}  // namespace quorlib::io
