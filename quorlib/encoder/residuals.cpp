/*
 * Measures how far the trained model's output lies from the input, and collects the outliers that
 * correct it. Each entry reads the encoder's state into a grid, a conversion to physical units and
 * a set of hooks, then runs a core pass without the GIL; the hooks take the GIL back whenever the
 * pass needs the model, data or a progress bar. There is an in-memory and a streaming form of both
 * the residual and the quality pass. PassState holds what the hooks share, so it must outlive the
 * pass, and its reference has to be set before the hooks are made.
 */
#include "quorlib/encoder/residuals.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/field_passes.hpp"
#include "encoder/residuals.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/state_access.hpp"
#include "quorlib/encoder/fit.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
using pyglue::print_line;
using Slot = quorlib::encoder::PreparedSlot;

namespace quorlib_py::encoder::compressor {
namespace {

// Upper limit on the batch of both residual passes and of the streaming quality pass. The
// in-memory quality pass takes its limit from the environment instead.
constexpr std::int64_t kMaxRowsPerCall = 65536;

py::module_ numpy() { return py::module_::import("numpy"); }

// int(v) as a 64-bit integer (an overflow is a ValueError).
std::int64_t int_of(py::handle v, const char* what) {
  // On overflow the C API returns -1 without setting a Python error, and -1 is also an ordinary
  // value. So the error indicator is checked first and the overflow flag after it.
  py::object i = pyglue::int_of(v);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) throw quorlib::ValueError(std::string(what) + " is out of range");
  return r;
}

// A product of sizes; an overflow of the 64-bit range is a ValueError.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
  const auto p = quorlib::checked_product(factors);
  if (!p) throw quorlib::ValueError("grid size is out of the 64-bit range");
  return *p;
}



// ------------------------------------------------------------ encoder state

py::object meta_item(const py::object& self, const char* key) { return pyglue::item(native(self).meta_info, key); }

// config "block_size" ([1, 1] when absent): exactly two entries.
std::pair<std::int64_t, std::int64_t> block_size(const py::object& self) {
  py::object config = native(self).config;
  py::object bs = config.is_none() ? py::object() : pyglue::get_or_null(config, "block_size");
  if (!bs || bs.is_none()) return {1, 1};
  py::list entries = pyglue::list_of(bs);
  // The two length errors use the wording Python gives when it unpacks a sequence into two names.
  if (entries.size() < 2)
    throw quorlib::ValueError("not enough values to unpack (expected 2, got " + std::to_string(entries.size()) + ")");
  if (entries.size() > 2) throw quorlib::ValueError("too many values to unpack (expected 2)");
  const std::int64_t bh = int_of(entries[0], "block height"), bw = int_of(entries[1], "block width");
  if (bh <= 0 || bw <= 0) throw quorlib::ValueError("block_size entries must be positive");
  return {bh, bw};
}

// "original_shape" entries 0..2 (read with get: absent is a TypeError).
std::array<std::int64_t, 3> original_shape(const py::object& self) {
  py::object shape = pyglue::get_or_null(native(self).meta_info, "original_shape");
  if (!shape || shape.is_none()) throw quorlib::TypeError("'NoneType' object is not subscriptable");
  // Callers compare entry 0 with the frame count and use entries 1 and 2 as height and width in
  // pixels, not in blocks.
  return {int_of(shape[py::int_(0)], "original_shape"), int_of(shape[py::int_(1)], "original_shape"),
          int_of(shape[py::int_(2)], "original_shape")};
}

// Only lists, tuples and numpy arrays count. Other iterables are treated like a single number by
// the callers, and so fail later in the float conversion if they are not one.
bool is_sequence(py::handle v) {
  return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v) || py::isinstance<py::array>(v);
}

// Data range of the in-memory passes: one pair per band, or one pair for all.
struct RangePairs {
  std::vector<float> lo, hi;
  bool per_band = false;
};
RangePairs memory_range(const py::object& range) {
  RangePairs r;
  // The first entry decides the form. For [0, 1] it is a number, so the whole range is one pair;
  // for [[0, 1], [0, 2]] it is a list, which gives lo {0, 0} and hi {1, 2}.
  r.per_band = py::len(range) > 0 && is_sequence(range[py::int_(0)]);
  const auto value = [](py::handle v) { return static_cast<float>(py::float_(pyglue::float_of(v)).cast<double>()); };
  // A single pair is wrapped in a one-element tuple, so the same loop reads it once as a pair
  // instead of walking over its two numbers.
  for (py::handle pair : r.per_band ? range : py::object(py::make_tuple(range))) {
    r.lo.push_back(value(pair[py::int_(0)]));
    r.hi.push_back(value(pair[py::int_(1)]));
  }
  return r;
}

