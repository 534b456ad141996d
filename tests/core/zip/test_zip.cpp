/*
 * Checks the zip writer against the reader, and the reader against archives built byte by byte.
 * Most tests turn generated text into an archive string with write_archive or build_zip, open it
 * through from_memory and compare what read() or a stream returns with the text they began with.
 * Damaged archives come from a table that says whether opening or reading must fail and with which
 * message. The last tests set limits on memory and expansion and check which file a duplicated
 * descriptor reads. Archives are finished before they are read, and the memory budget is set
 * before a reader is built.
 */
#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "io/file_io.hpp"
#include "zip/names.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

using namespace quorlib;
using namespace archive_fixtures;

namespace {

// Makes repeatable noise: one seed always gives the same bytes, so a failure can be run again.
// Only the top byte of each state is used, as the low bits of such a generator repeat after short
// periods. Unsigned overflow wraps by definition.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Writes the entries in order and returns the finished file's bytes, so a test can look at the raw
// records as well as open the path.
std::string write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                          zip::WriterOptions options = {}) {
  zip::ZipWriter w(io::open_file(path, O_WRONLY | O_CREAT | O_TRUNC), path, options);
  for (const auto& [name, data] : entries) w.add(name, bytes_of(data));
  // The directory goes at the end of a zip file, so finish() must come before the bytes are read
  // back. The writer still exists at that point, so its destructor cannot be relied on for this.
  w.finish();
  return read_file(path);
}

// A memory source that owns its bytes.
class OwnedSource final : public zip::ByteSource {
 public:
  // view_ looks into bytes_, and members are set up in the order they are declared, so bytes_ has
  // to stay declared first. The object must also stay where it is: a short string keeps its
  // characters inside itself, and moving it would leave the view behind.
  explicit OwnedSource(std::string bytes) : bytes_(std::move(bytes)), view_(std::as_bytes(std::span(bytes_))) {}
  std::uint64_t size() const override { return view_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) override { return view_.read_at(offset, out); }

 private:
  std::string bytes_;
  zip::MemorySource view_;
};

// The source is created on the heap and handed to the reader, which keeps the viewed bytes alive
// and in place for as long as the reader needs them.
std::unique_ptr<zip::ZipReader> from_memory(std::string bytes) {
  return std::make_unique<zip::ZipReader>(std::make_unique<OwnedSource>(std::move(bytes)));
}

// Overwrites four bytes with v, lowest byte first as zip stores numbers. The string does not grow,
// so at + 4 must lie within it.
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& s, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The end record comes last in the archive, so the search runs from the back and passes over equal
// bytes in entry data.
std::size_t end_record(const std::string& s) { return s.rfind(std::string("PK\x05\x06", 4)); }
// Finds the first directory record. Searching from the front is enough while no entry data holds
// the same four bytes.
std::size_t central_record(const std::string& s) { return s.find(std::string("PK\x01\x02", 4)); }

// Covers JSON text, a large entry, an empty one and a non-ASCII name. The round trip relies on
// that last name being at index 3.
const std::vector<std::pair<std::string, std::string>> kSample = {
    {"meta.json", "{\"a\": 1}"},
    {"chunks/t0000_y0000_x0000.qrvac", pattern(300000, 1)},
    {"empty", ""},
    {"na\xC3\xAFve/\xC3\xA9t\xC3\xA9.txt", "x"},
};

}  // namespace

TEST(ZipWriterReader, RoundTripFromFileAndMemory) {
  ScratchDir dir;
  const std::string bytes = write_archive(dir / "a.zip", kSample);
  // With nothing put before it, an archive begins with the first entry's local header signature.
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // The same archive is read by path and from memory, so both sources have to give the same
  // entries.
  for (const bool memory : {false, true}) {
    auto z = memory ? from_memory(bytes) : std::make_unique<zip::ZipReader>(dir / "a.zip");
    ASSERT_EQ(z->entries().size(), kSample.size());
    for (std::size_t i = 0; i < kSample.size(); ++i) {
      const auto& e = z->entries()[i];
      EXPECT_EQ(e.name, kSample[i].first);
      EXPECT_EQ(e.method, zip::kMethodStored);
      EXPECT_EQ(e.uncompressed_size, kSample[i].second.size());
      EXPECT_EQ(bool(e.flags & zip::kFlagUtf8), i == 3) << e.name;  // only the non-ASCII name
      EXPECT_EQ(text_of(z->read(e.name)), kSample[i].second);
    }
    // Three bytes of the JSON text are enough; the rest of the entry is not returned.
    EXPECT_EQ(text_of(z->read_prefix("meta.json", 3)), "{\"a");
  }
}

