// JSON values and text in the dialect of Python's json module: objects keep
// their key order, NaN / Infinity / -Infinity are written and read, floats are
// written in the shortest form that reads back to the same double (as Python
// prints them), and separators, indentation and ASCII escaping are options.
// This is the one JSON codec of the project.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorlib::json {

class Value;
using Array = std::vector<Value>;

// A JSON object: text keys in insertion order. Setting an existing key keeps
// its position and replaces the value, as a Python dict does.
class Object {
 public:
  using Item = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Item> items);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // The value under key; throws quorlib::KeyError naming the key when absent.
  const Value& at(std::string_view key) const;
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  std::vector<Item>::const_iterator begin() const noexcept;
  std::vector<Item>::const_iterator end() const noexcept;
  std::vector<Item>::iterator begin() noexcept;
  std::vector<Item>::iterator end() noexcept;

  bool operator==(const Object&) const;

 private:
  std::ptrdiff_t index_of(std::string_view key) const noexcept;
  void rebuild_index();

  std::vector<Item> items_;
  // Key -> position, kept once an object grows past a few keys, so that
  // lookups and parsing stay linear for objects with many keys.
  std::unordered_map<std::string, std::size_t> index_;
};

class Value {
 public:
  // The last alternative is an integer literal above INT64_MAX that fits 64
  // unsigned bits: a float like any other number beyond the int64 range,
  // whose exact value exact_unsigned() keeps and the writer writes.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, std::uint64_t>;

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);       // throws ValueError above INT64_MAX
  Value(unsigned long long i);  // throws ValueError above INT64_MAX
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const noexcept {
    return std::holds_alternative<double>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_array() const noexcept { return std::holds_alternative<Array>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }

  // Typed access; each throws quorlib::TypeError on the wrong kind.
  bool as_bool() const;
  std::int64_t as_int() const;  // ints only
  double as_double() const;     // ints and floats
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // An integer the text wrote exactly: an int, or an integer literal above
  // INT64_MAX that fits 64 unsigned bits (read as a float).
  static Value unsigned_integer(std::uint64_t u) noexcept;
  std::optional<std::uint64_t> exact_unsigned() const noexcept;

  // Python's truth value: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const noexcept;
  // Name of the kind, as Python would name it ("dict", "list", "str", ...).
  const char* kind_name() const noexcept;

  const Storage& storage() const noexcept { return v_; }
  // Numbers above INT64_MAX compare as the floats they read as.
  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

inline std::size_t Object::size() const noexcept { return items_.size(); }
inline bool Object::empty() const noexcept { return items_.empty(); }
inline std::vector<Object::Item>::const_iterator Object::begin() const noexcept { return items_.begin(); }
inline std::vector<Object::Item>::const_iterator Object::end() const noexcept { return items_.end(); }
inline std::vector<Object::Item>::iterator Object::begin() noexcept { return items_.begin(); }
inline std::vector<Object::Item>::iterator Object::end() noexcept { return items_.end(); }

struct DumpOptions {
  int indent = -1;                // < 0: one line; >= 0: newline and that many blanks per level
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool ensure_ascii = true;       // escape every non-ASCII character as \uXXXX

  // json.dumps(obj, indent=n, ensure_ascii=...) with Python's default separators.
  static DumpOptions indented(int indent, bool ensure_ascii);
  // json.dumps(obj, ensure_ascii=...) on one line, with ", " and ": ".
  static DumpOptions compact(bool ensure_ascii);
};

// The deepest nesting read or written: a value may sit inside at most this
// many arrays and objects. Writers and converters use the same bound, so
// whatever is written reads back.
inline constexpr int max_depth = 1000;

// Throws quorlib::ValueError for a value nested deeper than max_depth.
std::string dumps(const Value& value, const DumpOptions& options = {});

// Parses UTF-8 JSON text (a leading UTF-8 byte-order mark is skipped).
// Throws quorlib::ValueError with Python-style position information, also for
// text nested deeper than max_depth.
Value loads(std::string_view text);

// A long list of a document taken one element at a time, so that its
// elements can be checked and converted as they are parsed and never all
// exist as JSON values: the list under `key` of the top-level object.
struct StreamedList {
  std::string_view key;
  // The key is met (again: Python keeps a duplicate key's last value, so
  // whatever was taken before is void).
  std::function<void()> restart;
  // Each element, as soon as it is parsed; an exception stops the parse.
  std::function<void(Value&& element)> take;
  // Set when the key's last value was a list handed over this way (it reads
  // as an empty list in the result); false when it was some other value.
  bool streamed = false;
};

// loads, handing the elements of one list to `list` as they are parsed.
Value loads(std::string_view text, StreamedList& list);

// The text of a float as Python's repr prints it ("0.1", "1e-05", "1e+16",
// "3.0", "nan", "inf"); for JSON use dumps, which writes NaN and Infinity.
std::string format_float(double value);
// Floats as a Python list prints them: "[0.5, 1e-05]".
std::string format_float_list(std::span<const double> values);

// Appends value as a JSON string literal.
void append_string_literal(std::string& out, std::string_view utf8, bool ensure_ascii);

}  // namespace quorlib::json
