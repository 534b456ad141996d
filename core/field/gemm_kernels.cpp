// The matrix kernels of the decoder MLP: C = A . X (optionally with ReLU, or
// accumulated into C) in register tiles of MR rows by NV vectors, block
// transposes, and the ReLU gradient mask. Built once per instruction-set
// variant (see kernels.hpp), with contraction on so that each multiply-add
// is one fused instruction.
#include <stddef.h>
#include <string.h>

#include "field/kernel_variant.hpp"
#include "field/kernels.hpp"


namespace quorlib::field::detail {
namespace {

#if defined(__AVX512F__)
constexpr int VW = 16;  // floats per vector register
constexpr int NV = 4;   // vectors per tile row
#elif defined(__AVX__)
constexpr int VW = 8;
constexpr int NV = 3;
#else
constexpr int VW = 4;
constexpr int NV = 3;
#endif
constexpr int MR = 4;  // rows per tile

typedef float vf __attribute__((vector_size(VW * sizeof(float))));

inline vf load(const float* p) {
  vf v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, vf v) { memcpy(p, &v, sizeof v); }

// One MR x (W * VW) tile of C over the whole k. The mode is a template
// argument so that the accumulators stay in registers across the k loop.
template <GemmMode Mode, int W>
inline void tile(int k, const float* a, int lda, const float* x, int ldx, float* c, int ldc) {
  vf acc[MR][W];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < W; ++j) acc[i][j] = vf{};
  const float* a0 = a;
  const float* a1 = a + lda;
  const float* a2 = a + 2 * static_cast<size_t>(lda);
  const float* a3 = a + 3 * static_cast<size_t>(lda);
  // k >= 1 (a multiple of 16): a loop entered at least once keeps the
  // accumulators out of memory.
  int p = 0;
  do {
    const float* xp = x + static_cast<size_t>(p) * ldx;
    vf xv[W];
    for (int j = 0; j < W; ++j) xv[j] = load(xp + j * VW);
    const float av[MR] = {a0[p], a1[p], a2[p], a3[p]};
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < W; ++j) acc[i][j] += av[i] * xv[j];
  } while (++p < k);
  for (int i = 0; i < MR; ++i) {
    float* ci = c + static_cast<size_t>(i) * ldc;
    for (int j = 0; j < W; ++j) {
      vf v = acc[i][j];
      // ReLU that keeps NaN, as the reference network does: only values that
      // compare <= 0 become 0.
      if constexpr (Mode == GemmMode::store_relu) v = v <= 0 ? vf{} : v;
      if constexpr (Mode == GemmMode::accumulate) v += load(ci + j * VW);
      store(ci + j * VW, v);
    }
  }
}

template <GemmMode Mode>
void gemm_mode(int m, int n, int k, const float* a, int lda, const float* x, int ldx, float* c, int ldc) {
  for (int i0 = 0; i0 < m; i0 += MR) {
    const float* ai = a + static_cast<size_t>(i0) * lda;
    float* ci = c + static_cast<size_t>(i0) * ldc;
    int j0 = 0;
    for (; j0 + NV * VW <= n; j0 += NV * VW) tile<Mode, NV>(k, ai, lda, x + j0, ldx, ci + j0, ldc);
    for (; j0 + 2 * VW <= n; j0 += 2 * VW) tile<Mode, 2>(k, ai, lda, x + j0, ldx, ci + j0, ldc);
    for (; j0 < n; j0 += VW) tile<Mode, 1>(k, ai, lda, x + j0, ldx, ci + j0, ldc);
  }
}

void gemm(GemmMode mode, int m, int n, int k, const float* a, int lda, const float* x, int ldx,
          float* c, int ldc) {
  switch (mode) {
    case GemmMode::store:
      return gemm_mode<GemmMode::store>(m, n, k, a, lda, x, ldx, c, ldc);
    case GemmMode::store_relu:
      return gemm_mode<GemmMode::store_relu>(m, n, k, a, lda, x, ldx, c, ldc);
    case GemmMode::accumulate:
      return gemm_mode<GemmMode::accumulate>(m, n, k, a, lda, x, ldx, c, ldc);
  }
}

typedef int vi __attribute__((vector_size(VW * sizeof(int))));

// Lanes of (a, b) picked by mask: lane k < VW of a, else lane k - VW of b.
inline vf shuffle2(vf a, vf b, vi mask) {
#if defined(__clang__)
  vf out;
  for (int c = 0; c < VW; ++c) out[c] = mask[c] < VW ? a[mask[c]] : b[mask[c] - VW];
  return out;
#else
  return __builtin_shuffle(a, b, mask);
#endif
}

// One stage of a VW x VW register transpose: swaps bit H of the row index
// with bit H of the column index (the off-diagonal H x H blocks of every
// 2H x 2H block).
template <int H>
inline void transpose_stage(vf (&r)[VW]) {
  vi lo, hi;
  for (int c = 0; c < VW; ++c) {
    lo[c] = (c & H) ? VW + c - H : c;
    hi[c] = (c & H) ? VW + c : c + H;
  }
#pragma GCC unroll 16
  for (int i = 0; i < VW; ++i) {
    if (i & H) continue;
    const vf a = r[i];
    const vf b = r[i + H];
    r[i] = shuffle2(a, b, lo);
    r[i + H] = shuffle2(a, b, hi);
  }
}

inline void transpose_tile(const float* src, int lds, float* dst, int ldd) {
  vf r[VW];
  for (int i = 0; i < VW; ++i) r[i] = load(src + static_cast<size_t>(i) * lds);
  if constexpr (VW >= 16) transpose_stage<8>(r);
  if constexpr (VW >= 8) transpose_stage<4>(r);
  transpose_stage<2>(r);
  transpose_stage<1>(r);
  for (int i = 0; i < VW; ++i) store(dst + static_cast<size_t>(i) * ldd, r[i]);
}

void transpose(int rows, int cols, const float* src, int lds, float* dst, int ldd) {
  const int rt = rows / VW * VW;
  const int ct = cols / VW * VW;
  for (int i = 0; i < rt; i += VW)
    for (int j = 0; j < ct; j += VW)
      transpose_tile(src + static_cast<size_t>(i) * lds + j, lds,
                     dst + static_cast<size_t>(j) * ldd + i, ldd);
  for (int i = 0; i < rows; ++i) {
    for (int j = i < rt ? ct : 0; j < cols; ++j)
      dst[static_cast<size_t>(j) * ldd + i] = src[static_cast<size_t>(i) * lds + j];
  }
}

void relu_mask(size_t n, const float* activation, float* grad) {
  for (size_t i = 0; i < n; ++i) grad[i] = activation[i] <= 0.0f ? 0.0f : grad[i];
}

}  // namespace

extern const MatrixKernels QF_JOIN(matrix_kernels, QUORLIB_FIELD_VARIANT);
const MatrixKernels QF_JOIN(matrix_kernels, QUORLIB_FIELD_VARIANT) = {gemm, transpose, relu_mask};

}  // namespace quorlib::field::detail
