// The model and training of the tensor backend: the network build, the
// parameter groups, importance weights, the losses, the samplers, the
// training step, the producer thread and fit.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "encoder/resident_pools.hpp"
#include "encoder/stream_training.hpp"
#include "encoder/tensor_fit.hpp"
#include "encoder/tensor_rows.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/model_config.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"
#include "quorlib/encoder/tensor_compressor.hpp"

namespace quorlib_py::encoder::tensor {
namespace {

using pyglue::print_line;
using pyglue::text_of;
using pyglue::truth;

namespace qf = quorlib::field;

// Names of the network's parameters from `first` to `last`, in their order.
std::vector<std::string> parameter_names(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  // Both ends are included, so the range follows the order of kNetworkParameters: moving an entry
  // of that table across first or last changes which arguments build_qrva_model accepts.
  for (std::size_t p = first; p <= last; ++p) out.emplace_back(qf::kNetworkParameters[p].name);
  return out;
}

// ------------------------------------------------------------ model

py::object build_qrva_model(py::object self, const py::args& args, const py::kwargs& kwargs) {
  const std::vector<std::string> sizes =
      parameter_names(qf::network_param::xy_hash_size, qf::network_param::n_hidden_layers);
  const std::vector<std::string> latent =
      parameter_names(qf::network_param::code_hash_size, qf::network_param::t1d_features_per_level);
  // The order of these pushes is the positional order of the Python arguments. The size parameters
  // are required, the latent ones default to None, and v from bind_record_args runs parallel to
  // this list.
  std::vector<pyglue::Field> fields;
  for (const std::string& n : sizes) fields.push_back(pyglue::Field::required(n));
  fields.push_back(pyglue::Field::with("enable_deformation", false));
  fields.push_back(pyglue::Field::with("ref_t_for_deformation", -1.0));
  fields.push_back(pyglue::Field::with("disable_temporal", false));
  fields.push_back(pyglue::Field::made_by("block_size", [] { return py::object(py::make_tuple(1, 1)); }));
  fields.push_back(pyglue::Field::with("temporal_mode", std::string("hash3d")));
  for (const std::string& n : latent) fields.push_back(pyglue::Field::none(n));
  const auto v = pyglue::detail::bind_record_args("build_qrva_model", fields, args, kwargs);
  // Looks an argument up by field name, so the code below does not depend on its position in v. A
  // name that is no field is a programming error, hence logic_error rather than a Python argument
  // error.
  auto value = [&](std::string_view name) -> py::object {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == name) return v[i];
    throw std::logic_error(std::string(name));
  };

  print_line("Building QRVA Model (Quality: xy=" + text_of(value("xy_hash_size")) + ", t=" +
             text_of(value("t_hash_size")) + ", disable_temporal=" + text_of(value("disable_temporal")) + ")...");
  py::object info = self.attr("meta_info");
  py::object n_bands = pyglue::item(info, "n_bands");
  py::object norm_mode = pyglue::get_or_null(info, "norm_mode");
  // The test is on the null handle, not on Python truth: a stored norm_mode of 0 stays 0, and only
  // an absent key becomes 3.
  if (!norm_mode) norm_mode = py::int_(3);
  qf::EncoderModelSettings settings;
  settings.norm_mode = pyglue::number_or_none(norm_mode);
  const int spatial_dims = qf::encoder_spatial_dims(settings.norm_mode);
  print_line("Detected Spatial Dims: " + std::to_string(spatial_dims) + " (based on norm_mode=" + text_of(norm_mode) +
             ")");
  // Only the first two entries are read, each turned into a Python int, so a list or an array of
  // two numbers reaches the network as a plain tuple.
  py::object bs = value("block_size");
  py::tuple block = py::make_tuple(pyglue::int_of(bs[py::int_(0)]), pyglue::int_of(bs[py::int_(1)]));

  py::dict kw;
  kw["n_output_dims"] = n_bands;
  for (const std::string& n : sizes) kw[py::str(n)] = value(n);
  kw["spatial_dims"] = spatial_dims;
  kw["enable_deformation"] = value("enable_deformation");
  kw["ref_t_for_deformation"] = value("ref_t_for_deformation");
  kw["disable_temporal"] = value("disable_temporal");
  kw["block_size"] = block;
  kw["temporal_mode"] = value("temporal_mode");
  for (const std::string& n : latent) kw[py::str(n)] = value(n);
  // The network is built on the host and then moved; the moved object is the one kept, and the
  // optimiser must be made from its parameters afterwards.
  py::object net = module().attr("QRVANetwork")(**kw);
  py::object model = net.attr("to")(self.attr("device"));

  // What the network needs to be rebuilt from its stored configuration.
  py::dict given;
  given["train_mode"] = self.attr("train_mode");
  given["n_bands"] = n_bands;
  for (const pyglue::Field& f : fields) given[py::str(f.name)] = value(f.name);
  settings.disable_temporal = truth(value("disable_temporal"));
  settings.latent = value("temporal_mode").equal(py::str("latent"));
  settings.enable_deformation = truth(value("enable_deformation"));
  settings.block_h = block[0].cast<std::int64_t>();
  settings.block_w = block[1].cast<std::int64_t>();
  const py::dict cfg = pyglue::written_config(qf::ConfigForm::tensor_encoder, settings, given);
  // Both attributes are set only after the network and its configuration were built, so an error
  // in either leaves the encoder with the model and config it had before.
  self.attr("model") = model;
  self.attr("config") = cfg;
  return model;
}

// ------------------------------------------------------------ parameter groups

py::list trainable_params(const py::object& module_obj) {
  py::list out;
  // A module whose own params attribute is a trainable Parameter yields just that tensor. Every
  // other module yields all the parameters that require a gradient, which may be none.
  py::object p = pyglue::attr_or(module_obj, "params", py::none());
  py::object parameter = torch().attr("nn").attr("Parameter");
  if (!p.is_none() && pyglue::is_instance(p, parameter) && truth(p.attr("requires_grad"))) {
    out.append(p);
    return out;
  }
  for (auto q : module_obj.attr("parameters")())
    if (truth(q.attr("requires_grad"))) out.append(q);
  return out;
}

// Sorts the trainable tensors by the submodule they belong to: encoders into the first list,
// decoder and deformation net into the second. Submodules that are absent or None are skipped, so
// the same code serves every network layout. Tensors held elsewhere in the model land in neither
// list, and make_optimizer picks those up.
py::tuple split_optimizer_params(py::object self) {
  py::object model = self.attr("model");
  py::list hash, mlp;
  for (const char* n : {"enc_spatial", "enc_phenology", "enc_code", "enc_time", "enc_deform"}) {
    py::object sub = pyglue::attr_or(model, n, py::none());
    if (!sub.is_none()) hash.attr("extend")(trainable_params(sub));
  }
  for (const char* n : {"decoder", "net_deform"}) {
    py::object sub = pyglue::attr_or(model, n, py::none());
    if (!sub.is_none()) mlp.attr("extend")(trainable_params(sub));
  }
  return py::make_tuple(hash, mlp);
}

// ------------------------------------------------------------ helpers

namespace enc = quorlib::encoder;

// The floor of the cosine schedule, shared by all parameter groups: a group starting at 0.01 and
// one starting at 0.001 both end at 0.0001 when the planned steps are used up.
constexpr double kEtaMin = 0.0001;

bool cuda_ready() { return truth(torch().attr("cuda").attr("is_available")()); }

// Reading item() on a device tensor waits for the device to finish, so this belongs in set-up code
// rather than in each training step.
std::int64_t host_int(const py::object& v) { return pyglue::saturated_int64(v.attr("item")()); }

// A draw from the tensor library's host generator, uniform in [lo, hi).
std::int64_t draw_int(std::int64_t lo, std::int64_t hi) {
  return host_int(torch().attr("randint")(lo, hi, py::make_tuple(1)));
}

// Passes draw_int as the source of randomness, so the stride follows the seed of the tensor
// library's host generator just as the offset does.
std::int64_t rand_coprime_stride(std::int64_t n) { return enc::coprime_stride(n, draw_int); }

// A strided pass over n items: its state and one draw.
struct StridedPass {
  // The cursor counts the items already handed out in this pass. A stride coprime with n makes
  // steps modulo n reach each position once: n = 10, offset 2, stride 3 gives 2, 5, 8, 1, 4, 7, 0,
  // 3, 6, 9. The initial cursor of 0 would start with stride 1, so users set cursor to n to force
  // a fresh draw first.
  std::int64_t n = 0, cursor = 0, offset = 0, stride = 1;

