/*
 * Opens a path as T frames of H by W pixels with C bands and serves rectangular windows of it,
 * from GeoTIFF bands or a staged NPY folder. open_tile_source picks the reader from the dataset
 * mode and the kind of path; raster inputs become lists of file-and-band pairs, one list per
 * frame. Constructors compare shapes and grids before a window is read. Callers enter through the
 * public TileSource methods, which check the request before calling the virtual ones, so the
 * overrides index unchecked. Raster reads share a cache of open files under a mutex; NPY reads
 * open their file per call and need no lock.
 */
#include "raster/tile_sources.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <type_traits>
#include <variant>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"
#include "json/json.hpp"
#include "raster/crs_text.hpp"
#include "raster/frame_series.hpp"
#include "raster/geotiff.hpp"
#include "raster/npy.hpp"
#include "raster/raster_folder.hpp"
#include "common/band_names.hpp"
#include "raster/time_axis.hpp"

namespace quorlib::raster {
namespace {

// 64 MiB. The size is compared with this before the metadata is read into memory, so an oversized
// file is refused rather than loaded.
constexpr std::uint64_t kMaxMetadataBytes = 64ull << 20;

// The window type of values stored as `dtype`: its own for an integer type
// float32 would round, else float32.
std::string exact_window_type(const std::string& dtype) {
  // float32 holds integers exactly up to 2^24, so 16777217 stored as int32 would come back as
  // 16777216. float64 is not in the list: a plain float64 band is read as float32.
  return dtype == "int32" || dtype == "uint32" || dtype == "int64" || dtype == "uint64" ? dtype : "float32";
}

// The window type of a frame whose bands are stored as `types`: their one
// type's (exact_window_type), else a type that holds each band's values:
// float32 for 8- and 16-bit integers and float32, int64 for integers with a
// 64-bit one (none uint64), else float64.
std::string mixed_window_type(std::span<const std::string> types) {
  // Must come first, since the next test calls front().
  if (types.empty()) return "float32";
  // A frame of one type is settled here, so the tests below see real mixes: all float64 gives
  // float32, while float64 beside uint8 gives float64.
  if (std::all_of(types.begin(), types.end(), [&](const std::string& t) { return t == types.front(); }))
    return exact_window_type(types.front());
  const auto all = [&](std::initializer_list<std::string_view> names) {
    return std::all_of(types.begin(), types.end(), [&](const std::string& t) {
      return std::find(names.begin(), names.end(), t) != names.end();
    });
  };
  // Each of these fits float32's 24-bit significand, so uint8 beside int16 loses nothing.
  if (all({"bool", "uint8", "int8", "uint16", "int16", "float32"})) return "float32";
  // An int64 band has to be present: uint32 beside int32 passes the first test but not the second.
  // uint64 is left out because its upper half does not fit int64.
  if (all({"bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "int64"}) &&
      std::find(types.begin(), types.end(), "int64") != types.end())
    return "int64";
  // uint32 beside int32 ends here, and so does int32 beside float32; both pairs fit float64's
  // 53-bit significand.
  return "float64";
}

template <class T>
constexpr std::string_view window_type_name() {
  // These names must stay the same strings as mixed_window_type returns, because read_window
  // compares the two. A float buffer matches no branch and takes the final return.
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  return "float32";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char may be negative
  // for a non-ASCII byte, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint64_t size_of(const std::string& path) {
  struct stat st{};
  // A failed stat counts as 0 bytes, so it lowers the reported total instead of throwing.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Frames whose bands come from GeoTIFF bands: one plan per frame, one band
// source per cube band. Every raster is checked against the grid of the
// first one (check_same_grid) when the source opens and again when it is
// opened for reading.
class RasterFramesSource final : public TileSource {
 public:
  // The outer list of frames runs over time and the inner one over the cube's bands; band numbers
  // count from zero. band_names may be shorter than the band list or empty.
  RasterFramesSource(std::string name, std::vector<std::vector<BandSource>> frames,
                     std::optional<std::vector<dates::DateTime>> frame_dates, std::vector<std::string> band_names,
                     std::optional<std::vector<double>> scales)
      : frames_(std::move(frames)) {
    // Both tests are needed before front().front() below. Later frames are covered by the band
    // count comparison, as C is at least 1 here.
    if (frames_.empty() || frames_.front().empty()) throw FileNotFoundError("the source has no frames");
    const GeoTiff first_file(frames_.front().front().path);
    const RasterInfo first = first_file.info();
    grid_ = grid_of(first);
    info_.name = std::move(name);
    info_.T = static_cast<std::int64_t>(frames_.size());
    info_.H = first.height;
    info_.W = first.width;
    info_.C = static_cast<std::int64_t>(frames_.front().size());
    // The type of the first file alone. Windows do not rely on it: their types are worked out per
    // frame below, from each band's own type.
    info_.dtype = first.data_type;
    if (grid_.geotransform) info_.transform = affine_of_geotransform(*grid_.geotransform);
    if (!first.crs_wkt.empty()) info_.crs = first.crs_wkt;
    info_.dates = std::move(frame_dates);
    info_.scales = std::move(scales);
    const int b0 = frames_.front().front().band;
    if (b0 >= first.band_count) throw ValueError("'" + first.path + "' has " + std::to_string(first.band_count) + " band(s)");
    // Declared as stored: a 64-bit integer band's nodata value exactly.
    info_.nodata = first_file.declared_nodata(b0);
    // These values describe the first frame. Frames whose files declare others are answered by
    // frame_band_nodata. The first file is already open and is reused; another path is opened for
    // one pass of the loop.
    for (const BandSource& b : frames_.front()) {
      const std::optional<GeoTiff> other = b.path == first.path ? std::nullopt : std::optional<GeoTiff>(std::in_place, b.path);
      const GeoTiff& file = other ? *other : first_file;
      if (b.band >= file.band_count())
        throw ValueError("'" + b.path + "' has " + std::to_string(file.band_count()) + " band(s)");
      info_.band_nodata.push_back(file.declared_nodata(b.band));
    }
    // A name comes from the caller, else from the file's band description, else from the band's
    // position. With names {"LAI"} and C = 2, band 0 is "LAI" and band 1 goes through the
    // fallbacks.
    for (std::int64_t c = 0; c < info_.C; ++c) {
      std::string n = c < static_cast<std::int64_t>(band_names.size()) ? band_names[static_cast<std::size_t>(c)] : "";
      const int band = frames_.front()[static_cast<std::size_t>(c)].band;
      // The descriptions at hand belong to the first file, so a band from another file skips them.
      // They are indexed by the band's number in its file, not by its position c in the cube.
      if (n.empty() && frames_.front()[static_cast<std::size_t>(c)].path == first.path && band < first.band_count)
        n = first.band_descriptions[static_cast<std::size_t>(band)];
      if (n.empty()) n = bands::file_band_name(static_cast<std::size_t>(c));
      info_.band_names.push_back(n);
    }
    for (const auto& f : frames_) {
      // Reads step through every frame with the same C, so a shorter frame would be indexed past
      // its end.
      if (static_cast<std::int64_t>(f.size()) != info_.C) throw ValueError("frames differ in their band count");
      info_.frame_files.push_back(f.front().path);
      for (const BandSource& b : f)
        if (info_.files.empty() || info_.files.back() != b.path) info_.files.push_back(b.path);
    }
    // The loop above skips repeats that follow one another; sorting brings the rest together for
    // unique. The result is no longer in frame order, so a frame's file must be looked up in
    // frame_files instead.
    std::sort(info_.files.begin(), info_.files.end());
    info_.files.erase(std::unique(info_.files.begin(), info_.files.end()), info_.files.end());
    // Every file joins the first one's grid before anything is read, so a run
    // refuses a file off the grid before it trains a chunk. Each file's bands
    // keep their types and their own nodata values, as those types hold them.
    struct FileBands {
      // The three lists run in parallel, indexed by the band's number in the file.
      std::vector<std::string> types;
      std::vector<std::optional<values::NodataValue>> nodata;
      std::vector<bool> masked;
    };
    const auto bands_of = [](const GeoTiff& tif, const RasterInfo& file) {
      FileBands out{file.band_types, {}, file.band_masked};
      for (int b = 0; b < file.band_count; ++b) {
        const auto declared = tif.declared_nodata(b);
        out.nodata.push_back(declared ? values::stored_nodata(*declared, file.band_types[static_cast<std::size_t>(b)])
                                      : std::nullopt);
      }
      return out;
    };
    // The first file is entered from the handle already open, which is why the loop below passes
    // over it.
    std::map<std::string, FileBands> file_bands{{first.path, bands_of(first_file, first)}};
    for (const std::string& f : info_.files)
      if (f != first.path) {
        // Closed at the end of each pass, so a long series does not pile up open files while it is
        // checked.
        const GeoTiff tif(f);
        const RasterInfo file = tif.info();
        check_same_grid(grid_of(file), grid_);
        file_bands.emplace(f, bands_of(tif, file));
      }
    for (const std::string& f : info_.files) info_.bytes_on_disk += size_of(f);
    for (const auto& frame : frames_) {
      std::vector<std::string> types;
      std::vector<std::optional<values::NodataValue>> nodata;
      std::vector<bool> masked;
      for (const BandSource& b : frame) {
        // at() finds every path: info_.files was filled from these same frames, and each of its
        // entries has been put in the map.
        const FileBands& file = file_bands.at(b.path);
        const auto band = static_cast<std::size_t>(b.band);
        // Band numbers were compared with their file for the first frame alone. A later frame may
        // name a band its file lacks; it then gets an empty type, no nodata value and no mask
        // here, rather than an index past the end.
        types.push_back(band < file.types.size() ? file.types[band] : "");
        nodata.push_back(band < file.nodata.size() ? file.nodata[band] : std::nullopt);
        masked.push_back(band < file.masked.size() && file.masked[band]);
      }
      // Has to run before the flags are moved away on the next line. One masked band in one frame
      // is enough to set it for the whole source.
      info_.masked = info_.masked || std::find(masked.begin(), masked.end(), true) != masked.end();
      frame_masked_.push_back(std::move(masked));
      window_types_.push_back(mixed_window_type(types));
      // Frames of files that declare the same values share one entry.
      if (nodata_sets_.empty() || nodata_sets_.back() != nodata) nodata_sets_.push_back(std::move(nodata));
      // Taken after the possible push, so it points at this frame's set whether new or shared.
      // Comparison is with the last set alone: frames declaring A, A, B, A get entries 0, 0, 1, 2.
      frame_set_.push_back(nodata_sets_.size() - 1);
    }
  }

  // Both setters are called by open_tile_source before it returns the source, so info_ does not
  // change during reads and needs no lock.
  void set_borrowed_dates(std::vector<bool> borrowed) { info_.borrowed_dates = std::move(borrowed); }
  void set_date_note(std::optional<std::string> note) { info_.date_note = std::move(note); }

 protected:
  std::string frame_window_type(std::int64_t t) const override { return window_types_[static_cast<std::size_t>(t)]; }
  std::vector<std::optional<values::NodataValue>> frame_band_nodata(std::int64_t t) const override {
    return nodata_sets_[frame_set_[static_cast<std::size_t>(t)]];
  }

  // Fills the window with bands interleaved, row by row. The caller has checked the frame, the
  // window, the buffer size and the element type.
  void read(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
            WindowValues values) const override {
    // Taken before whole_file, which already uses the cache. It is held through the pixel reads
    // too, because open returns a reference into the list and another thread could otherwise evict
    // that entry while it is in use.
    const std::lock_guard lock(mutex_);
    const std::int64_t rows = r1 - r0, cols = c1 - c0, C = info_.C;
    const auto& frame = frames_[static_cast<std::size_t>(t)];
    if (whole_file(frame)) {  // all bands of one file, in order: one interleaved read
      open(frame.front().path).read_typed_window_interleaved(c0, r0, cols, rows, values);
      return;
    }
    // The visit recovers the buffer's element type, so the plane below has the same one and the
    // copy into place converts nothing.
    std::visit(
        [&](auto out) {
          using V = typename decltype(out)::element_type;
          std::vector<V> plane(static_cast<std::size_t>(rows * cols));
          for (std::int64_t c = 0; c < C; ++c) {
            const BandSource& b = frame[static_cast<std::size_t>(c)];
            open(b.path).read_typed_window(b.band, c0, r0, cols, rows, std::span<V>(plane));
            // Spreads one band over the interleaved buffer: with C = 3, pixel 5 of band 1 goes to
            // 5 * 3 + 1 = 16.
            for (std::int64_t i = 0; i < rows * cols; ++i)
              out[static_cast<std::size_t>(i * C + c)] = plane[static_cast<std::size_t>(i)];
          }
        },
        values);
  }

  // Answers from the flags gathered by the constructor, so it touches no file and takes no lock.
  bool frame_has_mask(std::int64_t t) const override {
    const std::vector<bool>& masked = frame_masked_[static_cast<std::size_t>(t)];
    return std::find(masked.begin(), masked.end(), true) != masked.end();
  }

  bool read_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                 std::span<std::uint8_t> out) const override {
    // Cleared before anything else, so the buffer is defined on the early return and bands without
    // a mask keep 0 in their places.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (!frame_has_mask(t)) return false;
    const std::vector<bool>& masked = frame_masked_[static_cast<std::size_t>(t)];
    const std::lock_guard lock(mutex_);
    const std::int64_t rows = r1 - r0, cols = c1 - c0, C = info_.C;
    const auto& frame = frames_[static_cast<std::size_t>(t)];
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(rows * cols));
    for (std::int64_t c = 0; c < C; ++c) {
      // The flags follow the cube's band order, as the frame does, so c indexes both. A band
      // without a mask costs no file access.
      if (!masked[static_cast<std::size_t>(c)]) continue;
      const BandSource& b = frame[static_cast<std::size_t>(c)];
      open(b.path).read_mask_window(b.band, c0, r0, cols, rows, plane);
      for (std::int64_t i = 0; i < rows * cols; ++i)
        out[static_cast<std::size_t>(i * C + c)] = plane[static_cast<std::size_t>(i)];
    }
    return true;
  }

 private:
  // Reading a frame spread over 33 files in turn gains nothing from the cache: file 33 evicts file
  // 1, which the next window asks for first.
  static constexpr std::size_t kOpenFiles = 32;

  // True when cube band c is file band c for all c and the file has no further bands. Bands 0 and
  // 1 of a three-band file fail on the count, which matters because the interleaved read is given
  // no band list. Needs mutex_ held, as it calls open.
  bool whole_file(const std::vector<BandSource>& frame) const {
    for (std::size_t c = 0; c < frame.size(); ++c)
      if (frame[c].path != frame.front().path || frame[c].band != static_cast<int>(c)) return false;
    return open(frame.front().path).band_count() == static_cast<int>(frame.size());
  }

  // The open raster of `path`, checked against the grid once when opened;
  // the most recently used kOpenFiles stay open.
  const GeoTiff& open(const std::string& path) const {
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (it->first == path) {
        // splice relinks the node without moving the GeoTiff, so references to it stay valid. The
        // function returns at once, so the loop does not go on with an iterator whose place has
        // changed.
        if (it != open_.begin()) open_.splice(open_.begin(), open_, it);
        return open_.front().second;
      }
    // The file is opened and checked before the list is touched, so an exception leaves the cache
    // as it was.
    GeoTiff tif(path);
    RasterGrid grid = grid_of(tif.info());
    grid.path = path;
    check_same_grid(grid, grid_);
    // Drops the least recently used file, which ends any reference to it. Callers therefore use
    // the result of one open call before they make the next.
    if (open_.size() >= kOpenFiles) open_.pop_back();
    open_.emplace_front(path, std::move(tif));
    return open_.front().second;
  }

  // Indexed by frame, then by cube band; every inner list has info_.C entries once the constructor
  // is done.
  std::vector<std::vector<BandSource>> frames_;
  RasterGrid grid_;  // the first raster's
  // Guards open_. Mutable, like the list, because the const read methods reorder and fill the
  // cache.
  mutable std::mutex mutex_;
  // Most recently used first, at most kOpenFiles entries.
  mutable std::list<std::pair<std::string, GeoTiff>> open_;
  std::vector<std::string> window_types_;  // per frame
  std::vector<std::vector<std::optional<values::NodataValue>>> nodata_sets_;  // per band, as stored
  std::vector<std::size_t> frame_set_;  // per frame: its entry of nodata_sets_
  std::vector<std::vector<bool>> frame_masked_;  // per frame, per band: its file carries a mask for it
};

// Values stored as T, kept as T.
template <class T>
void copy_row(const std::byte* src, std::size_t n, T* dst) {
  // n counts values, not bytes.
  std::memcpy(dst, src, n * sizeof(T));
}

template <class T>
void convert_row(const std::byte* src, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // Copied out with memcpy because the source is a byte buffer: reading it through a T pointer
    // would break the aliasing and alignment rules.
    std::memcpy(&v, src + i * sizeof(T), sizeof(T));
    dst[i] = static_cast<float>(v);
  }
}

// The type name is compared once per row, and the loop over the values then runs with a fixed
// type. bool is read as one byte per value, like uint8.
void convert(const std::string& dtype, const std::byte* src, std::size_t n, float* dst) {
  if (dtype == "uint8" || dtype == "bool") convert_row<std::uint8_t>(src, n, dst);
  else if (dtype == "int8") convert_row<std::int8_t>(src, n, dst);
  else if (dtype == "uint16") convert_row<std::uint16_t>(src, n, dst);
  else if (dtype == "int16") convert_row<std::int16_t>(src, n, dst);
  else if (dtype == "uint32") convert_row<std::uint32_t>(src, n, dst);
  else if (dtype == "int32") convert_row<std::int32_t>(src, n, dst);
  else if (dtype == "uint64") convert_row<std::uint64_t>(src, n, dst);
  else if (dtype == "int64") convert_row<std::int64_t>(src, n, dst);
  else if (dtype == "float32") convert_row<float>(src, n, dst);
  else if (dtype == "float64") convert_row<double>(src, n, dst);
  else throw ValueError("unsupported element type '" + dtype + "'");
}

}  // namespace

// Builds the series description from the text alone and opens no frame file. `shown` serves the
// error messages. The shape is parsed early because the name and frame lists are measured against
// C and T.
SeriesMetadata parse_series_metadata(std::string_view text, const std::string& shown) {
  const json::Value doc = json::loads(text);
  auto bad = [&](const std::string& why) { return ValueError("'" + shown + "': " + why); };
  if (!doc.is_object()) throw bad("not a JSON object");
  const json::Object& o = doc.as_object();
  // A missing key is an error even where null is allowed: crs, transform and nodata must be
  // present, with null for none.
  auto get = [&](std::string_view key) -> const json::Value& {
    const json::Value* v = o.find(key);
    if (!v) throw bad("missing key '" + std::string(key) + "'");
    return *v;
  };
  // Format, version and layout come first, so a document of another kind is refused before its
  // other keys are interpreted.
  if (!get("format").is_string() || get("format").as_string() != kSeriesFormat) throw bad("not an NPY frame series");
  if (!get("format_version").is_int() || get("format_version").as_int() != kSeriesFormatVersion)
    throw bad("unsupported format_version");
  if (!get("layout").is_string() || get("layout").as_string() != "HWC") throw bad("layout must be \"HWC\"");
  const json::Value& shape = get("shape");
  if (!shape.is_array() || shape.as_array().size() != 4) throw bad("shape must hold four integers");
  std::array<std::int64_t, 4> dims{};
  // The order is T, H, W, C: [12, 256, 200, 3] means 12 frames of 256 rows, 200 columns and 3
  // bands. Zero is refused, so no dimension is empty later.
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& d = shape.as_array()[i];
    if (!d.is_int() || d.as_int() < 1) throw bad("shape must hold four positive integers");
    dims[i] = d.as_int();
  }
  if (!get("dtype").is_string()) throw bad("dtype must be a string");
  SeriesMetadata out;
  SourceInfo& info = out.info;
  info.dtype = get("dtype").as_string();
  (void)npy_descr(info.dtype);
  info.name = "npy_series";
  info.T = dims[0];
  info.H = dims[1];
  info.W = dims[2];
  info.C = dims[3];
  if (const json::Value& crs = get("crs"); crs.is_string()) {
    // Checked here, before any work: the text reaches GDAL when the
    // container's overview or an export is written.
    if (const std::string refusal = crs_refusal(crs.as_string()); !refusal.empty()) throw bad(refusal);
    info.crs = crs.as_string();
  } else if (!crs.is_null()) {
    throw bad("crs must be a string or null");
  }
  // An array of any other length fails this test and, not being null, is refused by the last
  // branch.
  if (const json::Value& t = get("transform"); t.is_array() && t.as_array().size() == 6) {
    std::array<double, 6> a{};
    for (std::size_t i = 0; i < 6; ++i) {
      if (!t.as_array()[i].is_number()) throw bad("transform must hold six numbers");
      a[i] = t.as_array()[i].as_double();
    }
    info.transform = a;
  } else if (!t.is_null()) {
    throw bad("transform must hold six numbers");
  }
  // JSON has no NaN number, so NaN is written as a string; other strings are refused.
  if (const json::Value& nd = get("nodata"); nd.is_number()) info.nodata = values::NodataValue::of_json(nd);
  else if (nd.is_string() && nd.as_string() == "NaN") info.nodata = std::nan("");
  else if (!nd.is_null()) throw bad("nodata must be a number, \"NaN\" or null");
  const json::Value& names = get("band_names");
  if (!names.is_array() || static_cast<std::int64_t>(names.as_array().size()) != info.C)
    throw bad("band_names must hold one name per band");
  for (const json::Value& n : names.as_array()) {
    if (!n.is_string()) throw bad("band_names must hold strings");
    info.band_names.push_back(n.as_string());
  }
  const json::Value& frames = get("frames");
  if (!frames.is_array() || static_cast<std::int64_t>(frames.as_array().size()) != info.T)
    throw bad("frames must hold one entry per frame");
  std::vector<dates::DateTime> ds;
  for (const json::Value& f : frames.as_array()) {
    if (!f.is_object()) throw bad("a frame entry is not an object");
    const json::Value* file = f.as_object().find("file");
    const json::Value* date = f.as_object().find("date");
    if (!file || !file->is_string() || !date || !date->is_string()) throw bad("a frame entry lacks file or date");
    const std::string& name = file->as_string();
    // The name is joined to the folder later. A slash or ".." could lead out of it, and a zero
    // byte would end the path early in a C call: "f0.npy" passes, "../f0.npy" does not.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      throw bad("frame file '" + name + "' is not a file name inside the folder");
    const auto parsed = parse_timestamp(date->as_string());
    if (!parsed) throw bad("frame date '" + date->as_string() + "' is not a date-time");
    // Date and file name are added together, so index t means the same frame in both lists.
    ds.push_back(*parsed);
    out.frame_files.push_back(name);
  }
  info.dates = std::move(ds);
  return out;
}