enc::PhysicalConversion memory_conversion(const py::object& self, std::int64_t bands, std::int64_t factor) {
  RangePairs r = memory_range(meta_item(self, "data_range"));
  // The third argument tells band_conversion whether one pair stands for all bands. The streaming
  // form passes false there, since its array has one row per band.
  return enc::band_conversion(std::move(r.lo), std::move(r.hi), !r.per_band, bands, factor, uses_log(self));
}

// Data range of the streaming passes: a float32 (C, 2) array.
enc::PhysicalConversion streaming_conversion(const py::object& self, std::int64_t bands, std::int64_t factor) {
  py::array range = numpy().attr("ascontiguousarray")(meta_item(self, "data_range"), py::arg("dtype") = "float32");
  if (range.ndim() != 2 || range.shape(1) < 2)
    throw quorlib::IndexError("data_range must hold one [low, high] pair per band");
  // Rows are stepped over by the real column count, so extra columns are ignored. In a (3, 2)
  // array, band 2 has its low value at p[4] and its high value at p[5].
  const auto* p = static_cast<const float*>(range.data());
  std::vector<float> lo, hi;
  for (py::ssize_t b = 0; b < range.shape(0); ++b) {
    lo.push_back(p[b * range.shape(1)]);
    hi.push_back(p[b * range.shape(1) + 1]);
  }
  return enc::band_conversion(std::move(lo), std::move(hi), false, bands, factor, uses_log(self));
}

std::vector<float> thresholds(const py::object& threshold, std::int64_t bands) {
  // A single number goes on as a list of one, a sequence as its flattened float32 values. Both
  // forms leave it to band_thresholds to match them to the bands.
  if (!is_sequence(threshold))
    return enc::band_thresholds(std::vector{static_cast<float>(py::float_(pyglue::float_of(threshold)).cast<double>())},
                                bands);
  pyglue::CArray<float> a = pyglue::as_array<float>(
      numpy().attr("ravel")(numpy().attr("asarray")(threshold, py::arg("dtype") = "float32")), "threshold");
  return enc::band_thresholds({a.data(), static_cast<std::size_t>(a.size())}, bands);
}

// With a cap of 65536, a request for 1048576 rows becomes 65536 and a request for 500 stays 500.
// Zero and negative sizes are refused rather than raised to one.
std::int64_t positive_batch(const py::object& batch_size, std::int64_t cap) {
  const std::int64_t b = int_of(batch_size, "batch_size");
  if (b <= 0) throw quorlib::ValueError("batch_size must be positive");
  return std::min(b, cap);
}

// ------------------------------------------------------------ batch helpers

