// Compiled numerics of quorlib.models.QRVANetworkTorch: the hash-grid
// encoding, the MLP helpers and the network, as ATen code behind the thin
// torch.nn.Module shells of the Python module. Autograd differentiates
// everything, since all numerics are ATen operations.
#pragma once

#include <pybind11/stl.h>
// IValue first: with clang, torch/extension.h otherwise instantiates lists of
// an incomplete IValue.
#include <ATen/core/ivalue.h>
#include <torch/extension.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorlib_py::models::torch_ops {

namespace py = pybind11;

// ---- hash grid (hash_grid_torch.cpp) ----

// Builds the level table, the buffers and the initialised `hash_table` of a
// `_HashGridTorch` under construction.
void grid_init(py::object self, std::int64_t dim, std::int64_t n_levels,
               std::int64_t n_features_per_level, std::int64_t log2_hashmap_size,
               double base_resolution, double per_level_scale);
at::Tensor grid_interp_all_levels(py::object self, at::Tensor coords);
at::Tensor grid_interp(py::object self, at::Tensor coords, py::object level);
at::Tensor hash_index(const at::Tensor& c, std::int64_t table_size);
at::Tensor hash_index_batched(const at::Tensor& c, std::int64_t table_size);
at::Tensor ravel_index(const at::Tensor& c, std::int64_t n_verts, std::int64_t dim);
at::Tensor ravel_index_batched(const at::Tensor& c, std::int64_t n_verts);
std::int64_t load_hash_from_flat(py::object grid, const at::Tensor& flat);

// ---- MLP (mlp_torch.cpp) ----

std::int64_t pad16(std::int64_t x);
py::object build_mlp(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
                     std::int64_t n_hidden);
at::Tensor flatten_mlp(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                       std::int64_t width);
std::int64_t load_mlp_from_flat(py::object seq, const at::Tensor& flat, std::int64_t n_input_dims,
                                std::int64_t n_output_dims, std::int64_t width);
// Floats the padded layout of `seq` takes.
std::int64_t mlp_block_floats(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                              std::int64_t width);

// ---- network (network_torch.cpp) ----

// The 30 constructor values of a call (args, kwargs), bound to the network's
// parameters as Python binds a call to a signature, with Python's TypeErrors.
std::vector<py::object> network_arguments(const py::tuple& args, const py::dict& kwargs);
// inspect.Signature of QRVANetworkTorch.__init__, self first.
py::object network_signature();
void network_init(py::object self, const std::vector<py::object>& values);
py::tuple network_forward(py::object self, py::object x);
py::tuple export_weight_components(py::object self);
void load_weights_from_flat_buffer(py::object self, py::object buffer);
bool verify_against_tcnn(py::object self, py::object tcnn_model, std::int64_t n_samples,
                         double tol);

// ---- shared helpers ----

// The Python shell module, whose helpers (_make_grid, _build_mlp, ...) the
// network builds its parts through.
py::module_ shell_module();
[[noreturn]] void raise_python(PyObject* type, const std::string& message);

}  // namespace quorlib_py::models::torch_ops
