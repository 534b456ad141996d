// Conversions at the Python boundary shared by every extension module.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace pyglue {

// Python object -> JSON value, with the rules of Python's json.dumps (dict keys
// may be str, int, float, bool or None; tuples write as lists). Numpy scalars
// are accepted as the numbers they hold. Throws TypeError / ValueError.
quorlib::json::Value to_json(pybind11::handle obj);

// JSON value -> new Python object (dicts keep key order).
pybind11::object from_json(const quorlib::json::Value& value);

// UTF-8 bytes of a Python str; lone surrogates pass through.
std::string utf8(pybind11::handle str);
// Python str from UTF-8 bytes; lone surrogates pass through.
pybind11::str to_str(std::string_view utf8);

// os.fspath(obj) as UTF-8 text: str or os.PathLike. Anything else is a
// TypeError naming the parameter.
std::string fspath(pybind11::handle obj, const char* param);
bool is_pathlike(pybind11::handle obj);

// Writes one line (a newline is added) through Python's sys.stdout.
void print_line(std::string_view line);

// A read-only view of any C-contiguous bytes-like object (bytes, bytearray,
// memoryview, numpy array). Holds the buffer for its lifetime.
class BytesView {
 public:
  BytesView(pybind11::handle obj, const char* param);
  std::span<const std::byte> span() const noexcept { return {static_cast<const std::byte*>(buf_.buf), size()}; }
  std::string_view view() const noexcept { return {static_cast<const char*>(buf_.buf), size()}; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(buf_.len); }
  ~BytesView();
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;

 private:
  Py_buffer buf_{};
};

// New Python bytes holding a copy of data.
pybind11::bytes to_bytes(std::span<const std::byte> data);
pybind11::bytes to_bytes(std::string_view data);

// Python's repr() of a str, as UTF-8 text ("'name'").
std::string py_repr(std::string_view utf8_text);
// The name of an object's type, as Python shows it.
std::string type_name(pybind11::handle obj);

}  // namespace pyglue
