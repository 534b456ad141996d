// quorlib.tiled.encoder: encode_tiled splits an input into a grid of time
// segments and spatial tiles with halos, reads each cell's slab ahead on one
// worker while the current cell trains, stages every chunk blob so that an
// interrupted run resumes, and assembles one container with pooled quality
// metrics and an overview. The run's rules are the core's (tiling/,
// pipeline/): the request's plan (date axis, scales, band names, slab type,
// fingerprint), the chunk models and times, slab conversion, the staging
// folder and the metrics pooling. This module converts the arguments, reads
// the source's facts and drives the source, the encoder objects and the
// container writer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/progress.hpp"
#include "pyglue/pyobj.hpp"
#include "pipeline/settings.hpp"
#include "pyglue/settings.hpp"
#include "raster/granules.hpp"
#include "raster/values.hpp"
#include "tiling/request.hpp"
#include "tiling/run.hpp"
#include "tiling/tiled_run.hpp"
#include "tiling/tiling.hpp"
#include "values/observation.hpp"

namespace py = pybind11;
namespace tiling = quorlib::tiling;

namespace quorlib_py::tiled {
namespace {

// The module itself, borrowed: it lives as long as the interpreter, and a
// non-owning handle is never released after the interpreter has gone.
py::handle& self() {
  // The handle is null until the module's initialisation stores the module in it, so self() and
  // mod_attr() are usable only after that assignment has run.
  static py::handle m;
  return m;
}
// The attribute is fetched at each call and not kept, so a name rebound on the Python module after
// import is what the next lookup finds.
py::object mod_attr(const char* name) { return self().attr(name); }

// argument_type_error must leave by throwing: control that came back from it would run off the end
// of a [[noreturn]] function, which is undefined behaviour.
[[noreturn]] void wrong_type(const char* name, const char* expected, py::handle value) {
  pyglue::argument_type_error(name, expected, value);
}
// Compares the type object itself, so a subclass does not match: an OrderedDict is not taken for a
// dict here, nor a named tuple for a tuple.
bool exact(py::handle v, PyTypeObject* type) { return Py_TYPE(v.ptr()) == type; }

void print(const std::string& line) { pyglue::print_line(line); }

// Each element is converted to its own Python object in the vector's order; an empty vector gives
// an empty list, not None.
template <class T>
py::list list_of_values(const std::vector<T>& values) {
  py::list out;
  for (const T& v : values) out.append(v);
  return out;
}

// ---------------------------------------------------------------- records

py::object sensors_from_source(const py::object& src) {
  // A source without the attribute, with None or with an empty collection ends in None alike, so
  // the caller never receives an empty list from those.
  const py::object sensors = pyglue::attr_or(src, "sensors", py::none());
  if (!pyglue::truth(sensors)) return py::none();
  const py::object sensor_info = pyglue::ModuleHook("quorlib.format.meta", "SensorInfo").get();
  py::list out;
  for (py::handle item : sensors) {
    // A record that already has the class is passed on as the same object; anything else has to be
    // a mapping that from_dict accepts.
    if (pyglue::is_instance(item, sensor_info))
      out.append(item);
    else
      out.append(sensor_info.attr("from_dict")(item));
  }
  return out;
}

// Works in two ways. A source named granule_reader gets the fixed band table with its names, scale
// and wavelengths, and band_names and n_bands are then ignored. Any other source gets records that
// carry a name alone, taken from band_names by position.
py::list band_info_from_source(const py::object& src, const py::object& band_names, const py::object& n_bands) {
  const py::object band_info = mod_attr("BandInfo");
  const py::object name = pyglue::attr_or(src, "name", py::str(""));
  py::list out;
  // The type check comes first because a source may carry any object as its name, and only text
  // can be read as UTF-8.
  if (PyUnicode_Check(name.ptr()) && pyglue::utf8(name) == "granule_reader") {
    namespace granules = quorlib::raster::granules;
    for (const granules::Band& b : granules::bands()) {
      out.append(band_info(py::arg("name") = std::string(b.name), py::arg("common_name") = std::string(b.common_name),
                           py::arg("unit") = "1", py::arg("scale_factor") = granules::kScale,
                           py::arg("center_wavelength") = b.center_wavelength));
    }
    return out;
  }
  // band_names is indexed up to n - 1, so it must hold at least n entries or Python's own index
  // error comes out. A count of zero or less gives an empty list.
  const std::int64_t n = pyglue::saturated_int64(n_bands);
  for (std::int64_t i = 0; i < n; ++i) out.append(band_info(py::arg("name") = band_names[py::int_(i)]));
  return out;
}

// ---------------------------------------------------------------- slabs

// A valid range given as (lo, hi).
std::optional<std::pair<double, double>> range_of(const py::object& valid_range) {
  // None means that no range was asked for. Anything else must unpack to two numbers, which are
  // returned in the order given; lo is not compared with hi at this point.
  if (valid_range.is_none()) return std::nullopt;
  const py::list vr = pyglue::list_of(valid_range);
  if (py::len(vr) != 2) throw quorlib::ValueError("valid_range must hold exactly two values (lo, hi)");
  return std::pair{pyglue::float_value(vr[0]), pyglue::float_value(vr[1])};
}

// What a source declares of its nodata values: each band's own where it
// declares them per band, its one value for every band, each frame's own of
// frames [t0, t1) where it reads them per frame (frame_nodata), and the bands
// each of those frames' products lacks (_absent_bands).
tiling::SourceNodata source_nodata(const py::object& src, std::int64_t t0 = 0, std::int64_t t1 = 0) {
  // The frame interval is half-open and absolute, while the result is indexed from zero: with t0 =
  // 10 and t1 = 13 the source is asked for frames 10, 11 and 12, and their values land in
  // frames[0] to frames[2]. With the default arguments the loops over frames do not run, so
  // nothing is asked per frame.
  tiling::SourceNodata out;
  const auto values = [](const py::object& list) {
    std::vector<std::optional<quorlib::values::NodataValue>> v;
    for (py::handle x : pyglue::list_of(list)) v.push_back(pyglue::nodata_value(x));
    return v;
  };
  if (const py::object per_band = pyglue::attr_or(src, "band_nodata", py::none()); !per_band.is_none())
    out.band_nodata = values(per_band);
  out.nodata = pyglue::nodata_value(pyglue::attr_or(src, "nodata", py::none()));
  if (const py::object per_frame = pyglue::attr_or(src, "frame_nodata", py::none()); !per_frame.is_none())
    for (std::int64_t t = t0; t < t1; ++t) out.frames.push_back(values(per_frame(t)));
  // The bands each frame's product lacks, where the source's frames are of several products.
  if (const py::object absent = pyglue::attr_or(src, "_absent_bands", py::none()); !absent.is_none())
    for (std::int64_t t = t0; t < t1; ++t) {
      // The row is added before its flags are read, so a frame whose product lacks no band still
      // occupies its place and the rows stay aligned with the frames.
      std::vector<bool>& flags = out.absent.emplace_back();
      for (py::handle v : pyglue::list_of(absent(t))) flags.push_back(pyglue::truth(v));
    }
  // The dtype goes through str() because a source may hold it as text or as a dtype object. The
  // second argument tells the core whether the source declares scales of its own.
  if (const py::object dtype = pyglue::attr_or(src, "dtype", py::none()); !dtype.is_none())
    out.saturated = tiling::source_saturation(pyglue::text_of(pyglue::str_of(dtype)),
                                              !pyglue::attr_or(src, "scales", py::none()).is_none());
  return out;
}

// None gives an empty vector, which is distinct from a scale of 1. Other values pass through
// float32 before they are widened to double, so 0.1 arrives as the float32 nearest to it, about
// 0.100000001.
std::vector<double> scale_of(const py::object& data_scale) {
  if (data_scale.is_none()) return {};
  const auto a = pyglue::as_array<float>(data_scale, "data_scale");
  return {a.data(), a.data() + a.size()};
}

// A window's raw values: an integer or float64 array as it is (its values
// meet their nodata values exactly), any other as float32.
struct FrameWindow {
  // Owns the memory that the span in `values` points into, so the two must travel together: a span
  // kept after `held` is gone would dangle.
  py::array held;
  std::variant<std::span<const float>, std::span<const std::int8_t>, std::span<const std::uint8_t>,
               std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const std::int32_t>,
               std::span<const std::uint32_t>, std::span<const std::int64_t>, std::span<const std::uint64_t>,
               std::span<const double>>
      values;
};

// Decides by dtype which type the nodata comparison later sees. Integers of either sign and
// float64 keep their own type; bool, float16 and float32 arrays, and objects that are no array at
// all, go through float32.
FrameWindow frame_window(const py::object& window) {
  if (py::isinstance<py::array>(window)) {
    const py::dtype type = py::reinterpret_borrow<py::array>(window).dtype();
    if (type.kind() == 'i' || type.kind() == 'u' || (type.kind() == 'f' && type.itemsize() == 8)) {
      // The empty float span only fills the variant until the visit below replaces it. The spans
      // are taken from out.held and not from the window passed in, because the held array may be a
      // converted copy.
      FrameWindow out{pyglue::native_contiguous(window), std::span<const float>()};
      // The variant of raw_values has alternatives that FrameWindow does not store as they are,
      // and the compile-time test drops those. The dtype test above makes sure that the
      // alternative met here is an integer or a double, so the assignment does take place.
      std::visit(
          [&](auto raw) {
            using V = std::remove_const_t<typename decltype(raw)::element_type>;
            if constexpr (std::is_integral_v<V> || std::is_same_v<V, double>) out.values = raw;
          },
          pyglue::raw_values(out.held));
      return out;
    }
  }
  const auto frame = pyglue::as_array<float>(window, "window");
  return {frame, std::span<const float>(frame.data(), static_cast<std::size_t>(frame.size()))};
}

// One slab in memory: vol is (frames, rows, columns, bands), mask is (frames, rows, columns) with
// true where a pixel is nodata, and the report holds what was counted in the chunk's own cells.
struct SlabRead {
  py::array vol;
  py::array_t<bool> mask;
  tiling::SlabReport report;
};

// Frames are converted on the common pool, which the look-ahead worker shares
// with the chunk training beside it. The report counts the cells of the
// chunk's own bounds `own`. A float16 slab of a run of slab type float16 that meets a value beyond float16's range
// anywhere in it (halo included), or a band it rounds more coarsely than its range needs, is read again as float32
// (tiling::read_again_as_float32); other float16 slabs clamp such values and count such bands.
SlabRead read_slab(const py::object& src, const tiling::Extent& e, const py::object& data_scale,
                   const py::object& valid_range, const py::object& progress_label, const py::object& dtype,
                   const tiling::Extent& own, tiling::SlabType slab_type = tiling::SlabType::float16_clamped) {
  // The bounds are half-open and absolute in the source. An extent of frames 0 to 4, rows 100 to
  // 164 and columns 0 to 64 gives Tseg = 4, h = 64 and w = 64.
  const std::int64_t h = e.r1 - e.r0, w = e.c1 - e.c0, Tseg = e.t1 - e.t0;
  const std::int64_t C = pyglue::saturated_int64(src.attr("C"));
  // This has to come before the casts to size_t below, where a negative product would turn into a
  // huge count.
  if (h < 0 || w < 0 || Tseg < 0 || C < 0) throw quorlib::ValueError("slab extent must not be negative");
  // Not const, because a float16 pass that must be repeated switches it to float32 for the next
  // turn of the loop.
  auto type = pyglue::float_type_arg(dtype, "dtype");
  if (type == pyglue::ValueType::float64) throw quorlib::ValueError("slabs are float16 or float32");
  // Values in one frame over all bands; `pixels` leaves the bands out. With h = w = 64 and three
  // bands that is 12288 values but 4096 mask flags.
  const auto frame_values = static_cast<std::size_t>(h * w * C);
  const auto pixels = static_cast<std::size_t>(h * w);
  // Made once the extent is known to be sound: an extent that holds no frame holds no cell to count.
  const tiling::CountedCells counted = Tseg > 0 ? tiling::own_cells(e, own) : tiling::CountedCells{};
  // Filled once, after the first window has been read, and kept over a second pass, so the
  // source's nodata declarations are asked for a single time per slab.
  std::optional<tiling::SourceNodata> nodata;
  const py::object masks = pyglue::attr_or(src, "_read_window_mask", py::none());
  // One turn of the loop is one complete attempt at the slab. A float16 attempt may end in a
  // repeat; in a float32 attempt `half` is false, so beyond_half stays 0 and the test for coarsely
  // rounded bands is skipped.
  for (;;) {
    // Arrays, report and progress bar are made anew for each attempt, so counts from an abandoned
    // float16 pass do not leak into the report of the float32 pass.
    SlabRead slab{pyglue::new_array(type, {Tseg, h, w, C}), pyglue::new_bool_array({Tseg, h, w}), {}};
    pyglue::ProgressBar bar;
    if (!progress_label.is_none() && pyglue::truth(progress_label))
      bar.open(Tseg, "Reading " + pyglue::text_of(src.attr("name")) + " " + pyglue::text_of(progress_label));
    // These spans point straight into the arrays of `slab`, so the conversion writes its result in
    // place and the arrays must not be replaced while the frames are being filled.
    const auto values = pyglue::float_values(slab.vol);
    const auto mask_all = pyglue::bool_span(slab.mask);
    const bool half = type == pyglue::ValueType::float16;
    std::int64_t beyond_half = 0;  // in every cell read, counted or not
    bool again = false;
    // Stops as soon as a repeat is decided: the float16 slab will be thrown away, so reading its
    // remaining frames would cost source reads for nothing.
    for (std::int64_t i = 0; i < Tseg && !again; ++i) {
      // The source counts frames absolutely, the slab from zero. The call runs Python code, so it
      // has to stay outside the block that releases the interpreter lock.
      const py::object window = src.attr("read_window")(e.t0 + i, e.r0, e.r1, e.c0, e.c1);
      const FrameWindow frame = frame_window(window);
      const std::size_t frame_size = std::visit([](auto v) { return v.size(); }, frame.values);
      // Only the number of values is compared, not the shape, so the source itself has to deliver
      // them in the order rows, columns, bands. Without this check the conversion would read past
      // the end of a short window.
      if (frame_size != frame_values)
        throw quorlib::ValueError("read_window returned " + std::to_string(frame_size) + " values, expected " +
                                  std::to_string(frame_values));
      // The values the bands' files mask (a GeoTIFF's mask band), where the source reads such masks.
      const py::object frame_mask = masks.is_none() ? py::object(py::none()) : masks(e.t0 + i, e.r0, e.r1, e.c0, e.c1);
      using MaskArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;
      // The array type forces a contiguous bool array, converting if needed, and this local keeps
      // it alive while `masked` looks at its bytes. A frame without a mask leaves `masked` empty,
      // which convert_frame receives as no mask.
      const MaskArray held_mask = frame_mask.is_none() ? MaskArray() : MaskArray(frame_mask);
      const std::span<const std::uint8_t> masked =
          frame_mask.is_none() ? std::span<const std::uint8_t>()
                               : std::span(reinterpret_cast<const std::uint8_t*>(held_mask.data()),
                                           static_cast<std::size_t>(held_mask.size()));
      // This mask has one flag per value and not per pixel, so its size must equal rows times
      // columns times bands. A mask of size zero is treated like none at all.
      if (!masked.empty() && masked.size() != frame_values)
        throw quorlib::ValueError("the window mask holds " + std::to_string(masked.size()) + " values, expected " +
                                  std::to_string(frame_values));
      // Waiting until a window has been read means that an extent without frames never asks the
      // source about nodata.
      if (!nodata) nodata = source_nodata(src, e.t0, e.t1);
      // The rules are made for each frame since nodata values and absent bands may differ by
      // frame. The index is the slab's own, i, which matches the frames stored from e.t0 onwards
      // in source_nodata.
      const tiling::SlabRules rules = tiling::slab_rules(*nodata, scale_of(data_scale), range_of(valid_range), i);
      // Frame i starts i whole frames into the flat volume: with 12288 values and 4096 pixels a
      // frame, frame 2 begins at value 24576 and at mask flag 8192.
      const auto off = static_cast<std::size_t>(i) * frame_values;
      const std::span<std::uint8_t> mrow = mask_all.subspan(static_cast<std::size_t>(i) * pixels, pixels);
      {
        // Other Python threads, the look-ahead worker or the trainer, can run during the
        // conversion. Nothing in this block may touch a Python object; it works on spans whose
        // arrays are held by locals outside it. If the conversion throws, the lock is taken back
        // as the block unwinds.
        const py::gil_scoped_release release;
        const tiling::FrameStats st = std::visit(
            [&](auto raw, auto out) -> tiling::FrameStats {
              using S = typename decltype(out)::element_type;
              // The visit must compile for each output type the variant can hold, float64
              // included. The check on the slab type at the top keeps this branch from being
              // reached at run time.
              if constexpr (std::is_same_v<S, double>) {
                throw quorlib::ValueError("slabs are float16 or float32");
              } else {
                return tiling::convert_frame(raw, C, rules, out.subspan(off, frame_values), mrow, 0, counted.pixels,
                                             masked);
              }
            },
            frame.values, values);
        // Frames of the time halo belong to a neighbouring chunk's cells, so they are left out of
        // the report and are not counted twice over the run.
        if (counted.counts_frame(i)) slab.report.add(st, half);
        // The sum takes the halo's cells as well, unlike the report, because a value clamped in
        // the halo would also reach the training of this chunk.
        if (half) beyond_half += st.counts.beyond_type + st.counts.uncounted_beyond_type;
      }
      // For a run of slab type float16 one value is enough: float16 ends at 65504, so a 70000 in
      // the fourth frame ends the pass there and the slab starts over as float32. A slab of the
      // clamped type goes on with the next frame.
      again = tiling::read_again_as_float32(slab_type, beyond_half);
      bar.update(1);
    }
    bar.close();
    // The rounding of a band can be judged only when all frames are in, so this test waits for the
    // end of the pass and is skipped when a repeat is already decided.
    if (half && !again) {
      // `half` was derived from the same type that the array was made with, so the variant holds
      // the float16 alternative and std::get cannot throw.
      const std::span<const quorlib::Half> held = std::get<std::span<quorlib::Half>>(values);
      slab.report.coarse_bands = quorlib::values::bands_float16_rounds_coarsely(held, C, mask_all);
      again = tiling::read_again_as_float32(slab_type, 0, slab.report.coarse_bands);
    }
    // Leaving the turn destroys the float16 arrays before the float32 ones are allocated, so the
    // two slabs do not occupy memory together.
    if (again) {
      type = pyglue::ValueType::float32;
      continue;
    }
    return slab;
  }
}

// One slab read on its own: its lines count every cell it holds.
py::tuple read_chunk_volume(const py::object& src, const tiling::Extent& e, const py::object& data_scale,
                            const py::object& valid_range, const py::object& progress_label,
                            const py::object& dtype) {
  // Passing e as the chunk's own bounds makes each cell count as its own. The slab type stays at
  // its default, so a float16 slab clamps here and is not read again.
  SlabRead slab = read_slab(src, e, data_scale, valid_range, progress_label, dtype, e);
  // Without a frame read, the valid range was never looked at.
  for (const std::string& line : slab.report.lines(e.t1 > e.t0 ? range_of(valid_range) : std::nullopt)) print(line);
  return py::make_tuple(slab.vol, slab.mask);
}


// The gaps (NaN values at valid pixels) of a slab read_chunk_volume made.
std::int64_t slab_gaps(const py::object& vol, const py::object& mask) {
  // Answers 0 for whatever it cannot count, since train_chunk can be called from Python with any
  // objects as volume and mask. The figure is handed to the encoder as a note and must not stop
  // the training.
  if (!py::isinstance<py::array>(vol) || !py::isinstance<py::array>(mask)) return 0;
  const py::array v = py::reinterpret_borrow<py::array>(vol);
  const py::array m = py::reinterpret_borrow<py::array>(mask);
  // Both arrays are walked as flat memory, which needs C order, and one mask flag must stand for
  // one pixel with all its bands: a volume of 4 x 64 x 64 x 3 holds 49152 values and needs 16384
  // flags.
  if (v.ndim() != 4 || m.dtype().kind() != 'b' || !(v.flags() & py::array::c_style) ||
      !(m.flags() & py::array::c_style) || m.size() * v.shape(3) != v.size())
    return 0;
  const std::span<const std::uint8_t> flags(static_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.size()));
  const auto n = static_cast<std::size_t>(v.size());
  const char kind = v.dtype().kind();
  const auto size = v.dtype().itemsize();
  if (kind != 'f') return 0;
  // float16 and float32 are told apart by item size. A float64 volume matches neither and falls
  // through to 0.
  if (size == 2)
    return quorlib::values::nan_at_valid_pixels(std::span<const quorlib::Half>(static_cast<const quorlib::Half*>(v.data()), n),
                                                v.shape(3), flags);
  if (size == 4)
    return quorlib::values::nan_at_valid_pixels(std::span<const float>(static_cast<const float*>(v.data()), n),
                                                v.shape(3), flags);
  return 0;
}

// Writes the id as a bracketed list: (0, 2, 5) becomes "chunk [0, 2, 5]", the text that then
// stands in the progress bar's title.
std::string chunk_label(py::handle id) {
  std::string label = "chunk [";
  bool first = true;
  for (py::handle v : id) {
    if (!first) label += ", ";
    label += pyglue::text_of(v);
    first = false;
  }
  return label + "]";
}

// The order is fixed as t0, t1, r0, r1, c0, c1, and open_slabs writes its jobs in the same order.
// The signs and the order of the bounds are left to read_slab to check.
tiling::Extent extent_of(const py::object& values) {
  const py::list ext = pyglue::list_of(values);
  if (py::len(ext) != 6) throw quorlib::ValueError("a read job's extent holds six integers");
  std::int64_t e[6];
  for (std::size_t k = 0; k < 6; ++k) e[k] = pyglue::saturated_int64(ext[k]);
  return {e[0], e[1], e[2], e[3], e[4], e[5]};
}

// The slab of one read job: (chunk id, (t0, t1, r0, r1, c0, c1)) read on its
// own, or a run's (chunk id, extent, the chunk's own bounds), whose slab
// carries the report of its own cells, (volume, mask, report), for the run
// to print once.
py::object read_job(const py::object& src, const py::object& scale, const py::object& range, const py::object& dtype,
                    tiling::SlabType slab_type, const py::object& job) {
  // A job is told apart by its length alone: two entries give a (volume, mask) pair with the
  // report printed at once, three give the report as a third entry and print nothing.
  const tiling::Extent e = extent_of(job[py::int_(1)]);
  const py::str label = pyglue::to_str(chunk_label(job[py::int_(0)]));
  if (py::len(job) < 3) return read_chunk_volume(src, e, scale, range, label, dtype);
  SlabRead slab = read_slab(src, e, scale, range, label, dtype, extent_of(job[py::int_(2)]), slab_type);
  // The cast wraps the report in the _SlabReport class, so that class must be registered with
  // pybind11 before a run's slabs are read. next_slab takes the report out again.
  return py::make_tuple(slab.vol, slab.mask, py::cast(std::move(slab.report)));
}

// The look-ahead sequence: yields (chunk id, (volume, mask)) in job order,
// reading the next job's slab on one worker while the consumer works.
class ChunkVolumes {
 public:
  // `slab` says what a float16 slab does with a value beyond float16's
  // range: the sequence a run opens reads it again as float32
  // (tiling::SlabType::float16); the one Python opens with dtype float16 clamps it.
  ChunkVolumes(py::object jobs, py::object src, py::object data_scale, py::object valid_range, bool enabled,
               py::object dtype, tiling::SlabType slab = tiling::SlabType::float16_clamped)
      : jobs_(std::move(jobs)), src_(std::move(src)), data_scale_(std::move(data_scale)),
        valid_range_(std::move(valid_range)), enabled_(enabled), dtype_(std::move(dtype)), slab_(slab) {}

