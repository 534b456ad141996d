// quorlib.encoder.compressor: QRVACompressor, the encoder object of one cube
// or chunk on the native backend - construction and backend choice, loading
// of GeoTIFF folders and Zarr stores, training-data preparation and the
// model configuration with its trainer.
//
// The object keeps its backend, precision, load bookkeeping and training
// arrays typed (encoder/encoder_state.hpp, behind properties of the same
// names: the arrays are numpy views of the state's storage, an assignment is
// converted once), and as Python objects only what callers make dynamic (the
// metadata mapping they extend, the dates as given, the loader, the cube,
// the streaming source, the configuration and the trainer they may replace);
// the module's other files reach all of it as members of the one object
// (state_access.hpp). Every pass over the values runs in the core
// (encoder/prepare.hpp) on worker threads with the GIL released.
//
// Construction with train_mode "tcnn_cuda" (or "tcnn") yields the tensor
// backend's TcnnQRVACompressor instead: the class's metaclass does that hand-
// off before any object exists, for QRVACompressor itself only.
//
// Where the encoder re-enters Python. Everything else is conversion and one
// call into the core; each workflow's hooks are built in one function.
//   Package attributes, looked up at each use (pyglue::ModuleHook), so that a
//   replacement made after import is seen:
//     QRVADatasetLoader            compressor.cpp  construction (dataset_loader)
//     native_trainer.NativeTrainer compressor.cpp  build_qrva_model (native_trainer)
//     _native_training_batch_size  fit.cpp  trainer_batch_choice (in-memory fit and streaming)
//     _native_workload_batch_size  fit.cpp  workload_choice (in-memory fit and streaming)
//     _native_rrmse_loss_weights   fit.cpp  fit_hooks (InMemoryFit)
//     _fill_native_stream_batch    fit.cpp  host_streaming (HostStreamModule), every batch when
//                                  replaced; streaming.cpp python_hooks (StreamModule), with the
//                                  run's executor
//     _native_stream_values, _native_stream_prep_threads, _native_stream_buffer_count,
//     _sample_hierarchical_cdf, _as_numpy
//                                  streaming.cpp python_hooks (StreamModule); the first also in
//                                  fit.cpp host_streaming
//     _native.NativeBatchGather    fit.cpp  host_streaming (HostStreamModule), when switched on
//     _native.native_residual_filter_1x1
//                                  residuals.cpp  PassState::hooks, every batch of a pass
//     the packager's records, write_chunk_bytes, write_container, coerce_affine,
//     FieldDecoder, QRVAReader     packaging.cpp  package_attr
//   Methods a subclass or an instance may replace, called through self
//   (the fit's re-entry points are the members of encoder/fit_path.hpp's
//   FitHooks; the options travel as one record, encoder/fit_options.hpp):
//     fit -> _fit_native -> _fit_native_streaming / _fit_native_resident_pools,
//     _native_importance_sampler   fit.cpp fit_hooks, host_training_hooks; streaming.cpp
//     _compute_residuals_native[_streaming], _compute_quality_metrics_native[_streaming],
//     _native_block_slot_info, _transform_native_streaming_pool
//                                  residuals.cpp (PassState::hooks), streaming.cpp
//     compute_residuals, _build_v09_artifacts, _write_v09_container, _build_*_bytes,
//     _build_chunk_meta, _build_outer_meta, _serialized_model, compute_quality_metrics
//                                  packaging.cpp, artifacts.cpp
//   Duck-typed collaborators, called as they are: the trainer in self.model
//   (forward, train_step_*, the pool methods, loss weights; a FieldDecoder while
//   saving), the loader (load_folder), the streaming source (read_timesteps,
//   build_meta_info) and the Zarr streaming source class of cube_streams.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "encoder/prepare.hpp"
#include "values/observation.hpp"
#include "encoder/prepared_meta.hpp"
#include "encoder/backend_settings.hpp"
#include "encoder/encoder_state.hpp"
#include "encoder/training_arrays.hpp"
#include "common/thread_pool.hpp"
#include "field/model_config.hpp"
#include "raster/zarr_store.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/model_config.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "quorlib/encoder/fit.hpp"
#include "quorlib/encoder/folder_loading.hpp"
#include "quorlib/encoder/packaging.hpp"
#include "quorlib/encoder/residuals.hpp"
#include "quorlib/encoder/state_access.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
namespace qf = quorlib::field;
namespace threads = quorlib::threads;
namespace raster = quorlib::raster;
using pyglue::repr_of;
using pyglue::text_of;
using pyglue::truth;
using pyglue::print_line;