  // Positions of the next draw of at most `requested` items, as int64 numpy.
  py::array_t<std::int64_t> next(std::int64_t requested) {
    // A used-up pass starts again with a new offset and stride, so successive passes differ in
    // order. n must be positive here, because the draw from [0, n) has no value otherwise.
    if (cursor >= n) {
      cursor = 0;
      offset = draw_int(0, n);
      stride = rand_coprime_stride(n);
    }
    // A draw does not wrap into the next pass, so the last one may be short: with n = 10 and 4
    // requested, the draws hold 4, 4 and 2 positions.
    const std::int64_t take = std::min(requested, n - cursor);
    py::array_t<std::int64_t> out(take);
    enc::strided_positions(n, offset, stride, cursor, std::span(out.mutable_data(), static_cast<std::size_t>(take)));
    cursor += take;
    return out;
  }
};

// Valid row positions of a host mask, ascending; int32 below 2^31 rows.
py::array valid_index(const py::object& cpu_mask) {
  // The span below reads the flags as one run of bytes, so the mask must be contiguous and hold
  // one byte per element; contiguous() makes a copy when the tensor is a strided view.
  py::array flags = host_array(cpu_mask.attr("contiguous")());
  const std::span<const std::uint8_t> m(static_cast<const std::uint8_t*>(flags.data()),
                                        static_cast<std::size_t>(flags.size()));
  const int workers = row_workers(static_cast<std::int64_t>(m.size()));
  // The rows are counted first and written in a second scan, so the index is allocated once at its
  // exact size. The interpreter lock is released for both scans but must be held for the numpy
  // allocation between them.
  std::int64_t n = 0;
  {
    const py::gil_scoped_release release;
    n = enc::count_valid(m, workers);
  }
  // The width depends on the length of the mask, not on the number of valid rows, because the
  // values stored are positions up to size - 1. For a billion valid rows int32 takes 4 GB where
  // int64 takes 8 GB.
  const bool narrow = static_cast<std::int64_t>(m.size()) < (std::int64_t{1} << 31);
  // Allocated through numpy, whose MemoryError tells the caller the host cannot hold the index.
  py::array out = numpy().attr("empty")(n, py::arg("dtype") = narrow ? "int32" : "int64");
  const enc::PositionSpan dst =
      narrow ? enc::PositionSpan(std::span(static_cast<std::int32_t*>(out.mutable_data()), static_cast<std::size_t>(n)))
             : enc::PositionSpan(std::span(static_cast<std::int64_t*>(out.mutable_data()), static_cast<std::size_t>(n)));
  {
    const py::gil_scoped_release release;
    enc::valid_positions(m, dst, workers);
  }
  return out;
}

// Gives the length that valid_index would have, without allocating the index. fit needs this
// number to plan its steps before it knows whether an index will be built at all.
std::int64_t count_mask(const py::object& cpu_mask) {
  py::array flags = host_array(cpu_mask.attr("contiguous")());
  const std::span<const std::uint8_t> m(static_cast<const std::uint8_t*>(flags.data()),
                                        static_cast<std::size_t>(flags.size()));
  const int workers = row_workers(static_cast<std::int64_t>(m.size()));
  const py::gil_scoped_release release;
  return enc::count_valid(m, workers);
}

// (coords, targets) host tensors for flat sample indices.
py::tuple host_batch(const py::array& values, std::int64_t cols, const py::array& xyz, std::int64_t dims,
                     const py::array& time_lut, std::int64_t spatial, const py::array_t<std::int64_t>& idx) {
  const auto n = static_cast<py::ssize_t>(idx.size());
  // Targets keep the dtype of the stored values and are widened only in train_step, so batches in
  // a half-precision store stay small while they wait and travel to the device.
  py::array targets(values.dtype(), std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(cols)});
  // The one extra column is the time, placed after the spatial coordinates. train_step relies on
  // this when it reads the time from the last column.
  py::array_t<float> coords(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(dims + 1)});
  {
    // The views are taken while the interpreter lock is held, since they ask numpy objects for
    // their pointers; only the copying runs without it. The inner scope takes the lock back before
    // tensor_of creates Python objects.
    const auto src = pyglue::const_float_values(values);
    const auto dst = pyglue::float_values(targets);
    const std::span<const std::int64_t> rows(idx.data(), static_cast<std::size_t>(n));
    const std::span<const float> xs(static_cast<const float*>(xyz.data()), static_cast<std::size_t>(xyz.size()));
    const std::span<const float> ts(static_cast<const float*>(time_lut.data()),
                                    static_cast<std::size_t>(time_lut.size()));
    const std::span<float> out(coords.mutable_data(), static_cast<std::size_t>(coords.size()));
    const int workers = row_workers(n * 16);
    const py::gil_scoped_release release;
    enc::gather_rows(src, cols, rows, dst, workers);
    enc::gather_coordinates(xs, dims, ts, spatial, rows, out, workers);
  }
  return py::make_tuple(tensor_of(coords), tensor_of(targets));
}

// ------------------------------------------------------------ losses

py::object sam_forward(py::object /*self*/, const py::object& pred, const py::object& target) {
  py::object th = torch();
  // Each row is treated as a vector over the bands: the angle is the arc cosine of dot / (|pred|
  // |target|), averaged over rows. The 1e-8 in the denominator keeps an all-zero row from giving 0
  // / 0; its cosine is then 0 and its angle pi / 2.
  py::object dot = (pred * target).attr("sum")(py::arg("dim") = 1);
  py::object np_ = th.attr("linalg").attr("norm")(pred, py::arg("dim") = 1);
  py::object nt = th.attr("linalg").attr("norm")(target, py::arg("dim") = 1);
  // The slope of acos is unbounded at -1 and 1, so the cosine is held just inside. Parallel rows
  // therefore give a small angle below 0.001 instead of 0, and their gradient stays finite.
  py::object cos = (dot / (np_ * nt + py::float_(1e-8))).attr("clamp")(-0.9999999, 0.9999999);
  return th.attr("acos")(cos).attr("mean")();
}

// The losses of one fit call; every one skips non-finite targets.
struct Losses {
  std::string type;
  std::int64_t bands = 1;
  // Filled by setup_rrmse, and only for MSE_RRMSE: one weight per target column, with mean 1.
  // rrmse_scale keeps the factor that was divided out, for the progress display.
  py::object rrmse_weights = py::none();
  std::optional<double> rrmse_scale;
  // The SAMLoss module, set by fit only when the loss type contains SAM; calling the MSE_SAM
  // branch without it would call None.
  py::object sam = py::none();

  // (finite mask as float, targets with non-finite entries zeroed)
  static std::pair<py::object, py::object> finite(const py::object& t) {
    py::object th = torch();
    // The mask alone is not enough, because NaN * 0 is still NaN. The targets are replaced first,
    // and the mask then removes the error those zeros would cause.
    py::object fin = th.attr("isfinite")(t);
    return {fin.attr("to")(t.attr("dtype")), th.attr("where")(fin, t, th.attr("zeros_like")(t))};
  }

