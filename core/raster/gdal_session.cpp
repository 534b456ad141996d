#include "raster/gdal_session.hpp"

#include <cpl_error.h>
#include <gdal.h>

#include <mutex>

namespace quorlib::raster {

void register_gdal_drivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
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
