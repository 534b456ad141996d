// quorlib.encoder.compressor, training from a streaming source: the encoder
// reads the cube pool by pool and never holds it whole.
//
// Two kinds of Python thread, whose bodies are compiled code, feed the
// training thread: "qrva-native-stream-io" reads random time chunks of the
// source and hands over one transformed pool at a time (a queue of one), and
// "qrva-native-stream-batches", one per pool fed from host batches, gathers
// batches into recycled buffer pairs. Producers wait in slices of 0.1 s and
// re-check their stop event; a producer's exception travels through its
// queue as the exception object itself and is raised by the training thread;
// a sentinel ends each stream. Every exit of the run - the end, an early
// stop, an error, a KeyboardInterrupt - stops and joins both threads.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/stream_plan.hpp"
#include "encoder/stream_training.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/fit.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
using pyglue::print_line;

namespace quorlib_py::encoder::compressor {
namespace {

constexpr const char* kIoThreadName = "qrva-native-stream-io";
constexpr const char* kBatchThreadName = "qrva-native-stream-batches";
constexpr double kSlice = 0.1;
constexpr double kRoomWait = 0.05;



py::module_ numpy() { return py::module_::import("numpy"); }

// The exception in flight as a Python exception object (core errors are
// translated the way the bindings translate them).
py::object current_exception_object() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (...) {
    pyglue::set_python_error_from_current_exception();
    py::error_already_set e;
    return e.value();
  }
}

// Raises `error` (an exception object taken from a queue) unchanged.
[[noreturn]] void raise_object(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

bool is_exception(const py::handle item) { return PyExceptionInstance_Check(item.ptr()) != 0; }

// put with stop: true when queued, false once `stop` is set.
bool put_with_stop(const py::object& queue, const py::object& stop, const py::object& item, const py::object& full) {
  while (!pyglue::truth(stop.attr("is_set")())) {
    try {
      queue.attr("put")(item, true, kSlice);
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(full)) throw;
    }
  }
  return false;
}

// The next item of `queue` for the training thread. The wait answers Ctrl-C;
// a producer that is gone without ending its stream is an error, not a hang.
py::object take(const py::object& queue, const py::object& producer, const py::object& empty) {
  for (;;) {
    try {
      return queue.attr("get")(true, kSlice);
    } catch (py::error_already_set& e) {
      if (!e.matches(empty)) throw;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (producer && !pyglue::truth(producer.attr("is_alive")()) && pyglue::truth(queue.attr("empty")()))
      throw quorlib::RuntimeError("a streaming producer thread ended without finishing its stream");
  }
}

py::object start_thread(py::cpp_function body, const char* name) {
  py::object t = py::module_::import("threading").attr("Thread")(py::arg("target") = std::move(body),
                                                                 py::arg("name") = name, py::arg("daemon") = true);
  t.attr("start")();
  return t;
}

// Sets `stop` and waits until `thread` has ended.
void stop_and_join(const py::object& stop, const py::object& thread, double slice) {
  if (stop) stop.attr("set")();
  if (!thread) return;
  while (pyglue::truth(thread.attr("is_alive")())) thread.attr("join")(slice);
}

// ------------------------------------------------------------ the I/O thread

struct Loader {
  py::object self, source, pool_queue, stop_event, sentinel, full;
  std::int64_t frame_count = 0;
  enc::StreamPoolSettings settings;

  bool put_pool(const py::object& item) const { return put_with_stop(pool_queue, stop_event, item, full); }

  void load_pools() const {
    try {
      enc::PoolChunkPlan plan(frame_count, settings);
      py::module_ np = numpy();
      while (!pyglue::truth(stop_event.attr("is_set")())) {
        while (pyglue::truth(pool_queue.attr("full")()) && !pyglue::truth(stop_event.attr("is_set")()))
          stop_event.attr("wait")(kRoomWait);
        if (pyglue::truth(stop_event.attr("is_set")())) break;
        const std::vector<std::int64_t> frames = plan.next_time_indices();
        py::array_t<std::int64_t> time_indices(static_cast<py::ssize_t>(frames.size()));
        std::copy(frames.begin(), frames.end(), time_indices.mutable_data());
        py::object pool = self.attr("_transform_native_streaming_pool")(source.attr("read_timesteps")(time_indices));
        if (!put_pool(py::make_tuple(time_indices, pool))) break;
      }
    } catch (...) {
      put_pool(current_exception_object());
    }
    put_pool(sentinel);
  }
};

// ------------------------------------------------------------ the batch thread

struct BatchProducer {
  py::object self, values, time_values, sampler, batch_queue, free_batches, batch_stop, sentinel, full, empty;
  std::int64_t pool_size = 0, batch_size = 1, spatial_size = 1, steps = 0, seed = 17000;
  int workers = 1;

  bool put_batch(const py::object& item) const { return put_with_stop(batch_queue, batch_stop, item, full); }

  py::object get_free_batch() const {
    while (!pyglue::truth(batch_stop.attr("is_set")())) {
      try {
        return free_batches.attr("get")(true, kSlice);
      } catch (py::error_already_set& e) {
        if (!e.matches(empty)) throw;
      }
    }
    return py::none();
  }

  void make_pool_batches() const {
    try {
      py::module_ np = numpy();
      py::module_ mod = py::module_::import("quorlib.encoder.compressor");
      py::object rng = np.attr("random").attr("default_rng")(seed);
      py::object spatial = mod.attr("_as_numpy")(self.attr("xyz_cache"));
      py::object fill = mod.attr("_fill_native_stream_batch");
      py::object executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(workers);
      try {
        for (std::int64_t step = 0; step < steps; ++step) {
          py::object rows = sampler.is_none()
                                ? rng.attr("integers")(0, pool_size, batch_size, py::arg("dtype") = "int64")
                                : mod.attr("_sample_hierarchical_cdf")(rng, sampler, batch_size, pool_size);
          py::object pair = get_free_batch();
          if (pair.is_none()) break;
          py::tuple buffers = pair;
          fill(rows, values, spatial, time_values, spatial_size, buffers[0], buffers[1], executor, workers);
          if (!put_batch(pair)) {
            free_batches.attr("put")(pair);
            break;
          }
        }
      } catch (...) {
        executor.attr("shutdown")(true);
        throw;
      }
      executor.attr("shutdown")(true);
    } catch (...) {
      put_batch(current_exception_object());
    }
    put_batch(sentinel);
  }
};

// ------------------------------------------------------------ the run

struct Options {
  py::object epochs, batch_size, lr, lr_hash, loss_type, early_stop, early_stop_patience, early_stop_min_delta_rel,
      early_stop_warmup_epochs, early_stop_ema_alpha, importance_sampling, imp_warmup_frac, imp_alpha,
      imp_refresh_epochs;
};

std::int64_t setting(const py::object& self, const char* name, std::int64_t fallback) {
  py::object v = pyglue::attr_or(self, name, py::none());
  return v.is_none() ? fallback : pyglue::saturated_int64(v);
}

bool fit_streaming(py::object self, const Options& o) {
  // Option checks, before any other work.
  const std::string loss_type = pyglue::utf8(pyglue::str_of(o.loss_type).attr("upper")());
  if (loss_type != "MSE") throw quorlib::ValueError("native streaming currently supports loss_type='MSE' only");
  if (!o.lr_hash.is_none()) {
    const double a = pyglue::float_value(o.lr_hash), b = pyglue::float_value(o.lr);
    if (!(a == b)) print_line("Native training uses one Adam learning rate; lr_hash is ignored.");
  }
  const std::int64_t epochs = pyglue::saturated_int64(o.epochs);
  std::int64_t batch_size = pyglue::saturated_int64(o.batch_size);
  if (epochs <= 0 || batch_size <= 0) throw quorlib::ValueError("epochs and batch_size must be positive");
  const double warmup_frac = pyglue::float_value(o.imp_warmup_frac);
  if (!(warmup_frac >= 0.0 && warmup_frac <= 1.0)) throw quorlib::ValueError("imp_warmup_frac must be between 0 and 1");
  const double imp_alpha = pyglue::float_value(o.imp_alpha);
  if (imp_alpha < 0.0 || pyglue::saturated_int64(o.imp_refresh_epochs) <= 0)
    throw quorlib::ValueError("importance alpha must be non-negative and refresh positive");
  const std::int64_t imp_refresh_epochs = pyglue::saturated_int64(o.imp_refresh_epochs);

  // Batch size and step budget.
  py::module_ np = numpy();
  py::module_ mod = py::module_::import("quorlib.encoder.compressor");
  py::object model = self.attr("model");
  const std::int64_t requested = batch_size;
  {
    py::tuple choice = mod.attr("_native_training_batch_size")(model, requested);
    batch_size = pyglue::saturated_int64(choice[0]);
    if (!choice[1].is_none() && !pyglue::text_of(choice[1]).empty())
      print_line("Native batch size auto-adjusted to " + std::to_string(batch_size) + " (requested " +
                 std::to_string(requested) + "; " + pyglue::text_of(choice[1]) + ").");
  }
  py::object source = self.attr("streaming_source");
  py::object meta = self.attr("meta_info");
  const std::int64_t frame_count = pyglue::saturated_int64(source.attr("n_timesteps"));
  const std::int64_t height = pyglue::saturated_int64(pyglue::item(meta, "height"));
  const std::int64_t width = pyglue::saturated_int64(pyglue::item(meta, "width"));
  std::int64_t bh = 1, bw = 1;
  {
    py::object blocks = pyglue::get_or_null(self.attr("config"), "block_size");
    if (blocks && !blocks.is_none()) {
      py::tuple t = pyglue::steal(PySequence_Tuple(blocks.ptr()));
      if (t.size() != 2) throw quorlib::ValueError("block_size must be a pair (height, width)");
      bh = pyglue::saturated_int64(t[0]);
      bw = pyglue::saturated_int64(t[1]);
    }
  }
  const std::int64_t channel_count = pyglue::saturated_int64(source.attr("n_bands")) * bh * bw;
  const std::int64_t spatial_size = height * width;
  if (spatial_size <= 0 || frame_count <= 0)
    throw quorlib::ValueError("the streaming source and meta_info describe an empty cube");
  batch_size = workload_batch(batch_size, frame_count * spatial_size, o.epochs, model.attr("device"));
  const enc::StreamStepPlan plan = enc::stream_step_plan(frame_count, spatial_size, batch_size, epochs, warmup_frac);
  enc::StreamPoolSettings pools{setting(self, "_streaming_chunk_size", 24),
                                setting(self, "_streaming_chunks_in_pool", 32),
                                setting(self, "_streaming_pool_refresh_every", 16)};
  enc::check_stream_pool_settings(pools);
  {
    // Two pools in flight within the memory budget, unless the caller chose the count.
    const bool chunks_set = !pyglue::attr_or(self, "_streaming_chunks_in_pool", py::none()).is_none();
    const enc::StreamPoolBudget fitted =
        enc::stream_pool_budget(frame_count, spatial_size, channel_count, pools, chunks_set);
    if (fitted.message) print_line(*fitted.message);
    pools.chunks_in_pool = fitted.chunks_in_pool;
  }
  const std::string device = pyglue::text_of(model.attr("device"));
  print_line("Native Streaming Start: backend=native_" + device + ", steps=" + std::to_string(plan.total_steps) +
             ", batch=" + std::to_string(batch_size) + ", pool reuse=" + std::to_string(pools.pool_reuse) + " passes");

  // Run start.
  py::module_ queue_mod = py::module_::import("queue");
  py::module_ threading = py::module_::import("threading");
  const py::object full = queue_mod.attr("Full"), empty = queue_mod.attr("Empty");
  auto loader = std::make_shared<Loader>();
  loader->self = self;
  loader->source = source;
  loader->pool_queue = queue_mod.attr("Queue")(1);
  loader->stop_event = threading.attr("Event")();
  loader->sentinel = py::module_::import("builtins").attr("object")();
  loader->full = full;
  loader->frame_count = frame_count;
  loader->settings = pools;
  const py::object pool_queue = loader->pool_queue, stop_event = loader->stop_event, pool_sentinel = loader->sentinel;
  py::object io_thread = start_thread(py::cpp_function([loader] { loader->load_pools(); }), kIoThreadName);

  pyglue::ProgressBar pbar;
  py::object batch_thread, batch_stop;
  auto shutdown = [&] {
    stop_and_join(batch_stop, batch_thread, 1.0);
    batch_thread = py::object();
    stop_and_join(stop_event, io_thread, 2.0);
    pbar.close();
  };

  std::int64_t completed = 0;
  bool diverged = false;
  try {
    const double lr = pyglue::float_value(o.lr);
    const enc::EarlyStopOptions stop{pyglue::truth(o.early_stop), pyglue::saturated_int64(o.early_stop_patience),
                                     pyglue::float_value(o.early_stop_min_delta_rel), pyglue::saturated_int64(o.early_stop_warmup_epochs),
                                     pyglue::float_value(o.early_stop_ema_alpha)};
    const enc::StepPlan steps{plan.steps_per_epoch, plan.total_steps, plan.reporting_steps};
    enc::TrainingSchedule schedule(steps, lr, stop);
    const bool importance_on = pyglue::truth(o.importance_sampling);
    pbar.open(plan.total_steps, "Streaming native_" + device);
    py::object xyz = mod.attr("_as_numpy")(self.attr("xyz_cache"));
    py::array time_lut = np.attr("asarray")(mod.attr("_as_numpy")(self.attr("time_lut")), py::arg("dtype") = "float32")
                             .attr("reshape")(-1);
    const bool gpu = device == "wgpu" || device == "cuda";
    bool stopped = false;

    while (!stopped && completed < plan.total_steps) {
      py::object item = take(pool_queue, io_thread, empty);
      if (item.is(pool_sentinel)) break;
      if (is_exception(item)) raise_object(item);
      py::tuple pair = item;
      item = py::object();
      py::array time_indices = pair[0];
      py::array pool_values =
          np.attr("ascontiguousarray")(py::reinterpret_borrow<py::object>(pair[1]).attr("reshape")(-1, channel_count),
                                       py::arg("dtype") = "float32");
      pair = py::tuple();
      const auto pool_size = static_cast<std::int64_t>(pool_values.shape(0));
      py::object pool_time_values = time_lut[time_indices];

      // Feed choice.
      enc::StreamFeed feed;
      if (gpu)
        feed = enc::stream_feed(device, pyglue::saturated_int64(model.attr("storage_limit_bytes")), channel_count, pool_size, batch_size,
                                pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION"), pyglue::env_var("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB"));
      if (feed.resident) {
        py::object rng = np.attr("random").attr("default_rng")(29000 + completed);
        py::array selected = rng.attr("integers")(0, pool_size, feed.resident_count, py::arg("dtype") = "int64");
        py::object u = selected.attr("astype")("uint64");
        py::object ss = py::int_(spatial_size);
        py::array coords = np.attr("empty")(py::make_tuple(feed.resident_count, 3), py::arg("dtype") = "float32");
        coords[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 2, 1))] =
            np.attr("asarray")(xyz)[np.attr("remainder")(u, np.attr("uint64")(ss))];
        coords[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 2)] =
            pool_time_values[np.attr("floor_divide")(u, np.attr("uint64")(ss))];
        py::object targets = np.attr("ascontiguousarray")(pool_values[selected], py::arg("dtype") = "float32");
        model.attr("upload_training_pool")(coords, targets);
        model.attr("set_training_pool_importance_alpha")(imp_alpha);
      }

      py::object sampler = py::none();
      if (!feed.resident && importance_on && completed >= plan.warmup_steps) {
        py::object positions = np.attr("arange")(pool_size, py::arg("dtype") =
                                                                pool_size <= 4294967295LL ? "uint32" : "uint64");
        sampler = self.attr("_native_importance_sampler")(pool_values, positions, xyz, pool_time_values, spatial_size,
                                                          batch_size, imp_alpha);
      }
      const std::int64_t steps_for_pool =
          enc::steps_for_pool(feed.resident ? feed.resident_count : pool_size, batch_size, pools.pool_reuse,
                              plan.total_steps, completed);

      // Host feed.
      std::shared_ptr<BatchProducer> producer;
      if (!feed.resident) {
        bool half_targets = false;
        if (device == "cuda") {
          const std::string s = enc::normalized_setting(pyglue::env_var("QUORLIB_CUDA_STREAM_TARGET_DTYPE").value_or("float16"));
          half_targets = !(s == "float32" || s == "f32" || s == "off" || s == "0");
        }
        const char* target_dtype = half_targets ? "float16" : "float32";
        const int workers = py::cast<int>(mod.attr("_native_stream_prep_threads")());
        const int buffers = py::cast<int>(mod.attr("_native_stream_buffer_count")());
        producer = std::make_shared<BatchProducer>();
        producer->self = self;
        producer->values = mod.attr("_native_stream_values")(pool_values, np.attr(target_dtype));
        producer->time_values = pool_time_values;
        producer->sampler = sampler;
        producer->batch_queue = queue_mod.attr("Queue")(buffers);
        producer->free_batches = queue_mod.attr("Queue")(buffers);
        for (int b = 0; b < buffers; ++b)
          producer->free_batches.attr("put")(py::make_tuple(
              np.attr("empty")(py::make_tuple(batch_size, 3), py::arg("dtype") = "float32"),
              np.attr("empty")(py::make_tuple(batch_size, channel_count), py::arg("dtype") = target_dtype)));
        producer->batch_stop = threading.attr("Event")();
        producer->sentinel = py::module_::import("builtins").attr("object")();
        producer->full = full;
        producer->empty = empty;
        producer->pool_size = pool_size;
        producer->batch_size = batch_size;
        producer->spatial_size = spatial_size;
        producer->steps = steps_for_pool;
        producer->seed = 17000 + completed;
        producer->workers = workers;
        batch_stop = producer->batch_stop;
        batch_thread = start_thread(py::cpp_function([producer] { producer->make_pool_batches(); }), kBatchThreadName);
      }
      sampler = py::object();

      // Step loop.
      std::int64_t pool_steps = 0;
      bool resident_importance = false;
      const std::int64_t refresh_interval =
          std::max<std::int64_t>(plan.reporting_steps * imp_refresh_epochs, 1);
      std::int64_t refresh_at =
          std::max(plan.warmup_steps, completed + std::min(plan.reporting_steps, steps_for_pool));
      while (completed < plan.total_steps && pool_steps < steps_for_pool) {
        const double current_lr = schedule.learning_rate(completed);
        const bool read_loss = schedule.reads_loss(completed + 1);
        py::object loss_obj = py::none();
        if (feed.resident) {
          if (importance_on && completed >= refresh_at) {
            model.attr("refresh_training_pool_cdf")();
            resident_importance = true;
            refresh_at += refresh_interval;
          }
          if (read_loss)
            loss_obj = model.attr("train_step_from_pool")(batch_size, current_lr,
                                                           py::arg("importance") = resident_importance);
          else
            model.attr("train_step_from_pool_async")(batch_size, current_lr,
                                                      py::arg("importance") = resident_importance);
        } else {
          py::object batch = take(producer->batch_queue, batch_thread, empty);
          if (batch.is(producer->sentinel)) break;
          if (is_exception(batch)) raise_object(batch);
          py::tuple buffers = batch;
          try {
            loss_obj = model.attr("train_step_streaming")(buffers[0], buffers[1], current_lr,
                                                          py::arg("read_loss") = read_loss);
          } catch (...) {
            producer->free_batches.attr("put_nowait")(batch);
            throw;
          }
          producer->free_batches.attr("put_nowait")(batch);
        }
        std::optional<double> loss;
        if (!loss_obj.is_none()) loss = pyglue::float_value(loss_obj);
        if (enc::loss_diverged(loss)) {
          print_line(enc::divergence_warning("native training", *loss, completed + 1));
          diverged = stopped = true;
          break;
        }
        ++pool_steps;
        const bool stop_now = schedule.step_done(loss);
        completed = schedule.completed_steps();
        pbar.update(1);
        if (stop_now) {
          stopped = true;
          break;
        }
      }
      // Close the pool: its batch thread is stopped before the next pool's state exists.
      stop_and_join(batch_stop, batch_thread, 1.0);
      batch_thread = py::object();
      batch_stop = py::object();
      producer.reset();
    }
  } catch (...) {
    try {
      shutdown();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("stopping the streaming threads");
    }
    throw;
  }
  shutdown();
  return !diverged && completed > 0;
}

}  // namespace