namespace {

// A staged NPY frame series: metadata.json and one (H, W, C) array per frame.
class NpySeriesSource final : public TileSource {
 public:
  // Reads the metadata, then the header of every frame file but no pixels, so a file of the wrong
  // shape or type shows when the source opens and not in the middle of a run.
  explicit NpySeriesSource(const std::string& folder) : folder_(folder) {
    const std::string meta_path = io::join_path(folder, std::string(kSeriesMetadataName));
    const io::UniqueFd fd = io::open_regular_file(meta_path);
    // Measured through the open descriptor, so the size belongs to the very file that is read
    // next.
    if (io::file_size(fd.get(), meta_path) > kMaxMetadataBytes) throw ValueError("'" + meta_path + "' is too large");
    const std::vector<std::byte> bytes = io::read_all(fd.get(), meta_path);
    SeriesMetadata meta =
        parse_series_metadata(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), meta_path);
    // Moves the description alone; meta.frame_files is a separate member and is still whole for
    // the loop below.
    info_ = std::move(meta.info);
    dtype_ = info_.dtype;
    for (const std::string& name : meta.frame_files) {
      const std::string path = io::join_path(folder, name);
      const NpyHeader h = read_npy_header(path);
      // The read offsets assume rows first and bands last in C order, so an array in Fortran order
      // or of another shape would yield the wrong pixels.
      const std::vector<std::int64_t> want{info_.H, info_.W, info_.C};
      if (h.fortran_order || h.shape != want || h.dtype_name != dtype_)
        throw ValueError("'" + path + "' does not hold a C-order " + dtype_ + " array of the series' frame shape");
      // Kept per file because the data offset is taken from each file's own header.
      headers_.push_back(h);
      paths_.push_back(path);
      info_.files.push_back(path);
      info_.frame_files.push_back(path);
      info_.bytes_on_disk += size_of(path);
    }
  }

