/*
 * Builds the default band names and settles which list of names a run uses, with one length check
 * covering all three sources.
 */
#include "common/band_names.hpp"

#include "common/errors.hpp"

namespace quorlib::bands {

namespace {
std::string numbered(std::string prefix, std::size_t index) {
  prefix += std::to_string(index + 1);
  return prefix;
}
}  // namespace

std::string file_band_name(std::size_t index) { return numbered("band_", index); }

std::string run_band_name(std::size_t index) { return numbered("B", index); }

std::vector<std::string> run_band_names(std::span<const std::string> given, std::span<const std::string> source,
                                        std::size_t bands) {
  std::vector<std::string> out;
  if (!given.empty()) {
    out.assign(given.begin(), given.end());
  } else if (!source.empty()) {
    out.assign(source.begin(), source.end());
  } else {
    for (std::size_t b = 0; b < bands; ++b) out.push_back(run_band_name(b));
  }
  // A generated list has the right length by construction, so only given or source names fail
  // here. Two given names for three bands throw even if the source has three.
  if (out.size() != bands)
    throw ValueError(std::to_string(out.size()) + " band names given for an input of " + std::to_string(bands) +
                     " bands");
  return out;
}

}  // namespace quorlib::bands
