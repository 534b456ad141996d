// Training from a streaming source: the run that reads the source pool by
// pool and never holds it whole.
//
// Two kinds of thread feed the training thread. The loader reads random time
// chunks of the source and hands over one pool at a time (a queue of one); a
// batch thread, one per pool fed from host batches, fills recycled buffer
// pairs through a BatchChannel. Producers wait in slices and re-check their
// stop flag; a producer's failure travels through its queue and is raised on
// the training thread; an end marker ends each stream. Every exit of the run
// (the end, an early stop, a failure, an interrupt raised by the interrupt
// check) stops and joins both threads.
//
// The run owns the rules (the pool and step loops, the feed of each pool,
// the step schedule, the hand-over, stop and error rules); everything the
// caller may replace, and everything that reads or trains, is one member of
// StreamRunHooks. Hooks run on the thread that needs them: the loader's, a
// batch thread's or the training thread's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_queue.hpp"
#include "encoder/fit_options.hpp"
#include "encoder/fit_path.hpp"
#include "encoder/stream_plan.hpp"
#include "encoder/stream_training.hpp"

namespace quorlib::encoder {

// A pool as read and transformed by the hooks (their own type).
class StreamPool {
 public:
  virtual ~StreamPool() = default;
};

// The batch state of one host-fed pool: values, sampler, buffer pairs (the
// hooks' own type). A batch thread keeps it until it ends.
class PoolBatches {
 public:
  virtual ~PoolBatches() = default;
};

// A thread started by the hooks (the package starts named Python threads).
class RunThread {
 public:
  virtual ~RunThread() = default;
  virtual bool alive() = 0;
  // Waits until the thread has ended, for at most `timeout`: a thread still
  // running then (blocked in a caller's source) is left to end by itself, and
  // the stopped queues drop whatever it delivers later.
  virtual void join(std::chrono::milliseconds timeout) = 0;
};

// The loader's hand-over: pools, errors and one end marker, at most
// `capacity` waiting (a StopQueue: only the loader's waits end at the stop).
struct PoolItem {
  enum class Kind { pool, error, end } kind = Kind::end;
  std::shared_ptr<StreamPool> pool;
  std::exception_ptr error;
};

class PoolQueue : public StopQueue<PoolItem> {
 public:
  using Item = PoolItem;
  explicit PoolQueue(int capacity = 1, std::chrono::milliseconds slice = std::chrono::milliseconds(100))
      : StopQueue(static_cast<std::size_t>(std::max(capacity, 1)), slice) {}
};

// One pool's feed, as the hooks see it on opening the pool.
struct OpenedPool {
  std::int64_t pool_size = 0;  // rows of the pool
  StreamFeed feed;             // resident (uploaded into the trainer) or host-fed
};

// One host-fed pool's batch side.
struct HostFeed {
  int buffer_count = 2;
  std::shared_ptr<PoolBatches> batches;
};

struct StreamRunHooks {
  // Starts `body` on a new thread named `name`.
  std::function<std::unique_ptr<RunThread>(const std::string& name, std::function<void()> body)> start_thread;

  // The loader thread: reads frames `time_indices` of the source and makes the pool.
  std::function<std::shared_ptr<StreamPool>(const std::vector<std::int64_t>& time_indices)> read_pool;

  // The training thread, once per pool: its size and feed choice ...
  std::function<OpenedPool(StreamPool& pool)> open_pool;
  // ... the upload of a resident pool, seeded by the steps completed ...
  std::function<void(StreamPool& pool, const StreamFeed& feed, std::int64_t completed)> upload_pool;
  // ... or the batch side of a host-fed one: with an importance sampler when
  // `importance` is set; its draws seeded by the steps completed.
  std::function<HostFeed(StreamPool& pool, bool importance, std::int64_t completed)> open_host_feed;

  // A batch thread, per batch: draws the next batch's rows, then (once a
  // buffer pair is free) fills pair `buffer` with them.
  std::function<void(PoolBatches& batches)> draw_rows;
  std::function<void(PoolBatches& batches, int buffer)> fill_batch;

