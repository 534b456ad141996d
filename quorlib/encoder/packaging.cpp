// The methods read a QRVACompressor's members and training arrays directly
// (state_access.hpp) and the tensor backend's encoder, which runs them on
// itself, by attribute; the section layouts themselves are the core's
// (format, residual, quant).
#include "quorlib/encoder/packaging.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "document/residual_info.hpp"
#include "encoder/chunk_packager.hpp"
#include "encoder/frame_observations.hpp"
#include "format/date_text.hpp"
#include "format/mask_section.hpp"
#include "encoder/saved_bands.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/bytes_sink.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "quorlib/encoder/artifacts.hpp"
#include "quorlib/encoder/fit.hpp"
#include "quorlib/encoder/residuals.hpp"
#include "quorlib/encoder/state_access.hpp"
#include "field/model_config.hpp"
#include "pyglue/model_config.hpp"
#include "quant/field_weights.hpp"
#include "quant/weight_segments.hpp"
#include "quant/weights_section.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace py = pybind11;

namespace quorlib_py::encoder::compressor {
namespace {

using pyglue::print_line;

// The fold over the comma operator appends from left to right, so the list keeps the argument
// order. The arguments may have different types, as each is converted to a Python object on its
// own.
template <class... Args>
py::list make_list(Args&&... args) {
  py::list l;
  (l.append(std::forward<Args>(args)), ...);
  return l;
}

// Importing a module that is already loaded returns the loaded one, so repeated calls cost little,
// and no numpy reference is held in a static variable.
py::object numpy() { return py::module_::import("numpy"); }

namespace enc = quorlib::encoder;
using enc::megabytes;
using Slot = enc::PreparedSlot;

// A member of the encoder object: typed on a QRVACompressor, by name on the
// tensor backend's encoder (which runs these methods on itself).
py::object member(const py::object& self, py::object EncoderObject::*field, const char* name) {
  // encoder_of gives null for any object that is not the C++ encoder, and the lookup then goes by
  // attribute name. A missing attribute raises there; members that may be absent are read with
  // attr_or and a default instead.
  if (EncoderObject* e = encoder_of(self)) return e->*field;
  return self.attr(name);
}

// The package's records, readers and writers, looked up when used.
py::object package_attr(const char* module, const char* name) { return pyglue::ModuleHook(module, name).get(); }
py::object chunk_record(const char* name) { return package_attr("quorlib.format.chunk_codec", name); }
py::object meta_record(const char* name) { return package_attr("quorlib.format.meta", name); }
py::object manifest_record(const char* name) { return package_attr("quorlib.format.manifest", name); }

constexpr auto get = &pyglue::get_or;
bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// A component as a host float32 array: tensors are detached and copied to the host first.
py::array_t<float> host_float32(py::handle component) {
  py::object v = py::reinterpret_borrow<py::object>(component);
  // The ndarray test comes first so that numpy arrays skip the detach path. An object that is
  // neither an ndarray nor has detach goes to as_array unchanged, which converts or refuses it.
  if (!pyglue::is_instance(v, numpy().attr("ndarray")) && pyglue::has_attr(v, "detach"))
    v = v.attr("detach")().attr("cpu")().attr("numpy")();
  return pyglue::as_array<float>(v, "weight component");
}

// ------------------------------------------------------------- weights

py::tuple build_weights_bytes(py::object self, int quantization_bit) {
  py::object model = member(self, &EncoderObject::model, "model");
  py::list arrays, names;
  // A model that can export its own components, as the native trainer does, decides their names
  // and order itself. For other models the parts are collected below by attribute, in the order
  // weight_parts lists them.
  if (pyglue::has_attr(model, "export_weight_components")) {
    py::object result = model.attr("export_weight_components")();
    py::list parts = pyglue::list_of(result);
    // Checked before the two entries are indexed, so a method that returns something else fails
    // with a message about its result and not with an index error.
    if (parts.size() != 2)
      throw quorlib::ValueError("export_weight_components must return (components, names), got " +
                                std::to_string(parts.size()) + " items");
    arrays = pyglue::list_of(parts[0]);
    names = pyglue::list_of(parts[1]);
  } else {
    py::object config = member(self, &EncoderObject::config, "config");
    // Missing keys mean a network with time and the hash3d encoding, and these two values decide
    // which parts weight_parts asks of the model.
    const bool no_time = pyglue::truth(get(config, "disable_temporal", py::bool_(false)));
    const std::string mode = pyglue::text_of(get(config, "temporal_mode", py::str("hash3d")));
    for (const auto& part : enc::weight_parts(no_time, mode)) {
      arrays.append(model.attr(std::string(part.attribute).c_str()).attr("params"));
      names.append(py::str(part.name.data(), part.name.size()));
    }
  }
  // The loop below uses one index for both lists, so they have to be of equal length before it
  // starts.
  if (arrays.size() != names.size())
    throw quorlib::ValueError("weight components and names differ in number");
  std::vector<py::array_t<float>> held;
  std::vector<quorlib::quant::WeightComponent> comps;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // A WeightComponent holds only a span, so held owns the float32 arrays for as long as comps is
    // used. When held grows it moves the array handles but not the numpy buffers, and the spans
    // taken in earlier rounds stay valid.
    held.push_back(host_float32(arrays[i]));
    const auto& a = held.back();
    comps.push_back({pyglue::text_of(names[i]), std::span<const float>(a.data(), static_cast<std::size_t>(a.size()))});
  }
  // The field the components belong to and where a reader evaluates it: the
  // core chooses per-level scales from them when they pay off.
  py::object config = pyglue::attr_or(self, "config", py::none());
  // An encoder without a dict as configuration gives a default-constructed value here, so the
  // weights can still be encoded when no field description is at hand.
  const quorlib::json::Value model_config = PyDict_Check(config.ptr())
                                                ? pyglue::model_config_json(config, quorlib::field::model_config_keys())
                                                : quorlib::json::Value();
  // Kept as named locals because points refers to their memory. They have to outlive the encoding
  // call below.
  const enc::HostArray spatial = prepared_array(self, Slot::spatial), times = prepared_array(self, Slot::times);
  const quorlib::quant::EvaluationPoints points{spatial.as<const float>(), times.as<const float>()};
  quorlib::quant::EncodedWeights e;
  {
    // The encoder works on the plain spans in comps and points, whose owners are locals of this
    // function, so it needs no Python object while the GIL is released.
    py::gil_scoped_release nogil;
    e = quorlib::quant::encode_field_weights(comps, quantization_bit, model_config, points);
  }
  for (const std::string& line : enc::weights_report(e, quantization_bit)) print_line(line);
  // The info describes the payload as encoded, before compression. SerializedModel::enter later
  // reverses both steps, decompressing the bytes and then decoding them with this info, so the two
  // returned values must stay a pair.
  py::object info = pyglue::from_json(quorlib::quant::quantization_info_json(e));
  std::vector<std::byte> packed;
  {
    py::gil_scoped_release nogil;
    packed = quorlib::codec::zstd_compress(e.payload);
  }
  py::object weights = pyglue::to_bytes(packed);
  print_line(enc::weights_ready_line(py::len(weights), e.mode));
  return py::make_tuple(weights, info);
}

// ---------------------------------------------------------------- mask

py::bytes build_mask_bytes(py::object self, const std::string& mask_mode, std::int64_t n, std::int64_t h,
                           std::int64_t w) {
  using quorlib::format::MaskKind;
  // An empty optional means that the mode asks for no mask, which leads to the early return below.
  const std::optional<MaskKind> wanted = enc::mask_kind(mask_mode);
  const enc::HostArray cpu_mask = prepared_array(self, Slot::mask);
  py::object source = pyglue::attr_or(self, "streaming_source", py::none());
  std::vector<std::byte> section;
  quorlib::format::StaticMaskGaps unmarked;
  std::vector<std::int64_t> unmarked_per_frame;
  // A chunk of a tiled run counts only its own cells, for the run to print once.
  const py::object own = pyglue::attr_or(self, "_own_cells", py::none());
  std::optional<quorlib::format::CountedCells> counted;
  if (!own.is_none()) {
    const pyglue::BytesView pixels(own[py::int_(2)], "own cells");
    const auto* flags = reinterpret_cast<const std::uint8_t*>(pixels.span().data());
    // The flags are copied into counted, because the buffer view ends with this block while
    // counted is still used by both encoding paths further down.
    counted = quorlib::format::CountedCells{pyglue::to_int64(own[py::int_(0)], "own cells"),
                                            pyglue::to_int64(own[py::int_(1)], "own cells"),
                                            std::vector<std::uint8_t>(flags, flags + pixels.span().size())};
  }
  // Without a wanted kind, or with neither a prepared mask nor a streaming source to derive one
  // from, the section has zero bytes. This return comes before _static_mask_gaps is set, so the
  // attribute is left alone on this path.
  if (!wanted || (cpu_mask.empty() && source.is_none())) {
    print_line(enc::kNoMaskLine);
    return py::bytes("");
  }
  const MaskKind kind = *wanted;
  const std::string kind_line = enc::mask_kind_line(kind);
  if (cpu_mask.empty()) {
    // A streaming source: its validity frame by frame, by the observation
    // rule (a pixel is nodata when every band is a gap).
    print_line(kind_line);
    // The writer takes one frame after another, so the loop never holds the validity of more than
    // one frame and its source pixels in flags and values.
    quorlib::format::MaskSectionWriter writer(kind, n, h, w);
    // The restriction has to be in place before the first add_frame, as the writer counts while
    // frames go in.
    if (counted) writer.count_only(*counted);
    std::vector<std::uint8_t> flags;
    for (std::int64_t t = 0; t < n; ++t) {
      py::list one;
      // read_source_frames takes a list of frame numbers, so a single frame is asked for with a
      // list of one entry and a count of 1.
      one.append(t);
      const py::array frame = observable_frames(read_source_frames(source, one, 1, h, w));
      const quorlib::raster::RawValues values = pyglue::raw_values(frame);
      // The number of values over all bands, from which the band count follows below: 40000 values
      // for 100 x 100 pixels make 4 bands. With no pixels the count falls back to 1, which avoids
      // a division by zero.
      const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
      const std::int64_t pixels = h * w;
      // The buffer is reused from frame to frame and has to be cleared each time, or pixels marked
      // in one frame would carry over to the next.
      flags.assign(static_cast<std::size_t>(pixels), 0);
      {
        py::gil_scoped_release nogil;
        enc::observed_pixels(values, pixels > 0 ? total / pixels : 1, flags);
      }
      writer.add_frame(flags);
    }
    // finish comes after the last frame, and the gap counts are read after it, when the writer has
    // seen the whole chunk.
    section = writer.finish();
    unmarked = writer.unmarked();
    unmarked_per_frame = writer.unmarked_per_frame();
  } else {
    const enc::HostArray pixel = prepared_array(self, Slot::pixel_mask);
    // A block size of 1 x 1 fits a mask with one flag per pixel and is kept when the encoder holds
    // one. Otherwise the prepared mask is used, and the layout takes the block_size of the
    // configuration, with a missing block_size read as (1, 1).
    quorlib::format::ValidityLayout layout{n, h, w, 1, 1};
    if (pixel.empty()) {
      py::object bs = get(member(self, &EncoderObject::config, "config"), "block_size", py::none());
      if (bs.is_none()) bs = py::make_tuple(1, 1);
      layout.block_h = pyglue::to_int64(bs[py::int_(0)], "block_size");
      layout.block_w = pyglue::to_int64(bs[py::int_(1)], "block_size");
    }
    // Both arrays are locals and the conditional yields a reference to one of them, so the span
    // points into memory that lives to the end of this block.
    const std::span valid = (pixel.empty() ? cpu_mask : pixel).as<const std::uint8_t>();
    {
      py::gil_scoped_release nogil;
      quorlib::format::EncodedMask encoded = quorlib::format::encode_mask(valid, layout, kind, counted);
      section = std::move(encoded.section);
      unmarked = encoded.unmarked;
      unmarked_per_frame = std::move(encoded.unmarked_per_frame);
    }
    print_line(kind_line);
  }
  // A chunk of a tiled run leaves its per-frame counts on the encoder, where the run can add them
  // up across chunks. A chunk saved on its own prints its warning directly, and only when
  // static_mask_gaps_line returns one.
  if (counted) {
    py::list per_frame;
    for (const std::int64_t v : unmarked_per_frame) per_frame.append(v);
    py::setattr(self, "_static_mask_gaps", per_frame);
  } else if (const auto warning = enc::static_mask_gaps_line(unmarked))
    print_line(*warning);
  print_line(enc::mask_packed_line(section.size(), kind, n));
  return pyglue::to_bytes(section);
}

// ------------------------------------------------------------ residuals

py::tuple build_residual_bytes(py::object self, std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
                               py::object residual_threshold, py::object residual_dtype) {
  namespace res = quorlib::residual;
  py::object meta = member(self, &EncoderObject::meta_info, "meta_info");
  py::object config = member(self, &EncoderObject::config, "config");
  py::object scales_obj = get(meta, "band_scales", py::none());
  py::object src_dtype = get(meta, "src_dtype", py::none());
  // A missing or empty configuration has no block size, so block stays at 1. Otherwise block is
  // the number of pixels in one block: a block_size of (2, 2) gives 4.
  py::object bs = (config.is_none() || !pyglue::truth(config)) ? py::none() : get(config, "block_size", py::none());
  std::int64_t block = 1;
  if (!bs.is_none()) block = pyglue::to_int64(bs[py::int_(0)], "block_size") * pyglue::to_int64(bs[py::int_(1)], "block_size");
  std::optional<std::string> dtype_name;
  std::vector<double> band_scales;
  // Both entries are needed: without scales or a source dtype, dtype_name and band_scales stay
  // empty and the plan is made without them.
  if (!scales_obj.is_none() && !src_dtype.is_none()) {
    try {
      // Passing the value through numpy.dtype gives one spelling for the different ways to write a
      // type: "<i2" and numpy.int16 both become "int16".
      dtype_name = pyglue::text_of(numpy().attr("dtype")(src_dtype).attr("name"));
    } catch (py::error_already_set& e) {
      // numpy raises TypeError for something that is not a dtype. That is taken as an unknown
      // source type and the save goes on; other errors are passed on.
      if (!e.matches(PyExc_TypeError)) throw;
    }
    if (dtype_name)
      for (auto s : py::iter(scales_obj)) band_scales.push_back(py::cast<double>(pyglue::float_of(s)));
  }
  res::ValuePlan plan = res::plan_value_mode(dtype_name, band_scales, block, c, data_magnitudes(self));
  // Applies only when the encoder has no separate quality reference and holds the residual
  // reference as a numpy array. The error allowed for is derived from that array's element size,
  // for example 2 bytes for 16-bit values, and from the largest value of each band.
  if (pyglue::attr_or(self, "_quality_reference", py::none()).is_none() &&
      py::isinstance<py::array>(native(self).residual_reference))
    plan.held_error = res::held_errors(py::array(native(self).residual_reference).itemsize(), plan.band_largest);
  const res::ValueMode mode = plan.mode;
  // ravel turns a scalar threshold into an array of one entry and leaves a per-band list flat, so
  // 0.005 and [0.005, 0.01] both reach the planning functions as a span.
  const auto th = pyglue::as_array<double>(numpy().attr("ravel")(residual_threshold), "residual_threshold");
  const std::span<const double> wanted(th.data(), static_cast<std::size_t>(th.size()));
  // Starts as the caller's own threshold and is replaced below only when the plan chooses others.
  // The caller's values stay in wanted, because reports and packing still need them.
  py::object selection = residual_threshold;
  std::optional<std::vector<double>> chosen;
  if (mode == res::ValueMode::native) {
    // In native mode the selection thresholds are derived from the requested ones and the
    // correction bounds of the plan, so compute_residuals may be given other values than the
    // caller asked for.
    chosen = res::native_selection_thresholds(wanted, res::correction_bounds(plan));
    for (const std::string& line : enc::native_mode_lines(plan, wanted, std::span<const double>(*chosen)))
      print_line(line);
  } else if (const auto bound = res::correction_bound_line(plan, wanted)) {
    print_line(*bound);
  }
  // chosen is empty here unless native mode filled it. held_selection receives it by move and its
  // result takes its place, so the value must not be read in between.
  chosen = res::held_selection(plan, wanted, static_cast<std::size_t>(c), std::move(chosen));
  if (chosen) {
    py::list l;
    for (double v : *chosen) l.append(v);
    selection = l;
  }
  print_line(enc::kComputingResidualsLine);
  // Called through the Python attribute, so an override in a subclass is used. The residuals are
  // measured against whatever self.model is at this moment, which is the decoder of the stored
  // weights while a SerializedModel is active.
  py::tuple pair = self.attr("compute_residuals")(py::arg("threshold") = selection, py::arg("quantize") = residual_dtype);
  if (pair.size() != 2) throw quorlib::ValueError("compute_residuals must return (indices, values)");
  auto indices = pyglue::as_array<std::int64_t>(pair[0], "residual indices");
  auto values = pyglue::as_array<float>(pair[1], "residual values");
  // Drops the references to the returned objects. Where as_array had to convert, this frees the
  // originals before packing and keeps only one copy in memory.
  pair = py::tuple();
  enc::PackedResiduals packed;
  {
    py::gil_scoped_release nogil;
    // Takes wanted, the thresholds as the caller gave them, and not the selection that was passed
    // to compute_residuals.
    packed = enc::pack_residuals({t, h, w, c}, std::span(indices.data(), static_cast<std::size_t>(indices.size())),
                                 std::span(values.data(), static_cast<std::size_t>(values.size())), plan, wanted);
  }
  for (const std::string& line : packed.lines) print_line(line);
  const res::EncodedResiduals& r = packed.section;
  // Nothing below reads the two arrays, and with many outliers they are large, so they are
  // released before the metrics and the final bytes are built.
  indices = {};
  values = {};
  // Only a string counts as an explicit request. Any other value is passed on as absent, and its
  // text is used just for the note.
  const std::optional<std::string> requested =
      PyUnicode_Check(residual_dtype.ptr()) ? std::optional(pyglue::utf8(residual_dtype)) : std::nullopt;
  if (const auto note = res::ignored_quantize_note(r, requested, pyglue::text_of(residual_dtype))) print_line(*note);
  print_line(enc::residuals_packed_line(r));
  // Without outliers there is no rounding of stored corrections to account for, so the recorded
  // metrics stay as they were measured.
  if (r.outlier_count != 0) {
    py::object q = pyglue::attr_or(self, "_quality_metrics_resid", py::none());
    if (!q.is_none()) {
      // Each band's own count of measured values ("n_valid" of the band
      // entry), else the record's count.
      py::object n_all = pyglue::item(q, "n_valid");
      py::list bands = pyglue::list_of(pyglue::item(q, "bands"));
      // Stops at the shorter of the two lists, so a metrics record with more bands than the
      // section has error sums leaves its extra entries unchanged.
      for (std::size_t b = 0; b < bands.size() && b < r.sq_error.size(); ++b) {
        py::object e = bands[b];
        const std::int64_t n = pyglue::to_int64(get(e, "n_valid", n_all), "n_valid");
        const auto folded = res::fold_storage_error(
            {py::cast<double>(pyglue::float_of(e["rmse"])), py::cast<double>(pyglue::float_of(e["mae"])),
             py::cast<double>(pyglue::float_of(e["max"]))},
            n, r.sq_error[b], r.abs_error[b], r.max_error[b]);
        // A band without measured values keeps its entry, as there is no count to average the
        // storage error over.
        if (n <= 0) continue;
        // The entry is the dict inside the record that the encoder holds, so these writes update
        // _quality_metrics_resid in place: from here on it includes the error made by storing the
        // corrections.
        e["rmse"] = folded.rmse;
        e["mae"] = folded.mae;
        e["max"] = folded.max;
      }
    }
  }
  std::vector<double> threshold;
  // Kept as a flag of its own, because a scalar 0.005 and a one-entry list [0.005] both give a
  // single threshold, and the section's description distinguishes the two.
  const bool per_band =
      is_list_or_tuple(residual_threshold) || pyglue::is_instance(residual_threshold, numpy().attr("ndarray"));
  if (per_band)
    for (auto v : py::iter(residual_threshold)) threshold.push_back(py::cast<double>(pyglue::float_of(v)));
  else
    threshold.push_back(py::cast<double>(pyglue::float_of(residual_threshold)));
  // A per-band scale factor gives its first band's, as the dataset metadata reports it.
  py::object scale_factor = get(meta, "scale_factor", py::float_(1.0));
  // A sequence (0.1, 0.2) gives 0.1 and an empty one gives 1.0. The length has to be tested before
  // the first entry is read.
  if (is_list_or_tuple(scale_factor)) scale_factor = py::len(scale_factor) ? scale_factor[py::int_(0)] : py::float_(1.0);
  const double scale = py::cast<double>(pyglue::float_of(scale_factor));
  // Records the thresholds the caller asked for, not the selection derived from them. threshold is
  // moved into the call and is empty afterwards.
  py::object info = pyglue::from_json(
      quorlib::document::residual_info_to_json(res::describe_section(r, packed.plan, std::move(threshold), per_band, scale)));
  return py::make_tuple(pyglue::to_bytes(r.section), info);
}

// ------------------------------------------------------------- metadata

std::string iso(py::handle v) { return quorlib::format::iso_date_text(pyglue::text_of(v)); }

// The form of a data_range: one pair (two entries, the first not a sequence) or one entry per band.
enc::RangeForm range_form(const py::object& range) {
  // None has to be handled first, since taking its length would raise.
  if (range.is_none()) return enc::RangeForm::absent;
  // (0.0, 1.0) is one pair shared by the bands. [(0, 1), (0, 2)] also has two entries, but its
  // first is a tuple, so it is read as one pair for each of two bands. The type of the first entry
  // settles what the length alone leaves open.
  if (py::len(range) == 2 && !is_list_or_tuple(range[py::int_(0)]) &&
      !pyglue::is_instance(range[py::int_(0)], numpy().attr("ndarray")))
    return enc::RangeForm::shared;
  return enc::RangeForm::per_band;
}

py::object build_outer_meta(py::object self, py::object pixel_shape) {
  py::object coerce_affine = package_attr("quorlib.format.affine", "coerce_affine");
  py::list shape = pyglue::list_of(pixel_shape);
  if (shape.size() != 4)
    throw quorlib::ValueError("pixel_shape must hold 4 values (T, H, W, C), got " + std::to_string(shape.size()));
  const std::int64_t c = pyglue::to_int64(shape[3], "pixel_shape");
  // The converted values are thrown away. The loop is there for the error that a T, H or W without
  // an integer value raises, while Meta receives the list as given.
  for (int i = 0; i < 3; ++i) pyglue::int_of(shape[i]);
  py::object info = member(self, &EncoderObject::meta_info, "meta_info");
  py::object BandInfo = meta_record("BandInfo");
  py::list bands;
  py::object given = get(info, "bands", py::none());
  // A list under "bands" is taken as the complete description of the bands. The separate entries
  // for names, scales, offsets and data_range are then not read.
  if (PyList_Check(given.ptr())) {
    for (auto b : given) bands.append(BandInfo.attr("from_dict")(b));
  } else {
    py::object names = get(info, "band_names", py::none());
    if (!pyglue::truth(names)) {
      py::list gen;
      for (const std::string& n : enc::default_band_names(c)) gen.append(n);
      names = gen;
    }
    // Spreads a scalar over the bands: 0.1 with three bands gives [0.1, 0.1, 0.1]. A list or tuple
    // is passed on at its own length, which may be shorter than the band count.
    const auto per_band = [&](const char* key, double fallback) {
      py::object v = get(info, key, py::float_(fallback));
      if (is_list_or_tuple(v)) return pyglue::list_of(v);
      py::list l;
      py::object f = pyglue::float_of(v);
      for (std::int64_t i = 0; i < c; ++i) l.append(f);
      // Returned as py::object so that both return statements have the same type, as a lambda
      // without a declared return type requires.
      return py::reinterpret_borrow<py::object>(l);
    };
    py::object scales = per_band("scale_factor", 1.0);
    py::object offsets = per_band("add_offset", 0.0);
    py::object range = get(info, "data_range", py::none());
    const enc::RangeForm form = range_form(range);
    py::list entries = form == enc::RangeForm::per_band ? pyglue::list_of(range) : py::list();
    // An empty result means that no band gets a range, and valid_range is then None throughout.
    // Otherwise a shared range is repeated for each band and a per-band range is read by band
    // number.
    const auto picks = enc::band_range_entries(c, form, static_cast<std::int64_t>(entries.size()));
    for (std::int64_t i = 0; i < c; ++i) {
      py::int_ k(i);
      py::dict kw;
      kw["name"] = pyglue::str_of(names[k]);
      // Covers lists shorter than the band count: scales of [0.1, 0.2] with three bands give the
      // third band 1.0, and a missing offset becomes 0.0. Names have no such fallback, so a list
      // with too few of them raises.
      kw["scale_factor"] = py::len(scales) > static_cast<std::size_t>(i) ? pyglue::float_of(scales[k]) : py::float_(1.0);
      kw["add_offset"] = py::len(offsets) > static_cast<std::size_t>(i) ? pyglue::float_of(offsets[k]) : py::float_(0.0);
      if (!picks)
        kw["valid_range"] = py::none();
      else
        kw["valid_range"] = pyglue::list_of(form == enc::RangeForm::shared ? range : py::object(entries[k]));
      bands.append(BandInfo(**kw));
    }
  }
  py::object transform = py::none();
  py::object raw = get(info, "transform", py::none());
  // An absent transform and an empty sequence both mean that there is none, so they are passed
  // over without the warning below.
  if (!raw.is_none() && !(is_list_or_tuple(raw) && py::len(raw) == 0)) {
    try {
      transform = coerce_affine(raw);
    } catch (py::error_already_set& e) {
      // Ordinary errors become a warning and the dataset is saved without a transform, so a bad
      // value does not cost the trained model. KeyboardInterrupt and SystemExit do not derive from
      // Exception and are passed on.
      if (!e.matches(PyExc_Exception)) throw;
      print_line("Warning: transform " + pyglue::repr_of(raw) + " is not an affine transform (" +
                 pyglue::text_of(e.value()) + "); the dataset is saved without one.");
    }
  }
  py::object time = py::none();
  py::object stamps = get(info, "timestamps", py::list());
  // The time record exists only when there are timestamps. Without them the calendar, the global
  // dates and the sensor ids are not written either.
  if (pyglue::truth(stamps)) {
    py::list values;
    for (auto s : py::iter(stamps)) values.append(iso(s));
    py::object sid = get(info, "sensor_id", py::none());
    py::object sensor_id = py::none();
    if (!sid.is_none()) {
      py::list l;
      for (auto s : py::iter(sid)) l.append(pyglue::int_of(s));
      sensor_id = l;
    }
    // Each date is optional on its own here: a missing start or end becomes None while the other
    // is still stored. build_chunk_meta, in contrast, needs both.
    const py::object gs = member(self, &EncoderObject::global_start_date, "global_start_date");
    const py::object ge = member(self, &EncoderObject::global_end_date, "global_end_date");
    time = meta_record("TimeInfo")(py::arg("values") = values,
                                     py::arg("calendar") = get(info, "calendar", py::str("gregorian")),
                                     py::arg("global_start") = pyglue::truth(gs) ? py::object(py::str(iso(gs))) : py::none(),
                                     py::arg("global_end") = pyglue::truth(ge) ? py::object(py::str(iso(ge))) : py::none(),
                                     py::arg("sensor_id") = sensor_id);
  }
  py::object sensors = py::none();
  py::object table = get(info, "sensors", py::none());
  if (pyglue::truth(table)) {
    py::object SensorInfo = meta_record("SensorInfo");
    py::list l;
    // The table may mix finished SensorInfo records, which are used as they are, with plain
    // mappings, which go through from_dict.
    for (auto s : py::iter(table))
      l.append(pyglue::is_instance(s, SensorInfo) ? py::reinterpret_borrow<py::object>(s) : SensorInfo.attr("from_dict")(s));
    sensors = l;
  }
  py::object crs = get(info, "crs", py::none());
  // The remaining fields come from meta_info with a default for each missing key, such as uint8
  // for the dtype and upper_left for the pixel anchor. A crs that is falsy in Python is stored as
  // None.
  return meta_record("Meta")(
      py::arg("shape") = shape, py::arg("axes") = make_list("time", "y", "x", "band"),
      py::arg("dtype") = pyglue::str_of(get(info, "dtype", py::str("uint8"))), py::arg("bands") = bands,
      py::arg("crs") = pyglue::truth(crs) ? crs : py::none(), py::arg("transform") = transform,
      py::arg("pixel_anchor") = get(info, "pixel_anchor", py::str("upper_left")),
      py::arg("missing_fill") = get(info, "missing_fill", py::none()),
      py::arg("use_log") = py::bool_(pyglue::truth(get(info, "use_log", py::bool_(false)))), py::arg("time") = time,
      py::arg("sensors") = sensors);
}

py::object build_chunk_meta(py::object self, py::object quant_info, py::object has_residuals, py::object residual_info) {
  py::object info = member(self, &EncoderObject::meta_info, "meta_info");
  py::object time_range = py::none();
  const py::object gs = member(self, &EncoderObject::global_start_date, "global_start_date");
  const py::object ge = member(self, &EncoderObject::global_end_date, "global_end_date");
  // The range is recorded only when both ends are known. n_frames is the number of timestamps and
  // is 0 when dates are set without them.
  if (pyglue::truth(gs) && pyglue::truth(ge))
    time_range = chunk_record("TrainTimeRange")(py::arg("start") = iso(gs), py::arg("end") = iso(ge),
                                                py::arg("n_frames") = py::len(get(info, "timestamps", py::list())));
  // One pair per band: the band count of the cube's shape, else "n_bands".
  const std::int64_t named_bands = pyglue::to_int64(get(info, "n_bands", py::int_(1)), "n_bands");
  py::object original = get(info, "original_shape", py::none());
  const std::int64_t n_bands = enc::chunk_band_count(
      named_bands, !original.is_none() && py::len(original) == 4
                       ? std::optional<std::int64_t>(pyglue::to_int64(original[py::int_(3)], "original_shape"))
                       : std::nullopt);
  py::object range = get(info, "data_range", py::none());
  const enc::RangeForm form = range_form(range);
  py::list given;
  if (form == enc::RangeForm::per_band)
    for (auto e : py::iter(range)) given.append(pyglue::list_of(e));
  // Gives one number per band: an index into given, or one of the two markers kUnitPair and
  // kEmptyPair, which the loop that fills data_range turns into fixed pairs.
  std::vector<std::int64_t> picks = enc::chunk_range_entries(n_bands, form, static_cast<std::int64_t>(given.size()));
  py::dict extras;
  // Only keys that are set are copied, so the extras of a chunk without them stay free of None
  // entries.
  for (const char* key : {"norm_mode", "local_xyz_params", "local_planar_params"}) {
    py::object v = get(info, key, py::none());
    if (!v.is_none()) extras[key] = v;
  }
  const py::object empty = pyglue::attr_or(self, "_empty_bands", py::none());
  if (!empty.is_none() && py::len(empty) > 0) {
    std::vector<std::int64_t> named;
    py::list listed;
    for (py::handle b : empty) {
      // The bounds 0 and n_bands - 1 are enforced during conversion, so that the band numbers
      // given to mark_empty_bands lie within picks.
      named.push_back(pyglue::to_int64(b, "_empty_bands", 0, n_bands - 1));
      listed.append(named.back());
    }
    // Has to run before data_range is built, because that loop reads the marks and writes a pair
    // of NaN for each empty band. The same bands are also listed by number in the extras.
    enc::mark_empty_bands(picks, named);
    extras["empty_bands"] = listed;
  }
  py::list data_range;
  // The markers are tested before p is used as an index, since they do not stand for entries of
  // given. With a shared range the remaining bands all get the same pair, whatever p is.
  for (const std::int64_t p : picks)
    data_range.append(p == enc::kUnitPair    ? py::object(make_list(0.0, 1.0))
                      : p == enc::kEmptyPair ? py::object(make_list(NAN, NAN))
                      : pyglue::list_of(form == enc::RangeForm::shared ? range : py::object(given[py::int_(p)])));
  // A copy: later changes stay apart.
  py::object model_config = pyglue::dict_of(member(self, &EncoderObject::config, "config"));
  // has_residuals and residual_info are passed separately, and residual_info may be None, so the
  // same function serves both the standard and the rectified version of a chunk.
  return chunk_record("ChunkMeta")(
      py::arg("model_config") = model_config,
      py::arg("quantization_info") = chunk_record("QuantizationInfo").attr("from_dict")(quant_info),
      py::arg("train_data_range") = data_range, py::arg("train_time_range") = time_range,
      py::arg("has_residuals") = py::bool_(pyglue::truth(has_residuals)),
      py::arg("residual_info") =
          residual_info.is_none() ? py::none() : chunk_record("ResidualInfo").attr("from_dict")(residual_info),
      py::arg("extras") = extras);
}

// Describes the blob as the only chunk of a grid with one cell per axis. self is not used, but the
// function is bound as a method and so receives it.
void write_v09_container(py::object /*self*/, py::object filename, py::object meta, py::object blob) {
  py::object write_container = package_attr("quorlib.format.container", "write_container");
  py::object t = meta.attr("n_frames"), h = meta.attr("height"), w = meta.attr("width");
  // The same name goes into the manifest entry and into the file list handed to write_container.
  // The two must be equal for the manifest to lead to the stored blob.
  py::object name = chunk_record("encode_chunk_filename")(make_list(0, 0, 0), make_list("time", "y", "x"));
  py::object Axis = manifest_record("AxisChunking");
  py::dict grid, bounds;
  // With one chunk per axis the chunk size is the full extent: 10 frames of 256 x 256 pixels give
  // sizes 10, 256 and 256 and bounds from 0 to 10, 0 to 256 and 0 to 256.
  grid["time"] = Axis(py::arg("n") = 1, py::arg("regular") = true, py::arg("size") = t);
  grid["y"] = Axis(py::arg("n") = 1, py::arg("regular") = true, py::arg("size") = h);
  grid["x"] = Axis(py::arg("n") = 1, py::arg("regular") = true, py::arg("size") = w);
  bounds["time"] = make_list(0, t);
  bounds["y"] = make_list(0, h);
  bounds["x"] = make_list(0, w);
  py::object entry = manifest_record("ChunkEntry")(py::arg("id") = make_list(0, 0, 0), py::arg("bounds") = bounds,
                                                     py::arg("file") = name, py::arg("size_bytes") = py::len(blob));
  py::object manifest = manifest_record("Manifest")(py::arg("chunk_grid") = grid, py::arg("chunks") = make_list(entry));
  write_container(filename, meta, manifest, make_list(py::make_tuple(name, blob)));
}

// ------------------------------------------------------------- assembly

// The encoder's model is a decoder of the stored weights while it is active
// (the reader's decode of the weights section, on the trainer's device, on the
// CPU for a network without one: the tensor backend's); the trainer comes back
// on leaving, whatever happened inside.
struct SerializedModel {
  // weights and info have to come from the same call of build_weights_bytes, as the decoding in
  // enter interprets the bytes by this info.
  py::object self, weights, info, training_model;
  bool active = false;