TEST(ZipWriterReader, Zip64RecordsReadBack) {
  ScratchDir dir;
  // Forced zip64 fields on small entries, and an entry count past 16 bits.
  const std::string forced = write_archive(dir / "forced.zip", kSample, {.force_zip64 = true});
  // This is the signature of the zip64 end record. Without the check, a writer that ignored the
  // option would still pass the read back.
  EXPECT_NE(forced.find(std::string("PK\x06\x06", 4)), std::string::npos);
  auto z = from_memory(forced);
  ASSERT_EQ(z->entries().size(), kSample.size());
  for (const auto& [name, data] : kSample) EXPECT_EQ(text_of(z->read(name)), data);

  std::vector<std::pair<std::string, std::string>> many;
  // 70000 entries exceed the 65535 that the ordinary end record can count. Each entry holds its
  // own number, so a mixed-up lookup shows in the data.
  for (int i = 0; i < 70000; ++i) {
    std::string number = std::to_string(i);
    many.emplace_back(std::string(1, 'e').append(number), number);
  }
  const std::string big = write_archive(dir / "many.zip", many);
  // The zip64 locator has to be there because of the entry count alone, as nothing forces it here.
  EXPECT_NE(big.find(std::string("PK\x06\x07", 4)), std::string::npos);
  auto m = from_memory(big);
  ASSERT_EQ(m->entries().size(), 70000u);
  EXPECT_EQ(text_of(m->read("e69999")), "69999");
}

TEST(ZipReader, ReadsDeflatedEntriesAndPrependedData) {
  // Noise that hardly shrinks is followed by a run that shrinks to almost nothing, so the decoder
  // meets both kinds of data.
  const std::string text = pattern(5000, 2) + std::string(100000, 'z');
  // The prefix puts bytes before the first entry, as in a self-extracting archive, and the entries
  // still have to be found.
  const std::string bytes =
      build_zip({RawEntry::deflated("d.bin", text), RawEntry::stored("s.txt", "plain")}, "#!prefix bytes\n");
  auto z = from_memory(bytes);
  EXPECT_EQ(z->info("d.bin").method, zip::kMethodDeflated);
  EXPECT_EQ(text_of(z->read("d.bin")), text);
  EXPECT_EQ(text_of(z->read("s.txt")), "plain");
}

TEST(ZipEntryStream, ReadsAndSeeksStoredAndDeflated) {
  const std::string text = pattern(200000, 3);
  const std::string bytes = build_zip({RawEntry::stored("s", text), RawEntry::deflated("d", text)});
  auto z = from_memory(bytes);
  // Both entries hold the same text, so a stored stream and a deflated one must behave alike at
  // every step.
  for (const char* name : {"s", "d"}) {
    SCOPED_TRACE(name);
    zip::EntryStream s = z->open(name);
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(text_of(s.read(10)), text.substr(0, 10));
    s.seek(150000);  // forward
    EXPECT_EQ(text_of(s.read(7)), text.substr(150000, 7));
    // Deflate data cannot be entered at any point, so going back from 150007 to 4 means decoding
    // again from an earlier position; a stored entry can simply move.
    s.seek(4);  // backward
    EXPECT_EQ(s.tell(), 4u);
    EXPECT_EQ(text_of(s.read(5)), text.substr(4, 5));
    s.seek(text.size() + 1000);  // clamped to the end
    EXPECT_EQ(s.tell(), text.size());
    EXPECT_TRUE(s.read(4).empty());
    s.seek(0);
    // Asking for five bytes too many gives what there is and is not an error.
    EXPECT_EQ(text_of(s.read(text.size() + 5)), text);
  }
}

