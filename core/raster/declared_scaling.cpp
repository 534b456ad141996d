/*
 * Collects the bands whose files declare a scaling and turns those the run's own scaling does not
 * match into one warning line. The two collectors read each file's band scalings through
 * read_raster_info and keep the bands that pass declares. Their result goes to
 * unapplied_scaling_line, which compares it with the run's scales and offset and builds the text
 * without opening a file.
 */
#include "raster/declared_scaling.hpp"

#include <map>

#include "json/json.hpp"
#include "raster/input_probe.hpp"

namespace quorlib::raster {
namespace {

// Exact comparison with the identity scaling; a NaN scale or offset counts as declared.
bool declares(const BandScaling& s) noexcept { return s.scale != 1.0 || s.offset != 0.0; }

}  // namespace

std::vector<DeclaredBand> declared_scaling(std::span<const ReadBand> reads) {
  std::map<std::string, std::vector<BandScaling>> files;
  std::vector<DeclaredBand> out;
  for (const ReadBand& r : reads) {
    auto it = files.find(r.path);
    // Looked up before emplace, because emplace's argument would open the file again even for a
    // known path.
    if (it == files.end()) it = files.emplace(r.path, read_raster_info(r.path).band_scaling).first;
    const std::vector<BandScaling>& bands = it->second;
    // A band number outside the file is passed over without an error.
    if (r.band < 0 || static_cast<std::size_t>(r.band) >= bands.size()) continue;
    const BandScaling& s = bands[static_cast<std::size_t>(r.band)];
    if (declares(s)) out.push_back({r, s});
  }
  return out;
}

std::vector<DeclaredBand> declared_scaling_of_files(std::span<const std::string> files, std::int64_t bands) {
  std::vector<DeclaredBand> out;
  for (const std::string& f : files) {
    if (!has_tiff_extension(f)) continue;
    const RasterInfo info = read_raster_info(f);
    for (std::int64_t b = 0; b < bands && b < static_cast<std::int64_t>(info.band_scaling.size()); ++b) {
      const BandScaling& s = info.band_scaling[static_cast<std::size_t>(b)];
      if (declares(s)) out.push_back({{f, static_cast<int>(b), b}, s});
    }
  }
  return out;
}

std::optional<std::string> unapplied_scaling_line(std::span<const DeclaredBand> declared,
                                                  std::span<const double> scales, double offset) {
  // The scale the run uses for cube band c: 1 without scales, the first one when c has no entry of
  // its own. With scales {2, 3}, band 1 gets 3 and band 5 gets 2.
  const auto applied = [&](std::int64_t c) {
    if (scales.empty()) return 1.0;
    return scales.size() == 1 || c < 0 || static_cast<std::size_t>(c) >= scales.size()
               ? scales.front()
               : scales[static_cast<std::size_t>(c)];
  };
  const DeclaredBand* first = nullptr;
  std::size_t others = 0;
  for (const DeclaredBand& d : declared) {
    if (d.declared.scale == applied(d.read.cube_band) && d.declared.offset == offset) continue;
    if (first == nullptr)
      first = &d;
    else
      ++others;
  }
  if (first == nullptr) return std::nullopt;
  std::string line = "Warning: band " + std::to_string(first->read.band + 1) + " of " + first->read.path +
                     " declares scale " + json::format_float(first->declared.scale) + " and offset " +
                     json::format_float(first->declared.offset);
  if (others > 0) line += " (and " + std::to_string(others) + " more band(s) of the input declare their own)";
  line += ", which the run does not apply: it reads the stored values times data_scale " +
          json::format_float(applied(first->read.cube_band));
  if (offset != 0.0) line += " plus " + json::format_float(offset);
  return line + ".";
}

}  // namespace quorlib::raster
