/*
 * Opens GeoTIFFs through GDAL, reads their values, masks and georeference, and checks that frames
 * share one grid. A GeoTiff is opened by open_geotiff, which hands GDAL the list from
 * geotiff_siblings; that list draws on a small shared cache of folder listings. The typed reads
 * check band, window and buffer size, let GDAL convert into the caller's buffer, then correct
 * bands of signed bytes. Methods that take a band count from 0, GDAL from 1. info() gathers what
 * grid_of reduces to a RasterGrid, which check_same_grid holds against the first frame's.
 */
#include "raster/geotiff.hpp"

#include <gdal.h>
#include <cpl_error.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/errors.hpp"
#include "common/fork_safe_mutex.hpp"
#include "io/unique_fd.hpp"
#include "json/json.hpp"
#include "raster/crs_text.hpp"
#include "raster/proj_recorder.hpp"
#include "raster/gdal_session.hpp"

namespace quorlib::raster {
namespace {

using QuietErrors = GdalQuietErrors;

// The 64-bit and int8 cases are compiled only where the GDAL headers are new enough for them here.
// A type without a case, such as a complex one, goes by GDAL's own name, and "unknown" stands in
// when GDAL has no name for it.
std::string numpy_type_name(GDALDataType t) {
  switch (t) {
    case GDT_Byte: return "uint8";
    case GDT_UInt16: return "uint16";
    case GDT_Int16: return "int16";
    case GDT_UInt32: return "uint32";
    case GDT_Int32: return "int32";
    case GDT_Float32: return "float32";
    case GDT_Float64: return "float64";
#if GDAL_VERSION_NUM >= 3050000
    case GDT_UInt64: return "uint64";
    case GDT_Int64: return "int64";
#endif
#if GDAL_VERSION_NUM >= 3070000
    case GDT_Int8: return "int8";
#endif
    default: return GDALGetDataTypeName(t) ? GDALGetDataTypeName(t) : "unknown";
  }
}

// Folds only the ASCII letters, whatever the locale. The sizes are compared first because
// std::equal is given no end for `b` and would otherwise read past it.
bool lower_equal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == (y >= 'A' && y <= 'Z' ? y + ('a' - 'A') : y);
         });
}

bool starts_without_case(std::string_view name, std::string_view prefix) noexcept {
  return name.size() >= prefix.size() && lower_equal(name.substr(0, prefix.size()), prefix);
}

// The name must be longer than the suffix, so a file called just ".msk" is not taken for a
// sidecar. starts_without_case, by contrast, accepts a name equal to its prefix.
bool ends_without_case(std::string_view name, std::string_view suffix) noexcept {
  return name.size() > suffix.size() && lower_equal(name.substr(name.size() - suffix.size()), suffix);
}

// The sidecars GDAL opens as rasters with any of its drivers, the leading
// bytes of the format GDAL writes them in, and what the refusal of another
// format says.
struct RasterSidecar {
  std::string_view suffix;
  // A match with any one of these at the start of the file is enough.
  std::vector<std::string_view> magics;
  std::string_view format;  // "a TIFF"
  std::string_view role;    // "mask, which is"
  std::string_view driver;  // GDAL's driver of the format
};
const std::array<RasterSidecar, 3>& raster_sidecars() {
  // The lengths are spelled out because each signature holds a zero byte, at which a view made
  // from the plain literal would end: "MM\0*" would shrink to "MM" and match far too much.
  static const std::vector<std::string_view> tiff{std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                                  std::string_view("II+\0", 4), std::string_view("MM\0+", 4)};
  static const std::array<RasterSidecar, 3> kinds{{
      {".msk", tiff, "a TIFF", "mask, which is", "GTiff"},
      {".ovr", tiff, "a TIFF", "overviews, which are", "GTiff"},
      {".aux", {std::string_view("EHFA_HEADER_TAG")}, "an Imagine (HFA) file", "overviews, which are", "HFA"},
  }};
  return kinds;
}

// Lets a unique_ptr own a directory stream. closedir also closes the descriptor the stream was
// made from.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The first bytes of the regular file `name` of the folder `dir_fd` (at most
// `count`); nothing when it cannot be opened or is not a regular file once
// open (opened without blocking, so a FIFO put in its place does not wait
// for a writer).
std::optional<std::string> leading_bytes(int dir_fd, const char* name, std::size_t count) {
  const io::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string out(count, '\0');
  struct stat st{};
  ssize_t got = -1;
  // The type is checked on the open descriptor, not on the name, so the file tested is the file
  // read even if the entry is replaced meanwhile. A file shorter than `count` gives a shorter
  // string, and an empty one an empty string, which callers must tell apart from nothing.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) got = ::read(fd.get(), out.data(), count);
  if (got < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(got));
  return out;
}

