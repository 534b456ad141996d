// Training from a streaming source: the pool queue, the loader and batch
// producers, and the run's pool and step loops with their stop, error and
// interrupt rules, on hooks that count what the run asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/errors.hpp"
#include "encoder/stream_run.hpp"

using namespace quorlib::encoder;
using namespace std::chrono_literals;

namespace {

// Runs a body on a real std::thread behind the RunThread interface. An exception that left the
// body would end the process, so the body has to catch its own failures.
class TestThread final : public RunThread {
 public:
  explicit TestThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          // Set after the body returns, so alive() can already be false while the thread still
          // waits to be joined.
          done_ = true;
        }) {}
  // Destroying a std::thread that is still joinable calls std::terminate, so the join here covers
  // a thread that nobody joined before.
  ~TestThread() override {
    if (thread_.joinable()) thread_.join();
  }
  bool alive() override { return !done_; }
  // Ignores the timeout and blocks until the body ends, so a producer that misses the stop hangs
  // the test instead of being left behind.
  void join(std::chrono::milliseconds) override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in declaration order: the thread may
  // finish and write this flag while the constructor is still running.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Pool final : StreamPool {
  std::vector<std::int64_t> frames;
};
struct Batches final : PoolBatches {
  std::int64_t completed_at_open = 0;
};

// A run over `frames` frames of `spatial` positions whose hooks count their calls.
struct Fixture {
  // Built by the constructor and open to change by a test until run() is called.
  StreamRunSettings settings;
  std::int64_t spatial = 16;
  std::mutex mutex;
  std::map<std::string, int> threads;  // started, by name
  // Threads whose body has not returned yet; zero after a run shows that none was left running.
  std::atomic<int> alive{0};
  // Atomic because the hooks that count here are called from the loader, the batch threads and the
  // training thread.
  std::atomic<int> pools_read{0}, draws{0}, fills{0}, trained{0}, resident_steps{0}, refreshes{0}, uploads{0},
      progress{0}, checks{0};
  std::vector<std::string> lines;
  bool resident = false;
  // Called with the number of the read or fill, counted from 1 over the whole run; a test throws
  // or sleeps in them to place a fault at an exact call.
  std::function<void(int)> on_read, on_fill;
  // Gives a value only when the step asks for its loss to be read, and an empty result otherwise.
  std::function<std::optional<double>(int step, bool read)> loss = [](int, bool read) {
    return read ? std::optional<double>(1.0) : std::nullopt;
  };
  std::function<void()> on_check;

  Fixture() {
    settings.frame_count = 40;
    settings.batch_size = 32;
    settings.pools = {4, 2, 3};  // pools of 8 frames (128 rows: 4 batches) over 3 passes: 12 steps each
    // 40 frames of 16 positions are 640 rows, or 20 steps an epoch. Two epochs fall below the
    // plan's floor of 2005 steps, so the next two lines set a short run of 50 steps with a report
    // every 10.
    settings.plan = stream_step_plan(40, spatial, 32, 2, 0.0);
    settings.plan.total_steps = 50;
    settings.plan.reporting_steps = 10;
    // The default loss is flat, so early stopping would end the run before its 50 steps; the test
    // that needs it turns it on.
    settings.options.early_stop.enabled = false;
    settings.options.imp_refresh_epochs = 1;
    // Short waits keep the tests quick, because a waiting thread looks for a stop or an interrupt
    // between slices.
    settings.slice = settings.room_wait = 5ms;
  }

