#include "quorlib/encoder/residuals.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/residuals.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
using pyglue::print_line;

namespace quorlib_py::encoder::compressor {
namespace {

constexpr std::int64_t kMaxRowsPerCall = 65536;

py::module_ numpy() { return py::module_::import("numpy"); }

// int(v) as a 64-bit integer (an overflow is a ValueError).
std::int64_t int_of(py::handle v, const char* what) {
  py::object i = pyglue::int_of(v);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) throw quorlib::ValueError(std::string(what) + " is out of range");
  return r;
}

// A product of sizes; an overflow of the 64-bit range is a ValueError.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
  const auto p = quorlib::checked_product(factors);
  if (!p) throw quorlib::ValueError("grid size is out of the 64-bit range");
  return *p;
}



// ------------------------------------------------------------ encoder state

py::object meta_item(const py::object& self, const char* key) { return pyglue::item(self.attr("meta_info"), key); }

// config "block_size" ([1, 1] when absent): exactly two entries.
std::pair<std::int64_t, std::int64_t> block_size(const py::object& self) {
  py::object config = self.attr("config");
  py::object bs = config.is_none() ? py::object() : pyglue::get_or_null(config, "block_size");
  if (!bs || bs.is_none()) return {1, 1};
  py::list entries = pyglue::list_of(bs);
  if (entries.size() < 2)
    throw quorlib::ValueError("not enough values to unpack (expected 2, got " + std::to_string(entries.size()) + ")");
  if (entries.size() > 2) throw quorlib::ValueError("too many values to unpack (expected 2)");
  const std::int64_t bh = int_of(entries[0], "block height"), bw = int_of(entries[1], "block width");
  if (bh <= 0 || bw <= 0) throw quorlib::ValueError("block_size entries must be positive");
  return {bh, bw};
}

// "original_shape" entries 0..2 (read with get: absent is a TypeError).
std::array<std::int64_t, 3> original_shape(const py::object& self) {
  py::object shape = pyglue::get_or_null(self.attr("meta_info"), "original_shape");
  if (!shape || shape.is_none()) throw quorlib::TypeError("'NoneType' object is not subscriptable");
  return {int_of(shape[py::int_(0)], "original_shape"), int_of(shape[py::int_(1)], "original_shape"),
          int_of(shape[py::int_(2)], "original_shape")};
}

bool use_log(const py::object& self) {
  py::object v = pyglue::get_or_null(self.attr("meta_info"), "use_log");
  return v && pyglue::truth(v);
}

bool is_sequence(py::handle v) {
  return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v) || py::isinstance<py::array>(v);
}

// Data range of the in-memory passes: one pair per band, or one pair for all.
enc::PhysicalConversion memory_conversion(const py::object& self, std::int64_t bands, std::int64_t factor) {
  py::object range = meta_item(self, "data_range");
  std::vector<float> lo, hi;
  const bool per_band = py::len(range) > 0 && is_sequence(range[py::int_(0)]);
  if (per_band) {
    for (py::handle pair : range) {
      lo.push_back(static_cast<float>(py::float_(pyglue::float_of(pair[py::int_(0)])).cast<double>()));
      hi.push_back(static_cast<float>(py::float_(pyglue::float_of(pair[py::int_(1)])).cast<double>()));
    }
  } else {
    const auto l = static_cast<float>(py::float_(pyglue::float_of(range[py::int_(0)])).cast<double>());
    const auto h = static_cast<float>(py::float_(pyglue::float_of(range[py::int_(1)])).cast<double>());
    lo.assign(static_cast<std::size_t>(bands), l);
    hi.assign(static_cast<std::size_t>(bands), h);
  }
  if (static_cast<std::int64_t>(lo.size()) != bands)
    throw quorlib::ValueError("data_range has " + std::to_string(lo.size()) + " band pairs for " +
                              std::to_string(bands) + " bands");
  return enc::PhysicalConversion(lo, hi, factor, use_log(self));
}

