// quorlib.encoder.compressor, training: the host-streaming loop of the native
// encoder and the helpers it is built from (see fit.hpp).
//
// The producer thread "qrva-native-batch-prefetch" is a Python thread whose
// body is compiled code: it releases the GIL at once and takes it again only
// to call Python (a replaced batch fill, a fused gatherer object). Batches
// travel through the core's bounded queues; every wait of the training thread
// releases the GIL and answers Ctrl-C. Every exit of the loop - the end, an
// early stop, an error, a KeyboardInterrupt - stops and joins the producer.
#include "quorlib/encoder/fit.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/half.hpp"
#include "common/thread_pool.hpp"
#include "encoder/band_weights.hpp"
#include "encoder/batch_staging.hpp"
#include "encoder/cdf_sampling.hpp"
#include "encoder/field_passes.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/stream_training.hpp"
#include "encoder/fit_options.hpp"
#include "encoder/fit_path.hpp"
#include "encoder/host_training.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/state_access.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
using quorlib::Half;
using Slot = quorlib::encoder::PreparedSlot;
using pyglue::print_line;

namespace quorlib_py::encoder::compressor {

namespace {

// Trains a model on arrays held in host memory and gives Python the helpers of that training.
// fit() forwards its arguments to _fit_native, which packs them into FitOptions and passes run_fit
// an InMemoryFit through hooks for the streaming source, the resident pools and the host-streaming
// loop. In that loop a producer thread fills numbered pairs of coordinate and target buffers, and
// the training thread passes them to the model's step. Arrays are brought to known types under the
// GIL and then read as raw spans without it, so the arrays must outlive their spans.
constexpr const char* kThreadName = "qrva-native-batch-prefetch";
constexpr const char* kModule = "quorlib.encoder.compressor";

// ------------------------------------------------------------ small conversions



py::module_ numpy() { return py::module_::import("numpy"); }

// The identity test settles numpy's shared built-in dtypes; equal also accepts a separate dtype
// object of the same type. A float32 array in foreign byte order matches neither, so values_array
// converts it instead of reading its bytes wrongly.
bool dtype_is(const py::array& a, const char* name) { return a.dtype().is(py::dtype(name)) || a.dtype().equal(py::dtype(name)); }

// a as a C-contiguous array (a copy only when it is not one already).
py::array contiguous(py::handle a) { return numpy().attr("ascontiguousarray")(a); }

// The numbers are copied out, so the result does not depend on the array's lifetime. A scalar
// gives a vector of one, because ascontiguousarray returns at least one dimension.
std::vector<double> doubles(py::handle a) {
  const py::array d = numpy().attr("ascontiguousarray")(a, py::arg("dtype") = "float64");
  const auto* p = static_cast<const double*>(d.data());
  return {p, p + d.size()};
}

// Nothing is checked here: the caller must already know that the array is C-contiguous and holds
// T. The span does not keep the array alive, so a reference must be held for as long as the span
// is in use.
template <class T>
std::span<const T> cview(const py::array& a) {
  return {static_cast<const T*>(a.data()), static_cast<std::size_t>(a.size())};
}
// The writable counterpart of cview, with the same duties for the caller. A read-only array is
// refused before any worker gets its pointer.
template <class T>
std::span<T> mview(py::array& a) {
  if (!a.writeable()) throw quorlib::ValueError("output buffer is read-only");
  return {static_cast<T*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}

// Training values: float32 or float16, two dimensions, C-contiguous.
py::array values_array(py::handle obj, const char* what) {
  py::array a = contiguous(obj);
  // float16 is kept as it is, so a half-precision mirror is not widened again. Other types,
  // float64 and integers among them, become float32, which leaves with_values two cases to tell
  // apart.
  if (!dtype_is(a, "float32") && !dtype_is(a, "float16")) a = a.attr("astype")("float32");
  if (a.ndim() != 2) throw quorlib::ValueError(std::string(what) + " must be a 2-D array (rows, columns)");
  return a;
}

py::array float32_array(py::handle obj, const char* what) {
  py::array a = numpy().attr("ascontiguousarray")(obj, py::arg("dtype") = "float32");
  (void)what;
  return a;
}

// Sample indices as uint32, int64 or uint64 (other integer types as int64).
py::array index_array(py::handle obj, const char* what) {
  py::array a = contiguous(obj);
  // An empty array passes whatever its type, because numpy makes an empty list float64; the
  // conversion below turns it into int64 of length 0. A non-empty float or bool array is refused
  // rather than rounded into positions.
  if (a.dtype().kind() != 'i' && a.dtype().kind() != 'u' && a.size() != 0)
    throw quorlib::TypeError(std::string(what) + " must hold integers, not " + pyglue::text_of(a.dtype()));
  // An int32 or uint8 array, for example, becomes int64 here, so with_index has three element
  // types to handle.
  if (!(dtype_is(a, "uint32") || dtype_is(a, "int64") || dtype_is(a, "uint64"))) a = a.attr("astype")("int64");
  return a.attr("reshape")(-1);
}

// Calls f with a span of the array's real element type. The last branch takes int64 for granted,
// so idx must come from index_array. The return type is deduced from three calls, so f must return
// the same type for each element type.
template <class F>
decltype(auto) with_index(const py::array& idx, F&& f) {
  if (dtype_is(idx, "uint32")) return f(cview<std::uint32_t>(idx));
  if (dtype_is(idx, "uint64")) return f(cview<std::uint64_t>(idx));
  return f(cview<std::int64_t>(idx));
}
// Everything that is not float16 is read as float32, so v must come from values_array or have a
// type the caller has checked. As in with_index, f must return one type for both cases.
template <class F>
decltype(auto) with_values(const py::array& v, F&& f) {
  if (dtype_is(v, "float16")) return f(cview<Half>(v));
  return f(cview<float>(v));
}

// ------------------------------------------------------------ module helpers

py::object as_numpy(py::handle value) {
  // An ndarray comes back as the same object, without a copy. Anything else must offer the tensor
  // methods: detach leaves the gradient graph and cpu moves the data to host memory, both of which
  // have to happen before numpy() can expose it.
  if (pyglue::is_instance(value, numpy().attr("ndarray"))) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(value).attr("detach")().attr("cpu")().attr("numpy")();
}

// The environment is read at each call, so a changed setting counts from the next run on. The size
// of the common thread pool goes in as the second input.
int prep_threads() { return enc::stream_prep_threads(pyglue::env_var("QUORLIB_NATIVE_STREAM_PREP_THREADS"), static_cast<unsigned>(quorlib::threads::pool_threads())); }
int buffer_count() { return enc::stream_buffer_count(pyglue::env_var("QUORLIB_NATIVE_STREAM_BUFFERS")); }

py::object available_memory() {
  const auto v = enc::available_memory_bytes();
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// The input comes back without a mirror in four cases: the trainer does not take float16, the
// values are float16 already, want_fp16_mirror declines, or numpy cannot allocate the mirror. A
// caller must therefore look at the dtype of the result and not assume float16.
py::object stream_values(py::handle values_obj, py::handle target_dtype) {
  py::array values = numpy().attr("asarray")(values_obj);
  if (!py::dtype::from_args(py::reinterpret_borrow<py::object>(target_dtype)).equal(py::dtype("float16")) ||
      dtype_is(values, "float16"))
    return values;
  const auto elements = static_cast<std::int64_t>(values.size());
  if (!enc::want_fp16_mirror(pyglue::env_var("QUORLIB_NATIVE_STREAM_FP16_MIRROR"), pyglue::env_var("QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB"),
                             elements, enc::available_memory_bytes()))
    return values;
  // The conversion reads float32. Contiguous float32 values pass without a copy, while float64
  // values need a temporary of 4 bytes per element that lives until the mirror is filled.
  py::array src = numpy().attr("ascontiguousarray")(values, py::arg("dtype") = "float32");
  py::array mirror;
  try {
    mirror = numpy().attr("empty")(values.attr("shape"), py::arg("dtype") = "float16");
  } catch (py::error_already_set& e) {
    // The mirror saves work but is not needed for a correct fit, so running out of memory falls
    // back to the unconverted values. Any other Python error goes on to the caller.
    if (e.matches(PyExc_MemoryError)) return values;
    throw;
  }
  {
    // Both arrays are in C order, so element i of one belongs to element i of the other. The spans
    // are made while the GIL is still held, and src and mirror keep the memory alive during the
    // conversion.
    const auto in = cview<float>(src);
    const auto out = mview<Half>(mirror);
    const py::gil_scoped_release release;
    enc::convert_to_half(in, out, quorlib::threads::machine_threads(8));
  }
  // A half takes 2 bytes, so 1,000,000 elements are reported as 2,000,000 bytes.
  print_line("Native CUDA host target mirror: FP16 " + enc::format_mb(elements * 2) +
             " (avoids per-batch FP32 conversion)");
  return mirror;
}

// The arrays of one batch fill, checked against each other.
struct FillArrays {
  // coords and targets are the caller's own arrays and are written in place; the other four may be
  // converted copies. Holding them here keeps their memory valid while run_fill works without the
  // GIL.
  py::array selected, values, spatial, times, coords, targets;
  std::int64_t spatial_size = 1;
  std::int64_t columns = 0;
};

// Inputs are converted where needed, but outputs are refused when they do not fit: a converted
// copy would receive the rows and the caller's array would stay unchanged.
FillArrays fill_arrays(py::handle selected, py::handle values, py::handle spatial, py::handle times,
                       py::handle spatial_size, py::handle coords, py::handle targets) {
  FillArrays f;
  f.selected = index_array(selected, "selected");
  f.values = values_array(values, "values");
  f.spatial = float32_array(spatial, "spatial_coords");
  f.times = float32_array(times, "time_values");
  f.spatial_size = pyglue::saturated_int64(spatial_size);
  if (f.spatial_size <= 0) throw quorlib::ValueError("spatial_size must be positive");
  f.columns = static_cast<std::int64_t>(f.values.shape(1));
  // The borrow takes a reference without looking at the type, so the isinstance test below has to
  // come before the first use of dtype, flags or shape.
  f.coords = py::reinterpret_borrow<py::array>(coords);
  f.targets = py::reinterpret_borrow<py::array>(targets);
  if (!py::isinstance<py::array>(coords) || !py::isinstance<py::array>(targets))
    throw quorlib::TypeError("coords and targets must be numpy arrays");
  // The fill writes three packed floats per row, x, y and t, so a strided view or another width
  // would put values in the wrong places.
  if (!dtype_is(f.coords, "float32") || !(f.coords.flags() & py::array::c_style) || f.coords.ndim() != 2 ||
      f.coords.shape(1) != 3)
    throw quorlib::ValueError("coords must be a C-contiguous float32 array (batch, 3)");
  // The target width must equal the number of value columns. With values of shape (1000, 4), for
  // example, targets of shape (256, 4) pass and (256, 3) raises ValueError.
  if (!(dtype_is(f.targets, "float32") || dtype_is(f.targets, "float16")) || !(f.targets.flags() & py::array::c_style) ||
      f.targets.ndim() != 2 || f.targets.shape(1) != f.columns)
    throw quorlib::ValueError("targets must be a C-contiguous float32 or float16 array (batch, columns)");
  const std::vector<std::int64_t> table(f.spatial.shape(), f.spatial.shape() + f.spatial.ndim());
  enc::check_spatial_table(table, f.spatial_size);
  return f;
}

// The returned source holds spans into the arrays of f and values, so it must not outlive them.
template <class V>
enc::StageSource<V> stage_source(std::span<const V> values, const FillArrays& f) {
  return {values, f.columns, cview<float>(f.spatial), cview<float>(f.times), f.spatial_size};
}

// The fill of FillArrays rows [0, len(selected)), GIL released.
void run_fill(FillArrays& f, int workers) {
  auto coords = mview<float>(f.coords);
  const bool half_targets = dtype_is(f.targets, "float16");
  py::array& targets = f.targets;
  // The two nested dispatches and the test on the targets pick one of twelve typed fills: three
  // index types, two value types and two target types. The inner loops then run without a type
  // test per element.
  with_index(f.selected, [&](auto sel) {
    with_values(f.values, [&](auto vals) {
      using V = typename decltype(vals)::value_type;
      using I = typename decltype(sel)::value_type;
      const auto src = stage_source<V>(vals, f);
      // From here on the fill works on raw memory, so other Python threads can run meanwhile. The
      // arrays stay alive through f, which the caller owns until this function returns.
      const py::gil_scoped_release release;
      if (half_targets)
        enc::fill_stream_batch<I, V, Half>(sel, src, {coords, mview<Half>(targets)}, workers);
      else
        enc::fill_stream_batch<I, V, float>(sel, src, {coords, mview<float>(targets)}, workers);
      return 0;
    });
    return 0;
  });
}

// The fill that Python code calls. The executor is not used to run anything: None means one
// thread, and any other object allows up to the requested number, with 64 as the ceiling.
void fill_native_stream_batch(py::handle selected, py::handle values, py::handle spatial, py::handle times,
                              py::handle spatial_size, py::handle coords, py::handle targets, py::handle executor,
                              py::handle workers_obj) {
  FillArrays f = fill_arrays(selected, values, spatial, times, spatial_size, coords, targets);
  const auto n = static_cast<std::int64_t>(f.selected.size());
  // There is never more than one worker per row and never fewer than one worker. Eight workers for
  // 3 rows become 3, zero workers become 1, and an empty selection still gives 1.
  const int workers = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(pyglue::saturated_int64(workers_obj), 1), std::max<std::int64_t>(n, 1)));
  // The caller's executor is a Python object; the slices run on as many
  // threads of the common pool.
  run_fill(f, executor.is_none() ? 1 : std::min(workers, 64));
}

}  // namespace

py::object host_array(py::handle value) { return as_numpy(value); }

// Checks the state's arrays against the grid in meta_info and returns the grid's cell count, which
// InMemoryFit::samples takes as its spatial_size. A values array without a shape counts as zero
// rows.
std::int64_t check_prepared_tables(py::handle self) {
  const enc::HostArray values = prepared_array(self, Slot::values), mask = prepared_array(self, Slot::mask);
  const enc::HostArray spatial = prepared_array(self, Slot::spatial), times = prepared_array(self, Slot::times);
  py::object meta = native(self).meta_info;
  // A grid of a negative extent, or whose cell count is no number, matches no table.
  const std::int64_t h = pyglue::saturated_int64(pyglue::item(meta, "height"));
  const std::int64_t w = pyglue::saturated_int64(pyglue::item(meta, "width"));
  // A grid of 100 by 200 gives 20000 cells. A negative side or a product that overflows gives 0,
  // and the check below then decides with that number instead of a wrapped one.
  const std::int64_t cells = h < 0 || w < 0 ? 0 : quorlib::checked_mul(h, w).value_or(0);
  enc::check_fit_tables(mask.size(), values.shape().empty() ? 0 : values.shape()[0], spatial.shape(),
                        spatial.as<const float>(), times.as<const float>(), cells);
  return cells;
}

// The same fill for C++ callers, who give a plain thread count and no executor. The count is
// limited by the number of rows but not by 64: with 1000 rows, 100 workers stay 100 here, while
// the Python entry would use 64.
void fill_native_stream_batch_on(py::handle selected, py::handle values, py::handle spatial, py::handle times,
                                 py::handle spatial_size, py::handle coords, py::handle targets, int workers) {
  FillArrays f = fill_arrays(selected, values, spatial, times, spatial_size, coords, targets);
  const auto n = static_cast<std::int64_t>(f.selected.size());
  workers = static_cast<int>(std::min<std::int64_t>(std::max(workers, 1), std::max<std::int64_t>(n, 1)));
  run_fill(f, workers);
}

namespace {

// The two-level record <-> (local_cdf, block_cdf, block_totals, block_size).
enc::HierarchicalCdf cdf_from(py::handle sampler, std::int64_t valid_count) {
  // Any iterable of four entries is accepted, not just a tuple, because a replaced sampler may
  // return a list. Another length is refused before an entry is read.
  py::tuple t = pyglue::steal(PySequence_Tuple(sampler.ptr()));
  if (t.size() != 4) throw quorlib::ValueError("a sampler is (local_cdf, block_cdf, block_totals, cdf_block_size)");
  enc::HierarchicalCdf cdf;
  py::array local = numpy().attr("ascontiguousarray")(t[0], py::arg("dtype") = "float32");
  py::array bc = numpy().attr("ascontiguousarray")(t[1], py::arg("dtype") = "float64");
  py::array bt = numpy().attr("ascontiguousarray")(t[2], py::arg("dtype") = "float64");
  const auto l = cview<float>(local);
  const auto c = cview<double>(bc);
  const auto b = cview<double>(bt);
  // The numbers are copied into the record's own vectors. Sampling can then run without the GIL,
  // and the record stays valid after the Python arrays are gone.
  cdf.local_cdf.assign(l.begin(), l.end());
  cdf.block_cdf.assign(c.begin(), c.end());
  cdf.block_totals.assign(b.begin(), b.end());
  cdf.block_size = pyglue::saturated_int64(t[3]);
  // The record may come from Python code, so it is checked against the number of valid samples
  // before a search uses it to produce positions.
  enc::check_hierarchical_cdf(cdf, valid_count);
  return cdf;
}

// Makes a one-dimensional copy, so the vector may be a temporary. It creates a Python object and
// therefore needs the GIL; an empty vector gives an array of length 0.
template <class T>
py::array to_numpy(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The reverse of cdf_from, and the order of the four entries must match it. During a fit the
// record makes the whole trip: importance_sampler returns this tuple and the training hook reads
// it back with cdf_from.
py::tuple cdf_to(const enc::HierarchicalCdf& cdf) {
  return py::make_tuple(to_numpy(cdf.local_cdf), to_numpy(cdf.block_cdf), to_numpy(cdf.block_totals),
                        py::int_(cdf.block_size));
}

py::array sample_cdf(py::handle rng, py::handle sampler, py::handle count_obj, py::handle valid_obj) {
  const std::int64_t count = std::max<std::int64_t>(0, pyglue::saturated_int64(count_obj));
  const std::int64_t valid = pyglue::saturated_int64(valid_obj);
  // The record is checked before the count is looked at, so a malformed sampler raises an error
  // even when no samples are asked for. A negative count has already become 0.
  const enc::HierarchicalCdf cdf = cdf_from(sampler, valid);
  if (count == 0) return to_numpy(std::vector<std::int64_t>{});
  if (valid <= 0) throw quorlib::ValueError("valid_count must be positive to draw samples");
  py::object r = py::reinterpret_borrow<py::object>(rng);
  // Two separate draws are made, so a count of 5 uses ten uniforms from rng. Swapping or merging
  // these calls would change the positions that a seeded generator produces.
  py::array bu = numpy().attr("ascontiguousarray")(r.attr("random")(count), py::arg("dtype") = "float64");
  py::array wu = numpy().attr("ascontiguousarray")(r.attr("random")(count), py::arg("dtype") = "float64");
  // rng can be any object with a random method, so the lengths are tested before the two spans are
  // read side by side.
  if (bu.size() != count || wu.size() != count) throw quorlib::ValueError("rng.random(n) must return n numbers");
  std::vector<std::int64_t> out;
  {
    const auto a = cview<double>(bu);
    const auto b = cview<double>(wu);
    const py::gil_scoped_release release;
    out = enc::sample_hierarchical_cdf(cdf, a, b, valid);
  }
  return to_numpy(out);
}

py::array flatten_cdf(py::handle sampler, py::handle valid_obj) {
  const std::int64_t valid = pyglue::saturated_int64(valid_obj);
  return to_numpy(enc::flatten_hierarchical_cdf(cdf_from(sampler, valid), valid));
}

// data_range as [min, max] rows: a two-column table, or the first two entries
// of anything else as one shared pair.
std::vector<std::array<double, 2>> range_rows(py::handle data_range) {
  py::array r = numpy().attr("asarray")(data_range, py::arg("dtype") = "float64");
  std::vector<std::array<double, 2>> rows;
  // A (2, 2) table such as [[0, 1], [5, 9]] gives the rows {0, 1} and {5, 9}, while a flat [0,
  // 255] takes the path below and gives the single shared row {0, 255}.
  if (r.ndim() == 2 && r.shape(1) == 2) {
    r = contiguous(r);
    const auto v = cview<double>(r);
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) rows.push_back({v[i], v[i + 1]});
    // A table of shape (0, 2) has no row that could serve a band. It ends here in
    // ZeroDivisionError instead of returning an empty list to callers that expect at least one
    // row.
    if (rows.empty()) {
      PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
      throw py::error_already_set();
    }
    return rows;
  }
  // Indexing goes through numpy, so an array with fewer than two entries raises IndexError here.
  py::object lo = r[py::int_(0)], hi = r[py::int_(1)];
  rows.push_back({pyglue::float_value(lo), pyglue::float_value(hi)});
  return rows;
}

// Returns the weights, the band power and the relative scale in the order in which
// InMemoryFit::rrmse reads them. Logarithmic data is refused before any array is converted.
py::tuple rrmse_loss_weights(py::handle values_obj, py::handle valid_obj, py::handle data_range, py::handle use_log) {
  if (pyglue::truth(use_log)) throw quorlib::ValueError("MSE_RRMSE is not supported together with use_log");
  py::array values = values_array(values_obj, "values");
  py::array valid = index_array(valid_obj, "valid_positions");
  // Once uint64 is turned into int64, the core function is needed for two index types and not
  // three. Positions count array elements, so they fit in the signed range.
  if (dtype_is(valid, "uint64")) valid = valid.attr("astype")("int64");
  const auto rows = range_rows(data_range);
  const auto dim = static_cast<std::int64_t>(values.shape(1));
  enc::BandLossWeights w = with_index(valid, [&](auto idx) {
    return with_values(values, [&](auto vals) {
      using V = typename decltype(vals)::value_type;
      using I = std::conditional_t<std::is_same_v<typename decltype(idx)::value_type, std::uint32_t>, std::uint32_t, std::int64_t>;
      // with_index still compiles its uint64 branch, and this maps that branch to int64 so that it
      // builds. It is not reached at run time because of the conversion above; for the other two
      // types the cast changes nothing.
      const std::span<const I> ids(reinterpret_cast<const I*>(idx.data()), idx.size());
      const py::gil_scoped_release release;
      return enc::rrmse_loss_weights<V, I>(vals, dim, ids, rows, false);
    });
  });
  return py::make_tuple(to_numpy(w.weights), to_numpy(w.band_power), py::float_(w.relative_scale));
}

py::object choice_tuple(const enc::BatchChoice& c) {
  return py::make_tuple(py::int_(c.batch_size), c.reason ? py::object(py::str(*c.reason)) : py::object(py::none()));
}

// Reads what the trainer says about its device. A missing or None number counts as 0, and a device
// that is not a string gives an empty name, so a trainer without these attributes does not raise
// an error here.
enc::DeviceLimits device_limits(py::handle model) {
  enc::DeviceLimits d;
  py::object dev = pyglue::attr_or(model, "device", py::none());
  d.device = PyUnicode_Check(dev.ptr()) ? pyglue::utf8(dev) : std::string();
  auto int_attr = [&](const char* name) -> std::int64_t {
    py::object v = pyglue::attr_or(model, name, py::int_(0));
    return v.is_none() ? 0 : pyglue::saturated_int64(v);
  };
  d.storage_limit_bytes = int_attr("storage_limit_bytes");
  d.training_scratch_bytes_per_query = int_attr("training_scratch_bytes_per_query");
  return d;
}

enc::BatchChoice training_batch_size(py::handle model, std::int64_t requested) {
  // A request of zero or less is an error of the caller, so it is refused before the environment
  // settings are applied.
  if (requested <= 0) throw quorlib::ValueError("batch_size must be positive");
  const enc::BatchSizeSettings s{pyglue::env_var("QUORLIB_NATIVE_BATCH_CAP"), pyglue::env_var("QUORLIB_NATIVE_BATCH_FRACTION"),
                                 pyglue::env_var("QUORLIB_NATIVE_BATCH_MAX")};
  return enc::training_batch_size(device_limits(model), requested, s);
}

// ------------------------------------------------------------ importance sampler

py::tuple importance_sampler(py::object self, py::handle values_obj, py::handle valid_obj, py::handle spatial_obj,
                             py::handle times_obj, py::handle spatial_size, py::handle batch_obj, py::handle alpha_obj) {
  // The sampler is built from the model's present errors: for a range of samples the query below
  // fills coordinates and targets, runs the model forward and returns both results for the core to
  // compare. The arrays passed in are the same ones the training uses.
  py::object model = native(self).model;
  py::array values = values_array(values_obj, "values");
  py::array valid = index_array(valid_obj, "valid_positions");
  const auto n = static_cast<std::int64_t>(valid.size());
  const auto C = static_cast<std::int64_t>(values.shape(1));
  const auto alpha = static_cast<float>(pyglue::float_value(alpha_obj));
  const std::int64_t batch = pyglue::saturated_int64(batch_obj);
  py::module_ np = numpy();
  // These live outside the query because the SampleQuery it returns only points into them. The
  // next query replaces both arrays, so the spans of one query are valid until the next one
  // starts.
  py::array pred, targets;
  const auto query = [&](std::int64_t start, std::int64_t end) {
    // importance_sampler_pass runs without the GIL, so each query has to take it before it makes
    // arrays or calls the model.
    return pyglue::with_gil([&] {
      // The range is half open: start 0 and end 256 pick the first 256 valid positions, and the
      // arrays below get end - start rows.
      py::array sel = valid.attr("__getitem__")(py::slice(start, end, 1));
      py::array coords = np.attr("empty")(py::make_tuple(end - start, 3), py::arg("dtype") = "float32");
      targets = np.attr("empty")(py::make_tuple(end - start, C), py::arg("dtype") = "float32");
      FillArrays f = fill_arrays(sel, values, spatial_obj, times_obj, spatial_size, coords, targets);
      run_fill(f, 1);
      // The model may return another type or layout. The converted array is stored in pred and not
      // in a local variable, since the span returned below needs it to stay alive.
      pred = np.attr("ascontiguousarray")(model.attr("forward")(coords), py::arg("dtype") = "float32");
      return enc::SampleQuery{cview<float>(pred), cview<float>(targets)};
    });
  };
  enc::HierarchicalCdf cdf;
  {
    const py::gil_scoped_release release;
    cdf = enc::importance_sampler_pass(n, C, batch, alpha, query);
  }
  return cdf_to(cdf);
}

// ------------------------------------------------------------ the host-streaming run

// Everything the producer shares with the training thread. Owned jointly by
// the run and the producer's body, so it outlives both.
struct StreamRun {
  // The spans in samples point into these arrays, so none of them may be replaced once the views
  // have been taken.
  py::array values, positions, spatial, times;
  std::vector<py::array> coords, targets;
  std::int64_t spatial_size = 1;
  int prep_workers = 1;
  // Typed views of the arrays above, for the producer without the GIL.
  enc::HostSamples samples;
  // These lists run in step with coords and targets: a buffer number b from the channel selects
  // the same pair in all four.
  std::vector<std::span<float>> coord_views;
  std::vector<enc::BatchTargets> target_views;
  py::object python_fill;    // a replaced _fill_native_stream_batch, or null
  py::object fused_gather;   // a NativeBatchGather, or null
  enc::ProducerPlan plan;
  std::unique_ptr<enc::BatchChannel> channel;
  enc::SamplerSlot slot;