namespace quorlib_py::encoder::compressor {
namespace {

constexpr const char* kModule = "quorlib.encoder.compressor";

// The classes the encoder makes, looked up when used (a replacement is seen).
const pyglue::ModuleHook dataset_loader(kModule, "QRVADatasetLoader");
const pyglue::ModuleHook native_trainer("quorlib.encoder.native_trainer", "NativeTrainer");


py::object text_or_none(const std::optional<std::string>& text) {
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

std::string shape_text(std::int64_t a, std::int64_t b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// ------------------------------------------------------------ training mode

std::string resolve_train_mode(const py::object& train_mode) {
  return enc::resolve_train_mode(truth(train_mode) ? std::optional<std::string>(pyglue::utf8(py::str(train_mode).attr("lower")()))
                                                   : std::nullopt);
}

// An entry of block_size as an integer (fractions dropped); a value beyond
// the 64-bit range is refused as too large.
std::int64_t block_entry(const py::object& block_size, int i) {
  const py::int_ v(block_size[py::int_(i)]);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow < 0) throw quorlib::ValueError("block_size entries must be at least 1");
  if (overflow > 0) throw quorlib::ValueError("block_size entry " + text_of(v) + " is too large");
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// A streaming source's extent (n_timesteps, height, width, n_bands).
enc::CubeDims source_dims(const py::object& src) {
  const auto dim = [&](const char* name) { return py::int_(src.attr(name)).cast<std::int64_t>(); };
  return {dim("n_timesteps"), dim("height"), dim("width"), dim("n_bands")};
}

// ------------------------------------------------------------ the encoder object

struct Compressor : EncoderObject {
  // The volume load_dataset_zarr left, already normalised to [0, 1] by the
  // valid range (a weak reference, so it never keeps the cube alive).
  py::object zarr_volume_ref = py::none();
  // The volume a folder load left and the gaps the loader's warning lines
  // counted in it (a weak reference, as above).
  py::object loaded_volume_ref = py::none();

  Compressor(const py::object& train_dtype, const py::object& start, const py::object& end,
             const py::object& train_mode_arg) {
    std::vector<std::string> lines;
    state = enc::EncoderState(enc::backend_settings(
        resolve_train_mode(train_mode_arg),
        PyUnicode_Check(train_dtype.ptr()) ? std::optional<std::string>(pyglue::utf8(train_dtype)) : std::nullopt, lines));
    meta_info = py::dict();
    global_start_date = start;
    global_end_date = end;
    for (const std::string& line : lines) print_line(line);
    loader = dataset_loader.get()(py::arg("dtype") = held_dtype_np());
  }

  // numpy's type of the training precision.
  py::object dtype_np() const { return py::module_::import("numpy").attr(state.train_dtype().c_str()); }
  // numpy's type of the values a load holds.
  py::object held_dtype_np() const {
    return py::module_::import("numpy").attr(std::string(raster::value_type_name(state.held_type())).c_str());
  }

  void forget_zarr_volume() {
    zarr_volume_ref = py::none();
    loaded_volume_ref = py::none();
    state.forget_load();
  }

  // Marks the held volume as one whose first `count` gaps (NaN values at
  // valid pixels) a reader's warning lines counted already.
  void note_reported_gaps(std::int64_t count) {
    loaded_volume_ref = py::module_::import("weakref").attr("ref")(volume);
    state.loaded_gaps = count;
  }

  // The gaps the load already reported, when `vol` is the volume it left.
  std::int64_t reported_gaps_of(const py::object& vol) const {
    if (loaded_volume_ref.is_none()) return 0;
    const py::object held = loaded_volume_ref();
    return held.is(vol) ? state.loaded_gaps : 0;
  }

  // A load replaces the source the encoder held (an in-memory cube or a
  // streaming source) and the training arrays prepared from it.
  void drop_prepared_arrays() {
    state.prepared.clear();
    state.empty_bands.clear();
  }

  void hold_in_memory_cube(const py::object& vol, const py::object& mask) {
    streaming_source = py::none();
    forget_zarr_volume();
    drop_prepared_arrays();
    residual_reference = py::none();
    volume = vol;
    nodata_mask_vol = mask;
  }

  void hold_streaming_source(const py::object& src) {
    volume = py::none();
    nodata_mask_vol = py::none();
    forget_zarr_volume();
    drop_prepared_arrays();
    residual_reference = py::none();
    streaming_source = src;
  }

  // The metadata a loader returned, merged into meta_info, with the
  // transform it may carry and the scale factor of the load.
  void merge_loader_meta(const py::object& meta, const py::object& scale_factor) {
    meta_info.attr("update")(meta);
    if (truth(meta_info.attr("__contains__")("trans_matrix"))) trans_matrix = meta_info[py::str("trans_matrix")];
    meta_info[py::str("scale_factor")] = scale_factor;
  }

  // The metadata preparation records (encoder/prepared_meta.hpp), written
  // into meta_info; channel_ranges is the very list stored as "data_range".
  void record_prepared_meta(const enc::PreparedMetaInput& in) {
    const enc::PreparedMeta meta = enc::prepared_meta(in);
    for (const std::string& key : meta.removed) meta_info.attr("pop")(key);
    for (const auto& [key, value] : meta.entries) {
      py::object v = pyglue::from_json(value);
      if (key == "data_range") channel_ranges = v;
      meta_info[py::str(key)] = v;
    }
  }

  // ---------------------------------------------------------- loading

  py::tuple load_dataset_folder(const py::object& folder_path, const py::object& mode, const py::object& tile_name,
                                const py::object& expected_bands, const py::object& scale_factor,
                                const py::object& valid_range, const py::object& p99_removal,
                                const py::object& year_range) {
    const FolderLoad load = load_folder_with(loader, {folder_path, mode, tile_name, expected_bands, scale_factor,
                                                      valid_range, p99_removal, year_range, global_start_date,
                                                      global_end_date});
    const py::list& parts = load.parts;
    hold_in_memory_cube(parts[0], parts[1]);
    merge_loader_meta(parts[2], load.scale_factor);
    const py::object reported = pyglue::attr_or(loader, "reported_gaps", py::none());
    if (PyLong_Check(reported.ptr())) {
      loaded_volume_ref = py::module_::import("weakref").attr("ref")(parts[0]);
      state.loaded_gaps = pyglue::saturated_int64(reported);
    }
    return py::make_tuple(volume, nodata_mask_vol);
  }

  py::object make_source(const py::object& zarr_path, const py::object& variable, const py::object& scale_factor,
                         const py::object& valid_range) {
    py::object cls = py::module_::import("quorlib.encoder.cube_streams").attr("ZarrStreamingSource");
    // Dates an earlier store supplied (below) are that store's, not the caller's.
    const bool own = global_start_date.is(store_start_date) && global_end_date.is(store_end_date);
    py::object start = own ? py::none() : global_start_date, end = own ? py::none() : global_end_date;
    py::object src = cls(py::arg("zarr_path") = zarr_path, py::arg("variable") = variable,
                         py::arg("global_start_date") = start, py::arg("global_end_date") = end,
                         py::arg("scale_factor") = scale_factor, py::arg("valid_range") = valid_range,
                         py::arg("dtype_np") = held_dtype_np());
    // A store's times are normalised over its first and last label when no
    // range was given; the saved container must record that range.
    if (start.is_none() || end.is_none()) {
      global_start_date = store_start_date = src.attr("_global_start_date");
      global_end_date = store_end_date = src.attr("_global_end_date");
    }
    return src;
  }

  py::tuple load_dataset_zarr(const py::object& zarr_path, const py::object& variable, const py::object& scale_factor,
                              const py::object& valid_range) {
    print_line(">>> Using Zarr In-Memory Loader (variable=" + repr_of(variable) + ") <<<");
    if (valid_range.is_none())
      throw quorlib::ValueError(quorlib::raster::zarr_valid_range_required());
    py::object src = make_source(zarr_path, variable, scale_factor, valid_range);
    src.attr("check_coordinates")();
    const auto [T, H, W, C] = source_dims(src);
    print_line(enc::zarr_volume_line({T, H, W, C}, state.held_type()));
    py::module_ np = py::module_::import("numpy");
    py::array vol = np.attr("ascontiguousarray")(read_counted_frames(
        src, np.attr("arange")(T, py::arg("dtype") = "int64"), T, H, W, pyglue::text_of(pyglue::str_of(zarr_path))));
    if (vol.ndim() != 4) throw quorlib::ValueError("the streaming source returned frames that are not (K, H, W, C)");
    py::array_t<bool> mask = pyglue::new_bool_array({static_cast<py::ssize_t>(vol.shape(0)),
                                                           static_cast<py::ssize_t>(vol.shape(1)),
                                                           static_cast<py::ssize_t>(vol.shape(2))});
    enc::ValuePrepResult scan;
    {
      const raster::FloatValues values = pyglue::float_values(vol);
      const auto flags = pyglue::bool_span(mask);
      const auto bands = static_cast<std::int64_t>(vol.shape(3));
      const int workers = enc::prep_worker_count(static_cast<std::int64_t>(flags.size()), threads::machine_threads(8));
      const py::gil_scoped_release release;
      scan = enc::nodata_from_nonfinite(values, bands, flags, workers);
    }
    // The store's fill values and NaN came as NaN, nodata pixels of the one
    // band; the source counted them (and printed their lines) as stored.
    const auto range = pyglue::valid_range_arg(valid_range, "valid_range");
    hold_in_memory_cube(vol, mask);
    channel_ranges = pyglue::range_pairs(range->first, range->second, C);
    zarr_volume_ref = py::module_::import("weakref").attr("ref")(vol);
    state.zarr_range = range;
    residual_reference = src;  // the volume is normalised: the source reads it again as it is stored
    merge_loader_meta(src.attr("build_meta_info")(), src.attr("scale_factor"));
    meta_info[py::str("data_range")] = channel_ranges;
    meta_info[py::str("use_log")] = false;
    return py::make_tuple(volume, nodata_mask_vol);
  }

  void load_dataset_zarr_streaming(const py::object& zarr_path, const py::object& variable,
                                   const py::object& scale_factor, const py::object& valid_range) {
    print_line(">>> Using Zarr Streaming Mode (variable=" + repr_of(variable) + ") <<<");
    hold_streaming_source(make_source(zarr_path, variable, scale_factor, valid_range));
    merge_loader_meta(streaming_source.attr("build_meta_info")(), streaming_source.attr("scale_factor"));
    print_line(enc::streaming_source_line(source_dims(streaming_source)));
  }

  // ---------------------------------------------------------- preparation

  void prepare_training_data_optimized(const py::object& use_log, const py::object& norm_mode,
                                       const py::object& force_zero_training, const py::object& block_size) {
    meta_info[py::str("norm_mode")] = norm_mode;
    py::tuple blocks = py::make_tuple(block_entry(block_size, 0), block_entry(block_size, 1));
    prepare_native(use_log, norm_mode, force_zero_training, blocks);
  }

  // "t_norms" as doubles, at least `frames` of them (checked before any array changes).
  std::vector<double> t_norms(std::int64_t frames) {
    if (!truth(meta_info.attr("__contains__")("t_norms"))) {
      std::string available;
      for (auto k : meta_info) available += (available.empty() ? "" : ", ") + repr_of(k);
      throw quorlib::KeyError("meta_info has no 't_norms' (one normalised time per frame); available: [" + available +
                              "]");
    }
    std::vector<double> out;
    for (auto v : py::iter(meta_info[py::str("t_norms")]))
      out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
    enc::check_frame_times(out, frames);
    return out;
  }

  void prepare_native(const py::object& use_log_obj, const py::object& norm_mode,
                      const py::object& force_zero_obj, const py::object& block_size) {
    if (pyglue::to_int64(py::int_(norm_mode), "norm_mode") != 3)
      throw quorlib::ValueError("native training integration currently requires cords_norm_mode=3");
    const bool use_log = truth(use_log_obj);
    const bool force_zero = truth(force_zero_obj);
    const std::int64_t bh = block_entry(block_size, 0);
    const std::int64_t bw = block_entry(block_size, 1);
    if (!streaming_source.is_none())
      prepare_streaming(use_log, bh, bw);
    else
      prepare_in_memory(use_log, force_zero, bh, bw);
  }

  void prepare_streaming(bool use_log, std::int64_t bh, std::int64_t bw) {
    py::object src = streaming_source;
    py::object vr = src.attr("valid_range");
    if (vr.is_none()) throw quorlib::ValueError("native streaming requires input_valid_range");
    const auto range = pyglue::valid_range_arg(vr, "valid_range");
    const auto [T, H, W, C] = source_dims(src);
    const enc::BlockGrid grid = enc::block_grid(H, W, bh, bw);
    const enc::PreparedMetaInput meta = enc::streaming_meta({T, H, W, C}, grid, use_log, *range);
    enc::check_prep_size({T, H, W, C}, grid, raster::value_type_size(state.value_type()), enc::PrepBranch::streaming,
                         quorlib::memory_budget_bytes());
    const std::vector<double> times = t_norms(T);

    enc::build_tables(state.prepared, grid.grid_h, grid.grid_w, times);
    state.prepared.values = {};
    state.prepared.mask = {};
    state.empty_bands.clear();
    record_prepared_meta(meta);
    print_line(" -> Native streaming spatial cache: Shape " + shape_text(grid.cells(), 2));
    print_line("Ready for Native Streaming Training.");
  }

  // The volume as a C-contiguous float array that preparation may change in
  // place: the caller's own array when it already is one.
  static py::array working_volume(const py::object& volume) {
    py::module_ np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(volume);
    const char kind = arr.dtype().kind();
    if (kind == 'f') {
      if (arr.dtype().itemsize() != 2 && arr.dtype().itemsize() != 4 && arr.dtype().itemsize() != 8)
        arr = arr.attr("astype")("float64");
      arr = pyglue::native_contiguous(arr);
      if (!arr.writeable()) arr = arr.attr("copy")();
      return arr;
    }
    if (kind == 'b' || kind == 'i' || kind == 'u') return np.attr("ascontiguousarray")(arr, py::arg("dtype") = "float32");
    throw quorlib::TypeError("volume must hold real numbers, not " + text_of(arr.dtype()));
  }

  // A copy of the volume as held, NaN at its nodata pixels (one flag per
  // pixel): the input as read where a reader returns values.
  static py::object held_reference(const py::array& vol, const py::array& nodata) {
    py::module_ np = py::module_::import("numpy");
    py::object copy = vol.attr("copy")();
    py::tuple pixels = py::make_tuple(vol.shape(0), vol.shape(1), vol.shape(2), 1);
    np.attr("copyto")(copy, np.attr("nan"), py::arg("where") = nodata.attr("reshape")(pixels));
    return copy;
  }

  std::optional<std::pair<double, double>> prenormalised_range_for(const py::object& vol) const {
    if (!state.zarr_range || zarr_volume_ref.is_none()) return std::nullopt;
    py::object held = zarr_volume_ref();
    if (held.is_none() || !held.is(vol)) return std::nullopt;
    return state.zarr_range;
  }

  void prepare_in_memory(bool use_log, bool force_zero, std::int64_t bh, std::int64_t bw) {
    if (volume.is_none() || nodata_mask_vol.is_none())
      throw quorlib::RuntimeError("native data preparation requires an in-memory volume and mask");

    // Everything is checked, and every output allocated, before the caller's
    // arrays change: a refusal or a failed allocation leaves them as they were.
    py::array vol = working_volume(volume);
    if (vol.ndim() != 4)
      throw quorlib::ValueError("volume must have four dimensions (T, H, W, C), not " + std::to_string(vol.ndim()));
    const enc::CubeDims dims{static_cast<std::int64_t>(vol.shape(0)), static_cast<std::int64_t>(vol.shape(1)),
                             static_cast<std::int64_t>(vol.shape(2)), static_cast<std::int64_t>(vol.shape(3))};
    if (dims.bands < 1) throw quorlib::ValueError("volume must have at least one band");
    const std::int64_t N = dims.pixels();
    py::module_ np = py::module_::import("numpy");
    py::array mask_arr = np.attr("asarray")(nodata_mask_vol);
    if (mask_arr.dtype().kind() != 'b') mask_arr = mask_arr.attr("astype")("bool");
    py::array_t<bool> nodata = np.attr("ascontiguousarray")(mask_arr);
    if (static_cast<std::int64_t>(nodata.size()) != N)
      throw quorlib::ValueError("nodata_mask_vol holds " + std::to_string(nodata.size()) + " flags for " +
                                std::to_string(N) + " pixels (T*H*W)");
    const enc::BlockGrid grid = enc::block_grid(dims.height, dims.width, bh, bw);
    const int configured = prep_threads_setting();
    const std::vector<double> times = t_norms(dims.frames);

    enc::ValuePrepOptions opt;
    opt.use_log = use_log;
    opt.force_zero_training = force_zero;
    opt.workers = enc::prep_worker_count(N, configured);
    opt.prenormalised_range = prenormalised_range_for(volume);
    enc::check_value_prep_options(opt);

    const enc::HostArray given = host_array_of(vol, enc::PreparedSlot::values);
    enc::InMemoryArrays made = enc::in_memory_arrays(
        dims, grid,
        state.held_type(given.type() == enc::ElementType::float16 ? std::optional(raster::ValueType::float16)
                                                                  : std::nullopt),
        given, times, quorlib::memory_budget_bytes());
    const raster::FloatValues values = pyglue::float_values(vol);

    print_line("[Native] Preparing host training data (Force Zero Training: " + std::string(force_zero ? "True" : "False") +
               ")...");
    const std::int64_t reported_gaps = reported_gaps_of(volume);
    // The input as held, before preparation changes it in place: what the
    // residual pass compares a reader's values with. A Zarr volume read
    // normalised keeps its source, which reads it again in physical units.
    residual_reference = opt.prenormalised_range ? residual_reference : held_reference(vol, nodata);
    volume = py::none();
    nodata_mask_vol = py::none();
    forget_zarr_volume();
    const bool had_block_layout = truth(meta_info.attr("__contains__")("padded_shape"));

    enc::TrainingMatrixResult result;
    {
      const py::array_t<bool>& flags_of = nodata;
      const auto flags = pyglue::bool_span(flags_of);
      const py::gil_scoped_release release;
      result = enc::prepare_training_matrix(values, dims, flags, grid, opt, made.out(), reported_gaps);
    }
    state.empty_bands = result.values.empty_bands;
    for (const std::string& line : result.lines) print_line(line);
    state.prepared = std::move(made.arrays);
    record_prepared_meta(
        {enc::PrepBranch::in_memory, dims, grid, use_log, result.values.channel_ranges, had_block_layout});
    print_line(" -> Native spatial cache created: Shape " + shape_text(grid.cells(), 2));
    print_line("Ready for Native Training.");
  }

  // QUORLIB_NATIVE_PREP_THREADS, read at each preparation: the processor
  // count capped at 8 when unset.
  static int prep_threads_setting() {
    py::object environ = py::module_::import("os").attr("environ");
    py::object raw = environ.attr("get")("QUORLIB_NATIVE_PREP_THREADS");
    if (raw.is_none()) return threads::machine_threads(8);
    const long long v = py::int_(raw).cast<long long>();
    if (v <= 0) throw quorlib::ValueError("QUORLIB_NATIVE_PREP_THREADS must be positive");
    return static_cast<int>(std::min<long long>(v, 1 << 16));
  }

  // ---------------------------------------------------------- model

  py::object build_qrva_model(const py::object& xy_hash_size, const py::object& xy_base_resolution,
                              const py::object& xy_n_levels, const py::object& xy_per_level_scale,
                              const py::object& xy_features_per_level, const py::object& t_hash_size,
                              const py::object& t_base_resolution, const py::object& t_n_levels,
                              const py::object& t_per_level_scale, const py::object& t_features_per_level,
                              const py::object& spatial_scale, const py::object& decoder_hidden,
                              const py::object& n_hidden_layers, const py::object& enable_deformation,
                              const py::object& ref_t_for_deformation, const py::object& disable_temporal,
                              const py::object& block_size, const py::object& temporal_mode) {
    print_line("Building QRVA Model (Quality: xy=" + text_of(xy_hash_size) + ", t=" + text_of(t_hash_size) +
               ", disable_temporal=" + text_of(disable_temporal) + ")...");
    qf::EncoderModelSettings settings;
    // The caller's own objects, inserted unchanged.
    py::dict given;
    given["train_mode"] = state.backend().mode;
    given["n_bands"] = meta_info[py::str("n_bands")];
    // The thirteen sizes, in the network's parameter order from xy_hash_size.
    const py::object sizes[] = {xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
                                xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels,
                                t_per_level_scale, t_features_per_level, spatial_scale, decoder_hidden,
                                n_hidden_layers};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      given[py::str(std::string(qf::kNetworkParameters[qf::network_param::xy_hash_size + i].name))] = sizes[i];
    given["temporal_mode"] = temporal_mode;

    py::object norm_mode = meta_info.attr("get")("norm_mode", 3);
    settings.norm_mode = pyglue::number_or_none(norm_mode);
    print_line("Detected Spatial Dims: " + std::to_string(qf::encoder_spatial_dims(settings.norm_mode)) +
               " (based on norm_mode=" + text_of(norm_mode) + ")");
    settings.block_h = block_entry(block_size, 0);
    settings.block_w = block_entry(block_size, 1);
    settings.enable_deformation = truth(enable_deformation);
    settings.ref_t_for_deformation = py::float_(ref_t_for_deformation).cast<double>();
    settings.disable_temporal = truth(disable_temporal);

    const py::dict cfg = pyglue::written_config(qf::ConfigForm::native_encoder, settings, given);

    if (!state.native()) return py::none();
    qf::require_native_training(settings);
    config = cfg;
    model = native_trainer.get()(config, py::arg("device") = text_or_none(state.backend().native_device));
    model.attr("initialize_weights")(py::arg("seed") = 42);
    native_fallback_reason = model.attr("fallback_reason");

    const std::string dev = text_of(model.attr("device"));
    const bool cooperative = dev != "cuda" && truth(model.attr("cooperative_matrix_enabled"));
    std::optional<std::string> fused;
    if (truth(model.attr("fused_mlp_enabled"))) fused = text_of(model.attr("fused_mlp_min_batch"));
    print_line(enc::trainer_ready_line(dev, text_of(model.attr("adapter_name")), cooperative, fused));
    if (truth(native_fallback_reason))
      print_line("Native WGPU unavailable; using CPU fallback: " + text_of(native_fallback_reason));
    return model;
  }
};

}  // namespace

EncoderObject* encoder_of(py::handle self) {
  if (!py::isinstance<Compressor>(self)) return nullptr;
  return &self.cast<Compressor&>();
}

EncoderObject& native(py::handle self) {
  EncoderObject* e = encoder_of(self);
  if (e == nullptr) throw quorlib::TypeError("expected a QRVACompressor, not " + pyglue::type_name(self));
  return *e;
}

bool uses_log(py::handle self) {
  const py::object v = pyglue::get_or_null(native(self).meta_info, "use_log");
  return v && truth(v);
}

py::object array_view(const enc::HostArray& a) {
  if (a.empty()) return py::none();
  auto keep = std::make_unique<std::shared_ptr<void>>(a.owner());
  py::capsule base(keep.get(), [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
  keep.release();
  return py::array(py::dtype(enc::element_name(a.type())),
                   std::vector<py::ssize_t>(a.shape().begin(), a.shape().end()), a.data(), base);
}

enc::HostArray host_array_of(py::handle value, enc::PreparedSlot slot) {
  if (value.is_none()) return {};
  py::module_ np = py::module_::import("numpy");
  const py::array given = np.attr("asarray")(pyglue::has_attr(value, "detach") ? host_array(value) : value);
  enc::GivenKind kind = enc::GivenKind::other;
  switch (given.dtype().kind()) {
    case 'b': kind = enc::GivenKind::boolean; break;
    case 'i': case 'u': kind = enc::GivenKind::integer; break;
    case 'f':
      kind = given.dtype().itemsize() == 2 ? enc::GivenKind::float16
             : given.dtype().itemsize() == 4 ? enc::GivenKind::float32 : enc::GivenKind::float64;
      break;
    default: break;
  }
  const enc::ElementType type = enc::stored_element(slot, kind, text_of(given.dtype()));
  py::array held = np.attr("ascontiguousarray")(given, py::arg("dtype") = enc::element_name(type));
  if (!held.writeable()) held = held.attr("copy")();
  std::vector<std::int64_t> shape(held.shape(), held.shape() + held.ndim());
  void* data = held.mutable_data();
  // The array stays alive while the state holds its storage; the last
  // holder may let go of it on any thread.
  std::shared_ptr<void> owner(held.release().ptr(), [](void* p) {
    if (!Py_IsInitialized()) return;
    const py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
  return enc::HostArray::adopt(type, std::move(shape), data, std::move(owner));
}

enc::HostArray prepared_array(py::handle self, enc::PreparedSlot slot) {
  if (EncoderObject* e = encoder_of(self)) return e->state.prepared[slot];
  return host_array_of(pyglue::attr_or(py::reinterpret_borrow<py::object>(self), enc::slot_name(slot), py::none()), slot);
}

namespace {

// ------------------------------------------------------------ construction

// An import error of the tensor backend (loading its module, or its own
// check of the bindings at construction) as the encoder's import error.
[[noreturn]] void raise_tensor_import_error(py::error_already_set& e) {
  if (!e.matches(PyExc_ImportError)) throw e;
  py::raise_from(e, PyExc_ImportError,
                 "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
                 "tiny-cuda-nn's torch bindings importable as 'tinycudann'.");
  throw py::error_already_set();
}

py::object tensor_backend_class() {
  try {
    py::module_ mod = py::module_::import("quorlib.encoder.tensor_compressor");
    if (!py::hasattr(mod, "TcnnQRVACompressor")) {
      PyErr_SetString(PyExc_ImportError,
                      "cannot import name 'TcnnQRVACompressor' from 'quorlib.encoder.tensor_compressor'");
      throw py::error_already_set();
    }
    return mod.attr("TcnnQRVACompressor");
  } catch (py::error_already_set& e) {
    raise_tensor_import_error(e);
  }
}

// The metaclass's __call__: QRVACompressor(...) with the tensor mode yields
// the tensor backend's object; every other construction goes the usual way.
py::object construct(const py::object& cls, const py::args& args, const py::kwargs& kwargs, const py::object& base_call,
                     const py::object& own_class) {
  if (cls.is(own_class)) {
    py::object requested;
    const bool by_keyword = kwargs.contains("train_mode");
    if (by_keyword)
      requested = kwargs["train_mode"];
    else if (args.size() >= 4)
      requested = args[3];
    else
      requested = py::str("native_wgpu");
    if (resolve_train_mode(requested) == "tcnn_cuda") {
      py::object tensor_class = tensor_backend_class();
      py::list call_args(args);
      py::dict call_kwargs(kwargs);
      if (by_keyword)
        call_kwargs["train_mode"] = "tcnn_cuda";
      else
        call_args[3] = py::str("tcnn_cuda");
      try {
        return tensor_class(*py::tuple(call_args), **call_kwargs);
      } catch (py::error_already_set& e) {
        raise_tensor_import_error(e);
      }
    }
  }
  py::list all;
  all.append(cls);
  for (auto a : args) all.append(a);
  return base_call(*py::tuple(all), **kwargs);
}

}  // namespace
}  // namespace quorlib_py::encoder::compressor

namespace quorlib_py::encoder::compressor {
namespace {

// The metaclass: pybind11's own, with the factory step in __call__; `own`
// receives the class once it exists.
py::object factory_metaclass(const std::shared_ptr<py::object>& own_class) {
  py::object base_meta = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
  py::object base_call = base_meta.attr("__call__");
  py::cpp_function call(
      [base_call, own_class](const py::object& cls, const py::args& args, const py::kwargs& kwargs) {
        return construct(cls, args, kwargs, base_call, *own_class);
      },
      py::name("__call__"));
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__call__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(call.ptr()));
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "QRVACompressorType", py::make_tuple(base_meta), ns);
}

using Class = py::class_<Compressor>;

// The typed state's attributes (properties over EncoderState) and the
// members kept as the caller's Python objects.
void bind_members(Class& cls) {
  using C = Compressor;
  auto text = [&](const char* name, std::string enc::BackendSettings::*field) {
    cls.def_property(
        name, [field](const C& c) { return c.state.backend().*field; },
        [field](C& c, const py::object& v) { c.state.backend().*field = pyglue::utf8(pyglue::str_of(v)); });
  };
  text("train_mode", &enc::BackendSettings::mode);
  text("train_backend", &enc::BackendSettings::backend);
  text("device", &enc::BackendSettings::device);
  cls.def_property(
      "native_device", [](const C& c) { return text_or_none(c.state.backend().native_device); },
      [](C& c, const py::object& v) {
        c.state.backend().native_device = v.is_none() ? std::nullopt : std::optional(pyglue::text_of(v));
      });
  cls.def_property(
      "train_dtype_str", [](const C& c) { return c.state.train_dtype(); },
      [](C& c, const py::object& v) { c.state.set_train_dtype(pyglue::text_of(v)); });
  cls.def_property_readonly("dtype_np", &C::dtype_np);
  cls.def_property_readonly("bytes_per_pixel", [](const C& c) { return c.state.bytes_per_value(); });
  cls.def_property(
      "use_amp", [](const C& c) { return c.state.use_amp; }, [](C& c, const py::object& v) { c.state.use_amp = truth(v); });
  cls.def_property(
      "_empty_bands",
      [](const C& c) {
        py::list out;
        for (const std::int64_t b : c.state.empty_bands) out.append(b);
        return out;
      },
      [](C& c, const py::object& v) {
        std::vector<std::int64_t> bands;
        if (!v.is_none())
          for (auto b : py::iter(v)) bands.push_back(pyglue::saturated_int64(b));
        c.state.empty_bands = std::move(bands);
      });

  // The training arrays: views of the state's storage; an assignment is
  // converted once (None clears).
  for (const enc::PreparedSlot slot : {enc::PreparedSlot::values, enc::PreparedSlot::mask, enc::PreparedSlot::pixel_mask,
                                       enc::PreparedSlot::spatial, enc::PreparedSlot::times})
    cls.def_property(
        enc::slot_name(slot), [slot](const C& c) { return array_view(c.state.prepared[slot]); },
        [slot](C& c, const py::object& v) { c.state.prepared[slot] = host_array_of(v, slot); });

#define QUORLIB_MEMBER(name, field) cls.def_readwrite(name, &C::field)
  QUORLIB_MEMBER("meta_info", meta_info);
  QUORLIB_MEMBER("global_start_date", global_start_date);
  QUORLIB_MEMBER("global_end_date", global_end_date);
  QUORLIB_MEMBER("loader", loader);
  QUORLIB_MEMBER("volume", volume);
  QUORLIB_MEMBER("nodata_mask_vol", nodata_mask_vol);
  QUORLIB_MEMBER("trans_matrix", trans_matrix);
  QUORLIB_MEMBER("streaming_source", streaming_source);
  QUORLIB_MEMBER("channel_ranges", channel_ranges);
  QUORLIB_MEMBER("config", config);
  QUORLIB_MEMBER("model", model);
  QUORLIB_MEMBER("native_fallback_reason", native_fallback_reason);
  QUORLIB_MEMBER("_quality_metrics_base", quality_metrics_base);
  QUORLIB_MEMBER("_quality_metrics_resid", quality_metrics_resid);
#undef QUORLIB_MEMBER
}

// Loading and preparation.
void bind_loading(Class& cls) {
  using C = Compressor;
  cls.def("_note_reported_gaps", &C::note_reported_gaps, py::arg("count"),
          "The held volume's first `count` gaps were counted by the reader's own warning lines.");
  cls.def("load_dataset_folder", &C::load_dataset_folder, py::arg("folder_path"), py::arg("mode") = "standard",
          py::arg("tile_name") = py::none(), py::arg("expected_bands") = 1, py::arg("scale_factor") = py::none(),
          py::arg("valid_range") = py::none(), py::arg("p99_removal") = false, py::arg("year_range") = py::none(),
          "Loads a folder of dated GeoTIFFs through the loader; returns (volume, nodata_mask_vol). Without a "
          "scale_factor the values are multiplied by the default 0.1, which a line says.");
  cls.def("load_dataset_zarr", &C::load_dataset_zarr, py::arg("zarr_path"), py::arg("variable") = py::none(),
          py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(),
          "Reads a Zarr variable into memory, normalised to [0, 1] by valid_range; returns (volume, nodata_mask_vol).");
  cls.def("load_dataset_zarr_streaming", &C::load_dataset_zarr_streaming, py::arg("zarr_path"),
          py::arg("variable") = py::none(), py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(),
          "Attaches a ZarrStreamingSource instead of a volume, for out-of-core training.");
  cls.def("_prepare_training_data_native", &C::prepare_native, py::arg("use_log"), py::arg("norm_mode"),
          py::arg("force_zero_training"), py::arg("block_size"));
  cls.def("prepare_training_data_optimized", &C::prepare_training_data_optimized, py::arg("use_log") = false,
          py::arg("norm_mode") = 3, py::arg("force_zero_training") = false,
          py::arg("block_size") = py::make_tuple(1, 1),
          "Builds the training matrix, masks, coordinate cache and time table; drops the volume and mask.");
}

// build_qrva_model: its sizes by name; the latent grids' sizes are accepted and not used.
void bind_model(Class& cls) {
  using C = Compressor;
  cls.def(
      "build_qrva_model",
      [](py::object self, const py::object& xy_hash_size, const py::object& xy_base_resolution,
         const py::object& xy_n_levels, const py::object& xy_per_level_scale, const py::object& xy_features_per_level,
         const py::object& t_hash_size, const py::object& t_base_resolution, const py::object& t_n_levels,
         const py::object& t_per_level_scale, const py::object& t_features_per_level,
         const py::object& spatial_scale, const py::object& decoder_hidden, const py::object& n_hidden_layers,
         const py::object& enable_deformation, const py::object& ref_t_for_deformation,
         const py::object& disable_temporal, const py::object& block_size, const py::object& temporal_mode,
         // The latent grids' sizes are accepted and not used.
         const py::object& /*code_hash_size*/, const py::object& /*code_base_resolution*/,
         const py::object& /*code_n_levels*/, const py::object& /*code_per_level_scale*/,
         const py::object& /*code_features_per_level*/, const py::object& /*t1d_hash_size*/,
         const py::object& /*t1d_base_resolution*/, const py::object& /*t1d_n_levels*/,
         const py::object& /*t1d_per_level_scale*/, const py::object& /*t1d_features_per_level*/) {
        C& c = self.cast<C&>();
        return c.build_qrva_model(xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
                                  xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels,
                                  t_per_level_scale, t_features_per_level, spatial_scale, decoder_hidden,
                                  n_hidden_layers, enable_deformation, ref_t_for_deformation, disable_temporal,
                                  block_size, temporal_mode);
      },
      py::arg("xy_hash_size"), py::arg("xy_base_resolution"), py::arg("xy_n_levels"), py::arg("xy_per_level_scale"),
      py::arg("xy_features_per_level"), py::arg("t_hash_size"), py::arg("t_base_resolution"), py::arg("t_n_levels"),
      py::arg("t_per_level_scale"), py::arg("t_features_per_level"), py::arg("spatial_scale"),
      py::arg("decoder_hidden"), py::arg("n_hidden_layers"), py::arg("enable_deformation") = false,
      py::arg("ref_t_for_deformation") = -1.0, py::arg("disable_temporal") = false,
      py::arg("block_size") = py::make_tuple(1, 1), py::arg("temporal_mode") = "hash3d",
      py::arg("code_hash_size") = py::none(), py::arg("code_base_resolution") = py::none(),
      py::arg("code_n_levels") = py::none(), py::arg("code_per_level_scale") = py::none(),
      py::arg("code_features_per_level") = py::none(), py::arg("t1d_hash_size") = py::none(),
      py::arg("t1d_base_resolution") = py::none(), py::arg("t1d_n_levels") = py::none(),
      py::arg("t1d_per_level_scale") = py::none(), py::arg("t1d_features_per_level") = py::none(),
      "Builds the 22-key model configuration and the native trainer with initial weights from seed 42; "
      "returns the trainer.");

}

}  // namespace
}  // namespace quorlib_py::encoder::compressor

PYBIND11_MODULE(compressor, m) {
  using namespace quorlib_py::encoder::compressor;
  // Before any numeric library loads.
  py::module_::import("os").attr("environ")["KMP_DUPLICATE_LIB_OK"] = "TRUE";
  pyglue::install_error_translation(m);
  m.doc() = "QRVACompressor: the native encoder object (loading, preparation, model configuration).";

  py::module_::import("numpy");
  m.attr("QRVADatasetLoader") = py::module_::import("quorlib.encoder.loaders").attr("QRVADatasetLoader");
  m.attr("fast_compress") = py::module_::import("quorlib.encoder.compression").attr("fast_compress");
  m.attr("fast_decompress") = py::module_::import("quorlib.utils.compression").attr("fast_decompress");

  m.def("_resolve_train_mode", &resolve_train_mode, py::arg("train_mode") = "native_wgpu",
        "The resolved training mode: lower-cased, empty as 'native_wgpu', 'tcnn' as 'tcnn_cuda'.");
  bind_fit_helpers(m);

  auto own_class = std::make_shared<py::object>();
  Class cls(m, "QRVACompressor", py::metaclass(factory_metaclass(own_class)), py::dynamic_attr(),
            "The encoder object of one cube or chunk. Calls come in order: load, "
            "prepare_training_data_optimized, build_qrva_model, then training and saving.");
  *own_class = py::reinterpret_borrow<py::object>(cls);
  cls.def(py::init<const py::object&, const py::object&, const py::object&, const py::object&>(),
          py::arg("train_dtype") = "auto", py::arg("global_start_date") = py::none(),
          py::arg("global_end_date") = py::none(), py::arg("train_mode") = "native_wgpu");
  bind_members(cls);
  bind_loading(cls);
  bind_model(cls);
  bind_fit_methods(cls);
  bind_residual_methods(cls);
  bind_packaging_methods(cls);
  pyglue::guard_uninitialised(m);
}