// Data range of the streaming passes: a float32 (C, 2) array.
enc::PhysicalConversion streaming_conversion(const py::object& self, std::int64_t bands, std::int64_t factor) {
  py::array range = numpy().attr("ascontiguousarray")(meta_item(self, "data_range"), py::arg("dtype") = "float32");
  if (range.ndim() != 2 || range.shape(1) < 2)
    throw quorlib::IndexError("data_range must hold one [low, high] pair per band");
  if (range.shape(0) != bands)
    throw quorlib::ValueError("data_range has " + std::to_string(range.shape(0)) + " band pairs for " +
                              std::to_string(bands) + " bands");
  const auto* p = static_cast<const float*>(range.data());
  std::vector<float> lo, hi;
  for (py::ssize_t b = 0; b < range.shape(0); ++b) {
    lo.push_back(p[b * range.shape(1)]);
    hi.push_back(p[b * range.shape(1) + 1]);
  }
  return enc::PhysicalConversion(lo, hi, factor, use_log(self));
}

std::vector<float> thresholds(const py::object& threshold, std::int64_t bands) {
  std::vector<float> out;
  if (is_sequence(threshold)) {
    pyglue::CArray<float> a = pyglue::as_array<float>(numpy().attr("ravel")(
                                                           numpy().attr("asarray")(threshold, py::arg("dtype") = "float32")),
                                                       "threshold");
    out.assign(a.data(), a.data() + a.size());
    if (out.size() == 1) out.assign(static_cast<std::size_t>(bands), out[0]);
    if (static_cast<std::int64_t>(out.size()) != bands)
      throw quorlib::ValueError("residual threshold has " + std::to_string(out.size()) + " values for " +
                                std::to_string(bands) + " bands");
  } else {
    out.assign(static_cast<std::size_t>(bands),
               static_cast<float>(py::float_(pyglue::float_of(threshold)).cast<double>()));
  }
  for (float t : out)
    if (!std::isfinite(t)) throw quorlib::ValueError("residual threshold must be finite");
  return out;
}

std::int64_t positive_batch(const py::object& batch_size, std::int64_t cap) {
  const std::int64_t b = int_of(batch_size, "batch_size");
  if (b <= 0) throw quorlib::ValueError("batch_size must be positive");
  return std::min(b, cap);
}

py::array as_numpy(const py::object& v) {
  return py::module_::import("quorlib.encoder.compressor").attr("_as_numpy")(v);
}

// ------------------------------------------------------------ batch helpers

