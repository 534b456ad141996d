// NPY array files: the header (magic, version, the dictionary with the
// element type descriptor, the order flag and the shape) written and parsed
// natively. Only plain numeric element types are read; object arrays (which
// would need unpickling) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::raster {

struct NpyHeader {
  std::string descr;                 // numpy's type descriptor, e.g. "<u2"
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
  std::uint64_t data_offset = 0;     // bytes before the array data
  std::size_t item_size = 0;
  std::string dtype_name;            // "uint16", "float32", ...

  std::int64_t element_count() const;  // checked; ValueError on overflow
};

// The native-order descriptor of a numpy type name ("uint16" -> "<u2" on a
// little-endian machine). ValueError for a type this format has no plain
// descriptor for.
std::string npy_descr(std::string_view dtype_name);

// The whole header for an array of that descriptor and shape, C order:
// version 1.0, or 2.0 when the dictionary does not fit 1.0's 16-bit length;
// padded with blanks so the data starts at a multiple of 64.
std::string npy_header(std::string_view descr, std::span<const std::int64_t> shape);

// Parses the header at the start of `bytes` (the first bytes of a file).
// ValueError for anything that is not a valid NPY header, for object or
// structured element types ("Object arrays cannot be loaded when
// allow_pickle=False") and for types other than native-order numbers.
NpyHeader parse_npy_header(std::span<const std::byte> bytes, const std::string& shown);

// Reads and parses the header of the regular file `path`, and checks that
// the file holds all the data the header declares (ValueError otherwise).
NpyHeader read_npy_header(const std::string& path);

}  // namespace quorlib::raster
