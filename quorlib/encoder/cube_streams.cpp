// quorlib.encoder.cube_streams: ZarrStreamingSource, one data variable of a
// Zarr store (dimensions time, latitude, longitude) read frame by frame as
// training values: scaled by the CF scale factor and add offset, clipped to
// the valid range, normalised to [0, 1] by it and cast to the training
// element type, with rows north-up.
//
// The store is read through python3-zarr with consolidated metadata. The
// metadata of every array the source reads (the variable and its time,
// latitude and longitude coordinates) is checked before that array is
// opened: object dtypes and codecs that are not numeric are refused, so a
// store never runs code named by it, and declared shapes and chunk sizes are
// checked against the grid and the memory budget before anything is read.
// The chunks of every array it reads are decoded by the core with the bound
// of one declared chunk (decode_zarr_chunk), never by the compressors' own
// decoders, and each filter runs only on what its declared types give one
// chunk, so that neither a chunk's stream nor its filters inflate it beyond
// its chunk.
// Large frames are read in row windows. The per-frame arithmetic runs in the
// core on worker threads with the GIL released.
//
// The source counts the fill values and non-finite values of the frames it
// reads itself, through the one observation rule, on their raw values (the
// core's SourceObservations): when its metadata is built, the leading frames
// that fit within one read window (a small store whole) and on to a first
// observed value; from then on each other frame once, as a read reaches it.
// A streaming run that reads it, through any wrapper, prints those lines
// after the run instead of counting the frames again.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "encoder/frame_observations.hpp"
#include "encoder/frame_transform.hpp"
#include "encoder/zarr_stream.hpp"
#include "raster/time_axis.hpp"
#include "raster/zarr_chunks.hpp"
#include "raster/zarr_store.hpp"
#include "pyglue/bytes_sink.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/optional_modules.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "common/dates.hpp"
#include "values/observation.hpp"

namespace py = pybind11;
namespace enc = quorlib::encoder;
namespace raster = quorlib::raster;
namespace dates = quorlib::dates;

namespace quorlib_py::encoder::cube_streams {
namespace {

using pyglue::repr_of;
using pyglue::text_of;

constexpr const char* kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

// The consolidated metadata document of a store opened by
// zarr.open_consolidated: entry keys to documents.
quorlib::json::Object consolidated_doc(const py::object& ds) {
  py::object store = ds.attr("store");
  if (!py::hasattr(store, "meta_store"))
    throw quorlib::ValueError("Zarr store was not opened with consolidated metadata.");
  quorlib::json::Object doc;
  for (auto item : py::module_::import("builtins").attr("dict")(store.attr("meta_store")).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object value = kv[1];
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
      const std::string text = PyUnicode_Check(value.ptr()) ? pyglue::utf8(value) : std::string(py::bytes(value));
      doc.set(pyglue::utf8(py::str(kv[0])), quorlib::json::loads(text));
    } else {
      doc.set(pyglue::utf8(py::str(kv[0])), pyglue::to_json(value));
    }
  }
  return doc;
}

// The checked metadata of a store opened by zarr.open_consolidated.
raster::ZarrStoreMeta store_meta(const py::object& ds) {
  return raster::ZarrStoreMeta::from_consolidated(consolidated_doc(ds));
}

// The chunk store of one array whose compressor or filters the core runs,
// or whose edge chunks are much larger than their parts: each chunk's stored
// bytes, decoded by decode_zarr_chunk with the bounds of one chunk (its
// filters through zarr's own codec objects, each held to its stage before
// and after it runs), are what zarr gets (an absent chunk is a KeyError, as
// in any store); a chunk whose part inside the array the core keeps
// (ZarrChunkParts) is decoded once, and later reads get that part in a
// zeroed chunk.
class BoundedChunks {
 public:
  BoundedChunks(py::object store, std::string prefix, raster::ZarrChunkCodec codec, py::list filters,
                std::unique_ptr<raster::ZarrChunkParts> parts)
      : store_(std::move(store)), prefix_(std::move(prefix)), codec_(std::move(codec)), filters_(std::move(filters)),
        parts_(std::move(parts)) {}

  // While a hold is open, the last chunk decoded stays decoded for the
  // next look-up of the same chunk (and is let go before another one is
  // decoded): the row windows and the groups of frames of one read or count
  // that a chunk spans then decode it once.
  class Hold {
   public:
    explicit Hold(const BoundedChunks* chunks) : chunks_(chunks) {
      if (chunks_) ++chunks_->holds_;
    }
    ~Hold() {
      if (chunks_ && --chunks_->holds_ == 0) chunks_->last_.reset();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const BoundedChunks* chunks_;
  };

  py::object get(const py::object& key) const {
    std::string name = pyglue::utf8(py::str(key));
    if (name.starts_with(prefix_)) name.erase(0, prefix_.size());
    if (last_ && last_->first == name) return last_->second;
    last_.reset();  // one chunk held at most, not beside the next one decoded
    py::object chunk = decoded(key, name);
    if (holds_ > 0) last_.emplace(name, chunk);
    return chunk;
  }
  bool contains(const py::object& key) const { return store_.attr("__contains__")(key).cast<bool>(); }