template <class T>
py::array_t<T> vector_array(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
  // The copy writes v.size() elements without checking, so the shape given must multiply out to
  // exactly that number.
  py::array_t<T> a(shape);
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Views numpy's one-byte booleans as bytes without copying, so the view is valid only while `a`
// lives.
std::span<const std::uint8_t> bool_view(const pyglue::CArray<bool>& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}


// ------------------------------------------------------------ records

py::object record(const enc::BandSums& sums, std::int64_t pixels, const std::string& source) {
  return pyglue::from_json(enc::error_record(sums, pixels, source));
}

py::object finalize_numpy_metrics(const py::object&, const py::object& sse, const py::object& sae,
                                  const py::object& max_error, const py::object& count, const py::object& source,
                                  const py::object& band_counts) {
  const std::int64_t n = int_of(count, "count");
  // Nothing was measured, so there is no record; the other arguments are not looked at in this
  // case.
  if (n <= 0) return py::none();
  const auto value = [](py::handle v) { return py::float_(pyglue::float_of(v)).cast<double>(); };
  enc::BandSums sums(static_cast<std::size_t>(py::len(sse)));
  // The length of sse sets the number of bands. The other sequences must reach at least that far,
  // or their indexing raises an error.
  for (std::size_t b = 0; b < sums.bands(); ++b) {
    const py::int_ i(b);
    sums.sse[b] = value(sse[i]);
    sums.sae[b] = value(sae[i]);
    sums.max[b] = value(max_error[i]);
    if (!band_counts.is_none()) sums.count[b] = int_of(band_counts[i], "band count");
  }
  // error_record takes its source as a C++ string, while the caller's may be any object. An empty
  // text fills the place until the next line puts the real object in.
  py::object r = pyglue::from_json(enc::error_record(sums, n, "", !band_counts.is_none()));
  r["source"] = source;  // as given, whatever its type
  return r;
}

// ------------------------------------------------------------ slot map

py::tuple block_slot_info(const py::object& self, const py::object& frame_indices,
                          const py::object& block_spatial_indices) {
  const auto [bh, bw] = block_size(self);
  const auto shape = original_shape(self);
  // Two sizes meet in this grid: the original height and width in pixels, and the width from the
  // metadata, which counts grid cells. For blocks larger than 1 x 1 they differ.
  const enc::BlockGrid grid{bh, bw, shape[1], shape[2], int_of(meta_item(self, "width"), "width")};
  auto frames = pyglue::as_array<std::int64_t>(numpy().attr("ravel")(frame_indices), "frame_indices");
  auto blocks = pyglue::as_array<std::int64_t>(numpy().attr("ravel")(block_spatial_indices), "block_spatial_indices");
  // An encoder without a pixel mask gives an empty array, which is passed on as a null pointer and
  // not as a mask of length zero.
  const enc::HostArray mask = prepared_array(self, Slot::pixel_mask);
  std::span<const std::int64_t> f(frames.data(), static_cast<std::size_t>(frames.size()));
  std::span<const std::int64_t> q(blocks.data(), static_cast<std::size_t>(blocks.size()));
  const std::span<const std::uint8_t> m = mask.as<const std::uint8_t>();
  enc::SlotMap map;
  {
    // The slot map needs only the spans. The arrays behind them are locals of this function, so
    // they stay alive while other Python threads run.
    const py::gil_scoped_release release;
    map = enc::block_slot_map(f, q, grid, mask.empty() ? nullptr : &m);
  }
  // Both results have one row per entry of frame_indices and one column per slot of a block. Three
  // rows with 2 x 2 blocks give arrays of shape (3, 4).
  const auto n = static_cast<py::ssize_t>(f.size()), F = static_cast<py::ssize_t>(grid.block_factor());
  py::array_t<bool> valid({n, F});
  std::copy(map.valid.begin(), map.valid.end(), reinterpret_cast<std::uint8_t*>(valid.mutable_data()));
  return py::make_tuple(valid, vector_array(map.pixel, {n, F}));
}

// ------------------------------------------------------------ residual and quality passes

template <class T>
py::array_t<T> span_array(std::span<const T> v) {
  // Copies, so Python code may keep the array after the memory behind the span is gone.
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The native filter, looked up per batch; none when switched off or absent.
py::object native_filter(const pyglue::ModuleHook& hook) {
  // Only the exact text "0" switches the filter off. The variable is read on every call, so a
  // change takes effect at the next batch.
  const auto sw = pyglue::env_var("QUORLIB_RESIDUAL_NATIVE_FILTER");
  if (sw && *sw == "0") return py::none();
  try {
    return hook.find();
  } catch (py::error_already_set& e) {
    // A filter that cannot be imported is a normal case and gives None. Any other Python error
    // goes on to the caller, so a broken extension is not mistaken for an absent one.
    if (e.matches(PyExc_ImportError)) return py::none();
    throw;
  }
}

// The filter's (indices, values, model sse, sae, max, residual sse, sae, max).
enc::ResidualBatch filter_result(const py::object& result, std::int64_t C, std::int64_t rows) {
  py::tuple r = pyglue::steal(PySequence_Tuple(result.ptr()));
  if (r.size() != 8)
    throw quorlib::ValueError("native residual filter returned " + std::to_string(r.size()) + " results; 8 expected");
  auto idx = pyglue::as_array<std::int64_t>(r[0], "outlier indices");
  auto val = pyglue::as_array<float>(r[1], "outlier values");
  // Index i and value i describe one outlier, so unequal lengths are refused before either list is
  // stored.
  if (idx.size() != val.size()) throw quorlib::ValueError("native residual filter returned unpaired outliers");
  enc::ResidualBatch b{enc::ErrorTotals(static_cast<std::size_t>(C)), {}};
  b.outliers.index.assign(idx.data(), idx.data() + idx.size());
  b.outliers.value.assign(val.data(), val.data() + val.size());
  // Reads entry k of the result as one float64 value per band. A different length is an error,
  // because later sums are taken band by band.
  auto take = [&](int k) {
    auto a = pyglue::as_array<double>(r[k], "filter sums");
    if (a.size() != C) throw quorlib::ValueError("native residual filter sums per band");
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  b.totals.model.sse = take(2);
  b.totals.model.sae = take(3);
  b.totals.model.max = take(4);
  b.totals.residual.sse = take(5);
  b.totals.residual.sae = take(6);
  b.totals.residual.max = take(7);
  // The filter returns no counts, so each band is credited with all rows of the batch. Rows that
  // should not count must therefore be left out before the filter is called.
  b.totals.model.count.assign(static_cast<std::size_t>(C), rows);
  b.totals.residual.count.assign(static_cast<std::size_t>(C), rows);
  b.totals.pixels = rows;
  return b;
}

py::tuple finish_residuals(const py::object& self, const enc::ResidualPass& pass) {
  const auto n = static_cast<py::ssize_t>(pass.outliers.index.size());
  // The arrays are built before the encoder is touched, so a failure here leaves its earlier
  // quality records in place.
  py::tuple result = py::make_tuple(vector_array(pass.outliers.index, {n}), vector_array(pass.outliers.value, {n}));
  native(self).quality_metrics_base = record(pass.totals.model, pass.totals.pixels, "model");
  native(self).quality_metrics_resid = record(pass.totals.residual, pass.totals.pixels, "residual");
  return result;
}

// Frame f of the input as the encoder read it, (height, width, bands)
// float32 in physical units, as a callable: the streaming source's frames
// read again in physical units, or frames of the volume as held before
// preparation (residual_reference); None when the encoder knows neither
// (a streaming source that reads only normalised frames).
py::object own_reference(const py::object& self) {
  const EncoderObject& e = native(self);
  // A streaming source takes precedence over the volume kept from before preparation.
  const py::object source = !e.streaming_source.is_none() ? e.streaming_source : e.residual_reference;
  if (source.is_none()) return py::none();
  // A source of the caller's own that reads only normalised frames: none.
  if (!py::isinstance<py::array>(source) && !pyglue::has_attr(source, "_read_physical")) return py::none();
  if (!py::isinstance<py::array>(source))
    return py::cpp_function([source](std::int64_t f) -> py::object {
      return source.attr("_read_physical")(py::make_tuple(f))[py::int_(0)];
    });
  return py::cpp_function([source](std::int64_t f) -> py::object {
    const py::array held = source;
    // Negative numbers are checked explicitly, since Python indexing would count them from the end
    // and return the wrong frame without an error.
    if (f < 0 || held.ndim() != 4 || f >= held.shape(0))
      throw quorlib::IndexError("frame " + std::to_string(f) + " is outside the volume");
    return numpy().attr("ascontiguousarray")(source[py::int_(f)], py::arg("dtype") = "float32");
  });
}

// The hooks of one pass. The pass runs without the GIL; each hook takes it for
// its call and keeps the arrays it hands out until its next call.
struct PassState {
  py::object self, source;
  py::array values;
  py::array_t<float> pred, targets, pool;
  pyglue::CArray<bool> valid;
  pyglue::CArray<std::int64_t> pixel;
  pyglue::ProgressBar bar;
  // The native extension's filter, looked up per batch (a replacement is seen).
  const pyglue::ModuleHook residual_filter{"quorlib._native", "native_residual_filter_1x1"};
  // The quality pass's reference (a callable giving frame f's input values,
  // (height, width, bands) float32 in physical units), when the encoder has
  // one; the rows of the frame it gave last.
  py::object reference;
  enc::BlockGrid ref_grid;
  // The frame number -1 means that no frame has been read yet. Real frame numbers start at 0, so
  // the first request always reads.
  std::int64_t ref_cells = 0, ref_bands = 0, ref_frame = -1;
  pyglue::CArray<float> ref_values;
  std::vector<float> ref_rows;

  explicit PassState(py::object s) : self(std::move(s)) {}

  // A caller's reference of the input as read in float32 (the tiled
  // encoder's slab may be float16, and the preparation normalises it): the
  // errors are measured and the corrections taken against it.
  void use_reference(std::int64_t bh, std::int64_t bw, std::int64_t cells, std::int64_t bands) {
    // A _quality_reference set on the encoder goes before the encoder's own. If there is neither,
    // the grid fields stay unset and the hooks offer no reference to the pass.
    reference = pyglue::attr_or(self, "_quality_reference", py::none());
    if (reference.is_none()) reference = own_reference(self);
    if (reference.is_none()) return;
    const auto shape = original_shape(self);
    ref_grid = enc::BlockGrid{bh, bw, shape[1], shape[2], int_of(meta_item(self, "width"), "width")};
    ref_cells = cells;
    ref_bands = bands;
  }

  // Each hook keeps a pointer to this object, so the object must neither move nor end before the
  // hooks do. The callers hold both as locals of one function.
  enc::PassHooks hooks() {
    enc::PassHooks h;
    h.print = [](const std::string& line) { pyglue::with_gil([&] { print_line(line); }); };
    h.forward = [this](std::span<const float> coords, std::int64_t n) {
      return pyglue::with_gil([&] {
        // The pass gives coordinates as one flat run, three per row, and the copy trusts its
        // length to be 3 * n. For n = 2 that is six floats in a (2, 3) array.
        py::array_t<float> c({static_cast<py::ssize_t>(n), py::ssize_t{3}});
        std::copy(coords.begin(), coords.end(), c.mutable_data());
        pred = numpy().attr("ascontiguousarray")(native(self).model.attr("forward")(c), py::arg("dtype") = "float32");
        return std::span<const float>(pred.data(), static_cast<std::size_t>(pred.size()));
      });
    };
    // `reference` is a null object if use_reference was never called and None if it found nothing,
    // so both are tested. Since the test happens here, a reference set after this call would not
    // be used.
    if (reference && !reference.is_none())
      h.reference_rows = [this](std::span<const std::int64_t> rows) {
        return pyglue::with_gil([&] { return reference_of(rows); });
      };
    h.slot_info = [this](std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks) {
      return pyglue::with_gil([&] {
        // The call goes through the Python attribute and not straight to block_slot_info, so a
        // method replaced on the encoder is respected.
        py::tuple r = self.attr("_native_block_slot_info")(span_array(frames), span_array(blocks));
        valid = pyglue::as_array<bool>(r[0], "valid_slots");
        pixel = pyglue::as_array<std::int64_t>(r[1], "pixel_indices");
        return enc::SlotView{bool_view(valid), {pixel.data(), static_cast<std::size_t>(pixel.size())}};
      });
    };
    h.take_rows = [this](std::span<const std::int64_t> rows) {
      return pyglue::with_gil([&] {
        // The stored values may have another type than float32; only the rows asked for are
        // converted, batch by batch.
        targets = numpy().attr("ascontiguousarray")(values.attr("take")(span_array(rows), py::arg("axis") = 0),
                                                    py::arg("dtype") = "float32");
        return std::span<const float>(targets.data(), static_cast<std::size_t>(targets.size()));
      });
    };
    h.read_pool = [this](std::span<const std::int64_t> frames) {
      return pyglue::with_gil([&] {
        // Raw frames go through the same method that lays out streaming pools for training, so the
        // targets are in the layout and value range the model was trained on.
        py::object raw = read_source_frames(source, span_array(frames), static_cast<std::int64_t>(frames.size()));
        pool = numpy().attr("ascontiguousarray")(self.attr("_transform_native_streaming_pool")(raw),
                                                 py::arg("dtype") = "float32");
        return std::span<const float>(pool.data(), static_cast<std::size_t>(pool.size()));
      });
    };
    h.native_filter = [this](std::span<const std::int64_t> rows, std::span<const float> d, std::int64_t bands,
                             std::span<const float> thr) {
      return pyglue::with_gil([&]() -> std::optional<enc::ResidualBatch> {
        py::object filter = native_filter(residual_filter);
        // An empty result tells the pass that no filter is available, which is not an error.
        if (filter.is_none()) return std::nullopt;
        const auto n = static_cast<py::ssize_t>(rows.size());
        // The column count is the number of values divided by the number of rows: 400 values for
        // 100 rows give a (100, 4) array. The max keeps an empty batch from dividing by zero.
        py::array_t<float> diff({n, static_cast<py::ssize_t>(d.size() / std::max<std::size_t>(rows.size(), 1))});
        std::copy(d.begin(), d.end(), diff.mutable_data());
        return filter_result(filter(span_array(rows), diff, span_array(thr)), bands, static_cast<std::int64_t>(n));
      });
    };
    h.progress_open = [this](std::int64_t total, const std::string& label) {
      pyglue::with_gil([&] { bar.open(total, label); });
    };
    h.progress_step = [this] { pyglue::with_gil([&] { bar.update(1); }); };
    h.progress_close = [this] { pyglue::with_gil([&] { bar.close(); }); };
    return h;
  }

  // The reference's values of `rows` (all of one frame), in the matrix's layout.
  std::span<const float> reference_of(std::span<const std::int64_t> rows) {
    if (ref_cells <= 0) throw quorlib::ValueError("the quality reference needs a grid of at least one cell");
    // Row numbers run through the cells of frame 0, then frame 1, and so on. With 100 cells, rows
    // 205 and 217 are blocks 5 and 17 of frame 2; a row 310 in the same call belongs to frame 3
    // and is refused.
    const std::int64_t f = rows.empty() ? 0 : rows.front() / ref_cells;
    std::vector<std::int64_t> blocks(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] / ref_cells != f) throw quorlib::ValueError("the quality reference is read one frame at a time");
      blocks[i] = rows[i] - f * ref_cells;
    }
    // Successive batches of one frame reuse the values already read. The frame number is stored
    // only after the read succeeds, so a failed read cannot pass off old values as the new frame.
    if (f != ref_frame) {
      ref_values = pyglue::as_array<float>(reference(py::int_(f)), "quality reference frame");
      ref_frame = f;
    }
    ref_rows = enc::frame_block_rows({ref_values.data(), static_cast<std::size_t>(ref_values.size())}, blocks,
                                     ref_grid, ref_bands);
    return {ref_rows.data(), ref_rows.size()};
  }
};

// Runs f without the GIL and takes it back on return or exception. Whatever f does with Python
// objects has to go through hooks that take the GIL themselves.
template <class F>
auto unlocked(F&& f) {
  const py::gil_scoped_release release;
  return std::forward<F>(f)();
}

// The coordinate cache and the time table of the passes, as the state holds them.
struct Tables {
  enc::HostArray xyz, tlut;
};
// Besides returning the arrays, this points the grid's spatial and times spans into them. The
// caller has to keep the result until the pass is over.
Tables tables(const py::object& self, enc::PassGrid& g) {
  Tables t{prepared_array(self, Slot::spatial), prepared_array(self, Slot::times)};
  for (const auto& [a, slot] : {std::pair{&t.xyz, Slot::spatial}, std::pair{&t.tlut, Slot::times}})
    if (a->empty()) throw quorlib::TypeError(std::string(enc::slot_name(slot)) + " must be an array of numbers, not NoneType");
  g.spatial = t.xyz.as<const float>();
  g.times = t.tlut.as<const float>();
  // A two-dimensional table gives its own column count; a table of another rank is taken to hold
  // two columns per cell.
  g.spatial_columns = t.xyz.shape().size() == 2 ? t.xyz.shape()[1] : 2;
  return t;
}

// The prepared data of the in-memory passes, checked against the grid.
struct MemoryData {
  enc::HostArray mask;
  Tables t;
};
MemoryData memory_data(PassState& st, enc::PassGrid& g) {
  // The value matrix goes into the pass state, where the take_rows hook reads it, and not into the
  // returned struct.
  st.values = array_view(prepared_array(st.self, Slot::values));
  return {prepared_array(st.self, Slot::mask), tables(st.self, g)};
}
void check_memory(const PassState& st, const MemoryData& m, const enc::PassGrid& g) {
  // Needs the frame and cell counts already filled in. With 4 frames of 100 cells, mask and values
  // must cover 400 rows; more rows are accepted, but the column count must match exactly.
  const std::int64_t R = product({g.frames, g.cells});
  if (m.mask.size() < R) throw quorlib::ValueError("cpu_mask holds fewer rows than the grid has cells");
  if (st.values.ndim() != 2 || st.values.shape(0) < R || st.values.shape(1) != g.width())
    throw quorlib::ValueError("cpu_values must hold one row of block_factor x n_bands values per grid cell");
}


std::int64_t cells_of(const py::object& self) {
  // Height and width in the metadata count grid cells, so this is the number of blocks per frame
  // and not of pixels.
  return product({int_of(meta_item(self, "height"), "height"), int_of(meta_item(self, "width"), "width")});
}

std::int64_t bands_of(py::handle holder, const char* what, bool item) {
  // Reads any named integer, from a mapping when `item` is true and from an attribute otherwise.
  // The streaming passes also use it for the number of time steps.
  return int_of(item ? pyglue::item(holder, what) : py::getattr(holder, what), what);
}

py::tuple residuals_native(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  PassState st(self);
  const std::int64_t C = bands_of(native(self).meta_info, "n_bands", true);
  const auto [bh, bw] = block_size(self);
  enc::PassGrid g = enc::pass_grid(C, bh, bw);
  const std::int64_t F = g.block_factor;
  const enc::PhysicalConversion conv = memory_conversion(self, C, F);
  const std::vector<float> thr = thresholds(threshold, C);
  MemoryData m = memory_data(st, g);
  g.frames = static_cast<std::int64_t>(py::len(meta_item(self, "timestamps")));
  const std::int64_t gh = int_of(meta_item(self, "height"), "height"), gw = int_of(meta_item(self, "width"), "width");
  g.cells = product({gh, gw});
  // The result is dropped on purpose: the call is there for its overflow check on the total row
  // count.
  product({g.frames, g.cells});
  const auto shape = original_shape(self);
  // Counts the values of the original volume, bands included, without the padding of incomplete
  // blocks. A shape of (10, 100, 100) with 3 bands gives 300000.
  g.values_total = product({shape[0], shape[1], shape[2], C});
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);
  check_memory(st, m, g);
  // take_rows hands out float32 whatever the stored type is, so the precision of the prepared
  // values has to be passed on separately.
  g.prepared_roundoff = enc::unit_roundoff(prepared_array(self, Slot::values).type());
  st.use_reference(bh, bw, g.cells, C);

  // The fast path needs one grid row to stand for exactly one original pixel: 1 x 1 blocks and a
  // grid of the original shape. The pixel mask must also exist and equal the row mask, otherwise
  // the slots have to be looked up. QUORLIB_RESIDUAL_FAST_PATH set to "0" forces the lookup even
  // then.
  bool fast = F == 1 && shape[0] == g.frames && shape[1] == gh && shape[2] == gw;
  if (fast) {
    const enc::HostArray pixels = prepared_array(self, Slot::pixel_mask);
    fast = !pixels.empty() && pixels.same_elements(m.mask);
  }
  if (fast) {
    const auto sw = pyglue::env_var("QUORLIB_RESIDUAL_FAST_PATH");
    fast = !(sw && *sw == "0");
  }
  const enc::PassHooks h = st.hooks();
  const enc::ResidualPass pass = unlocked([&] { return enc::residual_pass_memory(g, conv, thr, m.mask.as<const std::uint8_t>(), batch, fast, h); });
  return finish_residuals(self, pass);
}

