/*
 * Calls one of three methods of a Python loader object, chosen by the mode, and hands back its
 * checked result with the scale factor used. The mode is first turned into a layout, which decides
 * both the line printed and the method called. A missing scale factor is filled in before the
 * call, so the loader receives the same object that is returned. All steps work on Python objects,
 * so the caller must hold the GIL.
 */
#include "quorlib/encoder/folder_loading.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "raster/raster_folder.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder {

FolderLoad load_folder_with(const py::object& loader, FolderLoadArgs a) {
  namespace raster = quorlib::raster;
  // A mode that is not a str, None for instance, is passed on as empty text, so no conversion
  // error is raised here.
  const raster::FolderLayout layout =
      raster::folder_layout_of(PyUnicode_Check(a.mode.ptr()) ? pyglue::utf8(a.mode) : std::string());
  std::optional<std::string> tile;
  // This text serves only the printed line. The loader gets the caller's own tile_name object and
  // can still check its type.
  if (layout == raster::FolderLayout::velmira_pair && !a.tile_name.is_none()) tile = pyglue::text_of(a.tile_name);
  if (const std::string line = raster::folder_layout_line(layout, tile); !line.empty()) pyglue::print_line(line);
  if (a.scale_factor.is_none()) {
    // The argument struct was passed by value, so filling in the default leaves the caller's copy
    // untouched.
    a.scale_factor = py::float_(raster::default_folder_scale_factor);
    pyglue::print_line(raster::default_scale_factor_line());
  }
  py::object result;
  if (layout == raster::FolderLayout::velmira) {
    result = loader.attr("load_folder_Velmira")(
        py::arg("folder_path") = a.folder_path, py::arg("scale_factor") = a.scale_factor,
        py::arg("valid_range") = a.valid_range, py::arg("p99_removal") = a.p99_removal,
        py::arg("global_start_date") = a.global_start_date, py::arg("global_end_date") = a.global_end_date);
  } else if (layout == raster::FolderLayout::velmira_pair) {
    result = loader.attr("load_folder_Velmira_LAI_FPAR")(
        py::arg("folder_path") = a.folder_path, py::arg("tile_name") = a.tile_name,
        py::arg("scale_factor") = a.scale_factor, py::arg("valid_range") = a.valid_range,
        py::arg("p99_removal") = a.p99_removal, py::arg("global_start_date") = a.global_start_date,
        py::arg("global_end_date") = a.global_end_date, py::arg("year_range") = a.year_range);
  } else {
    result = loader.attr("load_folder")(
        py::arg("folder_path") = a.folder_path, py::arg("expected_bands") = a.expected_bands,
        py::arg("scale_factor") = a.scale_factor, py::arg("valid_range") = a.valid_range,
        py::arg("p99_removal") = a.p99_removal, py::arg("global_start_date") = a.global_start_date,
        py::arg("global_end_date") = a.global_end_date);
  }
  py::list parts = pyglue::list_of(result);
  // The count is checked before returning because users of parts rely on three items; a loader
  // returning a pair raises ValueError ending in "not 2 values".
  if (parts.size() != 3)
    throw quorlib::ValueError("the loader must return (volume, nodata mask, metadata), not " +
                              std::to_string(parts.size()) + " values");
  return {std::move(parts), a.scale_factor};
}

}  // namespace quorlib_py::encoder
