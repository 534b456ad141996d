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

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "raster/geotiff.hpp"
#include "raster/raster_folder.hpp"
#include "raster/time_axis.hpp"
#include "common/thread_pool.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "common/dates.hpp"
#include "values/observation.hpp"

namespace py = pybind11;
namespace threads = quorlib::threads;
namespace raster = quorlib::raster;
namespace dates = quorlib::dates;
namespace values = quorlib::values;

namespace quorlib_py::encoder::loaders {
namespace {

using pyglue::truth;

struct LoadRequest {
  std::string folder;
  std::vector<raster::FramePlan> frames;
  std::vector<std::string> band_names;  // empty: from the first file
  std::string product;
  double scale_factor = 0.1;
  py::object valid_range;
  bool p99_removal = false;
  py::object global_start_date, global_end_date;
  bool evenly_spaced = false;  // the dates were spaced evenly: no name carried one
};

py::list affine_of(const raster::RasterInfo& info) {
  const auto& g = info.geotransform;  // (c, a, b, f, d, e)
  py::list t;
  for (double v : {g[1], g[2], g[0], g[4], g[5], g[3]}) t.append(v);
  return t;
}

py::list bounds_of(const raster::RasterInfo& info) {
  const auto& g = info.geotransform;
  const double W = static_cast<double>(info.width), H = static_cast<double>(info.height);
  double xs[4], ys[4];
  int k = 0;
  for (double col : {0.0, W})
    for (double row : {0.0, H}) {
      xs[k] = g[0] + g[1] * col + g[2] * row;
      ys[k] = g[3] + g[4] * col + g[5] * row;
      ++k;
    }
  py::list b;
  b.append(*std::min_element(xs, xs + 4));
  b.append(*std::min_element(ys, ys + 4));
  b.append(*std::max_element(xs, xs + 4));
  b.append(*std::max_element(ys, ys + 4));
  return b;
}

class DatasetLoader {
 public:
  explicit DatasetLoader(const py::object& dtype) : type_(pyglue::float_type_arg(dtype, "dtype")) {}

  py::object dtype() const { return pyglue::numpy_dtype(type_); }

  py::tuple load_folder(const py::object& folder_path, int expected_bands, const py::object& scale_factor,
                        const py::object& valid_range, const py::object& p99_removal, const py::object& start,
                        const py::object& end) {
    if (expected_bands < 1) throw quorlib::ValueError("expected_bands must be at least 1");
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    raster::FolderListing listing = raster::list_dated_rasters(req.folder, false);
    if (listing.files.empty() && !listing.undated_paths.empty()) {
      // No name carries a date: the files in path order, spaced evenly.
      const auto spaced = dates::evenly_spaced_dates(static_cast<std::int64_t>(listing.undated_paths.size()),
                                                     pyglue::date_arg(start, "global_start_date"),
                                                     pyglue::date_arg(end, "global_end_date"));
      for (std::size_t i = 0; i < spaced.size(); ++i)
        listing.files.push_back({listing.undated_paths[i], listing.undated[i], spaced[i]});
      req.evenly_spaced = true;
      pyglue::print_line("Warning: no GeoTIFF file name carries a date; the " + std::to_string(spaced.size()) +
                         " frame(s) are spaced evenly from " + spaced.front().to_string() + " to " +
                         spaced.back().to_string() + ", in path order.");
    } else {
      warn_undated(listing);
    }
    if (!listing.files.empty()) {  // the first file tells how many bands there are, before any are planned
      const raster::RasterInfo first = raster::read_raster_info(listing.files.front().path);
      if (expected_bands > first.band_count)
        throw quorlib::ValueError("'" + first.path + "' has " + std::to_string(first.band_count) + " band(s); " +
                                  std::to_string(expected_bands) + " expected");
    }
    req.frames = raster::single_file_frames(listing.files, expected_bands);
    return load(req);
  }

