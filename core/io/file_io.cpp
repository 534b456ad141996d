#include "io/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace quorlib::io {

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(path, errno);
  return UniqueFd(fd);
}

UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& path) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(path, errno);
  return UniqueFd(fd);
}

std::size_t pread_full(int fd, std::span<std::byte> out, std::uint64_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t read_full(int fd, std::span<std::byte> out, const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_all(int fd, std::span<const std::byte> data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void fsync_fd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os_error(path, errno);
  }
}

std::uint64_t file_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::byte> read_all(int fd, const std::string& path) {
  // Start from the size fstat reports, but only keep what read(2) delivers.
  std::vector<std::byte> out(static_cast<std::size_t>(file_size(fd, path)));
  std::size_t n = read_full(fd, out, path);
  out.resize(n);
  std::byte probe[64 * 1024];
  for (;;) {
    const std::size_t more = read_full(fd, probe, path);
    if (more == 0) break;
    out.insert(out.end(), probe, probe + more);
  }
  return out;
}

}  // namespace quorlib::io
