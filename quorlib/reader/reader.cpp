// quorlib.reader.reader: the single-chunk reader. A reader holds one chunk
// (core/reader ChunkField) loaded from a one-chunk container, or from a blob
// of a multi-chunk container handed over by the dataset, and answers in its
// own grid and frames. Its _decode_weights_from_raw is the float32 decode of
// a chunk's weights section (pyglue/weights.hpp, which chunk preparation
// calls directly; packed weights load this module at their first decode).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/weights.hpp"
#include "quant/weights_section.hpp"
#include "reader/decode_mode.hpp"
#include "raster/time_axis.hpp"
#include "reader/one_chunk_read.hpp"
#include "quorlib/reader/chunk_reader.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;
namespace rd = quorlib::reader;

namespace quorlib_py::reader::reader {
namespace {

using ChunkReader = quorlib_py::reader::ChunkReader;

// The error of a load that failed for any reason but a missing file: both a
// RuntimeError (what loaders of readers expect) and a ValueError (an invalid
// container).
py::handle load_error_type() {
  // Built on the first call and held as a bare handle, so its reference is never dropped and no
  // destructor touches Python at process exit.
  static py::handle cls = [] {
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_RuntimeError),
                                     py::reinterpret_borrow<py::object>(PyExc_ValueError));
    PyObject* c = PyErr_NewException("quorlib.reader.reader.ChunkLoadError", bases.ptr(), nullptr);
    if (!c) throw py::error_already_set();
    return py::handle(c);
  }();
  return cls;
}

[[noreturn]] void raise_load_error(const std::string& message) {
  PyErr_SetString(load_error_type().ptr(), message.c_str());
  throw py::error_already_set();
}

// undecodable_mode gives a reason for a mode it refuses and nothing otherwise; the reason becomes
// the message of the load error.
void require_decodable_mode(const std::string& mode) {
  if (auto why = rd::undecodable_mode(mode, pyglue::py_repr)) raise_load_error(*why);
}

// Runs a load step, turning every failure but a missing file into the load
// error (its message kept).
template <class Fn>
void guarded_load(Fn&& fn) {
  // C++ exceptions outside these handlers, such as std::bad_alloc, leave as they are.
  try {
    fn();
  } catch (const quorlib::FileNotFoundError&) {
    throw;
  } catch (const quorlib::Error& e) {
    raise_load_error(e.what());
  } catch (py::error_already_set& e) {
    // Three kinds go on unchanged: a missing file, an error already of the load type (such as one
    // from require_decodable_mode inside fn, which would otherwise be raised anew), and anything
    // outside Exception, such as KeyboardInterrupt, which must still be able to stop the program.
    if (e.matches(PyExc_FileNotFoundError) || e.matches(load_error_type()) || !e.matches(PyExc_Exception)) throw;
    raise_load_error(pyglue::text_of(e.value()));
  }
}

// --------------------------------------------------------------- loading

rd::AxisSpan span_arg(py::handle v, std::int64_t size, const char* what) {
  // None leaves `given` empty, and read_span then works from the axis size alone. A pair such as
  // (2, 5) becomes lo 2 and hi 5, which load_blob counts as 3 positions.
  std::optional<rd::AxisSpan> given;
  if (!v.is_none()) {
    py::list parts = pyglue::list_of(v);
    if (parts.size() != 2) throw quorlib::ValueError(std::string(what) + " must be a (start, stop) pair");
    given = rd::AxisSpan{pyglue::to_int64(parts[0], what), pyglue::to_int64(parts[1], what)};
  }
  return rd::read_span(given, size, what);
}

// None gives no value at all, which keeps it apart from text that happens to be empty.
std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return pyglue::text_of(v);
}

// The name serves twice: as the attribute to read, and as the label handed to the conversion and
// to the range check.
std::int64_t meta_dim(py::handle meta, const char* name) {
  return rd::dataset_dimension(pyglue::to_int64(meta.attr(name), name), name);
}

