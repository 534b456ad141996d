// quorlib.encoder.native_trainer: NativeTrainer, the native backend's trainer
// of one chunk's field, built from the model configuration. numpy in, numpy
// out (float32 coordinates, float32 or float16 targets, without copies where
// the array already fits); the GIL is released around the field work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "field/field_layout.hpp"
#include "field/level_table.hpp"
#include "field/model_config.hpp"
#include "nn/loss.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/model_config.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "trainer/trainer.hpp"

namespace py = pybind11;
namespace tr = quorlib::trainer;
namespace qf = quorlib::field;

namespace quorlib_py::encoder::native_trainer {
namespace {

using FloatArray = pyglue::CArray<float>;
using pyglue::truth;

// Training targets as the core sees them, and the array that holds them.
struct TargetArray {
  // The view below is only a pointer and a length into this array's buffer, so a TargetArray has
  // to stay alive until the core call that reads the view has returned.
  py::array keep;
  quorlib::nn::TargetView view;
};

// Decides by dtype kind and element size, so a float16 array in foreign byte order counts as well.
// Anything that is not a numpy array, such as a list of rows, gives false and takes the float32
// path in target_array.
bool is_float16_array(const py::object& obj) {
  if (!py::isinstance<py::array>(obj)) return false;
  const py::dtype dt = py::reinterpret_borrow<py::array>(obj).dtype();
  return dt.kind() == 'f' && dt.itemsize() == 2;
}

// float16 arrays stay float16 (a copy only when not C-contiguous and native);
// anything else becomes float32 as numpy.asarray would convert it.
TargetArray target_array(const py::object& obj, std::optional<bool> as_half = std::nullopt) {
  // An explicit as_half overrides the array's own dtype. append_indexed_training_pool uses this to
  // convert the targets to the pool's stored type here: float32 targets given for a float16 pool
  // become float16, and float16 targets for a float32 pool are widened.
  const bool half = as_half.value_or(is_float16_array(obj));
  TargetArray t;
  if (half) {
    // numpy would turn None into a NaN and a numeric string into a number instead of refusing
    // them, so these types are rejected before asarray sees them.
    if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
      throw quorlib::TypeError("targets must be an array of numbers, not " + pyglue::type_name(obj));
    py::module_ np = py::module_::import("numpy");
    t.keep = pyglue::native_contiguous(np.attr("asarray")(obj, "float16"));
    // The pointer is read from keep, after the conversion, and not from obj: asarray or
    // native_contiguous may have made a new array, and only the one in keep is held.
    t.view = quorlib::nn::TargetView(std::span<const quorlib::Half>(
        static_cast<const quorlib::Half*>(t.keep.data()), static_cast<std::size_t>(t.keep.size())));
  } else {
    FloatArray a = pyglue::as_array<float>(obj, "targets");
    t.view = quorlib::nn::TargetView(std::span<const float>(a.data(), static_cast<std::size_t>(a.size())));
    // The move passes on the reference and leaves the numpy buffer where it is, so the pointer
    // stored in view one line above stays valid. The view has to be taken first, because a holds
    // no array after the move.
    t.keep = std::move(a);
  }
  return t;
}

// The two pointers select the vector's iterator-range constructor: an array of 5 rows and 3
// columns gives {5, 3}, and a zero-dimensional array gives an empty vector.
std::vector<std::int64_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

template <class T>
std::span<const T> span_of(const pyglue::CArray<T>& a) {
  // The span does not own anything. The array passed in must outlive every use of it, including
  // the stretches in which the GIL is released.
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// The result has memory of its own, so Python code can keep or change it without touching the
// core's buffer, and later training steps do not show in it.
py::array_t<float> array_copy(std::span<const float> values) {
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The core receives targets as a flat run of values, in which a (2, 3) and a (3, 2) array look the
// same with 6 values each. The row count and width therefore have to be checked here, while the
// numpy shape is still known.
void check_rows(const py::array& a, py::ssize_t rows, py::ssize_t width, const char* name) {
  tr::check_matrix_shape(shape_of(a), rows, width, name);
}

// The row count is left open and only the width of 3 is fixed. Callers read shape(0) as the number
// of samples right afterwards, so the check for a two-column-index layout belongs here, before any
// of them does.
FloatArray coord_array(const py::object& obj) {
  FloatArray coords = pyglue::as_array<float>(obj, "coords");
  tr::check_matrix_shape(shape_of(coords), std::nullopt, 3, "coords");
  return coords;
}

// Tests whether a value is present, not whether it is zero: a loss of exactly 0.0 is returned as
// 0.0, while a skipped step or an unread loss becomes None.
py::object loss_object(std::optional<double> loss) {
  if (!loss) return py::none();
  return py::float_(*loss);
}

// The binding object: the core trainer and the configuration it came from.
class Trainer {
 public:
  Trainer(py::object config, const std::string& device) {
    if (!PyDict_Check(config.ptr())) throw quorlib::TypeError("config must be a dict, not " + pyglue::type_name(config));
    // A copy: later changes of the caller's mapping do not reach the trainer.
    config_ = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
    // PyDict_Copy reports failure by a null result with the Python error already set, and this
    // raises that error. On success reinterpret_steal has taken over the new reference, so no
    // extra release is needed.
    if (!config_) throw py::error_already_set();
    const tr::Device requested = tr::parse_device(device);
    // The settings are read from the stored copy, so the core and config() start from the same
    // mapping. An exception here or in the core's constructor leaves no Trainer behind, which is
    // why the methods below can rely on core_.
    const tr::TrainerConfig parsed = qf::parse_model_config(
        pyglue::model_config_json(config_, qf::model_config_keys()));
    core_ = std::make_unique<tr::NativeTrainer>(parsed, requested);
  }

  // The constructor either sets core_ or throws, and no method resets it, so a constructed Trainer
  // can be dereferenced without a null test.
  tr::NativeTrainer& core() { return *core_; }
  // This is the stored dict that config_params also reads. The core was parsed from it once, in
  // the constructor, and does not look at it again.
  const py::dict& config() const { return config_; }

  void initialize_weights(std::uint64_t seed) {
    // Only the integer seed and the core are used from here on, so other Python threads can run
    // while the weights are drawn.
    const py::gil_scoped_release release;
    core_->initialize_weights(seed);
  }

  py::array_t<float> forward(const py::object& coords_obj) {
    FloatArray coords = coord_array(coords_obj);
    const auto rows = static_cast<py::ssize_t>(coords.shape(0));
    // Allocating a numpy array needs the GIL, so the output is created before the release and the
    // core writes into its buffer through a plain span.
    py::array_t<float> out({rows, static_cast<py::ssize_t>(core_->output_dim())});
    const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
    {
      // The braces limit the release to the core call. The GIL must be back before out is returned
      // and coords is destroyed, since both hold Python references whose counts may only change
      // under it.
      const py::gil_scoped_release release;
      core_->forward(span_of(coords), dst);
    }
    return out;
  }

  py::array_t<float> weights() const { return array_copy(core_->weights()); }
  py::array_t<float> loss_weights() const { return array_copy(core_->loss_weights()); }

  // The converted array is a temporary that lives until the end of this full expression, so the
  // span is valid during the core call and no longer. The core must not hold on to it.
  void set_weights(const py::object& obj) { core_->set_weights(span_of(pyglue::as_array<float>(obj, "weights"))); }
  void set_loss_weights(const py::object& obj) {
    core_->set_loss_weights(span_of(pyglue::as_array<float>(obj, "weights")));
  }
  bool set_default_loss_weights(const py::object& obj) {
    return core_->set_default_loss_weights(span_of(pyglue::as_array<float>(obj, "weights")));
  }

  py::object train_step_streaming(const py::object& coords_obj, const py::object& targets_obj, double lr,
                                  const py::object& read_loss_obj) {
    // Evaluating the truth of an arbitrary object can run Python code, so it is done up front,
    // while the GIL is held.
    const bool read_loss = truth(read_loss_obj);
    FloatArray coords = coord_array(coords_obj);
    TargetArray targets = target_array(targets_obj);
    check_rows(targets.keep, coords.shape(0), core_->output_dim(), "targets");
    // The conversion to float32 comes before the step, so an error raised by it leaves the weights
    // and the step count as they were.
    const float rate = tr::step_learning_rate(lr);
    // Declared outside the inner scope because loss_object builds a Python object and so has to
    // run after the GIL has been taken again.
    std::optional<double> loss;
    {
      const py::gil_scoped_release release;
      loss = core_->train_step(span_of(coords), targets.view, rate, read_loss);
    }
    return loss_object(loss);
  }

  void upload_training_pool(const py::object& coords_obj, const py::object& targets_obj) {
    FloatArray coords = coord_array(coords_obj);
    TargetArray targets = target_array(targets_obj);
    check_rows(targets.keep, coords.shape(0), core_->output_dim(), "targets");
    // Declared after coords and targets and therefore destroyed before them: the GIL is taken
    // again before the arrays drop their references. Moving this line above them would release
    // numpy arrays without the GIL.
    const py::gil_scoped_release release;
    core_->upload_training_pool(span_of(coords), targets.view);
  }

  void append_indexed_training_pool(const py::object& indices_obj, const py::object& targets_obj,
                                    const py::object& time_obj, std::int64_t spatial_size, std::int64_t width,
                                    const std::string& dtype) {
    // The pool's storage type comes from the dtype argument alone and is passed to target_array,
    // so the targets arrive in the core already in the type the pool keeps.
    const bool half = tr::pool_stores_half(dtype);
    pyglue::CArray<std::uint32_t> indices = pyglue::as_array<std::uint32_t>(indices_obj, "indices");
    // Has to precede check_rows, which takes indices.shape(0) as the sample count: 1000 positions
    // with an output_dim of 4 call for targets of shape (1000, 4).
    tr::check_index_vector_shape(shape_of(indices));
    TargetArray targets = target_array(targets_obj, half);
    check_rows(targets.keep, indices.shape(0), core_->output_dim(), "targets");
    FloatArray times = pyglue::as_array<float>(time_obj, "time_values");
    // Last local again, so that the GIL is held when indices, targets and times are destroyed.
    const py::gil_scoped_release release;
    core_->append_indexed_training_pool(span_of(indices), targets.view, span_of(times), spatial_size, width);
  }

  py::object train_step_from_pool(std::int64_t batch, double lr, const py::object& importance_obj) {
    const bool importance = truth(importance_obj);
    const float rate = tr::step_learning_rate(lr);
    std::optional<double> loss;
    {
      const py::gil_scoped_release release;
      loss = core_->train_step_from_pool(batch, rate, importance);
    }
    return loss_object(loss);
  }

  // The sample numbers wrap around the end of the pool, as the binding's formula gives them: with
  // 10 samples, start 8, stride 3 and count 4 the step uses samples 8, 1, 4 and 7.
  py::object train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t count, double lr) {
    const float rate = tr::step_learning_rate(lr);
    std::optional<double> loss;
    {
      const py::gil_scoped_release release;
      loss = core_->train_step_from_pool_range(start, stride, count, rate);
    }
    return loss_object(loss);
  }

  // The network's published parameters, as QRVANetworkTorch publishes them
  // for the same configuration.
  py::dict config_params() const {
    const qf::FieldConfig& f = core_->layout().config();
    // The caller's configuration, with the band count as it gives it (n_bands,
    // or n_output_dims in its place) under both names.
    py::dict given = pyglue::steal(PyDict_Copy(config_.ptr()));
    // n_bands wins when both names are present, and n_output_dims is read only in its absence. A
    // configuration that gives only n_output_dims = 4 is published with both keys set to 4.
    py::object n_bands = pyglue::item_or_null(config_, "n_bands");
    if (!n_bands) n_bands = pyglue::item(config_, "n_output_dims");
    given["n_output_dims"] = n_bands;
    given["n_bands"] = n_bands;
    // The native network has the hash-grid time encoding.
    if (given.contains("temporal_mode")) PyDict_DelItemString(given.ptr(), "temporal_mode");
    // These settings come from the field the core parsed and not from the caller's dict, so they
    // are the values in use even where the caller left a key out.
    qf::EncoderModelSettings settings;
    settings.block_h = f.block_h;
    settings.block_w = f.block_w;
    settings.disable_temporal = f.disable_temporal;
    settings.output_dim = core_->output_dim();
    return pyglue::written_config(qf::ConfigForm::published, settings, given);
  }

  // The weights split by component, in flat-buffer order with the decoder last.
  py::tuple export_weight_components() const {
    const auto w = core_->weights();
    py::list arrays, names;
    // Each block is the slice from offset to offset + size of the flat buffer: offset 100 and size
    // 50 copy entries 100 to 149. An array and its name are appended in the same pass, so equal
    // positions in the two lists belong together; the packaging code pairs them by position.
    for (const qf::WeightBlock& b : core_->layout().blocks()) {
      // A one-dimensional array with its own memory, so the exported components stay as they are
      // when training goes on.
      py::array_t<float> a(static_cast<py::ssize_t>(b.size));
      std::copy(w.begin() + static_cast<std::ptrdiff_t>(b.offset),
                w.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size), a.mutable_data());
      arrays.append(a);
      names.append(py::str(std::string(b.name)));
    }
    return py::make_tuple(arrays, names);
  }

 private:
  py::dict config_;
  std::unique_ptr<tr::NativeTrainer> core_;
};

using Class = py::class_<Trainer>;

// Weights and the loss weights.
void bind_weights(Class& cls) {
  // get_weights hands out a copy, so editing the returned array changes nothing in the trainer
  // until it is passed back through set_weights.
  cls      .def("initialize_weights", &Trainer::initialize_weights, py::arg("seed") = 42,
           "Draws the initial weights from seed; the same seed gives the same weights.")
      .def("forward", &Trainer::forward, py::arg("coords"),
           "Predictions (rows, output_dim) of the current weights at coordinate rows (x, y, t).")
      .def("get_weights", &Trainer::weights, "A copy of the flat float32 weight buffer.")
      .def("set_weights", &Trainer::set_weights, py::arg("weights"), "Replaces the flat weight buffer.")
      .def("export_weight_components", &Trainer::export_weight_components,
           "(arrays, names): the weights by component in flat-buffer order, the decoder last.")
      .def("set_loss_weights", &Trainer::set_loss_weights, py::arg("weights"),
           "Weights of the outputs in the loss of every later training step (output_dim values), chosen by "
           "the caller: fit keeps them instead of its default weights.")
      .def_property_readonly("loss_weights", &Trainer::loss_weights)
      .def("set_default_loss_weights", &Trainer::set_default_loss_weights, py::arg("weights"),
           "Weights a training run uses unless set_loss_weights chose some; returns whether they were taken.")
      .def("reset_loss_weights", [](Trainer& t) { t.core().reset_loss_weights(); },
           "Weights of 1 chosen by nobody: the next fit's default weights are taken again.")
      .def_property_readonly("loss_weights_from_caller", [](Trainer& t) { return t.core().loss_weights_from_caller(); },
                             "Whether set_loss_weights chose the current weights (fit then keeps them).")
      .def_property_readonly("adam_constants",
                             [](Trainer& t) {
                               // The values went through float32, so a beta1 set as 0.9 reads back
                               // as about 0.89999998. Compare them with a tolerance, not for
                               // equality with the Python floats that were passed in.
                               const quorlib::nn::AdamParams p = t.core().adam_constants();
                               return py::make_tuple(p.beta1, p.beta2, p.eps);
                             },
                             "(beta1, beta2, eps) of Adam in every training step, as float32 values.")
      .def("set_adam_constants",
           [](Trainer& t, float beta1, float beta2, float eps) {
             // The braces fill the parameters by position, so the order beta1, beta2, eps has to
             // match AdamParams.
             t.core().set_adam_constants({beta1, beta2, eps});
           },
           py::arg("beta1"), py::arg("beta2"), py::arg("eps"),
           "Replaces Adam's constants (0 <= beta < 1, eps > 0) and clears its moments and step count.");
}

// Training pools and steps.
void bind_steps(Class& cls) {
  cls      .def("clear_training_pools", [](Trainer& t) {
             const py::gil_scoped_release release;
             t.core().clear_training_pools();
           }, "Drops every training pool the trainer holds.")
      .def("train_step_streaming", &Trainer::train_step_streaming, py::arg("coords"), py::arg("targets"),
           py::arg("lr"), py::arg("read_loss") = py::bool_(false),
           "One Adam step on a batch: coords float32 (batch, 3), targets float32 or float16 (batch, output_dim). "
           "Returns the mean weighted squared error over the finite targets when read_loss, else None. Non-finite "
           "targets are skipped; a batch without a finite target trains nothing and returns None. The arrays are "
           "not kept.")
      .def("upload_training_pool", &Trainer::upload_training_pool, py::arg("coords"), py::arg("targets"),
           "Replaces every pool by one pool of these samples (copied to host memory) and selects it.")
      .def("append_indexed_training_pool", &Trainer::append_indexed_training_pool, py::arg("indices"),
           py::arg("targets"), py::arg("time_values"), py::arg("spatial_size"), py::arg("width"), py::arg("dtype"),
           "Appends a pool of flat grid positions (uint32) with their target rows, stored as dtype ('float16' "
           "or 'float32'), and selects it. Position q lies in frame q // spatial_size at time time_values[frame], "
           "cell q % spatial_size = row * width + column, at the pixel centre.")
      .def("select_training_pool", [](Trainer& t, std::int64_t index) { t.core().select_training_pool(index); },
           py::arg("index"), "Later pool steps draw from pool index (in append order).")
      .def("set_training_pool_importance_alpha",
           [](Trainer& t, double alpha) { t.core().set_training_pool_importance_alpha(alpha); }, py::arg("alpha"),
           "Exponent of the selected pool's importance weights.")
      .def("refresh_training_pool_cdf", [](Trainer& t) {
             const py::gil_scoped_release release;
             t.core().refresh_training_pool_cdf();
           }, "Rebuilds the selected pool's importance distribution from the current weights.")
      .def("train_step_from_pool", &Trainer::train_step_from_pool, py::arg("batch_size"), py::arg("lr"),
           py::arg("importance") = py::bool_(false),
           "One Adam step on batch_size samples drawn from the selected pool (by importance or uniformly); "
           "returns the loss, or None when no drawn target was finite and the step was skipped.")
      .def("train_step_from_pool_async",
           [](Trainer& t, std::int64_t batch, double lr, const py::object& importance) {
             // The step runs to its end inside this call, so an error in it is raised here and not
             // at some later call. Only the loss is dropped.
             t.train_step_from_pool(batch, lr, importance);
           },
           py::arg("batch_size"), py::arg("lr"), py::arg("importance") = py::bool_(false),
           "The same step; steps run in call order, so it returns once done, with None.")
      .def("train_step_from_pool_range", &Trainer::train_step_from_pool_range, py::arg("start"), py::arg("stride"),
           py::arg("count"), py::arg("lr"),
           "One Adam step on samples (start + k * stride) % n, k < count, of the selected pool; returns the loss, "
           "or None for a skipped step (no finite target).")
      .def("train_step_from_pool_range_async",
           [](Trainer& t, std::int64_t start, std::int64_t stride, std::int64_t count, double lr) {
             t.train_step_from_pool_range(start, stride, count, lr);
           },
           py::arg("start"), py::arg("stride"), py::arg("count"), py::arg("lr"),
           "The same range step, returning None.");
}

// What the trainer reports of itself.
void bind_properties(Class& cls) {
  // Values such as steps_taken and training_pool_count are asked from the core at each access and
  // follow later calls, while cooperative_matrix_enabled, fused_mlp_enabled and
  // fused_mlp_min_batch are constants. n_threads is the one property here with a setter.
  cls      .def_property_readonly("training_pool_count", [](Trainer& t) { return t.core().training_pool_count(); })
      .def_property_readonly("config_params", &Trainer::config_params)
      .def_property(
          "n_threads", [](Trainer& t) { return t.core().thread_count(); },
          [](Trainer& t, int n) { t.core().set_thread_count(n); },
          "Threads of forward passes and training steps (0: all). Weights are bit-identical for a given count.")
      .def_property_readonly("config", [](const Trainer& t) { return t.config(); })
      .def_property_readonly("device", [](Trainer& t) { return std::string(tr::device_name(t.core().device())); })
      .def_property_readonly("requested_device",
                             [](Trainer& t) { return std::string(tr::device_name(t.core().requested_device())); })
      .def_property_readonly("fallback_reason", [](Trainer& t) { return t.core().fallback_reason(); })
      .def_property_readonly("adapter_name", [](Trainer& t) { return t.core().adapter_name(); })
      .def_property_readonly("cooperative_matrix_enabled", [](Trainer&) { return false; })
      .def_property_readonly("fused_mlp_enabled", [](Trainer&) { return false; })
      .def_property_readonly("fused_mlp_min_batch", [](Trainer&) { return 0; })
      .def_property_readonly("storage_limit_bytes", [](Trainer& t) { return t.core().storage_limit_bytes(); })
      .def_property_readonly("training_scratch_bytes_per_query",
                             [](Trainer& t) { return t.core().training_scratch_bytes_per_query(); })
      .def_property_readonly("output_dim", [](Trainer& t) { return t.core().output_dim(); })
      .def_property_readonly("n_params", [](Trainer& t) { return t.core().n_params(); })
      .def_property_readonly("steps_taken", [](Trainer& t) { return t.core().steps_taken(); });
}

}  // namespace
}  // namespace quorlib_py::encoder::native_trainer

PYBIND11_MODULE(native_trainer, m) {
  using namespace quorlib_py::encoder::native_trainer;
  // Installed before the class is bound, so the core's exception types, such as the TypeError of
  // the constructor, reach Python through this translation.
  pyglue::install_error_translation(m);
  m.doc() = "NativeTrainer: the native backend's CPU trainer of one chunk's field.";

  // dynamic_attr gives each instance a __dict__, so Python code can set attributes of its own on a
  // trainer.
  Class cls(m, "NativeTrainer", py::dynamic_attr(),
            "Trainer of the field a model configuration describes. Weights start at 0; "
            "initialize_weights(seed) draws them (hash tables uniform in +-1e-4, decoder "
            "Xavier-uniform, from std::mt19937_64 seeded with seed).");
  cls.def(py::init<py::object, const std::string&>(), py::arg("config"), py::arg("device") = "cpu");
  // The three binders add different names to the same class object, so their order among
  // themselves does not matter.
  bind_weights(cls);
  bind_steps(cls);
  bind_properties(cls);
  pyglue::guard_uninitialised(m);
}