TEST(ZipReader, MissingEntryAndClosedArchiveMessages) {
  auto z = from_memory(build_zip({RawEntry::stored("a", "1")}));
  // The inner handler checks the message and throws again, so that EXPECT_THROW can check the
  // type.
  EXPECT_THROW(
      {
        try {
          z->read("it's");
        } catch (const KeyError& e) {
          // The name holds an apostrophe, so it is quoted with double quotes, as Python's repr
          // does.
          EXPECT_STREQ(e.what(), "There is no item named \"it's\" in the archive");
          throw;
        }
      },
      KeyError);
  // Closing twice must be harmless.
  z->close();
  z->close();
  EXPECT_TRUE(z->closed());
  EXPECT_TRUE(z->contains("a"));  // the directory stays
  try {
    z->read("a");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Attempt to use ZIP archive that was already closed");
  }
}

namespace {

// AtOpen means that building the reader throws; AtRead means that it opens and a read of some
// entry throws.
enum class Fails { AtOpen, AtRead };

// The archive comes from a function, so it is built inside the test that uses it. The message is
// matched as a part of the whole text, which leaves room for names and sizes.
struct Hostile {
  const char* label;
  std::function<std::string()> make;
  Fails when;
  const char* message_part;
};

// A valid archive with one stored and one deflated entry, the base for the cases that alter single
// bytes.
std::string good() { return build_zip({RawEntry::stored("a", "hello"), RawEntry::deflated("d", pattern(1000, 9))}); }

// Each row breaks one rule and leaves the rest of the archive as sound as it can, so that the
// expected check is the one to object.
const Hostile kHostile[] = {
    {"empty source", [] { return std::string(); }, Fails::AtOpen, "File is not a zip file"},
    {"no end record", [] { return pattern(5000, 4); }, Fails::AtOpen, "File is not a zip file"},
    {"directory size past the data",
     [] {
       std::string s = good();
       // Offset 12 in the end record holds the directory's size.
       put_u32(s, end_record(s) + 12, 0x7FFFFFFF);
       return s;
     },
     Fails::AtOpen, "Bad offset for central directory"},
    {"directory offset past the data",
     [] {
       std::string s = good();
       // Offset 16 in the end record holds where the directory begins.
       put_u32(s, end_record(s) + 16, 0xFFFFFF00);
       return s;
     },
     Fails::AtOpen, "Bad offset for central directory"},
    {"bad central magic",
     [] {
       std::string s = good();
       // Changes the last of the four signature bytes, so the directory is found but its first
       // record is not recognised.
       s[central_record(s) + 3] = 9;
       return s;
     },
     Fails::AtOpen, "Bad magic number for central directory"},
    {"name length past the directory",
     [] {
       std::string s = good();
       // Offset 28 of a directory record holds the name length; 65535 reaches past the end of the
       // directory.
       put_u16(s, central_record(s) + 28, 0xFFFF);
       return s;
     },
     Fails::AtOpen, "Truncated central directory"},
    {"zip64 placeholder without its extra field",
     [] {
       RawEntry e = RawEntry::stored("a", "x");
       // All ones in a size field says that the real size is in the zip64 extra field. That field
       // is present here but has length 0, so there is no size to read.
       e.usize = 0xFFFFFFFF;
       e.central_extra = std::string("\x01\x00\x00\x00", 4);
       return build_zip({e});
     },
     Fails::AtOpen, "Corrupt zip64 extra field"},
    {"zip64 locator without a record",
     [] {
       std::string s = good();
       const std::size_t at = end_record(s);
       Le loc;
       // The locator says that the zip64 end record is at offset 0, where the first local header
       // lies instead.
       loc.u32(0x07064b50).u32(0).u64(0).u32(1);
       s.insert(at, loc.str());
       // The inserted locator is 4 + 4 + 8 + 4 = 20 bytes and moves the end record by as many. Its
       // offset field, 16 bytes in, is then at + 36.
       put_u32(s, at + 20 + 16, static_cast<std::uint32_t>(central_record(s)));
       return s;
     },
     Fails::AtOpen, "Corrupt zip64 end of central directory record"},
    {"stored entry claiming a terabyte",
     [] {
       RawEntry e = RawEntry::stored("a", "x");
       e.csize = e.usize = 0xFFFFFFFF;
       Le extra;
       // Field id 1, 16 bytes long, then both sizes as 64-bit numbers of 1 TiB. The claim is well
       // formed, so it has to be refused against the archive's real extent before memory is set
       // aside.
       extra.u16(1).u16(16).u64(std::uint64_t{1} << 40).u64(std::uint64_t{1} << 40);
       e.central_extra = extra.str();
       return build_zip({e});
     },
     Fails::AtRead, "extends past the entry area"},
    {"deflated entry claiming 4 GiB",
     [] {
       RawEntry e = RawEntry::deflated("a", pattern(1000, 5));
       // Just below the zip64 mark, so it is taken as a plain size of nearly 4 GiB. Deflate yields
       // at most about 1032 bytes per input byte, and about a thousand bytes cannot reach that.
       e.usize = 0xFFFFFFF0;
       return build_zip({e});
     },
     Fails::AtRead, "is more than its compressed data can hold"},
    {"deflated entry claiming more than it holds",
     [] {
       RawEntry e = RawEntry::deflated("a", pattern(1000, 5));
       // 5000 is within deflate's ratio, so the claim is found out only when decoding ends after
       // 1000 bytes.
       e.usize = 5000;
       return build_zip({e});
     },
     Fails::AtRead, "holds fewer bytes than its recorded size"},
    {"local header offset past the directory",
     [] {
       RawEntry e = RawEntry::stored("a", "hello");
       // Moves only the recorded position of the local header, far past the end of this small
       // archive.
       e.offset_shift = 1000000;
       return build_zip({e});
     },
     Fails::AtRead, "Bad offset for file header"},
    {"bad local magic",
     [] {
       std::string s = good();
       // The archive begins with the local header of "a", so this alters the third byte of its
       // signature.
       s[2] = 'X';
       return s;
     },
     Fails::AtRead, "Bad magic number for file header"},
    {"wrong CRC",
     [] {
       RawEntry e = RawEntry::stored("a", "hello");
       // One flipped bit in the recorded checksum; the data is intact.
       e.crc ^= 1;
       return build_zip({e});
     },
     Fails::AtRead, "Bad CRC-32 for file 'a'"},
    {"local name differs",
     [] {
       RawEntry e = RawEntry::stored("a", "hello");
       e.local_name = "b";
       return build_zip({e});
     },
     Fails::AtRead, "File name in directory 'a' and header 'b' differ."},
    {"stored sizes differ",
     [] {
       RawEntry e = RawEntry::stored("a", "hello");
       // A stored entry is not compressed, so its two sizes must agree; here they are 5 and 3.
       e.usize = 3;
       return build_zip({e});
     },
     Fails::AtRead, "different compressed and uncompressed sizes"},
    {"corrupt deflate data",
     [] {
       RawEntry e = RawEntry::deflated("a", pattern(1000, 6));
       // The first byte, all ones, selects deflate's reserved block type, so decoding fails at
       // once.
       e.payload = std::string(e.payload.size(), '\xFF');
       return build_zip({e});
     },
     Fails::AtRead, "Error while decompressing 'a'"},
    {"deflate data cut short",
     [] {
       RawEntry e = RawEntry::deflated("a", pattern(1000, 7));
       e.payload.resize(e.payload.size() / 2);
       // The recorded size follows the shorter payload, so the archive's layout stays valid and
       // only the stream itself ends early.
       e.csize = e.payload.size();
       return build_zip({e});
     },
     Fails::AtRead, "ended before the end-of-stream marker"},
    {"data running over the next entry's header",
     [] {
       // "a" claims the bytes of the local record of "b" that follows it.
       const RawEntry b = RawEntry::stored("b", "inner");
       std::string b_record = build_zip({b});
       // Cuts off the directory and leaves the local record of "b": a 30-byte header, one byte of
       // name and five of data, 36 in all.
       b_record.resize(central_record(b_record));
       RawEntry a = RawEntry::stored("a", "");
       a.csize = a.usize = b_record.size();
       // Size and checksum match the claimed bytes, so neither check can object and only the
       // overlap check is left to find this.
       a.crc = crc_of(b_record);
       return build_zip({a, b});
     },
     Fails::AtRead, "Overlapped entries: 'a' (possible zip bomb)"},
    {"corrupt bzip2 data",
     [] {
       RawEntry e = RawEntry::bzip2("b", pattern(5000, 3));
       // Damages the middle of the stream and leaves its header readable. The decoder's message
       // may vary, so only the entry name is looked for.
       e.payload[e.payload.size() / 2] ^= 0x55;
       return build_zip({e});
     },
     Fails::AtRead, "'b'"},
    {"bzip2 data cut short",
     [] {
       RawEntry e = RawEntry::bzip2("b", pattern(5000, 3));
       e.payload.resize(e.payload.size() / 2);
       e.csize = e.payload.size();
       return build_zip({e});
     },
     Fails::AtRead, "'b'"},
    {"LZMA header with a wrong properties size",
     [] {
       RawEntry e = RawEntry::lzma("l", pattern(5000, 3));
       // The LZMA data begins with a two-byte version and a two-byte properties size, which should
       // be 5.
       e.payload[2] = 7;
       return build_zip({e});
     },
     Fails::AtRead, "unsupported LZMA properties size 7"},
    {"LZMA data cut short",
     [] {
       RawEntry e = RawEntry::lzma("l", pattern(5000, 3));
       e.payload.resize(e.payload.size() / 2);
       e.csize = e.payload.size();
       return build_zip({e});
     },
     Fails::AtRead, "ended before the end-of-stream marker"},
};

}  // namespace

