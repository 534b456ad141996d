// "meta.json": the dataset record of a container, with its bands, time axis
// and sensors.
//
//   Meta       shape [T, H, W, C], axes ["time", "y", "x", "band"], dtype
//              "float32", bands [], crs, transform, pixel_anchor
//              "upper_left", missing_fill, use_log false, time, sensors
//   BandInfo   name (required), common_name, unit, scale_factor 1.0,
//              add_offset 0.0, valid_range, center_wavelength
//   TimeInfo   values [], calendar "gregorian", global_start, global_end,
//              sensor_id
//   SensorInfo id (required), name "", bands [], platform, instrument,
//              product, source_assets
//
// The values are kept as they are stored: only the nested records are built,
// and the transform, which reads as none (with a warning) when it is not an
// affine transform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document/field_table.hpp"
#include "document/transform.hpp"
#include "json/json.hpp"

namespace quorlib::document {

const DocumentTable& meta_table();
const DocumentTable& band_info_table();
const DocumentTable& time_info_table();
const DocumentTable& sensor_info_table();

struct BandInfo {
  json::Value name;
  json::Value common_name, unit;
  json::Value scale_factor = 1.0, add_offset = 0.0;
  json::Value valid_range, center_wavelength;
};

struct TimeInfo {
  json::Value values = json::Array{};
  json::Value calendar = "gregorian";
  json::Value global_start, global_end, sensor_id;
};

struct SensorInfo {
  json::Value id;
  json::Value name = "";
  json::Value bands = json::Array{};
  json::Value platform, instrument, product, source_assets;
};

struct Meta {
  json::Value shape = json::Array{};
  json::Value axes = json::Array{"time", "y", "x", "band"};
  json::Value dtype = "float32";
  std::optional<std::vector<BandInfo>> bands = std::vector<BandInfo>{};  // none when stored as null
  json::Value crs;
  std::optional<Coefficients> transform;  // a..f
  json::Value pixel_anchor = "upper_left";
  json::Value missing_fill;
  json::Value use_log = false;
  std::optional<TimeInfo> time;
  std::optional<std::vector<SensorInfo>> sensors;
  // Why a stored transform reads as none: the warning line, one per refusal.
  std::vector<std::string> warnings;

  // Entry i of shape (T, H, W, C): ValueError "shape must have 4 entries (T,
  // H, W, C), got <n>" for another count, TypeError for an entry that is not
  // an integer.
  std::int64_t shape_entry(std::size_t i) const;
};

// Meta.from_dict's rules for a JSON value (see field_table.hpp).
Meta meta_from_json(const json::Value& d);
// The bytes of a "meta.json" entry read as Meta.from_json reads them: the
// JSON codec's errors for text that does not parse, then meta_from_json's.
Meta read_meta(std::span<const std::byte> bytes);
// The to_dict mapping, and the stored text (Meta.to_json(indent=2)).
json::Value meta_to_json(const Meta& meta);
std::string write_meta(const Meta& meta);

// The converted form (field_table.hpp) of a record and back.
json::Object meta_fields(const Meta& meta);
Meta meta_of(const Converted& converted);

}  // namespace quorlib::document