// Loads the chunk of `blob` into r for the frames, rows and columns of the
// dataset record `meta` that it covers.
void load_blob(ChunkReader& r, py::object blob, py::object meta, py::handle frames, py::handle rows, py::handle cols,
               bool segment_time, py::object source_path) {
  // These are the sizes of the whole dataset; the spans then cut out the part this chunk covers.
  const std::int64_t T = meta_dim(meta, "n_frames"), H = meta_dim(meta, "height"), W = meta_dim(meta, "width");
  const std::int64_t C = meta_dim(meta, "n_bands");
  const rd::AxisSpan ts = span_arg(frames, T, "frames"), ys = span_arg(rows, H, "rows"), xs = span_arg(cols, W, "cols");

  // The field is told only how long each axis is, not where it starts: rows (128, 192) give height
  // 64. The offsets come back further down, in describe_read and in the shifted transform.
  rd::ChunkSpan span;
  span.frames = ts.hi - ts.lo;
  span.height = ys.hi - ys.lo;
  span.width = xs.hi - xs.lo;
  span.bands = C;
  span.use_log = pyglue::truth(meta.attr("use_log"));
  // load() passes false, so a one-chunk file gets the clamped scale; only from_blob can ask for
  // the segment one.
  span.scale = segment_time ? rd::TimeScale::segment : rd::TimeScale::clamped;
  py::object time = meta.attr("time");
  py::list stamps;
  if (!time.is_none()) {
    py::list values = pyglue::list_of(time.attr("values"));
    rd::check_time_values(values.size(), T);
    // Each stamp is kept twice: as text for the field, and as the original Python object for
    // dataset_meta. With frames (2, 5) the loop takes entries 2, 3 and 4; the size test keeps the
    // index inside a list that is shorter than the span.
    for (std::int64_t t = ts.lo; t < ts.hi && static_cast<std::size_t>(t) < values.size(); ++t) {
      py::object text = values[static_cast<std::size_t>(t)];
      span.timestamps.push_back(pyglue::text_of(text));
      stamps.append(text);
    }
    span.global_start = optional_text(time.attr("global_start"));
    span.global_end = optional_text(time.attr("global_end"));
    // A missing calendar attribute and one set to None both reach calendar_of as the same
    // argument.
    span.calendar = quorlib::raster::calendar_of(optional_text(pyglue::attr_or(time, "calendar", py::none())).value_or(""));
  }

  // Declared outside the inner block so that the view is made and destroyed with the GIL held and
  // lasts for the whole decode.
  pyglue::BytesView bytes(blob, "blob");
  std::shared_ptr<const rd::ChunkField> field;
  {
    // The decode needs only the byte view and the C++ span, so other Python threads can run
    // meanwhile. No Python object may be touched inside this block.
    py::gil_scoped_release nogil;
    field = std::make_shared<const rd::ChunkField>(bytes.span(), span);
  }

  // The field's own description comes first; the keys set below are added to it and replace any of
  // the same name.
  py::dict dm = pyglue::from_json(rd::describe_read(*field, {ts, ys, xs}, C, span.use_log));
  dm["dtype"] = meta.attr("dtype");
  dm["timestamps"] = stamps;
  dm["crs"] = meta.attr("crs");
  py::object transform = meta.attr("transform");
  py::object coefficients = py::none();
  if (!transform.is_none()) {
    // Moves the origin to the chunk's first pixel, column before row: rows from 128 and cols from
    // 64 call translate_pixel(64, 128). A chunk at the grid's corner keeps the transform as it is.
    if (xs.lo != 0 || ys.lo != 0) transform = transform.attr("translate_pixel")(xs.lo, ys.lo);
    coefficients = transform.attr("to_list")();
  }
  // Both keys hold the same object, so a change made in place through one shows in the other.
  dm["transform"] = coefficients;
  dm["trans_matrix"] = coefficients;
  py::list bands = pyglue::list_of(meta.attr("bands"));
  py::list names, wavelengths;
  for (auto b : bands) {
    names.append(b.attr("name"));
    wavelengths.append(b.attr("center_wavelength"));
  }
  // One factor stands for the whole chunk: that of the first band, or 1.0 when there are no bands.
  dm["scale_factor"] = bands.size() ? py::object(bands[0].attr("scale_factor")) : py::object(py::float_(1.0));
  dm["band_names"] = names;
  dm["band_wavelengths"] = wavelengths;
  dm["source_path"] = source_path;

  // r is untouched until here, so a failure in the steps above leaves it as the caller passed it.
  r.field = std::move(field);
  r.dataset_meta = std::move(dm);
  r.model_config = pyglue::from_json(r.field->model_config());
  // The model and the mask array are caches of the previous field. model() and mask_vol() rebuild
  // them only when they are null, so a new field must clear both.
  r.model = py::object();
  r.mask_vol = py::object();
}