 private:
  // Chunk `key` (named `name` in the array) as zarr takes it.
  py::object decoded(const py::object& key, const std::string& name) const {
    if (parts_ && parts_->holds(name)) {
      // Zeroed pages cost nothing until the part is written into them.
      py::array_t<std::uint8_t> chunk = py::module_::import("numpy").attr("zeros")(parts_->chunk_bytes(), "uint8");
      const std::span<std::byte> bytes(reinterpret_cast<std::byte*>(chunk.mutable_data()), parts_->chunk_bytes());
      const py::gil_scoped_release nogil;
      if (parts_->restore(name, bytes)) return chunk;
    }
    const py::object stored = store_[key];
    const pyglue::BytesView view(stored, "chunk");
    pyglue::BytesSink out;
    {
      const py::gil_scoped_release nogil;
      std::span<std::byte> decoded;
      const std::size_t size = raster::decode_zarr_chunk(
          codec_, name, view.span(), [&](std::size_t n) { return decoded = out.resize(n); },
          [this](std::size_t i, std::span<const std::byte> encoded, const quorlib::codec::ByteSink& sink) {
            return decode_filter(i, encoded, sink);
          });
      if (parts_) parts_->keep(name, decoded.first(std::min(size, decoded.size())));
    }
    return out.take();
  }

  // Filter `index`'s decoder (zarr's codec object) on `encoded`, its output
  // handed to sink.
  std::size_t decode_filter(std::size_t index, std::span<const std::byte> encoded,
                            const quorlib::codec::ByteSink& sink) const {
    const py::gil_scoped_acquire gil;
    const py::object decoded = filters_[index].attr("decode")(
        py::memoryview::from_memory(encoded.data(), static_cast<py::ssize_t>(encoded.size())));
    const pyglue::BytesView bytes(decoded, "a decoded chunk");
    const std::span<std::byte> dst = sink(bytes.size());
    std::copy(bytes.span().begin(), bytes.span().end(), dst.begin());
    return bytes.size();
  }