template <class T>
py::array_t<T> vector_array(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// model.forward(coords) as a contiguous float32 array of rows x width.
py::array_t<float> forward(const py::object& self, const py::array& coords, std::int64_t rows, std::int64_t width) {
  py::object out = self.attr("model").attr("forward")(coords);
  py::array_t<float> pred = numpy().attr("ascontiguousarray")(out, py::arg("dtype") = "float32");
  if (pred.size() != rows * width)
    throw quorlib::ValueError("cannot reshape model output of size " + std::to_string(pred.size()) + " into shape (" +
                              std::to_string(rows) + "," + std::to_string(width) + ")");
  return pred;
}

py::array_t<float> difference(const py::array_t<float>& targets, const py::array_t<float>& pred,
                              const enc::PhysicalConversion& conv, std::int64_t rows) {
  if (targets.size() != pred.size())
    throw quorlib::ValueError("targets and predictions differ in size");
  py::array_t<float> diff({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(conv.columns())});
  std::span<const float> t(targets.data(), static_cast<std::size_t>(targets.size()));
  std::span<const float> p(pred.data(), static_cast<std::size_t>(pred.size()));
  std::span<float> d(diff.mutable_data(), static_cast<std::size_t>(diff.size()));
  const py::gil_scoped_release release;
  enc::physical_difference(t, p, conv, d);
  return diff;
}

// Slot map of a batch through the encoder's own _native_block_slot_info.
std::pair<pyglue::CArray<bool>, pyglue::CArray<std::int64_t>> slot_info(const py::object& self,
                                                                        const std::vector<std::int64_t>& frames,
                                                                        const std::vector<std::int64_t>& blocks) {
  const auto n = static_cast<py::ssize_t>(frames.size());
  py::tuple r = self.attr("_native_block_slot_info")(vector_array(frames, {n}), vector_array(blocks, {n}));
  return {pyglue::as_array<bool>(r[0], "valid_slots"), pyglue::as_array<std::int64_t>(r[1], "pixel_indices")};
}

std::span<const std::uint8_t> bool_view(const pyglue::CArray<bool>& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}


// ------------------------------------------------------------ records

py::object band_record(double sse, double sae, double max, std::int64_t count) {
  const double n = static_cast<double>(std::max<std::int64_t>(count, 1));
  py::dict band;
  band["rmse"] = py::float_(std::pow(sse / n, 0.5));
  band["mae"] = py::float_(sae / n);
  band["max"] = py::float_(max);
  band["n_valid"] = py::int_(count);
  return band;
}

py::object record(const enc::BandSums& sums, std::int64_t pixels, const std::string& source) {
  return pyglue::from_json(enc::error_record(sums, pixels, source));
}

py::object finalize_numpy_metrics(const py::object&, const py::object& sse, const py::object& sae,
                                  const py::object& max_error, const py::object& count, const py::object& source,
                                  const py::object& band_counts) {
  const std::int64_t n = int_of(count, "count");
  if (n <= 0) return py::none();
  py::dict r;
  r["unit"] = "physical";
  r["source"] = source;
  r["n_valid"] = py::int_(n);
  py::list bands;
  const auto c = static_cast<std::size_t>(py::len(sse));
  for (std::size_t b = 0; b < c; ++b) {
    const py::int_ i(b);
    const double s = py::float_(pyglue::float_of(sse[i])).cast<double>();
    const double a = py::float_(pyglue::float_of(sae[i])).cast<double>();
    const double m = py::float_(pyglue::float_of(max_error[i])).cast<double>();
    if (band_counts.is_none()) {
      py::dict band;
      band["rmse"] = py::float_(std::pow(s / static_cast<double>(n), 0.5));
      band["mae"] = py::float_(a / static_cast<double>(n));
      band["max"] = py::float_(m);
      bands.append(band);
    } else {
      bands.append(band_record(s, a, m, int_of(band_counts[i], "band count")));
    }
  }
  r["bands"] = bands;
  return r;
}

// ------------------------------------------------------------ slot map

py::tuple block_slot_info(const py::object& self, const py::object& frame_indices,
                          const py::object& block_spatial_indices) {
  const auto [bh, bw] = block_size(self);
  const auto shape = original_shape(self);
  const enc::BlockGrid grid{bh, bw, shape[1], shape[2], int_of(meta_item(self, "width"), "width")};
  auto frames = pyglue::as_array<std::int64_t>(numpy().attr("ravel")(frame_indices), "frame_indices");
  auto blocks = pyglue::as_array<std::int64_t>(numpy().attr("ravel")(block_spatial_indices), "block_spatial_indices");
  py::object mask_obj = pyglue::attr_or(self, "_native_pixel_mask", py::none());
  std::optional<pyglue::CArray<bool>> mask;
  if (!mask_obj.is_none())
    mask = pyglue::as_array<bool>(numpy().attr("ravel")(numpy().attr("asarray")(mask_obj, py::arg("dtype") = "bool")),
                                  "_native_pixel_mask");
  std::span<const std::int64_t> f(frames.data(), static_cast<std::size_t>(frames.size()));
  std::span<const std::int64_t> q(blocks.data(), static_cast<std::size_t>(blocks.size()));
  std::span<const std::uint8_t> m = mask ? bool_view(*mask) : std::span<const std::uint8_t>{};
  enc::SlotMap map;
  {
    const py::gil_scoped_release release;
    map = enc::block_slot_map(f, q, grid, mask ? &m : nullptr);
  }
  const auto n = static_cast<py::ssize_t>(f.size()), F = static_cast<py::ssize_t>(grid.block_factor());
  py::array_t<bool> valid({n, F});
  std::copy(map.valid.begin(), map.valid.end(), reinterpret_cast<std::uint8_t*>(valid.mutable_data()));
  return py::make_tuple(valid, vector_array(map.pixel, {n, F}));
}

// ------------------------------------------------------------ residual passes

struct Track {
  enc::ErrorTotals totals;
  enc::Outliers outliers;
};

py::tuple finish_residuals(const py::object& self, Track& track, std::int64_t values_total, const std::string& summary,
                           const std::string& tail) {
  const auto n = static_cast<py::ssize_t>(track.outliers.index.size());
  py::tuple result = py::make_tuple(vector_array(track.outliers.index, {n}), vector_array(track.outliers.value, {n}));
  print_line(enc::outlier_track_line(summary, static_cast<std::size_t>(n), values_total, tail));
  py::object base = record(track.totals.model, track.totals.pixels, "model");
  py::object resid = record(track.totals.residual, track.totals.pixels, "residual");
  self.attr("_quality_metrics_base") = base;
  self.attr("_quality_metrics_resid") = resid;
  return result;
}

void add_batch(Track& track, enc::ResidualBatch&& batch) {
  track.totals.merge(batch.totals);
  track.outliers.append(batch.outliers);
}

// Selects the outliers of block-packed rows (their frames and blocks) and adds
// them to the track, without the GIL.
void add_block_batch(Track& track, const py::object& self, const std::vector<std::int64_t>& frames,
                     const std::vector<std::int64_t>& blocks, std::span<const float> d, std::int64_t F,
                     std::int64_t C, std::span<const float> thr) {
  auto [valid, pixel] = slot_info(self, frames, blocks);
  std::span<const std::int64_t> px(pixel.data(), static_cast<std::size_t>(pixel.size()));
  const py::gil_scoped_release release;
  add_batch(track, enc::select_residuals(d, F, C, bool_view(valid), px, thr));
}

// The native filter, looked up per batch; none when switched off or absent.
py::object native_filter() {
  const auto sw = pyglue::env_var("QUORLIB_RESIDUAL_NATIVE_FILTER");
  if (sw && *sw == "0") return py::none();
  py::object mod;
  try {
    mod = py::module_::import("quorlib._native");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return py::none();
    throw;
  }
  return pyglue::attr_or(mod, "native_residual_filter_1x1", py::none());
}

void add_filter_result(Track& track, const py::object& result, std::int64_t rows) {
  py::tuple r = pyglue::steal(PySequence_Tuple(result.ptr()));
  if (r.size() != 8)
    throw quorlib::ValueError("native residual filter returned " + std::to_string(r.size()) + " results; 8 expected");
  auto idx = pyglue::as_array<std::int64_t>(r[0], "outlier indices");
  auto val = pyglue::as_array<float>(r[1], "outlier values");
  if (idx.size() != val.size()) throw quorlib::ValueError("native residual filter returned unpaired outliers");
  track.outliers.index.insert(track.outliers.index.end(), idx.data(), idx.data() + idx.size());
  track.outliers.value.insert(track.outliers.value.end(), val.data(), val.data() + val.size());
  const std::size_t C = track.totals.model.bands();
  auto take = [&](int k) {
    auto a = pyglue::as_array<double>(r[k], "filter sums");
    if (static_cast<std::size_t>(a.size()) != C) throw quorlib::ValueError("native residual filter sums per band");
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  enc::ErrorTotals part(C);
  part.model.sse = take(2);
  part.model.sae = take(3);
  part.model.max = take(4);
  part.residual.sse = take(5);
  part.residual.sae = take(6);
  part.residual.max = take(7);
  part.model.count.assign(C, rows);
  part.residual.count.assign(C, rows);
  part.pixels = rows;
  track.totals.merge(part);
}

py::tuple residuals_native(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  const std::int64_t C = int_of(meta_item(self, "n_bands"), "n_bands");
  const auto [bh, bw] = block_size(self);
  const std::int64_t F = product({bh, bw});
  if (C <= 0) throw quorlib::ValueError("n_bands must be positive");
  const std::int64_t FC = product({F, C});
  const enc::PhysicalConversion conv = memory_conversion(self, C, F);
  const std::vector<float> thr = thresholds(threshold, C);
  py::array values = as_numpy(self.attr("cpu_values"));
  pyglue::CArray<bool> mask = pyglue::as_array<bool>(
      numpy().attr("ravel")(numpy().attr("asarray")(as_numpy(self.attr("cpu_mask")), py::arg("dtype") = "bool")),
      "cpu_mask");
  pyglue::CArray<float> xyz = pyglue::as_array<float>(as_numpy(self.attr("xyz_cache")), "xyz_cache");
  pyglue::CArray<float> tlut =
      pyglue::as_array<float>(numpy().attr("ravel")(as_numpy(self.attr("time_lut"))), "time_lut");
  const auto T = static_cast<std::int64_t>(py::len(meta_item(self, "timestamps")));
  const std::int64_t gh = int_of(meta_item(self, "height"), "height"), gw = int_of(meta_item(self, "width"), "width");
  const std::int64_t S = product({gh, gw}), R = product({T, S});
  const auto shape = original_shape(self);
  const std::int64_t NC = product({shape[0], shape[1], shape[2], C});
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);
  if (mask.size() < R) throw quorlib::ValueError("cpu_mask holds fewer rows than the grid has cells");
  if (values.ndim() != 2 || values.shape(0) < R || values.shape(1) != FC)
    throw quorlib::ValueError("cpu_values must hold one row of block_factor x n_bands values per grid cell");
  const std::int64_t xyz_cols = xyz.ndim() == 2 ? xyz.shape(1) : 2;

  bool fast = F == 1 && shape[0] == T && shape[1] == gh && shape[2] == gw;
  if (fast) {
    py::object pm = pyglue::attr_or(self, "_native_pixel_mask", py::none());
    fast = !pm.is_none() &&
           pyglue::truth(numpy().attr("array_equal")(numpy().attr("asarray")(self.attr("cpu_mask")), pm));
  }
  if (fast) {
    const auto sw = pyglue::env_var("QUORLIB_RESIDUAL_FAST_PATH");
    fast = !(sw && *sw == "0");
  }
  print_line(" -> Total Pixels to scan: " + std::to_string(R));

  Track track{enc::ErrorTotals(static_cast<std::size_t>(C)), {}};
  const std::int64_t steps = (R + batch - 1) / batch;
  pyglue::ProgressBar bar(steps, "Native Residual Stream");
  for (std::int64_t s = 0; s < R; s += batch) {
    const std::int64_t e = std::min(s + batch, R);
    std::vector<std::int64_t> rows;
    for (std::int64_t r = s; r < e; ++r)
      if (mask.data()[r]) rows.push_back(r);
    const auto B = static_cast<std::int64_t>(rows.size());
    if (B > 0) {
      const auto coords = enc::row_coordinates(rows, S, {xyz.data(), static_cast<std::size_t>(xyz.size())}, xyz_cols,
                                               {tlut.data(), static_cast<std::size_t>(tlut.size())});
      py::array_t<float> pred = forward(self, vector_array(coords, {B, 3}), B, FC);
      py::array rows_arr = vector_array(rows, {B});
      py::array_t<float> targets = numpy().attr("ascontiguousarray")(values.attr("take")(rows_arr, py::arg("axis") = 0),
                                                                     py::arg("dtype") = "float32");
      py::array_t<float> diff = difference(targets, pred, conv, B);
      std::span<const float> d(diff.data(), static_cast<std::size_t>(diff.size()));
      if (fast) {
        py::object filter = native_filter();
        if (!filter.is_none() && std::all_of(d.begin(), d.end(), [](float v) { return std::isfinite(v); })) {
          add_filter_result(track, filter(rows_arr, diff, vector_array(thr, {static_cast<py::ssize_t>(C)})), B);
        } else {
          const py::gil_scoped_release release;
          add_batch(track, enc::select_residuals(d, 1, C, {}, rows, thr));
        }
      } else {
        std::vector<std::int64_t> frames(rows.size()), blocks(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          frames[i] = rows[i] / S;
          blocks[i] = rows[i] % S;
        }
        add_block_batch(track, self, frames, blocks, d, F, C, thr);
      }
    }
    bar.update(1);
  }
  bar.close();
  return finish_residuals(self, track, NC, " -> Outlier escape track: ", "% of values)");
}

// A transformed streaming pool: frames x S x (F*C) float32.
py::array_t<float> streaming_pool(const py::object& self, const py::object& src, std::vector<std::int64_t> frames,
                                  std::int64_t S, std::int64_t width) {
  py::object raw = src.attr("read_timesteps")(vector_array(frames, {static_cast<py::ssize_t>(frames.size())}));
  py::object pool = self.attr("_transform_native_streaming_pool")(raw);
  py::array_t<float> a = numpy().attr("ascontiguousarray")(pool, py::arg("dtype") = "float32");
  const auto expect = product({static_cast<std::int64_t>(frames.size()), S, width});
  if (a.size() != expect)
    throw quorlib::ValueError("cannot reshape streaming pool of size " + std::to_string(a.size()) + " into (" +
                              std::to_string(frames.size()) + ", " + std::to_string(S) + ", " +
                              std::to_string(width) + ")");
  return a;
}

std::vector<float> frame_coordinates(const pyglue::CArray<float>& xyz, std::int64_t cols, std::int64_t s,
                                     std::int64_t e, float t) {
  if (xyz.size() < e * cols) throw quorlib::IndexError("xyz_cache holds fewer rows than the grid has cells");
  std::vector<float> out(static_cast<std::size_t>(3 * (e - s)));
  for (std::int64_t i = s; i < e; ++i) {
    const auto k = static_cast<std::size_t>(3 * (i - s));
    out[k] = xyz.data()[i * cols];
    out[k + 1] = xyz.data()[i * cols + 1];
    out[k + 2] = t;
  }
  return out;
}

py::tuple residuals_streaming(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  py::object src = self.attr("streaming_source");
  const std::int64_t C = int_of(src.attr("n_bands"), "n_bands");
  const auto [bh, bw] = block_size(self);
  const std::int64_t F = product({bh, bw});
  if (C <= 0) throw quorlib::ValueError("n_bands must be positive");
  const std::int64_t FC = product({F, C});
  const enc::PhysicalConversion conv = streaming_conversion(self, C, F);
  const std::vector<float> thr = thresholds(threshold, C);
  const std::int64_t T = int_of(src.attr("n_timesteps"), "n_timesteps");
  const std::int64_t S = product({int_of(meta_item(self, "height"), "height"), int_of(meta_item(self, "width"), "width")});
  const auto shape = original_shape(self);
  const std::int64_t NC = product({shape[0], shape[1], shape[2], C});
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);
  py::object cs = pyglue::attr_or(self, "_streaming_chunk_size", py::int_(24));
  const std::int64_t chunk = std::max<std::int64_t>(1, int_of(cs, "_streaming_chunk_size"));
  pyglue::CArray<float> xyz = pyglue::as_array<float>(self.attr("xyz_cache"), "xyz_cache");
  pyglue::CArray<float> tlut = pyglue::as_array<float>(numpy().attr("ravel")(self.attr("time_lut")), "time_lut");
  const std::int64_t xyz_cols = xyz.ndim() == 2 ? xyz.shape(1) : 2;
  if (tlut.size() < T) throw quorlib::IndexError("time_lut holds fewer entries than the source has frames");

  Track track{enc::ErrorTotals(static_cast<std::size_t>(C)), {}};
  pyglue::ProgressBar bar((T + chunk - 1) / chunk, "Native Streaming Residual");
  for (std::int64_t f0 = 0; f0 < T; f0 += chunk) {
    const std::int64_t f1 = std::min(f0 + chunk, T);
    std::vector<std::int64_t> frames;
    for (std::int64_t f = f0; f < f1; ++f) frames.push_back(f);
    py::array_t<float> pool = streaming_pool(self, src, frames, S, FC);
    for (std::int64_t f = f0; f < f1; ++f)
      for (std::int64_t s = 0; s < S; s += batch) {
        const std::int64_t e = std::min(s + batch, S), B = e - s;
        py::array_t<float> pred =
            forward(self, vector_array(frame_coordinates(xyz, xyz_cols, s, e, tlut.data()[f]), {B, 3}), B, FC);
        const float* first = pool.data() + ((f - f0) * S + s) * FC;
        py::array_t<float> targets({B, FC});
        std::copy(first, first + B * FC, targets.mutable_data());
        py::array_t<float> diff = difference(targets, pred, conv, B);
        std::vector<std::int64_t> fr(static_cast<std::size_t>(B), f), blocks;
        for (std::int64_t q = s; q < e; ++q) blocks.push_back(q);
        add_block_batch(track, self, fr, blocks, std::span<const float>(diff.data(), static_cast<std::size_t>(diff.size())),
                        F, C, thr);
      }
    bar.update(1);
  }
  bar.close();
  return finish_residuals(self, track, NC, " -> Streaming outlier track: ", "%)");
}