  // The training thread, per step. The loss when read (read_loss), else nothing.
  std::function<std::optional<double>(PoolBatches& batches, int buffer, double lr, bool read_loss)> train_batch;
  std::function<std::optional<double>(double lr, bool read_loss, bool importance)> train_resident;
  std::function<void()> refresh_resident_cdf;
  std::function<void()> step_done;  // after each step (the progress bar)
  std::function<void(const std::string& line)> print_line;
  // Called between the slices of the training thread's waits; raises to stop the run.
  std::function<void()> interrupt_check;
  // Receives a failure of the shutdown that follows a failure (which is the one raised).
  std::function<void(std::exception_ptr)> shutdown_error;
};

struct StreamRunSettings {
  std::int64_t frame_count = 0;
  std::int64_t batch_size = 1;
  StreamStepPlan plan;
  StreamPoolSettings pools;
  // Its lr, early stop, importance switch and refresh (the batch above is
  // the one sized for the trainer).
  FitOptions options;
  // Waits of the hand-over (the loader's wait for room, a producer's put or
  // take, the training thread's take) and joins (batch thread, loader).
  std::chrono::milliseconds room_wait{50}, slice{100}, batch_join{1000}, loader_join{2000};
};

struct StreamRunResult {
  std::int64_t completed_steps = 0;
  bool diverged = false;
  std::optional<std::int64_t> early_stopped_epoch;  // set when early stopping ended the run
};

inline constexpr const char* kStreamLoaderThread = "qrva-native-stream-io";
inline constexpr const char* kStreamBatchThread = "qrva-native-stream-batches";

// The loader thread's body: pools until stopped, a failure as an error item,
// then the end marker (nothing after a stop).
void load_pools(const StreamRunHooks& hooks, PoolQueue& queue, std::int64_t frame_count,
                const StreamPoolSettings& settings, std::chrono::milliseconds room_wait);

// A batch thread's body: `steps` batches (rows drawn before a pair is taken),
// a failure as an error item, then the end marker (nothing after a stop).
void produce_pool_batches(const StreamRunHooks& hooks, PoolBatches& batches, BatchChannel& channel,
                          std::int64_t steps);

// Runs the training from the first pool to the end of the plan, an early
// stop, a diverged loss (its warning printed) or the end of the pools. Call
// without holding any lock the hooks take.
StreamRunResult run_stream_training(const StreamRunSettings& settings, std::shared_ptr<const StreamRunHooks> hooks);

// ------------------------------------------------------------ sizing a run

// What the encoder holds for a streaming fit, converted once by its binding.
struct StreamFitInput {
  FitOptions options;
  std::int64_t frame_count = 0, height = 0, width = 0, bands = 1;
  std::int64_t block_h = 1, block_w = 1;  // the model's block_size
  // The encoder's _streaming_chunk_size, _streaming_chunks_in_pool and
  // _streaming_pool_refresh_every, where set.
  std::optional<std::int64_t> chunk_size, chunks_in_pool, pool_refresh_every;
  std::string device;  // the trainer's
  std::optional<std::int64_t> memory_budget;  // memory_budget_bytes() when unset
};

// The caller's replaceable sizing functions.
struct StreamFitHooks {
  std::function<void(const std::string&)> print;
  std::function<BatchChoice(std::int64_t requested)> training_batch_size;
  std::function<BatchChoice(std::int64_t batch, std::int64_t samples, std::int64_t epochs)> workload_batch_size;
};

struct StreamFitPlan {
  StreamRunSettings run;
  std::int64_t channel_count = 1;  // values per sample: bands x block cells
  std::int64_t spatial_size = 1;
};

// Checks the options (check_stream_options), sizes the batch for the device
// and the workload, plans the steps and the pools (two pools in flight within
// the memory budget, unless the caller chose the count), printing each
// adjustment and the start line "Native Streaming Start: backend=native_<d>,
// steps=<n>, batch=<b>, pool reuse=<r> passes". ValueError "the streaming
// source and meta_info describe an empty cube" for an empty cube.
StreamFitPlan plan_stream_fit(const StreamFitInput& in, const StreamFitHooks& hooks);

}  // namespace quorlib::encoder