  // The hooks capture this fixture by pointer, so it must outlive every thread of the run.
  std::shared_ptr<const StreamRunHooks> hooks() {
    auto h = std::make_shared<StreamRunHooks>();
    h->start_thread = [this](const std::string& name, std::function<void()> body) -> std::unique_ptr<RunThread> {
      {
        const std::lock_guard lock(mutex);
        ++threads[name];
      }
      // Counted before the thread exists; counting inside the body would let a thread that has not
      // begun yet go unseen.
      ++alive;
      return std::make_unique<TestThread>([this, body = std::move(body)] {
        body();
        --alive;
      });
    };
    h->read_pool = [this](const std::vector<std::int64_t>& frames) {
      // Counted before on_read runs, so a read that throws still has its number.
      const int n = ++pools_read;
      if (on_read) on_read(n);
      auto p = std::make_shared<Pool>();
      p->frames = frames;
      return std::shared_ptr<StreamPool>(p);
    };
    h->open_pool = [this](StreamPool& p) {
      OpenedPool o;
      // The cast holds because read_pool above creates nothing but Pool objects. A full pool gives
      // 8 * 16 = 128 rows.
      o.pool_size = static_cast<std::int64_t>(static_cast<Pool&>(p).frames.size()) * spatial;
      o.feed.resident = resident;
      // Half of a full pool's 128 rows, so the step count of a resident pool must follow the
      // resident rows: 64 / 32 = 2 batches a pass.
      o.feed.resident_count = resident ? 64 : 0;
      return o;
    };
    h->upload_pool = [this](StreamPool&, const StreamFeed&, std::int64_t) { ++uploads; };
    h->open_host_feed = [](StreamPool&, bool, std::int64_t completed) {
      auto b = std::make_shared<Batches>();
      b->completed_at_open = completed;
      return HostFeed{3, b};
    };
    h->draw_rows = [this](PoolBatches&) { ++draws; };
    h->fill_batch = [this](PoolBatches&, int) {
      const int n = ++fills;
      if (on_fill) on_fill(n);
    };
    // The step passed to loss is the fixture's own count from 1, not a number handed over by the
    // run.
    h->train_batch = [this](PoolBatches&, int, double, bool read) { return loss(++trained, read); };
    h->train_resident = [this](double, bool read, bool) { return loss(++resident_steps, read); };
    h->refresh_resident_cdf = [this] { ++refreshes; };
    h->step_done = [this] { ++progress; };
    h->print_line = [this](const std::string& line) { lines.push_back(line); };
    h->interrupt_check = [this] {
      ++checks;
      if (on_check) on_check();
    };
    return h;
  }

  StreamRunResult run() { return run_stream_training(settings, hooks()); }
};

}  // namespace

TEST(StreamPoolQueue, OneItemAtATimeAndNothingAfterTheStop) {
  PoolQueue q(1, 2ms);
  EXPECT_TRUE(q.wait_for_room(1ms));
  EXPECT_TRUE(q.put({PoolQueue::Item::Kind::pool, std::make_shared<Pool>(), nullptr}));
  // The stop has to come from a second thread, because this one is about to wait on the full
  // queue.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    q.stop();
  });
  EXPECT_FALSE(q.wait_for_room(1ms));  // full until the stop
  EXPECT_FALSE(q.put({}));
  stopper.join();
  // Stopping refuses new items but keeps the one already queued, which can still be taken once;
  // after that a take returns empty.
  auto item = q.take_for(0ms);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, PoolQueue::Item::Kind::pool);
  EXPECT_FALSE(q.take_for(1ms));
}

TEST(StreamRun, TrainsEveryStepWithOneThreadPerPoolNotPerBatch) {
  Fixture f;
  const StreamRunResult r = f.run();
  EXPECT_EQ(r.completed_steps, 50);
  EXPECT_FALSE(r.diverged);
  EXPECT_EQ(f.trained, 50);
  EXPECT_EQ(f.progress, 50);
  // 12 steps a pool: 5 pools (the last one 2 steps), each one batch thread; one loader.
  EXPECT_EQ(f.threads[kStreamLoaderThread], 1);
  EXPECT_EQ(f.threads[kStreamBatchThread], 5);
  EXPECT_EQ(f.alive, 0);
  // Every trained batch was filled first, so 50 is the least; producers work ahead, so a few more
  // are allowed.
  EXPECT_GE(f.fills, 50);
  EXPECT_LE(f.fills, 50 + 3);  // the last pool's producer stops at its own count
  EXPECT_EQ(f.draws, f.fills);
}

TEST(StreamRun, ResidentPoolsStartNoBatchThreadAndRefreshOnSchedule) {
  Fixture f;
  f.resident = true;
  f.settings.options.importance_sampling = true;
  // The refresh period is imp_refresh_epochs times this value, so 1 * 4 = 4 steps.
  f.settings.plan.reporting_steps = 4;  // pools of 64 resident rows: 2 batches x 3 passes = 6 steps
  const StreamRunResult r = f.run();
  EXPECT_EQ(r.completed_steps, 50);
  EXPECT_EQ(f.resident_steps, 50);
  EXPECT_EQ(f.threads[kStreamBatchThread], 0);
  // Eight full pools cover 48 steps and a ninth takes the last 2. That one ends before its fourth
  // step, which is why the refreshes stop at 8.
  EXPECT_EQ(f.uploads, 9);  // ceil(50 / 6)
  // Each full pool refreshes after min(4, 6) steps: one refresh per full pool of 6 steps.
  EXPECT_EQ(f.refreshes, 8);
  EXPECT_EQ(f.alive, 0);
}

