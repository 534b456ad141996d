/*
 * Converts preview images between a pixel-interleaved float array and a GeoTIFF held in GDAL's
 * in-memory file system. Encoding reorders the values band first, writes them, closes the dataset
 * and then copies the finished bytes out. Decoding puts the caller's bytes under a temporary name
 * and checks the declared shape, decoded size and memory budget before it reads pixels. In both
 * directions the dataset is closed before the MemFile that names its storage unlinks it.
 */
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "overview/preview.hpp"
#include "raster/crs_text.hpp"
#include "raster/gdal_session.hpp"
#include "raster/geotiff.hpp"

namespace quorlib::overview {

namespace {

using QuietErrors = raster::GdalQuietErrors;

// DEFLATE's largest expansion.
constexpr std::int64_t kMaxDeflateRatio = 1032;
using raster::register_gdal_drivers;

// A unique name under /vsimem/, unlinked when the object goes.
class MemFile {
 public:
  MemFile() {
    // The object's address alone can recur, since a later object may sit in the same stack slot;
    // the counter keeps the names apart, and being atomic it does so across threads too.
    static std::atomic<std::uint64_t> counter{0};
    name_ = "/vsimem/quorlib-overview-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
            std::to_string(counter.fetch_add(1)) + ".tif";
  }
  ~MemFile() { VSIUnlink(name_.c_str()); }
  // A copy would carry the same name, and the first of the two to be destroyed would unlink the
  // file under the other.
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const char* name() const noexcept { return name_.c_str(); }

 private:
  std::string name_;
};

// Lets a unique_ptr own GDAL's opaque handle, so that a throw after opening still closes the
// dataset.
struct DatasetCloser {
  void operator()(void* ds) const noexcept { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

}  // namespace

std::vector<std::byte> encode_geotiff(std::span<const float> values, std::int64_t rows, std::int64_t cols,
                                      std::int64_t bands, const Transform& transform,
                                      const std::optional<std::string>& crs) {
  // GDAL takes the sizes as int, so these bounds keep the later casts lossless; 65535 is the most
  // bands TIFF's 16-bit sample count can state.
  if (rows <= 0 || cols <= 0 || bands <= 0 || rows > INT32_MAX || cols > INT32_MAX || bands > 65535)
    throw ValueError("cannot write a " + std::to_string(rows) + "x" + std::to_string(cols) + "x" +
                     std::to_string(bands) + " overview");
  const auto plane = static_cast<std::size_t>(checked_size({rows, cols}, "the overview"));
  const auto total = static_cast<std::size_t>(checked_size({rows, cols, bands}, "the overview"));
  if (values.size() != total) throw ValueError("overview values do not match their shape");

  // Band-first float32 copy with the non-finite values made storable.
  constexpr float kMax = std::numeric_limits<float>::max();
  std::vector<float> planar(total);
  const auto nb = static_cast<std::size_t>(bands);
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t b = 0; b < nb; ++b) {
      // With 2 x 3 pixels and 4 bands, plane is 6, and band 1 of pixel 5 moves from values[21] to
      // planar[11].
      float v = values[p * nb + b];
      if (std::isnan(v)) v = 0.0f;
      else if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
      planar[b * plane + p] = v;
    }

