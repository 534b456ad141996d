#include "zip/reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "zip/layout.hpp"
#include "common/text.hpp"
#include "zip/decoders.hpp"
#include "zip/names.hpp"

namespace quorlib::zip {

namespace {

using namespace layout;

constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kDecodeInput = 64 * 1024;
constexpr std::uint64_t kMaxDeflateRatio = 1032;

std::uint16_t u16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t u32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
std::uint64_t u64(const std::byte* p) noexcept {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

[[noreturn]] void bad(const std::string& what) { throw BadArchiveError(what); }

std::string decode_name(std::string_view raw, std::uint16_t flags) {
  if (flags & kFlagUtf8) {
    if (!text::is_valid_utf8(raw)) bad("Entry name is not valid UTF-8 although its UTF-8 flag is set");
    return std::string(raw);
  }
  // Plain ASCII is the same in both encodings; anything else is cp437.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(raw);
  return cp437_to_utf8(raw);
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

// Reads the zip64 extra field of a central record, replacing the 32-bit
// placeholders in the order the format lists them.
void apply_zip64_extra(EntryInfo& e, std::span<const std::byte> extra, bool need_usize, bool need_csize,
                       bool need_offset) {
  std::size_t i = 0;
  while (extra.size() - i >= 4) {
    const std::uint16_t id = u16(extra.data() + i);
    const std::uint16_t len = u16(extra.data() + i + 2);
    i += 4;
    if (len > extra.size() - i) bad("Corrupt extra field " + std::to_string(id) + " (size=" + std::to_string(len) + ")");
    if (id == kExtraZip64) {
      std::span<const std::byte> field = extra.subspan(i, len);
      std::size_t k = 0;
      const auto take = [&](std::uint64_t& out, const char* what) {
        if (field.size() - k < 8) bad(std::string("Corrupt zip64 extra field. ") + what + " not found.");
        out = u64(field.data() + k);
        k += 8;
      };
      if (need_usize) take(e.uncompressed_size, "File size");
      if (need_csize) take(e.compressed_size, "Compress size");
      if (need_offset) take(e.header_offset, "Header offset");
      return;
    }
    i += len;
  }
}

}  // namespace

// ------------------------------------------------------------ decoding state

struct EntryStream::Decoding {
  std::unique_ptr<EntryDecoder> decoder;
  std::vector<std::byte> input;
  std::size_t input_at = 0, input_left = 0;  // the part of `input` not yet decoded
  std::uint64_t consumed = 0;                // compressed bytes read from the source so far
  bool ended = false;

  explicit Decoding(const EntryInfo& e)
      : decoder(make_decoder(e.method, e.name, e.uncompressed_size)),
        input(static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, kDecodeInput))) {}
};

// ---------------------------------------------------------------- the reader

ZipReader::ZipReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
  if (!source_) throw ValueError("ZipReader needs a byte source");
  parse_directory();
  find_entry_ends();
}

ZipReader::ZipReader(const std::string& path) : ZipReader(std::make_unique<FileSource>(path)) {}

ZipReader::~ZipReader() = default;

// Each entry's data must end where the next local header in the file begins
// (the directory, for the last one). Of entries that share a header offset,
// all but one therefore end where they begin and are refused when opened.
void ZipReader::find_entry_ends() {
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].header_offset < entries_[b].header_offset;
  });
  entry_ends_.assign(entries_.size(), 0);
  std::uint64_t end = cd_start_ - base_;
  for (std::size_t k = order.size(); k-- > 0;) {
    entry_ends_[order[k]] = end;
    end = std::min(end, entries_[order[k]].header_offset);
  }
}

std::size_t ZipReader::read_source(std::uint64_t offset, std::span<std::byte> out) {
  return source_->read_at(offset, out);
}

