// Training-data preparation of the tensor backend: the host training rows
// and mask, the band ranges, the block rows (in memory or in a mapped scratch
// file), the time table and the spatial coordinate cache.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "encoder/block_reshape.hpp"
#include "encoder/coordinate_cache.hpp"
#include "encoder/batch_staging.hpp"
#include "encoder/prepare.hpp"
#include "values/observation.hpp"
#include "encoder/tensor_rows.hpp"
#include "io/scratch_map.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/tensor_compressor.hpp"

namespace quorlib_py::encoder::tensor {
namespace {

namespace enc = quorlib::encoder;
namespace raster = quorlib::raster;
using pyglue::print_line;
using pyglue::text_of;
using pyglue::truth;
using quorlib::text::python_fixed;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::int64_t meta_int(const py::object& info, const char* key) {
  return pyglue::saturated_int64(pyglue::item(info, key));
}

// Tests for the key alone, so a key holding None counts as present. The get_or_null callers below
// test for None themselves.
bool has_key(const py::object& info, const char* key) { return truth(info.attr("__contains__")(key)); }

// Rebuilding the shape as a plain tuple makes a torch shape print as "(48, 3)" instead of
// "torch.Size([48, 3])", the same form a numpy shape has.
std::string shape_text(const py::object& tensor) {
  return text_of(pyglue::steal(PySequence_Tuple(tensor.attr("shape").ptr())));
}

// (bh, bw) from the first two entries of a block size, as integers.
std::pair<std::int64_t, std::int64_t> block_pair(const py::object& block_size) {
  // Only entries 0 and 1 are read here; the length is checked in apply_block_reshape.
  const auto bh = pyglue::saturated_int64(pyglue::int_of(block_size[py::int_(0)]));
  const auto bw = pyglue::saturated_int64(pyglue::int_of(block_size[py::int_(1)]));
  if (bh < 1 || bw < 1) throw quorlib::ValueError("block_size entries must be at least 1");
  return {bh, bw};
}

// Missing, None or empty timestamps count as one frame, so a single image has T = 1; three
// timestamps give T = 3.
std::int64_t frame_count(const py::object& info) {
  py::object ts = pyglue::get_or_null(info, "timestamps");
  if (!ts || ts.is_none()) return 1;
  const auto n = static_cast<std::int64_t>(py::len(ts));
  return n == 0 ? 1 : n;
}

// Used where the ranges come ready-made, from a streaming source or a pre-normalised volume. Bands
// are numbered from 0 and the suffix tells where the range came from. normalise_volume prints the
// lines of prepared_lines instead.
void print_band_ranges(const py::object& ranges, const char* suffix) {
  std::int64_t c = 0;
  for (auto pair : ranges) {
    const double lo = pyglue::float_value(pair[py::int_(0)]), hi = pyglue::float_value(pair[py::int_(1)]);
    print_line("    Band " + std::to_string(c++) + ": Range [" + python_fixed(lo, 4) + ", " + python_fixed(hi, 4) +
               "]" + suffix);
  }
}

// ------------------------------------------------------------ scratch file

// The at-exit backstop: removes a scratch file's name, ignoring errors.
void remove_quietly(const std::string& path) {
  // The error_code overload reports failure without throwing. A missing file is the usual case,
  // since mapped_array drops the name as soon as the mapping exists.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Wraps a mapped scratch file as a numpy array. The mapping belongs to a capsule that the array
// holds as its base, so the pages live as long as the array or a view that refers to it.
py::array mapped_array(const std::string& path, std::size_t bytes, const py::dtype& dt,
                       const std::vector<py::ssize_t>& shape) {
  auto mapping = std::make_unique<quorlib::io::ScratchMapping>(path, bytes);
  void* data = mapping->data();
  // The unique_ptr still owns the mapping while the capsule is being built, so a throw here frees
  // it. The release on the next line must follow at once, or the mapping would have two owners and
  // be freed twice.
  py::capsule owner(mapping.get(), [](void* p) { std::unique_ptr<quorlib::io::ScratchMapping>(
                                                     static_cast<quorlib::io::ScratchMapping*>(p)); });
  quorlib::io::ScratchMapping* raw = mapping.release();
  raw->unlink();  // the pages stay mapped; the name goes now
  // Passing owner as the base makes pybind11 use the mapped memory itself. Without a base it would
  // copy the data into ordinary memory, which defeats the scratch file.
  return py::array(dt, shape, data, owner);
}

std::string choose_scratch_dir(std::int64_t need_bytes) {
  const std::string system_temp = text_of(py::module_::import("tempfile").attr("gettempdir")());
  // Looked up on the Python module at call time, so a replacement set there under this name takes
  // effect.
  py::object free_of = module().attr("_disk_free_bytes");
  return enc::choose_scratch_dir(
      pyglue::env_var("QUORLIB_TMPDIR"), system_temp, need_bytes,
      [&](const std::string& dir) -> std::optional<std::int64_t> {
        try {
          return pyglue::saturated_int64(free_of(dir));
        } catch (py::error_already_set& e) {
          // An OSError, such as a directory that does not exist, turns into "free space unknown"
          // for that candidate. Other Python errors travel on to the caller.
          if (!e.matches(PyExc_OSError)) throw;
          return std::nullopt;
        }
      },
      [](const std::string& line) { print_line(line); });
}

// The memory figure for the reshape plan, in GiB: 17179869184 bytes give 16.0. When the system
// does not say, or the lookup fails, 64.0 is assumed so that planning can go on.
double available_gb() {
  try {
    py::object b = module().attr("_available_memory_bytes")();
    if (b.is_none()) return 64.0;
    return pyglue::float_value(b) / kGiB;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown rather
    // than replaced by the default.
    if (!e.matches(PyExc_Exception)) throw;
    return 64.0;
  }
}

// ------------------------------------------------------------ block reshape

void apply_block_reshape(py::object self, const py::object& block_size) {
  // Replaces the pixel rows (T*H*W by C) with block rows (T*cells by F) and their mask. Afterwards
  // height and width in meta_info count grid cells, not pixels, which the coordinate cache relies
  // on.
  if (py::len(block_size) != 2) throw quorlib::ValueError("block_size must hold exactly two entries (bh, bw)");
  const auto [bh, bw] = block_pair(block_size);
  py::object info = self.attr("meta_info");
  const std::int64_t T = frame_count(info);
  const std::int64_t H = meta_int(info, "height"), W = meta_int(info, "width"), C = meta_int(info, "n_bands");
  py::object values = self.attr("cpu_values"), mask = self.attr("cpu_mask");
  const enc::CubeDims dims{T, H, W, C};
  const auto rows = pyglue::saturated_int64(values.attr("shape")[py::int_(0)]);
  // T comes from the metadata, not from the tensor, so the two can disagree: T=2, H=4, W=6 demands
  // 48 rows. The check also guarantees the length of the mask span built further down. n_bands
  // stays C after a reshape, so rows already packed to another width are refused here.
  if (rows != dims.pixels() || pyglue::saturated_int64(values.attr("shape")[py::int_(1)]) != C ||
      pyglue::saturated_int64(mask.attr("numel")()) != rows)
    throw quorlib::ValueError("cpu_values and cpu_mask must hold T*H*W = " + std::to_string(dims.pixels()) +
                              " rows of " + std::to_string(C) + " bands, not " + shape_text(values));
  const enc::BlockGrid g = enc::block_grid(H, W, bh, bw);
  const std::int64_t F = g.row_width(C);
  py::object th = torch();
  const enc::HostValueType type = values.attr("dtype").equal(th.attr("float32"))   ? enc::HostValueType::float32
                                  : values.attr("dtype").equal(th.attr("float16")) ? enc::HostValueType::float16
                                                                                   : enc::HostValueType::other;
  // The plan decides three things from the sizes, the dtype and the free memory: whether the input
  // is halved, the output dtype, and whether the output goes to a scratch file.
  const enc::BlockReshapePlan plan = enc::plan_block_reshape(
      dims, g, pyglue::saturated_int64(values.attr("numel")()), type, available_gb());
  for (const std::string& line : plan.lines) print_line(line);
  if (plan.downcast) {
    // Both the local handle and the attribute are switched to the half-precision tensor, so the
    // original can be freed before the output is allocated.
    values = values.attr("half")();
    self.attr("cpu_values") = values;
  }
  const bool half = plan.half;
  const py::dtype dt(half ? "float16" : "float32");
  const std::vector<py::ssize_t> out_shape = {static_cast<py::ssize_t>(T * g.cells()), static_cast<py::ssize_t>(F)};
  py::array out;
  py::object mmap_path = py::none();
  if (!plan.use_mmap) {
    out = py::array(dt, out_shape);
  } else {
    // The directory is chosen by scratch_bytes, while the mapping itself is output_bytes long.
    const std::string dir = choose_scratch_dir(plan.scratch_bytes);
    // The process id and the Python id of self keep the names of different processes, and of
    // objects alive at the same time, apart.
    const std::string path = (std::filesystem::path(dir) / ("qrva_blk_" + std::to_string(::getpid()) + "_" +
                                                             text_of(py::module_::import("builtins").attr("id")(self)) +
                                                             ".dat")).string();
    print_line("[block reshape] memmap path: " + path);
    out = mapped_array(path, static_cast<std::size_t>(plan.output_bytes), dt, out_shape);
    // The lambda holds its own copy of path, because it runs at interpreter exit, long after this
    // local is gone.
    py::module_::import("atexit").attr("register")(py::cpp_function([path] { remove_quietly(path); }));
    mmap_path = py::str(path);
  }

  py::array in = host_array(values.attr("contiguous")());
  // One byte per pixel, laid out without gaps, is what the span over valid below reads directly.
  py::array in_mask = host_array(mask.attr("contiguous")().attr("to")(th.attr("uint8")));
  // One flag per block, filled by pack_blocks along with the rows.
  py::array_t<bool> row_mask = pyglue::new_bool_array({static_cast<py::ssize_t>(T * g.cells())});
  {
    const raster::ConstFloatValues src = pyglue::const_float_values(in);
    const raster::FloatValues dst = pyglue::float_values(out);
    const std::span<const std::uint8_t> valid(static_cast<const std::uint8_t*>(in_mask.data()),
                                              static_cast<std::size_t>(rows));
    const auto flags = pyglue::bool_span(row_mask);
    const int workers = row_workers(rows);
    // The views, the span and the worker count are made before this line because they come from
    // Python objects. Nothing after it in this scope may touch Python; the lock is taken back when
    // the scope ends.
    const py::gil_scoped_release release;
    enc::pack_blocks(src, dims, g, valid, dst, flags, workers);
  }

  py::object new_values = tensor_of(out), new_mask = tensor_of(row_mask);
  self.attr("cpu_values") = new_values;
  self.attr("cpu_mask") = new_mask;
  if (!mmap_path.is_none()) self.attr("_block_mmap_path") = mmap_path;
  // Keeps the pixel dimensions, since height and width are overwritten just below. finish_inputs
  // leaves an original_shape that it finds in place.
  info[py::str("original_shape")] = pyglue::int_list({T, H, W, C});
  info[py::str("padded_shape")] = pyglue::int_list({T, g.padded_h, g.padded_w, C});
  info[py::str("height")] = g.grid_h;
  info[py::str("width")] = g.grid_w;
  std::int64_t n_valid = 0;
  {
    // The count serves only the log line; the mask itself is already stored.
    const auto flags = pyglue::bool_span(row_mask);
    const int workers = row_workers(static_cast<std::int64_t>(flags.size()));
    const py::gil_scoped_release release;
    n_valid = enc::count_valid(flags, workers);
  }
  print_line("[block reshape] cpu_values " + shape_text(new_values) + ", cpu_mask " + shape_text(new_mask) +
             ", valid blocks " + std::to_string(n_valid) + "/" + std::to_string(T * g.cells()));
}

// ------------------------------------------------------------ coordinate cache

py::object build_cache(py::object self, std::int64_t mode, std::int64_t H, std::int64_t W) {
  // Computes one coordinate row per grid position, H*W in all, and leaves in meta_info the
  // parameters that belong to the chosen normalisation. Frames share the same cache, since time is
  // held separately in time_lut.
  py::object info = self.attr("meta_info");
  print_line(std::string(enc::coordinate_mode_line(static_cast<int>(mode))));
  double a = 0, c = 0, e = 0, f = 0;
  // Mode 3 works from the grid size alone, so trans_matrix need not exist and zeros are passed.
  // The other modes read entries 0, 2, 4 and 5; entries 1 and 3 are not used.
  if (mode != 3) {
    py::object tm = self.attr("trans_matrix");
    a = pyglue::float_value(tm[py::int_(0)]), c = pyglue::float_value(tm[py::int_(2)]);
    e = pyglue::float_value(tm[py::int_(4)]), f = pyglue::float_value(tm[py::int_(5)]);
  }
  enc::CoordinateCache cache;
  {
    const py::gil_scoped_release release;
    cache = enc::coordinate_cache(static_cast<int>(mode), H, W, a, c, e, f);
  }
  py::array_t<float> out({static_cast<py::ssize_t>(H * W), static_cast<py::ssize_t>(cache.dims)});
  // The copy length is set by cache.rows, so that must hold exactly H*W*dims floats to fill the
  // array.
  std::copy(cache.rows.begin(), cache.rows.end(), out.mutable_data());
  if (mode == 3) {
    py::dict p;
    p["H"] = H;
    p["W"] = W;
    info[py::str("pixel_norm_params")] = p;
  } else if (cache.planar) {
    py::dict p;
    p["lon_min"] = cache.planar->lon_min;
    p["lon_span"] = cache.planar->lon_span;
    p["lat_min"] = cache.planar->lat_min;
    p["lat_span"] = cache.planar->lat_span;
    info[py::str("local_planar_params")] = p;
  } else if (cache.xyz) {
    py::dict p;
    // The order of the name pairs must follow the axis order of min and span: index 0 is x, 1 is
    // y, 2 is z.
    const char* names[3][2] = {{"x_min", "x_span"}, {"y_min", "y_span"}, {"z_min", "z_span"}};
    for (std::size_t d = 0; d < 3; ++d) {
      p[names[d][0]] = cache.xyz->min[d];
      p[names[d][1]] = cache.xyz->span[d];
    }
    info[py::str("local_xyz_params")] = p;
  } else {
    // An explicit None replaces any xyz parameters left by an earlier preparation.
    info[py::str("local_xyz_params")] = py::none();
  }
  return tensor_of(out);
}

// ------------------------------------------------------------ preparation

// The checks that come before anything changes.
void check_inputs(py::object self, const py::object& norm_mode) {
  // Comparing as a float accepts 2 and 2.0 alike and refuses 2.5. NaN equals nothing, so it is
  // refused too. finish_inputs depends on this when it casts the mode to an integer.
  const double nm = pyglue::float_value(norm_mode);
  if (!(nm == 0 || nm == 1 || nm == 2 || nm == 3))
    throw quorlib::ValueError("norm_mode must be 0, 1, 2 or 3, not " + text_of(norm_mode));
  py::object info = self.attr("meta_info");
  py::object ts = pyglue::get_or_null(info, "timestamps"), tn = pyglue::get_or_null(info, "t_norms");
  // The block reshape takes its frame count from timestamps and the time table is built from
  // t_norms, so three of one and two of the other would not line up. The check is skipped when
  // either is missing or None.
  if (ts && tn && !ts.is_none() && !tn.is_none() && py::len(ts) != py::len(tn))
    throw quorlib::ValueError("meta_info 'timestamps' (" + std::to_string(py::len(ts)) + ") and 't_norms' (" +
                              std::to_string(py::len(tn)) + ") differ in length");
}

// The in-memory cube as normalised training rows: the volume and its nodata
// mask are released once converted.
void normalise_volume(py::object self, py::array vol, const py::object& info, bool log,
                      const py::object& force_zero_training, std::int64_t T, std::int64_t H, std::int64_t W,
                      std::int64_t C) {
  const bool force_zero = truth(force_zero_training);
  // A Python bool prints as itself; any other value prints as its truth, so 1 shows as True.
  print_line(std::string("[Optimized] Step 1: Converting to Tensor (Force Zero Training: ") +
             (py::isinstance<py::bool_>(force_zero_training) ? text_of(force_zero_training)
                                                            : (force_zero ? "True" : "False")) +
             ")...");
  py::module_ np = numpy();
  // An array that is already contiguous comes back as the same object, so the normalisation
  // further down can write into the very array that was assigned as volume.
  vol = np.attr("ascontiguousarray")(vol);
  if (!pyglue::float_type_of(vol)) vol = np.attr("ascontiguousarray")(vol, py::arg("dtype") = "float32");
  py::array nodata = np.attr("ascontiguousarray")(self.attr("nodata_mask_vol")).attr("reshape")(-1);
  // A mask of another dtype becomes one bool byte per pixel, nonzero meaning nodata: 0, 1 and 255
  // give False, True and True. The byte span below needs this layout.
  if (!nodata.dtype().equal(py::dtype("bool"))) nodata = np.attr("not_equal")(nodata, 0);
  print_line(force_zero ? " -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training."
                        : " -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during training).");
  const py::ssize_t N = static_cast<py::ssize_t>(T * H * W);
  py::array_t<bool> valid = pyglue::new_bool_array({N});
  // The input as held, before preparation changes it in place, NaN at its
  // nodata pixels: what the residual pass compares a reader's values with.
  py::object held = vol.attr("copy")();
  // The trailing axis of length 1 broadcasts each pixel's flag over its C bands, so a nodata pixel
  // becomes NaN in every band.
  np.attr("copyto")(held, np.attr("nan"), py::arg("where") = nodata.attr("reshape")(py::make_tuple(T, H, W, 1)));
  self.attr("_residual_reference") = held;
  // Dropping both attributes before the conversion lets an original that had to be copied be freed
  // early. The data still needed stays alive through vol and nodata.
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  py::module_::import("gc").attr("collect")();
  print_line(" -> Numpy volume released.");
  print_line("[Optimized] Step 2: Normalization (Channel-wise & Chunked)...");
  print_line(" -> Computing Min/Max per channel (C=" + std::to_string(C) + ", ChunkSize=33554432)...");
  enc::ValuePrepOptions opt;
  opt.use_log = log;
  opt.force_zero_training = force_zero;
  opt.workers = row_workers(N);
  enc::ValuePrepResult r;
  {
    // As in the reshape, views and spans are taken while the interpreter lock is held, and only
    // prepare_values runs without it.
    const raster::FloatValues values = pyglue::float_values(vol);
    const std::span<const std::uint8_t> nd(static_cast<const std::uint8_t*>(nodata.data()),
                                           static_cast<std::size_t>(N));
    const auto flags = pyglue::bool_span(valid);
    const py::gil_scoped_release release;
    r = enc::prepare_values(values, {T, H, W, C}, nd, flags, opt);
  }
  info[py::str("use_log")] = py::bool_(log);
  // Without a single observed value there is no range to normalise by. volume is already None when
  // this throws.
  if (r.observed_values == 0) quorlib::values::throw_no_observation("the cube");
  py::list empty;
  for (const std::int64_t b : r.empty_bands) empty.append(b);
  self.attr("_empty_bands") = empty;
  py::list ranges = pyglue::range_pairs(r.channel_ranges);
  for (const std::string& line : enc::prepared_lines(r, 0)) print_line(line);
  // The attribute and the metadata entry are given the same list object, so a change made in place
  // through one would show in the other.
  self.attr("channel_ranges") = ranges;
  info[py::str("data_range")] = ranges;
  // The flattening follows the (T, H, W, C) order: pixel (t, h, w) lands in row (t*H + h)*W + w,
  // so with H=4 and W=6 pixel (1, 2, 3) is row 39. The mask uses the same order.
  self.attr("cpu_values") = tensor_of(vol.attr("reshape")(N, C));
  self.attr("cpu_mask") = tensor_of(valid);
}

// After the values: the block layout, the original shape, the time table and
// the spatial coordinate cache.
void finish_inputs(py::object self, const py::object& info, const py::object& norm_mode, std::int64_t bh,
                   std::int64_t bw) {
  // The reshape must come first, because it rewrites the height and width from which the
  // coordinate cache is built.
  const bool unit = bh == 1 && bw == 1;
  if (!unit && !pyglue::attr_or(self, "cpu_values", py::none()).is_none())
    self.attr("_apply_block_reshape")(py::make_tuple(bh, bw));
  info[py::str("block_size")] = pyglue::int_list({bh, bw});
  // Reached without a block reshape, unless the key was already there. Missing entries become 0,
  // and a missing band count becomes 1.
  if (!has_key(info, "original_shape")) {
    py::object ts = pyglue::get_or_null(info, "timestamps");
    py::list shape;
    shape.append(ts && !ts.is_none() ? py::int_(py::len(ts)) : py::int_(0));
    shape.append(pyglue::get_or_null(info, "height") ? pyglue::item(info, "height") : py::int_(0));
    shape.append(pyglue::get_or_null(info, "width") ? pyglue::item(info, "width") : py::int_(0));
    shape.append(pyglue::get_or_null(info, "n_bands") ? pyglue::item(info, "n_bands") : py::int_(1));
    info[py::str("original_shape")] = shape;
  }
  py::object th = torch();
  // One float32 entry per frame, placed on the training device.
  self.attr("time_lut") = th.attr("tensor")(pyglue::list_of(pyglue::item(info, "t_norms")),
                                            py::arg("dtype") = th.attr("float32"),
                                            py::arg("device") = self.attr("device"));
  print_line("[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode=" + text_of(norm_mode) + ")...");
  // Read only now, because after a block reshape these are the grid's cell counts; the cache then
  // has one row per block.
  const std::int64_t gh = meta_int(info, "height"), gw = meta_int(info, "width");
  // check_inputs has limited the mode to the whole numbers 0 to 3, so the cast loses nothing.
  const auto mode = static_cast<std::int64_t>(pyglue::float_value(norm_mode));
  self.attr("xyz_cache") = build_cache(self, mode, gh, gw);
  print_line(" -> Spatial Cache Created: Shape " + shape_text(self.attr("xyz_cache")));
  print_line("Ready for Training.");
}

void prepare(py::object self, const py::object& use_log, const py::object& norm_mode,
             const py::object& force_zero_training, const py::object& block_size) {
  // Runs the checks, then one of three paths: a streaming source sets only ranges, pre-normalised
  // rows are kept as they are, and an in-memory volume goes through normalise_volume. All three
  // end in finish_inputs.
  check_inputs(self, norm_mode);
  const auto [bh, bw] = block_pair(block_size);
  py::object info = self.attr("meta_info");
  py::object source = self.attr("streaming_source");
  py::object volume = pyglue::attr_or(self, "volume", py::none());
  const bool unit = bh == 1 && bw == 1;
  const bool log = truth(use_log);

  // In-memory checks of the volume against the metadata, before any change.
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  const bool has_rows = !pyglue::attr_or(self, "cpu_values", py::none()).is_none();
  // A volume takes precedence over rows already held: rows with a volume are prepared afresh, rows
  // without one are taken as pre-normalised. With neither, the path is still in-memory and the
  // next check reports that there is no data.
  const bool in_memory = source.is_none() && !(has_rows && volume.is_none());
  py::array vol;
  if (in_memory) {
    if (volume.is_none()) throw quorlib::RuntimeError("no data to prepare: load a cube or assign volume first");
    vol = numpy().attr("asarray")(volume);
    if (vol.ndim() != 4)
      throw quorlib::ValueError("volume must be (T, H, W, C), not of " + std::to_string(vol.ndim()) + " dimensions");
    T = vol.shape(0), H = vol.shape(1), W = vol.shape(2), C = vol.shape(3);
    if (meta_int(info, "height") != H || meta_int(info, "width") != W)
      throw quorlib::ValueError("volume " + text_of(vol.attr("shape")) + " does not match meta_info height " +
                                text_of(pyglue::item(info, "height")) + " and width " +
                                text_of(pyglue::item(info, "width")));
    const auto frames = static_cast<std::int64_t>(py::len(pyglue::item(info, "t_norms")));
    if (frames != T)
      throw quorlib::ValueError("volume holds " + std::to_string(T) + " frames but meta_info 't_norms' " +
                                std::to_string(frames));
    py::object nd = self.attr("nodata_mask_vol");
    // Only the number of elements counts, so a flat mask and a (T, H, W) mask both pass;
    // normalise_volume flattens it anyway.
    if (static_cast<std::int64_t>(pyglue::saturated_int64(numpy().attr("size")(nd))) != T * H * W)
      throw quorlib::ValueError("nodata_mask_vol does not hold one flag per pixel of the volume");
  }

  // The first write to the object; a failure in the checks above leaves it unchanged.
  info[py::str("norm_mode")] = norm_mode;
  if (!unit && !source.is_none())
    throw quorlib::NotImplementedError("block prediction (block_size != (1,1)) is not yet supported in streaming mode.");

  if (!source.is_none()) {
    if (log) throw quorlib::NotImplementedError("use_log is not yet supported in streaming mode.");
    // No rows are held in streaming mode. Clearing both attributes removes those of an earlier
    // preparation.
    self.attr("cpu_values") = py::none();
    self.attr("cpu_mask") = py::none();
    self.attr("_empty_bands") = py::list();
    info[py::str("use_log")] = py::bool_(false);
    py::object vr = source.attr("valid_range");
    if (vr.is_none())
      throw quorlib::ValueError(
          "Streaming mode requires input_valid_range to be specified in the config (it serves as the normalisation "
          "range when the full volume is not available).");
    if (py::len(vr) != 2) throw quorlib::ValueError("valid_range must hold exactly two values (vmin, vmax)");
    // The source has one configured range, so it is passed together with the band count to build
    // the per-band list.
    py::list ranges = pyglue::range_pairs(pyglue::float_value(vr[py::int_(0)]), pyglue::float_value(vr[py::int_(1)]),
                                          pyglue::saturated_int64(source.attr("n_bands")));
    self.attr("channel_ranges") = ranges;
    info[py::str("data_range")] = ranges;
    print_band_ranges(ranges, " (from input_valid_range)");
  } else if (!in_memory) {
    // On this path the loader must already have set cpu_values and channel_ranges; neither is
    // computed here.
    if (log) throw quorlib::NotImplementedError("use_log is not yet supported in zarr in-memory mode.");
    print_line("[Optimized] Step 1+2 skipped (pre-normalised zarr volume).");
    print_band_ranges(self.attr("channel_ranges"), " (from input_valid_range)");
  } else {
    volume = py::none();  // the helper releases the cube once it is converted
    // vol is moved for the same reason: a handle left in this frame would keep the unconverted
    // cube alive until the call returns.
    normalise_volume(self, std::move(vol), info, log, force_zero_training, T, H, W, C);
  }

  finish_inputs(self, info, norm_mode, bh, bw);
}

std::int64_t disk_free_bytes(const py::object& path) {
  // shutil raises OSError for a path that does not exist, which choose_scratch_dir expects.
  return pyglue::saturated_int64(py::module_::import("shutil").attr("disk_usage")(path).attr("free"));
}

py::object available_memory_bytes() {
  // None makes available_gb fall back to its default.
  const auto b = enc::available_memory_bytes();
  if (!b) return py::none();
  return py::int_(*b);
}

}  // namespace

void add_preparation_methods(py::dict& ns) {
  // The defaults, mode 3 and 1x1 blocks, need no trans_matrix and keep one row per pixel.
  add_method(ns, "prepare_training_data_optimized",
             py::cpp_function(&prepare, py::name("prepare_training_data_optimized"), py::arg("self"),
                              py::arg("use_log") = false, py::arg("norm_mode") = 3,
                              py::arg("force_zero_training") = false, py::arg("block_size") = py::make_tuple(1, 1)));
  // finish_inputs finds the method by this name, so the two must change together.
  add_method(ns, "_apply_block_reshape",
             py::cpp_function(&apply_block_reshape, py::name("_apply_block_reshape"), py::arg("self"),
                              py::arg("block_size")));
}

void add_preparation_functions(py::module_& m) {
  // choose_scratch_dir and available_gb look these two functions up by name on the module, so
  // renaming one here breaks its caller at run time, not at compile time.
  m.def("_disk_free_bytes", &disk_free_bytes, py::arg("path"), "Free bytes of the file system holding path.");
  m.def("_available_memory_bytes", &available_memory_bytes,
        "Available physical memory in bytes, or None when the system does not say.");
}

}  // namespace quorlib_py::encoder::tensor