// file_path and mode stay, so load() without a path can read the same file again. A window, point
// or series read still running holds its own reference to the field, whose memory goes with the
// last holder.
void reset(ChunkReader& r) {
  r.field.reset();
  r.dataset_meta = py::object();
  r.model_config = py::object();
  r.model = py::object();
  r.mask_vol = py::object();
}

void load(ChunkReader& r, py::handle path) {
  // A given path is stored before anything is read, so a later load() with no argument uses it
  // again.
  if (!path.is_none()) r.file_path = pyglue::fspath(path, "file_path");
  // Stands outside guarded_load, so this misuse is not turned into the load error.
  if (!r.file_path) throw quorlib::RuntimeError("QRVAReader has no file to load; pass one to load(path)");
  const std::string file = *r.file_path;
  guarded_load([&] {
    // Comes first so that a refused mode costs no file access and leaves a chunk loaded earlier in
    // place.
    require_decodable_mode(r.mode);
    py::object container = py::module_::import("quorlib.format.container").attr("Container")(file);
    // Declared outside the try because load_blob uses both after the container is closed.
    py::object meta, blob;
    try {
      meta = container.attr("meta");
      py::list chunks = pyglue::list_of(container.attr("manifest").attr("chunks"));
      rd::require_one_chunk(chunks.size());
      blob = container.attr("read_chunk")(chunks[0].attr("file"));
    } catch (...) {
      // Closes the container when a step fails, then passes the same exception on for guarded_load
      // to sort.
      container.attr("close")();
      throw;
    }
    container.attr("close")();
    // The old chunk is dropped only once the new file has been read. A failure before this line
    // keeps it; one while load_blob builds the new field leaves the reader unloaded. The three
    // None spans ask for the whole of each axis.
    reset(r);
    load_blob(r, blob, meta, py::none(), py::none(), py::none(), false, py::str(file));
  });
}

// --------------------------------------------------------------- queries

const rd::ChunkField& loaded(const ChunkReader& r) {
  // The reference returned below lasts only as long as the field does; the reads that release the
  // GIL copy the shared pointer instead.
  if (!r.field) throw quorlib::RuntimeError("QRVAReader is not loaded; call load() first");
  return *r.field;
}

// Rows and columns: one number or a one-dimensional array of them.
std::vector<std::int64_t> position_list(py::handle v, const char* what) {
  if (PyLong_Check(v.ptr())) return {pyglue::to_int64(v, what)};
  auto a = pyglue::as_array<std::int64_t>(v, what);
  if (a.ndim() > 1) throw quorlib::ValueError(std::string(what) + " must be one-dimensional");
  // Two pointers select the vector's iterator-range constructor, so this copies the elements
  // between them. A zero-dimensional array passes the test above and gives one position.
  return {a.data(), a.data() + a.size()};
}

// Frames and bands: one index or a sequence of them (pyglue::index_list_arg).
std::vector<std::int64_t> index_list(py::handle v, const char* what) {
  return pyglue::index_list_arg(v, what).values;
}

