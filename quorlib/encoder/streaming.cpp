// quorlib.encoder.compressor, training from a streaming source: the encoder
// reads the cube pool by pool and never holds it whole.
//
// The run's rules (the loader and batch threads, the pool and step loops, the
// hand-over, stop and error rules) are the core's run_stream_training. This
// binding checks and sizes the run, then hands the core one hooks structure:
// its threads are Python threads named "qrva-native-stream-io" and
// "qrva-native-stream-batches" whose bodies are the core's and take the GIL
// only to call Python; the module attributes that callers may replace
// (_fill_native_stream_batch, _sample_hierarchical_cdf, the stream helpers)
// are looked up when used; the trainer and the source are called as they are.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/batch_staging.hpp"
#include "encoder/fit_options.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/frame_observations.hpp"
#include "encoder/host_training.hpp"
#include "encoder/stream_plan.hpp"
#include "encoder/stream_run.hpp"
#include "encoder/stream_training.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/fit.hpp"
#include "quorlib/encoder/state_access.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
using pyglue::print_line;
using pyglue::with_gil;
using Slot = quorlib::encoder::PreparedSlot;

namespace quorlib_py::encoder::compressor {
namespace {

constexpr const char* kModule = "quorlib.encoder.compressor";

// Python objects held by the core's records, released with the GIL held
// (and left alone once the interpreter is gone).
void drop(py::object& o, bool leak) { leak ? void(o.release()) : void(o = py::object()); }
void drop(std::vector<py::object>& v, bool leak) {
  for (py::object& o : v) drop(o, leak);
  v.clear();
}
template <class... T>
void release(T&... objects) {
  if (!Py_IsInitialized()) return (drop(objects, true), ...);
  const py::gil_scoped_acquire gil;
  (drop(objects, false), ...);
}

// A Python threading.Thread (daemon) whose body is the core's.
class PythonThread final : public enc::RunThread {
 public:
  PythonThread(const std::string& name, std::function<void()> body) {
    py::cpp_function target([body = std::move(body)] {
      const py::gil_scoped_release nogil;
      body();
    });
    thread_ = py::module_::import("threading")
                  .attr("Thread")(py::arg("target") = std::move(target), py::arg("name") = name,
                                  py::arg("daemon") = true);
    thread_.attr("start")();
  }
  ~PythonThread() override { release(thread_); }
  bool alive() override {
    return with_gil([&] { return pyglue::truth(thread_.attr("is_alive")()); });
  }
  // One wait of at most `timeout` (Python's join answers Ctrl-C). A thread
  // still blocked in the user's source after it is left to end by itself,
  // as the daemon it is.
  void join(std::chrono::milliseconds timeout) override {
    with_gil([&] { thread_.attr("join")(static_cast<double>(timeout.count()) / 1000.0); });
  }

 private:
  py::object thread_;
};

// A pool read by the loader: the source's frame numbers and the transformed
// pool; on opening, its rows (pool_size, C) as float32 and their times.
struct PythonPool final : enc::StreamPool {
  py::object time_indices, pool, values, time_values;
  ~PythonPool() override { release(time_indices, pool, values, time_values); }
};

// The batch side of a host-fed pool.
struct PythonBatches final : enc::PoolBatches {
  py::object values, time_values, spatial, sampler, rng, rows;
  std::vector<py::object> coords, targets;
  std::int64_t pool_size = 0;
  int workers = 1;
  ~PythonBatches() override { release(values, time_values, spatial, sampler, rng, rows, coords, targets); }
};

// What the hooks share for the length of a run.
struct RunState {
  py::object self, source, model, xyz, time_lut, executor = py::none();
  std::string device;
  std::int64_t channel_count = 1, spatial_size = 1, batch_size = 1;
  double imp_alpha = 1.0;
  pyglue::ProgressBar pbar;
  // The counts of the frames read: a source's own, reported by the reads it
  // counted, and the run's of the values of the other reads.
  std::shared_ptr<enc::RunObservations> observations;

