/*
 * Converts raw frame values to a GeoTIFF element type and writes them through GDAL, either to disk
 * or into GDAL's in-memory file system, and derives the file names, band names, dates and axis
 * coordinates that go with them. A saved frame passes from the shape check through cast_frame to a
 * temporary file that is renamed over the target once its dataset has closed without error. An
 * in-memory frame skips the cast, and its path is owned by a MemoryGeoTiff. Both ways end in
 * write_geotiff_as, which finishes its argument checks before GDAL creates a file. Apart from the
 * atomic counter behind in-memory names, the functions here share no mutable state of their own.
 */
#include "export/export.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/band_names.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "io/atomic_file.hpp"
#include "io/paths.hpp"
#include "raster/crs_text.hpp"
#include "raster/gdal_session.hpp"

namespace quorlib::exchange {
namespace {

namespace fs = std::filesystem;

using raster::register_gdal_drivers;

// GDAL's messages are kept for the error text instead of being printed.
using QuietErrors = raster::GdalQuietErrors;

// The path GDAL writes and the one messages name: a temporary's errors name
// the file the caller asked for.
struct WritePaths {
  // Both members are references, so the strings must outlive this object; the callers below pass
  // it as a temporary for the length of one write.
  const std::string& path;
  const std::string& shown;
  [[noreturn]] void fail(const std::string& what) const {
    std::string message = QuietErrors::last();
    // The search resumes after the inserted text, because `shown` may itself contain `path` and
    // would otherwise be matched again without end. An empty `path` matches everywhere, hence the
    // guard.
    for (std::size_t at = message.find(path); !path.empty() && at != std::string::npos;
         at = message.find(path, at + shown.size()))
      message.replace(at, path.size(), shown);
    throw RuntimeError(what + ": " + message);
  }
};

// GDAL's dataset handle is a void*, so unique_ptr<void, DatasetCloser> can hold it and close the
// dataset when an exception leaves the writer.
struct DatasetCloser {
  void operator()(void* h) const noexcept {
    if (h) GDALClose(h);
  }
};

struct TypeRow {
  PixelType type;
  std::string_view name;
  std::size_t size;
  GDALDataType gdal;
};
// The rows must stand in the order of the PixelType enumerators, since row_of indexes by the
// enumerator's value. Both byte types share GDT_Byte, so the GDAL type alone does not tell them
// apart.
constexpr std::array<TypeRow, 10> type_rows{{
    {PixelType::int8, "int8", 1, GDT_Byte},
    {PixelType::uint8, "uint8", 1, GDT_Byte},
    {PixelType::int16, "int16", 2, GDT_Int16},
    {PixelType::uint16, "uint16", 2, GDT_UInt16},
    {PixelType::int32, "int32", 4, GDT_Int32},
    {PixelType::uint32, "uint32", 4, GDT_UInt32},
    {PixelType::int64, "int64", 8, GDT_Int64},
    {PixelType::uint64, "uint64", 8, GDT_UInt64},
    {PixelType::float32, "float32", 4, GDT_Float32},
    {PixelType::float64, "float64", 8, GDT_Float64},
}};
const TypeRow& row_of(PixelType t) noexcept { return type_rows[static_cast<std::size_t>(t)]; }

// The last branch takes every type not listed before it, not just double. A Half would come out as
// float64, which is why pixel_type_of sorts it out first.
template <class T>
constexpr PixelType pixel_type_for() {
  if constexpr (std::is_same_v<T, std::int8_t>) return PixelType::int8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return PixelType::uint8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return PixelType::int16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return PixelType::uint16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return PixelType::int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return PixelType::uint32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return PixelType::int64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return PixelType::uint64;
  else if constexpr (std::is_same_v<T, float>) return PixelType::float32;
  else return PixelType::float64;
}

// Turns a runtime PixelType into a compile-time type: `f` gets a zero value of the matching C++
// type and reads the type off with decltype, the value itself being meaningless. `f` is
// instantiated for all ten types, so its body must compile for each and return void.
template <class F>
void with_type(PixelType t, F&& f) {
  switch (t) {
    case PixelType::int8: return f(std::int8_t{});
    case PixelType::uint8: return f(std::uint8_t{});
    case PixelType::int16: return f(std::int16_t{});
    case PixelType::uint16: return f(std::uint16_t{});
    case PixelType::int32: return f(std::int32_t{});
    case PixelType::uint32: return f(std::uint32_t{});
    case PixelType::int64: return f(std::int64_t{});
    case PixelType::uint64: return f(std::uint64_t{});
    case PixelType::float32: return f(float{});
    case PixelType::float64: return f(double{});
  }
}

// One value converted to the integer type Out: NaN -> 0, truncation toward
// zero, clamping to the type's range (reported through `clamped`).
template <class Out, class In>
Out to_integer(In v, std::size_t& clamped) noexcept {
  using Lim = std::numeric_limits<Out>;
  if constexpr (std::is_floating_point_v<In>) {
    const double d = static_cast<double>(v);
    // NaN goes first because it compares false with both bounds and would reach the cast, which is
    // undefined for it. It is not counted as clamped.
    if (std::isnan(d)) return Out{0};
    // 2^k bounds are exact in double; the upper one is exclusive.
    constexpr double lo = static_cast<double>(Lim::min());
    // Signed types mirror the lower bound: int8 gives 128. Unsigned ones double half the range:
    // uint8 gives 2 * (127 + 1) = 256. Lim::max() is not used directly because the largest 64-bit
    // values are not representable in double and would round up.
    constexpr double hi_excl = Lim::is_signed ? -lo : 2.0 * (static_cast<double>(Lim::max() / 2) + 1.0);
    // Truncating before the comparison keeps fractions just past an end in range: for uint8, 255.9
    // becomes 255 and -0.5 becomes 0, neither counted, while 256.0 is clamped. Infinities fail the
    // bounds and are clamped too.
    const double tr = std::trunc(d);
    if (tr < lo) return ++clamped, Lim::min();
    if (tr >= hi_excl) return ++clamped, Lim::max();
    return static_cast<Out>(tr);
  } else {
    // The std::cmp functions compare by mathematical value. With a plain <, a signed -1 could be
    // converted to a huge unsigned number and be clamped to the wrong end.
    if (std::cmp_less(v, Lim::min())) return ++clamped, Lim::min();
    if (std::cmp_greater(v, Lim::max())) return ++clamped, Lim::max();
    return static_cast<Out>(v);
  }
}

template <class Out, class In>
Out to_float(In v) noexcept {
  // Out cannot be deduced from a plain call, so to_float(v) picks the separate overload that takes
  // a Half instead of recursing into this template.
  if constexpr (std::is_same_v<In, Half>)
    return static_cast<Out>(to_float(v));
  else
    return static_cast<Out>(v);
}


}  // namespace

std::optional<PixelType> pixel_type_from_name(std::string_view name) {
  for (const auto& r : type_rows)
    if (r.name == name) return r.type;
  return std::nullopt;
}
std::string_view pixel_type_name(PixelType type) noexcept { return row_of(type).name; }
std::size_t pixel_type_size(PixelType type) noexcept { return row_of(type).size; }
bool is_integer(PixelType type) noexcept { return type != PixelType::float32 && type != PixelType::float64; }

std::optional<PixelType> pixel_type_of(const raster::RawValues& values) noexcept {
  return std::visit(
      [](auto s) -> std::optional<PixelType> {
        using T = std::remove_const_t<typename decltype(s)::element_type>;
        if constexpr (std::is_same_v<T, Half>)
          return std::nullopt;
        else
          return pixel_type_for<T>();
      },
      values);
}

// The result is a view of the same memory, so it is valid only as long as the values behind it.
std::span<const std::byte> raw_bytes(const raster::RawValues& values) noexcept {
  return std::visit([](auto s) { return std::as_bytes(s); }, values);
}

std::size_t FrameShape::count() const {
  return static_cast<std::size_t>(checked_size(
      {static_cast<std::int64_t>(height), static_cast<std::int64_t>(width), static_cast<std::int64_t>(bands)},
      "frame"));
}

// Resolves the source type with std::visit and the target type with with_type, so the inner loop
// is compiled once per pair of types and does no dispatch per value. Cast to uint8, the values
// -1.5, 300.7 and NaN become 0, 255 and 0, with `clamped` at 2.
CastFrame cast_frame(const raster::RawValues& values, PixelType type) {
  CastFrame out;
  std::visit(
      [&](auto src) {
        out.data.resize(src.size() * pixel_type_size(type));
        with_type(type, [&](auto tag) {
          using Out = decltype(tag);
          // The pointer is taken after the resize, which may move the buffer.
          Out* dst = reinterpret_cast<Out*>(out.data.data());
          for (std::size_t i = 0; i < src.size(); ++i) {
            if constexpr (std::is_floating_point_v<Out>) {
              dst[i] = to_float<Out>(src[i]);
            } else {
              using In = std::remove_const_t<typename decltype(src)::element_type>;
              // A Half is widened to a float first, since to_integer tells floating from integer
              // sources by the standard type traits.
              if constexpr (std::is_same_v<In, Half>)
                dst[i] = to_integer<Out>(to_float(src[i]), out.clamped);
              else
                dst[i] = to_integer<Out>(src[i], out.clamped);
            }
          }
        });
      },
      values);
  return out;
}

void check_georef(const GeoRef& geo) {
  // The object is built only for its constructor's checks and then dropped. An empty CRS means
  // none and passes; the affine transform is not examined.
  if (!geo.crs.empty()) (void)raster::SpatialRef(geo.crs);
}

namespace {

// The common writer behind every GeoTIFF made here. Georeferencing, nodata and descriptions are
// set before the pixels, so that the header is complete when image data starts to go out. Errors
// from GDAL leave through `at.fail`, which reads the last message before unwinding closes the
// dataset.
void write_geotiff_as(const WritePaths& at, std::span<const std::byte> pixels, PixelType type,
                      const FrameShape& shape, const GeoRef& geo, const WriteOptions& options) {
  const std::string& path = at.path;
  if (shape.height == 0 || shape.width == 0 || shape.bands == 0)
    throw ValueError("a GeoTIFF needs at least one row, one column and one band");
  // GDAL takes these sizes as int, so the limit must hold before the casts below.
  if (shape.height > INT_MAX || shape.width > INT_MAX || shape.bands > INT_MAX)
    throw ValueError("frame too large for a GeoTIFF");
  const std::size_t item = pixel_type_size(type);
  // GDAL gets only a raw pointer and strides, so this equality is what keeps its reads inside the
  // buffer.
  if (pixels.size() != shape.count() * item) throw ValueError("frame data does not match its shape");
  // The CRS is checked and parsed, without look-ups, before any file is
  // made; GDAL's own SetProjection would parse the text again with files
  // allowed.
  std::optional<raster::SpatialRef> srs;
  if (!geo.crs.empty()) srs.emplace(geo.crs);
  register_gdal_drivers();
  QuietErrors quiet;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) throw RuntimeError("GDAL has no GTiff driver");
  char** opts = nullptr;
  if (options.compressed_bigtiff) {
    opts = CSLSetNameValue(opts, "COMPRESS", "LZW");
    opts = CSLSetNameValue(opts, "BIGTIFF", "YES");
  }
  // These are appended as they stand and replace nothing: with compressed_bigtiff set, a caller's
  // own COMPRESS entry would follow the LZW one in the list.
  for (const auto& option : options.creation_options) opts = CSLAddString(opts, option.c_str());
  if (type == PixelType::int8) opts = CSLSetNameValue(opts, "PIXELTYPE", "SIGNEDBYTE");
  if (!options.band_descriptions.empty() && options.band_descriptions.size() != shape.bands)
    throw ValueError("one band description per band is needed");
  std::unique_ptr<void, DatasetCloser> ds(GDALCreate(driver, path.c_str(), static_cast<int>(shape.width),
                                                     static_cast<int>(shape.height), static_cast<int>(shape.bands),
                                                     row_of(type).gdal, opts));
  // The list is needed only during creation, and freeing it before the test below covers a failed
  // creation as well.
  CSLDestroy(opts);
  if (!ds) at.fail("cannot create " + at.shown);
  if (srs && GDALSetSpatialRef(ds.get(), static_cast<OGRSpatialReferenceH>(srs->handle())) != CE_None)
    at.fail("cannot store the CRS in " + at.shown);
  if (geo.affine) {
    const auto& a = *geo.affine;
    // GDAL wants c, a, b, f, d, e. A north-up grid with a = 10, c = 500000, e = -10 and f =
    // 4600000 becomes {500000, 10, 0, 4600000, 0, -10}.
    double gt[6] = {a[2], a[0], a[1], a[5], a[3], a[4]};
    if (GDALSetGeoTransform(ds.get(), gt) != CE_None) at.fail("cannot store the transform in " + at.shown);
  }
  for (std::size_t b = 0; b < shape.bands; ++b) {
    // GDAL numbers bands from 1, while the descriptions are indexed from 0.
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), static_cast<int>(b + 1));
    if (options.nodata && GDALSetRasterNoDataValue(band, *options.nodata) != CE_None)
      at.fail("cannot store the nodata value in " + at.shown);
    if (!options.band_descriptions.empty()) GDALSetDescription(band, options.band_descriptions[b].c_str());
  }
  // Pixel-interleaved (or band-sequential) source: GDAL takes the bands apart.
  const auto item_space = static_cast<GSpacing>(item);
  const auto plane = static_cast<GSpacing>(shape.width * shape.height) * item_space;
  // The strides are in bytes. For 2 rows, 3 columns and 4 bands of 2-byte items, interleaved
  // pixels lie 8 apart, rows 24 and bands 2; band-sequential pixels lie 2 apart, rows 6 and bands
  // 12.
  const GSpacing pixel_space = options.band_sequential ? item_space : item_space * static_cast<GSpacing>(shape.bands);
  const GSpacing band_space = options.band_sequential ? plane : item_space;
  // The const_cast is needed because one GDAL call serves reading and writing; with GF_Write the
  // buffer is only read. The null band list means all bands in order.
  const CPLErr err = GDALDatasetRasterIOEx(
      ds.get(), GF_Write, 0, 0, static_cast<int>(shape.width), static_cast<int>(shape.height),
      const_cast<std::byte*>(pixels.data()), static_cast<int>(shape.width), static_cast<int>(shape.height),
      row_of(type).gdal, static_cast<int>(shape.bands), nullptr, pixel_space,
      pixel_space * static_cast<GSpacing>(shape.width), band_space, nullptr);
  if (err != CE_None) at.fail("cannot write " + at.shown);
  // Closing flushes what GDAL still holds, so a full disk may show only now. The handle is
  // released first so that the deleter does not close it again, and the outcome is taken from
  // GDAL's last error state.
  GDALClose(ds.release());
  if (CPLGetLastErrorType() >= CE_Failure) at.fail("cannot finish " + at.shown);
}