  py::object store_;
  std::string prefix_;
  raster::ZarrChunkCodec codec_;
  py::list filters_;  // zarr's codec objects of the array's filters, in encoding order
  std::unique_ptr<raster::ZarrChunkParts> parts_;  // none when no chunk is much larger than its part
  // The open holds and the chunk last decoded under them (with the GIL).
  mutable int holds_ = 0;
  mutable std::optional<std::pair<std::string, py::object>> last_;
};

// The chunk store the core decodes for array `da`, or null when zarr reads
// its chunks itself.
const BoundedChunks* bounded_chunks(const py::object& da) {
  const py::object store = py::getattr(da, "_chunk_store", py::none());
  return py::isinstance<BoundedChunks>(store) ? store.cast<const BoundedChunks*>() : nullptr;
}

// Array `a` (opened as `da`) as the source reads it: when it has a
// compressor or filters, its chunk store hands zarr the chunks the core
// decoded (BoundedChunks) and zarr itself decodes none, so that no chunk
// inflates beyond what its declared shape and filter types hold.
py::object bounded_array(py::object da, const raster::ZarrArrayMeta& a, const quorlib::json::Object& doc) {
  const quorlib::json::Value* zarray = doc.find(a.name.empty() ? std::string(".zarray") : a.name + "/.zarray");
  if (!zarray || !zarray->is_object())
    throw quorlib::ValueError("Zarr array " + pyglue::py_repr(a.name) + " has no metadata document");
  // zarr leaves an absent chunk of an array without a fill value as the
  // memory it reads into happens to be: such a chunk holds zeros instead, as
  // the reads that fill a window around its stored chunks give (a data
  // variable's such values are gaps: ZarrChunkIndex::never_written).
  if (!a.fill_value)
    da.attr("_fill_value") = py::module_::import("numpy").attr("zeros")(py::tuple(), da.attr("dtype"))[py::tuple()];
  raster::ZarrChunkCodec codec = raster::zarr_chunk_codec(a, zarray->as_object());
  const quorlib::json::Value* order = zarray->as_object().find("order");
  const std::string layout = order && order->is_string() ? order->as_string() : "C";
  std::unique_ptr<raster::ZarrChunkParts> parts;
  if (layout == "C" || layout == "F") {
    parts = std::make_unique<raster::ZarrChunkParts>(a, layout.front());
    if (!parts->any()) parts.reset();
  }
  if (!codec.compressor && codec.filters.empty() && !parts) return da;
  if (!py::hasattr(da, "_compressor") || !py::hasattr(da, "_chunk_store") || !py::hasattr(da, "_filters"))
    throw quorlib::RuntimeError("this zarr version does not let quorlib decode the chunks of a Zarr array");
  const py::object own = da.attr("_filters");
  py::list filters = own.is_none() ? py::list() : py::list(own);
  if (filters.size() != codec.filters.size())
    throw quorlib::RuntimeError("zarr opened Zarr array " + pyglue::py_repr(a.name) +
                                " with other filters than its metadata names");
  const std::string path = pyglue::utf8(da.attr("path"));
  da.attr("_chunk_store") = py::cast(BoundedChunks(da.attr("chunk_store"), path.empty() ? path : path + "/",
                                                   std::move(codec), std::move(filters), std::move(parts)));
  da.attr("_compressor") = py::none();
  da.attr("_filters") = py::none();
  return da;
}

std::string resolve_variable(const raster::ZarrStoreMeta& meta, const py::object& variable) {
  return meta.resolve_variable(variable.is_none() ? std::nullopt : std::optional<std::string>(pyglue::utf8(variable)));
}

// An array the source reads: checked for safe decoding and for what one
// chunk costs, before it is opened.
const raster::ZarrArrayMeta& readable(const raster::ZarrArrayMeta& a) {
  a.check_decodable();
  raster::check_chunks(a);
  return a;
}

// The chunks of the variable that the store holds, listed once through the
// store's own listing; none when the store cannot list (zarr then looks up
// every chunk of a read itself).
std::optional<raster::ZarrChunkIndex> chunk_index(const py::object& da, const raster::ZarrArrayMeta& var) {
  const py::object listdir = pyglue::import_optional("zarr.storage").attr("listdir");
  const py::object store = da.attr("chunk_store");
  const std::string prefix = pyglue::utf8(da.attr("path"));
  try {
    return raster::ZarrChunkIndex::scan(var, [&](const std::string& sub) {
      std::vector<std::string> names;
      for (py::handle name : listdir(store, py::str(sub.empty() ? prefix : prefix + "/" + sub)))
        names.push_back(pyglue::utf8(py::str(name)));
      return names;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// Calls visit(values) with the stored values of each of `windows` of
// coordinate `a` (opened as `array`) in order, as a one-dimensional native
// array.
template <class Visit>
void for_each_coordinate_window(const py::object& array, const raster::ZarrArrayMeta& a,
                                const std::vector<raster::CoordinateWindow>& windows, const Visit& visit) {
  for (const raster::CoordinateWindow& w : windows) {
    const py::array raw = pyglue::native_contiguous(array.attr("__getitem__")(py::slice(w.first, w.last, 1)));
    if (raw.ndim() != 1 || raw.size() != w.last - w.first)
      throw quorlib::ValueError("the " + pyglue::py_repr(a.name) + " coordinate must be one-dimensional");
    visit(raw);
  }
}

// Instants of the time coordinate: datetime64 values, or numbers in CF
// units, checked window by window for the frames that the selection of
// [start, end) keeps.
std::vector<std::int64_t> decode_time(const py::object& ds, const raster::ZarrStoreMeta& meta,
                                      const quorlib::json::Object& doc, const raster::ZarrArrayMeta& var,
                                      std::optional<std::int64_t> start_us, std::optional<std::int64_t> end_us,
                                      raster::CfCalendar& calendar) {
  const raster::ZarrArrayMeta& t = raster::time_coordinate_meta(meta, var);
  const py::object time = bounded_array(ds[py::str("time")], t, doc);
  const char kind = raster::dtype_kind(t.dtype);
  std::optional<raster::CfTimeUnits> cf;
  if (kind != 'M') {
    if (kind != 'i' && kind != 'u' && kind != 'f')
      throw quorlib::ValueError("the 'time' coordinate holds neither dates nor numbers");
    const std::string units = raster::attribute_text(t, "units");
    if (units.empty()) throw quorlib::ValueError("the 'time' coordinate has no units attribute");
    cf = raster::parse_cf_time_units(units, raster::attribute_text(t, "calendar"));
  }
  calendar = cf ? cf->calendar : raster::CfCalendar::proleptic_gregorian;
  raster::TimeStepInstants instants(start_us, end_us, t.shape[0]);
  for_each_coordinate_window(time, t, raster::coordinate_windows(t), [&](const py::array& raw) {
    std::vector<std::int64_t> part;
    if (kind == 'M') {
      const std::string unit = text_of(py::module_::import("numpy").attr("datetime_data")(raw.dtype())[py::int_(0)]);
      py::array_t<std::int64_t> counts = raw.attr("view")("int64");
      part = raster::decode_datetime64({counts.data(), static_cast<std::size_t>(counts.size())}, unit);
    } else if (kind == 'f') {
      py::array_t<double, py::array::c_style | py::array::forcecast> v(raw);
      part = raster::decode_cf_times(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())), *cf);
    } else {
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> v(raw);
      part = raster::decode_cf_times(std::span<const std::int64_t>(v.data(), static_cast<std::size_t>(v.size())), *cf);
    }
    instants.add(part);
  });
  return std::move(instants).take();
}

// A latitude or longitude coordinate of the grid of `var` (checked against
// its declared shape and the memory budget before it is read), read and
// checked against the grid window by window, after its first and last value.
std::vector<double> coordinate(const py::object& ds, const raster::ZarrStoreMeta& meta,
                               const quorlib::json::Object& doc, const raster::ZarrArrayMeta& var, const char* name,
                               std::int64_t count, bool increasing_only) {
  const raster::ZarrArrayMeta& a = raster::grid_coordinate_meta(meta, var, name);
  const py::object array = bounded_array(ds[py::str(name)], a, doc);
  const auto append_to = [](std::vector<double>& out) {
    return [&out](const py::array& raw) {
      py::array_t<double, py::array::c_style | py::array::forcecast> v(raw);
      out.insert(out.end(), v.data(), v.data() + v.size());
    };
  };
  std::vector<double> ends;
  for_each_coordinate_window(array, a, raster::coordinate_end_windows(a), append_to(ends));
  raster::GridCoordinateCheck check(name, count, increasing_only, raster::coordinate_epsilon(a), ends);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(a.shape[0]));
  for_each_coordinate_window(array, a, raster::coordinate_windows(a), [&](const py::array& raw) {
    const std::size_t from = values.size();
    append_to(values)(raw);
    check.add(std::span<const double>(values).subspan(from));
  });
  check.finish();
  return values;
}

class ZarrStreamingSource {
 public:
  ZarrStreamingSource(const py::object& zarr_path, const py::object& variable, const py::object& global_start_date,
                      const py::object& global_end_date, const py::object& scale_factor, const py::object& valid_range,
                      const py::object& dtype_np) {
    const std::string path_text = pyglue::fspath(zarr_path, "zarr_path");
    if (!variable.is_none() && !PyUnicode_Check(variable.ptr()))
      throw quorlib::TypeError("variable must be str or None, not " + pyglue::type_name(variable));
    py::object real = py::module_::import("numbers").attr("Real");
    if (!scale_factor.is_none() && !py::isinstance(scale_factor, real))
      throw quorlib::TypeError("scale_factor must be a number or None, not " + pyglue::type_name(scale_factor));
    const auto start = pyglue::date_arg(global_start_date, "global_start_date");
    const auto end = pyglue::date_arg(global_end_date, "global_end_date");
    quorlib::dates::check_date_range(start, end);

    zarr_path_ = pyglue::steal(
        PyUnicode_DecodeFSDefaultAndSize(path_text.data(), static_cast<Py_ssize_t>(path_text.size())));
    type_ = pyglue::float_type_arg(dtype_np, "dtype_np");
    std::error_code ec;
    if (path_text.find("://") == std::string::npos && !std::filesystem::exists(path_text, ec))
      throw quorlib::FileNotFoundError("No such Zarr store: '" + path_text + "'");
    try {
      ds_ = pyglue::import_optional("zarr").attr("open_consolidated")(zarr_path_, py::arg("mode") = "r");
    } catch (py::error_already_set& e) {
      // zarr reports the missing consolidated document as a bare KeyError.
      if (!e.matches(PyExc_KeyError) || text_of(e.value()) != "'.zmetadata'") throw;
      throw quorlib::ValueError(raster::missing_consolidated_metadata(path_text));
    }
    const quorlib::json::Object doc = consolidated_doc(ds_);
    const raster::ZarrStoreMeta meta = raster::ZarrStoreMeta::from_consolidated(doc);
    variable_ = resolve_variable(meta, variable);
    const raster::ZarrArrayMeta& var = readable(*meta.find(variable_));
    enc::check_stream_variable(var, pyglue::py_repr(variable_));
    const enc::StreamScaling scales = enc::stream_scaling(
        var, scale_factor.is_none() ? std::nullopt : std::optional<double>(py::float_(scale_factor).cast<double>()));
    if (scales.unapplied_line) pyglue::print_line(*scales.unapplied_line);
    add_offset_ = scales.add_offset;
    scale_factor_ = scales.scale_factor;
    flip_signedness_ = scales.flip_signedness;
    item_size_ = raster::dtype_item_size(var.dtype);
    chunk_rows_ = var.chunks[1];
    chunk_frames_ = var.chunks[0];
    units_ = raster::attribute_text(var, "units");
    long_name_ = raster::attribute_text(var, "long_name");
    fill_values_ = raster::declared_fill_values(var);
    const py::object plain = ds_[py::str(variable_)];
    index_ = chunk_index(plain, var);
    da_ = bounded_array(plain, var, doc);
    chunks_ = bounded_chunks(da_);

    std::optional<std::int64_t> lo, hi;
    if (start) lo = start->to_microseconds();
    if (end) hi = end->to_microseconds();
    instants_ = decode_time(ds_, meta, doc, var, lo, hi, calendar_);
    calendar_ = raster::labels_calendar(instants_, calendar_);
    if (static_cast<std::int64_t>(instants_.size()) != var.shape[0])
      throw quorlib::ValueError("the 'time' coordinate does not match the time axis of " + pyglue::py_repr(variable_));
    selection_ = raster::select_time_range(instants_, lo, hi);  // every label without bounds
    if (selection_.empty())
      throw quorlib::ValueError("Empty time slice for variable " + pyglue::py_repr(variable_) + " between " +
                                text_of(global_start_date) + " and " + text_of(global_end_date));
    if (const auto line = raster::left_out_times_line(static_cast<std::int64_t>(instants_.size()),
                                                      static_cast<std::int64_t>(selection_.size()), start, end))
      pyglue::print_line(*line);

    const enc::SelectionDates labels = enc::selection_dates(instants_, selection_);
    global_start_ = global_start_date.is_none() ? pyglue::from_datetime(labels.first) : global_start_date;
    global_end_ = global_end_date.is_none() ? pyglue::from_datetime(labels.last) : global_end_date;
    gstart_ = start ? *start : labels.first;
    gend_ = end ? *end : labels.last;

    observations_.emplace(static_cast<std::int64_t>(selection_.size()));
    H_ = var.shape[1];
    W_ = var.shape[2];
    valid_range_ = pyglue::valid_range_arg(valid_range, "valid_range");

    if (meta.find("latitude")) {
      lats_ = coordinate(ds_, meta, doc, var, "latitude", H_, false);
      flip_rows_ = raster::latitudes_ascend(lats_);
      if (flip_rows_) std::reverse(lats_.begin(), lats_.end());
    }
    has_lons_ = meta.find("longitude") != nullptr;
    if (has_lons_) lons_ = coordinate(ds_, meta, doc, var, "longitude", W_, true);
    meta_ = meta;
  }

  // KeyError when the store lacks the longitude or latitude coordinate; the
  // message names the arrays the store has. A loader calls it before it
  // reads any values.
  void check_coordinates() const { raster::require_latlon_coordinates(meta_); }

  std::int64_t n_timesteps() const { return static_cast<std::int64_t>(selection_.size()); }
  std::int64_t height() const { return H_; }
  std::int64_t width() const { return W_; }
  py::object valid_range() const {
    return valid_range_ ? py::object(py::make_tuple(valid_range_->first, valid_range_->second)) : py::object(py::none());
  }
  double scale_factor() const { return scale_factor_; }

  py::dict build_meta_info() const {
    check_coordinates();
    const raster::SelectedTimes selected = raster::selected_times(instants_, selection_, gstart_, gend_, calendar_);
    for (const std::string& line : selected.times.warnings) pyglue::print_line(line);
    py::list timestamps, t_norms;
    for (const std::string& stamp : selected.timestamps) timestamps.append(stamp);
    for (const double t : selected.times.t) t_norms.append(t);
    start_counting();
    const raster::LatLonGrid grid = raster::latlon_grid(lons_, lats_);
    py::list transform, bounds;
    for (double v : grid.transform) transform.append(v);
    for (double v : grid.bounds) bounds.append(v);
    py::dict m;
    m["timestamps"] = timestamps;
    m["t_norms"] = t_norms;
    // The container records the standard calendar where its labels need it (dates before 1582-10-15).
    if (calendar_ == raster::CfCalendar::standard) m["calendar"] = std::string(raster::calendar_name(calendar_));
    m["crs"] = kWgs84Wkt;
    m["transform"] = transform;
    m["trans_matrix"] = py::list(transform);
    m["width"] = W_;
    m["height"] = H_;
    m["n_bands"] = 1;
    m["bounds"] = bounds;
    m["scale_factor"] = scale_factor_;
    m["source_units"] = units_;
    m["source_long_name"] = long_name_;
    m["source_variable"] = variable_;
    m["source_zarr_path"] = py::str(zarr_path_);
    return m;
  }

  py::array read_timesteps(const py::object& time_indices) const {
    return read(time_indices, [&](std::span<const std::int64_t> wanted, const enc::FrameGather& gather, py::array& out,
                                  std::int64_t frame_raw) {
      observations_->returned(wanted);
      read_into(out, gather, observations_->to_count(wanted, gather), frame_raw, *observations_);
      for (const std::string& line : observations_->after_read()) pyglue::print_line(line);
    });
  }

  // The frames read_timesteps gives, with the warning lines of the rule's
  // counts of their stored values (each distinct frame once) and the count
  // of observations among them: what an in-memory load reads and reports.
  // The frames are the caller's to count, as those of read_timesteps before
  // the source counts its own.
  py::tuple read_counted(const py::object& time_indices) const {
    TallySink tally;
    py::array frames = read(time_indices, [&](std::span<const std::int64_t> wanted, const enc::FrameGather& gather,
                                              py::array& out, std::int64_t frame_raw) {
      observations_->returned(wanted);
      read_into(out, gather, std::vector<std::int64_t>(gather.distinct.size(), 0), frame_raw, tally);
    });
    py::list lines;
    for (const std::string& line : quorlib::values::warning_lines(tally.counts, std::nullopt)) lines.append(line);
    return py::make_tuple(frames, lines, tally.counts.observed);
  }

  // The frames read_timesteps gives as the input is read, in physical units:
  // scaled, offset and clipped to the valid range, gaps NaN, float32, not
  // normalised and not counted (what the residual pass compares a reader's
  // values with).
  py::array read_physical(const py::object& time_indices) const {
    return read(
        time_indices,
        [&](std::span<const std::int64_t>, const enc::FrameGather& gather, py::array& out, std::int64_t frame_raw) {
          NoSink none;
          read_into(out, gather, std::vector<std::int64_t>(gather.distinct.size(), -1), frame_raw, none, false);
        },
        raster::ValueType::float32);
  }

  // Counts nothing.
  struct NoSink {
    void add(std::int64_t, const quorlib::values::ObservationCounts&) {}
    void add_frames(raster::RawValues, std::int64_t, std::int64_t, std::span<const std::int64_t>,
                    const enc::FrameScaling&, int, std::span<const std::uint8_t>) {}
  };

  // Counts every frame a read hands it, in one total.
  struct TallySink {
    quorlib::values::ObservationCounts counts;
    void add(std::int64_t, const quorlib::values::ObservationCounts& c) { counts.add(c); }
    void add_frames(raster::RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t>,
                    const enc::FrameScaling& sc, int workers, std::span<const std::uint8_t> unwritten) {
      counts.add(enc::count_scaled_frames(slab, height, width, sc, workers, unwritten));
    }
  };

  // The frames `time_indices` of the selection, checked and sized, read by
  // into(wanted, gather, out, frame_raw).
  template <class Into>
  py::array read(const py::object& time_indices, const Into& into,
                 std::optional<raster::ValueType> type = std::nullopt) const {
    const raster::ValueType out_type = type.value_or(type_);
    py::module_ np = py::module_::import("numpy");
    py::array asked = np.attr("asarray")(time_indices, "int64");
    if (asked.ndim() != 1) throw quorlib::ValueError("time_indices must be 1-D");
    py::array_t<std::int64_t> idx = np.attr("ascontiguousarray")(asked);
    const std::span<const std::int64_t> wanted(idx.data(), static_cast<std::size_t>(idx.size()));
    const enc::FrameGather gather = enc::gather_frames(wanted, selection_);
    if (!valid_range_)
      throw quorlib::ValueError(
          "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
          "range).");
    const auto K = static_cast<py::ssize_t>(wanted.size());
    const std::int64_t frame_raw =
        enc::frame_read_bytes(K, H_, W_, static_cast<std::int64_t>(raster::value_type_size(out_type)), item_size_,
                              kWindowBytes, pyglue::py_repr(variable_));
    py::array out = pyglue::new_array(out_type, {K, static_cast<py::ssize_t>(H_), static_cast<py::ssize_t>(W_), 1});
    if (K == 0) return out;
    into(wanted, gather, out, frame_raw);
    return out;
  }

  // The frames of `gather` into `out`, the distinct frame j counted into
  // `sink` as selection frame count[j] when that is not -1.
  template <class Sink>
  void read_into(py::array& out, const enc::FrameGather& gather, const std::vector<std::int64_t>& count,
                 std::int64_t frame_raw, Sink& sink, bool normalise = true) const {
    // The distinct frames in store order; the core puts them in the order
    // asked for.
    const std::vector<std::int64_t>& distinct = gather.distinct;
    enc::FrameScaling sc = scaling();
    sc.normalise = normalise;
    const raster::FloatValues dst = pyglue::float_values(out);
    const auto K = static_cast<std::int64_t>(gather.order.size());
    const int workers = enc::scaling_workers(K * H_ * W_);
    const bool small = frame_raw * static_cast<std::int64_t>(distinct.size()) <= kWindowBytes;
    if (small && std::all_of(distinct.begin(), distinct.end(), [&](std::int64_t f) { return one_read(f, 0, H_); })) {
      // Small frames whose chunks the store holds: one read of all of them.
      py::object slab_obj;
      if (gather.one_run()) {
        slab_obj = da_[py::slice(distinct.front(), distinct.back() + 1, 1)];
      } else {
        py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(distinct.size()));
        std::copy(distinct.begin(), distinct.end(), positions.mutable_data());
        py::object all = py::module_::import("builtins").attr("slice")(py::none());
        slab_obj = da_.attr("get_orthogonal_selection")(py::make_tuple(positions, all, all));
      }
      const py::array slab = pyglue::native_contiguous(slab_obj);
      const raster::RawValues raw = pyglue::raw_values(slab);
      const std::vector<std::uint8_t> never = never_written(distinct, 0, H_);
      const py::gil_scoped_release release;
      enc::scale_frames(raw, H_, W_, gather.order, sc, dst, workers, never);
      sink.add_frames(raw, H_, W_, count, sc, workers, never);
      return;
    }
    // Otherwise the distinct frames in groups that share a time chunk, each
    // group in row windows (a small one in one window) read for all its
    // frames at once, so that each chunk is decoded once; each window is
    // written to every output frame that asked for it.
    const BoundedChunks::Hold hold(chunks_);
    for (const enc::FrameGroup& group : enc::frame_groups(distinct, chunk_frames_, W_, item_size_, kWindowBytes)) {
      std::vector<quorlib::values::ObservationCounts> counts(group.end - group.begin);
      const std::span<const std::int64_t> frames(distinct.data() + group.begin, group.end - group.begin);
      for_each_window(frames, small, [&](std::size_t j, const raster::RawValues& raw, std::int64_t first,
                                         std::int64_t last, std::span<const std::uint8_t> never) {
        const std::size_t frame = group.begin + j;
        const py::gil_scoped_release release;
        enc::scale_window(raw, first, last, H_, W_, static_cast<std::int64_t>(frame), gather.order, sc, dst, workers,
                          never);
        if (count[frame] >= 0) counts[j].add(enc::count_scaled_frames(raw, last - first, W_, sc, workers, never));
      });
      for (std::size_t j = 0; j < counts.size(); ++j)
        if (count[group.begin + j] >= 0) sink.add(count[group.begin + j], counts[j]);
    }
  }

  // Calls visit(j, raw values, first row, last row, never-written flags) for
  // each row window of store frames `frames` (which share a time chunk; one
  // window when `whole`), in row order, for frame frames[j]: each window is
  // read once for all of them.
  template <class Visit>
  void for_each_window(std::span<const std::int64_t> frames, bool whole, const Visit& visit) const {
    for_each_window_of_all(frames, [&](const raster::RawValues& raw, std::int64_t first, std::int64_t last,
                                       std::span<const std::uint8_t> never) {
      const auto n = static_cast<std::size_t>((last - first) * W_);
      for (std::size_t j = 0; j < frames.size(); ++j)
        visit(j, std::visit([&](auto all) { return raster::RawValues(all.subspan(j * n, n)); }, raw), first, last,
              never.empty() ? never : never.subspan(j * n, n));
    }, whole);
  }

  // Calls visit(raw values, first row, last row, never-written flags) for
  // each row window of store frames `frames` (which share a time chunk; one
  // window when `whole`), in row order, with the window of every frame one
  // after another: each window is read once for all of them, and a chunk
  // that spans several windows is decoded once for them (BoundedChunks::Hold).
  template <class Visit>
  void for_each_window_of_all(std::span<const std::int64_t> frames, const Visit& visit, bool whole = false) const {
    const auto n = static_cast<std::int64_t>(frames.size());
    const auto windows = whole ? std::vector<enc::RowWindow>{{0, H_}}
                               : enc::row_windows(H_, W_, item_size_ * n, chunk_rows_, kWindowBytes);
    const BoundedChunks::Hold hold(windows.size() > 1 ? chunks_ : nullptr);
    for (const enc::RowWindow& w : windows) {
      const py::array piece = read_rows(frames, w.first, w.last);
      const raster::RawValues raw = pyglue::raw_values(piece);
      const std::vector<std::uint8_t> never = never_written(frames, w.first, w.last);
      visit(raw, w.first, w.last, std::span<const std::uint8_t>(never));
    }
  }

  // The values of rows [r0, r1) of `frames` that were never written (the
  // chunk index's rule); none without an index.
  std::vector<std::uint8_t> never_written(std::span<const std::int64_t> frames, std::int64_t r0,
                                          std::int64_t r1) const {
    return index_ ? index_->never_written(frames, r0, r1, 0, W_) : std::vector<std::uint8_t>{};
  }

  // Starts counting the source's own frames, once its values can be read:
  // the leading frames within one read window, and on to a first observed
  // value (the frames read before are their reader's to count); the lines
  // are printed once every frame is counted, and a selection without an
  // observed value is refused.
  void start_counting() const {
    if (!valid_range_) return;
    const enc::FrameScaling sc = scaling();
    // Frames of the selection that share a time chunk, read together in row
    // windows (each chunk decoded once for all of them).
    const auto count_frames = [&](std::span<const std::int64_t> ks) {
      std::vector<std::int64_t> frames;
      for (const std::int64_t k : ks) frames.push_back(selection_[static_cast<std::size_t>(k)]);
      std::vector<quorlib::values::ObservationCounts> counts(ks.size());
      for_each_window_of_all(frames, [&](const raster::RawValues& raw, std::int64_t first, std::int64_t last,
                                         std::span<const std::uint8_t> never) {
        const int workers = enc::scaling_workers(static_cast<std::int64_t>(frames.size()) * (last - first) * W_);
        const py::gil_scoped_release release;
        const auto each = enc::count_each_scaled_frame(raw, last - first, W_, sc, workers, never);
        for (std::size_t j = 0; j < counts.size(); ++j) counts[j].add(each[j]);
      });
      return counts;
    };
    std::vector<std::string> lines;
    {
      const BoundedChunks::Hold hold(chunks_);
      lines = observations_->start(H_, W_, item_size_, kWindowBytes, pyglue::utf8(zarr_path_),
                                   {selection_, chunk_frames_}, count_frames);
    }
    for (const std::string& line : lines) pyglue::print_line(line);
  }

  bool one_read(std::int64_t frame, std::int64_t r0, std::int64_t r1) const {
    return !index_ || index_->plan(frame, r0, r1, 0, W_).one_read;
  }

  // Rows [r0, r1) of store frames `frames` (which share a time chunk), all
  // columns, as stored values of shape (frames, rows, columns): one zarr read
  // when the store holds (nearly) every chunk of them, else the array's fill
  // value with the runs of stored chunks read into it, so that absent chunks
  // cost nothing. Each chunk is decoded once for all the frames.
  py::array read_rows(std::span<const std::int64_t> frames, std::int64_t r0, std::int64_t r1) const {
    py::object which;
    if (frames.back() - frames.front() + 1 == static_cast<std::int64_t>(frames.size())) {
      which = py::slice(frames.front(), frames.back() + 1, 1);
    } else {
      py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(frames.size()));
      std::copy(frames.begin(), frames.end(), positions.mutable_data());
      which = positions;
    }
    auto window = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
      return da_.attr("get_orthogonal_selection")(py::make_tuple(which, py::slice(a, b, 1), py::slice(c, d, 1)));
    };
    if (!index_) return pyglue::native_contiguous(window(r0, r1, 0, W_));
    // The frames share a time chunk, and so the chunks the store holds.
    const raster::ZarrChunkIndex::WindowPlan plan = index_->plan(frames.front(), r0, r1, 0, W_);
    if (plan.one_read) return pyglue::native_contiguous(window(r0, r1, 0, W_));
    const py::object fill = da_.attr("fill_value");
    py::array rows = py::module_::import("numpy").attr("full")(
        py::make_tuple(static_cast<std::int64_t>(frames.size()), r1 - r0, W_), fill, da_.attr("dtype"));
    const py::object all = py::module_::import("builtins").attr("slice")(py::none());
    for (const auto& run : plan.runs)
      rows[py::make_tuple(all, py::slice(run.row0 - r0, run.row1 - r0, 1), py::slice(run.col0, run.col1, 1))] =
          window(run.row0, run.row1, run.col0, run.col1);
    return pyglue::native_contiguous(rows);
  }

