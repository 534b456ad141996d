// What every use of GDAL's C API in the core shares: the drivers registered
// once per process, and GDAL's messages collected (not printed) while a call
// runs, for the error text.
#pragma once

#include <string>

namespace quorlib::raster {

// GDALAllRegister, once.
void register_gdal_drivers();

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