 protected:
  // The constructor held all frames to one dtype, so the frame number does not matter.
  std::string frame_window_type(std::int64_t) const override { return exact_window_type(dtype_); }

  void read(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
            WindowValues out) const override {
    const NpyHeader& h = headers_[static_cast<std::size_t>(t)];
    const std::string& path = paths_[static_cast<std::size_t>(t)];
    // A descriptor per call: threads reading at once share no file state.
    const io::UniqueFd fd = io::open_regular_file(path);
    const std::int64_t C = info_.C, cols = c1 - c0;
    const std::size_t row_values = static_cast<std::size_t>(cols * C);
    std::vector<std::byte> row(row_values * h.item_size);
    for (std::int64_t r = r0; r < r1; ++r) {
      // Start of the window's part of row r. With W = 100, C = 3, 2-byte items, r = 2 and c0 = 10,
      // that is (2 * 100 + 10) * 3 * 2 = 1260 bytes after the data offset.
      const std::uint64_t offset =
          h.data_offset + static_cast<std::uint64_t>((r * info_.W + c0) * C) * static_cast<std::uint64_t>(h.item_size);
      if (io::pread_full(fd.get(), row, offset, path) != row.size())
        throw ValueError("'" + path + "' is shorter than its shape");
      std::visit(
          [&](auto o) {
            using V = typename decltype(o)::element_type;
            // The output is packed to the window's own width, so its rows are cols * C values
            // apart, not W * C as in the file.
            V* dst = o.data() + static_cast<std::size_t>((r - r0) * cols * C);
            // A float buffer may be asked for whatever the stored type is, so it goes through
            // convert.
            if constexpr (std::is_same_v<V, float>)
              convert(dtype_, row.data(), row_values, dst);
            else
              copy_row(row.data(), row_values, dst);  // the stored type (TileSource::read_window checked it)
          },
          out);
    }
  }

