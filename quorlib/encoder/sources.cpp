// quorlib.encoder.sources: the tile-source layer. DataSource is the base of
// every source (Python classes may derive from it); open_source picks the
// source for a path and a dataset mode; source_to_probe describes a source as
// an input probe result. Windows are read by the core with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "io/paths.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/data_source.hpp"
#include "raster/input_probe.hpp"
#include "raster/tile_sources.hpp"
#include "raster/value_sample.hpp"
#include "values/observation.hpp"

namespace py = pybind11;
namespace raster = quorlib::raster;

namespace quorlib_py::encoder::sources {
namespace {

class RasterSource : public DataSource {
 public:
  explicit RasterSource(std::unique_ptr<raster::TileSource> source) : source_(std::move(source)) {}

  void close() override {
    source_.reset();
    DataSource::close();
  }
  const raster::SourceInfo& info() const { return live().info(); }

  py::array read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const {
    live();
    const std::shared_ptr<const raster::TileSource> held = source_;  // a close() meanwhile leaves it alive
    const raster::TileSource& s = *held;
    const std::int64_t C = s.info().C;
    s.check_window(t, r0, r1, c0, c1);  // before the result is allocated
    py::array_t<float> out({static_cast<py::ssize_t>(r1 - r0), static_cast<py::ssize_t>(c1 - c0),
                            static_cast<py::ssize_t>(C)});
    std::span<float> span(out.mutable_data(), static_cast<std::size_t>(out.size()));
    {
      const py::gil_scoped_release release;
      s.read_window(t, r0, r1, c0, c1, span);
    }
    return out;
  }

