// Series of frames on disk: the dated listing of a GeoTIFF input (its frame
// order and one date per frame), and staging a GeoTIFF series as one NPY
// array per frame with a metadata file that holds the common georeference,
// the frame order and the dates.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "json/json.hpp"
#include "raster/input_probe.hpp"

namespace quorlib::raster {

// The dated listing (list_dated_series, DatedSeries) is the input probe's.

inline constexpr std::string_view kSeriesMetadataName = "metadata.json";
inline constexpr std::string_view kSeriesFormat = "quorlib-npy-series";
inline constexpr int kSeriesFormatVersion = 1;

// The per-source signature compared between the frames of a staged series.
struct FrameSignature {
  std::int64_t height = 0, width = 0, count = 0;
  std::string dtype;
  std::optional<std::string> crs;
  std::array<double, 6> transform{};  // a, b, c, d, e, f
  std::optional<double> nodata;
  std::vector<std::string> band_names;
};

FrameSignature frame_signature(const std::string& tif_path);
// The nodata value as the metadata file holds it: null when absent, the text
// "NaN" for NaN, else the number.
json::Value json_nodata(std::optional<double> v);
// Both absent, or both NaN, or equal.
bool same_nodata(std::optional<double> a, std::optional<double> b);
// The keys of `s` that differ from `reference`, in signature order, with
// "nodata" last.
std::vector<std::string> signature_differences(const FrameSignature& reference, const FrameSignature& s);

struct StageOptions {
  bool overwrite = false;
  // Called with each progress line; may throw to stop the run (an interrupt).
  std::function<void(const std::string&)> print;
};

// Stages the series at `input` (a folder of GeoTIFFs or one GeoTIFF) into
// `output`; returns the metadata file's absolute path. The frames of a
// folder in which no name carries a date get dates one day apart from
// 1 January 2025 (dates::evenly_spaced_dates), in path order.
std::string convert_tif_folder_to_npy(const std::string& input, const std::string& output,
                                      const StageOptions& options);

// The metadata file's text for a reference signature and its frames.
struct StagedFrame {
  std::string file, date, source_file;
};
std::string series_metadata_text(const FrameSignature& reference, const std::vector<StagedFrame>& frames);

}  // namespace quorlib::raster
