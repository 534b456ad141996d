// The state behind quorlib.reader.reader.QRVAReader, shared with the bindings
// that read chunks through it: py::cast<ChunkReader&>(reader).field gives the
// loaded chunk (null before load and after reset).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "reader/chunk_field.hpp"

namespace quorlib_py::reader {

struct ChunkReader {
  std::string mode = "native_wgpu";
  std::optional<std::string> file_path;
  std::shared_ptr<const quorlib::reader::ChunkField> field;
  // Built once per load, from the dataset record and the chunk metadata.
  pybind11::object dataset_meta;
  pybind11::object model_config;
  // Made on first use.
  pybind11::object model;
  pybind11::object mask_vol;
};

}  // namespace quorlib_py::reader
