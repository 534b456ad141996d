// How the native trainer's step scales with the thread count on the default
// model (28.4 M weights): for each batch and thread count, the median time
// and the best time of a training step (forward, loss gradient, backward,
// Adam), their speed-ups over one thread, the Adam update alone on a buffer
// of the same size and its share of the step, beside the speed-up of the FMA
// peak measured on as many threads just before each row (so that a shared
// machine's load shows in both). The load average is printed before and
// after.
//
//   bench_step_scaling [--threads=1,2,4,8] [--batches=65536,524288] [--steps=7] [--model=main]
//
// --model=main measures the main job's model (examples/compress_tour.py;
// its CPU batch is 26624) instead of the default one.
#include "default_model.hpp"
#include "fma_peak.hpp"

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_pool.hpp"
#include "field/field.hpp"
#include "nn/optimizers/adam.hpp"
#include "trainer/trainer.hpp"

namespace qf = quorlib::field;
namespace tr = quorlib::trainer;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<long> parse_list(std::string_view text) {
  std::vector<long> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item(text.substr(start, end - start));
    char* stop = nullptr;
    const long v = std::strtol(item.c_str(), &stop, 10);
    if (item.empty() || *stop != '\0' || v < 1) {
      std::fprintf(stderr, "not a list of positive integers: %.*s\n", static_cast<int>(text.size()), text.data());
      std::exit(2);
    }
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Times {
  double median = 0;
  double best = 0;
  double cpu = 0;  // mean CPU time per call, over all threads
};

template <class Body>
Times step_times(int repeats, Body&& body) {
  body();  // warm-up: sizes the workspace and grows the pool
  std::vector<double> t;
  const double cpu0 = process_cpu_seconds();
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    body();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double cpu = (process_cpu_seconds() - cpu0) / repeats;
  std::sort(t.begin(), t.end());
  const std::size_t n = t.size();
  return {n % 2 ? t[n / 2] : 0.5 * (t[n / 2 - 1] + t[n / 2]), t.front(), cpu};
}

struct Row {
  long batch;
  long threads;
  Times step;
  Times adam;
  double fma;  // FMA peak on this many threads, measured just before
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> thread_counts{1, 8};
  std::vector<long> batches{1L << 16, 1L << 19};
  int steps = 7;
  bool main_model = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--threads="))
      thread_counts = parse_list(arg.substr(10));
    else if (arg.starts_with("--batches="))
      batches = parse_list(arg.substr(10));
    else if (arg.starts_with("--steps="))
      steps = static_cast<int>(parse_list(arg.substr(8)).front());
    else if (arg == "--model=main")
      main_model = true;
    else {
      std::fprintf(stderr, "usage: %s [--threads=1,8] [--batches=65536,524288] [--steps=7] [--model=main]\n",
                   argv[0]);
      return 2;
    }
  }

  tr::TrainerConfig config;
  config.field = main_model ? bench::main_job_field_config() : bench::default_field_config();
  const qf::FieldLayout layout(config.field);
  std::printf("field: %zu weights; kernels %s; %d CPUs available; load average %s\n", layout.n_params(),
              qf::kernel_name(qf::KernelChoice::best), quorlib::threads::hardware_threads(),
              load_average().c_str());
  std::vector<float> weights(layout.n_params());
  std::vector<Row> rows;
  for (const long batch : batches) {
    std::vector<float> coords(3 * static_cast<std::size_t>(batch));
    bench::fill_random(weights, coords);
    std::vector<float> targets(static_cast<std::size_t>(batch) * static_cast<std::size_t>(layout.output_dim()));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& t : targets) t = u(gen);
    const quorlib::nn::TargetView target_view{std::span<const float>(targets)};
    for (const long n : thread_counts) {
      const int threads = static_cast<int>(n);
      const double fma = threads == 1 ? bench::fma_peak_one_thread() : bench::fma_peak_all_threads(threads);
      Times step;
      {
        tr::NativeTrainer trainer(config, tr::Device::cpu);
        trainer.set_thread_count(threads);
        trainer.set_weights(weights);
        step = step_times(steps, [&] { (void)trainer.train_step(coords, target_view, 1e-3f, false); });
      }
      // The Adam update alone, on buffers of the same size and thread count.
      quorlib::nn::Adam adam;
      adam.reset(weights.size());
      std::vector<float> params = weights, grads(weights.size(), 1e-3f);
      const Times adam_t = step_times(steps, [&] { adam.step(params, grads, 1e-3f, threads); });
      rows.push_back({batch, n, step, adam_t, fma});
      std::fprintf(stderr, "batch %ld, %ld threads: %.1f ms/step\n", batch, n, step.median * 1e3);
    }
  }

  // Speed-ups of the median step and of the best one (the latter less
  // disturbed by other work on a shared machine), beside the FMA peak's.
  // "CPU ms" is the step's CPU time (all threads; on one thread, the figure
  // least disturbed by other work), "CPU x" that over the one on one thread:
  // above 1, the threads slow each other (memory, caches); "busy" is the CPU
  // time over threads x median wall time: below 100 %, threads wait (for a
  // barrier, or for a CPU that other work holds).
  std::printf("\n%7s %7s %8s %8s %8s %7s %7s %7s %6s %7s %6s %6s %9s\n", "batch", "threads", "ms/step", "best ms",
              "speed-up", "per N", "best x", "Adam ms", "Adam %", "CPU ms", "CPU x", "busy", "FMA ratio");
  for (const Row& r : rows) {
    const Row* one = nullptr;
    for (const Row& o : rows)
      if (o.batch == r.batch && o.threads == 1) one = &o;
    const double speedup = one ? one->step.median / r.step.median : 0;
    const double best = one ? one->step.best / r.step.best : 0;
    std::printf("%7ld %7ld %8.1f %8.1f %7.2fx %7.3f %6.2fx %7.1f %5.1f%% %7.1f %5.2fx %5.0f%% %8.2fx\n", r.batch,
                r.threads, r.step.median * 1e3, r.step.best * 1e3, speedup, speedup / static_cast<double>(r.threads),
                best, r.adam.median * 1e3, 100.0 * r.adam.median / r.step.median, r.step.cpu * 1e3,
                one ? r.step.cpu / one->step.cpu : 0.0,
                100.0 * r.step.cpu / (static_cast<double>(r.threads) * r.step.median), one ? r.fma / one->fma : 0.0);
  }
  std::printf("load average after: %s (the machine may be shared)\n", load_average().c_str());
  return 0;
}