  // Averages over the finite bands of each row first and then over the rows, so a row with few
  // finite bands weighs as much as a full one. Target [1, NaN] with prediction [3, 5] gives
  // differences [2, 0] and 4 / 1 = 4. A row with no finite band adds 0 but still counts in the
  // outer mean.
  static py::object mse(const py::object& p, const py::object& t) {
    auto [fin, t0] = finite(t);
    py::object diff = (p - t0) * fin;
    py::object count = fin.attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true).attr("clamp")(py::arg("min") = 1e-8);
    return ((diff * diff).attr("sum")(py::arg("dim") = 1, py::arg("keepdim") = true) / count).attr("mean")();
  }

  // Unlike mse, this weighs every finite entry alike, whatever row it is in. The clamp makes a
  // batch without a finite entry give 0 rather than 0 / 0. The entries of e must be finite even
  // where fin is 0, which is why callers subtract the zeroed targets.
  static py::object finite_mean(const py::object& e, const py::object& fin) {
    return (e * fin).attr("sum")() / fin.attr("sum")().attr("clamp")(py::arg("min") = 1.0);
  }

  py::object columns_of_band(const py::object& x, std::int64_t band) const {
    py::object th = torch();
    const auto k = pyglue::saturated_int64(x.attr("shape")[py::int_(1)]);
    // A row holds the bands of one pixel after another, so a band sits at every bands-th column:
    // with 2 bands and 8 columns, band 1 is columns 1, 3, 5 and 7.
    py::object cols = th.attr("arange")(band, k, bands, py::arg("device") = x.attr("device"));
    return x.attr("index_select")(1, cols);
  }

  // Squares the error relative to the target's size, with a floor so that targets near 0 do not
  // dominate. For target 0.01, prediction 0.03 and floor 0.05 the term is (0.02 / 0.05)^2 = 0.16;
  // without the floor it would be 4.
  py::object relative(const py::object& p, const py::object& t, double floor, bool b3) const {
    auto [fin, t0] = finite(t);
    py::object th = torch();
    py::object scale;
    // Gives the third band of each pixel a floor of 0.03 and all other columns 0.05; with 3 bands
    // and 12 columns the lower floor applies to 2, 5, 8 and 11. With fewer than three bands the
    // uniform floor passed in is used instead.
    if (b3 && bands > 2) {
      const auto k = pyglue::saturated_int64(t.attr("shape")[py::int_(1)]);
      py::object floors = th.attr("full")(py::make_tuple(k), 0.05, py::arg("dtype") = t.attr("dtype"),
                                          py::arg("device") = t.attr("device"));
      py::object b3cols = th.attr("arange")(2, k, bands, py::arg("device") = t.attr("device"));
      floors.attr("index_fill_")(0, b3cols, 0.03);
      scale = th.attr("maximum")(t0.attr("abs")(), floors);
    } else {
      scale = t0.attr("abs")().attr("clamp")(py::arg("min") = floor);
    }
    py::object r = (p - t0) / scale;
    return finite_mean(r * r, fin);
  }

  // Chooses by exact name, and the last return takes whatever no test matched. A new loss type
  // therefore needs its own branch before that return, or it would be trained as the two-band
  // loss.
  py::object operator()(const py::object& p, const py::object& t) const {
    if (type == "MSE") return mse(p, t);
    if (type == "MSE_REL") return relative(p, t, 0.05, false);
    if (type == "MSE_REL03") return relative(p, t, 0.03, false);
    if (type == "MSE_REL_B3_03") return relative(p, t, 0.05, true);
    if (type == "MSE_RRMSE") {
      auto [fin, t0] = finite(t);
      py::object d = p - t0;
      return finite_mean(d * d * rrmse_weights, fin);
    }
    if (type == "L1") {
      auto [fin, t0] = finite(t);
      return finite_mean((p - t0).attr("abs")(), fin);
    }
    // The prediction is zeroed where the target is not finite, as the target already is, so the
    // angle compares only the bands that were observed. The plain squared error carries the
    // magnitude, which an angle cannot see.
    if (type == "MSE_SAM") {
      auto [fin, t0] = finite(t);
      return mse(p, t) + py::float_(0.01) * sam(p * fin, t0);
    }
    // MSE_LAI_FPAR, by band: LAI is band 0, FPAR band 1 of every pixel of a block.
    return mse(columns_of_band(p, 0), columns_of_band(t, 0)) +
           py::float_(5.0) * mse(columns_of_band(p, 1), columns_of_band(t, 1));
  }
};

// Computes one weight per column: the squared span of the column over its mean squared value in
// original units, divided by the mean of these ratios. For spans [1, 1] and powers [0.25, 1] the
// ratios are [4, 1], the scale is 2.5 and the weights are [1.6, 0.4]. It must run before the first
// train_step of an MSE_RRMSE fit.
void setup_rrmse(py::object self, Losses& L, bool force_zero) {
  // The statistics need every stored value, so an encoder that holds only a streaming source
  // cannot use this loss.
  py::object values = self.attr("cpu_values");
  if (values.is_none()) throw quorlib::ValueError("TCNN MSE_RRMSE requires materialized CPU training values");
  py::object info = self.attr("meta_info");
  py::object use_log = pyglue::get_or_null(info, "use_log");
  if (use_log && truth(use_log)) throw quorlib::ValueError("MSE_RRMSE is not supported together with use_log");
  py::object th = torch();
  const auto K = pyglue::saturated_int64(values.attr("shape")[py::int_(1)]);
  py::array ranges = numpy().attr("asarray")(pyglue::item(info, "data_range"), py::arg("dtype") = "float64");
  // Anything but a table of (min, max) rows is read as a single pair from its first two numbers,
  // which then becomes a table of one row.
  if (ranges.ndim() != 2 || ranges.shape(1) != 2)
    ranges = numpy().attr("asarray")(py::make_tuple(py::make_tuple(pyglue::float_value(ranges.attr("ravel")()[py::int_(0)]),
                                                                   pyglue::float_value(ranges.attr("ravel")()[py::int_(1)]))));
  // The span reads raw doubles in row order, so the table must be contiguous float64.
  const py::array flat = numpy().attr("ascontiguousarray")(ranges);
  const enc::ColumnRanges cr = enc::rrmse_column_ranges(
      std::span(static_cast<const double*>(flat.data()), static_cast<std::size_t>(flat.size())), K);
  py::object mn = th.attr("tensor")(cr.mins, py::arg("dtype") = th.attr("float64"));
  py::object sc = th.attr("tensor")(cr.spans, py::arg("dtype") = th.attr("float64"));
  py::object power = th.attr("zeros")(K, py::arg("dtype") = th.attr("float64"));
  py::object counts = th.attr("zeros")(K, py::arg("dtype") = th.attr("float64"));
  const auto rows = pyglue::saturated_int64(values.attr("shape")[py::int_(0)]);
  py::object mask = self.attr("cpu_mask");
  // Working in runs of a million rows bounds the float64 copy: with 7 columns a run takes 56 MB,
  // however many rows there are.
  for (std::int64_t i = 0; i < rows; i += 1000000) {
    const std::int64_t j = std::min(rows, i + 1000000);
    py::object run = values[py::slice(i, j, 1)].attr("to")(th.attr("float64"));
    // Normally only rows of the mask count. With force_zero the masked-out rows are included as
    // they are stored.
    if (!force_zero) {
      run = run[mask[py::slice(i, j, 1)]];
      if (pyglue::saturated_int64(run.attr("shape")[py::int_(0)]) == 0) continue;
    }
    // Values that are not finite are never trained on, so they count in no band's power.
    run = run * sc + mn;
    // Counts are kept per column, because a row may be finite in some bands only; each column is
    // later divided by its own count.
    py::object fin = th.attr("isfinite")(run);
    run = th.attr("where")(fin, run, th.attr("zeros_like")(run));
    power = power + (run * run).attr("sum")(py::arg("dim") = 0);
    counts = counts + fin.attr("sum")(py::arg("dim") = 0);
  }
  // A column with no finite value has power 0 / 1 = 0, and the lower bound of 1e-4 keeps its
  // weight finite. The same bound stops a nearly black band from taking over the loss.
  power = (power / counts.attr("clamp")(py::arg("min") = 1.0)).attr("clamp")(py::arg("min") = 1e-4);
  // Stored values are scaled by the span, so a squared error times span^2 is the squared error in
  // original units; dividing by the power makes it relative to the band's strength.
  py::object raw = sc * sc / power;
  const double scale = pyglue::float_value(raw.attr("mean")().attr("item")());
  py::object w = raw / py::float_(scale);
  L.rrmse_scale = scale;
  L.rrmse_weights = w.attr("to")(py::arg("dtype") = th.attr("float32"), py::arg("device") = self.attr("device"));
  std::vector<double> pw = power.attr("tolist")().cast<std::vector<double>>();
  std::vector<double> wv = w.attr("tolist")().cast<std::vector<double>>();
  print_line(enc::rrmse_weights_line(pw, wv));
}

py::dict progress_postfix(const Losses& L, const py::object& total, const py::object& main, double lr) {
  py::dict out;
  // The two item() calls wait for the device, which is why after_uniform_step calls this only once
  // in 1000 steps.
  for (const auto& [key, text] : enc::tensor_progress_postfix(pyglue::float_value(total.attr("item")()),
                                                              pyglue::float_value(main.attr("item")()), lr,
                                                              L.rrmse_scale))
    out[py::str(key)] = text;
  return out;
}

// ------------------------------------------------------------ importance

py::object importance_error(const py::object& preds, const py::object& targets) {
  // One score per row: the mean squared error over its finite bands, whichever loss the fit trains
  // with. A row without a finite target scores 0.
  auto [fin, t0] = Losses::finite(targets);
  py::object d = (preds - t0) * fin;
  return (d * d).attr("sum")(py::arg("dim") = 1) / fin.attr("sum")(py::arg("dim") = 1).attr("clamp")(py::arg("min") = 1e-8);
}

py::object model_predict(py::object self, const py::object& coords) {
  py::object out = self.attr("model")(coords.attr("float")());
  // The network returns (predictions, offsets); scoring needs only the predictions.
  return py::tuple(out)[0];
}

