// quorlib.encoder.tensor_compressor: TcnnQRVACompressor, the encoder object
// of the tensor-library backend - the module's load, the runtime probes, the
// training-mode check, construction and the load steps. Preparation is in
// tensor_prepare.cpp, the model and training in tensor_train.cpp.
#include "quorlib/encoder/tensor_compressor.hpp"
#include "quorlib/encoder/folder_loading.hpp"

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "common/text.hpp"
#include "encoder/prepare.hpp"
#include "encoder/tensor_fit.hpp"
#include "values/observation.hpp"
#include "quorlib/encoder/source_frames.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"
#include "raster/values.hpp"
#include "raster/zarr_store.hpp"

namespace quorlib_py::encoder::tensor {

using pyglue::print_line;
using pyglue::repr_of;
using pyglue::text_of;
using pyglue::truth;

// Imports by name at each call, so a lookup through it sees the module's attributes as they stand
// at that moment, replaced ones included. After the first import this is only a lookup among the
// loaded modules.
py::module_ module() { return py::module_::import(kModule); }
py::module_ torch() { return py::module_::import("torch"); }
py::module_ numpy() { return py::module_::import("numpy"); }

// Shares the tensor's memory instead of copying it, and holds for CPU tensors only: torch raises
// for one on a CUDA device or one that requires grad.
py::array host_array(const py::object& tensor) { return tensor.attr("numpy")(); }
// The tensor is a view of the array's memory and keeps it alive, so a write through either shows
// in both. load_dataset_zarr relies on this to invert its mask without a second buffer.
py::object tensor_of(const py::object& array) { return torch().attr("from_numpy")(array); }

int row_workers(std::int64_t rows) {
  return quorlib::encoder::prep_worker_count(rows, quorlib::threads::machine_threads(64));
}

// A bare pybind11 function placed in a class made by type() is not bound on instance access, so it
// would be called without self. The instance-method wrapper adds that binding. It comes back as a
// new reference, which the steal takes over.
void add_method(py::dict& ns, const char* name, const py::cpp_function& fn) {
  ns[name] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

namespace {

// The error indicator must be set before error_already_set is built, since its constructor fetches
// the pending Python error. The caller holds the GIL.
[[noreturn]] void raise_import_error(const std::string& message) {
  PyErr_SetString(PyExc_ImportError, message.c_str());
  throw py::error_already_set();
}

// ------------------------------------------------------------ probes

bool has_tinycudann() {
  try {
    py::module_::import("tinycudann");
    return true;
  } catch (py::error_already_set& e) {
    // Any ordinary exception counts as absent, not just ImportError, because a binding can also
    // fail while its native library loads. KeyboardInterrupt and SystemExit do not derive from
    // Exception and pass through.
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

bool cuda_available() { return truth(torch().attr("cuda").attr("is_available")()); }

// ------------------------------------------------------------ training mode

std::string resolve_train_mode(const py::object& train_mode) {
  // None and other falsy values reach the core as empty text; anything else goes through str() and
  // lower(), so "TCNN_CUDA" arrives as "tcnn_cuda". The core's answer supplies the mode name that
  // is returned.
  const std::string mode = quorlib::encoder::tensor_train_mode(
      !train_mode.is_none() && truth(train_mode) ? text_of(pyglue::str_of(train_mode).attr("lower")()) : "").mode;
  // Both probes are looked up on the module at each call.
  py::module_ m = module();
  // The bindings are checked before the device, so a machine lacking both gets the ImportError,
  // and the RuntimeError below means that the bindings did load.
  if (!truth(m.attr("_has_tinycudann")()))
    raise_import_error(
        "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. "
        "Build/install tiny-cuda-nn for your CUDA/PyTorch environment first.");
  if (!truth(m.attr("_cuda_available")()))
    throw quorlib::RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().");
  return mode;
}

// ------------------------------------------------------------ construction

const std::vector<pyglue::Field>& init_fields() {
  // The order is a contract: it is the order of positional arguments, and init reads the bound
  // values by index, v[0] for train_dtype up to v[3] for train_mode.
  static const std::vector<pyglue::Field> fields = {
      pyglue::Field::with("train_dtype", std::string("auto")),
      pyglue::Field::none("global_start_date"),
      pyglue::Field::none("global_end_date"),
      pyglue::Field::with("train_mode", std::string("tcnn_cuda")),
  };
  return fields;
}

void init(py::object self, const py::args& args, const py::kwargs& kwargs) {
  const auto v = pyglue::detail::bind_record_args("TcnnQRVACompressor", init_fields(), args, kwargs);
  // Runs before any attribute is set, so a failed mode, binding or device check leaves the object
  // without state. The resolved name goes through the core's table once more to get the backend
  // and device that belong to it.
  const auto mode = quorlib::encoder::tensor_train_mode(resolve_train_mode(v[3]));
  py::object train_dtype = v[0];
  // "auto" is replaced here, so train_dtype_str below records "float16" and not "auto". Only the
  // text "float32" selects full precision, which also turns use_amp off.
  if (py::isinstance<py::str>(train_dtype) && text_of(train_dtype) == "auto") train_dtype = py::str("float16");
  const bool f32 = py::isinstance<py::str>(train_dtype) && text_of(train_dtype) == "float32";

  self.attr("train_mode") = py::str(mode.mode);
  self.attr("train_backend") = py::str(mode.backend);
  self.attr("device") = py::str(mode.device);
  self.attr("meta_info") = py::dict();
  self.attr("model") = py::none();
  self.attr("global_start_date") = v[1];
  self.attr("global_end_date") = v[2];
  self.attr("time_lut") = py::none();
  self.attr("xyz_cache") = py::none();
  self.attr("train_dtype_str") = train_dtype;
  print_line(f32 ? "Using Float32 (High Precision) Mode." : "Using Float16 (Mixed Precision) Mode.");
  self.attr("use_amp") = py::bool_(!f32);
  self.attr("dtype_np") = numpy().attr(f32 ? "float32" : "float16");
  // The size of one dtype_np value, 4 for float32 and 2 for float16; it has to change together
  // with dtype_np.
  self.attr("bytes_per_pixel") = py::int_(f32 ? 4 : 2);
  print_line("Training mode: " + mode.mode);
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();
  self.attr("streaming_source") = py::none();
  // The class is looked up on the module, so a replaced loader is used. dtype_np must already be
  // set, as it is read back here.
  self.attr("loader") = module().attr("QRVADatasetLoader")(py::arg("dtype") = self.attr("dtype_np"));
}

// ------------------------------------------------------------ loading

void merge_loader_meta(py::object self, const py::object& meta, const py::object& scale_factor) {
  // Updates the dict in place: keys from an earlier load that the new metadata does not name stay.
  // The scale factor is written after the update and so wins over one inside the metadata.
  py::object info = self.attr("meta_info");
  info.attr("update")(meta);
  // Looks in the merged dict, so a matrix that was there before the update counts too. Without the
  // key the attribute is left as it was.
  if (truth(info.attr("__contains__")("trans_matrix"))) self.attr("trans_matrix") = info[py::str("trans_matrix")];
  info[py::str("scale_factor")] = scale_factor;
}

// The dates and the dtype come from the object at call time, so global dates changed after
// construction but before the load take effect.
py::object make_source(py::object self, const py::object& zarr_path, const py::object& variable,
                       const py::object& scale_factor, const py::object& valid_range) {
  py::object cls = py::module_::import("quorlib.encoder.cube_streams").attr("ZarrStreamingSource");
  return cls(py::arg("zarr_path") = zarr_path, py::arg("variable") = variable,
             py::arg("global_start_date") = self.attr("global_start_date"),
             py::arg("global_end_date") = self.attr("global_end_date"), py::arg("scale_factor") = scale_factor,
             py::arg("valid_range") = valid_range, py::arg("dtype_np") = self.attr("dtype_np"));
}

py::tuple load_dataset_folder(py::object self, const py::object& folder_path, const py::object& mode,
                              const py::object& tile_name, const py::object& expected_bands,
                              const py::object& scale_factor, const py::object& valid_range,
                              const py::object& p99_removal, const py::object& year_range) {
  // The load's parts are used by position: volume, nodata mask, metadata. The scale factor
  // recorded is the one the load reports, not the argument.
  const FolderLoad load = load_folder_with(self.attr("loader"),
                                           {folder_path, mode, tile_name, expected_bands, scale_factor, valid_range,
                                            p99_removal, year_range, self.attr("global_start_date"),
                                            self.attr("global_end_date")});
  self.attr("volume") = load.parts[0];
  self.attr("nodata_mask_vol") = load.parts[1];
  merge_loader_meta(self, load.parts[2], load.scale_factor);
  return py::make_tuple(self.attr("volume"), self.attr("nodata_mask_vol"));
}

// The whole variable in memory as normalised training rows; rows without a
// finite value are zero-filled and left out of training, the other
// non-finite values stay as gaps of their band.
void load_dataset_zarr(py::object self, const py::object& zarr_path, const py::object& variable,
                       const py::object& scale_factor, const py::object& valid_range) {
  print_line(">>> Using Zarr In-Memory Loader (variable=" + repr_of(variable) + ") <<<");
  // The values are normalised by this range, so its absence is an error here, before the store is
  // opened or memory is taken.
  if (valid_range.is_none())
    throw quorlib::ValueError(quorlib::raster::zarr_valid_range_required());
  const auto range = pyglue::valid_range_arg(valid_range, "valid_range");
  py::object src = make_source(self, zarr_path, variable, scale_factor, valid_range);
  // Comes before the sizes are used and the cube is read, so a coordinate error costs no full
  // read.
  src.attr("check_coordinates")();
  const auto T = pyglue::to_int64(src.attr("n_timesteps"), "n_timesteps", 0);
  const auto H = pyglue::to_int64(src.attr("height"), "height", 0);
  const auto W = pyglue::to_int64(src.attr("width"), "width", 0);
  const auto C = pyglue::to_int64(src.attr("n_bands"), "n_bands", 1);
  py::module_ np = numpy();
  const py::dtype dt = py::dtype::from_args(self.attr("dtype_np"));
  // Multiplied as doubles, so a huge shape cannot overflow the integer product. The unit is 10^9
  // bytes: 100 x 1000 x 1000 x 1 in float16 is 2e8 bytes, printed as 0.2 GB.
  const double gb = static_cast<double>(T) * static_cast<double>(H) * static_cast<double>(W) *
                    static_cast<double>(C) * static_cast<double>(dt.itemsize()) / 1e9;
  print_line("  Loading full volume into RAM: (" + std::to_string(T) + ", " + std::to_string(H) + ", " +
             std::to_string(W) + ", " + std::to_string(C) + ") " + text_of(dt.attr("name")) + " ~" +
             quorlib::text::python_fixed(gb, 1) + " GB, normalised to [0, 1] by valid_range");
  // Asks for all frames, 0 to T-1, in one read, so the whole cube is in memory at once.
  py::array vol = read_counted_frames(src, np.attr("arange")(T, py::arg("dtype") = "int64"), T, H, W, "the cube");
  // One row per pixel and timestep, with time varying slowest: (t, y, x) is row t*H*W + y*W + x.
  // With H=2 and W=3, pixel (1, 0, 2) is row 8.
  const py::ssize_t rows = static_cast<py::ssize_t>(T * H * W);
  // The scan below needs one C-ordered buffer; this copies only if the reshaped array is not
  // already one.
  py::array values = np.attr("ascontiguousarray")(vol.attr("reshape")(rows, C));
  py::array_t<bool> nodata = pyglue::new_bool_array({rows});
  quorlib::encoder::ValuePrepResult scan;
  {
    // Both spans are taken while the GIL is held, as that touches Python objects. The scan then
    // works on plain memory without the GIL, while the local arrays keep the buffers alive.
    const quorlib::raster::FloatValues span = pyglue::float_values(values);
    const auto flags = pyglue::bool_span(nodata);
    const int workers = row_workers(rows);
    const py::gil_scoped_release release;
    scan = quorlib::encoder::nodata_from_nonfinite(span, C, flags, workers);
  }
  // The matrix is not prepared again: the source reported its gaps as
  // stored (its fill values and NaN came as NaN, nodata pixels of the one
  // band).
  py::list empty;
  for (const std::int64_t b : scan.empty_bands) empty.append(b);
  // The first attribute this load sets: a failed read or scan leaves the object as it was.
  self.attr("_empty_bands") = empty;
  py::object mask = tensor_of(nodata);
  // The scan marks rows without data, while cpu_mask marks rows to train on, so [false, true]
  // becomes [true, false]. The inversion is in place and also changes nodata, which must not be
  // read as gap flags after this.
  mask.attr("logical_not_")();
  py::object cpu_values = tensor_of(values);

  // The one valid range is repeated for each of the C bands. The same list object becomes both
  // channel_ranges and meta_info["data_range"], so a change through one shows in the other.
  py::list ranges = pyglue::range_pairs(range->first, range->second, C);
  self.attr("cpu_values") = cpu_values;
  self.attr("cpu_mask") = mask;
  self.attr("channel_ranges") = ranges;
  // The cube now lives in cpu_values as rows; clearing these drops the arrays of an earlier folder
  // load.
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  // The volume is normalised: the source reads it again as it is stored.
  self.attr("_residual_reference") = src;
  py::object info = self.attr("meta_info");
  info.attr("update")(src.attr("build_meta_info")());
  if (truth(info.attr("__contains__")("trans_matrix"))) self.attr("trans_matrix") = info[py::str("trans_matrix")];
  // These entries follow the update so that they override what the source's metadata says.
  info[py::str("scale_factor")] = src.attr("scale_factor");
  info[py::str("data_range")] = ranges;
  // Written out, not left absent, because the dict may still hold a true value from earlier; the
  // values here were scaled linearly.
  info[py::str("use_log")] = py::bool_(false);
}

void load_dataset_zarr_streaming(py::object self, const py::object& zarr_path, const py::object& variable,
                                 const py::object& scale_factor, const py::object& valid_range) {
  print_line(">>> Using Zarr Streaming Mode (variable=" + repr_of(variable) + ") <<<");
  // Built before anything is cleared, so if the source cannot be made the previous data stays in
  // place.
  py::object src = make_source(self, zarr_path, variable, scale_factor, valid_range);
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  // Drops the tensors of an earlier in-memory load, which would otherwise stay allocated beside
  // the source.
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();
  self.attr("streaming_source") = src;
  merge_loader_meta(self, src.attr("build_meta_info")(), src.attr("scale_factor"));
  print_line("  Streaming source: " + text_of(src.attr("n_timesteps")) + " timesteps, " + text_of(src.attr("height")) +
             " x " + text_of(src.attr("width")) + " grid, " + text_of(src.attr("n_bands")) + " channel(s)");
}

// The saving methods are the native encoder's code, run on this object; the
// section builders they call resolve on this object's class.
py::cpp_function shared_method(const char* name) {
  // Copied into the closure, which lives as long as the class.
  const std::string n = name;
  return py::cpp_function(
      [n](py::object self, const py::args& args, const py::kwargs& kwargs) {
        // Looked up at each call, so a method replaced on the native class is used here too.
        py::object native = py::module_::import("quorlib.encoder.compressor").attr("QRVACompressor");
        // Read from the class's own __dict__ to get the stored wrapper, whose __func__ is the
        // plain function and accepts this object as self. The name must therefore be defined on
        // QRVACompressor itself; an inherited one would raise KeyError.
        py::object fn = native.attr("__dict__")[py::str(n)];
        py::list all;
        // The plain function binds nothing, so self goes first by hand: save_qrva(path) becomes
        // fn(self, path).
        all.append(self);
        for (auto a : args) all.append(a);
        return fn.attr("__func__")(*py::tuple(all), **kwargs);
      },
      py::name(name));
}

}  // namespace
}  // namespace quorlib_py::encoder::tensor

PYBIND11_MODULE(tensor_compressor, m) {
  namespace t = quorlib_py::encoder::tensor;
  namespace py = pybind11;
  // Before any numeric library loads.
  py::module_::import("os").attr("environ")["KMP_DUPLICATE_LIB_OK"] = "TRUE";
  // Installed first, so that core errors thrown by the functions below reach Python as Python
  // exceptions.
  pyglue::install_error_translation(m);
  m.doc() = "TcnnQRVACompressor: the encoder object of the tensor-library backend.";

  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("QRVANetwork") = py::module_::import("quorlib.models.QRVANetwork").attr("QRVANetwork");
  // Also the hook init uses: assigning another class to this attribute changes the loader of
  // encoders built afterwards.
  m.attr("QRVADatasetLoader") = py::module_::import("quorlib.encoder.loaders").attr("QRVADatasetLoader");
  m.attr("fast_compress") = py::module_::import("quorlib.encoder.compression").attr("fast_compress");

  // resolve_train_mode finds both probes by these exact names, so renaming one here breaks the
  // mode check.
  m.def("_has_tinycudann", &t::has_tinycudann, "Whether the tinycudann bindings load.");
  m.def("_cuda_available", &t::cuda_available, "Whether the tensor library reports a usable CUDA device.");
  m.def("_resolve_train_mode", &t::resolve_train_mode, py::arg("train_mode") = "tcnn_cuda",
        "'tcnn_cuda' once the mode, the bindings and the CUDA device check out.");

  t::add_preparation_functions(m);
  t::add_training_functions(m);

  py::dict ns;
  // Set explicitly because type() would otherwise take the module name from whichever Python frame
  // is running the import.
  ns["__module__"] = t::kModule;
  ns["__doc__"] = "The encoder object of one cube or chunk on the tensor-library backend.";
  // The function is named "init" because pybind11 treats one named "__init__" as the constructor
  // of a class it registered and checks self for that. This class is an ordinary Python one.
  t::add_method(ns, "__init__", py::cpp_function(&t::init, py::name("init")));
  t::add_method(ns, "load_dataset_folder",
                py::cpp_function(&t::load_dataset_folder, py::name("load_dataset_folder"), py::arg("self"),
                                 py::arg("folder_path"), py::arg("mode") = "standard", py::arg("tile_name") = py::none(),
                                 py::arg("expected_bands") = 1, py::arg("scale_factor") = py::none(),
                                 py::arg("valid_range") = py::none(), py::arg("p99_removal") = false,
                                 py::arg("year_range") = py::none()));
  t::add_method(ns, "load_dataset_zarr",
                py::cpp_function(&t::load_dataset_zarr, py::name("load_dataset_zarr"), py::arg("self"),
                                 py::arg("zarr_path"), py::arg("variable") = py::none(),
                                 py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none()));
  t::add_method(ns, "load_dataset_zarr_streaming",
                py::cpp_function(&t::load_dataset_zarr_streaming, py::name("load_dataset_zarr_streaming"),
                                 py::arg("self"), py::arg("zarr_path"), py::arg("variable") = py::none(),
                                 py::arg("scale_factor") = py::none(), py::arg("valid_range") = py::none()));
  // The names are resolved only when called, so one missing from the native class would fail at
  // the first save and not at import.
  for (const char* name : {"save_qrva", "save_chunk_blob", "_build_chunk_meta", "_write_v09_container"})
    t::add_method(ns, name, t::shared_method(name));
  // These write into the same dict, so a name used twice keeps its last definition.
  t::add_preparation_methods(ns);
  t::add_training_methods(ns);
  t::add_packaging_methods(ns);
  // Calls type(name, bases, namespace), giving a plain Python class whose instances take any
  // attribute, as init needs. type copies the namespace, so every method must be in ns before this
  // call.
  m.attr("TcnnQRVACompressor") =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("TcnnQRVACompressor",
                                                                                     py::make_tuple(), ns);
}
