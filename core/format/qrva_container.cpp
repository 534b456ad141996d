/*
 * Recognises, inspects, writes, unpacks and repacks .qrva containers, which are ZIP archives. The
 * reading helpers work on an open zip::ZipReader: they test for entries, sort names into kinds, or
 * decode the head of a chunk blob from a stream. package_folder loads a folder, gathers the bytes
 * as ContainerParts and hands them to write_container, which validates everything, fills a
 * temporary and then renames it over the target. extract_container goes the other way in two
 * passes, one that looks for reasons to refuse and one that places files through directory
 * descriptors. Failures are reported as exceptions, and no state is kept between calls.
 */
#include "format/qrva_container.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "format/chunk_blob.hpp"
#include "format/constants.hpp"
#include "io/atomic_file.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"
#include "json/json.hpp"
#include "zip/names.hpp"
#include "zip/writer.hpp"

namespace quorlib::format {

namespace {

std::string chunk_prefix() { return std::string(kChunkDir) + "/"; }

// The view borrows the bytes, so the span's owner must outlive it.
std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits an entry name at "/" and keeps the components that name something
// inside a folder: "", "." and ".." are dropped.
std::vector<std::string> confined_components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that the empty part after a trailing slash is visited too; a name
  // without a further slash sets start to size + 1, which ends the loop. "/a/../b/" gives {"a",
  // "b"}: ".." is dropped, and does not cancel the "a" before it.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (!part.empty() && part != "." && part != "..") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

// An opened directory stream, closed on destruction.
class DirStream {
 public:
  explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {
    // A constructor that throws never leads to the destructor, so closedir is not called with a
    // null stream.
    if (!dir_) throw_os_error(path, errno);
  }
  ~DirStream() { ::closedir(dir_); }
  // A copy would close the same stream a second time.
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

void require_utf8(std::span<const std::byte> text, std::string_view what) {
  // An offset equal to the text's length means that no invalid byte was found.
  const std::size_t at = text::utf8_error_offset(as_text(text));
  if (at != text.size())
    throw ValueError("'utf-8' codec can't decode " + std::string(what) + ": invalid byte at position " +
                     std::to_string(at));
}

std::string sorted_list(const std::set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += "'" + n + "'";
  }
  return out + "]";
}

// Opens (creating when needed) the folder `name` inside `dir`. A symbolic link
// in its place is replaced by a real folder.
io::UniqueFd open_subdir(int dir, const std::string& name, const std::string& shown) {
  // Two rounds are enough: the first may remove a symbolic link, and the second then creates the
  // real folder. Anything still in the way on the second round is an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // EEXIST is let through because the openat below decides whether what already exists there is
    // a usable folder.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(shown, errno);
    // O_NOFOLLOW makes a symbolic link fail here instead of leading the extraction out of the
    // destination.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return io::UniqueFd(fd);
    // Kept now because the fstatat call below may overwrite errno, and the error to report is the
    // one from openat.
    const int err = errno;
    struct stat st {};
    if (attempt == 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) throw_os_error(shown, errno);
      continue;
    }
    throw_os_error(shown, err);
  }
  throw_os_error(shown, ELOOP);
}

// Reads a file that must lie inside `folder` (both sides resolved).
std::vector<std::byte> read_confined(const std::string& folder, const std::string& path, const std::string& what) {
  // The path is resolved before the comparison, so a link inside the folder that points elsewhere
  // is judged by where it leads. The caller must pass `folder` already resolved, or the comparison
  // would be between unlike forms.
  const std::string real = io::resolve_path(path);
  if (!io::is_within(real, folder) || real == folder) throw ValueError(what + " resolves outside " + folder);
  // The resolved path has no link as its last component, so O_NOFOLLOW refuses one put there since
  // the check.
  const io::UniqueFd fd = io::open_regular_file(real, O_NOFOLLOW);
  return io::read_all(fd.get(), real);
}