 private:
  std::string folder_;
  std::string dtype_;
  // headers_ and paths_ are parallel, both indexed by frame.
  std::vector<NpyHeader> headers_;
  std::vector<std::string> paths_;
};

std::vector<std::vector<BandSource>> one_band_frames(const std::vector<DatedFile>& files) {
  std::vector<std::vector<BandSource>> out;
  // Takes band 0 of each file; further bands are not used.
  for (const DatedFile& f : files) out.push_back({{f.path, 0}});
  return out;
}

// Turns a layout's subdirectory into a resolved path and refuses one outside the root.
std::string confined_subdir(const std::string& root, const std::string& subdir) {
  if (subdir.empty() || subdir.front() == '/') throw ValueError("layout subdir '" + subdir + "' must be a relative path");
  const std::string p = io::resolve_path(io::join_path(root, subdir));
  // Both sides are resolved before they are compared, so the test concerns where the path ends up
  // and not how it was spelled.
  if (!io::is_within(p, io::resolve_path(root))) throw ValueError("layout subdir '" + subdir + "' leaves the input folder");
  return p;
}

// Variables become the cube's bands and the bands of each file become time steps. Two variables
// with 5 files each and 8 bands per file give 40 frames of 2 bands.
std::unique_ptr<TileSource> open_compound(const std::string& root, const std::string& mode,
                                          const CompoundLayout& layout) {
  if (layout.variables.empty()) throw ValueError("layout must name at least one variable");
  if (layout.bands_per_file < 1 || layout.bands_per_file > kMaxRasterBands)
    throw ValueError("layout bands_per_file must be in [1, " + std::to_string(kMaxRasterBands) + "]");
  if (layout.step_days < 0 || layout.step_days > 36600) throw ValueError("layout step_days must be in [0, 36600]");
  std::vector<std::vector<DatedFile>> per_var;
  for (const LayoutVariable& v : layout.variables) {
    if (!std::isfinite(v.scale)) throw ValueError("layout scale of '" + v.name + "' must be a finite number");
    per_var.push_back(list_dated_rasters(confined_subdir(root, v.subdir), false).files);
    if (per_var.back().empty())
      throw FileNotFoundError("No dated GeoTIFF files found in '" + io::join_path(root, v.subdir) + "'.");
    // Files are matched by their position in the lists, and the loop below indexes every
    // variable's list up to the length of the first, so the lengths must agree.
    if (per_var.back().size() != per_var.front().size())
      throw ValueError("layout variables '" + layout.variables.front().name + "' and '" + v.name +
                       "' have different numbers of files (" + std::to_string(per_var.front().size()) + " and " +
                       std::to_string(per_var.back().size()) + ")");
  }
  std::vector<std::vector<BandSource>> frames;
  std::vector<dates::DateTime> frame_dates;
  constexpr std::int64_t kDayUs = 86400LL * 1000000LL;
  for (std::size_t k = 0; k < per_var.front().size(); ++k) {
    std::int64_t bands = layout.bands_per_file;
    // The shortest file of the group sets its number of steps: with bands_per_file 8 and files of
    // 8 and 6 bands, 6 frames are made.
    for (const auto& files : per_var) bands = std::min<std::int64_t>(bands, GeoTiff(files[k].path).band_count());
    // The group is dated by the first variable's file.
    const std::int64_t start = per_var.front()[k].date.to_microseconds();
    for (std::int64_t b = 0; b < bands; ++b) {
      std::vector<BandSource> frame;
      for (const auto& files : per_var) frame.push_back({files[k].path, static_cast<int>(b)});
      frames.push_back(std::move(frame));
      // With a start on 1 January and step_days 8, band 2 falls on 17 January. A step of 0 gives
      // all bands of the file the same date.
      frame_dates.push_back(dates::DateTime::from_microseconds(start + b * layout.step_days * kDayUs));
    }
  }
  std::vector<std::string> names;
  std::vector<double> scales;
  for (const LayoutVariable& v : layout.variables) {
    names.push_back(v.name);
    scales.push_back(v.scale);
  }
  // The scales are passed on as part of the source's description; the read methods return values
  // without applying them.
  return std::make_unique<RasterFramesSource>(mode, std::move(frames), std::move(frame_dates), std::move(names),
                                              std::move(scales));
}

}  // namespace