// Must fold the same letters as lower_equal: geotiff_siblings finds regular files by this key and
// the other entries through starts_without_case, and both have to agree on what matches.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// What a folder's listing holds for geotiff_siblings: its regular files by
// their directory entries' types, and the entries that need fstatat each
// time (links, whose targets may change while the folder does not, and
// entries of unknown type).
struct FolderEntries {
  // Sorting by the lower-case name puts the names that share a prefix next to each other, so that
  // geotiff_siblings can find them with a binary search.
  std::vector<std::pair<std::string, std::string>> regular;  // (lower-case name, name), sorted
  std::vector<std::string> to_check;
  std::vector<std::string> others;  // FIFOs, devices, sockets, folders
};

// Sorts entries by the type readdir reports, without a stat for each. "." and ".." are dropped;
// other entries that are neither regular files, links nor of unknown type go to `others`.
FolderEntries list_folder(DIR* dir) {
  FolderEntries out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_REG)
      out.regular.emplace_back(lower_case(entry->d_name), entry->d_name);
    else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
      out.to_check.emplace_back(entry->d_name);
    else if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
      out.others.emplace_back(entry->d_name);
  }
  std::sort(out.regular.begin(), out.regular.end());
  return out;
}

// The listings of the folders listed last, each reused while the folder's
// identity and times are those it was listed at (an entry added, removed or
// renamed changes its modification time). A folder changed within the last
// two seconds is listed each time: its times may not yet tell a further
// change apart (coarse file system clocks).
class FolderListings {
 public:
  // Gives the listing of `folder`, which `dir_fd` must have open, or null when it cannot be read.
  // The mutex is held only around the uses of kept_, not while the folder is read, so two threads
  // may list the same folder at once. The result is shared, so it stays valid for its holder after
  // the cache has dropped it.
  std::shared_ptr<const FolderEntries> of(const std::string& folder, int dir_fd) {
    // Taken before the folder is listed. If an entry changes during the listing, the listing is
    // kept under the older times, and the next call sees a mismatch and lists again.
    struct stat st{};
    if (::fstat(dir_fd, &st) != 0) return nullptr;
    {
      const std::lock_guard<threads::ForkSafeMutex> hold(mutex_);
      if (mutex_.take_fork_reset()) kept_.clear();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->folder == folder && same_times(it->st, st)) {
          // Moves the hit to the front, so that the entry dropped from the back is the one unused
          // for longest. splice relinks the node and copies nothing.
          kept_.splice(kept_.begin(), kept_, it);
          return kept_.front().entries;
        }
    }
    // The stream closes its descriptor at the end, while the caller still needs `dir_fd` for its
    // openat and fstatat calls; hence a duplicate. It shares the read position of `dir_fd`, so the
    // caller must pass a freshly opened folder.
    io::UniqueFd again(::dup(dir_fd));
    if (!again) return nullptr;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(again.get()));
    if (!dir) return nullptr;
    (void)again.release();  // the listing owns it
    auto entries = std::make_shared<const FolderEntries>(list_folder(dir.get()));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The later of the two times counts. A folder last changed at second 100 is not kept when the
    // clock says 101, but is at 102. A time in the future gives a negative difference and is not
    // kept either.
    if (now.tv_sec - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) >= 2) {
      const std::lock_guard<threads::ForkSafeMutex> hold(mutex_);
      // Removes the outdated listing of this folder, or one another thread has added meanwhile, so
      // that a folder has at most one entry.
      kept_.remove_if([&](const Kept& k) { return k.folder == folder; });
      kept_.push_front({folder, st, entries});
      if (kept_.size() > kFolders) kept_.pop_back();
    }
    return entries;
  }

 private:
  static constexpr std::size_t kFolders = 8;
  struct Kept {
    std::string folder;
    struct stat st;
    std::shared_ptr<const FolderEntries> entries;
  };
  // Device and inode tell a folder replaced by another of the same path. The change time is
  // compared as well, since the modification time alone can be set back by a program.
  static bool same_times(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  // Guards kept_. When it reports a reset after a fork, the list is emptied before it is searched.
  threads::ForkSafeMutex mutex_;
  std::list<Kept> kept_;
};

// A function-local static is built on first use, and its initialization is thread-safe, so callers
// in several threads share one cache.
FolderListings& folder_listings() {
  static FolderListings listings;
  return listings;
}

