// The machine's FMA peak as the benchmarks measure it: independent chains of
// vector FMAs of the widest kind the processor has, on one thread or on
// several at once.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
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

// FLOP/s of one thread running independent vector FMAs of the widest kind.
inline double fma_peak_one_thread() {
  double (*loop)(long) = fma_loop_sse;
  if (__builtin_cpu_supports("avx512f"))
    loop = fma_loop_avx512;
  else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    loop = fma_loop_avx2;
  constexpr long kIterations = 50'000'000;
  loop(kIterations / 10);
  const auto t0 = std::chrono::steady_clock::now();
  const double flops = loop(kIterations);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return flops / s;
}

inline double fma_peak_all_threads(int threads) {
  std::vector<double> rates(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&rates, i] { rates[static_cast<std::size_t>(i)] = fma_peak_one_thread(); });
  for (auto& t : pool) t.join();
  double sum = 0;
  for (double r : rates) sum += r;
  return sum;
}

#undef QUORLIB_FMA_LOOP

}  // namespace bench