// ------------------------------------------------------------ quality passes

std::int64_t positive_env(const char* name) {
  const auto v = pyglue::env_var(name);
  const std::int64_t n = v ? int_of(py::int_(pyglue::to_str(*v)), name) : 1048576;
  if (n <= 0) throw quorlib::ValueError(std::string(name) + " must be positive");
  return n;
}

std::string frames_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

py::object quality_native(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  const std::int64_t C = int_of(meta_item(self, "n_bands"), "n_bands");
  const auto [bh, bw] = block_size(self);
  const std::int64_t F = product({bh, bw});
  if (C <= 0) throw quorlib::ValueError("n_bands must be positive");
  const std::int64_t FC = product({F, C});
  const enc::PhysicalConversion conv = memory_conversion(self, C, F);
  py::array values = as_numpy(self.attr("cpu_values"));
  pyglue::CArray<bool> mask = pyglue::as_array<bool>(
      numpy().attr("ravel")(numpy().attr("asarray")(as_numpy(self.attr("cpu_mask")), py::arg("dtype") = "bool")),
      "cpu_mask");
  pyglue::CArray<float> xyz = pyglue::as_array<float>(as_numpy(self.attr("xyz_cache")), "xyz_cache");
  pyglue::CArray<float> tlut =
      pyglue::as_array<float>(numpy().attr("ravel")(as_numpy(self.attr("time_lut"))), "time_lut");
  const auto T = static_cast<std::int64_t>(py::len(meta_item(self, "timestamps")));
  const std::int64_t S = product({int_of(meta_item(self, "height"), "height"), int_of(meta_item(self, "width"), "width")});
  const std::vector<std::int64_t> frames = enc::evenly_spaced_frames(int_of(n_frames, "n_frames"), T);
  const std::int64_t cap = positive_env("QUORLIB_NATIVE_QUALITY_BATCH_MAX");
  const std::int64_t batch = positive_batch(batch_size, cap);
  const std::int64_t samples = positive_env("QUORLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME");
  if (mask.size() < product({T, S})) throw quorlib::ValueError("cpu_mask holds fewer rows than the grid has cells");
  if (values.ndim() != 2 || values.shape(0) < product({T, S}) || values.shape(1) != FC)
    throw quorlib::ValueError("cpu_values must hold one row of block_factor x n_bands values per grid cell");
  const std::int64_t xyz_cols = xyz.ndim() == 2 ? xyz.shape(1) : 2;

  enc::ErrorTotals totals(static_cast<std::size_t>(C));
  for (std::int64_t f : frames) {
    const auto* flags = reinterpret_cast<const std::uint8_t*>(mask.data()) + f * S;
    const auto cells = enc::sampled_cells({flags, static_cast<std::size_t>(S)}, samples);
    for (std::size_t s = 0; s < cells.size(); s += static_cast<std::size_t>(batch)) {
      const std::size_t e = std::min(cells.size(), s + static_cast<std::size_t>(batch));
      std::vector<std::int64_t> pos(cells.begin() + static_cast<std::ptrdiff_t>(s),
                                    cells.begin() + static_cast<std::ptrdiff_t>(e));
      std::vector<std::int64_t> rows(pos.size());
      for (std::size_t i = 0; i < pos.size(); ++i) rows[i] = f * S + pos[i];
      const auto B = static_cast<std::int64_t>(rows.size());
      const auto coords = enc::row_coordinates(rows, S, {xyz.data(), static_cast<std::size_t>(xyz.size())}, xyz_cols,
                                               {tlut.data(), static_cast<std::size_t>(tlut.size())});
      py::array_t<float> pred = forward(self, vector_array(coords, {B, 3}), B, FC);
      py::array_t<float> targets = numpy().attr("ascontiguousarray")(
          values.attr("take")(vector_array(rows, {B}), py::arg("axis") = 0), py::arg("dtype") = "float32");
      py::array_t<float> diff = difference(targets, pred, conv, B);
      std::vector<std::int64_t> fr(pos.size(), f);
      auto info = slot_info(self, fr, pos);
      std::span<const float> d(diff.data(), static_cast<std::size_t>(diff.size()));
      const py::gil_scoped_release release;
      totals.merge(enc::measure_errors(d, F, C, bool_view(info.first)));
    }
  }
  return record(totals.model, totals.pixels,
                "sampled(" + frames_text(frames.size()) + ", up to " + std::to_string(samples) +
                    " spatial queries/frame)");
}

