// QRVANetworkTorch: construction from the model-configuration values, the
// forward pass, and the flat weight buffer (export, load, verification).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "field/model_config.hpp"
#include "field/network_blocks.hpp"
#include "json/json.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/model_config.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/models/torch_ops.hpp"

namespace quorlib_py::models::torch_ops {
namespace {

namespace qf = quorlib::field;
namespace param = qf::network_param;
using qf::kNetworkParameters;

using Deform = qf::DeformationShape;
// Absolute difference below which network_forward takes a row's time as equal to the reference
// time.
constexpr double kRefTimeTolerance = 1e-6;

// `first` is the index of the first of five consecutive constructor values. With first = 5, log2
// size is values[5], base resolution values[6], levels values[7], scale values[8] and features
// values[9].
py::object make_grid(const py::module_& shell, std::int64_t dim, const std::vector<py::object>& values,
                     std::size_t first) {
  // (levels, features, log2 size, base resolution, scale) from the
  // parameter order (log2 size, base, levels, scale, features).
  return shell.attr("_make_grid")(dim, values[first + 2], values[first + 4], values[first + 0],
                                  values[first + 1], values[first + 3]);
}

// A parameter's default: JSON's list stands for a tuple.
py::object default_value(const qf::NetworkParameter& p) {
  py::object value = pyglue::from_json(quorlib::json::loads(p.default_json));
  if (PyList_Check(value.ptr())) return py::tuple(value);
  return value;
}

std::int64_t out_dim(const py::module_& shell, const py::object& grid) {
  return shell.attr("_out_dim")(grid).cast<std::int64_t>();
}

// An exact text comparison: any value other than "latent" takes the non-latent branch in
// network_forward and flat_blocks.
bool is_latent(const py::object& self) {
  return py::str(self.attr("temporal_mode")).cast<std::string>() == "latent";
}

// Appends columns of ones in the features' dtype and device, e.g. 8 of them for 40 features and
// width 48. It never narrows: features already wide enough come back unchanged.
at::Tensor pad_with_ones(const at::Tensor& features, std::int64_t width) {
  if (width <= features.size(1)) return features;
  return at::cat(
      {features, at::ones({features.size(0), width - features.size(1)}, features.options())}, 1);
}

at::Tensor call_tensor(const py::object& module, const at::Tensor& x) {
  return module(x).cast<at::Tensor>();
}

// `a, b = value`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_pair(const py::object& value) {
  std::vector<py::object> items;
  try {
    for (py::handle item : py::iter(value)) {
      items.push_back(py::reinterpret_borrow<py::object>(item));
      // A third item is enough to know there are too many, so an endless iterator still stops
      // here.
      if (items.size() > 2) break;
    }
  } catch (py::error_already_set& e) {
    // Other exceptions raised during the iteration reach the caller unchanged.
    if (!e.matches(PyExc_TypeError)) throw;
    raise_python(PyExc_TypeError,
                 "cannot unpack non-iterable " +
                     py::type::handle_of(value).attr("__name__").cast<std::string>() + " object");
  }
  if (items.size() > 2) raise_python(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (items.size() < 2)
    raise_python(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                       std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// One block of the flat buffer. `name` is the label that export reports, `module` the submodule
// holding the weights, and `mlp` is read just for blocks that are not grids.
struct FlatBlock {
  qf::BlockKind kind;
  std::string name;
  py::object module;
  qf::MlpShape mlp;
};

// The blocks of the flat weight buffer in order, with the modules and the
// MLPs' shapes of this network.
std::vector<FlatBlock> flat_blocks(const py::object& self) {
  const bool deformation = pyglue::truth(self.attr("enable_deformation"));
  // network_init sets _deform_in_dim only when deformation is on; reading it unconditionally would
  // raise AttributeError on a plain network.
  const std::int64_t deform_in = deformation ? self.attr("_deform_in_dim").cast<std::int64_t>() : 0;
  const qf::MlpShape decoder{self.attr("_decoder_in_dim").cast<std::int64_t>(),
                             self.attr("_n_output_dims").cast<std::int64_t>(),
                             self.attr("_decoder_hidden").cast<std::int64_t>()};
  std::vector<FlatBlock> blocks;
  // Export and load both walk this list, so its order is the order of the buffer. A change here
  // changes the meaning of buffers written earlier.
  for (const qf::NetworkBlock& b : qf::network_blocks(deformation, !pyglue::truth(self.attr("disable_temporal")), is_latent(self)))
    blocks.push_back({b.kind, std::string(b.name), self.attr(std::string(b.attribute).c_str()),
                      qf::mlp_shape(b, deform_in, decoder)});
  return blocks;
}

}  // namespace

std::vector<py::object> network_arguments(const py::tuple& args, const py::dict& kwargs) {
  std::vector<std::string> names;
  std::vector<py::object> given;
  // `names` and `given` grow together, so the index of a keyword source, found through `names`,
  // also picks its value in `given`.
  for (const auto& [name, value] : kwargs) {
    names.push_back(pyglue::utf8(name));
    given.push_back(py::reinterpret_borrow<py::object>(value));
  }
  const qf::NetworkArguments sources = qf::bind_network_arguments(args.size(), names);
  std::vector<py::object> values;
  values.reserve(kNetworkParameters.size());
  // Pushes exactly one value per parameter, in table order. network_init relies on this when it
  // indexes the values with the param:: constants.
  for (std::size_t i = 0; i < kNetworkParameters.size(); ++i) {
    const qf::ArgumentSource& source = sources[i];
    if (source.kind == qf::ArgumentSource::positional)
      values.push_back(args[source.index]);
    else if (source.kind == qf::ArgumentSource::keyword)
      values.push_back(given[source.index]);
    else
      values.push_back(default_value(kNetworkParameters[i]));
  }
  return values;
}

py::object network_signature() {
  const py::module_ inspect = py::module_::import("inspect");
  const py::object parameter = inspect.attr("Parameter");
  const py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list parameters;
  parameters.append(parameter("self", kind));
  // inspect.Signature raises ValueError when a parameter without a default follows one with a
  // default, so required entries must come first in kNetworkParameters.
  for (const qf::NetworkParameter& p : kNetworkParameters) {
    if (p.required())
      parameters.append(parameter(std::string(p.name), kind));
    else
      parameters.append(parameter(std::string(p.name), kind, py::arg("default") = default_value(p)));
  }
  return inspect.attr("Signature")(parameters);
}

// Expects the values in the order network_arguments returns. `self` must already have run
// torch.nn.Module's own __init__, because the assignments of grids and MLPs below register them as
// submodules, which fails before that.
void network_init(py::object self, const std::vector<py::object>& values) {
  if (values.size() != kNetworkParameters.size())
    raise_python(PyExc_TypeError, "network_init takes the 30 constructor values");
  const py::module_ shell = shell_module();

  // 1. Recorded values.
  self.attr("spatial_scale") = values[param::spatial_scale];
  self.attr("temporal_mode") = py::str(values[param::temporal_mode]);
  self.attr("spatial_dims") = values[param::spatial_dims];
  self.attr("enable_deformation") = values[param::enable_deformation];
  self.attr("ref_t_for_deformation") = values[param::ref_t_for_deformation];
  // Set to None first so the attribute exists on networks without deformation too; step 4
  // overwrites it.
  self.attr("deformation_spatial_scale") = py::none();
  const bool no_temporal = pyglue::truth(values[param::disable_temporal]);
  self.attr("disable_temporal") = py::bool_(no_temporal);

  // 2.-3. Output layout (n_bands x bh x bw values per row) and published parameters.
  const py::object bs = values[param::block_size];
  // The int() conversion accepts integer-like objects and cuts floats, so 4.7 becomes 4. Just the
  // first two entries of block_size are read.
  const std::int64_t bh = py::int_(bs[py::int_(0)]).cast<std::int64_t>();
  const std::int64_t bw = py::int_(bs[py::int_(1)]).cast<std::int64_t>();
  const std::int64_t n_bands = py::int_(values[param::n_output_dims]).cast<std::int64_t>();
  self.attr("block_size") = py::make_tuple(bh, bw);
  self.attr("block_pixels") = bh * bw;
  self.attr("n_bands") = n_bands;
  const qf::EncoderModelSettings settings =
      qf::network_settings(bh, bw, n_bands, no_temporal, py::str(values[param::temporal_mode]).cast<std::string>());
  const bool latent = settings.latent;
  const std::int64_t d_out = settings.output_dim;
  // A latent chunk can only be rebuilt with its code and time grid sizes.
  py::dict given;
  // Collects the constructor values as passed, before conversion, under their parameter names. The
  // output count is entered a second time as "n_bands".
  for (std::size_t i = 0; i < kNetworkParameters.size(); ++i)
    given[py::str(std::string(kNetworkParameters[i].name))] = values[i];
  given["n_bands"] = values[param::n_output_dims];
  self.attr("config_params") = pyglue::written_config(qf::ConfigForm::published, settings, given);
  self.attr("_n_output_dims") = d_out;
  self.attr("_decoder_hidden") = values[param::decoder_hidden];
  self.attr("_n_hidden_layers") = values[param::n_hidden_layers];

  // 4. Deformation.
  if (pyglue::truth(values[param::enable_deformation])) {
    self.attr("deformation_spatial_scale") = Deform::spatial_scale;
    // The deformation grid and its MLP take their sizes from the Deform constants, not from
    // constructor values, so two networks with deformation share this part's shape.
    const py::object grid = shell.attr("_make_grid")(Deform::dims, Deform::levels, Deform::features,
                                                     Deform::log2_size, Deform::base_resolution, Deform::scale);
    self.attr("enc_deform") = grid;
    self.attr("net_deform") =
        shell.attr("_build_mlp")(out_dim(shell, grid), Deform::width, Deform::outputs, Deform::hidden_layers);
    self.attr("_deform_in_dim") = out_dim(shell, grid);
  }

  // 5.-7. The encoding grids, then the decoder on their features.
  for (const char* name : {"enc_code", "enc_time", "enc_phenology"}) self.attr(name) = py::none();
  std::vector<std::int64_t> widths;
  // `widths` follows the order of encoding_grids. Building a linear layer draws from torch's
  // global random generator, so swapping the deformation step with the decoder step changes the
  // initial weights a given seed produces.
  for (const qf::EncodingGrid& g : qf::encoding_grids(!no_temporal, latent)) {
    const py::object grid = make_grid(shell, g.dim, values, g.first_param);
    self.attr(std::string(g.attribute).c_str()) = grid;
    widths.push_back(out_dim(shell, grid));
  }
  // In latent mode network_forward multiplies the code and time features element by element, so
  // their widths must agree; an empty result means they do not. With spatial 32, code 16 and time
  // 16, the forward pass joins 32 + 16 = 48 columns.
  const std::optional<std::int64_t> d_in = qf::decoder_input_width(widths, latent);
  if (!d_in) raise_python(PyExc_AssertionError, "latent mode: enc_code and enc_time must have equal output dims");
  self.attr("_decoder_in_dim") = *d_in;
  self.attr("decoder") =
      shell.attr("_build_mlp")(*d_in, values[param::decoder_hidden], d_out, values[param::n_hidden_layers]);
}

// Returns the decoder output and the offsets, or None for the offsets without deformation.
// Position is in columns 0 and 1 of `x_obj`, time in the last column of a three- or four-column
// input.
py::tuple network_forward(py::object self, py::object x_obj) {
  at::Tensor x = x_obj.cast<at::Tensor>();
  if (x.scalar_type() != at::kFloat) x = x.to(at::kFloat);
  at::Tensor coords_xy = x.slice(1, 0, 2).contiguous();
  // Reduces a row to (x, y, time). Three columns are used as they are; otherwise column 2 is
  // skipped and time comes from column 3. The index tensor has to live on the device of `x`.
  const at::Tensor coords_3d =
      x.size(1) == 3
          ? x.contiguous()
          : x.index_select(
                1, at::tensor({0, 1, 3}, at::TensorOptions().dtype(at::kLong).device(x.device())));

  py::object offsets = py::none();
  if (pyglue::truth(self.attr("enable_deformation"))) {
    // The scaling below writes in place, and contiguous() may hand back the input itself. Without
    // the clone the caller's coordinates could change.
    at::Tensor deform_in = coords_3d.clone();
    deform_in.slice(1, 0, 2).mul_(self.attr("deformation_spatial_scale").cast<double>());
    const py::object enc_deform = self.attr("enc_deform");
    const std::int64_t width =
        pad16(shell_module().attr("_out_dim")(enc_deform).cast<std::int64_t>());
    const at::Tensor features = pad_with_ones(call_tensor(enc_deform, deform_in), width);
    // One offset per coordinate, multiplied by a fixed scale; the sum with coords_xy below needs
    // two output columns.
    at::Tensor off = call_tensor(self.attr("net_deform"), features) * Deform::offset_scale;
    const double ref_t = self.attr("ref_t_for_deformation").cast<double>();
    // A negative reference time switches the pinning off. With ref_t = 0.5, a row at time 0.5 gets
    // factor 0 and keeps its position, while a row at 0.6 gets factor 1 and moves. unsqueeze turns
    // the N factors into N x 1 so that they apply to both offset columns.
    if (ref_t >= 0.0) {
      const at::Tensor at_ref = (x.select(1, x.size(1) - 1) - ref_t).abs() < kRefTimeTolerance;
      off = off * at_ref.logical_not().to(off.scalar_type()).unsqueeze(1);
    }
    // Just coords_xy moves. coords_3d keeps the original positions, so the spatial and code grids
    // see deformed coordinates and the phenology grid does not.
    coords_xy = coords_xy + off;
    offsets = py::cast(off);
  }

  at::Tensor features = call_tensor(self.attr("enc_spatial"), coords_xy);
  if (!pyglue::truth(self.attr("disable_temporal"))) {
    if (is_latent(self)) {
      const at::Tensor t = coords_3d.slice(1, 2, 3);
      // The time grid is queried with two coordinates, so the single time column gets a zero
      // column beside it.
      const at::Tensor t2 = at::cat({t, at::zeros_like(t)}, 1).contiguous();
      features = at::cat({features, call_tensor(self.attr("enc_code"), coords_xy) *
                                        call_tensor(self.attr("enc_time"), t2)},
                         1);
    } else {
      // Cloned for the same reason as above. Only the two position columns are scaled; time enters
      // the grid as given.
      at::Tensor scaled = coords_3d.clone();
      scaled.slice(1, 0, 2).mul_(self.attr("spatial_scale").cast<double>());
      features = at::cat({features, call_tensor(self.attr("enc_phenology"), scaled)}, 1);
    }
  }
  // The padding must match the width the decoder was built for, so it is derived from the
  // _decoder_in_dim that network_init stored.
  features = pad_with_ones(features, pad16(self.attr("_decoder_in_dim").cast<std::int64_t>()));
  return py::make_tuple(call_tensor(self.attr("decoder"), features), offsets);
}

py::tuple export_weight_components(py::object self) {
  py::list components, names;
  for (const FlatBlock& b : flat_blocks(self)) {
    // A grid contributes its own `params` object, whereas an MLP is copied into a new padded
    // tensor. The two lists returned run in parallel: names[i] labels components[i].
    if (b.kind == qf::BlockKind::grid)
      components.append(b.module.attr("params"));
    else
      components.append(flatten_mlp(b.module, b.mlp.n_input_dims, b.mlp.n_output_dims, b.mlp.width));
    names.append(b.name);
  }
  return py::make_tuple(components, names);
}

void load_weights_from_flat_buffer(py::object self, py::object buffer) {
  // The buffer is brought to CPU float32 once; the MLP loader's copy_ then converts to the device
  // and dtype of each weight.
  const at::Tensor flat =
      buffer
          .attr("to")(py::arg("device") = "cpu",
                      py::arg("dtype") = py::module_::import("torch").attr("float32"))
          .cast<at::Tensor>();
  const std::vector<FlatBlock> blocks = flat_blocks(self);
  // The sizes of the blocks are gathered and checked before the first copy, so a buffer refused by
  // the check leaves the weights as they were.
  std::vector<std::int64_t> floats;
  for (const FlatBlock& b : blocks)
    floats.push_back(b.kind == qf::BlockKind::grid
                         ? b.module.attr("n_params").cast<std::int64_t>()
                         : mlp_block_floats(b.module, b.mlp.n_input_dims, b.mlp.n_output_dims, b.mlp.width));
  qf::check_flat_buffer(flat.dim(), flat.numel(), floats);
  std::int64_t offset = 0;
  for (const FlatBlock& b : blocks) {
    // `rest` is a view from the current offset to the end, and each loader returns how many floats
    // it used. A grid of 1000 floats followed by a 64 x 32 block gives offsets 0, 1000 and 3048.
    const at::Tensor rest = flat.slice(0, offset);
    offset += b.kind == qf::BlockKind::grid
                  ? load_hash_from_flat(b.module, rest)
                  : load_mlp_from_flat(b.module, rest, b.mlp.n_input_dims, b.mlp.n_output_dims, b.mlp.width);
  }
}

bool verify_against_tcnn(py::object self, py::object tcnn_model, std::int64_t n_samples,
                         double tol) {
  const at::NoGradGuard no_grad;
  const py::object params = tcnn_model.attr("parameters")();
  // This is Python's next(iter(params)). PyIter_Next returns null both at the end and on an error,
  // so the error indicator tells them apart; a model without parameters raises StopIteration.
  PyObject* first = PyIter_Next(py::iter(params).ptr());
  if (first == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  const py::object first_param = py::reinterpret_steal<py::object>(first);
  const py::object device = first_param.attr("device");
  // Uniform samples in [0, 1) with three columns, created on the device of the reference model's
  // first parameter. With n_samples = 0 the max() further down raises, since it has no element to
  // reduce.
  const at::Tensor x = at::rand(
      {n_samples, 3},
      at::TensorOptions().dtype(at::kFloat).device(first_param.cast<at::Tensor>().device()));
  const at::Tensor out_tcnn = unpack_pair(tcnn_model(x)).first.cast<at::Tensor>();
  // Moves this network to the reference model's device, and it stays there after the call.
  self.attr("to")(device);
  const at::Tensor out_torch = unpack_pair(self(x)).first.cast<at::Tensor>();
  const at::Tensor diff = (out_tcnn.to(at::kFloat) - out_torch.to(at::kFloat)).abs();
  const qf::Verification v = qf::verification(diff.mean().item<double>(), diff.max().item<double>(), tol);
  py::print(v.line);
  return v.passed;
}

}  // namespace quorlib_py::models::torch_ops
