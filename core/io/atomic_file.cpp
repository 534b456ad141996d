/*
 * Replaces a target file in one step: new content is built under a hidden name in the target's
 * folder, and commit renames it into place. AtomicFile holds one open temporary file, while
 * AtomicFileByName holds a private folder in which another writer creates the file by path. Both
 * keep the target's folder open as dir_ and rename relative to it. Default names carry the
 * writer's pid, which parse_temporary reads back so that later writers can clear what ended
 * processes left. The destructors remove what was not committed, so commit must run before the
 * object goes.
 */
#include "io/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"

namespace quorlib::io {

namespace {

constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kRandomDigits = 16;
constexpr std::size_t kPidDigits = 10;  // room for any pid_t value
// "." + stem + "." + pid + "." + random + ".part" must fit in one name.
constexpr std::size_t kMaxStem = NAME_MAX - (3 + kPidDigits + kRandomDigits + kSuffix.size());
constexpr int kCreateAttempts = 64;

// With NAME_MAX at 255 the limit is 255 - (3 + 10 + 16 + 5) = 221 bytes. Names are cut here both
// when made and when matched, so a 240-byte name still finds its own temporaries.
std::string_view stem_of(std::string_view name) { return name.substr(0, std::min(name.size(), kMaxStem)); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

struct TemporaryName {
  std::string_view stem;
  std::int64_t pid;
};

// ".<stem>.<pid>.<16 hex digits>.part", parsed from the right so that stems
// holding dots are read correctly.
std::optional<TemporaryName> parse_temporary(std::string_view entry) {
  // Worked example: ".a.b.42.0123456789abcdef.part" loses ".part", then the 16 digits and their
  // dot, leaving ".a.b.42"; the last dot is at index 4, so the pid is 42 and the stem "a.b".
  if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
  entry.remove_suffix(kSuffix.size());
  if (entry.size() < kRandomDigits + 1) return std::nullopt;
  const std::string_view random = entry.substr(entry.size() - kRandomDigits);
  entry.remove_suffix(kRandomDigits);
  if (!all_of(random, is_hex) || !entry.ends_with('.')) return std::nullopt;
  entry.remove_suffix(1);
  const std::size_t dot = entry.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = entry.substr(dot + 1);
  // std::to_string writes no leading zero, so a name with one did not come from create_temporary.
  // The length limit also keeps the sum below within 64 bits.
  if (digits.empty() || digits.size() > kPidDigits || digits.front() == '0' || !all_of(digits, is_digit))
    return std::nullopt;
  std::int64_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  // Ten digits reach 9999999999, beyond pid_t; refusing such values keeps the later cast from
  // wrapping onto some other process.
  if (pid > INT_MAX) return std::nullopt;
  return TemporaryName{entry.substr(1, dot - 1), pid};
}

// A process that no longer exists. A process of another user (EPERM) runs.
bool process_is_gone(std::int64_t pid) noexcept {
  // kill takes 0 and negative numbers as process groups, not single processes, so they must not
  // reach it.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and just tests for existence. A pid since reused by another process
  // counts as running, so the leftover stays for a later sweep.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::uint64_t random_word() noexcept {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // No entropy yet (early boot): a per-process counter mixed with the clock
  // still gives distinct names, and O_EXCL catches any clash.
  static std::atomic<std::uint64_t> counter{0};
  value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The + 1 keeps the first product from being zero. Each call mixes in a different count, so two
  // calls at the same clock tick still get different values.
  value ^= (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
  value ^= value >> 31;
  return value * 0xBF58476D1CE4E5B9ull;
}

std::string hex16(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(kRandomDigits, '0');
  for (std::size_t i = kRandomDigits; i-- > 0; v >>= 4) out[i] = digits[v & 15];
  return out;
}

void fsync_dir(int dir) noexcept {
  ::fsync(dir);  // best effort: some file systems refuse fsync on folders
}

// The folder of `target`; a failure names the target, the file the caller
// asked for, as opening it would.
UniqueFd open_target_folder(const std::string& target) {
  try {
    return open_file(parent_path(target), O_RDONLY | O_DIRECTORY);
  } catch (const OsError& e) {
    throw_os_error(target, e.error_number());
  }
}

// The file a writer of `target` replaces: a symbolic link there is followed
// (through a chain of links, also to a file that does not exist yet), so the
// file it names is written and the link stays; anything else is the target
// itself. A loop of links is left to fail where the file is opened.
std::string followed_target(const std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string path = target;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    // A failed lstat also ends the walk, which is how a link to a file still to be created is
    // accepted. A target that is no link comes back exactly as given; one reached through links
    // comes back absolute and normalised.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return hop == 0 ? target : resolve_path(path);
    std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    // readlink adds no terminator and cuts silently, so a full buffer may hold just part of the
    // link; the walk then gives up and returns the original target.
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return target;
    link.resize(static_cast<std::size_t>(n));
    // A relative link counts from the folder holding it: "/a/b/l" pointing to "../c" becomes
    // "/a/b/../c", which resolve_path tidies at the end.
    path = link.starts_with('/') ? link : join_path(parent_path(path), link);
  }
  return target;
}

}  // namespace

void check_target_not_folder(const std::string& target, std::string_view example) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string message = "the output " + target + " is a folder, not a file: give the path of the file to write";
  if (!example.empty()) message.append(", such as ").append(example);
  throw ValueError(message);
}

std::string temporary_prefix(std::string_view name) {
  const std::string_view stem = stem_of(name);
  std::string out;
  out.reserve(stem.size() + 2);
  out.push_back('.');
  out.append(stem);
  out.push_back('.');
  return out;
}

std::int64_t temporary_owner(std::string_view name, std::string_view entry) {
  const auto parsed = parse_temporary(entry);
  // Compares shortened stems because a long name was cut the same way when its temporary was made.
  // 0 can mean no match, as parse_temporary refuses a pid starting with 0.
  return parsed && parsed->stem == stem_of(name) ? parsed->pid : 0;
}

namespace {

// Removes the stale temporaries of target `name`, or of any target when
// `name` is absent.
int remove_stale(int dir_fd, std::optional<std::string_view> name) noexcept {
  // fdopendir takes over its descriptor and closedir closes it, so the scan runs on a duplicate
  // and the caller's dir_fd stays open.
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  ::rewinddir(dir);  // the duplicate shares the original's position
  int removed = 0;
  while (const dirent* d = ::readdir(dir)) {
    const auto parsed = parse_temporary(d->d_name);
    if (!parsed || (name && parsed->stem != stem_of(*name))) continue;
    const std::int64_t pid = parsed->pid;
    // unlinkat without AT_REMOVEDIR never removes a folder, and removes a
    // symbolic link itself, not what it points to.
    if (pid > 0 && process_is_gone(pid) && ::unlinkat(dir_fd, d->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

int remove_stale_temporaries(int dir_fd, std::string_view name) noexcept { return remove_stale(dir_fd, name); }
int remove_stale_temporaries(int dir_fd) noexcept { return remove_stale(dir_fd, std::nullopt); }

// The temporary is created last, after the checks, so a refused target leaves no file behind. A
// check that threw after create_temporary would leave one, because the destructor does not run for
// a constructor that throws.
AtomicFile::AtomicFile(const std::string& given, mode_t mode)
    : name_(file_name(followed_target(given))), shown_(given) {
  const std::string target = followed_target(given);
  if (name_.empty() || name_ == "." || name_ == ".." || name_ == "/")
    throw ValueError("cannot write a file at " + given);
  check_target_not_folder(given);
  dir_ = open_target_folder(target);
  remove_stale_temporaries(dir_.get(), name_);
  create_temporary(mode);
}

AtomicFile::AtomicFile(const std::string& given, TemporaryNaming naming)
    : name_(file_name(followed_target(given))), shown_(given) {
  const std::string target = followed_target(given);
  if (name_.empty() || name_ == "." || name_ == ".." || name_ == "/")
    throw ValueError("cannot write a file at " + given);
  check_target_not_folder(given);
  dir_ = open_target_folder(target);
  create_named_temporary(naming);
}

AtomicFile::AtomicFile(int dir_fd, std::string name, std::string shown)
    : name_(std::move(name)), shown_(std::move(shown)) {
  // A slash would let a name such as "../x" lead openat and renameat out of the folder.
  if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos)
    throw ValueError("cannot write a file at " + shown_);
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw_os_error(shown_, errno);
  dir_.reset(dup);
  create_temporary();
}

// Once committed, temp_name_ is no longer this object's file and must not be unlinked. If
// release_fd passed the descriptor on, the name is still removed here while the new owner keeps
// the open file.
AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!committed_ && !temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

// The pieces must stay in the order parse_temporary expects: for "a.tif" and pid 4711 the name is
// ".a.tif.4711.", 16 hex digits, then ".part".
void AtomicFile::create_temporary(mode_t mode) {
  create_unique(temporary_prefix(name_) + std::to_string(::getpid()) + ".", kSuffix, mode,
                [] { return hex16(random_word()); });
}

void AtomicFile::create_named_temporary(const TemporaryNaming& naming) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kRandomChars = 6;
  // NAME_MAX / 2 is 127, so `fixed` below is at most 136 and at least 119 bytes remain for the
  // target's name.
  if (naming.tag.size() + naming.suffix.size() > NAME_MAX / 2) throw ValueError("temporary name parts are too long");
  const std::size_t fixed = 2 + naming.tag.size() + 1 + kRandomChars + naming.suffix.size();
  const std::size_t room = fixed < NAME_MAX ? NAME_MAX - fixed : 0;
  std::string head = ".";
  head.append(name_, 0, std::min(name_.size(), room));
  head += ".";
  head += naming.tag;
  head += "-";
  create_unique(head, naming.suffix, 0600, [] {
    std::uint64_t word = random_word();
    std::string chars;
    for (std::size_t i = 0; i < kRandomChars; ++i, word /= 62) chars.push_back(kChars[word % 62]);
    return chars;
  });
}

// Creates head + random() + suffix exclusively (never through a link) in the
// target's folder, drawing again while the name is taken.
void AtomicFile::create_unique(const std::string& head, std::string_view suffix, mode_t mode,
                               const std::function<std::string()>& random) {
  const std::string folder = parent_path(shown_);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate = head + random() + std::string(suffix);
    int fd;
    do {
      fd = ::openat(dir_.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      fd_.reset(fd);
      temp_shown_ = join_path(folder, candidate);
      temp_name_ = std::move(candidate);
      return;
    }
    // Another name would not help against a full disk or missing permission, so such errors end
    // the loop at once.
    if (errno != EEXIST) throw_os_error(shown_, errno);
  }
  throw_os_error(shown_, EEXIST);
}

void AtomicFile::write(std::span<const std::byte> data) {
  if (!fd_) throw ValueError("the temporary of " + shown_ + " is no longer open for writing");
  write_all(fd_.get(), data, temp_shown_);
}

void AtomicFile::commit(CommitOptions options) {
  if (committed_) throw ValueError(shown_ + " is already committed");
  // Skipped after release_fd, so the new owner must have finished writing, and flushed if that
  // matters, before commit is called.
  if (fd_) {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (options.sync) fsync_fd(fd_.get(), temp_shown_);
    // close can report a write error held back until now, as on network file systems, so it is
    // checked while the old target is still in place.
    if (const int err = fd_.close()) throw_os_error(temp_shown_, err);
  }
  const int dir = dir_.get();
  if (options.overwrite) {
    if (::renameat(dir, temp_name_.c_str(), dir, name_.c_str()) != 0) throw_os_error(shown_, errno);
  } else if (::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // No RENAME_NOREPLACE on this file system: a hard link fails the same way.
      if (::linkat(dir, temp_name_.c_str(), dir, name_.c_str(), 0) == 0) {
        ::unlinkat(dir, temp_name_.c_str(), 0);
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) throw FileExistsError(shown_);
    if (err != 0) throw_os_error(shown_, err);
  }
  // Set after every throw above, so the destructor still cleans up a failed commit but leaves a
  // finished one alone.
  committed_ = true;
  if (options.sync) fsync_dir(dir);
}

namespace {

// Removes the folder `name` inside `dir_fd` with the files in it (a writer's
// temporary folder holds no folders). Best effort.
void remove_work_folder(int dir_fd, const std::string& name) noexcept {
  // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link under this name, so a folder elsewhere is
  // not emptied through it.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* dir = ::fdopendir(fd)) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view entry = d->d_name;
      if (entry != "." && entry != "..") ::unlinkat(fd, d->d_name, 0);
    }
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// The temporary folders of target `name` whose writer no longer runs.
void remove_stale_work_folders(int dir_fd, std::string_view name) noexcept {
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  // Names are collected first and removed after the scan, so the folder is not changed by this
  // function while readdir walks it.
  std::vector<std::string> stale;
  while (const dirent* d = ::readdir(dir)) {
    const auto parsed = parse_temporary(d->d_name);
    if (!parsed || parsed->stem != stem_of(name) || !process_is_gone(parsed->pid)) continue;
    struct stat st {};
    // Plain files with such names are left to remove_stale_temporaries, whose unlinkat in turn
    // fails on folders.
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      stale.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const std::string& folder : stale) remove_work_folder(dir_fd, folder);
}

}  // namespace

AtomicFileByName::AtomicFileByName(const std::string& given)
    : name_(file_name(followed_target(given))), shown_(given) {
  const std::string target = followed_target(given);
  if (name_.empty() || name_ == "." || name_ == ".." || name_ == "/")
    throw ValueError("cannot write a file at " + given);
  check_target_not_folder(given);
  dir_ = open_target_folder(target);
  remove_stale_temporaries(dir_.get(), name_);
  remove_stale_work_folders(dir_.get(), name_);
  const std::string head = temporary_prefix(name_) + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < kCreateAttempts && !work_; ++attempt) {
    std::string candidate = head + hex16(random_word()) + std::string(kSuffix);
    if (::mkdirat(dir_.get(), candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw_os_error(shown_, errno);
    }
    work_name_ = std::move(candidate);
    const int fd = ::openat(dir_.get(), work_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // The cleanup may change errno, so it is saved first. The folder must be removed here, as
      // the destructor does not run when a constructor throws.
      const int err = errno;
      ::unlinkat(dir_.get(), work_name_.c_str(), AT_REMOVEDIR);
      throw_os_error(shown_, err);
    }
    work_.reset(fd);
  }
  if (!work_) throw_os_error(shown_, EEXIST);
  // The file bears the target's own name, so commit uses name_ on both sides of the rename. A
  // relative target that is no link gives a relative path, which holds until the working folder
  // changes.
  path_ = join_path(join_path(parent_path(target), work_name_), name_);
}

// committed_ is not tested: a commit moves just the one file out, and the work folder with any
// extra files still has to go.
AtomicFileByName::~AtomicFileByName() {
  work_.reset();
  if (!work_name_.empty()) remove_work_folder(dir_.get(), work_name_);
}

void AtomicFileByName::commit(CommitOptions options) {
  if (committed_) throw ValueError(shown_ + " is already committed");
  {
    // The writer's file itself, never what a link there points to.
    UniqueFd file;
    // The writer must have created the file and emptied its own buffers by now; the fsync below
    // covers just what the kernel has received.
    const int fd = ::openat(work_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_os_error(shown_, errno);
    file.reset(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_os_error(shown_, errno);
    if (!S_ISREG(st.st_mode)) throw ValueError("'" + shown_ + "' was not written as a regular file");
    if (options.sync && ::fsync(file.get()) != 0) throw_os_error(shown_, errno);
  }
  const int dir = dir_.get();
  if (options.overwrite) {
    if (::renameat(work_.get(), name_.c_str(), dir, name_.c_str()) != 0) throw_os_error(shown_, errno);
  } else if (::renameat2(work_.get(), name_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (::linkat(work_.get(), name_.c_str(), dir, name_.c_str(), 0) == 0) {
        ::unlinkat(work_.get(), name_.c_str(), 0);
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) throw FileExistsError(shown_);
    if (err != 0) throw_os_error(shown_, err);
  }
  committed_ = true;
  if (options.sync) fsync_dir(dir);
}

}  // namespace quorlib::io