// The gate in front of each source's read. The window is checked first, so the size computed from
// it is positive.
void TileSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                             WindowValues out) const {
  check_window(t, r0, r1, c0, c1);
  const auto [size, type] =
      std::visit([](auto o) { return std::pair(o.size(), window_type_name<typename decltype(o)::element_type>()); }, out);
  // The match must be exact, so a larger buffer is refused too: 2 rows by 3 columns with 4 bands
  // need 24 values.
  if (static_cast<std::int64_t>(size) != (r1 - r0) * (c1 - c0) * info_.C)
    throw ValueError("window buffer does not match the window");
  // float32 is accepted for any frame. Another type must be the frame's own window type, so an
  // int64 buffer is refused for an int32 frame although the values would fit.
  if (type != "float32" && type != window_type(t))
    throw ValueError("frame " + std::to_string(t) + " is read as " + window_type(t) + ", not " + std::string(type));
  read(t, r0, r1, c0, c1, out);
}

// One byte per pixel and band, laid out like the values. False means the frame has no mask, and
// both implementations here then leave the buffer zeroed.
bool TileSource::read_window_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                  std::span<std::uint8_t> out) const {
  check_window(t, r0, r1, c0, c1);
  if (static_cast<std::int64_t>(out.size()) != (r1 - r0) * (c1 - c0) * info_.C)
    throw ValueError("mask buffer does not match the window");
  return read_mask(t, r0, r1, c0, c1, out);
}