  ~StreamRun() {
    // Python objects are released with the GIL held.
    if (!Py_IsInitialized()) return;
    // The last owner may be the producer's body or the training thread, so the GIL is taken here
    // whatever the calling thread holds; taking it twice on one thread is harmless.
    py::gil_scoped_acquire gil;
    values = py::array();
    positions = py::array();
    spatial = py::array();
    times = py::array();
    coords.clear();
    targets.clear();
    python_fill = py::object();
    fused_gather = py::object();
  }
};

// The producer thread's body.
void produce(const std::shared_ptr<StreamRun>& run) {
  StreamRun& r = *run;
  // A Python thread starts with the GIL held. Waiting for a free buffer without giving it up would
  // block the training thread, whose hooks need the GIL to hand buffers back.
  const py::gil_scoped_release nogil;
  try {
    // Fills buffer b with the samples that order names. A replaced Python function is preferred
    // when there is one; otherwise the core writes through the typed views and the GIL is not
    // needed.
    const enc::OrderedFill fill = [&](std::span<const std::uint64_t> order, int b) {
      const auto k = static_cast<std::size_t>(b);
      if (r.python_fill) {
        // The positions are looked up before the GIL is taken, so the training thread is held up
        // for the Python call and not for this work.
        const std::vector<std::uint64_t> sel = enc::selected_positions(r.samples, order);
        const py::gil_scoped_acquire gil;
        // The replacement gets int64 positions, an index type that numpy code can use directly.
        py::array s = to_numpy(std::vector<std::int64_t>(sel.begin(), sel.end()));
        r.python_fill(s, r.values, r.spatial, r.times, r.spatial_size, r.coords[k], r.targets[k],
                      py::arg("executor") = py::none(), py::arg("workers") = r.prep_workers);
        return;
      }
      enc::fill_ordered_batch(r.samples, order, r.coord_views[k], r.target_views[k], r.prep_workers);
    };
    // The gatherer is told a start, a stride and an offset instead of a list of positions. It can
    // therefore follow a regular pass but not the draws of an importance sampler, which is why
    // host_streaming leaves it out when importance sampling is on.
    const enc::FusedFill fused = [&](std::uint64_t start, const enc::PassOrder& pass, int b) {
      const py::gil_scoped_acquire gil;
      r.fused_gather.attr("fill")(r.positions, r.values, r.spatial, r.times, r.spatial_size, start, pass.stride,
                                  pass.offset, r.coords[static_cast<std::size_t>(b)],
                                  r.targets[static_cast<std::size_t>(b)]);
    };
    // A null pointer tells the core that there is no gatherer. Both functions are locals of this
    // body and stay valid until the call returns.
    enc::produce_batches(r.plan, *r.channel, r.slot, fill, r.fused_gather ? &fused : nullptr);
  } catch (...) {
    // Only the set-up above can get here (produce_batches queues its own failures).
    r.channel->end_stream(std::current_exception());
  }
}

// What InMemoryFit::host hands to the loop. The arrays are further references to the fit's own
// arrays and not copies; options points to the caller's object, which must last for the whole run.
struct HostStreamInputs {
  py::object self, model;
  std::string device;
  py::array values, positions, spatial, times;
  std::int64_t spatial_size = 1, valid_count = 0, batch_size = 1;
  std::optional<double> rrmse_scale;
  enc::StepPlan steps;
  const enc::FitOptions* options = nullptr;
};

// The package attributes the host-streaming run reaches, looked up when used.
struct HostStreamModule {
  // fill_batch is the name that users may replace, and own_fill is a second name for the built-in
  // function. Comparing the two objects shows whether a replacement is in place.
  const pyglue::ModuleHook stream_values{kModule, "_native_stream_values"};
  const pyglue::ModuleHook fill_batch{kModule, "_fill_native_stream_batch"};
  const pyglue::ModuleHook own_fill{kModule, "_native_fill"};
  const pyglue::ModuleHook batch_gather{"quorlib._native", "NativeBatchGather"};
};

// The hooks of the host-streaming loop: the trainer's step, the encoder's
// importance sampler and the progress bar. Each takes the GIL for its call.
enc::HostTrainingHooks host_training_hooks(const HostStreamInputs& in, const StreamRun& run, double alpha,
                                           pyglue::ProgressBar& pbar, const py::object& step_fn) {
  // The hooks keep references to in, run, pbar and step_fn, so these must outlive the training
  // loop. step_fn is still empty when the hooks are made and has to be set before the first step.
  enc::HostTrainingHooks h;
  h.print = [](const std::string& line) { pyglue::with_gil([&] { print_line(line); }); };
  h.interrupt_check = pyglue::interrupt_check();
  h.progress_open = [&in, &pbar](std::int64_t total) {
    pyglue::with_gil([&] { pbar.open(total, "Training native_" + in.device); });
  };
  h.progress_step = [&pbar] { pyglue::with_gil([&] { pbar.update(1); }); };
  h.progress_close = [&pbar] { pyglue::with_gil([&] { pbar.close(); }); };
  h.progress_fields = [&pbar](const std::vector<std::pair<std::string, std::string>>& fields) {
    pyglue::with_gil([&] {
      py::dict d;
      for (const auto& [k, v] : fields) d[py::str(k)] = v;
      pbar.set_postfix(d);
    });
  };
  // The sampler is called through the encoder object, so a subclass can override it. Its result
  // goes through cdf_from, which checks it against the number of valid samples.
  h.importance_sampler = [&in, alpha] {
    return pyglue::with_gil([&] {
      return cdf_from(in.self.attr("_native_importance_sampler")(in.values, in.positions, in.spatial, in.times,
                                                                 in.spatial_size, in.batch_size, alpha),
                      in.valid_count);
    });
  };
  // Reading the loss is requested through read_loss. A step that returns None gives an empty
  // optional, which the loop can tell apart from a loss of 0.
  h.train_step = [&run, &step_fn](int b, double lr, bool read) {
    return pyglue::with_gil([&]() -> std::optional<double> {
      const py::object loss = step_fn(run.coords[static_cast<std::size_t>(b)],
                                      run.targets[static_cast<std::size_t>(b)], lr, py::arg("read_loss") = read);
      if (loss.is_none()) return std::nullopt;
      return pyglue::float_value(loss);
    });
  };
  return h;
}

// Works in four stages: the arrays, views and buffers are set up, the producer is started, the
// core's loop trains without the GIL, and cleanup stops the producer on both the normal and the
// failing way out. The result is what the core's loop returns.
bool host_streaming(const HostStreamInputs& in) {
  const enc::FitOptions& o = *in.options;
  py::module_ np = numpy();
  const HostStreamModule mod;

  // Set-up, before the producer exists.
  const bool half_targets = enc::half_stream_targets(in.device, pyglue::env_var("QUORLIB_CUDA_STREAM_TARGET_DTYPE"));
  // The thread's body keeps a copy of this pointer, so the buffers stay valid for the producer
  // even if this function has already left.
  auto run = std::make_shared<StreamRun>();
  // The mirror function can be replaced from Python, so its result is checked again for type,
  // layout and two dimensions. This must come before the spans below, which point into the final
  // array.
  run->values = values_array(mod.stream_values.get()(in.values, np.attr(half_targets ? "float16" : "float32")), "values");
  run->prep_workers = prep_threads();
  const int buffers = buffer_count();
  run->positions = in.positions;
  run->spatial = in.spatial;
  run->times = in.times;
  run->spatial_size = in.spatial_size;
  enc::HostSamples& samples = run->samples;
  samples.columns = static_cast<std::int64_t>(run->values.shape(1));
  // The type is read from the array itself, because a request for float16 can still come back as
  // float32 when no mirror was made.
  if (dtype_is(run->values, "float16"))
    samples.values = cview<Half>(run->values);
  else
    samples.values = cview<float>(run->values);
  if (dtype_is(run->positions, "uint32"))
    samples.positions = cview<std::uint32_t>(run->positions);
  else if (dtype_is(run->positions, "uint64"))
    samples.positions = cview<std::uint64_t>(run->positions);
  else
    samples.positions = cview<std::int64_t>(run->positions);
  samples.spatial_coords = cview<float>(run->spatial);
  samples.time_values = cview<float>(run->times);
  samples.spatial_size = in.spatial_size;

  const bool importance_on = o.importance_sampling;
  // The gatherer has to be switched on by setting the variable to 1 and is taken only for a narrow
  // case: a wgpu device, no importance sampling, uint32 positions, float32 values and a coordinate
  // table of shape (spatial_size, 2). If one condition fails, the ordinary fill does the work.
  if (pyglue::env_var("QUORLIB_NATIVE_FUSED_GATHER").value_or("0") == "1" && in.device == "wgpu" && !importance_on &&
      dtype_is(in.positions, "uint32") && dtype_is(run->values, "float32") && in.spatial.ndim() == 2 &&
      in.spatial.shape(0) == in.spatial_size && in.spatial.shape(1) == 2) {
    const py::object gather = mod.batch_gather.find();
    if (!gather.is_none()) {
      run->fused_gather = gather(run->prep_workers);
      print_line("Native fused host gather: " + std::to_string(run->prep_workers) + " workers");
    }
  }
  // A replaced batch fill is honoured (it runs with the GIL, once per batch).
  py::object fill = mod.fill_batch.get();
  // Without a replacement python_fill stays null, and the producer fills its batches in C++
  // without the GIL.
  if (!mod.own_fill.is(fill)) run->python_fill = fill;

  run->channel = std::make_unique<enc::BatchChannel>(buffers);
  for (int b = 0; b < buffers; ++b) {
    // The buffers are made once and reused for the whole run. With a batch of 524288, one
    // coordinate buffer takes 524288 * 3 * 4 = 6291456 bytes, and a half-precision target buffer
    // with 4 columns takes 4194304 bytes.
    run->coords.push_back(np.attr("empty")(py::make_tuple(in.batch_size, 3), py::arg("dtype") = "float32"));
    py::array targets = np.attr("empty")(py::make_tuple(in.batch_size, samples.columns),
                                         py::arg("dtype") = half_targets ? "float16" : "float32");
    // The view points to the numpy buffer and not to the vector's element, so it stays valid when
    // the vector grows and moves its handles.
    run->coord_views.push_back(mview<float>(run->coords.back()));
    if (half_targets)
      run->target_views.emplace_back(mview<Half>(targets));
    else
      run->target_views.emplace_back(mview<float>(targets));
    // Moving the handle leaves the data where it is, so the view taken above still fits.
    run->targets.push_back(std::move(targets));
  }
  // The step counts come from the same StepPlan that the training loop receives, so both sides
  // work from the same totals.
  run->plan = {in.valid_count, in.batch_size, in.steps.sampling_steps_per_pass, in.steps.total_steps, 42};

  enc::HostTraining training;
  training.steps = in.steps;
  training.lr = o.lr;
  training.early_stop = o.early_stop;
  training.importance = enc::importance_plan(importance_on, in.steps, o.imp_warmup_frac, o.imp_refresh_epochs);
  training.importance_alpha = o.imp_alpha;
  training.rrmse_scale = in.rrmse_scale;
  if (training.importance.enabled) print_line(enc::importance_line(training.importance, training.importance_alpha));

  py::module_ threading = py::module_::import("threading");
  // The lambda holds the run by value; a reference would dangle if the thread outlived this
  // function.
  py::cpp_function body([run]() { produce(run); });
  // As a daemon the thread does not keep the interpreter from exiting.
  py::object producer = threading.attr("Thread")(py::arg("target") = body, py::arg("name") = kThreadName,
                                                 py::arg("daemon") = true);
  // The producer may read the run from this moment on, so the samples, views, buffers, channel and
  // plan must all be complete before this line.
  producer.attr("start")();

  pyglue::ProgressBar pbar;
  // stop() has to come first: a producer waiting on the channel would otherwise stay alive and the
  // loop below would not end. Python's join gives up the GIL while it waits, which a producer
  // inside a Python fill needs in order to finish.
  auto cleanup = [&] {
    run->channel->stop();
    while (pyglue::truth(producer.attr("is_alive")())) producer.attr("join")(0.5);
    pbar.close();
  };
  // The loop runs without the GIL; each hook takes it for its call.
  py::object step_fn;
  const enc::HostTrainingHooks h = host_training_hooks(in, *run, training.importance_alpha, pbar, step_fn);
  bool trained = false;
  try {
    // The producer is already running, so the lookup is inside the try block: a trainer without
    // this method then still goes through cleanup.
    step_fn = in.model.attr("train_step_streaming");
    // If the loop throws, leaving this scope takes the GIL back before the handler runs, so
    // cleanup can call Python.
    const py::gil_scoped_release release;
    trained = enc::run_host_training(training, *run->channel, run->slot, h);
  } catch (...) {
    try {
      cleanup();
    } catch (py::error_already_set& e) {
      // A second error during cleanup is reported as unraisable, so the rethrow below still
      // delivers the error that ended the training.
      e.discard_as_unraisable("stopping the batch producer");
    }
    throw;
  }
  // On the normal way out an error in cleanup is not swallowed but reaches the caller.
  cleanup();
  return trained;
}

// ------------------------------------------------------------ the entry

// One in-memory fit: the encoder's arrays converted once, the trainer, and
// the package's replaceable functions reached when the fit asks.
struct InMemoryFit {
  py::object self, model;
  // A reference to the options of the running call, so the object must not outlive fit_native. The
  // model is filled in by fit_native after construction.
  const enc::FitOptions& o;
  py::array values, mask, spatial, times, positions, rrmse_weights;
  std::int64_t spatial_size = 1, output_dim = 0;
  std::string device;
  // The package's weighting function, looked up when used.
  const pyglue::ModuleHook rrmse_loss_weights{kModule, "_native_rrmse_loss_weights"};

