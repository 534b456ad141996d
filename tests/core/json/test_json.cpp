/*
 * Checks a JSON reader and writer that follow the conventions of Python's json module, and the
 * conversions that Python's str, int, float, list and dict would apply to loaded values. Many
 * tests send text through loads and then compare either the value or the text dumps makes of it,
 * so a fault in dumps can also show up in a test of loads. The conversion tests turn thrown errors
 * into strings, which lets results and errors stand in one table. The last test hands the elements
 * of one list to callbacks during the parse instead of collecting them in the result. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/errors.hpp"
#include "json/json.hpp"
#include "json/python.hpp"

using namespace quorlib;
using json::Value;

// The expected texts are the shortest digits that read back as the same double. The exponent form
// starts at 1e16 and below 0.0001, so 1e15 is written out in full with ".0", and an exponent has
// at least two digits, as in 1e-05.
TEST(JsonFloat, FormatsLikePythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},          {1.0, "1.0"},        {-2.5, "-2.5"},   {1e-05, "1e-05"},
      {0.0001, "0.0001"},    {1e16, "1e+16"},     {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},        {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"}, {1.5e-7, "1.5e-07"}, {12345.678, "12345.678"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_float(v), text) << text;
}

TEST(JsonDump, PythonDialect) {
  json::Object o{{"b", 1}, {"a", Value(json::Array{Value(1.0), Value(nullptr), Value(true)})}};
  o.set("nan", std::numeric_limits<double>::quiet_NaN());
  o.set("inf", -std::numeric_limits<double>::infinity());
  o.set("name", "B\xC3\xA9");
  EXPECT_EQ(json::dumps(Value(o)),
            "{\"b\": 1, \"a\": [1.0, null, true], \"nan\": NaN, \"inf\": -Infinity, \"name\": \"B\\u00e9\"}");
  // With false passed here, the same name is written as its raw UTF-8 bytes.
  EXPECT_EQ(json::dumps(Value(o), json::DumpOptions::compact(false)),
            "{\"b\": 1, \"a\": [1.0, null, true], \"nan\": NaN, \"inf\": -Infinity, \"name\": \"B\xC3\xA9\"}");
  json::Object small{{"x", Value(json::Array{Value(1), Value(2)})}, {"e", Value(json::Object{})},
                     {"l", Value(json::Array{})}};
  // Empty containers stay on one line as {} and [], without a line break between the brackets.
  EXPECT_EQ(json::dumps(Value(small), json::DumpOptions::indented(2, true)),
            "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"l\": []\n}");
  // A character above U+FFFF needs two escapes. For U+1F600, subtracting 0x10000 leaves 0xF600;
  // the upper ten bits, 0x3D, give d83d and the lower ten, 0x200, give de00.
  EXPECT_EQ(json::dumps(Value("\x01\"\\\n\xF0\x9F\x98\x80")), "\"\\u0001\\\"\\\\\\n\\ud83d\\ude00\"");
}

TEST(JsonLoad, RoundTripsAndKeepsOrder) {
  const std::string text =
      "{\"z\": 1, \"a\": [1.5, -0.0, 1e400, NaN, Infinity, -Infinity], \"s\": \"\\u00e9\\ud83d\\ude00\", "
      "\"big\": 123456789012345678901, \"z\": 2}";
  Value v = json::loads(text);
  const auto& o = v.as_object();
  // The text has five members, but "z" occurs twice, so four keys remain.
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.begin()->first, "z");
  EXPECT_EQ(o.at("z").as_int(), 2);  // a repeated key keeps its place, the last value wins
  const auto& a = o.at("a").as_array();
  // -0.0 compares equal to 0.0, so the sign bit is what shows that the minus survived.
  EXPECT_TRUE(std::signbit(a[1].as_double()));
  // 1e400 is too large for a double and becomes infinity instead of an error.
  EXPECT_TRUE(std::isinf(a[2].as_double()));
  EXPECT_TRUE(std::isnan(a[3].as_double()));
  EXPECT_EQ(o.at("s").as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_DOUBLE_EQ(o.at("big").as_double(), 123456789012345678901.0);
  // Exact equality is intended: the digits written must identify the same double when read again.
  for (double d : {0.1, 1e-300, 2.0 / 3.0, 6.02214076e23})
    EXPECT_EQ(json::loads(json::dumps(Value(d))).as_double(), d);
}

TEST(JsonLoad, AnIntegerAboveInt64IsAFloatThatKeepsItsExactValue) {
  // 2^64 - 1 reads as the float it rounds to (as before), and keeps its exact value for a reader of
  // unsigned 64-bit integers and for the writer; beyond 64 bits, and below INT64_MIN, only the float is kept.
  const Value top = json::loads("18446744073709551615");
  EXPECT_TRUE(top.is_float() && top.is_number() && !top.is_int());
  // A double has 53 bits of precision, so 2^64 - 1 rounds up to 2^64.
  EXPECT_EQ(top.as_double(), 18446744073709551616.0);
  EXPECT_EQ(top.exact_unsigned(), std::optional<std::uint64_t>(18446744073709551615ULL));
  EXPECT_STREQ(top.kind_name(), "float");
  EXPECT_TRUE(top.truthy());
  EXPECT_EQ(json::dumps(top), "18446744073709551615");  // as Python writes the int
  // Equality goes by the float value: top also carries an exact integer, yet it equals a Value
  // built from the rounded double.
  EXPECT_EQ(top, Value(18446744073709551616.0));
  // 2^63 is the first integer above INT64_MAX, so the exact value is needed from here on; 7 below
  // is an ordinary int and still answers.
  EXPECT_EQ(json::loads("9223372036854775808").exact_unsigned(), std::optional<std::uint64_t>(1ULL << 63));
  EXPECT_EQ(json::loads("7").exact_unsigned(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(json::loads("18446744073709551616").exact_unsigned(), std::nullopt);
  EXPECT_EQ(json::loads("-9223372036854775809").exact_unsigned(), std::nullopt);
  // This text denotes a value near 2^64 but is written as a float, so there is no exact integer to
  // report.
  EXPECT_EQ(json::loads("1.8446744073709552e19").exact_unsigned(), std::nullopt);
  EXPECT_EQ(json::loads("-7").exact_unsigned(), std::nullopt);
}

TEST(JsonLoad, RejectsMalformedText) {
  // The less obvious entries are a leading zero, text after a complete value, a raw control
  // character inside a string, an unknown escape and a byte that is not valid UTF-8.
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "\"abc", "tru", "01", "[1] x", "\"a\x01\"", "{'a': 1}",
                       "\"\\x\"", "\xFF"};
  for (const char* text : bad) EXPECT_THROW(json::loads(text), ValueError) << text;
  EXPECT_THROW(json::loads(std::string(5000, '[')), ValueError);  // nesting bound, not a stack overflow
  try {
    json::loads("[1, 2");
    FAIL();
  } catch (const ValueError& e) {
    // The text has five characters, so the error lies at its end: "char" counts from 0 and gives
    // 5, while "column" counts from 1 and gives 6.
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 1 column 6 (char 5)");
  }
}

TEST(JsonValue, TruthAndKinds) {
  EXPECT_FALSE(Value(0).truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value(json::Array{}).truthy());
  EXPECT_TRUE(Value(0.5).truthy());
  EXPECT_THROW(Value("x").as_int(), TypeError);
  // at throws for a missing key and does not insert one.
  EXPECT_THROW(json::Object{}.at("missing"), KeyError);
}

TEST(JsonObject, ManyKeysKeepOrderThroughTheIndex) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  // The repeated k7 must be found among many keys and overwritten in place, so the size stays 200.
  text += ", \"k7\": -7}";
  Value v = json::loads(text);
  auto& o = v.as_object();
  ASSERT_EQ(o.size(), 200u);
  EXPECT_EQ(o.at("k7").as_int(), -7);
  EXPECT_EQ(o.at("k199").as_int(), 199);
  // Erasing the first key changes the position of those after it. The lookups that follow fail if
  // positions kept for k150 or k1 are not brought up to date.
  EXPECT_TRUE(o.erase("k0"));
  EXPECT_FALSE(o.contains("k0"));
  EXPECT_EQ(o.at("k150").as_int(), 150);
  EXPECT_EQ(o.begin()->first, "k1");
  // A copy must look up its own entries: setting k150 in it leaves the value in o at 150.
  json::Object copy = o;
  copy.set("k150", 0);
  EXPECT_EQ(o.at("k150").as_int(), 150);
  EXPECT_EQ(copy.at("k150").as_int(), 0);
}

namespace {

// A scalar inside `levels` arrays (levels == 0: the scalar alone).
Value nested_arrays(int levels) {
  Value v(1);
  for (int i = 0; i < levels; ++i) v = Value(json::Array{std::move(v)});
  return v;
}

// The text form of nested_arrays: levels == 2 gives "[[1]]".
std::string nested_text(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

}  // namespace

// If the writer allowed more depth than the reader, dumps could produce text that loads then
// refuses. The limit itself must pass on both sides and one level more must fail on both.
TEST(JsonDepth, WriterAndReaderShareOneLimit) {
  for (int levels : {json::max_depth - 1, json::max_depth}) {
    const std::string text = json::dumps(nested_arrays(levels));
    EXPECT_EQ(text, nested_text(levels));
    EXPECT_EQ(json::loads(text), nested_arrays(levels));
  }
  EXPECT_THROW(json::dumps(nested_arrays(json::max_depth + 1)), ValueError);
  EXPECT_THROW(json::loads(nested_text(json::max_depth + 1)), ValueError);
  // Objects count like arrays, also when indented.
  Value obj(1);
  // The loop runs max_depth + 1 times because of <=, so the value is one object too deep.
  for (int i = 0; i <= json::max_depth; ++i) obj = Value(json::Object{{"k", std::move(obj)}});
  EXPECT_THROW(json::dumps(obj, json::DumpOptions::indented(2, false)), ValueError);
  EXPECT_THROW(json::loads(std::string(20000, '[')), ValueError);
}

// ------------------------------------------------------- Python's conversions

namespace {

// Runs f and returns its text, or the error's type and message as "TypeError: ...". Exceptions
// other than these three pass through and fail the test.
template <class F>
std::string converted(F&& f) {
  try {
    return f();
  } catch (const quorlib::TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const quorlib::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const quorlib::OverflowError& e) {
    return std::string("OverflowError: ") + e.what();
  }
}

}  // namespace

TEST(JsonPython, ConvertsAsPythonConvertsWhatJsonLoadsGives) {
  // value is JSON text, so a row that tests a Python string has its own quotes inside the raw
  // literal. The other three fields hold the expected str, int and float results, or the error
  // text.
  const struct {
    const char* value;
    const char* str;
    const char* as_int;
    const char* as_float;
  } cases[] = {
      {"null", "None", "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'",
       "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
      {"true", "True", "1", "1.0"},
      {"-7", "-7", "-7", "-7.0"},
      {"2.9", "2.9", "2", "2.9"},
      {"-2.9", "-2.9", "-2", "-2.9"},
      {"1e-05", "1e-05", "0", "1e-05"},
      {"1e30", "1e+30", "9223372036854775806", "1e+30"},  // saturated, even as 10**30 is
      {"NaN", "nan", "ValueError: cannot convert float NaN to integer", "nan"},
      {"-Infinity", "-inf", "OverflowError: cannot convert float infinity to integer", "-inf"},
      {R"(" +1_000 ")", " +1_000 ", "1000", "1000.0"},
      {R"("99999999999999999999")", "99999999999999999999", "9223372036854775807", "1e+20"},
      {R"("-99999999999999999998")", "-99999999999999999998", "-9223372036854775808", "-1e+20"},
      {R"("1.5")", "1.5", "ValueError: invalid literal for int() with base 10: '1.5'", "1.5"},
      {R"("1__0")", "1__0", "ValueError: invalid literal for int() with base 10: '1__0'",
       "ValueError: could not convert string to float: '1__0'"},
      {R"(" -InFinity")", " -InFinity", "ValueError: invalid literal for int() with base 10: ' -InFinity'", "-inf"},
      {R"("1e999")", "1e999", "ValueError: invalid literal for int() with base 10: '1e999'", "inf"},
      {R"(".5e-3")", ".5e-3", "ValueError: invalid literal for int() with base 10: '.5e-3'", "0.0005"},
      {R"("")", "", "ValueError: invalid literal for int() with base 10: ''",
       "ValueError: could not convert string to float: ''"},
      {R"([1, "a", null, 1.5, {"k": [true]}])", "[1, 'a', None, 1.5, {'k': [True]}]",
       "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'list'",
       "TypeError: float() argument must be a string or a real number, not 'list'"},
  };
  for (const auto& c : cases) {
    const json::Value v = json::loads(c.value);
    EXPECT_EQ(json::python_str(v), c.str) << c.value;
    // An integer out of range is clamped to an int64 of the same parity. The odd
    // 99999999999999999999 gives 9223372036854775807, the even 1e30 gives 9223372036854775806, and
    // the even -99999999999999999998 gives INT64_MIN, which is even itself.
    EXPECT_EQ(converted([&] { return std::to_string(json::python_int(v)); }), c.as_int) << c.value;
    // Comparing as text lets the NaN row match, since NaN is not equal to itself as a double.
    EXPECT_EQ(converted([&] { return json::format_float(json::python_float(v)); }), c.as_float) << c.value;
  }
  // As in Python, a text that contains a single quote is put in double quotes instead of being
  // escaped.
  EXPECT_EQ(json::python_repr(json::Value("it's")), "\"it's\"");
}

TEST(JsonPython, ListAndDict) {
  const auto list = [](const char* text) {
    return converted([&] { return json::dumps(json::Value(json::python_list(json::loads(text)))); });
  };
  EXPECT_EQ(list(R"([1, [2]])"), R"([1, [2]])");
  // A string is split by character, not by byte: these six UTF-8 bytes give three elements.
  EXPECT_EQ(list(R"("a\u00e9\u2603")"), R"(["a", "\u00e9", "\u2603"])");
  // Iterating over an object yields its keys, without the values.
  EXPECT_EQ(list(R"({"x": 1, "y": 2})"), R"(["x", "y"])");
  EXPECT_EQ(list("3"), "TypeError: 'int' object is not iterable");
  const auto dict = [](const char* text) {
    return converted([&] { return json::dumps(json::Value(json::python_dict(json::loads(text), "m"))); });
  };
  EXPECT_EQ(dict(R"({"a": 1})"), R"({"a": 1})");
  // Any two-element sequence counts as a pair, so "bc" sets b to "c". The second "a" replaces the
  // value 1 but keeps the first place.
  EXPECT_EQ(dict(R"([["a", 1], "bc", ["a", 3]])"), R"({"a": 3, "b": "c"})");
  // An empty string is a sequence without elements, so it gives an empty dict and not an error.
  EXPECT_EQ(dict(R"("")"), "{}");
  EXPECT_EQ(dict(R"([["a", 1, 2]])"), "ValueError: dictionary update sequence element #0 has length 3; 2 is required");
  EXPECT_EQ(dict(R"([1])"), "TypeError: cannot convert dictionary update sequence element #0 to a sequence");
  EXPECT_EQ(dict(R"([[[1], 2]])"), "TypeError: unhashable type: 'list'");
  // Python would accept 1 as a key, but the keys here are texts. The second argument of
  // python_dict, "m", names the value in this message.
  EXPECT_EQ(dict(R"([[1, 2]])"), "ValueError: m has a key that is not a text");
  EXPECT_EQ(dict("null"), "TypeError: 'NoneType' object is not iterable");
}

TEST(JsonLoad, AStreamedListIsHandedOverElementByElement) {
  struct Case {
    const char* text;
    const char* result;   // dumps of what loads returns
    const char* taken;    // dumps of the elements taken since the last restart
    bool streamed;
  };
  const Case table[] = {
      {R"({"a": 1, "chunks": [1, {"x": [2]}, "y"], "b": 2})", R"({"a": 1, "chunks": [], "b": 2})",
       R"([1, {"x": [2]}, "y"])", true},
      {R"({"chunks": []})", R"({"chunks": []})", "[]", true},
      // A duplicate key's last value counts, as in Python.
      {R"({"chunks": [1, 2], "chunks": [3]})", R"({"chunks": []})", "[3]", true},
      {R"({"chunks": [1, 2], "chunks": null})", R"({"chunks": null})", "[]", false},
      // Only the top-level key is streamed.
      {R"({"inner": {"chunks": [1]}})", R"({"inner": {"chunks": [1]}})", "[]", false},
      {R"([{"chunks": [1]}])", R"([{"chunks": [1]}])", "[]", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    json::Array taken;
    json::StreamedList list;
    list.key = "chunks";
    // restart discards what an earlier occurrence of the key delivered. With [1, 2] followed by
    // [3], taken ends as [3]; when null follows, it ends empty and streamed is false.
    list.restart = [&] { taken.clear(); };
    list.take = [&](json::Value&& v) { taken.push_back(std::move(v)); };
    // The streamed list leaves an empty array under its key, so the other members keep their
    // order.
    EXPECT_EQ(json::dumps(json::loads(c.text, list)), c.result);
    EXPECT_EQ(json::dumps(json::Value(taken)), c.taken);
    EXPECT_EQ(list.streamed, c.streamed);
  }
  // A taker's exception stops the parse; malformed text fails as loads does.
  json::StreamedList failing;
  failing.key = "chunks";
  // The exception must reach the caller with its own type and not be turned into a parse error.
  failing.take = [](json::Value&&) { throw quorlib::KeyError("file"); };
  EXPECT_THROW(json::loads(R"({"chunks": [1, 2]})", failing), quorlib::KeyError);
  json::StreamedList quiet;
  quiet.key = "chunks";
  quiet.take = [](json::Value&&) {};
  // The missing comma comes after the first element, so a taker may already have received elements
  // when the parse fails.
  EXPECT_THROW(json::loads(R"({"chunks": [1 2]})", quiet), quorlib::ValueError);
}
