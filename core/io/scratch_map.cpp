/*
 * The constructor creates, sizes and maps a scratch file; its descriptor closes on return, since a
 * mapping does not need it, and the destructor unmaps the memory before dropping any name still
 * linked.
 */
#include "io/scratch_map.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"
#include "io/unique_fd.hpp"

namespace quorlib::io {

ScratchMapping::ScratchMapping(std::string path, std::size_t bytes) : path_(std::move(path)), size_(bytes) {
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    if (err == EEXIST) throw FileExistsError("scratch file exists: " + path_);
    throw_os_error(path_, err);
  }
  linked_ = true;
  // mmap rejects a length of zero, so an empty scratch maps one byte while size() still reports 0.
  const std::size_t map_bytes = bytes == 0 ? 1 : bytes;
  if (::ftruncate(fd.get(), static_cast<off_t>(map_bytes)) != 0) {
    const int err = errno;
    // A constructor that throws gets no destructor call, so the name is removed here.
    unlink();
    throw_os_error(path_, err);
  }
  void* p = ::mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    unlink();
    throw_os_error(path_, err);
  }
  data_ = p;
}

ScratchMapping::~ScratchMapping() {
  if (data_ != nullptr) ::munmap(data_, size_ == 0 ? 1 : size_);
  unlink();
}

void ScratchMapping::flush() {
  if (data_ != nullptr && ::msync(data_, size_ == 0 ? 1 : size_, MS_SYNC) != 0) throw_os_error(path_, errno);
}

void ScratchMapping::unlink() noexcept {
  if (linked_) ::unlink(path_.c_str());
  linked_ = false;
}

}  // namespace quorlib::io