// Scores every candidate with the model as it stands and returns one weight per entry of
// valid_pos, in the same order, so a position drawn from the weights' running sum indexes
// valid_pos directly. On return the model is in training mode.
py::object importance_weights(py::object self, const py::object& valid_pos, const py::object& values,
                              const py::object& xyz, const py::object& time_lut, const py::object& spatial_size,
                              const py::object& batch, const py::object& alpha) {
  py::object th = torch();
  // The context is entered by hand, so each way out must leave it: the catch block does so before
  // passing the error on. Otherwise gradients would stay switched off and the next backward would
  // fail.
  py::object no_grad = th.attr("no_grad")();
  no_grad.attr("__enter__")();
  py::object model = self.attr("model");
  model.attr("eval")();
  py::object w;
  try {
    const auto n = pyglue::saturated_int64(valid_pos.attr("numel")());
    // A batch below 1 would keep the loop from advancing, so it is raised to 1.
    const auto b = std::max<std::int64_t>(1, pyglue::saturated_int64(batch));
    const auto spatial = pyglue::saturated_int64(spatial_size);
    w = th.attr("empty")(n, py::arg("dtype") = th.attr("float32"), py::arg("device") = self.attr("device"));
    for (std::int64_t i = 0; i < n; i += b) {
      py::object vi = valid_pos[py::slice(i, std::min(n, i + b), 1)];
      py::object targets = values[vi];
      // A flat index is frame * spatial + pixel. With spatial = 100, index 250 is pixel 50 of
      // frame 2, so row 50 of xyz is joined with entry 2 of time_lut.
      py::object coords = th.attr("cat")(
          py::make_tuple(xyz[th.attr("remainder")(vi, spatial)], time_lut[th.attr("div")(vi, spatial, py::arg("rounding_mode") = "floor")].attr("unsqueeze")(1)),
          1);
      py::object pred = model_predict(self, coords);
      w[py::slice(i, std::min(n, i + b), 1)] = importance_error(pred.attr("float")(), targets.attr("float")());
    }
    // Alpha sets how sharply the draws favour large errors: 0 weighs all rows alike, 1 is
    // proportional to the error, and 0.5 turns 0.04 into 0.2. The 1e-8 is added last, so a
    // perfectly fitted row can still be drawn and the total is never 0.
    w.attr("clamp_")(py::arg("min") = 0).attr("pow_")(pyglue::float_of(alpha)).attr("add_")(1e-8);
  } catch (...) {
    no_grad.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  no_grad.attr("__exit__")(py::none(), py::none(), py::none());
  model.attr("train")();
  return w;
}

// k positions drawn by the running sum `cdf` of `count` candidates.
py::object draw_by_cdf(const py::object& cdf, std::int64_t count, std::int64_t k) {
  py::object th = torch();
  // The running sum need not be normalised, since the uniform draw is scaled by its last entry.
  // Weights 1 and 3 give the sums [1, 4]; a draw of 2.5 falls on position 1, which takes three
  // quarters of the draws. Draws are with replacement, and the clamp catches a value rounded past
  // the end.
  py::object u = th.attr("rand")(k, py::arg("device") = cdf.attr("device")) * cdf[py::int_(-1)];
  return th.attr("searchsorted")(cdf, u).attr("clamp_")(py::arg("max") = count - 1);
}

// ------------------------------------------------------------ the run

struct Producer;

// The state of one fit call. fit fills in the settings, the plan and the optimiser objects; then
// run_in_memory or run_streaming advances the counters through train_step, after_uniform_step and
// importance_step. Since the state lives here and not in the loops, run_streaming can take over a
// run that run_in_memory had to abandon.
struct FitRun {
  py::object self, th, model, optimizer, scaler, scheduler, device;
  Losses losses;
  bool amp = false;
  // steps and es_steps count uniform steps only, while optimizer_steps is the planned total with
  // the importance steps included. The loops end on the former; the progress bar and the
  // learning-rate schedule use the latter.
  std::int64_t epochs = 0, batch = 0, steps = 0, es_steps = 0, imp_warmup = 0, optimizer_steps = 0;
  std::int64_t total_pixels = 0, spatial = 0, n_valid = 0;
  double extra_frac = 0.0, imp_alpha = 1.0, imp_refresh_epochs = 3.0, imp_warmup_frac = 0.5;
  bool importance = false, early_stop = false, force_zero = false;
  enc::EarlyStopOptions es_options;
  std::optional<enc::TensorEarlyStop> es;
  // Kept as a tensor on the device, so adding a loss at each step does not wait for the device; it
  // is read once per epoch.
  py::object es_sum;
  std::int64_t es_count = 0;
  bool diverged = false;
  // Counters shared by both loops, so a fall-back continues them.
  std::int64_t uniform_done = 0, optimizer_step = 0;
  // Carries the fractions of extra steps still owed: with extra_frac = 0.25 it reaches 1 at every
  // fourth uniform step after the warm-up.
  double importance_budget = 0.0;
  pyglue::ProgressBar bar;
  // These stay None until a uniform step has run, which is how fit knows whether there is a last
  // loss to read.
  py::object loss_total = py::none(), loss_main = py::none();

  // Runs one optimiser step and returns the total loss and the main loss as detached device
  // tensors. Nothing is converted to a Python number here, so the host can queue further work; the
  // total also holds the deformation terms that early stopping must not see.
  py::tuple train_step(const py::object& coords, const py::object& targets) {
    optimizer.attr("zero_grad")(py::arg("set_to_none") = true);
    py::object ctx = py::none();
    // Mixed precision covers the forward pass and the loss, and is left before backward. Both
    // exits are written out because the context is entered by hand.
    if (amp) {
      ctx = th.attr("autocast")(py::arg("device_type") = "cuda", py::arg("enabled") = true);
      ctx.attr("__enter__")();
    }
    py::object loss, main;
    try {
      py::object c32 = coords.attr("float")();
      py::tuple out = model(c32);
      // Under mixed precision the network may return half-precision values; widening them first
      // keeps small squared errors from underflowing in the loss.
      py::object preds = out[0].attr("float")(), offsets = out[1];
      py::object t32 = targets.attr("float")();
      main = losses(preds, t32);
      loss = main;
      // A network that returns offsets pays for their mean square, which pulls the deformation
      // towards zero where the data does not ask for it.
      if (!offsets.is_none()) loss = loss + (offsets * offsets).attr("mean")();
      // A negative reference time switches this term off, and -1 stands in when the model has no
      // such attribute.
      const double ref_t = pyglue::float_value(pyglue::attr_or(model, "ref_t_for_deformation", py::float_(-1.0)));
      if (ref_t >= 0.0) {
        py::object t = c32[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(-1))];
        // Rows at the reference time get an extra plain mean squared error, whatever the main loss
        // is. Times are floats, so they are matched within 1e-5 rather than exactly; a batch
        // without such rows adds nothing, since the mean over no rows would be NaN.
        py::object sel = (t - py::float_(ref_t)).attr("abs")().attr("lt")(1e-5);
        if (truth(sel.attr("any")())) loss = loss + Losses::mse(preds[sel], t32[sel]);
      }
    } catch (...) {
      if (amp) ctx.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    if (amp) ctx.attr("__exit__")(py::none(), py::none(), py::none());
    // The order matters: the scaled loss is differentiated, step undoes the scale and skips the
    // update when a gradient is not finite, and update then adjusts the scale. With mixed
    // precision off, the scaler passes everything through. The scheduler advances at each call,
    // even after a skipped update.
    scaler.attr("scale")(loss).attr("backward")();
    scaler.attr("step")(optimizer);
    scaler.attr("update")();
    scheduler.attr("step")();
    return py::make_tuple(loss.attr("detach")(), main.attr("detach")());
  }

  // Reads the first parameter group, which is the hash group when make_optimizer built two.
  double current_lr() const { return pyglue::float_value(optimizer.attr("param_groups")[py::int_(0)][py::str("lr")]); }

  // A loss read back that is not finite: the run diverged. Says so and marks
  // the run failed; true then.
  bool diverged_at(double loss) {
    if (!enc::loss_diverged(loss)) return false;
    print_line(enc::divergence_warning("training", loss, optimizer_step));
    diverged = true;
    return true;
  }

  // Steps 1 to 3 after a uniform step; true when early stop (or a loss that
  // is not finite) ends the run.
  bool after_uniform_step(const char* title) {
    ++optimizer_step;
    bar.update(1);
    // Reading the loss makes the host wait for the device, so divergence and the display are
    // looked at only every 1000 steps. The epoch mean below and the last check in fit cover the
    // time between.
    if (optimizer_step % 1000 == 0) {
      if (diverged_at(pyglue::float_value(loss_main.attr("item")()))) return true;
      bar.set_postfix(progress_postfix(losses, loss_total, loss_main, current_lr()));
    }
    if (!early_stop) return false;
    // Only uniform steps are summed. Importance steps train on the hardest rows, and their losses
    // would push the epoch mean up without the fit getting worse.
    es_sum = es_sum + loss_main;
    ++es_count;
    // An epoch ends on a multiple of es_steps: with es_steps = 50, the 150th uniform step closes
    // epoch 3.
    if (uniform_done % es_steps != 0) return false;
    const std::int64_t epoch = uniform_done / es_steps;
    // Divides by the number of losses summed, not by es_steps, because draws that fell wholly on
    // nodata advance uniform_done without a loss.
    const double mean = pyglue::float_value(es_sum.attr("item")()) / static_cast<double>(std::max<std::int64_t>(1, es_count));
    if (diverged_at(mean)) return true;
    // The sum must restart at each epoch, before the decision, so that the next mean covers its
    // own steps only.
    es_sum = th.attr("zeros")(py::tuple(), py::arg("device") = device);
    es_count = 0;
    if (!es->epoch_done(epoch, mean)) return false;
    bar.set_description(es->stopped_title(title));
    return true;
  }

  // The importance part after a uniform step: one correction step when the
  // budget allows, on the rows drawn from `cdf` (candidates by `rows_of`).
  template <class RowsOf>
  void importance_step(const py::object& cdf, std::int64_t candidates, RowsOf rows_of) {
    // At most one correction step is taken per uniform step, and what is left of the budget is
    // carried on. Callers start calling only after the warm-up, so no debt builds up before it.
    importance_budget += extra_frac;
    if (importance_budget < 1.0) return;
    py::object pos = draw_by_cdf(cdf, candidates, std::min(candidates, batch));
    py::tuple b = rows_of(pos);
    // The losses returned are dropped on purpose: loss_main must remain that of the last uniform
    // step, for the display and for early stopping.
    train_step(b[0], b[1]);
    ++optimizer_step;
    importance_budget -= 1.0;
    bar.update(1);
  }

  void run_in_memory();
  void run_streaming();
};

// Holds all values, the mask and the coordinates on the device and picks batches by index there. A
// device out-of-memory error leaves this method for fit to handle, with the counters still saying
// how far the run came.
void FitRun::run_in_memory() {
  print_line("[Mode: In-Memory] Loading all data to device (" + text_of(device) + ")...");
  py::object gvals = self.attr("cpu_values").attr("to")(device);
  py::object gmask = self.attr("cpu_mask").attr("to")(device);
  py::object gxyz = self.attr("xyz_cache").attr("to")(device);
  // Unlike the others this table is not moved, so it must already be on the device: its rows are
  // joined with gxyz's in one tensor.
  py::object gtime = self.attr("time_lut");
  // The device counterpart of host_batch: it splits a flat index into pixel and frame the same way
  // and puts the time in the last column too.
  auto gpu_batch = [&](const py::object& idx) {
    py::object coords = th.attr("cat")(
        py::make_tuple(gxyz[th.attr("remainder")(idx, spatial)],
                       gtime[th.attr("div")(idx, spatial, py::arg("rounding_mode") = "floor")].attr("unsqueeze")(1)),
        1);
    return py::make_tuple(coords, gvals[idx]);
  };
  // The index of valid rows makes every pass visit each row once; when the
  // host cannot hold it, batches are drawn with replacement instead.
  py::object valid_t = py::none();
  StridedPass pass{0};
  try {
    py::array valid = valid_index(self.attr("cpu_mask"));
    valid_t = tensor_of(valid);
    pass.n = static_cast<std::int64_t>(valid.size());
    // Marks the pass as used up, so the first call of next draws an offset and a stride.
    pass.cursor = pass.n;
    print_line(enc::tensor_sampling_line(pass.n, static_cast<double>(valid.itemsize() * pass.n)));
  } catch (const std::bad_alloc&) {
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
  }
  const bool use_perm = !valid_t.is_none();
  if (!use_perm) print_line("  [sampling] index array too large for RAM -> with-replacement random");
  // Importance draws choose among the listed valid rows, so without the index they are switched
  // off.
  const bool imp_on = importance && extra_frac > 0.0 && use_perm;
  py::object imp_pos = py::none(), imp_cdf = py::none();
  std::int64_t refresh = 1;
  if (imp_on) {
    // A device copy widened to int64, since it is used to index and to compute pixel and frame. It
    // takes 8 bytes per valid row of device memory.
    imp_pos = valid_t.attr("to")(py::arg("device") = device, py::arg("dtype") = th.attr("int64"));
    refresh = enc::tensor_importance_refresh(es_steps, imp_refresh_epochs);
    print_line(enc::tensor_importance_line(imp_warmup, imp_warmup_frac, extra_frac, imp_alpha, refresh));
  }
  bar.open(optimizer_steps, "Training (In-Memory)");
  for (; uniform_done < steps;) {
    py::object idx;
    if (use_perm) {
      // Two look-ups: the pass gives places in the index, and the index gives flat rows. Only the
      // batch travels to the device, not the index.
      py::object pos = valid_t[tensor_of(pass.next(batch))];
      idx = pos.attr("to")(py::arg("device") = device, py::arg("dtype") = th.attr("int64"),
                           py::arg("non_blocking") = true);
    } else {
      // Draws among all pixels and then keeps the valid ones, so these batches are smaller than
      // asked: with 60 percent valid pixels a batch of 1000 trains on about 600 rows.
      idx = th.attr("randint")(0, total_pixels, py::make_tuple(batch), py::arg("device") = device);
      idx = idx[gmask[idx]];
      // An empty draw still counts towards steps, so the loop has a fixed end however sparse the
      // valid pixels are.
      if (pyglue::saturated_int64(idx.attr("numel")()) == 0) {
        ++uniform_done;  // every draw fell on nodata: no step, no accounting
        continue;
      }
    }
    // The number of uniform steps done before this one; the warm-up and refresh tests below use it
    // after uniform_done has moved on.
    const std::int64_t step_no = uniform_done;
    py::tuple b = gpu_batch(idx);
    py::tuple l = train_step(b[0], b[1]);
    loss_total = l[0];
    loss_main = l[1];
    ++uniform_done;
    if (after_uniform_step("Training (In-Memory)")) break;
    if (imp_on && step_no >= imp_warmup) {
      // Weights are computed at the first step past the warm-up and then every refresh steps: with
      // a warm-up of 100 and a refresh of 50, at steps 100, 150 and 200. In between the draws use
      // older weights, because scoring takes a forward pass over all valid rows.
      if (imp_cdf.is_none() || (step_no - imp_warmup) % refresh == 0) {
        py::object w = importance_weights(self, imp_pos, gvals, gxyz, gtime, py::int_(spatial), py::int_(batch),
                                          py::float_(imp_alpha));
        imp_cdf = th.attr("cumsum")(w, 0);
      }
      // The drawn positions are places in imp_pos, which turns them into flat rows. pass.n is the
      // length of the index and so also of the running sum.
      importance_step(imp_cdf, pass.n, [&](const py::object& p) { return gpu_batch(imp_pos[p]); });
    }
  }
  bar.close();
}

// The producer's shared state: the queue, the stop flag, the error slot.
struct Producer {
  py::object queue, stop, thread;
  py::list error;  // the producer's exception, once it failed

  // Runs when an exception leaves run_streaming, so the thread does not outlive the loop. A
  // destructor must not throw, so a Python error is reported as unraisable and others are dropped.
  ~Producer() {
    try {
      finish();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("stopping the batch producer");
    } catch (...) {
    }
  }

  // Stops, drains and joins; safe to call more than once.
  void finish() {
    // The handle is null before the thread is created and None after a finished call, so both
    // cases return at once.
    if (!thread || thread.is_none()) return;
    stop.attr("set")();
    py::object empty = py::module_::import("queue").attr("Empty");
    // The flag is set first, then the queue is emptied so that a producer waiting in put can go on
    // and see it. The join has a timeout because the producer may be in the middle of a draw; the
    // loop repeats until the thread has ended.
    for (;;) {
      drain(empty);
      thread.attr("join")(0.1);
      if (!truth(thread.attr("is_alive")())) break;
    }
    // The producer may have put one more batch after the last drain; taking it out releases its
    // tensors.
    drain(empty);
    thread = py::none();
  }

  void drain(const py::object& empty) {
    for (;;) {
      try {
        queue.attr("get_nowait")();
      } catch (py::error_already_set& e) {
        // Empty is the normal end of the loop; any other error is passed on.
        if (e.matches(empty)) return;
        throw;
      }
    }
  }
};

// A producer thread draws super-batches on the host while this loop cuts each into training
// batches on the device. It goes on from the present uniform_done, so after an in-memory attempt
// it runs only the steps that are left.
void FitRun::run_streaming() {
  print_line("[Mode: Threaded Streaming] Double-Buffering Enabled.");
  const std::int64_t super = enc::tensor_super_batch(batch);
  print_line(" -> Super Batch Size: " + std::to_string(super));
  const bool imp_stream = importance && extra_frac > 0.0;
  if (imp_stream)
    print_line(enc::tensor_stream_importance_line(imp_warmup, imp_warmup_frac, extra_frac, imp_alpha));
  // Looked up on the Python object rather than called directly, so a subclass or an instance can
  // supply its own sampler.
  py::object sampler = self.attr("_super_batch_sampler")();
  Producer prod;
  // The queue holds at most three super-batches, which bounds host memory: a producer that is
  // ahead waits in put.
  prod.queue = py::module_::import("queue").attr("Queue")(py::arg("maxsize") = 3);
  prod.stop = py::module_::import("threading").attr("Event")();
  {
    // The thread body gets its own references and not prod itself. error is a copy of the handle,
    // so both sides see the same Python list.
    py::object queue = prod.queue, stop = prod.stop;
    py::list error = prod.error;
    py::object full = py::module_::import("queue").attr("Full");
    py::cpp_function body([queue, stop, error, sampler, super, full]() mutable {
      try {
        while (!truth(stop.attr("is_set")())) {
          py::tuple pair = sampler(super);
          // The sampler answers None when a draw had no usable row; the stop flag is looked at
          // again before the next draw.
          if (pair[0].is_none()) continue;
          for (;;) {
            if (truth(stop.attr("is_set")())) return;
            try {
              // The short timeout lets a producer facing a full queue look at the stop flag about
              // ten times a second. The same pair is offered again after each timeout, so none is
              // lost.
              queue.attr("put")(pair, py::arg("timeout") = 0.1);
              break;
            } catch (py::error_already_set& e) {
              if (!e.matches(full)) throw;
            }
          }
        }
      } catch (py::error_already_set& e) {
        // The sampler is called as a Python object, so C++ exceptions thrown inside it arrive here
        // as Python errors as well. The exception is stored for next_pool to raise in the training
        // thread, because an error in a thread does not reach its starter.
        print_line("Producer Thread Error: " + text_of(e.value()));
        error.append(e.value());
      }
    });
    // A daemon thread does not hold up the interpreter's exit.
    prod.thread = py::module_::import("threading").attr("Thread")(py::arg("target") = body, py::arg("daemon") = true);
    prod.thread.attr("start")();
  }
  bar.open(optimizer_steps, "Training (Stream)");
  py::object empty = py::module_::import("queue").attr("Empty");
  // Waits for a super-batch without risk of waiting for good: the error list is looked at before
  // each attempt, and a producer that ended without an error is noticed after a timeout. A stored
  // error is raised at once, even when batches are still queued.
  auto next_pool = [&]() -> py::tuple {
    for (;;) {
      if (py::len(prod.error) > 0) {
        // Raises the very exception object the producer caught, so callers can match its type.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(prod.error[0].ptr())), prod.error[0].ptr());
        throw py::error_already_set();
      }
      try {
        return prod.queue.attr("get")(py::arg("timeout") = 0.1);
      } catch (py::error_already_set& e) {
        if (!e.matches(empty)) throw;
      }
      if (!truth(prod.thread.attr("is_alive")()) && py::len(prod.error) == 0)
        throw quorlib::RuntimeError("the batch producer ended without a result");
    }
  };
  bool stopped = false;
  while (uniform_done < steps && !stopped) {
    py::tuple pool = next_pool();
    py::object gc = pool[0].attr("to")(device, py::arg("non_blocking") = true);
    py::object gt = pool[1].attr("to")(device, py::arg("non_blocking") = true);
    const auto size = pyglue::saturated_int64(gc.attr("shape")[py::int_(0)]);
    // Rounds up so that every row is used: 1000 rows with a batch of 300 make 4 steps, the last on
    // 100 rows.
    const std::int64_t inner = std::max<std::int64_t>(1, (size + batch - 1) / batch);
    py::object cdf = py::none();
    // Here the weights cover the current super-batch alone and are computed once when it arrives,
    // so no refresh interval applies. The warm-up is tested at that moment too: one that ends
    // inside a super-batch takes effect with the next.
    if (imp_stream && uniform_done >= imp_warmup) {
      py::object no_grad = th.attr("no_grad")();
      no_grad.attr("__enter__")();
      py::object err = th.attr("empty")(size, py::arg("device") = device);
      for (std::int64_t p = 0; p < size; p += batch) {
        const auto sl = py::slice(p, std::min(size, p + batch), 1);
        err[sl] = importance_error(model_predict(self, gc[sl]).attr("float")(), gt[sl].attr("float")());
      }
      no_grad.attr("__exit__")(py::none(), py::none(), py::none());
      // The same error-to-weight rule as in importance_weights; the two should change together.
      err.attr("clamp_")(py::arg("min") = 0).attr("pow_")(imp_alpha).attr("add_")(1e-8);
      cdf = th.attr("cumsum")(err, 0);
    }
    for (std::int64_t j = 0; j < inner && uniform_done < steps; ++j) {
      const auto sl = py::slice(j * batch, std::min(size, (j + 1) * batch), 1);
      py::tuple l = train_step(gc[sl], gt[sl]);
      loss_total = l[0];
      loss_main = l[1];
      ++uniform_done;
      if (after_uniform_step("Training (Stream)")) {
        stopped = true;
        break;
      }
      // The drawn positions are rows of this super-batch, which is already on the device, so a
      // correction step copies nothing from the host.
      if (!cdf.is_none())
        importance_step(cdf, size, [&](const py::object& p) { return py::make_tuple(gc[p], gt[p]); });
    }
  }
  // Called here rather than left to the destructor, so that an error while stopping the thread
  // reaches the caller.
  prod.finish();
  bar.close();
}

// ------------------------------------------------------------ samplers

// The super-batch sampler of this encoder for one fit call: the streaming
// pool when a source is attached, else the prepared host rows. It draws from
// a generator of its own (SuperBatchDraws), made with the sampler.
py::object super_batch_sampler(py::object self) {
  py::object info = self.attr("meta_info");
  const auto H = pyglue::saturated_int64(pyglue::item(info, "height"));
  const auto W = pyglue::saturated_int64(pyglue::item(info, "width"));
  py::array xyz = host_array(self.attr("xyz_cache").attr("contiguous")());
  const auto dims = static_cast<std::int64_t>(xyz.shape(1));
  py::array times = host_array(self.attr("time_lut").attr("cpu")().attr("contiguous")());
  if (!self.attr("streaming_source").is_none()) {
    py::object src = self.attr("streaming_source");
    // The returned function outlives this call, so its counters and generator are held by shared
    // pointers and last as long as the sampler does.
    auto empty_draws = std::make_shared<std::int64_t>(0);
    auto draws = std::make_shared<enc::SuperBatchDraws>();
    return py::cpp_function([self, src, xyz, dims, times, H, W, empty_draws, draws](std::int64_t size) -> py::tuple {
      // The pool and its use count are attributes of the encoder, not of the sampler, so the
      // settings are read anew at each draw and a sampler made later can go on with the same pool.
      const std::int64_t refresh_every = pyglue::saturated_int64(pyglue::attr_or(self, "_streaming_pool_refresh_every", py::int_(16)));
      py::object pool = pyglue::attr_or(self, "_streaming_pool_data", py::none());
      // Reading frames from the source is the slow part, so one pool serves refresh_every draws
      // before another is read.
      if (pool.is_none() || pyglue::saturated_int64(pyglue::attr_or(self, "_streaming_pool_uses", py::int_(0))) >= refresh_every) {
        const std::int64_t N = pyglue::saturated_int64(src.attr("n_timesteps"));
        const std::int64_t cs = std::max<std::int64_t>(1, pyglue::saturated_int64(pyglue::attr_or(self, "_streaming_chunk_size", py::int_(24))));
        const std::int64_t K = pyglue::saturated_int64(pyglue::attr_or(self, "_streaming_chunks_in_pool", py::int_(32)));
        const std::vector<std::int64_t> order = draws->chunk_order(enc::pool_chunk_count(N, cs));
        const std::vector<std::int64_t> tidx = enc::pool_frames(order, K, cs, N);
        py::array_t<std::int64_t> ti(static_cast<py::ssize_t>(tidx.size()), tidx.data());
        pool = numpy().attr("ascontiguousarray")(read_source_frames(src, ti, static_cast<std::int64_t>(tidx.size())));
        // The frames and their time indices are replaced together: the second says which source
        // frame each pool frame is, and a mismatch would give targets the wrong times.
        self.attr("_streaming_pool_data") = pool;
        self.attr("_streaming_pool_time_indices") = ti;
        self.attr("_streaming_pool_uses") = 0;
      }
      py::array data = pool;
      auto ti = self.attr("_streaming_pool_time_indices").cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
      // The pool is laid out as frames, height, width, bands, so it holds P pixels of C bands
      // each.
      const std::int64_t P = data.shape(0) * H * W, C = data.shape(3);
      if (P == 0) throw quorlib::RuntimeError("the streaming pool holds no sample");
      const std::vector<std::int64_t> drawn = draws->positions(P, std::min(P, size));
      // Rows without a finite target (fill values in every band) train nothing.
      const py::array rows_view = data.attr("reshape")(P, C);
      std::vector<std::int64_t> kept;
      {
        const auto values = pyglue::const_float_values(rows_view);
        const py::gil_scoped_release release;
        kept = enc::rows_with_finite_values(values, C, drawn);
      }
      // Counted before the test for an empty draw, so a pool without usable rows is also replaced
      // in the end.
      self.attr("_streaming_pool_uses") = pyglue::saturated_int64(self.attr("_streaming_pool_uses")) + 1;
      if (kept.empty()) {
        // Nothing to train on in this draw: the producer draws again, from a
        // fresh pool after refresh_every draws. A source that keeps giving
        // nothing is an error, not a wait without end.
        enc::check_empty_draws(++*empty_draws, refresh_every);
        return py::make_tuple(py::none(), py::none());
      }
      *empty_draws = 0;
      py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(kept.size()), kept.data());
      // A pool row numbers its frames within the pool, but the time must be that of the source
      // frame. With 100 pixels per frame and pool frame 1 taken from source frame 40, pool row 150
      // becomes source row 4050.
      const std::vector<std::int64_t> source_rows =
          enc::pool_to_source(kept, std::span(ti.data(), static_cast<std::size_t>(ti.size())), H * W);
      py::array_t<std::int64_t> glob(static_cast<py::ssize_t>(source_rows.size()), source_rows.data());
      py::tuple c = host_batch(rows_view, C, xyz, dims, times, H * W, glob);
      py::tuple v = host_batch(rows_view, C, xyz, dims, times, H * W, pos);
      return py::make_tuple(c[0], v[1]);
    });
  }
  py::array values = host_array(self.attr("cpu_values").attr("contiguous")());
  const auto cols = static_cast<std::int64_t>(values.shape(1));
  auto state = std::make_shared<StridedPass>();
  auto index = std::make_shared<py::object>(py::none());
  auto draws = std::make_shared<enc::SuperBatchDraws>();
  py::object mask = self.attr("cpu_mask");
  return py::cpp_function([values, cols, xyz, dims, times, H, W, state, index, mask, draws](std::int64_t size) -> py::tuple {
    // The index is built at the first draw, which run_streaming makes in the producer thread; an
    // error in building it reaches the training loop through the producer's error list. Setting
    // the cursor to n makes the first draw begin a pass.
    if (index->is_none()) {
      *index = valid_index(mask);
      state->n = static_cast<std::int64_t>(py::len(*index));
      state->cursor = state->n;
    }
    if (state->n == 0) throw quorlib::RuntimeError("no valid sample to draw a super-batch from");
    StridedPass& pass = *state;
    if (pass.cursor >= pass.n) {
      // Does by hand what StridedPass::next does, because next would take its offset and stride
      // from the tensor library's shared generator, which the training thread may be using.
      const enc::SuperBatchDraws::PassStart start = draws->pass(pass.n);
      pass.cursor = 0;
      pass.offset = start.offset;
      pass.stride = start.stride;
    }
    // As in StridedPass, the last super-batch of a pass is short: 1000 valid rows drawn 400 at a
    // time give 400, 400 and 200.
    const std::int64_t take = std::min(size, pass.n - pass.cursor);
    py::array_t<std::int64_t> flat(take);
    {
      py::array idx = *index;
      const auto count = static_cast<std::size_t>(idx.size());
      // valid_index chose the width by the size of the mask, so the item size says which type the
      // raw pointer has.
      const enc::ConstPositionSpan src =
          idx.itemsize() == 4
              ? enc::ConstPositionSpan(std::span(static_cast<const std::int32_t*>(idx.data()), count))
              : enc::ConstPositionSpan(std::span(static_cast<const std::int64_t*>(idx.data()), count));
      const std::span<std::int64_t> out(flat.mutable_data(), static_cast<std::size_t>(take));
      const int workers = row_workers(take * 16);
      const py::gil_scoped_release release;
      // Walks the pass and looks up the index in one go, so flat holds row numbers of the stored
      // values and not places in the index.
      enc::strided_select(src, pass.offset, pass.stride, pass.cursor, out, workers);
    }
    pass.cursor += take;
    return host_batch(values, cols, xyz, dims, times, H * W, flat);
  });
}