TEST(ZipReader, HostileArchivesRaiseBadArchiveErrors) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.label);
    const std::string bytes = h.make();
    // Declared outside the try block so that the handler can tell from it how far the case got.
    std::unique_ptr<zip::ZipReader> z;
    try {
      z = from_memory(bytes);
      // Reached only if opening worked, which is a failure for the cases that must be refused at
      // opening.
      ASSERT_EQ(h.when, Fails::AtRead) << "opened";
      // Reads all entries because the table does not say which one is damaged.
      for (const auto& e : z->entries()) (void)z->read(e.name);
      FAIL() << "no error";
    } catch (const BadArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(h.message_part), std::string::npos) << e.what();
      // z is still null if the constructor threw, so the phase of the failure is checked too and
      // not just its text.
      EXPECT_EQ(h.when, z ? Fails::AtRead : Fails::AtOpen);
    }
  }
}

// A name may appear once: two directory records of one name (whether or not
// they share a local header) would let readers disagree about the entry.
// Every reader refuses the archive when it opens it.
TEST(ZipReader, RepeatedNamesAreRefused) {
  RawEntry first = RawEntry::stored("x", "payload");
  RawEntry shared = first;
  // The second "x" follows a local record of 30 + 1 + 7 = 38 bytes, so moving its offset back by
  // 38 makes both directory records share one local header.
  shared.offset_shift = -static_cast<std::int64_t>(30 + 1 + first.payload.size());
  const std::string archives[] = {
      build_zip({first, shared, RawEntry::stored("y", "z")}),
      build_zip({first, RawEntry::stored("y", "z"), RawEntry::stored("x", "another")}),
  };
  for (const std::string& bytes : archives) {
    try {
      (void)from_memory(bytes);
      // Records the failure and goes on, so the second archive is tried as well.
      ADD_FAILURE() << "opened";
    } catch (const BadArchiveError& e) {
      EXPECT_STREQ(e.what(), "Duplicate entry name 'x' in the archive");
    }
  }
  // Names that differ only in their encoding flag decode to one name.
  RawEntry legacy = RawEntry::stored("\x81" "ber", "a");
  // The literal is split because "b" and "e" are hex digits and would otherwise be read as part of
  // the escape.
  RawEntry utf8 = RawEntry::stored("\xC3\xBC" "ber", "b");
  // Bit 11 marks the name as UTF-8. Without it the name is read as code page 437, where 0x81 is
  // the same letter, so both names come out equal.
  utf8.flags = 0x0800;
  EXPECT_THROW((void)from_memory(build_zip({legacy, utf8})), BadArchiveError);
}