// Whether the sidecar `name` of the raster `raster` may be listed: it is no
// raster sidecar, or one in the format GDAL writes it in. ValueError for one
// that another driver of GDAL reads.
bool listable_sidecar(int dir_fd, const std::string& folder, const std::string& name, const std::string& raster) {
  for (const RasterSidecar& kind : raster_sidecars()) {
    if (!ends_without_case(name, kind.suffix)) continue;
    // Enough bytes are read for the longest signature of the kind: 4 for ".msk" and ".ovr", 15 for
    // ".aux". The comparison below checks the length first, because the file may hold fewer.
    std::size_t longest = 0;
    for (std::string_view m : kind.magics) longest = std::max(longest, m.size());
    const std::optional<std::string> head = leading_bytes(dir_fd, name.c_str(), longest);
    // Returning false leaves the entry out of the list given to GDAL. That is the answer for a
    // sidecar that cannot be read, is empty, or is recognized by none of GDAL's drivers; only one
    // that another driver claims stops the run.
    if (!head) return false;
    for (std::string_view m : kind.magics)
      if (head->size() >= m.size() && std::string_view(*head).substr(0, m.size()) == m) return true;
    if (head->empty()) return false;
    // GDAL would open it with another driver, which may read further files
    // it names: its mask or overviews are not read here.
    const std::string full = folder + "/" + name;
    // The sibling list names the sidecar alone, so that identifying it does not depend on the
    // folder's other entries.
    const char* const own[] = {name.c_str(), nullptr};
    GDALDriverH driver = nullptr;
    {
      GdalQuietErrors quiet;
      driver = GDALIdentifyDriverEx(full.c_str(), GDAL_OF_RASTER, nullptr, own);
    }
    if (!driver) return false;
    const char* format = GDALGetDriverShortName(driver);
    throw ValueError("'" + full + "' beside '" + raster + "' is not " + std::string(kind.format) +
                     " but a file of GDAL's " + (format ? format : "unknown") +
                     " driver: GDAL would read it as the raster's " + std::string(kind.role) + " read here only from " +
                     std::string(kind.format) + "; write it as " + std::string(kind.format) +
                     " (gdal_translate -of " + std::string(kind.driver) + ") or remove it");
  }
  return true;
}

}  // namespace

// Returns the names, without folder, that GDAL may look at beside the raster. The raster's own
// name always comes first, and stands alone when the folder cannot be opened or listed, or the
// path is one of GDAL's virtual ones. Throws ValueError for a sidecar that listable_sidecar
// refuses, or for an irregular entry beside a mask.
std::vector<std::string> geotiff_siblings(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  std::vector<std::string> out{name};
  if (path.rfind("/vsi", 0) == 0) return out;
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  // Matching by the stem, not the whole name, covers both naming styles: for "scene.tif" it finds
  // "scene.tfw" as well as "scene.tif.msk". It also lets in neighbours such as "scene2.tif", which
  // do no harm as mere names in the list.
  const std::string stem = p.stem().string();
  const io::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  const int dir_fd = dir.get();
  const std::shared_ptr<const FolderEntries> entries = folder_listings().of(folder, dir_fd);
  if (!entries) return out;
  std::vector<std::string> names;
  const std::string lowered = lower_case(stem);
  // The empty second member sorts before any real name, so the search lands on the first entry
  // whose lower-case name is not below the stem. Names with that prefix follow without a gap, and
  // the loop ends at the first one without it.
  for (auto it = std::lower_bound(entries->regular.begin(), entries->regular.end(),
                                  std::pair<std::string, std::string>(lowered, std::string()));
       it != entries->regular.end() && it->first.compare(0, lowered.size(), lowered) == 0; ++it)
    if (it->second != name) names.push_back(it->second);
  std::vector<std::string> irregular;  // the entries named after the raster that are no regular files
  for (const std::string& n : entries->to_check) {
    if (n == name || !starts_without_case(n, stem)) continue;
    struct stat st{};
    // Flags of 0 make fstatat follow links, so a link to a regular file counts as one, while a
    // broken link or one to a folder is irregular.
    if (::fstatat(dir_fd, n.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
      names.push_back(n);
    else
      irregular.push_back(n);
  }
  for (const std::string& n : entries->others)
    if (starts_without_case(n, stem)) irregular.push_back(n);
  // The regular files come in the order of their lower-case names and the checked ones are
  // appended after them; sorting both lists makes the result, and the entry an error names,
  // independent of the order readdir gave.
  std::sort(names.begin(), names.end());
  std::sort(irregular.begin(), irregular.end());
  for (const std::string& n : names)
    if (listable_sidecar(dir_fd, folder, n, path)) out.push_back(n);
  // GDAL opens a mask sidecar without the list: it lists the folder itself
  // and opens the mask's own sidecars (its .aux.xml, world files, ...), all
  // named after the raster's file name. Beside a mask, no such entry may be
  // other than a regular file.
  const auto mask = std::find_if(out.begin() + 1, out.end(), [](const std::string& n) {
    return ends_without_case(n, ".msk");
  });
  if (mask != out.end())
    for (const std::string& n : irregular)
      if (starts_without_case(n, name))
        throw ValueError("'" + folder + "/" + n + "' beside the mask '" + folder + "/" + *mask +
                         "' is not a regular file: GDAL looks the mask's own sidecars up in the folder and would "
                         "open it; remove it");
  return out;
}

// Returns a dataset the caller must close, or null when GDAL cannot open the file; the reason is
// then GDAL's last error. Only the GTiff driver is tried, so a file of another format fails
// instead of being opened by its own driver. ValueError from geotiff_siblings passes through
// before GDAL opens anything.
void* open_geotiff(const std::string& path) {
  register_gdal_drivers();
  const std::vector<std::string> names = geotiff_siblings(path);
  // Pointers into `names`, ended by a null as GDAL expects; `names` must outlive the open call and
  // not change until then.
  std::vector<const char*> siblings;
  for (const std::string& n : names) siblings.push_back(n.c_str());
  siblings.push_back(nullptr);
  const char* const drivers[] = {"GTiff", nullptr};
  return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, drivers, nullptr,
                    siblings.data());
}

// Tells the older way of marking int8 data: a Byte band with PIXELTYPE=SIGNEDBYTE in its image
// structure. GDAL delivers such values as unsigned, so a stored -56 arrives as 200 and the read
// methods have to turn it back.
bool holds_signed_bytes(void* band) {
  const auto h = static_cast<GDALRasterBandH>(band);
  if (GDALGetRasterDataType(h) != GDT_Byte) return false;
  const char* pixel_type = GDALGetMetadataItem(h, "PIXELTYPE", "IMAGE_STRUCTURE");
  return pixel_type && std::string_view(pixel_type) == "SIGNEDBYTE";
}

// A mask counts only when it is stored as such, not when GDAL derives it from the nodata value or
// an alpha band, or reports all pixels valid. Flags of 0 (a mask of one band) and GMF_PER_DATASET
// alone both pass.
bool is_file_mask(int mask_flags) noexcept {
  return (mask_flags & (GMF_ALL_VALID | GMF_NODATA | GMF_ALPHA)) == 0;
}

bool RasterInfo::masked() const noexcept {
  return std::find(band_masked.begin(), band_masked.end(), true) != band_masked.end();
}

// The signed-byte test must come first, since numpy_type_name sees only the Byte type and would
// answer "uint8".
std::string band_value_type(void* band) {
  if (holds_signed_bytes(band)) return "int8";
  return numpy_type_name(GDALGetRasterDataType(static_cast<GDALRasterBandH>(band)));
}

GeoTiff::GeoTiff(const std::string& path) : path_(path) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path, a folder and a path that cannot be
  // examined all end in the same FileNotFoundError.
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("No such raster file: '" + path + "'");
  // Clears GDAL's last error as well, so that the text in the ValueError below belongs to this
  // open and not to an earlier call.
  QuietErrors quiet;
  handle_ = open_geotiff(path);
  if (!handle_) throw ValueError("cannot read '" + path + "' as a GeoTIFF: " + QuietErrors::last());
  width_ = GDALGetRasterXSize(handle_);
  height_ = GDALGetRasterYSize(handle_);
  bands_ = GDALGetRasterCount(handle_);
}

