// The saved metadata's band rules: how many bands a chunk has, where each
// band's training and valid ranges come from, and the names of unnamed bands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlib::encoder {

// How the metadata's data_range was given: absent, one [min, max] pair for
// every band, or one entry per band.
enum class RangeForm { absent, shared, per_band };

// The bands of a chunk: the cube shape's band count when the shape has four
// entries, else the metadata's n_bands.
std::int64_t chunk_band_count(std::int64_t n_bands, std::optional<std::int64_t> shape_bands);

// The entry of the given range each band's pair in a chunk's
// train_data_range comes from: kUnitPair ([0, 1]) when the range is absent,
// 0 for a shared pair, the band's own entry otherwise; a per-band range of
// another length than `bands` is a ValueError.
inline constexpr std::int64_t kUnitPair = -1;
inline constexpr std::int64_t kEmptyPair = -2;
std::vector<std::int64_t> chunk_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries);
// Bands without a finite training value take kEmptyPair ([NaN, NaN]), so that
// every decoder gives NaN for them.
void mark_empty_bands(std::vector<std::int64_t>& entries, std::span<const std::int64_t> empty_bands);

// The entry each band's valid_range in the container's band table comes from
// (none when the range is absent): 0 for a shared pair, the band's own entry
// otherwise; a per-band range with fewer than `bands` entries is an IndexError
// (entries beyond are not read).
std::optional<std::vector<std::int64_t>> band_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries);

// Band names when the metadata names none: B1, B2, ...
std::vector<std::string> default_band_names(std::int64_t bands);

}  // namespace quorlib::encoder
