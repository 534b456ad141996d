// quorlib.encoder.loaders: QRVADatasetLoader, the loaders of folders of dated
// GeoTIFFs (one frame per file, the date taken from the file name) into a
// cube (T, H, W, C), its nodata mask (T, H, W) and the encoder metadata.
//
// Three layouts: the standard one (every file holds the bands), the Velmira
// land product (one single-band file per date anywhere in the folder tree),
// and the paired Velmira LAI and FPAR products of one tile (two single-band
// files per date, LAI and FPAR). Values are the stored numbers times the
// scale factor; the files are read by GDAL on worker threads with the GIL
// released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "raster/raster_folder.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace threads = quorlib::threads;
namespace raster = quorlib::raster;

namespace quorlib_py::encoder::loaders {
namespace {

using pyglue::truth;

// The request's frames and what the core's plan needs besides them.
struct LoadRequest {
  std::vector<raster::FramePlan> frames;
  raster::FolderLoadRequest core;
  std::string product;
};

class DatasetLoader {
 public:
  explicit DatasetLoader(const py::object& dtype) : type_(pyglue::float_type_arg(dtype, "dtype")) {}

  py::object dtype() const { return pyglue::numpy_dtype(type_); }

  py::tuple load_folder(const py::object& folder_path, int expected_bands, const py::object& scale_factor,
                        const py::object& valid_range, const py::object& p99_removal, const py::object& start,
                        const py::object& end) {
    raster::check_expected_bands(expected_bands);
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    raster::FolderFrames planned = raster::standard_folder_frames(raster::list_dated_rasters(req.core.folder, false),
                                                                  expected_bands, req.core.start, req.core.end);
    for (const std::string& line : planned.lines) pyglue::print_line(line);
    req.frames = std::move(planned.frames);
    req.core.evenly_spaced = planned.evenly_spaced;
    return load(req);
  }

  py::tuple load_velmira(const py::object& folder_path, const py::object& scale_factor, const py::object& valid_range,
                         const py::object& p99_removal, const py::object& start, const py::object& end) {
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    const raster::FolderListing listing = raster::list_dated_rasters(req.core.folder, true);
    if (const auto line = raster::skipped_undated_line(listing)) pyglue::print_line(*line);
    if (listing.date_note) pyglue::print_line("Note: " + *listing.date_note);
    req.frames = raster::single_file_frames(listing.files, 1);
    req.product = "velmira";
    return load(req);
  }

  py::tuple load_velmira_pair(const py::object& folder_path, const py::object& tile_name,
                              const py::object& scale_factor, const py::object& valid_range,
                              const py::object& p99_removal, const py::object& start, const py::object& end,
                              const py::object& year_range) {
    if (tile_name.is_none() || !PyUnicode_Check(tile_name.ptr()))
      throw quorlib::TypeError("tile_name must be str, not " + pyglue::type_name(tile_name));
    std::optional<std::pair<int, int>> years;
    if (!year_range.is_none()) {
      years.emplace(py::int_(year_range[py::int_(0)]).cast<int>(), py::int_(year_range[py::int_(1)]).cast<int>());
      raster::check_year_range(*years);
    }
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    const raster::FolderListing listing = raster::list_dated_rasters(req.core.folder, true);
    if (listing.date_note) pyglue::print_line("Note: " + *listing.date_note);
    const raster::PairPlan plan = raster::pair_lai_fpar(listing.files, pyglue::utf8(tile_name), years);
    for (const std::string& line : raster::pair_plan_lines(plan)) pyglue::print_line(line);
    req.frames = plan.frames;
    req.core.band_names = {"LAI", "FPAR"};
    req.product = "velmira_lai_fpar";
    return load(req);
  }

 private:
  LoadRequest request(const py::object& folder_path, const py::object& scale_factor, const py::object& valid_range,
                      const py::object& p99_removal, const py::object& start, const py::object& end) {
    LoadRequest req;
    raster::FolderLoadRequest& core = req.core;
    core.folder = pyglue::fspath(folder_path, "folder_path");
    core.scale_factor = py::float_(scale_factor).cast<double>();
    raster::check_scale_factor(core.scale_factor);
    core.valid_range = pyglue::valid_range_arg(valid_range, "valid_range");  // checked before any file is read
    core.p99_removal = truth(p99_removal);
    core.start = pyglue::date_arg(start, "global_start_date");
    core.end = pyglue::date_arg(end, "global_end_date");
    core.workers = threads::machine_threads(8);
    return req;
  }

