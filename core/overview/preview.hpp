// A container's preview: a small georeferenced image of one frame, sampled
// over the whole extent, kept inside the container as the "overview.tif"
// entry.
//
// The arithmetic of the sampling and of the preview's transform, the
// GeoTIFF encoding (GDAL, in memory) and the rewrite of the container that
// stores or removes the entry live here; decoding the sampled pixels is the
// mosaic reader's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlib::overview {

inline constexpr const char* kSidecarName = "overview.tif";

// GDAL-order-free affine transform (a, b, c, d, e, f):
// x = a*col + b*row + c, y = d*col + e*row + f.
using Transform = std::array<double, 6>;
inline constexpr Transform kIdentity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

struct Sampling {
  std::int64_t stride = 1;
  std::int64_t rows = 0, cols = 0;  // the preview's size
  std::vector<std::int64_t> row_index, col_index;  // sampled global rows and columns
};

// ValueError "max_dim must be positive" for max_dim <= 0; ValueError for a
// negative image size.
void check_max_dim(std::int64_t max_dim);
Sampling plan_sampling(std::int64_t height, std::int64_t width, std::int64_t max_dim);

// The preview's transform from the dataset's (none gives the identity):
// the dataset's grid resampled to cols x rows (derived_grid), so that the
// x-step column (a, d) is scaled by width/cols and the y-step column (b, e)
// by height/rows, and a rotated grid keeps its placement.
Transform preview_transform(const std::optional<Transform>& dataset, std::int64_t height, std::int64_t width,
                            std::int64_t rows, std::int64_t cols);

// The preview (rows, cols, bands), float32, as a complete GeoTIFF file:
// DEFLATE, no predictor, no nodata value; NaN stored as 0 and infinities
// clamped to the finite float32 range. `crs` is checked and parsed as
// raster::SpatialRef does (ValueError for a refused or unknown text); absent
// or empty writes none.
std::vector<std::byte> encode_geotiff(std::span<const float> values, std::int64_t rows, std::int64_t cols,
                                      std::int64_t bands, const Transform& transform,
                                      const std::optional<std::string>& crs);

struct Image {
  std::int64_t rows = 0, cols = 0, bands = 0;
  std::vector<float> values;  // (rows, cols, bands)
  Transform transform = kIdentity;
};

// The cube an overview belongs to: its rows, columns and bands.
struct CubeShape {
  std::int64_t height = 0, width = 0, bands = 0;
};

// True when (rows, cols) is (ceil(height / s), ceil(width / s)) for a whole
// s >= 1: the size of an overview that plan_sampling could have made.
bool is_overview_size(std::int64_t height, std::int64_t width, std::int64_t rows, std::int64_t cols) noexcept;

// A GeoTIFF file held in memory, read back (ValueError when GDAL cannot).
// What the file declares is checked before any pixel is read: its decoded
// size against the memory budget and, since DEFLATE expands at most 1032:1
// and GDAL's writer stores every block, against 1032 times the file's own
// size (a sparse file declaring a huge image is refused). With `cube`, the
// overview of a container: its size must be one that sampling the cube
// gives (is_overview_size) and its band count the cube's (ValueError).
Image decode_geotiff(std::span<const std::byte> file, const std::optional<CubeShape>& cube = std::nullopt);

// Kilobytes as the report prints them: bytes / 1024 rounded to the nearest
// integer, ties to even.
std::int64_t kilobytes(std::uint64_t bytes);

// Called between steps of a rewrite; it throws to abandon the rewrite.
using Checkpoint = std::function<void()>;

// Rewrites the container at `path` (a symbolic link is followed and the real
// file replaced): every entry but "overview.tif" is copied in central-
// directory order with its stored bytes, name, time and attributes, then
// `sidecar`, when given, is appended as a stored "overview.tif". The new
// archive is written to the atomic-file helper's exclusive hidden temporary
// beside the real file (".<name>.<pid>.<random>.part", removed by the next
// writer of the container when its writer was killed), given the container's
// permission bits, and renamed over it; any failure (a checkpoint's
// included) removes the temporary and leaves the container as it was.
void rewrite_container(const std::string& path, const std::optional<std::span<const std::byte>>& sidecar,
                       const Checkpoint& checkpoint = {});

// True when the container's archive holds an entry named exactly "overview.tif".
bool has_sidecar(const std::string& path);

// Removes the sidecar; false (and no file written) when there is none.
bool strip_sidecar(const std::string& path, const Checkpoint& checkpoint = {});

}  // namespace quorlib::overview
