// Random-access byte sources the ZIP reader reads from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "io/unique_fd.hpp"

namespace quorlib::zip {

// A fixed-size, randomly addressable run of bytes. The ZIP reader calls it
// from one thread at a time (it holds its own lock around every call).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total size in bytes, fixed for the lifetime of the source.
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset` into `out`; returns the count,
  // which is short only at the end of the source.
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
  // A new descriptor of the very file this source reads (the same open
  // file, not the path opened again), or an invalid one for sources that
  // are no file.
  virtual io::UniqueFd duplicate_fd() const { return {}; }
};

// A regular file opened read-only; read with pread(2).
class FileSource final : public ByteSource {
 public:
  // Throws OsError (ENOENT for a missing file, EISDIR for a folder) and
  // ValueError for anything else that is not a regular file (a FIFO, a
  // device, a socket), which is refused before any byte is read.
  explicit FileSource(std::string path);
  // Reads the file open at `fd` (which it then owns); `path` names it in
  // messages. The same checks apply as for a path.
  FileSource(io::UniqueFd fd, std::string path);
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) override;
  io::UniqueFd duplicate_fd() const override;
  const std::string& path() const noexcept { return path_; }
  // The device and inode of the open file: which file is read, whatever
  // its path names now.
  std::pair<std::uint64_t, std::uint64_t> identity() const noexcept { return identity_; }

 private:
  std::string path_;
  io::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::pair<std::uint64_t, std::uint64_t> identity_;
};

// Bytes in memory that the caller keeps alive while the source is used.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> data) noexcept : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) override;

 private:
  std::span<const std::byte> data_;
};

}  // namespace quorlib::zip