  py::tuple load_velmira(const py::object& folder_path, const py::object& scale_factor, const py::object& valid_range,
                         const py::object& p99_removal, const py::object& start, const py::object& end) {
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    const raster::FolderListing listing = raster::list_dated_rasters(req.folder, true);
    warn_undated(listing);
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
      if (years->first > years->second) throw quorlib::ValueError("year_range first year must not exceed its last");
    }
    LoadRequest req = request(folder_path, scale_factor, valid_range, p99_removal, start, end);
    const raster::FolderListing listing = raster::list_dated_rasters(req.folder, true);
    const raster::PairPlan plan = raster::pair_lai_fpar(listing.files, pyglue::utf8(tile_name), years);
    if (plan.unpaired)
      pyglue::print_line("Warning: " + std::to_string(plan.unpaired) +
                         " date(s) with only one of LAI and FPAR were skipped.");
    if (plan.duplicates)
      pyglue::print_line("Warning: " + std::to_string(plan.duplicates) +
                         " further file(s) of a product and date were ignored.");
    req.frames = plan.frames;
    req.band_names = {"LAI", "FPAR"};
    req.product = "velmira_lai_fpar";
    return load(req);
  }

 private:
  LoadRequest request(const py::object& folder_path, const py::object& scale_factor, const py::object& valid_range,
                      const py::object& p99_removal, const py::object& start, const py::object& end) {
    LoadRequest req;
    req.folder = pyglue::fspath(folder_path, "folder_path");
    req.scale_factor = py::float_(scale_factor).cast<double>();
    if (!std::isfinite(req.scale_factor)) throw quorlib::ValueError("scale_factor must be a finite number");
    req.valid_range = valid_range;
    pyglue::valid_range_arg(valid_range, "valid_range");  // checked before any file is read
    req.p99_removal = truth(p99_removal);
    req.global_start_date = start;
    req.global_end_date = end;
    pyglue::date_arg(start, "global_start_date");
    pyglue::date_arg(end, "global_end_date");
    return req;
  }

  static void warn_undated(const raster::FolderListing& listing) {
    if (!listing.undated.empty())
      pyglue::print_line("Warning: " + std::to_string(listing.undated.size()) +
                         " GeoTIFF file(s) without a date in the name were skipped.");
  }

