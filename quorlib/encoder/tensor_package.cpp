// quorlib.encoder.tensor_compressor: residuals, quality metrics and the
// packaging of a chunk the tensor backend trained. The network is evaluated
// batch by batch through the tensor library; the rest of each batch (its
// coordinates, the de-normalisation, the outlier selection and the per-band
// float64 sums) runs in the core with the GIL released. The section layouts
// and writers are the core's, shared with the native backend.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "document/residual_info.hpp"
#include "encoder/chunk_packager.hpp"
#include "encoder/residuals.hpp"
#include "encoder/tensor_pass.hpp"
#include "encoder/tensor_rows.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/artifacts.hpp"
#include "quorlib/encoder/tensor_compressor.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace quorlib_py::encoder::tensor {
namespace {

namespace enc = quorlib::encoder;
namespace res = quorlib::residual;
using pyglue::print_line;
using pyglue::truth;

constexpr auto get = &pyglue::get_or;
bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
bool is_ndarray(py::handle v) { return pyglue::is_instance(v, numpy().attr("ndarray")); }
double as_double(py::handle v) { return py::cast<double>(pyglue::float_of(v)); }

template <class T>
std::span<const T> span_of(const pyglue::CArray<T>& a) {
  // The span does not own its data, so the array behind it has to outlive it. Reading through it
  // touches no Python object, which is why spans rather than arrays are handed to the core once
  // the GIL is released.
  return {a.data(), static_cast<std::size_t>(a.size())};
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
  // Copies the vector into an array that owns its storage, so the result can go back to Python
  // after the vector is gone. An empty vector gives an empty array of the same element type.
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The native encoder's method of that name, called on this object.
py::object call_native(const char* name, const py::object& self, const py::tuple& args,
                       const py::dict& kwargs = py::dict()) {
  // The native class is imported when the call is made, not when this module loads.
  py::object native = py::module_::import("quorlib.encoder.compressor").attr("QRVACompressor");
  py::list all;
  all.append(self);
  for (auto a : args) all.append(a);
  // The method is read from the class's own __dict__ and unwrapped through __func__, so that self
  // can be passed explicitly as the first argument although this object is not built as a
  // QRVACompressor. Because __dict__ is read directly, a method the native class merely inherited
  // would not be found here.
  return native.attr("__dict__")[py::str(name)].attr("__func__")(*py::tuple(all), **kwargs);
}

// ------------------------------------------------------------ the batch pass

std::pair<std::int64_t, std::int64_t> block_size(const py::object& self) {
  // A missing or falsy config, or one without a block_size, stands for 1 x 1 blocks, so unblocked
  // chunks take the same path as blocked ones. A block_size that is given must have two positive
  // entries, since the grid and the row width are derived from them.
  py::object config = pyglue::attr_or(self, "config", py::none());
  if (config.is_none() || !truth(config)) return {1, 1};
  py::object bs = get(config, "block_size", py::none());
  if (bs.is_none()) return {1, 1};
  const auto bh = pyglue::to_int64(bs[py::int_(0)], "block_size"), bw = pyglue::to_int64(bs[py::int_(1)], "block_size");
  if (bh <= 0 || bw <= 0) throw quorlib::ValueError("block_size entries must be positive");
  return {bh, bw};
}

// The pairs of "data_range": a list of [min, max] pairs or one pair.
std::pair<std::vector<float>, std::vector<float>> range_pairs(const py::object& range) {
  std::vector<float> lo, hi;
  const bool given = !range.is_none() && py::len(range) > 0;
  // The first entry decides the form: [[0, 1], [2, 5]] gives lo = {0, 2} and hi = {1, 5}, while
  // the single pair [0, 1] gives lo = {0} and hi = {1}. None or an empty range leaves both vectors
  // empty, which is not an error here.
  if (given && is_list_or_tuple(range[py::int_(0)])) {
    for (auto pair : range) {
      lo.push_back(static_cast<float>(as_double(pair[py::int_(0)])));
      hi.push_back(static_cast<float>(as_double(pair[py::int_(1)])));
    }
  } else if (given) {
    lo.push_back(static_cast<float>(as_double(range[py::int_(0)])));
    hi.push_back(static_cast<float>(as_double(range[py::int_(1)])));
  }
  return {std::move(lo), std::move(hi)};
}

// The numbers of pairs and of bands are not compared here; both go to tensor_conversion as they
// are. The factor is the number of slots a band takes in one row, so the conversion can tell which
// range belongs to which column.
enc::PhysicalConversion conversion(const py::object& info, std::int64_t bands, std::int64_t factor, bool use_log) {
  auto [lo, hi] = range_pairs(pyglue::item(info, "data_range"));
  return enc::tensor_conversion(std::move(lo), std::move(hi), bands, factor, use_log);
}

// The encoder's model's outputs for rows of the prepared grid. A torch
// network (the trained one) runs in evaluation mode, under no_grad and, with
// use_amp, autocast; both are left again on every path. Any other model is
// the decoder of the stored weights the save puts in its place
// (_serialized_model), which takes and gives host arrays.
class Evaluator {
 public:
  // Construction copies the coordinate tables to host float32 once, so predict() can gather from
  // them for each batch without touching the tensors again. It also enters the torch contexts
  // last, after the steps that read the tables, and they stay entered until close() or the
  // destructor.
  explicit Evaluator(const py::object& self) : model_(self.attr("model")), device_(self.attr("device")) {
    py::module_ th = torch();
    network_ = pyglue::is_instance(model_, th.attr("nn").attr("Module"));
    // Evaluation mode is a state of the model, not a context: close() does not undo it, so code
    // that trains the same network afterwards has to call train() itself.
    if (network_) model_.attr("eval")();
    xyz_ = host_floats(self.attr("xyz_cache"), "xyz_cache");
    times_ = host_floats(self.attr("time_lut"), "time_lut");
    // cells_ is the row count of the coordinate table, that is the number of cells in one frame,
    // and dims_ its column count. A one-dimensional table counts as one coordinate per cell.
    cells_ = xyz_.ndim() > 0 ? xyz_.shape(0) : 0;
    dims_ = xyz_.ndim() > 1 ? xyz_.shape(1) : 1;
    no_grad_ = th.attr("no_grad")();
    no_grad_.attr("__enter__")();
    if (truth(self.attr("use_amp"))) {
      try {
        autocast_ = th.attr("autocast")(py::arg("device_type") = "cuda", py::arg("enabled") = true);
        autocast_.attr("__enter__")();
      } catch (...) {
        // A constructor that throws never gets its destructor run, so no_grad has to be left by
        // hand here. Without this, a failing autocast would leave gradients switched off for the
        // rest of the thread.
        autocast_ = py::object();
        no_grad_.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
      }
    }
  }
  // A copy would leave the same contexts a second time when it is destroyed, so copying is ruled
  // out.
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;
  ~Evaluator() {
    // Left by an error: the modes are restored, the error keeps going.
    if (closed_) return;
    // Leaving the contexts runs Python code, which must not start with an error indicator already
    // set. A pending error is therefore put aside and restored afterwards. Errors raised by
    // close() itself are swallowed, because a destructor may not throw while another exception is
    // unwinding.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      close();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
  }
  void close() {
    // The flag is set first so that the destructor does not leave the contexts again if an
    // __exit__ raises. The contexts are left in the reverse order of entry, autocast before
    // no_grad. Callers invoke close() themselves at the end of a pass, since an error raised here
    // then reaches them instead of being dropped by the destructor.
    closed_ = true;
    if (autocast_) autocast_.attr("__exit__")(py::none(), py::none(), py::none());
    no_grad_.attr("__exit__")(py::none(), py::none(), py::none());
  }

  // Predictions (rows x width, float32, normalised) for the flat rows.
  pyglue::CArray<float> predict(const std::vector<std::int64_t>& rows, std::int64_t width) {
    const auto n = static_cast<py::ssize_t>(rows.size());
    // One row per requested cell, with one column more than the coordinate table has. For a table
    // of 2 columns and 5 rows the network therefore sees a 5 x 3 array.
    py::array_t<float> coords({n, static_cast<py::ssize_t>(dims_ + 1)});
    {
      // The GIL is released for the gathering alone. The inner scope takes it back before the
      // model is called, which needs it on both the torch and the decoder path.
      const std::span<float> out(coords.mutable_data(), static_cast<std::size_t>(coords.size()));
      const py::gil_scoped_release nogil;
      enc::gather_coordinates(span_of(xyz_), dims_, span_of(times_), cells_, rows, out,
                              row_workers(static_cast<std::int64_t>(rows.size())));
    }
    pyglue::CArray<float> a = network_ ? network_rows(coords) : decoder_rows(coords);
    // Just the total is compared, not the shape. With 3 bands and a block factor of 4 the width is
    // 12, so 5 rows must yield 60 values. Later steps index the buffer by row and width and would
    // read past its end if it were shorter.
    if (a.size() != n * width)
      throw quorlib::ValueError("the network returned " + std::to_string(a.size()) + " values for " +
                                std::to_string(n) + " rows of " + std::to_string(width));
    return a;
  }

 private:
  pyglue::CArray<float> network_rows(const py::array_t<float>& coords) {
    py::object x = tensor_of(coords).attr("to")(device_, py::arg("non_blocking") = true);
    py::object out = model_(x);
    // The prediction is the first item of what the network returns. It is cast to float32 because
    // autocast may yield half precision, and made contiguous on the host so that numpy can view it
    // as one block.
    py::object pred = out[py::int_(0)].attr("float")().attr("detach")().attr("cpu")().attr("contiguous")();
    return pyglue::as_array<float>(host_array(pred), "prediction");
  }
  pyglue::CArray<float> decoder_rows(const py::array_t<float>& coords) {
    // The decoder takes the numpy array directly and its whole return value is the prediction,
    // unlike the torch network, whose first item is taken.
    return pyglue::as_array<float>(model_.attr("forward")(coords), "prediction");
  }

  static pyglue::CArray<float> host_floats(const py::object& tensor, const char* what) {
    py::object t = tensor.attr("detach")().attr("cpu")().attr("float")().attr("contiguous")();
    return pyglue::as_array<float>(host_array(t), what);
  }

  py::object model_, device_;
  pyglue::CArray<float> xyz_, times_;
  std::int64_t cells_ = 0, dims_ = 0;
  py::object no_grad_, autocast_;
  bool network_ = true, closed_ = false;
};

// Targets of the flat rows from cpu_values, as float32.
pyglue::CArray<float> targets(const py::object& values, const std::vector<std::int64_t>& rows) {
  // The row numbers are copied into a new array, so the index tensor does not refer to the
  // caller's vector. index_select then returns the rows in the order of the list, which keeps
  // targets and predictions aligned row by row.
  py::object idx = tensor_of(to_array(rows));
  py::object t = values.attr("index_select")(0, idx).attr("float")();
  return pyglue::as_array<float>(host_array(t), "targets");
}

// Valid rows of mask[start, end), as global row numbers.
std::vector<std::int64_t> valid_rows(std::span<const std::uint8_t> mask, std::int64_t start, std::int64_t end) {
  // The range must lie inside the mask, because subspan does not check its bounds.
  // compute_quality_metrics clamps its stop to the mask's size, and compute_residuals refuses a
  // mask shorter than the rows it scans.
  const auto slice = mask.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  const int workers = row_workers(end - start);
  // Counting first lets the vector be allocated at its exact size before the positions are filled
  // in. The positions are relative to the slice and are then shifted by start: flags {1, 0, 1, 1}
  // from start = 100 give 0, 2, 3 and so the rows 100, 102, 103.
  std::vector<std::int64_t> rows(static_cast<std::size_t>(enc::count_valid(slice, workers)));
  enc::valid_positions(slice, std::span<std::int64_t>(rows), workers);
  for (auto& r : rows) r += start;
  return rows;
}

// The prepared grid of a pass: rows, block layout, and the unpadded pixel grid.
struct PassGrid {
  std::int64_t bands = 1, frames = 0, cells = 0;
  enc::BlockGrid blocks;
};

PassGrid pass_grid(const py::object& self) {
  py::object info = self.attr("meta_info");
  PassGrid g;
  g.bands = pyglue::to_int64(pyglue::item(info, "n_bands"), "n_bands", 1);
  g.frames = static_cast<std::int64_t>(py::len(pyglue::item(info, "timestamps")));
  const auto h = pyglue::to_int64(pyglue::item(info, "height"), "height", 0);
  const auto w = pyglue::to_int64(pyglue::item(info, "width"), "width", 0);
  // Rows are numbered frame * cells + cell throughout the pass, so this product must match the
  // layout of cpu_mask and cpu_values. With 20 x 50 cells, row 2105 is cell 105 of frame 2.
  g.cells = h * w;
  const auto [bh, bw] = block_size(self);
  std::optional<std::pair<std::int64_t, std::int64_t>> unpadded;
  py::object original = get(info, "original_shape", py::none());
  // Entries 1 and 2 of a four-entry original_shape give the pixel height and width before padding.
  // With a missing shape, or one of another length, the grid is built without an unpadded size.
  if (!original.is_none() && py::len(original) == 4)
    unpadded = {pyglue::to_int64(original[py::int_(1)], "original_shape", 0),
                pyglue::to_int64(original[py::int_(2)], "original_shape", 0)};
  g.blocks = enc::tensor_block_grid(h, w, bh, bw, unpadded);
  return g;
}

// One batch of a pass over the valid rows of [start, end): the physical
// differences target - prediction (rows x width) and the rows' slots. Empty
// when no row of the range is valid.
struct BatchDifference {
  std::vector<float> diff;
  enc::SlotMap map;
};
// The input as read of flat rows (frame * cells + cell, ascending) in the
// matrix's layout, from `reference`: the volume as held before preparation
// (T, H, W, C), or a Zarr source read again in physical units.
std::vector<float> reference_targets(const py::object& reference, const std::vector<std::int64_t>& rows,
                                     const PassGrid& g) {
  std::vector<float> out;
  const bool source = !py::isinstance<py::array>(reference);
  // Rows are taken in runs that share a frame, so with ascending input a frame is read once per
  // call. With 100 cells per frame, the rows 5, 99, 100, 250 become cells {5, 99} of frame 0, {0}
  // of frame 1 and {50} of frame 2. The parts are appended in that order, so the output stays
  // aligned with the rows.
  for (std::size_t a = 0; a < rows.size();) {
    const std::int64_t f = rows[a] / g.cells;
    std::vector<std::int64_t> cells;
    std::size_t b = a;
    for (; b < rows.size() && rows[b] / g.cells == f; ++b) cells.push_back(rows[b] - f * g.cells);
    // An in-memory volume is indexed by frame. Anything that is not a numpy array is taken as a
    // source, which is asked for the one frame and answers with a sequence whose first item is
    // used.
    const py::object frame = source ? reference.attr("_read_physical")(py::make_tuple(f))[py::int_(0)]
                                    : reference[py::int_(f)];
    // A frame may be strided or of another element type. This makes it contiguous float32, since
    // the core reads it through a plain pointer and a length.
    const auto values = pyglue::as_array<float>(numpy().attr("ascontiguousarray")(frame, py::arg("dtype") = "float32"),
                                                "reference frame");
    const std::vector<float> part = enc::frame_block_rows(
        {values.data(), static_cast<std::size_t>(values.size())}, cells, g.blocks, g.bands);
    out.insert(out.end(), part.begin(), part.end());
    a = b;
  }
  return out;
}

// With a reference (the input as read), the differences are taken between it
// and the value a reader returns; else between the prepared rows and the
// field's output, both converted.
std::optional<BatchDifference> batch_difference(Evaluator& eval, const py::object& values,
                                                std::span<const std::uint8_t> flags, std::int64_t start,
                                                std::int64_t end, const PassGrid& g, std::int64_t width,
                                                const enc::PhysicalConversion& conv,
                                                const py::object& reference = py::none()) {
  const auto rows = valid_rows(flags, start, end);
  // A batch without valid rows yields nothing, so the model is not called with an empty input;
  // both callers skip such a batch.
  if (rows.empty()) return std::nullopt;
  auto pred = eval.predict(rows, width);
  // One difference per row and output column, together with the slot map of the same rows. Both
  // must come from the same row list, as the core matches them by position when it measures errors
  // or selects outliers.
  BatchDifference b{std::vector<float>(rows.size() * static_cast<std::size_t>(width)),
                    enc::tensor_slot_map(rows, g.cells, g.blocks)};
  if (!reference.is_none()) {
    const std::vector<float> target = reference_targets(reference, rows, g);
    // Blocks and bands decide how many values the reference yields per row. A volume of another
    // shape would give a different total and is refused before the core walks the two buffers side
    // by side.
    if (target.size() != b.diff.size()) throw quorlib::ValueError("the reference does not match the prepared rows");
    const py::gil_scoped_release nogil;
    enc::reader_difference(target, span_of(pred), conv, b.diff);
    return b;
  }
  // The target array is declared before the GIL release below. Locals are destroyed in reverse
  // order, so the GIL is held again by the time the array drops its Python reference.
  auto target = targets(values, rows);
  const py::gil_scoped_release nogil;
  enc::physical_difference(span_of(target), span_of(pred), conv, b.diff);
  return b;
}

bool use_log_of(const py::object& info) { return truth(get(info, "use_log", py::bool_(false))); }

pyglue::CArray<bool> flat_mask(const py::object& self) {
  // The mask is flattened so that its index is the flat row number used by the rest of the pass.
  py::object m = self.attr("cpu_mask").attr("detach")().attr("cpu")().attr("reshape")(-1);
  return pyglue::as_array<bool>(host_array(m), "cpu_mask");
}

std::span<const std::uint8_t> bytes_of(const pyglue::CArray<bool>& a) {
  // A numpy bool takes one byte, so the buffer can be read as bytes without a copy. The result is
  // a view: callers keep the array from flat_mask() in a variable of its own for as long as they
  // use the flags.
  return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}

// ------------------------------------------------------------------ records

py::object metrics_record(std::span<const double> sse, std::span<const double> sae, std::span<const double> max,
                          std::span<const double> counts, std::size_t bands, const py::object& source) {
  // With no valid value in any band there is nothing to measure, and None is returned instead of a
  // record of zeros. If at least one band has values, the empty ones still get an entry, so that
  // the position in the list remains the band number.
  bool any = false;
  for (std::size_t b = 0; b < bands; ++b) any = any || counts[b] > 0;
  if (!any) return py::none();
  double total = 0.0;
  // The record's own n_valid is the sum over the bands, not a pixel count: three bands with 1000
  // valid values each give 3000.
  for (std::size_t b = 0; b < bands; ++b) total += counts[b];
  py::dict r;
  r["unit"] = "physical";
  r["source"] = source;
  r["n_valid"] = py::int_(static_cast<std::int64_t>(total));
  py::list list;
  for (std::size_t b = 0; b < bands; ++b) {
    const double n = counts[b];
    py::dict e;
    const auto m = quorlib::encoder::band_error_measures(sse[b], sae[b], max[b], static_cast<std::int64_t>(n));
    e["rmse"] = py::float_(m.rmse);
    e["mae"] = py::float_(m.mae);
    e["max"] = py::float_(m.max);
    e["n_valid"] = py::int_(static_cast<std::int64_t>(n));
    list.append(e);
  }
  r["bands"] = list;
  return r;
}

py::object record_of(const enc::BandSums& s, const std::string& source) {
  std::vector<double> counts(s.count.begin(), s.count.end());
  return metrics_record(s.sse, s.sae, s.max, counts, s.bands(), py::str(source));
}

std::vector<double> host_doubles(const py::object& v) {
  py::object x = v;
  // A tensor is recognised by its detach method and brought to a host float64 array first; other
  // input goes to numpy as it is. The values are copied into the vector, so the result does not
  // depend on the array's lifetime.
  if (pyglue::has_attr(x, "detach")) x = x.attr("detach")().attr("cpu")().attr("double")().attr("numpy")();
  auto a = pyglue::as_array<double>(numpy().attr("ravel")(x), "metrics");
  return {a.data(), a.data() + a.size()};
}

py::object finalize_metrics(py::object, py::object m_sse, py::object m_sae, py::object m_max, py::object m_n,
                            py::object n_bands, py::object source) {
  const auto bands = static_cast<std::size_t>(pyglue::to_int64(n_bands, "n_bands", 0));
  std::vector<double> counts;
  // The counts may be an array with one entry per band or a single number, which then holds for
  // every band. They are looked at before the sums, so a call with nothing valid returns None
  // without converting those.
  if (pyglue::has_attr(m_n, "detach") || is_ndarray(m_n))
    counts = host_doubles(m_n);
  else
    counts.assign(bands, as_double(m_n));
  if (counts.size() < bands) throw quorlib::ValueError("fewer counts than bands");
  bool any = false;
  for (std::size_t b = 0; b < bands; ++b) any = any || counts[b] > 0;
  if (!any) return py::none();
  const auto sse = host_doubles(m_sse), sae = host_doubles(m_sae), mx = host_doubles(m_max);
  if (sse.size() < bands || sae.size() < bands || mx.size() < bands)
    throw quorlib::ValueError("fewer sums than bands");
  return metrics_record(sse, sae, mx, counts, bands, source);
}

// ---------------------------------------------------------- quality metrics

py::object compute_quality_metrics(py::object self, py::object n_frames_obj, py::object batch_obj) {
  if (self.attr("model").is_none()) return py::none();
  py::object values = self.attr("cpu_values");
  if (values.is_none() || self.attr("cpu_mask").is_none()) return py::none();  // streaming: nothing in memory
  py::object info = self.attr("meta_info");
  const PassGrid g = pass_grid(self);
  const std::int64_t factor = g.blocks.block_factor(), width = g.bands * factor;
  const auto conv = conversion(info, g.bands, factor, use_log_of(info));
  const auto n_frames = pyglue::to_int64(n_frames_obj, "n_frames");
  const auto batch = pyglue::to_int64(batch_obj, "batch_size");
  // A step of zero would never advance the loop over a frame. A negative size is let through and
  // ends the frame loop at once, so nothing is measured.
  if (batch == 0) throw quorlib::ValueError("batch_size must not be zero");
  const std::vector<std::int64_t> frames = enc::evenly_spaced_frames(n_frames, g.frames);
  const auto mask = flat_mask(self);
  const auto flags = bytes_of(mask);
  const py::object reference = pyglue::attr_or(self, "_residual_reference", py::none());
  enc::BandSums sums(static_cast<std::size_t>(g.bands));
  Evaluator eval(self);
  for (const std::int64_t f : frames) {
    if (batch < 0) break;
    // Batches are cut within a frame and do not run into the next one, as the sampled frames need
    // not be adjacent. Frame 2 with 1000 cells and a batch of 400 gives the ranges 2000 to 2400,
    // 2400 to 2800 and 2800 to 3000.
    const std::int64_t stop = std::min<std::int64_t>((f + 1) * g.cells, static_cast<std::int64_t>(flags.size()));
    for (std::int64_t start = f * g.cells; start < stop; start += batch) {
      const auto b =
          batch_difference(eval, values, flags, start, std::min(start + batch, stop), g, width, conv, reference);
      if (!b) continue;
      const py::gil_scoped_release nogil;
      // From the measured errors only the model part is merged, as no corrections are applied in
      // this pass. The source text carries the number of frames actually used, for example
      // "sampled(24f)".
      sums.merge(enc::measure_errors(b->diff, factor, g.bands, b->map.valid).model);
    }
  }
  eval.close();
  return record_of(sums, "sampled(" + std::to_string(frames.size()) + "f)");
}

// ---------------------------------------------------------------- residuals

std::vector<float> band_thresholds(const py::object& threshold, std::int64_t bands) {
  std::vector<double> given;
  if (is_list_or_tuple(threshold) || is_ndarray(threshold))
    for (auto v : py::iter(threshold)) given.push_back(as_double(v));
  else
    given.push_back(as_double(threshold));
  std::vector<float> t;
  // The thresholds are spread over the bands in double and narrowed at the end, since the
  // selection compares them with float32 differences.
  for (const double v : res::per_band_thresholds(given, static_cast<std::size_t>(bands)))
    t.push_back(static_cast<float>(v));
  return t;
}

// The unit roundoff of the prepared values' element type, which the targets
// are read from (other types are read as float32).
double values_roundoff(const py::object& values) {
  py::object dtype = values.attr("dtype");
  if (!truth(dtype.attr("is_floating_point"))) return 0x1p-24;
  // Half of eps is the largest relative error of rounding to nearest: float32 has eps 2^-23 and
  // gives 2^-24, float16 has eps 2^-10 and gives 2^-11. Integer types get the float32 figure,
  // because targets() converts them to float32.
  return as_double(torch().attr("finfo")(dtype).attr("eps")) / 2.0;
}

py::tuple compute_residuals(py::object self, py::object threshold, py::object batch_obj, py::object quantize) {
  print_line("Computing Physical Residuals (Threshold=" + pyglue::text_of(threshold) +
             ", Quantize=" + pyglue::text_of(quantize) + ")...");
  py::object info = self.attr("meta_info");
  const PassGrid g = pass_grid(self);
  const std::int64_t factor = g.blocks.block_factor(), width = g.bands * factor;
  const auto conv = conversion(info, g.bands, factor, use_log_of(info));
  const auto thr = band_thresholds(threshold, g.bands);
  const std::int64_t total = g.frames * g.cells;
  const auto batch = pyglue::to_int64(batch_obj, "batch_size");
  if (batch <= 0) throw quorlib::ValueError("batch_size must be positive");
  print_line(" -> Total Pixels to scan: " + std::to_string(total));
  py::object values = self.attr("cpu_values");
  if (values.is_none() || self.attr("cpu_mask").is_none())
    throw quorlib::ValueError("compute_residuals needs the prepared in-memory values");
  // Against the input as read, the value a reader returns is compared with
  // the thresholds as given; against the normalised rows, the thresholds
  // allow for how far those lie from the input as read.
  const py::object reference = pyglue::attr_or(self, "_residual_reference", py::none());
  const std::vector<float> limits =
      reference.is_none() ? enc::prepared_selection_thresholds(thr, conv, values_roundoff(values)) : thr;
  const auto mask = flat_mask(self);
  const auto flags = bytes_of(mask);
  // A longer mask is accepted, and flags past the last row are not looked at. A shorter one would
  // make the slices of valid_rows() run past its end.
  if (static_cast<std::int64_t>(flags.size()) < total)
    throw quorlib::ValueError("cpu_mask holds " + std::to_string(flags.size()) + " rows for " + std::to_string(total));
  enc::ErrorTotals totals(static_cast<std::size_t>(g.bands));
  enc::Outliers outliers;
  {
    Evaluator eval(self);
    // The step count is rounded up so that a partial last batch counts: 2,500,000 rows in batches
    // of 1,048,576 make 3 steps. The bar moves before empty batches are skipped, so it reaches its
    // end whatever the mask holds.
    pyglue::ProgressBar bar((total + batch - 1) / batch, "Residual Stream");
    for (std::int64_t start = 0; start < total; start += batch) {
      const auto d =
          batch_difference(eval, values, flags, start, std::min(start + batch, total), g, width, conv, reference);
      bar.update(1);
      if (!d) continue;
      const py::gil_scoped_release nogil;
      enc::ResidualBatch b = enc::select_residuals(d->diff, factor, g.bands, d->map.valid, d->map.pixel, limits);
      totals.merge(b.totals);
      // An exact prediction is never an outlier, whatever the threshold.
      for (std::size_t k = 0; k < b.outliers.index.size(); ++k)
        if (b.outliers.value[k] != 0.0f) {
          outliers.index.push_back(b.outliers.index[k]);
          outliers.value.push_back(b.outliers.value[k]);
        }
    }
    bar.close();
    eval.close();
  }
  if (!outliers.index.empty())
    print_line(enc::outlier_track_line(" -> Outlier escape track: ", outliers.index.size(), total * g.bands,
                                       "% of pixels)"));
  // Both records share the count of measured values.
  enc::BandSums resid = totals.residual;
  resid.count = totals.model.count;
  // Both records are left on the object as a side effect. _build_residual_bytes later edits the
  // residual one in place, so it has to be set by the time this method returns.
  self.attr("_quality_metrics_base") = record_of(totals.model, "model");
  self.attr("_quality_metrics_resid") = record_of(resid, "residual");
  return py::make_tuple(to_array(outliers.index), to_array(outliers.value));
}

// ------------------------------------------------------------------ sections

// The value plan: native whole steps for integer sources with usable band
// scales and 1 x 1 blocks, else per-frame int16.
res::ValuePlan value_plan(const py::object& self, std::int64_t bands) {
  py::object info = self.attr("meta_info");
  py::object scales = get(info, "band_scales", py::none());
  py::object src_dtype = get(info, "src_dtype", py::none());
  const auto [bh, bw] = block_size(self);
  std::optional<std::string> dtype_name;
  std::vector<double> band_scales;
  // All three conditions are needed before the band scales are read. If one fails, the name and
  // the scales stay empty, and plan_value_mode decides without them.
  if (!scales.is_none() && !src_dtype.is_none() && bh * bw == 1) {
    try {
      dtype_name = pyglue::text_of(numpy().attr("dtype")(src_dtype).attr("name"));
    } catch (py::error_already_set& e) {
      // A TypeError means numpy does not know the source type. The name then stays empty and the
      // plan is made without it; other errors are passed on.
      if (!e.matches(PyExc_TypeError)) throw;
    }
    if (dtype_name && res::is_integer_sample_type(*dtype_name))
      for (auto s : py::iter(scales)) band_scales.push_back(as_double(s));
  }
  // The largest magnitude of each band's values, from the range they were normalised by.
  std::vector<double> magnitudes;
  // The range is optional here; without it the magnitudes stay empty.
  if (const py::object range = get(info, "data_range", py::none()); !range.is_none()) {
    const auto [lo, hi] = range_pairs(range);
    magnitudes = enc::range_magnitudes(lo, hi, use_log_of(info));
  }
  return res::plan_value_mode(dtype_name, band_scales, bh * bw, bands, magnitudes);
}

// Folds the storage error of the stored corrections into a metrics record.
void fold_storage_error(const py::object& record, const res::EncodedResiduals& r) {
  if (record.is_none()) return;
  py::object n_all = pyglue::item(record, "n_valid");
  py::list bands = pyglue::list_of(pyglue::item(record, "bands"));
  for (std::size_t b = 0; b < bands.size() && b < r.sq_error.size(); ++b) {
    // The entry is the record's own dict, so the assignments below change the record that is kept
    // on the object. A band entry without its own n_valid falls back to the record's total, and
    // bands without values are left alone.
    py::object e = bands[b];
    const std::int64_t n = pyglue::to_int64(get(e, "n_valid", n_all), "n_valid");
    if (n <= 0) continue;
    const auto folded = res::fold_storage_error({as_double(e["rmse"]), as_double(e["mae"]), as_double(e["max"])}, n,
                                                r.sq_error[b], r.abs_error[b], r.max_error[b]);
    e["rmse"] = folded.rmse;
    e["mae"] = folded.mae;
    e["max"] = folded.max;
  }
}

void refuse_streaming_residuals(const py::object& self) {
  if (!pyglue::attr_or(self, "streaming_source", py::none()).is_none())
    throw quorlib::NotImplementedError(
        "save_residuals is not yet supported in zarr_streaming mode (would require streaming the full archive a "
        "second time).");
}

py::tuple build_residual_bytes(py::object self, std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
                               py::object residual_threshold, py::object residual_dtype) {
  refuse_streaming_residuals(self);
  res::ValuePlan plan = value_plan(self, c);
  // Applies when the reference is an in-memory array, whose element size tells how precisely it
  // was held: 2 bytes for float16, 4 for float32. It has to be set before held_selection() and the
  // packing, which both receive the plan.
  if (const py::object held = pyglue::attr_or(self, "_residual_reference", py::none()); py::isinstance<py::array>(held))
    plan.held_error = res::held_errors(py::array(held).itemsize(), plan.band_largest);
  auto th = pyglue::as_array<double>(numpy().attr("ravel")(residual_threshold), "residual_threshold");
  const std::span<const double> given(th.data(), static_cast<std::size_t>(th.size()));
  // Values held as float16: the selection allows for how far they lie from the input as read.
  py::object selection = residual_threshold;
  // Only the selection uses the adjusted thresholds. The printed lines, the packing and the stored
  // description keep working with the thresholds as requested.
  if (const auto chosen = res::held_selection(plan, given, static_cast<std::size_t>(c), std::nullopt)) {
    py::list l;
    for (double v : *chosen) l.append(v);
    selection = l;
  }
  print_line(enc::kComputingResidualsLine);
  py::object pair_obj =
      self.attr("compute_residuals")(py::arg("threshold") = selection, py::arg("quantize") = residual_dtype);
  py::list pair = pyglue::list_of(pair_obj);
  if (pair.size() != 2) throw quorlib::ValueError("compute_residuals must return (indices, values)");
  if (plan.mode == res::ValueMode::native) {
    for (const std::string& line : enc::native_mode_lines(plan, given)) print_line(line);
  } else if (const auto bound = res::correction_bound_line(plan, given)) {
    print_line(*bound);
  }
  auto indices = pyglue::as_array<std::int64_t>(numpy().attr("ravel")(pair[0]), "residual indices");
  auto values = pyglue::as_array<float>(numpy().attr("ravel")(pair[1]), "residual values");
  // Drops this function's references to the returned pair. The two arrays hold what they need, so
  // if converting them made copies, the originals can be freed before packing starts.
  pair = py::list();
  enc::PackedResiduals packed;
  {
    const py::gil_scoped_release nogil;
    // The plan is moved into the packer and must not be read until it is taken back from the
    // result below. The description then uses the plan the packer returned, not the one passed in.
    packed = enc::pack_residuals({t, h, w, c}, span_of(indices), span_of(values), std::move(plan), given);
  }
  for (const std::string& line : packed.lines) print_line(line);
  const res::EncodedResiduals& r = packed.section;
  plan = std::move(packed.plan);
  print_line(enc::residuals_packed_line(r));
  // Without stored corrections there is no storage error to add. The record was written by the
  // compute_residuals call above; if a replacement did not set one, None is passed and nothing is
  // folded.
  if (r.outlier_count != 0) fold_storage_error(pyglue::attr_or(self, "_quality_metrics_resid", py::none()), r);
  std::vector<double> threshold;
  // Remembers whether the caller gave a sequence, because a scalar also becomes a one-entry vector
  // and the two forms could not be told apart afterwards.
  const bool per_band = is_list_or_tuple(residual_threshold) || is_ndarray(residual_threshold);
  if (per_band)
    for (auto v : py::iter(residual_threshold)) threshold.push_back(as_double(v));
  else
    threshold.push_back(as_double(residual_threshold));
  py::object scale_factor = get(self.attr("meta_info"), "scale_factor", py::float_(1.0));
  // The description takes a single factor, so the first entry of a sequence is used: [0.01, 0.02]
  // gives 0.01. An empty sequence counts as 1.0.
  if (is_list_or_tuple(scale_factor)) scale_factor = py::len(scale_factor) ? scale_factor[py::int_(0)] : py::float_(1.0);
  py::object info =
      pyglue::from_json(quorlib::document::residual_info_to_json(
          res::describe_section(r, plan, std::move(threshold), per_band, as_double(scale_factor))));
  return py::make_tuple(pyglue::to_bytes(r.section), info);
}

py::object build_outer_meta(py::object self, py::object pixel_shape) {
  py::list shape = pyglue::list_of(pixel_shape);
  if (shape.size() != 4)
    throw quorlib::ValueError("pixel_shape must hold 4 values (T, H, W, C), got " + std::to_string(shape.size()));
  // The entries are turned into Python ints before the native method sees them, so a shape made of
  // numpy integers works as well. The list is passed as one argument, hence the tuple around it.
  py::list ints;
  for (auto v : shape) ints.append(pyglue::int_of(v));
  return call_native("_build_outer_meta", self, py::make_tuple(ints));
}

// ------------------------------------------------------------------ assembly

py::dict build_v09_artifacts(py::object self, py::object quantization_bit, py::object mask_mode,
                             py::object save_residuals, py::object residual_threshold, py::object residual_dtype) {
  const ChunkShape shape = prepare_chunk_shape(self);
  // The layout is checked before anything is assembled, so a shape that cannot be stored fails
  // before the costly steps.
  enc::check_tensor_layout(shape.t, shape.h, shape.w, shape.c);
  // Refused before the weights are built and decoded.
  if (truth(save_residuals)) refuse_streaming_residuals(self);
  // Residuals and the standard record are measured on the stored weights.
  return assemble_artifacts(self, shape, {quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype},
                            true);
}

// The weights and mask builders and the decoder of the stored weights are the
// native encoder's: they read the same members (model, config, cpu_mask,
// streaming_source, xyz_cache, time_lut) of this object.
py::cpp_function forwarded(const char* name) {
  // The name is copied into a string that the closure owns, so the function does not depend on the
  // lifetime of the pointer. Arguments pass through unchanged, and the native method is looked up
  // anew on each call.
  const std::string n = name;
  return py::cpp_function(
      [n](py::object self, const py::args& args, const py::kwargs& kwargs) {
        return call_native(n.c_str(), self, args, kwargs);
      },
      py::name(name));
}

}  // namespace

void add_packaging_methods(py::dict& ns) {
  // These are plain functions until add_method makes instance methods of them, so self is declared
  // as an ordinary first argument. The argument names are part of the Python interface: callers
  // such as _build_residual_bytes pass threshold and quantize by keyword.
  add_method(ns, "_finalize_metrics",
             py::cpp_function(&finalize_metrics, py::name("_finalize_metrics"), py::arg("self"), py::arg("m_sse"),
                              py::arg("m_sae"), py::arg("m_max"), py::arg("m_n"), py::arg("n_bands"),
                              py::arg("source")));
  add_method(ns, "compute_quality_metrics",
             py::cpp_function(&compute_quality_metrics, py::name("compute_quality_metrics"), py::arg("self"),
                              py::arg("n_frames") = 24, py::arg("batch_size") = 1048576));
  add_method(ns, "compute_residuals",
             py::cpp_function(&compute_residuals, py::name("compute_residuals"), py::arg("self"),
                              py::arg("threshold") = 0.005, py::arg("batch_size") = 1048576,
                              py::arg("quantize") = "int8"));
  // The four sizes may be given by position; the threshold and the dtype are keyword-only and have
  // no default, so a caller must state both.
  add_method(ns, "_build_residual_bytes",
             py::cpp_function(&build_residual_bytes, py::name("_build_residual_bytes"), py::arg("self"), py::arg("T_"),
                              py::arg("H_"), py::arg("W_"), py::arg("C_"), py::kw_only(), py::arg("residual_threshold"),
                              py::arg("residual_dtype")));
  add_method(ns, "_build_outer_meta",
             py::cpp_function(&build_outer_meta, py::name("_build_outer_meta"), py::arg("self"), py::arg("pixel_shape")));
  add_method(ns, "_build_v09_artifacts",
             py::cpp_function(&build_v09_artifacts, py::name("_build_v09_artifacts"), py::arg("self"), py::kw_only(),
                              py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals") = false,
                              py::arg("residual_threshold") = 0.005, py::arg("residual_dtype") = "int16"));
  add_method(ns, "_build_weights_bytes", forwarded("_build_weights_bytes"));
  add_method(ns, "_build_mask_bytes", forwarded("_build_mask_bytes"));
  add_method(ns, "_serialized_model", forwarded("_serialized_model"));
}

}  // namespace quorlib_py::encoder::tensor