std::vector<std::int64_t> bands_arg(py::handle v, std::int64_t bands) {
  // None stands for all bands of the field, whose count the caller passes in.
  return v.is_none() ? rd::all_bands(bands) : index_list(v, "bands");
}

std::optional<std::int64_t> optional_int(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return pyglue::to_int64(v, what);
}

py::array_t<bool> bool_array(const std::vector<std::uint8_t>& flags, std::vector<py::ssize_t> shape) {
  py::array_t<bool> out = pyglue::new_bool_array(shape);
  // The product of shape must equal flags.size(), since the copy writes one element per flag and
  // does not look at the shape.
  std::copy(flags.begin(), flags.end(), pyglue::bool_span(out).begin());
  return out;
}

py::array_t<float> read_window(const ChunkReader& r, py::handle frames, std::int64_t y0, py::handle y1_arg,
                               std::int64_t x0, py::handle x1_arg, py::handle bands_obj, bool apply_mask,
                               bool add_residuals) {
  // Takes a reference of its own, because another thread may call reset() or load() on this reader
  // while the GIL is released below. f may be null at this point; loaded() throws before it is
  // used.
  std::shared_ptr<const rd::ChunkField> f = r.field;
  loaded(r);
  const std::vector<std::int64_t> fl = index_list(frames, "frames"), bl = bands_arg(bands_obj, f->bands());
  // An omitted y1 or x1 reaches window_of as an empty optional, which keeps it apart from a given
  // 0.
  const rd::Window w = rd::window_of(*f, y0, optional_int(y1_arg, "y1"), x0, optional_int(x1_arg, "x1"));
  // The result is not used, but the call stands before the allocation, so an error it throws comes
  // before the array is made.
  f->window_values(fl, w, bl);
  py::array_t<float> out({static_cast<py::ssize_t>(fl.size()), static_cast<py::ssize_t>(w.rows()),
                          static_cast<py::ssize_t>(w.cols()), static_cast<py::ssize_t>(bl.size())});
  // The pointer is fetched while the GIL is held; the read then fills the array's memory directly,
  // without a copy in between.
  const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
  {
    py::gil_scoped_release nogil;
    f->read_window(fl, w, bl, {apply_mask, add_residuals}, dst);
  }
  return out;
}

py::array_t<float> read_points(const ChunkReader& r, py::handle frames, py::handle rows, py::handle cols,
                               py::handle bands_obj, bool apply_mask, bool add_residuals) {
  // Holds the field for the stretch without the GIL, as read_window does.
  std::shared_ptr<const rd::ChunkField> f = r.field;
  loaded(r);
  const std::vector<std::int64_t> fl = index_list(frames, "frames"), rl = position_list(rows, "rows"),
                                  cl = position_list(cols, "cols"), bl = bands_arg(bands_obj, f->bands());
  // One line per point, not a grid: rows [3, 7] with cols [10, 20] mean the points (3, 10) and (7,
  // 20), so the shape is (2, bands). The length is taken from rows.
  py::array_t<float> out({static_cast<py::ssize_t>(rl.size()), static_cast<py::ssize_t>(bl.size())});
  const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
  {
    py::gil_scoped_release nogil;
    f->read_points(fl, rl, cl, bl, {apply_mask, add_residuals}, dst);
  }
  return out;
}