  enc::FrameScaling scaling() const {
    enc::FrameScaling sc;
    sc.scale_factor = scale_factor_;
    sc.add_offset = add_offset_;
    sc.vmin = valid_range_->first;
    sc.vmax = valid_range_->second;
    sc.fill_values = fill_values_;
    sc.flip_rows = flip_rows_;
    sc.flip_signedness = flip_signedness_;
    return sc;
  }

  // The raw values read at once, at most.
  static constexpr std::int64_t kWindowBytes = std::int64_t{64} << 20;

  // Fields.
  py::object zarr_path_;
  raster::ValueType type_ = raster::ValueType::float16;
  py::object ds_, da_;
  std::string variable_;
  double add_offset_ = 0.0, scale_factor_ = 1.0;
  std::string units_, long_name_;
  std::vector<quorlib::values::NodataValue> fill_values_;
  std::vector<std::int64_t> instants_;   // every time label of the store
  raster::CfCalendar calendar_ = raster::CfCalendar::proleptic_gregorian;  // labels_calendar of the labels
  std::vector<std::int64_t> selection_;  // store positions of the selected labels
  py::object global_start_, global_end_;
  dates::DateTime gstart_, gend_;
  std::int64_t H_ = 0, W_ = 0;
  std::int64_t item_size_ = 1, chunk_rows_ = 1, chunk_frames_ = 1;  // of the variable
  std::optional<std::pair<double, double>> valid_range_;
  std::optional<raster::ZarrChunkIndex> index_;  // the variable's stored chunks
  const BoundedChunks* chunks_ = nullptr;         // da_'s chunk store, when the core decodes its chunks
  std::vector<double> lats_, lons_;  // latitudes north first
  bool has_lons_ = false;
  raster::ZarrStoreMeta meta_;  // the store's checked metadata
  bool flip_rows_ = false;
  bool flip_signedness_ = false;  // the stored integers are read with the other signedness
  // The counts of the frames the source reads (from its metadata on).
  mutable std::optional<enc::SourceObservations> observations_;
};

}  // namespace
}  // namespace quorlib_py::encoder::cube_streams

