/*
 * Builds a ZIP archive front to back in a single pass, without seeking back. Each added entry
 * writes its local header and data at once and leaves a Record behind; finish() turns those
 * Records into the central directory and the end records. Output goes through put(), which keeps
 * offset_ equal to the bytes produced so far, so offset_ supplies header positions, the
 * directory's start and the final size. Because a header precedes its data, CRC and sizes must be
 * known before it is written.
 */
#include "zip/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "common/errors.hpp"
#include "zip/layout.hpp"
#include "io/file_io.hpp"

namespace quorlib::zip {

namespace {

using namespace layout;

constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t kFileMode = 0100644;  // regular file, rw-r--r--
constexpr std::size_t kBufferSize = 1 << 20;

// Little-endian field builder: u16(0x1234) appends 34 12. Higher bits are dropped silently, so
// callers must check the range or substitute the maximum first.
class Bytes {
 public:
  void u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) b_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  void text(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    b_.insert(b_.end(), p, p + s.size());
  }
  std::span<const std::byte> span() const noexcept { return b_; }
  void clear() noexcept { b_.clear(); }

 private:
  std::vector<std::byte> b_;
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ZipWriter::ZipWriter(io::UniqueFd fd, std::string path, WriterOptions options)
    : fd_(std::move(fd)), path_(std::move(path)), options_(options) {
  buffer_.reserve(kBufferSize);
  // Entry times are the local time of writing, in the DOS form (1980..2107).
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The DOS year has 7 bits counted from 1980, so the clamp keeps it within 0..127. For example,
  // 17 May 2024 packs as (44 << 9) | (5 << 5) | 17 = 22705.
  const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Seconds are stored halved, so odd ones round down; a leap second of 60 is first lowered to 59,
  // giving 29.
  dos_time_ = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
}

void ZipWriter::flush() {
  if (!buffer_.empty()) io::write_all(fd_.get(), buffer_, path_);
  buffer_.clear();
}

// The flush comes first so that a large block written directly to the file cannot overtake bytes
// still buffered. With 600 KiB waiting, another 500 KiB flushes the old bytes and is then
// buffered.
void ZipWriter::put(std::span<const std::byte> data) {
  if (buffer_.size() + data.size() > kBufferSize) flush();
  if (data.size() >= kBufferSize)
    io::write_all(fd_.get(), data, path_);
  else
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  offset_ += data.size();
}

namespace {
bool needs_zip64(bool force, std::uint64_t size, std::uint64_t compressed) {
  // A size equal to kMax32 also needs zip64, because that value in the 32-bit field marks the real
  // one as being in the extra field.
  return force || size >= kMax32 || compressed >= kMax32;
}
}  // namespace

void ZipWriter::put_local_header(const Record& rec) {
  const bool zip64 = needs_zip64(options_.force_zip64, rec.size, rec.compressed_size);
  Bytes h;
  h.u32(kSigLocal);
  h.u16(zip64 ? kVersionZip64 : kVersionPlain);
  h.u16(rec.flags);
  h.u16(rec.method);
  h.u16(rec.dos_time);
  h.u16(rec.dos_date);
  h.u32(rec.crc);
  h.u32(zip64 ? kMax32 : rec.compressed_size);
  h.u32(zip64 ? kMax32 : rec.size);
  h.u16(rec.name.size());
  // 20 is a 2-byte tag, a 2-byte length and two 8-byte sizes.
  h.u16(zip64 ? 20 : 0);
  h.text(rec.name);
  if (zip64) {  // the local zip64 field always holds both sizes
    h.u16(0x0001);
    h.u16(16);
    h.u64(rec.size);
    h.u64(rec.compressed_size);
  }
  put(h.span());
}

void ZipWriter::add(std::string_view name, std::span<const std::byte> data) {
  if (finished_) throw ValueError("cannot add entries to a finished archive");
  if (name.size() > kMax16) throw ValueError("entry name is longer than 65535 bytes");
  Record rec;
  rec.name = std::string(name);
  rec.size = rec.compressed_size = data.size();
  rec.offset = offset_;
  // crc32_z takes a size_t length, so data beyond 32 bits is checksummed in one call.
  rec.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
  rec.flags = is_ascii(name) ? 0 : kFlagUtf8;
  rec.dos_time = dos_time_;
  rec.dos_date = dos_date_;
  // The Unix mode lives in the upper 16 bits of the external attributes.
  rec.external_attr = static_cast<std::uint32_t>(kFileMode) << 16;
  put_local_header(rec);
  put(data);
  entries_.push_back(std::move(rec));
}

void ZipWriter::add_copied(const EntryInfo& record,
                           const std::function<std::size_t(std::span<std::byte>)>& fill) {
  if (finished_) throw ValueError("cannot add entries to a finished archive");
  if (record.name.size() > kMax16) throw ValueError("entry name is longer than 65535 bytes");
  Record rec;
  rec.name = record.name;
  rec.crc = record.crc32;
  rec.size = record.uncompressed_size;
  rec.compressed_size = record.compressed_size;
  rec.offset = offset_;
  rec.method = record.method;
  // The sizes go into the local header, so no data descriptor follows; the
  // name is written as UTF-8.
  constexpr std::uint16_t kDataDescriptor = 0x0008;
  // Other flag bits pass through, since they describe data that is copied unchanged.
  rec.flags = static_cast<std::uint16_t>((record.flags & ~(kDataDescriptor | kFlagUtf8)) |
                                         (is_ascii(record.name) ? 0 : kFlagUtf8));
  rec.dos_time = record.dos_time;
  rec.dos_date = record.dos_date;
  rec.made_by = record.version_made_by;
  rec.internal_attr = record.internal_attr;
  rec.external_attr = record.external_attr;
  rec.copied = true;
  put_local_header(rec);
  // A 2.5 MiB entry is fetched with requests of at most 1 MiB; an empty one gets an empty block
  // and skips the loop.
  std::vector<std::byte> block(static_cast<std::size_t>(std::min<std::uint64_t>(rec.compressed_size, kBufferSize)));
  std::uint64_t left = rec.compressed_size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::size_t got = fill(std::span<std::byte>(block).first(want));
    // Zero would loop forever, and more than requested would make `left` wrap around.
    if (got == 0 || got > want) throw BadArchiveError("Truncated data of entry " + rec.name);
    put(std::span<const std::byte>(block).first(got));
    left -= got;
  }
  // Recorded only after the full data went through, so the directory does not list an entry that
  // fell short.
  entries_.push_back(std::move(rec));
}

std::uint64_t ZipWriter::finish() {
  if (finished_) throw ValueError("archive is already finished");
  // Set before writing, so a failed finish() cannot be repeated and append a second directory.
  finished_ = true;
  const std::uint64_t cd_start = offset_;
  Bytes c;
  for (const Record& rec : entries_) {
    c.clear();
    const bool big_size = needs_zip64(options_.force_zip64, rec.size, rec.compressed_size);
    const bool big_offset = options_.force_zip64 || rec.offset >= kMax32;
    // Unlike the local header, this field holds only the values that overflowed: a small entry at
    // 5 GiB needs 8 bytes, plus 4 for tag and length.
    const std::size_t extra = (big_size ? 16 : 0) + (big_offset ? 8 : 0);
    const bool zip64 = extra != 0;
    c.u32(kSigCentral);
    const std::uint16_t needed = zip64 ? kVersionZip64 : kVersionPlain;
    std::uint16_t made_by = kMadeByUnix | needed;
    if (rec.copied)  // the source's host and version, raised to what the records need
      made_by = static_cast<std::uint16_t>((rec.made_by & 0xFF00) | std::max<std::uint16_t>(rec.made_by & 0xFF, needed));
    c.u16(made_by);
    c.u16(needed);
    c.u16(rec.flags);
    c.u16(rec.method);
    c.u16(rec.dos_time);
    c.u16(rec.dos_date);
    c.u32(rec.crc);
    c.u32(big_size ? kMax32 : rec.compressed_size);
    c.u32(big_size ? kMax32 : rec.size);
    c.u16(rec.name.size());
    c.u16(zip64 ? extra + 4 : 0);
    c.u16(0);  // comment
    c.u16(0);  // disk
    c.u16(rec.internal_attr);
    c.u32(rec.external_attr);
    c.u32(big_offset ? kMax32 : rec.offset);
    c.text(rec.name);
    if (zip64) {
      c.u16(0x0001);
      c.u16(extra);
      if (big_size) {
        c.u64(rec.size);
        c.u64(rec.compressed_size);
      }
      if (big_offset) c.u64(rec.offset);
    }
    put(c.span());
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = entries_.size();
  const bool zip64 = options_.force_zip64 || count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32;
  Bytes e;
  if (zip64) {
    // Nothing from `e` has been put yet, so offset_ is where the zip64 end record will begin; the
    // locator below points there.
    const std::uint64_t rec_pos = offset_;
    e.u32(kSigEnd64);
    // Counts what follows this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
    e.u64(44);  // size of the rest of this record
    e.u16(kMadeByUnix | kVersionZip64);
    e.u16(kVersionZip64);
    e.u32(0);
    e.u32(0);
    e.u64(count);
    e.u64(count);
    e.u64(cd_size);
    e.u64(cd_start);
    e.u32(kSigLocator64);
    e.u32(0);
    e.u64(rec_pos);
    e.u32(1);
  }
  e.u32(kSigEnd);
  e.u16(0);
  e.u16(0);
  // Values too large saturate at the maximum, which sends readers to the zip64 record; smaller
  // ones stay exact even when zip64 is forced.
  e.u16(std::min(count, kMax16));
  e.u16(std::min(count, kMax16));
  e.u32(std::min(cd_size, kMax32));
  e.u32(std::min(cd_start, kMax32));
  e.u16(0);  // comment
  put(e.span());
  flush();
  // The buffer must reach the file before the fsync, and close() is checked because it can still
  // report a write error.
  io::fsync_fd(fd_.get(), path_);
  if (const int err = fd_.close()) throw_os_error(path_, err);
  return offset_;
}

}  // namespace quorlib::zip