  void enter() {
    py::object FieldDecoder = package_attr("quorlib.reader.field_decoder", "FieldDecoder");
    py::object QRVAReader = package_attr("quorlib.reader.reader", "QRVAReader");
    training_model = member(self, &EncoderObject::model, "model");
    // Pools are dropped before the decoder is built, so that training samples and decoded weights
    // are not in memory together. exit does not bring them back: further training from pools needs
    // them uploaded again.
    if (pyglue::has_attr(training_model, "clear_training_pools")) training_model.attr("clear_training_pools")();
    py::object raw;
    {
      const pyglue::BytesView packed(weights, "data");
      pyglue::BytesSink out;
      {
        py::gil_scoped_release nogil;
        // The decompressor asks for its destination through the callback once it knows the size,
        // and so writes directly into the sink's buffer.
        quorlib::codec::zstd_decompress_into(packed.span(), std::nullopt, [&out](std::size_t n) { return out.resize(n); });
      }
      raw = out.take();
    }
    py::object flat = QRVAReader.attr("_decode_weights_from_raw")(raw, info);
    py::object decoder = FieldDecoder(member(self, &EncoderObject::config, "config"),
                                      py::arg("device") = pyglue::attr_or(training_model, "device", py::str("cpu")));
    decoder.attr("load_weights")(flat, py::arg("copy_fallback") = false);
    // The swap is the last step but one on purpose of order: if decompressing, decoding or loading
    // throws, self.model is still the trainer and active is still false.
    self.attr("model") = decoder;
    active = true;
  }
  void exit() {
    // Does nothing to the model when enter did not get as far as the swap. Clearing active makes a
    // second call harmless, and the reference to the trainer is dropped below so that this object
    // does not keep it alive.
    if (active) self.attr("model") = training_model;
    active = false;
    training_model = py::object();
  }
};

py::dict build_v09_artifacts(py::object self, py::object quantization_bit, py::object mask_mode, py::object save_residuals,
                             py::object residual_threshold, py::object residual_dtype) {
  // The tables the stored weights are evaluated at, as the fit took them.
  if (!prepared_array(self, Slot::values).empty() && !prepared_array(self, Slot::mask).empty())
    check_prepared_tables(self);
  // Residuals and the standard record are measured on the stored weights.
  return assemble_artifacts(self, prepare_chunk_shape(self),
                            {quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype}, true);
}

// The save's Python side: the encoder's assembly (a subclass may replace it),
// the chunk codec's blob writer and the encoder's container writer. The
// packager runs without the GIL; each hook takes it for its call.
struct Save {
  py::object self, filename, quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype;
  // Empty until the assemble hook has run. chunk_meta, chunk_bytes and write_container read from
  // it, so the packager has to call assemble before any of them.
  py::dict artifacts;