 private:
  const raster::TileSource& live() const {
    if (!source_) throw quorlib::ValueError("the source is closed");
    return *source_;
  }
  std::shared_ptr<const raster::TileSource> source_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

raster::CompoundLayout layout_arg(py::handle layout) {
  raster::CompoundLayout out;
  const py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!pyglue::is_instance(layout, mapping))
    throw quorlib::TypeError("layout must be a mapping, not " + pyglue::type_name(layout));
  const py::object vars = pyglue::get_or_null(layout, "variables");
  if (!vars || vars.is_none()) throw quorlib::ValueError("layout must have 'variables'");
  for (py::handle v : pyglue::list_of(vars)) {
    raster::LayoutVariable var;
    const py::object name = pyglue::get_or_null(v, "name"), subdir = pyglue::get_or_null(v, "subdir"),
                     scale = pyglue::get_or_null(v, "scale");
    if (!name || !subdir) throw quorlib::ValueError("each layout variable needs 'name' and 'subdir'");
    var.name = pyglue::text_of(name);
    var.subdir = pyglue::fspath(subdir, "subdir");
    var.scale = scale && !scale.is_none() ? pyglue::float_value(pyglue::float_param(scale, "scale")) : 1.0;
    out.variables.push_back(std::move(var));
  }
  if (const py::object b = pyglue::get_or_null(layout, "bands_per_file"); b && !b.is_none())
    out.bands_per_file = pyglue::to_int64(pyglue::int_param(b, "bands_per_file"), "bands_per_file");
  if (const py::object s = pyglue::get_or_null(layout, "step_days"); s && !s.is_none())
    out.step_days = pyglue::to_int64(pyglue::int_param(s, "step_days"), "step_days");
  return out;
}

py::object open_source(const py::object& path, const py::object& bands_as_time, const py::object& dataset_mode,
                       const py::object& layout, const py::object& global_start_date,
                       const py::object& global_end_date) {
  const std::string p = quorlib::io::resolve_path(pyglue::fspath(path, "path"));
  pyglue::date_arg(global_start_date, "global_start_date");
  pyglue::date_arg(global_end_date, "global_end_date");
  raster::OpenOptions opt;
  opt.bands_as_time = pyglue::truth(bands_as_time);
  if (!dataset_mode.is_none()) opt.dataset_mode = pyglue::text_param(dataset_mode, "dataset_mode");
  if (lower(opt.dataset_mode) == "granule_reader") {
    const py::object cls = py::module_::import("quorlib.encoder.granule_reader").attr("GranuleReaderTileSource");
    return cls(pyglue::to_str(p));
  }
  if (!layout.is_none()) opt.layout = layout_arg(layout);
  std::unique_ptr<raster::TileSource> source;
  {
    const py::gil_scoped_release release;
    source = raster::open_tile_source(p, opt);
  }
  return py::cast(std::make_unique<RasterSource>(std::move(source)));
}

py::object optional_list(const std::optional<std::vector<double>>& v) {
  if (!v) return py::none();
  py::list out;
  for (double x : *v) out.append(x);
  return out;
}

py::object attr_none(py::handle obj, const char* name) { return pyglue::attr_or(obj, name, py::none()); }

// The bounded sample of a source's stored values, read through its own
// read_window over the windows the core chooses.
raster::ValueRange sample_source(const py::object& source, std::int64_t T, std::int64_t H, std::int64_t W,
                                 std::int64_t C) {
  raster::ValueRange range;
  range.unit_factor = quorlib::values::reflectance_factor(pyglue::text_of(pyglue::str_of(py::getattr(source, "dtype"))));
  const std::vector<std::int64_t> frames = raster::sample_frames(T);
  if (frames.empty()) return range;
  const std::int64_t per_frame = raster::kValueSampleSize / static_cast<std::int64_t>(frames.size());
  // Each band's own nodata value where the source declares them per band.
  const py::object nodata_obj = attr_none(source, "nodata");
  const py::object per_band = attr_none(source, "band_nodata");
  std::vector<std::optional<double>> nodata;
  if (!per_band.is_none() && static_cast<std::int64_t>(py::len(per_band)) == C) {
    for (py::handle v : per_band)
      nodata.push_back(v.is_none() ? std::nullopt : std::optional(pyglue::float_value(pyglue::float_of(v))));
  } else {
    nodata.push_back(nodata_obj.is_none() ? std::nullopt
                                          : std::optional(pyglue::float_value(pyglue::float_of(nodata_obj))));
  }
  const py::object read = source.attr("read_window");
  for (const std::int64_t f : frames)
    for (const raster::PixelWindow& w : raster::frame_sample_windows(H, W, C, per_frame)) {
      const auto values = pyglue::as_array<float>(read(f, w.r0, w.r1, w.c0, w.c1), "read_window result");
      range.add(std::span<const float>(values.data(), static_cast<std::size_t>(values.size())), nodata);
    }
  return range;
}

py::object source_to_probe(const py::object& source, const py::object& path) {
  const py::object probe_result = py::module_::import("quorlib.encoder.data_probe").attr("ProbeResult");
  const std::string p = quorlib::io::resolve_path(pyglue::fspath(path, "path"));
  const py::object pathlib_path = py::module_::import("pathlib").attr("Path");
  const auto T = pyglue::to_int64(py::getattr(source, "T"), "T");
  const auto H = pyglue::to_int64(py::getattr(source, "H"), "H");
  const auto W = pyglue::to_int64(py::getattr(source, "W"), "W");
  const auto C = pyglue::to_int64(py::getattr(source, "C"), "C");
  py::list files;
  py::object file_list = attr_none(source, "files");
  std::vector<std::string> names;
  if (!file_list.is_none()) {
    for (py::handle f : pyglue::list_of(file_list)) {
      files.append(pathlib_path(f));
      names.push_back(pyglue::fspath(f, "file"));
    }
  } else {
    files.append(pathlib_path(pyglue::to_str(p)));
  }
  py::list dates;
  py::list notes;
  const py::object ds = attr_none(source, "dates");
  if (!ds.is_none()) {
    for (py::handle d : pyglue::list_of(ds)) dates.append(d);
  } else {
    const raster::UndatedFrames undated = raster::undated_frames(T);
    for (const auto& d : undated.dates) dates.append(pyglue::from_datetime(d));
    notes.append(undated.note);
  }
  const bool is_dir = quorlib::io::is_directory(p);
  py::object bounds = py::none();
  const py::object tr = attr_none(source, "transform");
  if (pyglue::truth(tr)) {
    const py::list t = pyglue::list_of(tr);
    if (t.size() >= 6) {
      std::array<double, 6> affine{};
      for (std::size_t i = 0; i < affine.size(); ++i) affine[i] = pyglue::float_value(t[i]);
      const auto box = raster::affine_bounds(affine, W, H);
      bounds = py::make_tuple(box[0], box[1], box[2], box[3]);
    }
  }
  py::dict kw;
  kw["input_folder"] = pathlib_path(pyglue::to_str(is_dir ? p : quorlib::io::parent_path(p)));
  kw["input_files"] = files;
  kw["H"] = H;
  kw["W"] = W;
  kw["T"] = T;
  kw["n_bands"] = C;
  kw["dtype"] = pyglue::str_of(py::getattr(source, "dtype"));
  kw["dates"] = dates;
  kw["has_nodata"] = py::bool_(!attr_none(source, "nodata").is_none());
  kw["crs"] = attr_none(source, "crs");
  kw["bounds"] = bounds;
  kw["file_size_total"] = raster::existing_files_size(names);
  kw["notes"] = notes;
  // A source with scales of its own returns values it scaled; others are sampled for the planner.
  const bool scaled = !attr_none(source, "scales").is_none();
  kw["scaled_by_source"] = py::bool_(scaled);
  if (!scaled) {
    const raster::ValueRange range = sample_source(source, T, H, W, C);
    kw["sampled_min"] = range.min ? py::object(py::float_(*range.min)) : py::object(py::none());
    kw["sampled_max"] = range.max ? py::object(py::float_(*range.max)) : py::object(py::none());
    if (range.unit_factor) {
      kw["sampled_count"] = py::int_(range.count);
      kw["sampled_in_unit"] = py::int_(range.in_unit);
    }
  }
  return probe_result(**kw);
}

template <class F>
py::list texts(const std::vector<std::string>& items, const F& each) {
  py::list out;
  for (const auto& x : items) out.append(each(x));
  return out;
}

// The base of every source, which Python classes may derive from.
void add_data_source(py::module_& m) {
  py::class_<DataSource> base(m, "DataSource", py::dynamic_attr(),
                              "Base of every tile source: a cube of T frames x H rows x W columns x C bands read "
                              "one frame window at a time. close() may be called more than once.");
  base.def(py::init<>())
      .def("close", &DataSource::close, "Releases the source; a second call does nothing.")
      .def_property_readonly("closed", [](const DataSource& s) { return s.closed; })
      .def("read_window",
           [](py::object, py::args, py::kwargs) -> py::object {
             throw quorlib::NotImplementedError("read_window is not implemented by this source");
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](py::object self, py::args) {
        self.attr("close")();
        return false;
      });
  for (const char* name : {"transform", "crs", "dates", "scales", "band_names", "nodata", "sensor_ids", "sensors"})
    base.attr(name) = py::none();
  base.attr("name") = "source";
  base.attr("keep_channel_nan") = false;

}

// The sources the core reads.
void add_raster_source(py::module_& m) {
  py::class_<RasterSource, DataSource>(m, "RasterSource", py::dynamic_attr(),
                                       "A tile source read by the core: GeoTIFF files and folders, staged NPY "
                                       "series and the compound products.")
      .def_property_readonly("name", [](const RasterSource& s) { return s.info().name; })
      .def_property_readonly("T", [](const RasterSource& s) { return s.info().T; })
      .def_property_readonly("H", [](const RasterSource& s) { return s.info().H; })
      .def_property_readonly("W", [](const RasterSource& s) { return s.info().W; })
      .def_property_readonly("C", [](const RasterSource& s) { return s.info().C; })
      .def_property_readonly("dtype", [](const RasterSource& s) { return s.info().dtype; })
      .def_property_readonly("transform",
                             [](const RasterSource& s) -> py::object {
                               const auto& t = s.info().transform;
                               if (!t) return py::none();
                               py::list out;
                               for (double v : *t) out.append(v);
                               return out;
                             })
      .def_property_readonly("crs",
                             [](const RasterSource& s) -> py::object {
                               const auto& c = s.info().crs;
                               return c ? py::object(pyglue::to_str(*c)) : py::object(py::none());
                             })
      .def_property_readonly("dates",
                             [](const RasterSource& s) -> py::object {
                               const auto& d = s.info().dates;
                               if (!d) return py::none();
                               py::list out;
                               for (const auto& x : *d) out.append(pyglue::from_datetime(x));
                               return out;
                             })
      .def_property_readonly("scales", [](const RasterSource& s) { return optional_list(s.info().scales); })
      .def_property_readonly("band_names",
                             [](const RasterSource& s) { return texts(s.info().band_names, pyglue::to_str); })
      .def_property_readonly("nodata",
                             [](const RasterSource& s) -> py::object {
                               const auto& n = s.info().nodata;
                               return n ? py::object(py::float_(*n)) : py::object(py::none());
                             })
      .def_property_readonly("band_nodata",
                             [](const RasterSource& s) -> py::object {
                               const auto& n = s.info().band_nodata;
                               if (n.empty()) return py::none();
                               py::list out;
                               for (const auto& v : n) out.append(v ? py::object(py::float_(*v)) : py::object(py::none()));
                               return out;
                             })
      .def_property_readonly("files",
                             [](const RasterSource& s) { return texts(s.info().files, pyglue::to_str); })
      .def_property_readonly("borrowed_dates",
                             [](const RasterSource& s) {
                               py::list out;
                               for (const bool b : s.info().borrowed_dates) out.append(py::bool_(b));
                               return out;
                             })
      .def_property_readonly("frame_files",
                             [](const RasterSource& s) { return texts(s.info().frame_files, pyglue::to_str); })
      .def(
          "read_window",
          [](const RasterSource& s, const py::object& t, const py::object& r0, const py::object& r1,
             const py::object& c0, const py::object& c1) {
            auto arg = [](const py::object& v, const char* n) { return pyglue::saturated_int64(pyglue::int_param(v, n)); };
            return s.read_window(arg(t, "t"), arg(r0, "r0"), arg(r1, "r1"), arg(c0, "c0"), arg(c1, "c1"));
          },
          py::arg("t"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
          "Frame t, rows r0..r1-1 and columns c0..c1-1 as a new float32 array (rows, columns, C) of stored values.");

}

void add_functions(py::module_& m) {
  m.def("open_source", &open_source, py::arg("path"), py::kw_only(), py::arg("bands_as_time") = false,
        py::arg("dataset_mode") = py::none(), py::arg("layout") = py::none(),
        py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
        "The tile source for a file or folder: dataset_mode 'granule_reader' gives a GranuleReaderTileSource; "
        "'dual_var_multiband', 'velmira' and 'velmira_lai_fpar' read compound products (with a layout of "
        "variables, bands_per_file and step_days); otherwise a folder of dated GeoTIFFs, one GeoTIFF (its bands "
        "as frames when bands_as_time) or a staged NPY series.");
  m.def("source_to_probe", &source_to_probe, py::arg("source"), py::arg("path"),
        "A ProbeResult describing the source, for the parameter planner: a source with scales of its own is "
        "marked as scaling its values, any other is sampled (at most 65,536 values of its first, middle and last "
        "frames).");
}

}  // namespace
}  // namespace quorlib_py::encoder::sources

PYBIND11_MODULE(sources, m) {
  using namespace quorlib_py::encoder::sources;
  pyglue::install_error_translation(m);
  m.doc() = "The tile-source layer: DataSource, open_source and source_to_probe.";
  add_data_source(m);
  add_raster_source(m);
  add_functions(m);
  pyglue::guard_uninitialised(m);
}