bool TileSource::frame_masked(std::int64_t t) const {
  // check_window tests the frame before the window, so the 0:1 ranges are fillers and the frame
  // error is the one thrown.
  if (t < 0 || t >= info_.T) check_window(t, 0, 1, 0, 1);  // the IndexError
  return frame_has_mask(t);
}

// Default for a source without masks. A source that overrides this should override read_mask with
// it, or frame_masked and read_window_mask will disagree.
bool TileSource::frame_has_mask(std::int64_t) const { return false; }

bool TileSource::read_mask(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return false;
}

std::string TileSource::window_type(std::int64_t t) const {
  if (t < 0 || t >= info_.T) check_window(t, 0, 1, 0, 1);  // the IndexError
  return frame_window_type(t);
}

// A source that keeps this default can be read into float32 buffers alone, because read_window
// refuses the rest.
std::string TileSource::frame_window_type(std::int64_t) const { return "float32"; }

std::vector<std::optional<values::NodataValue>> TileSource::frame_nodata(std::int64_t t) const {
  if (t < 0 || t >= info_.T) check_window(t, 0, 1, 0, 1);  // the IndexError
  return frame_band_nodata(t);
}

std::vector<std::optional<values::NodataValue>> TileSource::frame_band_nodata(std::int64_t) const {
  std::vector<std::optional<values::NodataValue>> declared = info_.band_nodata;
  // A list without one entry per band is replaced by the source-wide value: an NPY series with C =
  // 3 has no list of its own and gets its value three times.
  if (static_cast<std::int64_t>(declared.size()) != info_.C) declared.assign(static_cast<std::size_t>(info_.C), info_.nodata);
  for (std::optional<values::NodataValue>& v : declared)
    if (v) v = values::stored_nodata(*v, info_.dtype);
  return declared;
}

