// quorlib.raster_exchange.raster_exchange: frames to GeoTIFF files and
// in-memory GeoTIFFs, a dataset to a labelled array.
//
// The dataset is a duck-typed Python object: the binding asks it for its
// metadata and for one frame at a time; casts, NaN handling, band interleave,
// channel extraction and GDAL writing run in core/export with the interpreter
// lock released. GDAL's Python bindings, tqdm and xarray are looked up only
// by the function that needs them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "export/export.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"

namespace py = pybind11;
namespace ex = quorlib::exchange;

namespace quorlib_py::raster_exchange {
namespace {

// Python arguments are turned into C++ values while the interpreter lock is held, and the lock is
// dropped only around the core calls that write files or copy pixels. A frame travels as one
// bundle of array, raw view and shape from its conversion to the writer. The file writers add up
// how many values were clamped and print at most one warning after the last write. The conversion
// to a labelled array goes another way: it allocates one stack per band and fills it time by time,
// from all-band or per-band reads. The in-memory variant returns an object whose file lives until
// it is closed.
struct Frame {
  py::array array;  // keeps the values alive
  quorlib::raster::RawValues values;
  ex::FrameShape shape;
};

std::vector<std::int64_t> dims_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// A (H, W) or (H, W, C) numeric array, (H, W) taken as one band.
Frame frame_arg(py::handle obj) {
  if (obj.is_none()) throw quorlib::TypeError("frame must be an array of numbers, not None");
  Frame f;
  f.array = pyglue::native_contiguous(obj);
  f.shape = ex::frame_shape(dims_of(f.array));
  // The view is taken from f.array and not from obj, because the conversion may have produced a
  // new array and f.array is what holds the memory the view points into. The two must travel
  // together.
  f.values = pyglue::raw_values(f.array);
  return f;
}

std::string text_arg(py::handle obj, const char* param) {
  if (!py::isinstance<py::str>(obj))
    throw quorlib::TypeError(std::string(param) + " must be text, not " + pyglue::type_name(obj));
  return pyglue::utf8(obj);
}

// Builds the georeference from loosely typed input. The crs goes through str(), so an object with
// a text form will do, and None leaves g.crs as constructed. A transform of None returns early
// with g.affine empty, which differs from a transform of six zeros.
ex::GeoRef georef_arg(py::handle crs, py::handle transform) {
  ex::GeoRef g;
  if (!crs.is_none()) g.crs = pyglue::utf8(py::str(crs));
  if (transform.is_none()) return g;
  std::array<double, 6> a{};
  // Named attributes are tried before positions, so an affine object that is also a sequence is
  // read by name. In either branch the order is a to f: for a=10, b=0, c=500, d=0, e=-10, f=900
  // the array becomes {10, 0, 500, 0, -10, 900}.
  if (py::hasattr(transform, "a") && py::hasattr(transform, "f")) {
    const char* names[6] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; ++i) a[i] = py::float_(transform.attr(names[i])).cast<double>();
  } else {
    // Text is refused explicitly because a str is a sequence too. A sequence longer than six is
    // accepted and only its first six items are read, so the nine numbers of a full 3x3 matrix in
    // row order work as well.
    if (!py::isinstance<py::sequence>(transform) || py::isinstance<py::str>(transform) || py::len(transform) < 6)
      throw quorlib::TypeError("transform must be an affine transform or six numbers a, b, c, d, e, f");
    const py::sequence s = py::reinterpret_borrow<py::sequence>(transform);
    for (int i = 0; i < 6; ++i) a[i] = py::float_(s[static_cast<py::size_t>(i)]).cast<double>();
  }
  g.affine = a;
  return g;
}

// Two failures are kept apart: a value that is not text raises a TypeError from text_arg, while
// text that names no known pixel type raises a ValueError quoting the name.
ex::PixelType out_type_arg(py::handle obj) {
  const std::string name = text_arg(obj, "out_dtype");
  const auto t = ex::pixel_type_from_name(name);
  if (!t) throw quorlib::ValueError("unsupported output type " + pyglue::py_repr(name));
  return *t;
}

void warn(const std::optional<std::string>& warning) {
  if (warning) pyglue::print_line(*warning);
}

// The in-memory GeoTIFF handed to Python: a GDAL /vsimem/ file.
struct InMemory {
  ex::MemoryGeoTiff file;
};

InMemory frame_to_rasterio(py::handle frame, py::handle crs, py::handle transform, py::handle nodata) {
  Frame f = frame_arg(frame);
  const ex::GeoRef geo = georef_arg(crs, transform);
  std::optional<double> nd;
  // None means that no nodata value is passed on. Leaving the argument out is different: the
  // binding's default is NaN, so nd then holds NaN.
  if (!nodata.is_none()) {
    // The type is checked first because py::float_ converts as Python's float() does and would
    // parse text such as "5" into 5.0.
    if (!PyFloat_Check(nodata.ptr()) && !PyLong_Check(nodata.ptr()) && !py::hasattr(nodata, "__float__"))
      throw quorlib::TypeError("nodata must be a real number, not " + pyglue::type_name(nodata));
    nd = py::float_(py::reinterpret_borrow<py::object>(nodata)).cast<double>();
  }
  // Declared after f so that it is destroyed before f: the lock is taken again first, and only
  // then is the reference to the array dropped. The other order would change a Python reference
  // count without the lock.
  py::gil_scoped_release unlocked;
  return InMemory{ex::frame_to_memory(f.values, f.shape, geo, nd)};
}

void save_frame_as_tif(py::handle frame, py::handle path, py::handle crs, py::handle transform,
                       py::handle out_dtype) {
  // Path, output type, frame and georeference are converted before the writer is called, so an
  // argument that fails conversion raises without a file being started.
  const std::string target = pyglue::fspath(path, "path");
  const ex::PixelType type = out_type_arg(out_dtype);
  Frame f = frame_arg(frame);
  const ex::GeoRef geo = georef_arg(crs, transform);
  // Kept outside the unlocked block because the warning is printed through Python, which needs the
  // lock back.
  std::size_t clamped = 0;
  {
    py::gil_scoped_release unlocked;
    clamped = ex::save_frame(target, f.values, f.shape, geo, type);
  }
  warn(ex::clamped_warning(clamped, type));
}

// Prefix, type and georeference are settled once and shared by all frames; then each pass of the
// loop reads, names and writes one frame. An error in the middle ends the run and leaves the files
// already written in place.
void save_all_tifs(py::object ds, py::handle output_dir, py::handle out_dtype, py::handle progress,
                   py::handle name_prefix) {
  const std::string dir = pyglue::fspath(output_dir, "output_dir");
  const ex::PixelType type = out_type_arg(out_dtype);
  ex::FrameNamer namer(text_arg(name_prefix, "name_prefix"));
  const bool show = py::bool_(py::reinterpret_borrow<py::object>(progress));
  const ex::GeoRef geo = georef_arg(ds.attr("crs"), ds.attr("transform"));
  // Checked before the folder is made and before the first frame is decoded, so a georeference
  // that is refused leaves nothing on disk.
  ex::check_georef(geo);
  {
    std::error_code ec;
    // Missing parent folders are created too, and a folder that already exists is not an error.
    // The error_code form is used so that a failure can be raised as an OsError carrying the
    // system's code and the path.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw quorlib::OsError(ec.value(), dir, "cannot create folder " + dir);
  }
  const py::list stamps(ds.attr("_meta").attr("get")("timestamps", py::list()));
  const std::int64_t n = pyglue::to_int64(ds.attr("n_timestamps"), "n_timestamps", 0);
  pyglue::ProgressBar bar;
  if (show) {
    try {
      bar.open(n, "Exporting TIFs");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  std::size_t clamped = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    // The frame lives for one pass of the loop, so its array is released before the next one is
    // read and memory stays at about one frame.
    Frame f = frame_arg(ds.attr("read")(py::arg("t") = t));
    std::optional<std::string> stamp;
    // The list may be shorter than the number of frames. With two stamps and n = 3, t = 2 leaves
    // stamp empty, and frame_date has only the index to go by.
    if (t < static_cast<std::int64_t>(stamps.size())) stamp = pyglue::utf8(py::str(stamps[static_cast<py::size_t>(t)]));
    const std::string target = (std::filesystem::path(dir) / namer.next(ex::frame_date(stamp, t))).string();
    {
      py::gil_scoped_release unlocked;
      // Summed over the run: 3 clamped values in one frame and 2 in another give a single warning
      // for 5.
      clamped += ex::save_frame(target, f.values, f.shape, geo, type);
    }
    bar.update();
    // Runs pending Python signal handlers between two files, so that Ctrl+C ends a long export. It
    // needs the interpreter lock, hence its place after the unlocked block.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  bar.close();
  warn(ex::clamped_warning(clamped, type));
}

py::object import_xarray() {
  try {
    return py::module_::import("xarray");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // Sets a new ImportError with the original one as its cause, so the traceback still shows
    // which import failed. The throw below then picks up the error that was set here.
    py::raise_from(e, PyExc_ImportError,
                   "xarray is required for the conversion to labelled arrays; install it with "
                   "'apt-get install python3-xarray'");
    throw py::error_already_set();
  }
}

py::array_t<double> axis_coords(std::int64_t n, std::optional<std::pair<double, double>> origin_step) {
  const std::vector<double> centres = ex::pixel_centres(n, origin_step);
  // Without a base object the array constructor copies the data, so the local vector may go out of
  // scope.
  return py::array_t<double>(static_cast<py::ssize_t>(centres.size()), centres.data());
}

// Whether `ds` is the package's dataset with the package's read.
bool own_dataset_reads(const py::handle ds) {
  const py::object cls = py::module_::import("quorlib.dataset.dataset").attr("QRVADataset");
  const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(ds.ptr()));
  // The call gives -1 when the check itself fails, so anything but 1 counts as a foreign dataset,
  // and PyErr_Clear removes the error that a -1 leaves behind.
  if (PyObject_IsSubclass(type.ptr(), cls.ptr()) != 1) {
    PyErr_Clear();
    return false;
  }
  // Compares the function objects found on the two classes. A subclass that merely inherits read
  // yields the same object and passes; one that defines its own does not.
  return type.attr("read").is(cls.attr("read"));
}

py::object dataset_to_xarray(py::object ds, py::handle times_arg) {
  if (!times_arg.is_none() && !PyList_Check(times_arg.ptr()))
    throw quorlib::TypeError("times must be a list of time indices or None, not " + pyglue::type_name(times_arg));
  py::object xr = import_xarray();
  const std::int64_t n_t = pyglue::to_int64(ds.attr("n_timestamps"), "n_timestamps", 0);
  std::vector<py::object> times;
  if (times_arg.is_none()) {
    for (std::int64_t t = 0; t < n_t; ++t) times.push_back(py::int_(t));
  } else {
    // The indices stay Python objects and are handed unchanged to timestamps and read, so those
    // decide what an index means. A repeated index gives a repeated entry in the result.
    for (py::handle t : times_arg) times.push_back(py::reinterpret_borrow<py::object>(t));
  }
  const py::object stamps = ds.attr("timestamps");
  py::list time_coord;
  // Looking up the stamps here makes a bad index fail before the first frame is decoded.
  for (const auto& t : times) time_coord.append(stamps[t]);

  const py::object transform = ds.attr("transform");
  const std::int64_t width = pyglue::to_int64(ds.attr("width"), "width", 0);
  const std::int64_t height = pyglue::to_int64(ds.attr("height"), "height", 0);
  std::optional<std::pair<double, double>> xs, ys;
  if (!transform.is_none()) {
    // Each axis needs only an origin and a step: (c, a) for x and (f, e) for y. In a north-up
    // raster e is negative, so the y coordinates fall from top to bottom.
    xs = std::pair{py::float_(transform.attr("c")).cast<double>(), py::float_(transform.attr("a")).cast<double>()};
    ys = std::pair{py::float_(transform.attr("f")).cast<double>(), py::float_(transform.attr("e")).cast<double>()};
  }
  const py::array_t<double> x = axis_coords(width, xs), y = axis_coords(height, ys);

  const std::int64_t n_bands = pyglue::to_int64(ds.attr("n_bands"), "n_bands", 0);
  const py::object given = ds.attr("band_names");
  std::vector<std::string> names;
  if (!given.is_none())
    for (py::handle b : given) names.push_back(pyglue::utf8(py::str(b)));
  const ex::BandNames unique = ex::labelled_band_names(names, static_cast<std::size_t>(n_bands));
  warn(ex::renamed_bands_warning(unique));

  const auto H = static_cast<std::size_t>(height), W = static_cast<std::size_t>(width);
  const py::tuple dims = py::make_tuple("time", "y", "x");
  py::dict coords;
  coords["time"] = time_coord;
  coords["y"] = y;
  coords["x"] = x;
  py::dict vars;
  const std::size_t band_count = unique.names.size();
  ex::check_stack_times(band_count, times.size());
  std::vector<py::array> stacks(band_count);
  // Channel `channel` of `frame` (H, W, K) becomes entry k of band b's stack,
  // which the first frame of the band creates in that frame's element type.
  const auto place = [&](std::size_t b, std::size_t k, py::array frame, std::size_t channel) {
    ex::check_stack_frame(dims_of(frame), height, width, channel);
    py::array& stack = stacks[b];
    // The stack is allocated on the first time and not filled in, so callers must start each band
    // at k = 0 and visit every k; a skipped plane would hold arbitrary bytes. Both loops below
    // keep to this.
    if (k == 0) {
      stack = py::array(frame.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(times.size()),
                                                                  static_cast<py::ssize_t>(height),
                                                                  static_cast<py::ssize_t>(width)});
    } else if (!frame.dtype().is(stack.dtype())) {
      // A later frame of another element type is cast to that of the first, since a stack has one
      // dtype and the copy below works on raw bytes.
      frame = pyglue::native_contiguous(frame.attr("astype")(stack.dtype()));
    }
    const std::size_t item = static_cast<std::size_t>(stack.itemsize());
    const std::size_t plane = H * W * item;
    const std::span<const std::byte> src(static_cast<const std::byte*>(frame.data()),
                                         static_cast<std::size_t>(frame.nbytes()));
    // Planes lie one after another in the stack. With H = 2, W = 3 and four-byte elements, plane
    // is 24 bytes and entry k = 2 starts at byte 48.
    const std::span<std::byte> dst(static_cast<std::byte*>(stack.mutable_data()) + k * plane, plane);
    const auto channels = static_cast<std::size_t>(frame.shape(2));
    py::gil_scoped_release unlocked;
    ex::copy_channel(src, H * W, channels, item, channel, dst);
  };
  // The package's own dataset decodes every band of a frame at once: one
  // all-band read per time gives the same values as a read per band. Any
  // other dataset (a subclass with its own read included) is read band by band.
  bool whole_frames = band_count > 0 && own_dataset_reads(ds);
  if (whole_frames) {
    for (std::size_t k = 0; k < times.size(); ++k) {
      py::array frame = pyglue::native_contiguous(ds.attr("read")(py::arg("t") = times[k]));
      // Only the first frame is tested, before anything is placed, so the per-band loop can take
      // over with no stack half filled. Later frames still pass check_stack_frame inside place.
      if (k == 0 && !ex::whole_frame_fits(dims_of(frame), band_count)) {
        whole_frames = false;  // bands and names disagree: the per-band reads say how
        break;
      }
      for (std::size_t b = 0; b < band_count; ++b) place(b, k, frame, b);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  if (!whole_frames) {
    for (std::size_t b = 0; b < band_count; ++b) {
      for (std::size_t k = 0; k < times.size(); ++k) {
        py::list which;
        which.append(py::int_(b));
        // One band is requested, so the frame has a single channel and the channel index is 0
        // whatever b is.
        place(b, k, pyglue::native_contiguous(ds.attr("read")(py::arg("t") = times[k], py::arg("bands") = which)), 0);
      }
    }
  }
  for (std::size_t b = 0; b < band_count; ++b) vars[pyglue::to_str(unique.names[b])] = py::make_tuple(dims, stacks[b]);
  py::object out = xr.attr("Dataset")(py::arg("data_vars") = vars, py::arg("coords") = coords);
  const py::object crs = ds.attr("crs");
  if (!crs.is_none()) out.attr("attrs")["crs"] = py::str(crs);
  return out;
}

}  // namespace
}  // namespace quorlib_py::raster_exchange

PYBIND11_MODULE(raster_exchange, m) {
  using namespace quorlib_py::raster_exchange;
  pyglue::install_error_translation(m);
  m.doc() = "Frames of a dataset as GeoTIFF files or in-memory GeoTIFFs, and a dataset as a labelled array.";

  py::class_<InMemory>(m, "InMemoryGeoTiff",
                       "A complete GeoTIFF in GDAL's in-memory file system. Open `name` with GDAL (or call open()) "
                       "to read it; close() frees it.")
      .def_property_readonly("name",
                             [](const InMemory& f) {
                               if (f.file.closed()) throw quorlib::RuntimeError("the in-memory GeoTIFF is closed");
                               return f.file.path();
                             })
      .def_property_readonly("closed", [](const InMemory& f) { return f.file.closed(); })
      .def("read", [](const InMemory& f) { return pyglue::to_bytes(std::span<const std::byte>(f.file.bytes())); },
           "The GeoTIFF's bytes.")
      .def("__len__", [](const InMemory& f) { return f.file.size(); })
      .def(
          "open",
          [](const InMemory& f) {
            if (f.file.closed()) throw quorlib::RuntimeError("the in-memory GeoTIFF is closed");
            // GDAL opens the file by its path, so the returned dataset reads the same memory file
            // that close() frees.
            return py::module_::import("osgeo.gdal").attr("Open")(f.file.path());
          },
          "The GeoTIFF opened for reading with GDAL's Python bindings (a gdal.Dataset).")
      .def("close", [](InMemory& f) { f.file.close(); }, "Frees the in-memory file; a second close does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](InMemory& f, py::args) { f.file.close(); });

  m.def("frame_to_rasterio", &frame_to_rasterio, py::arg("frame"), py::arg("crs"), py::arg("transform"),
        py::arg("nodata") = std::numeric_limits<double>::quiet_NaN(),
        "The (H, W[, C]) frame in its own element type as an in-memory GeoTIFF (InMemoryGeoTiff).");
  m.def("save_frame_as_tif", &save_frame_as_tif, py::arg("frame"), py::arg("path"), py::arg("crs"),
        py::arg("transform"), py::arg("out_dtype") = "float32",
        "Writes the (H, W[, C]) frame as a BigTIFF with LZW compression, converted to out_dtype: float types "
        "keep NaN (nodata NaN); integer types store NaN as 0 (nodata 0), cut fractions toward zero and clamp "
        "values outside their range.");
  m.def("save_all_tifs", &save_all_tifs, py::arg("ds"), py::arg("output_dir"), py::arg("out_dtype") = "float32",
        py::arg("progress") = true, py::arg("name_prefix") = "Frame",
        "Writes every frame of the dataset to output_dir as <name_prefix>_<date>.tif, one frame at a time.");
  m.def("dataset_to_xarray", &dataset_to_xarray, py::arg("ds"), py::arg("times") = py::none(),
        "The dataset (or the time indices in times) as an xarray.Dataset: one (time, y, x) variable per band, "
        "pixel-centre coordinates and the \"crs\" attribute.");
  pyglue::guard_uninitialised(m);
}
