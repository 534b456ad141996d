// Conversions at the Python boundary shared by every extension module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json.hpp"

namespace pyglue {

// Python object -> JSON value, with the rules of Python's json.dumps (dict keys
// may be str, int, float, bool or None; tuples write as lists; other types,
// numpy arrays and numpy integers among them, are a TypeError; a cycle is a
// ValueError). Nesting deeper than quorlib::json::max_depth raises
// RecursionError, as json.dumps does.
quorlib::json::Value to_json(pybind11::handle obj);

// A Python int as the JSON integer that keeps it exactly (one that fits 64
// unsigned bits above INT64_MAX included); nothing for one beyond 64 bits.
std::optional<quorlib::json::Value> integer_json(pybind11::handle int_obj);

// Raises Python's RecursionError ("maximum recursion depth exceeded while
// <doing>") for a value nested deeper than JSON allows.
[[noreturn]] void raise_too_deep(const char* doing = "encoding a JSON object");

// JSON value -> new Python object (dicts keep key order).
pybind11::object from_json(const quorlib::json::Value& value);

// UTF-8 bytes of a Python str; lone surrogates pass through.
std::string utf8(pybind11::handle str);
// Python str from UTF-8 bytes; lone surrogates pass through.
pybind11::str to_str(std::string_view utf8);

// operator.index(obj) as a C++ integer: int, bool and numpy integers pass,
// anything else is a TypeError naming what; values outside [lo, hi] are a
// ValueError.
std::int64_t to_int64(pybind11::handle obj, const char* what, std::int64_t lo = INT64_MIN,
                      std::int64_t hi = INT64_MAX);
template <class T>
T to_int(pybind11::handle obj, const char* what) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::int64_t));
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::int64_t)) {
    return static_cast<T>(to_int64(obj, what, lo, INT64_MAX));
  } else {
    return static_cast<T>(to_int64(obj, what, lo, static_cast<std::int64_t>(std::numeric_limits<T>::max())));
  }
}

// (vmin, vmax) from a sequence of at least two numbers (further entries are
// ignored); None stays absent. Fewer entries raise IndexError; vmin above
// vmax or a non-finite bound raises ValueError naming the parameter.
std::optional<std::pair<double, double>> valid_range_arg(pybind11::handle obj, const char* param);

// os.fspath(obj) as UTF-8 text: str or os.PathLike. Anything else is a
// TypeError naming the parameter.
std::string fspath(pybind11::handle obj, const char* param);
bool is_pathlike(pybind11::handle obj);
// str(os.fspath(obj)) for what is_pathlike takes, else str(obj).
pybind11::object path_or_str(pybind11::handle obj);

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
