#include "raster/proj_recorder.hpp"

#include <fcntl.h>
#include <proj.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include "common/errors.hpp"
#include "raster/crs_text.hpp"

namespace quorlib::raster {
namespace {

// Nesting of systems and operations followed when grids are asked for: a
// bound CRS over a compound CRS over a derived CRS is three.
constexpr int kMaxDepth = 8;

// PROJ's built-in null grid, which its grid listing looks up under the name
// written ("@" marks a grid as optional).
bool is_null_grid(std::string_view name) noexcept { return name == "null" || name == "@null"; }

struct ContextFree {
  void operator()(PJ_CONTEXT* ctx) const noexcept { proj_context_destroy(ctx); }
};
struct ObjectFree {
  void operator()(PJ* pj) const noexcept { proj_destroy(pj); }
};
using Object = std::unique_ptr<PJ, ObjectFree>;

// A file PROJ itself opened (its database, its configuration): read-only.
struct File {
  int fd = -1;
  std::uint64_t position = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

File* as_file(PROJ_FILE_HANDLE* handle) noexcept { return reinterpret_cast<File*>(handle); }

std::vector<std::string> split_search_path(std::string_view searchpath) {
  std::vector<std::string> dirs;
  std::string_view rest = searchpath;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// The path with every link and "." or ".." resolved, or "" when it does not
// name something that exists.
std::string real_path(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : std::string();
}

// PROJ's data folders as it names them and as real paths, and its database:
// read once for the process.
struct ProjFiles {
  std::vector<std::string> dirs;
  std::vector<std::string> real_dirs;
  std::string database;
};

}  // namespace

struct ProjOpenRecorder::State {
  explicit State(const ProjFiles& f) : files(f) {}

  const ProjFiles& files;
  std::unique_ptr<PJ_CONTEXT, ContextFree> ctx;  // destroyed under proj_lock()
  std::vector<std::string> asked;
  bool failed = false;
  bool open_grids = false;    // in lnglat_to: grids in PROJ's data folders may be opened
  bool opened_grids = false;  // one was

  // "<dir>/<name>" for one of PROJ's data folders, or npos: the length of
  // the folder part.
  std::size_t data_folder_of(std::string_view path) const noexcept {
    for (const std::string& dir : files.dirs)
      if (path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/' &&
          path.find('/', dir.size() + 1) == std::string_view::npos)
        return dir.size() + 1;
    return std::string_view::npos;
  }

  // PROJ's database and configuration files: opened for real.
  bool is_own_file(std::string_view path) const noexcept {
    if (!files.database.empty() && path == files.database) return true;
    const std::size_t name = data_folder_of(path);
    if (name == std::string_view::npos) return false;
    const std::string_view base = path.substr(name);
    return base == "proj.db" || base == "proj.ini";
  }

  // The null grid's lookup by its written name, in the working folder or a
  // data folder.
  bool is_null_grid_lookup(std::string_view path) const noexcept {
    if (is_null_grid(path)) return true;
    const std::size_t name = data_folder_of(path);
    return name != std::string_view::npos && is_null_grid(path.substr(name));
  }

  // A file that lies in one of PROJ's data folders, once every link is
  // resolved (a link out of them, or "..", is not in them): its real path,
  // or "".
  std::string data_folder_file(const char* path) const {
    if (!path || !*path) return "";
    std::string real = real_path(path);
    for (const std::string& dir : files.real_dirs)
      if (real.size() > dir.size() + 1 && real.starts_with(dir) && real[dir.size()] == '/') return real;
    return "";
  }