TEST(ZipReader, UnsupportedEntriesAreTypedErrors) {
  RawEntry method = RawEntry::stored("m", "x");
  method.method = 98;  // PPMd
  RawEntry locked = RawEntry::stored("e", "x");
  // Bit 0 marks an encrypted entry.
  locked.flags = 1;
  // The archive opens although neither entry can be read, so one unsupported entry does not shut
  // off the others.
  auto z = from_memory(build_zip({method, locked}));
  EXPECT_THROW(z->read("m"), NotImplementedError);
  EXPECT_THROW(z->read("e"), RuntimeError);
}

// Every compression method reads whole and through a stream that seeks both
// ways and reads in small, odd pieces (so decoders are drained mid-stream).
TEST(ZipReader, ReadsEveryCompressionMethod) {
  // 70000 bytes of noise, 200000 equal bytes and 3000 of noise again: 273000 in all.
  const std::string text = pattern(70000, 5) + std::string(200000, 'z') + pattern(3000, 6);
  const std::vector<RawEntry> entries = {RawEntry::stored("s", text), RawEntry::deflated("d", text),
                                         RawEntry::bzip2("b", text), RawEntry::lzma("l", text),
                                         RawEntry::bzip2("b0", ""), RawEntry::lzma("l0", "")};
  auto z = from_memory(build_zip(entries));
  for (const RawEntry& e : entries) {
    SCOPED_TRACE(e.name);
    // The entries whose names end in 0 are the empty ones; they are read whole but not streamed.
    const std::string want = e.name.ends_with('0') ? "" : text;
    EXPECT_EQ(text_of(z->read(e.name)), want);
    if (want.empty()) continue;
    zip::EntryStream s = z->open(e.name);
    // The 20 bytes from 269990 cross the change from the run to the noise at 270000, so an error
    // of one position shows.
    s.seek(269990);
    EXPECT_EQ(text_of(s.read(20)), want.substr(269990, 20));
    s.seek(7);
    std::string got = want.substr(0, 7);
    // The piece sizes go 1, 4, 13, 40, 121 and so on. The remainder plus 1 stays between 1 and
    // 4099, so a piece is never empty.
    for (std::size_t piece = 1; got.size() < want.size(); piece = piece * 3 % 4099 + 1) got += text_of(s.read(piece));
    EXPECT_EQ(got, want);
  }
}

