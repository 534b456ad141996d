// quorlib.encoder.native_trainer: NativeTrainer, the native backend's trainer
// of one chunk's field, built from the model configuration. numpy in, numpy
// out; the GIL is released around the field work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "common/errors.hpp"
#include "field/field_layout.hpp"
#include "field/model_config.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/model_config.hpp"
#include "trainer/trainer.hpp"

namespace py = pybind11;
namespace tr = quorlib::trainer;
namespace qf = quorlib::field;

namespace {

using FloatArray = pyglue::CArray<float>;

// The binding object: the core trainer and the configuration it came from.
class Trainer {
 public:
  Trainer(py::object config, const std::string& device) {
    if (!PyDict_Check(config.ptr())) throw quorlib::TypeError("config must be a dict, not " + pyglue::type_name(config));
    // A copy: later changes of the caller's mapping do not reach the trainer.
    config_ = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
    if (!config_) throw py::error_already_set();
    const tr::Device requested = tr::parse_device(device);
    const tr::TrainerConfig parsed = qf::parse_model_config(
        pyglue::model_config_json(config_, qf::model_config_keys()));
    core_ = std::make_unique<tr::NativeTrainer>(parsed, requested);
  }

  tr::NativeTrainer& core() { return *core_; }
  const py::dict& config() const { return config_; }

  void initialize_weights(std::uint64_t seed) {
    const py::gil_scoped_release release;
    core_->initialize_weights(seed);
  }

  py::array_t<float> forward(const py::object& coords_obj) {
    FloatArray coords = pyglue::as_array<float>(coords_obj, "coords");
    if (coords.ndim() != 2 || coords.shape(1) != 3) throw quorlib::ValueError("coords must have shape (rows, 3)");
    const auto rows = static_cast<py::ssize_t>(coords.shape(0));
    py::array_t<float> out({rows, static_cast<py::ssize_t>(core_->output_dim())});
    const std::span<const float> in(coords.data(), static_cast<std::size_t>(coords.size()));
    const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
    {
      const py::gil_scoped_release release;
      core_->forward(in, dst);
    }
    return out;
  }

  py::array_t<float> weights() const {
    const auto w = core_->weights();
    py::array_t<float> out(static_cast<py::ssize_t>(w.size()));
    std::copy(w.begin(), w.end(), out.mutable_data());
    return out;
  }

  void set_weights(const py::object& obj) {
    FloatArray w = pyglue::as_array<float>(obj, "weights");
    core_->set_weights({w.data(), static_cast<std::size_t>(w.size())});
  }

  void set_loss_weights(const py::object& obj) {
    FloatArray w = pyglue::as_array<float>(obj, "weights");
    core_->set_loss_weights({w.data(), static_cast<std::size_t>(w.size())});
  }

  py::array_t<float> loss_weights() const {
    const auto w = core_->loss_weights();
    py::array_t<float> out(static_cast<py::ssize_t>(w.size()));
    std::copy(w.begin(), w.end(), out.mutable_data());
    return out;
  }

  // The weights split by component, in flat-buffer order with the decoder last.
  py::tuple export_weight_components() const {
    const auto w = core_->weights();
    py::list arrays, names;
    for (const qf::WeightBlock& b : core_->layout().blocks()) {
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

}  // namespace

PYBIND11_MODULE(native_trainer, m) {
  pyglue::install_error_translation(m);
  m.doc() = "NativeTrainer: the native backend's CPU trainer of one chunk's field.";

  py::class_<Trainer>(m, "NativeTrainer", py::dynamic_attr(),
                      "Trainer of the field a model configuration describes. Weights start at 0; "
                      "initialize_weights(seed) draws them (hash tables uniform in +-1e-4, decoder "
                      "Xavier-uniform, from std::mt19937_64 seeded with seed).")
      .def(py::init<py::object, const std::string&>(), py::arg("config"), py::arg("device") = "cpu")
      .def("initialize_weights", &Trainer::initialize_weights, py::arg("seed") = 42,
           "Draws the initial weights from seed; the same seed gives the same weights.")
      .def("forward", &Trainer::forward, py::arg("coords"),
           "Predictions (rows, output_dim) of the current weights at coordinate rows (x, y, t).")
      .def("get_weights", &Trainer::weights, "A copy of the flat float32 weight buffer.")
      .def("set_weights", &Trainer::set_weights, py::arg("weights"), "Replaces the flat weight buffer.")
      .def("export_weight_components", &Trainer::export_weight_components,
           "(arrays, names): the weights by component in flat-buffer order, the decoder last.")
      .def("set_loss_weights", &Trainer::set_loss_weights, py::arg("weights"),
           "Weights of the outputs in the loss of every later training step (output_dim values).")
      .def_property_readonly("loss_weights", &Trainer::loss_weights)
      .def("clear_training_pools", [](Trainer&) {}, "Frees training pools; the CPU trainer keeps none.")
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
  pyglue::guard_uninitialised(m);
}