  // The next item, or nothing at the end.
  std::optional<py::tuple> next() {
    // After the end, after close() or after a failed read this answers with nothing again and
    // again; a sequence is not restarted.
    if (state_ == State::finished) return std::nullopt;
    try {
      if (state_ == State::created) {
        // Set before the iterator and the worker are made, so that a failure in that setup already
        // counts as running and the handler below shuts the worker down and closes the source.
        state_ = State::running;
        it_ = py::iter(jobs_);
        // One worker, not more, because a source need not bear reads from two threads; the single
        // queue also keeps the reads in the order they were submitted.
        if (enabled_)
          pool_ = py::module_::import("concurrent.futures")
                      .attr("ThreadPoolExecutor")(py::arg("max_workers") = 1,
                                                  py::arg("thread_name_prefix") = "quorlib-slab-reader");
        // With jobs A, B, C the first call submits A, waits for it, submits B and returns A. The
        // second waits for B, submits C and returns B. The third returns C with nothing left to
        // submit, and the fourth finds no current job and finishes.
        current_ = next_job();
        if (current_ && pool_) pending_ = submit(current_);
      }
      if (!current_) {
        finish();
        return std::nullopt;
      }
      py::object slab;
      if (pending_) {
        // The future is taken out of the member before its result is awaited, so that if the read
        // failed, finish() does not try to cancel a future that is already done.
        const py::object p = std::move(pending_);
        pending_ = py::object();
        slab = p.attr("result")();
      } else {
        slab = read(current_);
      }
      // The next read is started before the current slab is handed out; that is what lets it run
      // while the caller trains. Apart from the slab just returned, at most one more is being read
      // or held ready.
      py::object following = next_job();
      if (pool_ && following) pending_ = submit(following);
      // The id must be taken before the next line replaces current_ with the following job.
      py::tuple out = py::make_tuple(current_[py::int_(0)], slab);
      current_ = std::move(following);
      return out;
    } catch (...) {
      // finish() marks the sequence finished as its first step, so an error that came from within
      // finish() does not send it through a second time.
      if (state_ == State::running) finish();
      throw;
    }
  }

