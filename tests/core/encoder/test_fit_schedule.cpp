// The training schedule, early stop, option checks and the batch hand-over.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "encoder/band_weights.hpp"
#include "encoder/stream_training.hpp"

using namespace quorlib::encoder;

TEST(FitSchedule, CosineLearningRate) {
  const TrainingSchedule s(step_plan(1000000, 262144, 100), 0.01, {});
  EXPECT_DOUBLE_EQ(s.eta_min(), 0.0001);
  EXPECT_DOUBLE_EQ(s.learning_rate(0), 0.01);
  // Steps count from 0, so 2004 is the last of 2005. The cosine has almost reached its end there
  // and adds about 6e-9 to the floor of 0.0001.
  EXPECT_NEAR(s.learning_rate(2004), 0.000100006, 1e-9);
  const TrainingSchedule flat(step_plan(10, 1, 1), 0.00005, {});
  // A starting rate of 0.00005 is already below the 0.0001 floor seen above; the rate then stays
  // constant and does not climb towards it.
  EXPECT_DOUBLE_EQ(flat.learning_rate(1000), 0.00005);
}

TEST(FitSchedule, LossReadSteps) {
  const TrainingSchedule s(step_plan(1000000, 262144, 100), 0.01, {});  // 2005 steps, epochs of 20
  int reads = 0;
  for (std::int64_t k = 1; k <= 2005; ++k) reads += s.reads_loss(k);
  // 2005 steps hold 100 full epochs of 20 and a last short one of 5, giving 101 epoch ends. The
  // reads at multiples of 100 coincide with epoch ends and add none.
  EXPECT_EQ(reads, 101);
  const TrainingSchedule t(step_plan(250, 1, 10), 0.01, {});  // epochs of 250
  // In a long epoch the loss is read at each hundredth step and again at the epoch's last step,
  // even when that is no multiple of 100.
  EXPECT_TRUE(t.reads_loss(100) && t.reads_loss(200) && t.reads_loss(250));
  EXPECT_FALSE(t.reads_loss(249));
}

TEST(FitSchedule, EarlyStopWithoutImprovement) {
  // Epochs of one step; a flat loss: epoch 1 sets the best, 2-4 count nothing,
  // 5-14 count 1..10, the run stops at the end of epoch 14.
  TrainingSchedule s(step_plan(1, 1, 3000), 0.01, {true, 10, 1e-4, 5, 0.3});
  // The epoch counts worked out above hold only if one call of step_done closes one epoch.
  ASSERT_EQ(s.plan().reporting_steps_per_epoch, 1);
  std::int64_t stopped_at = 0;
  for (int k = 1; k <= 100 && !stopped_at; ++k)
    if (s.step_done(1.0)) stopped_at = s.epoch();
  EXPECT_EQ(stopped_at, 14);
  // An improvement of exactly min_delta_rel is none.
  TrainingSchedule e(step_plan(1, 1, 3000), 0.01, {true, 1, 0.5, 1, 1.0});
  // The first epoch has nothing to compare with and just sets the best loss.
  EXPECT_FALSE(e.step_done(1.0));
  // Going from 1.0 to 0.5 is a relative gain of exactly 0.5. The gain has to exceed min_delta_rel,
  // so this epoch counts as one without improvement and a patience of 1 is used up.
  EXPECT_TRUE(e.step_done(0.5));
  // Means are over the losses read in the epoch.
  TrainingSchedule m(step_plan(250, 1, 10), 0.01, {false});
  // Steps without a reading pass nullopt and must not enter the mean, which is 550 / 3 over three
  // readings and not a sum divided by 250.
  for (int k = 1; k <= 250; ++k) m.step_done(k % 100 == 0 || k == 250 ? std::optional<double>(k) : std::nullopt);
  EXPECT_DOUBLE_EQ(m.last_mean_loss(), (100.0 + 200.0 + 250.0) / 3.0);
}

