#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/errors.hpp"
#include "io/atomic_file.hpp"
#include "io/paths.hpp"
#include "overview/preview.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

namespace quorlib::overview {

namespace {

void checkpoint_now(const Checkpoint& checkpoint) {
  if (checkpoint) checkpoint();
}

// Copies one entry as it is stored. A stored entry's bytes go through the
// entry stream, which checks their CRC at the end; a compressed entry is
// decoded once to check it, then its compressed bytes are copied unchanged.
void copy_entry(zip::ZipReader& source, const zip::EntryInfo& entry, zip::ZipWriter& target,
                const Checkpoint& checkpoint) {
  if (entry.method == zip::kMethodStored) {
    zip::EntryStream stream = source.open(entry);
    target.add_copied(entry, [&](std::span<std::byte> out) {
      checkpoint_now(checkpoint);
      return stream.read(out);
    });
    return;
  }
  {
    zip::EntryStream stream = source.open(entry);
    std::vector<std::byte> scratch(1 << 20);
    while (stream.tell() < stream.size()) {
      checkpoint_now(checkpoint);
      if (stream.read(scratch) == 0) break;
    }
  }
  std::uint64_t at = 0;
  target.add_copied(entry, [&](std::span<std::byte> out) {
    checkpoint_now(checkpoint);
    const std::size_t n = source.read_stored(entry, at, out);
    at += n;
    return n;
  });
}

void rewrite(zip::ZipReader& source, const std::string& real, const std::optional<std::span<const std::byte>>& sidecar,
             const Checkpoint& checkpoint) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) throw_os_error(real, errno);
  // The container writer's own temporaries: they carry the process id, so the
  // next writer of this container (a bake, a strip or a container write)
  // removes those of writers that were killed. Owner-only until it takes the
  // container's own bits.
  io::AtomicFile temporary(real, 0600);
  if (::fchmod(temporary.fd(), st.st_mode & 07777) != 0) throw_os_error(temporary.temp_path(), errno);
  {
    zip::ZipWriter writer(temporary.release_fd(), temporary.temp_path());
    for (const zip::EntryInfo& entry : source.entries()) {
      if (entry.name == kSidecarName) continue;
      checkpoint_now(checkpoint);
      copy_entry(source, entry, writer, checkpoint);
    }
    if (sidecar) {
      checkpoint_now(checkpoint);
      writer.add(kSidecarName, *sidecar);
    }
    writer.finish();
  }
  source.close();
  checkpoint_now(checkpoint);
  temporary.commit();
}

}  // namespace

void rewrite_container(const std::string& path, const std::optional<std::span<const std::byte>>& sidecar,
                       const Checkpoint& checkpoint) {
  const std::string real = io::resolve_path(path);
  zip::ZipReader source(real);
  rewrite(source, real, sidecar, checkpoint);
}

bool has_sidecar(const std::string& path) {
  zip::ZipReader source(io::resolve_path(path));
  return source.contains(kSidecarName);
}

bool strip_sidecar(const std::string& path, const Checkpoint& checkpoint) {
  const std::string real = io::resolve_path(path);
  zip::ZipReader source(real);
  if (!source.contains(kSidecarName)) return false;
  rewrite(source, real, std::nullopt, checkpoint);
  return true;
}

}  // namespace quorlib::overview