void ZipReader::parse_directory() {
  const std::uint64_t size = source_->size();
  if (size < kEndSize) bad("File is not a zip file");

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
  std::vector<std::byte> tail(tail_len);
  const std::uint64_t tail_start = size - tail_len;
  if (read_source(tail_start, tail) != tail_len) bad("File is not a zip file");
  std::size_t at = tail_len - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (u32(tail.data() + at) == kSigEnd) {
      found = true;
      break;
    }
  }
  if (!found) bad("File is not a zip file");
  const std::byte* end = tail.data() + at;
  const std::uint64_t end_pos = tail_start + at;

  std::uint64_t count = u16(end + 10);
  std::uint64_t cd_size = u32(end + 12);
  std::uint64_t cd_offset = u32(end + 16);
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10))
    bad("zipfiles that span multiple disks are not supported");

  // A zip64 locator right in front of the end record points at the zip64 end
  // record, which holds the 64-bit counts.
  std::uint64_t cd_end = end_pos;
  if (end_pos >= kLocator64Size) {
    std::byte loc[kLocator64Size];
    if (read_source(end_pos - kLocator64Size, loc) != kLocator64Size) bad("File is not a zip file");
    if (u32(loc) == kSigLocator64) {
      if (u32(loc + 4) != 0 || u32(loc + 16) > 1) bad("zipfiles that span multiple disks are not supported");
      // The record normally lies right before the locator; fall back to the
      // offset the locator gives.
      std::byte rec[kEnd64Size];
      std::uint64_t rec_pos = 0;
      bool have = false;
      if (end_pos >= kLocator64Size + kEnd64Size) {
        rec_pos = end_pos - kLocator64Size - kEnd64Size;
        have = read_source(rec_pos, rec) == kEnd64Size && u32(rec) == kSigEnd64;
      }
      if (!have) {
        rec_pos = u64(loc + 8);
        have = rec_pos <= end_pos - kLocator64Size && end_pos - kLocator64Size - rec_pos >= kEnd64Size &&
               read_source(rec_pos, rec) == kEnd64Size && u32(rec) == kSigEnd64;
      }
      if (!have) bad("Corrupt zip64 end of central directory record");
      if (u32(rec + 16) != 0 || u32(rec + 20) != 0 || u64(rec + 24) != u64(rec + 32))
        bad("zipfiles that span multiple disks are not supported");
      count = u64(rec + 32);
      cd_size = u64(rec + 40);
      cd_offset = u64(rec + 48);
      cd_end = rec_pos;
    }
  }

  // The directory ends where the end records begin; whatever lies in front
  // of the stated offset is data prepended to the archive.
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) bad("Bad offset for central directory");
  base_ = cd_end - cd_size - cd_offset;
  cd_start_ = base_ + cd_offset;

  // The directory is physically present (checked above), so reading it whole
  // allocates no more than the source really holds.
  std::vector<std::byte> cd(static_cast<std::size_t>(cd_size));
  if (read_source(cd_start_, cd) != cd.size()) bad("Truncated central directory");
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / kCentralSize)));

  std::size_t pos = 0;
  while (pos < cd.size()) {
    if (cd.size() - pos < kCentralSize) bad("Truncated central directory");
    const std::byte* r = cd.data() + pos;
    if (u32(r) != kSigCentral) bad("Bad magic number for central directory");
    const std::size_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
    if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len) bad("Truncated central directory");
    EntryInfo e;
    e.flags = u16(r + 8);
    e.method = u16(r + 10);
    e.crc32 = u32(r + 16);
    e.compressed_size = u32(r + 20);
    e.uncompressed_size = u32(r + 24);
    e.header_offset = u32(r + 42);
    e.version_made_by = u16(r + 4);
    e.dos_time = u16(r + 12);
    e.dos_date = u16(r + 14);
    e.internal_attr = u16(r + 36);
    e.external_attr = u32(r + 38);
    const std::string_view raw_name(reinterpret_cast<const char*>(r + kCentralSize), name_len);
    e.name = decode_name(raw_name, e.flags);
    apply_zip64_extra(e, std::span<const std::byte>(r + kCentralSize + name_len, extra_len),
                      e.uncompressed_size == 0xFFFFFFFFu, e.compressed_size == 0xFFFFFFFFu,
                      e.header_offset == 0xFFFFFFFFu);
    // A name that repeats would let one reader see one entry and another
    // reader a different one ("the last one wins" is no rule for untrusted
    // archives): refused, as the writers refuse it.
    if (!index_.emplace(e.name, entries_.size()).second)
      bad("Duplicate entry name " + text::python_repr(e.name) + " in the archive");
    entries_.push_back(std::move(e));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