py::object quality_streaming(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  py::object src = self.attr("streaming_source");
  const std::int64_t C = int_of(src.attr("n_bands"), "n_bands");
  const auto [bh, bw] = block_size(self);
  const std::int64_t F = product({bh, bw});
  if (C <= 0) throw quorlib::ValueError("n_bands must be positive");
  const std::int64_t FC = product({F, C});
  const enc::PhysicalConversion conv = streaming_conversion(self, C, F);
  const std::int64_t T = int_of(src.attr("n_timesteps"), "n_timesteps");
  const std::int64_t S = product({int_of(meta_item(self, "height"), "height"), int_of(meta_item(self, "width"), "width")});
  pyglue::CArray<float> xyz = pyglue::as_array<float>(self.attr("xyz_cache"), "xyz_cache");
  pyglue::CArray<float> tlut = pyglue::as_array<float>(numpy().attr("ravel")(self.attr("time_lut")), "time_lut");
  const std::int64_t xyz_cols = xyz.ndim() == 2 ? xyz.shape(1) : 2;
  const std::vector<std::int64_t> frames = enc::evenly_spaced_frames(int_of(n_frames, "n_frames"), T);
  const std::int64_t batch = positive_batch(batch_size, kMaxRowsPerCall);

  enc::ErrorTotals totals(static_cast<std::size_t>(C));
  for (std::int64_t f : frames) {
    if (f >= tlut.size()) throw quorlib::IndexError("time_lut holds fewer entries than the source has frames");
    py::array_t<float> pool = streaming_pool(self, src, {f}, S, FC);
    for (std::int64_t s = 0; s < S; s += batch) {
      const std::int64_t e = std::min(s + batch, S), B = e - s;
      py::array_t<float> pred =
          forward(self, vector_array(frame_coordinates(xyz, xyz_cols, s, e, tlut.data()[f]), {B, 3}), B, FC);
      py::array_t<float> targets({B, FC});
      std::copy(pool.data() + s * FC, pool.data() + e * FC, targets.mutable_data());
      py::array_t<float> diff = difference(targets, pred, conv, B);
      std::vector<std::int64_t> fr(static_cast<std::size_t>(B), f), blocks;
      for (std::int64_t q = s; q < e; ++q) blocks.push_back(q);
      auto info = slot_info(self, fr, blocks);
      std::span<const float> d(diff.data(), static_cast<std::size_t>(diff.size()));
      const py::gil_scoped_release release;
      totals.merge(enc::measure_errors(d, F, C, bool_view(info.first)));
    }
  }
  return record(totals.model, totals.pixels, "streaming-sampled(" + frames_text(frames.size()) + ")");
}