py::tuple residuals_streaming(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  PassState st(self);
  st.source = native(self).streaming_source;
  const std::int64_t C = bands_of(st.source, "n_bands", false);
  const auto [bh, bw] = block_size(self);
  enc::PassGrid g = enc::pass_grid(C, bh, bw);
  const std::int64_t F = g.block_factor;
  const enc::PhysicalConversion conv = streaming_conversion(self, C, F);
  const std::vector<float> thr = thresholds(threshold, C);
  // Frame and band counts come from the source here, while the in-memory pass takes them from the
  // metadata.
  g.frames = bands_of(st.source, "n_timesteps", false);
  g.cells = cells_of(self);
  const auto shape = original_shape(self);
  g.values_total = product({shape[0], shape[1], shape[2], C});
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);
  // Without the attribute a chunk is 24 frames; zero or a negative number is raised to 1, unlike a
  // batch size, which is refused.
  py::object cs = pyglue::attr_or(self, "_streaming_chunk_size", py::int_(24));
  const std::int64_t chunk = std::max<std::int64_t>(1, int_of(cs, "_streaming_chunk_size"));
  // Not read again below, but it holds the arrays behind g.spatial and g.times while the pass
  // runs.
  const Tables d = tables(st.self, g);
  st.use_reference(bh, bw, g.cells, C);
  const enc::PassHooks h = st.hooks();
  const enc::ResidualPass pass = unlocked([&] { return enc::residual_pass_streaming(g, conv, thr, batch, chunk, h); });
  return finish_residuals(self, pass);
}