TEST(ZipReader, ConcurrentReadsFromThreads) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<RawEntry> raw;
  // Sizes and seeds differ for each entry, so data taken from another thread's entry cannot pass.
  // Odd entries are deflated and even ones stored.
  for (unsigned i = 0; i < 16; ++i) {
    entries.emplace_back(std::string("e").append(std::to_string(i)), pattern(20000 + i * 1000, i));
    raw.push_back(i % 2 ? RawEntry::deflated(entries.back().first, entries.back().second)
                        : RawEntry::stored(entries.back().first, entries.back().second));
  }
  const std::string bytes = build_zip(raw);
  auto z = from_memory(bytes);
  // Eight threads add to this counter, so it has to be atomic.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        // Each thread begins seven entries after the one before it, and 40 rounds take it through
        // all 16 entries more than twice. Neighbouring threads therefore mix stored and deflated
        // reads on one reader.
        const auto& [name, data] = entries[(t * 7 + k) % entries.size()];
        if (text_of(z->read(name)) != data) ++wrong;
        zip::EntryStream s = z->open(name);
        s.seek(data.size() / 2);
        if (text_of(s.read(16)) != data.substr(data.size() / 2, 16)) ++wrong;
      }
    });
  }
  // The threads use local variables by reference, so they have to end before the counter is read
  // and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ZipNames, QuotingAndLegacyNames) {
  // Single quotes are preferred, double ones serve when the text holds only apostrophes, and with
  // both kinds the apostrophe is escaped. Control characters are escaped, while printable
  // non-ASCII text stays as it is. The NUL case needs its length, as a C string would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "'a.txt'"},
      {"it's", "\"it's\""},
      {"both'\"", "'both\\'\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\n", "'tab\\tnl\\n'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(text::python_repr(raw), want);
  EXPECT_EQ(zip::cp437_to_utf8("\x81" "ber.txt"), "\xC3\xBC" "ber.txt");
  RawEntry legacy = RawEntry::stored("\x81" "ber", "x");
  auto z = from_memory(build_zip({legacy}));
  EXPECT_EQ(z->entries()[0].name, "\xC3\xBC" "ber");
  // The lookup uses the decoded name and not the bytes stored in the archive.
  EXPECT_EQ(text_of(z->read("\xC3\xBC" "ber")), "x");
  EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\x98\x80"));
  // In turn: an overlong form of NUL, a surrogate, a value above U+10FFFF and a sequence cut
  // short.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) EXPECT_FALSE(text::is_valid_utf8(bad));
}

