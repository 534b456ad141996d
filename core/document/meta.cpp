/*
 * Converts the dataset record between JSON and typed structs. Reading goes from bytes through
 * parse(), convert() and meta_of(); writing goes back through meta_fields(), write() and
 * dataset_text(). The tables decide which keys exist, their order and their defaults, while the
 * paired functions ending in _of and _fields move converted values into and out of the structs. A
 * new field therefore has to be added to the table, the struct and both functions of its pair.
 */
#include "document/meta.hpp"

#include <array>

#include "common/errors.hpp"

namespace quorlib::document {

namespace {

// Defaults are JSON text, so a text default needs its own inner quotes, as "gregorian" has below;
// without them it would not parse. "name" has no default and is therefore required.
constexpr std::array<FieldSpec, 7> kBandInfo{{
    {"name"},
    {"common_name", Kind::any, "null"},
    {"unit", Kind::any, "null"},
    {"scale_factor", Kind::any, "1.0"},
    {"add_offset", Kind::any, "0.0"},
    {"valid_range", Kind::any, "null"},
    {"center_wavelength", Kind::any, "null"},
}};

constexpr std::array<FieldSpec, 5> kTimeInfo{{
    {"values", Kind::any, "[]"},
    {"calendar", Kind::any, "\"gregorian\""},
    {"global_start", Kind::any, "null"},
    {"global_end", Kind::any, "null"},
    {"sensor_id", Kind::any, "null"},
}};

constexpr std::array<FieldSpec, 7> kSensorInfo{{
    {"id"},
    {"name", Kind::any, "\"\""},
    {"bands", Kind::any, "[]"},
    {"platform", Kind::any, "null"},
    {"instrument", Kind::any, "null"},
    {"product", Kind::any, "null"},
    {"source_assets", Kind::any, "null"},
}};

// Absent bands become an empty list but absent sensors become none, as their defaults differ. With
// no separate step or write order, this order is both the one fields are converted in and the one
// they are written in.
constexpr std::array<FieldSpec, 11> kMeta{{
    {"shape", Kind::any, "[]"},
    {"axes", Kind::any, R"(["time", "y", "x", "band"])"},
    {"dtype", Kind::any, "\"float32\""},
    {"bands", Kind::record_list, "[]", false, false, &band_info_table},
    {"crs", Kind::any, "null"},
    {"transform", Kind::affine, "null"},
    {"pixel_anchor", Kind::any, "\"upper_left\""},
    {"missing_fill", Kind::any, "null"},
    {"use_log", Kind::any, "false"},
    {"time", Kind::record, "null", false, false, &time_info_table},
    {"sensors", Kind::record_list, "null", false, false, &sensor_info_table},
}};

constexpr const char* kModule = "quorlib.format.meta";

const json::Value& at(const json::Object& o, std::string_view key) { return o.at(key); }

// The values are matched to the struct's members by position, and all are of the same type, so a
// changed order in BandInfo would still compile but fill the wrong members.
BandInfo band_of(const json::Object& o) {
  return {at(o, "name"),          at(o, "common_name"), at(o, "unit"),
          at(o, "scale_factor"),  at(o, "add_offset"),  at(o, "valid_range"),
          at(o, "center_wavelength")};
}

// The keys must be spelled as in the table: write() looks fields up by name and would write null
// for one it does not find.
json::Value band_fields(const BandInfo& b) {
  return json::Object{{"name", b.name},           {"common_name", b.common_name}, {"unit", b.unit},
                      {"scale_factor", b.scale_factor}, {"add_offset", b.add_offset}, {"valid_range", b.valid_range},
                      {"center_wavelength", b.center_wavelength}};
}

TimeInfo time_of(const json::Object& o) {
  return {at(o, "values"), at(o, "calendar"), at(o, "global_start"), at(o, "global_end"), at(o, "sensor_id")};
}

json::Value time_fields(const TimeInfo& t) {
  return json::Object{{"values", t.values},         {"calendar", t.calendar}, {"global_start", t.global_start},
                      {"global_end", t.global_end}, {"sensor_id", t.sensor_id}};
}

SensorInfo sensor_of(const json::Object& o) {
  return {at(o, "id"),       at(o, "name"),    at(o, "bands"),        at(o, "platform"),
          at(o, "instrument"), at(o, "product"), at(o, "source_assets")};
}

json::Value sensor_fields(const SensorInfo& s) {
  return json::Object{{"id", s.id},           {"name", s.name},       {"bands", s.bands},
                      {"platform", s.platform}, {"instrument", s.instrument}, {"product", s.product},
                      {"source_assets", s.source_assets}};
}

template <class T, class Of>
std::optional<std::vector<T>> list_of(const json::Value& v, Of of) {
  // Null becomes no list at all rather than an empty one, and fields_list() turns it back into
  // null, so both forms survive a round trip.
  if (v.is_null()) return std::nullopt;
  std::vector<T> out;
  for (const json::Value& item : v.as_array()) out.push_back(of(item.as_object()));
  return out;
}

template <class T, class Fields>
json::Value fields_list(const std::optional<std::vector<T>>& items, Fields fields) {
  if (!items) return nullptr;
  json::Array out;
  for (const T& item : *items) out.push_back(fields(item));
  return out;
}

}  // namespace

const DocumentTable& band_info_table() {
  static const DocumentTable t{kModule, "BandInfo", Family::dataset, kBandInfo, {}, {}};
  return t;
}
const DocumentTable& time_info_table() {
  static const DocumentTable t{kModule, "TimeInfo", Family::dataset, kTimeInfo, {}, {}};
  return t;
}
const DocumentTable& sensor_info_table() {
  static const DocumentTable t{kModule, "SensorInfo", Family::dataset, kSensorInfo, {}, {}};
  return t;
}
const DocumentTable& meta_table() {
  static const DocumentTable t{kModule, "Meta", Family::dataset, kMeta, {}, {}};
  return t;
}

// The index must be below 4, as only the entry count is checked. A shape that is not a list is
// reported as having 0 entries. A boolean counts as an integer, as in Python: in [3, true, 4, 2]
// entry 1 is 1, while 4.0 in its place is a TypeError.
std::int64_t Meta::shape_entry(std::size_t i) const {
  const std::size_t n = shape.is_array() ? shape.as_array().size() : 0;
  if (!shape.is_array() || n != 4)
    throw ValueError("shape must have 4 entries (T, H, W, C), got " + std::to_string(n));
  const json::Value& v = shape.as_array()[i];
  if (!v.is_int() && !v.is_bool())
    throw TypeError(std::string("shape entry must be an integer, not ") + v.kind_name());
  return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int();
}

json::Object meta_fields(const Meta& m) {
  json::Value transform;
  // Without a transform the field stays null, which is also what a refused one is written back as.
  if (m.transform) {
    json::Array c;
    for (double x : *m.transform) c.emplace_back(x);
    transform = std::move(c);
  }
  return json::Object{{"shape", m.shape},
                      {"axes", m.axes},
                      {"dtype", m.dtype},
                      {"bands", fields_list(m.bands, band_fields)},
                      {"crs", m.crs},
                      {"transform", std::move(transform)},
                      {"pixel_anchor", m.pixel_anchor},
                      {"missing_fill", m.missing_fill},
                      {"use_log", m.use_log},
                      {"time", m.time ? time_fields(*m.time) : json::Value()},
                      {"sensors", fields_list(m.sensors, sensor_fields)}};
}

Meta meta_of(const Converted& c) {
  const json::Object& o = c.fields;
  Meta m;
  m.shape = at(o, "shape");
  m.axes = at(o, "axes");
  m.dtype = at(o, "dtype");
  m.bands = list_of<BandInfo>(at(o, "bands"), band_of);
  m.crs = at(o, "crs");
  // A transform that is not null has already passed the affine conversion, so its items are
  // numbers that can be read directly as doubles. The inner c hides the parameter only within this
  // block.
  if (const json::Value& t = at(o, "transform"); !t.is_null()) {
    Coefficients c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = t.as_array().at(i).as_double();
    m.transform = c;
  }
  m.pixel_anchor = at(o, "pixel_anchor");
  m.missing_fill = at(o, "missing_fill");
  m.use_log = at(o, "use_log");
  if (const json::Value& t = at(o, "time"); !t.is_null()) m.time = time_of(t.as_object());
  m.sensors = list_of<SensorInfo>(at(o, "sensors"), sensor_of);
  // The warnings travel with the record for the caller to report; meta_fields() leaves them out,
  // so they are never stored.
  m.warnings = c.warnings;
  return m;
}

// The dataset tables here name no extras field, so unknown keys are ignored on reading, and a
// document that is read and written again loses them.
Meta meta_from_json(const json::Value& d) { return meta_of(convert(meta_table(), d)); }

Meta read_meta(std::span<const std::byte> bytes) { return meta_from_json(parse(bytes)); }

json::Value meta_to_json(const Meta& meta) { return write(meta_table(), meta_fields(meta)); }

std::string write_meta(const Meta& meta) { return dataset_text(meta_to_json(meta)); }

}  // namespace quorlib::document