// Ranges are half-open and must not be empty: rows 0:256 pass for H = 256, rows 256:256 do not.
void TileSource::check_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) const {
  if (t < 0 || t >= info_.T) throw IndexError("frame " + std::to_string(t) + " out of range for " +
                                              std::to_string(info_.T) + " frame(s)");
  if (!(0 <= r0 && r0 < r1 && r1 <= info_.H && 0 <= c0 && c0 < c1 && c1 <= info_.W))
    throw ValueError("window rows " + std::to_string(r0) + ":" + std::to_string(r1) + ", columns " +
                     std::to_string(c0) + ":" + std::to_string(c1) + " outside the " + std::to_string(info_.H) + "x" +
                     std::to_string(info_.W) + " grid");
}

// Checks that the required fields are present and fills in the optional ones. Ranges are left to
// open_compound, which checks them before it uses the layout.
CompoundLayout compound_layout(const LayoutFields& fields) {
  if (!fields.variables) throw ValueError("layout must have 'variables'");
  CompoundLayout out;
  for (const LayoutVariableFields& v : *fields.variables) {
    if (!v.name || !v.subdir) throw ValueError("each layout variable needs 'name' and 'subdir'");
    out.variables.push_back({*v.name, *v.subdir, v.scale.value_or(1.0)});
  }
  // The fallback is the value a new CompoundLayout already holds, so the defaults are written down
  // in the struct alone.
  out.bands_per_file = fields.bands_per_file.value_or(out.bands_per_file);
  out.step_days = fields.step_days.value_or(out.step_days);
  return out;
}

// is_known_mode does not list this mode and open_tile_source throws on it, so a caller has to ask
// here first.
bool reads_granules(std::string_view dataset_mode) { return lower(dataset_mode) == "granule_reader"; }

// Case is ignored, and an empty mode counts as standard. A mode added here also needs a branch in
// open_tile_source, or it will be opened as a plain file or folder.
bool is_known_mode(const std::string& mode) {
  const std::string m = lower(mode);
  return m.empty() || m == "standard" || m == "dual_var_multiband" || m == "velmira" || m == "velmira_lai_fpar";
}

