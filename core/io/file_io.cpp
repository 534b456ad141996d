/*
 * Wraps the POSIX open, read, write and flush calls so that callers get complete transfers or an
 * exception naming the path. Reads and writes share transfer_all, which handles short counts and
 * interruptions, and read_all builds on file_size and read_full. Functions that take a bare
 * descriptor leave it open for the caller.
 */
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

UniqueFd open_regular_file(const std::string& path, int extra_flags) {
  UniqueFd fd = open_file(path, O_RDONLY | O_NONBLOCK | extra_flags);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(path, errno);
  if (S_ISDIR(st.st_mode)) throw_os_error(path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw ValueError("'" + path + "' is not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears the flag even if the caller put O_NONBLOCK in extra_flags, and keeps the other status
  // flags as they are.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw_os_error(path, errno);
  return fd;
}

namespace {

// Runs io(done) until size bytes have moved, retrying on EINTR. io returns
// what the system call returned; 0 ends the loop early (end of file).
template <class Io>
std::size_t transfer_all(std::size_t size, const std::string& path, Io io) {
  std::size_t done = 0;
  // A call may move less than asked: for 10 bytes delivered as 4 and then 6, done goes 0, 4, 10.
  // With size 0 no system call is made.
  while (done < size) {
    const ssize_t n = io(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::size_t pread_full(int fd, std::span<std::byte> out, std::uint64_t offset, const std::string& path) {
  return transfer_all(out.size(), path, [&](std::size_t done) {
    return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

std::size_t read_full(int fd, std::span<std::byte> out, const std::string& path) {
  return transfer_all(out.size(), path,
                      [&](std::size_t done) { return ::read(fd, out.data() + done, out.size() - done); });
}

void write_all(int fd, std::span<const std::byte> data, const std::string& path) {
  const std::size_t done = transfer_all(
      data.size(), path, [&](std::size_t d) { return ::write(fd, data.data() + d, data.size() - d); });
  if (done != data.size()) throw_os_error(path, EIO);  // write(2) returned 0 for a non-empty buffer
}

void fsync_fd(int fd, const std::string& path) {
  // Retries interruptions alone; any other error means the data may not be on disk, so it must
  // reach the caller.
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
  // Reading starts at the descriptor's current position, so a caller that has already read from it
  // gets just the rest.
  std::size_t n = read_full(fd, out, path);
  out.resize(n);
  std::byte probe[64 * 1024];
  // Picks up bytes beyond the reported size. If fstat said 0 but there is content, the whole of it
  // arrives through this loop.
  for (;;) {
    const std::size_t more = read_full(fd, probe, path);
    if (more == 0) break;
    out.insert(out.end(), probe, probe + more);
  }
  return out;
}

}  // namespace quorlib::io
