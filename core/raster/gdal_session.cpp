/*
 * Sets GDAL up for the process and keeps its messages off the console. The first successful
 * register_gdal_drivers call registers the drivers and then sizes the block cache; later calls do
 * nothing. GdalQuietErrors pushes a handler on a stack that GDAL keeps per thread, so instances
 * must end in reverse order on the thread that made them.
 */
#include "raster/gdal_session.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

#include <algorithm>
#include <mutex>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::raster {

std::optional<std::int64_t> gdal_block_cache_limit(const std::optional<std::string>& user_setting,
                                                   std::int64_t budget) {
  if (user_setting && !user_setting->empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::int64_t{64} << 20;
  // A budget of 512 MiB gives 32 MiB, from 1 GiB up the 64 MiB ceiling holds, and a negative
  // budget gives 0.
  return std::min(kMax, std::max<std::int64_t>(budget, 0) / 16);
}

namespace {

void limit_block_cache() {
  const char* user = CPLGetConfigOption("GDAL_CACHEMAX", nullptr);
  std::int64_t budget = 0;
  try {
    budget = memory_budget_bytes();
  } catch (const ValueError&) {
    // A malformed budget is reported where a size is held against it; the
    // cache takes its ceiling meanwhile.
    budget = std::int64_t{1} << 62;
  }
  const auto limit = gdal_block_cache_limit(user ? std::optional<std::string>(user) : std::nullopt, budget);
  if (limit) GDALSetCacheMax64(static_cast<GIntBig>(*limit));
}

}  // namespace

void register_gdal_drivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    limit_block_cache();
  });
}

GdalQuietErrors::GdalQuietErrors() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

GdalQuietErrors::~GdalQuietErrors() { CPLPopErrorHandler(); }

std::string GdalQuietErrors::last() {
  const char* msg = CPLGetLastErrorMsg();
  return msg && *msg ? std::string(msg) : std::string("unknown GDAL error");
}

}  // namespace quorlib::raster
