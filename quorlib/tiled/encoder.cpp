// quorlib.tiled.encoder: encode_tiled splits an input into a grid of time
// segments and spatial tiles with halos, reads each cell's slab ahead on one
// worker while the current cell trains, stages every chunk blob so that an
// interrupted run resumes, and assembles one container with pooled quality
// metrics and an overview. Tiling, slab conversion, the set-up checks, the
// staging folder with its fingerprint and the metrics pooling are the core's
// (tiling/, pipeline/); this module drives the source, the encoder objects and
// the container writer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "field/model_config.hpp"
#include "format/qrva_container.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "pipeline/settings.hpp"
#include "pyglue/settings.hpp"
#include "planning/planner.hpp"
#include "raster/granules.hpp"
#include "raster/values.hpp"
#include "tiling/run.hpp"
#include "tiling/tiled_run.hpp"
#include "tiling/tiling.hpp"
#include "values/observation.hpp"

namespace py = pybind11;
namespace tiling = quorlib::tiling;
namespace qf = quorlib::field;

namespace quorlib_py::tiled {
namespace {

// The module itself, borrowed: it lives as long as the interpreter, and a
// non-owning handle is never released after the interpreter has gone.
py::handle& self() {
  static py::handle m;
  return m;
}
py::object mod_attr(const char* name) { return self().attr(name); }

[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle value) {
  pyglue::argument_type_error(name, expected, value);
}
bool exact(py::handle v, PyTypeObject* type) { return Py_TYPE(v.ptr()) == type; }

void print(const std::string& line) { pyglue::print_line(line); }

// ---------------------------------------------------------------- records

py::object sensors_from_source(const py::object& src) {
  const py::object sensors = pyglue::attr_or(src, "sensors", py::none());
  if (!pyglue::truth(sensors)) return py::none();
  const py::object sensor_info = pyglue::ModuleHook("quorlib.format.meta", "SensorInfo").get();
  py::list out;
  for (py::handle item : sensors) {
    if (pyglue::is_instance(item, sensor_info))
      out.append(item);
    else
      out.append(sensor_info.attr("from_dict")(item));
  }
  return out;
}

py::list band_info_from_source(const py::object& src, const py::object& band_names, const py::object& n_bands) {
  const py::object band_info = mod_attr("BandInfo");
  const py::object name = pyglue::attr_or(src, "name", py::str(""));
  py::list out;
  if (PyUnicode_Check(name.ptr()) && pyglue::utf8(name) == "granule_reader") {
    namespace granules = quorlib::raster::granules;
    for (const granules::Band& b : granules::bands()) {
      out.append(band_info(py::arg("name") = std::string(b.name), py::arg("common_name") = std::string(b.common_name),
                           py::arg("unit") = "1", py::arg("scale_factor") = granules::kScale,
                           py::arg("center_wavelength") = b.center_wavelength));
    }
    return out;
  }
  const std::int64_t n = pyglue::saturated_int64(n_bands);
  for (std::int64_t i = 0; i < n; ++i) out.append(band_info(py::arg("name") = band_names[py::int_(i)]));
  return out;
}

// ---------------------------------------------------------------- slabs

tiling::SlabRules slab_rules(const py::object& src, const py::object& data_scale, const py::object& valid_range) {
  tiling::SlabRules rules;
  if (!data_scale.is_none()) {
    const auto a = pyglue::as_array<float>(data_scale, "data_scale");
    rules.scale.assign(a.data(), a.data() + a.size());
  }
  // Each band's own nodata value where the source declares them per band,
  // else its one value for every band.
  const py::object per_band = pyglue::attr_or(src, "band_nodata", py::none());
  const py::object nodata = pyglue::attr_or(src, "nodata", py::none());
  if (!per_band.is_none()) {
    for (py::handle v : pyglue::list_of(per_band))
      rules.nodata.push_back(v.is_none() ? std::nullopt
                                         : std::optional(static_cast<float>(pyglue::float_value(v))));
  } else if (!nodata.is_none()) {
    rules.nodata.push_back(static_cast<float>(pyglue::float_value(nodata)));
  }
  if (!valid_range.is_none()) {
    const py::list vr = pyglue::list_of(valid_range);
    if (py::len(vr) != 2) throw quorlib::ValueError("valid_range must hold exactly two values (lo, hi)");
    rules.valid_range = std::pair{static_cast<float>(pyglue::float_value(vr[0])),
                                  static_cast<float>(pyglue::float_value(vr[1]))};
  }
  return rules;
}

// Frames are converted on the common pool, which the look-ahead worker shares
// with the chunk training beside it.
py::tuple read_chunk_volume(const py::object& src, std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1,
                            std::int64_t c0, std::int64_t c1, const py::object& data_scale,
                            const py::object& valid_range, const py::object& progress_label,
                            const py::object& dtype) {
  const std::int64_t h = r1 - r0, w = c1 - c0, Tseg = t1 - t0;
  const std::int64_t C = pyglue::saturated_int64(src.attr("C"));
  if (h < 0 || w < 0 || Tseg < 0 || C < 0) throw quorlib::ValueError("slab extent must not be negative");
  const auto type = pyglue::float_type_arg(dtype, "dtype");
  if (type == pyglue::ValueType::float64) throw quorlib::ValueError("slabs are float16 or float32");
  py::array vol = pyglue::new_array(type, {Tseg, h, w, C});
  py::array_t<bool> mask = pyglue::new_bool_array({Tseg, h, w});
  pyglue::ProgressBar bar;
  if (!progress_label.is_none() && pyglue::truth(progress_label))
    bar.open(Tseg, "Reading " + pyglue::text_of(src.attr("name")) + " " + pyglue::text_of(progress_label));
  const auto frame_values = static_cast<std::size_t>(h * w * C);
  const auto pixels = static_cast<std::size_t>(h * w);
  const auto values = pyglue::float_values(vol);
  const auto mask_all = pyglue::bool_span(mask);
  std::optional<tiling::SlabRules> rules;
  std::int64_t above = 0;
  quorlib::values::ObservationCounts counts;
  for (std::int64_t i = 0; i < Tseg; ++i) {
    const py::object window = src.attr("read_window")(t0 + i, r0, r1, c0, c1);
    const auto frame = pyglue::as_array<float>(window, "window");
    if (static_cast<std::size_t>(frame.size()) != frame_values)
      throw quorlib::ValueError("read_window returned " + std::to_string(frame.size()) + " values, expected " +
                                std::to_string(frame_values));
    if (!rules) rules = slab_rules(src, data_scale, valid_range);
    const auto off = static_cast<std::size_t>(i) * frame_values;
    const std::span<std::uint8_t> mrow = mask_all.subspan(static_cast<std::size_t>(i) * pixels, pixels);
    {
      const py::gil_scoped_release release;
      const tiling::FrameStats st = std::visit(
          [&](auto out) -> tiling::FrameStats {
            using S = typename decltype(out)::element_type;
            if constexpr (std::is_same_v<S, double>) {
              throw quorlib::ValueError("slabs are float16 or float32");
            } else {
              return tiling::convert_frame(std::span<const float>(frame.data(), frame_values), C, *rules,
                                           out.subspan(off, frame_values), mrow, 0);
            }
          },
          values);
      if (type == pyglue::ValueType::float16) above += st.above_half_range;
      counts.add(st.counts);
    }
    bar.update(1);
  }
  bar.close();
  if (above > 0)
    print("Warning: " + std::to_string(above) +
          " slab values exceed the float16 range and were clamped to +/-65504; pass train_dtype=\"float32\" "
          "in params_override to keep them");
  std::optional<std::pair<double, double>> range;
  if (rules && rules->valid_range) {
    const py::list vr = pyglue::list_of(valid_range);
    range = std::pair<double, double>(pyglue::float_value(vr[py::int_(0)]), pyglue::float_value(vr[py::int_(1)]));
  }
  for (const std::string& line : quorlib::values::warning_lines(counts, range)) print(line);
  return py::make_tuple(vol, mask);
}

// The gaps (NaN values at valid pixels) of a slab read_chunk_volume made.
std::int64_t slab_gaps(const py::object& vol, const py::object& mask) {
  if (!py::isinstance<py::array>(vol) || !py::isinstance<py::array>(mask)) return 0;
  const py::array v = py::reinterpret_borrow<py::array>(vol);
  const py::array m = py::reinterpret_borrow<py::array>(mask);
  if (v.ndim() != 4 || m.dtype().kind() != 'b' || !(v.flags() & py::array::c_style) ||
      !(m.flags() & py::array::c_style) || m.size() * v.shape(3) != v.size())
    return 0;
  const std::span<const std::uint8_t> flags(static_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.size()));
  const auto n = static_cast<std::size_t>(v.size());
  const char kind = v.dtype().kind();
  const auto size = v.dtype().itemsize();
  if (kind != 'f') return 0;
  if (size == 2)
    return quorlib::values::nan_at_valid_pixels(std::span<const quorlib::Half>(static_cast<const quorlib::Half*>(v.data()), n),
                                                v.shape(3), flags);
  if (size == 4)
    return quorlib::values::nan_at_valid_pixels(std::span<const float>(static_cast<const float*>(v.data()), n),
                                                v.shape(3), flags);
  return 0;
}

std::string chunk_label(py::handle id) {
  std::string label = "chunk [";
  bool first = true;
  for (py::handle v : id) {
    if (!first) label += ", ";
    label += pyglue::text_of(v);
    first = false;
  }
  return label + "]";
}

// The look-ahead sequence: yields (chunk id, (volume, mask)) in job order,
// reading the next job's slab on one worker while the consumer works.
class ChunkVolumes {
 public:
  ChunkVolumes(py::object jobs, py::object src, py::object data_scale, py::object valid_range, bool enabled,
               py::object dtype)
      : jobs_(std::move(jobs)), src_(std::move(src)), data_scale_(std::move(data_scale)),
        valid_range_(std::move(valid_range)), enabled_(enabled), dtype_(std::move(dtype)) {}

