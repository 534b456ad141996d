// libFuzzer target: the metadata file of a staged NPY frame series from a
// hostile author, parsed and checked as the series source reads it before it
// opens any frame file. Only the core's own errors may escape; what is
// accepted is consistent: one band name per band, one file name and date per
// frame, file names that stay inside the folder, and a CRS text that the CRS
// check lets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "raster/crs_text.hpp"
#include "raster/tile_sources.hpp"

namespace raster = quorlib::raster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  raster::SeriesMetadata meta;
  try {
    meta = raster::parse_series_metadata(text, "/data/series/metadata.json");
  } catch (const quorlib::Error&) {
    return 0;
  }
  const raster::SourceInfo& info = meta.info;
  if (info.T < 1 || info.H < 1 || info.W < 1 || info.C < 1) std::abort();
  if (static_cast<std::int64_t>(info.band_names.size()) != info.C) std::abort();
  if (static_cast<std::int64_t>(meta.frame_files.size()) != info.T) std::abort();
  if (!info.dates || static_cast<std::int64_t>(info.dates->size()) != info.T) std::abort();
  for (const std::string& name : meta.frame_files)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      std::abort();
  if (info.crs && !raster::crs_refusal(*info.crs).empty()) std::abort();
  return 0;
}
