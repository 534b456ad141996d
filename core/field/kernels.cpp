/*
 * Chooses a build of the field kernels at run time and hands out its functions as one table. A
 * request first goes through resolve, which turns `best` into a concrete variant, so the support
 * test, the name and the table agree on what `best` means. The processor's features are queried on
 * each call and no state is kept. When the x86 variants are not built in, resolve gives baseline
 * for `best`, and a variant asked for by name counts as unsupported.
 */
#include "field/kernels.hpp"

#include <string>

#include "common/errors.hpp"
#include "field/grid_index.hpp"

namespace quorlib::field {
namespace {

#if defined(QUORLIB_FIELD_X86_VARIANTS)
// Feature by feature, so that both GCC and clang accept the names.
bool cpu_has_v3() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}
bool cpu_has_v4() noexcept {
  // Includes the v3 test, so a processor that passes here can run both x86 variants.
  return cpu_has_v3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}
#endif

KernelChoice resolve(KernelChoice choice) noexcept {
  if (choice != KernelChoice::best) return choice;
#if defined(QUORLIB_FIELD_X86_VARIANTS)
  // Widest first: a processor with v4 passes the v3 test as well, so the reverse order would not
  // reach v4.
  if (cpu_has_v4()) return KernelChoice::x86_64_v4;
  if (cpu_has_v3()) return KernelChoice::x86_64_v3;
#endif
  return KernelChoice::baseline;
}

}  // namespace

bool kernel_supported(KernelChoice choice) noexcept {
  switch (resolve(choice)) {
#if defined(QUORLIB_FIELD_X86_VARIANTS)
    case KernelChoice::x86_64_v4:
      return cpu_has_v4();
    case KernelChoice::x86_64_v3:
      return cpu_has_v3();
#endif
    case KernelChoice::baseline:
      return true;
    // Reached by the x86 choices when their variants are not built in.
    default:
      return false;
  }
}

const char* kernel_name(KernelChoice choice) noexcept {
  switch (resolve(choice)) {
    case KernelChoice::x86_64_v4:
      return "x86-64-v4";
    case KernelChoice::x86_64_v3:
      return "x86-64-v3";
    default:
      return "baseline";
  }
}

KernelChoice kernel_choice_named(std::string_view name) {
  if (name == "best") return KernelChoice::best;
  for (KernelChoice k : {KernelChoice::x86_64_v4, KernelChoice::x86_64_v3, KernelChoice::baseline})
    if (name == kernel_name(k)) return k;
  throw ValueError("unknown kernel variant '" + std::string(name) + "'");
}

namespace detail {

std::int64_t wide_level_index(const LevelView& level, const std::int64_t* vertex,
                              int dim) noexcept {
  // level_index reads only n_verts, table_size and hashed, so scale and offset are filled with
  // zeros.
  const GridLevel l{level.n_verts, 0.0, level.table_size, level.hashed, 0};
  return level_index(l, std::span<const std::int64_t>(vertex, static_cast<std::size_t>(dim)));
}

namespace {
KernelSet make(const EncodeKernels& e, const MatrixKernels& m) {
  return {e.encode, e.scatter, m.gemm, m.transpose, m.relu_mask};
}
}  // namespace

KernelSet kernel_set(KernelChoice choice) {
  // Must come before the switch: in a build without the x86 variants a named x86 choice would
  // otherwise fall into the default case and get the baseline kernels unnoticed.
  if (!kernel_supported(choice))
    throw NotImplementedError(std::string("field kernels for ") + kernel_name(choice) +
                              " are not available on this processor");
  switch (resolve(choice)) {
#if defined(QUORLIB_FIELD_X86_VARIANTS)
    case KernelChoice::x86_64_v4:
      return make(encode_kernels_v4, matrix_kernels_v4);
    case KernelChoice::x86_64_v3:
      return make(encode_kernels_v3, matrix_kernels_v3);
#endif
    default:
      return make(encode_kernels_baseline, matrix_kernels_baseline);
  }
}

}  // namespace detail
}  // namespace quorlib::field