namespace {

// GDAL reads a file's CRS through PROJ, whose database connections share
// SQLite's process-wide locks: its calls that may touch them (reading the
// CRS, and closing the file, which frees it) run under the one PROJ lock
// that a fork takes, so that a child forked while another thread reads a
// GeoTIFF finds those locks free.
void close_geotiff(GDALDatasetH handle) noexcept {
  // A GeoTiff that has been moved from holds a null handle, and takes no lock here.
  if (!handle) return;
  const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
  GDALClose(handle);
}

}  // namespace

GeoTiff::~GeoTiff() { close_geotiff(handle_); }

GeoTiff::GeoTiff(GeoTiff&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), width_(other.width_), height_(other.height_),
      bands_(other.bands_) {
  // Without this the destructor of `other` would close the dataset that now belongs to this
  // object.
  other.handle_ = nullptr;
}

GeoTiff& GeoTiff::operator=(GeoTiff&& other) noexcept {
  // Assigning an object to itself must not reach the close below, which would leave it with a
  // closed handle.
  if (this != &other) {
    close_geotiff(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    width_ = other.width_;
    height_ = other.height_;
    bands_ = other.bands_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Collects the description of the raster and its bands without reading pixels. The band lists run
// in band order and have band_count entries each, and data_type is that of the first band, left at
// its default when there are none.
RasterInfo GeoTiff::info() const {
  RasterInfo r;
  r.path = path_;
  r.width = width_;
  r.height = height_;
  r.band_count = bands_;
  QuietErrors quiet;
  double gt[6];
  if (GDALGetGeoTransform(handle_, gt) == CE_None) {
    r.has_geotransform = true;
    for (int i = 0; i < 6; ++i) r.geotransform[static_cast<std::size_t>(i)] = gt[i];
  } else {
    // Control points are counted only when there is no geotransform, so a nonzero count means the
    // file has no other georeference that GDAL reports. The max keeps a negative count out.
    r.control_points = std::max(GDALGetGCPCount(handle_), 0);
  }
  {
    const std::lock_guard<threads::ForkHeldMutex> lock(proj_lock());
    if (const char* wkt = GDALGetProjectionRef(handle_)) r.crs_wkt = wkt;
  }
  for (int b = 1; b <= bands_; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(handle_, b);
    const char* desc = GDALGetDescription(band);
    r.band_descriptions.emplace_back(desc ? desc : "");
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(band, &has);
    r.nodata.push_back(has ? std::optional<double>(nd) : std::nullopt);
    r.band_types.push_back(band_value_type(band));
    // GDAL answers 1 for the scale and 0 for the offset of a band that declares neither, so the
    // pair then changes no value.
    r.band_scaling.push_back({GDALGetRasterScale(band, nullptr), GDALGetRasterOffset(band, nullptr)});
    r.band_masked.push_back(is_file_mask(GDALGetMaskFlags(band)));
    if (b == 1) r.data_type = r.band_types.back();
  }
  return r;
}

void GeoTiff::read_band(int band, std::span<double> out) const {
  if (static_cast<std::int64_t>(out.size()) != width_ * height_) throw ValueError("band buffer does not match the raster");
  read_rows(band, 0, height_, out);
}

// With no bands every index is refused. Callers run it before they pass band + 1 to
// GDALGetRasterBand, whose null result for a bad index is not tested for.
void GeoTiff::check_band(int band) const {
  if (band < 0 || band >= bands_)
    throw IndexError("band " + std::to_string(band) + " out of range for '" + path_ + "' with " +
                     std::to_string(bands_) + " band(s)");
}

bool GeoTiff::signed_bytes(int band) const {
  check_band(band);
  return holds_signed_bytes(GDALGetRasterBand(handle_, band + 1));
}

// Shared by the three read_rows overloads. `gdal_type` must be the type of the elements `out`
// points to, and `size` counts elements, not bytes; GDAL converts the stored values to that type.
// Signed bytes are left to the overloads, which know the element type.
void GeoTiff::read_rows_as(int band, std::int64_t first_row, std::int64_t rows, void* out, std::size_t size,
                           int gdal_type) const {
  check_band(band);
  // Subtracting avoids an overflow of first_row + rows. For 100 rows in the file and 30 wanted,
  // first_row may be at most 70; more than 100 wanted makes the difference negative, so no
  // first_row passes.
  if (first_row < 0 || rows < 0 || first_row > height_ - rows)
    throw IndexError("rows out of range for '" + path_ + "' of " + std::to_string(height_) + " rows");
  if (static_cast<std::int64_t>(size) != width_ * rows) throw ValueError("row buffer does not match the window");
  if (rows == 0 || width_ == 0) return;
  QuietErrors quiet;
  GDALRasterBandH h = GDALGetRasterBand(handle_, band + 1);
  if (GDALRasterIOEx(h, GF_Read, 0, static_cast<int>(first_row), static_cast<int>(width_), static_cast<int>(rows),
                     out, static_cast<int>(width_), static_cast<int>(rows), static_cast<GDALDataType>(gdal_type), 0,
                     0, nullptr) != CE_None)
    throw ValueError("cannot read band " + std::to_string(band + 1) + " of '" + path_ + "': " + QuietErrors::last());
}

// Doubles hold integers exactly only up to 2^53; the 64-bit overloads below exist beside this one
// for values past that.
void GeoTiff::read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<double> out) const {
  read_rows_as(band, first_row, rows, out.data(), out.size(), GDT_Float64);
  if (signed_bytes(band)) reinterpret_signed_bytes(out);
}

void GeoTiff::read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<std::int64_t> out) const {
  read_rows_as(band, first_row, rows, out.data(), out.size(), GDT_Int64);
  if (signed_bytes(band)) reinterpret_signed_bytes(out);
}

void GeoTiff::read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<std::uint64_t> out) const {
  read_rows_as(band, first_row, rows, out.data(), out.size(), GDT_UInt64);
  if (signed_bytes(band)) reinterpret_signed_bytes(out);
}