// ------------------------------------------------------------ entry points

py::object compute_residuals(const py::object& self, const py::object& threshold, const py::object& batch_size,
                             const py::object& quantize) {
  if (self.attr("model").is_none())
    throw quorlib::RuntimeError("Build and train the Native model before computing residuals.");
  // quantize does not choose the stored value type: the save that encodes the
  // section reports the type it stores when it differs (packaging.cpp).
  (void)quantize;
  if (!self.attr("streaming_source").is_none())
    return self.attr("_compute_residuals_native_streaming")(threshold, batch_size);
  return self.attr("_compute_residuals_native")(threshold, batch_size);
}

py::object compute_quality_metrics(const py::object& self, const py::object& n_frames, const py::object& batch_size) {
  if (self.attr("model").is_none()) return py::none();
  if (!self.attr("streaming_source").is_none())
    return self.attr("_compute_quality_metrics_native_streaming")(n_frames, batch_size);
  return self.attr("_compute_quality_metrics_native")(n_frames, batch_size);
}

}  // namespace

void bind_residual_methods(py::handle h) {
  auto def = [&](const char* name, auto&& fn, auto... extra) {
    py::setattr(h, name, py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name), py::is_method(h), extra...));
  };
  def("_native_block_slot_info", &block_slot_info, py::arg("frame_indices"), py::arg("block_spatial_indices"),
      "Per evaluated row: which block slots are real, valid pixels, and their flat pixel indices.");
  def("_finalize_numpy_metrics", &finalize_numpy_metrics, py::arg("sse"), py::arg("sae"), py::arg("max_error"),
      py::arg("count"), py::arg("source"), py::kw_only(), py::arg("band_counts") = py::none(),
      "A quality-metrics record from per-band sums, or None when count <= 0. With band_counts, each band "
      "divides by its own count and carries it as n_valid.");
  def("_compute_residuals_native", &residuals_native, py::arg("threshold"), py::arg("batch_size"),
      "The in-memory residual pass: (outlier indices, outlier values).");
  def("_compute_residuals_native_streaming", &residuals_streaming, py::arg("threshold"), py::arg("batch_size"),
      "The streaming residual pass: (outlier indices, outlier values).");
  def("_compute_quality_metrics_native", &quality_native, py::arg("n_frames"), py::arg("batch_size"),
      "Per-band errors on evenly spaced frames and cells of the prepared data, or None.");
  def("_compute_quality_metrics_native_streaming", &quality_streaming, py::arg("n_frames"), py::arg("batch_size"),
      "Per-band errors on evenly spaced frames of the streaming source, or None.");
  def("compute_residuals", &compute_residuals, py::arg("threshold") = 0.005, py::arg("batch_size") = 1048576,
      py::arg("quantize") = "int8", "Outlier positions and values of the trained field, and its error records.");
  def("compute_quality_metrics", &compute_quality_metrics, py::arg("n_frames") = 24, py::arg("batch_size") = 1048576,
      "Per-band errors of the trained field, or None before build_qrva_model.");
}

}  // namespace quorlib_py::encoder::compressor