std::unique_ptr<TileSource> open_tile_source(const std::string& path_in, const OpenOptions& options) {
  const std::string path = io::resolve_path(path_in);
  const std::string mode = lower(options.dataset_mode);
  if (!is_known_mode(mode)) throw ValueError("unknown dataset_mode '" + options.dataset_mode + "'");
  // A layout takes precedence over the named modes below, but with an empty or standard mode it is
  // ignored.
  if (options.layout && !mode.empty() && mode != "standard") {
    if (!io::is_directory(path)) throw FileNotFoundError("No such folder: '" + path + "'");
    return open_compound(path, mode, *options.layout);
  }
  // Reached without a layout, since the branch above returns or throws when there is one.
  if (mode == "dual_var_multiband")
    throw ValueError("dataset_mode='dual_var_multiband' requires a layout");
  if (mode == "velmira") {
    const FolderListing l = list_dated_rasters(path, true);
    if (l.files.empty()) throw FileNotFoundError("No dated GeoTIFF files found in '" + path + "'.");
    std::vector<dates::DateTime> ds;
    for (const DatedFile& f : l.files) ds.push_back(f.date);
    // No names are passed, so the single band is named from its file's description or by its
    // position.
    auto source = std::make_unique<RasterFramesSource>("velmira", one_band_frames(l.files), std::move(ds),
                                                       std::vector<std::string>{}, std::nullopt);
    source->set_date_note(l.date_note);
    return source;
  }
  if (mode == "velmira_lai_fpar") {
    const FolderListing l = list_dated_rasters(path, true);
    const PairPlan plan = pair_lai_fpar(l.files, "", std::nullopt);
    // Tests the pairs rather than the files, which covers an empty folder as well as one whose
    // files have no partner.
    if (plan.frames.empty()) throw FileNotFoundError("No paired LAI and FPAR files found in '" + path + "'.");
    std::vector<std::vector<BandSource>> frames;
    std::vector<dates::DateTime> ds;
    for (const FramePlan& f : plan.frames) {
      frames.push_back(f.bands);
      ds.push_back(f.date);
    }
    // Names go by position, so band 0 of every planned frame is presented as LAI and band 1 as
    // FPAR.
    auto source = std::make_unique<RasterFramesSource>("velmira_lai_fpar", std::move(frames), std::move(ds),
                                                       std::vector<std::string>{"LAI", "FPAR"}, std::nullopt);
    source->set_date_note(l.date_note);
    return source;
  }
  // Plain kinds.
  const bool is_dir = io::is_directory(path);
  // A series may be named by its folder or by its metadata file. Any other file leaves this empty
  // and is opened as a raster.
  const std::string series_meta =
      is_dir ? io::join_path(path, std::string(kSeriesMetadataName))
             : (io::file_name(path) == kSeriesMetadataName ? path : std::string());
  // Tested before rasters are listed, so a folder holding both the metadata file and GeoTIFFs
  // opens as an NPY series.
  if (!series_meta.empty() && io::is_regular_file(series_meta))
    return std::make_unique<NpySeriesSource>(io::parent_path(series_meta));
  const DatedSeries series = list_dated_series(path);
  std::optional<std::vector<dates::DateTime>> ds;
  // Left unset for an undated series, so the source reports no dates instead of an empty list.
  if (series.dated) ds = series.dates;
  if (!is_dir) {
    const GeoTiff tif(path);
    const int n = tif.band_count();
    if (n < 1) throw ValueError("'" + path + "' has no bands");
    std::vector<std::vector<BandSource>> frames;
    // Applies to a single file; a folder does not look at this option. A 12-band file becomes 12
    // undated frames of one band, where it would otherwise be one frame of 12 bands.
    if (options.bands_as_time) {
      for (int b = 0; b < n; ++b) frames.push_back({{path, b}});
      return std::make_unique<RasterFramesSource>("geotiff_bands", std::move(frames), std::nullopt,
                                                  std::vector<std::string>{}, std::nullopt);
    }
    std::vector<BandSource> bands;
    for (int b = 0; b < n; ++b) bands.push_back({path, b});
    frames.push_back(std::move(bands));
    auto source = std::make_unique<RasterFramesSource>("geotiff", std::move(frames), ds, std::vector<std::string>{},
                                                       std::nullopt);
    source->set_date_note(series.date_note);
    return source;
  }
  // The first file's band count is applied to all files. One with more bands contributes its
  // leading bands and, failing whole_file, is read band by band.
  const RasterInfo first = read_raster_info(series.files.front());
  std::vector<std::vector<BandSource>> frames;
  for (const std::string& f : series.files) {
    std::vector<BandSource> bands;
    for (int b = 0; b < first.band_count; ++b) bands.push_back({f, b});
    frames.push_back(std::move(bands));
  }
  auto source = std::make_unique<RasterFramesSource>("geotiff_folder", std::move(frames), ds,
                                                     std::vector<std::string>{}, std::nullopt);
  // The flags say which dates were borrowed, so they are passed on when the series has dates.
  if (series.dated) source->set_borrowed_dates(series.borrowed);
  source->set_date_note(series.date_note);
  return source;
}

}  // namespace quorlib::raster