const EntryInfo* ZipReader::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const EntryInfo& ZipReader::info(std::string_view name) const {
  const EntryInfo* e = find(name);
  if (!e) throw KeyError("There is no item named " + text::python_repr(name) + " in the archive");
  return *e;
}

void ZipReader::require_open() const {
  if (!source_) throw ValueError("Attempt to use ZIP archive that was already closed");
}

io::UniqueFd ZipReader::duplicate_fd() const {
  std::lock_guard lock(mutex_);
  require_open();
  io::UniqueFd fd = source_->duplicate_fd();
  if (!fd) throw ValueError("the archive is not read from a file");
  return fd;
}

bool ZipReader::closed() const {
  std::lock_guard lock(mutex_);
  return !source_;
}

void ZipReader::close() noexcept {
  std::unique_ptr<ByteSource> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(source_);
  }
  // The source is released outside the lock: its destructor may need other
  // locks of its own (a Python file-like takes the interpreter lock).
}

// Finds the entry's data behind its local header and checks that the data
// lies wholly in front of the central directory.
std::uint64_t ZipReader::locate_data(const EntryInfo& e) {
  if (e.flags & kFlagEncrypted) throw RuntimeError("File " + text::python_repr(e.name) + " is encrypted, password required for extraction");
  if (e.method != kMethodStored && e.method != kMethodDeflated && e.method != kMethodBzip2 && e.method != kMethodLzma)
    throw NotImplementedError("That compression method is not supported");
  const std::uint64_t limit = cd_start_ - base_;  // archive-relative end of the entry area
  if (e.header_offset > limit || limit - e.header_offset < kLocalSize) bad("Bad offset for file header of " + text::python_repr(e.name));
  const std::uint64_t header = base_ + e.header_offset;
  std::byte h[kLocalSize];
  if (read_source(header, h) != kLocalSize) bad("Truncated file header");
  if (u32(h) != kSigLocal) bad("Bad magic number for file header");
  const std::size_t name_len = u16(h + 26), extra_len = u16(h + 28);
  const std::uint64_t room = limit - e.header_offset - kLocalSize;
  if (name_len + extra_len > room) bad("Truncated file header");
  std::string raw(name_len, '\0');
  if (read_source(header + kLocalSize, std::as_writable_bytes(std::span<char>(raw))) != name_len)
    bad("Truncated file header");
  // Compare what the two headers would decode to; a local header written
  // without the UTF-8 flag is read with the central record's flag.
  std::string local;
  try {
    local = decode_name(raw, e.flags);
  } catch (const BadArchiveError&) {
    local.clear();
  }
  if (local != e.name)
    bad("File name in directory " + text::python_repr(e.name) + " and header " + text::python_repr(cp437_to_utf8(raw)) + " differ.");
  const std::uint64_t data_rel = e.header_offset + kLocalSize + name_len + extra_len;
  if (e.compressed_size > limit - data_rel) bad("Data of " + text::python_repr(e.name) + " extends past the entry area");
  const std::uint64_t end = entry_ends_[static_cast<std::size_t>(&e - entries_.data())];
  if (data_rel > end || e.compressed_size > end - data_rel)
    bad("Overlapped entries: " + text::python_repr(e.name) + " (possible zip bomb)");
  if (e.method == kMethodStored && e.compressed_size != e.uncompressed_size)
    bad("Stored entry " + text::python_repr(e.name) + " has different compressed and uncompressed sizes");
  // Deflate expands by at most 1032:1, so a larger recorded size is a lie.
  // bzip2 and LZMA can expand much further, which is how a few kilobytes
  // turn into gigabytes of output: they are held to deflate's ratio and to
  // the memory budget (the system's own writers store entries uncompressed).
  const bool beyond_ratio = e.compressed_size < (std::uint64_t{1} << 53) &&
                            e.uncompressed_size > (e.compressed_size + 1) * kMaxDeflateRatio;
  if (e.method == kMethodDeflated && beyond_ratio)
    bad("Recorded size of " + text::python_repr(e.name) + " is more than its compressed data can hold");
  if (e.method == kMethodBzip2 || e.method == kMethodLzma) {
    if (beyond_ratio)
      bad("Recorded size of " + text::python_repr(e.name) + " (" + std::to_string(e.uncompressed_size) +
          " bytes) is more than " + std::to_string(kMaxDeflateRatio) + " times its compressed size (" +
          std::to_string(e.compressed_size) + " bytes)");
    const auto budget = static_cast<std::uint64_t>(memory_budget_bytes());
    if (e.uncompressed_size > budget)
      bad("Recorded size of " + text::python_repr(e.name) + " (" + std::to_string(e.uncompressed_size) +
          " bytes) is more than the memory budget of " + human_bytes(static_cast<std::int64_t>(budget)) +
          " (QUORLIB_MEMORY_BUDGET)");
  }
  return base_ + data_rel;
}