// A hostile LZMA entry asks for a 1.5 GiB dictionary: opening and decoding
// it must not reserve anything near that.
TEST(ZipReader, LzmaEntryAskingForAHugeDictionaryDecodesInBoundedMemory) {
  const std::string text = pattern(5000, 3);
  RawEntry e = RawEntry::lzma("l", text);
  const std::uint32_t dict = 3u << 29;  // 1.5 GiB
  // After the four bytes of version and properties size comes one properties byte, then the
  // dictionary size, lowest byte first, at 5 to 8.
  for (int i = 0; i < 4; ++i) e.payload[5 + i] = static_cast<char>((dict >> (8 * i)) & 0xFF);
  e.usize = e.csize * 1000;  // a lie, but one within the ratio the reader allows
  auto z = from_memory(build_zip({e}));
  // hblkhd counts the bytes that malloc has mapped directly from the system, which is how glibc
  // serves very large requests.
  const std::size_t mapped_before = mallinfo2().hblkhd;
  zip::EntryStream s = z->open("l");
  EXPECT_EQ(text_of(s.read(100)), text.substr(0, 100));
  // The limit of 128 MiB leaves room for ordinary buffers and is far below the dictionary asked
  // for.
  EXPECT_LT(mallinfo2().hblkhd - mapped_before, std::size_t{128} << 20);
  // A full read must still fail, because the data ends after 5000 bytes and the recorded size is
  // larger.
  EXPECT_THROW((void)z->read("l"), BadArchiveError);
}