namespace {

// The GDAL type, size and memory of a window's values.
struct WindowBuffer {
  void* data;
  std::size_t size;
  GDALDataType type;
  GSpacing item;
};
// Maps the span held by the variant to what GDAL needs. float is the case that falls through to
// GDT_Float32, so a further element type added to WindowValues needs its own line here, or GDAL
// would write floats into it.
WindowBuffer buffer_of(WindowValues out) {
  return std::visit(
      [](auto s) {
        using T = typename decltype(s)::element_type;
        GDALDataType type = GDT_Float32;
        if constexpr (std::is_same_v<T, std::int32_t>) type = GDT_Int32;
        if constexpr (std::is_same_v<T, std::uint32_t>) type = GDT_UInt32;
        if constexpr (std::is_same_v<T, std::int64_t>) type = GDT_Int64;
        if constexpr (std::is_same_v<T, std::uint64_t>) type = GDT_UInt64;
        if constexpr (std::is_same_v<T, double>) type = GDT_Float64;
        return WindowBuffer{s.data(), s.size(), type, static_cast<GSpacing>(sizeof(T))};
      },
      out);
}

}  // namespace

void GeoTiff::read_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                          std::span<float> out) const {
  read_typed_window(band, col0, row0, cols, rows, out);
}

// Reads one band's window row by row without gaps, converted to the element type of `values`. An
// empty window is accepted, even at the far edge, and returns before GDAL is called.
void GeoTiff::read_typed_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                                WindowValues values) const {
  check_band(band);
  // Once this holds, the four numbers lie within the raster's size, which GDAL itself gives as
  // int, so the casts below lose nothing.
  if (col0 < 0 || row0 < 0 || cols < 0 || rows < 0 || col0 > width_ - cols || row0 > height_ - rows)
    throw IndexError("window out of range for '" + path_ + "' of " + std::to_string(height_) + " x " +
                     std::to_string(width_) + " pixels");
  const WindowBuffer out = buffer_of(values);
  if (static_cast<std::int64_t>(out.size) != cols * rows) throw ValueError("window buffer does not match the window");
  if (rows == 0 || cols == 0) return;
  QuietErrors quiet;
  GDALRasterBandH h = GDALGetRasterBand(handle_, band + 1);
  if (GDALRasterIOEx(h, GF_Read, static_cast<int>(col0), static_cast<int>(row0), static_cast<int>(cols),
                     static_cast<int>(rows), out.data, static_cast<int>(cols), static_cast<int>(rows), out.type,
                     0, 0, nullptr) != CE_None)
    throw ValueError("cannot read band " + std::to_string(band + 1) + " of '" + path_ + "': " + QuietErrors::last());
  if (holds_signed_bytes(h)) std::visit([](auto s) { reinterpret_signed_bytes(s); }, values);
}

