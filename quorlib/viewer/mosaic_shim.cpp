// quorlib.viewer.mosaic_shim: MultiChunkReaderShim, a multi-chunk dataset
// behind the surface of a single-chunk reader.
//
// The dataset, its manifest and its chunk readers are duck-typed Python
// objects. The binding reads the layout (sizes, halos, chunk boxes) and hands
// it to core/mosaic's Mosaic, which owns the rules of the composite answers:
// which chunks a request opens, what each is asked, which steps may fail with
// a warning, when a reader is given back, and the arithmetic (selection,
// coordinates, block unpacking, masks, residuals, compositing, time). The
// Mosaic asks the chunk readers through one hooks structure (hooks_of), with
// the interpreter lock released in between. Per rendered chunk the only model
// call is the field decoder's forward (or the tensor network's batches).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/render.hpp"
#include "raster/time_axis.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace mo = quorlib::mosaic;

namespace quorlib_py::viewer {
namespace {

using Index = std::vector<std::int64_t>;
using mo::Span;

// Empty tag types: make_shim casts an instance of each into the fields mask_vol and model, and
// their Python behaviour comes from register_sentinels alone.
struct MaskSentinel {};
struct ModelSentinel {};

// Every field is a Python object that register_shim exposes for reading and writing, so Python
// code can replace any of them after construction. The methods read ds afresh on each call and
// keep no copy of the layout, so a changed dataset or manifest shows in the next answer.
struct Shim {
  py::object ds, mode, device, has_residuals, mask_vol, mask_is_static, quant_mode, model, dataset_meta;
  py::object model_config;  // what the single-chunk reader's configuration tells its users: the band count
};

// ------------------------------------------------------------- helpers

// The label of a manifest entry in messages: its id as "[t, y, x]".
std::string entry_label(py::handle entry) {
  // The label must not fail for an odd entry, because it is also used in warnings and error texts.
  // An entry without an id is named by its file, or by None when it has no file either.
  py::object id = pyglue::attr_or(entry, "id", py::none());
  if (id.is_none()) return "chunk " + pyglue::repr_of(pyglue::attr_or(entry, "file", py::none()));
  try {
    // Going through a list gives tuples and lists the same look: an id of (0, 1, 2) is printed as
    // [0, 1, 2].
    return pyglue::repr_of(pyglue::list_of(id));
  } catch (py::error_already_set& e) {
    // An id that cannot be listed is printed as it is. Errors that is_ordinary rejects are passed
    // on and not swallowed here.
    if (!pyglue::is_ordinary(e)) throw;
    return pyglue::repr_of(id);
  }
}

std::optional<Span> bound_pair(py::handle bounds, const char* axis, bool required, const std::string& who) {
  // The optional lookup reports a missing key as a null object, hence the test for null before the
  // test for None.
  py::object b = required ? pyglue::item(bounds, axis) : pyglue::get_or_null(bounds, axis);
  if (!b || b.is_none()) return std::nullopt;
  py::object seq = pyglue::list_of(b);
  // Only the first two numbers are used, so [0, 10, 5] is accepted and read as lo 0, hi 10.
  if (py::len(seq) < 2) throw quorlib::ValueError(who + ": '" + axis + "' bounds must be a [lo, hi] pair");
  return Span{pyglue::int64_param(seq[py::int_(0)], "bounds"), pyglue::int64_param(seq[py::int_(1)], "bounds")};
}

// A halo width from the manifest, never negative: a missing, None or otherwise false value gives
// 0, and -4 is raised to 0 as well.
std::int64_t halo_of(py::handle manifest, const char* name) {
  py::object v = pyglue::attr_or(manifest, name, py::none());
  if (v.is_none() || !pyglue::truth(v)) return 0;
  return std::max<std::int64_t>(pyglue::int64_param(v, name), 0);
}

// A manifest entry's label, core box and time bounds (the whole cube when it
// gives none).
mo::MosaicChunk chunk_of(py::handle obj, std::int64_t frames) {
  mo::MosaicChunk c;
  c.label = entry_label(obj);
  const std::string who = "chunk " + c.label;
  py::object bounds = obj.attr("bounds");
  // With 30 frames, an entry without time bounds becomes [0, 30). The frame count comes from the
  // layout being built, so it has to be known before this call.
  c.t = bound_pair(bounds, "time", false, who).value_or(Span{0, frames});
  c.y = *bound_pair(bounds, "y", true, who);
  c.x = *bound_pair(bounds, "x", true, who);
  return c;
}

// make_shim and calls_of both go through this list, and in calls_of its order fixes the chunk
// index i that the hooks receive.
py::object chunks_of(py::handle ds) { return ds.attr("manifest").attr("chunks"); }

// Turns a Python answer into a bool array of exactly ndim dimensions, or throws with the chunk's
// label. Only the dimension count is checked here; the lengths travel on to the core inside the
// FlagAnswer.
py::array_t<bool> bool_answer(py::handle v, int ndim, const std::string& who, const char* what) {
  // forcecast accepts other number types, so 0 and 1 become False and True, and c_style guarantees
  // one contiguous row-major block. flag_answer relies on that when it reads the flags as a flat
  // span.
  py::array_t<bool, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(v));
  if (a.ndim() != ndim)
    throw quorlib::ValueError(who + ": " + what + " has " + std::to_string(a.ndim()) + " dimensions, expected " +
                              std::to_string(ndim));
  return a;
}

// The view owns nothing: it points into the memory of a, which must outlive it. A 2-D frame counts
// as a single band, so an array of shape (500, 400) is described as height 500, width 400, bands
// 1.
mo::FrameView residual_view(const pyglue::CArray<float>& a, const std::string& who) {
  if (a.ndim() != 2 && a.ndim() != 3)
    throw quorlib::ValueError(who + ": residual frame has " + std::to_string(a.ndim()) +
                              " dimensions, expected (H, W) or (H, W, B)");
  return {std::span<const float>(a.data(), static_cast<std::size_t>(a.size())), a.shape(0), a.shape(1),
          a.ndim() == 3 ? a.shape(2) : 1};
}

// --------------------------------------------------------- construction

Shim make_shim(py::object dataset) {
  // Construction reads flags and metadata only and opens no chunk through _chunk_reader. An error
  // outside the flag reading below makes the constructor fail.
  Shim s;
  s.ds = dataset;
  s.mode = dataset.attr("mode");
  // A mode that is not text is handed over as an empty string, so viewer_device is not asked to
  // interpret another type.
  s.device = py::str(std::string(mo::viewer_device(PyUnicode_Check(s.mode.ptr()) ? pyglue::utf8(s.mode) : "")));

  // Holds one record for each chunk whose flags could be read. It can be shorter than the
  // manifest, so its positions are not chunk indices.
  std::vector<mo::ChunkFlags> chunk_flags;
  for (py::handle entry : chunks_of(dataset)) {
    py::object flags;
    // Only the call that fetches the flags is guarded. The lookups after the try block are not, so
    // an error raised while reading a field of the record ends construction instead of producing a
    // warning.
    try {
      flags = dataset.attr("_container").attr("peek_chunk_flags")(entry.attr("file"));
    } catch (py::error_already_set& e) {
      if (!pyglue::is_ordinary(e)) throw;
      pyglue::print_line("Warning: " + entry_label(entry) + " flags unreadable, counted without mask or residuals: " +
                         pyglue::error_text(e));
      continue;
    }
    mo::ChunkFlags f;
    f.has_residuals = pyglue::truth(pyglue::item(flags, "has_residuals"));
    f.has_mask = pyglue::truth(pyglue::item(flags, "has_mask"));
    // The static flag is read only for a chunk that has a mask; otherwise the field keeps the
    // default of ChunkFlags.
    if (f.has_mask) f.mask_is_static = pyglue::truth(pyglue::item(flags, "mask_is_static"));
    chunk_flags.push_back(f);
  }
  const mo::ChunkFlags all = mo::mosaic_flags(chunk_flags);
  s.has_residuals = py::bool_(all.has_residuals);
  // None is the sign for "no mask at all", the same sign the has_mask hook looks for on a chunk
  // reader. Any other value means that a mask exists.
  s.mask_vol = all.has_mask ? py::cast(MaskSentinel{}) : py::none();
  s.mask_is_static = py::bool_(all.mask_is_static);
  s.quant_mode = py::none();
  s.model = py::cast(ModelSentinel{});

  py::object m = dataset.attr("_meta");
  py::object transform = m.attr("transform");
  py::object transform_list = transform.is_none() ? py::none() : transform.attr("to_list")();
  py::object time = m.attr("time");
  // The time record has to be present and true in the Python sense. Otherwise there are no stamps,
  // no global bounds and no calendar name, and composite_times still runs on empty input.
  const bool has_time = !time.is_none() && pyglue::truth(time);
  // The stamps are kept in two forms: the original Python objects go into the metadata under
  // "timestamps", and their texts go to composite_times.
  py::list values;
  if (has_time) {
    py::object v = time.attr("values");
    if (!v.is_none() && pyglue::truth(v))
      for (py::handle x : v) values.append(x);
  }
  // Reads one global bound as text. None and an empty value both become nullopt, so the core sees
  // a missing bound and not an empty date.
  auto own = [&](const char* name) -> std::optional<std::string> {
    py::object g = has_time ? py::object(time.attr(name)) : py::object(py::none());
    return g.is_none() || !pyglue::truth(g) ? std::nullopt : std::optional(pyglue::text_of(g));
  };
  std::vector<std::string> stamps, warnings;
  for (py::handle v : values) stamps.push_back(pyglue::text_of(v));
  const py::object calendar_name = has_time ? pyglue::attr_or(time, "calendar", py::none()) : py::object(py::none());
  // Without a calendar name calendar_of receives an empty string, and the choice for that case is
  // left to it.
  const quorlib::dates::Calendar calendar =
      quorlib::raster::calendar_of(calendar_name.is_none() ? std::string() : pyglue::text_of(calendar_name));
  const mo::CompositeTimes times =
      mo::composite_times(stamps, own("global_start"), own("global_end"), warnings, calendar);
  // The core only collects its warnings; they are printed here, where the interpreter lock is
  // held.
  for (const auto& w : warnings) pyglue::print_line(w);
  auto text_or_none = [](const std::optional<std::string>& t) {
    return t ? py::object(py::str(*t)) : py::object(py::none());
  };
  py::object bands = m.attr("bands");
  double scale = 1.0;
  // One scale stands for the whole dataset: that of the first band, or 1.0 when no bands are
  // listed.
  if (!bands.is_none() && pyglue::truth(bands))
    scale = pyglue::float_value(pyglue::float_of(bands[py::int_(0)].attr("scale_factor")));
  py::object dtype = pyglue::attr_or(m, "dtype", py::none());

  py::dict d;
  py::list shape;
  // The order is frames, height, width, bands. chunk_shape reads positions 1 and 2 of a chunk's
  // own shape as height and width, so both kinds of metadata follow the same order.
  for (const char* k : {"n_frames", "height", "width", "n_bands"}) shape.append(m.attr(k));
  d["shape"] = shape;
  d["height"] = m.attr("height");
  d["width"] = m.attr("width");
  d["n_bands"] = m.attr("n_bands");
  d["dtype"] = (!dtype.is_none() && pyglue::truth(dtype)) ? pyglue::str_of(dtype) : py::str("");
  d["timestamps"] = values;
  d["global_start_date"] = text_or_none(times.start);
  d["global_end_date"] = text_or_none(times.end);
  d["crs"] = m.attr("crs");
  d["transform"] = transform_list;
  // Both keys hold the same list object, so changing it in place through one key also changes the
  // other.
  d["trans_matrix"] = transform_list;
  d["scale_factor"] = scale;
  // This range, like the block size and norm_mode below, is a fixed value for users of the
  // composite record. Decoding does not use it: decode_native and decode_tcnn read the metadata of
  // the chunk reader they are given.
  d["data_range"] = pyglue::list_of(py::make_tuple(0.0, 1.0));
  d["use_log"] = py::bool_(pyglue::truth(m.attr("use_log")));
  d["block_size"] = pyglue::list_of(py::make_tuple(1, 1));
  d["norm_mode"] = 2;
  d["local_xyz_params"] = py::none();
  d["local_planar_params"] = py::none();
  d["bounds"] = py::none();
  py::list t_norms;
  for (double t : times.t_norms) t_norms.append(t);
  d["t_norms"] = t_norms;
  s.dataset_meta = d;
  py::dict config;
  config["n_bands"] = m.attr("n_bands");
  s.model_config = config;
  return s;
}

// -------------------------------------------------- windows and frames

// What an answer keeps of its bands (its last axis) for band_idx (compared
// with 0 as Python compares).
mo::BandPick band_pick(py::handle answer, py::handle band_idx, bool whole_frame) {
  // The last axis is taken to be the band axis, so the answer needs at least one dimension.
  py::tuple shape = answer.attr("shape");
  const std::int64_t bands = pyglue::to_int64(shape[py::len(shape) - 1], "bands");
  // None is ruled out before the comparison, because Python raises a TypeError when None is
  // ordered against a number. A band_idx of None and one of -1 therefore both count as "no band
  // chosen".
  return mo::band_pick(!band_idx.is_none() && pyglue::compare(band_idx, py::int_(0), Py_GE), bands, whole_frame);
}

py::object reconstruct_window(const Shim& s, py::handle t_idx, py::handle t_norm, py::handle row_off,
                              py::handle col_off, py::handle height, py::handle width, py::handle band_idx) {
  // An empty window is answered without touching the chunks. Both sides become 0 even if only one
  // was, so height 0 and width 50 give (0, 0, n), and band_idx is not applied to this answer.
  if (pyglue::compare(height, py::int_(0), Py_LE) || pyglue::compare(width, py::int_(0), Py_LE)) {
    const std::int64_t n = pyglue::to_int64(s.ds.attr("n_bands"), "n_bands", 0);
    return py::array_t<float>(std::vector<py::ssize_t>{0, 0, static_cast<py::ssize_t>(n)});
  }
  // The dataset expects column before row and width before height, the reverse of this method's
  // arguments. With row_off 10, col_off 20, height 5 and width 8 the window is (20, 10, 8, 5).
  py::object out = s.ds.attr("_extract")(py::arg("window") = py::make_tuple(col_off, row_off, width, height),
                                         py::arg("bbox") = py::none(), py::arg("rowcol") = py::none(),
                                         py::arg("latlng") = py::none(), py::arg("bands") = py::none(),
                                         py::arg("t_idx") = t_idx, py::arg("t_norm") = t_norm);
  if (band_idx.is_none() || band_pick(out, band_idx, false) != mo::BandPick::one) return out;
  py::object b = py::reinterpret_borrow<py::object>(band_idx);
  // A slice of length one keeps the band axis: band_idx 2 selects 2:3, so the result is still
  // (height, width, 1). Indexing with the bare number would drop the axis.
  return out[py::make_tuple(py::ellipsis(), py::slice(b, b + py::int_(1), py::none()))];
}

// Unlike reconstruct_window, this drops the band axis when a single band is asked for, so callers
// get (H, W) and not (H, W, 1).
py::object reconstruct_single_frame(const Shim& s, py::handle t_idx, py::handle band_idx) {
  py::object frame = s.ds.attr("read")(py::arg("time") = pyglue::int_of(t_idx));
  const mo::BandPick pick = band_pick(frame, band_idx, true);
  if (pick == mo::BandPick::one) return frame[py::make_tuple(py::ellipsis(), py::reinterpret_borrow<py::object>(band_idx))];
  // The core's squeeze answer removes the last axis by taking band 0, although the caller named no
  // band.
  if (pick == mo::BandPick::squeeze) return frame[py::make_tuple(py::ellipsis(), 0)];
  return frame;
}

// Only the terms a, c, e and f of the transform are used, so the position is computed from scale
// and origin alone. The arguments come as lon, lat, but the result is row first, then column.
py::tuple lonlat_to_rowcol(const Shim& s, py::handle lon, py::handle lat) {
  py::object t = s.ds.attr("_meta").attr("transform");
  if (t.is_none()) throw quorlib::ValueError("dataset has no transform; lonlat unavailable");
  const double a = pyglue::float_value(t.attr("a")), c = pyglue::float_value(t.attr("c"));
  const double e = pyglue::float_value(t.attr("e")), f = pyglue::float_value(t.attr("f"));
  const auto [row, col] = mo::pixel_of_position(a, c, e, f, pyglue::float_value(lon), pyglue::float_value(lat));
  return py::make_tuple(py::int_(pyglue::int_of(py::float_(row))), py::int_(pyglue::int_of(py::float_(col))));
}

// ------------------------------------------------------------ the mosaic

struct ImageSize {
  // image_size fills these by position, so reordering the fields would silently swap the sizes.
  std::int64_t height, width, bands, frames;
};

ImageSize image_size(const Shim& s) {
  py::object m = s.ds.attr("_meta");
  return {pyglue::to_int64(m.attr("height"), "height", 0), pyglue::to_int64(m.attr("width"), "width", 0),
          pyglue::to_int64(m.attr("n_bands"), "n_bands", 0), pyglue::to_int64(m.attr("n_frames"), "n_frames", 0)};
}

// One call of the core mosaic: the layout read from the dataset and its
// manifest, and the hooks through which the core asks the chunk readers.
// The chunk readers come from the dataset's `_chunk_reader` (looked up at
// each use) and are given back through its `_chunk_readers` mapping.
struct Calls {
  // A reference, not a copy: a Calls object lives on the stack of one shim method and must not
  // outlast it. The hooks in turn hold a reference to the Calls object.
  const Shim& s;
  // Runs parallel to layout.chunks: entries[i] is the manifest object from which chunks[i] was
  // read. The open and release hooks depend on this match.
  std::vector<py::object> entries;
  mo::MosaicLayout layout;
  // Null until the open hook runs, then replaced at each open. The decode, mask and residual hooks
  // all use it without looking at which chunk it belongs to, so chunk i must be the one opened
  // last when they are called.
  py::object cr;  // the current chunk's reader
  // Set only by render and read only by decode_chunk, which passes them on to chunk_t_val. The
  // mask and residual questions leave both at None.
  py::object t_idx = py::none(), t_norm = py::none();
};

// Sizes as the dataset's own attributes give them (the render and the
// decimated mask) or as its metadata record does (the full-frame answers).
enum class Sizes { dataset, meta };

Calls calls_of(const Shim& s, Sizes sizes) {
  // The reader starts as a null object; no chunk is opened while the layout is being read.
  Calls c{s, {}, {}, py::object()};
  mo::MosaicLayout& l = c.layout;
  if (sizes == Sizes::dataset) {
    // This branch leaves l.bands unset. render fills it in itself, and get_mask_decimated has no
    // use for it.
    l.height = pyglue::to_int64(s.ds.attr("height"), "height", 0);
    l.width = pyglue::to_int64(s.ds.attr("width"), "width", 0);
    l.frames = pyglue::to_int64(s.ds.attr("n_timestamps"), "n_timestamps", 0);
  } else {
    const ImageSize im = image_size(s);
    l.height = im.height, l.width = im.width, l.bands = im.bands, l.frames = im.frames;
  }
  py::object manifest = s.ds.attr("manifest");
  l.overlap = halo_of(manifest, "overlap"), l.t_overlap = halo_of(manifest, "t_overlap");
  // The sizes above have to be filled in first, because chunk_of uses l.frames as the end of any
  // entry that gives no time bounds.
  for (py::handle obj : chunks_of(s.ds)) {
    l.chunks.push_back(chunk_of(obj, l.frames));
    // Takes a reference of its own. The handle is only borrowed from the loop, while the hooks use
    // the entry long after the loop has ended.
    c.entries.push_back(py::reinterpret_borrow<py::object>(obj));
  }
  return c;
}

// Ordinary Python errors of an optional step become core errors (the core
// skips the step with a warning); others pass unchanged.
template <class F>
decltype(auto) step_call(F&& f) {
  // Wraps only the mask_points and residual hooks. Python errors in the other hooks are not
  // converted and reach the caller with their own type.
  try {
    return std::forward<F>(f)();
  } catch (py::error_already_set& e) {
    if (!pyglue::is_ordinary(e)) throw;
    // The new error carries plain text only, so the core can hold and report it while the
    // interpreter lock is released.
    throw quorlib::RuntimeError(pyglue::error_text(e));
  }
}

// Copies the flags out of the Python array, so the core can use them without the lock and after
// the array is gone.
mo::FlagAnswer flag_answer(py::handle v, int ndim, const std::string& who, const char* what) {
  const auto a = bool_answer(v, ndim, who, what);
  const auto f = pyglue::bool_span(a);
  // A series is stored as a single column: 365 flags become height 365 and width 1.
  return {std::vector<std::uint8_t>(f.begin(), f.end()), a.shape(0), ndim == 2 ? a.shape(1) : 1};
}

mo::FrameAnswer frame_answer(py::handle v, const std::string& who) {
  const auto a = pyglue::as_array<float>(v, "residual frame");
  // The view points into a, so the values are copied into a vector before a goes out of scope.
  const mo::FrameView view = residual_view(a, who);
  return {std::vector<float>(view.data.begin(), view.data.end()), view.height, view.width, view.bands};
}

// Declared ahead because the decode hook needs it, while its definition depends on the decoders
// further down.
mo::DecodedValues decode_chunk(Calls& c, std::size_t i, std::span<const std::int64_t> rows,
                               std::span<const std::int64_t> cols);

// Builds the callbacks through which the core reaches Python. ask has released the interpreter
// lock by the time they run, so each one takes it back with with_gil before touching a Python
// object. They capture c by reference and must not be used after it is gone.
mo::MosaicHooks hooks_of(Calls& c) {
  using pyglue::with_gil;
  // Captured by value in the hooks below, since this local is gone once hooks_of returns; the
  // Calls object it refers to lives on in the caller.
  auto who = [&c](std::size_t i) { return "chunk " + c.layout.chunks[i].label; };
  mo::MosaicHooks h;
  // This is the only place where c.cr is set, so it has to run before any hook that questions a
  // reader.
  h.open = [&c](std::size_t i) { with_gil([&] { c.cr = c.s.ds.attr("_chunk_reader")(c.entries[i]); }); };
  h.decode = [&c](std::size_t i, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) {
    return with_gil([&] { return decode_chunk(c, i, rows, cols); });
  };
  // Whether a chunk has a mask is judged by the opened reader's mask_vol, not by the flags
  // make_shim collected. A chunk whose flags were unreadable can therefore still contribute its
  // mask.
  h.has_mask = [&c](std::size_t) { return with_gil([&] { return !c.cr.attr("mask_vol").is_none(); }); };
  h.has_residuals = [&c](std::size_t) { return with_gil([&] { return pyglue::truth(c.cr.attr("has_residuals")); }); };
  h.mask_points = [&c, who](std::size_t i, std::int64_t t, std::span<const std::int64_t> rows,
                            std::span<const std::int64_t> cols) {
    return with_gil([&]() -> std::optional<mo::FlagAnswer> {
      // step_call sits inside with_gil because reading the text of a Python error needs the lock.
      return step_call([&]() -> std::optional<mo::FlagAnswer> {
        py::object m = c.cr.attr("get_mask_decimated")(t, pyglue::int64_array(rows),
                                                       pyglue::int64_array(cols));
        // None from the reader means it has no mask to give for this frame, which the core is told
        // as an empty optional and not as an error.
        if (m.is_none()) return std::nullopt;
        return flag_answer(m, 2, who(i), "mask");
      });
    });
  };
  // Without step_call, an error of get_mask arrives in the core as the Python exception itself,
  // unlike in mask_points.
  h.mask_frame = [&c, who](std::size_t i, std::int64_t t) {
    return with_gil([&]() -> std::optional<mo::FlagAnswer> {
      py::object m = c.cr.attr("get_mask")(t);
      if (m.is_none()) return std::nullopt;
      return flag_answer(m, 2, who(i), "mask");
    });
  };
  h.mask_series = [&c, who](std::size_t i, std::int64_t row, std::int64_t col) {
    // Asks for one dimension, so flag_answer returns the series as a column with one flag per row.
    return with_gil([&] { return flag_answer(c.cr.attr("get_pixel_mask_series")(row, col), 1, who(i), "mask series"); });
  };
  h.residual = [&c, who](std::size_t i, std::int64_t t) {
    return with_gil([&]() -> std::optional<mo::FrameAnswer> {
      return step_call([&]() -> std::optional<mo::FrameAnswer> {
        py::object r = c.cr.attr("get_residual")(t);
        // A reader may have residuals in general and still return None for a frame; the empty
        // optional passes that on.
        if (r.is_none()) return std::nullopt;
        return frame_answer(r, who(i));
      });
    });
  };
  // The dataset module's blending weights, looked up at each use.
  h.feather = [](std::span<const std::int64_t> pos, mo::Span core, mo::Span ext) {
    return with_gil([&] {
      // The weights come from the Python module, so a replacement of _feather_1d there takes
      // effect here at the next call.
      const py::object f = pyglue::ModuleHook("quorlib.dataset.dataset", "_feather_1d").get();
      const auto w = pyglue::as_array<float>(f(pyglue::int64_array(pos), core.lo, core.hi, ext.lo, ext.hi),
                                             "blending weights");
      // The weights are copied while the lock is held, because the numpy array w is freed when
      // this function ends.
      return std::vector<float>(w.data(), w.data() + w.size());
    });
  };
  h.release = [&c](std::size_t i) {
    with_gil([&] {
      // The key has to be hashable. An id kept as a list, such as [0, 1, 2], becomes the tuple (0,
      // 1, 2).
      py::object key = py::tuple(c.entries[i].attr("id"));
      // Taking the reader out with a default of None makes a second release, or one for a reader
      // that was not kept, do nothing.
      py::object r = c.s.ds.attr("_chunk_readers").attr("pop")(key, py::none());
      // The reader is removed from the mapping before its reset, so the dataset does not hand out
      // a reader that has been reset. c.cr may still refer to it until the next open and must not
      // be questioned in between.
      if (!r.is_none()) r.attr("reset")();
    });
  };
  h.warn = [](const std::string& line) { with_gil([&] { pyglue::print_line(line); }); };
  return h;
}

// Runs one question of the core mosaic with the interpreter lock released.
template <class F>
void ask(Calls& c, F&& f) {
  // The mosaic is built while the lock is held and declared before the release object. Since
  // destruction runs in reverse, the lock is back before the mosaic and its hooks are destroyed.
  const mo::Mosaic mosaic(c.layout, hooks_of(c));
  py::gil_scoped_release nogil;
  // f runs without the lock, so it may write into the memory of arrays allocated beforehand but
  // must not create or call Python objects. Only the hooks do that.
  std::forward<F>(f)(mosaic);
}

py::object get_mask(const Shim& s, py::handle t_idx) {
  Calls c = calls_of(s, Sizes::meta);
  // Checked before the array is created, so a refused size costs no memory. The other composite
  // answers keep the same order.
  mo::require_buffer({c.layout.height, c.layout.width}, 1, "composite mask");
  py::array_t<bool> out(std::vector<py::ssize_t>{c.layout.height, c.layout.width});
  const std::int64_t t = pyglue::to_int64(pyglue::int_of(t_idx), "t_idx");
  // The question writes straight into the numpy buffer, which the local out keeps alive until the
  // call returns.
  ask(c, [&](const mo::Mosaic& m) { m.mask(t, pyglue::bool_span(out)); });
  return out;
}

py::array_t<bool> get_mask_decimated(const Shim& s, py::handle t_idx, py::handle rows_in, py::handle cols_in) {
  const Index rows = pyglue::int64_vector(rows_in, "row_idx_np"), cols = pyglue::int64_vector(cols_in, "col_idx_np");
  const auto R = static_cast<std::int64_t>(rows.size()), C = static_cast<std::int64_t>(cols.size());
  mo::require_buffer({R, C}, 1, "decimated mask");
  py::array_t<bool> out(std::vector<py::ssize_t>{R, C});
  if (t_idx.is_none()) {
    // A new numpy array made this way is not cleared, so the flags must be written. Without a
    // frame index nothing counts as masked and no chunk is opened.
    std::fill_n(out.mutable_data(), out.size(), false);
    return out;
  }
  const std::int64_t t = pyglue::to_int64(pyglue::int_of(t_idx), "t_idx");
  // The layout is read only after the early return, so a call without a frame index does not touch
  // the manifest.
  Calls c = calls_of(s, Sizes::dataset);
  ask(c, [&](const mo::Mosaic& m) { m.mask_points(t, rows, cols, pyglue::bool_span(out)); });
  return out;
}

py::array_t<bool> get_pixel_mask_series(const Shim& s, py::handle row_in, py::handle col_in) {
  Calls c = calls_of(s, Sizes::meta);
  // One flag per frame. The layout comes first because the length of the answer is its frame
  // count.
  py::array_t<bool> out(static_cast<py::ssize_t>(c.layout.frames));
  const std::int64_t row = pyglue::to_int64(pyglue::int_of(row_in), "row");
  const std::int64_t col = pyglue::to_int64(pyglue::int_of(col_in), "col");
  ask(c, [&](const mo::Mosaic& m) { m.pixel_mask_series(row, col, pyglue::bool_span(out)); });
  return out;
}

py::object get_residual(const Shim& s, py::handle t_idx) {
  // Tests the attribute as it stands now, so setting has_residuals to False from Python switches
  // the composite residual off without opening any chunk.
  if (!pyglue::truth(s.has_residuals)) return py::none();
  Calls c = calls_of(s, Sizes::meta);
  const mo::MosaicLayout& l = c.layout;
  mo::require_buffer({l.height, l.width, l.bands}, 4, "composite residual frame");
  py::array_t<float> out(std::vector<py::ssize_t>{l.height, l.width, l.bands});
  const std::int64_t t = pyglue::to_int64(pyglue::int_of(t_idx), "t_idx");
  bool answered = false;
  ask(c, [&](const mo::Mosaic& m) { answered = m.residual(t, pyglue::float_span(out)); });
  // When the core reports that no residual was supplied, the buffer is dropped and None is
  // returned, so callers can tell "no residual" from a frame of zeros.
  if (!answered) return py::none();
  return out;
}

// ------------------------------------------------------ chunk time

// tb: the chunk's manifest time bounds [t0, t1) (its core); the chunk's own
// frames start max(0, t0 - t_overlap) earlier, as it was trained.
double chunk_t_val(const Shim& s, py::handle cr, py::handle t_idx, py::handle t_norm, py::handle tb) {
  // A frame index takes precedence over t_norm. It is turned into a position among the chunk's own
  // frames, while t_norm is converted through dates further down.
  if (!t_idx.is_none()) {
    const std::int64_t t0 = pyglue::int64_param(tb[py::int_(0)], "tb"), t1 = pyglue::int64_param(tb[py::int_(1)], "tb");
    const std::int64_t frames = pyglue::to_int64(s.ds.attr("n_timestamps"), "n_timestamps", 0);
    const std::int64_t t_overlap = halo_of(s.ds.attr("manifest"), "t_overlap");
    const mo::ChunkFrames own = mo::chunk_frames({t0, t1}, t_overlap, frames);
    // With bounds [10, 20) and a t_overlap of 2 the chunk's own frames start at 8, so the global
    // frame 12 is its local frame 4.
    const std::int64_t local = pyglue::to_int64(pyglue::int_of(t_idx), "t_idx") - own.first;
    py::object meta = cr.attr("dataset_meta");
    py::object norms = pyglue::get_or_null(meta, "t_norms");
    if (norms && !norms.is_none()) {
      const auto n = static_cast<std::int64_t>(py::len(norms));
      // The chunk's stored time values are used when they cover the local frame. Outside the list,
      // or without one, the time is worked out from the local index and the chunk's frame count.
      if (local >= 0 && local < n) return pyglue::float_value(pyglue::float_of(norms[py::int_(local)]));
    }
    return mo::chunk_time_of_frame(local, {}, own.count);
  }
  // With neither an index nor a time given, the chunk is decoded at time 0.0.
  if (t_norm.is_none()) return 0.0;
  py::object time = s.ds.attr("_meta").attr("time");
  const double tn = pyglue::float_value(pyglue::float_of(t_norm));
  if (time.is_none()) return tn;
  py::object gs = time.attr("global_start"), ge = time.attr("global_end");
  // Converting needs both ends of the dataset's time span. If either is missing or empty, the
  // global value is used for the chunk unchanged.
  if (gs.is_none() || ge.is_none() || !pyglue::truth(gs) || !pyglue::truth(ge)) return tn;
  py::object meta = cr.attr("dataset_meta");
  const mo::Instant g0 = mo::parse_instant(pyglue::text_of(gs)), g1 = mo::parse_instant(pyglue::text_of(ge));
  // The chunk's own dates come from its reader's metadata and may differ from the manifest bounds
  // in tb, which this branch does not use.
  const mo::Instant c0 = mo::parse_instant(pyglue::text_of(pyglue::item(meta, "global_start_date")));
  const mo::Instant c1 = mo::parse_instant(pyglue::text_of(pyglue::item(meta, "global_end_date")));
  // The same moment has different normalised values in the dataset and in the chunk, so both spans
  // go in: g0 to g1 for the dataset, c0 to c1 for the chunk.
  return mo::chunk_time_of_norm(tn, g0, g1, c0, c1);
}

// --------------------------------------------------------- decoding

mo::DataRange data_range(py::handle meta) {
  // A missing, None or empty range gives the default DataRange, and value_map then decides what
  // that means.
  mo::DataRange r;
  py::object v = pyglue::get_or_null(meta, "data_range");
  if (!v || v.is_none()) return r;
  py::object seq = pyglue::list_of(v);
  if (py::len(seq) == 0) return r;
  py::object first = seq[py::int_(0)];
  // The first element settles the form of the whole list. [0, 1] is read as two plain numbers,
  // while [[0, 1], [2, 5]] is read as two pairs. Strings are sequences in Python too, so they are
  // excluded and converted as numbers.
  r.pairs = PySequence_Check(first.ptr()) && !PyUnicode_Check(first.ptr()) && !PyBytes_Check(first.ptr());
  for (py::handle x : seq) {
    if (r.pairs) {
      std::vector<double> pair;
      for (py::handle y : pyglue::list_of(x)) pair.push_back(pyglue::float_value(pyglue::float_of(y)));
      r.pair.push_back(std::move(pair));
    } else {
      r.numbers.push_back(pyglue::float_value(pyglue::float_of(x)));
    }
  }
  return r;
}

// What unpack needs from a chunk's metadata, held as plain C++ values so that it can be used while
// the interpreter lock is released.
struct ChunkShape {
  std::int64_t bands = 0;
  mo::BlockGrid grid;
  mo::ValueMap values;
};

ChunkShape chunk_shape(py::handle meta, std::int64_t bh, std::int64_t bw, const std::string& who) {
  ChunkShape c;
  // Read first, because value_map below needs the band count.
  c.bands = pyglue::to_int64(pyglue::int_of(pyglue::item(meta, "n_bands")), "n_bands");
  py::object shape = pyglue::item(meta, "shape");
  const std::int64_t hc = pyglue::to_int64(pyglue::int_of(shape[py::int_(1)]), "shape");
  const std::int64_t wc = pyglue::to_int64(pyglue::int_of(shape[py::int_(2)]), "shape");
  c.grid = mo::BlockGrid::checked(hc, wc, bh, bw, who);
  py::object use_log = pyglue::get_or_null(meta, "use_log");
  // The lookup may return a null object, so it is tested before its truth value is taken; a
  // missing use_log counts as false.
  c.values = mo::value_map(data_range(meta), c.bands, use_log && pyglue::truth(use_log), who);
  return c;
}

// Turns the raw model output into values per pixel and band. The output must hold one row per
// requested pixel, rows times columns: 3 rows and 4 columns need exactly 12.
mo::DecodedValues unpack(py::handle raw_obj, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                         const ChunkShape& c, const std::string& who) {
  const auto raw = pyglue::as_array<float>(raw_obj, "model output");
  const std::size_t n = rows.size() * cols.size();
  if (raw.ndim() != 2 || static_cast<std::size_t>(raw.shape(0)) != n)
    throw quorlib::ValueError(who + ": model output must be (" + std::to_string(n) + ", D)");
  mo::DecodedValues out{std::vector<float>(n * static_cast<std::size_t>(c.bands)), c.bands};
  const std::span<const float> in(raw.data(), static_cast<std::size_t>(raw.size()));
  // The row width D is not checked here; it goes to unpack_values together with the block grid and
  // the band count.
  const std::int64_t dim = raw.shape(1);
  {
    // Pure arithmetic, done without the lock. raw stays in scope for the whole block, so the
    // memory behind the input span remains valid.
    py::gil_scoped_release nogil;
    mo::unpack_values(in, dim, rows, cols, c.grid, c.bands, c.values, out.data, who);
  }
  return out;
}

mo::DecodedValues decode_native(py::handle cr, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                double t, std::int64_t bh, std::int64_t bw, const std::string& who) {
  py::object meta = cr.attr("dataset_meta");
  py::object norm = pyglue::get_or_null(meta, "norm_mode");
  // The coordinates built below are meant for this one mode, so a missing norm_mode is refused
  // just like a different one.
  if (!norm || !pyglue::equal(norm, py::int_(3)))
    throw quorlib::NotImplementedError("native viewer render supports norm_mode=3 only");
  const ChunkShape c = chunk_shape(meta, bh, bw, who);
  const std::size_t n = rows.size() * cols.size();
  mo::require_buffer({static_cast<std::int64_t>(n), 3}, 4, "decoder coordinates");
  // One row of three numbers per pixel. The array is allocated under the lock, and only its memory
  // is filled once the lock is released.
  py::array_t<float> coords(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 3});
  std::span<float> co = pyglue::float_span(coords);
  {
    py::gil_scoped_release nogil;
    mo::pixel_grid_coords(rows, cols, c.grid, static_cast<float>(t), co);
  }
  // The model call is made with the lock held, since the coordinates and the result are Python
  // objects.
  py::object raw = cr.attr("model").attr("forward")(coords);
  return unpack(raw, rows, cols, c, who);
}