  // Its worker (none without one): a read submitted there runs after the
  // read ahead, so the source is never read from two threads at once.
  py::object worker() const { return pool_ ? pool_ : py::object(py::none()); }

  // A sequence that was closed before its first item has opened nothing and leaves the source open
  // for its owner. A running one is wound down with its source, and a further close() does
  // nothing.
  void close() {
    if (state_ == State::created) {
      state_ = State::finished;
      return;
    }
    if (state_ == State::running) finish();
  }

 private:
  enum class State { created, running, finished };

  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart. The item it returns is a new reference, so it is taken over without being counted
  // again.
  py::object next_job() {
    PyObject* item = PyIter_Next(it_.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
  }

  py::object read(const py::object& job) const { return read_job(src_, data_scale_, valid_range_, dtype_, slab_, job); }

  py::object submit(const py::object& job) {
    // The worker reads through copies of the references: the sequence may be
    // finished (and its members cleared) while a read runs.
    py::object src = src_, scale = data_scale_, range = valid_range_, dtype = dtype_, j = job;
    const tiling::SlabType slab = slab_;
    py::cpp_function fn([src, scale, range, dtype, slab, j]() { return read_job(src, scale, range, dtype, slab, j); });
    return pool_.attr("submit")(fn);
  }

  // The order matters: the waiting read is cancelled, the worker is shut down, and only then is
  // the source closed, so that no read is in progress on a source being closed.
  void finish() {
    state_ = State::finished;
    if (pending_) {
      const py::object p = std::move(pending_);
      pending_ = py::object();
      // Cancelling works only for a read that has not begun. One already running goes on, and the
      // shutdown below waits for it.
      p.attr("cancel")();
    }
    if (pool_) {
      const py::object p = std::move(pool_);
      pool_ = py::object();
      p.attr("shutdown")(py::arg("wait") = true);
    }
    current_ = py::object();
    src_.attr("close")();
  }

  py::object jobs_, src_, data_scale_, valid_range_;
  bool enabled_;
  py::object dtype_;
  tiling::SlabType slab_;
  // In the line below, pending_ is the future of the slab read ahead, null when there is none or
  // no worker, and current_ is the job whose slab the next call to next() delivers, null at the
  // end.
  State state_ = State::created;
  py::object it_, pool_, pending_, current_;
};

// ---------------------------------------------------------------- metrics

std::vector<std::string> names_of(const py::object& band_names) {
  std::vector<std::string> out;
  if (band_names.is_none()) return out;
  for (py::handle n : band_names) out.push_back(pyglue::text_of(n));
  return out;
}

// The chunk metadata of a payload's blob, or nothing when it does not parse.
std::optional<quorlib::document::ChunkMeta> blob_meta(py::handle blob) {
  // Python errors count here as well, since pybind11's exception type derives from std::exception.
  // A payload entry that is no bytes object is therefore treated like a blob that does not parse.
  try {
    const pyglue::BytesView view(blob, "blob");
    return tiling::parsed_chunk_meta(view.span());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
const pyglue::ModuleHook& chunk_reader() {
  static const pyglue::ModuleHook hook("quorlib.format.chunk_codec", "read_chunk_bytes");
  return hook;
}

py::object aggregate_metrics_key(const py::object& payload, const py::object& band_names, const py::object& key) {
  // The payload is a sequence of (name, blob) pairs. Blobs whose metadata does not parse are left
  // out of the pooling, and None comes back when the pooling yields nothing.
  const std::string k = pyglue::text_param(key, "key");
  std::vector<tiling::ChunkMetrics> chunks;
  for (py::handle pair : payload)
    if (const auto meta = blob_meta(pair[py::int_(1)])) chunks.push_back(tiling::chunk_metrics_under(*meta, k));
  const auto pooled = tiling::pool_metrics(chunks, names_of(band_names));
  if (!pooled) return py::none();
  return pyglue::from_json(tiling::pooled_to_json(*pooled, false));
}

py::dict aggregate_metrics_sidecar(const py::object& payload, const py::object& band_names) {
  // Here an unreadable blob keeps its place as an empty entry, unlike in aggregate_metrics_key:
  // with the second of three blobs broken, reads holds A, nothing, C, and still matches the three
  // names in entries by position.
  std::vector<std::optional<tiling::ChunkMetricsRead>> reads;
  std::vector<std::string> entries;
  for (py::handle pair : payload) {
    entries.push_back(pyglue::text_of(pair[py::int_(0)]));
    const auto meta = blob_meta(pair[py::int_(1)]);
    reads.push_back(meta ? std::optional(tiling::chunk_metrics_read(*meta)) : std::nullopt);
  }
  const auto names = names_of(band_names);
  const auto text = tiling::sidecar_text(reads, tiling::pooled_quality(reads, entries, names, print), names);
  py::dict out;
  // Without any text the dict stays empty, so a caller can tell from its length whether there is a
  // sidecar to write.
  if (text) out["metrics.json"] = pyglue::to_bytes(*text);
  return out;
}

// ---------------------------------------------------------------- parameters

py::dict train_opt_defaults() { return pyglue::from_json(tiling::train_option_defaults()); }

// have.get(key) through the mapping's own lookup, for each training option.
py::dict resolve_train_opts(const py::object& have) {
  // Walks the known training options and not the mapping, so keys of other kinds, such as those of
  // the model, are passed over without an error.
  quorlib::json::Object given;
  for (const auto& [key, fallback] : tiling::train_option_defaults())
    if (const py::object v = pyglue::get_or_null(have, key.c_str())) given.set(key, pyglue::setting_json(v));
  return pyglue::from_json(tiling::resolve_train_opts(given));
}

// The planner of a chunk's model: estimate_params of the parameter planner,
// looked up when used, on a synthetic probe record of the chunk (one frame a
// day from 1 January 2020, as the planner reads it).
tiling::EstimateParams planner(const py::object& gpu_mem_gb, const py::object& block_size) {
  // The two settings are captured by value, so the function can outlive the call that made it. It
  // runs Python code, so whoever calls it must hold the interpreter lock.
  return [gpu_mem_gb, block_size](const tiling::ChunkProbe& c) {
    const py::object probe_cls = py::module_::import("quorlib.encoder.data_probe").attr("ProbeResult");
    const py::object estimate = pyglue::ModuleHook("quorlib.encoder.param_planner", "estimate_params").get();
    const py::object path_cls = py::module_::import("pathlib").attr("Path");
    py::list dates;
    // Days are added as microseconds, 86,400,000,000 to a day: frame 0 falls on 1 January 2020,
    // frame 31 on 1 February.
    const std::int64_t day0 = quorlib::dates::DateTime{2020, 1, 1}.to_microseconds();
    for (std::int64_t i = 0; i < c.frames; ++i)
      dates.append(pyglue::from_datetime(quorlib::dates::DateTime::from_microseconds(day0 + i * 86'400'000'000)));
    py::list files;
    files.append(path_cls("chunk/a.tif"));
    const py::object pr = probe_cls(py::arg("input_folder") = path_cls("chunk"), py::arg("input_files") = files,
                                    py::arg("H") = c.height, py::arg("W") = c.width, py::arg("T") = c.frames,
                                    py::arg("n_bands") = c.bands, py::arg("dtype") = "uint8",
                                    py::arg("dates") = dates, py::arg("has_nodata") = true);
    const py::object pl = estimate(pr, py::arg("gpu_mem_gb") = gpu_mem_gb, py::arg("block_size_override") = block_size);
    return pyglue::setting_json(pl.attr("params")).as_object();
  };
}

quorlib::json::Object override_json(const py::object& params_override) {
  // None and an empty dict both give an empty object, so the callers need no case of their own for
  // a missing override.
  return pyglue::truth(params_override) ? pyglue::setting_json(params_override).as_object() : quorlib::json::Object{};
}

py::tuple chunk_model_tuple(const tiling::ChunkModel& m) {
  // The order is model, epochs, learning rate, training options, and Python callers of
  // _resolve_chunk_model_params unpack it by position.
  return py::make_tuple(pyglue::from_json(m.model), pyglue::from_json(m.epochs), pyglue::from_json(m.lr),
                        pyglue::from_json(m.train_opts));
}

py::tuple resolve_chunk_model_params(const py::object& Tseg, const py::object& h, const py::object& w,
                                     const py::object& n_bands, const py::object& params_override,
                                     const py::object& gpu_mem_gb, const py::object& block_size) {
  // The sizes go in as frames, rows, columns and bands. The residual setting is not passed on from
  // here, whereas the run's own resolve_model hook does pass it.
  const tiling::ChunkProbe probe{pyglue::saturated_int64(Tseg), pyglue::saturated_int64(h),
                                 pyglue::saturated_int64(w), pyglue::saturated_int64(n_bands)};
  return chunk_model_tuple(
      tiling::resolve_chunk_model(override_json(params_override), probe, planner(gpu_mem_gb, block_size)));
}

// ---------------------------------------------------------------- training

std::vector<quorlib::dates::DateTime> dates_of(const py::object& values, const char* name) {
  // The name goes to the conversion of each date as the argument's name. The list must not be
  // None; source_facts checks for that before it calls.
  std::vector<quorlib::dates::DateTime> out;
  for (py::handle d : values) out.push_back(pyglue::to_datetime(d, name));
  return out;
}

// The encoder metadata a chunk's encoder is handed.
py::dict chunk_meta_info(const py::tuple& shape, const py::object& transform_list, const py::object& crs,
                         const py::object& dates_seg, const py::object& seg_start, const py::object& seg_end,
                         const py::object& sensor_ids, const py::object& band_names, const py::object& sensors,
                         const py::object& band_scales, const py::object& src_dtype) {
  // The times are computed from the chunk's dates together with the segment's start and end, and
  // come back as two parallel lists: the timestamps and their normalised positions.
  const tiling::ChunkTimes times = tiling::chunk_times(dates_of(dates_seg, "dates_seg"),
                                                       pyglue::to_datetime(seg_start, "seg_start"),
                                                       pyglue::to_datetime(seg_end, "seg_end"));
  py::dict mi;
  // The shape is (frames, rows, columns, bands), so entry 3 counts bands and entries 1 and 2 are
  // the slab's height and width with the halo included.
  mi["n_bands"] = shape[3];
  mi["shape"] = shape;
  mi["height"] = shape[1];
  mi["width"] = shape[2];
  mi["trans_matrix"] = transform_list;
  mi["transform"] = transform_list;
  mi["crs"] = crs;
  mi["timestamps"] = list_of_values(times.timestamps);
  py::list ids;
  if (!sensor_ids.is_none())
    for (py::handle s : sensor_ids) ids.append(pyglue::int_of(s));
  // None is kept apart from an empty list: None says that the source declares no sensors for its
  // frames.
  mi["sensor_id"] = sensor_ids.is_none() ? py::object(py::none()) : py::object(ids);
  mi["t_norms"] = list_of_values(times.t_norms);
  mi["bounds"] = py::none();
  mi["band_names"] = band_names;
  py::list records;
  if (!sensors.is_none())
    for (py::handle s : sensors) records.append(pyglue::has_attr(s, "to_dict") ? s.attr("to_dict")() : pyglue::dict_of(s));
  mi["sensors"] = sensors.is_none() ? py::object(py::none()) : py::object(records);
  // The data scale already went into the conversion when the slab was read, so the values trained
  // on carry a scale of 1.
  mi["data_scale"] = 1.0;
  mi["band_scales"] = band_scales;
  mi["src_dtype"] = src_dtype;
  return mi;
}

// fit() of a chunk's encoder with the resolved options; the native backend
// trains with one learning rate.
py::object fit_chunk(const py::object& comp, const py::dict& topts, const py::object& epochs, const py::object& lr) {
  // The replacement takes place only if the backend is native, lr_hash is set and it differs from
  // lr. With lr = 0.01 and lr_hash = 0.001 the line is printed and 0.01 is passed for both; an
  // equal or unset lr_hash goes on unchanged and silently.
  py::object fit_lr_hash = topts["lr_hash"];
  if (pyglue::text_of(comp.attr("train_backend")) == "native" && !fit_lr_hash.is_none() &&
      pyglue::float_value(fit_lr_hash) != pyglue::float_value(lr)) {
    print("Native mode: using one Adam learning rate (lr_hash ignored).");
    fit_lr_hash = lr;
  }
  py::kwargs kw;
  kw["epochs"] = epochs;
  kw["lr"] = lr;
  kw["lr_hash"] = fit_lr_hash;
  kw["batch_size"] = pyglue::int_of(topts["batch_size"]);
  kw["loss_type"] = topts["train_loss_type"];
  // Each of these keys is passed under its own name and must be present in topts; train_chunk
  // makes sure of that by starting from the full set of defaults.
  for (const char* k : {"force_zero_training", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
                        "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_warmup_frac",
                        "imp_alpha", "imp_refresh_epochs"})
    kw[k] = topts[k];
  return comp.attr("fit")(**kw);
}

py::tuple train_chunk(const py::object& vol, const py::object& mask, const py::object& dates_seg,
                      const py::object& seg_start, const py::object& seg_end, const py::object& model_params,
                      const py::object& epochs, const py::object& lr, const py::object& quantization_bit,
                      const py::object& mask_mode, const py::object& save_residuals,
                      const py::object& residual_threshold, const py::object& residual_dtype,
                      const py::object& block_size, const py::object& transform_list, const py::object& crs,
                      const py::object& band_names, const py::object& blob_path, const py::object& cords_norm_mode,
                      const py::object& train_opts, const py::object& band_scales, const py::object& src_dtype,
                      const py::object& sensor_ids, const py::object& sensors, const py::object& quality_reference,
                      const py::object& own_cells) {
  const py::object compressor_cls = pyglue::ModuleHook("quorlib.encoder.compressor", "QRVACompressor").get();
  // The defaults are built as a new dict on each call, so the update below changes this chunk's
  // options alone and not those of the module or of other chunks.
  py::dict topts = train_opt_defaults();
  if (!train_opts.is_none() && pyglue::truth(train_opts)) topts.attr("update")(train_opts);
  const py::tuple shape = py::tuple(vol.attr("shape"));
  // Checked before the encoder is made, because chunk_meta_info reads four entries of the shape
  // without looking at its length.
  if (py::len(shape) != 4)
    throw quorlib::ValueError("not enough values to unpack (expected 4, got " + std::to_string(py::len(shape)) + ")");
  py::object comp = compressor_cls(py::arg("train_dtype") = topts["train_dtype"],
                                   py::arg("train_mode") = topts["train_mode"],
                                   py::arg("global_start_date") = seg_start, py::arg("global_end_date") = seg_end);
  // The encoder is fed through its attributes. Volume, mask, transform and metadata have to be in
  // place before the preparation, and then preparation, model building, fit and saving follow in
  // that order, each working on what the one before left in the object.
  comp.attr("volume") = vol;
  comp.attr("nodata_mask_vol") = mask;
  comp.attr("trans_matrix") = transform_list;
  // The run's lines count the slab's gaps (those of its halo under the chunks
  // that own them): preparation does not count them again.
  if (const py::object note = pyglue::attr_or(comp, "_note_reported_gaps", py::none()); !note.is_none())
    note(slab_gaps(vol, mask));
  comp.attr("meta_info") = chunk_meta_info(shape, transform_list, crs, dates_seg, seg_start, seg_end, sensor_ids,
                                           band_names, sensors, band_scales, src_dtype);
  // Goes through a list first so that any sequence is accepted, and the same tuple is then used
  // for the preparation and the model, which must agree on the block size.
  const py::tuple block = py::tuple(pyglue::list_of(block_size));
  comp.attr("prepare_training_data_optimized")(py::arg("use_log") = topts["use_log"],
                                               py::arg("norm_mode") = cords_norm_mode,
                                               py::arg("force_zero_training") = topts["force_zero_training"],
                                               py::arg("block_size") = block);
  py::dict build_kw;
  build_kw["block_size"] = block;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(pyglue::dict_of(model_params))) {
    // Acts like a Python call with block_size and **model_params together: a second block_size is
    // refused and does not quietly replace the one the data was prepared with.
    if (build_kw.contains(k))
      throw quorlib::TypeError("build_qrva_model() got multiple values for keyword argument '" + pyglue::utf8(k) +
                               "'");
    build_kw[k] = v;
  }
  comp.attr("build_qrva_model")(**build_kw);
  const py::object fitted = fit_chunk(comp, topts, epochs, lr);
  // The quality figures are measured against the input as read in float32,
  // not against the slab (float16 slabs round, and the preparation
  // normalises the slab in place).
  if (!quality_reference.is_none()) comp.attr("_quality_reference") = quality_reference;
  comp.attr("_own_cells") = own_cells;  // the mask counts these only, for the run to print once
  // An error is reworded only if it is a ValueError, the fit returned a false value and the text
  // speaks of non-finite values. Any other failure to save goes up unchanged.
  try {
    comp.attr("save_chunk_blob")(py::arg("filename") = pyglue::str_of(blob_path),
                                 py::arg("quantization_bit") = quantization_bit, py::arg("mask_mode") = mask_mode,
                                 py::arg("save_residuals") = save_residuals,
                                 py::arg("residual_threshold") = residual_threshold,
                                 py::arg("residual_dtype") = residual_dtype);
  } catch (py::error_already_set& e) {
    // A fit that stopped on a non-finite loss leaves weights no container can hold.
    if (!e.matches(PyExc_ValueError) || pyglue::truth(fitted) ||
        pyglue::text_of(pyglue::str_of(e.value())).find("non-finite values") == std::string::npos)
      throw;
    // raise_from sets the new ValueError as Python's current error with the old one as its cause.
    // The following throw picks that error up and carries it through C++.
    py::raise_from(e, PyExc_ValueError, tiling::diverged_training_message(pyglue::repr_of(lr)).c_str());
    throw py::error_already_set();
  }
  // The size is taken from the file just written. This and the two attributes below have to be
  // read before the encoder is taken apart.
  const py::object size = blob_path.attr("stat")().attr("st_size");
  const py::object unmarked = pyglue::attr_or(comp, "_static_mask_gaps", py::list());
  const py::object empty_bands = pyglue::attr_or(comp, "_empty_bands", py::list());
  // From here the chunk's memory is released: the model, then the large arrays, then the encoder
  // itself. Otherwise they could still be held when the next chunk allocates its own.
  comp.attr("model") = py::none();
  for (const char* n :
       {"volume", "nodata_mask_vol", "cpu_values", "cpu_mask", "xyz_cache", "time_lut", "streaming_source"})
    if (pyglue::has_attr(comp, n)) comp.attr(n) = py::none();
  comp = py::object();
  // Objects that refer to each other in a cycle are not freed when the last outside reference
  // goes, so a collection is run to free them now and not at some later time.
  py::module_::import("gc").attr("collect")();
  return py::make_tuple(size, unmarked, empty_bands);
}

py::list split_axis(const py::object& length, const py::object& tile_size, const py::object& merge_threshold) {
  // Each length must pass declared_int as an integer, while the threshold may be any number. The
  // result is a list of (start, end) pairs in the order the core returns them.
  const std::int64_t n = pyglue::declared_int(length, "length");
  const std::int64_t t = pyglue::declared_int(tile_size, "tile_size");
  const double thr = pyglue::float_value(merge_threshold);
  py::list out;
  for (const auto& [s, e] : tiling::split_axis(n, t, thr)) out.append(py::make_tuple(s, e));
  return out;
}

// ---------------------------------------------------------------- the run

// The container of a run: its records made from the source and the run's
// assembly, the blobs handed over one by one.
void write_run_container(tiling::Assembly& a, const py::object& out_path, const tiling::RunPlan& plan,
                         const py::object& src_dtype, const py::object& band_records, const py::object& src_crs,
                         const py::object& affine, const py::object& sensor_records) {
  // The assembly must already have its grid, as the pointer is followed without a test. The grid
  // gives the shape of the whole input, not of one chunk.
  const tiling::Grid& g = *a.grid;
  // The chunks' fields give log1p of the values when the run trained on the
  // logarithm: the reader takes its inverse.
  const py::object use_log = pyglue::from_json(plan.train_opts).attr("get")("use_log", false);
  const py::object meta = mod_attr("Meta")(
      py::arg("shape") = pyglue::int_list({g.T, g.H, g.W, plan.settings.C}),
      py::arg("axes") = pyglue::list_of(py::make_tuple("time", "y", "x", "band")), py::arg("dtype") = src_dtype,
      py::arg("bands") = band_records, py::arg("crs") = src_crs, py::arg("transform") = affine,
      py::arg("use_log") = py::bool_(pyglue::truth(use_log)),
      py::arg("time") = mod_attr("TimeInfo").attr("from_dict")(pyglue::from_json(plan.time_record)),
      py::arg("sensors") = sensor_records);
  const py::object manifest = mod_attr("Manifest").attr("from_dict")(pyglue::from_json(tiling::manifest_record(a)));
  py::list payload;
  // records and blobs run in parallel: the name of entry i and the blob of entry i describe the
  // same chunk.
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    // The blob is moved out of the assembly and freed at the end of each turn, so only one blob at
    // a time exists both in C++ and as Python bytes. Afterwards a.blobs holds no data, so the
    // container can be written from an assembly only once.
    std::vector<std::byte> blob = std::move(a.blobs[i]);
    payload.append(py::make_tuple(a.records[i].cell->entry,
                                  py::bytes(reinterpret_cast<const char*>(blob.data()), blob.size())));
  }
  // Stays None when the assembly has no metrics, so that the writer is not handed an empty set of
  // sidecars.
  py::object sidecars = py::none();
  if (a.metrics_json) {
    py::dict d;
    d["metrics.json"] = pyglue::to_bytes(*a.metrics_json);
    sidecars = d;
  }
  mod_attr("write_container")(out_path, meta, manifest, payload, py::arg("sidecars") = sidecars);
}

// A text setting's value, or `fallback` when it is not a text (unset).
std::string text_or(const py::object& v, const char* fallback) {
  // The first test is for a null object, which get_or_null gives for a key that is absent;
  // PyUnicode_Check must not be called on one.
  return v && PyUnicode_Check(v.ptr()) ? pyglue::utf8(v) : std::string(fallback);
}

// The settings' values, each on its own and then in the combination the
// training backend allows; before anything is opened or written.
void check_settings(const py::object& have, const py::dict& run_opts,
                    std::initializer_list<std::pair<const char*, py::handle>> arguments) {
  // The handles in the list are borrowed, so the caller's objects have to live through the call,
  // as function arguments do.
  for (const auto& [name, value] : arguments) pyglue::check_setting(name, value);
  // Keys that are not text are passed over here and do not reach check_setting, which looks
  // settings up by name.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(have))
    if (PyUnicode_Check(key.ptr())) pyglue::check_setting(pyglue::utf8(key), value);
  // The combination is judged on resolved values: settings that were not given count with the
  // fallbacks named here, so a conflict between a given value and a default is found too.
  quorlib::pipeline::BackendChoices c;
  c.train_mode = quorlib::pipeline::resolved_train_mode(text_or(run_opts["train_mode"], ""));
  c.loss_type = text_or(run_opts["train_loss_type"], "MSE");
  c.temporal_mode = text_or(pyglue::get_or_null(have, "temporal_mode"), "hash3d");
  c.enable_deformation = pyglue::truth(pyglue::get_or(have, "enable_deformation", py::bool_(false)));
  // Compared as text, since equal literals need not share an address. If the list has no such
  // entry, the field keeps the value it was made with.
  for (const auto& [name, value] : arguments)
    if (std::string_view(name) == "cords_norm_mode") c.cords_norm_mode = pyglue::saturated_int64(value);
  quorlib::pipeline::check_backend_settings(c);
}

// A number or a per-band sequence of them (a list, a tuple or an array with
// at least one axis), as floats; whether it was a sequence.
std::pair<std::vector<double>, bool> scale_values(const py::object& v) {
  // An array without axes counts as a plain number. So 0.1 gives ({0.1}, false), while [0.1] gives
  // ({0.1}, true): the flag keeps a one-band sequence apart from a scale meant for all bands.
  const bool array = pyglue::has_attr(v, "ndim") && pyglue::saturated_int64(v.attr("ndim")) > 0;
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()) && !array) return {{pyglue::float_value(v)}, false};
  std::vector<double> out;
  for (py::handle x : pyglue::list_of(v)) out.push_back(pyglue::float_value(x));
  return {out, true};
}

std::optional<std::vector<std::int64_t>> ints_or_none(const py::object& v) {
  // No value and an empty list stay distinct for the caller; only None gives no value.
  if (v.is_none()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (py::handle x : pyglue::list_of(v)) out.push_back(pyglue::saturated_int64(x));
  return out;
}

// What the run reads of its tile source.
tiling::SourceFacts source_facts(const py::object& src) {
  // name, dtype, H, W, T, C, dates, crs and transform are read directly, so a source that lacks
  // one of them fails with an AttributeError. The rest is optional and leaves its field as it was
  // made.
  tiling::SourceFacts f;
  f.name = pyglue::text_of(src.attr("name"));
  f.dtype = pyglue::text_of(src.attr("dtype"));
  f.H = pyglue::saturated_int64(src.attr("H"));
  f.W = pyglue::saturated_int64(src.attr("W"));
  f.T = pyglue::saturated_int64(src.attr("T"));
  f.C = pyglue::saturated_int64(src.attr("C"));
  if (const py::object d = src.attr("dates"); !d.is_none()) f.dates = dates_of(d, "dates");
  // Takes text and path objects alike, and leaves the vector empty when the source has no such
  // attribute or it is None.
  const auto texts = [&](const char* name, std::vector<std::string>& out) {
    if (const py::object v = pyglue::attr_or(src, name, py::none()); !v.is_none())
      for (py::handle x : pyglue::list_of(v)) out.push_back(pyglue::fspath(x, name));
  };
  texts("frame_files", f.frame_files);
  texts("files", f.files);
  f.sensor_ids = ints_or_none(pyglue::attr_or(src, "sensor_ids", py::none()));
  if (const py::object b = pyglue::attr_or(src, "borrowed_dates", py::none()); !b.is_none())
    for (py::handle x : pyglue::list_of(b)) f.borrowed_dates.push_back(pyglue::truth(x));
  if (const py::object n = pyglue::attr_or(src, "date_note", py::none()); !n.is_none()) f.date_note = pyglue::text_of(n);
  // The values go in as a list, so they are taken as a per-band sequence and the flag that
  // scale_values returns with them is not needed.
  if (const py::object s = pyglue::attr_or(src, "scales", py::none()); !s.is_none())
    f.scales = scale_values(pyglue::list_of(s)).first;
  if (const py::object n = pyglue::attr_or(src, "band_names", py::none()); pyglue::truth(n))
    for (py::handle x : n) f.band_names.push_back(pyglue::text_of(x));
  // Covers all frames of the source, whereas read_slab asks only for those of its own extent. A
  // source with per-frame nodata is therefore called once for each of its T frames here.
  f.slab_nodata = source_nodata(src, 0, f.T);
  f.masked = pyglue::truth(pyglue::attr_or(src, "_has_mask", py::bool_(false)));
  const py::object crs = src.attr("crs");
  f.crs = crs.is_none() ? quorlib::json::Value() : quorlib::json::Value(pyglue::text_of(pyglue::str_of(crs)));
  f.transform = pyglue::setting_json(src.attr("transform"));
  return f;
}

// The smallest and largest stored values the input's probe samples (source_to_probe), or nothing when it sampled
// none. The sample only advises the slab type, which every slab checks again: a source the probe cannot describe
// gives nothing.
std::optional<tiling::SampledRange> sampled_range(const py::object& src, const py::object& path) {
  py::object probe;
  try {
    probe = pyglue::ModuleHook("quorlib.encoder.sources", "source_to_probe").get()(src, path);
  } catch (py::error_already_set& e) {
    // Ordinary Python errors end in no sample. KeyboardInterrupt and SystemExit do not derive from
    // Exception, so they go on up and can still stop the run.
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
  // Entry 0 is the smallest and entry 1 the largest value; either stays empty when the probe does
  // not have it, and SampledRange::of decides what that means.
  std::optional<double> ends[2];
  for (int k = 0; k < 2; ++k)
    if (const py::object v = pyglue::attr_or(probe, k ? "sampled_max" : "sampled_min", py::none()); !v.is_none())
      ends[k] = pyglue::float_value(v);
  std::optional<tiling::SampledRange> range = tiling::SampledRange::of(ends[0], ends[1]);
  const py::object bands = pyglue::attr_or(probe, "sampled_band_largest", py::none());
  // A band without a sampled value is kept as an empty entry and not skipped, so the position in
  // the list remains the band's number.
  if (range && !bands.is_none())
    for (const py::handle v : bands)
      range->band_largest.push_back(v.is_none() ? std::nullopt : std::optional<double>(pyglue::float_value(v)));
  return range;
}

// The Python side of one run: the source, the objects the container and the
// chunk trainer take, and the hooks the core run calls.
class RunBinding {
 public:
  // The arguments the core's request does not hold as Python hands them on.
  struct Given {
    py::object data_scale, valid_range, residual_threshold, gpu_mem_gb, block_size;
    bool prefetch = true;
  };

  // The request and the plan are held by reference, not copied, so both must outlive this object.
  // The source and the output path are held as Python references.
  RunBinding(py::object src, const tiling::RunRequest& request, const tiling::RunPlan& plan, py::object out_path,
             Given given)
      : src_(std::move(src)), rq_(request), plan_(plan), out_path_(std::move(out_path)), given_(std::move(given)) {
    // When no scale was given, the plan's first one is used for all reads, so slabs and quality
    // references are scaled alike. The plan must hold at least one scale.
    if (given_.data_scale.is_none()) given_.data_scale = py::float_(plan.data_scale.front());
    const py::object transform = src_.attr("transform");
    affine_ = pyglue::truth(transform) ? mod_attr("Affine").attr("from_iterable")(transform) : py::object(py::none());
    const py::object src_dates = src_.attr("dates");
    // The source's own date objects are handed on where it has them, and dates made from the plan
    // otherwise. A source with dates must have one for each date on the plan's axis.
    for (std::size_t i = 0; i < plan.axis.dates.size(); ++i)
      dates_.append(src_dates.is_none() ? pyglue::from_datetime(plan.axis.dates[i]) : py::object(src_dates[py::int_(i)]));
    band_names_ = list_of_values(plan.band_names);
    band_scales_ = list_of_values(plan.band_scales);
    read_dtype_ = py::module_::import("numpy").attr(plan.read_float32() ? "float32" : "float16");
  }

  // The functions keep a pointer to this object, so it must stay where it is and live until the
  // core run has ended.
  tiling::RunHooks hooks() {
    tiling::RunHooks h;
    h.print = print;
    // Resolves the model for one chunk shape and keeps it in models_ for train(), so the core has
    // to call this for a shape before it trains a chunk of that shape. Chunks of equal shape share
    // one entry.
    h.resolve_model = [this](const tiling::ExtentShape& shape, bool disable_temporal) {
      tiling::ChunkModel m = tiling::resolve_chunk_model(rq_.params_override, {shape[0], shape[1], shape[2], plan_.settings.C},
                                                         planner(given_.gpu_mem_gb, given_.block_size), rq_.save_residuals);
      // Set before the record is made and the model stored, so the returned record and the later
      // training both have it.
      if (disable_temporal) m.model.set("disable_temporal", true);
      // The record is copied out before the next line moves the model into the map; the other way
      // round it would be made from emptied fields.
      quorlib::json::Object record{{"model", m.model}, {"epochs", m.epochs}, {"lr", m.lr}};
      models_.emplace(shape, std::move(m));
      return record;
    };
    // Reads the whole staged file with the same reader that opens chunks, and answers with nothing
    // if it is readable or with the error's text if not. An unreadable blob is thus a result for
    // the core to act on and does not end the run as an exception.
    h.staged_blob_error = [](const std::string& path) -> std::optional<std::string> {
      try {
        chunk_reader().get()(py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")());
        return std::nullopt;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return pyglue::text_of(e.value());
      }
    };
    h.open_slabs = [this](std::span<const tiling::RunCell* const> todo) { open_slabs(todo); };
    h.next_slab = [this] { return next_slab(); };
    h.close_slabs = [this] {
      if (volumes_) volumes_->close();
    };
    h.train_chunk = [this](const tiling::RunCell& cell, const std::string& blob_path) {
      return train(cell, blob_path);
    };
    // The look-ahead sequence closes the same source when it finishes, so this call may find it
    // closed already; a source has to accept that.
    h.close_source = [this] { src_.attr("close")(); };
    h.read_metrics = tiling::read_chunk_metrics;
    h.write_container = [this](tiling::Assembly& a) {
      write_run_container(a, out_path_, plan_, src_dtype_, band_records_, src_crs_, affine_, sensor_records_);
    };
    // The path is ignored and out_path_ used, the same one the container was written to. An
    // ordinary error comes back as text such as "ValueError: message", so that a failed overview
    // does not throw away a finished container.
    h.bake_overview = [this](const std::string&, std::int64_t max_dim) -> std::optional<std::string> {
      try {
        pyglue::ModuleHook("quorlib.overview", "bake_overview").get()(out_path_, py::arg("max_dim") = max_dim);
        return std::nullopt;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return pyglue::text_of(e.type().attr("__name__")) + ": " + pyglue::text_of(e.value());
      }
    };
    return h;
  }

 private:
  void open_slabs(std::span<const tiling::RunCell* const> todo) {
    py::list read_jobs;
    for (const tiling::RunCell* c : todo) {
      // The extent is what is read, halo included; `own` is the part whose cells are counted.
      // Passing both makes the three-entry job for which read_job returns a report.
      const tiling::Extent &e = c->extent, &o = c->own;
      read_jobs.append(py::make_tuple(py::make_tuple(c->ti, c->ri, c->ci),
                                      py::make_tuple(e.t0, e.t1, e.r0, e.r1, e.c0, e.c1),
                                      py::make_tuple(o.t0, o.t1, o.r0, o.r1, o.c0, o.c1)));
    }
    // What the container records of the source, read while it is open.
    sensor_ids_ = pyglue::attr_or(src_, "sensor_ids", py::none());
    src_crs_ = src_.attr("crs");
    src_dtype_ = src_.attr("dtype");
    src_sensors_ = pyglue::attr_or(src_, "sensors", py::none());
    band_records_ = band_info_from_source(src_, band_names_, py::int_(plan_.settings.C));
    sensor_records_ = sensors_from_source(src_);
    volumes_.emplace(read_jobs, src_, given_.data_scale, given_.valid_range, given_.prefetch, read_dtype_, plan_.slab);
  }

  tiling::RunHooks::Slab next_slab() {
    // The previous slab is let go before the wait for the next one, so that the two need not be in
    // memory together.
    vol_ = msk_ = py::object();
    std::optional<py::tuple> item = volumes_->next();
    // Reached only when the core asks for more slabs than it listed in open_slabs.
    if (!item) throw py::stop_iteration();
    tiling::RunHooks::Slab slab;
    const py::tuple id = py::tuple(pyglue::list_of((*item)[0]));
    // Missing parts of the id become -1, and an id that is too long or too short also gets -1 in
    // front, so a malformed id does not pass for a complete one.
    for (std::size_t k = 0; k < 3; ++k) slab.id[k] = k < py::len(id) ? pyglue::saturated_int64(id[k]) : -1;
    if (py::len(id) != 3) slab.id[0] = -1;
    vol_ = (*item)[1][py::int_(0)];
    msk_ = (*item)[1][py::int_(1)];
    slab.report = (*item)[1][py::int_(2)].cast<tiling::SlabReport>();
    // The mask is true for nodata, so all() being true means that no pixel has a value to train
    // on. The arrays are then dropped at once.
    slab.all_nodata = pyglue::truth(msk_.attr("all")());
    if (slab.all_nodata) vol_ = msk_ = py::object();
    return slab;
  }

  // Frame f of a chunk's extent as read in float32, (rows, columns, bands) in
  // physical units, read where the slabs are read; no line printed again.
  // It holds its own references: a worker shut down meanwhile refuses the read.
  py::object quality_reference(const tiling::Extent& e) const {
    // Copies are captured instead of this object, since the encoder may keep the function. The
    // worker is the one in use when the chunk's training starts, or None if the slabs are read
    // without one.
    const py::object src = src_, scale = given_.data_scale, range = given_.valid_range;
    const py::object worker = volumes_ ? volumes_->worker() : py::object(py::none());
    return py::cpp_function([src, scale, range, worker, e](std::int64_t f) -> py::object {
      // Frames are counted from the start of the extent, halo included. A negative number is
      // refused and does not count from the end as in Python.
      if (f < 0 || f >= e.t1 - e.t0) throw quorlib::IndexError("frame " + std::to_string(f) + " is outside the chunk");
      const py::object f32 = py::module_::import("numpy").attr("float32");
      const py::cpp_function read([src, scale, range, f32, e, f]() -> py::object {
        // One frame as a half-open extent: with e.t0 = 10 and f = 3 it covers frames 13 to 14,
        // that is, frame 13 alone.
        const tiling::Extent one{e.t0 + f, e.t0 + f + 1, e.r0, e.r1, e.c0, e.c1};
        // Without a label no progress bar opens, and the report is left unused, so a cell already
        // counted with its slab is not reported again.
        SlabRead slab = read_slab(src, one, scale, range, py::none(), f32, one, tiling::SlabType::float32);
        return slab.vol[py::int_(0)];
      });
      // With a worker the read waits in the queue behind the read ahead, and the caller waits for
      // its result. Without one nothing else reads the source, so it is done on the calling
      // thread.
      return worker.is_none() ? read() : worker.attr("submit")(read).attr("result")();
    });
  }

  // The cells of `own` in a slab read over `e`, as the mask builder takes them.
  static py::tuple own_cells_arg(const tiling::Extent& e, const tiling::Extent& own) {
    // The pixel flags are copied into a bytes object, so the tuple stays valid after the local is
    // gone.
    const tiling::CountedCells c = tiling::own_cells(e, own);
    return py::make_tuple(c.t0, c.t1, py::bytes(reinterpret_cast<const char*>(c.pixels.data()), c.pixels.size()));
  }

  tiling::RunHooks::Trained train(const tiling::RunCell& cell, const std::string& blob_path) {
    const tiling::Extent& e = cell.extent;
    // at() throws for a shape that the resolve_model hook has not seen, so a chunk is not trained
    // with a model nobody resolved.
    const tiling::ChunkModel& m = models_.at(tiling::shape_of(e));
    // The transform is moved to the first pixel of the extent, halo included. The column offset
    // goes first and the row offset second, the x, y order and not that of the array's axes.
    const py::object trans_list = affine_.is_none() ? py::object(py::none())
                                                    : affine_.attr("translate_pixel")(e.c0, e.r0).attr("to_list")();
    // The slice runs over the same frames as the slab, so entry k belongs to the slab's frame k.
    const py::object sensor_seg =
        sensor_ids_.is_none() ? py::object(py::none()) : pyglue::list_of(sensor_ids_[py::slice(e.t0, e.t1, 1)]);
    const auto all = std::span(plan_.axis.dates);
    const auto [seg_start, seg_end] =
        tiling::segment_range(all.subspan(static_cast<std::size_t>(e.t0), static_cast<std::size_t>(e.t1 - e.t0)));
    // The call goes through the Python module's _train_chunk. The leading arguments are
    // positional, so their order here must follow the parameter list of train_chunk up to
    // blob_path.
    const py::object result = pyglue::ModuleHook("quorlib.tiled.encoder", "_train_chunk").get()(
        vol_, msk_, dates_[py::slice(e.t0, e.t1, 1)], pyglue::from_datetime(seg_start), pyglue::from_datetime(seg_end),
        pyglue::from_json(m.model), pyglue::from_json(m.epochs), pyglue::from_json(m.lr), rq_.quantization_bit,
        rq_.mask_mode, py::bool_(rq_.save_residuals), given_.residual_threshold, rq_.residual_dtype, given_.block_size,
        trans_list, src_crs_, band_names_, py::module_::import("pathlib").attr("Path")(blob_path),
        py::arg("cords_norm_mode") = rq_.cords_norm_mode, py::arg("train_opts") = pyglue::from_json(m.train_opts),
        py::arg("band_scales") = band_scales_, py::arg("src_dtype") = plan_.settings.source_dtype,
        py::arg("sensor_ids") = sensor_seg, py::arg("sensors") = src_sensors_,
        py::arg("quality_reference") = quality_reference(e), py::arg("own_cells") = own_cells_arg(e, cell.own));
    // Drops this object's hold on the slab as soon as the chunk is trained, without waiting for
    // next_slab to do it.
    vol_ = msk_ = py::object();
    // (blob size, the static mask's unmarked own cells by frame, the bands without a value)
    tiling::RunHooks::Trained trained{pyglue::saturated_int64(result[py::int_(0)]), {}, {}};
    for (const py::handle v : result[py::int_(1)]) trained.unmarked.push_back(pyglue::saturated_int64(v));
    // The list of empty bands is optional, so a trainer that returns just the size and the
    // unmarked cells is accepted as well. Each band number must lie between 0 and C - 1.
    if (py::len(result) > 2)
      for (const py::handle v : result[py::int_(2)])
        trained.empty_bands.push_back(pyglue::to_int64(v, "empty band", 0, plan_.settings.C - 1));
    return trained;
  }

  py::object src_;
  const tiling::RunRequest& rq_;
  const tiling::RunPlan& plan_;
  py::object out_path_;
  Given given_;
  py::object affine_, band_names_, band_scales_, read_dtype_;
  py::list dates_;
  std::map<tiling::ExtentShape, tiling::ChunkModel> models_;
  std::optional<ChunkVolumes> volumes_;
  // vol_ and msk_ carry one slab from next_slab to the train call that follows it. Both are null
  // outside that span and for a slab of nodata alone.
  py::object vol_, msk_, sensor_ids_, src_crs_, src_dtype_, src_sensors_, band_records_, sensor_records_;
};

[[nodiscard]] std::int64_t int_arg(const py::object& v, const char* name) { return pyglue::declared_int(v, name); }
void require(bool ok, const char* name, const char* expected, const py::object& v) {
  if (!ok) wrong_type(name, expected, v);
}
bool text_or_path(const py::object& v) { return exact(v, &PyUnicode_Type) || pyglue::is_pathlike(v); }

// A tiled run, or with `check_only` everything a run does before it trains:
// the arguments, the output (not an input, not someone's file, not a
// folder), the source opened (every file on the first one's grid), the dates
// and the grid of chunks -- so a check refuses what the run would, and
// writes nothing.
template <bool check_only>
py::object run_or_check(const py::object& input_path, const py::object& output_path, const py::object& xy_tile_size,
                        const py::object& overlap, const py::object& t_overlap, const py::object& block_size,
                        const py::object& params_override, const py::object& gpu_mem_gb, const py::object& only_tiles,
                        const py::object& skip_existing, const py::object& save_residuals,
                        const py::object& residual_threshold, const py::object& residual_dtype,
                        const py::object& quantization_bit, const py::object& mask_mode, const py::object& t_tile_size,
                        const py::object& bands_as_time, const py::object& dataset_mode, const py::object& layout,
                        const py::object& data_scale, const py::object& valid_range,
                        const py::object& global_start_date, const py::object& global_end_date,
                        const py::object& tile_size, const py::object& cords_norm_mode,
                        const py::object& bake_preview, const py::object& preview_max_dim,
                        const py::object& prefetch_chunks) {
  // Argument checks, all before any work.
  require(text_or_path(input_path), "input_path", "str", input_path);
  require(text_or_path(output_path), "output_path", "str", output_path);
  // The request is filled bit by bit from here on. Most type checks are made on the original
  // Python objects, before a conversion could hide a wrong type.
  tiling::RunRequest rq;
  rq.xy_tile_size = int_arg(xy_tile_size, "xy_tile_size");
  rq.overlap = int_arg(overlap, "overlap");
  rq.t_overlap = int_arg(t_overlap, "t_overlap");
  require(exact(block_size, &PyTuple_Type), "block_size", "tuple", block_size);
  require(params_override.is_none() || exact(params_override, &PyDict_Type), "params_override", "dict", params_override);
  require(gpu_mem_gb.is_none() || pyglue::is_number(gpu_mem_gb), "gpu_mem_gb", "float", gpu_mem_gb);
  require(only_tiles.is_none() || exact(only_tiles, &PyList_Type), "only_tiles", "list", only_tiles);
  require(exact(residual_dtype, &PyUnicode_Type), "residual_dtype", "str", residual_dtype);
  rq.quantization_bit = int_arg(quantization_bit, "quantization_bit");
  require(exact(mask_mode, &PyUnicode_Type), "mask_mode", "str", mask_mode);
  rq.t_tile_size = int_arg(t_tile_size, "t_tile_size");
  require(dataset_mode.is_none() || exact(dataset_mode, &PyUnicode_Type), "dataset_mode", "str", dataset_mode);
  require(layout.is_none() || exact(layout, &PyDict_Type), "layout", "dict", layout);
  if (!tile_size.is_none()) rq.tile_size = int_arg(tile_size, "tile_size");
  rq.cords_norm_mode = int_arg(cords_norm_mode, "cords_norm_mode");
  rq.preview_max_dim = int_arg(preview_max_dim, "preview_max_dim");
  // An empty dict stands in for None or an empty override, so the checks below can look keys up
  // without a test for None.
  const py::object have = pyglue::truth(params_override) ? params_override : py::object(py::dict());
  rq.params_override = override_json(params_override);
  // The entry point compress names for the runs it starts (a context variable: other threads' runs keep theirs).
  rq.float16_remedy = tiling::entry_point_remedy(
      pyglue::text_of(pyglue::str_of(py::module_::import("quorlib.tiled.encoder").attr("_entry_point").attr("get")())));
  tiling::check_override_keys(rq.params_override);
  // Runs on the converted arguments before the source is opened or the output folder made, so a
  // bad setting leaves nothing behind on disk.
  check_settings(have, resolve_train_opts(have),
                 {{"quantization_bit", quantization_bit}, {"mask_mode", mask_mode},
                  {"residual_threshold", residual_threshold}, {"residual_dtype", residual_dtype},
                  {"cords_norm_mode", cords_norm_mode}, {"data_scale", data_scale}, {"valid_range", valid_range},
                  {"only_tiles", only_tiles}, {"block_size", block_size}, {"gpu_mem_gb", gpu_mem_gb},
                  {"preview_max_dim", preview_max_dim}});
  rq.skip_existing = pyglue::truth(skip_existing);
  rq.save_residuals = pyglue::truth(save_residuals);
  rq.bake_preview = pyglue::truth(bake_preview);
  rq.bands_as_time = pyglue::truth(bands_as_time);
  const py::list bl = pyglue::list_of(block_size);
  // A block size that is too short is filled up with 1: (2,) gives a height of 2 and a width of 1,
  // and an empty tuple gives 1 by 1.
  rq.block_h = py::len(bl) > 0 ? pyglue::saturated_int64(bl[0]) : 1;
  rq.block_w = py::len(bl) > 1 ? pyglue::saturated_int64(bl[1]) : 1;
  if (!gpu_mem_gb.is_none()) rq.gpu_mem_gb = pyglue::float_value(gpu_mem_gb);
  rq.residual_threshold = pyglue::setting_json(residual_threshold);
  rq.residual_dtype = pyglue::utf8(residual_dtype);
  rq.mask_mode = pyglue::utf8(mask_mode);
  rq.start = pyglue::date_arg(global_start_date, "global_start_date");
  rq.end = pyglue::date_arg(global_end_date, "global_end_date");
  rq.dataset_mode = pyglue::setting_json(dataset_mode);
  rq.layout = pyglue::setting_json(layout);

  // Paths.
  const py::object path_cls = py::module_::import("pathlib").attr("Path");
  const py::object in_path = path_cls(input_path).attr("resolve")();
  const py::object out_path = path_cls(output_path).attr("resolve")();
  // The check must leave the disk as it found it, so the output's parent folder is made in a real
  // run only.
  if (!check_only) out_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  tiling::check_halos(rq.overlap, rq.t_overlap);
  rq.in_path = pyglue::fspath(in_path, "input_path");
  rq.out_path = pyglue::fspath(out_path, "output_path");

  const py::object src = mod_attr("open_source")(
      in_path, py::arg("bands_as_time") = rq.bands_as_time, py::arg("dataset_mode") = dataset_mode,
      py::arg("layout") = layout, py::arg("global_start_date") = global_start_date,
      py::arg("global_end_date") = global_end_date);
  // The source is open from here on, so whatever fails below must pass through the handler at the
  // end, which closes it.
  try {
    tiling::SourceFacts facts = source_facts(src);
    // The sample advises the slab type alone, which a check before the run never reads.
    if constexpr (!check_only) facts.sampled_range = [&src, &in_path] { return sampled_range(src, in_path); };
    if (!only_tiles.is_none()) {
      // Creates the list even when no entry follows: an empty only_tiles stays different from one
      // that was not given.
      rq.only_tiles.emplace();
      for (py::handle item : only_tiles) {
        const py::list p = pyglue::list_of(item);
        if (py::len(p) != 2) throw quorlib::ValueError("only_tiles entries must be (row, column) pairs");
        rq.only_tiles->emplace_back(int_arg(p[0], "only_tiles"), int_arg(p[1], "only_tiles"));
      }
    }
    // emplace() creates the vector and returns a reference to it, so the pair is assigned straight
    // into the request: the values into the optional and the sequence flag beside it.
    if (!data_scale.is_none()) std::tie(rq.data_scale.emplace(), rq.data_scale_per_band) = scale_values(data_scale);
    rq.valid_range = range_of(valid_range);
    tiling::RunPlan plan = tiling::plan_run(rq, facts);
    if constexpr (check_only) {
      (void)tiling::plan_run_grid(plan.settings);
      // The check ends once the grid has been planned without an error. No run follows that would
      // close the source, so it is closed here.
      src.attr("close")();
      return py::none();
    }
    const py::object gpu = gpu_mem_gb.is_none() ? py::object(py::none()) : pyglue::float_of(gpu_mem_gb);
    // Declared before the run that uses its hooks, and after the request and the plan it refers
    // to. Locals are destroyed in reverse order, so each of them outlives its user.
    RunBinding binding(src, rq, plan, out_path,
                       {data_scale, valid_range, residual_threshold, gpu, block_size, pyglue::truth(prefetch_chunks)});
    tiling::TiledRun run(plan.settings, binding.hooks());
    // Only the fingerprint is moved out of the plan. The binding goes on reading the plan's other
    // fields during the run and does not use that one.
    run.run(std::move(plan.fingerprint));
    return out_path;
  } catch (...) {
    // A Python error from close() is dropped so that the caller sees the error that ended the run
    // and not a later one from the clean-up.
    try {
      src.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// encode_tiled and the check before a run take the same arguments.
template <class F>
void def_run(py::module_& m, const char* name, F f, const char* doc) {
  // One list of names and defaults serves both functions, so a call that the check has accepted
  // means the same to encode_tiled. The order must match the parameters of run_or_check.
  m.def(name, f, py::arg("input_path"), py::arg("output_path"),
        py::arg("xy_tile_size") = 12288, py::arg("overlap") = 0, py::arg("t_overlap") = 0,
        py::arg("block_size") = py::make_tuple(1, 1), py::arg("params_override") = py::none(),
        py::arg("gpu_mem_gb") = py::none(), py::arg("only_tiles") = py::none(), py::arg("skip_existing") = true,
        py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
        py::arg("residual_dtype") = "int16", py::arg("quantization_bit") = 8, py::arg("mask_mode") = "dynamic",
        py::arg("t_tile_size") = -1, py::arg("bands_as_time") = false, py::arg("dataset_mode") = py::none(),
        py::arg("layout") = py::none(), py::arg("data_scale") = py::none(), py::arg("valid_range") = py::none(),
        py::arg("global_start_date") = py::none(), py::arg("global_end_date") = py::none(),
        py::arg("tile_size") = py::none(), py::arg("cords_norm_mode") = 3, py::arg("bake_preview") = true,
        py::arg("preview_max_dim") = 2048, py::arg("prefetch_chunks") = true, doc);
}

}  // namespace
}  // namespace quorlib_py::tiled

PYBIND11_MODULE(encoder, m) {
  namespace t = quorlib_py::tiled;
  pyglue::install_error_translation(m);
  // Must come before any call that uses mod_attr. The module is stored as a borrowed pointer,
  // without taking a reference.
  t::self() = m.ptr();
  m.doc() = "The tiled encoder: encode_tiled compresses an input of any size into one multi-chunk container.";
  for (const char* name : {"gc", "json", "math", "shutil", "time"}) m.attr(name) = py::module_::import(name);
  m.attr("ThreadPoolExecutor") = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
  // The entry point of the runs started in this context (tiling::entry_point_remedy): compress sets it for
  // the encode_tiled it calls.
  m.attr("_entry_point") = py::module_::import("contextvars").attr("ContextVar")(
      "quorlib_tiled_entry_point", py::arg("default") = "params_override");
  m.attr("closing") = py::module_::import("contextlib").attr("closing");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("np") = py::module_::import("numpy");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  const py::module_ fmt = py::module_::import("quorlib.format");
  // The run fetches Meta, BandInfo, TimeInfo, Affine and Manifest from this module by name through
  // mod_attr, and likewise write_container and open_source set below. Removing one of them breaks
  // the run and not the import.
  for (const char* name :
       {"Meta", "BandInfo", "TimeInfo", "Affine", "Manifest", "ChunkEntry", "AxisChunking", "encode_chunk_filename"})
    m.attr(name) = fmt.attr(name);
  m.attr("write_container") = py::module_::import("quorlib.format.container").attr("write_container");
  const py::module_ sources = py::module_::import("quorlib.encoder.sources");
  m.attr("DataSource") = sources.attr("DataSource");
  m.attr("open_source") = sources.attr("open_source");

  m.def("_sensors_from_source", &t::sensors_from_source, py::arg("src"));
  m.def("_band_info_from_source", &t::band_info_from_source, py::arg("src"), py::arg("band_names"),
        py::arg("n_bands"));
  // What a run's slab read counted of its chunk's own cells (made only by the reads).
  py::class_<quorlib::tiling::SlabReport>(m, "_SlabReport");
  // The constructor seen by Python has no slab type, so sequences made here clamp float16 values
  // that are out of range.
  py::class_<t::ChunkVolumes>(m, "_ChunkVolumes")
      .def(py::init<py::object, py::object, py::object, py::object, bool, py::object>(), py::arg("jobs"),
           py::arg("src"), py::arg("data_scale"), py::arg("valid_range"), py::arg("enabled"), py::arg("dtype"))
      .def("__iter__", [](py::object s) { return s; })
      .def("__next__",
           [](t::ChunkVolumes& v) {
             // An empty result is turned into StopIteration, which ends a Python for loop. Errors
             // of a read pass through as they are.
             std::optional<py::tuple> item = v.next();
             if (!item) throw py::stop_iteration();
             return *item;
           })
      .def("close", &t::ChunkVolumes::close);
  // numpy's own type object serves as the default dtype, shared by the two slab functions below.
  const py::object f16 = py::module_::import("numpy").attr("float16");
  m.def(
      "_prefetch_chunk_volumes",
      [](py::object jobs, py::object src, py::object data_scale, py::object valid_range, const py::object& enabled,
         py::object dtype) {
        // `enabled` is taken as any Python object and judged by its truth. Nothing is read yet:
        // the iterator and the worker are made at the first __next__.
        return t::ChunkVolumes(std::move(jobs), std::move(src), std::move(data_scale), std::move(valid_range),
                               pyglue::truth(enabled), std::move(dtype));
      },
      py::arg("jobs"), py::arg("src"), py::arg("data_scale"), py::arg("valid_range"), py::arg("enabled") = true,
      py::arg("dtype") = f16);
  m.def(
      "_read_chunk_volume",
      [](const py::object& src, const py::object& t0, const py::object& t1, const py::object& r0,
         const py::object& r1, const py::object& c0, const py::object& c1, const py::object& data_scale,
         const py::object& valid_range, const py::object& progress_label, const py::object& dtype) {
        // Each bound must be given as an integer; unlike a job's extent, these go through
        // declared_int, which is told the argument's name.
        const quorlib::tiling::Extent e{pyglue::declared_int(t0, "t0"), pyglue::declared_int(t1, "t1"),
                                        pyglue::declared_int(r0, "r0"), pyglue::declared_int(r1, "r1"),
                                        pyglue::declared_int(c0, "c0"), pyglue::declared_int(c1, "c1")};
        return t::read_chunk_volume(src, e, data_scale, valid_range, progress_label, dtype);
      },
      py::arg("src"), py::arg("t0"), py::arg("t1"), py::arg("r0"), py::arg("r1"), py::arg("c0"), py::arg("c1"),
      py::arg("data_scale"), py::arg("valid_range"), py::arg("progress_label") = py::none(), py::arg("dtype") = f16);
  m.def("_aggregate_metrics_key", &t::aggregate_metrics_key, py::arg("payload"), py::arg("band_names"),
        py::arg("key"));
  m.def("_aggregate_metrics_sidecar", &t::aggregate_metrics_sidecar, py::arg("payload"), py::arg("band_names"));
  m.def("_split_axis", &t::split_axis, py::arg("length"), py::arg("tile_size"), py::arg("merge_threshold") = 0.1);
  py::list keys;
  for (const std::string& k : tiling::chunk_model_keys()) keys.append(k);
  m.attr("_MODEL_KEYS") = py::tuple(keys);
  // This dict is made once, at import. The training itself builds its defaults anew from the core,
  // so a change to this attribute in Python does not alter them.
  m.attr("_TRAIN_OPT_DEFAULTS") = t::train_opt_defaults();
  m.def("_resolve_train_opts", &t::resolve_train_opts, py::arg("have"));
  m.def("_resolve_chunk_model_params", &t::resolve_chunk_model_params, py::arg("Tseg"), py::arg("h"), py::arg("w"),
        py::arg("n_bands"), py::arg("params_override"), py::arg("gpu_mem_gb"), py::arg("block_size"));
  m.def("_train_chunk", &t::train_chunk, py::arg("vol"), py::arg("mask"), py::arg("dates_seg"), py::arg("seg_start"),
        py::arg("seg_end"), py::arg("model_params"), py::arg("epochs"), py::arg("lr"), py::arg("quantization_bit"),
        py::arg("mask_mode"), py::arg("save_residuals"), py::arg("residual_threshold"), py::arg("residual_dtype"),
        py::arg("block_size"), py::arg("transform_list"), py::arg("crs"), py::arg("band_names"),
        py::arg("blob_path"), py::arg("cords_norm_mode") = 3, py::arg("train_opts") = py::none(),
        py::arg("band_scales") = py::none(), py::arg("src_dtype") = py::none(), py::arg("sensor_ids") = py::none(),
        py::arg("sensors") = py::none(), py::arg("quality_reference") = py::none(), py::arg("own_cells") = py::none());
  // The two functions are one template: true stops after the planning, false goes on to train and
  // write the container.
  t::def_run(m, "encode_tiled", &t::run_or_check<false>,
             "Compresses an input of any size into one multi-chunk container; returns its resolved path.");
  t::def_run(m, "_check_run", &t::run_or_check<true>,
             "What encode_tiled does before it trains, with the same arguments: refuses what the run would "
             "refuse then, writes nothing and returns None.");
  pyglue::guard_uninitialised(m);
}
