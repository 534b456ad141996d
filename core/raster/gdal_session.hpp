// What every use of GDAL's C API in the core shares: the drivers registered
// once per process, GDAL's block cache held to the memory budget, and GDAL's
// messages collected (not printed) while a call runs, for the error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlib::raster {

// GDALAllRegister, once; then, once as well, GDAL's block cache limit
// (GDALSetCacheMax64) set to gdal_block_cache_limit of the memory budget,
// unless the user set GDAL_CACHEMAX (environment or GDAL configuration).
void register_gdal_drivers();

// The block cache GDAL is given: nothing when the user chose one
// (user_setting is GDAL_CACHEMAX as GDAL reads it, absent when unset; empty
// counts as unset), else
// min(64 MiB, budget / 16). Without it GDAL keeps 5 % of the machine's
// memory of decoded blocks, which a windowed read of a large file fills.
std::optional<std::int64_t> gdal_block_cache_limit(const std::optional<std::string>& user_setting,
                                                   std::int64_t budget);

// For this thread, while an instance lives, GDAL's messages are kept instead
// of printed; last() gives the latest one.
class GdalQuietErrors {
 public:
  GdalQuietErrors();
  ~GdalQuietErrors();
  GdalQuietErrors(const GdalQuietErrors&) = delete;
  GdalQuietErrors& operator=(const GdalQuietErrors&) = delete;

  // The latest message, or "unknown GDAL error".
  static std::string last();
};

}  // namespace quorlib::raster
