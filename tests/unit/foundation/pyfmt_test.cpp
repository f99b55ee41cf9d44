/*
 * Checks C++ counterparts of Python's repr, round, int and json.dumps, so that numbers and texts
 * come out character for character as Python writes them. The tables gather the places where C++
 * defaults differ: the switch to exponents, quoting, ties in rounding and characters outside
 * ASCII. Conversions to integers refuse what a long long cannot hold, while the text forms also
 * accept infinities and NaN.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane::pyfmt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Digits are the fewest that read back as the same double. Exponents start at 1e16 and below
// 0.0001, so 9999999999999998.0 is still written out, and whole numbers keep ".0" to show that
// they are floats.
TEST(PyRepr, FloatsAsPythonWritesThem) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {10.0, "10.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "1e+22"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {230.0, "230.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.expected) << c.expected;
}

TEST(PyRepr, ScalarsAndOptionals) {
  EXPECT_EQ(py_repr(42), "42");
  EXPECT_EQ(py_repr(-7LL), "-7");
  EXPECT_EQ(py_repr(true), "True");
  EXPECT_EQ(py_repr(false), "False");
  EXPECT_EQ(py_repr(std::optional<std::string>{}), "None");
  EXPECT_EQ(py_repr(std::optional<std::string>{"x"}), "'x'");
  EXPECT_EQ(py_repr(std::optional<double>{3.0}), "3.0");
  // The items are ready-made text forms, joined as they are without being quoted again.
  EXPECT_EQ(py_list({"1", "'a'"}), "[1, 'a']");
  EXPECT_EQ(py_list({}), "[]");
}

// Single quotes are the default; double quotes are used only if the text has a single quote and no
// double one. With both present, single quotes stay and the inner ones are escaped. The NUL row
// passes its length, since the text would otherwise end at the zero byte.
TEST(PyRepr, StringsQuoteAndEscapeLikePython) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\nnew\rret", "'tab\\there\\nnew\\rret'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x1b[0m", "'\\x1b[0m'"},
      {"\x7f", "'\\x7f'"},
      {"gr\xc3\xbc\xc3\x9f", "'gr\xc3\xbc\xc3\x9f'"},  // printable non-ASCII stays
      {"\xc2\xa0", "'\\xa0'"},                          // no-break space is not printable
      {"\xe2\x80\xa8", "'\\u2028'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"bad\xff", "'bad\\xff'"},  // a stray byte never breaks the text form
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.text), c.expected) << c.expected;
}

TEST(PyRepr, JsonValuesAsDictsAndLists) {
  const auto value = nlohmann::ordered_json::parse(
      R"({"a": 1, "b": [true, null], "c": 2.0, "d": "x'y", "e": {}, "f": [], "g": 1e-05})");
  EXPECT_EQ(py_repr(value),
            "{'a': 1, 'b': [True, None], 'c': 2.0, 'd': \"x'y\", 'e': {}, 'f': [], 'g': 1e-05}");
  // Unordered objects list their keys sorted; the text form follows the value.
  EXPECT_EQ(py_repr(nlohmann::json::parse(R"({"b": 1, "a": -3})")), "{'a': -3, 'b': 1}");
  // The largest unsigned value must not pass through a signed type, where it would print as -1.
  EXPECT_EQ(py_repr(nlohmann::json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(py_repr(nlohmann::json()), "None");
}

// Ties go to the even neighbour. 4503599627370497 is 2^52 + 1, where doubles are 1 apart: adding
// 0.5 and flooring would give ...498. 2.4999999999999996 is the double just below 2.5, so it is no
// tie.
TEST(PyRound, HalfToEven) {
  const struct {
    double value;
    long long expected;
  } cases[] = {{2.5, 2},   {0.5, 0},   {1.5, 2},   {-1.5, -2}, {-0.5, 0},
               {3.5, 4},   {2.4999999999999996, 2}, {2.6, 3}, {-2.6, -3},
               {1e15 + 0.5, 1000000000000000}, {4503599627370497.0, 4503599627370497}};
  for (const auto& c : cases) EXPECT_EQ(py_round(c.value), c.expected) << c.value;
  EXPECT_THROW(py_round(kNan), ValueError);
  EXPECT_THROW(py_round(kInf), ValueError);
  EXPECT_THROW(py_round(1e300), ValueError);
}

// The exact binary value decides. 2.675 is stored slightly low, but multiplied by 100 it becomes
// exactly 267.5, a false tie that would end as 2.68. Negative digits round to hundreds and so on:
// 1250 is 12.5 hundreds and goes to 1200. Extreme digit counts must not overflow: 400 leaves the
// value alone, -400 gives zero.
TEST(PyRound, WithDigitsIsCorrectlyRounded) {
  const struct {
    double value;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // binary value lies below the half
      {0.125, 2, 0.12},  // exact tie: to even
      {0.375, 2, 0.38},
      {1.05, 1, 1.1},    // 1.05 is stored slightly above
      {1.15, 1, 1.1},    // and 1.15 slightly below
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.675, 2, -2.67},
      {1234.5678, 1, 1234.6},
      {1234.5, -2, 1200.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {50.0, -2, 0.0},
      {150.0, -2, 200.0},
      {999.96, 1, 1000.0},
      {0.1 + 0.2, 1, 0.3},
      {5e-324, 2, 0.0},
      {123.0, 400, 123.0},
      {1e300, -400, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_round(c.value, c.ndigits), c.expected) << c.value << " " << c.ndigits;
  }
  // signbit is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(py_round(-0.04, 1)));
  // With a digit count the result is a double, so NaN and infinity pass through instead of
  // throwing.
  EXPECT_TRUE(std::isnan(py_round(kNan, 1)));
  EXPECT_EQ(py_round(kInf, 1), kInf);
  EXPECT_EQ(py_repr(py_round(0.1 + 0.2, 2)), "0.3");
}

// The limit is that of a 64-bit integer, about 9.22e18, so 1e18 fits and 1e19 throws.
TEST(PyInt, TruncatesTowardsZero) {
  EXPECT_EQ(py_int(2.9), 2);
  EXPECT_EQ(py_int(-2.9), -2);
  EXPECT_EQ(py_int(-0.0), 0);
  EXPECT_EQ(py_int(1e18), 1000000000000000000LL);
  EXPECT_THROW(py_int(kNan), ValueError);
  EXPECT_THROW(py_int(-kInf), ValueError);
  EXPECT_THROW(py_int(1e19), ValueError);
}

// Members keep their insertion order and the output is pure ASCII. The last character of "u" is
// U+1F600, above 0xFFFF, so it takes a surrogate pair. In "s" a backslash followed by the letter n
// stays distinct from a real line break.
TEST(JsonDumps, WritesLikePythonJsonDumps) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::array({true, false, nullptr, 2.0, 1e16, 0.30000000000000004});
  value["s"] = "q\"b\\n\n\t\x01\x7f";
  value["u"] = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  value["e"] = nlohmann::ordered_json::object();
  value["l"] = nlohmann::ordered_json::array();
  value["n"] = {{"k", -5}};
  EXPECT_EQ(json_dumps(value),
            R"({"z": 1, "a": [true, false, null, 2.0, 1e+16, 0.30000000000000004], )"
            R"("s": "q\"b\\n\n\t\u0001\u007f", "u": "\u00e9\u20ac\ud83d\ude00", )"
            R"("e": {}, "l": [], "n": {"k": -5}})");
}

// NaN and the infinities are written as bare words, as Python does, although standard JSON has no
// such values.
TEST(JsonDumps, NonFiniteFloatsAndUnorderedObjects) {
  EXPECT_EQ(json_dumps(nlohmann::ordered_json::array({kNan, kInf, -kInf, -0.0})),
            "[NaN, Infinity, -Infinity, -0.0]");
  EXPECT_EQ(json_dumps(nlohmann::json{{"b", 1}, {"a", "x"}}), R"({"a": "x", "b": 1})");
  EXPECT_EQ(json_dumps(nlohmann::json("plain")), R"("plain")");
}

// A stray byte, which py_repr escapes, is an error here because it cannot be decoded to a code
// point; binary values have no JSON form.
TEST(JsonDumps, RefusesWhatPythonCannotWrite) {
  EXPECT_THROW(json_dumps(nlohmann::json("bad\xff")), ValueError);
  EXPECT_THROW(json_dumps(nlohmann::json::binary({1, 2})), TypeError);
}

}  // namespace
}  // namespace solvane::pyfmt
