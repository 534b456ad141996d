/*
 * Works out, for each band, which entry of a given data range applies to it, along with band
 * counts and default names. Results are indices, with negative markers where no given pair
 * applies, so the range values themselves are not handled here. Empty bands are marked after the
 * chunk entries are built, since marking overwrites them.
 */
#include "encoder/saved_bands.hpp"

#include "common/errors.hpp"

namespace quorlib::encoder {

std::int64_t chunk_band_count(std::int64_t n_bands, std::optional<std::int64_t> shape_bands) {
  return shape_bands.value_or(n_bands);
}

std::vector<std::int64_t> chunk_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries) {
  std::vector<std::int64_t> out;
  // The loop ends at once for a per-band range, which is handled after the count check. For 3
  // bands, an absent range gives -1, -1, -1 and a shared one 0, 0, 0.
  for (std::int64_t b = 0; b < bands && form != RangeForm::per_band; ++b)
    out.push_back(form == RangeForm::absent ? kUnitPair : 0);
  if (form != RangeForm::per_band) return out;
  if (entries != bands)
    throw ValueError("data_range has " + std::to_string(entries) + " [min, max] pairs for " + std::to_string(bands) +
                     " bands");
  for (std::int64_t b = 0; b < bands; ++b) out.push_back(b);
  return out;
}

void mark_empty_bands(std::vector<std::int64_t>& entries, std::span<const std::int64_t> empty_bands) {
  // at() throws for a band outside the list, including a negative one, which the cast makes huge.
  for (std::int64_t b : empty_bands) entries.at(static_cast<std::size_t>(b)) = kEmptyPair;
}

std::optional<std::vector<std::int64_t>> band_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries) {
  if (form == RangeForm::absent) return std::nullopt;
  // Extra entries are accepted here, whereas chunk_range_entries demands an exact match.
  if (form == RangeForm::per_band && entries < bands)
    throw IndexError("data_range has " + std::to_string(entries) + " entries for " + std::to_string(bands) + " bands");
  std::vector<std::int64_t> out;
  for (std::int64_t b = 0; b < bands; ++b) out.push_back(form == RangeForm::shared ? 0 : b);
  return out;
}

std::vector<std::string> default_band_names(std::int64_t bands) {
  std::vector<std::string> out;
  for (std::int64_t b = 0; b < bands; ++b) {
    std::string name(1, 'B');
    name += std::to_string(b + 1);
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quorlib::encoder