std::int64_t positive_env(const char* name) {
  const auto v = pyglue::env_var(name);
  // An unset variable gives 1048576. A set one is parsed by Python's int, so 65_536 is accepted
  // and text that is not a number raises an error.
  const std::int64_t n = v ? int_of(py::int_(pyglue::to_str(*v)), name) : 1048576;
  if (n <= 0) throw quorlib::ValueError(std::string(name) + " must be positive");
  return n;
}

py::object quality_native(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  PassState st(self);
  const std::int64_t C = bands_of(native(self).meta_info, "n_bands", true);
  const auto [bh, bw] = block_size(self);
  enc::PassGrid g = enc::pass_grid(C, bh, bw);
  const std::int64_t F = g.block_factor;
  const enc::PhysicalConversion conv = memory_conversion(self, C, F);
  MemoryData m = memory_data(st, g);
  g.frames = static_cast<std::int64_t>(py::len(meta_item(self, "timestamps")));
  g.cells = cells_of(self);
  // Only these frames are measured, so the record is an estimate and its source text says so.
  const std::vector<std::int64_t> frames = enc::evenly_spaced_frames(int_of(n_frames, "n_frames"), g.frames);
  // The default limit equals the default batch_size of compute_quality_metrics, so with both left
  // alone nothing is cut.
  const std::int64_t batch = positive_batch(batch_size, positive_env("QUORLIB_NATIVE_QUALITY_BATCH_MAX"));
  const std::int64_t samples = positive_env("QUORLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME");
  check_memory(st, m, g);
  st.use_reference(bh, bw, g.cells, C);
  const enc::PassHooks h = st.hooks();
  const enc::ErrorTotals totals =
      unlocked([&] { return enc::quality_pass_memory(g, conv, frames, m.mask.as<const std::uint8_t>(), batch, samples, h); });
  return record(totals.model, totals.pixels,
                "sampled(" + enc::frames_text(frames.size()) + ", up to " + std::to_string(samples) +
                    " spatial queries/frame)");
}

