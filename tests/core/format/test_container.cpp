/*
 * Tests the container format on files in scratch folders and on zip images in memory: entry names,
 * recognition, chunk flags, writing, extraction and packing. A Delivery owns the data for a write;
 * its parts go to write_container, whose output is then extracted and, in the round trip, packed
 * again from the folder. Refusal tests check the message and then the disk, because a failed
 * operation must leave the old target intact and no temporary behind. Hand-built zips supply
 * entries such as "../evil.txt", which write_container refuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "archive_fixtures.hpp"
#include "common/errors.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "format/qrva_container.hpp"
#include "io/atomic_file.hpp"
#include "io/file_io.hpp"
#include "json/json.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

using namespace quorlib;
using namespace archive_fixtures;
namespace fs = std::filesystem;

namespace {

// Low byte first, whatever the byte order of the host: 5 becomes 05 00 00 00.
std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A chunk blob: metadata, weights, and (when given) the mask section.
std::string blob(std::string_view meta, std::string_view weights, std::optional<std::string_view> mask) {
  // Sections have no marker besides a four-byte length in front, so offsets follow from the sizes:
  // with 2 bytes of metadata, the weights length sits at offset 6. An absent mask ends the blob
  // after the weights, while an empty mask still adds a length of 0; the flag tests use both.
  std::string b = u32le(static_cast<std::uint32_t>(meta.size())) + std::string(meta);
  b += u32le(static_cast<std::uint32_t>(weights.size())) + std::string(weights);
  if (mask) b += u32le(static_cast<std::uint32_t>(mask->size())) + std::string(*mask);
  return b;
}

// Keeps the order of the given names and numbers the last id component from 0. Tests rely on that
// order when they compare it with the order of entries in the archive.
std::string manifest_text(const std::vector<std::string>& files) {
  json::Array chunks;
  for (std::size_t i = 0; i < files.size(); ++i)
    chunks.push_back(json::Object{{"id", json::Array{0, 0, static_cast<int>(i)}}, {"bounds", json::Object{}},
                                  {"file", files[i]}});
  return json::dumps(json::Object{{"chunks", chunks}}, json::DumpOptions::indented(2, true));
}

// Everything a write needs, owned in one place.
struct Delivery {
  std::string meta = "{\n  \"shape\": [1, 2, 3, 4]\n}";
  std::string manifest;
  // Kept apart from the manifest text: parts() hands over both without deriving one from the
  // other, so a test that changes this list leaves the JSON as it was.
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> chunks, sidecars;

  // The byte spans point into this object's strings, so the Delivery must outlive the use of the
  // result and must not be changed meanwhile. A temporary Delivery works when the write happens in
  // the same full expression, as in write_container(path, sample_delivery().parts()).
  format::ContainerParts parts() const {
    format::ContainerParts p;
    p.meta_json = std::as_bytes(std::span(meta));
    p.manifest_json = std::as_bytes(std::span(manifest));
    p.manifest_files = files;
    for (const auto& [n, d] : chunks) p.chunks.push_back({n, std::as_bytes(std::span(d))});
    for (const auto& [n, d] : sidecars) p.sidecars.push_back({n, std::as_bytes(std::span(d))});
    return p;
  }
};

// The id of a process that has ended (and was reaped).
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing output buffers copied
  // from the test process.
  if (pid == 0) ::_exit(0);
  // Until it is waited for, an ended child remains a zombie and its id still counts as an existing
  // process, so a check for a dead owner would find it alive.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A temporary's name as a writer of `name` with process id `pid` makes it.
std::string temp_name(const std::string& name, long pid, const char* random) {
  // For "out.qrva" and process 123 this gives ".out.qrva.123.00000000000000aa.part". The callers
  // pass sixteen lower-case hex digits, a form that temporary_owner accepts.
  std::string out = ".";
  out += name;
  out += '.';
  out += std::to_string(pid);
  out += '.';
  out += random;
  out += ".part";
  return out;
}

// Names in `folder` that are temporaries of target `name`.
std::vector<std::string> temporaries_of(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    // temporary_owner gives 0 for a name that is not a temporary of this target, so a positive
    // owner id is the match.
    if (io::temporary_owner(name, n) > 0) out.push_back(n);
  }
  return out;
}

Delivery sample_delivery() {
  Delivery d;
  // Listed as 2, 0, 1 while the chunks below are added as 0, 1, 2. The difference lets a test tell
  // manifest order from delivery order.
  d.files = {"chunks/t0000_y0000_x0002.qrvac", "chunks/t0000_y0000_x0000.qrvac", "chunks/t0000_y0000_x0001.qrvac"};
  d.manifest = manifest_text(d.files);
  // Weights are 100, 101 and 102 bytes long and the mask byte goes 0, 1, 0, so no two chunks with
  // neighbouring numbers have the same content and a mix-up shows when they are read back.
  for (int i = 0; i < 3; ++i)
    d.chunks.emplace_back("chunks/t0000_y0000_x000" + std::to_string(i) + ".qrvac",
                          blob("{\"has_residuals\": false}", std::string(100 + i, 'w'), std::string(1, char(i % 2))));
  d.sidecars = {{"metrics.json", "{\"bands\": []}"}, {"overview.tif", "II*\0tiff"}};
  return d;
}

std::vector<std::string> names_in(const std::string& path) { return zip::ZipReader(path).names(); }

// Goes around write_container and its checks, so tests can make archives that lack a required
// entry or hold stray ones. Entries keep the order given.
void make_plain_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zip::ZipWriter w(io::open_file(path, O_WRONLY | O_CREAT | O_TRUNC), path);
  for (const auto& [n, d] : entries) w.add(n, bytes_of(d));
  w.finish();
}

// E is named by the caller and F is deduced. The text is copied out before the exception object is
// destroyed. If nothing is thrown, the failure is recorded and an empty string returned, so the
// test continues; an exception of another type is not caught here.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception";
  return {};
}

}  // namespace

// ----------------------------------------------------------------- names

TEST(ContainerNames, EntryNameSafety) {
  // "..hidden" and "x..y" contain two dots but have no component equal to "..", so the check must
  // compare whole components and not search for the substring.
  for (const char* ok : {"meta.json", "chunks/t0000_y0000_x0000.qrvac", "a/b/c.txt", "..hidden", "x..y", "\xC3\xA9.bin"})
    EXPECT_NO_THROW(format::check_entry_name(ok)) << ok;
  // The name with a NUL is built with an explicit length of 3; from a plain C string it would end
  // at "a" and be a valid name.
  const std::pair<std::string, const char*> bad[] = {
      {"", "empty"},           {"/etc/passwd", "absolute"},       {"../x", "'..'"},
      {"a/../../b", "'..'"},   {"a//b", "empty path component"}, {"chunks/", "empty path component"},
      {"./a", "'.'"},          {"a\\b", "backslash"},            {std::string("a\0b", 3), "NUL"},
  };
  for (const auto& c : bad) {
    const std::string msg = message_of<ValueError>([&] { format::check_entry_name(c.first); });
    // rfind with start 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(msg.rfind("invalid entry name ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.second), std::string::npos) << msg;
  }
}

TEST(ContainerNames, ChunkListAndUnrecognizedEntries) {
  ScratchDir dir;
  make_plain_zip(dir / "a.zip", {{"meta.json", "{}"},
                                 {"manifest.json", "{}"},
                                 {"chunks/b.qrvac", "b"},
                                 {"extra.txt", "e"},
                                 {"chunks/a.qrvac", "a"},
                                 {"chunks/", ""},
                                 {"chunks/readme.txt", "r"},
                                 {"overview.tif", "o"},
                                 {"deep/nested.bin", "n"},
                                 {"metrics.json", "m"},
                                 {"chunksX.qrvac", "x"}});
  zip::ZipReader z(dir / "a.zip");
  // Stored as b, then a, and returned sorted. A chunk needs both the "chunks/" folder and the
  // ".qrvac" suffix, which leaves out "chunks/", "chunks/readme.txt" and "chunksX.qrvac".
  EXPECT_EQ(format::list_chunk_files(z), (std::vector<std::string>{"chunks/a.qrvac", "chunks/b.qrvac"}));
  // This list keeps archive order; sorted, "chunksX.qrvac" would come first. Names under "chunks/"
  // are not reported even when they are no chunks, and neither are metrics.json and overview.tif.
  EXPECT_EQ(format::unrecognized_entries(z),
            (std::vector<std::string>{"extra.txt", "deep/nested.bin", "chunksX.qrvac"}));
  EXPECT_TRUE(format::has_required_entries(z));
}

TEST(ContainerRecognition, IsContainerFile) {
  ScratchDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "three", "PK\x03");
  write_file(dir / "other", "this is not an archive at all");
  // The right first four bytes are not enough: without a readable archive behind them the answer
  // is still false.
  write_file(dir / "magic-only", std::string("PK\x03\x04", 4) + "garbage garbage garbage garbage");
  make_plain_zip(dir / "no-manifest.zip", {{"meta.json", "{}"}});
  make_plain_zip(dir / "good.qrva", {{"meta.json", "{}"}, {"manifest.json", "{}"}});
  fs::create_directory(dir / "folder");
  // A folder or a missing path gives false rather than an exception, so callers can ask about a
  // path before knowing what it is.
  const std::pair<const char*, bool> cases[] = {
      {"folder", false}, {"missing", false},         {"empty", false}, {"three", false},
      {"other", false},  {"magic-only", false},      {"no-manifest.zip", false},
      {"good.qrva", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(format::is_container_file(dir / name), want) << name;
}

// ------------------------------------------------------------ chunk flags

TEST(ContainerRead, SourceLabelAndRequiredEntries) {
  struct LabelCase {
    std::optional<std::string> label;
    bool filelike;
    const char* want;
  };
  // An empty label counts as no label. The fallback is then the path, or "<buffer>" for a
  // file-like source, which is given an empty path here.
  for (const LabelCase& c : {LabelCase{std::string("mine"), false, "mine"}, LabelCase{std::string("mine"), true, "mine"},
                             LabelCase{std::string(), false, "out/a.qrva"}, LabelCase{std::nullopt, true, "<buffer>"},
                             LabelCase{std::string(), true, "<buffer>"}, LabelCase{std::nullopt, false, "out/a.qrva"}})
    EXPECT_EQ(format::source_label(c.label, c.filelike, c.filelike ? "" : "out/a.qrva"), c.want);

  struct EntriesCase {
    std::vector<const char*> entries;
    const char* refusal;  // empty when accepted
  };
  // With both entries absent the message names meta.json, so that one is checked first.
  for (const EntriesCase& c : {EntriesCase{{"meta.json", "manifest.json"}, ""},
                               EntriesCase{{"manifest.json"}, "src: missing meta.json"},
                               EntriesCase{{"meta.json"}, "src: missing manifest.json"},
                               EntriesCase{{}, "src: missing meta.json"}}) {
    std::vector<RawEntry> raw;
    for (const char* name : c.entries) raw.push_back(RawEntry::stored(name, "{}"));
    const std::string bytes = build_zip(raw);
    // The source is given a view of the string, so the string is declared before the reader and
    // destroyed after it.
    const zip::ZipReader z(std::make_unique<zip::MemorySource>(std::as_bytes(std::span(bytes))));
    // Both outcomes compare against the same field: returning normally requires an empty refusal,
    // and a thrown message must equal it. An unexpected refusal therefore fails with its own text
    // on display.
    try {
      format::require_entries(z, "src");
      EXPECT_STREQ(c.refusal, "");
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  const std::string bytes = build_zip({RawEntry::stored("chunks/t0000.qrvac", "x")});
  const zip::ZipReader z(std::make_unique<zip::MemorySource>(std::as_bytes(std::span(bytes))));
  EXPECT_NO_THROW(format::require_chunk_entry(z, "chunks/t0000.qrvac", "src"));
  try {
    // The apostrophe in the name makes the message switch to double quotes around it.
    format::require_chunk_entry(z, "chunks/it's", "out/a.qrva");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "chunk \"chunks/it's\" not present in out/a.qrva");
  }
}

TEST(ContainerPeek, FlagsFollowTheBlobHead) {
  const std::string meta_res = "{\"has_residuals\": true}";
  const std::string meta_none = "{\"other\": 1}";
  struct Case {
    const char* label;
    std::string blob;
    format::ChunkFlags want;
  };
  // The first mask byte decides the kind: 0 is static, 1 is not. A mask length of 0, or one cut
  // off after two of its four bytes, counts as no mask. A length of 5 with no bytes behind it
  // still sets has_mask but leaves mask_is_static false. A missing or null has_residuals reads as
  // false.
  const Case cases[] = {
      {"static mask", blob(meta_res, "weights", std::string("\0mm", 3)), {true, true, true}},
      {"dynamic mask", blob("{\"has_residuals\": false}", "w", std::string("\1mm", 3)), {false, true, false}},
      {"mask length 0", blob(meta_res, "w", std::string()), {true, false, false}},
      {"ends after the weights", blob(meta_res, "w", std::nullopt), {true, false, false}},
      {"no has_residuals member", blob(meta_none, "w", std::string("\0", 1)), {false, true, true}},
      {"residual flag null", blob("{\"has_residuals\": null}", "", std::string("\1", 1)), {false, true, false}},
      {"mask length but no byte", blob(meta_res, "w", std::nullopt) + u32le(5), {true, true, false}},
      {"mask length cut short", blob(meta_res, "w", std::nullopt) + std::string("\x05\x00", 2), {true, false, false}},
  };
  std::vector<RawEntry> raw;
  // The case label doubles as the entry name, so labels must be unique within the table.
  for (const Case& c : cases) raw.push_back(RawEntry::stored(c.label, c.blob));
  // The mask byte lies behind 50,000 bytes of weights in a compressed entry, so reading the flags
  // has to get past the weights in the decompressed data and not at an offset in the stored bytes.
  raw.push_back(RawEntry::deflated("deflated", blob(meta_res, std::string(50000, 'w'), std::string("\0m", 2))));
  const std::string bytes = build_zip(raw);
  zip::ZipReader z(std::make_unique<zip::MemorySource>(std::as_bytes(std::span(bytes))));
  for (const Case& c : cases) {
    const format::ChunkFlags f = format::peek_chunk_flags(z, c.label);
    EXPECT_EQ(f.has_residuals, c.want.has_residuals) << c.label;
    EXPECT_EQ(f.has_mask, c.want.has_mask) << c.label;
    EXPECT_EQ(f.mask_is_static, c.want.mask_is_static) << c.label;
  }
  const format::ChunkFlags d = format::peek_chunk_flags(z, "deflated");
  EXPECT_TRUE(d.has_residuals && d.has_mask && d.mask_is_static);
}

TEST(ContainerPeek, MalformedHeadsAreErrors) {
  // Offsets in the messages count from the start of the blob. In the third case the metadata takes
  // bytes 0 to 5, so the weights length is wanted at offset 6, where a single byte is left. The
  // second case claims 4294967295 bytes, which must be compared with what is there without the sum
  // wrapping round.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x05\x00", 2), "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 2 bytes"},
      {u32le(0xFFFFFFFF) + "{}", "chunk blob truncated reading chunk_meta_json: need 4294967295 bytes at offset 4"},
      {u32le(2) + "{}" + "\x01", "chunk blob truncated reading weights_len: need 4 bytes at offset 6"},
      {u32le(2) + "\xFF\xFE" + u32le(0), "'utf-8' codec can't decode chunk metadata"},
      {u32le(3) + "{x}" + u32le(0), ""},  // the JSON reader's own error
  };
  std::vector<RawEntry> raw;
  for (std::size_t i = 0; i < std::size(cases); ++i) raw.push_back(RawEntry::stored(std::to_string(i), cases[i].first));
  const std::string bytes = build_zip(raw);
  zip::ZipReader z(std::make_unique<zip::MemorySource>(std::as_bytes(std::span(bytes))));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string msg = message_of<ValueError>([&] { format::peek_chunk_flags(z, std::to_string(i)); });
    // An empty expected text is found in any message, so the last case checks just that a
    // ValueError is thrown.
    EXPECT_NE(msg.find(cases[i].second), std::string::npos) << msg;
  }
  // An entry that does not exist is a KeyError, apart from the ValueErrors for damaged content.
  EXPECT_THROW(format::peek_chunk_flags(z, "absent"), KeyError);
}

// ---------------------------------------------------------------- writing

TEST(ContainerWrite, EntriesInManifestOrderAndResolvedTarget) {
  ScratchDir dir;
  const Delivery d = sample_delivery();
  // Nothing creates "new" beforehand, so the write must make missing folders itself. The returned
  // path has "deeper/.." folded away.
  const std::string out = format::write_container(dir / "new/deeper/../x.qrva", d.parts());
  EXPECT_EQ(out, dir / "new/x.qrva");
  // Required entries come first, then chunks in manifest order (2, 0, 1), then sidecars in the
  // order delivered.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"meta.json", "manifest.json", d.files[0], d.files[1], d.files[2],
                                                     "metrics.json", "overview.tif"}));
  EXPECT_FALSE(fs::exists(out + ".part"));
  zip::ZipReader z(out);
  for (const auto& [name, data] : d.chunks) EXPECT_EQ(text_of(z.read(name)), data);
  EXPECT_EQ(text_of(z.read("meta.json")), d.meta);
  EXPECT_TRUE(format::is_container_file(out));
}

TEST(ContainerWrite, EmptyManifestGivesTheTwoRequiredEntries) {
  ScratchDir dir;
  Delivery d;
  d.manifest = manifest_text({});
  const std::string out = format::write_container(dir / "plain", d.parts());
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"meta.json", "manifest.json"}));
}

TEST(ContainerWrite, DeliveryMismatchNamesBothSidesSorted) {
  ScratchDir dir;
  Delivery d = sample_delivery();
  // Renaming the first chunk makes one mismatch on both sides: its old name is missing and "y" is
  // extra. With "x" added after it, the expected order x, y shows that the extras are sorted.
  d.chunks[0].first = "chunks/y.qrvac";
  d.chunks.emplace_back("chunks/x.qrvac", "x");
  const std::string msg = message_of<ValueError>([&] { format::write_container(dir / "sub/out.qrva", d.parts()); });
  EXPECT_EQ(msg,
            "chunks delivered to write_container do not match manifest. missing=['chunks/t0000_y0000_x0000.qrvac'] "
            "extra=['chunks/x.qrvac', 'chunks/y.qrvac']");
  EXPECT_FALSE(fs::exists(dir / "sub"));  // nothing on disk changed
  // The opposite extreme: one listed file and no chunks, where the empty side must be printed as
  // [] rather than left out.
  d.chunks.clear();
  d.files.clear();
  d.files.push_back("chunks/a.qrvac");
  EXPECT_NE(message_of<ValueError>([&] { format::write_container(dir / "out.qrva", d.parts()); })
                .find("missing=['chunks/a.qrvac'] extra=[]"),
            std::string::npos);
}

TEST(ContainerWrite, RefusedNamesLeaveTheOldTargetAlone) {
  ScratchDir dir;
  const std::string target = format::write_container(dir / "out.qrva", sample_delivery().parts());
  const std::string before = read_file(target);
  struct Case {
    const char* label;
    std::function<void(Delivery&)> bend;
    std::string message;
  };
  // The sample passes as it stands, so each refusal comes from the one change made by bend. A
  // chunk delivered twice leaves nothing missing or extra, so it needs the duplicate check. In the
  // UTF-8 case seven characters precede the bad byte, which puts it at position 7 counted from 0.
  const Case cases[] = {
      {"sidecar named like meta", [](Delivery& d) { d.sidecars.emplace_back("meta.json", "x"); },
       "sidecar name conflicts with required entry: meta.json"},
      {"sidecar named like the manifest", [](Delivery& d) { d.sidecars.emplace_back("manifest.json", "x"); },
       "sidecar name conflicts with required entry: manifest.json"},
      {"sidecar escaping", [](Delivery& d) { d.sidecars.emplace_back("../escape.txt", "x"); },
       "invalid entry name '../escape.txt': '..' components are not allowed"},
      {"sidecar repeating a chunk", [](Delivery& d) { d.sidecars.emplace_back(d.files[1], "x"); },
       "duplicate entry name 'chunks/t0000_y0000_x0000.qrvac'"},
      {"chunk delivered twice", [](Delivery& d) { d.chunks.push_back(d.chunks[0]); },
       "duplicate entry name 'chunks/t0000_y0000_x0000.qrvac'"},
      {"absolute chunk name",
       [](Delivery& d) {
         // Both lists change together; otherwise the mismatch between manifest and chunks could be
         // reported in place of the name.
         d.files = {"/tmp/abs.qrvac"};
         d.chunks = {{"/tmp/abs.qrvac", "x"}};
       },
       "invalid entry name '/tmp/abs.qrvac': absolute paths are not allowed"},
      {"JSON text not UTF-8", [](Delivery& d) { d.meta = "{\"a\": \"\xFF\"}"; },
       "'utf-8' codec can't decode meta.json: invalid byte at position 7"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so that changes do not pile up.
    Delivery d = sample_delivery();
    c.bend(d);
    EXPECT_EQ(message_of<ValueError>([&] { format::write_container(target, d.parts()); }), c.message) << c.label;
    EXPECT_EQ(read_file(target), before) << c.label;
    EXPECT_FALSE(fs::exists(target + ".part")) << c.label;
  }
}

TEST(ContainerWrite, OverwriteStaleTemporaryAndFolderTarget) {
  ScratchDir dir;
  const std::string target = dir / "out.qrva";
  format::write_container(target, sample_delivery().parts());
  const std::string before = read_file(target);

  // The empty Delivery has no manifest text at all, yet the error is about the existing file. The
  // message is the bare path.
  EXPECT_EQ(message_of<FileExistsError>([&] { format::write_container(target, Delivery{}.parts(), false); }), target);
  EXPECT_EQ(read_file(target), before);

  // A dead writer's temporary - here a link to a file elsewhere - is removed,
  // not followed; a live writer's (this process's) is left alone.
  write_file(dir / "elsewhere.txt", "keep me");
  // The two temporaries differ in what matters for cleaning up: one names a process that has
  // ended, the other the running test.
  const std::string dead = dir / temp_name("out.qrva", dead_pid(), "00000000000000aa");
  const std::string live = dir / temp_name("out.qrva", ::getpid(), "00000000000000bb");
  fs::create_symlink(dir / "elsewhere.txt", dead);
  write_file(live, "a writer still at work");
  Delivery d;
  d.manifest = manifest_text({});
  format::write_container(target, d.parts(), true);
  EXPECT_EQ(names_in(target).size(), 2u);
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "keep me");
  // symlink_status looks at the link itself; plain exists would follow it and could also say false
  // for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
  EXPECT_EQ(read_file(live), "a writer still at work");
  // The live temporary would match as well, so it has to go before the folder can be expected to
  // hold none.
  fs::remove(live);
  EXPECT_TRUE(temporaries_of(dir.path(), "out.qrva").empty());

  // A folder in the target's place is refused in words and stays; no temporary is made.
  fs::create_directories(dir / "folder.qrva/inside");
  // The inner handler checks the wording and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          format::write_container(dir / "folder.qrva", d.parts(), true);
        } catch (const quorlib::ValueError& e) {
          EXPECT_NE(std::string(e.what()).find("folder.qrva is a folder, not a file"), std::string::npos) << e.what();
          throw;
        }
      },
      quorlib::ValueError);
  EXPECT_TRUE(fs::is_directory(dir / "folder.qrva/inside"));
  EXPECT_TRUE(temporaries_of(dir.path(), "folder.qrva").empty());
}

TEST(AtomicFile, TemporaryNamesAreHiddenExclusiveAndParsed) {
  ScratchDir dir;
  // A 250-character name plus the dots, process id, random part and ".part" exceeds 255, the usual
  // limit for a file name. The temporary must therefore use a shortened form, and temporary_owner
  // must still recognise it from the full name.
  const std::string long_name(250, 'n');
  for (const std::string& name : {std::string("cube.qrva"), std::string("no_suffix"), long_name}) {
    SCOPED_TRACE(name.size());
    // Two writers on one target at once: their temporaries must differ, or one would overwrite the
    // other's data before the commit.
    io::AtomicFile a(dir / name), b(dir / name);
    const std::string ta = fs::path(a.temp_path()).filename().string();
    EXPECT_NE(a.temp_path(), b.temp_path());
    EXPECT_TRUE(ta.starts_with(io::temporary_prefix(name)));
    EXPECT_TRUE(ta.starts_with(".") && ta.ends_with(".part"));
    EXPECT_LE(ta.size(), 255u);
    EXPECT_EQ(io::temporary_owner(name, ta), ::getpid());
    a.write(bytes_of("first"));
    b.write(bytes_of("second"));
    // The first commit must not disturb the second writer, whose data is still in its own
    // temporary.
    a.commit();
    EXPECT_EQ(read_file(dir / name), "first");
    b.commit();  // the last complete rename wins
    EXPECT_EQ(read_file(dir / name), "second");
    EXPECT_TRUE(temporaries_of(dir.path(), name).empty());
  }
  // The owner is the process id, or 0 when the name is not a temporary of "x.qrva". 99999999999 is
  // refused because it is beyond a 32-bit process id.
  const struct {
    const char* entry;
    std::int64_t owner;
  } cases[] = {
      {".x.qrva.123.0123456789abcdef.part", 123},
      {".x.qrva.123.0123456789abcdef", 0},       // no ".part"
      {".x.qrva.123.0123456789ABCDEF.part", 0},  // upper-case digits are not ours
      {".x.qrva.0.0123456789abcdef.part", 0},    // no process 0
      {".x.qrva.-5.0123456789abcdef.part", 0},
      {".x.qrva.99999999999.0123456789abcdef.part", 0},
      {".x.qrva.b.123.0123456789abcdef.part", 0},  // another target, "x.qrva.b"
      {"x.qrva.123.0123456789abcdef.part", 0},     // not hidden
      {"x.qrva.part", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(io::temporary_owner("x.qrva", c.entry), c.owner) << c.entry;
}

TEST(AtomicFile, FailureKeepsTheOldTargetAndNoReplaceKeepsANewOne) {
  ScratchDir dir;
  const std::string target = dir / "t.bin";
  write_file(target, "old");
  {
    // Leaving the block destroys the writer without a commit, which must remove the temporary and
    // leave the target as it was.
    io::AtomicFile f(target);
    f.write(bytes_of("half of a new"));
  }  // never committed
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(temporaries_of(dir.path(), "t.bin").empty());

  io::AtomicFile f(target);
  f.write(bytes_of("new"));
  // The writer holds complete data, but the target exists, so the commit is refused with the path
  // as its message and the old content remains.
  EXPECT_EQ(message_of<FileExistsError>([&] { f.commit({.overwrite = false}); }), target);
  EXPECT_EQ(read_file(target), "old");
  fs::remove(target);
  io::AtomicFile g(target);
  g.write(bytes_of("fresh"));
  // With the target removed, the same no-overwrite commit goes through: the option refuses an
  // existing file, not a new one.
  g.commit({.overwrite = false, .sync = false});
  EXPECT_EQ(read_file(target), "fresh");
}

// ------------------------------------------------------------- extraction

TEST(ContainerExtract, ConfinesEntriesAndNeverFollowsLinks) {
  ScratchDir dir;
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/target.txt", "untouched");
  const std::string zip_path = dir / "hostile.zip";
  // Leading slashes and "." or ".." components are dropped, not resolved: "../evil.txt" lands at
  // evil.txt, and "a/./b/../c.txt" at a/b/c.txt rather than a/c.txt. "../" has nothing left and
  // adds no file.
  write_file(zip_path, build_zip({RawEntry::stored("../evil.txt", "1"), RawEntry::stored("/abs.txt", "2"),
                                  RawEntry::stored("a/./b/../c.txt", "3"), RawEntry::stored("folder/", ""),
                                  RawEntry::stored("link/inner.txt", "4"), RawEntry::stored("leaf.txt", "5"),
                                  RawEntry::stored("../", "")}));
  const std::string dest = dir / "dest";
  fs::create_directories(dest);
  // Links are planted in both positions an entry can meet one: as a folder on the way to
  // link/inner.txt and as the final name leaf.txt. Following either would write into the outside
  // folder.
  fs::create_directory_symlink(dir / "outside", dest + "/link");
  fs::create_symlink(dir / "outside/target.txt", dest + "/leaf.txt");

  EXPECT_EQ(format::extract_container(zip_path, dest), dest);
  EXPECT_EQ(read_file(dest + "/evil.txt"), "1");
  EXPECT_EQ(read_file(dest + "/abs.txt"), "2");
  EXPECT_EQ(read_file(dest + "/a/b/c.txt"), "3");
  EXPECT_TRUE(fs::is_directory(dest + "/folder"));
  // The link has become a real folder, so inner.txt is inside the destination and the folder it
  // pointed to gained nothing.
  EXPECT_FALSE(fs::is_symlink(dest + "/link"));
  EXPECT_EQ(read_file(dest + "/link/inner.txt"), "4");
  EXPECT_FALSE(fs::is_symlink(dest + "/leaf.txt"));
  EXPECT_EQ(read_file(dest + "/leaf.txt"), "5");
  // Nothing reached outside the destination.
  EXPECT_EQ(read_file(dir / "outside/target.txt"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "outside/inner.txt"));
  // This is where "../evil.txt" would go if its ".." were followed from the destination.
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
}

// Entries are renamed into place: a hard link in the destination is
// replaced, not written through.
TEST(ContainerExtract, ReplacesFilesInsteadOfWritingThroughThem) {
  ScratchDir dir;
  write_file(dir / "outside.txt", "untouched");
  // 3 << 20 is 3 MiB. A single repeated byte deflates to very little, so the output is far larger
  // than the stored entry.
  const std::string big = std::string(3 << 20, 'q');
  const std::string src = dir / "d/cube.qrva";
  write_file(src, build_zip({RawEntry::deflated("after.bin", big), RawEntry::stored("linked.txt", "from the archive")}));
  // Both names now share one file, so opening linked.txt for writing would change outside.txt too.
  // ASSERT is used because the later checks mean nothing without the link.
  ASSERT_EQ(::link((dir / "outside.txt").c_str(), (dir / "d/linked.txt").c_str()), 0);
  // Named after an entry, not after the archive: extraction clears leftovers of the files it puts
  // in place.
  const std::string stale = dir / ("d/" + temp_name("after.bin", dead_pid(), "0000000000000001"));
  write_file(stale, "left by a dead extraction");

  format::extract_container(src, dir / "d");
  EXPECT_EQ(read_file(dir / "d/after.bin"), big);
  EXPECT_EQ(read_file(dir / "d/linked.txt"), "from the archive");
  EXPECT_EQ(read_file(dir / "outside.txt"), "untouched");
  EXPECT_FALSE(fs::exists(stale));

  // An entry that fails (bad CRC) leaves the file already there.
  RawEntry broken = RawEntry::stored("after.bin", "new bytes");
  // Flipping one bit of the recorded checksum makes it disagree with intact data, so the failure
  // shows up from comparing the checksum with the entry's bytes.
  broken.crc ^= 1;
  write_file(dir / "broken.zip", build_zip({broken}));
  EXPECT_THROW(format::extract_container(dir / "broken.zip", dir / "d"), BadArchiveError);
  EXPECT_EQ(read_file(dir / "d/after.bin"), big);
  EXPECT_TRUE(temporaries_of(dir / "d", "after.bin").empty());
}

// An entry whose place is the archive being read would replace it (the
// user's container is gone once the extraction ends): it is refused before
// anything is written, whatever path leads there. Links to the archive in
// its place are replaced as any other file is.
TEST(ContainerExtract, RefusesAnEntryOverTheArchiveBeingRead) {
  ScratchDir dir;
  const std::string src = dir / "d/cube.qrva";
  // Once slashes and dot components are dropped, these four spellings lead to the same place,
  // d/cube.qrva, which is the archive.
  for (const char* name : {"cube.qrva", "./cube.qrva", "../cube.qrva", "/cube.qrva"}) {
    SCOPED_TRACE(name);
    // first.txt comes before the offending entry. If places were checked one by one during
    // extraction, it would already be on disk when the refusal came.
    const std::string archive = build_zip({RawEntry::stored("first.txt", "1"), RawEntry::stored(name, "inner")});
    write_file(src, archive);
    try {
      format::extract_container(src, dir / "d");
      ADD_FAILURE() << "extracted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to extract entry '" + std::string(name) +
                                           "' over the archive being read (" + src + ")");
    }
    EXPECT_EQ(read_file(src), archive);
    EXPECT_FALSE(fs::exists(dir / "d/first.txt"));
  }
  // Reached through a symbolic link to its folder, it is still the archive.
  fs::create_directory_symlink(dir / "d", dir / "alias");
  // The archive left by the last round of the loop, with its "/cube.qrva" entry, is still in place
  // and is refused again through the alias.
  EXPECT_THROW(format::extract_container(dir / "alias/cube.qrva", dir / "alias"), ValueError);
  // A symbolic link named like the entry is replaced, the archive it points at stays.
  const std::string archive = build_zip({RawEntry::stored("link.qrva", "inner")});
  write_file(src, archive);
  // Writing through this link would overwrite the archive while it is being read, so the link
  // itself has to be replaced.
  fs::create_symlink(src, dir / "d/link.qrva");
  format::extract_container(src, dir / "d");
  EXPECT_FALSE(fs::is_symlink(dir / "d/link.qrva"));
  EXPECT_EQ(read_file(dir / "d/link.qrva"), "inner");
  EXPECT_EQ(read_file(src), archive);
}

TEST(ContainerExtract, DefaultDestinationAndFailures) {
  ScratchDir dir;
  const std::string src = format::write_container(dir / "x.qrva", sample_delivery().parts());
  // Without a destination the archive's path loses its suffix: x.qrva is extracted to the folder x
  // beside it.
  const std::string dest = format::extract_container(src);
  EXPECT_EQ(dest, dir / "x");
  EXPECT_TRUE(fs::is_regular_file(dir / "x/chunks/t0000_y0000_x0001.qrvac"));
  write_file(dir / "x/metrics.json", "changed");
  write_file(dir / "x/mine.txt", "stays");
  format::extract_container(src);  // again: overwrites, keeps other files
  EXPECT_EQ(read_file(dir / "x/metrics.json"), "{\"bands\": []}");
  EXPECT_EQ(read_file(dir / "x/mine.txt"), "stays");

  try {
    format::extract_container(dir / "missing.qrva", dir / "m");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  // The destination is made before the archive is opened, so it exists even though the extraction
  // failed with ENOENT.
  EXPECT_TRUE(fs::is_directory(dir / "m"));
  write_file(dir / "junk.qrva", "not a zip");
  EXPECT_THROW(format::extract_container(dir / "junk.qrva"), BadArchiveError);
  // Without a suffix to drop, the default destination is the archive's own path. A folder cannot
  // be made where that file stands, hence EEXIST.
  fs::copy_file(src, dir / "nosuffix");
  try {
    format::extract_container(dir / "nosuffix");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
}

// --------------------------------------------------------------- packaging

TEST(ContainerPackage, RoundTripKeepsEntriesByteIdentical) {
  ScratchDir dir;
  const Delivery d = sample_delivery();
  const std::string src = format::write_container(dir / "cube.qrva", d.parts());
  const std::string folder = format::extract_container(src, dir / "cube.tiles");
  // Neither of these two may appear in the packed container: chunks come from the manifest, and
  // sidecars from the top level of the folder.
  write_file(folder + "/chunks/unlisted.qrvac", "not in the manifest");
  write_file(folder + "/sub/ignored.txt", "sub-folders are not packed");

  // No output path is given, so cube.tiles turns into cube.qrva, the container extracted above,
  // and overwriting must be allowed.
  const std::string out = format::package_folder(folder, std::nullopt, true);
  EXPECT_EQ(out, dir / "cube.qrva");  // suffix replaced; the old container is overwritten
  zip::ZipReader a(out);
  // The records as their codecs read and write them.
  EXPECT_EQ(text_of(a.read("meta.json")), document::write_meta(document::read_meta(bytes_of(d.meta))));
  EXPECT_EQ(text_of(a.read("manifest.json")), document::write_manifest(document::read_manifest(bytes_of(d.manifest))));
  std::vector<std::string> names = a.names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"meta.json", "manifest.json", d.files[0], d.files[1], d.files[2]}));
  // The first five entries have a fixed order. Sidecars are sorted before comparing, since the
  // order in which a folder lists its files is not specified.
  std::sort(names.begin() + 5, names.end());
  EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
            (std::vector<std::string>{"metrics.json", "overview.tif"}));
  for (const auto& [name, data] : d.chunks) EXPECT_EQ(text_of(a.read(name)), data);
  for (const auto& [name, data] : d.sidecars) EXPECT_EQ(text_of(a.read(name)), data);
}

TEST(ContainerPackage, RefusesMissingAndEscapingFiles) {
  ScratchDir dir;
  const std::string folder = dir / "f";
  fs::create_directories(folder);
  // The default argument lets message_of call this with no arguments. The output path follows from
  // the folder name: f gives f.qrva beside it.
  const auto package = [&](bool overwrite = true) { return format::package_folder(folder, std::nullopt, overwrite); };

  // The folder is repaired one step at a time, so each refusal shows the next check in line:
  // meta.json, then manifest.json, then their content, then the listed chunks, then the sidecars.
  EXPECT_EQ(message_of<FileNotFoundError>(package), folder + ": missing meta.json");
  write_file(folder + "/meta.json", "{}");
  EXPECT_EQ(message_of<FileNotFoundError>(package), folder + ": missing manifest.json");
  write_file(folder + "/manifest.json", manifest_text({"chunks/a.qrvac"}));

  write_file(dir / "f.qrva", "old");
  write_file(folder + "/meta.json", "not JSON");
  EXPECT_EQ(message_of<FileExistsError>([&] { package(false); }), dir / "f.qrva");  // before anything is read
  EXPECT_EQ(message_of<ValueError>(package), "Expecting value: line 1 column 1 (char 0)");
  write_file(folder + "/meta.json", "{}");

  EXPECT_EQ(message_of<FileNotFoundError>(package),
            "manifest references chunks/a.qrvac but it is not on disk under " + folder);
  write_file(dir / "secret.bin", "outside");
  fs::create_directories(folder + "/chunks");
  // The listed file now exists by name, but its content is outside the folder; the check has to
  // resolve the link before judging where the file is.
  fs::create_symlink(dir / "secret.bin", folder + "/chunks/a.qrvac");
  EXPECT_EQ(message_of<ValueError>(package),
            "manifest references chunks/a.qrvac but it resolves outside " + folder);
  fs::remove(folder + "/chunks/a.qrvac");
  write_file(folder + "/chunks/a.qrvac", "chunk");
  // Sidecars are picked up from the folder without being listed anywhere, so a link among them
  // needs the same check as a chunk.
  fs::create_symlink(dir / "secret.bin", folder + "/stolen.txt");
  EXPECT_EQ(message_of<ValueError>(package), "sidecar stolen.txt resolves outside " + folder);
  fs::remove(folder + "/stolen.txt");
  // secret.bin does exist one level up, so looking for the file would succeed; the name itself
  // must be refused.
  write_file(folder + "/manifest.json", manifest_text({"../secret.bin"}));
  EXPECT_NE(message_of<ValueError>(package).find("invalid entry name '../secret.bin'"), std::string::npos);
  // The refusals so far, including those with overwriting allowed, left the old output untouched.
  EXPECT_EQ(read_file(dir / "f.qrva"), "old");

  write_file(folder + "/manifest.json", manifest_text({"chunks/a.qrvac"}));
  // With the manifest put right the same folder packs, which shows that the refusals came from the
  // faults introduced above.
  EXPECT_EQ(names_in(package()), (std::vector<std::string>{"meta.json", "manifest.json", "chunks/a.qrvac"}));
}
