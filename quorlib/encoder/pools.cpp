// quorlib.encoder.compressor, training from resident sample pools: the
// encoder's _fit_native_resident_pools over the core's resident-pool run. The
// run sits on the calling thread; the trainer is the encoder's `model`.
#include <pybind11/numpy.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "encoder/prepare.hpp"
#include "encoder/resident_pools.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/fit.hpp"
#include "quorlib/encoder/state_access.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;

namespace quorlib_py::encoder::compressor {
namespace {

// The value becomes a Python int first and is then cast, so a number outside the 64-bit range
// raises an error here instead of wrapping round.
std::int64_t as_int(py::handle v) { return py::int_(pyglue::int_of(v)).cast<std::int64_t>(); }
double as_float(py::handle v) { return py::float_(pyglue::float_of(v)).cast<double>(); }

// The encoder's trainer as the run sees it.
class PyPoolTrainer final : public enc::ResidentPoolTrainer {
 public:
  // The encoder is consulted once, here, so a model or dtype assigned to it during the run does
  // not reach this trainer. Members initialise in the order they are declared, and dtype_np_ is
  // looked up in numpy by the text in dtype_, so dtype_ has to stay declared before it.
  PyPoolTrainer(py::object self, py::array values, py::object time_values, std::int64_t spatial_size)
      : model_(native(self).model),
        values_(std::move(values)),
        times_(std::move(time_values)),
        spatial_size_(spatial_size),
        width_(as_int(pyglue::item(native(self).meta_info, "width"))),
        dtype_(native(self).state.train_dtype()),
        dtype_np_(py::module_::import("numpy").attr(dtype_.c_str())) {}

  void clear_pools() override { model_.attr("clear_training_pools")(); }
  // Positions arrive as 32-bit numbers whatever integer type the caller's array had. They reach
  // the model together with their targets, and target row i is row positions[i] of values_.
  void append_pool(std::vector<std::uint32_t> positions) override {
    py::module_ np = py::module_::import("numpy");
    py::array_t<std::uint32_t> selected(static_cast<py::ssize_t>(positions.size()));
    std::copy(positions.begin(), positions.end(), selected.mutable_data());
    positions = {};
    // Positions {7, 2} pick rows 7 and 2 of values_, in that order. The conversion to the training
    // dtype comes after the pick, so only the chosen rows are converted and values_ keeps its own
    // type.
    py::object targets =
        np.attr("ascontiguousarray")(np.attr("take")(values_, selected, py::arg("axis") = 0), py::arg("dtype") = dtype_np_);
    model_.attr("append_indexed_training_pool")(selected, targets, times_, spatial_size_, width_, dtype_);
  }
  void select_pool(std::int64_t index) override { model_.attr("select_training_pool")(index); }
  void set_importance_alpha(double alpha) override { model_.attr("set_training_pool_importance_alpha")(alpha); }
  void refresh_cdf() override { model_.attr("refresh_training_pool_cdf")(); }
  // An empty result has two meanings: the loss was not asked for, or it was and the model returned
  // None. A caller that needs to tell them apart has to remember what it passed as read_loss.
  std::optional<double> range_step(std::int64_t start, std::int64_t stride, std::int64_t count, double lr,
                                   bool read_loss) override {
    if (!read_loss) {
      model_.attr("train_step_from_pool_range_async")(start, stride, count, lr);
      return std::nullopt;
    }
    const py::object loss = model_.attr("train_step_from_pool_range")(start, stride, count, lr);
    if (loss.is_none()) return std::nullopt;  // a skipped batch: no finite target
    return as_float(loss);
  }
  // Only the batch size is passed, with no start or stride, so the model picks the samples itself.
  // No loss comes back from this step.
  void importance_step(std::int64_t batch, double lr) override {
    model_.attr("train_step_from_pool_async")(batch, lr, py::arg("importance") = true);
  }
  void print(const std::string& line) override { pyglue::print_line(line); }
  void open_progress(std::int64_t total) override {
    pbar_.open(total, "Training native_" + pyglue::text_of(model_.attr("device")));
  }
  void advance_progress() override { pbar_.update(1); }
  void show_fields(const std::vector<std::pair<std::string, std::string>>& fields) override {
    py::dict d;
    for (const auto& [key, value] : fields) d[py::str(key)] = value;
    pbar_.set_postfix(d);
  }
  void close_progress() override {
    pbar_.close();
  }