  InMemoryFit(py::object s, const enc::FitOptions& options) : self(std::move(s)), o(options) {}

  // What the encoder holds for the fit: its prepared samples (their index
  // built at its final width, 32 bits whenever the mask allows) and the
  // trainer's device and storage.
  enc::FitInput input() {
    // Besides building the result, this stores device and, through samples, the arrays and sizes
    // that the hooks read later. It must therefore run before run_fit.
    enc::FitInput in;
    in.options = o;
    in.streaming_source = !native(self).streaming_source.is_none();
    if (in.streaming_source) {  // its own fit reads the rest
      // With a streaming source the fit needs just the two coordinate tables from the state.
      // Values, mask, device and storage limit are not looked at, and their fields keep their
      // defaults.
      in.prepared = !prepared_array(self, Slot::spatial).empty() && !prepared_array(self, Slot::times).empty();
      return in;
    }
    in.prepared = !prepared_array(self, Slot::values).empty() && !prepared_array(self, Slot::mask).empty();
    // samples reads the shapes of the arrays, so it is called only when both values and mask hold
    // something.
    if (in.prepared) in.data = samples();
    in.device = device = pyglue::text_of(model.attr("device"));
    // The limit is read for devices that can use resident pools. A trainer on another device does
    // not need the attribute.
    if (enc::resident_pool_device(device))
      in.storage_limit_bytes = pyglue::saturated_int64(model.attr("storage_limit_bytes"));
    in.target_bytes = native(self).state.bytes_per_value();
    in.env = {pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL"),
              {pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION"),
               pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB"),
               pyglue::env_var("QUORLIB_NATIVE_PERSISTENT_MAX_MB")}};
    return in;
  }