  // The next item, or nothing at the end.
  std::optional<py::tuple> next() {
    if (state_ == State::finished) return std::nullopt;
    try {
      if (state_ == State::created) {
        state_ = State::running;
        it_ = py::iter(jobs_);
        if (enabled_)
          pool_ = py::module_::import("concurrent.futures")
                      .attr("ThreadPoolExecutor")(py::arg("max_workers") = 1,
                                                  py::arg("thread_name_prefix") = "quorlib-slab-reader");
        current_ = next_job();
        if (current_ && pool_) pending_ = submit(current_);
      }
      if (!current_) {
        finish();
        return std::nullopt;
      }
      py::object slab;
      if (pending_) {
        const py::object p = std::move(pending_);
        pending_ = py::object();
        slab = p.attr("result")();
      } else {
        slab = read(current_);
      }
      py::object following = next_job();
      if (pool_ && following) pending_ = submit(following);
      py::tuple out = py::make_tuple(current_[py::int_(0)], slab);
      current_ = std::move(following);
      return out;
    } catch (...) {
      if (state_ == State::running) finish();
      throw;
    }
  }

  void close() {
    if (state_ == State::created) {
      state_ = State::finished;
      return;
    }
    if (state_ == State::running) finish();
  }

 private:
  enum class State { created, running, finished };