  ~RunState() {
    release(self, source, model, xyz, time_lut, executor);
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      try {
        pbar.close();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing a progress bar");
      }
    }
  }
};

py::object numpy_attr(const char* name) { return py::module_::import("numpy").attr(name); }

std::optional<double> loss_of(const py::object& loss) {
  if (loss.is_none()) return std::nullopt;
  return pyglue::float_value(loss);
}

// The package attributes the streaming run reaches, looked up when used.
struct StreamModule {
  pyglue::ModuleHook fill_batch{kModule, "_fill_native_stream_batch"};
  pyglue::ModuleHook own_fill{kModule, "_native_fill"};
  pyglue::ModuleHook sample_cdf{kModule, "_sample_hierarchical_cdf"};
  pyglue::ModuleHook as_numpy{kModule, "_as_numpy"};
  pyglue::ModuleHook prep_threads{kModule, "_native_stream_prep_threads"};
  pyglue::ModuleHook buffer_count{kModule, "_native_stream_buffer_count"};
  pyglue::ModuleHook stream_values{kModule, "_native_stream_values"};
};

// The loader's side: a pool read from the source through the encoder's
// _transform_native_streaming_pool, opened as float32 rows, and uploaded to a
// device that holds it.
void pool_hooks(enc::StreamRunHooks& hooks, const std::shared_ptr<RunState>& state) {
  enc::StreamRunHooks* h = &hooks;
  h->read_pool = [state](const std::vector<std::int64_t>& frames) {
    return with_gil([&] {
      auto pool = std::make_shared<PythonPool>();
      py::array_t<std::int64_t> time_indices(static_cast<py::ssize_t>(frames.size()));
      std::copy(frames.begin(), frames.end(), time_indices.mutable_data());
      const enc::ObservationScope scope(*state->observations);
      py::array raw = read_source_frames(state->source, time_indices, static_cast<std::int64_t>(frames.size()));
      if (!scope.source_counted()) {
        // Counted as read.
        const py::array counted = observable_frames(raw);
        const quorlib::raster::RawValues values = pyglue::raw_values(counted);
        const py::gil_scoped_release nogil;
        state->observations->add(frames, values);
      }
      pool->pool = state->self.attr("_transform_native_streaming_pool")(raw);
      pool->time_indices = std::move(time_indices);
      return std::shared_ptr<enc::StreamPool>(std::move(pool));
    });
  };

  h->open_pool = [state](enc::StreamPool& base) {
    return with_gil([&] {
      auto& pool = static_cast<PythonPool&>(base);
      const RunState& s = *state;
      py::array values = numpy_attr("ascontiguousarray")(pool.pool.attr("reshape")(-1, s.channel_count),
                                                         py::arg("dtype") = "float32");
      pool.pool = py::object();
      pool.values = values;
      pool.time_values = s.time_lut[pool.time_indices];
      enc::OpenedPool opened;
      opened.pool_size = static_cast<std::int64_t>(values.shape(0));
      if (s.device == "wgpu" || s.device == "cuda")
        opened.feed = enc::stream_feed(s.device, pyglue::saturated_int64(s.model.attr("storage_limit_bytes")),
                                       s.channel_count, opened.pool_size, s.batch_size,
                                       pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION"),
                                       pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB"));
      return opened;
    });
  };

  h->upload_pool = [state](enc::StreamPool& base, const enc::StreamFeed& feed, std::int64_t completed) {
    with_gil([&] {
      auto& pool = static_cast<PythonPool&>(base);
      const RunState& s = *state;
      const py::array values = pool.values;
      const auto pool_size = static_cast<std::int64_t>(values.shape(0));
      py::object rng = py::module_::import("numpy.random").attr("default_rng")(29000 + completed);
      py::array selected = rng.attr("integers")(0, pool_size, feed.resident_count, py::arg("dtype") = "int64");
      py::array coords = numpy_attr("empty")(py::make_tuple(feed.resident_count, 3), py::arg("dtype") = "float32");
      py::array targets =
          numpy_attr("empty")(py::make_tuple(feed.resident_count, s.channel_count), py::arg("dtype") = "float32");
      fill_native_stream_batch_on(selected, values, s.xyz, pool.time_values, py::int_(s.spatial_size), coords,
                                  targets, 1);
      s.model.attr("upload_training_pool")(coords, targets);
      s.model.attr("set_training_pool_importance_alpha")(s.imp_alpha);
    });
  };
}

// The batch side of a host-fed pool: its sampler, buffers and rows, and the
// module's batch fill (a replaced one with the run's executor).
void host_feed_hooks(enc::StreamRunHooks& hooks, const std::shared_ptr<RunState>& state) {
  enc::StreamRunHooks* h = &hooks;
  const StreamModule mod;
  h->open_host_feed = [=](enc::StreamPool& base, bool importance, std::int64_t completed) {
    return with_gil([&] {
      auto& pool = static_cast<PythonPool&>(base);
      const RunState& s = *state;
      const py::array values = pool.values;
      const auto pool_size = static_cast<std::int64_t>(values.shape(0));
      auto b = std::make_shared<PythonBatches>();
      b->sampler = py::none();
      if (importance) {
        py::object positions = numpy_attr("arange")(pool_size, py::arg("dtype") =
                                                                   pool_size <= 4294967295LL ? "uint32" : "uint64");
        b->sampler = s.self.attr("_native_importance_sampler")(values, positions, s.xyz, pool.time_values,
                                                               s.spatial_size, s.batch_size, s.imp_alpha);
      }
      const bool half_targets =
          enc::half_stream_targets(s.device, pyglue::env_var("QUORLIB_CUDA_STREAM_TARGET_DTYPE"));
      const char* target_dtype = half_targets ? "float16" : "float32";
      b->workers = py::cast<int>(mod.prep_threads.get()());
      enc::HostFeed feed;
      feed.buffer_count = py::cast<int>(mod.buffer_count.get()());
      b->values = mod.stream_values.get()(values, numpy_attr(target_dtype));
      b->time_values = pool.time_values;
      b->pool_size = pool_size;
      for (int i = 0; i < feed.buffer_count; ++i) {
        b->coords.push_back(numpy_attr("empty")(py::make_tuple(s.batch_size, 3), py::arg("dtype") = "float32"));
        b->targets.push_back(numpy_attr("empty")(py::make_tuple(s.batch_size, s.channel_count),
                                                 py::arg("dtype") = target_dtype));
      }
      b->spatial = mod.as_numpy.get()(array_view(prepared_array(s.self, Slot::spatial)));
      b->rng = py::module_::import("numpy.random").attr("default_rng")(17000 + completed);
      feed.batches = b;
      return feed;
    });
  };

  h->draw_rows = [=](enc::PoolBatches& base) {
    with_gil([&] {
      auto& b = static_cast<PythonBatches&>(base);
      b.rows = b.sampler.is_none()
                   ? b.rng.attr("integers")(0, b.pool_size, state->batch_size, py::arg("dtype") = "int64")
                   : mod.sample_cdf.get()(b.rng, b.sampler, state->batch_size, b.pool_size);
    });
  };

  h->fill_batch = [=](enc::PoolBatches& base, int buffer) {
    auto& b = static_cast<PythonBatches&>(base);
    RunState& s = *state;
    const auto k = static_cast<std::size_t>(buffer);
    const py::gil_scoped_acquire gil;
    py::object fill = mod.fill_batch.get();
    if (!fill.is(mod.own_fill.get())) {
      // A replaced fill: called as the module's own, with the run's executor.
      if (s.executor.is_none()) {
        py::object executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(b.workers);
        if (s.executor.is_none())
          s.executor = std::move(executor);
        else
          executor.attr("shutdown")(true);
      }
      fill(b.rows, b.values, b.spatial, b.time_values, s.spatial_size, b.coords[k], b.targets[k], s.executor,
           b.workers);
      return;
    }
    // The module's own fill, on the common pool: a later pool's batch
    // thread may fill beside an earlier one, each its own job group.
    fill_native_stream_batch_on(b.rows, b.values, b.spatial, b.time_values, py::int_(s.spatial_size),
                                b.coords[k], b.targets[k], b.workers);
  };
}

std::shared_ptr<const enc::StreamRunHooks> python_hooks(const std::shared_ptr<RunState>& state) {
  auto h = std::make_shared<enc::StreamRunHooks>();
  h->start_thread = [](const std::string& name, std::function<void()> body) -> std::unique_ptr<enc::RunThread> {
    return with_gil([&] { return std::make_unique<PythonThread>(name, std::move(body)); });
  };
  pool_hooks(*h, state);
  host_feed_hooks(*h, state);
  h->train_batch = [state](enc::PoolBatches& base, int buffer, double lr, bool read_loss) {
    return with_gil([&] {
      auto& b = static_cast<PythonBatches&>(base);
      const auto k = static_cast<std::size_t>(buffer);
      return loss_of(state->model.attr("train_step_streaming")(b.coords[k], b.targets[k], lr,
                                                               py::arg("read_loss") = read_loss));
    });
  };

  h->train_resident = [state](double lr, bool read_loss, bool importance) {
    return with_gil([&]() -> std::optional<double> {
      const RunState& s = *state;
      if (read_loss)
        return loss_of(s.model.attr("train_step_from_pool")(s.batch_size, lr, py::arg("importance") = importance));
      s.model.attr("train_step_from_pool_async")(s.batch_size, lr, py::arg("importance") = importance);
      return std::nullopt;
    });
  };

  h->refresh_resident_cdf = [state] { with_gil([&] { state->model.attr("refresh_training_pool_cdf")(); }); };
  h->step_done = [state] { with_gil([&] { state->pbar.update(1); }); };
  h->print_line = [](const std::string& line) { with_gil([&] { print_line(line); }); };
  h->interrupt_check = pyglue::interrupt_check();
  h->shutdown_error = [](std::exception_ptr error) {
    with_gil([&] {
      try {
        std::rethrow_exception(error);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("stopping the streaming threads");
      } catch (...) {
      }
    });
  };
  return h;
}

// ------------------------------------------------------------ the run

std::optional<std::int64_t> setting(const py::object& self, const char* name) {
  py::object v = pyglue::attr_or(self, name, py::none());
  return v.is_none() ? std::nullopt : std::optional<std::int64_t>(pyglue::saturated_int64(v));
}

// What the encoder holds for the run (the source's extent, the metadata's
// grid, the model's blocks, its pool settings and the trainer's device).
enc::StreamFitInput stream_input(const py::object& self, const enc::FitOptions& o) {
  enc::StreamFitInput in;
  in.options = o;
  py::object source = native(self).streaming_source;
  py::object meta = native(self).meta_info;
  in.frame_count = pyglue::saturated_int64(source.attr("n_timesteps"));
  in.height = pyglue::saturated_int64(pyglue::item(meta, "height"));
  in.width = pyglue::saturated_int64(pyglue::item(meta, "width"));
  py::object blocks = pyglue::get_or_null(native(self).config, "block_size");
  if (blocks && !blocks.is_none()) {
    py::tuple t = pyglue::steal(PySequence_Tuple(blocks.ptr()));
    if (t.size() != 2) throw quorlib::ValueError("block_size must be a pair (height, width)");
    in.block_h = pyglue::saturated_int64(t[0]);
    in.block_w = pyglue::saturated_int64(t[1]);
  }
  in.bands = pyglue::saturated_int64(source.attr("n_bands"));
  in.chunk_size = setting(self, "_streaming_chunk_size");
  in.chunks_in_pool = setting(self, "_streaming_chunks_in_pool");
  in.pool_refresh_every = setting(self, "_streaming_pool_refresh_every");
  in.device = pyglue::text_of(native(self).model.attr("device"));
  return in;
}

bool fit_streaming(py::object self, const enc::FitOptions& o) {
  py::object model = native(self).model;
  const enc::StreamFitInput in = stream_input(self, o);
  enc::StreamFitHooks sizing;
  sizing.print = [](const std::string& line) { print_line(line); };
  sizing.training_batch_size = [&model](std::int64_t requested) { return trainer_batch_choice(model, requested); };
  sizing.workload_batch_size = [&in](std::int64_t batch, std::int64_t samples, std::int64_t epochs) {
    return workload_choice(batch, samples, py::int_(epochs), py::str(in.device));
  };
  const enc::StreamFitPlan sized = enc::plan_stream_fit(in, sizing);
  const enc::StreamRunSettings& settings = sized.run;

  // The run.
  auto state = std::make_shared<RunState>();
  state->self = self;
  state->source = native(self).streaming_source;
  state->model = model;
  state->device = in.device;
  state->channel_count = sized.channel_count;
  state->spatial_size = sized.spatial_size;
  state->batch_size = settings.batch_size;
  state->imp_alpha = o.imp_alpha;
  state->observations = std::make_shared<enc::RunObservations>(in.frame_count, in.bands);
  py::object as_numpy = StreamModule().as_numpy.get();
  state->xyz = as_numpy(array_view(prepared_array(self, Slot::spatial)));
  state->time_lut = numpy_attr("asarray")(as_numpy(array_view(prepared_array(self, Slot::times))),
                                          py::arg("dtype") = "float32").attr("reshape")(-1);
  // The gather pool handed to a replaced batch fill, made by its first call, ends with the run.
  struct ExecutorShutdown {
    RunState& state;
    ~ExecutorShutdown() {
      if (state.executor.is_none()) return;
      try {
        state.executor.attr("shutdown")(true);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("stopping the streaming gather pool");
      }
    }
  } executor_shutdown{*state};
  state->pbar.open(settings.plan.total_steps, "Streaming native_" + in.device);

  enc::StreamRunResult result;
  {
    std::shared_ptr<const enc::StreamRunHooks> hooks = python_hooks(state);
    const py::gil_scoped_release nogil;
    result = enc::run_stream_training(settings, std::move(hooks));
  }
  state->pbar.close();
  for (const std::string& line : state->observations->take_lines()) print_line(line);
  if (result.early_stopped_epoch) print_line(enc::early_stop_line(*result.early_stopped_epoch, settings.plan.epochs));
  return !result.diverged && result.completed_steps > 0;
}

}  // namespace

void bind_streaming_methods(py::handle cls) {
  bind_option_method(cls, "_fit_native_streaming", &fit_streaming,
                     "Trains the field from the attached streaming source, pool by pool; True when a step ran and "
                     "no read loss was non-finite.");
}

}  // namespace quorlib_py::encoder::compressor