// ------------------------------------------------------------ fit

const std::vector<pyglue::Field>& fit_fields() {
  // fit reads its arguments by position, v[0] to v[14], in the order of this list, and callers may
  // pass them by position too. Inserting or moving an entry means renumbering those reads.
  static const std::vector<pyglue::Field> f = {
      pyglue::Field::with("epochs", 100),          pyglue::Field::with("batch_size", 524288),
      pyglue::Field::with("lr", 0.01),             pyglue::Field::none("lr_hash"),
      pyglue::Field::with("loss_type", std::string("MSE")), pyglue::Field::with("force_zero_training", false),
      pyglue::Field::with("early_stop", false),    pyglue::Field::with("early_stop_patience", 8),
      pyglue::Field::with("early_stop_min_delta_rel", 0.005), pyglue::Field::with("early_stop_warmup_epochs", 20),
      pyglue::Field::with("early_stop_ema_alpha", 0.3), pyglue::Field::with("importance_sampling", false),
      pyglue::Field::with("imp_warmup_frac", 0.5), pyglue::Field::with("imp_alpha", 1.0),
      pyglue::Field::with("imp_refresh_epochs", 3),
  };
  return f;
}

// The fit's Adam optimiser: one rate, or (lr_hash given and different from lr)
// a hash-grid group at lr_hash and an MLP group at lr that also takes every
// trainable parameter of neither group. Prints the run's first line.
py::object make_optimizer(const py::object& self, const FitRun& r, const py::object& epochs, const py::object& lr_given,
                          const py::object& lr_hash) {
  py::object th = r.th;
  const py::object lr = pyglue::float_of(lr_given);
  // An lr_hash equal to lr would train just as one group does, so that case takes the single-group
  // path below.
  if (!lr_hash.is_none() && !lr_hash.equal(lr)) {
    py::tuple groups = split_optimizer_params(self);
    py::list pg;
    py::dict h, m;
    h["params"] = groups[0];
    h["lr"] = lr_hash;
    h["name"] = "hash";
    m["params"] = groups[1];
    m["lr"] = lr;
    m["name"] = "mlp";
    // Parameters in neither group train with the MLP.
    py::object ids = py::module_::import("builtins").attr("set")();
    for (auto p : groups[0]) ids.attr("add")(py::module_::import("builtins").attr("id")(p));
    for (auto p : groups[1]) ids.attr("add")(py::module_::import("builtins").attr("id")(p));
    std::int64_t stray = 0;
    for (auto p : r.model.attr("parameters")())
      if (truth(p.attr("requires_grad")) && !truth(ids.attr("__contains__")(py::module_::import("builtins").attr("id")(p)))) {
        // This list is groups[1] itself, so the stray tensors must be appended before Adam
        // receives the groups.
        m["params"].attr("append")(p);
        ++stray;
      }
    if (stray > 0)
      print_line("Warning: " + std::to_string(stray) + " parameter tensor(s) outside the hash and MLP groups train with the MLP rate.");
    pg.append(h);
    pg.append(m);
    py::object optimizer = th.attr("optim").attr("Adam")(pg);
    print_line("Training Start: epochs=" + text_of(epochs) + ", LR_hash=" + text_of(lr_hash) + " / LR_mlp=" + text_of(lr_given) +
               " (Device: " + text_of(r.device) + ")");
    return optimizer;
  }
  py::object optimizer = th.attr("optim").attr("Adam")(r.model.attr("parameters")(), py::arg("lr") = lr);
  print_line("Training Start: epochs=" + text_of(epochs) + ", LR=" + text_of(lr_given) + " (Device: " + text_of(r.device) + ")");
  return optimizer;
}