  void record(const char* path) noexcept {
    try {
      const std::string_view p = path ? path : "";
      if (is_null_grid_lookup(p)) return;
      if (std::find(asked.begin(), asked.end(), p) == asked.end()) asked.emplace_back(p);
    } catch (const std::exception&) {
      failed = true;
    }
  }
};

namespace {

using State = ProjOpenRecorder::State;

State& state_of(void* user_data) noexcept { return *static_cast<State*>(user_data); }

// The file to open for PROJ's request, or "": PROJ's own files, and in
// lnglat_to the grids in its data folders (by their real path).
std::string file_to_open(State& state, const char* path) {
  if (!path) return "";
  if (state.is_own_file(path)) return path;
  if (!state.open_grids) return "";
  return state.data_folder_file(path);
}

PROJ_FILE_HANDLE* open_file(PJ_CONTEXT*, const char* path, PROJ_OPEN_ACCESS access, void* user_data) noexcept {
  State& state = state_of(user_data);
  std::string target;
  try {
    if (access == PROJ_OPEN_ACCESS_READ_ONLY) target = file_to_open(state, path);
  } catch (const std::exception&) {
    state.failed = true;
    return nullptr;
  }
  if (target.empty()) {
    state.record(path);
    return nullptr;
  }
  // O_NONBLOCK: a FIFO in a data folder cannot block the open; only regular
  // files are read. A grid's real path is opened, its last part not
  // followed: a link put there since is refused.
  const bool grid = target != path;
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (grid ? O_NOFOLLOW : 0));
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  try {
    auto file = std::make_unique<File>();
    file->fd = fd;
    if (grid) state.opened_grids = true;
    return reinterpret_cast<PROJ_FILE_HANDLE*>(file.release());
  } catch (const std::exception&) {
    ::close(fd);
    state.failed = true;
    return nullptr;
  }
}

std::size_t read_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void* buffer, std::size_t size, void*) noexcept {
  File* file = as_file(handle);
  std::size_t done = 0;
  while (done < size) {
    if (file->position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t got = ::pread(file->fd, static_cast<char*>(buffer) + done, size - done,
                                static_cast<off_t>(file->position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    file->position += static_cast<std::uint64_t>(got);
  }
  return done;
}

std::size_t write_file(PJ_CONTEXT*, PROJ_FILE_HANDLE*, const void*, std::size_t, void*) noexcept { return 0; }

int seek_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, long long offset, int whence, void*) noexcept {
  File* file = as_file(handle);
  long long base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<long long>(file->position);
  } else if (whence == SEEK_END) {
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return 0;
    base = static_cast<long long>(st.st_size);
  } else if (whence != SEEK_SET) {
    return 0;
  }
  long long target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return 0;
  file->position = static_cast<std::uint64_t>(target);
  return 1;
}

unsigned long long tell_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void*) noexcept {
  return as_file(handle)->position;
}

void close_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void*) noexcept {
  const std::unique_ptr<File> file(as_file(handle));
}

int file_exists(PJ_CONTEXT*, const char* path, void* user_data) noexcept {
  State& state = state_of(user_data);
  std::string target;
  try {
    target = file_to_open(state, path);
  } catch (const std::exception&) {
    state.failed = true;
    return 0;
  }
  if (target.empty()) {
    state.record(path);
    return 0;
  }
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int refuse_path(PJ_CONTEXT*, const char* path, void* user_data) noexcept {
  state_of(user_data).record(path);
  return 0;
}

int refuse_rename(PJ_CONTEXT*, const char* from, const char* to, void* user_data) noexcept {
  state_of(user_data).record(from);
  state_of(user_data).record(to);
  return 0;
}

void quiet(void*, int, const char*) noexcept {}

constexpr PROJ_FILE_API kFileApi = {1,         open_file,   read_file,  write_file, seek_file,    tell_file,
                                    close_file, file_exists, refuse_path, refuse_path, refuse_rename};

Object wrap(PJ* pj) noexcept { return Object(pj); }

// proj_create on `text`, or nothing where PROJ would not read it by its
// form but search its whole database for it by name (proj_reads_by_form),
// which opens no file but takes up to seconds.
Object create(PJ_CONTEXT* ctx, std::string_view text) {
  if (!proj_reads_by_form(text)) return Object();
  const std::string definition(text);
  return wrap(proj_create(ctx, definition.c_str()));
}

// Asks for the grids of an operation, and of the operations of a system and
// of the systems it is made of.
void ask_for_grids(PJ_CONTEXT* ctx, PJ* obj, int depth) {
  if (!obj || depth > kMaxDepth) return;
  if (proj_is_crs(obj)) {
    if (proj_get_type(obj) == PJ_TYPE_COMPOUND_CRS)
      for (int i = 0; i < 2; ++i) ask_for_grids(ctx, wrap(proj_crs_get_sub_crs(ctx, obj, i)).get(), depth + 1);
    ask_for_grids(ctx, wrap(proj_crs_get_coordoperation(ctx, obj)).get(), depth + 1);
  } else {
    const int count = proj_coordoperation_get_grid_used_count(ctx, obj);
    for (int i = 0; i < count; ++i) {
      const char* name = nullptr;
      proj_coordoperation_get_grid_used(ctx, obj, i, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ask_for_grids(ctx, wrap(proj_get_source_crs(ctx, obj)).get(), depth + 1);
  ask_for_grids(ctx, wrap(proj_get_target_crs(ctx, obj)).get(), depth + 1);
}

// Under proj_lock(). PROJ's data folders and database, read once: the first
// time in a context of the recorder's kind, which opens the database through
// the file access of a recorder.
const ProjFiles& proj_files() {
  static const ProjFiles files = [] {
    ProjFiles f;
    const PJ_INFO info = proj_info();
    f.dirs = split_search_path(info.searchpath ? info.searchpath : "");
    for (const std::string& dir : f.dirs)
      if (std::string real = real_path(dir); !real.empty() && real != "/") f.real_dirs.push_back(std::move(real));
    State probe(f);
    probe.ctx.reset(proj_context_create());
    if (PJ_CONTEXT* ctx = probe.ctx.get()) {
      proj_log_func(ctx, nullptr, quiet);
      proj_log_level(ctx, PJ_LOG_NONE);
      proj_context_set_enable_network(ctx, 0);
      if (proj_context_set_fileapi(ctx, &kFileApi, &probe)) {
        const char* database = proj_context_get_database_path(ctx);
        f.database = database ? database : "";
      }
    }
    return f;
  }();
  return files;
}

// Reads in the recorder's context and asks what GDAL's exporters and grid
// listing ask; under proj_lock().
void inspect(PJ_CONTEXT* ctx, std::string_view text, PJ* obj) {
  if (!obj) return;
  for (const PJ_WKT_TYPE type : {PJ_WKT2_2019, PJ_WKT1_GDAL}) (void)proj_as_wkt(ctx, obj, type, nullptr);
  const char* proj_string = proj_as_proj_string(ctx, obj, PJ_PROJ_4, nullptr);
  (void)proj_as_projjson(ctx, obj, nullptr);
  ask_for_grids(ctx, obj, 0);
  // The PROJ string written is what a reader of the exports gets (a WKT1
  // PROJ4 extension, say, comes out as its own grid list).
  if (proj_string && text != proj_string) {
    const Object again = create(ctx, proj_string);
    if (again) ask_for_grids(ctx, again.get(), 0);
  }
}

}  // namespace

ProjOpenRecorder::ProjOpenRecorder() {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  // Destroyed before the lock is released when a step fails.
  auto state = std::make_unique<State>(proj_files());
  state->ctx.reset(proj_context_create());
  PJ_CONTEXT* ctx = state->ctx.get();
  if (!ctx) throw RuntimeError("PROJ cannot make a context");
  proj_log_func(ctx, nullptr, quiet);
  proj_log_level(ctx, PJ_LOG_NONE);
  proj_context_set_enable_network(ctx, 0);
  if (!proj_context_set_fileapi(ctx, &kFileApi, state.get())) throw RuntimeError("PROJ refuses a file access");
  state_ = std::move(state);
}

ProjOpenRecorder::~ProjOpenRecorder() {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  state_.reset();
}

void ProjOpenRecorder::read(std::string_view text) {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  PJ_CONTEXT* ctx = state_->ctx.get();
  const Object obj = create(ctx, text);
  inspect(ctx, text, obj.get());
}

void ProjOpenRecorder::read_wkt(std::string_view text) {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  PJ_CONTEXT* ctx = state_->ctx.get();
  const std::string definition(text);
  const char* const options[] = {"STRICT=NO", nullptr};
  PROJ_STRING_LIST warnings = nullptr;
  PROJ_STRING_LIST errors = nullptr;
  const Object obj = wrap(proj_create_from_wkt(ctx, definition.c_str(), options, &warnings, &errors));
  proj_string_list_destroy(warnings);
  proj_string_list_destroy(errors);
  inspect(ctx, text, obj.get());
}

void ProjOpenRecorder::read_from_database(std::string_view authority, std::string_view code) {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  PJ_CONTEXT* ctx = state_->ctx.get();
  const std::string auth(authority), c(code);
  const Object obj = wrap(proj_create_from_database(ctx, auth.c_str(), c.c_str(), PJ_CATEGORY_CRS, 0, nullptr));
  inspect(ctx, "", obj.get());
}

std::optional<std::array<double, 2>> ProjOpenRecorder::lnglat_to(std::string_view target, double lng, double lat) {
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  PJ_CONTEXT* ctx = state_->ctx.get();
  struct GridsOpen {
    State& state;
    explicit GridsOpen(State& s) : state(s) { state.open_grids = true; }
    ~GridsOpen() { state.open_grids = false; }
  } grids(*state_);
  const Object to = create(ctx, target);
  const Object from = create(ctx, "EPSG:4326");
  if (!to || !from) return std::nullopt;
  // Operations whose grids cannot be opened are left out (PROJ's rule
  // without network access).
  const Object op = wrap(proj_create_crs_to_crs_from_pj(ctx, from.get(), to.get(), nullptr, nullptr));
  if (!op) return std::nullopt;
  const Object gis_order = wrap(proj_normalize_for_visualization(ctx, op.get()));
  if (!gis_order) return std::nullopt;
  const PJ_COORD out = proj_trans(gis_order.get(), PJ_FWD, proj_coord(lng, lat, 0, 0));
  if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y)) return std::nullopt;
  return std::array<double, 2>{out.xy.x, out.xy.y};
}

const std::vector<std::string>& ProjOpenRecorder::asked() const noexcept { return state_->asked; }

bool ProjOpenRecorder::failed() const noexcept { return state_->failed; }

bool ProjOpenRecorder::opened_grids() const noexcept { return state_->opened_grids; }

std::string ProjOpenRecorder::shown_name(const std::string& path) const {
  const std::size_t name = state_->data_folder_of(path);
  return name == std::string::npos ? path : path.substr(name);
}

// Every PROJ call of a recorder holds it: PROJ's search paths
// (proj_info()'s string, rewritten by each call) and its cache of database
// handles are shared by all contexts.
threads::ForkHeldMutex& proj_lock() {
  static threads::ForkHeldMutex lock;
  return lock;
}

}  // namespace quorlib::raster
