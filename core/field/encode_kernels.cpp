// Hash-grid encoding kernels for blocks of rows: the corners of each row's
// cell on a level, their table entries and interpolation weights, then the
// weighted sum (forward) or the scatter of feature gradients (backward).
//
// Built once per instruction-set variant (see kernels.hpp) and without
// floating-point contraction: the cell position must be rounded as a
// separate multiply and add, exactly like the reference network, or rows on
// a cell boundary would pick other vertices.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "field/grid_index.hpp"
#include "field/kernel_variant.hpp"
#include "field/kernels.hpp"


namespace quorlib::field::detail {
namespace {

constexpr int B = kBlockRows;
constexpr uint32_t kPrimes[3] = {kHashPrimes[0], kHashPrimes[1], kHashPrimes[2]};
constexpr float kInt64Limit = 9.2e18f;  // below 2^63

template <int Dim>
struct CornerBlock {
  static constexpr int kCorners = 1 << Dim;
  alignas(64) int32_t entry[kCorners][B];  // table offset of the corner's features
  alignas(64) float weight[kCorners][B];
};

// Entries of every corner when the floors are outside the 32-bit fast path
// (coordinates far outside the unit cube, or NaN): 64-bit vertices, wrapping
// products and the floored modulo, exactly as the definition reads.
template <int Dim>
void corner_entries_wide(const LevelView& level, int features, const float (&flo)[Dim][B],
                         CornerBlock<Dim>& out) {
  constexpr int kC = CornerBlock<Dim>::kCorners;
  for (int b = 0; b < B; ++b) {
    int64_t base[Dim];
    for (int d = 0; d < Dim; ++d) {
      const float f = flo[d][b];
      // Floors beyond 2^63 in magnitude (and NaN) become INT64_MIN, as the
      // processor's own conversion gives them.
      base[d] = (f > -kInt64Limit && f < kInt64Limit) ? static_cast<int64_t>(f) : INT64_MIN;
    }
    for (int c = 0; c < kC; ++c) {
      int64_t vertex[Dim];
      for (int d = 0; d < Dim; ++d)
        vertex[d] = static_cast<int64_t>(static_cast<uint64_t>(base[d]) +
                                         static_cast<uint64_t>((c >> d) & 1));
      out.entry[c][b] = static_cast<int32_t>(wide_level_index(level, vertex, Dim)) * features;
    }
  }
}

template <int Dim>
inline void corner_block(const LevelView& level, int features, const float* const* pos,
                         CornerBlock<Dim>& out) {
  constexpr int kC = CornerBlock<Dim>::kCorners;
  alignas(64) float frac[Dim][B];
  alignas(64) float flo[Dim][B];
  const float scale = level.scale;
  for (int d = 0; d < Dim; ++d) {
    const float* p = pos[d];
    for (int b = 0; b < B; ++b) {
      const float s = p[b] * scale + 0.5f;
      const float f = floorf(s);
      frac[d][b] = s - f;
      flo[d][b] = f;
    }
  }

#pragma GCC unroll 8
  for (int c = 0; c < kC; ++c) {
    for (int b = 0; b < B; ++b) {
      float w = (c & 1) ? frac[0][b] : 1.0f - frac[0][b];
      for (int d = 1; d < Dim; ++d) w *= ((c >> d) & 1) ? frac[d][b] : 1.0f - frac[d][b];
      out.weight[c][b] = w;
    }
  }

  // 32-bit fast path. Hashed: every floor in int32 range (the hash reads the
  // low 32 bits only). Dense: every corner in [0, n_verts], as rows in the
  // unit cube give; the sum then stays below 2 x table_size, so one
  // conditional subtraction is the modulo.
  const float lo = level.hashed ? -2147483648.0f : 0.0f;
  const float hi = level.hashed ? 2147483520.0f : static_cast<float>(level.n_verts - 1);
  int outside = 0;
  for (int d = 0; d < Dim; ++d)
    for (int b = 0; b < B; ++b) outside |= !(flo[d][b] >= lo && flo[d][b] <= hi);
  if (outside) {
    corner_entries_wide<Dim>(level, features, flo, out);
    return;
  }
  alignas(64) int32_t v[Dim][B];
  for (int d = 0; d < Dim; ++d)
    for (int b = 0; b < B; ++b) v[d][b] = static_cast<int32_t>(flo[d][b]);

  if (level.hashed) {
    const uint32_t mask = static_cast<uint32_t>(level.table_size - 1);
#pragma GCC unroll 8
    for (int c = 0; c < kC; ++c) {
      for (int b = 0; b < B; ++b) {
        uint32_t h = 0;
        for (int d = 0; d < Dim; ++d)
          h ^= (static_cast<uint32_t>(v[d][b]) + static_cast<uint32_t>((c >> d) & 1)) * kPrimes[d];
        out.entry[c][b] = static_cast<int32_t>(h & mask) * features;
      }
    }
    return;
  }
  uint32_t stride[Dim];
  stride[0] = 1;
  for (int d = 1; d < Dim; ++d) stride[d] = stride[d - 1] * static_cast<uint32_t>(level.n_verts);
  const uint32_t size = static_cast<uint32_t>(level.table_size);
#pragma GCC unroll 8
  for (int c = 0; c < kC; ++c) {
    for (int b = 0; b < B; ++b) {
      uint32_t s = 0;
      for (int d = 0; d < Dim; ++d)
        s += (static_cast<uint32_t>(v[d][b]) + static_cast<uint32_t>((c >> d) & 1)) * stride[d];
      s = s >= size ? s - size : s;
      out.entry[c][b] = static_cast<int32_t>(s) * features;
    }
  }
}

// Feature vectors of 2, 4 and 8 floats as one register each.
typedef float v2f __attribute__((vector_size(8)));
typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
template <int F>
struct FeatureVector;
template <>
struct FeatureVector<2> {
  typedef v2f type;
};
template <>
struct FeatureVector<4> {
  typedef v4f type;
};
template <>
struct FeatureVector<8> {
  typedef v8f type;
};

typedef double v2d __attribute__((vector_size(16)));

// Two features of four rows: two 8-byte entries in each half of a register,
// then the lanes sorted by feature.
inline void load_pairs(const float* table, const int32_t* entry, v4f& f0, v4f& f1) {
  double e[4];
  for (int r = 0; r < 4; ++r) memcpy(&e[r], table + entry[r], sizeof e[r]);
  const v4f lo = (v4f)(v2d{e[0], e[1]});
  const v4f hi = (v4f)(v2d{e[2], e[3]});
  f0 = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
  f1 = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}

// Every row's features are the sum over the corners, in corner order, of
// weight x entry, from 0: the same operations whichever way rows are
// grouped into registers.
template <int Dim, int F>
inline void gather(const CornerBlock<Dim>& cb, const float* table, int features, float* out) {
  constexpr int kC = CornerBlock<Dim>::kCorners;
  if constexpr (F == 2) {
    // Four rows at a time with the features in separate registers, stored
    // as they are.
    for (int b = 0; b < B; b += 4) {
      v4f acc0 = {}, acc1 = {};
      for (int c = 0; c < kC; ++c) {
        v4f f0, f1;
        const int32_t entry[4] = {cb.entry[c][b], cb.entry[c][b + 1], cb.entry[c][b + 2], cb.entry[c][b + 3]};
        load_pairs(table, entry, f0, f1);
        v4f w;
        memcpy(&w, &cb.weight[c][b], sizeof w);
        acc0 += w * f0;
        acc1 += w * f1;
      }
      memcpy(out + b, &acc0, sizeof acc0);
      memcpy(out + B + b, &acc1, sizeof acc1);
    }
  } else if constexpr (F == 4) {
    // A row's four features in one register; four rows transposed to
    // feature-major before the store.
    for (int b = 0; b < B; b += 4) {
      v4f acc[4] = {};
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < kC; ++c) {
          v4f e;
          memcpy(&e, table + cb.entry[c][b + r], sizeof e);
          acc[r] += cb.weight[c][b + r] * e;
        }
      }
      const v4f t0 = __builtin_shufflevector(acc[0], acc[1], 0, 4, 1, 5);
      const v4f t1 = __builtin_shufflevector(acc[0], acc[1], 2, 6, 3, 7);
      const v4f t2 = __builtin_shufflevector(acc[2], acc[3], 0, 4, 1, 5);
      const v4f t3 = __builtin_shufflevector(acc[2], acc[3], 2, 6, 3, 7);
      const v4f f[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                        __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
      for (int k = 0; k < 4; ++k) memcpy(out + k * B + b, &f[k], sizeof f[k]);
    }
  } else if constexpr (F == 8) {
    using V = typename FeatureVector<F>::type;
    for (int b = 0; b < B; ++b) {
      V acc = {};
      for (int c = 0; c < kC; ++c) {
        V e;
        memcpy(&e, table + cb.entry[c][b], sizeof e);
        acc += cb.weight[c][b] * e;
      }
      for (int f = 0; f < F; ++f) out[f * B + b] = acc[f];
    }
  } else {
    const int nf = F > 0 ? F : features;
    for (int b = 0; b < B; ++b) {
      float acc[F > 0 ? F : kMaxFeatures] = {};
      for (int c = 0; c < kC; ++c) {
        const float w = cb.weight[c][b];
        const float* e = table + cb.entry[c][b];
        for (int f = 0; f < nf; ++f) acc[f] += w * e[f];
      }
      for (int f = 0; f < nf; ++f) out[f * B + b] = acc[f];
    }
  }
}

template <int Dim, int F, bool Ranged>
inline void scatter_rows(const CornerBlock<Dim>& cb, int features, int n_rows, const float* dfeat,
                         float* grad, int32_t first, int32_t last) {
  constexpr int kC = CornerBlock<Dim>::kCorners;
  if constexpr (F == 2 || F == 4 || F == 8) {
    using V = typename FeatureVector<F>::type;
    for (int b = 0; b < n_rows; ++b) {
      V g;
      memcpy(&g, dfeat + b * F, sizeof g);
      for (int c = 0; c < kC; ++c) {
        const int32_t entry = cb.entry[c][b];
        if (Ranged && (entry < first || entry >= last)) continue;
        float* p = grad + entry;
        V e;
        memcpy(&e, p, sizeof e);
        e += cb.weight[c][b] * g;
        memcpy(p, &e, sizeof e);
      }
    }
  } else {
    const int nf = F > 0 ? F : features;
    for (int b = 0; b < n_rows; ++b) {
      const float* g = dfeat + b * nf;
      for (int c = 0; c < kC; ++c) {
        const int32_t entry = cb.entry[c][b];
        if (Ranged && (entry < first || entry >= last)) continue;
        const float w = cb.weight[c][b];
        float* e = grad + entry;
        for (int f = 0; f < nf; ++f) e[f] += w * g[f];
      }
    }
  }
}

template <int Dim, bool Ranged>
void scatter_ranged(int features, const CornerBlock<Dim>& cb, int n_rows, const float* dfeat, float* grad,
                    int32_t first, int32_t last) {
  switch (features) {
    case 1:
      scatter_rows<Dim, 1, Ranged>(cb, features, n_rows, dfeat, grad, first, last);
      break;
    case 2:
      scatter_rows<Dim, 2, Ranged>(cb, features, n_rows, dfeat, grad, first, last);
      break;
    case 4:
      scatter_rows<Dim, 4, Ranged>(cb, features, n_rows, dfeat, grad, first, last);
      break;
    case 8:
      scatter_rows<Dim, 8, Ranged>(cb, features, n_rows, dfeat, grad, first, last);
      break;
    default:
      scatter_rows<Dim, 0, Ranged>(cb, features, n_rows, dfeat, grad, first, last);
      break;
  }
}

template <int Dim, int F>
void encode_grid_f(int features, const LevelView* levels, int n_levels, const float* const* pos,
                   float* out) {
  CornerBlock<Dim> cb;
  for (int l = 0; l < n_levels; ++l) {
    corner_block<Dim>(levels[l], features, pos, cb);
    gather<Dim, F>(cb, levels[l].table, features, out + static_cast<size_t>(l) * features * B);
  }
}

template <int Dim>
void encode_grid_dim(int features, const LevelView* levels, int n_levels, const float* const* pos,
                     float* out) {
  switch (features) {
    case 1:
      encode_grid_f<Dim, 1>(features, levels, n_levels, pos, out);
      break;
    case 2:
      encode_grid_f<Dim, 2>(features, levels, n_levels, pos, out);
      break;
    case 4:
      encode_grid_f<Dim, 4>(features, levels, n_levels, pos, out);
      break;
    case 8:
      encode_grid_f<Dim, 8>(features, levels, n_levels, pos, out);
      break;
    default:
      encode_grid_f<Dim, 0>(features, levels, n_levels, pos, out);
      break;
  }
}

template <int Dim>
void scatter_dim(int features, const LevelView& level, const float* const* pos, int n_rows,
                 const float* dfeat, float* grad, int64_t first, int64_t last) {
  CornerBlock<Dim> cb;
  corner_block<Dim>(level, features, pos, cb);
  // Entry offsets are int32 (corner_block); a range covering the level is
  // the plain scatter.
  const int64_t floats = level.table_size * features;
  first = first < 0 ? 0 : first;
  last = last > floats ? floats : last;
  if (first == 0 && last == floats)
    scatter_ranged<Dim, false>(features, cb, n_rows, dfeat, grad, 0, 0);
  else if (first < last)
    scatter_ranged<Dim, true>(features, cb, n_rows, dfeat, grad, static_cast<int32_t>(first),
                              static_cast<int32_t>(last));
}

void encode_grid(int dim, int features, const LevelView* levels, int n_levels,
                 const float* const* pos, float* out) {
  if (dim == 2)
    encode_grid_dim<2>(features, levels, n_levels, pos, out);
  else
    encode_grid_dim<3>(features, levels, n_levels, pos, out);
}

void scatter(int dim, int features, const LevelView& level, const float* const* pos, int n_rows,
             const float* dfeat, float* grad, int64_t first, int64_t last) {
  if (dim == 2)
    scatter_dim<2>(features, level, pos, n_rows, dfeat, grad, first, last);
  else
    scatter_dim<3>(features, level, pos, n_rows, dfeat, grad, first, last);
}

}  // namespace

extern const EncodeKernels QF_JOIN(encode_kernels, QUORLIB_FIELD_VARIANT);
const EncodeKernels QF_JOIN(encode_kernels, QUORLIB_FIELD_VARIANT) = {encode_grid, scatter};

}  // namespace quorlib::field::detail