py::array_t<float> pixel_series(const ChunkReader& r, py::handle row, py::handle col, bool apply_mask,
                                bool add_residuals) {
  std::shared_ptr<const rd::ChunkField> f = r.field;
  loaded(r);
  const std::int64_t y = pyglue::to_int64(row, "row"), x = pyglue::to_int64(col, "col");
  // This read returns its own vector, so the numpy array is created and filled only after the GIL
  // is held again.
  std::vector<float> v;
  {
    py::gil_scoped_release nogil;
    v = f->pixel_series(y, x, {apply_mask, add_residuals});
  }
  py::array_t<float> out({static_cast<py::ssize_t>(f->frames()), static_cast<py::ssize_t>(f->bands())});
  // The copy follows the array's row-major order, so v must run frame by frame with the bands of a
  // frame together: with 3 bands, v[7] is frame 2, band 1.
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

py::object mask_vol(ChunkReader& r) {
  // None therefore has two meanings: nothing is loaded, or the chunk has no mask.
  if (!r.field || !r.field->has_mask()) return py::none();
  if (!r.mask_vol) {
    const rd::ChunkField& f = *r.field;
    py::array_t<bool> out = bool_array(f.mask_volume(), {static_cast<py::ssize_t>(f.mask_frames()),
                                                         static_cast<py::ssize_t>(f.height()),
                                                         static_cast<py::ssize_t>(f.width())});
    // Kept on the reader, so later accesses return this same array until a load or reset clears
    // it.
    r.mask_vol = out;
  }
  return r.mask_vol;
}

py::object model(ChunkReader& r) {
  if (!r.field) return py::none();
  if (!r.model) {
    // Imported here, at first access, and not when this module loads.
    py::object FieldDecoder = py::module_::import("quorlib.reader.field_decoder").attr("FieldDecoder");
    py::object decoder = FieldDecoder(r.model_config, py::arg("device") = pyglue::to_str(rd::decoder_device(r.mode)));
    const auto w = r.field->weights();
    py::array_t<float> flat(static_cast<py::ssize_t>(w.size()));
    std::copy(w.begin(), w.end(), flat.mutable_data());
    decoder.attr("load_weights")(flat);
    // Stored only after load_weights has succeeded, so a failed attempt is not cached and the next
    // access starts again.
    r.model = decoder;
  }
  return r.model;
}

py::object from_blob(py::object blob, py::object meta, py::handle frames, py::handle rows, py::handle cols,
                     bool segment_time, py::object mode, py::object source_path) {
  ChunkReader r;
  // Converted outside guarded_load, so a bad mode argument keeps its own error type; a mode that
  // converts but cannot be decoded gives the load error.
  r.mode = pyglue::text_param(mode, "mode");
  guarded_load([&] {
    require_decodable_mode(r.mode);
    load_blob(r, std::move(blob), std::move(meta), frames, rows, cols, segment_time, std::move(source_path));
  });
  // Moves the finished reader into its Python object. Its file_path stays unset, so load() on it
  // needs a path; source_path is only recorded in dataset_meta.
  return py::cast(std::move(r));
}

using ReaderClass = py::class_<ChunkReader>;

// Construction, loading and what a reader tells of its chunk.
void register_state(ReaderClass& cls) {
  // Opens no file and does not test the mode: a missing file or an undecodable mode shows only at
  // load().
  cls.def(py::init([](py::handle file_path, py::handle mode) {
            ChunkReader r;
            if (!file_path.is_none()) r.file_path = pyglue::fspath(file_path, "file_path");
            // An explicit None gives the same mode as leaving the argument out.
            r.mode = mode.is_none() ? std::string("native_wgpu") : pyglue::text_of(mode);
            return r;
          }),
          py::arg("file_path") = py::none(), py::arg("mode") = "native_wgpu")
      .def_static("_decode_weights_from_raw", [](py::handle raw, py::handle info) { return pyglue::decode_weights(raw, info); },
                  py::arg("raw"), py::arg("info"),
                  "Decodes a decompressed weights section into the chunk's flat float32 weights, as its "
                  "quantization information (mode, scales, sizes, decoder_size, scale) describes them.")
      .def_static("_from_blob", &from_blob, py::arg("blob"), py::arg("meta"), py::kw_only(),
                  py::arg("frames") = py::none(), py::arg("rows") = py::none(), py::arg("cols") = py::none(),
                  py::arg("segment_time") = false, py::arg("mode") = "native_cpu", py::arg("source_path") = py::none(),
                  "A loaded reader of one chunk blob covering frames, rows and cols ((start, stop) of the dataset "
                  "record `meta`, the whole axis when None). segment_time: the chunk's times are a segment of a "
                  "longer series, normalised over its own training range without clamping.")
      .def(
          "load", [](ChunkReader& r, py::handle path) { load(r, path); }, py::arg("file_path") = py::none(),
          "Loads the container (the one given at construction when no path is passed).")
      .def("reset", &reset, "Releases the loaded chunk and its model.")
      .def_property_readonly("mode", [](const ChunkReader& r) { return r.mode; })
      .def_property_readonly("device", [](const ChunkReader& r) -> std::string {
        // The answer changes with loading: before it, the device that goes with the mode; after
        // it, "cpu" for every mode.
        return r.field ? "cpu" : std::string(rd::mode_device(r.mode));
      })
      .def_property_readonly("backend", [](const ChunkReader&) { return "native"; })
      .def_property_readonly("file_path", [](const ChunkReader& r) -> py::object {
        return r.file_path ? py::object(py::str(*r.file_path)) : py::object(py::none());
      })
      .def_property_readonly("is_loaded", [](const ChunkReader& r) { return static_cast<bool>(r.field); })
      .def_property_readonly("dataset_meta", [](const ChunkReader& r) -> py::object {
        // Before a load each access makes a new empty dict, so anything written to it is not kept.
        return r.dataset_meta ? r.dataset_meta : py::object(py::dict());
      })
      .def_property_readonly("model_config", [](const ChunkReader& r) -> py::object {
        // Gives None before a load, where dataset_meta gives an empty dict.
        return r.model_config ? r.model_config : py::object(py::none());
      })
      .def_property_readonly("has_residuals", [](const ChunkReader& r) { return r.field && r.field->has_residuals(); })
      .def_property_readonly("mask_vol", &mask_vol, "Nodata flags (frames or 1, H, W), True = nodata; None without a mask.")
      .def_property_readonly("model", &model, "The chunk's FieldDecoder with the stored weights; None before load.")
      .def_property_readonly("n_frames", [](const ChunkReader& r) { return loaded(r).frames(); })
      .def_property_readonly("height", [](const ChunkReader& r) { return loaded(r).height(); })
      .def_property_readonly("width", [](const ChunkReader& r) { return loaded(r).width(); })
      .def_property_readonly("n_bands", [](const ChunkReader& r) { return loaded(r).bands(); });
}

// Values, masks and corrections of the loaded chunk.
void register_reads(ReaderClass& cls) {
  // Unlike the two reads that follow, this one takes no band selection and returns all bands.
  cls.def("reconstruct_pixel_series", &pixel_series, py::arg("row"), py::arg("col"),
           py::arg("apply_mask") = true, py::arg("add_residuals") = true,
           "Every frame of one pixel in physical units, (T, bands) float32.")
      .def("read_window", &read_window, py::arg("frames"), py::arg("y0") = 0, py::arg("y1") = py::none(),
           py::arg("x0") = 0, py::arg("x1") = py::none(), py::kw_only(), py::arg("bands") = py::none(),
           py::arg("apply_mask") = true, py::arg("add_residuals") = true,
           "Values of rows [y0, y1) x columns [x0, x1) at the given frames, (frames, rows, cols, bands) float32.")
      .def("read_points", &read_points, py::arg("frames"), py::arg("rows"), py::arg("cols"), py::kw_only(),
           py::arg("bands") = py::none(), py::arg("apply_mask") = true, py::arg("add_residuals") = true,
           "Values of points (frames[k], rows[k], cols[k]), (k, bands) float32.")
      .def(
          "get_pixel_mask_series",
          [](const ChunkReader& r, py::handle row, py::handle col) {
            // loaded(r) is evaluated before the arguments, so an unloaded reader reports that
            // first, whatever row and col hold.
            const auto flags = loaded(r).pixel_mask_series(pyglue::to_int64(row, "row"), pyglue::to_int64(col, "col"));
            return bool_array(flags, {static_cast<py::ssize_t>(flags.size())});
          },
          py::arg("row"), py::arg("col"), "One nodata flag per frame for one pixel (True = nodata).")
      .def(
          "get_mask",
          [](const ChunkReader& r, py::handle t, std::int64_t y0, py::handle y1, std::int64_t x0,
             py::handle x1) -> py::object {
            const rd::ChunkField& f = loaded(r);
            // Returns before t, y1 and x1 are converted, so for a chunk without a mask a bad value
            // there gives None and no error.
            if (!f.has_mask()) return py::none();
            const rd::Window w = rd::window_of(f, y0, optional_int(y1, "y1"), x0, optional_int(x1, "x1"));
            // The window is settled first, so an error in its bounds is reported ahead of one in
            // t.
            const auto flags = f.mask_window(pyglue::index_arg(t, "t"), w);
            return bool_array(flags, {static_cast<py::ssize_t>(w.rows()), static_cast<py::ssize_t>(w.cols())});
          },
          py::arg("t"), py::arg("y0") = 0, py::arg("y1") = py::none(), py::arg("x0") = 0, py::arg("x1") = py::none(),
          "Nodata flags of frame t over a window (the whole grid by default); None without a mask.")
      .def(
          "get_mask_decimated",
          [](const ChunkReader& r, py::handle t, py::handle rows, py::handle cols) -> py::object {
            const rd::ChunkField& f = loaded(r);
            if (!f.has_mask()) return py::none();
            const auto rl = position_list(rows, "rows"), cl = position_list(cols, "cols");
            // rows and cols are crossed here, not paired as in read_points: rows [1, 2] with cols
            // [4, 5, 6] give a 2 x 3 result.
            const auto flags = f.mask_points(pyglue::index_arg(t, "t"), rl, cl);
            return bool_array(flags, {static_cast<py::ssize_t>(rl.size()), static_cast<py::ssize_t>(cl.size())});
          },
          py::arg("t"), py::arg("rows"), py::arg("cols"),
          "Nodata flags of frame t at the listed rows x columns; None without a mask.")
      .def(
          "get_residual",
          [](const ChunkReader& r, py::handle t) -> py::object {
            const rd::ChunkField& f = loaded(r);
            // As with the masks, the answer is None before t is looked at.
            if (!f.has_residuals()) return py::none();
            const auto v = f.residual_frame(pyglue::index_arg(t, "t"));
            py::array_t<float> out({static_cast<py::ssize_t>(f.height()), static_cast<py::ssize_t>(f.width()),
                                    static_cast<py::ssize_t>(f.bands())});
            // residual_frame must supply height x width x bands values with the band varying
            // fastest, as the copy fills the array in memory order.
            std::copy(v.begin(), v.end(), out.mutable_data());
            return out;
          },
          py::arg("t"), "The stored corrections of frame t in physical units, (H, W, bands); None without residuals.")
      .def("resident_bytes", [](const ChunkReader& r) -> std::size_t { return r.field ? r.field->resident_bytes() : 0; })
      .def("__repr__", [](const ChunkReader& r) {
        // Hands over a plain pointer, null when nothing is loaded, because loaded() would throw
        // and an unloaded reader could not be printed.
        return rd::reader_repr(r.mode, r.file_path, r.field.get(), pyglue::py_repr);
      });
}

}  // namespace
}  // namespace quorlib_py::reader::reader

PYBIND11_MODULE(reader, m) {
  using namespace quorlib_py::reader::reader;
  pyglue::install_error_translation(m);
  m.doc() = "The single-chunk reader.";
  // The same type object that raise_load_error uses, so Python code can catch its errors under
  // this name.
  m.attr("ChunkLoadError") = load_error_type();
  // PackedWeights.decode in weight_packing finds this class by its Python name and calls its
  // _decode_weights_from_raw, so a change to either name has to be made there too.
  py::class_<ChunkReader> cls(m, "QRVAReader",
                              "Reader of one stored chunk: a one-chunk container, or one chunk of a larger "
                              "container handed over by its dataset. Rows, columns and frames are the chunk's own.");
  register_state(cls);
  register_reads(cls);
  pyglue::guard_uninitialised(m);
}