// Writes through a fresh owner-only folder beside `path` (GDAL creates the
// file by name, so a link planted at a predictable temporary name could
// redirect it), then renames the result over `path`.
void write_geotiff_atomically(const std::string& path, std::span<const std::byte> pixels, PixelType type,
                              const FrameShape& shape, const GeoRef& geo, const WriteOptions& options) {
  io::AtomicFileByName file(path);
  write_geotiff_as(WritePaths{file.path(), file.target_path()}, pixels, type, shape, geo, options);
  // Reached only when the writer returned normally, with the dataset already closed; an exception
  // skips the rename.
  file.commit();
}

}  // namespace

void write_geotiff(const std::string& path, std::span<const std::byte> pixels, PixelType type,
                   const FrameShape& shape, const GeoRef& geo, const WriteOptions& options) {
  // The path goes to GDAL unchanged, which /vsimem/ names rely on. With both names equal, the
  // replacement in error texts changes nothing.
  write_geotiff_as(WritePaths{path, path}, pixels, type, shape, geo, options);
}

void write_geotiff_replacing(const std::string& path, std::span<const std::byte> pixels, PixelType type,
                             const FrameShape& shape, const GeoRef& geo, const WriteOptions& options) {
  write_geotiff_atomically(fs::absolute(fs::path(path)).string(), pixels, type, shape, geo, options);
}