// Missing and None both give nullopt. Numbers after the sixth are ignored, so a list of nine
// supplies its first six.
std::optional<std::array<double, 6>> six(py::handle v) {
  if (!v || v.is_none()) return std::nullopt;
  py::object seq = pyglue::list_of(v);
  if (py::len(seq) < 6) throw quorlib::ValueError("transform must hold six numbers");
  std::array<double, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = pyglue::float_value(pyglue::float_of(seq[py::int_(i)]));
  return out;
}

// The fields of a parameter record of the chunk's metadata, when it has the record.
template <std::size_t N>
std::optional<std::array<double, N>> record_of(py::handle meta, const char* name,
                                               const std::array<const char*, N>& keys) {
  // A missing record gives nullopt. When it exists, value i belongs to keys[i], so the order of
  // the key list decides the order of the result.
  py::object p = pyglue::get_or_null(meta, name);
  if (!p || p.is_none()) return std::nullopt;
  std::array<double, N> v{};
  for (std::size_t i = 0; i < N; ++i) v[i] = pyglue::float_value(pyglue::float_of(pyglue::item(p, keys[i])));
  return v;
}

mo::DecodedValues decode_tcnn(py::handle cr, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                              double t, std::int64_t bh, std::int64_t bw, const std::string& who) {
  py::module_ torch = py::module_::import("torch");
  py::object device = cr.attr("device");
  // Building a torch device accepts both text and device objects: "cuda:0" yields the type "cuda"
  // and is refused below, before any metadata is read.
  py::object kind = pyglue::attr_or(torch.attr("device")(device), "type", py::str("cpu"));
  if (!pyglue::is_text(kind, "cpu"))
    throw quorlib::RuntimeError("tensor-library decoding runs on the CPU here; device " + pyglue::repr_of(device) +
                                " is not supported");
  py::object meta = cr.attr("dataset_meta");
  const ChunkShape c = chunk_shape(meta, bh, bw, who);
  py::object norm = pyglue::get_or_null(meta, "norm_mode");
  const bool pixel = norm && !norm.is_none() && pyglue::equal(norm, py::int_(3));
  // A missing norm_mode counts as 2 here, whereas decode_native refuses it.
  const std::int64_t system = (!norm || norm.is_none()) ? 2 : pyglue::to_int64(pyglue::int_of(norm), "norm_mode");
  mo::GeoParams geo;
  geo.transform = six(pyglue::get_or_null(meta, "transform"));
  // The core says which parameter records the mode needs, given whether a transform exists. Only
  // those are read, so an unneeded record may be incomplete without causing an error.
  const mo::GeoRecords records = mo::geo_records(system, geo.transform.has_value());
  if (records.planar) geo.planar = record_of(meta, "local_planar_params", mo::kPlanarParamKeys);
  if (records.xyz) geo.xyz = record_of(meta, "local_xyz_params", mo::kXyzParamKeys);
  const std::size_t n = rows.size() * cols.size();
  mo::require_buffer({static_cast<std::int64_t>(n), 4}, 4, "network inputs");
  std::vector<float> inputs;
  {
    py::gil_scoped_release nogil;
    inputs = mo::tensor_inputs(rows, cols, c.grid, pixel, system, geo, static_cast<float>(t));
  }
  // The core returns one flat list, and the number of inputs per pixel follows from its length: 48
  // values for 12 pixels make a width of 4. An empty request uses 1 to avoid dividing by zero.
  const auto width = static_cast<py::ssize_t>(n ? inputs.size() / n : 1);
  py::array_t<float> in(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), width});
  std::copy(inputs.begin(), inputs.end(), in.mutable_data());
  py::object model = cr.attr("model");
  // Evaluation mode turns off training behaviour such as dropout. The model is left in that mode
  // afterwards.
  model.attr("eval")();
  // from_numpy shares the array's memory instead of copying it, so in must be completely filled
  // before this and not be changed during the batches.
  py::object x = torch.attr("from_numpy")(in);
  py::list parts;
  py::object guard = torch.attr("no_grad")();
  // The context manager is entered by hand, so __exit__ has to be called on the normal path as
  // well as on the error path. Otherwise gradient recording would stay off for later code.
  guard.attr("__enter__")();
  try {
    for (const mo::Span b : mo::input_batches(static_cast<std::int64_t>(n))) {
      py::object res = model(x[py::slice(b.lo, b.hi, 1)]);
      // The model returns several things and only the first is kept. Each batch is converted to a
      // float32 numpy array at once, and the batches stay in pixel order.
      parts.append(res[py::int_(0)].attr("detach")().attr("float")().attr("cpu")().attr("numpy")());
    }
  } catch (...) {
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
  const std::int64_t dim = c.grid.slots() * c.bands;
  // numpy refuses to concatenate an empty list. With no batches an array of shape (0, dim) is made
  // instead, which passes the shape check in unpack.
  py::object raw = py::len(parts) == 0
                       ? py::object(py::array_t<float>(std::vector<py::ssize_t>{0, static_cast<py::ssize_t>(dim)}))
                       : py::module_::import("numpy").attr("concatenate")(parts, py::arg("axis") = 0);
  return unpack(raw, rows, cols, c, who);
}

