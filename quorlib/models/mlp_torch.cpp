// The bias-free MLP of the network and its padded flat layout: each linear
// layer a row-major [outputs][inputs] block, the first layer with
// pad16(inputs) columns and the last with pad16(outputs) rows.
#include <cstdint>
#include <string>
#include <vector>

#include "quorlib/models/torch_ops.hpp"

namespace quorlib_py::models::torch_ops {
namespace {

struct Block {
  std::int64_t rows;
  std::int64_t cols;
};

// The linear layers of `seq` in the pre-order walk of its module tree.
std::vector<py::object> linear_layers(const py::object& seq) {
  const py::object linear = py::module_::import("torch.nn").attr("Linear");
  std::vector<py::object> layers;
  for (py::handle m : seq.attr("modules")())
    if (py::isinstance(m, linear)) layers.push_back(py::reinterpret_borrow<py::object>(m));
  return layers;
}

// The first-layer rule comes before the last-layer rule, so a single layer
// takes the first-layer shape.
Block block_of(std::size_t k, std::size_t n_layers, std::int64_t n_input_dims,
               std::int64_t n_output_dims, std::int64_t width) {
  if (k == 0) return {width, pad16(n_input_dims)};
  if (k == n_layers - 1) return {pad16(n_output_dims), width};
  return {width, width};
}

}  // namespace

std::int64_t pad16(std::int64_t x) {
  // Floor division, as Python's //.
  const std::int64_t y = x + 15;
  const std::int64_t q = y / 16 - ((y % 16 != 0) && (y < 0) ? 1 : 0);
  return q * 16;
}

py::object build_mlp(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
                     std::int64_t n_hidden) {
  const py::module_ nn = py::module_::import("torch.nn");
  const py::object linear = nn.attr("Linear");
  py::list layers;
  const auto add_linear = [&](std::int64_t in_f, std::int64_t out_f) {
    layers.append(linear(in_f, out_f, py::arg("bias") = false));
  };
  if (n_hidden >= 1) {
    add_linear(pad16(in_dim), hidden_dim);
    layers.append(nn.attr("ReLU")());
    for (std::int64_t i = 1; i < n_hidden; ++i) {
      add_linear(hidden_dim, hidden_dim);
      layers.append(nn.attr("ReLU")());
    }
    add_linear(hidden_dim, out_dim);
  } else {
    add_linear(pad16(in_dim), out_dim);
  }
  return nn.attr("Sequential")(*layers);
}

at::Tensor flatten_mlp(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                       std::int64_t width) {
  const std::vector<py::object> layers = linear_layers(seq);
  std::vector<at::Tensor> blocks;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const at::Tensor w = layers[k].attr("weight").cast<at::Tensor>();
    const Block b = block_of(k, layers.size(), n_input_dims, n_output_dims, width);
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
    const Block b = block_of(k, layers.size(), n_input_dims, n_output_dims, width);
    const std::int64_t n = b.rows * b.cols;
    const at::Tensor block = flat.slice(0, offset, offset + n).reshape({b.rows, b.cols});
    if (w.size(0) > b.rows || w.size(1) > b.cols)
      raise_python(PyExc_RuntimeError, "weight of shape [" + std::to_string(w.size(0)) + ", " +
                                           std::to_string(w.size(1)) + "] does not fit its [" +
                                           std::to_string(b.rows) + ", " + std::to_string(b.cols) +
                                           "] block");
    {
      const at::NoGradGuard no_grad;
      w.copy_(block.slice(0, 0, w.size(0)).slice(1, 0, w.size(1)));
    }
    offset += n;
  }
  return offset;
}

std::int64_t mlp_block_floats(py::object seq, std::int64_t n_input_dims, std::int64_t n_output_dims,
                              std::int64_t width) {
  const std::vector<py::object> layers = linear_layers(seq);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const Block b = block_of(k, layers.size(), n_input_dims, n_output_dims, width);
    total += b.rows * b.cols;
  }
  return total;
}

}  // namespace quorlib_py::models::torch_ops