  py::object next_job() {
    PyObject* item = PyIter_Next(it_.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
  }

  py::object read(const py::object& job) const {
    const py::object id = job[py::int_(0)];
    const py::list ext = pyglue::list_of(job[py::int_(1)]);
    if (py::len(ext) != 6) throw quorlib::ValueError("a read job's extent holds six integers");
    std::int64_t e[6];
    for (std::size_t k = 0; k < 6; ++k) e[k] = pyglue::saturated_int64(ext[k]);
    return read_chunk_volume(src_, e[0], e[1], e[2], e[3], e[4], e[5], data_scale_, valid_range_,
                             pyglue::to_str(chunk_label(id)), dtype_);
  }

  py::object submit(const py::object& job) {
    // The worker reads through copies of the references: the sequence may be
    // finished (and its members cleared) while a read runs.
    py::object src = src_, scale = data_scale_, range = valid_range_, dtype = dtype_, j = job;
    py::cpp_function fn([src, scale, range, dtype, j]() -> py::object {
      const py::object id = j[py::int_(0)];
      const py::list ext = pyglue::list_of(j[py::int_(1)]);
      if (py::len(ext) != 6) throw quorlib::ValueError("a read job's extent holds six integers");
      std::int64_t e[6];
      for (std::size_t k = 0; k < 6; ++k) e[k] = pyglue::saturated_int64(ext[k]);
      return read_chunk_volume(src, e[0], e[1], e[2], e[3], e[4], e[5], scale, range,
                               pyglue::to_str(chunk_label(id)), dtype);
    });
    return pool_.attr("submit")(fn);
  }

  void finish() {
    state_ = State::finished;
    if (pending_) {
      const py::object p = std::move(pending_);
      pending_ = py::object();
      p.attr("cancel")();
    }
    if (pool_) {
      const py::object p = std::move(pool_);
      pool_ = py::object();
      p.attr("shutdown")(py::arg("wait") = true);
    }
    current_ = py::object();
    src_.attr("close")();
  }

  py::object jobs_, src_, data_scale_, valid_range_;
  bool enabled_;
  py::object dtype_;
  State state_ = State::created;
  py::object it_, pool_, pending_, current_;
};

// ---------------------------------------------------------------- metrics

std::vector<std::string> names_of(const py::object& band_names) {
  std::vector<std::string> out;
  if (band_names.is_none()) return out;
  for (py::handle n : band_names) out.push_back(pyglue::text_of(n));
  return out;
}

// The chunk metadata of a blob as the chunk reader parses it, or nothing when
// it cannot.
py::object chunk_meta(const pyglue::ModuleHook& reader, const py::object& blob) {
  try {
    return reader.get()(blob).attr("chunk_meta");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}
tiling::ChunkMetrics metrics_under(const py::object& meta, const char* key) {
  tiling::ChunkMetrics c;
  const py::object m = pyglue::get_or_null(meta.attr("extras"), key);
  if (!m || !pyglue::truth(m)) return c;
  c.metrics = pyglue::to_json(m);
  const py::object ranges = meta.attr("train_data_range");
  if (!ranges.is_none())
    for (py::handle r : ranges)
      c.ranges.emplace_back(pyglue::float_value(r[py::int_(0)]), pyglue::float_value(r[py::int_(1)]));
  return c;
}
std::optional<tiling::ChunkMetricsRead> chunk_metrics(const pyglue::ModuleHook& reader, const py::object& blob) {
  const py::object meta = chunk_meta(reader, blob);
  if (!meta) return std::nullopt;
  return tiling::ChunkMetricsRead{metrics_under(meta, "quality_metrics"),
                                  metrics_under(meta, "quality_metrics_pre_residual")};
}
const pyglue::ModuleHook& chunk_reader() {
  static const pyglue::ModuleHook hook("quorlib.format.chunk_codec", "read_chunk_bytes");
  return hook;
}

py::object aggregate_metrics_key(const py::object& payload, const py::object& band_names, const py::object& key) {
  const std::string k = pyglue::text_param(key, "key");
  std::vector<tiling::ChunkMetrics> chunks;
  for (py::handle pair : payload)
    if (const py::object meta = chunk_meta(chunk_reader(), pair[py::int_(1)])) chunks.push_back(metrics_under(meta, k.c_str()));
  const auto pooled = tiling::pool_metrics(chunks, names_of(band_names));
  if (!pooled) return py::none();
  return pyglue::from_json(tiling::pooled_to_json(*pooled, false));
}

py::dict aggregate_metrics_sidecar(const py::object& payload, const py::object& band_names) {
  std::vector<std::optional<tiling::ChunkMetricsRead>> reads;
  std::vector<std::string> entries;
  for (py::handle pair : payload) {
    entries.push_back(pyglue::text_of(pair[py::int_(0)]));
    reads.push_back(chunk_metrics(chunk_reader(), pair[py::int_(1)]));
  }
  const auto names = names_of(band_names);
  const auto text = tiling::sidecar_text(reads, tiling::pooled_quality(reads, entries, names, print), names);
  py::dict out;
  if (text) out["metrics.json"] = pyglue::to_bytes(*text);
  return out;
}

// ---------------------------------------------------------------- parameters

// The model parameters of a chunk, spelled as the network's parameters: its
// thirteen sizes and disable_temporal; and the sizes of a latent temporal
// encoding.
std::vector<const char*> parameter_keys(std::size_t first, std::size_t last) {
  std::vector<const char*> out;
  for (std::size_t p = first; p <= last; ++p) out.push_back(qf::kNetworkParameters[p].name.data());
  return out;
}
const std::vector<const char*>& model_keys() {
  static const std::vector<const char*> keys = [] {
    std::vector<const char*> k = parameter_keys(qf::network_param::xy_hash_size, qf::network_param::n_hidden_layers);
    k.push_back(qf::kNetworkParameters[qf::network_param::disable_temporal].name.data());
    return k;
  }();
  return keys;
}
const std::vector<const char*>& latent_keys() {
  static const std::vector<const char*> keys =
      parameter_keys(qf::network_param::code_hash_size, qf::network_param::t1d_features_per_level);
  return keys;
}

py::dict train_opt_defaults() { return pyglue::from_json(tiling::train_option_defaults()); }

// have.get(key, <missing>) through the mapping's own get; null when absent.
py::dict resolve_train_opts(const py::object& have) {
  py::dict out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(mod_attr("_TRAIN_OPT_DEFAULTS"))) {
    const py::object got = pyglue::get_or_null(have, pyglue::utf8(k).c_str());
    out[k] = got ? got : py::reinterpret_borrow<py::object>(v);
  }
  return out;
}

py::tuple resolve_chunk_model_params(const py::object& Tseg, const py::object& h, const py::object& w,
                                     const py::object& n_bands, const py::object& params_override,
                                     const py::object& gpu_mem_gb, const py::object& block_size) {
  const py::object have = pyglue::truth(params_override) ? params_override : py::object(py::dict());
  const py::dict train_opts = resolve_train_opts(have);
  py::dict extra;
  extra["enable_deformation"] = py::bool_(pyglue::truth(pyglue::get_or(have, "enable_deformation", py::bool_(false))));
  extra["ref_t_for_deformation"] = pyglue::float_of(pyglue::get_or(have, "ref_t_for_deformation", py::float_(-1.0)));
  const py::object tm = pyglue::get_or(have, "temporal_mode", py::str("hash3d"));
  if (PyUnicode_Check(tm.ptr()) && pyglue::utf8(tm) == "latent") {
    extra["temporal_mode"] = "latent";
    for (const char* k : latent_keys())
      if (const py::object v = pyglue::get_or_null(have, k)) extra[k] = v;
  }
  bool complete = true;
  for (const char* k : model_keys()) complete = complete && static_cast<bool>(pyglue::get_or_null(have, k));
  py::dict mp;
  if (complete) {
    for (const char* k : model_keys()) mp[k] = pyglue::get_or_null(have, k);
    for (auto [k, v] : extra) mp[k] = v;
    return py::make_tuple(mp, pyglue::get_or(have, "epochs", py::int_(30)), pyglue::get_or(have, "lr", py::float_(0.01)),
                          train_opts);
  }
  const py::object probe_cls = py::module_::import("quorlib.encoder.data_probe").attr("ProbeResult");
  const py::object estimate = pyglue::ModuleHook("quorlib.encoder.param_planner", "estimate_params").get();
  const py::module_ dt = py::module_::import("datetime");
  const py::object path_cls = py::module_::import("pathlib").attr("Path");
  py::list dates;
  const py::object day0 = dt.attr("datetime")(2020, 1, 1);
  for (std::int64_t i = 0; i < pyglue::saturated_int64(Tseg); ++i)
    dates.append(day0 + dt.attr("timedelta")(py::arg("days") = i));
  py::list files;
  files.append(path_cls("chunk/a.tif"));
  const py::object pr = probe_cls(py::arg("input_folder") = path_cls("chunk"), py::arg("input_files") = files,
                                  py::arg("H") = h, py::arg("W") = w, py::arg("T") = Tseg,
                                  py::arg("n_bands") = n_bands, py::arg("dtype") = "uint8", py::arg("dates") = dates,
                                  py::arg("has_nodata") = true);
  const py::object pl = estimate(pr, py::arg("gpu_mem_gb") = gpu_mem_gb, py::arg("block_size_override") = block_size);
  const py::object params = pl.attr("params");
  for (const char* k : model_keys()) mp[k] = params[k];
  for (py::handle k : have) {
    if (!PyUnicode_Check(k.ptr())) continue;
    const std::string key = pyglue::utf8(k);
    for (const char* mk : model_keys())
      if (key == mk) mp[k] = have[k];
  }
  for (auto [k, v] : extra) mp[k] = v;
  const py::object epochs = pyglue::get_or(have, "epochs", pyglue::get_or(params, "epochs", py::int_(30)));
  const py::object lr = pyglue::get_or(have, "lr", pyglue::get_or(params, "lr", py::float_(0.01)));
  return py::make_tuple(mp, epochs, lr, train_opts);
}

// ---------------------------------------------------------------- training

py::int_ train_chunk(const py::args& args, const py::kwargs& kwargs) {
  static const char* const names[] = {
      "vol",      "mask",          "dates_seg",        "seg_start",      "seg_end",    "model_params",
      "epochs",   "lr",            "quantization_bit", "mask_mode",      "save_residuals", "residual_threshold",
      "residual_dtype", "block_size", "transform_list", "crs",           "band_names", "blob_path",
      "cords_norm_mode", "train_opts", "band_scales",   "src_dtype",      "sensor_ids", "sensors"};
  constexpr std::size_t n_all = 24, n_required = 18;
  if (args.size() > n_all)
    throw quorlib::TypeError("_train_chunk() takes at most 24 arguments (" + std::to_string(args.size()) + " given)");
  std::vector<py::object> a(n_all);
  for (std::size_t i = 0; i < args.size(); ++i) a[i] = args[i];
  for (auto [k, v] : kwargs) {
    const std::string key = pyglue::utf8(k);
    std::size_t i = 0;
    while (i < n_all && key != names[i]) ++i;
    if (i == n_all) throw quorlib::TypeError("_train_chunk() got an unexpected keyword argument '" + key + "'");
    if (a[i]) throw quorlib::TypeError("_train_chunk() got multiple values for argument '" + key + "'");
    a[i] = py::reinterpret_borrow<py::object>(v);
  }
  for (std::size_t i = 0; i < n_required; ++i)
    if (!a[i]) throw quorlib::TypeError(std::string("_train_chunk() missing required argument: '") + names[i] + "'");
  for (std::size_t i = n_required; i < n_all; ++i)
    if (!a[i]) a[i] = i == 18 ? py::object(py::int_(3)) : py::object(py::none());
  const py::object &vol = a[0], &mask = a[1], &dates_seg = a[2], &seg_start = a[3], &seg_end = a[4],
                   &model_params = a[5], &epochs = a[6], &lr = a[7], &transform_list = a[14], &blob_path = a[17],
                   &train_opts = a[19], &sensor_ids = a[22], &sensors = a[23];

  const py::object compressor_cls = pyglue::ModuleHook("quorlib.encoder.compressor", "QRVACompressor").get();
  py::dict topts = py::reinterpret_borrow<py::dict>(mod_attr("_TRAIN_OPT_DEFAULTS")).attr("copy")();
  if (!train_opts.is_none() && pyglue::truth(train_opts)) topts.attr("update")(train_opts);
  const py::tuple shape = py::tuple(vol.attr("shape"));
  if (py::len(shape) != 4)
    throw quorlib::ValueError("not enough values to unpack (expected 4, got " + std::to_string(py::len(shape)) + ")");
  py::object comp = compressor_cls(py::arg("train_dtype") = topts["train_dtype"],
                                   py::arg("train_mode") = topts["train_mode"],
                                   py::arg("global_start_date") = seg_start, py::arg("global_end_date") = seg_end);
  comp.attr("volume") = vol;
  comp.attr("nodata_mask_vol") = mask;
  comp.attr("trans_matrix") = transform_list;
  // The slab reader's lines counted the slab's gaps: preparation does not
  // count them again.
  if (const py::object note = pyglue::attr_or(comp, "_note_reported_gaps", py::none()); !note.is_none())
    note(slab_gaps(vol, mask));
  py::dict mi;
  mi["n_bands"] = shape[3];
  mi["shape"] = shape;
  mi["height"] = shape[1];
  mi["width"] = shape[2];
  mi["trans_matrix"] = transform_list;
  mi["transform"] = transform_list;
  mi["crs"] = a[15];
  py::list stamps, norms;
  const double denom = std::max(pyglue::float_value((seg_end - seg_start).attr("total_seconds")()), 1.0);
  for (py::handle d : dates_seg) {
    const py::object day = py::reinterpret_borrow<py::object>(d);
    stamps.append(day.attr("strftime")("%Y-%m-%d %H:%M:%S"));
    norms.append(pyglue::float_value((day - seg_start).attr("total_seconds")()) / denom);
  }
  mi["timestamps"] = stamps;
  if (sensor_ids.is_none()) {
    mi["sensor_id"] = py::none();
  } else {
    py::list ids;
    for (py::handle s : sensor_ids) ids.append(pyglue::int_of(s));
    mi["sensor_id"] = ids;
  }
  mi["t_norms"] = norms;
  mi["bounds"] = py::none();
  mi["band_names"] = a[16];
  if (sensors.is_none()) {
    mi["sensors"] = py::none();
  } else {
    py::list out;
    for (py::handle s : sensors)
      out.append(pyglue::has_attr(s, "to_dict") ? s.attr("to_dict")() : pyglue::dict_of(s));
    mi["sensors"] = out;
  }
  mi["data_scale"] = 1.0;
  mi["band_scales"] = a[20];
  mi["src_dtype"] = a[21];
  comp.attr("meta_info") = mi;
  const py::tuple block = py::tuple(pyglue::list_of(a[13]));
  comp.attr("prepare_training_data_optimized")(py::arg("use_log") = topts["use_log"], py::arg("norm_mode") = a[18],
                                               py::arg("force_zero_training") = topts["force_zero_training"],
                                               py::arg("block_size") = block);
  py::dict build_kw;
  build_kw["block_size"] = block;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(pyglue::dict_of(model_params))) {
    if (build_kw.contains(k))
      throw quorlib::TypeError("build_qrva_model() got multiple values for keyword argument '" + pyglue::utf8(k) +
                               "'");
    build_kw[k] = v;
  }
  comp.attr("build_qrva_model")(**build_kw);
  py::object fit_lr_hash = topts["lr_hash"];
  if (pyglue::text_of(comp.attr("train_backend")) == "native" && !fit_lr_hash.is_none() &&
      pyglue::float_value(fit_lr_hash) != pyglue::float_value(lr)) {
    print("Native mode: using one Adam learning rate (lr_hash ignored).");
    fit_lr_hash = lr;
  }
  const py::object fitted = comp.attr("fit")(py::arg("epochs") = epochs, py::arg("lr") = lr, py::arg("lr_hash") = fit_lr_hash,
                   py::arg("batch_size") = pyglue::int_of(topts["batch_size"]),
                   py::arg("loss_type") = topts["train_loss_type"],
                   py::arg("force_zero_training") = topts["force_zero_training"],
                   py::arg("early_stop") = topts["early_stop"],
                   py::arg("early_stop_patience") = topts["early_stop_patience"],
                   py::arg("early_stop_min_delta_rel") = topts["early_stop_min_delta_rel"],
                   py::arg("early_stop_warmup_epochs") = topts["early_stop_warmup_epochs"],
                   py::arg("early_stop_ema_alpha") = topts["early_stop_ema_alpha"],
                   py::arg("importance_sampling") = topts["importance_sampling"],
                   py::arg("imp_warmup_frac") = topts["imp_warmup_frac"], py::arg("imp_alpha") = topts["imp_alpha"],
                   py::arg("imp_refresh_epochs") = topts["imp_refresh_epochs"]);
  try {
    comp.attr("save_chunk_blob")(py::arg("filename") = pyglue::str_of(blob_path), py::arg("quantization_bit") = a[8],
                                 py::arg("mask_mode") = a[9], py::arg("save_residuals") = a[10],
                                 py::arg("residual_threshold") = a[11], py::arg("residual_dtype") = a[12]);
  } catch (py::error_already_set& e) {
    // A fit that stopped on a non-finite loss leaves weights no container can hold.
    if (!e.matches(PyExc_ValueError) || pyglue::truth(fitted) ||
        pyglue::text_of(pyglue::str_of(e.value())).find("non-finite values") == std::string::npos)
      throw;
    py::raise_from(e, PyExc_ValueError, tiling::diverged_training_message(pyglue::repr_of(lr)).c_str());
    throw py::error_already_set();
  }
  const py::object size = blob_path.attr("stat")().attr("st_size");
  comp.attr("model") = py::none();
  for (const char* n :
       {"volume", "nodata_mask_vol", "cpu_values", "cpu_mask", "xyz_cache", "time_lut", "streaming_source"})
    if (pyglue::has_attr(comp, n)) comp.attr(n) = py::none();
  comp = py::object();
  py::module_::import("gc").attr("collect")();
  return py::int_(size);
}

py::list split_axis(const py::object& length, const py::object& tile_size, const py::object& merge_threshold) {
  const std::int64_t n = pyglue::declared_int(length, "length");
  const std::int64_t t = pyglue::declared_int(tile_size, "tile_size");
  const double thr = pyglue::float_value(merge_threshold);
  py::list out;
  for (const auto& [s, e] : tiling::split_axis(n, t, thr)) out.append(py::make_tuple(s, e));
  return out;
}

// ---------------------------------------------------------------- the run

// The container of a run: its records made from the source and the run's
// assembly, the blobs handed over one by one.
void write_run_container(tiling::Assembly& a, const py::object& out_path, const py::list& dates,
                         const py::object& g_start, const py::object& g_end, const py::object& sensor_ids,
                         const py::object& src_dtype, const py::object& band_records, const py::object& src_crs,
                         const py::object& affine, const py::object& sensor_records, std::int64_t C) {
  const char* const zulu = "%Y-%m-%dT%H:%M:%SZ";
  py::list values;
  for (py::handle d : dates) values.append(d.attr("strftime")(zulu));
  py::object time_sensor = py::none();
  if (!sensor_ids.is_none()) {
    py::list l;
    for (py::handle s : sensor_ids) l.append(pyglue::int_of(s));
    time_sensor = l;
  }
  const py::object time_info = mod_attr("TimeInfo")(
      py::arg("values") = values, py::arg("calendar") = "gregorian",
      py::arg("global_start") = g_start.is_none() ? py::object(py::none()) : g_start.attr("strftime")(zulu),
      py::arg("global_end") = g_end.is_none() ? py::object(py::none()) : g_end.attr("strftime")(zulu),
      py::arg("sensor_id") = time_sensor);
  const tiling::Grid& g = *a.grid;
  const py::object meta = mod_attr("Meta")(
      py::arg("shape") = pyglue::int_list({g.T, g.H, g.W, C}),
      py::arg("axes") = pyglue::list_of(py::make_tuple("time", "y", "x", "band")), py::arg("dtype") = src_dtype,
      py::arg("bands") = band_records, py::arg("crs") = src_crs, py::arg("transform") = affine,
      py::arg("time") = time_info, py::arg("sensors") = sensor_records);
  const py::object axis = mod_attr("AxisChunking");
  const auto axis_of = [&](const tiling::AxisChunks& c) {
    return axis(py::arg("n") = c.n, py::arg("regular") = true, py::arg("size") = c.size);
  };
  py::dict chunk_grid;
  chunk_grid["time"] = axis_of(a.time);
  chunk_grid["y"] = axis_of(a.y);
  chunk_grid["x"] = axis_of(a.x);
  py::list entries, payload;
  const py::object chunk_entry = mod_attr("ChunkEntry");
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const tiling::RunCell& c = *a.records[i].cell;
    py::dict bounds;
    bounds["time"] = pyglue::int_list({g.t[c.ti].first, g.t[c.ti].second});
    bounds["y"] = pyglue::int_list({g.rows[c.ri].first, g.rows[c.ri].second});
    bounds["x"] = pyglue::int_list({g.cols[c.ci].first, g.cols[c.ci].second});
    const auto id = c.id();
    entries.append(chunk_entry(py::arg("id") = pyglue::int_list({id[0], id[1], id[2]}), py::arg("bounds") = bounds,
                               py::arg("file") = c.entry, py::arg("size_bytes") = a.records[i].size_bytes));
    std::vector<std::byte> blob = std::move(a.blobs[i]);
    payload.append(py::make_tuple(c.entry, py::bytes(reinterpret_cast<const char*>(blob.data()), blob.size())));
  }
  const py::object manifest = mod_attr("Manifest")(py::arg("chunk_grid") = chunk_grid, py::arg("chunks") = entries,
                                                   py::arg("overlap") = a.overlap, py::arg("t_overlap") = a.t_overlap);
  py::object sidecars = py::none();
  if (a.metrics_json) {
    py::dict d;
    d["metrics.json"] = pyglue::to_bytes(*a.metrics_json);
    sidecars = d;
  }
  mod_attr("write_container")(out_path, meta, manifest, payload, py::arg("sidecars") = sidecars);
}