// The block size is read from the chunk reader's model_config. Without one each pixel is its own
// block, 1 by 1, and numbers after the second are ignored.
std::pair<std::int64_t, std::int64_t> block_size(py::handle cr) {
  py::object cfg = cr.attr("model_config");
  py::object bs = pyglue::get_or_null(cfg, "block_size");
  if (!bs || bs.is_none()) return {1, 1};
  py::object seq = pyglue::list_of(bs);
  if (py::len(seq) < 2) throw quorlib::ValueError("block_size must be a [bh, bw] pair");
  return {pyglue::int64_param(seq[py::int_(0)], "block_size"), pyglue::int64_param(seq[py::int_(1)], "block_size")};
}

// Behind the two _decode_grid methods. The rows, columns and time must already be local to the
// chunk, because nothing is converted here, and errors say just "chunk" since no manifest entry is
// known.
py::array_t<float> decode_grid(py::handle cr, py::handle rows, py::handle cols, py::handle t, py::handle bh,
                               py::handle bw, bool tcnn) {
  const Index r = pyglue::int64_vector(rows, "local_rows"), c = pyglue::int64_vector(cols, "local_cols");
  const double tv = pyglue::float_value(pyglue::float_of(t));
  const std::int64_t h = pyglue::int64_param(bh, "bh"), w = pyglue::int64_param(bw, "bw");
  mo::DecodedValues v = tcnn ? decode_tcnn(cr, r, c, tv, h, w, "chunk") : decode_native(cr, r, c, tv, h, w, "chunk");
  py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(r.size()),
                                                  static_cast<py::ssize_t>(c.size()), v.bands});
  // The flat values match the row-major array element by element: the band runs fastest, then the
  // column, then the row.
  std::copy(v.data.begin(), v.data.end(), out.mutable_data());
  return out;
}