// What the router weighs of this encoder: the training data's bytes (the
// host values, or the frames a streaming source would give) and the CUDA
// device's memory.
enc::TensorRouteInput route_input(const py::object& self, const FitRun& r, bool cuda) {
  // When no host values exist, the size is estimated from the pixel count, the bands and
  // bytes_per_pixel. Without CUDA the two memory fields keep their defaults.
  enc::TensorRouteInput in;
  py::object values = self.attr("cpu_values");
  in.data_bytes = values.is_none()
                      ? static_cast<double>(r.total_pixels) * pyglue::float_value(pyglue::item(self.attr("meta_info"), "n_bands")) *
                            pyglue::float_value(self.attr("bytes_per_pixel"))
                      : pyglue::float_value(values.attr("numel")()) * pyglue::float_value(values.attr("element_size")());
  in.threshold_gb = pyglue::env_var("QUORLIB_STREAM_THRESHOLD_GB");
  if (cuda) {
    py::tuple memory = torch().attr("cuda").attr("mem_get_info")();
    in.device_free_bytes = pyglue::float_value(memory[0]);
    in.device_total_bytes = pyglue::float_value(memory[1]);
  }
  in.streaming_source = !self.attr("streaming_source").is_none();
  in.importance = r.importance;
  in.total_pixels = r.total_pixels;
  in.valid_count = r.n_valid;
  return in;
}

