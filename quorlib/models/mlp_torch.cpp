// The bias-free MLP of the network and its padded flat layout: each linear
// layer a row-major [outputs][inputs] block, the first layer with
// pad16(inputs) columns and the last with pad16(outputs) rows.
#include <cstdint>
#include <vector>

#include "field/mlp_layout.hpp"
#include "quorlib/models/torch_ops.hpp"

namespace quorlib_py::models::torch_ops {
namespace qf = quorlib::field;
namespace {

// The linear layers of `seq` in the pre-order walk of its module tree.
std::vector<py::object> linear_layers(const py::object& seq) {
  const py::object linear = py::module_::import("torch.nn").attr("Linear");
  std::vector<py::object> layers;
  // modules() yields the container itself, then nested children in registration order, and a
  // shared module once. Activations are dropped here, so the index k in the callers counts linear
  // layers, not positions in the Sequential.
  for (py::handle m : seq.attr("modules")())
    if (py::isinstance(m, linear)) layers.push_back(py::reinterpret_borrow<py::object>(m));
  return layers;
}

}  // namespace

std::int64_t pad16(std::int64_t x) { return qf::pad16(x); }

py::object build_mlp(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
                     std::int64_t n_hidden) {
  const py::module_ nn = py::module_::import("torch.nn");
  py::list layers;
  const auto features = qf::mlp_layer_features(in_dim, hidden_dim, out_dim, n_hidden);
  // ReLU goes between linear layers and not after the last one, so outputs stay unbounded. With
  // three linear layers they sit at Sequential positions 0, 2 and 4, which also name their
  // state-dict keys.
  for (std::size_t k = 0; k < features.size(); ++k) {
    layers.append(nn.attr("Linear")(features[k].in, features[k].out, py::arg("bias") = false));
    if (k + 1 < features.size()) layers.append(nn.attr("ReLU")());
  }
  return nn.attr("Sequential")(*layers);
}

at::Tensor flatten_mlp(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                       std::int64_t width) {
  const std::vector<py::object> layers = linear_layers(seq);
  std::vector<at::Tensor> blocks;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const at::Tensor w = layers[k].attr("weight").cast<at::Tensor>();
    const qf::BlockShape b = qf::mlp_block_shape(k, layers.size(), n_input_dims, n_output_dims, width);
    // The weight fills the top-left corner of a zero block with its own dtype and device. If the
    // block is 64 x 32 and the weight 64 x 20, columns 20 to 31 stay zero.
    at::Tensor m = at::zeros({b.rows, b.cols}, w.options());
    m.slice(0, 0, w.size(0)).slice(1, 0, w.size(1)).copy_(w);
    blocks.push_back(m.reshape({-1}));
  }
  return at::cat(blocks);
}

std::int64_t load_mlp_from_flat(py::object seq, const at::Tensor& flat, std::int64_t n_input_dims,
                                std::int64_t n_output_dims, std::int64_t width) {
  const std::vector<py::object> layers = linear_layers(seq);
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    at::Tensor w = layers[k].attr("weight").cast<at::Tensor>();
    const qf::BlockShape b = qf::mlp_block_shape(k, layers.size(), n_input_dims, n_output_dims, width);
    const std::int64_t n = b.rows * b.cols;
    // slice clamps its end to the buffer's length, so a buffer that is too short shows up as a
    // failing reshape here.
    const at::Tensor block = flat.slice(0, offset, offset + n).reshape({b.rows, b.cols});
    // Must come before the copy: the slices below clamp too, so a weight larger than its block
    // would silently be matched against a smaller piece.
    qf::check_weight_fits(w.size(0), w.size(1), b);
    {
      // Autograd refuses in-place writes to leaf parameters that require gradients, so the copy
      // needs this guard.
      const at::NoGradGuard no_grad;
      w.copy_(block.slice(0, 0, w.size(0)).slice(1, 0, w.size(1)));
    }
    offset += n;
  }
  // The count includes padding; load_weights_from_flat_buffer advances by it to reach the next
  // block.
  return offset;
}

std::int64_t mlp_block_floats(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                              std::int64_t width) {
  const std::vector<py::object> layers = linear_layers(seq);
  std::int64_t total = 0;
  // Walks the same layers and shapes as load_mlp_from_flat, so the total equals what that function
  // returns. Keep the two loops in step.
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const qf::BlockShape b = qf::mlp_block_shape(k, layers.size(), n_input_dims, n_output_dims, width);
    total += b.rows * b.cols;
  }
  return total;
}

}  // namespace quorlib_py::models::torch_ops
