/*
 * Checks the chunk blob format: metadata JSON, weights, mask and an optional residual section,
 * each preceded by a 4-byte little-endian length. Joining writes these parts in that order.
 * Splitting reads the metadata first, because its has_residuals value decides whether a fourth
 * section is expected, and then returns the sections as views into the input, so the joined buffer
 * must outlive the split result. Error messages are compared word for word, which makes their
 * wording part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "format/chunk_blob.hpp"

namespace fmt = quorlib::format;

namespace {

// The size comes from the view, so zero bytes inside the text are kept. The empty case skips
// memcpy, which must not be given the null pointers that empty containers may return.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

std::string text_of(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Expects fn to throw E with exactly the message text.
template <class E, class F>
void expect_error(F&& fn, const std::string& message) {
  // An exception of another type is not caught here and reaches the test framework, which reports
  // it as a failure.
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// The sections have different sizes and letters, so a mix-up shows in the result. What gets
// written depends on with_residual alone, not on the flag inside meta, and a test can make the two
// disagree on purpose.
struct Blob {
  std::string meta = R"({"has_residuals": true})";
  std::vector<std::byte> weights = bytes_of("WWW");
  std::vector<std::byte> mask = bytes_of("M");
  std::vector<std::byte> residual = bytes_of("RR");
  bool with_residual = true;

  std::vector<std::byte> join() const {
    return fmt::join_chunk_blob({meta, weights, mask, residual, with_residual});
  }
};

}  // namespace

TEST(ChunkBlob, LayoutIsLengthPrefixedLittleEndian) {
  const Blob b;
  // The metadata text is 23 bytes long, hence 0x17. The explicit length of 4 is needed because a
  // string built from a bare literal would stop at the first zero byte.
  const std::string expected = std::string("\x17\0\0\0", 4) + b.meta + std::string("\x03\0\0\0", 4) + "WWW" +
                               std::string("\x01\0\0\0", 4) + "M" + std::string("\x02\0\0\0", 4) + "RR";
  EXPECT_EQ(text_of(b.join()), expected);

  Blob no_res = b;
  no_res.with_residual = false;  // the residual bytes are then not written at all
  // Six bytes fall away: the 4-byte length and the two bytes "RR".
  EXPECT_EQ(text_of(no_res.join()), expected.substr(0, expected.size() - 6));
}

TEST(ChunkBlob, LengthFieldsAreUnsigned32BitLittleEndian) {
  std::array<std::byte, 4> buf{};
  // Four different bytes reveal a wrong byte order, and the set top bit reveals a signed reading.
  fmt::store_u32le(0xA1B2C3D4u, buf);
  EXPECT_EQ(text_of(buf), "\xD4\xC3\xB2\xA1");
  EXPECT_EQ(fmt::load_u32le(buf), 0xA1B2C3D4u);
}

struct LengthFieldCase {
  std::string buffer;
  // A negative offset counts back from the end of the buffer.
  std::int64_t offset;
  std::int64_t value;    // unpacked, when accepted
  const char* refusal;   // empty when accepted
};

class LengthFieldsAtOffsets : public ::testing::TestWithParam<LengthFieldCase> {};

TEST_P(LengthFieldsAtOffsets, AsAPythonStructOfFormatLittleEndianUnsignedInt) {
  const auto& c = GetParam();
  const auto bytes = std::as_bytes(std::span(c.buffer.data(), c.buffer.size()));
  try {
    EXPECT_EQ(fmt::unpack_length_field_from(bytes, c.offset), c.value);
    // An accepted row must have an empty refusal. If a row that should be refused is accepted,
    // this comparison fails the test.
    EXPECT_STREQ(c.refusal, "");
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), c.refusal);
  }
}

// Offset -4 in five bytes starts at byte 1 and reads 02 00 00 05, which is 0x05000002. Offset -2
// becomes 3, so 3 + 4 = 7 bytes are needed, while -6 would start before the buffer and has its own
// message. With INT64_MAX the required size no longer fits a signed 64-bit integer, so the sum
// must not be formed in one.
INSTANTIATE_TEST_SUITE_P(
    Offsets, LengthFieldsAtOffsets,
    ::testing::Values(
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), 0, 0x0201, ""},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), 1, 0x05000002, ""},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), -4, 0x05000002, ""},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), 2, 0,
                        "unpack_from requires a buffer of at least 6 bytes for unpacking 4 bytes at offset 2 (actual "
                        "buffer size is 5)"},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), -2, 0,
                        "unpack_from requires a buffer of at least 7 bytes for unpacking 4 bytes at offset 3 (actual "
                        "buffer size is 5)"},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), -6, 0, "offset -6 out of range for 5-byte buffer"},
        LengthFieldCase{std::string("\x01\x02\x00\x00\x05", 5), INT64_MAX, 0,
                        "unpack_from requires a buffer of at least 9223372036854775811 bytes for unpacking 4 bytes "
                        "at offset 9223372036854775807 (actual buffer size is 5)"}));

TEST(ChunkBlob, LengthFieldsPackWithinUnsigned32Bits) {
  EXPECT_EQ(text_of(fmt::pack_length_field(0xA1B2C3D4u)), "\xD4\xC3\xB2\xA1");
  // A missing value and 2^32, the first number too large for the field, are refused with the same
  // message.
  for (const std::optional<std::uint64_t> v : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1ull << 32}}) {
    try {
      fmt::pack_length_field(v);
      ADD_FAILURE();
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "'I' format requires 0 <= number <= 4294967295");
    }
  }
  const std::string four("\x07\x00\x00\x00", 4), five("\x07\x00\x00\x00\x00", 5);
  EXPECT_EQ(fmt::unpack_length_field(std::as_bytes(std::span(four.data(), four.size()))), 7u);
  // Unpacking a field wants exactly four bytes; a fifth is an error and is not ignored.
  EXPECT_THROW(fmt::unpack_length_field(std::as_bytes(std::span(five.data(), five.size()))), quorlib::ValueError);
}

TEST(ChunkBlob, SplitGivesViewsOfEachPart) {
  const Blob b;
  const auto blob = b.join();
  const auto split = fmt::split_chunk_blob(blob);
  EXPECT_EQ(split.head.meta_json, b.meta);
  EXPECT_TRUE(split.head.meta.as_object().at("has_residuals").as_bool());
  EXPECT_EQ(text_of(split.sections.weights), "WWW");
  EXPECT_EQ(text_of(split.sections.mask), "M");
  // The residual section is last and two bytes long, so its view must begin two bytes before the
  // end of the blob.
  EXPECT_EQ(text_of(split.sections.residual), "RR");
  // Views into the input, not copies.
  EXPECT_EQ(split.sections.residual.data(), blob.data() + blob.size() - 2);
}

TEST(ChunkBlob, EmptySectionsRoundTrip) {
  for (const bool with_residual : {false, true}) {
    const std::string meta = with_residual ? R"({"has_residuals": 1})" : "{}";
    const auto blob = fmt::join_chunk_blob({meta, {}, {}, {}, with_residual});
    // An empty section still has its length field: three fields take 12 bytes, four take 16. An
    // empty residual section is therefore different from an absent one.
    EXPECT_EQ(blob.size(), meta.size() + (with_residual ? 16u : 12u));
    const auto split = fmt::split_chunk_blob(blob);
    EXPECT_TRUE(split.sections.weights.empty());
    EXPECT_TRUE(split.sections.mask.empty());
    EXPECT_TRUE(split.sections.residual.empty());
  }
}

TEST(ChunkBlob, ResidualSectionFollowsTruthValueOfFlag) {
  // The flag follows Python's truth rules: zero, null and empty strings, lists or objects are
  // false. NaN counts as true, and so does "no", being a non-empty string.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},  {"false", false}, {"null", false}, {"1", true},     {"0", false},
      {"0.0", false},  {"-0.0", false},  {"NaN", true},   {"\"\"", false}, {"\"no\"", true},
      {"[]", false},   {"[0]", true},    {"{}", false},   {"{\"a\": 0}", true},
  };
  for (const auto& [flag, expected] : cases) {
    const std::string meta = std::string("{\"has_residuals\": ") + flag + "}";
    const auto residual = bytes_of("R");
    // The residual is written according to the expected truth value. Were the flag misread, the
    // split would meet either 5 trailing bytes or a missing length field and throw.
    const auto blob = fmt::join_chunk_blob({meta, {}, {}, residual, expected});
    const auto split = fmt::split_chunk_blob(blob);
    EXPECT_EQ(fmt::chunk_meta_has_residuals(split.head.meta), expected) << flag;
    EXPECT_EQ(split.sections.residual.size(), expected ? 1u : 0u) << flag;
  }
  // A missing key counts as false.
  EXPECT_FALSE(fmt::chunk_meta_has_residuals(quorlib::json::loads("{}")));
}

TEST(ChunkBlob, EveryTruncationNamesTheItemBeingRead) {
  const Blob b;
  const auto blob = b.join();
  // The item each byte offset belongs to, and where that item starts.
  struct Item {
    const char* label;
    std::size_t start, size;
  };
  std::vector<Item> items;
  std::size_t at = 0;
  // A section gives two items, its length field and its content. The metadata length covers bytes
  // 0 to 3, its text bytes 4 to 26, and the weights length starts at 27.
  auto add = [&](const char* len_label, const char* bytes_label, std::size_t n) {
    items.push_back({len_label, at, 4});
    items.push_back({bytes_label, at + 4, n});
    at += 4 + n;
  };
  add("chunk_meta_len", "chunk_meta_json", b.meta.size());
  add("weights_len", "weights_bytes", 3);
  add("mask_len", "mask_bytes", 1);
  add("residual_len", "residual_bytes", 2);
  // The items must cover the blob without a remainder, otherwise the search below could find no
  // item for some length.
  ASSERT_EQ(at, blob.size());

  // The full length is left out because it is valid. The first item that ends beyond n is the one
  // that cannot be read: with n = 28 that is weights_len, which needs 4 bytes at offset 27. At n =
  // 27 it is the same item, as the metadata is then complete.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const Item* item = nullptr;
    for (const auto& it : items)
      if (n < it.start + it.size) {
        item = &it;
        break;
      }
    ASSERT_NE(item, nullptr);
    const std::string message = std::string("chunk blob truncated reading ") + item->label + ": need " +
                                std::to_string(item->size) + " bytes at offset " + std::to_string(item->start) +
                                ", but blob is " + std::to_string(n) + " bytes";
    expect_error<quorlib::ValueError>([&] { fmt::split_chunk_blob(std::span(blob).first(n)); }, message);
  }
}

TEST(ChunkBlob, TruncationExamples) {
  expect_error<quorlib::ValueError>([] { fmt::split_chunk_blob({}); },
                                    "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but "
                                    "blob is 0 bytes");
  // The length field announces 10 bytes but 5 follow, which makes 9 bytes with the field itself.
  const auto short_meta = bytes_of(std::string("\x0A\0\0\0", 4) + "{\"a\":");
  expect_error<quorlib::ValueError>([&] { fmt::split_chunk_head(short_meta); },
                                    "chunk blob truncated reading chunk_meta_json: need 10 bytes at offset 4, but "
                                    "blob is 9 bytes");
  // A length field near 2^32 must not wrap around the bounds check.
  const auto huge = bytes_of(std::string("\xFF\xFF\xFF\xFF", 4) + "{}");
  // In 32-bit arithmetic 4 + 4294967295 would wrap to 3 and seem to fit into the 6 bytes.
  expect_error<quorlib::ValueError>([&] { fmt::split_chunk_head(huge); },
                                    "chunk blob truncated reading chunk_meta_json: need 4294967295 bytes at "
                                    "offset 4, but blob is 6 bytes");
}

TEST(ChunkBlob, TrailingBytesAreRejected) {
  Blob b;
  auto blob = b.join();
  blob.push_back(std::byte{0});
  expect_error<quorlib::ValueError>([&] { fmt::split_chunk_blob(blob); },
                                    "chunk blob has 1 trailing bytes after declared sections");

  // A residual section that the metadata does not announce is trailing data.
  b.meta = R"({"has_residuals": false})";
  // Since with_residual is still true, join writes the section anyway: 4 length bytes plus "RR"
  // make the 6 trailing bytes.
  const auto extra = b.join();
  expect_error<quorlib::ValueError>([&] { fmt::split_chunk_blob(extra); },
                                    "chunk blob has 6 trailing bytes after declared sections");
}

TEST(ChunkBlob, MetadataIsCheckedBeforeAnySectionLength) {
  // Broken JSON, then a metadata that is not an object: both fail on the head
  // although no section follows.
  const auto bad_json = bytes_of(std::string("\x02\0\0\0", 4) + "{x");
  EXPECT_THROW(fmt::split_chunk_blob(bad_json), quorlib::ValueError);
  const auto list_meta = bytes_of(std::string("\x02\0\0\0", 4) + "[]");
  // The blob ends right after the metadata, so reading a section length first would give a
  // truncation ValueError instead of this TypeError.
  expect_error<quorlib::TypeError>([&] { fmt::split_chunk_blob(list_meta); },
                                   "chunk metadata must be a JSON object, not list");
  // The two-step form leaves the records to the caller.
  const auto head = fmt::split_chunk_head(list_meta);
  // Splitting just the head parses the JSON but does not insist on an object. The end offset
  // counts the length field too: 4 + 2 = 6.
  EXPECT_TRUE(head.meta.is_array());
  EXPECT_EQ(head.end, 6u);
}

TEST(ChunkBlob, SectionsStepStartsAtTheGivenOffset) {
  const Blob b;
  const auto blob = b.join();
  const auto head = fmt::split_chunk_head(blob);
  EXPECT_EQ(head.end, 4 + b.meta.size());
  // The caller passes the residual flag here; the metadata is not consulted in this step.
  const auto s = fmt::split_chunk_sections(blob, head.end, true);
  EXPECT_EQ(text_of(s.mask), "M");
  EXPECT_EQ(text_of(s.residual), "RR");
  // Reading without the residual flag leaves the residual part as trailing bytes...
  expect_error<quorlib::ValueError>([&] { fmt::split_chunk_sections(blob, head.end, false); },
                                    "chunk blob has 6 trailing bytes after declared sections");
  // ...and an offset past the end is a truncation, not an out-of-bounds read.
  EXPECT_THROW(fmt::split_chunk_sections(blob, blob.size() + 10, false), quorlib::ValueError);
}

TEST(ChunkBlob, JoinChecksItsBuffer) {
  const Blob b;
  std::vector<std::byte> small(5);
  // The message names the full size needed, so a caller can see how large the buffer has to be.
  expect_error<quorlib::ValueError>(
      [&] { fmt::join_chunk_blob_into({b.meta, b.weights, b.mask, b.residual, true}, small); },
      "chunk blob buffer is 5 bytes, but the blob needs " + std::to_string(b.join().size()));
}

// A region of 2^32 bytes that is reserved but never touched.
class HugeRegion {
 public:
  HugeRegion() {
    // MAP_NORESERVE with an anonymous private mapping takes address space without setting memory
    // aside. If the mapping fails, data_ stays null and ok() returns false.
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<const std::byte*>(p);
  }
  ~HugeRegion() {
    if (data_) munmap(const_cast<std::byte*>(data_), kSize);
  }
  // A copy would unmap the same region a second time in its destructor.
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;
  // Check ok() first: after a failed mapping this would pair a null pointer with the full size.
  std::span<const std::byte> span() const { return {data_, kSize}; }
  bool ok() const { return data_ != nullptr; }
  // One more than the largest value a 32-bit length field can hold.
  static constexpr std::size_t kSize = std::size_t{1} << 32;

 private:
  const std::byte* data_ = nullptr;
};

TEST(ChunkBlob, PartsBeyondTheLengthFieldDoNotJoin) {
  HugeRegion huge;
  if (!huge.ok()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const auto big = huge.span();
  const std::string_view big_text(reinterpret_cast<const char*>(big.data()), big.size());
  const auto one_less = big.first(big.size() - 1);

  // The largest section that still fits. The total is 2 metadata bytes, three 4-byte length fields
  // and the section, and it is computed from sizes without building a blob.
  EXPECT_EQ(fmt::chunk_blob_size({"{}", one_less, {}, {}, false}), 2 + 12 + one_less.size());
  // Each row makes a different part one byte too long. The residual row has to set the flag,
  // because the size of an unwritten residual is not checked.
  const std::pair<fmt::ChunkBlobParts, const char*> cases[] = {
      {{big_text, {}, {}, {}, false}, "chunk_meta_json"},
      {{"{}", big, {}, {}, false}, "weights_bytes"},
      {{"{}", {}, big, {}, false}, "mask_bytes"},
      {{"{}", {}, {}, big, true}, "residual_bytes"},
  };
  for (const auto& c : cases)
    expect_error<quorlib::ValueError>([&] { fmt::join_chunk_blob(c.first); },
                                      std::string(c.second) +
                                          " is too large for a chunk blob: 4294967296 bytes, at most 4294967295");
  // An oversized residual section is irrelevant when none is written.
  EXPECT_NO_THROW(fmt::chunk_blob_size({"{}", {}, {}, big, false}));
}