// True when the file that `parts` name under `folder` is, as things stand,
// the file `identity` (device, inode): the folders on the way are followed
// only where they are real folders, as extraction creates them (a symbolic
// link there is replaced, a missing folder created, so nothing below can be
// that file), and the last name is looked at without following a link.
bool lands_on(const std::string& folder, const std::vector<std::string>& parts,
              std::pair<std::uint64_t, std::uint64_t> identity) {
  // `parts` must not be empty, since its last element is read below. A destination that can't be
  // opened counts as no match.
  io::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The openat call runs on the old descriptor before the assignment replaces it. The first folder
  // that fails to open leaves `dir` empty, which stops the walk and gives false.
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i)
    dir = io::UniqueFd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == identity.first &&
         static_cast<std::uint64_t>(st.st_ino) == identity.second;
}

}  // namespace

// ------------------------------------------------------------- recognising

bool has_required_entries(const zip::ZipReader& zip) noexcept {
  return zip.contains(kMetaFilename) && zip.contains(kManifestFilename);
}

bool is_container_file(const std::string& path) {
  if (!io::is_regular_file(path)) return false;
  try {
    {
      // The few bytes of the magic are compared first, so a file of another kind is turned away
      // before its archive directory is parsed. The block closes this descriptor before ZipReader
      // opens the path again.
      const io::UniqueFd fd = io::open_regular_file(path);
      std::byte head[4];
      const std::size_t n = io::read_full(fd.get(), head, path);
      // Just the n bytes that were read are compared, so a very short file is no special case.
      if (as_text(std::span<const std::byte>(head, n)) != kZipMagic) return false;
    }
    zip::ZipReader zip(path);
    return has_required_entries(zip);
  } catch (const OsError&) {
    return false;
  } catch (const ValueError&) {  // a bad archive, or no longer a regular file
    return false;
  }
}

std::string source_label(const std::optional<std::string>& label, bool filelike, std::string_view path_text) {
  if (label && !label->empty()) return *label;
  return filelike ? std::string("<buffer>") : std::string(path_text);
}

void require_entries(const zip::ZipReader& zip, std::string_view label) {
  for (std::string_view required : {kMetaFilename, kManifestFilename})
    if (!zip.contains(required)) throw ValueError(std::string(label) + ": missing " + std::string(required));
}

void require_chunk_entry(const zip::ZipReader& zip, std::string_view name, std::string_view label,
                         std::string (*quote)(std::string_view)) {
  if (!zip.contains(name)) throw KeyError("chunk " + quote(name) + " not present in " + std::string(label));
}

void check_output_not_folder(const std::string& path) {
  // For a folder "/d/out" the container offered instead is "/d/out/out.qrva".
  io::check_target_not_folder(path, io::join_path(path, io::with_suffix(io::file_name(path), ".qrva")));
}

void check_output_replaceable(const std::string& path) {
  check_output_not_folder(path);
  struct stat st {};
  // stat follows links, so a link is judged by the file it leads to. A path that can't be
  // examined, or that is not a regular file, passes here and is left to the later steps of
  // writing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  if (is_container_file(path)) return;
  throw ValueError("the output " + path +
                   " exists and is not a container: it is not replaced (remove it or choose another output path)");
}

std::vector<std::byte> read_record_entry(zip::ZipReader& zip, std::string_view name, std::string_view label) {
  const zip::EntryInfo& entry = zip.info(name);
  // The size comes from the archive's directory, so an oversized entry is refused before any of it
  // is decompressed into memory.
  if (entry.uncompressed_size > kMaxRecordEntryBytes)
    throw ValueError(std::string(label) + ": " + std::string(name) + " is " + std::to_string(entry.uncompressed_size) +
                     " bytes, more than the " + std::to_string(kMaxRecordEntryBytes) + " allowed");
  return zip.read(name);
}

// ---------------------------------------------------------- entry names

