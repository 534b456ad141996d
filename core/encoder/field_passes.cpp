/*
 * Runs a field over its grid in batches and compares the output with the targets, to weight rows
 * for sampling, to collect outliers or to total the errors. The residual and quality passes turn
 * cells into coordinate rows, call the forward hook, take the difference in physical units and
 * fold each batch into running totals. Their targets come from reference_rows when that hook is
 * set, else from prepared rows or a streamed pool. The memory passes pick rows by a mask; the
 * streaming ones visit whole frames and leave validity to the slot map. Rows are numbered frame *
 * cells + cell throughout.
 */
#include "encoder/field_passes.hpp"

#include <algorithm>
#include <cmath>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::encoder {
namespace {

// The dimensions {2, 6} with the separator "," give "(2,6)".
std::string shape_text(std::initializer_list<std::int64_t> dims, const char* sep) {
  std::string out = "(";
  for (auto it = dims.begin(); it != dims.end(); ++it) out += (it == dims.begin() ? "" : sep) + std::to_string(*it);
  return out + ")";
}

// The field's output for n coordinate rows, checked to hold n x width values.
std::span<const float> predict(const PassHooks& h, const std::vector<float>& coords, std::int64_t n,
                               std::int64_t width) {
  // The result is a view of the hook's memory, and callers fetch the targets while still holding
  // it, so take_rows and reference_rows must not overwrite the forward buffer.
  const std::span<const float> pred = h.forward(coords, n);
  if (static_cast<std::int64_t>(pred.size()) != n * width)
    throw ValueError("cannot reshape model output of size " + std::to_string(pred.size()) + " into shape " +
                     shape_text({n, width}, ","));
  return pred;
}

// For targets from take_rows or the pool. Values as read go through physical_errors, which uses a
// different conversion function, so the two are not interchangeable.
std::vector<float> errors(std::span<const float> targets, std::span<const float> pred,
                          const PhysicalConversion& conversion) {
  if (targets.size() != pred.size()) throw ValueError("targets and predictions differ in size");
  std::vector<float> d(pred.size());
  physical_difference(targets, pred, conversion, d);
  return d;
}

// Physical targets minus the field's output converted to physical units.
std::vector<float> physical_errors(std::span<const float> targets, std::span<const float> pred,
                                   const PhysicalConversion& conversion) {
  if (targets.size() != pred.size()) throw ValueError("targets and predictions differ in size");
  std::vector<float> d(pred.size());
  reader_difference(targets, pred, conversion, d);
  return d;
}

// The pool holds the frames one after another in the order asked, and callers compute offsets from
// that: 2 frames of 100 cells at width 6 must give 1200 values.
std::span<const float> pool_of(const PassHooks& h, const std::vector<std::int64_t>& frames, const PassGrid& g) {
  const std::span<const float> pool = h.read_pool(frames);
  const auto n = static_cast<std::int64_t>(frames.size());
  if (static_cast<std::int64_t>(pool.size()) != n * g.cells * g.width())
    throw ValueError("cannot reshape streaming pool of size " + std::to_string(pool.size()) + " into " +
                     shape_text({n, g.cells, g.width()}, ", "));
  return pool;
}

// The errors of rows (ascending) against the input's values as read, which
// reference_rows gives one frame at a time.
std::vector<float> reference_errors(const PassHooks& h, std::span<const std::int64_t> rows, std::int64_t S,
                                    std::span<const float> pred, const PhysicalConversion& conversion) {
  std::vector<float> targets;
  targets.reserve(pred.size());
  // Each turn takes the run of rows that share a frame: with S = 100 the rows 98, 99, 100, 105
  // make two calls, {98, 99} and {100, 105}. The targets keep the order of `rows`, which is what
  // lines them up with `pred`.
  for (std::size_t a = 0; a < rows.size();) {
    std::size_t b = a;
    while (b < rows.size() && rows[b] / S == rows[a] / S) ++b;
    // The part is copied before the next call, so the hook may reuse its buffer between frames.
    const std::span<const float> part = h.reference_rows(rows.subspan(a, b - a));
    targets.insert(targets.end(), part.begin(), part.end());
    a = b;
  }
  return physical_errors(targets, pred, conversion);
}

// The thresholds a selection compares its errors with: a pass with the input
// as read compares the value a reader returns with it, and so with the
// thresholds themselves; against prepared rows, they allow for how far
// those lie from the input as read.
std::vector<float> selection_limits(const PassHooks& h, std::span<const float> thr,
                                    const PhysicalConversion& conv, const PassGrid& g) {
  if (h.reference_rows) return {thr.begin(), thr.end()};
  return prepared_selection_thresholds(thr, conv, g.prepared_roundoff);
}

// Outliers are appended in call order, so the track follows the order in which a pass visits its
// batches.
void add(ResidualPass& pass, const ResidualBatch& batch) {
  pass.totals.merge(batch.totals);
  pass.outliers.append(batch.outliers);
}

// Selection through the slot map of rows given by frames and blocks.
void add_blocks(ResidualPass& pass, const PassHooks& h, const PassGrid& g, std::span<const std::int64_t> frames,
                std::span<const std::int64_t> blocks, std::span<const float> d, std::span<const float> thr) {
  // The two lists run in parallel: row i of the batch is block blocks[i] of frame frames[i], and
  // its errors start at i * width() in `d`.
  const SlotView slots = h.slot_info(frames, blocks);
  add(pass, select_residuals(d, g.block_factor, g.bands, slots.valid, slots.pixel, thr));
}

// The numbers s, s + 1, ..., e - 1: rows [s, e) of frame f of S cells each
// are range_of(f * S + s, f * S + e).
std::vector<std::int64_t> range_of(std::int64_t s, std::int64_t e) {
  std::vector<std::int64_t> out;
  // The lower bound of 0 keeps an empty or reversed range from reserving a huge size; it gives an
  // empty list.
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(e - s, 0)));
  for (std::int64_t q = s; q < e; ++q) out.push_back(q);
  return out;
}

}  // namespace