TEST(FitSchedule, ImportancePlanAndOptionChecks) {
  const auto p = importance_plan(true, step_plan(1000000, 262144, 100), 0.1, 5);
  // A tenth of 2005 steps is 200.5, which becomes 200 whole steps. The refresh interval is 5
  // epochs of 20 steps.
  EXPECT_EQ(p.warmup_steps, 200);
  EXPECT_EQ(p.refresh_steps, 100);
  // Rows with two bad values pin the order of the checks: with batch and epochs both 0, the batch
  // is reported. The NaN row matters because NaN is neither below 0 nor above 1, so a plain range
  // comparison would let it through. Limits such as a fraction of 0 or 1 and an alpha of 0 are
  // accepted, since those rows fail on a later check.
  const struct { const char* loss; double frac, alpha; std::int64_t refresh, batch, epochs; const char* msg; } bad[] = {
      {"MAE", 0.1, 1, 5, 1, 1, "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {"MSE", 1.5, 1, 5, 1, 1, "imp_warmup_frac must be between 0 and 1"},
      {"MSE", NAN, 1, 5, 1, 1, "imp_warmup_frac must be between 0 and 1"},
      {"MSE", 0, -0.1, 5, 1, 1, "imp_alpha must be non-negative"},
      {"MSE", 0, 0, 0, 1, 1, "imp_refresh_epochs must be positive"},
      {"MSE_RRMSE", 1, 0, 1, 0, 0, "batch_size must be positive"},
      {"MSE", 1, 0, 1, 1, 0, "epochs must be positive"}};
  for (const auto& b : bad) {
    FitOptions o;
    o.loss_type = b.loss;
    o.imp_warmup_frac = b.frac;
    o.imp_alpha = b.alpha;
    o.imp_refresh_epochs = b.refresh;
    o.batch_size = b.batch;
    o.epochs = b.epochs;
    try {
      check_fit_options(o);
      ADD_FAILURE() << b.msg;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), b.msg);
    }
  }
}

// The streaming fit asks less of the loss and words its refusals its own way;
// the same record passes one path and fails the other.
TEST(FitOptionsRecord, StreamingChecksAndTheSecondLearningRate) {
  // The columns are ordered differently from the table of the in-memory checks: epochs and batch
  // come right after the loss. Epochs and batch share one message here, and so do alpha and
  // refresh.
  const struct { const char* loss; std::int64_t epochs, batch; double frac, alpha; std::int64_t refresh; const char* msg; }
      bad[] = {
          {"MSE_RRMSE", 1, 1, 0.1, 1, 5, "native streaming currently supports loss_type='MSE' only"},
          {"MSE", 0, 1, 0.1, 1, 5, "epochs and batch_size must be positive"},
          {"MSE", 1, 0, 0.1, 1, 5, "epochs and batch_size must be positive"},
          {"MSE", 1, 1, NAN, 1, 5, "imp_warmup_frac must be between 0 and 1"},
          {"MSE", 1, 1, 0.1, -1, 5, "importance alpha must be non-negative and refresh positive"},
          {"MSE", 1, 1, 0.1, 1, 0, "importance alpha must be non-negative and refresh positive"}};
  for (const auto& b : bad) {
    FitOptions o;
    o.loss_type = b.loss;
    o.epochs = b.epochs;
    o.batch_size = b.batch;
    o.imp_warmup_frac = b.frac;
    o.imp_alpha = b.alpha;
    o.imp_refresh_epochs = b.refresh;
    try {
      check_stream_options(o);
      ADD_FAILURE() << b.msg;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), b.msg);
    }
  }
  // Only the loss differs from the defaults, so the differing outcome of the two checks comes from
  // the loss alone.
  FitOptions rrmse;
  rrmse.loss_type = "MSE_RRMSE";
  EXPECT_NO_THROW(check_fit_options(rrmse));
  EXPECT_THROW(check_stream_options(rrmse), quorlib::ValueError);

  FitOptions o;
  // No line is due while lr_hash is unset, nor when it equals lr, because ignoring it then changes
  // nothing.
  EXPECT_FALSE(lr_hash_line(o));
  o.lr_hash = o.lr;
  EXPECT_FALSE(lr_hash_line(o));
  // NaN compares unequal to any rate, so it brings up the notice just as a different number does.
  for (const double other : {0.1, double(NAN)}) {
    o.lr_hash = other;
    EXPECT_EQ(lr_hash_line(o), "Native training uses one Adam learning rate; lr_hash is ignored.");
  }
}

