/*
 * Turns the forms in which an affine transform may be stored into six coefficients.
 * affine_from_json gathers the numbers into one flat vector, either by the keys "a" to "f" or by
 * walking nested lists, and affine_coefficients then checks their count and drops a matrix's last
 * row.
 */
#include "document/transform.hpp"

#include <string>
#include <vector>

#include "common/errors.hpp"

namespace quorlib::document {

namespace {

double coefficient(const json::Value& v) {
  // Booleans are handled before numbers so that true counts as 1 and false as 0.
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  throw RuntimeError(kUncastableCoefficient);
}

// The coefficients of a list, rows of a matrix (and objects, by their keys)
// flattened in order.
void flatten(const json::Value& values, std::vector<double>& out) {
  const auto each = [&](const json::Value& item) {
    if (item.is_string()) throw TypeError("affine coefficients must be numbers, not str");
    if (item.is_array() || item.is_object())
      flatten(item, out);
    else
      out.push_back(coefficient(item));
  };
  if (values.is_array()) {
    for (const json::Value& item : values.as_array()) each(item);
  } else {
    // An object yields its keys, which are texts, so a non-empty one ends in the TypeError above
    // and an empty one adds nothing.
    for (const auto& item : values.as_object()) each(json::Value(item.first));
  }
}

}  // namespace

Coefficients affine_coefficients(std::span<const double> v) {
  if (v.size() == 9) {
    // The last row is compared exactly, with no tolerance; a NaN there also throws.
    if (v[6] != 0.0 || v[7] != 0.0 || v[8] != 1.0) throw ValueError("affine matrix must have a last row of 0, 0, 1");
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  if (v.size() != 6) throw ValueError("affine transform needs 6 coefficients, got " + std::to_string(v.size()));
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

Coefficients affine_from_json(const json::Value& value) {
  if (value.is_null()) throw TypeError("no affine transform given (None)");
  std::vector<double> v;
  if (value.is_object()) {
    // Fixes the order a to f whatever the object's own order; other keys are ignored.
    for (const char* k : {"a", "b", "c", "d", "e", "f"}) {
      const json::Value* c = value.as_object().find(k);
      if (c == nullptr) throw KeyError(k);
      v.push_back(coefficient(*c));
    }
    return affine_coefficients(v);
  }
  if (value.is_string()) throw TypeError("affine coefficients must be numbers, not str");
  if (!value.is_array()) throw TypeError(std::string("'") + value.kind_name() + "' object is not iterable");
  // [[1, 2, 3], [4, 5, 6]] becomes 1 to 6 and passes the count check just as a flat list would.
  flatten(value, v);
  return affine_coefficients(v);
}

}  // namespace quorlib::document