// Fills one weight per row, in evaluation chunks whose size importance_evaluation_batch derives
// from the training batch, and builds the sampling table from the whole array. A count of 10 with
// chunks of 4 queries [0, 4), [4, 8) and [8, 10). Each chunk writes at its own offset, so a
// weight's index is its row number.
HierarchicalCdf importance_sampler_pass(std::int64_t count, std::int64_t columns, std::int64_t batch_size, float alpha,
                                        const std::function<SampleQuery(std::int64_t, std::int64_t)>& query) {
  const std::int64_t chunk = importance_evaluation_batch(batch_size);
  std::vector<float> weights(static_cast<std::size_t>(count));
  for (std::int64_t start = 0; start < count; start += chunk) {
    const std::int64_t end = std::min(start + chunk, count);
    const SampleQuery q = query(start, end);
    // Both spans go to the weighting together, so a model whose output has another size is stopped
    // first.
    if (q.prediction.size() != q.targets.size())
      throw ValueError("the model's forward returned " + std::to_string(q.prediction.size()) + " values for " +
                       std::to_string(q.targets.size()) + " targets");
    importance_error_weights<float>(q.prediction, q.targets, end - start, columns, alpha,
                                    std::span<float>(weights).subspan(static_cast<std::size_t>(start),
                                                                      static_cast<std::size_t>(end - start)));
  }
  return build_hierarchical_cdf(std::move(weights));
}

// Sets only the band count and the block factor; the caller has to fill in the frames, cells,
// times and coordinates before a pass. Blocks of 2 x 2 with 3 bands have the factor 4 and 12
// values in all.
PassGrid pass_grid(std::int64_t bands, std::int64_t block_height, std::int64_t block_width) {
  const auto factor = checked_product({block_height, block_width});
  if (!factor) throw ValueError("grid size is out of the 64-bit range");
  if (bands <= 0) throw ValueError("n_bands must be positive");
  // This product is not kept, but checking it here means that factor times bands cannot overflow
  // later.
  if (!checked_product({*factor, bands})) throw ValueError("grid size is out of the 64-bit range");
  PassGrid g;
  g.bands = bands;
  g.block_factor = *factor;
  return g;
}

std::string frames_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// Builds rows of (first column, second column, t) for cells [s, e) of one frame. `cols` is the
// stride of `spatial` and must be at least 2; further columns are not read. With cols = 2 and s =
// 10, cell 12 reads entries 24 and 25 and is written from out[6].
std::vector<float> frame_coordinates(std::span<const float> spatial, std::int64_t cols, std::int64_t s, std::int64_t e,
                                     float t) {
  if (static_cast<std::int64_t>(spatial.size()) < e * cols)
    throw IndexError("xyz_cache holds fewer rows than the grid has cells");
  std::vector<float> out(static_cast<std::size_t>(3 * (e - s)));
  for (std::int64_t i = s; i < e; ++i) {
    const auto k = static_cast<std::size_t>(3 * (i - s));
    out[k] = spatial[static_cast<std::size_t>(i * cols)];
    out[k + 1] = spatial[static_cast<std::size_t>(i * cols + 1)];
    out[k + 2] = t;
  }
  return out;
}