TEST(FitBandWeights, WorkedExamples) {
  const std::array<double, 2> r[] = {{0, 10}, {100, 200}};
  const std::vector<float> half{0.5f, 0.5f, 0.5f, 0.5f}, zero(4, 0.0f);
  const std::vector<std::uint32_t> both{0, 1};
  auto a = rrmse_loss_weights<float, std::uint32_t>(half, 2, both, r, false);
  // Power is the mean square in physical units: 0.5 in the range 0 to 10 is 5, squared 25; in 100
  // to 200 it is 150, squared 22500.
  EXPECT_DOUBLE_EQ(a.band_power[0], 25);
  EXPECT_DOUBLE_EQ(a.band_power[1], 22500);
  // Each band's squared range is divided by its power: 100 / 25 = 4 and 10000 / 22500 = 0.444.
  // Their mean is 2.222, and dividing by it gives the weights 1.8 and 0.2, which average 1.
  EXPECT_NEAR(a.relative_scale, 2.2222222, 1e-6);
  EXPECT_FLOAT_EQ(a.weights[0], 1.8f);
  EXPECT_FLOAT_EQ(a.weights[1], 0.2f);
  auto b = rrmse_loss_weights<float, std::uint32_t>(zero, 2, both, r, false);
  // Band 0 is 0 in physical units, so its power is raised to 0.0001 to avoid a division by zero.
  // The ratios become 1000000 and 1, with a mean of 500000.5.
  EXPECT_DOUBLE_EQ(b.band_power[0], 0.0001);
  EXPECT_DOUBLE_EQ(b.relative_scale, 500000.5);
  EXPECT_NEAR(b.weights[0], 1.999998, 1e-6);
  auto none = rrmse_loss_weights<float, std::uint32_t>(zero, 2, {}, r, false);
  // Without rows both bands get the same power, so the squared ranges 100 and 10000 alone set the
  // weights: 100 / 5050 and 10000 / 5050.
  EXPECT_NEAR(none.weights[0], 0.0198, 1e-4);
  EXPECT_NEAR(none.weights[1], 1.9802, 1e-4);
  // Four outputs over two bands: columns 0 and 2 take band 0.
  const std::vector<float> four{0.5f, 0.5f, 0.5f, 0.5f};
  const std::vector<std::int64_t> one{0};
  auto c = rrmse_loss_weights<float, std::int64_t>(four, 4, one, r, false);
  EXPECT_EQ(c.weights[0], c.weights[2]);
  EXPECT_EQ(c.weights[1], c.weights[3]);
  const std::array<double, 2> flat[] = {{5, 5}, {0, 1}};
  auto d = rrmse_loss_weights<float, std::int64_t>(four, 2, one, flat, false);
  // A band whose limits are equal has a squared range of 0 and so no weight. The other band takes
  // 2, which keeps the average at 1.
  EXPECT_EQ(d.weights[0], 0.0f);
  EXPECT_FLOAT_EQ(d.weights[1], 2.0f);
  const std::array<double, 2> bands4[] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
  const std::vector<float> six(6, 0.5f);
  // Six outputs cannot be shared evenly among four bands, and the call is refused whichever way
  // the last flag is set.
  EXPECT_THROW((rrmse_loss_weights<float, std::int64_t>(six, 6, one, bands4, false)), quorlib::ValueError);
  EXPECT_THROW((rrmse_loss_weights<float, std::int64_t>(six, 6, one, bands4, true)), quorlib::ValueError);
}

TEST(FitLossWeights, GapsCountInNoBandsPower) {
  // Two bands [[0, 10], [100, 200]]; band 0 of one row is a gap. Band 0's
  // power is the mean over its two finite values, band 1's over all three.
  const std::array<double, 2> r[] = {{0, 10}, {100, 200}};
  // Values run row by row with the bands side by side, so the NaN is band 0 of row 1. The results
  // below equal those without a gap because the remaining values are all the same.
  const std::vector<float> values{0.5f, 0.5f, NAN, 0.5f, 0.5f, 0.5f};
  const std::vector<std::uint32_t> rows{0, 1, 2};
  const auto w = rrmse_loss_weights<float, std::uint32_t>(values, 2, rows, r, false);
  EXPECT_DOUBLE_EQ(w.band_power[0], 25);
  EXPECT_DOUBLE_EQ(w.band_power[1], 22500);
  EXPECT_NEAR(w.relative_scale, 2.2222222, 1e-6);
  EXPECT_FLOAT_EQ(w.weights[0], 1.8f);
  EXPECT_FLOAT_EQ(w.weights[1], 0.2f);
  // float16 values and an infinity follow the same rule.
  const std::vector<quorlib::Half> half{quorlib::to_half(0.5f), quorlib::to_half(INFINITY), quorlib::to_half(0.5f),
                                        quorlib::to_half(0.5f)};
  const std::vector<std::int64_t> two{0, 1};
  const auto h = rrmse_loss_weights<quorlib::Half, std::int64_t>(half, 2, two, r, false);
  // Band 1 has one finite value left, 0.5 or 150 in physical units, and its power rests on that
  // value alone.
  EXPECT_DOUBLE_EQ(h.band_power[1], 22500);
  EXPECT_FLOAT_EQ(h.weights[1], 0.2f);
}