// Trains the encoder's model and returns whether it holds a usable fit: false when there was no
// valid pixel or the loss stopped being finite, true when the run finished or was stopped early.
// The order is to bind the arguments, make the optimiser, count the valid pixels, plan the steps,
// set up the loss, choose a route and run it.
bool fit(py::object self, const py::args& args, const py::kwargs& kwargs) {
  const auto v = pyglue::detail::bind_record_args("fit", fit_fields(), args, kwargs);
  // Anything but a string becomes the empty name; its repr goes along for the text of the loss
  // line.
  const std::string loss_type = py::isinstance<py::str>(v[4]) ? text_of(v[4]) : "";
  const std::string loss_line = enc::tensor_loss_line(loss_type, pyglue::repr_of(v[4]));
  FitRun r;
  r.epochs = pyglue::saturated_int64(pyglue::int_of(v[0]));
  r.batch = pyglue::saturated_int64(pyglue::int_of(v[1]));
  if (r.batch < 1) throw quorlib::ValueError("batch_size must be positive");
  pyglue::float_of(v[2]);  // lr: a number
  r.force_zero = truth(v[5]);
  r.early_stop = truth(v[6]);
  r.es_options.patience = pyglue::saturated_int64(pyglue::int_of(v[7]));
  r.es_options.min_delta_rel = pyglue::float_value(v[8]);
  r.es_options.warmup_epochs = pyglue::saturated_int64(pyglue::int_of(v[9]));
  r.es_options.ema_alpha = pyglue::float_value(v[10]);
  r.es.emplace(r.es_options);
  r.importance = truth(v[11]);
  r.imp_warmup_frac = pyglue::float_value(v[12]);
  r.imp_alpha = pyglue::float_value(v[13]);
  r.imp_refresh_epochs = pyglue::float_value(v[14]);

  r.self = self;
  r.th = torch();
  r.model = self.attr("model");
  r.device = self.attr("device");
  const bool cuda = cuda_ready();
  // Mixed precision needs both the encoder's setting and a CUDA device, since the autocast context
  // in train_step is made for cuda.
  r.amp = truth(self.attr("use_amp")) && cuda;
  py::object th = r.th;
  // Hands cached but unused blocks back to the driver, so that the free memory read later in
  // route_input counts them as free.
  if (cuda) th.attr("cuda").attr("empty_cache")();

  r.optimizer = make_optimizer(self, r, v[0], v[2], v[3]);
  r.scaler = th.attr("cuda").attr("amp").attr("GradScaler")(py::arg("enabled") = r.amp);

  py::object info = self.attr("meta_info");
  const auto frames = static_cast<std::int64_t>(py::len(pyglue::item(info, "timestamps")));
  const auto H = pyglue::saturated_int64(pyglue::item(info, "height"));
  const auto W = pyglue::saturated_int64(pyglue::item(info, "width"));
  r.total_pixels = frames * H * W;
  r.spatial = H * W;
  // Without a mask every pixel counts as valid.
  py::object mask = pyglue::attr_or(self, "cpu_mask", py::none());
  if (!mask.is_none()) {
    print_line("Counting valid pixels in chunks (Total: " + text_of(mask.attr("numel")()) + ")...");
    r.n_valid = count_mask(mask);
  } else {
    r.n_valid = r.total_pixels;
  }
  if (r.n_valid == 0) {
    print_line("Warning: No valid pixels found! Skipping training.");
    return false;
  }
  r.extra_frac = enc::importance_extra_fraction(pyglue::env_var("QUORLIB_IMPORTANCE_EXTRA_FRAC"), r.importance);
  const enc::TensorStepPlan plan =
      enc::plan_tensor_steps(r.n_valid, r.batch, r.epochs, r.imp_warmup_frac, r.extra_frac);
  r.es_steps = plan.epoch_steps;
  r.steps = plan.uniform_steps;
  r.imp_warmup = plan.importance_warmup;
  r.optimizer_steps = plan.optimizer_steps;
  for (const std::string& line : enc::tensor_plan_lines(plan, r.batch, r.n_valid, r.total_pixels)) print_line(line);
  r.es_sum = th.attr("zeros")(py::tuple(), py::arg("device") = r.device);
  if (r.early_stop)
    print_line("Early stop ON: patience=" + text_of(v[7]) + " epochs, min_delta_rel=" + text_of(v[8]) + ", ema_alpha=" +
               text_of(v[10]) + ", warmup=" + text_of(v[9]) + " epochs (1 epoch = " + std::to_string(r.es_steps) + " steps).");
  // The period is the number of optimiser steps, importance steps included, because train_step
  // advances the schedule at each call. It is at least 1, as the schedule divides by it.
  r.scheduler = th.attr("optim").attr("lr_scheduler").attr("CosineAnnealingLR")(
      r.optimizer, py::arg("T_max") = std::max<std::int64_t>(1, r.optimizer_steps), py::arg("eta_min") = kEtaMin);

  r.losses.type = loss_type;
  // At least 1, because this is the step between columns of the same band and a step of 0 is not
  // allowed.
  r.losses.bands = std::max<std::int64_t>(1, pyglue::saturated_int64(pyglue::item(info, "n_bands")));
  if (loss_type == "MSE_RRMSE") setup_rrmse(self, r.losses, r.force_zero);
  if (loss_type.find("SAM") != std::string::npos) r.losses.sam = module().attr("SAMLoss")();
  print_line(loss_line);

  const enc::TensorRoute route = enc::route_tensor_fit(route_input(self, r, cuda));
  for (const std::string& line : route.lines) print_line(line);
  bool streaming = route.streaming;
  if (!streaming) {
    try {
      r.run_in_memory();
    } catch (py::error_already_set& e) {
      // Only a device out-of-memory error leads to streaming; every other error ends the fit.
      if (!e.matches(th.attr("cuda").attr("OutOfMemoryError"))) throw;
      // run_streaming opens the bar again under its own title, so the in-memory one must be closed
      // first.
      r.bar.close();
      print_line("OOM in in-memory mode! Falling back to Streaming...");
      // Collecting first frees tensors kept alive by reference cycles; empty_cache can return only
      // blocks that no tensor uses.
      py::module_::import("gc").attr("collect")();
      if (cuda) th.attr("cuda").attr("empty_cache")();
      streaming = true;
    }
  }
  // Run after the catch block has ended, so the caught error, whose traceback can keep the failed
  // attempt's tensors alive, has been released.
  if (streaming) r.run_streaming();
  // The last loss is read once, so that a run that diverged between reads
  // fails as well.
  if (!r.diverged && !r.loss_main.is_none()) r.diverged_at(pyglue::float_value(r.loss_main.attr("item")()));
  // The model keeps the parameters it had when the run broke off; the return value is what tells
  // the caller not to use them.
  if (r.diverged) return false;
  if (r.early_stop && r.es->stopped_at())
    print_line(enc::early_stop_line(*r.es->stopped_at(), r.epochs));
  else
    print_line("Training Done.");
  return true;
}

}  // namespace