std::size_t save_frame(const std::string& path, const raster::RawValues& values, const FrameShape& shape,
                       const GeoRef& geo, PixelType type) {
  // Checked before the cast and before make_dirs, so a mismatch costs no conversion and leaves no
  // new folder behind.
  if (std::visit([](auto s) { return s.size(); }, values) != shape.count())
    throw ValueError("frame data does not match its shape");
  CastFrame cast = cast_frame(values, type);
  const std::string target = fs::absolute(fs::path(path)).string();
  io::make_dirs(io::parent_path(target));
  // cast_frame turns NaN into 0 for integer types, so a nodata value of 0 keeps those pixels
  // marked as missing; genuine zeros carry the same mark.
  WriteOptions options{true, is_integer(type) ? std::optional<double>(0.0)
                                              : std::optional<double>(std::numeric_limits<double>::quiet_NaN())};
  write_geotiff_atomically(target, cast.data, type, shape, geo, options);
  return cast.clamped;
}

MemoryGeoTiff& MemoryGeoTiff::operator=(MemoryGeoTiff&& other) noexcept {
  // Without the self-check, close() would delete the very file being kept. The exchange leaves
  // `other` with an empty path, so its destructor unlinks nothing and each file has one owner.
  if (this != &other) {
    close();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void MemoryGeoTiff::close() noexcept {
  // An empty path is the closed state, which makes repeated calls and moved-from objects harmless.
  if (path_.empty()) return;
  VSIUnlink(path_.c_str());
  path_.clear();
}

std::vector<std::byte> MemoryGeoTiff::bytes() const {
  if (closed()) throw RuntimeError("the in-memory GeoTIFF is closed");
  vsi_l_offset len = 0;
  // FALSE leaves the buffer with GDAL, which frees it when the file is unlinked; hence the copy
  // returned below.
  const GByte* data = VSIGetMemFileBuffer(path_.c_str(), &len, FALSE);
  if (!data) throw RuntimeError("the in-memory GeoTIFF is gone");
  const auto* p = reinterpret_cast<const std::byte*>(data);
  return {p, p + len};
}

std::size_t MemoryGeoTiff::size() const {
  if (closed()) throw RuntimeError("the in-memory GeoTIFF is closed");
  vsi_l_offset len = 0;
  if (!VSIGetMemFileBuffer(path_.c_str(), &len, FALSE)) throw RuntimeError("the in-memory GeoTIFF is gone");
  return static_cast<std::size_t>(len);
}

MemoryGeoTiff frame_to_memory(const raster::RawValues& values, const FrameShape& shape, const GeoRef& geo,
                              std::optional<double> nodata) {
  const auto type = pixel_type_of(values);
  if (!type) throw ValueError("GeoTIFF cannot hold float16 values");
  // NaN has no integer representation, so it is dropped for integer bands; other nodata values are
  // passed on as given.
  if (nodata && std::isnan(*nodata) && is_integer(*type)) nodata.reset();
  static std::atomic<std::uint64_t> counter{0};
  // The atomic counter keeps names apart between threads. The owner exists before the write
  // starts, so if writing throws, its destructor removes whatever was created.
  MemoryGeoTiff out("/vsimem/quorlib-frame-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + ".tif");
  write_geotiff(out.path(), raw_bytes(values), *type, shape, geo, WriteOptions{false, nodata});
  return out;
}

std::string date_text(std::string_view timestamp_text) {
  // Without a space, find gives npos and the whole text is kept. "2024-03-05 12:00:00" gives
  // "20240305".
  const auto space = timestamp_text.find(' ');
  std::string out;
  for (char c : timestamp_text.substr(0, space))
    if (c != '-') out += c;
  return out;
}

std::string safe_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The conversion to unsigned matters where char is signed: UTF-8 bytes would be negative there
    // and fail the 0x80 test. Refused characters are dropped, not replaced, so "a:b" and "ab" give
    // the same name.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '_' ||
        c == '.' || c == '+' || c == '-')
      out += c;
  }
  return out;
}