// Scans the rows of the grid in ranges of `batch` and drops those the mask clears, so a forward
// call may get fewer rows than `batch`. The mask needs an entry for each of the frames * cells
// rows, and `batch` must be positive.
ResidualPass residual_pass_memory(const PassGrid& g, const PhysicalConversion& conv, std::span<const float> thr,
                                  std::span<const std::uint8_t> mask, std::int64_t batch, bool unblocked,
                                  const PassHooks& h) {
  const std::int64_t S = g.cells, R = g.frames * g.cells, W = g.width();
  const std::vector<float> limits = selection_limits(h, thr, conv, g);
  h.print(" -> Total Pixels to scan: " + std::to_string(R));
  ResidualPass pass{ErrorTotals(static_cast<std::size_t>(g.bands)), {}};
  // Rounded up so that a last short range counts: 10 rows in batches of 4 make 3 steps.
  h.progress_open((R + batch - 1) / batch, "Native Residual Stream");
  for (std::int64_t s = 0; s < R; s += batch) {
    const std::int64_t e = std::min(s + batch, R);
    std::vector<std::int64_t> rows;
    for (std::int64_t r = s; r < e; ++r)
      if (mask[static_cast<std::size_t>(r)]) rows.push_back(r);
    const auto B = static_cast<std::int64_t>(rows.size());
    // A range with no row left skips the model but still steps the progress below, which keeps the
    // step count equal to the total announced.
    if (B > 0) {
      const auto coords = row_coordinates(rows, S, g.spatial, g.spatial_columns, g.times);
      const std::span<const float> pred = predict(h, coords, B, W);
      const std::vector<float> d =
          h.reference_rows ? reference_errors(h, rows, S, pred, conv) : errors(h.take_rows(rows), pred, conv);
      if (unblocked) {
        std::optional<ResidualBatch> fused;
        // One NaN or infinity sends the whole batch to select_residuals, as does a native_filter
        // that returns nothing.
        if (std::all_of(d.begin(), d.end(), [](float v) { return std::isfinite(v); }))
          fused = h.native_filter(rows, d, g.bands, limits);
        // Without blocks a row is one pixel, so the factor is 1, no validity map is passed and the
        // row numbers serve as pixel numbers.
        add(pass, fused ? *fused : select_residuals(d, 1, g.bands, {}, rows, limits));
      } else {
        // The slot map is addressed by frame and block: with S = 100, row 205 is block 5 of frame
        // 2.
        std::vector<std::int64_t> frames(rows.size()), blocks(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          frames[i] = rows[i] / S;
          blocks[i] = rows[i] % S;
        }
        add_blocks(pass, h, g, frames, blocks, d, limits);
      }
    }
    h.progress_step();
  }
  h.progress_close();
  h.print(outlier_track_line(" -> Outlier escape track: ", pass.outliers.index.size(), g.values_total,
                             "% of values)"));
  return pass;
}

// Reads the targets `chunk` frames at a time and predicts them in batches of at most `batch`
// cells. No mask is applied, so cells without data still go through the model, and the slot map's
// validity is what select_residuals gets to tell them apart.
ResidualPass residual_pass_streaming(const PassGrid& g, const PhysicalConversion& conv, std::span<const float> thr,
                                     std::int64_t batch, std::int64_t chunk, const PassHooks& h) {
  const std::int64_t T = g.frames, S = g.cells, W = g.width();
  // Checked once for the whole run, because the loop below indexes the times by frame without a
  // test.
  if (static_cast<std::int64_t>(g.times.size()) < T)
    throw IndexError("time_lut holds fewer entries than the source has frames");
  const std::vector<float> limits = selection_limits(h, thr, conv, g);
  ResidualPass pass{ErrorTotals(static_cast<std::size_t>(g.bands)), {}};
  // Progress counts chunks of frames here, not batches of rows.
  h.progress_open((T + chunk - 1) / chunk, "Native Streaming Residual");
  for (std::int64_t f0 = 0; f0 < T; f0 += chunk) {
    const std::int64_t f1 = std::min(f0 + chunk, T);
    // One read serves each batch of the chunk, so the pool's memory has to stay valid across the
    // forward and slot_info calls in between. With reference rows no pool is read.
    const std::span<const float> pool = h.reference_rows ? std::span<const float>() : pool_of(h, range_of(f0, f1), g);
    for (std::int64_t f = f0; f < f1; ++f)
      for (std::int64_t s = 0; s < S; s += batch) {
        // A batch ends at the frame's last cell, since its coordinates carry a single time.
        const std::int64_t e = std::min(s + batch, S), B = e - s;
        const auto coords = frame_coordinates(g.spatial, g.spatial_columns, s, e, g.times[static_cast<std::size_t>(f)]);
        const std::span<const float> pred = predict(h, coords, B, W);
        // The pool starts at frame f0, so the offset counts from there: f0 = 4, f = 5, s = 20, S =
        // 100 and W = 6 start at (100 + 20) * 6 = 720. The reference rows take grid-wide numbers
        // instead.
        const std::vector<float> d =
            h.reference_rows ? reference_errors(h, range_of(f * S + s, f * S + e), S, pred, conv)
                             : errors(pool.subspan(static_cast<std::size_t>(((f - f0) * S + s) * W),
                                                   static_cast<std::size_t>(B * W)),
                                      pred, conv);
        const std::vector<std::int64_t> frames(static_cast<std::size_t>(B), f);
        add_blocks(pass, h, g, frames, range_of(s, e), d, limits);
      }
    h.progress_step();
  }
  h.progress_close();
  h.print(outlier_track_line(" -> Streaming outlier track: ", pass.outliers.index.size(), g.values_total, "%)"));
  return pass;
}