// bzip2 and LZMA expand far beyond deflate's 1032:1, so a few kilobytes can
// hold gigabytes: entries recorded beyond that ratio, or beyond the memory
// budget, are refused before any byte is decoded, whether the size is true
// or not. Ordinary entries of every method still read.
TEST(ZipReader, BzipAndLzmaEntriesBeyondDeflatesRatioOrTheBudgetAreRefused) {
  const std::string zeros(8 << 20, '\0');
  const std::string text = pattern(60000, 7);
  struct Case {
    const char* label;
    RawEntry entry;
    const char* budget;   // QUORLIB_MEMORY_BUDGET, or null
    const char* message;  // null: reads back
  };
  RawEntry lying = RawEntry::bzip2("b", text);
  // Goes beyond 1032 times the compressed size even with one byte of slack, so the claim is over
  // the limit however large the stream turns out.
  lying.usize = (lying.csize + 1) * 1032 + 1;
  // 50000 / 1024 = 48.83, hence 48.8 KiB in the messages. A budget equal to the entry's 60000
  // bytes is enough. Deflate has its own ratio and is not held to the budget: 8 MiB of zeros read
  // back under a budget of 1000.
  const Case cases[] = {
      {"bzip2 of zeros", RawEntry::bzip2("b", zeros), nullptr, "is more than 1032 times its compressed size"},
      {"LZMA of zeros", RawEntry::lzma("l", zeros), nullptr, "is more than 1032 times its compressed size"},
      {"bzip2 recording a lie", lying, nullptr, "is more than 1032 times its compressed size"},
      {"bzip2 beyond the budget", RawEntry::bzip2("b", text), "50000",
       "(60000 bytes) is more than the memory budget of 48.8 KiB (QUORLIB_MEMORY_BUDGET)"},
      {"LZMA beyond the budget", RawEntry::lzma("l", text), "50000", "is more than the memory budget of 48.8 KiB"},
      {"deflate of zeros", RawEntry::deflated("d", zeros), "1000", nullptr},
      {"bzip2 within both", RawEntry::bzip2("b", text), "60000", nullptr},
      {"LZMA within both", RawEntry::lzma("l", text), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the reader is built and removed at the end of each round, so that no budget
    // carries over to the next case or test.
    if (c.budget) ::setenv("QUORLIB_MEMORY_BUDGET", c.budget, 1);
    auto z = from_memory(build_zip({c.entry}));
    const std::string& name = c.entry.name;
    if (!c.message) {
      EXPECT_EQ(z->read(name).size(), c.entry.usize);
    } else {
      // Reading whole, opening a stream and reading the raw bytes must all refuse the entry; a
      // check in just one of them would leave the other ways open.
      const std::function<void()> attempts[] = {
          [&] { (void)z->read(name); },
          [&] { (void)z->open(name); },
          [&] {
            // One byte is enough, as the refusal depends on the recorded size and not on how much
            // is asked for.
            std::byte b[1];
            (void)z->read_stored(z->entries()[0], 0, b);
          },
      };
      for (const auto& attempt : attempts) {
        try {
          attempt();
          ADD_FAILURE() << "not refused";
        } catch (const BadArchiveError& e) {
          // The first part shows that the message names the entry, the second which of the two
          // limits was passed.
          EXPECT_NE(std::string(e.what()).find("Recorded size of '" + name + "' ("), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
      }
    }
    ::unsetenv("QUORLIB_MEMORY_BUDGET");
  }
}

// A second reader built on duplicate_fd() reads the file the first one
// opened, even once another file has taken its path; sources that are no
// file have no descriptor to give.
TEST(ZipReader, DuplicateDescriptorReadsTheOpenedFileNotThePath) {
  ScratchDir dir;
  const std::string path = dir / "a.zip";
  write_archive(path, {{"x", "first file"}});
  zip::ZipReader first(path);
  write_archive(dir / "b.zip", {{"x", "second file, another size"}});
  // The rename replaces the path at once, but the first file lives on for as long as a descriptor
  // to it is open.
  ASSERT_EQ(::rename((dir / "b.zip").c_str(), path.c_str()), 0);
  // The path is passed along with the descriptor but does not decide what is read. The sizes of
  // the two files differ, so a mix-up would also upset the search for the directory.
  zip::ZipReader second(std::make_unique<zip::FileSource>(first.duplicate_fd(), path));
  EXPECT_EQ(text_of(second.read("x")), "first file");
  first.close();
  // The duplicate is a descriptor of its own, so closing the first reader does not end it.
  EXPECT_EQ(text_of(second.read("x")), "first file");
  EXPECT_THROW((void)first.duplicate_fd(), ValueError);
  EXPECT_THROW((void)from_memory(write_archive(dir / "c.zip", {{"x", "y"}}))->duplicate_fd(), ValueError);
  // A folder can be opened for reading, so the source itself has to refuse a descriptor that is no
  // regular file.
  EXPECT_THROW(zip::FileSource(io::open_file(dir.path(), O_RDONLY | O_DIRECTORY), dir.path()), OsError);
}