void bind_streaming_methods(py::handle cls) {
  py::setattr(cls, "_fit_native_streaming",
              py::cpp_function(
                  [](py::object self, py::object epochs, py::object batch_size, py::object lr, py::object lr_hash,
                     py::object loss_type, py::object early_stop, py::object patience, py::object min_delta,
                     py::object warmup, py::object ema, py::object importance, py::object imp_warmup,
                     py::object imp_alpha, py::object imp_refresh) {
                    const Options o{epochs, batch_size, lr, lr_hash, loss_type, early_stop, patience, min_delta,
                                    warmup, ema, importance, imp_warmup, imp_alpha, imp_refresh};
                    return fit_streaming(std::move(self), o);
                  },
                  py::name("_fit_native_streaming"), py::is_method(cls), py::kw_only(), py::arg("epochs"),
                  py::arg("batch_size"), py::arg("lr"), py::arg("lr_hash"), py::arg("loss_type"),
                  py::arg("early_stop"), py::arg("early_stop_patience"), py::arg("early_stop_min_delta_rel"),
                  py::arg("early_stop_warmup_epochs"), py::arg("early_stop_ema_alpha"),
                  py::arg("importance_sampling"), py::arg("imp_warmup_frac"), py::arg("imp_alpha"),
                  py::arg("imp_refresh_epochs"),
                  "Trains the field from the attached streaming source, pool by pool; True when a step ran and "
                  "no read loss was non-finite."));
}

}  // namespace quorlib_py::encoder::compressor
