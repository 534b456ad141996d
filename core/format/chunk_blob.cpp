/*
 * Packs a chunk's JSON metadata, weights, mask and optional residual into one blob and takes it
 * apart again. Each part is a four-byte little-endian length followed directly by its bytes.
 * Joining measures and checks all parts first, then writes them into a buffer of exactly that
 * size. Splitting has to parse the metadata before the rest, because its has_residuals value
 * decides whether a fourth part is expected, and the end of the head is where the other sections
 * start.
 */
#include "format/chunk_blob.hpp"

#include <cstring>
#include <string>

#include "common/errors.hpp"

namespace quorlib::format {

// Shifting instead of copying memory makes the byte order independent of the host: 0x01020304 is
// stored as 04 03 02 01.
void store_u32le(std::uint32_t value, std::span<std::byte, 4> out) noexcept {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
}

std::uint32_t load_u32le(std::span<const std::byte, 4> in) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

std::array<std::byte, 4> pack_length_field(std::optional<std::uint64_t> value) {
  // The range is checked before the narrowing cast below, which would turn 4294967296 into 0.
  if (!value || *value > kMaxChunkPartSize) throw ValueError("'I' format requires 0 <= number <= 4294967295");
  std::array<std::byte, 4> out{};
  store_u32le(static_cast<std::uint32_t>(*value), out);
  return out;
}

std::uint32_t unpack_length_field(std::span<const std::byte> buffer) {
  if (buffer.size() != 4) throw ValueError("unpack requires a buffer of 4 bytes");
  return load_u32le(buffer.first<4>());
}

std::uint32_t unpack_length_field_from(std::span<const std::byte> buffer, std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(buffer.size());
  // A negative offset counts from the end, as in Python. In a 10-byte buffer -4 becomes 6 and
  // reads the last four bytes; -2 becomes 8 and fails the next check, whose message shows the
  // converted offset.
  if (offset < 0) {
    if (offset + n < 0)
      throw ValueError("offset " + std::to_string(offset) + " out of range for " + std::to_string(n) +
                       "-byte buffer");
    offset += n;
  }
  // Both sides are signed, so an offset past the end gives a negative remainder and fails here
  // instead of wrapping.
  if (n - offset < 4)
    throw ValueError("unpack_from requires a buffer of at least " + std::to_string(static_cast<std::uint64_t>(offset) + 4) +
                     " bytes for unpacking 4 bytes at offset " + std::to_string(offset) + " (actual buffer size is " +
                     std::to_string(n) + ")");
  return load_u32le(buffer.subspan(static_cast<std::size_t>(offset)).first<4>());
}

// ------------------------------------------------------------------ joining

namespace {

void check_fits(std::string_view label, std::size_t size) {
  if (static_cast<std::uint64_t>(size) > kMaxChunkPartSize)
    throw ValueError(std::string(label) + " is too large for a chunk blob: " + std::to_string(size) +
                     " bytes, at most " + std::to_string(kMaxChunkPartSize));
}

class Writer {
 public:
  explicit Writer(std::span<std::byte> out) : out_(out) {}

