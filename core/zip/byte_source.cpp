/*
 * Serves byte ranges from an open file or from memory owned by the caller. The size is fixed at
 * construction, and both read_at functions clip a request against it, so reading at or past the
 * end returns 0 rather than failing.
 */
#include "zip/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "io/file_io.hpp"

namespace quorlib::zip {

FileSource::FileSource(std::string path) : FileSource(io::open_regular_file(path), path) {}

FileSource::FileSource(io::UniqueFd fd, std::string path) : path_(std::move(path)), fd_(std::move(fd)) {
  struct stat st {};
  // fstat is not called for an invalid descriptor, so errno would be stale; EBADF is reported
  // instead.
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) throw_os_error(path_, fd_ ? errno : EBADF);
  if (S_ISDIR(st.st_mode)) throw_os_error(path_, EISDIR);
  if (!S_ISREG(st.st_mode)) throw ValueError("'" + path_ + "' is not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

io::UniqueFd FileSource::duplicate_fd() const {
  io::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw_os_error(path_, errno);
  return copy;
}

std::size_t FileSource::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (offset >= size_) return 0;
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset)));
  return io::pread_full(fd_.get(), out, offset, path_);
}

std::size_t MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (offset >= data_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(out.size(), data_.size() - static_cast<std::size_t>(offset));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

}  // namespace quorlib::zip
