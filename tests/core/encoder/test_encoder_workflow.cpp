// The encoder workflow's fit path: which fit runs, the lines it prints, the
// settings it hands on, and the fallback from resident pools.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/backend_settings.hpp"
#include "encoder/cdf_sampling.hpp"
#include "encoder/encoder_state.hpp"
#include "encoder/fit_path.hpp"
#include "encoder/host_training.hpp"
#include "encoder/saved_bands.hpp"

using namespace quorlib::encoder;

namespace {

// A scripted encoder: what it holds, the answers of each hook, and a log of
// what was asked.
struct FakeFit {
  FitInput in;
  // This default equals the batch size the constructor requests, and no reason is given, so a test
  // that leaves both sizes alone gets no adjustment line.
  BatchChoice trainer_batch{524288, std::nullopt};
  BatchChoice workload{524288, std::nullopt};
  WeightsOffer offer;
  // The first flag says whether the pools did the training, the second is the result that training
  // returned, and the text is the reason for a refusal.
  PoolAttempt pools{true, true, {}};
  std::vector<std::string> lines, calls;
  // Stays empty until the host-streaming hook runs, so it also shows whether that path was
  // reached.
  std::optional<FitSettings> host;

  // The base case is a prepared CPU run of 1000 valid samples that goes through to host streaming.
  // Each test then changes just the fields it is about.
  FakeFit() {
    in.options.batch_size = 524288;
    in.options.epochs = 10;
    in.options.epochs_text = "10";
    in.options.lr_text = "0.01";
    in.prepared = true;
    in.data = {1000, 3, 4, true};
    in.device = "cpu";
    in.storage_limit_bytes = 1LL << 30;
  }

  // The lambdas capture this, so the hooks must not outlive the FakeFit or be used after it has
  // moved. run() builds them afresh and uses them at once.
  FitHooks hooks() {
    FitHooks h;
    h.print = [this](const std::string& l) { lines.push_back(l); };
    h.fit_streaming = [this] { calls.push_back("streaming"); return true; };
    h.training_batch_size = [this](std::int64_t) { calls.push_back("batch"); return trainer_batch; };
    // The order is weights, powers, scale. The loss line prints the first two, and the scale of
    // 2.0 travels on in the settings as rrmse_scale.
    h.rrmse_loss_weights = [] { return RrmseWeights{{1.0, 0.5}, {0.25, 0.125}, 2.0}; };
    // The flag tells which weights the workflow offers, relative MSE or ones, and goes into the
    // log. The scripted answer says whether the trainer took them and, if not, which weights it
    // keeps.
    h.offer_default_weights = [this](bool rrmse) {
      calls.push_back(rrmse ? "offer rrmse" : "offer ones");
      return offer;
    };
    // This hook leaves no entry in calls, so the expected call lists cannot tell whether it was
    // asked; its effect shows in the lines and the batch size.
    h.workload_batch_size = [this](std::int64_t, std::int64_t, std::int64_t) { return workload; };
    h.fit_resident_pools = [this](const FitSettings&, const ResidentPoolBudget&) {
      calls.push_back("pools");
      return pools;
    };
    h.clear_training_pools = [this] { calls.push_back("clear"); };
    // Copies the settings, so a test can still check them after run_fit has returned.
    h.fit_host_streaming = [this](const FitSettings& s) {
      calls.push_back("host");
      host = s;
      return true;
    };
    return h;
  }
  // The argument replaces in.env on each run, so an environment must be passed here; one stored in
  // the input beforehand is overwritten.
  bool run(const FitEnvironment& env = {}) {
    in.env = env;
    return run_fit(in, hooks());
  }
};

}  // namespace

