// Writing a file atomically: every writer gets its own exclusive, hidden
// temporary in the target's folder, writes it, flushes it, and renames it over
// the target in one step. Until then the target is untouched; a writer that
// fails removes its temporary and leaves the old target as it was.
//
// The temporary of target "<folder>/<name>" is "<folder>/.<name>.<pid>.<random>.part"
// (the name is shortened when the whole would exceed the folder's name limit).
// It carries the writer's process id, so a temporary left behind by a writer
// that died (SIGKILL, power loss) is recognised: each new writer of the same
// target removes the temporaries of processes that no longer run, and never
// touches those of live writers (other processes or other threads). Two
// writers of one target never destroy each other's work: the last complete
// rename wins. A target named by path that is a symbolic link is followed:
// the file the link names is replaced and the link stays (a target given as
// a name inside an open folder is taken as it stands).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "io/unique_fd.hpp"

namespace quorlib::io {

struct CommitOptions {
  // Replace an existing target. When false, a target that exists at the time
  // of the rename is kept and the commit is a FileExistsError naming it.
  bool overwrite = true;
  // fsync the file before the rename and the folder after it.
  bool sync = true;
};

// How a temporary is named when not in the default form: ".<name>.<tag>-<6
// random characters><suffix>". Such a temporary carries no process id, so it is
// never taken for a stale one; its writer removes it when it fails.
struct TemporaryNaming {
  std::string tag;
  std::string suffix;
};

class AtomicFile {
 public:
  // The temporary for `target`, a path whose folder must exist, created with
  // the permission bits `mode` (less the umask). OsError naming the target
  // when the folder cannot be opened or the temporary cannot be created.
  explicit AtomicFile(const std::string& target, mode_t mode = 0666);
  // The temporary for `name` (a single path component) inside the open folder
  // `dir_fd` (duplicated, not taken over). `shown` names the target in errors.
  AtomicFile(int dir_fd, std::string name, std::string shown);
  // The temporary for `target`, named as `naming` says.
  AtomicFile(const std::string& target, TemporaryNaming naming);
  ~AtomicFile();  // removes the temporary unless committed

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&&) = delete;
  AtomicFile& operator=(AtomicFile&&) = delete;

  // The open temporary (read-write, so that it can be mapped), or -1 once
  // released or committed.
  int fd() const noexcept { return fd_.get(); }
  // Hands the open temporary to another owner (a writer that closes it
  // itself). The temporary's name stays with this object.
  UniqueFd release_fd() noexcept { return std::move(fd_); }
  // Appends bytes to the temporary.
  void write(std::span<const std::byte> data);

  // The temporary's full path and the target's, as shown in errors.
  const std::string& temp_path() const noexcept { return temp_shown_; }
  const std::string& target_path() const noexcept { return shown_; }

  // Flushes and closes the temporary (when still held), then renames it onto
  // the target. After a failure the temporary is removed by the destructor.
  void commit(CommitOptions options = {});
  bool committed() const noexcept { return committed_; }

 private:
  void create_temporary(mode_t mode = 0666);
  void create_named_temporary(const TemporaryNaming& naming);
  void create_unique(const std::string& head, std::string_view suffix, mode_t mode,
                     const std::function<std::string()>& random);

  UniqueFd dir_;
  std::string name_;        // the target's name inside dir_
  std::string shown_;       // the target's path, for messages
  std::string temp_name_;   // the temporary's name inside dir_
  std::string temp_shown_;  // its path, for messages
  UniqueFd fd_;
  bool committed_ = false;
};

// For a writer that must create the file itself from a name (GDAL, an image
// library), which could be sent through a link planted at a temporary's
// name: a fresh folder beside the target, hidden, readable and writable by
// the owner only and named as the target's temporaries are, so that nobody
// else can plant anything inside it. The writer creates path() ("<that
// folder>/<name>"), and commit() renames that file onto the target. The
// folder and whatever the writer left in it are removed when the object
// goes; the folders of writers that no longer run are removed by the next
// writer of the target. Every error names the target.
class AtomicFileByName {
 public:
  // OsError (naming `target`) when its folder cannot be opened or the
  // temporary folder cannot be made.
  explicit AtomicFileByName(const std::string& target);
  ~AtomicFileByName();

  AtomicFileByName(const AtomicFileByName&) = delete;
  AtomicFileByName& operator=(const AtomicFileByName&) = delete;
  AtomicFileByName(AtomicFileByName&&) = delete;
  AtomicFileByName& operator=(AtomicFileByName&&) = delete;

  // Where the writer creates the file.
  const std::string& path() const noexcept { return path_; }
  const std::string& target_path() const noexcept { return shown_; }

  // Flushes the written file (which must be a regular file, not a link) and
  // renames it onto the target; OsError naming the target otherwise.
  void commit(CommitOptions options = {});
  bool committed() const noexcept { return committed_; }

 private:
  UniqueFd dir_;           // the target's folder
  UniqueFd work_;          // the temporary folder
  std::string name_;       // the target's name inside dir_
  std::string shown_;      // the target's path, for messages
  std::string work_name_;  // the temporary folder's name inside dir_
  std::string path_;
  bool committed_ = false;
};

// A writer's target is a file: an existing folder there (a link followed)
// is refused in words before anything is written (ValueError "the output
// <target> is a folder, not a file: give the path of the file to write"),
// offering `example` as such a path when it is given. Every writer of a
// named target checks it before its work, and AtomicFile's constructors
// check it when the target is opened.
void check_target_not_folder(const std::string& target, std::string_view example = {});

// The prefix every temporary of target `name` starts with (".<name>.", the
// name shortened as the temporaries' names are).
std::string temporary_prefix(std::string_view name);
// The process id in a temporary's name made for target `name`, or 0 when
// `entry` is not such a temporary.
std::int64_t temporary_owner(std::string_view name, std::string_view entry);
// Removes, inside `dir_fd`, the temporaries of target `name` whose writer
// process no longer runs; returns how many were removed. Best effort: errors
// are ignored.
int remove_stale_temporaries(int dir_fd, std::string_view name) noexcept;
// The same for the temporaries of every target in the folder.
int remove_stale_temporaries(int dir_fd) noexcept;

}  // namespace quorlib::io
