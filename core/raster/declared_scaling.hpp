// The scale and offset that GeoTIFF bands declare, against the scaling a run
// applies to their stored values: a run that applies other ones says so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/geotiff.hpp"

namespace quorlib::raster {

// Band `band` (0-based) of the GeoTIFF `path`, read as band `cube_band` of a cube.
struct ReadBand {
  std::string path;
  int band = 0;
  std::int64_t cube_band = 0;
};

// A read band that declares a scale other than 1 or an offset other than 0.
struct DeclaredBand {
  ReadBand read;
  BandScaling declared;
};

// The read bands that declare a scaling, in the order given; each file is
// opened once (the errors of read_raster_info).
std::vector<DeclaredBand> declared_scaling(std::span<const ReadBand> reads);
// The same for bands 0 .. bands-1 of each GeoTIFF among `files` (other files,
// by their extension, declare nothing), band b read as cube band b.
std::vector<DeclaredBand> declared_scaling_of_files(std::span<const std::string> files, std::int64_t bands);

// The warning for the declared bands whose scale and offset the run does not
// apply: it reads cube band c as stored × scales[c] (one value: every band) +
// `offset`. It names the first such band's file, band, scale and offset and
// the data_scale used, and counts the others; nothing when every declared
// scaling is the one applied.
std::optional<std::string> unapplied_scaling_line(std::span<const DeclaredBand> declared,
                                                  std::span<const double> scales, double offset = 0.0);

}  // namespace quorlib::raster