  enc::SaveRequest request() const {
    // The type is tested first so that a mask_mode that is no string is never compared as text.
    // The packager learns of the removed mode through this flag, and the assemble hook can then be
    // asked to use "dynamic" in its place.
    const bool removed = PyUnicode_Check(mask_mode.ptr()) && pyglue::text_of(mask_mode) == enc::kRemovedMaskMode;
    return {pyglue::fspath(filename, "filename"), removed, pyglue::truth(save_residuals)};
  }
  py::object chunk_meta(enc::ChunkVersion v) const {
    return artifacts[v == enc::ChunkVersion::rectified ? "chunk_meta_rect" : "chunk_meta_std"];
  }

  // The hooks capture this object and the request by reference. Both must stay in place, unmoved,
  // until the packager is done, which holds in the two save functions because they keep them as
  // locals.
  enc::PackagerHooks hooks(const enc::SaveRequest& request) {
    enc::PackagerHooks h;
    h.print = [](const std::string& line) { pyglue::with_gil([&] { print_line(line); }); };
    h.assemble = [this, &request](bool dynamic_mask) {
      return pyglue::with_gil([&] {
        // Passed by keyword because _build_v09_artifacts accepts nothing else, which also means
        // that a replacement in a subclass has to use these parameter names.
        artifacts = self.attr("_build_v09_artifacts")(
            py::arg("quantization_bit") = quantization_bit,
            py::arg("mask_mode") = dynamic_mask ? py::str("dynamic") : mask_mode,
            py::arg("save_residuals") = save_residuals, py::arg("residual_threshold") = residual_threshold,
            py::arg("residual_dtype") = residual_dtype);
        enc::AssembledChunk a;
        a.has_rectified_meta = !artifacts["chunk_meta_rect"].is_none();
        // The outlier count is read only when residuals were asked for and a rectified version
        // exists. Otherwise the field keeps its initial value.
        if (request.save_residuals && a.has_rectified_meta)
          a.residual_outliers = py::cast<std::int64_t>(artifacts["residual_outliers"]);
        return a;
      });
    };
    h.chunk_bytes = [this](enc::ChunkVersion v) {
      return pyglue::with_gil([&] {
        const bool rect = v == enc::ChunkVersion::rectified;
        // Both versions share the same weights and mask bytes. They differ in their metadata and
        // in the residual section, which is empty for the standard one.
        py::object blob = package_attr("quorlib.format.chunk_codec", "write_chunk_bytes")(
            chunk_meta(v), artifacts["weights_bytes"], artifacts["mask_bytes"],
            rect ? py::object(artifacts["residual_bytes"]) : py::bytes(""));
        const pyglue::BytesView view(blob, "chunk blob");
        // Copied into C++ memory, because the packager goes on without the GIL after this hook
        // returns and the Python blob is released with it.
        return std::vector<std::byte>(view.span().begin(), view.span().end());
      });
    };
    h.write_container = [this, &request](const std::string& path, std::span<const std::byte> blob) {
      pyglue::with_gil([&] {
        // For the requested path the caller's own filename object is passed on, so an overridden
        // writer sees, for instance, the original Path. Any other path, such as that of the
        // rectified twin, exists only as text and is passed as a string.
        py::object target = path == request.path ? filename : py::str(path);
        self.attr("_write_v09_container")(target, artifacts["meta"], pyglue::to_bytes(blob));
      });
    };
    return h;
  }
};

void save_qrva(py::object self, py::object filename, py::object quantization_bit, py::object mask_mode,
               py::object save_residuals, py::object residual_threshold, py::object residual_dtype) {
  Save save{self, filename, quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype, {}};
  const enc::SaveRequest request = save.request();
  enc::ChunkPackager packager(save.hooks(request));
  // The request and the hooks are set up before the release, as they read Python objects. Being
  // the last local, the release ends first, so the GIL is held again when save drops its
  // references.
  py::gil_scoped_release nogil;
  packager.save_container(request);
}

py::tuple save_chunk_blob(py::object self, py::object filename, py::object quantization_bit, py::object mask_mode,
                          py::object save_residuals, py::object residual_threshold, py::object residual_dtype) {
  Save save{self, filename, quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype, {}};
  const enc::SaveRequest request = save.request();
  enc::ChunkPackager packager(save.hooks(request));
  // Declared outside the inner scope, since the result is needed after the GIL is back to build
  // the returned tuple.
  enc::ChunkPackager::SavedBlob saved;
  {
    py::gil_scoped_release nogil;
    saved = packager.save_chunk_blob(request);
  }
  // The metadata returned is that of the version the packager reports as written, so it matches
  // the blob on disk whether or not the residual section went in.
  return py::make_tuple(save.artifacts["meta"], save.chunk_meta(saved.version), saved.size);
}

}  // namespace

