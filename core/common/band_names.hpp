// The names a band gets where nobody names it. Each default is spelled here
// once; every path that needs one calls these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorlib::bands {

// A raster file's band that carries no description, at `index` (from 0):
// "band_1", "band_2", ...
std::string file_band_name(std::size_t index);

// A tiled run's band at `index` (from 0) when neither the caller nor the
// source names it: "B1", "B2", ...
std::string run_band_name(std::size_t index);

// The names of a tiled run's `bands` bands, in the first case that applies:
// `given` (the caller's) when not empty, `source` (the source's) when not
// empty, else run_band_name of each band. ValueError
// "<n> band names given for an input of <bands> bands" when the chosen list
// has another length.
std::vector<std::string> run_band_names(std::span<const std::string> given, std::span<const std::string> source,
                                        std::size_t bands);

}  // namespace quorlib::bands