// Totals the errors of the listed frames on the cells that sampled_cells picks from each frame's
// part of the mask. Nothing is selected or stored, so no thresholds are needed.
ErrorTotals quality_pass_memory(const PassGrid& g, const PhysicalConversion& conv,
                                std::span<const std::int64_t> frames, std::span<const std::uint8_t> mask,
                                std::int64_t batch, std::int64_t samples, const PassHooks& h) {
  const std::int64_t S = g.cells, W = g.width();
  ErrorTotals totals(static_cast<std::size_t>(g.bands));
  for (std::int64_t f : frames) {
    const auto cells = sampled_cells(mask.subspan(static_cast<std::size_t>(f * S), static_cast<std::size_t>(S)), samples);
    // A frame for which no cell was picked does not enter this loop and adds nothing to the
    // totals.
    for (std::size_t s = 0; s < cells.size(); s += static_cast<std::size_t>(batch)) {
      const std::size_t e = std::min(cells.size(), s + static_cast<std::size_t>(batch));
      const std::vector<std::int64_t> pos(cells.begin() + static_cast<std::ptrdiff_t>(s),
                                          cells.begin() + static_cast<std::ptrdiff_t>(e));
      // `pos` counts within the frame, for the slot map, and `rows` across the grid, for the data:
      // cell 7 of frame 3 with S = 100 is row 307.
      std::vector<std::int64_t> rows(pos.size());
      for (std::size_t i = 0; i < pos.size(); ++i) rows[i] = f * S + pos[i];
      const auto B = static_cast<std::int64_t>(rows.size());
      const auto coords = row_coordinates(rows, S, g.spatial, g.spatial_columns, g.times);
      const std::span<const float> pred = predict(h, coords, B, W);
      // These rows belong to one frame, so a single reference_rows call is enough and the grouping
      // in reference_errors is not needed.
      const std::vector<float> d = h.reference_rows ? physical_errors(h.reference_rows(rows), pred, conv)
                                                    : errors(h.take_rows(rows), pred, conv);
      const SlotView slots = h.slot_info(std::vector<std::int64_t>(pos.size(), f), pos);
      totals.merge(measure_errors(d, g.block_factor, g.bands, slots.valid));
    }
  }
  return totals;
}

// Like the streaming residual pass, but over a given list of frames, one frame per pool, and with
// measure_errors in place of the selection.
ErrorTotals quality_pass_streaming(const PassGrid& g, const PhysicalConversion& conv,
                                   std::span<const std::int64_t> frames, std::int64_t batch, const PassHooks& h) {
  const std::int64_t S = g.cells, W = g.width();
  ErrorTotals totals(static_cast<std::size_t>(g.bands));
  for (std::int64_t f : frames) {
    // The list may name any frame, so each one is tested before its time is read.
    if (f >= static_cast<std::int64_t>(g.times.size()))
      throw IndexError("time_lut holds fewer entries than the source has frames");
    const std::span<const float> pool = h.reference_rows ? std::span<const float>() : pool_of(h, {f}, g);
    for (std::int64_t s = 0; s < S; s += batch) {
      const std::int64_t e = std::min(s + batch, S), B = e - s;
      const auto coords = frame_coordinates(g.spatial, g.spatial_columns, s, e, g.times[static_cast<std::size_t>(f)]);
      const std::span<const float> pred = predict(h, coords, B, W);
      // The pool holds just this frame, so the offset is s * W without a frame term.
      const std::vector<float> d =
          h.reference_rows
              ? reference_errors(h, range_of(f * S + s, f * S + e), S, pred, conv)
              : errors(pool.subspan(static_cast<std::size_t>(s * W), static_cast<std::size_t>(B * W)), pred, conv);
      const SlotView slots = h.slot_info(std::vector<std::int64_t>(static_cast<std::size_t>(B), f), range_of(s, e));
      totals.merge(measure_errors(d, g.block_factor, g.bands, slots.valid));
    }
  }
  return totals;
}

}  // namespace quorlib::encoder