void bind_packaging_methods(py::handle cls_handle) {
  auto cls = py::reinterpret_borrow<py::object>(cls_handle);
  // Attaches the functions to an existing class by setattr. is_method makes them bind like
  // ordinary methods, and since their self parameter is a plain py::object, no conversion to a C++
  // type stands in the way of the tensor backend's encoder.
  const auto def = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  def("_build_weights_bytes",
      py::cpp_function(&build_weights_bytes, py::name("_build_weights_bytes"), py::is_method(cls), py::arg("quantization_bit")));
  def("_build_mask_bytes", py::cpp_function(&build_mask_bytes, py::name("_build_mask_bytes"), py::is_method(cls),
                                            py::arg("mask_mode"), py::arg("N"), py::arg("H"), py::arg("W")));
  def("_build_residual_bytes",
      py::cpp_function(&build_residual_bytes, py::name("_build_residual_bytes"), py::is_method(cls), py::arg("T_"),
                       py::arg("H_"), py::arg("W_"), py::arg("C_"), py::kw_only(), py::arg("residual_threshold"),
                       py::arg("residual_dtype")));
  def("_build_outer_meta",
      py::cpp_function(&build_outer_meta, py::name("_build_outer_meta"), py::is_method(cls), py::arg("pixel_shape")));
  def("_build_chunk_meta",
      py::cpp_function(&build_chunk_meta, py::name("_build_chunk_meta"), py::is_method(cls), py::arg("quant_info_dict"),
                       py::kw_only(), py::arg("has_residuals"), py::arg("residual_info_dict")));
  def("_write_v09_container",
      py::cpp_function(&write_v09_container, py::name("_write_v09_container"), py::is_method(cls), py::arg("filename"),
                       py::arg("meta_obj"), py::arg("chunk_blob")));
  // Everything after self is keyword-only, and quantization_bit and mask_mode have no default
  // here, unlike in save_qrva and save_chunk_blob, which pass on their own.
  def("_build_v09_artifacts",
      py::cpp_function(&build_v09_artifacts, py::name("_build_v09_artifacts"), py::is_method(cls), py::kw_only(),
                       py::arg("quantization_bit"), py::arg("mask_mode"), py::arg("save_residuals") = false,
                       py::arg("residual_threshold") = 0.005, py::arg("residual_dtype") = "int16"));
  def("save_qrva", py::cpp_function(&save_qrva, py::name("save_qrva"), py::is_method(cls), py::arg("filename"),
                                    py::arg("quantization_bit") = 16, py::arg("mask_mode") = "static",
                                    py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
                                    py::arg("residual_dtype") = "int16",
                                    "Saves the trained chunk as a one-chunk container, and a -rectified.qrva twin "
                                    "with the residual section when outliers exist."));
  def("save_chunk_blob",
      py::cpp_function(&save_chunk_blob, py::name("save_chunk_blob"), py::is_method(cls), py::arg("filename"),
                       py::arg("quantization_bit") = 16, py::arg("mask_mode") = "static",
                       py::arg("save_residuals") = false, py::arg("residual_threshold") = 0.005,
                       py::arg("residual_dtype") = "int16",
                       "Writes one chunk blob (atomically); returns (Meta, ChunkMeta, size in bytes)."));

  // The context manager that measures the stored weights.
  py::class_<SerializedModel>(cls, "_SerializedModel")
      .def("__enter__", [](SerializedModel& s) { s.enter(); })
      .def("__exit__", [](SerializedModel& s, const py::args&) {
        // The trainer is put back first, and the false result then lets an exception from the with
        // block continue to the caller.
        s.exit();
        return false;
      });
  def("_serialized_model",
      py::cpp_function(
          [](py::object self, py::object weights, py::object info) {
            // Nothing is decoded at this point: the object only stores its arguments, and the
            // model is exchanged when the with statement calls __enter__.
            return SerializedModel{std::move(self), std::move(weights), std::move(info), py::object(), false};
          },
          py::name("_serialized_model"), py::is_method(cls), py::arg("weights_bytes"), py::arg("quantization_info")));
}

}  // namespace quorlib_py::encoder::compressor
