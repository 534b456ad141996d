/*
 * Plans a streaming run and trains it one pool at a time. plan_stream_fit settles the batch, steps
 * and pool size; run_stream_training then starts the loader and, for each pool it takes, either
 * uploads it or starts a batch thread, and steps until the pool's share is used up. Pools pass
 * through a PoolQueue and batches through a BatchChannel, and a producer's failure takes the same
 * way to the training thread. Each queue must be stopped before its thread is joined, or a
 * producer waiting on it would hold up the join.
 */
#include "encoder/stream_run.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/errors.hpp"

namespace quorlib::encoder {

// ------------------------------------------------------------ producers

void load_pools(const StreamRunHooks& hooks, PoolQueue& queue, std::int64_t frame_count,
                const StreamPoolSettings& settings, std::chrono::milliseconds room_wait) {
  using Kind = PoolQueue::Item::Kind;
  // The plan is built inside the try, so that a bad frame count or setting also reaches the
  // training thread as an error item.
  try {
    PoolChunkPlan plan(frame_count, settings);
    // Waiting for room before the read keeps memory at two pools: reading first would add a third,
    // held here while one waits and one trains.
    while (queue.wait_for_room(room_wait)) {
      const std::vector<std::int64_t> frames = plan.next_time_indices();
      std::shared_ptr<StreamPool> pool = hooks.read_pool(frames);
      if (!queue.put({Kind::pool, std::move(pool), nullptr})) break;
    }
  } catch (...) {
    queue.put({Kind::error, nullptr, std::current_exception()});
  }
  queue.put({Kind::end, nullptr, nullptr});
}

void produce_pool_batches(const StreamRunHooks& hooks, PoolBatches& batches, BatchChannel& channel,
                          std::int64_t steps) {
  try {
    for (std::int64_t step = 0; step < steps; ++step) {
      hooks.draw_rows(batches);
      if (!channel.fill_next([&](int buffer) { hooks.fill_batch(batches, buffer); })) break;
    }
  } catch (...) {
    channel.end_stream(std::current_exception());
    return;
  }
  channel.end_stream(nullptr);
}

// ------------------------------------------------------------ the run

namespace {

// The next item of a producer's queue for the training thread: waits in
// slices, runs the interrupt check between them, and fails when the producer
// is gone without ending its stream (an error, not a hang).
template <class Take>
auto take_from(Take&& take, RunThread* producer, const StreamRunHooks& hooks, std::chrono::milliseconds slice) {
  for (;;) {
    if (auto item = take(slice)) return std::move(*item);
    if (hooks.interrupt_check) hooks.interrupt_check();
    if (producer != nullptr && !producer->alive()) {
      // The producer may have delivered its last item between the timed-out take and the check
      // that it is gone, so the queue is looked at once more before this counts as a failure.
      if (auto item = take(std::chrono::milliseconds(0))) return std::move(*item);
      throw RuntimeError("a streaming producer thread ended without finishing its stream");
    }
  }
}

// The thread of one host-fed pool with its channel; stopped and joined by close().
struct BatchSide {
  std::shared_ptr<BatchChannel> channel;
  std::shared_ptr<PoolBatches> batches;
  std::unique_ptr<RunThread> thread;

