// quorlib.format.meta: the dataset record stored as "meta.json" and its parts.
// Their fields and rules are the core's (document/meta.hpp).
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "document/meta.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace doc = quorlib::document;

namespace quorlib_py::format::meta {
namespace {

// Tags that make each record a distinct C++ type. MetaTag is also used to name Record<MetaTag>,
// the type in which the properties below receive their instance.
struct MetaTag {};
struct BandInfoTag {};
struct TimeInfoTag {};
struct SensorInfoTag {};
using Meta = pyglue::Record<MetaTag>;

py::ssize_t shape_entry(const Meta& m, std::size_t i) {
  py::sequence shape = m["shape"];
  // The length is checked on every access, so a shape of three entries raises even when entry 0 is
  // asked for. With [8, 64, 32, 3], i = 1 gives the height 64. The callers pass fixed indices from
  // 0 to 3.
  if (static_cast<std::size_t>(py::len(shape)) != 4)
    throw quorlib::ValueError("shape must have 4 entries (T, H, W, C), got " + std::to_string(py::len(shape)));
  return pyglue::to_int<py::ssize_t>(shape[i], "shape entry");
}

}  // namespace
}  // namespace quorlib_py::format::meta

PYBIND11_MODULE(meta, m) {
  using namespace quorlib_py::format::meta;
  pyglue::install_error_translation(m);
  m.doc() = "Dataset metadata records: Meta, BandInfo, TimeInfo, SensorInfo.";

  pyglue::define_document<BandInfoTag>(m, doc::band_info_table(),
                                       "One band of a dataset: name, units, scaling and valid range.");
  pyglue::define_document<TimeInfoTag>(
      m, doc::time_info_table(), "The time axis: ISO date-time texts, calendar, global range and per-frame sensor ids.");
  pyglue::define_document<SensorInfoTag>(m, doc::sensor_info_table(), "One sensor that contributed frames.");
  // Only this class object is kept, because Meta alone gets members beyond its table's fields.
  // They are computed from the record at each access and not stored.
  auto meta = pyglue::define_document<MetaTag>(
      m, doc::meta_table(), "The dataset record of a container: shape [T, H, W, C], bands, georeference and time axis.");
  meta.def_property_readonly("n_frames", [](const Meta& r) { return shape_entry(r, 0); })
      .def_property_readonly("height", [](const Meta& r) { return shape_entry(r, 1); })
      .def_property_readonly("width", [](const Meta& r) { return shape_entry(r, 2); })
      .def_property_readonly("n_bands", [](const Meta& r) { return shape_entry(r, 3); })
      .def_property_readonly("n_timestamps", [](const Meta& r) -> py::ssize_t {
        // A time record wins over the shape: with five values the answer is 5, even if T is 8.
        // Without one, T is the answer.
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
              // A time record with no values gives an empty list, not the fallback.
              return t.is_none() ? fallback : py::list(t.attr("values"));
            }
            // Only fields of the table count, so "height" gives the fallback although it is an
            // attribute. A field that is present but None returns None, not the fallback.
            return doc::meta_table().find(name) ? self.attr(name.c_str()) : fallback;
          },
          py::arg("key"), py::arg("default") = py::none(),
          "A field by name, as a mapping's get; \"timestamps\" gives the time values.");
  pyglue::guard_uninitialised(m);
}