TEST(EncoderWorkflow, StreamingSourceTrainsThroughItsOwnFit) {
  FakeFit f;
  f.in.streaming_source = true;
  f.in.prepared = true;  // its coordinate tables
  f.in.options.loss_type = "MAE";  // the streaming fit checks its own options
  EXPECT_TRUE(f.run());
  // A single entry shows that neither the batch hooks nor the weight offer were asked: the
  // streaming source branches off before all of them.
  EXPECT_EQ(f.calls, std::vector<std::string>{"streaming"});
  EXPECT_TRUE(f.lines.empty());
  // Without its coordinate tables, the fit asks for the preparation by name.
  FakeFit unprepared;
  unprepared.in.streaming_source = true;
  unprepared.in.prepared = false;
  // A try block instead of EXPECT_THROW, because the message matters too: it has to name the call
  // the user must make first.
  try {
    unprepared.run();
    ADD_FAILURE() << "an unprepared streaming fit ran";
  } catch (const quorlib::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("prepare_training_data_optimized()"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(unprepared.calls.empty());
}

// Both refusals come before the first hook. Since printing is a hook as well, a refused run leaves
// no output behind, and the exception type separates a missing preparation (RuntimeError) from a
// bad option (ValueError).
TEST(EncoderWorkflow, UnpreparedOrRefusedOptionsAskNothing) {
  FakeFit unprepared;
  unprepared.in.prepared = false;
  EXPECT_THROW(unprepared.run(), quorlib::RuntimeError);
  FakeFit refused;
  refused.in.options.imp_alpha = -1;
  EXPECT_THROW(refused.run(), quorlib::ValueError);
  for (const FakeFit* f : {&unprepared, &refused}) {
    EXPECT_TRUE(f->calls.empty());
    EXPECT_TRUE(f->lines.empty());
  }
}

TEST(EncoderWorkflow, NoValidSampleSkipsTraining) {
  FakeFit f;
  f.in.data.valid_count = 0;
  f.in.options.lr_hash = 0.5;
  EXPECT_FALSE(f.run());
  // The trainer's batch size is asked before the sample count is looked at, but no loss weights
  // are offered once the count turns out to be zero.
  EXPECT_EQ(f.calls, std::vector<std::string>{"batch"});
  // The lr_hash notice comes first because it depends on the options alone. No start line follows,
  // as nothing starts.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Native training uses one Adam learning rate; lr_hash is ignored.",
                                               "Warning: No valid pixels found! Skipping training."}));
}

TEST(EncoderWorkflow, SizingLinesAndSettingsInOrder) {
  FakeFit f;
  // The two adjustments chain: the trainer cuts the requested 524288 to 8192, then the workload
  // cuts 8192 to 4096. The second line therefore counts from 8192, not from the request.
  f.trainer_batch = {8192, "fallback portable WGPU cap"};
  f.workload = {4096, "min steps"};
  f.in.data.valid_count = 20000000;
  EXPECT_TRUE(f.run());
  const std::vector<std::string> want{
      "Native batch size auto-adjusted to 8192 (requested 524288; fallback portable WGPU cap).",
      "Native batch size workload-adjusted to 4096 (from 8192; min steps).",
      "Native Training Start: backend=native_cpu, epochs=10, LR=0.01, batch=4096",
      "Warning: native CPU training is a compatibility fallback and may be slow."};
  EXPECT_EQ(f.lines, want);
  // ASSERT ends the test here if host streaming was not reached, since the lines below dereference
  // the optional.
  ASSERT_TRUE(f.host);
  EXPECT_EQ(f.host->batch_size, 4096);
  EXPECT_EQ(f.host->valid_count, 20000000);
  // The step count must come from the final batch of 4096. A plan made from the requested or the
  // trainer's batch would give a different total.
  EXPECT_EQ(f.host->steps.total_steps, step_plan(20000000, 4096, 10).total_steps);
  EXPECT_FALSE(f.host->rrmse_scale);
  // The CPU never tries resident pools.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"batch", "offer ones", "host"}));
}

TEST(EncoderWorkflow, EmptyWorkloadReasonKeepsTheBatch) {
  FakeFit f;
  // A reason that is present but empty counts as no adjustment, so the proposed batch of 1 is
  // dropped and the requested size stays.
  f.workload = {1, std::string()};
  f.run();
  EXPECT_EQ(f.host->batch_size, 524288);
}

