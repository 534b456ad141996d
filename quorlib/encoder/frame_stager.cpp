// quorlib.encoder.frame_stager: a dated series of GeoTIFFs staged as one NPY
// array per frame (rows x columns x bands, the stored values unchanged) and
// a metadata file with the common georeference, the frame order and dates.
// The core writes every frame through an exclusive hidden temporary and a
// rename; progress lines go to Python's sys.stdout.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "raster/frame_series.hpp"

namespace py = pybind11;
namespace raster = quorlib::raster;

namespace quorlib_py::encoder::frame_stager {
namespace {

std::optional<double> nodata_arg(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return pyglue::float_value(pyglue::float_of(v));
}

}  // namespace
}  // namespace quorlib_py::encoder::frame_stager

PYBIND11_MODULE(frame_stager, m) {
  using namespace quorlib_py::encoder::frame_stager;
  pyglue::install_error_translation(m);
  m.doc() = "Staging a folder of dated GeoTIFFs as an NPY frame series with its metadata file.";
  m.attr("METADATA_FILENAME") = std::string(raster::kSeriesMetadataName);
  m.attr("FORMAT_VERSION") = raster::kSeriesFormatVersion;
  m.def(
      "convert_tif_folder_to_npy",
      [](const py::object& input, const py::object& output, const py::object& overwrite) {
        raster::StageOptions opt;
        opt.overwrite = pyglue::truth(overwrite);
        const std::string in = pyglue::fspath(input, "input_folder"), out = pyglue::fspath(output, "output_folder");
        opt.print = [](const std::string& line) {
          const py::gil_scoped_acquire gil;
          pyglue::print_line(line);
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        };
        std::string path;
        {
          const py::gil_scoped_release release;
          path = raster::convert_tif_folder_to_npy(in, out, opt);
        }
        return pyglue::to_str(path);
      },
      py::arg("input_folder"), py::arg("output_folder"), py::kw_only(), py::arg("overwrite") = false,
      "Writes one {stem}.npy per frame and metadata.json into output_folder; frames already staged with the "
      "source's shape and type are reused. Returns the metadata file's path.");
  m.def(
      "_json_nodata",
      [](const py::object& v) { return pyglue::from_json(raster::json_nodata(nodata_arg(v))); },
      py::arg("value"), "The nodata value as the metadata file holds it.");
  m.def(
      "_same_nodata",
      [](const py::object& a, const py::object& b) { return raster::same_nodata(nodata_arg(a), nodata_arg(b)); },
      py::arg("left"), py::arg("right"), "True when both are None, both NaN, or equal numbers.");
  pyglue::guard_uninitialised(m);
}