TEST(FitChannel, ProducerDeliversBatchesThenTheEnd) {
  BatchChannel ch(2, std::chrono::milliseconds(10));
  SamplerSlot slot;
  // Indexed by buffer number. The consumer may read an entry only between taking that buffer and
  // returning it, since afterwards the producer can fill it again.
  std::vector<std::vector<std::uint64_t>> seen(2);
  std::thread producer([&] {
    produce_batches({10, 4, 3, 5, 42}, ch, slot, [&](std::span<const std::uint64_t> o, int b) {
      seen[static_cast<std::size_t>(b)].assign(o.begin(), o.end());
    }, nullptr);
  });
  int batches = 0;
  for (;;) {
    // The timeout turns a stalled producer into a failed assertion instead of a test that hangs.
    auto item = ch.take_pending(std::chrono::seconds(5));
    ASSERT_TRUE(item);
    if (item->kind == BatchChannel::Item::Kind::end) break;
    ASSERT_EQ(item->kind, BatchChannel::Item::Kind::batch);
    EXPECT_EQ(seen[static_cast<std::size_t>(item->buffer)].size(), 4u);
    // Two buffers serve five batches, so the producer can go on only if they come back.
    ch.return_free(item->buffer);
    ++batches;
  }
  producer.join();
  EXPECT_EQ(batches, 5);
}

TEST(FitChannel, FailureArrivesAfterEarlierBatches) {
  BatchChannel ch(3, std::chrono::milliseconds(10));
  SamplerSlot slot;
  int calls = 0;
  std::thread producer([&] {
    produce_batches({10, 4, 3, 100, 42}, ch, slot, [&](std::span<const std::uint64_t>, int) {
      // The exception is thrown on the producer's thread. It has to travel through the channel as
      // an item, or it would end the whole program.
      if (++calls == 3) throw std::runtime_error("gather failed");
    }, nullptr);
  });
  using Kind = BatchChannel::Item::Kind;
  std::vector<Kind> kinds;
  for (;;) {
    auto item = ch.take_pending(std::chrono::seconds(5));
    ASSERT_TRUE(item);
    kinds.push_back(item->kind);
    if (item->kind == Kind::batch) ch.return_free(item->buffer);
    if (item->kind == Kind::error) {
      // The item carries the original exception, so its type survives the change of thread.
      EXPECT_THROW(std::rethrow_exception(item->error), std::runtime_error);
    }
    if (item->kind == Kind::end) break;
  }
  producer.join();
  // The two batches filled before the failure are still delivered, and the end marker follows the
  // error, so a consumer can loop until the end in both outcomes.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::batch, Kind::batch, Kind::error, Kind::end}));
}

TEST(FitChannel, StopWhilePendingIsFullEndsTheProducer) {
  BatchChannel ch(2, std::chrono::milliseconds(10));
  SamplerSlot slot;
  // No buffer is ever returned here, so the producer fills both and then waits with most of its
  // 1000 steps undone.
  std::thread producer([&] { produce_batches({10, 4, 3, 1000, 42}, ch, slot, [](auto, int) {}, nullptr); });
  // The pause gives the producer time to fill both buffers before the stop; the count of 2 below
  // depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ch.stop();
  producer.join();  // returns: every wait re-checks the flag
  int items = 0;
  while (ch.take_pending(std::chrono::milliseconds(1))) ++items;
  // Stopping does not discard what is already pending.
  EXPECT_EQ(items, 2);  // the two full batches; no end marker after the stop
}

TEST(LossFields, TheProgressBarFieldsOfEveryTrainingLoop) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    double loss, lr;
    // When a scale is given, the relative error takes the place of the learning rate in the
    // fields.
    std::optional<double> rrmse_scale;
    Fields want;
  };
  const std::vector<Case> cases{
      {0.0123456, 0.01, std::nullopt, {{"loss", "1.23e-02"}, {"lr", "1.00e-02"}}},
      {2.5e-5, 3e-4, std::nullopt, {{"loss", "2.50e-05"}, {"lr", "3.00e-04"}}},
      // 100 * sqrt(0.0004 * 25) = 10 percent; a negative loss reads 0.
      {0.0004, 0.01, 25.0, {{"loss", "4.00e-04"}, {"rrmse", "10.00%"}}},
      {-1e-9, 0.01, 1.0, {{"loss", "-1.00e-09"}, {"rrmse", "0.00%"}}},
  };
  // Fields are compared in order as well as in text. For a negative loss just the percentage is
  // held at 0, while the loss keeps its sign.
  for (const Case& c : cases) EXPECT_EQ(loss_fields(c.loss, c.lr, c.rrmse_scale), c.want) << c.loss;
}