// Names are compared after cleaning, so dates that differ only in dropped characters still get
// different files. Only names from this object are known; files already on disk are not looked at.
std::string FrameNamer::next(std::string_view date) {
  const std::string stem = safe_name(prefix_) + "_" + safe_name(date);
  std::string name = stem + ".tif";
  for (std::size_t k = 2; used_.contains(name); ++k) name = stem + "_" + std::to_string(k) + ".tif";
  used_.insert(name);
  return name;
}

// The first holder of a name keeps it. {"a", "a", "a_1"} becomes {"a", "a_2", "a_1"} with one
// renamed: "a_1" is passed over because a later band was given it.
BandNames unique_band_names(std::span<const std::string> names) {
  const std::set<std::string> given(names.begin(), names.end());
  std::set<std::string> taken;
  BandNames out;
  for (const auto& n : names) {
    std::string name = n;
    if (taken.contains(name)) {
      for (std::size_t k = 1;; ++k) {
        name = n + "_" + std::to_string(k);
        // Testing against all given names, not just those taken so far, means a made-up name never
        // forces a later original to change.
        if (!given.contains(name) && !taken.contains(name)) break;
      }
      ++out.renamed;
    }
    taken.insert(name);
    out.names.push_back(std::move(name));
  }
  return out;
}

