// quorlib.encoder.sources: the tile-source layer. DataSource is the base of
// every source (Python classes may derive from it); open_source picks the
// source for a path and a dataset mode; source_to_probe describes a source as
// an input probe result. Windows are read by the core with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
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
#include "quorlib/encoder/probe_record.hpp"
#include "raster/input_probe.hpp"
#include "raster/tile_sources.hpp"

namespace py = pybind11;
namespace raster = quorlib::raster;

namespace quorlib_py::encoder::sources {
namespace {

// Holds one core source behind a shared pointer that doubles as the open or closed state: each
// member that reads the source goes through live() first, so after close() the properties and
// window reads raise ValueError. The window reads also take their own share of the source, because
// they outlast the moment in which the pointer is checked.
class RasterSource : public DataSource {
 public:
  // Takes ownership. The unique_ptr becomes a shared_ptr here so that a read under way can hold
  // the source alongside this object.
  explicit RasterSource(std::unique_ptr<raster::TileSource> source) : source_(std::move(source)) {}

  // Drops only this object's share; the core source is destroyed when the last read holding it
  // ends. Resetting an empty pointer does nothing, so a repeated call is harmless at this level.
  void close() override {
    source_.reset();
    DataSource::close();
  }
  // The reference points into the core source and does not keep it alive, so use it up before
  // anything can call close(). The property getters below convert what they need before they
  // return.
  const raster::SourceInfo& info() const { return live().info(); }
  std::vector<std::optional<quorlib::values::NodataValue>> frame_nodata(std::int64_t t) const {
    return live().frame_nodata(t);
  }

  // The mask of frame t's window (rows, columns, C): True where the band's
  // file marks the value invalid; None when no band of the frame has a mask.
  py::object read_window_mask(py::handle t, py::handle r0, py::handle r1, py::handle c0, py::handle c1) const {
    // Called only for its check, so that a closed source raises ValueError instead of being
    // dereferenced through a null pointer below. The check and the copy of the pointer both run
    // with the GIL held, so no Python thread can close the source between them.
    live();
    const std::shared_ptr<const raster::TileSource> held = source_;  // a close() meanwhile leaves it alive
    return read_window_mask_array(*held, held->info().C, t, r0, r1, c0, c1);
  }

  // The window in the frame's window type (float32, or a 32- or 64-bit
  // integer type its values keep exactly).
  py::array read_window(py::handle t, py::handle r0, py::handle r1, py::handle c0, py::handle c1) const {
    // Same order as in read_window_mask: check first, then take a share, and only then start the
    // read that may let other threads run.
    live();
    const std::shared_ptr<const raster::TileSource> held = source_;  // a close() meanwhile leaves it alive
    return read_window_array(*held, held->info().C, t, r0, r1, c0, c1);
  }