// ------------------------------------------------------------ render

// The current chunk's values at its local rows x columns, through the
// decoder its reader names.
mo::DecodedValues decode_chunk(Calls& c, std::size_t i, std::span<const std::int64_t> rows,
                               std::span<const std::int64_t> cols) {
  const mo::MosaicChunk& chunk = c.layout.chunks[i];
  const std::string who = "chunk " + chunk.label;
  // The index i selects only the label and time bounds; everything else comes from c.cr, so the
  // reader opened last must belong to chunk i.
  const auto [bh, bw] = block_size(c.cr);
  // Passes the chunk's core bounds without the halo, since chunk_t_val accounts for t_overlap
  // itself.
  const double tv = chunk_t_val(c.s, c.cr, c.t_idx, c.t_norm, py::make_tuple(chunk.t.lo, chunk.t.hi));
  py::object backend = pyglue::attr_or(c.cr, "backend", py::none());
  // The backend is read from each reader separately, so one mosaic can mix chunks of both kinds. A
  // missing backend is treated as unsupported.
  if (pyglue::is_text(backend, "native")) return decode_native(c.cr, rows, cols, tv, bh, bw, who);
  if (pyglue::is_text(backend, "tcnn")) return decode_tcnn(c.cr, rows, cols, tv, bh, bw, who);
  throw quorlib::RuntimeError("Unsupported viewer decode backend: " + pyglue::repr_of(backend));
}

