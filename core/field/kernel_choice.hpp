// The compiled variants of the field kernels. On x86-64 the kernels are built
// for three instruction-set levels and the best one the processor supports is
// chosen at run time; elsewhere only the baseline build exists.
#pragma once

#include <string_view>

namespace quorlib::field {

enum class KernelChoice {
  best,       // the widest variant this processor supports
  x86_64_v4,  // AVX-512
  x86_64_v3,  // AVX2 + FMA
  baseline,   // the build's default instruction set
};

bool kernel_supported(KernelChoice choice) noexcept;
// "x86-64-v4", "x86-64-v3" or "baseline"; `best` gives the name it resolves to.
const char* kernel_name(KernelChoice choice) noexcept;
// The choice a name stands for: "best" or one of the names above; ValueError
// "unknown kernel variant '<name>'" otherwise.
KernelChoice kernel_choice_named(std::string_view name);

}  // namespace quorlib::field
