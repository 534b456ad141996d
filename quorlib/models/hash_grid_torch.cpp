// The multiresolution hash-grid encoding on ATen. The level table and the
// hash multipliers come from the native core (core/field), so both
// evaluations address the same entries.
#include <cstdint>
#include <vector>

#include "field/grid_index.hpp"
#include "field/level_table.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/models/torch_ops.hpp"

namespace quorlib_py::models::torch_ops {
namespace field = quorlib::field;
namespace {

// Keeps the low 32 bits of a product. The result is never negative, even for a negative corner,
// and those bits stay right if the 64-bit product wraps.
constexpr std::int64_t kLow32 = 0xFFFFFFFFLL;

// at::tensor copies the values, so the result does not depend on the vector staying alive.
at::Tensor long_tensor(const std::vector<std::int64_t>& v) {
  return at::tensor(c10::ArrayRef<std::int64_t>(v), at::TensorOptions().dtype(at::kLong));
}

// The tensor shares its storage with the module's attribute; nothing is copied.
at::Tensor buffer(const py::object& self, const char* name) {
  return self.attr(name).cast<at::Tensor>();
}

// Cell corners and weights of rows `scaled` (.., D) as floor + corner offsets
// (.., C, D) and the product over the axes of frac or 1 - frac (.., C).
std::pair<at::Tensor, at::Tensor> corners_and_weights(const at::Tensor& scaled,
                                                      const at::Tensor& corner_offsets,
                                                      const at::Tensor& corner_mask) {
  // For a position of 2.25 the floor is 2 and frac 0.25, so the corners 2 and 3 get the weights
  // 0.75 and 0.25. Floor also rounds negative positions down, which keeps frac between 0 and 1.
  const at::Tensor floorf = scaled.floor();
  const at::Tensor frac = (scaled - floorf).unsqueeze(-2);
  // The extra axis lets each point broadcast against all corner offsets. The cast to integers cuts
  // the gradient here, so coordinates get theirs through the weights alone.
  const at::Tensor corners = floorf.to(at::kLong).unsqueeze(-2) + corner_offsets;
  // The mask is true where a corner lies one step up on an axis, and that axis then contributes
  // frac. With frac (0.25, 0.5), corner (1, 0) weighs 0.25 * 0.5 = 0.125. The weights of a point
  // sum to 1 up to rounding.
  const at::Tensor weights = at::where(corner_mask, frac, 1 - frac).prod(-1);
  return {corners, weights};
}

}  // namespace

void grid_init(py::object self, std::int64_t dim, std::int64_t n_levels,
               std::int64_t n_features_per_level, std::int64_t log2_hashmap_size,
               double base_resolution, double per_level_scale) {
  // `self` must already have run torch's Module initialiser, since register_buffer and the
  // parameter assignment at the end depend on it.
  self.attr("dim") = dim;
  self.attr("n_levels") = n_levels;
  self.attr("n_features_per_level") = n_features_per_level;
  self.attr("log2_hashmap_size") = log2_hashmap_size;
  const field::LevelTable table = field::tensor_grid_table(dim, n_levels, n_features_per_level, log2_hashmap_size,
                                                           base_resolution, per_level_scale);
  const field::LevelColumns c = field::level_columns(table);
  // These plain lists serve grid_interp, which picks one level from Python. The buffers below hold
  // the same table as tensors for grid_interp_all_levels, so the two have to be changed together.
  self.attr("resolutions") = py::cast(c.resolutions);
  self.attr("level_scales") = py::cast(c.scales);
  self.attr("level_sizes") = py::cast(c.sizes);
  self.attr("level_is_hashed") = py::cast(std::vector<bool>(c.hashed.begin(), c.hashed.end()));
  self.attr("level_offsets_list") = py::cast(c.offsets);

  const py::object register_buffer = self.attr("register_buffer");
  const auto reg = [&](const char* name, const at::Tensor& t) {
    // Not persistent: the buffers follow the module between devices but stay out of its state
    // dict, as they can be rebuilt from the constructor arguments.
    register_buffer(name, t, py::arg("persistent") = false);
  };
  reg("level_offsets", long_tensor(c.offsets));
  reg("level_base_offsets", long_tensor(c.base_offsets));
  // Narrowed to float on purpose. A tensor of doubles would promote float coordinates, and with
  // them the whole interpolation, to double.
  std::vector<float> scales_f32(c.scales.begin(), c.scales.end());
  reg("level_scales_tensor",
      at::tensor(c10::ArrayRef<float>(scales_f32), at::TensorOptions().dtype(at::kFloat)));
  reg("resolutions_tensor", long_tensor(c.resolutions));
  reg("level_sizes_tensor", long_tensor(c.sizes));
  reg("level_is_hashed_tensor", long_tensor(c.hashed).to(at::kBool));
  // One row for each corner of a cell and one column for each axis, so dim = 3 gives 8 rows of 3
  // bits.
  const at::Tensor corner_offsets = long_tensor(c.corner_bits).view({std::int64_t{1} << dim, dim});
  reg("corner_offsets", corner_offsets);
  // The same bits as booleans, the form at::where needs in corners_and_weights.
  reg("corner_mask", corner_offsets.to(at::kBool));
  reg("feature_offsets", at::arange(n_features_per_level, at::TensorOptions().dtype(at::kLong)));

  at::Tensor table_values = at::zeros({table.n_params}, at::TensorOptions().dtype(at::kFloat));
  {
    const at::NoGradGuard no_grad;
    // Entries start as small values around zero, between -0.0001 and 0.0001.
    table_values.uniform_(-0.0001, 0.0001);
  }
  // Assigning a Parameter to a module attribute registers it, which is what makes the table
  // trainable and part of the state dict.
  self.attr("hash_table") = py::module_::import("torch.nn").attr("Parameter")(table_values);
}

at::Tensor grid_interp_all_levels(py::object self, at::Tensor coords) {
  const at::Tensor table = buffer(self, "hash_table");
  const at::Tensor scales = buffer(self, "level_scales_tensor");
  const at::Tensor corner_offsets = buffer(self, "corner_offsets");
  const std::int64_t n = coords.size(0);
  const std::int64_t n_levels = scales.size(0);
  const std::int64_t n_corners = corner_offsets.size(0);
  const std::int64_t dim = corner_offsets.size(1);
  const std::int64_t nf = buffer(self, "feature_offsets").size(0);
  // The shape (1, L, 1) broadcasts one value per level over all points and corners.
  const auto per_level = [&](const char* name) {
    return buffer(self, name).view({1, n_levels, 1});
  };

  // (N, L, D) positions on every level, then (N, L, C, D) corners and (N, L, C) weights.
  const at::Tensor scaled = coords.unsqueeze(1) * scales.view({1, n_levels, 1}) + 0.5;
  const auto [corners, weights] =
      corners_and_weights(scaled, corner_offsets.view({1, 1, n_corners, dim}),
                          buffer(self, "corner_mask").view({1, 1, n_corners, dim}));
  const at::Tensor sizes = per_level("level_sizes_tensor");

  // Both indices for every level; the level's flag picks one.
  const at::Tensor resolutions = per_level("resolutions_tensor");
  // Axis 0 varies fastest: with resolution 4, corner (1, 2, 3) gets 1 + 2 * 4 + 3 * 16 = 57.
  at::Tensor dense = corners.select(-1, 0);
  // A tensor and not a number, because each level has its own resolution and therefore its own
  // stride.
  at::Tensor stride = at::ones_like(resolutions);
  for (std::int64_t d = 1; d < dim; ++d) {
    stride = stride * resolutions;
    dense = dense + corners.select(-1, d) * stride;
  }
  // Wraps corners outside the grid back into the table. remainder takes the sign of the divisor,
  // so with a size of 64 an index of -1 becomes 63.
  dense = dense.remainder(sizes);
  at::Tensor hashed = at::zeros_like(dense);
  // Must stay the same formula as hash_index_batched, or grid_interp would address other entries
  // than this function does.
  for (std::int64_t d = 0; d < dim; ++d)
    hashed = hashed.bitwise_xor((corners.select(-1, d) * field::hash_prime(d)).bitwise_and(kLow32));
  hashed = hashed.remainder(sizes);
  // Computing both and selecting avoids splitting the batch by level; the unused index is
  // discarded.
  const at::Tensor index = at::where(per_level("level_is_hashed_tensor"), hashed, dense);

  // Features of an entry lie side by side. With nf = 2, a base offset of 100 and index 5, the
  // addresses are 110 and 111.
  const at::Tensor address = buffer(self, "level_base_offsets").view({1, n_levels, 1, 1}) +
                             index.unsqueeze(-1) * nf +
                             buffer(self, "feature_offsets").view({1, 1, 1, nf});
  // Addressing is flattened because index_select takes a one-dimensional index. An entry used by
  // several corners or points collects the gradient of each use.
  const at::Tensor values =
      table.index_select(0, address.reshape({-1})).view({n, n_levels, n_corners, nf});
  // Summing over the corners leaves (N, L, nf), which is then flattened so that level l fills
  // columns l * nf up to (l + 1) * nf - 1.
  return (weights.unsqueeze(-1) * values).sum(2).reshape({n, n_levels * nf});
}

at::Tensor grid_interp(py::object self, at::Tensor coords, py::object level) {
  // Indexing the Python lists means that a negative level counts from the end.
  const auto host = [&](const char* name) { return self.attr(name)[level]; };
  const std::int64_t n_verts = host("resolutions").cast<std::int64_t>();
  const std::int64_t table_size = host("level_sizes").cast<std::int64_t>();
  const bool is_hashed = pyglue::truth(host("level_is_hashed"));
  const std::int64_t offset = host("level_offsets_list").cast<std::int64_t>();
  const double scale = host("level_scales").cast<double>();

  const at::Tensor table = buffer(self, "hash_table");
  const at::Tensor feature_offsets = buffer(self, "feature_offsets");
  const std::int64_t n = coords.size(0);
  const std::int64_t nf = feature_offsets.size(0);
  const at::Tensor corner_offsets = buffer(self, "corner_offsets");

  const at::Tensor scaled = coords * scale + 0.5;
  const auto [corners, weights] =
      corners_and_weights(scaled, corner_offsets, buffer(self, "corner_mask"));
  // One level has one kind of index, so only that one is computed. The dense index is wrapped here
  // because ravel_index_batched does not do it.
  const at::Tensor index = is_hashed ? hash_index_batched(corners, table_size)
                                     : ravel_index_batched(corners, n_verts).remainder(table_size);
  const at::Tensor address = index.unsqueeze(-1) * nf + offset + feature_offsets;
  const at::Tensor values =
      table.index_select(0, address.reshape({-1})).view({n, corner_offsets.size(0), nf});
  // The result is (N, nf), the columns that this level fills in grid_interp_all_levels.
  return (weights.unsqueeze(-1) * values).sum(1);
}

// For corners of shape (N, D). Each axis is multiplied by its own constant before the xor, so
// swapping two coordinates generally changes the hash. The result lies in 0 to table_size - 1.
at::Tensor hash_index(const at::Tensor& c, std::int64_t table_size) {
  at::Tensor h = at::zeros({c.size(0)}, c.options().dtype(at::kLong));
  for (std::int64_t d = 0; d < c.size(1); ++d)
    h = h.bitwise_xor((c.select(1, d).to(at::kLong) * field::hash_prime(d)).bitwise_and(kLow32));
  return h.remainder(table_size);
}

at::Tensor hash_index_batched(const at::Tensor& c, std::int64_t table_size) {
  // The last axis holds the coordinates and is hashed away; all leading axes are kept, so (N, C,
  // D) gives (N, C).
  auto shape = c.sizes().vec();
  shape.pop_back();
  // Built from the options of `c`, so the result is on the same device as the corners.
  at::Tensor h = at::zeros(shape, c.options().dtype(at::kLong));
  for (std::int64_t d = 0; d < c.size(-1); ++d)
    h = h.bitwise_xor((c.select(-1, d).to(at::kLong) * field::hash_prime(d)).bitwise_and(kLow32));
  return h.remainder(table_size);
}

at::Tensor ravel_index(const at::Tensor& c, std::int64_t n_verts, std::int64_t dim) {
  // With n_verts = 10, corner (3, 2, 1) becomes 3 + 20 + 100 = 123. There is no bounds check or
  // wrap, so a corner outside the grid gives an index outside it or that of another vertex.
  at::Tensor idx = c.select(1, 0).to(at::kLong);
  std::int64_t stride = 1;
  for (std::int64_t d = 1; d < dim; ++d) {
    stride *= n_verts;
    idx = idx + c.select(1, d).to(at::kLong) * stride;
  }
  return idx;
}

at::Tensor ravel_index_batched(const at::Tensor& c, std::int64_t n_verts) {
  at::Tensor idx = c.select(-1, 0).to(at::kLong);
  std::int64_t stride = 1;
  // Same sum as ravel_index, but the number of axes comes from the tensor and any leading axes are
  // kept.
  for (std::int64_t d = 1; d < c.size(-1); ++d) {
    stride *= n_verts;
    idx = idx + c.select(-1, d).to(at::kLong) * stride;
  }
  return idx;
}

std::int64_t load_hash_from_flat(py::object grid, const at::Tensor& flat) {
  at::Tensor table = grid.attr("hash_table").cast<at::Tensor>();
  const std::int64_t total = table.numel();
  // Torch refuses an in-place write to a parameter that requires gradients while they are being
  // recorded.
  const at::NoGradGuard no_grad;
  // Copies into the existing storage, so the Parameter stays the same object for whoever holds it,
  // an optimizer for instance. `flat` must start with the table's values and hold at least `total`
  // of them.
  table.copy_(flat.slice(0, 0, total));
  // The count tells the caller where the values after the table begin in `flat`.
  return total;
}

}  // namespace quorlib_py::models::torch_ops