py::array_t<float> render(const Shim& s, py::handle t_norm, py::handle t_idx, py::handle rows_in,
                          py::handle cols_in, bool apply_mask, bool add_residuals, bool retain) {
  const Index rows = pyglue::int64_vector(rows_in, "row_idx_np"), cols = pyglue::int64_vector(cols_in, "col_idx_np");
  const std::int64_t B = pyglue::to_int64(s.ds.attr("n_bands"), "n_bands", 0);
  const auto R = static_cast<std::int64_t>(rows.size()), C = static_cast<std::int64_t>(cols.size());
  // An empty selection on either axis gives (0, 0, B), as an empty window does in
  // reconstruct_window, and the manifest is not read.
  if (R == 0 || C == 0) return py::array_t<float>(std::vector<py::ssize_t>{0, 0, static_cast<py::ssize_t>(B)});
  Calls c = calls_of(s, Sizes::dataset);
  // calls_of leaves the band count unset for these sizes, and the core needs it for the rendered
  // values.
  c.layout.bands = B;
  c.t_idx = py::reinterpret_borrow<py::object>(t_idx);
  c.t_norm = py::reinterpret_borrow<py::object>(t_norm);
  mo::require_buffer({R, C, B}, c.layout.overlap > 0 ? 8 : 4, "rendered window");
  mo::RenderOptions options;
  // Without a frame index options.t keeps its default, and t_norm reaches only the decoding, by
  // way of c.t_norm.
  if (!t_idx.is_none()) options.t = pyglue::to_int64(pyglue::int_of(t_idx), "t_idx");
  options.apply_mask = apply_mask;
  options.add_residuals = add_residuals;
  options.retain_readers = retain;
  py::array_t<float> out(std::vector<py::ssize_t>{R, C, B});
  ask(c, [&](const mo::Mosaic& m) { m.render(rows, cols, options, pyglue::float_span(out)); });
  return out;
}

