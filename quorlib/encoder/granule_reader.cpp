// quorlib.encoder.granule_reader: harmonised Landsat/Sentinel-2 granules.
// The product tables (sensors, the ten canonical channels, fill value, scale
// and quality-mask bits), granule ids, the completeness test of a granule
// folder, and GranuleReaderTileSource, which reads one MGRS tile's granules
// as frames of ten float32 reflectance channels. The core does the walking
// and reading, with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/data_source.hpp"
#include "raster/granules.hpp"

namespace py = pybind11;
namespace granules = quorlib::raster::granules;

namespace quorlib_py::encoder::granule_reader {
namespace {


// Anchored at the start, so it matches a bare granule name and not a full path.
// HLS.S30.T32TQM.2021005T101031.v2.0 gives the groups S30, T32TQM and 2021005T101031; the last
// part demands a dot or the end after the time. It is used only for GRANULE_RE:
// parse_granule_reader_granule_id calls the core's parser, so an edit here does not change that
// function.
constexpr const char* kGranulePattern = R"(^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$))";

// Creates a Python object, so it must be called with the GIL held; callers that release the GIL
// for core work take it back first.
py::object path_of(const std::string& p) { return py::module_::import("pathlib").attr("Path")(pyglue::to_str(p)); }

// Both _granules and _scan_granules build their records here, which keeps the keys and value types
// of the two the same.
py::dict granule_record(const granules::Granule& g) {
  py::dict d;
  d["dir"] = path_of(g.dir);
  d["sensor_id"] = g.sensor_id;
  d["tile"] = pyglue::to_str(g.tile);
  d["acquired"] = pyglue::from_datetime(g.acquired);
  return d;
}

// An argument given as None leaves its filter field as ScanFilter initialises it. The conversions
// read Python objects, so callers run this before they release the GIL; the resulting filter is
// then handed to the core.
granules::ScanFilter filter_args(const py::object& year, const py::object& start, const py::object& end) {
  granules::ScanFilter f;
  if (!year.is_none()) f.year = pyglue::saturated_int64(pyglue::int_param(year, "year"));
  if (!start.is_none()) f.start = pyglue::to_datetime(start, "start");
  if (!end.is_none()) f.end = pyglue::to_datetime(end, "end");
  return f;
}

// Python face of the core's source of the same name. The constructor converts the arguments, keeps
// Python values for the properties and builds the core source; the reading methods then delegate
// to that. Inside this namespace the plain name means this class, and the core's one needs the
// granules:: prefix.
class GranuleSource : public DataSource {
 public:
  GranuleSource(const py::object& root, const py::object& year, const py::object& start, const py::object& end,
                const py::object& spatial_window) {
    root_text_ = pyglue::fspath(root, "root");
    root_ = path_of(root_text_);
    // The year is normalised to an integer once, and the same object later feeds the filter. In
    // contrast, start and end are kept exactly as given, so their properties return the caller's
    // objects and not the converted date-times.
    year_ = year.is_none() ? py::object(py::none()) : pyglue::int_param(year, "year");
    start_ = start;
    end_ = end;
    // Stays empty when no spatial_window is given, and the _window property is then None.
    std::optional<granules::Window> window;
    window_ = py::none();
    if (!spatial_window.is_none()) {
      const py::list items = pyglue::list_of(spatial_window);
      py::list converted;
      std::vector<std::int64_t> bounds;
      for (py::handle v : items) {
        converted.append(pyglue::int_of(v));
        // Takes the number back from the converted list so that each item is converted only once
        // and both lists come from the same integer. The number of items is not checked in this
        // loop; window_of receives however many there were.
        bounds.push_back(pyglue::saturated_int64(converted[converted.size() - 1]));
      }
      window = granules::window_of(bounds);
      window_ = py::tuple(converted);
    }
    // Must come before the GIL is released, since it still reads Python objects.
    const granules::ScanFilter filter = filter_args(year_, start, end);
    // Lasts to the end of the constructor, so no Python object may be touched below this line. If
    // building the core source throws, this guard is destroyed first and the GIL is held again
    // before the Python members are released.
    const py::gil_scoped_release release;
    source_.emplace(root_text_, filter, window);
  }

  // Dereferences without a check: a constructor that finishes has filled source_, and one that
  // fails leaves no object.
  const granules::GranuleSource& src() const { return *source_; }
  py::object root() const { return root_; }
  py::object year() const { return year_; }
  py::object start() const { return start_; }
  py::object end() const { return end_; }
  py::object window() const { return window_; }

  // Frame and bounds are passed on as Python handles, so their conversion belongs to the shared
  // template. The channel count given here sets the last axis, and read_window_mask passes the
  // same one so that mask and values line up.
  py::array read_window(py::handle t, py::handle r0, py::handle r1, py::handle c0, py::handle c1) const {
    return read_window_array(*source_, granules::kChannels, t, r0, r1, c0, c1);
  }