py::object quality_streaming(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  PassState st(self);
  st.source = native(self).streaming_source;
  const std::int64_t C = bands_of(st.source, "n_bands", false);
  const auto [bh, bw] = block_size(self);
  enc::PassGrid g = enc::pass_grid(C, bh, bw);
  const std::int64_t F = g.block_factor;
  const enc::PhysicalConversion conv = streaming_conversion(self, C, F);
  g.frames = bands_of(st.source, "n_timesteps", false);
  g.cells = cells_of(self);
  const Tables d = tables(st.self, g);
  // The frame count must be known before the choice, so g.frames is filled from the source first.
  const std::vector<std::int64_t> frames = enc::evenly_spaced_frames(int_of(n_frames, "n_frames"), g.frames);
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);
  st.use_reference(bh, bw, g.cells, C);
  const enc::PassHooks h = st.hooks();
  const enc::ErrorTotals totals = unlocked([&] { return enc::quality_pass_streaming(g, conv, frames, batch, h); });
  return record(totals.model, totals.pixels, "streaming-sampled(" + enc::frames_text(frames.size()) + ")");
}

// ------------------------------------------------------------ entry points

py::object compute_residuals(const py::object& self, const py::object& threshold, const py::object& batch_size,
                             const py::object& quantize) {
  // Without a model this raises an error, while compute_quality_metrics returns None in the same
  // case.
  if (native(self).model.is_none())
    throw quorlib::RuntimeError("Build and train the Native model before computing residuals.");
  // quantize does not choose the stored value type: the save that encodes the
  // section reports the type it stores when it differs (packaging.cpp).
  (void)quantize;
  // The streaming source alone decides between the two passes. They are called as Python
  // attributes, so a subclass that overrides one of them is respected.
  if (!native(self).streaming_source.is_none())
    return self.attr("_compute_residuals_native_streaming")(threshold, batch_size);
  return self.attr("_compute_residuals_native")(threshold, batch_size);
}