// The stand-ins of the composite mask volume and network.
void register_sentinels(py::module_& m) {
  // Evaluates as true, so callers that test mask_vol either for None or for truth both conclude
  // that a mask exists.
  py::class_<MaskSentinel>(m, "_CompositeMaskSentinel", "Stands for the mask volume of a composite reader.")
      .def(py::init<>())
      .def("__bool__", [](const MaskSentinel&) { return true; })
      .def("__repr__", [](const MaskSentinel&) { return "<composite-mask>"; });

  // Supports the usual handling of a network without having one: eval returns the object itself so
  // calls can be chained, and parameters gives an empty iterator. Calling it raises an error that
  // names the method to use instead.
  py::class_<ModelSentinel>(m, "_CompositeModelSentinel", "Stands for the network of a composite reader.")
      .def(py::init<>())
      .def("eval", [](py::object self) { return self; })
      .def("__bool__", [](const ModelSentinel&) { return true; })
      .def("parameters", [](const ModelSentinel&) { return py::iter(py::list()); })
      .def("__call__", [](const ModelSentinel&, py::args, py::kwargs) -> py::object {
        throw quorlib::NotImplementedError(
            "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for batched "
            "inference.");
      });
}

void register_shim(py::module_& m) {
  py::class_<Shim> cls(m, "MultiChunkReaderShim",
                       "A multi-chunk dataset with the attributes and methods of a single-chunk reader.");
  cls.def(py::init(&make_shim), py::arg("dataset"))
      .def_readwrite("_ds", &Shim::ds)
      .def_readwrite("mode", &Shim::mode)
      .def_readwrite("device", &Shim::device)
      .def_readwrite("has_residuals", &Shim::has_residuals)
      .def_readwrite("mask_vol", &Shim::mask_vol)
      .def_readwrite("mask_is_static", &Shim::mask_is_static)
      .def_readwrite("quant_mode", &Shim::quant_mode)
      .def_readwrite("model", &Shim::model)
      .def_readwrite("dataset_meta", &Shim::dataset_meta)
      .def(
          "reset",
          [](Shim& s) {
            try {
              // Closing goes to the dataset, so anything else that uses the same dataset object is
              // affected too.
              s.ds.attr("close")();
            } catch (py::error_already_set& e) {
              if (!pyglue::is_ordinary(e)) throw;
            }
          },
          "Closes the dataset; ordinary errors of close() are swallowed.")
      .def("reconstruct_window", &reconstruct_window, py::arg("t_idx") = py::none(), py::arg("t_norm") = py::none(),
           py::arg("row_off") = 0, py::arg("col_off") = 0, py::arg("height") = 0, py::arg("width") = 0,
           py::arg("band_idx") = -1, "A window (height, width, bands) of one frame; band_idx keeps one band.")
      .def(
          "reconstruct_single_frame",
          [](const Shim& s, py::handle t_idx, py::handle band_idx, py::handle, py::handle, py::handle) {
            // The remaining arguments, chunk_size, apply_mask and add_residuals, are accepted but
            // not passed on, so the frame is what the dataset's read returns by default.
            return reconstruct_single_frame(s, t_idx, band_idx);
          },
          py::arg("t_idx"), py::arg("band_idx") = -1, py::arg("chunk_size") = 262144, py::arg("apply_mask") = true,
          py::arg("add_residuals") = true, "A whole frame: (H, W) for one band, else (H, W, bands).")
      .def_readwrite("model_config", &Shim::model_config)
      .def(
          "reconstruct_pixel_series",
          [](const Shim& s, py::handle row, py::handle col, py::handle apply_mask, py::handle add_residuals) {
            py::dict kwargs;
            // Row and column are converted to plain Python integers first, so numpy integers are
            // accepted as well.
            kwargs["rowcol"] = py::make_tuple(pyglue::int_of(row), pyglue::int_of(col));
            // The switches of the single-chunk reader, passed on when given (else the dataset's defaults).
            if (!apply_mask.is_none()) kwargs["apply_mask"] = py::bool_(pyglue::truth(apply_mask));
            if (!add_residuals.is_none()) kwargs["add_residuals"] = py::bool_(pyglue::truth(add_residuals));
            return s.ds.attr("series")(**kwargs);
          },
          py::arg("row"), py::arg("col"), py::arg("apply_mask") = py::none(), py::arg("add_residuals") = py::none(),
          "The pixel's values over all frames, as the dataset gives them (with its mask and corrections unless "
          "apply_mask or add_residuals say otherwise).")
      .def("_lonlat_to_rowcol", &lonlat_to_rowcol, py::arg("lon"), py::arg("lat"),
           "(row, col) of the nearest pixel corner of a map position.")
      .def("_coords_from_rowcol",
           [](const Shim&, py::args, py::kwargs) -> py::object {
             // Accepts any arguments, so a caller sees this explanation and not a complaint about
             // the signature.
             throw quorlib::NotImplementedError(
                 "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. Use "
                 "reconstruct_window() instead.");
           })
      .def("get_mask", &get_mask, py::arg("t_idx"), "Composite (H, W) bool mask for frame t_idx — True = nodata.")
      .def("get_mask_decimated", &get_mask_decimated, py::arg("t_idx"), py::arg("row_idx_np"), py::arg("col_idx_np"),
           "Composite mask at rows x columns of frame t_idx — True = nodata (also where no chunk covers).")
      .def("get_pixel_mask_series", &get_pixel_mask_series, py::arg("row"), py::arg("col"),
           "(T,) nodata flags of one pixel, one per frame.")
      .def("get_residual", &get_residual, py::arg("t_idx"),
           "Composite (H, W, C) residual frame, or None if no chunk has residuals.")
      .def("_chunk_t_val", &chunk_t_val, py::arg("chunk_reader"), py::arg("t_idx"), py::arg("t_norm"), py::arg("tb"),
           "Chunk-local float time value for a global t_idx / t_norm.")
      .def(
          "_decode_grid_native",
          [](const Shim&, py::handle cr, py::handle r, py::handle c, py::handle t, py::handle bh, py::handle bw) {
            return decode_grid(cr, r, c, t, bh, bw, false);
          },
          py::arg("cr"), py::arg("local_rows"), py::arg("local_cols"), py::arg("t_val_f"), py::arg("bh"),
          py::arg("bw"), "One chunk's physical values (r, c, B) on a local grid, through its field decoder.")
      .def(
          "_decode_grid_tcnn",
          [](const Shim&, py::handle cr, py::handle r, py::handle c, py::handle t, py::handle bh, py::handle bw) {
            return decode_grid(cr, r, c, t, bh, bw, true);
          },
          py::arg("cr"), py::arg("local_rows"), py::arg("local_cols"), py::arg("t_val_f"), py::arg("bh"),
          py::arg("bw"), "One chunk's physical values (r, c, B) on a local grid, through its tensor network.")
      .def(
          "render_decimated_window",
          [](const Shim& s, py::handle t_norm, py::handle t_idx, py::handle rows, py::handle cols,
             py::handle apply_mask, py::handle add_residuals, py::handle retain) {
            // The switches may be any Python object and are judged by truth value. t_norm comes
            // before t_idx here, the opposite of reconstruct_window, which matters to callers that
            // pass them by position.
            return render(s, t_norm, t_idx, rows, cols, pyglue::truth(apply_mask), pyglue::truth(add_residuals),
                          pyglue::truth(retain));
          },
          py::arg("t_norm"), py::arg("t_idx"), py::arg("row_idx_np"), py::arg("col_idx_np"), py::kw_only(),
          py::arg("apply_mask") = true, py::arg("add_residuals") = true, py::arg("retain_readers") = true,
          "The image at rows x columns (R, C, B) float32, NaN where masked or outside every chunk.");
  // Set on the class, so it can be read from the type as well as from every instance.
  cls.attr("is_composite") = true;
}

}  // namespace
}  // namespace quorlib_py::viewer

PYBIND11_MODULE(mosaic_shim, m) {
  using namespace quorlib_py::viewer;
  // Set up before the classes are registered, so the translation of core errors is in place before
  // any method can be called.
  pyglue::install_error_translation(m);
  m.doc() = "MultiChunkReaderShim: a multi-chunk dataset behind the surface of a single-chunk reader.";

  // make_shim casts both sentinels to Python objects, and pybind11 can do that only for registered
  // types; without this step no shim could be constructed.
  register_sentinels(m);
  register_shim(m);
  // Runs last, when the module already contains all of its classes.
  pyglue::guard_uninitialised(m);
}