  // Brings the state's arrays into their final form and lists the positions of the valid samples
  // in two passes: the first counts the set entries of the mask, the second writes their indices
  // into an array of exactly that size.
  enc::FitData samples() {
    // The state's arrays, already C-contiguous and of their element types.
    const auto held = [&](Slot slot) { return array_view(prepared_array(self, slot)); };
    values = values_array(held(Slot::values), "cpu_values");
    // The mask is flattened so that entry i stands for flat sample i, which is the number stored
    // in positions.
    mask = held(Slot::mask).attr("reshape")(-1);
    spatial = float32_array(held(Slot::spatial), "xyz_cache");
    times = float32_array(held(Slot::times), "time_lut").attr("reshape")(-1);
    const std::span<const bool> view = cview<bool>(mask);
    std::int64_t valid_count = 0;
    {
      const py::gil_scoped_release unlocked;
      valid_count = enc::count_set(view);
    }
    // A mask with nothing set returns an empty description at once. positions, spatial_size and
    // output_dim then keep their initial values and the tables are not checked.
    if (valid_count == 0) return {};
    // The largest index is one less than the mask's size, so it fits in 32 bits up to this limit.
    // An index of 1,000,000 valid samples then takes 4,000,000 bytes instead of 8,000,000.
    const bool u32 = static_cast<std::uint64_t>(mask.size()) <= 4294967295ull;
    const auto fill = [&]<class Index>(py::array_t<Index> out) {
      // The span is made under the GIL and filled without it. Moving out into positions afterwards
      // passes on the handle and leaves the data in place.
      const std::span<Index> dst(out.mutable_data(), static_cast<std::size_t>(valid_count));
      {
        py::gil_scoped_release unlocked;
        enc::set_positions<Index>(view, dst);
      }
      positions = std::move(out);
    };
    if (u32)
      fill(py::array_t<std::uint32_t>(static_cast<py::ssize_t>(valid_count)));
    else
      fill(py::array_t<std::uint64_t>(static_cast<py::ssize_t>(valid_count)));
    // Doubles as the consistency check of the tables and the source of the cell count, so
    // mismatched arrays fail here, before any training starts.
    spatial_size = check_prepared_tables(self);
    output_dim = pyglue::saturated_int64(model.attr("output_dim"));
    return {valid_count, static_cast<std::int64_t>(values.shape(1)), static_cast<std::int64_t>(times.size()), u32};
  }