py::object compute_quality_metrics(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  if (native(self).model.is_none()) return py::none();
  if (!native(self).streaming_source.is_none())
    return self.attr("_compute_quality_metrics_native_streaming")(n_frames, batch_size);
  return self.attr("_compute_quality_metrics_native")(n_frames, batch_size);
}

}  // namespace

std::vector<double> data_magnitudes(const py::object& self) {
  const py::object range = pyglue::get_or_null(native(self).meta_info, "data_range");
  // Without a data range the list is empty, which callers have to tell apart from a range of
  // zeros. Otherwise both forms of the range are read, one pair or one per band.
  if (!range || range.is_none()) return {};
  const RangePairs r = memory_range(range);
  return enc::range_magnitudes(r.lo, r.hi, uses_log(self));
}

void bind_residual_methods(py::handle h) {
  // Each function is set on the class under its Python name, with the instance as first argument.
  // The entry points and the slot_info hook look methods up by these names, so the strings must
  // stay in step.
  auto def = [&](const char* name, auto&& fn, auto... extra) {
    py::setattr(h, name, py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name), py::is_method(h), extra...));
  };
  def("_native_block_slot_info", &block_slot_info, py::arg("frame_indices"), py::arg("block_spatial_indices"),
      "Per evaluated row: which block slots are real, valid pixels, and their flat pixel indices.");
  def("_finalize_numpy_metrics", &finalize_numpy_metrics, py::arg("sse"), py::arg("sae"), py::arg("max_error"),
      py::arg("count"), py::arg("source"), py::kw_only(), py::arg("band_counts") = py::none(),
      "A quality-metrics record from per-band sums, or None when count <= 0. With band_counts, each band "
      "divides by its own count and carries it as n_valid.");
  def("_compute_residuals_native", &residuals_native, py::arg("threshold"), py::arg("batch_size"),
      "The in-memory residual pass: (outlier indices, outlier values).");
  def("_compute_residuals_native_streaming", &residuals_streaming, py::arg("threshold"), py::arg("batch_size"),
      "The streaming residual pass: (outlier indices, outlier values).");
  def("_compute_quality_metrics_native", &quality_native, py::arg("n_frames"), py::arg("batch_size"),
      "Per-band errors on evenly spaced frames and cells of the prepared data, or None.");
  def("_compute_quality_metrics_native_streaming", &quality_streaming, py::arg("n_frames"), py::arg("batch_size"),
      "Per-band errors on evenly spaced frames of the streaming source, or None.");
  // The default batch is far above what a pass takes at once; both residual passes cut it to 65536
  // rows.
  def("compute_residuals", &compute_residuals, py::arg("threshold") = 0.005, py::arg("batch_size") = 1048576,
      py::arg("quantize") = "int8", "Outlier positions and values of the trained field, and its error records.");
  def("compute_quality_metrics", &compute_quality_metrics, py::arg("n_frames") = 24, py::arg("batch_size") = 1048576,
      "Per-band errors of the trained field, or None before build_qrva_model.");
}

}  // namespace quorlib_py::encoder::compressor