// Fills the namespace from which the encoder class is made. build_qrva_model and fit take raw
// arguments and bind them against their field lists, while the others name their arguments here,
// so these names are part of the Python interface.
void add_training_methods(py::dict& ns) {
  add_method(ns, "build_qrva_model", py::cpp_function(&build_qrva_model, py::name("build_qrva_model")));
  // A static method, so that calling it on an instance does not pass the encoder in place of the
  // module.
  ns["_trainable_params"] = py::module_::import("builtins").attr("staticmethod")(
      py::cpp_function(&trainable_params, py::name("_trainable_params"), py::arg("module")));
  add_method(ns, "_split_optimizer_params",
             py::cpp_function(&split_optimizer_params, py::name("_split_optimizer_params"), py::arg("self")));
  add_method(ns, "_importance_weights",
             py::cpp_function(&importance_weights, py::name("_importance_weights"), py::arg("self"),
                              py::arg("valid_pos_gpu"), py::arg("values"), py::arg("xyz"), py::arg("time_lut"),
                              py::arg("spatial_size"), py::arg("batch"), py::arg("alpha")));
  add_method(ns, "_super_batch_sampler",
             py::cpp_function(&super_batch_sampler, py::name("_super_batch_sampler"), py::arg("self")));
  add_method(ns, "fit", py::cpp_function(&fit, py::name("fit")));
}

void add_training_functions(py::module_& m) {
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__doc__"] = "Mean spectral angle (radians) between prediction and target rows.";
  add_method(ns, "forward", py::cpp_function(&sam_forward, py::name("forward"), py::arg("self"), py::arg("pred"),
                                             py::arg("target")));
  // Calls type(name, bases, namespace), which is how Python makes a class at run time. With Module
  // as its base the instance is called like any loss module, and the call reaches sam_forward
  // through forward.
  m.attr("SAMLoss") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "SAMLoss", py::make_tuple(torch().attr("nn").attr("Module")), ns);
  m.def("_rand_coprime_stride", &rand_coprime_stride, py::arg("n"),
        "A random stride in [n // 4 + 1, n - 1] coprime with n, or 1.");
}

}  // namespace quorlib_py::encoder::tensor