void GeoTiff::read_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                                      std::span<float> out) const {
  read_typed_window_interleaved(col0, row0, cols, rows, out);
}

// Reads all bands at once with the values of a pixel side by side: band b of the pixel in row r
// and column c lands at index (r * cols + c) * bands_ + b.
void GeoTiff::read_typed_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols,
                                            std::int64_t rows, WindowValues values) const {
  if (col0 < 0 || row0 < 0 || cols < 0 || rows < 0 || col0 > width_ - cols || row0 > height_ - rows)
    throw IndexError("window out of range for '" + path_ + "' of " + std::to_string(height_) + " x " +
                     std::to_string(width_) + " pixels");
  const WindowBuffer out = buffer_of(values);
  if (static_cast<std::int64_t>(out.size) != cols * rows * bands_)
    throw ValueError("window buffer does not match the window");
  if (out.size == 0) return;
  QuietErrors quiet;
  const GSpacing item = out.item;
  // The null band list means all bands in file order. The spacings are in bytes, from pixel to
  // pixel, row to row and band to band: for 3 float bands and 100 columns they are 12, 1200 and 4.
  if (GDALDatasetRasterIOEx(handle_, GF_Read, static_cast<int>(col0), static_cast<int>(row0), static_cast<int>(cols),
                            static_cast<int>(rows), out.data, static_cast<int>(cols), static_cast<int>(rows),
                            out.type, bands_, nullptr, item * bands_, item * bands_ * cols, item,
                            nullptr) != CE_None)
    throw ValueError("cannot read '" + path_ + "': " + QuietErrors::last());
  const auto stride = static_cast<std::size_t>(bands_);
  // Bands may differ in signedness, so each is corrected on its own, starting at element b and
  // stepping over the other bands' values.
  for (int b = 0; b < bands_; ++b)
    if (signed_bytes(b))
      std::visit([&](auto s) { reinterpret_signed_bytes(s, stride, static_cast<std::size_t>(b)); }, values);
}

// Reads the whole raster in the type of band 1, so other bands are converted to it when theirs
// differs. Signed bytes need no correction here: the bytes go out as stored, and whoever views
// them as int8 gets the right values.
void GeoTiff::read_interleaved(std::span<std::byte> out) const {
  if (bands_ < 1) throw ValueError("'" + path_ + "' has no bands");
  const GDALDataType type = GDALGetRasterDataType(GDALGetRasterBand(handle_, 1));
  const auto item = static_cast<std::int64_t>(GDALGetDataTypeSizeBytes(type));
  if (static_cast<std::int64_t>(out.size()) != width_ * height_ * bands_ * item)
    throw ValueError("frame buffer does not match the raster");
  if (out.empty()) return;
  QuietErrors quiet;
  if (GDALDatasetRasterIOEx(handle_, GF_Read, 0, 0, static_cast<int>(width_), static_cast<int>(height_), out.data(),
                            static_cast<int>(width_), static_cast<int>(height_), type, bands_, nullptr,
                            item * bands_, item * bands_ * width_, item, nullptr) != CE_None)
    throw ValueError("cannot read '" + path_ + "': " + QuietErrors::last());
}