  void part(std::span<const std::byte> bytes) {
    // Nothing is checked here: the cast and the writes rely on chunk_blob_size having limited each
    // part and on the buffer having exactly the computed size.
    store_u32le(static_cast<std::uint32_t>(bytes.size()), out_.subspan(pos_).first<4>());
    pos_ += kChunkLengthFieldSize;
    // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

 private:
  std::span<std::byte> out_;
  std::size_t pos_ = 0;
};

std::span<const std::byte> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace

std::size_t chunk_blob_size(const ChunkBlobParts& parts) {
  check_fits("chunk_meta_json", parts.meta_json.size());
  check_fits("weights_bytes", parts.weights.size());
  check_fits("mask_bytes", parts.mask.size());
  // Three length fields take 12 bytes, so parts of 10, 20 and 0 bytes need 42. A 5-byte residual
  // adds 9, giving 51.
  std::size_t n = 3 * kChunkLengthFieldSize + parts.meta_json.size() + parts.weights.size() + parts.mask.size();
  if (parts.with_residual) {
    check_fits("residual_bytes", parts.residual.size());
    n += kChunkLengthFieldSize + parts.residual.size();
  }
  return n;
}

void join_chunk_blob_into(const ChunkBlobParts& parts, std::span<std::byte> out) {
  const std::size_t n = chunk_blob_size(parts);
  // A larger buffer is refused too, since its unused tail would read as trailing bytes when split.
  if (out.size() != n)
    throw ValueError("chunk blob buffer is " + std::to_string(out.size()) + " bytes, but the blob needs " +
                     std::to_string(n));
  Writer w(out);
  w.part(as_bytes(parts.meta_json));
  w.part(parts.weights);
  w.part(parts.mask);
  // The flag decides, not the size: an empty residual still gets a zero length field. It has to
  // agree with has_residuals in the metadata, which split_chunk_blob goes by.
  if (parts.with_residual) w.part(parts.residual);
}

std::vector<std::byte> join_chunk_blob(const ChunkBlobParts& parts) {
  std::vector<std::byte> out(chunk_blob_size(parts));
  join_chunk_blob_into(parts, out);
  return out;
}

// ---------------------------------------------------------------- splitting

namespace {

// Reads forward through a blob, checking each read against its end.
class Reader {
 public:
  Reader(std::span<const std::byte> blob, std::size_t offset) : blob_(blob), pos_(offset) {}

  std::span<const std::byte> take(std::size_t k, const char* label) {
    // Comparing k with what remains avoids a sum that could overflow, and the first test keeps the
    // subtraction from wrapping when the starting offset lies past the end.
    if (pos_ > blob_.size() || k > blob_.size() - pos_)
      throw ValueError(std::string("chunk blob truncated reading ") + label + ": need " + std::to_string(k) +
                       " bytes at offset " + std::to_string(pos_) + ", but blob is " +
                       std::to_string(blob_.size()) + " bytes");
    // This is a view, not a copy, so it is valid only as long as the blob's storage.
    const auto out = blob_.subspan(pos_, k);
    pos_ += k;
    return out;
  }

  // A length field, then that many bytes.
  std::span<const std::byte> part(const char* len_label, const char* bytes_label) {
    // The length comes from the blob itself, so the second take checks it against the bytes left
    // before a view is made.
    const std::uint32_t k = load_u32le(take(kChunkLengthFieldSize, len_label).first<4>());
    return take(k, bytes_label);
  }

  std::size_t offset() const noexcept { return pos_; }

 private:
  std::span<const std::byte> blob_;
  std::size_t pos_;
};

}  // namespace

ChunkBlobHead split_chunk_head(std::span<const std::byte> blob) {
  Reader r(blob, 0);
  const auto text = r.part("chunk_meta_len", "chunk_meta_json");
  ChunkBlobHead head;
  head.meta_json = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
  head.meta = json::loads(head.meta_json);
  // The weights' length field starts here; split_chunk_blob passes this on as the sections'
  // offset.
  head.end = r.offset();
  return head;
}

ChunkBlobSections split_chunk_sections(std::span<const std::byte> blob, std::size_t offset, bool with_residual) {
  Reader r(blob, offset);
  ChunkBlobSections s;
  s.weights = r.part("weights_len", "weights_bytes");
  s.mask = r.part("mask_len", "mask_bytes");
  if (with_residual) s.residual = r.part("residual_len", "residual_bytes");
  // The reader cannot pass the end, so a mismatch means bytes left over, for instance a residual
  // the metadata does not declare.
  if (r.offset() != blob.size())
    throw ValueError("chunk blob has " + std::to_string(blob.size() - r.offset()) +
                     " trailing bytes after declared sections");
  return s;
}

bool chunk_meta_has_residuals(const json::Value& meta) {
  if (!meta.is_object())
    throw TypeError(std::string("chunk metadata must be a JSON object, not ") + meta.kind_name());
  const json::Value* flag = meta.as_object().find("has_residuals");
  // An absent key means no residual, and a present one counts by its truth value, not only when it
  // is true.
  return flag != nullptr && flag->truthy();
}

SplitChunkBlob split_chunk_blob(std::span<const std::byte> blob) {
  SplitChunkBlob out;
  out.head = split_chunk_head(blob);
  const bool with_residual = chunk_meta_has_residuals(out.head.meta);
  out.sections = split_chunk_sections(blob, out.head.end, with_residual);
  return out;
}

}  // namespace quorlib::format
