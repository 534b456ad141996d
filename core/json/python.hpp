// Python's own conversions applied to JSON values: what str(v), repr(v),
// int(v), float(v), list(v) and dict(v) give for the value json.loads makes
// of a JSON text, with Python's error types and texts. Documents read from
// files convert their values with these, so that a record read from bytes
// equals the record a binding builds from the same mapping with Python's
// conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quorlib::json {

// How a binding turns a value of its own into the JSON value a reader of
// that key converts (numpy scalars become numbers, any value its str() or
// truth value), for the keys a core reader lists.
enum class ValueKind {
  integer,       // int(v), a real number where v has no integer form
  real,          // float(v), an integer where v has an integer form
  text,          // str(v)
  truth,         // bool(v)
  pair,          // list(v), its first two items as integers
  integer_list,  // the items of a sequence, each as integer does
  real_list,     // the items of a sequence, each as real does
};

// A key a core reader reads, and how a binding converts its value.
struct KeyKind {
  std::string_view name;
  ValueKind kind;
};

// str(v): a text as it stands, None, True, False, Python's repr of a float,
// lists and objects in Python's form ("[1, 'a']", "{'k': None}").
std::string python_str(const Value& v);
// repr(v): as str(v), except that a text is quoted.
std::string python_repr(const Value& v);

// int(v): booleans are 0 or 1, floats are truncated (ValueError for NaN,
// OverflowError for infinities), texts read in base 10 as int() reads them (surrounding blanks,
// a sign, underscores between digits); ValueError "invalid literal for int()
// with base 10: '<text>'" otherwise, TypeError for null, lists and objects.
// Integers beyond 64 bits saturate at the ends of the range and keep their
// parity, so that sums and offsets derived from them stay odd or even.
std::int64_t python_int(const Value& v);

// float(v): booleans, numbers, and texts as float() reads them ("1e3", " 2 ",
// "1_000.5", "nan", "-Infinity"); ValueError "could not convert string to
// float: '<text>'" otherwise, TypeError for null, lists and objects.
double python_float(const Value& v);

// list(v): a list's items, a text's characters, an object's keys; TypeError
// "'<kind>' object is not iterable" for anything else.
Array python_list(const Value& v);

// dict(v): a copy of an object, or the object of a list of key-value pairs
// (each item as list() gives it must hold two items, the later of a repeated
// key wins). Python's errors for the rest. A key that is not a text is a
// ValueError naming `what`: JSON objects hold text keys only.
Object python_dict(const Value& v, std::string_view what);

}  // namespace quorlib::json
