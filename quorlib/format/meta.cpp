// quorlib.format.meta: the dataset record stored as "meta.json" and its parts.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
using pyglue::Field;

namespace quorlib_py::format::meta {
namespace {

struct MetaTag {};
struct BandInfoTag {};
struct TimeInfoTag {};
struct SensorInfoTag {};
using Meta = pyglue::Record<MetaTag>;
using BandInfo = pyglue::Record<BandInfoTag>;
using TimeInfo = pyglue::Record<TimeInfoTag>;
using SensorInfo = pyglue::Record<SensorInfoTag>;

py::object default_axes() {
  py::list axes;
  for (const char* a : {"time", "y", "x", "band"}) axes.append(a);
  return axes;
}

py::ssize_t shape_entry(const Meta& m, std::size_t i) {
  py::sequence shape = m["shape"];
  if (static_cast<std::size_t>(py::len(shape)) != 4)
    throw quorlib::ValueError("shape must have 4 entries (T, H, W, C), got " + std::to_string(py::len(shape)));
  return pyglue::to_int<py::ssize_t>(shape[i], "shape entry");
}

// A stored transform that coerce_affine refuses reads as no transform, with
// one warning line, so that the container still opens.
py::object transform_or_none(const py::object& coerce, py::handle value) {
  try {
    return coerce(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    pyglue::print_line("Warning: the stored transform is not an affine transform (" +
                       pyglue::utf8(py::str(e.value())) + "); reading it as none.");
    return py::none();
  }
}

}  // namespace
}  // namespace quorlib_py::format::meta

PYBIND11_MODULE(meta, m) {
  using namespace quorlib_py::format::meta;
  pyglue::install_error_translation(m);
  m.doc() = "Dataset metadata records: Meta, BandInfo, TimeInfo, SensorInfo.";

  auto band = pyglue::define_record<BandInfoTag>(
      m, "BandInfo",
      {Field::required("name"), Field::none("common_name"), Field::none("unit"), Field::with("scale_factor", 1.0),
       Field::with("add_offset", 0.0), Field::none("valid_range"), Field::none("center_wavelength")},
      "One band of a dataset: name, units, scaling and valid range.");
  pyglue::add_record_conversions(band, [] { return std::vector<pyglue::Converter>{}; });

  auto time = pyglue::define_record<TimeInfoTag>(
      m, "TimeInfo",
      {Field::new_list("values"), Field::with("calendar", std::string("gregorian")), Field::none("global_start"),
       Field::none("global_end"), Field::none("sensor_id")},
      "The time axis: ISO date-time texts, calendar, global range and per-frame sensor ids.");
  pyglue::add_record_conversions(time, [] { return std::vector<pyglue::Converter>{}; });

  auto sensor = pyglue::define_record<SensorInfoTag>(
      m, "SensorInfo",
      {Field::required("id"), Field::with("name", std::string()), Field::new_list("bands"), Field::none("platform"),
       Field::none("instrument"), Field::none("product"), Field::none("source_assets")},
      "One sensor that contributed frames.");
  pyglue::add_record_conversions(sensor, [] { return std::vector<pyglue::Converter>{}; });

  auto meta = pyglue::define_record<MetaTag>(
      m, "Meta",
      {Field::new_list("shape"), Field::made_by("axes", default_axes), Field::with("dtype", std::string("float32")),
       Field::new_list("bands"), Field::none("crs"), Field::none("transform"),
       Field::with("pixel_anchor", std::string("upper_left")), Field::none("missing_fill"),
       Field::with("use_log", false), Field::none("time"), Field::none("sensors")},
      "The dataset record of a container: shape [T, H, W, C], bands, georeference and time axis.");
  py::object band_cls = band, time_cls = time, sensor_cls = sensor;
  pyglue::add_record_conversions(meta, [band_cls, time_cls, sensor_cls] {
    py::object affine_mod = py::module_::import("quorlib.format.affine");
    py::object coerce = affine_mod.attr("coerce_affine");
    return std::vector<pyglue::Converter>{
        {"bands", pyglue::to_record_list(band_cls)},
        {"time", pyglue::to_record(time_cls)},
        {"sensors", pyglue::to_record_list(sensor_cls)},
        {"transform", [coerce](py::handle v) { return transform_or_none(coerce, v); }},
    };
  });
  meta.def_property_readonly("n_frames", [](const Meta& r) { return shape_entry(r, 0); })
      .def_property_readonly("height", [](const Meta& r) { return shape_entry(r, 1); })
      .def_property_readonly("width", [](const Meta& r) { return shape_entry(r, 2); })
      .def_property_readonly("n_bands", [](const Meta& r) { return shape_entry(r, 3); })
      .def_property_readonly("n_timestamps", [](const Meta& r) -> py::ssize_t {
        py::object t = r["time"];
        if (!t.is_none()) return py::len(t.attr("values"));
        return shape_entry(r, 0);
      })
      .def(
          "get",
          [](py::object self, py::handle key, py::object fallback) -> py::object {
            // "timestamps" is the time axis' values (none without a time
            // record); any other name is the field of that name.
            const std::string name = pyglue::text_param(key, "key");
            if (name == "timestamps") {
              py::object t = self.attr("time");
              return t.is_none() ? fallback : py::list(t.attr("values"));
            }
            for (const auto& f : Meta::fields())
              if (f.name == name) return self.attr(name.c_str());
            return fallback;
          },
          py::arg("key"), py::arg("default") = py::none(),
          "A field by name, as a mapping's get; \"timestamps\" gives the time values.");
  pyglue::guard_uninitialised(m);
}