  // Calls the package's weighting function, which may have been replaced, and splits its tuple
  // into numbers for the core. The weights are also kept as a Python object, because offer(true)
  // hands that object to the trainer; this method must therefore run first.
  enc::RrmseWeights rrmse() {
    py::object meta = native(self).meta_info;
    py::tuple r = rrmse_loss_weights.get()(values, positions, pyglue::item(meta, "data_range"),
                                           py::arg("use_log") = uses_log(self));
    rrmse_weights = r[0];
    enc::RrmseWeights w;
    w.relative_scale = pyglue::float_value(r[2]);
    w.band_power = doubles(r[1]);
    w.weights = doubles(r[0]);
    return w;
  }

  // A trainer without the default-weights rule takes them.
  enc::WeightsOffer offer(bool rrmse_offer) {
    // Without relative weighting the bands count equally: an output_dim of 3 offers [1, 1, 1].
    const py::object weights =
        rrmse_offer ? py::object(rrmse_weights) : py::object(numpy().attr("ones")(output_dim, py::arg("dtype") = "float32"));
    if (!pyglue::has_attr(model, "set_default_loss_weights")) {
      model.attr("set_loss_weights")(weights);
      return {};
    }
    // A true answer ends the matter with a default result. A false one means that other weights
    // are in force, so the model's present loss_weights are read back and reported to the core.
    if (pyglue::truth(model.attr("set_default_loss_weights")(weights))) return {};
    return {false, doubles(model.attr("loss_weights"))};
  }