TEST(StreamRun, EndsAtTheEarlyStopOrADivergedLoss) {
  {
    Fixture f;
    // Epoch 1 sets the best value, and epochs 2 and 3 use up the patience of 2. With a report
    // every 10 steps the run ends at step 30.
    f.settings.options.early_stop = {true, 2, 1e-4, 0, 0.3};  // a flat loss: stops after epochs 2 and 3
    const StreamRunResult r = f.run();
    EXPECT_EQ(r.completed_steps, 30);
    EXPECT_FALSE(r.diverged);
    EXPECT_EQ(f.alive, 0);
  }
  {
    Fixture f;
    f.loss = [](int step, bool read) {
      return read ? std::optional<double>(step >= 20 ? NAN : 1.0) : std::nullopt;
    };
    const StreamRunResult r = f.run();
    EXPECT_TRUE(r.diverged);
    // The step with the bad loss is not counted as completed, although the warning names it as
    // step 20.
    EXPECT_EQ(r.completed_steps, 19);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "Warning: native training loss is not finite (nan) at step 20; training stopped.");
    EXPECT_EQ(f.alive, 0);
  }
}

TEST(StreamRun, ALoaderFailureIsRaisedAfterThePoolsBeforeIt) {
  Fixture f;
  f.on_read = [](int n) {
    // An exception type that the run has no reason to raise itself, so catching it shows that the
    // loader's own error came through.
    if (n == 3) throw std::out_of_range("frames");
  };
  // Two pools train; the third read fails and its error is raised after them.
  EXPECT_THROW(f.run(), std::out_of_range);
  // Two pools of 12 steps each finish before the error of the third read surfaces.
  EXPECT_EQ(f.trained, 24);
  EXPECT_EQ(f.alive, 0);
}