bool is_chunk_file_name(std::string_view name) noexcept {
  // The length test comes first because it keeps the index after the folder name in range.
  // "chunks/a.qrvac" matches, while "chunks2/a.qrvac" fails at the slash test.
  return name.size() > kChunkDir.size() && name.starts_with(kChunkDir) && name[kChunkDir.size()] == '/' &&
         name.ends_with(kChunkSuffix);
}

std::vector<std::string> list_chunk_files(const zip::ZipReader& zip) {
  std::vector<std::string> out;
  for (const auto& e : zip.entries())
    if (is_chunk_file_name(e.name)) out.push_back(e.name);
  std::sort(out.begin(), out.end());  // UTF-8 byte order is code-point order
  return out;
}

std::vector<std::string> unrecognized_entries(const zip::ZipReader& zip) {
  std::vector<std::string_view> known_top = {kMetaFilename, kManifestFilename};
  std::vector<std::string_view> folders;
  for (std::string_view s : kReservedSidecars) {
    // A reserved name ending in "/" is recorded twice: with the slash as a prefix for whatever
    // lies below it, and without it as an exact name.
    if (s.ends_with('/')) folders.push_back(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    known_top.push_back(s);
  }
  const std::string chunks = chunk_prefix();
  std::vector<std::string> out;
  for (const auto& e : zip.entries()) {
    const std::string_view n = e.name;
    if (std::find(known_top.begin(), known_top.end(), n) != known_top.end()) continue;
    // Names below the chunk folder are skipped whatever their suffix, which is wider than
    // is_chunk_file_name.
    if (n.starts_with(chunks)) continue;
    if (std::any_of(folders.begin(), folders.end(), [&](std::string_view f) { return n.starts_with(f); })) continue;
    out.push_back(e.name);
  }
  return out;
}

void check_entry_name(std::string_view name) {
  // This throws, so each test below may rely on the earlier ones having passed; front() needs the
  // name to be non-empty.
  const auto refuse = [&](const char* why) {
    throw ValueError("invalid entry name " + text::python_repr(name) + ": " + why);
  };
  if (name.empty()) refuse("the name is empty");
  if (name.front() == '/') refuse("absolute paths are not allowed");
  if (name.find('\\') != std::string_view::npos) refuse("backslashes are not allowed");
  if (name.find('\0') != std::string_view::npos) refuse("NUL characters are not allowed");
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    // With no further slash, npos is passed as the count and takes the rest of the name. For "a/"
    // the second part is empty, so a name with a trailing slash is refused, and write_container
    // can't store folder entries.
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty()) refuse("empty path components are not allowed");
    if (part == ".") refuse("'.' components are not allowed");
    if (part == "..") refuse("'..' components are not allowed");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

// ------------------------------------------------------------ chunk flags

namespace {

// The error is returned, not thrown, so that the throw stands visibly at each place of use.
ValueError truncated(const zip::EntryStream& stream, const char* label, std::uint64_t need, std::uint64_t at) {
  return ValueError("chunk blob truncated reading " + std::string(label) + ": need " + std::to_string(need) +
                    " bytes at offset " + std::to_string(at) + ", but blob is " + std::to_string(stream.size()) +
                    " bytes");
}

std::uint32_t read_length(zip::EntryStream& stream, const char* label) {
  std::array<std::byte, 4> field{};
  // Taken before the read moves the position, so the message gives the offset where the field
  // starts.
  const std::uint64_t at = stream.tell();
  if (stream.read(field) != field.size()) throw truncated(stream, label, 4, at);
  return load_u32le(field);
}

// The metadata at the head of a chunk blob; the stream is left behind it.
json::Value read_head_meta(zip::EntryStream& stream) {
  const std::uint32_t meta_len = read_length(stream, "chunk_meta_len");
  // The declared length is checked against the entry's recorded size before
  // anything is allocated for it.
  if (meta_len > stream.size() - stream.tell()) throw truncated(stream, "chunk_meta_json", meta_len, stream.tell());
  const std::vector<std::byte> meta_bytes = stream.read(meta_len);
  // The recorded size passed the check above, but the stream can still end early. The position has
  // moved by now, so the message uses the fixed offset at which the metadata begins.
  if (meta_bytes.size() != meta_len) throw truncated(stream, "chunk_meta_json", meta_len, kChunkLengthFieldSize);
  require_utf8(meta_bytes, "chunk metadata");
  return json::loads(as_text(meta_bytes));
}

}  // namespace

json::Value peek_chunk_meta(zip::ZipReader& zip, std::string_view name) {
  zip::EntryStream stream = zip.open(name);
  return read_head_meta(stream);
}

ChunkFlags peek_chunk_flags(zip::ZipReader& zip, std::string_view name) {
  zip::EntryStream stream = zip.open(name);
  const json::Value meta = read_head_meta(stream);
  // read_head_meta stops right behind the metadata, so its length follows from the position
  // without being returned separately.
  const std::uint64_t meta_len = stream.tell() - kChunkLengthFieldSize;

  ChunkFlags flags;
  flags.has_residuals = chunk_meta_has_residuals(meta);
  const std::uint32_t w_len = read_length(stream, "weights_len");
  // The blob is laid out as metadata length, metadata, weights length, weights, mask length, mask,
  // with 4 bytes for each length. For 100 bytes of metadata and 1000 of weights the target is 8 +
  // 100 + 1000 = 1108, where the mask length starts. The sum is made in 64 bits so that large
  // lengths don't wrap.
  stream.seek(std::uint64_t{8} + meta_len + w_len);
  std::array<std::byte, 4> field{};
  // A blob that ends before a full mask length is read as having no mask, whereas a missing
  // weights length is an error.
  const std::uint32_t mask_len = stream.read(field) == field.size() ? load_u32le(field) : 0;
  flags.has_mask = mask_len > 0;
  if (mask_len > 0) {
    std::byte type[1];
    // If the mask's first byte can't be read, the flag stays false.
    flags.mask_is_static = stream.read(type) == 1 && type[0] == std::byte{0};
  }
  return flags;
}

// ---------------------------------------------------------------- writing

void check_target_free(const std::string& target, bool overwrite) {
  // A folder is refused even when overwrite is true, since a file can't be renamed over it.
  check_output_not_folder(target);
  if (!overwrite && io::lexists(target)) throw FileExistsError(target);
}

void check_delivery(std::span<const std::string> declared, std::span<const NamedBytes> delivered) {
  // Sets hide repeats: a chunk delivered twice passes here and is refused later by the duplicate
  // check in write_container. Their sorted order is also what set_difference requires.
  const std::set<std::string> want(declared.begin(), declared.end());
  std::set<std::string> got;
  for (const auto& c : delivered) got.insert(c.name);
  if (want == got) return;
  std::set<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
  throw ValueError("chunks delivered to write_container do not match manifest. missing=" + sorted_list(missing) +
                   " extra=" + sorted_list(extra));
}

std::string write_container(const std::string& path, const ContainerParts& parts, bool overwrite) {
  // Resolved once at the start, so the checks, the temporary and the rename all refer to the same
  // path.
  const std::string target = io::resolve_path(path);
  check_target_free(target, overwrite);
  check_delivery(parts.manifest_files, parts.chunks);

  // Chunks go in manifest order; a file listed twice takes its later place.
  std::unordered_map<std::string_view, std::size_t> position;
  // For the files {a, b, a} the positions are a = 2 and b = 1, so b is written before a. The keys
  // are views into parts.manifest_files, which must stay unchanged while the map is in use.
  for (std::size_t i = 0; i < parts.manifest_files.size(); ++i) position[parts.manifest_files[i]] = i;
  std::vector<const NamedBytes*> order;
  order.reserve(parts.chunks.size());
  for (const auto& c : parts.chunks) order.push_back(&c);
  // at() finds every name because check_delivery has shown that the delivered and declared names
  // are the same set. Sorting pointers leaves the caller's chunks untouched.
  std::stable_sort(order.begin(), order.end(),
                   [&](const NamedBytes* a, const NamedBytes* b) { return position.at(a->name) < position.at(b->name); });

  // Every name is checked before the disk is touched.
  std::unordered_set<std::string_view> seen = {kMetaFilename, kManifestFilename};
  const auto claim = [&](std::string_view name) {
    if (!seen.insert(name).second) throw ValueError("duplicate entry name " + text::python_repr(name));
  };
  for (const NamedBytes* c : order) {
    check_entry_name(c->name);
    claim(c->name);
  }
  for (const auto& s : parts.sidecars) {
    // Tested ahead of claim, which would otherwise report the clash as a plain duplicate.
    if (s.name == kMetaFilename || s.name == kManifestFilename)
      throw ValueError("sidecar name conflicts with required entry: " + s.name);
    check_entry_name(s.name);
    claim(s.name);
  }
  require_utf8(parts.meta_json, kMetaFilename);
  require_utf8(parts.manifest_json, kManifestFilename);

  // The temporary lives beside the target, so the parent folder has to exist before AtomicFile is
  // made.
  io::make_dirs(io::parent_path(target));
  io::AtomicFile temp(target);
  {
    // The writer takes over the temporary's descriptor, while `temp` keeps charge of the name and
    // the rename. The block ends the writer's life before the commit.
    zip::ZipWriter writer(temp.release_fd(), temp.temp_path());
    writer.add(kMetaFilename, parts.meta_json);
    writer.add(kManifestFilename, parts.manifest_json);
    for (const NamedBytes* c : order) writer.add(c->name, c->data);
    for (const auto& s : parts.sidecars) writer.add(s.name, s.data);
    writer.finish();  // flushed, fsynced and closed before the rename
  }
  // overwrite is passed again because a target may have appeared since check_target_free looked.
  temp.commit({.overwrite = overwrite, .sync = true});
  return target;
}

// ------------------------------------------------------------- extraction

std::string default_extract_dest(const std::string& resolved_src) { return io::with_suffix(resolved_src, ""); }

std::string extract_container(const std::string& src, const std::optional<std::string>& dest) {
  const std::string source = io::resolve_path(src);
  const std::string target = io::resolve_path(dest ? *dest : default_extract_dest(source));
  // The destination has to exist before lands_on can open it.
  io::make_dirs(target);
  auto file = std::make_unique<zip::FileSource>(source);
  // The identity is read before the source is moved into the reader; afterwards `file` is null.
  const auto archive = file->identity();
  zip::ZipReader zip(std::move(file));

  // Whatever refuses the extraction is found before anything is written:
  // every entry's data is located (a lying size or a bomb is refused there),
  // and no entry may take the place of the archive being read.
  for (const zip::EntryInfo& entry : zip.entries()) {
    // System calls take C strings, which end at the first NUL, so such an entry would be placed
    // under a shortened name.
    if (entry.name.find('\0') != std::string::npos)
      throw ValueError("entry name " + text::python_repr(entry.name) + " holds a NUL character");
    const std::vector<std::string> parts = confined_components(entry.name);
    // Names that reduce to nothing, such as "..", place no file, and names ending in "/" stand for
    // folders, so neither has data to check.
    if (parts.empty() || entry.name.back() == '/') continue;
    (void)zip.open(entry);
    if (lands_on(target, parts, archive))
      throw ValueError("refusing to extract entry " + text::python_repr(entry.name) + " over the archive being read (" +
                       source + ")");
  }

  // Every entry's walk starts at this descriptor and goes down one component at a time, so no full
  // path is looked up again for folders.
  const io::UniqueFd root = io::open_file(target, O_RDONLY | O_DIRECTORY);
  std::vector<std::byte> buffer;
  // Holds the folders already swept of stale temporaries, so each is swept once however many
  // entries it receives.
  std::set<std::string> cleaned;
  for (const zip::EntryInfo& entry : zip.entries()) {
    const std::vector<std::string> parts = confined_components(entry.name);
    if (parts.empty()) continue;
    const bool is_folder = entry.name.back() == '/';
    // Both "a/b/" and "a/b/c.bin" need two folders; for the latter the last component is the file.
    const std::size_t n_dirs = is_folder ? parts.size() : parts.size() - 1;

    std::string shown = target;
    // `here` owns the deepest folder opened so far and `dir` is its borrowed number, or that of
    // the root for a top-level entry. `here` is declared outside the loop because AtomicFile below
    // still works relative to that folder.
    io::UniqueFd here;
    int dir = root.get();
    for (std::size_t i = 0; i < n_dirs; ++i) {
      shown = io::join_path(shown, parts[i]);
      here = open_subdir(dir, parts[i], shown);
      dir = here.get();
    }
    if (is_folder) continue;
    shown = io::join_path(shown, parts.back());

    // Temporaries that dead extractions left in this folder go first.
    if (cleaned.insert(io::parent_path(shown)).second) io::remove_stale_temporaries(dir);

    // Each entry goes to its own temporary beside its place and is renamed
    // over whatever is there: a file of that name (a hard link to a file
    // elsewhere, a symbolic link) is replaced, never written through, and a
    // failed entry leaves the old file as it was.
    zip::EntryStream in = zip.open(entry);
    io::AtomicFile out(dir, parts.back(), shown);
    // At most 1 MiB is held at a time, and less for a smaller entry. An empty entry gets an empty
    // buffer, reads nothing and is still committed as an empty file.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(entry.uncompressed_size, 1 << 20)));
    for (;;) {
      const std::size_t n = in.read(buffer);
      if (n == 0) break;
      out.write(std::span<const std::byte>(buffer).first(n));
    }
    // No flush to disk is asked for here, unlike in write_container, so a system crash soon after
    // may lose extracted files.
    out.commit({.overwrite = true, .sync = false});
  }
  return target;
}

// --------------------------------------------------------------- packaging

void require_folder_entries(const std::string& folder) {
  for (std::string_view name : {kMetaFilename, kManifestFilename})
    if (!io::is_regular_file(io::join_path(folder, name)))
      throw FileNotFoundError(folder + ": missing " + std::string(name));
}

std::string default_package_output(const std::string& resolved_folder) {
  // "/d/scene.v2" gives "/d/scene.qrva", which lies beside the folder and not inside it.
  return io::with_suffix(resolved_folder, ".qrva");
}

std::vector<std::byte> read_folder_file(const std::string& folder, std::string_view relative) {
  // `folder` must already be resolved, as read_confined compares it with a resolved path.
  return read_confined(folder, io::join_path(folder, relative), std::string(relative));
}

std::vector<FolderFile> read_chunk_files(const std::string& folder, std::span<const std::string> files) {
  std::vector<FolderFile> out;
  out.reserve(files.size());
  for (const std::string& file : files) {
    // The names come from the manifest, so they are checked before being joined to the folder; an
    // absolute name or one with ".." ends the read here.
    check_entry_name(file);
    const std::string path = io::join_path(folder, file);
    if (!io::is_regular_file(path))
      throw FileNotFoundError("manifest references " + file + " but it is not on disk under " + folder);
    // The last argument is the start of a sentence that read_confined completes with "resolves
    // outside" and the folder.
    out.push_back({file, read_confined(folder, path, "manifest references " + file + " but it")});
  }
  return out;
}

std::vector<FolderFile> read_folder_sidecars(const std::string& folder) {
  std::vector<std::string> names;
  {
    DirStream dir(folder);
    for (;;) {
      // readdir returns null both at the end and on failure, and errno tells the two apart only if
      // it was cleared beforehand.
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) throw_os_error(folder, errno);
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      // "chunks" is left out by name, whatever kind of thing it is; chunk files come in through
      // the manifest instead.
      if (name == kMetaFilename || name == kManifestFilename || name == kChunkDir) continue;
      // The name is copied because the entry returned by readdir may be overwritten by the next
      // call.
      names.emplace_back(name);
    }
  }
  std::vector<FolderFile> out;
  for (const std::string& name : names) {
    const std::string path = io::join_path(folder, name);
    if (!io::is_regular_file(path)) continue;  // folders and anything else that is not a file
    out.push_back({name, read_confined(folder, path, "sidecar " + name)});
  }
  return out;
}