bool GeoTiff::has_mask(int band) const {
  check_band(band);
  QuietErrors quiet;
  return is_file_mask(GDALGetMaskFlags(GDALGetRasterBand(handle_, band + 1)));
}

// Writes 1 where the mask hides a pixel and 0 where it is valid. The result tells whether the band
// has a stored mask, not whether any pixel in the window is hidden.
bool GeoTiff::read_mask_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                               std::span<std::uint8_t> out) const {
  check_band(band);
  if (col0 < 0 || row0 < 0 || cols < 0 || rows < 0 || col0 > width_ - cols || row0 > height_ - rows)
    throw IndexError("window out of range for '" + path_ + "' of " + std::to_string(height_) + " x " +
                     std::to_string(width_) + " pixels");
  if (static_cast<std::int64_t>(out.size()) != cols * rows) throw ValueError("mask buffer does not match the window");
  // Done before the mask is looked for, so that a band without one leaves a buffer that marks
  // nothing as hidden.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!has_mask(band)) return false;
  if (out.empty()) return true;
  QuietErrors quiet;
  GDALRasterBandH mask = GDALGetMaskBand(GDALGetRasterBand(handle_, band + 1));
  if (!mask || GDALRasterIOEx(mask, GF_Read, static_cast<int>(col0), static_cast<int>(row0), static_cast<int>(cols),
                              static_cast<int>(rows), out.data(), static_cast<int>(cols), static_cast<int>(rows),
                              GDT_Byte, 0, 0, nullptr) != CE_None)
    throw ValueError("cannot read the mask of band " + std::to_string(band + 1) + " of '" + path_ +
                     "': " + QuietErrors::last());
  // GDAL's masks run the other way, with 0 for a hidden pixel: 0 becomes 1, and 255 or any other
  // value becomes 0.
  for (std::uint8_t& v : out) v = v == 0 ? 1 : 0;
  return true;
}

// Fills the same layout as read_typed_window_interleaved, so mask and value of a pixel's band
// share one index. Returns true when at least one band has a stored mask.
bool GeoTiff::read_mask_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols,
                                           std::int64_t rows, std::span<std::uint8_t> out) const {
  if (col0 < 0 || row0 < 0 || cols < 0 || rows < 0 || col0 > width_ - cols || row0 > height_ - rows)
    throw IndexError("window out of range for '" + path_ + "' of " + std::to_string(height_) + " x " +
                     std::to_string(width_) + " pixels");
  if (static_cast<std::int64_t>(out.size()) != cols * rows * bands_)
    throw ValueError("mask buffer does not match the window");
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  bool any = false;
  std::vector<std::uint8_t> plane;
  const auto stride = static_cast<std::size_t>(bands_);
  for (int b = 0; b < bands_; ++b) {
    // The band's places keep the zeros filled in above.
    if (!has_mask(b)) continue;
    plane.resize(static_cast<std::size_t>(cols * rows));
    read_mask_window(b, col0, row0, cols, rows, plane);
    // With 3 bands, pixel 5 of band 2 goes to element 5 * 3 + 2 = 17.
    for (std::size_t q = 0; q < plane.size(); ++q) out[q * stride + static_cast<std::size_t>(b)] = plane[q];
    any = true;
  }
  return any;
}

std::string GeoTiff::band_type(int band) const {
  check_band(band);
  return band_value_type(GDALGetRasterBand(handle_, band + 1));
}

// Bytes per value of band 1, the type read_interleaved delivers. That method's buffer therefore
// takes width * height * bands * item_size() bytes.
std::size_t GeoTiff::item_size() const {
  if (bands_ < 1) return 0;
  return static_cast<std::size_t>(GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(handle_, 1))));
}

std::optional<double> GeoTiff::nodata(int band) const {
  check_band(band);
  QuietErrors quiet;
  int has = 0;
  const double nd = GDALGetRasterNoDataValue(GDALGetRasterBand(handle_, band + 1), &has);
  return has ? std::optional<double>(nd) : std::nullopt;
}

// The 64-bit types have their own GDAL calls because a double cannot hold all their values:
// 9007199254740993 would come back as 9007199254740992 and no longer match the pixels.
std::optional<values::NodataValue> GeoTiff::declared_nodata(int band) const {
  check_band(band);
  QuietErrors quiet;
  GDALRasterBandH h = GDALGetRasterBand(handle_, band + 1);
  int has = 0;
  switch (GDALGetRasterDataType(h)) {
    case GDT_Int64: {
      const std::int64_t nd = GDALGetRasterNoDataValueAsInt64(h, &has);
      return has ? std::optional(values::NodataValue::integer(nd)) : std::nullopt;
    }
    case GDT_UInt64: {
      const std::uint64_t nd = GDALGetRasterNoDataValueAsUInt64(h, &has);
      return has ? std::optional(values::NodataValue::integer(nd)) : std::nullopt;
    }
    default: {
      const double nd = GDALGetRasterNoDataValue(h, &has);
      return has ? std::optional<values::NodataValue>(nd) : std::nullopt;
    }
  }
}