void copy_channel(std::span<const std::byte> src, std::size_t pixels, std::size_t channels, std::size_t item_size,
                  std::size_t channel, std::span<std::byte> dst) {
  if (channel >= channels) throw IndexError("channel out of range");
  const std::size_t stride = checked_size({static_cast<std::int64_t>(channels), static_cast<std::int64_t>(item_size)},
                                          "frame");
  if (src.size() < pixels * stride || dst.size() < pixels * item_size)
    throw ValueError("frame data does not match its shape");
  // Starts at the channel's item in the first pixel, then steps over whole pixels: channel 1 of 3
  // with 4-byte items starts at byte 4 and advances by 12. Copying bytes asks for no alignment,
  // but the two buffers must not overlap.
  const std::byte* s = src.data() + channel * item_size;
  std::byte* d = dst.data();
  for (std::size_t i = 0; i < pixels; ++i, s += stride, d += item_size) std::memcpy(d, s, item_size);
}

BandNames labelled_band_names(std::span<const std::string> given, std::size_t bands) {
  // Given names win whatever their number; `bands` counts only when there are none.
  if (!given.empty()) return unique_band_names(given);
  std::vector<std::string> names;
  names.reserve(bands);
  for (std::size_t b = 0; b < bands; ++b) names.push_back(bands::variable_band_name(b));
  return unique_band_names(names);
}