  py::tuple load(const LoadRequest& req) {
    if (req.frames.empty()) throw quorlib::FileNotFoundError("No dated GeoTIFF files found in '" + req.folder + "'.");
    // Dates and normalised times, decided before any pixel is read. Evenly spaced dates without a range are
    // normalised over their own span.
    std::optional<dates::DateTime> gstart = pyglue::date_arg(req.global_start_date, "global_start_date");
    std::optional<dates::DateTime> gend = pyglue::date_arg(req.global_end_date, "global_end_date");
    std::vector<dates::SeriesFrame> series;
    for (const raster::FramePlan& f : req.frames)
      series.push_back({f.date, f.bands.front().path, false, -1});
    if (req.evenly_spaced && !gstart) gstart = req.frames.front().date;
    if (req.evenly_spaced && !gend) gend = req.frames.back().date;
    const dates::SeriesTimes times = dates::series_times(series, gstart.value_or(dates::kDefaultGlobalStart),
                                                         gend.value_or(dates::kDefaultGlobalEnd));
    for (const std::string& line : times.warnings) pyglue::print_line(line);
    py::list timestamps, t_norms;
    for (std::size_t i = 0; i < req.frames.size(); ++i) {
      timestamps.append(raster::format_timestamp(req.frames[i].date));
      t_norms.append(times.t[i]);
    }

    const raster::RasterInfo info = raster::read_raster_info(req.frames.front().bands.front().path);
    const auto C = static_cast<int>(req.frames.front().bands.size());
    for (const raster::BandSource& b : req.frames.front().bands)
      if (b.band >= info.band_count)
        throw quorlib::ValueError("'" + info.path + "' has " + std::to_string(info.band_count) + " band(s); " +
                                  std::to_string(C) + " expected");
    const auto T = static_cast<py::ssize_t>(req.frames.size());
    const auto H = static_cast<py::ssize_t>(info.height), W = static_cast<py::ssize_t>(info.width);

    raster::CubeLoadOptions opt;
    opt.scale_factor = req.scale_factor;
    opt.valid_range = pyglue::valid_range_arg(req.valid_range, "valid_range");
    opt.p99_removal = req.p99_removal;
    opt.workers = threads::machine_threads(8);
    if (info.has_geotransform) opt.geotransform = info.geotransform;
    opt.crs = info.crs_wkt;
    raster::check_cube_budget(T, H, W, C, raster::value_type_size(type_));

    raster::ValueType type = type_;
    py::array volume;
    py::array_t<bool> nodata = pyglue::new_bool_array({T, H, W});
    raster::CubeLoadReport report;
    for (;;) {
      volume = pyglue::new_array(type, {T, H, W, C});
      const raster::FloatValues out = pyglue::float_values(volume);
      const auto mask = pyglue::bool_span(nodata);
      {
        const py::gil_scoped_release release;
        report = raster::load_cube(req.frames, info.height, info.width, opt, out, mask);
      }
      if (report.overflowed == 0 || type != raster::ValueType::float16) break;
      pyglue::print_line("Warning: " + std::to_string(report.overflowed) +
                         " value(s) exceed the float16 range; the cube is loaded as float32.");
      type = raster::ValueType::float32;
      volume = py::array();  // the float16 cube goes before the float32 one is made
      raster::check_cube_budget(T, H, W, C, raster::value_type_size(type));
    }
    values::require_observation(report.counts, req.folder);
    reported_gaps_ = report.counts.gaps_at_valid_pixels();
    for (const std::string& line : values::warning_lines(report.counts, opt.valid_range)) pyglue::print_line(line);

    py::list band_names, files;
    for (int c = 0; c < C; ++c) {
      std::string name = c < static_cast<int>(req.band_names.size()) ? req.band_names[static_cast<std::size_t>(c)] : "";
      if (name.empty() && c < static_cast<int>(info.band_descriptions.size()))
        name = info.band_descriptions[static_cast<std::size_t>(c)];
      if (name.empty()) name = "band_" + std::to_string(c + 1);
      band_names.append(name);
    }
    for (const raster::FramePlan& f : req.frames) {
      py::list paths;
      for (const raster::BandSource& b : f.bands)
        if (paths.empty() || pyglue::utf8(paths[paths.size() - 1]) != b.path) paths.append(b.path);
      files.append(paths.size() == 1 ? py::object(paths[0]) : py::object(paths));
    }

    py::dict meta;
    meta["timestamps"] = timestamps;
    meta["t_norms"] = t_norms;
    meta["crs"] = info.crs_wkt;
    meta["transform"] = affine_of(info);
    meta["trans_matrix"] = affine_of(info);
    meta["width"] = info.width;
    meta["height"] = info.height;
    meta["n_bands"] = C;
    meta["bounds"] = bounds_of(info);
    meta["scale_factor"] = req.scale_factor;
    meta["add_offset"] = 0.0;
    meta["band_names"] = band_names;
    meta["dtype"] = info.data_type;
    meta["nodata"] = info.nodata.empty() || !info.nodata.front() ? py::object(py::none())
                                                                  : py::object(py::float_(*info.nodata.front()));
    meta["valid_range"] = opt.valid_range ? py::object(py::make_tuple(opt.valid_range->first, opt.valid_range->second))
                                          : py::object(py::none());
    if (req.p99_removal) {
      py::list p99;
      for (double q : report.p99) p99.append(q);
      meta["p99_values"] = p99;
    }
    if (!req.product.empty()) meta["product"] = req.product;
    meta["source_folder"] = req.folder;
    meta["source_files"] = files;

    pyglue::print_line(">>> Loaded " + std::to_string(T) + " frame(s) of " + std::to_string(H) + " x " +
                       std::to_string(W) + " pixels, " + std::to_string(C) + " band(s) <<<");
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