  std::optional<raster::SpatialRef> srs;
  // Parsed before the file is created, so a refused text throws with no dataset open.
  if (crs && !crs->empty()) srs.emplace(*crs);
  register_gdal_drivers();
  QuietErrors quiet;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) throw RuntimeError("GDAL has no GTiff driver");
  MemFile file;
  {
    char** options = CSLSetNameValue(nullptr, "COMPRESS", "DEFLATE");
    Dataset ds(GDALCreate(driver, file.name(), static_cast<int>(cols), static_cast<int>(rows),
                          static_cast<int>(bands), GDT_Float32, options));
    // Freed ahead of the null check, so a failed creation does not leak the list.
    CSLDestroy(options);
    if (!ds) throw RuntimeError("GDAL cannot create the overview: " + QuietErrors::last());
    if (srs && GDALSetSpatialRef(ds.get(), static_cast<OGRSpatialReferenceH>(srs->handle())) != CE_None)
      throw RuntimeError("GDAL cannot set the overview's reference system: " + QuietErrors::last());
    // GDAL's order puts each origin before its steps: (a, b, c, d, e, f) becomes (c, a, b, f, d,
    // e). For example {10, 0, 500, 0, -10, 900} is passed as {500, 10, 0, 900, 0, -10}.
    double gt[6] = {transform[2], transform[0], transform[1], transform[5], transform[3], transform[4]};
    if (GDALSetGeoTransform(ds.get(), gt) != CE_None)
      throw RuntimeError("GDAL cannot set the overview's transform: " + QuietErrors::last());
    // The null band list means bands 1 to n in order, and the zero spacings mean tightly packed
    // samples, one whole band after another, which is the layout of planar.
    if (GDALDatasetRasterIO(ds.get(), GF_Write, 0, 0, static_cast<int>(cols), static_cast<int>(rows),
                            planar.data(), static_cast<int>(cols), static_cast<int>(rows), GDT_Float32,
                            static_cast<int>(bands), nullptr, 0, 0, 0) != CE_None)
      throw RuntimeError("GDAL cannot write the overview: " + QuietErrors::last());
    GDALFlushCache(ds.get());
    // Closing can still write blocks and the TIFF directory, so it must come before the buffer is
    // fetched. The deleter returns nothing, so a failure while flushing or closing is looked for
    // in GDAL's last error type.
    ds.reset();
    if (CPLGetLastErrorType() >= CE_Failure)
      throw RuntimeError("GDAL cannot finish the overview: " + QuietErrors::last());
  }
  vsi_l_offset length = 0;
  // FALSE leaves the buffer with the in-memory file, which is why the bytes are copied into the
  // result before file's destructor unlinks it.
  GByte* data = VSIGetMemFileBuffer(file.name(), &length, FALSE);
  if (!data) throw RuntimeError("GDAL wrote no overview file");
  const auto* p = reinterpret_cast<const std::byte*>(data);
  return std::vector<std::byte>(p, p + length);
}

// Each axis allows a range of strides, and the size is possible when the two ranges meet. For a 10
// x 7 image, 4 x 3 needs s = 3 on both axes and passes; 4 x 2 needs s = 3 for the rows but 4 to 6
// for the columns and fails. The first test also keeps zero out of the divisors.
bool is_overview_size(std::int64_t height, std::int64_t width, std::int64_t rows, std::int64_t cols) noexcept {
  if (height < 1 || width < 1 || rows < 1 || cols < 1 || rows > height || cols > width) return false;
  // ceil(n / s) == k exactly for s in [ceil(n / k), (n - 1) / (k - 1)] (no upper end for k == 1).
  const auto lowest = [](std::int64_t n, std::int64_t k) { return (n + k - 1) / k; };
  // A single row or column results from any stride of at least n, and k - 1 would be a zero
  // divisor there.
  const auto highest = [](std::int64_t n, std::int64_t k) { return k == 1 ? INT64_MAX : (n - 1) / (k - 1); };
  return std::max(lowest(height, rows), lowest(width, cols)) <= std::min(highest(height, rows), highest(width, cols));
}

Image decode_geotiff(std::span<const std::byte> bytes, const std::optional<CubeShape>& cube) {
  register_gdal_drivers();
  QuietErrors quiet;
  MemFile file;
  // The buffer is only read; GDAL does not take it over (bTakeOwnership false).
  VSILFILE* handle = VSIFileFromMemBuffer(file.name(), reinterpret_cast<GByte*>(const_cast<std::byte*>(bytes.data())),
                                          static_cast<vsi_l_offset>(bytes.size()), FALSE);
  if (!handle) throw RuntimeError("GDAL cannot hold the overview in memory");
  // Closing the handle leaves the file in place under its name, by which it is opened next.
  VSIFCloseL(handle);
  Dataset ds(raster::open_geotiff(file.name()));
  if (!ds) throw ValueError("the overview is not a readable GeoTIFF: " + QuietErrors::last());
  Image img;
  img.cols = GDALGetRasterXSize(ds.get());
  img.rows = GDALGetRasterYSize(ds.get());
  img.bands = GDALGetRasterCount(ds.get());
  if (img.rows <= 0 || img.cols <= 0 || img.bands <= 0) throw ValueError("the overview holds no pixels");
  const std::string size_text = std::to_string(img.rows) + " x " + std::to_string(img.cols);
  if (cube) {
    if (!is_overview_size(cube->height, cube->width, img.rows, img.cols))
      throw ValueError("the overview is " + size_text + ", which no sampling of the container's " +
                       std::to_string(cube->height) + " x " + std::to_string(cube->width) +
                       " image gives (ceil(height / s) x ceil(width / s) for a whole s >= 1)");
    if (img.bands != cube->bands)
      throw ValueError("the overview has " + std::to_string(img.bands) + " bands, the container " +
                       std::to_string(cube->bands));
  }
  const std::int64_t total = checked_size({img.rows, img.cols, img.bands}, "the overview");
  // A compressed, or sparse, file can claim far more pixels than it holds:
  // the decoded size is held against the file's own size and the memory
  // budget (the values and the caller's copy of them) before anything is
  // allocated.
  std::int64_t stored = 0;
  // Counts bytes in each band's own sample type, not in float32, because that is what the file's
  // compressed data expands to. A type of size 0 counts as one byte, and a sum that overflows
  // becomes INT64_MAX, which the ratio test refuses.
  for (int b = 1; b <= img.bands; ++b) {
    const int sample = GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(ds.get(), b)));
    stored = checked_add(stored, checked_size({img.rows, img.cols, std::max(sample, 1)}, "the overview"))
                 .value_or(INT64_MAX);
  }
  // Dividing the declared size, instead of multiplying the file's, leaves no product to overflow.
  // For a 1000-byte file, 1,031,999 declared bytes give 999 and pass.
  if (stored / kMaxDeflateRatio >= static_cast<std::int64_t>(bytes.size()))
    throw ValueError("the overview declares " + size_text + " x " + std::to_string(img.bands) + " values (" +
                     std::to_string(stored) + " bytes), more than " + std::to_string(kMaxDeflateRatio) +
                     " times the " + std::to_string(bytes.size()) + " bytes of its file");
  require_within_budget(checked_size({total, 8}, "the overview"), "reading the overview");
  // Read straight into (rows, cols, bands) order.
  img.values.resize(static_cast<std::size_t>(total));
  // Spacings are in bytes: with 3 bands and 100 columns, pixels lie 12 apart, rows 1200 and the
  // bands of one pixel 4. GSpacing is 64-bit, so wide rows do not overflow an int.
  const auto pixel_space = static_cast<GSpacing>(img.bands) * static_cast<GSpacing>(sizeof(float));
  if (GDALDatasetRasterIOEx(ds.get(), GF_Read, 0, 0, static_cast<int>(img.cols), static_cast<int>(img.rows),
                            img.values.data(), static_cast<int>(img.cols), static_cast<int>(img.rows), GDT_Float32,
                            static_cast<int>(img.bands), nullptr, pixel_space, pixel_space * img.cols,
                            static_cast<GSpacing>(sizeof(float)), nullptr) != CE_None)
    throw ValueError("the overview cannot be read: " + QuietErrors::last());
  // Works on the floats already read. GDAL numbers bands from 1 while their offsets within a pixel
  // start at 0, hence b - 1.
  for (int b = 1; b <= img.bands; ++b)
    if (raster::holds_signed_bytes(GDALGetRasterBand(ds.get(), b)))
      raster::reinterpret_signed_bytes(std::span<float>(img.values), static_cast<std::size_t>(img.bands),
                                       static_cast<std::size_t>(b - 1));
  double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  GDALGetGeoTransform(ds.get(), gt);  // GDAL's default when the file has none
  // The inverse of the reordering in encode_geotiff; the default above comes out as kIdentity.
  img.transform = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
  return img;
}

}  // namespace quorlib::overview