  // The cube and its mask are made by numpy with the GIL held; the core loads
  // them with it released.
  py::tuple load(const LoadRequest& req) {
    py::array volume;
    py::array_t<bool> nodata;
    raster::CubeBuffers buffers;
    buffers.mask = [&](std::int64_t T, std::int64_t H, std::int64_t W) {
      const py::gil_scoped_acquire gil;
      nodata = pyglue::new_bool_array({T, H, W});
      return pyglue::bool_span(nodata);
    };
    buffers.values = [&](raster::ValueType type, std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C) {
      const py::gil_scoped_acquire gil;
      volume = py::array();  // an earlier cube goes before the next is made
      volume = pyglue::new_array(type, {T, H, W, C});
      return pyglue::float_values(volume);
    };
    const auto print = [](const std::string& line) {
      const py::gil_scoped_acquire gil;
      pyglue::print_line(line);
    };
    raster::FolderLoadResult result;
    {
      const py::gil_scoped_release release;
      result = raster::run_folder_load(req.frames, req.core, req.product, type_, buffers, print);
    }
    reported_gaps_ = result.reported_gaps;
    py::dict meta = pyglue::from_json(quorlib::json::Value(std::move(result.meta)));
    if (const auto& range = req.core.valid_range) meta["valid_range"] = py::make_tuple(range->first, range->second);
    return py::make_tuple(volume, nodata, meta);
  }

  raster::ValueType type_;

 public:
  // The gaps (NaN values at valid pixels) of the last load, whose warning
  // lines the load printed: preparation does not count them again.
  std::int64_t reported_gaps_ = 0;
};

}  // namespace
}  // namespace quorlib_py::encoder::loaders

PYBIND11_MODULE(loaders, m) {
  using namespace quorlib_py::encoder::loaders;
  pyglue::install_error_translation(m);
  m.doc() = "QRVADatasetLoader: folders of dated GeoTIFFs loaded as (volume, nodata mask, metadata).";
  py::object float32 = py::module_::import("numpy").attr("float32");
  py::class_<DatasetLoader>(m, "QRVADatasetLoader", py::dynamic_attr(),
                            "Loads folders of dated GeoTIFFs (one frame per file) into cubes of element type dtype.")
      .def(py::init<const py::object&>(), py::arg("dtype") = float32)
      .def_property_readonly("dtype", &DatasetLoader::dtype)
      .def_property_readonly("reported_gaps", [](const DatasetLoader& l) { return l.reported_gaps_; },
                             "Gaps of the last load (NaN values at valid pixels) that its warning lines counted.")
      .def("load_folder", &DatasetLoader::load_folder, py::arg("folder_path"), py::arg("expected_bands") = 1,
           py::arg("scale_factor") = 0.1, py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
           py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
           "Every dated GeoTIFF of the folder is one frame; its first expected_bands bands are the cube's bands. "
           "Returns (volume (T, H, W, C), nodata mask (T, H, W), metadata).")
      .def("load_folder_Velmira", &DatasetLoader::load_velmira, py::arg("folder_path"), py::arg("scale_factor") = 0.1,
           py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
           py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
           "The Velmira land product: one single-band dated GeoTIFF per frame, anywhere in the folder tree.")
      .def("load_folder_Velmira_LAI_FPAR", &DatasetLoader::load_velmira_pair, py::arg("folder_path"),
           py::arg("tile_name"), py::arg("scale_factor") = 0.1, py::arg("valid_range") = py::none(),
           py::arg("p99_removal") = false, py::arg("global_start_date") = py::none(),
           py::arg("global_end_date") = py::none(), py::arg("year_range") = py::none(),
           "The paired Velmira LAI and FPAR products of one tile: bands LAI and FPAR, one frame per date that has "
           "both; year_range (first, last) keeps those years only.");
  pyglue::guard_uninitialised(m);
}