EntryStream ZipReader::open(std::string_view name) { return open(info(name)); }

EntryStream ZipReader::open(const EntryInfo& e) {
  if (entries_.empty() || &e < entries_.data() || &e >= entries_.data() + entries_.size())
    throw ValueError("entry does not belong to this archive");
  std::lock_guard lock(mutex_);
  require_open();
  return EntryStream(*this, e, locate_data(e));
}

std::size_t ZipReader::read_stored(const EntryInfo& e, std::uint64_t offset, std::span<std::byte> out) {
  if (entries_.empty() || &e < entries_.data() || &e >= entries_.data() + entries_.size())
    throw ValueError("entry does not belong to this archive");
  std::lock_guard lock(mutex_);
  require_open();
  const std::uint64_t data = locate_data(e);
  if (offset >= e.compressed_size) return 0;
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), e.compressed_size - offset)));
  const std::size_t got = read_source(data + offset, out);
  if (got < out.size()) bad("Truncated data of " + text::python_repr(e.name));
  return got;
}

std::vector<std::byte> ZipReader::read(std::string_view name) {
  return read_prefix(name, std::numeric_limits<std::size_t>::max());
}

std::vector<std::byte> ZipReader::read_prefix(std::string_view name, std::size_t limit) {
  const EntryInfo& e = info(name);
  std::lock_guard lock(mutex_);
  require_open();
  EntryStream stream(*this, e, locate_data(e));
  const std::uint64_t want = std::min<std::uint64_t>(e.uncompressed_size, limit);
  std::vector<std::byte> out;
  if (e.uncompressed_size == 0 && e.crc32 != 0) bad("Bad CRC-32 for file " + text::python_repr(e.name));
  if (e.method == kMethodStored) {
    // Stored data is physically present (locate_data checked), so the
    // buffer can be sized up front.
    out.resize(static_cast<std::size_t>(want));
    out.resize(stream.read_locked(out));
    return out;
  }
  // Compressed data: grow with what really comes out of the decompressor,
  // never beyond the recorded size.
  constexpr std::size_t kStep = 1 << 20;
  while (out.size() < want) {
    const std::size_t old = out.size();
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(want - old, std::max(kStep, old)));
    out.resize(old + step);
    const std::size_t got = stream.read_locked(std::span<std::byte>(out).subspan(old, step));
    out.resize(old + got);
    if (got < step) break;
  }
  return out;
}

// -------------------------------------------------------------- entry stream

EntryStream::EntryStream(ZipReader& reader, const EntryInfo& info, std::uint64_t data_offset)
    : reader_(&reader), info_(&info), data_offset_(data_offset) {
  if (info.method != kMethodStored) decoding_ = std::make_unique<Decoding>(info);
}

EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

std::size_t EntryStream::read(std::span<std::byte> out) {
  std::lock_guard lock(reader_->mutex_);
  reader_->require_open();
  return read_locked(out);
}

std::vector<std::byte> EntryStream::read(std::size_t n) {
  std::lock_guard lock(reader_->mutex_);
  reader_->require_open();
  const std::uint64_t left = size() - pos_;
  std::vector<std::byte> out(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::min<std::uint64_t>(left, 1 << 20))));
  std::size_t done = 0;
  // Grow in steps so a deflated entry's recorded size is never trusted for the allocation.
  for (;;) {
    done += read_locked(std::span<std::byte>(out).subspan(done));
    if (done < out.size() || out.size() >= std::min<std::uint64_t>(n, left)) break;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::min<std::uint64_t>(n, left), out.size() * 2)));
  }
  out.resize(done);
  return out;
}

void EntryStream::seek(std::uint64_t pos) {
  std::lock_guard lock(reader_->mutex_);
  reader_->require_open();
  seek_locked(pos);
}

void EntryStream::restart() {
  pos_ = 0;
  crc_ = 0;
  crc_tracking_ = true;
  if (decoding_) decoding_ = std::make_unique<Decoding>(*info_);
}

void EntryStream::seek_locked(std::uint64_t pos) {
  pos = std::min(pos, size());
  if (pos == pos_) return;
  if (pos == 0) {
    restart();
    return;
  }
  if (!decoding_) {
    pos_ = pos;
    crc_tracking_ = false;
    return;
  }
  if (pos < pos_) restart();
  std::vector<std::byte> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(pos - pos_, 64 * 1024)));
  while (pos_ < pos) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos - pos_, scratch.size()));
    if (read_locked(std::span<std::byte>(scratch).first(n)) < n) break;
  }
}

std::size_t EntryStream::read_locked(std::span<std::byte> out) {
  const EntryInfo& e = *info_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size() - pos_));
  out = out.first(want);
  if (want == 0) return 0;
  std::size_t produced = 0;
  if (!decoding_) {
    produced = reader_->read_source(data_offset_ + pos_, out);
    if (produced < want) bad("Truncated data of " + text::python_repr(e.name));
  } else {
    Decoding& d = *decoding_;
    while (produced < want) {
      if (d.ended) bad("Entry " + text::python_repr(e.name) + " holds fewer bytes than its recorded size");
      if (d.input_left == 0 && d.consumed < e.compressed_size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size - d.consumed, d.input.size()));
        if (reader_->read_source(data_offset_ + d.consumed, std::span<std::byte>(d.input).first(n)) != n)
          bad("Truncated data of " + text::python_repr(e.name));
        d.consumed += n;
        d.input_at = 0;
        d.input_left = n;
      }
      // With no input left the decoder may still hold output to hand out.
      const EntryDecoder::Step step =
          d.decoder->run(std::span<const std::byte>(d.input).subspan(d.input_at, d.input_left), out.subspan(produced));
      d.input_at += step.consumed;
      d.input_left -= step.consumed;
      produced += step.produced;
      if (step.ended) {
        d.ended = true;
      } else if (step.consumed == 0 && step.produced == 0) {
        // No progress: the data ran out before the end-of-stream marker, or
        // the decoder cannot go on with what it has.
        if (d.input_left == 0)
          bad("Compressed data of " + text::python_repr(e.name) + " ended before the end-of-stream marker was reached");
        bad("Error while decompressing " + text::python_repr(e.name) + ": invalid data");
      }
    }
  }
  if (crc_tracking_) crc_ = crc_update(crc_, out.first(produced));
  pos_ += produced;
  if (pos_ == size() && crc_tracking_ && crc_ != e.crc32) bad("Bad CRC-32 for file " + text::python_repr(e.name));
  return produced;
}

}  // namespace quorlib::zip