// Nothing when the file declares no geotransform; GDAL's default in that case is not passed on.
std::optional<std::array<double, 6>> GeoTiff::geotransform() const {
  QuietErrors quiet;
  std::array<double, 6> gt{};
  if (GDALGetGeoTransform(handle_, gt.data()) != CE_None) return std::nullopt;
  return gt;
}

RasterInfo read_raster_info(const std::string& path) { return GeoTiff(path).info(); }

// Reorders GDAL's (origin x, column step x, row step x, origin y, column step y, row step y) into
// a, b, c, d, e, f. For example (500000, 10, 0, 4600000, 0, -10) becomes (10, 0, 500000, 0, -10,
// 4600000).
std::array<double, 6> affine_of_geotransform(const std::array<double, 6>& gt) noexcept {
  return {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

// Drops the control points when there is a geotransform, so the two never appear together in a
// grid made here.
RasterGrid grid_of(const RasterInfo& info) {
  return RasterGrid{info.path, info.width, info.height,
                    info.has_geotransform ? std::optional(info.geotransform) : std::nullopt, info.crs_wkt,
                    info.has_geotransform ? 0 : info.control_points};
}

namespace {

bool only_control_points(const RasterGrid& grid) noexcept { return !grid.geotransform && grid.control_points > 0; }

std::string control_points_count(const RasterGrid& grid) {
  return std::to_string(grid.control_points) + " ground control point" + (grid.control_points == 1 ? "" : "s");
}

}  // namespace

// Nothing unless control points are the only georeference, so callers can use the result both as
// the test and as the message.
std::optional<std::string> control_points_text(const RasterGrid& first) {
  if (!only_control_points(first)) return std::nullopt;
  return "'" + first.path + "' is georeferenced only by " + control_points_count(first) +
         ", which are not read: the frames carry no CRS and no transform; warp the files onto a grid first "
         "(gdalwarp -t_srs <CRS> in.tif out.tif).";
}

std::optional<std::string> control_points_line(const RasterGrid& first) {
  auto text = control_points_text(first);
  if (text) *text = "Warning: " + *text;
  return text;
}

namespace {

std::string geotransform_text(const std::optional<std::array<double, 6>>& g) {
  if (!g) return "none";
  std::string out = "(";
  for (std::size_t i = 0; i < g->size(); ++i) out += (i ? ", " : "") + json::dumps(json::Value((*g)[i]));
  return out + ")";
}

// Two absent geotransforms are equal, and one absent differs from one present. The tolerance grows
// with the larger magnitude but never falls below 1e-9: an origin of 500000 may differ by 0.0005,
// a pixel size of 10 by 0.00000001.
bool same_geotransform(const std::optional<std::array<double, 6>>& a, const std::optional<std::array<double, 6>>& b) {
  if (!a || !b) return !a && !b;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (std::abs((*a)[i] - (*b)[i]) > 1e-9 * std::max({1.0, std::abs((*a)[i]), std::abs((*b)[i])})) return false;
  return true;
}

}  // namespace

// Throws ValueError at the first difference, in the order size, kind of georeference, CRS,
// geotransform. The control point cases come before the general ones so that the message can name
// the remedy, warping, rather than only report a missing geotransform.
void check_same_grid(const RasterGrid& file, const RasterGrid& first) {
  const std::string named = "'" + file.path + "'";
  if (file.width != first.width || file.height != first.height)
    throw ValueError(named + " is " + std::to_string(file.height) + "x" + std::to_string(file.width) +
                     " pixels; the first frame is " + std::to_string(first.height) + "x" +
                     std::to_string(first.width));
  if (only_control_points(file) && first.geotransform)
    throw ValueError(named + " is georeferenced only by " + control_points_count(file) +
                     "; the first frame has the geotransform " + geotransform_text(first.geotransform) +
                     ": warp the file onto the first frame's grid first (gdalwarp)");
  if (only_control_points(first) && file.geotransform)
    throw ValueError(named + " has the geotransform " + geotransform_text(file.geotransform) + "; the first frame is georeferenced only by " + control_points_count(first) +
                     ": warp the files onto one grid first (gdalwarp)");
  if (!same_crs(file.crs_wkt, first.crs_wkt))
    throw ValueError(named + " is in the CRS " + crs_label(file.crs_wkt) + "; the first frame is in " +
                     crs_label(first.crs_wkt));
  if (!same_geotransform(file.geotransform, first.geotransform)) {
    // The two differ, so when this file has none the first frame must have one. In the opposite
    // case the message below prints the first frame's as "none".
    if (!file.geotransform)
      throw ValueError(named + " has no geotransform; the first frame has " + geotransform_text(first.geotransform));
    throw ValueError(named + " has the geotransform " + geotransform_text(file.geotransform) +
                     "; the first frame has " + geotransform_text(first.geotransform));
  }
}

}  // namespace quorlib::raster
