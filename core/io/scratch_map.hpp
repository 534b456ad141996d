// A scratch file mapped into memory: created exclusively (never through a
// link, never over an existing file), readable and writable by the owner
// only, sized and mapped shared, so that the operating system pages the
// contents to disk. The mapping outlives the name: unlink() removes the
// file's name while the pages stay usable until the object goes away.
#pragma once

#include <cstddef>
#include <string>

namespace quorlib::io {

class ScratchMapping {
 public:
  // Throws FileExistsError when `path` exists (also as a link) and OsError
  // for other failures of creating, sizing or mapping it; a failure removes
  // what was created.
  ScratchMapping(std::string path, std::size_t bytes);
  ~ScratchMapping();
  ScratchMapping(const ScratchMapping&) = delete;
  ScratchMapping& operator=(const ScratchMapping&) = delete;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const std::string& path() const noexcept { return path_; }

  // Writes the dirty pages to the file (msync); throws OsError.
  void flush();
  // Removes the file's name; a name that is already gone is fine.
  void unlink() noexcept;

 private:
  std::string path_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool linked_ = false;
};

}  // namespace quorlib::io
