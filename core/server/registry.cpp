/*
 * Supports serving loaded containers: it makes their ids, picks the reader for a path, detects
 * files that changed after loading, and checks band, time and transform sizes before they are used
 * for indexing. LoadedFile takes its stamp at construction, so it has to be built before the file
 * is read if a change during the load is to be noticed. The other functions share no state and
 * report bad input by throwing, by a warning or by a fallback.
 */
#include "server/registry.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "common/errors.hpp"
#include "format/qrva_container.hpp"
#include "zip/reader.hpp"

namespace quorlib::server {

std::string random_file_id() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the top bits are overwritten, the rest stay random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> unrecorded_file_path(ReaderKind kind, const std::string& loaded_path) {
  if (kind == ReaderKind::dataset) return loaded_path;
  return std::nullopt;
}

ReaderKind reader_kind(const std::string& path) {
  try {
    zip::ZipReader zip(path);
    if (!format::has_required_entries(zip)) return ReaderKind::single_chunk;
    // A container with the required entries but zero chunks goes to the dataset reader, as only a
    // count of exactly one selects the other.
    return format::list_chunk_files(zip).size() == 1 ? ReaderKind::single_chunk : ReaderKind::dataset;
  } catch (const OsError&) {
    return ReaderKind::single_chunk;
  } catch (const ValueError&) {  // not an archive, or not a regular file
    return ReaderKind::single_chunk;
  }
}

namespace {

// Uses stat and not lstat, so the stamp describes a link's target and changes when the link is
// pointed elsewhere. Any failure gives an empty stamp.
std::optional<LoadedFile::Stamp> stamp_of(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return LoadedFile::Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? path : p.string();
}

}  // namespace

// path_ must stay declared before stamp_, which is computed from it. Making the path absolute
// keeps later checks on the same path if the working folder changes.
LoadedFile::LoadedFile(const std::string& path) : shown_(path), path_(absolute_path(path)), stamp_(stamp_of(path_)) {}

void LoadedFile::check_unchanged() const {
  // Two empty stamps compare equal, so a path that had no file at construction passes until one
  // appears there.
  if (stamp_of(path_) != stamp_) throw ValueError(shown_ + " has changed since it was loaded; load it again");
}

std::vector<std::pair<std::size_t, std::size_t>> resolve_band_indices(std::span<const std::int64_t> indices,
                                                                     std::size_t columns, std::size_t bands) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(indices.size());
  for (const std::int64_t i : indices) {
    // Each index is resolved against both sizes separately, so a negative one can give different
    // positions: with 4 columns and 3 bands, -1 becomes (3, 2). Order and duplicates of the
    // request are kept.
    const auto resolve = [i](std::size_t n) -> std::optional<std::size_t> {
      const auto size = static_cast<std::int64_t>(n);
      if (i < -size || i >= size) return std::nullopt;
      return static_cast<std::size_t>(i < 0 ? i + size : i);
    };
    const auto col = resolve(columns);
    const auto band = resolve(bands);
    if (!col || !band)
      throw IndexError("band index " + std::to_string(i) + " is out of range for " +
                       std::to_string(std::min(columns, bands)) + " bands");
    out.emplace_back(*col, *band);
  }
  return out;
}

TimePairing pair_times(std::size_t timestamps, std::size_t t_norms) {
  TimePairing out;
  out.count = std::min(timestamps, t_norms);
  if (timestamps != t_norms)
    out.warning = "Warning: the container lists " + std::to_string(timestamps) + " timestamps and " +
                  std::to_string(t_norms) + " normalised times; the first " + std::to_string(out.count) + " are paired";
  return out;
}

Bounds raster_bounds(const AffineCoefficients& transform, double height, double width) noexcept {
  // grid_bounds takes width before height, the reverse of this function's own parameters.
  const auto [left, bottom, right, top] = grid_bounds(transform, width, height);
  return {left, bottom, right, top};
}

void check_transform_size(std::size_t coefficients) {
  if (coefficients < 6) throw ValueError("transform must hold six coefficients");
}

void check_series_rows(std::size_t rows, std::size_t timestamps) {
  // Extra rows are accepted; only too few would leave a timestamp without a value.
  if (rows < timestamps)
    throw IndexError("the series has " + std::to_string(rows) + " time steps, fewer than the " +
                     std::to_string(timestamps) + " timestamps");
}

}  // namespace quorlib::server