 private:
  py::object model_;
  py::array values_;
  py::object times_;
  std::int64_t spatial_size_, width_;
  std::string dtype_;
  py::object dtype_np_;
  pyglue::ProgressBar pbar_;
};

// Turns the Python arguments into run options, a plan and a trainer, then lets the core drive the
// trainer through its virtual methods. Those methods touch Python objects without taking the GIL
// themselves, so the GIL must stay held for the whole run.
bool fit_resident_pools(py::object self, py::object epochs, py::object batch_size, py::object lr, py::object values,
                        py::object valid_positions, py::object spatial_coords, py::object time_values,
                        py::object spatial_size, py::object resident_capacity, py::object early_stop,
                        py::object early_stop_patience, py::object early_stop_min_delta_rel,
                        py::object early_stop_warmup_epochs, py::object early_stop_ema_alpha,
                        py::object importance_sampling, py::object imp_warmup_frac, py::object imp_alpha,
                        py::object imp_refresh_epochs, py::object pool_bytes_per_sample, py::object rrmse_scale,
                        py::object rotate_pools) {
  enc::ResidentRunOptions o;
  // The None and "MSE" fill parameters of the shared option parser that callers of this entry
  // cannot set.
  o.fit = fit_options(epochs, batch_size, lr, py::none(), py::str("MSE"), early_stop, early_stop_patience,
                      early_stop_min_delta_rel, early_stop_warmup_epochs, early_stop_ema_alpha, importance_sampling,
                      imp_warmup_frac, imp_alpha, imp_refresh_epochs);
  o.rotate_pools = pyglue::truth(rotate_pools);
  o.pool_bytes_per_sample = as_int(pool_bytes_per_sample);
  py::module_ np = py::module_::import("numpy");
  // The variable is read once per call, before planning, so a changed value takes effect with the
  // next fit and not during this one.
  const double extra =
      enc::importance_extra_fraction(pyglue::env_var("QUORLIB_IMPORTANCE_EXTRA_FRAC"), o.fit.importance_sampling);
  py::array positions = np.attr("ascontiguousarray")(valid_positions).attr("reshape")(-1);
  // An empty selection is let through whatever its type, because numpy makes a float64 array of an
  // empty list. A non-empty array of floats or booleans is refused.
  if (positions.dtype().kind() != 'i' && positions.dtype().kind() != 'u' && positions.size() != 0)
    throw quorlib::TypeError("valid_positions must hold integers");
  // Three element types remain after this: uint32 stays, other unsigned types widen to uint64, and
  // the rest, an empty float array included, becomes int64. So uint16 turns into uint64 and int32
  // into int64. Unsigned values never go through int64, where large ones would turn negative.
  const char* kind = positions.dtype().kind() == 'u' && positions.itemsize() == 4 ? "uint32"
                     : positions.dtype().kind() == 'u'                           ? "uint64"
                                                                                 : "int64";
  positions = np.attr("ascontiguousarray")(positions, py::arg("dtype") = kind);
  const auto valid_count = static_cast<std::int64_t>(positions.size());
  const enc::ResidentPlan plan = enc::plan_resident_run(valid_count, o.fit.batch_size, o.fit.epochs,
                                                        as_int(resident_capacity), extra, o.fit.imp_warmup_frac);
  // With None, the default that ResidentRunOptions gives the scale stays in force.
  if (!rrmse_scale.is_none()) o.rrmse_scale = as_float(rrmse_scale);
  spatial_coords = py::object();  // the trainer derives coordinates from the flat positions
  PyPoolTrainer trainer(self, np.attr("asarray")(values), np.attr("ascontiguousarray")(time_values, py::arg("dtype") = "float32"),
                        as_int(spatial_size));
  // The tag carries only its type, which selects the instantiation of the run. The view borrows
  // the buffer of `positions`, which lives in the enclosing function until the run returns.
  auto run = [&](auto tag) {
    using I = decltype(tag);
    const std::span<const I> view(static_cast<const I*>(positions.data()), static_cast<std::size_t>(positions.size()));
    return enc::run_resident_pools<I>(plan, o, view, trainer);
  };
  // These branches must agree with the names chosen for `kind` above: the view reads raw memory,
  // so a mismatch would reinterpret the bytes as another integer type.
  if (std::string(kind) == "uint32") return run(std::uint32_t{});
  if (std::string(kind) == "uint64") return run(std::uint64_t{});
  return run(std::int64_t{});
}

// Frames read from the streaming source, (K, H, W, C) in [0, 1], in the
// training layout: float32, re-normalised in log space when the preparation
// used log1p, packed into blocks of config["block_size"] with zero padding.
py::array transform_streaming_pool(py::object self, py::object pool) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("ascontiguousarray")(pool, py::arg("dtype") = "float32");
  std::optional<std::pair<double, double>> log_range;
  // The range comes from the streaming source, not from the encoder's metadata, and is left unset
  // when the preparation did not use log1p. An unset range also tells the steps below that the
  // values need no rewriting.
  if (uses_log(self)) {
    py::object range = native(self).streaming_source.attr("valid_range");
    py::tuple pair = pyglue::steal(PySequence_Tuple(range.ptr()));
    if (pair.size() != 2) throw quorlib::ValueError("valid_range must be a pair (vmin, vmax)");
    log_range = std::pair{as_float(pair[0]), as_float(pair[1])};
  }
  py::object config = native(self).config;
  // No config, or a config without the key, leaves the block at 1 x 1.
  py::object block = config.is_none() ? py::object() : pyglue::get_or_null(config, "block_size");
  std::int64_t bh = 1, bw = 1;
  if (block) {
    py::tuple pair = pyglue::steal(PySequence_Tuple(block.ptr()));
    if (pair.size() != 2) throw quorlib::ValueError("block_size must be a pair (height, width)");
    bh = as_int(pair[0]);
    bw = as_int(pair[1]);
  }
  const bool unit = bh == 1 && bw == 1;
  // The pool owns its values: training goes on over them while the next read
  // runs, and a source may refill one buffer or hand out its own memory. So
  // values the conversion did not make new are copied when the pool keeps
  // them (1 x 1 blocks) or the log space rewrites them.
  if ((unit || log_range) && (a.ptr() == pool.ptr() || !a.owndata()))
    a = np.attr("array")(a, py::arg("dtype") = "float32", py::arg("copy") = true);
  if (!unit && a.ndim() != 4) throw quorlib::ValueError("a streaming pool is a (frames, height, width, bands) array");
  const enc::CubeDims dims = unit ? enc::CubeDims{1, 1, 1, 1} : enc::CubeDims{a.shape(0), a.shape(1), a.shape(2), a.shape(3)};
  const enc::BlockGrid grid = enc::block_grid(dims.height, dims.width, bh, bw);
  // With 1 x 1 blocks the result is `a` itself, so `values` and `packed` below cover the same
  // memory and the pool keeps its incoming shape. Larger blocks get a separate array that starts
  // at zero, so slots no pixel fills stay zero.
  py::array out = unit ? a
                       : py::array(np.attr("zeros")(py::make_tuple(dims.frames, grid.grid_h, grid.grid_w,
                                                                  grid.row_width(dims.bands)),
                                                    py::arg("dtype") = "float32"));
  // Written only with log_range, for which `a` is the pool's own (above).
  const std::span<float> values(const_cast<float*>(static_cast<const float*>(a.data())), static_cast<std::size_t>(a.size()));
  // mutable_data raises an error on a read-only array. Both spans are taken while the GIL is still
  // held, because the layout call below works on plain memory only.
  const std::span<float> packed(static_cast<float*>(out.mutable_data()), static_cast<std::size_t>(out.size()));
  // Declared last and therefore destroyed first: the GIL is back before the Python locals drop
  // their references, also when the layout throws.
  const py::gil_scoped_release release;
  enc::stream_pool_layout(values, dims, log_range, grid, packed);
  return out;
}

}  // namespace

