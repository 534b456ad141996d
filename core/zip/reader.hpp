// A ZIP archive reader over a random-access byte source.
//
// The central directory is read once, when the archive is opened, with every
// length and offset checked against the real size of the source before
// anything is allocated, so a hostile archive costs at most what it really
// holds. Entries may be stored, deflated, bzip2- or LZMA-compressed. Entries
// whose data ranges overlap (one stream serving many names, a "zip bomb")
// are refused when opened, and so are compressed entries whose recorded size
// exceeds 1032 times their compressed size (deflate's own limit) and bzip2 or
// LZMA entries recorded larger than the memory budget. One reader may be used from several threads at
// once: a mutex guards the source. In a child made by fork() the mutex starts
// afresh (common/fork_safe_mutex.hpp), so a lock held by a thread of the
// parent does not hang it.
//
// Names are unique: an archive that names two entries alike is refused when
// opened.
//
// Errors: BadArchiveError for a malformed archive, KeyError for a missing
// entry, ValueError for use after close, NotImplementedError for an
// unsupported compression method, RuntimeError for an encrypted entry, and
// OsError for failures of the underlying file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fork_safe_mutex.hpp"
#include "zip/byte_source.hpp"
#include "zip/layout.hpp"

namespace quorlib::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
using layout::kFlagEncrypted;
using layout::kFlagUtf8;

// One central-directory record.
struct EntryInfo {
  std::string name;  // UTF-8 (names without the UTF-8 flag are decoded from cp437)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;  // of the local header, relative to the archive start
  std::uint16_t version_made_by = 0;
  std::uint16_t dos_time = 0, dos_date = 0;  // the modification time, in the DOS form
  std::uint16_t internal_attr = 0;
  std::uint32_t external_attr = 0;
};

class ZipReader;

// Sequential reader of one entry's uncompressed bytes, with seeking. Seeking a
// compressed entry forwards decompresses up to the target; backwards restarts.
// The CRC-32 is checked whenever the entry is read through to its end. A
// stream must not outlive its reader; each call takes the reader's lock.
class EntryStream {
 public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();

  std::uint64_t size() const noexcept { return info_->uncompressed_size; }
  std::uint64_t tell() const noexcept { return pos_; }
  const EntryInfo& info() const noexcept { return *info_; }

  // Reads up to out.size() bytes; short only at the end of the entry.
  std::size_t read(std::span<std::byte> out);
  // Reads up to n bytes.
  std::vector<std::byte> read(std::size_t n);
  // Moves to an absolute position, clamped to the entry's size.
  void seek(std::uint64_t pos);

 private:
  friend class ZipReader;
  struct Decoding;
  EntryStream(ZipReader& reader, const EntryInfo& info, std::uint64_t data_offset);
  std::size_t read_locked(std::span<std::byte> out);
  void seek_locked(std::uint64_t pos);
  void restart();

  ZipReader* reader_;
  const EntryInfo* info_;
  std::uint64_t data_offset_;  // absolute offset of the entry's data in the source
  std::uint64_t pos_ = 0;
  std::uint32_t crc_ = 0;
  bool crc_tracking_ = true;  // every byte from 0 to pos_ went through crc_
  std::unique_ptr<Decoding> decoding_;  // absent for stored entries
};

class ZipReader {
 public:
  // Opens the archive held by `source` and reads its central directory.
  explicit ZipReader(std::unique_ptr<ByteSource> source);
  // Opens the file at `path` (OsError when it cannot be opened).
  explicit ZipReader(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The directory, in archive order. It stays available after close().
  const std::vector<EntryInfo>& entries() const noexcept { return entries_; }
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // The entry of that name, or nullptr.
  const EntryInfo* find(std::string_view name) const noexcept;
  // As find(), but a missing entry is a KeyError
  // "There is no item named 'X' in the archive".
  const EntryInfo& info(std::string_view name) const;

  // The whole uncompressed entry, CRC-checked.
  std::vector<std::byte> read(std::string_view name);
  // The first up to `limit` bytes of the entry (no CRC check unless that is all of it).
  std::vector<std::byte> read_prefix(std::string_view name, std::size_t limit);
  EntryStream open(std::string_view name);
  // Opens one particular directory record (an element of entries()).
  EntryStream open(const EntryInfo& entry);
  // Reads up to out.size() bytes of the entry's data as stored in the archive
  // (compressed, for a compressed entry), from `offset` within that data;
  // returns the count read (short only at the end of the data).
  std::size_t read_stored(const EntryInfo& entry, std::uint64_t offset, std::span<std::byte> out);

  // A new descriptor of the file this archive is read from (see
  // ByteSource::duplicate_fd): a second reader built on it reads the same
  // file, whatever has become of its path. ValueError after close() and for
  // an archive that is not read from a file.
  io::UniqueFd duplicate_fd() const;

  // Releases the source; later reads fail with ValueError
  // "Attempt to use ZIP archive that was already closed". Idempotent.
  void close() noexcept;
  bool closed() const;

 private:
  friend class EntryStream;
  void parse_directory();
  void find_entry_ends();
  void require_open() const;
  std::uint64_t locate_data(const EntryInfo& info);
  std::size_t read_source(std::uint64_t offset, std::span<std::byte> out);

  mutable threads::ForkSafeMutex mutex_;
  std::unique_ptr<ByteSource> source_;
  std::uint64_t base_ = 0;      // bytes in front of the archive (prepended data)
  std::uint64_t cd_start_ = 0;  // absolute start of the central directory
  std::vector<EntryInfo> entries_;
  // Per entry: where the next entry's local header (or the directory)
  // begins, archive-relative; its data must end there.
  std::vector<std::uint64_t> entry_ends_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace quorlib::zip