// A text setting's value, or `fallback` when it is not a text (unset).
std::string text_or(const py::object& v, const char* fallback) {
  return v && PyUnicode_Check(v.ptr()) ? pyglue::utf8(v) : std::string(fallback);
}

// The settings' values, each on its own and then in the combination the
// training backend allows; before anything is opened or written.
void check_settings(const py::object& have, const py::dict& run_opts,
                    std::initializer_list<std::pair<const char*, py::handle>> arguments) {
  for (const auto& [name, value] : arguments) pyglue::check_setting(name, value);
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(have))
    if (PyUnicode_Check(key.ptr())) pyglue::check_setting(pyglue::utf8(key), value);
  quorlib::pipeline::BackendChoices c;
  c.train_mode = quorlib::pipeline::resolved_train_mode(text_or(run_opts["train_mode"], ""));
  c.loss_type = text_or(run_opts["train_loss_type"], "MSE");
  c.temporal_mode = text_or(pyglue::get_or_null(have, "temporal_mode"), "hash3d");
  c.enable_deformation = pyglue::truth(pyglue::get_or(have, "enable_deformation", py::bool_(false)));
  for (const auto& [name, value] : arguments)
    if (std::string_view(name) == "cords_norm_mode") c.cords_norm_mode = pyglue::saturated_int64(value);
  quorlib::pipeline::check_backend_settings(c);
}