// Both functions become methods of the encoder class, with the instance as their first argument.
// The residual code calls _transform_native_streaming_pool by this name, so a rename has to be
// made there too.
void bind_pool_methods(py::handle cls) {
  py::setattr(cls, "_transform_native_streaming_pool",
              py::cpp_function(&transform_streaming_pool, py::name("_transform_native_streaming_pool"),
                               py::is_method(cls), py::arg("pool"),
                               "Frames of the streaming source in the training layout (float32, blocks)."));
  // All arguments after the instance are keyword-only, and only rotate_pools has a default.
  py::setattr(cls, "_fit_native_resident_pools",
              py::cpp_function(&fit_resident_pools, py::name("_fit_native_resident_pools"), py::is_method(cls),
                               py::kw_only(), py::arg("epochs"), py::arg("batch_size"), py::arg("lr"),
                               py::arg("values"), py::arg("valid_positions"), py::arg("spatial_coords"),
                               py::arg("time_values"), py::arg("spatial_size"), py::arg("resident_capacity"),
                               py::arg("early_stop"), py::arg("early_stop_patience"),
                               py::arg("early_stop_min_delta_rel"), py::arg("early_stop_warmup_epochs"),
                               py::arg("early_stop_ema_alpha"), py::arg("importance_sampling"),
                               py::arg("imp_warmup_frac"), py::arg("imp_alpha"), py::arg("imp_refresh_epochs"),
                               py::arg("pool_bytes_per_sample"), py::arg("rrmse_scale"),
                               py::arg("rotate_pools") = false,
                               "Trains from sample pools resident in the trainer; True when a step ran."));
}

}  // namespace quorlib_py::encoder::compressor
