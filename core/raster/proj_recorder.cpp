#include "raster/proj_recorder.hpp"

#include <fcntl.h>
#include <proj.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "common/errors.hpp"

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

std::vector<std::string> split_search_path(const char* searchpath) {
  std::vector<std::string> dirs;
  std::string_view rest = searchpath ? searchpath : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

struct ProjOpenRecorder::State {
  std::unique_ptr<PJ_CONTEXT, ContextFree> ctx;
  std::string database;
  std::vector<std::string> dirs;  // PROJ's data folders
  std::vector<std::string> asked;
  bool failed = false;

  // "<dir>/<name>" for one of PROJ's data folders, or npos: the length of
  // the folder part.
  std::size_t data_folder_of(std::string_view path) const noexcept {
    for (const std::string& dir : dirs)
      if (path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/' &&
          path.find('/', dir.size() + 1) == std::string_view::npos)
        return dir.size() + 1;
    return std::string_view::npos;
  }

  // PROJ's database and configuration files: opened for real.
  bool is_own_file(std::string_view path) const noexcept {
    if (!database.empty() && path == database) return true;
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

PROJ_FILE_HANDLE* open_file(PJ_CONTEXT*, const char* path, PROJ_OPEN_ACCESS access, void* user_data) noexcept {
  State& state = state_of(user_data);
  if (!path || access != PROJ_OPEN_ACCESS_READ_ONLY || !state.is_own_file(path)) {
    state.record(path);
    return nullptr;
  }
  // O_NONBLOCK: a FIFO in a data folder cannot block the open; only regular
  // files are read.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  try {
    auto file = std::make_unique<File>();
    file->fd = fd;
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
  if (!path || !state.is_own_file(path)) {
    state.record(path);
    return 0;
  }
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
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

}  // namespace

ProjOpenRecorder::ProjOpenRecorder() : state_(std::make_unique<State>()) {
  state_->ctx.reset(proj_context_create());
  PJ_CONTEXT* ctx = state_->ctx.get();
  if (!ctx) throw RuntimeError("PROJ cannot make a context");
  proj_log_func(ctx, nullptr, quiet);
  proj_log_level(ctx, PJ_LOG_NONE);
  proj_context_set_enable_network(ctx, 0);
  state_->dirs = split_search_path(proj_info().searchpath);
  if (!proj_context_set_fileapi(ctx, &kFileApi, state_.get())) throw RuntimeError("PROJ refuses a file access");
  // Opens the database (through the file access above).
  const char* database = proj_context_get_database_path(ctx);
  state_->database = database ? database : "";
}

ProjOpenRecorder::~ProjOpenRecorder() = default;

void ProjOpenRecorder::read(std::string_view text) {
  PJ_CONTEXT* ctx = state_->ctx.get();
  const std::string definition(text);
  const Object obj = wrap(proj_create(ctx, definition.c_str()));
  if (!obj) return;
  for (const PJ_WKT_TYPE type : {PJ_WKT2_2019, PJ_WKT1_GDAL}) (void)proj_as_wkt(ctx, obj.get(), type, nullptr);
  const char* proj_string = proj_as_proj_string(ctx, obj.get(), PJ_PROJ_4, nullptr);
  (void)proj_as_projjson(ctx, obj.get(), nullptr);
  ask_for_grids(ctx, obj.get(), 0);
  // The PROJ string written is what a reader of the exports gets (a WKT1
  // PROJ4 extension, say, comes out as its own grid list).
  if (proj_string && text != proj_string) {
    const Object again = wrap(proj_create(ctx, proj_string));
    if (again) ask_for_grids(ctx, again.get(), 0);
  }
}

std::optional<std::array<double, 2>> ProjOpenRecorder::lnglat_to(std::string_view target, double lng, double lat) {
  PJ_CONTEXT* ctx = state_->ctx.get();
  const std::string definition(target);
  const Object to = wrap(proj_create(ctx, definition.c_str()));
  const Object from = wrap(proj_create(ctx, "EPSG:4326"));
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

std::string ProjOpenRecorder::shown_name(const std::string& path) const {
  const std::size_t name = state_->data_folder_of(path);
  return name == std::string::npos ? path : path.substr(name);
}

}  // namespace quorlib::raster
