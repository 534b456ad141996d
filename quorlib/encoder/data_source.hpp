// The C++ side of quorlib.encoder.sources.DataSource, the base of every tile
// source; extension modules that define sources derive their classes from it.
#pragma once

namespace quorlib_py::encoder {

struct DataSource {
  virtual ~DataSource() = default;
  // Releases what the source holds; a second call does nothing.
  virtual void close() { closed = true; }
  bool closed = false;
};

}  // namespace quorlib_py::encoder
