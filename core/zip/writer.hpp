// A ZIP archive writer: stored (uncompressed) entries, CRC-32 through zlib,
// zip64 records wherever sizes, offsets or the entry count need them, and the
// UTF-8 flag on non-ASCII names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/unique_fd.hpp"
#include "zip/reader.hpp"

namespace quorlib::zip {

struct WriterOptions {
  // Write zip64 extra fields and end records even where 32 bits would do.
  bool force_zip64 = false;
};

class ZipWriter {
 public:
  // Writes into `fd`, an empty file open for writing; `path` names it in errors.
  ZipWriter(io::UniqueFd fd, std::string path, WriterOptions options = {});
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends one stored entry. Names are written as given (ValueError when
  // longer than 65535 bytes or when called after finish).
  void add(std::string_view name, std::span<const std::byte> data);
  // Appends an entry whose data is already encoded, under a copy of another
  // archive's record: name, method, CRC, sizes, modification time, attributes
  // and "made by" are kept. `fill` is called until it has delivered the
  // record's compressed size; it returns how many bytes it put into its
  // buffer, and delivering fewer than recorded is a BadArchiveError.
  void add_copied(const EntryInfo& record, const std::function<std::size_t(std::span<std::byte>)>& fill);
  // Writes the central directory and end records, flushes to the file and
  // fsyncs it, then closes it. Returns the archive's size in bytes.
  std::uint64_t finish();

  std::size_t entry_count() const noexcept { return entries_.size(); }

 private:
  struct Record {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;             // uncompressed
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0, dos_date = 0;
    std::uint16_t made_by = 0;  // host byte; 0 with `copied` false means this writer's own
    std::uint16_t internal_attr = 0;
    std::uint32_t external_attr = 0;
    bool copied = false;
  };
  void put(std::span<const std::byte> data);
  void put_local_header(const Record& rec);
  void flush();

  io::UniqueFd fd_;
  std::string path_;
  WriterOptions options_;
  std::vector<Record> entries_;
  std::vector<std::byte> buffer_;
  std::uint64_t offset_ = 0;  // bytes produced so far (written or buffered)
  std::uint16_t dos_time_ = 0, dos_date_ = 0;
  bool finished_ = false;
};

}  // namespace quorlib::zip