// A failure on any thread reaches the caller unchanged, and every thread is joined.
TEST(StreamRun, FailuresReachTheCallerAndStopEveryThread) {
  struct Case {
    const char* where;
    std::function<void(Fixture&)> arrange;
  };
  const std::vector<Case> cases = {
      {"loader", [](Fixture& f) { f.on_read = [](int) { throw std::invalid_argument("read failed"); }; }},
      {"batch fill", [](Fixture& f) {
         f.on_fill = [](int n) {
           // A pool needs 12 fills, so the 17th belongs to a later pool and the failure strikes
           // after at least one change of producer.
           if (n == 17) throw std::invalid_argument("gather failed");
         };
       }},
      {"trainer", [](Fixture& f) {
         f.loss = [](int step, bool) -> std::optional<double> {
           // Step 30 falls in the third pool, which covers steps 25 to 36.
           if (step == 30) throw std::invalid_argument("device lost");
           return std::nullopt;
         };
       }},
      {"interrupt", [](Fixture& f) {
         // Ctrl-C while the training thread waits for a slow producer.
         f.on_fill = [](int) { std::this_thread::sleep_for(20ms); };
         f.on_check = [&f] {
           if (f.trained >= 3) throw std::invalid_argument("interrupted");
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // A new fixture for each case, so counts and faults do not carry over; arrange has to run
    // before run() builds and uses the hooks.
    Fixture f;
    c.arrange(f);
    EXPECT_THROW(f.run(), std::invalid_argument);
    EXPECT_EQ(f.alive, 0);
  }
}

TEST(StreamRun, AProducerGoneWithoutItsEndIsAnError) {
  Fixture f;
  // Writing through the cast is defined because hooks() creates the object as non-const and only
  // returns it as const.
  auto hooks = std::const_pointer_cast<StreamRunHooks>(f.hooks());
  const auto start = hooks->start_thread;
  hooks->start_thread = [start](const std::string& name, std::function<void()> body) {
    // The thread is still started and counted, but its body is empty, so the queue gets neither a
    // batch nor an end mark. The run has to notice that the thread is gone instead of waiting
    // forever.
    if (name == kStreamBatchThread) return start(name, [] {});  // ends at once, queuing nothing
    return start(name, std::move(body));
  };
  try {
    run_stream_training(f.settings, hooks);
    FAIL() << "no error";
  } catch (const quorlib::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "a streaming producer thread ended without finishing its stream");
  }
  EXPECT_EQ(f.alive, 0);
}

// ------------------------------------------------------------ sizing a run

namespace {

// Holds the input of plan_stream_fit and two preset batch answers, and records the printed lines
// and the order in which the hooks were asked.
struct SizingFake {
  StreamFitInput in;
  // Both answers equal the requested 4096 and carry no reason, so by default no adjustment line is
  // printed.
  BatchChoice trainer{4096, std::nullopt}, work{4096, std::nullopt};
  std::vector<std::string> lines, calls;

  SizingFake() {
    in.options.epochs = 2;
    in.options.batch_size = 4096;
    in.frame_count = 768;
    in.height = in.width = 256;
    in.device = "cpu";
    // 1 TiB, so that pools keep their size unless a test lowers the budget.
    in.memory_budget = std::int64_t{1} << 40;
  }
  StreamFitPlan plan() {
    StreamFitHooks h;
    h.print = [this](const std::string& l) { lines.push_back(l); };
    h.training_batch_size = [this](std::int64_t) { calls.push_back("trainer"); return trainer; };
    h.workload_batch_size = [this](std::int64_t, std::int64_t, std::int64_t) { calls.push_back("work"); return work; };
    return plan_stream_fit(in, h);
  }
};

}  // namespace

TEST(StreamFitSizing, AdjustmentsThenTheStartLine) {
  SizingFake f;
  f.in.options.lr_hash = 0.5;
  f.in.block_h = f.in.block_w = 2;
  f.in.bands = 3;
  f.trainer = {2048, "fallback portable WGPU cap"};
  f.work = {1024, "min steps"};
  const StreamFitPlan p = f.plan();
  // A block of 2 x 2 positions with 3 bands gives 2 * 2 * 3 = 12 channels.
  EXPECT_EQ(p.channel_count, 12);
  EXPECT_EQ(p.spatial_size, 65536);
  EXPECT_EQ(p.run.batch_size, 1024);
  EXPECT_EQ(p.run.frame_count, 768);
  // The steps must come from the final batch of 1024, not from the requested 4096 or the
  // intermediate 2048.
  EXPECT_EQ(p.run.plan.total_steps, stream_step_plan(768, 65536, 1024, 2, 0.1).total_steps);
  EXPECT_EQ(p.run.pools.chunks_in_pool, 32);
  const std::vector<std::string> want{
      "Native training uses one Adam learning rate; lr_hash is ignored.",
      "Native batch size auto-adjusted to 2048 (requested 4096; fallback portable WGPU cap).",
      "Native batch size workload-adjusted to 1024 (from 2048; min steps).",
      "Native Streaming Start: backend=native_cpu, steps=" + std::to_string(p.run.plan.total_steps) +
          ", batch=1024, pool reuse=16 passes"};
  // Comparing the whole list also fixes the order and rules out extra lines.
  EXPECT_EQ(f.lines, want);
}

TEST(StreamFitSizing, PoolsShrinkToTheBudgetUnlessTheCallerChoseTheCount) {
  const std::int64_t MiB = 1 << 20;
  for (const bool chosen : {false, true}) {
    SizingFake f;
    f.in.memory_budget = 256 * MiB;
    // The same number as the default, so what matters is that the caller set it, not its value.
    if (chosen) f.in.chunks_in_pool = 32;
    const StreamFitPlan p = f.plan();
    EXPECT_EQ(p.run.pools.chunks_in_pool, chosen ? 32 : 21);
    // The start line is always there; the second line is the message about the shrunk pool.
    EXPECT_EQ(f.lines.size(), chosen ? 1u : 2u);
  }
}

TEST(StreamFitSizing, RefusalsBeforeOrAfterTheTrainerIsAsked) {
  const struct {
    const char* name;
    std::function<void(SizingFake&)> change;
    // The hooks asked before the refusal, which show how far planning got: bad options stop it
    // before any hook, an empty cube after the trainer, and bad pool settings after both.
    std::vector<std::string> calls;
  } cases[] = {
      {"options", [](SizingFake& f) { f.in.options.loss_type = "MSE_RRMSE"; }, {}},
      {"empty cube", [](SizingFake& f) { f.in.frame_count = 0; }, {"trainer"}},
      {"pool settings", [](SizingFake& f) { f.in.chunk_size = 0; }, {"trainer", "work"}},
  };
  for (const auto& c : cases) {
    SizingFake f;
    c.change(f);
    EXPECT_THROW(f.plan(), quorlib::ValueError) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
  }
}
