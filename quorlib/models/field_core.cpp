// quorlib.models._field_core: an internal window on the native field of the
// core (core/field), for checking it against QRVANetworkTorch and for
// measurements. numpy in, numpy out; the GIL is released around the work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/field.hpp"
#include "field/grid_index.hpp"
#include "field/kernel_choice.hpp"
#include "field/level_table.hpp"
#include "field/model_config.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/model_config.hpp"

namespace py = pybind11;
namespace qf = quorlib::field;

namespace quorlib_py::models::field_core {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A borrowed, flat view: the array must outlive it, and size() counts the elements over all
// dimensions. FloatArray makes this valid, since it converts other types and layouts to contiguous
// C-order floats first.
std::span<const float> view(const FloatArray& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

class Field {
 public:
  // The layout is settled here and not changed afterwards, so the properties read it without
  // taking the mutex.
  explicit Field(const py::dict& config)
      : layout_(qf::parse_model_config(pyglue::model_config_json(config, qf::model_config_keys())).field) {}

  py::array_t<float> forward(const FloatArray& weights, const FloatArray& coords, int n_threads,
                             const std::string& kernels) {
    // A row is three coordinates, so an input of shape (4, 3) has 12 values and gives 4 rows.
    const std::size_t rows = static_cast<std::size_t>(coords.size()) / 3;
    // Allocating the array and taking its data pointer need the interpreter lock, so both happen
    // before it is released.
    py::array_t<float> out({rows, static_cast<std::size_t>(layout_.output_dim())});
    const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
    // The options carry a pointer to the shared workspace, so they may be used only while mutex_
    // is held.
    const qf::RunOptions options{n_threads, qf::kernel_choice_named(kernels), &workspace_};
    {
      const py::gil_scoped_release release;
      // Locked after the GIL is released: a thread waiting here with the GIL would stall all of
      // Python. The guards unwind in reverse order, so the mutex is free before the GIL is taken
      // back and no thread waits for the GIL while holding it.
      const std::lock_guard<std::mutex> lock(mutex_);
      qf::forward(layout_, view(weights), view(coords), dst, options);
    }
    return out;
  }

  py::array_t<float> backward(const FloatArray& weights, const FloatArray& coords,
                              const FloatArray& d_out, int n_threads, const std::string& kernels) {
    // One flat gradient with an entry for each parameter. Nothing is returned for the coordinates.
    py::array_t<float> grads(static_cast<py::ssize_t>(layout_.n_params()));
    const std::span<float> dst(grads.mutable_data(), layout_.n_params());
    const qf::RunOptions options{n_threads, qf::kernel_choice_named(kernels), &workspace_};
    {
      const py::gil_scoped_release release;
      const std::lock_guard<std::mutex> lock(mutex_);
      // d_out is passed as a flat view like the other inputs, so its shape is not seen by the
      // core, only its values in C order.
      qf::backward(layout_, view(weights), view(coords), view(d_out), dst, options);
    }
    return grads;
  }

  const qf::FieldLayout& layout() const { return layout_; }

 private:
  qf::FieldLayout layout_;
  std::mutex mutex_;  // one call at a time on the shared workspace
  // Used by both forward and backward, so the two also exclude each other on one Field. Separate
  // Field objects have separate workspaces and can run at the same time.
  qf::Workspace workspace_;
};

py::dict level_table(int dim, int n_levels, int features, int log2_hashmap_size,
                     double base_resolution, double per_level_scale) {
  const qf::LevelColumns c = qf::level_columns(qf::make_level_table(
      dim, {n_levels, features, log2_hashmap_size, base_resolution, per_level_scale}));
  // The keys match the per-level attributes that grid_init sets on the torch module, so the two
  // can be compared directly.
  py::dict table;
  table["resolutions"] = c.resolutions;
  table["level_scales"] = c.scales;
  table["level_sizes"] = c.sizes;
  // Converted so that Python receives bools and not the integers of the column.
  table["level_is_hashed"] = std::vector<bool>(c.hashed.begin(), c.hashed.end());
  table["level_offsets_list"] = c.offsets;
  return table;
}

}  // namespace
}  // namespace quorlib_py::models::field_core

PYBIND11_MODULE(_field_core, m) {
  using namespace quorlib_py::models::field_core;
  pyglue::install_error_translation(m);
  m.doc() = "Internal: the native field of the core, for tests and measurements.";

  m.def("level_table", &level_table, py::arg("dim"), py::arg("n_levels"),
        py::arg("n_features_per_level"), py::arg("log2_hashmap_size"), py::arg("base_resolution"),
        py::arg("per_level_scale"));
  m.def("hash_index", [](const std::vector<std::int64_t>& vertex, std::int64_t table_size) {
    return qf::checked_hash_index(vertex, table_size);
  });
  m.def("kernel_variants", [] {
    std::vector<std::string> names;
    // Tried in a fixed order, v4 first and baseline last, and filtered by what this machine
    // supports. Without v4 support the list simply starts further down.
    for (auto k :
         {qf::KernelChoice::x86_64_v4, qf::KernelChoice::x86_64_v3, qf::KernelChoice::baseline})
      if (qf::kernel_supported(k)) names.emplace_back(qf::kernel_name(k));
    return names;
  });

  py::class_<Field>(m, "Field")
      .def(py::init<const py::dict&>(), py::arg("model_config"))
      .def_property_readonly("n_params", [](const Field& f) { return f.layout().n_params(); })
      .def_property_readonly("output_dim", [](const Field& f) { return f.layout().output_dim(); })
      .def_property_readonly("decoder_input_dim",
                             [](const Field& f) { return f.layout().decoder_input_dim(); })
      .def_property_readonly("blocks",
                             [](const Field& f) {
                               py::list out;
                               // Each tuple is (name, offset, size), in the layout's own order,
                               // and lets Python find a block inside the flat weights.
                               for (const qf::WeightBlock& b : f.layout().blocks())
                                 out.append(py::make_tuple(std::string(b.name), b.offset, b.size));
                               return out;
                             })
      .def("forward", &Field::forward, py::arg("weights"), py::arg("coords"),
           py::arg("n_threads") = 0, py::arg("kernels") = "best")
      .def("backward", &Field::backward, py::arg("weights"), py::arg("coords"), py::arg("d_out"),
           py::arg("n_threads") = 0, py::arg("kernels") = "best");
  pyglue::guard_uninitialised(m);
}