  // The call goes through the encoder's own attribute and passes everything by keyword, so an
  // override sees named arguments. The result separates two outcomes: whether the pools could be
  // used, and whether training took place.
  enc::PoolAttempt resident(const enc::FitSettings& s, const enc::ResidentPoolBudget& budget) {
    try {
      py::kwargs k;
      k["epochs"] = o.epochs;
      k["batch_size"] = s.batch_size;
      k["lr"] = o.lr;
      k["values"] = values;
      k["valid_positions"] = positions;
      k["spatial_coords"] = spatial;
      k["time_values"] = times;
      k["spatial_size"] = spatial_size;
      k["resident_capacity"] = budget.resident_capacity;
      k["early_stop"] = o.early_stop.enabled;
      k["early_stop_patience"] = o.early_stop.patience;
      k["early_stop_min_delta_rel"] = o.early_stop.min_delta_rel;
      k["early_stop_warmup_epochs"] = o.early_stop.warmup_epochs;
      k["early_stop_ema_alpha"] = o.early_stop.ema_alpha;
      k["importance_sampling"] = o.importance_sampling;
      k["imp_warmup_frac"] = o.imp_warmup_frac;
      k["imp_alpha"] = o.imp_alpha;
      k["imp_refresh_epochs"] = o.imp_refresh_epochs;
      k["pool_bytes_per_sample"] = budget.bytes_per_sample;
      // A missing scale is passed as None, which keeps it apart from a scale of 0.
      k["rrmse_scale"] = s.rrmse_scale ? py::object(py::float_(*s.rrmse_scale)) : py::object(py::none());
      k["rotate_pools"] = budget.rotate_pools;
      return {true, pyglue::truth(self.attr("_fit_native_resident_pools")(**k)), {}};
    } catch (py::error_already_set& e) {
      // A device that refuses the pools raises RuntimeError: the fit falls back.
      if (!e.matches(PyExc_RuntimeError)) throw;
      // The error's text travels back with the failed attempt. Errors that are not a RuntimeError,
      // a KeyboardInterrupt or MemoryError for example, do not get this far and end the fit.
      return {false, false, pyglue::text_of(e.value())};
    }
  }

