// Inner kernels of the field, one table of them per instruction-set variant.
// Internal to core/field: the driver (field.cpp) prepares blocks of
// kBlockRows rows and calls these on them.
//
// The variant sources are compiled with different -march flags. They call no
// inline function of another header (grid_index.hpp gives them constants
// only) and keep all code in an anonymous namespace, so no function built for
// a wider instruction set can be picked by the linker for the rest of the
// program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field/kernel_choice.hpp"

namespace quorlib::field::detail {

inline constexpr int kBlockRows = 64;  // rows per block; a multiple of 16
inline constexpr int kMaxFeatures = 64;

// One level of a grid as the kernels see it.
struct LevelView {
  const float* table = nullptr;  // the level's block of the grid table
  std::int64_t n_verts = 0;
  std::int64_t table_size = 0;  // a power of two when hashed
  float scale = 0;
  bool hashed = false;
};

// Encodes kBlockRows rows on the n_levels levels of a `dim`-D grid (2 or 3):
// pos[d] holds coordinate d of the rows, and feature f of level l for row b
// goes to out[(l * features + f) * kBlockRows + b].
using EncodeFn = void (*)(int dim, int features, const LevelView* levels, int n_levels,
                          const float* const* pos, float* out);

// Adds the gradient of the first n_rows rows of a block (feature f of row b
// at dfeat[b * features + f]) to the table entries they read whose first
// float lies in [first, last); grad is the level's block of the gradient
// buffer. Each entry receives its terms in the same order (rows, then
// corners) whatever the range, so that a level scattered in several ranges
// gets the same sums as in one.
using ScatterFn = void (*)(int dim, int features, const LevelView& level, const float* const* pos,
                           int n_rows, const float* dfeat, float* grad, std::int64_t first,
                           std::int64_t last);

enum class GemmMode { store, store_relu, accumulate };

// C[m x n] = A[m x k] . X[k x n] (or += with accumulate), all row-major with
// leading dimensions lda, ldx, ldc. m is a multiple of 4, n of 16, and k is at least 1.
using GemmFn = void (*)(GemmMode mode, int m, int n, int k, const float* a, int lda, const float* x,
                        int ldx, float* c, int ldc);

// The table entry of a vertex given as 64-bit coordinates (dim of them), by
// the definition (grid_index.hpp). The kernels' path for blocks with rows far
// outside the unit cube; compiled once, for the baseline instruction set.
std::int64_t wide_level_index(const LevelView& level, const std::int64_t* vertex, int dim) noexcept;

// dst[j * ldd + i] = src[i * lds + j] for i < rows, j < cols.
using TransposeFn = void (*)(int rows, int cols, const float* src, int lds, float* dst, int ldd);

// grad[i] = 0 where activation[i] <= 0 (the gradient of ReLU; a NaN
// activation passes its gradient on, as the reference network's does).
using ReluMaskFn = void (*)(std::size_t n, const float* activation, float* grad);

struct MatrixKernels {
  GemmFn gemm;
  TransposeFn transpose;
  ReluMaskFn relu_mask;
};

struct EncodeKernels {
  EncodeFn encode;
  ScatterFn scatter;
};

struct KernelSet {
  EncodeFn encode;
  ScatterFn scatter;
  GemmFn gemm;
  TransposeFn transpose;
  ReluMaskFn relu_mask;
};

// Throws NotImplementedError when the processor lacks the variant.
KernelSet kernel_set(KernelChoice choice);

// Defined by the variant sources.
extern const EncodeKernels encode_kernels_baseline;
extern const MatrixKernels matrix_kernels_baseline;
#if defined(QUORLIB_FIELD_X86_VARIANTS)
extern const EncodeKernels encode_kernels_v3;
extern const MatrixKernels matrix_kernels_v3;
extern const EncodeKernels encode_kernels_v4;
extern const MatrixKernels matrix_kernels_v4;
#endif

}  // namespace quorlib::field::detail
