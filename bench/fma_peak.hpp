// The machine's FMA peak as the benchmarks measure it: independent chains of
// vector FMAs of the widest kind the processor has, on one thread or on
// several at once (timed from one start to the last end).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

// Twelve independent chains of vector FMAs: enough to cover the latency of
// two FMA units.
#define QUORLIB_FMA_LOOP(NAME, VW, TARGET)                                           \
  TARGET inline double NAME(long iterations) {                                       \
    typedef float vf __attribute__((vector_size(VW * sizeof(float))));               \
    vf acc[12];                                                                      \
    for (int i = 0; i < 12; ++i) acc[i] = vf{} + static_cast<float>(i);              \
    const vf a = vf{} + 0.999999f;                                                   \
    const vf b = vf{} + 1e-7f;                                                       \
    for (long n = 0; n < iterations; ++n) {                                          \
      _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) acc[i] = acc[i] * a + b; \
    }                                                                                \
    float sink = 0;                                                                  \
    for (int i = 0; i < 12; ++i) sink += acc[i][0];                                  \
    benchmark::DoNotOptimize(sink);                                                  \
    return 2.0 * 12 * VW * static_cast<double>(iterations);                          \
  }

QUORLIB_FMA_LOOP(fma_loop_avx512, 16, __attribute__((target("avx512f,fma"))))
QUORLIB_FMA_LOOP(fma_loop_avx2, 8, __attribute__((target("avx2,fma"))))
QUORLIB_FMA_LOOP(fma_loop_sse, 4, )

// The FMA loop of the widest kind the processor has.
inline double (*fma_loop())(long) {
  if (__builtin_cpu_supports("avx512f")) return fma_loop_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fma_loop_avx2;
  return fma_loop_sse;
}

inline constexpr long kFmaIterations = 50'000'000;

// FLOP/s of one thread running independent vector FMAs of the widest kind.
inline double fma_peak_one_thread() {
  double (*loop)(long) = fma_loop();
  loop(kFmaIterations / 10);
  const auto t0 = std::chrono::steady_clock::now();
  const double flops = loop(kFmaIterations);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return flops / s;
}

// FLOP/s of `threads` threads running the loop at once: every thread warms
// up, then all start from one barrier, and the work of all of them is
// divided by the time from that start to the last thread's end. Threads that
// do not run at the same time (fewer free cores than threads) so lower the
// rate, as they lower a parallel kernel's.
inline double fma_peak_all_threads(int threads) {
  using Clock = std::chrono::steady_clock;
  double (*loop)(long) = fma_loop();
  const std::size_t n = static_cast<std::size_t>(threads < 1 ? 1 : threads);
  Clock::time_point start_time;
  std::barrier start(static_cast<std::ptrdiff_t>(n), [&start_time]() noexcept { start_time = Clock::now(); });
  std::vector<double> flops(n);
  std::vector<Clock::time_point> ends(n);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < n; ++i)
    pool.emplace_back([&, i] {
      loop(kFmaIterations / 10);
      start.arrive_and_wait();
      flops[i] = loop(kFmaIterations);
      ends[i] = Clock::now();
    });
  for (auto& t : pool) t.join();
  double sum = 0;
  Clock::time_point last = start_time;
  for (std::size_t i = 0; i < n; ++i) {
    sum += flops[i];
    last = std::max(last, ends[i]);
  }
  return sum / std::chrono::duration<double>(last - start_time).count();
}

#undef QUORLIB_FMA_LOOP

}  // namespace bench