  void clear_pools() {
    try {
      model.attr("clear_training_pools")();
    } catch (py::error_already_set& c) {
      // A RuntimeError while releasing the pools is dropped, so it does not stop the fit from
      // going on another way; other errors are passed on.
      if (!c.matches(PyExc_RuntimeError)) throw;
    }
  }

  // Collects the fit's arrays and the settings chosen by run_fit for the host-streaming loop.
  // Everything is passed by reference, so no sample data is copied here.
  bool host(const enc::FitSettings& s) {
    HostStreamInputs in;
    in.self = self;
    in.model = model;
    in.device = s.device;
    in.values = values;
    in.positions = positions;
    in.spatial = spatial;
    in.times = times;
    in.spatial_size = spatial_size;
    in.valid_count = s.valid_count;
    in.batch_size = s.batch_size;
    in.rrmse_scale = s.rrmse_scale;
    in.steps = s.steps;
    in.options = &o;
    return host_streaming(in);
  }
};

// The re-entry points of one in-memory fit (run_fit): the encoder's
// overridable methods, the trainer, and the package's replaceable functions.
enc::FitHooks fit_hooks(InMemoryFit& fit) {
  // The hooks hold fit by reference and are used while fit_native is still running. run_fit is
  // called with the GIL held, so unlike the hooks of the host-streaming loop these do not take it
  // themselves.
  enc::FitHooks h;
  h.print = [](const std::string& line) { print_line(line); };
  // The options are turned back into keyword arguments, so an overridden streaming fit gets the
  // same names that _fit_native was called with.
  h.fit_streaming = [&fit] { return pyglue::truth(fit.self.attr("_fit_native_streaming")(**fit_kwargs(fit.o))); };
  h.training_batch_size = [&fit](std::int64_t requested) { return trainer_batch_choice(fit.model, requested); };
  h.rrmse_loss_weights = [&fit] { return fit.rrmse(); };
  h.offer_default_weights = [&fit](bool rrmse) { return fit.offer(rrmse); };
  h.workload_batch_size = [&fit](std::int64_t batch, std::int64_t samples, std::int64_t epochs) {
    return workload_choice(batch, samples, py::int_(epochs), py::str(fit.device));
  };
  h.fit_resident_pools = [&fit](const enc::FitSettings& s, const enc::ResidentPoolBudget& b) { return fit.resident(s, b); };
  h.clear_training_pools = [&fit] { fit.clear_pools(); };
  h.fit_host_streaming = [&fit](const enc::FitSettings& s) { return fit.host(s); };
  return h;
}

bool fit_native(py::object self, const enc::FitOptions& o) {
  InMemoryFit fit(self, o);
  fit.model = native(self).model;
  if (fit.model.is_none()) throw quorlib::RuntimeError("Build the model before calling fit().");
  // input() fills in the arrays and the device text that the hooks use, so it has to come before
  // run_fit. A missing model has been refused by then, since input() already asks it for its
  // device.
  const enc::FitInput in = fit.input();
  return enc::run_fit(in, fit_hooks(fit));
}

}  // namespace

// The module's workload cap, looked up when used (fit.hpp).
enc::BatchChoice workload_choice(std::int64_t batch, std::int64_t samples, py::handle epochs, py::handle device) {
  static const pyglue::ModuleHook workload_batch_size(kModule, "_native_workload_batch_size");
  const py::tuple work = workload_batch_size.get()(batch, samples, epochs, py::arg("device") = device);
  // The reason decides: when it is None or empty, the batch stays as it was given, even if the
  // function returned a different number.
  if (work[1].is_none() || pyglue::text_of(work[1]).empty()) return {batch, std::nullopt};
  return {pyglue::saturated_int64(work[0]), pyglue::text_of(work[1])};
}

enc::BatchChoice trainer_batch_choice(py::handle model, std::int64_t requested) {
  static const pyglue::ModuleHook training_batch_size(kModule, "_native_training_batch_size");
  const py::tuple r = training_batch_size.get()(model, requested);
  // Here the returned batch size counts whether or not there is a reason, unlike in
  // workload_choice.
  return {pyglue::saturated_int64(r[0]), r[1].is_none() ? std::nullopt : std::optional<std::string>(pyglue::text_of(r[1]))};
}

void bind_fit_helpers(py::module_& m) {
  m.def("_native_stream_prep_threads", &prep_threads, "Gather worker threads of one batch (>= 1).");
  m.def("_native_stream_buffer_count", &buffer_count, "Batch buffer pairs in circulation (>= 2).");
  m.def("_available_memory_bytes", &available_memory, "Available physical memory in bytes, or None.");
  m.def("_native_stream_values", &stream_values, py::arg("values"), py::arg("target_dtype"),
        "values, or its float16 mirror when the trainer takes float16 targets and the budget allows.");
  // One function object is created by hand and stored under two names. host_streaming compares
  // them by identity, and two separate def calls would make two objects, so each run would look as
  // if the fill had been replaced.
  py::cpp_function fill(&fill_native_stream_batch, py::name("_fill_native_stream_batch"), py::scope(m),
                        py::sibling(py::getattr(m, "_fill_native_stream_batch", py::none())), py::arg("selected"),
                        py::arg("values"), py::arg("spatial_coords"), py::arg("time_values"), py::arg("spatial_size"),
                        py::arg("coords"), py::arg("targets"), py::arg("executor") = py::none(),
                        py::arg("workers") = 1,
                        "Writes (x, y, t) and the targets of the flat sample indices `selected` into rows 0..n-1 "
                        "of coords and targets.");
  m.add_object("_fill_native_stream_batch", fill);
  m.add_object("_native_fill", fill);  // the module's own fill, which the producer runs without the GIL
  m.def("_as_numpy", &as_numpy, py::arg("value"), "A host array unchanged, or a tensor as a host array.");
  m.def("_sample_hierarchical_cdf", &sample_cdf, py::arg("rng"), py::arg("sampler"), py::arg("sample_count"),
        py::arg("valid_count"),
        "sample_count positions drawn from the two-level record (non-decreasing), with 2 * sample_count "
        "uniforms of rng.random.");
  m.def("_flatten_hierarchical_cdf", &flatten_cdf, py::arg("sampler"), py::arg("valid_count"),
        "The record as one float32 cumulative distribution.");
  m.def("_native_rrmse_loss_weights", &rrmse_loss_weights, py::arg("values"), py::arg("valid_positions"),
        py::arg("data_range"), py::arg("use_log") = false,
        "(weights, band_power, relative_scale) of the band-wise relative squared error.");
  m.def("_floor_multiple", [](py::handle v, py::handle mult) { return enc::floor_multiple(pyglue::saturated_int64(v), pyglue::saturated_int64(mult)); },
        py::arg("value"), py::arg("multiple"));
  m.def("_format_mb", [](py::handle b) { return enc::format_mb(pyglue::saturated_int64(b)); }, py::arg("byte_count"));
  m.def("_native_training_batch_size",
        [](py::handle model, py::handle requested) { return choice_tuple(training_batch_size(model, pyglue::saturated_int64(requested))); },
        py::arg("model"), py::arg("requested_batch_size"), "(batch_size, reason or None) for the trainer's device.");
  m.def("_native_workload_batch_size",
        [](py::handle batch, py::handle samples, py::handle epochs, py::handle min_steps, py::handle device) {
          const std::optional<std::string> on = pyglue::env_var("QUORLIB_NATIVE_WORKLOAD_CAP");
          std::optional<std::string> dev;
          if (!device.is_none()) dev = pyglue::text_of(device);
          // With the cap switched off the batch goes back unchanged and without a reason, and the
          // sample and epoch counts are not even converted.
          if (!enc::workload_cap_on(on, dev)) return choice_tuple({pyglue::saturated_int64(batch), std::nullopt});
          return choice_tuple(enc::workload_batch_size(pyglue::saturated_int64(batch), pyglue::saturated_int64(samples),
                                                       pyglue::saturated_int64(epochs), on,
                                                       pyglue::saturated_int64(min_steps), dev));
        },
        py::arg("batch_size"), py::arg("sample_count"), py::arg("epochs"), py::arg("min_steps") = enc::kDefaultMinSteps,
        py::kw_only(), py::arg("device") = py::none());
}

enc::FitOptions fit_options(py::handle epochs, py::handle batch_size, py::handle lr, py::handle lr_hash,
                            py::handle loss_type, py::handle early_stop, py::handle patience, py::handle min_delta,
                            py::handle warmup, py::handle ema, py::handle importance, py::handle imp_warmup,
                            py::handle imp_alpha, py::handle imp_refresh) {
  enc::FitOptions o;
  // The loss name is brought to upper case once, so "mse" and "MSE" are the same to the code that
  // follows.
  o.loss_type = pyglue::utf8(pyglue::str_of(loss_type).attr("upper")());
  o.epochs = pyglue::saturated_int64(epochs);
  // The caller's own spelling is kept beside the converted number, for epochs here and for the
  // learning rate below.
  o.epochs_text = pyglue::text_of(epochs);
  o.batch_size = pyglue::saturated_int64(batch_size);
  o.lr = pyglue::float_value(lr);
  o.lr_text = pyglue::text_of(lr);
  // None leaves the field unset, so the core can tell "not given" from a rate of 0.
  if (!lr_hash.is_none()) o.lr_hash = pyglue::float_value(lr_hash);
  // The values are assigned by position: enabled, patience, smallest relative change, warm-up
  // epochs and smoothing factor. A swap between two numbers could go unnoticed by the compiler.
  o.early_stop = {pyglue::truth(early_stop), pyglue::saturated_int64(patience), pyglue::float_value(min_delta),
                  pyglue::saturated_int64(warmup), pyglue::float_value(ema)};
  o.importance_sampling = pyglue::truth(importance);
  o.imp_warmup_frac = pyglue::float_value(imp_warmup);
  o.imp_alpha = pyglue::float_value(imp_alpha);
  o.imp_refresh_epochs = pyglue::saturated_int64(imp_refresh);
  return o;
}

namespace {

// The order of the names is shared with fit_kwargs and fit(), which list their values by position.
// A new option must go into the same place in all three, since the values are all Python objects
// and a mix-up would still compile.
constexpr const char* kOptionNames[] = {"epochs", "batch_size", "lr", "lr_hash", "loss_type", "early_stop",
                                        "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
                                        "early_stop_ema_alpha", "importance_sampling", "imp_warmup_frac", "imp_alpha",
                                        "imp_refresh_epochs"};

// The array type fixes the number of values: a longer list does not compile, while a shorter one
// would leave null objects at the end.
py::kwargs option_kwargs(const std::array<py::object, std::size(kOptionNames)>& values) {
  py::kwargs k;
  for (std::size_t i = 0; i < values.size(); ++i) k[kOptionNames[i]] = values[i];
  return k;
}

}  // namespace

// The way back from fit_options to Python arguments. The numbers are already converted and the
// loss name is in upper case; the caller's spelling of epochs and learning rate is not carried
// along.
py::kwargs fit_kwargs(const enc::FitOptions& o) {
  const auto& e = o.early_stop;
  return option_kwargs({py::int_(o.epochs), py::int_(o.batch_size), py::float_(o.lr),
                        o.lr_hash ? py::object(py::float_(*o.lr_hash)) : py::object(py::none()), py::str(o.loss_type),
                        py::bool_(e.enabled), py::int_(e.patience), py::float_(e.min_delta_rel),
                        py::int_(e.warmup_epochs), py::float_(e.ema_alpha), py::bool_(o.importance_sampling),
                        py::float_(o.imp_warmup_frac), py::float_(o.imp_alpha), py::int_(o.imp_refresh_epochs)});
}

// Attaches a method that takes the fit options by keyword and without defaults, so a caller has to
// name every one of them; the defaults belong to fit(). The arguments are converted here, and body
// receives a finished FitOptions.
void bind_option_method(py::handle cls, const char* name, bool (*body)(py::object, const enc::FitOptions&),
                        const char* doc) {
  py::setattr(cls, name,
              py::cpp_function(
                  [body](py::object self, py::object epochs, py::object batch_size, py::object lr, py::object lr_hash,
                         py::object loss_type, py::object early_stop, py::object patience, py::object min_delta,
                         py::object warmup, py::object ema, py::object importance, py::object imp_warmup,
                         py::object imp_alpha, py::object imp_refresh) {
                    // fit_options takes its arguments by position, so this order must follow its
                    // signature and the order of the keyword names below.
                    return body(std::move(self),
                                fit_options(epochs, batch_size, lr, lr_hash, loss_type, early_stop, patience,
                                            min_delta, warmup, ema, importance, imp_warmup, imp_alpha, imp_refresh));
                  },
                  py::name(name), py::is_method(cls), py::kw_only(), py::arg("epochs"), py::arg("batch_size"),
                  py::arg("lr"), py::arg("lr_hash"), py::arg("loss_type"), py::arg("early_stop"),
                  py::arg("early_stop_patience"), py::arg("early_stop_min_delta_rel"),
                  py::arg("early_stop_warmup_epochs"), py::arg("early_stop_ema_alpha"),
                  py::arg("importance_sampling"), py::arg("imp_warmup_frac"), py::arg("imp_alpha"),
                  py::arg("imp_refresh_epochs"), doc));
}

void bind_fit_methods(py::handle cls) {
  // fit() hands its arguments on as they are: a replaced _fit_native sees the caller's own objects.
  py::setattr(cls, "fit", py::cpp_function(
                    [](py::object self, py::object epochs, py::object batch_size, py::object lr, py::object lr_hash,
                       py::object loss_type, py::object early_stop, py::object patience, py::object min_delta,
                       py::object warmup, py::object ema, py::object importance, py::object imp_warmup,
                       py::object imp_alpha, py::object imp_refresh, py::object /*force_zero_training*/) {
                      // This test gives a clear error before a possibly replaced _fit_native is
                      // called. fit_native tests again, because it can also be called directly.
                      if (native(self).model.is_none())
                        throw quorlib::RuntimeError("Build the Native model before fit().");
                      // The lookup through self is what lets a subclass or a patched class take
                      // over the fit.
                      return pyglue::truth(self.attr("_fit_native")(
                          **option_kwargs({epochs, batch_size, lr, lr_hash, loss_type, early_stop, patience, min_delta,
                                           warmup, ema, importance, imp_warmup, imp_alpha, imp_refresh})));
                    },
                    py::name("fit"), py::is_method(cls), py::arg("epochs") = 100, py::arg("batch_size") = 524288,
                    py::arg("lr") = 0.01, py::arg("lr_hash") = py::none(), py::arg("loss_type") = "mse",
                    py::arg("early_stop") = true, py::arg("early_stop_patience") = 10,
                    py::arg("early_stop_min_delta_rel") = 0.0001, py::arg("early_stop_warmup_epochs") = 5,
                    py::arg("early_stop_ema_alpha") = 0.3, py::arg("importance_sampling") = false,
                    py::arg("imp_warmup_frac") = 0.1, py::arg("imp_alpha") = 1.0, py::arg("imp_refresh_epochs") = 5,
                    py::arg("force_zero_training") = py::none(),
                    "Trains the field on the prepared data (after build_qrva_model); True when a step ran."));
  bind_option_method(cls, "_fit_native", &fit_native, "The in-memory fit, or the streaming source's.");
  bind_streaming_methods(cls);
  bind_pool_methods(cls);
  // Bound as a method of the class because the training hook calls it through the encoder object,
  // where an override can take its place.
  py::setattr(cls, "_native_importance_sampler",
              py::cpp_function(&importance_sampler, py::name("_native_importance_sampler"), py::is_method(cls),
                               py::arg("values"), py::arg("valid_positions"), py::arg("spatial_coords"),
                               py::arg("time_values"), py::arg("spatial_size"), py::arg("batch_size"),
                               py::arg("alpha"), "The two-level sampling record of the current model's per-sample errors."));
}

}  // namespace quorlib_py::encoder::compressor