std::optional<std::string> renamed_bands_warning(const BandNames& names) {
  if (names.renamed == 0) return std::nullopt;
  return "Warning: " + std::to_string(names.renamed) + " repeated band name(s) renamed with a numeric suffix";
}

std::optional<std::string> clamped_warning(std::size_t clamped, PixelType type) {
  if (clamped == 0) return std::nullopt;
  return "Warning: " + std::to_string(clamped) + " value(s) outside the range of " +
         std::string(pixel_type_name(type)) + " were clamped";
}

FrameShape frame_shape(std::span<const std::int64_t> dims) {
  if (dims.size() != 2 && dims.size() != 3)
    throw ValueError("frame must have 2 or 3 dimensions (rows, columns[, bands]), not " + std::to_string(dims.size()));
  return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
          dims.size() == 3 ? static_cast<std::size_t>(dims[2]) : 1};
}

std::string frame_date(const std::optional<std::string>& timestamp_text, std::int64_t index) {
  // The presence of a text decides, not its content: an empty text gives an empty date, not the
  // index.
  return timestamp_text ? date_text(*timestamp_text) : std::to_string(index);
}

std::vector<double> pixel_centres(std::int64_t n, std::optional<std::pair<double, double>> origin_step) {
  // A negative n gives an empty axis instead of a huge size. With origin 100 and step -10 the
  // values run 95, 85, 75.
  std::vector<double> out(static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = origin_step ? origin_step->first + (static_cast<double>(i) + 0.5) * origin_step->second
                         : static_cast<double>(i);
  return out;
}

void check_stack_frame(std::span<const std::int64_t> dims, std::int64_t height, std::int64_t width,
                       std::size_t channel) {
  // The band count is tested for being positive before the cast, which would turn a negative one
  // into a huge number that passes. `channel` counts from 0, so channel 2 needs at least 3 bands.
  if (dims.size() != 3 || dims[0] != height || dims[1] != width || dims[2] < 1 ||
      static_cast<std::size_t>(dims[2]) <= channel)
    throw ValueError("read returned a frame that is not (height, width, bands)");
}

bool whole_frame_fits(std::span<const std::int64_t> dims, std::size_t bands) noexcept {
  // Needs an exact match and reports a misfit as false, where check_stack_frame throws and accepts
  // extra bands.
  return dims.size() == 3 && dims[2] >= 0 && static_cast<std::size_t>(dims[2]) == bands;
}

void check_stack_times(std::size_t bands, std::size_t times) {
  // No bands over no times is accepted, as there is then nothing to stack.
  if (bands > 0 && times == 0) throw ValueError("need at least one time step to stack");
}

}  // namespace quorlib::exchange