  // The mask of frame t's window (rows, columns, 10): True where the asset's
  // own mask band marks the value invalid; None when no asset of the frame
  // has a mask band.
  py::object read_window_mask(py::handle t, py::handle r0, py::handle r1, py::handle c0, py::handle c1) const {
    return read_window_mask_array(*source_, granules::kChannels, t, r0, r1, c0, c1);
  }

  // Ten booleans: the channels frame t's product line lacks.
  py::list absent_bands(py::handle t) const {
    // True means the channel is missing, the opposite sense of channel_availability, where True
    // means the sensor observes it.
    const std::vector<bool> absent = source_->absent_channels(pyglue::saturated_int64(pyglue::int_param(t, "t")));
    py::list out;
    for (const bool a : absent) out.append(py::bool_(a));
    return out;
  }

 private:
  std::string root_text_;
  py::object root_, year_, start_, end_, window_;
  // Optional because the core source can only be built in the constructor body, after the
  // arguments have been converted.
  std::optional<granules::GranuleSource> source_;
};

// Builds a new dict on every call, so the one stored in a SensorInfo and the one returned by
// _source_assets can be changed independently.
py::dict assets_dict(int sensor_id) {
  py::dict out;
  for (const auto& [name, asset] : granules::sensor_assets(sensor_id)) out[py::str(std::string(name))] = std::string(asset);
  return out;
}

// The product tables: constants, the canonical channels and the sensors.
void add_tables(py::module_& m) {
  m.attr("SENSOR_L30") = granules::kSensorL30;
  m.attr("SENSOR_S30") = granules::kSensorS30;
  py::dict sensor_name;
  // The keys are the same numeric ids that granule records hold under sensor_id, so a record's
  // sensor can be looked up directly.
  for (const granules::Sensor& s : granules::sensors()) sensor_name[py::int_(s.id)] = std::string(s.name);
  m.attr("SENSOR_NAME") = sensor_name;
  m.attr("GRANULE_READER_FILL") = granules::kFill;
  m.attr("GRANULE_READER_SCALE") = granules::kScale;
  m.attr("FMASK_INVALID_BITS") = granules::kFmaskInvalidBits;
  m.attr("GRANULE_RE") = py::module_::import("re").attr("compile")(kGranulePattern);

  const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  // namedtuple applies defaults from the right, so the single default "1" belongs to unit. The
  // module argument sets the class's __module__, which pickle needs to find the class again by
  // name.
  const py::object band_cls =
      namedtuple("GranuleReaderBand",
                 py::make_tuple("name", "common_name", "l30_asset", "s30_asset", "center_wavelength", "unit"),
                 py::arg("defaults") = py::make_tuple("1"), py::arg("module") = "quorlib.encoder.granule_reader");
  band_cls.attr("__doc__") = "One canonical channel: name, common name, the asset of each product line (None when "
                             "it has none), centre wavelength in nm and unit.";
  m.attr("GranuleReaderBand") = band_cls;
  py::list rows;
  // The core marks a missing asset with an empty name; Python callers see None instead.
  auto opt_text = [](std::string_view s) { return s.empty() ? py::object(py::none()) : py::object(py::str(std::string(s))); };
  for (const granules::Band& b : granules::bands()) {
    // Five values are passed for six fields, so unit takes its default "1" in every row. The order
    // must follow the field names given to namedtuple above.
    rows.append(band_cls(std::string(b.name), std::string(b.common_name), opt_text(b.l30_asset), opt_text(b.s30_asset),
                         b.center_wavelength));
  }
  m.attr("GRANULE_READER_BANDS") = py::tuple(rows);
  m.attr("CANONICAL_BAND_NAMES") = py::cast(granules::channel_names());
  m.attr("L30_BAND_NAMES") = py::cast(granules::sensor_channel_names(granules::kSensorL30));
  m.attr("S30_BAND_NAMES") = py::cast(granules::sensor_channel_names(granules::kSensorS30));

  // Imported while this module is still being initialised, so an import failure there makes the
  // import of this module fail too.
  const py::object sensor_info = py::module_::import("quorlib.format.meta").attr("SensorInfo");
  py::list sensors;
  for (const granules::Sensor& s : granules::sensors())
    sensors.append(sensor_info(py::arg("id") = s.id, py::arg("name") = std::string(s.name),
                               py::arg("bands") = granules::sensor_channel_names(s.id),
                               py::arg("platform") = std::string(s.platform),
                               py::arg("instrument") = std::string(s.instrument),
                               py::arg("product") = std::string(s.product), py::arg("source_assets") = assets_dict(s.id)));
  // The sensors property of a tile source looks this attribute up by name, so renaming it here
  // means changing the lookup there as well.
  m.attr("GRANULE_READER_SENSORS") = py::tuple(sensors);
}

// Granule ids, channels and granule folders.
void add_functions(py::module_& m) {
  m.def(
      "_source_assets",
      [](const py::object& attr) { return assets_dict(granules::sensor_of_asset_column(pyglue::text_param(attr, "attr"))); },
      py::arg("attr"), "Channel name -> asset name of one product line.");
  m.def(
      "parse_granule_reader_granule_id",
      [](const py::object& name) {
        const granules::GranuleId id = granules::parse_granule_id(pyglue::text_param(name, "name"));
        return py::make_tuple(id.sensor_id, pyglue::to_str(id.tile), pyglue::from_datetime(id.acquired));
      },
      py::arg("name"), "(sensor_id, tile, acquisition date-time in UTC) of a granule id or path.");
  m.def(
      "channel_availability",
      [](const py::object& sensor_id) {
        const auto avail = granules::channel_availability(pyglue::saturated_int64(pyglue::int_param(sensor_id, "sensor_id")));
        // The new array's memory is not initialised, so the loop below has to write every one of
        // its elements.
        py::array_t<bool> out(granules::kChannels);
        for (int c = 0; c < granules::kChannels; ++c) out.mutable_at(c) = avail[static_cast<std::size_t>(c)];
        return out;
      },
      py::arg("sensor_id"), "Ten booleans: the channels the sensor observes.");
  m.def(
      "_granule_complete",
      [](const py::object& dir, const py::object& sensor_id) {
        const std::string d = pyglue::fspath(dir, "granule_dir");
        const std::int64_t s = pyglue::saturated_int64(pyglue::int_param(sensor_id, "sensor_id"));
        // The path and the id are already plain C++ values here. The bool becomes a Python object
        // only after the function returns, when the GIL is held again.
        const py::gil_scoped_release release;
        return granules::granule_complete(d, s);
      },
      py::arg("granule_dir"), py::arg("sensor_id"), "True when the folder holds a large enough file for every asset.");
  m.def(
      "_asset_path",
      [](const py::object& dir, const py::object& asset) {
        const std::string d = pyglue::fspath(dir, "granule_dir");
        const std::string a = pyglue::text_param(asset, "asset");
        // Declared outside the inner block so that the path outlives it: the block's end takes the
        // GIL back, which path_of needs.
        std::string p;
        {
          const py::gil_scoped_release release;
          p = granules::asset_path(d, a);
        }
        return path_of(p);
      },
      py::arg("granule_dir"), py::arg("asset"), "The first file of the folder matching *.<asset>.tif.");
}

// Applies item to each granule in the core's order and returns a new list. Since dates, sensor_ids
// and _granules all come from here, entry i of each describes the same granule. The GIL stays held
// because item may create Python objects.
template <class F>
py::list granule_list(const GranuleSource& s, const F& item) {
  py::list out;
  for (const auto& g : s.src().granules()) out.append(item(g));
  return out;
}

// The source's description: grid, georeference, frames and channels.
void add_source_properties(py::class_<GranuleSource, DataSource>& cls) {
  // The properties are read-only, and those that describe the data are asked of the core source on
  // each access, not stored a second time.
  cls.def_property_readonly("root", &GranuleSource::root)
      .def_property_readonly("year", &GranuleSource::year)
      .def_property_readonly("start", &GranuleSource::start)
      .def_property_readonly("end", &GranuleSource::end)
      .def_property_readonly("_window", &GranuleSource::window)
      .def_property_readonly("dtype", [](const GranuleSource& s) { return s.src().dtype(); })
      .def_property_readonly("crs",
                             [](const GranuleSource& s) { return s.src().crs(); })
      .def_property_readonly("nodata", [](const GranuleSource&) { return py::none(); })
      .def_property_readonly("band_nodata", [](const GranuleSource&) { return granules::GranuleSource::band_nodata(); })
      .def_property_readonly("_row0", [](const GranuleSource& s) { return s.src().row0(); })
      .def_property_readonly("_col0", [](const GranuleSource& s) { return s.src().col0(); })
      .def_property_readonly("H", [](const GranuleSource& s) { return s.src().height(); })
      .def_property_readonly("W", [](const GranuleSource& s) { return s.src().width(); })
      .def_property_readonly("transform", [](const GranuleSource& s) { return s.src().transform(); })
      .def_property_readonly("T", [](const GranuleSource& s) { return s.src().frames(); })
      .def_property_readonly("dates",
                             [](const GranuleSource& s) {
                               return granule_list(s, [](const auto& g) { return pyglue::from_datetime(g.acquired); });
                             })
      .def_property_readonly("sensor_ids",
                             [](const GranuleSource& s) { return granule_list(s, [](const auto& g) { return g.sensor_id; }); })
      .def_property_readonly("_granules",
                             [](const GranuleSource& s) { return granule_list(s, [](const auto& g) { return granule_record(g); }); })
      .def_property_readonly("band_names", [](const GranuleSource&) { return granules::channel_names(); })
      .def_property_readonly("scales", [](const GranuleSource&) { return granules::channel_scales(); })
      .def_property_readonly("sensors",
                             [](const GranuleSource&) {
                               // Reads the module's tuple instead of building the descriptions
                               // again, so sources share the SensorInfo objects made in
                               // add_tables. The conversion gives each caller a separate list, and
                               // changing that list leaves the module's tuple alone.
                               return pyglue::list_of(
                                   pyglue::ModuleHook("quorlib.encoder.granule_reader", "GRANULE_READER_SENSORS").get());
                             })
      .def_property_readonly("tile", [](const GranuleSource& s) { return pyglue::to_str(s.src().tile()); })
      .def_property_readonly("files", [](const GranuleSource& s) {
        py::list out;
        for (const auto& f : s.src().files()) out.append(pyglue::to_str(f));
        return out;
      });
}

void add_source(py::module_& m) {
  // Naming DataSource as the base requires that type to be registered with pybind11 already; the
  // module's initialisation imports quorlib.encoder.sources for this. dynamic_attr lets Python
  // code set further attributes on an instance.
  py::class_<GranuleSource, DataSource> cls(
      m, "GranuleReaderTileSource", py::dynamic_attr(),
      "The granules of one MGRS tile as a tile source: frames in (time, sensor) order, ten float32 reflectance "
      "channels, NaN for channels a sensor lacks, fill values and quality-masked pixels.");
  // Everything after root is keyword-only, so passing a year as the second positional argument
  // raises TypeError.
  cls.def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&>(),
          py::arg("root"), py::kw_only(), py::arg("year") = py::none(), py::arg("start") = py::none(),
          py::arg("end") = py::none(), py::arg("spatial_window") = py::none());
  add_source_properties(cls);
  cls.def("read_window", &GranuleSource::read_window,
         py::arg("t"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
         "Frame t, rows r0..r1-1, columns c0..c1-1: a new float32 array (rows, columns, 10) of reflectance.")
      .def("_read_window_mask", &GranuleSource::read_window_mask, py::arg("t"), py::arg("r0"), py::arg("r1"),
           py::arg("c0"), py::arg("c1"),
           "The window's values that their asset's own mask band marks invalid, (rows, columns, 10) booleans; "
           "None when no asset of the frame has a mask band.")
      .def("_absent_bands", &GranuleSource::absent_bands, py::arg("t"),
           "Ten booleans: True for each channel frame t's product line lacks.")
      .def_static(
          "_scan_granules",
          [](const py::object& root, const py::object& year, const py::object& start, const py::object& end) {
            const std::string r = pyglue::fspath(root, "root");
            // Uses the same filter conversion as the constructor, so equal arguments select by the
            // same rules. Here year has no default and must be passed, though None is accepted.
            const granules::ScanFilter f = filter_args(year, start, end);
            // Lives outside the block that releases the GIL, because the records below are Python
            // dicts and can only be built once the GIL is back.
            std::vector<granules::Granule> found;
            {
              const py::gil_scoped_release release;
              found = granules::scan_granules(r, f);
            }
            py::list out;
            for (const auto& g : found) out.append(granule_record(g));
            return out;
          },
          py::arg("root"), py::arg("year"), py::arg("start") = py::none(), py::arg("end") = py::none(),
          "The granule records below root that pass the filters, in frame order.");
  // These are class attributes, readable without creating a source. C comes from the same constant
  // that read_window passes as its channel count, so the two cannot drift apart.
  cls.attr("name") = "granule_reader";
  cls.attr("keep_channel_nan") = true;
  cls.attr("C") = granules::kChannels;
}

}  // namespace
}  // namespace quorlib_py::encoder::granule_reader

PYBIND11_MODULE(granule_reader, m) {
  using namespace quorlib_py::encoder::granule_reader;
  pyglue::install_error_translation(m);
  m.doc() = "Harmonised Landsat/Sentinel-2 granules: product tables, granule ids and GranuleReaderTileSource.";
  // Has to run before add_source: pybind11 refuses to register a class whose C++ base type it does
  // not know yet.
  py::module_::import("quorlib.encoder.sources");  // the DataSource base
  add_tables(m);
  add_functions(m);
  add_source(m);
  // Comes last so that the tile source class is already in the module when the guard is applied.
  pyglue::guard_uninitialised(m);
}