// A number or a per-band sequence of them (a list, a tuple or an array with
// at least one axis), as floats.
py::object as_floats(const py::object& v) {
  const bool array = pyglue::has_attr(v, "ndim") && pyglue::saturated_int64(v.attr("ndim")) > 0;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || array) {
    py::list out;
    for (py::handle x : pyglue::list_of(v)) out.append(pyglue::float_of(x));
    return out;
  }
  return pyglue::float_of(v);
}
py::object encode_tiled(const py::object& input_path, const py::object& output_path, const py::object& xy_tile_size_a,
                        const py::object& overlap_a, const py::object& t_overlap_a, const py::object& block_size,
                        const py::object& params_override, const py::object& gpu_mem_gb_a,
                        const py::object& only_tiles, const py::object& skip_existing_a,
                        const py::object& save_residuals, const py::object& residual_threshold,
                        const py::object& residual_dtype, const py::object& quantization_bit_a,
                        const py::object& mask_mode, const py::object& t_tile_size_a,
                        const py::object& bands_as_time, const py::object& dataset_mode, const py::object& layout,
                        const py::object& data_scale_a, const py::object& valid_range,
                        const py::object& global_start_date, const py::object& global_end_date,
                        const py::object& tile_size_a, const py::object& cords_norm_mode_a,
                        const py::object& bake_preview, const py::object& preview_max_dim_a,
                        const py::object& prefetch_chunks) {
  // Argument checks, all before any work.
  if (!exact(input_path, &PyUnicode_Type) && !pyglue::is_pathlike(input_path))
    wrong_type("input_path", "str", input_path);
  if (!exact(output_path, &PyUnicode_Type) && !pyglue::is_pathlike(output_path))
    wrong_type("output_path", "str", output_path);
  std::int64_t xy_tile_size = pyglue::declared_int(xy_tile_size_a, "xy_tile_size");
  const std::int64_t overlap = pyglue::declared_int(overlap_a, "overlap");
  const std::int64_t t_overlap = pyglue::declared_int(t_overlap_a, "t_overlap");
  if (!exact(block_size, &PyTuple_Type)) wrong_type("block_size", "tuple", block_size);
  if (!params_override.is_none() && !exact(params_override, &PyDict_Type))
    wrong_type("params_override", "dict", params_override);
  if (!gpu_mem_gb_a.is_none() && !pyglue::is_number(gpu_mem_gb_a)) wrong_type("gpu_mem_gb", "float", gpu_mem_gb_a);
  const py::object gpu_mem_gb = gpu_mem_gb_a.is_none() ? py::object(py::none()) : pyglue::float_of(gpu_mem_gb_a);
  if (!only_tiles.is_none() && !exact(only_tiles, &PyList_Type)) wrong_type("only_tiles", "list", only_tiles);
  if (!exact(residual_dtype, &PyUnicode_Type)) wrong_type("residual_dtype", "str", residual_dtype);
  const std::int64_t quantization_bit = pyglue::declared_int(quantization_bit_a, "quantization_bit");
  if (!exact(mask_mode, &PyUnicode_Type)) wrong_type("mask_mode", "str", mask_mode);
  const std::int64_t t_tile_size = pyglue::declared_int(t_tile_size_a, "t_tile_size");
  if (!dataset_mode.is_none() && !exact(dataset_mode, &PyUnicode_Type))
    wrong_type("dataset_mode", "str", dataset_mode);
  if (!layout.is_none() && !exact(layout, &PyDict_Type)) wrong_type("layout", "dict", layout);
  const bool has_tile_size = !tile_size_a.is_none();
  const std::int64_t tile_size = has_tile_size ? pyglue::declared_int(tile_size_a, "tile_size") : 0;
  const std::int64_t cords_norm_mode = pyglue::declared_int(cords_norm_mode_a, "cords_norm_mode");
  const std::int64_t preview_max_dim = pyglue::declared_int(preview_max_dim_a, "preview_max_dim");
  const bool skip_existing = pyglue::truth(skip_existing_a);
  const py::object have = pyglue::truth(params_override) ? params_override : py::object(py::dict());
  const py::dict run_opts = resolve_train_opts(have);
  check_settings(have, run_opts,
                 {{"quantization_bit", quantization_bit_a}, {"mask_mode", mask_mode},
                  {"residual_threshold", residual_threshold}, {"residual_dtype", residual_dtype},
                  {"cords_norm_mode", cords_norm_mode_a}, {"data_scale", data_scale_a}, {"valid_range", valid_range},
                  {"only_tiles", only_tiles}, {"block_size", block_size}, {"gpu_mem_gb", gpu_mem_gb_a},
                  {"preview_max_dim", preview_max_dim_a}});

  // Paths.
  const py::object path_cls = py::module_::import("pathlib").attr("Path");
  const py::object in_path = path_cls(input_path).attr("resolve")();
  const py::object out_path = path_cls(output_path).attr("resolve")();
  out_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  if (has_tile_size) xy_tile_size = tile_size;
  tiling::check_halos(overlap, t_overlap);

  const py::object src = mod_attr("open_source")(
      in_path, py::arg("bands_as_time") = pyglue::truth(bands_as_time), py::arg("dataset_mode") = dataset_mode,
      py::arg("layout") = layout, py::arg("global_start_date") = global_start_date,
      py::arg("global_end_date") = global_end_date);
  try {
    const std::int64_t H = pyglue::saturated_int64(src.attr("H")), W = pyglue::saturated_int64(src.attr("W")),
                       T = pyglue::saturated_int64(src.attr("T")), C = pyglue::saturated_int64(src.attr("C"));
    // The output must not overwrite what the run reads.
    const std::string out_text = pyglue::fspath(out_path, "output_path");
    const std::string parts_text = tiling::staging_folder_of(out_text);
    std::vector<std::string> inputs{pyglue::fspath(in_path, "input_path")};
    if (const py::object files = pyglue::attr_or(src, "files", py::none()); !files.is_none())
      for (py::handle f : pyglue::list_of(files)) inputs.push_back(pyglue::fspath(f, "files"));
    tiling::check_output_against_inputs(out_text, parts_text, inputs);
    // Nor is someone's other file at the output replaced.
    quorlib::format::check_output_replaceable(out_text);
    const py::object transform = src.attr("transform");
    const py::object affine =
        pyglue::truth(transform) ? mod_attr("Affine").attr("from_iterable")(transform) : py::object(py::none());
    std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> only_tiles_list;
    if (!only_tiles.is_none()) {
      only_tiles_list.emplace();
      for (py::handle item : only_tiles) {
        const py::list p = pyglue::list_of(item);
        if (py::len(p) != 2) throw quorlib::ValueError("only_tiles entries must be (row, column) pairs");
        only_tiles_list->emplace_back(pyglue::declared_int(p[0], "only_tiles"), pyglue::declared_int(p[1], "only_tiles"));
      }
    }

    // Time axis: the source's dates (or evenly spaced ones) and the range,
    // refused when two frames would share a time.
    const py::module_ dt = py::module_::import("datetime");
    const py::object one_day = dt.attr("timedelta")(py::arg("days") = 1);
    const py::object src_dates = src.attr("dates");
    std::optional<std::vector<quorlib::dates::DateTime>> core_dates;
    if (!src_dates.is_none()) {
      core_dates.emplace();
      for (py::handle d : src_dates) core_dates->push_back(pyglue::to_datetime(d, "dates"));
    }
    std::vector<std::string> frame_names;
    if (const py::object ff = pyglue::attr_or(src, "frame_files", py::none()); !ff.is_none())
      for (py::handle f : pyglue::list_of(ff)) frame_names.push_back(pyglue::fspath(f, "frame_files"));
    std::vector<std::int64_t> frame_sensors;
    if (const py::object si = pyglue::attr_or(src, "sensor_ids", py::none()); !si.is_none())
      for (py::handle s_id : pyglue::list_of(si)) frame_sensors.push_back(pyglue::saturated_int64(s_id));
    std::vector<bool> borrowed;
    if (const py::object b = pyglue::attr_or(src, "borrowed_dates", py::none()); !b.is_none())
      for (py::handle f : pyglue::list_of(b)) borrowed.push_back(pyglue::truth(f));
    const tiling::TimeAxis axis =
        tiling::time_axis(T, core_dates, pyglue::date_arg(global_start_date, "global_start_date"),
                          pyglue::date_arg(global_end_date, "global_end_date"), frame_names, frame_sensors, borrowed);
    py::list dates;
    if (!src_dates.is_none())
      for (py::handle d : src_dates) dates.append(d);
    else
      for (const auto& d : axis.dates) dates.append(pyglue::from_datetime(d));
    // The range as given where it stands, else as the time axis decided it.
    const py::object g_start =
        global_start_date.is_none() ? pyglue::from_datetime(axis.start) : py::object(global_start_date);
    const py::object g_end =
        !global_end_date.is_none() && pyglue::to_datetime(global_end_date, "global_end_date") == axis.end
            ? py::object(global_end_date)
            : pyglue::from_datetime(axis.end);

    // Scales and names.
    const py::object src_scales = pyglue::attr_or(src, "scales", py::none());
    py::object data_scale = data_scale_a;
    if (data_scale.is_none()) {
      if (!src_scales.is_none()) {
        data_scale = py::float_(1.0);
      } else {
        const std::string dtype = pyglue::utf8(pyglue::str_of(src.attr("dtype")));
        data_scale = py::float_(quorlib::planning::dtype_scale(dtype).value_or(1.0));
      }
    }
    py::list band_names;
    const py::object override_names = pyglue::get_or_null(have, "band_names");
    const py::object src_names = pyglue::attr_or(src, "band_names", py::none());
    if (override_names && pyglue::truth(override_names))
      band_names = pyglue::list_of(override_names);
    else if (!src_names.is_none() && pyglue::truth(src_names))
      band_names = pyglue::list_of(src_names);
    else
      for (std::int64_t b = 1; b <= C; ++b) band_names.append("B" + std::to_string(b));
    if (static_cast<std::int64_t>(py::len(band_names)) != C)
      throw quorlib::ValueError(std::to_string(py::len(band_names)) + " band names given for an input of " +
                                std::to_string(C) + " bands");
    const py::object scale_floats = as_floats(data_scale);
    if (PyList_Check(scale_floats.ptr())) tiling::check_per_band_count("data_scale", py::len(scale_floats), C);
    if (PyList_Check(residual_threshold.ptr()) || PyTuple_Check(residual_threshold.ptr()))
      tiling::check_per_band_count("residual_threshold", py::len(residual_threshold), C);
    py::list band_scales;
    const py::object ndarray = py::module_::import("numpy").attr("ndarray");
    if (!src_scales.is_none()) {
      for (py::handle s : src_scales) band_scales.append(pyglue::float_of(s));
    } else if (exact(data_scale, &PyList_Type) || exact(data_scale, &PyTuple_Type) ||
               pyglue::is_instance(data_scale, ndarray)) {
      for (py::handle s : data_scale) band_scales.append(pyglue::float_of(s));
    } else {
      band_scales.append(pyglue::float_of(data_scale));
    }
    if (py::len(band_scales) == 1 && C > 1) {
      const py::object one = band_scales[0];
      band_scales = py::list();
      for (std::int64_t b = 0; b < C; ++b) band_scales.append(one);
    }
    const std::string src_dtype_str = pyglue::text_of(src.attr("dtype"));

    const bool f32 = tiling::reads_float32(pyglue::text_of(run_opts["train_dtype"]), pyglue::truth(save_residuals));
    const py::object read_dtype = py::module_::import("numpy").attr(f32 ? "float32" : "float16");

    tiling::RunSettings settings;
    settings.out_path = out_text;
    settings.input_path = pyglue::text_of(pyglue::str_of(in_path));
    settings.source_name = pyglue::text_of(src.attr("name"));
    settings.source_dtype = src_dtype_str;
    settings.T = T;
    settings.H = H;
    settings.W = W;
    settings.C = C;
    settings.xy_tile_size = xy_tile_size;
    settings.t_tile_size = t_tile_size;
    settings.overlap = overlap;
    settings.t_overlap = t_overlap;
    settings.only_tiles = std::move(only_tiles_list);
    settings.skip_existing = skip_existing;
    settings.bake_preview = pyglue::truth(bake_preview);
    settings.preview_max_dim = preview_max_dim;
    for (py::handle n : band_names) settings.band_names.push_back(pyglue::text_of(n));

    // The run's Python side: the models per extent, the look-ahead over the
    // source and the slab being trained, the records the container takes.
    std::map<tiling::ExtentShape, py::tuple> chunk_models;
    std::optional<ChunkVolumes> volumes;
    py::object vol, msk, sensor_ids, src_crs, src_dtype, src_sensors, band_records, sensor_records;
    const pyglue::ModuleHook train_hook("quorlib.tiled.encoder", "_train_chunk");
    const pyglue::ModuleHook& read_chunk_bytes = chunk_reader();
    const pyglue::ModuleHook bake_hook("quorlib.overview", "bake_overview");
    const auto bytes_of = [](std::span<const std::byte> b) {
      return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    };

    tiling::RunHooks hooks;
    hooks.print = print;
    hooks.resolve_model = [&](const tiling::ExtentShape& shape, bool disable_temporal) {
      const py::tuple resolved = resolve_chunk_model_params(py::int_(shape[0]), py::int_(shape[1]), py::int_(shape[2]),
                                                            py::int_(C), params_override, gpu_mem_gb, block_size);
      py::dict mp = resolved[0].attr("copy")();
      if (disable_temporal) mp["disable_temporal"] = true;
      chunk_models.emplace(shape, py::make_tuple(mp, resolved[1], resolved[2], resolved[3]));
      return quorlib::json::Object{{"model", pyglue::setting_json(mp)},
                                   {"epochs", pyglue::setting_json(resolved[1])},
                                   {"lr", pyglue::setting_json(resolved[2])}};
    };
    hooks.staged_blob_error = [&](const std::string& path) -> std::optional<std::string> {
      try {
        read_chunk_bytes.get()(path_cls(path).attr("read_bytes")());
        return std::nullopt;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return pyglue::text_of(e.value());
      }
    };
    hooks.open_slabs = [&](std::span<const tiling::RunCell* const> todo) {
      py::list read_jobs;
      for (const tiling::RunCell* c : todo) {
        const tiling::Extent& e = c->extent;
        read_jobs.append(py::make_tuple(py::make_tuple(c->ti, c->ri, c->ci),
                                        py::make_tuple(e.t0, e.t1, e.r0, e.r1, e.c0, e.c1)));
      }
      // What the container records of the source, read while it is open.
      sensor_ids = pyglue::attr_or(src, "sensor_ids", py::none());
      src_crs = src.attr("crs");
      src_dtype = src.attr("dtype");
      src_sensors = pyglue::attr_or(src, "sensors", py::none());
      band_records = band_info_from_source(src, band_names, py::int_(C));
      sensor_records = sensors_from_source(src);
      volumes.emplace(read_jobs, src, data_scale, valid_range, pyglue::truth(prefetch_chunks), read_dtype);
    };
    hooks.next_slab = [&] {
      vol = msk = py::object();
      std::optional<py::tuple> item = volumes->next();
      if (!item) throw py::stop_iteration();
      tiling::RunHooks::Slab slab;
      const py::tuple id = py::tuple(pyglue::list_of((*item)[0]));
      for (std::size_t k = 0; k < 3; ++k) slab.id[k] = k < py::len(id) ? pyglue::saturated_int64(id[k]) : -1;
      if (py::len(id) != 3) slab.id[0] = -1;
      vol = (*item)[1][py::int_(0)];
      msk = (*item)[1][py::int_(1)];
      slab.all_nodata = pyglue::truth(msk.attr("all")());
      if (slab.all_nodata) vol = msk = py::object();
      return slab;
    };
    hooks.close_slabs = [&] {
      if (volumes) volumes->close();
    };
    hooks.train_chunk = [&](const tiling::RunCell& cell, const std::string& blob_path) {
      const tiling::Extent& e = cell.extent;
      const py::tuple& resolved = chunk_models.at(tiling::shape_of(e));
      const py::dict mp = resolved[0].attr("copy")();
      const py::object trans_list = affine.is_none()
                                        ? py::object(py::none())
                                        : affine.attr("translate_pixel")(e.c0, e.r0).attr("to_list")();
      const py::object sensor_seg =
          sensor_ids.is_none() ? py::object(py::none()) : pyglue::list_of(sensor_ids[py::slice(e.t0, e.t1, 1)]);
      const py::list dates_seg = dates[py::slice(e.t0, e.t1, 1)];
      const py::object seg_start = dates_seg[0];
      py::object seg_end = dates_seg[py::len(dates_seg) - 1];
      if (seg_end <= seg_start) seg_end = seg_start + one_day;
      const py::object size = train_hook.get()(
          vol, msk, dates_seg, seg_start, seg_end, mp, resolved[1], resolved[2], quantization_bit, mask_mode,
          py::bool_(pyglue::truth(save_residuals)), residual_threshold, residual_dtype, block_size, trans_list,
          src_crs, band_names, path_cls(blob_path), py::arg("cords_norm_mode") = cords_norm_mode,
          py::arg("train_opts") = resolved[3], py::arg("band_scales") = band_scales,
          py::arg("src_dtype") = src_dtype_str, py::arg("sensor_ids") = sensor_seg, py::arg("sensors") = src_sensors);
      vol = msk = py::object();
      return pyglue::saturated_int64(size);
    };
    hooks.close_source = [&] { src.attr("close")(); };
    hooks.read_metrics = [&](std::span<const std::byte> blob) { return chunk_metrics(read_chunk_bytes, bytes_of(blob)); };
    hooks.write_container = [&](tiling::Assembly& a) {
      write_run_container(a, out_path, dates, g_start, g_end, sensor_ids, src_dtype, band_records, src_crs, affine,
                          sensor_records, C);
    };
    hooks.bake_overview = [&](const std::string&, std::int64_t max_dim) -> std::optional<std::string> {
      try {
        bake_hook.get()(out_path, py::arg("max_dim") = max_dim);
        return std::nullopt;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return pyglue::text_of(e.type().attr("__name__")) + ": " + pyglue::text_of(e.value());
      }
    };
    tiling::TiledRun run(std::move(settings), std::move(hooks));

    // What decides the chunk blobs besides the grid and the chunk models.
    tiling::RunFingerprint fp;
    fp.input = pyglue::fspath(in_path, "input_path");
    fp.input_files = tiling::input_stamps(inputs);
    const py::list bl = pyglue::list_of(block_size);
    fp.block_h = py::len(bl) > 0 ? pyglue::saturated_int64(bl[0]) : 1;
    fp.block_w = py::len(bl) > 1 ? pyglue::saturated_int64(bl[1]) : 1;
    fp.read_type = f32 ? "float32" : "float16";
    for (py::handle d : dates) fp.dates.push_back(pyglue::text_of(d.attr("isoformat")()));
    const py::object src_crs_text = src.attr("crs").is_none() ? py::object(py::none()) : pyglue::str_of(src.attr("crs"));
    fp.source = quorlib::json::Object{
        {"name", pyglue::setting_json(src.attr("name"))},
        {"dtype", src_dtype_str},
        {"nodata", pyglue::setting_json(pyglue::attr_or(src, "nodata", py::none()))},
        {"scales", pyglue::setting_json(src_scales)},
        {"crs", pyglue::setting_json(src_crs_text)},
        {"transform", pyglue::setting_json(transform)},
        {"sensor_ids", pyglue::setting_json(pyglue::attr_or(src, "sensor_ids", py::none()))},
        {"dataset_mode", pyglue::setting_json(dataset_mode)},
        {"layout", pyglue::setting_json(layout)},
        {"bands_as_time", pyglue::truth(bands_as_time)}};
    fp.data_scale = pyglue::setting_json(scale_floats);
    for (py::handle b : band_scales) fp.band_scales.push_back(pyglue::float_value(b));
    if (!valid_range.is_none()) {
      const py::list vr = pyglue::list_of(valid_range);
      fp.valid_range = std::pair{pyglue::float_value(vr[0]), pyglue::float_value(vr[1])};
    }
    for (py::handle n : band_names) fp.band_names.push_back(pyglue::text_of(n));
    fp.params_override = pyglue::setting_json(have).as_object();
    fp.train_opts = pyglue::setting_json(run_opts).as_object();
    if (!gpu_mem_gb.is_none()) fp.gpu_mem_gb = pyglue::float_value(gpu_mem_gb);
    fp.cords_norm_mode = cords_norm_mode;
    fp.quantization_bit = quantization_bit;
    fp.mask_mode = pyglue::utf8(mask_mode);
    fp.save_residuals = pyglue::truth(save_residuals);
    fp.residual_threshold = pyglue::setting_json(residual_threshold);
    fp.residual_dtype = pyglue::utf8(residual_dtype);

    run.run(std::move(fp));
    return out_path;
  } catch (...) {
    try {
      src.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

}  // namespace
}  // namespace quorlib_py::tiled

PYBIND11_MODULE(encoder, m) {
  namespace t = quorlib_py::tiled;
  pyglue::install_error_translation(m);
  t::self() = m.ptr();
  m.doc() = "The tiled encoder: encode_tiled compresses an input of any size into one multi-chunk container.";
  for (const char* name : {"gc", "json", "math", "shutil", "time"}) m.attr(name) = py::module_::import(name);
  m.attr("ThreadPoolExecutor") = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
  m.attr("closing") = py::module_::import("contextlib").attr("closing");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("np") = py::module_::import("numpy");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  const py::module_ fmt = py::module_::import("quorlib.format");
  for (const char* name :
       {"Meta", "BandInfo", "TimeInfo", "Affine", "Manifest", "ChunkEntry", "AxisChunking", "encode_chunk_filename"})
    m.attr(name) = fmt.attr(name);
  m.attr("write_container") = py::module_::import("quorlib.format.container").attr("write_container");
  const py::module_ sources = py::module_::import("quorlib.encoder.sources");
  m.attr("DataSource") = sources.attr("DataSource");
  m.attr("open_source") = sources.attr("open_source");

  m.def("_sensors_from_source", &t::sensors_from_source, py::arg("src"));
  m.def("_band_info_from_source", &t::band_info_from_source, py::arg("src"), py::arg("band_names"),
        py::arg("n_bands"));
  py::class_<t::ChunkVolumes>(m, "_ChunkVolumes")
      .def(py::init<py::object, py::object, py::object, py::object, bool, py::object>(), py::arg("jobs"),
           py::arg("src"), py::arg("data_scale"), py::arg("valid_range"), py::arg("enabled"), py::arg("dtype"))
      .def("__iter__", [](py::object s) { return s; })
      .def("__next__",
           [](t::ChunkVolumes& v) {
             std::optional<py::tuple> item = v.next();
             if (!item) throw py::stop_iteration();
             return *item;
           })
      .def("close", &t::ChunkVolumes::close);
  const py::object f16 = py::module_::import("numpy").attr("float16");
  m.def(
      "_prefetch_chunk_volumes",
      [](py::object jobs, py::object src, py::object data_scale, py::object valid_range, const py::object& enabled,
         py::object dtype) {
        return t::ChunkVolumes(std::move(jobs), std::move(src), std::move(data_scale), std::move(valid_range),
                               pyglue::truth(enabled), std::move(dtype));
      },
      py::arg("jobs"), py::arg("src"), py::arg("data_scale"), py::arg("valid_range"), py::arg("enabled") = true,
      py::arg("dtype") = f16);
  m.def(
      "_read_chunk_volume",
      [](const py::object& src, const py::object& t0, const py::object& t1, const py::object& r0,
         const py::object& r1, const py::object& c0, const py::object& c1, const py::object& data_scale,
         const py::object& valid_range, const py::object& progress_label, const py::object& dtype) {
        return t::read_chunk_volume(src, pyglue::declared_int(t0, "t0"), pyglue::declared_int(t1, "t1"), pyglue::declared_int(r0, "r0"),
                                    pyglue::declared_int(r1, "r1"), pyglue::declared_int(c0, "c0"), pyglue::declared_int(c1, "c1"), data_scale,
                                    valid_range, progress_label, dtype);
      },
      py::arg("src"), py::arg("t0"), py::arg("t1"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
      py::arg("data_scale"), py::arg("valid_range"), py::arg("progress_label") = py::none(), py::arg("dtype") = f16);
  m.def("_aggregate_metrics_key", &t::aggregate_metrics_key, py::arg("payload"), py::arg("band_names"),
        py::arg("key"));
  m.def("_aggregate_metrics_sidecar", &t::aggregate_metrics_sidecar, py::arg("payload"), py::arg("band_names"));
  m.def("_split_axis", &t::split_axis, py::arg("length"), py::arg("tile_size"), py::arg("merge_threshold") = 0.1);
  py::list keys;
  for (const char* k : t::model_keys()) keys.append(k);
  m.attr("_MODEL_KEYS") = py::tuple(keys);
  m.attr("_TRAIN_OPT_DEFAULTS") = t::train_opt_defaults();
  m.def("_resolve_train_opts", &t::resolve_train_opts, py::arg("have"));
  m.def("_resolve_chunk_model_params", &t::resolve_chunk_model_params, py::arg("Tseg"), py::arg("h"), py::arg("w"),
        py::arg("n_bands"), py::arg("params_override"), py::arg("gpu_mem_gb"), py::arg("block_size"));
  m.def("_train_chunk", &t::train_chunk);
  m.def("encode_tiled", &t::encode_tiled, py::arg("input_path"), py::arg("output_path"),
        py::arg("xy_tile_size") = 12288, py::arg("overlap") = 0, py::arg("t_overlap") = 0,
        py::arg("block_size") = py::make_tuple(1, 1), py::arg("params_override") = py::none(),
        py::arg("gpu_mem_gb") = py::none(), py::arg("only_tiles") = py::none(), py::arg("skip_existing") = true,
        py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
        py::arg("residual_dtype") = "int16", py::arg("quantization_bit") = 8, py::arg("mask_mode") = "dynamic",
        py::arg("t_tile_size") = -1, py::arg("bands_as_time") = false, py::arg("dataset_mode") = py::none(),
        py::arg("layout") = py::none(), py::arg("data_scale") = py::none(), py::arg("valid_range") = py::none(),
        py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
        py::arg("tile_size") = py::none(), py::arg("cords_norm_mode") = 3, py::arg("bake_preview") = true,
        py::arg("preview_max_dim") = 2048, py::arg("prefetch_chunks") = true);
  pyglue::guard_uninitialised(m);
}