PYBIND11_MODULE(cube_streams, m) {
  using namespace quorlib_py::encoder::cube_streams;
  pyglue::install_error_translation(m);
  m.doc() = "ZarrStreamingSource: a Zarr variable read frame by frame as scaled, normalised training values.";
  py::object float16 = py::module_::import("numpy").attr("float16");
  using Source = ZarrStreamingSource;
  py::class_<BoundedChunks>(m, "_BoundedChunks", "The chunks of one Zarr array, decoded with the bound of one chunk.")
      .def("__getitem__", &BoundedChunks::get, py::arg("key"))
      .def("__contains__", &BoundedChunks::contains, py::arg("key"));
  py::class_<Source>(m, "ZarrStreamingSource", py::dynamic_attr(),
                     "One data variable (time, latitude, longitude) of a Zarr store as a cube of frames read on demand.")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&>(),
           py::arg("zarr_path"), py::arg("variable"), py::arg("global_start_date"), py::arg("global_end_date"),
           py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none(), py::arg("dtype_np") = float16)
      .def_property_readonly("n_timesteps", &Source::n_timesteps)
      .def_property_readonly("height", &Source::height)
      .def_property_readonly("width", &Source::width)
      .def_property_readonly("n_bands", [](const Source&) { return 1; })
      .def_property_readonly("valid_range", &Source::valid_range)
      .def_property_readonly("scale_factor", &Source::scale_factor)
      .def("check_coordinates", &Source::check_coordinates,
           "KeyError naming the store's arrays when it lacks the longitude or latitude coordinate.")
      .def("build_meta_info", &Source::build_meta_info,
           "The metadata of the selection in the loaders' form (14 keys), rows north-up.")
      .def("read_timesteps", &Source::read_timesteps, py::arg("time_indices"),
           "Frames time_indices of the selection as (K, height, width, 1) values normalised to [0, 1].")
      .def("_read_physical", &Source::read_physical, py::arg("time_indices"),
           "Frames time_indices of the selection as (K, height, width, 1) float32 values in physical units, as read.")
      .def("_read_counted", &Source::read_counted, py::arg("time_indices"),
           "(frames, warning lines, observations): read_timesteps's frames with the counts of their stored values.")
      .def_static(
          "_resolve_variable",
          [](const py::object& ds, const py::object& variable) { return resolve_variable(store_meta(ds), variable); },
          py::arg("ds"), py::arg("variable"))
      .def_property_readonly("_zarr_path", [](const Source& source) { return source.zarr_path_; })
      .def_property_readonly("_dtype_np", [](const Source& source) { return pyglue::numpy_dtype(source.type_); })
      .def_property_readonly("_ds", [](const Source& source) { return source.ds_; })
      .def_property_readonly("_da", [](const Source& source) { return source.da_; })
      .def_property_readonly("_variable", [](const Source& source) { return source.variable_; })
      .def_property_readonly("_add_offset", [](const Source& source) { return source.add_offset_; })
      .def_property_readonly("_scale_factor", [](const Source& source) { return source.scale_factor_; })
      .def_property_readonly("_global_start_date", [](const Source& source) { return source.global_start_; })
      .def_property_readonly("_global_end_date", [](const Source& source) { return source.global_end_; })
      .def_property_readonly("_N", &Source::n_timesteps)
      .def_property_readonly("_H", &Source::height)
      .def_property_readonly("_W", &Source::width)
      .def_property_readonly("_C", [](const Source&) { return 1; })
      .def_property_readonly("_valid_range", &Source::valid_range)
      .def_property_readonly("_rows_flipped", [](const Source& source) { return source.flip_rows_; });
  pyglue::guard_uninitialised(m);
}