// The output must not be one of the files the container is made from: not
// the same path, nor the same file under another name (a link).
void check_output_not_an_input(const std::string& target, const std::string& folder,
                               std::span<const std::string> inputs) {
  struct stat out {};
  // When the target doesn't exist yet there is no file to compare with, so only the paths are
  // compared.
  const bool exists = ::stat(target.c_str(), &out) == 0;
  for (const std::string& input : inputs) {
    const std::string path = io::join_path(folder, input);
    struct stat in {};
    // Equal device and inode numbers reveal one file under two names, which a comparison of paths
    // would miss for a hard link.
    if (path == target ||
        (exists && ::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino))
      throw ValueError("the output " + target + " is the input " + input + " of the folder " + folder +
                       "; writing the container would overwrite it: choose another output path");
  }
}

std::string package_folder(const std::string& folder, const std::optional<std::string>& output, bool overwrite,
                           const std::function<void(const std::string&)>& warn) {
  const std::string source = io::resolve_path(folder);
  require_folder_entries(source);
  const std::string target = io::resolve_path(output ? *output : default_package_output(source));
  // The target is tested before any file is loaded, so a refusal costs little; write_container
  // repeats the test.
  check_target_free(target, overwrite);

  const std::vector<std::byte> meta_bytes = read_folder_file(source, kMetaFilename);
  const std::vector<std::byte> manifest_bytes = read_folder_file(source, kManifestFilename);
  const document::Meta meta = document::read_meta(meta_bytes);
  // Calling an empty std::function throws, so a caller that gave no `warn` is skipped here.
  if (warn)
    for (const std::string& w : meta.warnings) warn(w);
  const document::Manifest manifest = document::read_manifest(manifest_bytes);
  const std::vector<std::string> files = manifest.files();
  const std::vector<FolderFile> chunks = read_chunk_files(source, files);
  const std::vector<FolderFile> sidecars = read_folder_sidecars(source);
  std::vector<std::string> inputs = {std::string(kMetaFilename), std::string(kManifestFilename)};
  inputs.insert(inputs.end(), files.begin(), files.end());
  // An earlier container lying in the folder's top level is picked up as a sidecar. Packing "/d"
  // to "/d/out.qrva" a second time with overwrite is therefore refused by the next check, since
  // out.qrva is now an input.
  for (const FolderFile& s : sidecars) inputs.push_back(s.name);
  check_output_not_an_input(target, source, inputs);
  const std::string meta_json = document::write_meta(meta);
  const std::string manifest_json = document::write_manifest(manifest);

  ContainerParts parts;
  // The parts hold only views: meta_json, manifest_json, chunks and sidecars own the bytes and
  // must stay alive and unchanged until write_container returns.
  parts.meta_json = std::as_bytes(std::span(meta_json));
  parts.manifest_json = std::as_bytes(std::span(manifest_json));
  parts.manifest_files = files;
  for (const auto& c : chunks) parts.chunks.push_back({c.name, c.data});
  for (const auto& s : sidecars) parts.sidecars.push_back({s.name, s.data});
  return write_container(target, parts, overwrite);
}

}  // namespace quorlib::format