// Only an accepted relative MSE offer hands on a scale. If the trainer keeps its own weights, the
// scale would not belong to the loss in use, so it stays empty even for MSE_RRMSE. Accepted ones
// are the plain default and print nothing.
TEST(EncoderWorkflow, DefaultLossWeights) {
  const struct {
    bool rrmse, taken;
    std::vector<std::string> lines;
    std::optional<double> scale;
  } cases[] = {
      {true, true, {"Native loss: band-wise relative MSE (power=[0.25, 0.125], weights=[1, 0.5])"}, 2.0},
      {true, false, {"Native loss: keeping the loss weights set on the trainer (weights=[2, 0.333])"}, std::nullopt},
      {false, false, {"Native loss: keeping the loss weights set on the trainer (weights=[2, 0.333])"}, std::nullopt},
      {false, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeFit f;
    f.in.options.loss_type = c.rrmse ? "MSE_RRMSE" : "MSE";
    // One third checks the rounding in the printed list: it appears as 0.333, while 2.0 loses its
    // zeros and appears as 2.
    f.offer = {c.taken, {2.0, 1.0 / 3.0}};
    f.run();
    // This relies on the start line being last. The slow CPU warning that the sizing test expects
    // with 20000000 samples must not follow it with the 1000 used here.
    f.lines.pop_back();  // the start line
    EXPECT_EQ(f.lines, c.lines) << c.rrmse << c.taken;
    EXPECT_EQ(f.host->rrmse_scale, c.scale);
  }
}

// Resident pools are tried on wgpu unless the switch turns them off or the sample indices do not
// fit in 32 bits. A failed attempt must clear the pools before host streaming begins, so that what
// they hold is released first.
TEST(EncoderWorkflow, ResidentPoolsAndTheirFallbacks) {
  const std::string start = "Native Training Start: backend=native_wgpu, epochs=10, LR=0.01, batch=8192";
  const struct {
    const char* name;
    // No value means the switch is not set, which leaves the pools on.
    std::optional<std::string> switch_text;
    bool index32;
    PoolAttempt attempt;
    std::vector<std::string> calls, lines;
  } cases[] = {
      {"pools run", std::nullopt, true, {true, false, {}}, {"batch", "offer ones", "pools"}, {start}},
      {"device refuses", std::nullopt, true, {false, false, "out of memory"},
       {"batch", "offer ones", "pools", "clear", "host"},
       {start, "Native resident GPU pool unavailable; using CPU batches: out of memory"}},
      {"switched off", std::string("off"), true, {}, {"batch", "offer ones", "host"}, {start}},
      {"64-bit indices", std::nullopt, false, {}, {"batch", "offer ones", "host"},
       {start, "Native indexed persistent pools require uint32 sample indices; using threaded host streaming."}},
  };
  for (const auto& c : cases) {
    FakeFit f;
    f.in.device = "wgpu";
    f.trainer_batch = {8192, std::nullopt};
    // The same size with no reason, so no workload line gets between the expected ones.
    f.workload = {8192, std::nullopt};
    f.in.data.valid_count = 100000;
    f.in.data.index32 = c.index32;
    f.pools = c.attempt;
    FitEnvironment env;
    env.resident_pool = c.switch_text;
    const bool result = f.run(env);
    // The scripted host fit returns true and the pool attempt reports false. The result thus shows
    // that the workflow passes on the answer of the path that trained: false for "pools run", true
    // for the three fallbacks.
    EXPECT_EQ(result, c.calls.back() == "host") << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
    EXPECT_EQ(f.lines, c.lines) << c.name;
  }
}

TEST(EncoderWorkflow, DecimalList) {
  // Zeros are trimmed only after the decimal point: 10.0 becomes 10, not 1, and 0.0004 at three
  // decimals becomes 0. The tie -1.25 at one decimal rounds to the even digit and gives -1.2.
  const struct { std::vector<double> v; int decimals; const char* text; } cases[] = {
      {{}, 3, "[]"}, {{1.0, 0.5, 0.125}, 3, "[1, 0.5, 0.125]"}, {{0.33333, 2.0}, 4, "[0.3333, 2]"},
      {{10.0, 0.0004}, 3, "[10, 0]"}, {{-1.25}, 1, "[-1.2]"}};
  for (const auto& c : cases) EXPECT_EQ(decimal_list(c.v, c.decimals), c.text);
}

// ------------------------------------------------------------ host-streaming training

namespace {

using Kind = BatchChannel::Item::Kind;

// A scripted training side over a real channel; `batches` batches are queued
// (buffer 0 each time), then the end, or an error in its place.
struct FakeHost {
  std::vector<std::string> lines, fields;
  std::int64_t steps = 0, reads = 0, samplers = 0, interrupts = 0;
  // Receives the number of the read, counted from 1, not the step number. With a read every 50
  // steps, read 2 is step 100.
  std::function<std::optional<double>(std::int64_t read)> loss = [](std::int64_t) { return 0.5; };
  HostTraining run;

  FakeHost() {
    // The second value is the total of 250 steps and the third the 50 steps of an epoch.
    run.steps = {1, 250, 50};
    // The default loss is a constant 0.5, which early stopping would take for a plateau and end
    // the run before its schedule does.
    run.early_stop.enabled = false;
  }
  // progress_close is left unset; the early stopping test adds its own.
  HostTrainingHooks hooks() {
    HostTrainingHooks h;
    h.print = [this](const std::string& l) { lines.push_back(l); };
    h.interrupt_check = [this] { ++interrupts; };
    // Answers a loss only when the run asks to read it, so reads counts the readings and not the
    // steps.
    h.train_step = [this](int, double, bool read) -> std::optional<double> {
      if (!read) return std::nullopt;
      return loss(++reads);
    };
    h.importance_sampler = [this] {
      ++samplers;
      return build_hierarchical_cdf(std::vector<float>{1.0f, 2.0f});
    };
    h.progress_open = [](std::int64_t) {};
    h.progress_step = [this] { ++steps; };
    h.progress_fields = [this](const std::vector<std::pair<std::string, std::string>>& f) {
      std::string t;
      for (const auto& [k, v] : f) t += k + "=" + v + " ";
      fields.push_back(t);
    };
    return h;
  }
  bool train(std::int64_t batches, bool error = false) {
    // Everything is queued before training starts on this same thread, so nothing drains the
    // channel meanwhile. The two extra places are for a possible error and the end marker.
    BatchChannel channel(static_cast<int>(batches) + 2);
    for (std::int64_t i = 0; i < batches; ++i) channel.put_pending({Kind::batch, 0, nullptr});
    // The exception travels inside the item and comes out of run_host_training on the training
    // side. It is queued behind the batches, so those are trained first.
    if (error)
      channel.put_pending({Kind::error, -1, std::make_exception_ptr(quorlib::RuntimeError("producer failed"))});
    channel.put_pending({Kind::end, -1, nullptr});
    SamplerSlot slot;
    const bool r = run_host_training(run, channel, slot, hooks());
    // With importance sampling on, the run must have published a sampler in the slot, where the
    // producer would pick it up.
    if (run.importance.enabled) {
      EXPECT_TRUE(slot.get());
    }
    return r;
  }
};

}  // namespace

TEST(EncoderWorkflow, HostTrainingRunsTheSchedule) {
  FakeHost f;
  EXPECT_TRUE(f.train(300));
  // 300 batches are queued, but the schedule ends at 250 and the other 50 stay unused.
  EXPECT_EQ(f.steps, 250);
  EXPECT_EQ(f.reads, 5);  // every epoch end of 50 steps
  // ASSERT, because the next lines index into the vector.
  ASSERT_EQ(f.fields.size(), 2u);  // steps 100 and 200
  EXPECT_EQ(f.fields[0].substr(0, 14), "loss=5.00e-01 ");
  EXPECT_NE(f.fields[0].find("lr="), std::string::npos);

  FakeHost r;
  // The percentage is the root of loss times scale: 0.5 * 0.02 = 0.01, whose root is 0.1, shown as
  // 10.00%. With a scale set, this field takes the place of the learning rate.
  r.run.rrmse_scale = 0.02;
  r.train(300);
  EXPECT_EQ(r.fields[0], "loss=5.00e-01 rrmse=10.00% ");
}

TEST(EncoderWorkflow, HostTrainingStops) {
  FakeHost early;  // the producer ran dry
  // Running out of batches before the 250 scheduled steps still counts as a trained run. Only a
  // run with no step at all, as in the next case, returns false.
  EXPECT_TRUE(early.train(120));
  EXPECT_EQ(early.steps, 120);
  FakeHost none;
  EXPECT_FALSE(none.train(0));

  FakeHost diverged;
  // The second read falls on step 100, the end of the second epoch, which is the step the warning
  // names.
  diverged.loss = [](std::int64_t read) { return read == 2 ? NAN : 0.5; };
  EXPECT_FALSE(diverged.train(300));
  EXPECT_EQ(diverged.lines,
            std::vector<std::string>{"Warning: native training loss is not finite (nan) at step 100; training stopped."});
  // The step that gave the bad loss is not reported as progress, so the count stops at 99.
  EXPECT_EQ(diverged.steps, 99);

  FakeHost failed;
  EXPECT_THROW(failed.train(10, true), quorlib::RuntimeError);
  // All ten batches ahead of the error were trained before it was thrown.
  EXPECT_EQ(failed.steps, 10);
}

TEST(EncoderWorkflow, HostTrainingReturnsTheBufferOfAFailedStep) {
  FakeHost f;
  BatchChannel channel(1);
  // Takes a real buffer from the channel, so the queued batch owns one that has to go back.
  const int b = *channel.get_free_buffer();
  channel.put_pending({Kind::batch, b, nullptr});
  HostTrainingHooks h = f.hooks();
  h.train_step = [](int, double, bool) -> std::optional<double> { throw quorlib::ValueError("step failed"); };
  SamplerSlot slot;
  EXPECT_THROW(run_host_training(f.run, channel, slot, h), quorlib::ValueError);
  // Getting b again shows that the run gave the buffer back although the step threw. Otherwise a
  // producer would be one buffer short after each failure.
  EXPECT_EQ(channel.get_free_buffer(), b);
}

TEST(EncoderWorkflow, HostTrainingWaitsAnsweringInterrupts) {
  FakeHost f;
  // Nothing is queued, not even an end marker, so the run can leave its wait only through the
  // exception from the interrupt check.
  BatchChannel channel(1);
  HostTrainingHooks h = f.hooks();
  h.interrupt_check = [&] {
    // Throwing on the second call shows that the check is repeated while waiting, not made just
    // once at the start.
    if (++f.interrupts == 2) throw quorlib::RuntimeError("interrupted");
  };
  SamplerSlot slot;
  EXPECT_THROW(run_host_training(f.run, channel, slot, h), quorlib::RuntimeError);
  EXPECT_EQ(f.interrupts, 2);
}

TEST(EncoderWorkflow, HostTrainingRefreshesTheSampler) {
  FakeHost f;
  // A warm-up of 10 steps, then a refresh every 100. Refreshes are due after 10, 110 and 210
  // steps; the next, at 310, lies beyond the 250 scheduled.
  f.run.importance = {true, 10, 100};
  f.run.importance_alpha = 0.5;
  f.train(300);
  EXPECT_EQ(f.samplers, 3);  // before steps 11, 111 and 211
  EXPECT_EQ(importance_line(f.run.importance, 0.5),
            "Native importance sampling: warmup=10 steps, error^0.5, refresh=100 steps");
}

TEST(EncoderWorkflow, HalfStreamTargets) {
  // Half precision is the default on cuda and nowhere else: asking for float16 on the CPU has no
  // effect. The setting is trimmed and compared without regard to case, so " Float32 " turns it
  // off just as "f32", "off" and "0" do.
  const struct { const char* device; std::optional<std::string> setting; bool half; } cases[] = {
      {"cuda", std::nullopt, true}, {"cuda", std::string(" Float32 "), false}, {"cuda", std::string("f32"), false},
      {"cuda", std::string("off"), false}, {"cuda", std::string("0"), false}, {"cuda", std::string("float16"), true},
      {"wgpu", std::nullopt, false}, {"cpu", std::string("float16"), false}};
  for (const auto& c : cases) EXPECT_EQ(half_stream_targets(c.device, c.setting), c.half) << c.device;
}

// ------------------------------------------------------------ backend settings

TEST(EncoderWorkflow, TrainModes) {
  // With no mode given, native_wgpu is chosen. "tcnn" is accepted as a short form of tcnn_cuda,
  // but "native" has no such short form and is refused below, as it does not say which device is
  // meant.
  const struct { std::optional<std::string> given; const char* mode; } cases[] = {
      {std::nullopt, "native_wgpu"}, {std::string("native_cpu"), "native_cpu"},
      {std::string("native_cuda"), "native_cuda"}, {std::string("tcnn"), "tcnn_cuda"},
      {std::string("tcnn_cuda"), "tcnn_cuda"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_train_mode(c.given), c.mode);
  // An unknown mode throws instead of falling back to the default, so a typing error cannot
  // quietly train on another backend.
  for (const char* bad : {"", "native", "native_gpu", "tcnn_cpu"})
    EXPECT_THROW(resolve_train_mode(std::string(bad)), quorlib::ValueError) << bad;
}

TEST(EncoderWorkflow, BackendSettings) {
  const struct {
    const char* mode;
    std::optional<std::string> dtype;
    // Empty for the tcnn mode, which has no native device; its device is cuda, while the native
    // modes all keep "cpu" there.
    std::optional<std::string> native_device;
    const char* device;
    // "auto" gives float16 on native_wgpu but float32 on native_cpu and tcnn_cuda.
    bool float16;
  } cases[] = {
      {"native_wgpu", std::string("auto"), std::string("wgpu"), "cpu", true},
      {"native_cpu", std::string("auto"), std::string("cpu"), "cpu", false},
      {"native_cuda", std::string("float16"), std::string("cuda"), "cpu", true},
      {"tcnn_cuda", std::string("auto"), std::nullopt, "cuda", false},
      {"tcnn_cuda", std::string("float32"), std::nullopt, "cuda", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const BackendSettings s = backend_settings(c.mode, c.dtype, lines);
    EXPECT_EQ(s.native_device, c.native_device) << c.mode;
    EXPECT_EQ(s.device, c.device) << c.mode;
    EXPECT_EQ(s.float16, c.float16) << c.mode;
    // The backend is the mode up to its first underscore: "native_cuda" gives "native" and
    // "tcnn_cuda" gives "tcnn".
    EXPECT_EQ(s.backend, std::string(c.mode).substr(0, std::string(c.mode).find('_')));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.float16 ? "Using Float16 Resident Target Mode (Float32 compute)."
                                  : "Using Float32 (High Precision) Mode.");
    EXPECT_EQ(lines[1], std::string("Training mode: ") + c.mode);
  }
  std::vector<std::string> lines;
  for (const auto& bad : {std::optional<std::string>(), std::optional<std::string>("bfloat16")})
    EXPECT_THROW(backend_settings("native_cpu", bad, lines), quorlib::ValueError);
  // The dtype is checked before a line is added, so a refused setting does not announce a mode
  // that was not set.
  EXPECT_TRUE(lines.empty());
}

TEST(EncoderWorkflow, TrainerReadyLine) {
  // The flag is true here as well, yet the cuda line does not mention a cooperative matrix; the
  // wgpu line does.
  EXPECT_EQ(trainer_ready_line("cuda", "GPU", true, std::nullopt), "Native trainer ready: native_cuda (GPU, CUDA f32)");
  EXPECT_EQ(trainer_ready_line("wgpu", "A", true, std::string("4096")),
            "Native trainer ready: native_wgpu (A, cooperative matrix, fused MLP >= 4096)");
  EXPECT_EQ(trainer_ready_line("cpu", "CPU", false, std::nullopt), "Native trainer ready: native_cpu (CPU, portable f32)");
}

// ------------------------------------------------------------ saved metadata

TEST(EncoderWorkflow, ChunkRangeEntries) {
  // Two markers for bands without a stored pair of their own. The other values in the results are
  // positions in the list of stored pairs.
  constexpr std::int64_t U = kUnitPair, E = kEmptyPair;
  // A shared range has two entries, its min and max, and all bands point to pair 0. With per-band
  // ranges, entries counts the pairs, one for each band.
  const struct { std::int64_t bands; RangeForm form; std::int64_t entries; std::vector<std::int64_t> empty, want; } cases[] = {
      {3, RangeForm::absent, 0, {}, {U, U, U}},
      {3, RangeForm::shared, 2, {}, {0, 0, 0}},
      {3, RangeForm::per_band, 3, {}, {0, 1, 2}},
      {3, RangeForm::per_band, 3, {2, 0}, {E, 1, E}},
      {2, RangeForm::absent, 0, {1}, {U, E}},
      {0, RangeForm::absent, 0, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> got = chunk_range_entries(c.bands, c.form, c.entries);
    // Marking overwrites in place and shifts nothing: with bands 2 and 0 empty, band 1 still
    // points to pair 1. It applies last, so it also replaces the unit pair of an absent range.
    mark_empty_bands(got, c.empty);
    EXPECT_EQ(got, c.want);
  }
  // A chunk needs exactly as many pairs as bands, so one too few and one too many are both
  // refused. The band table further down accepts a surplus.
  for (const std::int64_t entries : {2, 4}) {
    try {
      chunk_range_entries(3, RangeForm::per_band, entries);
      FAIL();
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "data_range has " + std::to_string(entries) + " [min, max] pairs for 3 bands");
    }
  }
  // The second argument, when given, decides the count; without it the first one does.
  EXPECT_EQ(chunk_band_count(1, 4), 4);
  EXPECT_EQ(chunk_band_count(3, std::nullopt), 3);
}

TEST(EncoderWorkflow, BandTableRanges) {
  // An absent range gives no list at all, where the chunk version fills in unit pairs, so a caller
  // must check before it dereferences.
  EXPECT_FALSE(band_range_entries(3, RangeForm::absent, 0));
  EXPECT_EQ(*band_range_entries(3, RangeForm::shared, 2), (std::vector<std::int64_t>{0, 0, 0}));
  // Entries beyond the band count are not read; too few is an index error.
  EXPECT_EQ(*band_range_entries(2, RangeForm::per_band, 5), (std::vector<std::int64_t>{0, 1}));
  try {
    band_range_entries(3, RangeForm::per_band, 2);
    FAIL();
  } catch (const quorlib::IndexError& e) {
    EXPECT_STREQ(e.what(), "data_range has 2 entries for 3 bands");
  }
  EXPECT_EQ(default_band_names(3), (std::vector<std::string>{"B1", "B2", "B3"}));
  EXPECT_TRUE(default_band_names(0).empty());
}

// A flat loss stops the run after the warm-up and the patience: the bar is
// closed first, then the run's last line says at which epoch of how many.
TEST(EncoderWorkflow, HostTrainingSaysWhenEarlyStoppingEndedIt) {
  FakeHost f;
  // The plan allows 500 steps in epochs of 50, and the trailing 10 is the epoch count that the
  // last line reports.
  f.run.steps = {1, 500, 50, 10};
  f.run.early_stop = {true, 2, 1e-4, 1, 0.3};
  bool closed = false;
  HostTrainingHooks h = f.hooks();
  // Records whether nothing had been printed when the bar closed. It ends up false if the close
  // comes after the final line, or not at all.
  h.progress_close = [&] { closed = f.lines.empty(); };
  BatchChannel channel(502);
  for (int i = 0; i < 500; ++i) channel.put_pending({Kind::batch, 0, nullptr});
  channel.put_pending({Kind::end, -1, nullptr});
  SamplerSlot slot;
  EXPECT_TRUE(run_host_training(f.run, channel, slot, h));
  EXPECT_EQ(f.steps, 150);  // epoch 1 sets the best, epochs 2 and 3 exhaust the patience
  EXPECT_TRUE(closed);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back(), "Training Done (early stopped at epoch 3 of 10).");
}

// ------------------------------------------------------------ the encoder's typed state

TEST(EncoderState, PrecisionFollowsTheTrainDtypeAndALoadForgetsThePrevious) {
  std::vector<std::string> lines;
  EncoderState s(backend_settings("native_wgpu", std::string("auto"), lines));
  EXPECT_TRUE(s.native());
  const struct { const char* dtype; quorlib::raster::ValueType type; int bytes; } cases[] = {
      {"float16", quorlib::raster::ValueType::float16, 2}, {"float32", quorlib::raster::ValueType::float32, 4}};
  for (const auto& c : cases) {
    s.set_train_dtype(c.dtype);
    EXPECT_EQ(s.train_dtype(), c.dtype);
    EXPECT_EQ(s.value_type(), c.type);
    EXPECT_EQ(s.bytes_per_value(), c.bytes);
  }
  // The names must match exactly, unlike the setting of half_stream_targets, which ignores case.
  // "auto" is resolved by backend_settings and is not a precision that can be set here.
  for (const char* refused : {"auto", "float64", "Float16", ""}) {
    EXPECT_THROW(s.set_train_dtype(refused), quorlib::ValueError) << refused;
    EXPECT_EQ(s.train_dtype(), "float32") << refused;  // a refusal changes nothing
  }
  // One field of each lifetime: the gaps and the range belong to a load and are reset, while the
  // empty bands must survive it.
  s.loaded_gaps = 7;
  s.zarr_range = std::pair{0.0, 1.0};
  s.empty_bands = {1};
  s.forget_load();
  EXPECT_EQ(s.loaded_gaps, 0);
  EXPECT_FALSE(s.zarr_range);
  EXPECT_EQ(s.empty_bands, std::vector<std::int64_t>{1});  // the preparation's, not the load's
  EXPECT_FALSE(EncoderState(backend_settings("tcnn_cuda", std::string("float32"), lines)).native());
}

// The values an encoder holds: "auto" keeps them float32 (a volume given as
// float16 as it is) whatever precision it chose for the training targets; a
// precision asked for by name holds them in that precision.
TEST(EncoderState, AutoHoldsItsValuesAsFloat32) {
  using V = quorlib::raster::ValueType;
  const struct {
    const char* mode;
    const char* dtype;
    bool set_after;  // the precision set by name after construction
    // The type of the volume handed in, or no value if none is known. Under "auto" only float16 is
    // kept as it is; float64 is narrowed to float32.
    std::optional<V> given;
    const char* train;
    V held;
  } cases[] = {
      {"native_wgpu", "auto", false, std::nullopt, "float16", V::float32},
      {"native_wgpu", "auto", false, V::float32, "float16", V::float32},
      {"native_wgpu", "auto", false, V::float64, "float16", V::float32},
      {"native_wgpu", "auto", false, V::float16, "float16", V::float16},
      {"native_cpu", "auto", false, std::nullopt, "float32", V::float32},
      {"native_cpu", "auto", false, V::float16, "float32", V::float16},
      {"native_wgpu", "float16", false, V::float32, "float16", V::float16},
      {"native_wgpu", "float32", false, V::float16, "float32", V::float32},
      {"native_wgpu", "auto", true, V::float32, "float16", V::float16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.dtype);
    std::vector<std::string> lines;
    EncoderState s(backend_settings(c.mode, std::string(c.dtype), lines));
    // Setting float16 by name does not change the training precision that "auto" had chosen on
    // wgpu, yet it changes the held type from float32 to float16. The state must therefore
    // remember how the precision was chosen, not just its value.
    if (c.set_after) s.set_train_dtype(c.train);
    EXPECT_EQ(s.train_dtype(), c.train);
    EXPECT_EQ(s.held_type(c.given), c.held);
  }
}

// Each row of values is one position at one time, so times * spatial must cover the rows. 10 rows
// over 4 positions need 3 times, the last one partly filled; 2 times reach only 8 rows and are
// refused.
TEST(EncoderWorkflow, PreparedTablesMustAgree) {
  const std::string rows = "cpu_mask has 11 entries for 12 rows of cpu_values";
  const std::string tables = "xyz_cache, time_lut and meta_info's height and width do not match cpu_values";
  const std::string coords = "xyz_cache must hold finite numbers", times = "time_lut must hold finite numbers";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    std::int64_t mask, rows;
    // The coordinate table needs two dimensions with two columns and at least as many rows as
    // there are positions: 6 rows for 4 positions pass, 3 do not. A flat {8} is refused although
    // it holds as many numbers as {4, 2}.
    std::vector<std::int64_t> shape;
    std::int64_t times, spatial;
    std::string message;  // empty: accepted
    float bad_coordinate = 0.5f, bad_time = 0.5f;  // the last coordinate and time
  } cases[] = {
      {12, 12, {4, 2}, 3, 4, ""},       {12, 12, {6, 2}, 3, 4, ""},     {11, 12, {4, 2}, 3, 4, rows},
      {12, 12, {3, 2}, 3, 4, tables},   {12, 12, {4, 3}, 3, 4, tables}, {12, 12, {8}, 3, 4, tables},
      {12, 12, {4, 2}, 2, 4, tables},   {12, 12, {4, 2}, 3, 0, tables}, {10, 10, {4, 2}, 3, 4, ""},
      {10, 10, {4, 2}, 2, 4, tables},   {12, 12, {4, 2}, 3, 4, coords, nan},
      {12, 12, {4, 2}, 3, 4, coords, inf}, {12, 12, {4, 2}, 3, 4, times, 0.5f, nan},
      {12, 12, {4, 2}, 3, 4, times, 0.5f, -inf},
  };
  for (const auto& c : cases) {
    std::int64_t n = 1;
    for (const std::int64_t d : c.shape) n *= d;
    std::vector<float> spatial(static_cast<std::size_t>(n), 0.5f), lut(static_cast<std::size_t>(c.times), 0.5f);
    // The bad number goes into the last element, so a check that does not scan to the end would
    // miss it.
    spatial.back() = c.bad_coordinate;
    lut.back() = c.bad_time;
    if (c.message.empty()) {
      EXPECT_NO_THROW(check_fit_tables(c.mask, c.rows, c.shape, spatial, lut, c.spatial));
      // Without this the accepted case would go on to the try block and be reported as a failure
      // for not throwing.
      continue;
    }
    try {
      check_fit_tables(c.mask, c.rows, c.shape, spatial, lut, c.spatial);
      ADD_FAILURE() << c.message;
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}