 private:
  // The one place where a closed source is detected. What it returns is a bare reference, enough
  // for a short call under the GIL but not for a read that releases it.
  const raster::TileSource& live() const {
    if (!source_) throw quorlib::ValueError("the source is closed");
    return *source_;
  }
  std::shared_ptr<const raster::TileSource> source_;
};

// Turns the Python mapping into plain core values, which open_source needs before it gives up the
// GIL. Only the fields that were given are set: {"bands_per_file": 12} leaves variables and
// step_days unset for compound_layout to deal with. Other keys are not looked at.
raster::CompoundLayout layout_arg(py::handle layout) {
  // The abstract base class accepts a dict and other registered mappings alike, while a list of
  // pairs is refused.
  const py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!pyglue::is_instance(layout, mapping))
    throw quorlib::TypeError("layout must be a mapping, not " + pyglue::type_name(layout));
  // A missing key and an explicit None both give a null object. The callers test that pointer, not
  // Python truth, so a step_days of 0 or an empty variables list still counts as given.
  const auto given = [](py::handle m, const char* key) {
    const py::object v = pyglue::get_or_null(m, key);
    return v && !v.is_none() ? v : py::object();
  };
  raster::LayoutFields fields;
  if (const py::object vars = given(layout, "variables")) {
    // Set before the loop, so an empty list reaches the core as an empty list of variables and not
    // as no list at all.
    fields.variables.emplace();
    for (py::handle v : pyglue::list_of(vars)) {
      raster::LayoutVariableFields& var = fields.variables->emplace_back();
      // These two are read without given(), so an explicit None is not treated as absent: it goes
      // on to the text or path conversion. Only a missing key leaves the field unset.
      const py::object name = pyglue::get_or_null(v, "name"), subdir = pyglue::get_or_null(v, "subdir");
      if (name) var.name = pyglue::text_of(name);
      if (subdir) var.subdir = pyglue::fspath(subdir, "subdir");
      if (const py::object scale = given(v, "scale")) var.scale = pyglue::float_value(pyglue::float_param(scale, "scale"));
    }
  }
  if (const py::object b = given(layout, "bands_per_file"))
    fields.bands_per_file = pyglue::to_int64(pyglue::int_param(b, "bands_per_file"), "bands_per_file");
  if (const py::object s = given(layout, "step_days"))
    fields.step_days = pyglue::to_int64(pyglue::int_param(s, "step_days"), "step_days");
  return raster::compound_layout(fields);
}

// Settles all Python arguments first, then either hands the path to the Python granule reader or
// opens a core source without the GIL and wraps it.
py::object open_source(const py::object& path, const py::object& bands_as_time, const py::object& dataset_mode,
                       const py::object& layout, const py::object& global_start_date,
                       const py::object& global_end_date) {
  const std::string p = quorlib::io::resolve_path(pyglue::fspath(path, "path"));
  pyglue::date_arg(global_start_date, "global_start_date");
  pyglue::date_arg(global_end_date, "global_end_date");
  raster::OpenOptions opt;
  opt.bands_as_time = pyglue::truth(bands_as_time);
  // None keeps the default mode of OpenOptions, and that default is what the granule test below
  // then sees.
  if (!dataset_mode.is_none()) opt.dataset_mode = pyglue::text_param(dataset_mode, "dataset_mode");
  // This branch returns before layout is looked at, so a layout passed with such a mode has no
  // effect. The reader's module is imported only here, so the other modes do not depend on it.
  if (raster::reads_granules(opt.dataset_mode)) {
    const py::object cls = py::module_::import("quorlib.encoder.granule_reader").attr("GranuleReaderTileSource");
    return cls(pyglue::to_str(p));
  }
  if (!layout.is_none()) opt.layout = layout_arg(layout);
  std::unique_ptr<raster::TileSource> source;
  {
    // No Python object may be touched in this block; p and opt hold plain C++ values by now. The
    // source is declared outside so that it outlives the block, and the GIL is back before the
    // cast below, or before an exception leaves the block.
    const py::gil_scoped_release release;
    source = raster::open_tile_source(p, opt);
  }
  // Ownership passes to the new Python object, which is the only holder of the source until a read
  // takes a share.
  return py::cast(std::make_unique<RasterSource>(std::move(source)));
}

// Lets a missing attribute and one set to None be treated alike, so a Python source need not
// define the optional ones.
py::object attr_none(py::handle obj, const char* name) { return pyglue::attr_or(obj, name, py::none()); }

std::optional<double> optional_float(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return pyglue::float_value(pyglue::float_of(v));
}

py::str utf8_text(const std::string& s) { return pyglue::to_str(s); }

// What the core's probe reads of a source; its values only when it samples them.
raster::SourceFacts source_facts(const py::object& source, const std::string& path) {
  raster::SourceFacts s;
  s.path = path;
  // The four sizes and dtype are read without a fallback, so a source lacking one of them raises
  // AttributeError. The attributes read through attr_none are optional.
  s.frames = pyglue::to_int64(py::getattr(source, "T"), "T");
  s.height = pyglue::to_int64(py::getattr(source, "H"), "H");
  s.width = pyglue::to_int64(py::getattr(source, "W"), "W");
  s.bands = pyglue::to_int64(py::getattr(source, "C"), "C");
  if (const py::object files = attr_none(source, "files"); !files.is_none()) {
    // Set before the loop, which keeps a source with an empty list of files apart from one that
    // has no files attribute.
    s.files.emplace();
    for (py::handle f : pyglue::list_of(files)) s.files->push_back(pyglue::fspath(f, "file"));
  }
  // Tested by truth, so an empty sequence is skipped like None.
  if (const py::object tr = attr_none(source, "transform"); pyglue::truth(tr)) {
    const py::list t = pyglue::list_of(tr);
    // A shorter sequence leaves the transform unset. A longer one, such as an affine matrix
    // written as nine numbers, gives only its leading values.
    if (t.size() >= 6) {
      s.transform.emplace();
      for (std::size_t i = 0; i < s.transform->size(); ++i) (*s.transform)[i] = pyglue::float_value(t[i]);
    }
  }
  // Going through str() accepts a plain string as well as a NumPy dtype, whose str() is a name
  // such as float32.
  s.dtype = pyglue::text_of(pyglue::str_of(py::getattr(source, "dtype")));
  const py::object nodata = attr_none(source, "nodata");
  // Recorded before the early return below, so a scaled source still reports that it declares a
  // nodata value although the value itself is not passed on.
  s.declares_nodata = !nodata.is_none();
  s.masked = pyglue::truth(pyglue::attr_or(source, "_has_mask", py::bool_(false)));
  s.scaled = !attr_none(source, "scales").is_none();
  // A source with its own scales is not sampled, so the nodata values that sampling would need are
  // left unset.
  if (s.scaled) return s;
  s.nodata = optional_float(nodata);
  // An entry of None is kept as an empty optional, not dropped, so that positions still match
  // bands: [-9999, None] becomes -9999.0 and an empty second entry.
  if (const py::object per_band = attr_none(source, "band_nodata"); !per_band.is_none()) {
    s.band_nodata.emplace();
    for (py::handle v : per_band) s.band_nodata->push_back(optional_float(v));
  }
  return s;
}

// Gathers the facts, lets the core describe the source through two callbacks, and builds a
// ProbeResult from the outcome. The GIL stays held throughout because both callbacks call into
// Python.
py::object source_to_probe(const py::object& source, const py::object& path) {
  const py::object probe_result = py::module_::import("quorlib.encoder.data_probe").attr("ProbeResult");
  raster::SourceFacts facts = source_facts(source, quorlib::io::resolve_path(pyglue::fspath(path, "path")));
  const py::object dates = attr_none(source, "dates");
  // The core learns only whether dates exist; the dates themselves go straight from the source to
  // the result further down.
  facts.dated = !dates.is_none();
  const py::object mask_of = attr_none(source, "_read_window_mask");
  const raster::MaskReader masks = [&](std::int64_t f, const raster::PixelWindow& w) {
    const py::object got = mask_of.is_none() ? py::object(py::none()) : mask_of(f, w.r0, w.r1, w.c0, w.c1);
    // An empty vector stands for no mask, which differs from a mask whose flags are all zero.
    if (got.is_none()) return std::vector<std::uint8_t>{};
    const auto flags = pyglue::as_array<std::uint8_t>(got, "_read_window_mask result");
    // Copied out because the array may be released when the callback returns. A window of 2 rows,
    // 3 columns and 1 band gives six flags.
    return std::vector<std::uint8_t>(flags.data(), flags.data() + flags.size());
  };
  const raster::ProbeInfo info = raster::describe_source(
      facts,
      [&](std::int64_t f, const raster::PixelWindow& w) {
        // Called through the Python object, so a source written in Python supplies its own window
        // reader here.
        const py::object got = source.attr("read_window")(f, w.r0, w.r1, w.c0, w.c1);
        const auto values = pyglue::as_array<float>(got, "read_window result");
        return std::vector<float>(values.data(), values.data() + values.size());
      },
      masks);
  py::dict kw = probe_record_fields(info, utf8_text);
  // Set only when the source has dates; otherwise the argument is omitted and the ProbeResult
  // default applies. The crs is passed in either case, possibly as None.
  if (!dates.is_none()) kw["dates"] = pyglue::list_of(dates);
  kw["crs"] = attr_none(source, "crs");
  // The keys go in as keyword arguments, so a key added to kw must also be a parameter that
  // ProbeResult accepts.
  return probe_result(**kw);
}

// Builds the list item by item so that each string goes through the given converter instead of
// pybind11's own string conversion.
template <class F>
py::list texts(const std::vector<std::string>& items, const F& each) {
  py::list out;
  for (const auto& x : items) out.append(each(x));
  return out;
}

// The base of every source, which Python classes may derive from.
void add_data_source(py::module_& m) {
  // dynamic_attr gives instances a dictionary, so a source can set its own values over the class
  // defaults assigned below.
  py::class_<DataSource> base(m, "DataSource", py::dynamic_attr(),
                              "Base of every tile source: a cube of T frames x H rows x W columns x C bands read "
                              "one frame window at a time. close() may be called more than once.");
  base.def(py::init<>())
      .def("close", &DataSource::close, "Releases the source; a second call does nothing.")
      .def_property_readonly("closed", [](const DataSource& s) { return s.closed; })
      .def("read_window",
           [](py::object, py::args, py::kwargs) -> py::object {
             // Takes any arguments so that a call to a subclass without its own read_window fails
             // with this message and not with a signature error.
             throw quorlib::NotImplementedError("read_window is not implemented by this source");
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](py::object self, py::args) {
        // Looked up on the object, so a close() overridden in Python is the one that runs.
        // Returning false lets an exception from the with block carry on.
        self.attr("close")();
        return false;
      });
  // Class-level defaults, so that reading one of these on a source that does not define it gives
  // None. The sizes T, H, W and C and the dtype have no default, and a derived class must supply
  // them before source_to_probe can describe it.
  for (const char* name : {"transform", "crs", "dates", "scales", "band_names", "nodata", "sensor_ids", "sensors"})
    base.attr(name) = py::none();
  base.attr("name") = "source";
  base.attr("keep_channel_nan") = false;

}

// The sources the core reads.
void add_raster_source(py::module_& m) {
  // No constructor is bound, so Python code gets these objects from open_source and cannot create
  // them directly. The properties here hide the base defaults of the same name; sensor_ids and
  // sensors keep theirs.
  py::class_<RasterSource, DataSource>(m, "RasterSource", py::dynamic_attr(),
                                       "A tile source read by the core: GeoTIFF files and folders, staged NPY "
                                       "series and the compound products.")
      .def_property_readonly("name", [](const RasterSource& s) { return s.info().name; })
      .def_property_readonly("T", [](const RasterSource& s) { return s.info().T; })
      .def_property_readonly("H", [](const RasterSource& s) { return s.info().H; })
      .def_property_readonly("W", [](const RasterSource& s) { return s.info().W; })
      .def_property_readonly("C", [](const RasterSource& s) { return s.info().C; })
      .def_property_readonly("dtype", [](const RasterSource& s) { return s.info().dtype; })
      .def_property_readonly("transform", [](const RasterSource& s) { return s.info().transform; })
      .def_property_readonly("crs", [](const RasterSource& s) { return s.info().crs; })
      .def_property_readonly("dates",
                             [](const RasterSource& s) -> py::object {
                               // Absent dates give None, while a present but empty list stays an
                               // empty list.
                               const auto& d = s.info().dates;
                               if (!d) return py::none();
                               py::list out;
                               for (const auto& x : *d) out.append(pyglue::from_datetime(x));
                               return out;
                             })
      .def_property_readonly("scales", [](const RasterSource& s) { return s.info().scales; })
      .def_property_readonly("band_names",
                             [](const RasterSource& s) { return texts(s.info().band_names, pyglue::to_str); })
      .def_property_readonly("nodata", [](const RasterSource& s) { return pyglue::nodata_object(s.info().nodata); })
      .def_property_readonly("band_nodata",
                             [](const RasterSource& s) -> py::object {
                               const auto& n = s.info().band_nodata;
                               // None, not an empty list, is what source_facts takes to mean that
                               // there are no values per band.
                               if (n.empty()) return py::none();
                               py::list out;
                               for (const auto& v : n) out.append(pyglue::nodata_object(v));
                               return out;
                             })
      .def(
          "frame_nodata",
          [](const RasterSource& s, py::handle t) {
            py::list out;
            for (const auto& v : s.frame_nodata(pyglue::saturated_int64(pyglue::int_param(t, "t"))))
              out.append(pyglue::nodata_object(v));
            return out;
          },
          py::arg("t"),
          "The nodata value each band of frame t declares (its own file's), as the band's stored type holds it; "
          "None for a band without one.")
      .def_property_readonly("_has_mask", [](const RasterSource& s) { return s.info().masked; })
      .def("_read_window_mask", &RasterSource::read_window_mask, py::arg("t"), py::arg("r0"), py::arg("r1"),
           py::arg("c0"), py::arg("c1"),
           "The mask of a window read_window reads (rows, columns, C): True where the band's file carries a mask "
           "(internal or .msk) that marks the value invalid; None when no band of the frame has one.")
      .def_property_readonly("files",
                             [](const RasterSource& s) { return texts(s.info().files, pyglue::to_str); })
      .def_property_readonly("borrowed_dates", [](const RasterSource& s) { return s.info().borrowed_dates; })
      .def_property_readonly(
          "date_note",
          [](const RasterSource& s) -> py::object {
            if (!s.info().date_note) return py::none();
            return pyglue::to_str(*s.info().date_note);
          },
          "The note on the names dated by the first eight digits of a longer number (the first such file and its "
          "date), or None.")
      .def_property_readonly("frame_files",
                             [](const RasterSource& s) { return texts(s.info().frame_files, pyglue::to_str); })
      .def("read_window", &RasterSource::read_window,
          py::arg("t"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
          "Frame t, rows r0..r1-1 and columns c0..c1-1 as a new array (rows, columns, C) of stored values: "
          "float32, or the frame's own type where its bands all hold one int32, uint32, int64 or uint64 type "
          "(whose values float32 would round); for bands of several types, one that holds each band's values "
          "(float32, int64 or float64).");

}

void add_functions(py::module_& m) {
  // Everything after path is keyword only, so open_source(p, True) raises TypeError instead of
  // setting bands_as_time.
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
  // Must follow add_data_source: pybind11 needs the base class registered before a class that
  // names it, or the import fails.
  add_raster_source(m);
  add_functions(m);
  pyglue::guard_uninitialised(m);
}
