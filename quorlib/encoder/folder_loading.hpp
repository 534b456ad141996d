// Loading a folder of rasters through the encoder's dataset loader, shared by
// the native and the tensor-library encoders: the loader mode picks the
// loader method; the result is checked to be (volume, nodata mask, metadata).
#pragma once

#include <pybind11/pybind11.h>

namespace quorlib_py::encoder {

struct FolderLoadArgs {
  pybind11::object folder_path, mode, tile_name, expected_bands, scale_factor, valid_range, p99_removal, year_range;
  pybind11::object global_start_date, global_end_date;
};

// The loader's three results, and the scale factor the load applied: the
// one given, or (given as None) the default, said in one line.
struct FolderLoad {
  pybind11::list parts;
  pybind11::object scale_factor;
};
FolderLoad load_folder_with(const pybind11::object& loader, FolderLoadArgs a);

}  // namespace quorlib_py::encoder