  // The state is dropped whether or not the join raised (an interrupt).
  void close(std::chrono::milliseconds join) {
    if (channel) channel->stop();
    // Moving the thread out before the join means that a later close, such as the one in shutdown
    // after an interrupt, does not join it again.
    std::unique_ptr<RunThread> joined = std::move(thread);
    // These resets drop only this side's hold: the thread's body has its own shared pointers, so
    // one that outlives the join time-out still finds its state.
    batches.reset();
    channel.reset();
    if (joined) joined->join(join);
  }
};

}  // namespace

StreamRunResult run_stream_training(const StreamRunSettings& s, std::shared_ptr<const StreamRunHooks> hooks_ptr) {
  using PoolKind = PoolQueue::Item::Kind;
  using BatchKind = BatchChannel::Item::Kind;
  const StreamRunHooks& hooks = *hooks_ptr;
  const StreamStepPlan& plan = s.plan;

  auto pools = std::make_shared<PoolQueue>(1, s.slice);
  // The body shares ownership of the hooks and the queue and copies the rest, since the loader may
  // outlive this call when its join times out.
  std::unique_ptr<RunThread> loader =
      hooks.start_thread(kStreamLoaderThread, [hooks_ptr, pools, frames = s.frame_count, settings = s.pools,
                                               wait = s.room_wait] { load_pools(*hooks_ptr, *pools, frames, settings, wait); });
  BatchSide batch;
  // Each join waits at most its time-out; an interrupt in the first still
  // stops and joins the loader, and is raised once both are done.
  const auto shutdown = [&] {
    std::exception_ptr failure;
    try {
      batch.close(s.batch_join);
    } catch (...) {
      failure = std::current_exception();
    }
    pools->stop();
    std::unique_ptr<RunThread> joined = std::move(loader);
    try {
      if (joined) joined->join(s.loader_join);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  };

  StreamRunResult result;
  std::int64_t& completed = result.completed_steps;
  try {
    // Built inside the try because the loader is already running and must be stopped if this
    // throws.
    TrainingSchedule schedule({plan.steps_per_epoch, plan.total_steps, plan.reporting_steps, plan.epochs}, s.options.lr,
                              s.options.early_stop);
    bool stopped = false;
    while (!stopped && completed < plan.total_steps) {
      PoolQueue::Item item =
          take_from([&](std::chrono::milliseconds t) { return pools->take_for(t); }, loader.get(), hooks, s.slice);
      if (item.kind == PoolKind::end) break;
      if (item.kind == PoolKind::error) std::rethrow_exception(item.error);

      // The pool's feed: resident in the trainer, or host batches from its own thread.
      const OpenedPool opened = hooks.open_pool(*item.pool);
      const bool resident = opened.feed.resident;
      if (resident) hooks.upload_pool(*item.pool, opened.feed, completed);
      // The choice holds for the whole pool: a host-fed pool opened during warm-up gets no
      // sampler, even if warm-up ends while it trains.
      const bool sampler = !resident && s.options.importance_sampling && completed >= plan.warmup_steps;
      const std::int64_t pool_steps_planned = steps_for_pool(resident ? opened.feed.resident_count : opened.pool_size,
                                                             s.batch_size, s.pools.pool_reuse, plan.total_steps, completed);
      if (!resident) {
        HostFeed feed = hooks.open_host_feed(*item.pool, sampler, completed);
        batch.channel = std::make_shared<BatchChannel>(feed.buffer_count, s.slice);
        batch.batches = feed.batches;
        batch.thread = hooks.start_thread(
            kStreamBatchThread, [hooks_ptr, channel = batch.channel, batches = feed.batches, pool_steps_planned] {
              produce_pool_batches(*hooks_ptr, *batches, *channel, pool_steps_planned);
            });
      }
      // Gives up the training thread's hold on the pool as read, which would otherwise last
      // through all its steps.
      item = {};

      // The step loop of the pool.
      std::int64_t pool_steps = 0;
      // Starts false for each pool, as a newly uploaded one is trained without importance until
      // its first refresh.
      bool resident_importance = false;
      // At least 1, so that refresh_at moves forward at each refresh.
      const std::int64_t refresh_interval = std::max<std::int64_t>(plan.reporting_steps * s.options.imp_refresh_epochs, 1);
      // The first refresh waits for warm-up and for some steps on this pool: with 480 steps done,
      // warm-up at 200, 20 reporting steps and 48 planned, it falls at 500.
      std::int64_t refresh_at =
          std::max(plan.warmup_steps, completed + std::min(plan.reporting_steps, pool_steps_planned));
      while (completed < plan.total_steps && pool_steps < pool_steps_planned) {
        const double lr = schedule.learning_rate(completed);
        const bool read_loss = schedule.reads_loss(completed + 1);
        std::optional<double> loss;
        if (resident) {
          if (s.options.importance_sampling && completed >= refresh_at) {
            hooks.refresh_resident_cdf();
            resident_importance = true;
            refresh_at += refresh_interval;
          }
          loss = hooks.train_resident(lr, read_loss, resident_importance);
        } else {
          BatchChannel::Item next = take_from([&](std::chrono::milliseconds t) { return batch.channel->take_pending(t); },
                                              batch.thread.get(), hooks, s.slice);
          if (next.kind == BatchKind::end) break;
          if (next.kind == BatchKind::error) std::rethrow_exception(next.error);
          loss = batch.channel->use_pair(
              next.buffer, [&](int buffer) { return hooks.train_batch(*batch.batches, buffer, lr, read_loss); });
        }
        // Checked before the step is counted, so completed_steps leaves out the diverged step
        // while the warning names it. A loss that was not read must not count as diverged, as
        // *loss needs a value.
        if (loss_diverged(loss)) {
          hooks.print_line(divergence_warning("native training", *loss, completed + 1));
          result.diverged = stopped = true;
          break;
        }
        ++pool_steps;
        const bool stop_now = schedule.step_done(loss);
        completed = schedule.completed_steps();
        if (hooks.step_done) hooks.step_done();
        if (stop_now) {
          stopped = true;
          result.early_stopped_epoch = schedule.epoch();
          break;
        }
      }
      // The pool's batch thread is stopped before the next pool's state exists.
      batch.close(s.batch_join);
    }
  } catch (...) {
    try {
      shutdown();
    } catch (...) {
      if (hooks.shutdown_error) hooks.shutdown_error(std::current_exception());
    }
    throw;
  }
  // Outside the try, so a failure while stopping a finished run reaches the caller and shutdown
  // does not run twice.
  shutdown();
  return result;
}

// ------------------------------------------------------------ sizing a run

StreamFitPlan plan_stream_fit(const StreamFitInput& in, const StreamFitHooks& h) {
  const FitOptions& o = in.options;
  check_stream_options(o);
  if (const auto line = lr_hash_line(o)) h.print(*line);
  const BatchChoice choice = h.training_batch_size(o.batch_size);
  std::int64_t batch = choice.batch_size;
  if (choice.reason && !choice.reason->empty()) h.print(batch_adjusted_line(batch, o.batch_size, *choice.reason));

  StreamFitPlan p;
  p.channel_count = in.bands * in.block_h * in.block_w;
  p.spatial_size = in.height * in.width;
  if (p.spatial_size <= 0 || in.frame_count <= 0)
    throw ValueError("the streaming source and meta_info describe an empty cube");
  const BatchChoice work = h.workload_batch_size(batch, in.frame_count * p.spatial_size, o.epochs);
  // The workload's size is taken only when it comes with a reason, whereas the device's size above
  // is taken with or without one.
  if (work.reason && !work.reason->empty()) {
    h.print(workload_adjusted_line(work.batch_size, batch, *work.reason));
    batch = work.batch_size;
  }
  StreamRunSettings& run = p.run;
  run.frame_count = in.frame_count;
  run.batch_size = batch;
  run.options = o;
  // Needs the final batch size, so it must follow both adjustments.
  run.plan = stream_step_plan(in.frame_count, p.spatial_size, batch, o.epochs, o.imp_warmup_frac);
  // The fallbacks repeat the defaults of StreamPoolSettings and must change together with them.
  run.pools = {in.chunk_size.value_or(24), in.chunks_in_pool.value_or(32), in.pool_refresh_every.value_or(16)};
  check_stream_pool_settings(run.pools);
  // Presence decides, not the value: a caller who sets 32 outright keeps 32 even over the budget.
  const bool chunks_set = in.chunks_in_pool.has_value();
  const StreamPoolBudget fitted =
      in.memory_budget
          ? stream_pool_budget(in.frame_count, p.spatial_size, p.channel_count, run.pools, chunks_set, *in.memory_budget)
          : stream_pool_budget(in.frame_count, p.spatial_size, p.channel_count, run.pools, chunks_set);
  if (fitted.message) h.print(*fitted.message);
  run.pools.chunks_in_pool = fitted.chunks_in_pool;
  h.print("Native Streaming Start: backend=native_" + in.device + ", steps=" + std::to_string(run.plan.total_steps) +
          ", batch=" + std::to_string(batch) + ", pool reuse=" + std::to_string(run.pools.pool_reuse) + " passes");
  return p;
}

}  // namespace quorlib::encoder
