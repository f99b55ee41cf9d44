/*
 * Checks a deep comparison of JSON values that follows Python's rules for equality instead of the
 * library's storage types. Numbers compare by value across integer, float and boolean, arrays by
 * position, objects by key. The cases run through both the key-sorted and the insertion-ordered
 * JSON class, because the comparison has to work across the two.
 */
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "solvane/foundation/json_util.hpp"

namespace solvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Two rows guard against casts: 9007199254740993 is 2^53 + 1 and would become 9007199254740992 as
// a double, and 18446744073709551615 would become -1 as a signed 64-bit integer.
TEST(JsonDeepEqual, ComparesLikePythonDictsAndLists) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},  // member order is no data
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})", false},
      {R"([1, 2])", R"([2, 1])", false},  // arrays keep their order
      {R"([1, 2])", R"([1, 2, 3])", false},
      {"1", "1.0", true},
      {"1", "1.5", false},
      {"-3", "-3.0", true},
      {"true", "1", true},  // Python's True == 1
      {"false", "0.0", true},
      {"true", "2", false},
      {"true", "false", false},
      {"null", "null", true},
      {"null", "0", false},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"("a")", R"("a")", true},
      {"[]", "{}", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"5", "5", true},  // unsigned against signed representation
      {"9007199254740993", "9007199254740992.0", false},  // no lossy cast
      {R"({"x": [1, {"y": null, "z": 2.0}]})", R"({"x": [1.0, {"z": 2, "y": null}]})", true},
      {R"({"x": [1, {"y": null}]})", R"({"x": [1, {"y": 0}]})", false},
  };
  for (const auto& c : cases) {
    const json a = json::parse(c.a);
    const ordered_json b = ordered_json::parse(c.b);
    // Each pair is compared mixed, mixed with the sides swapped, both insertion-ordered and both
    // key-sorted, so the result may depend neither on the side nor on the class.
    EXPECT_EQ(json_deep_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_deep_equal(b, a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(json_deep_equal(ordered_json::parse(c.a), b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_deep_equal(a, json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonDeepEqual, LargeObjectsCompareByKeyWhateverTheOrder) {
  ordered_json forward = ordered_json::object();
  ordered_json backward = ordered_json::object();
  for (int i = 0; i < 200; ++i) forward[fmt::format("k{}", i)] = i;
  for (int i = 199; i >= 0; --i) backward[fmt::format("k{}", i)] = i;
  EXPECT_TRUE(json_deep_equal(forward, backward));
  EXPECT_TRUE(json_deep_equal(json(forward), backward));
  auto other_value = backward;
  other_value["k17"] = 18;
  EXPECT_FALSE(json_deep_equal(forward, other_value));
  auto other_key = backward;
  other_key.erase("k17");
  // Erasing one key and adding another keeps the size at 200, and k200 takes the value k17 had, so
  // only a lookup by key finds the difference.
  other_key["k200"] = 17;
  EXPECT_FALSE(json_deep_equal(forward, other_key));
  EXPECT_FALSE(json_deep_equal(json(forward), other_key));
}

// The values are built in code because the parser stores non-negative integers as unsigned and
// JSON text has no NaN. As in IEEE arithmetic, NaN does not equal itself.
TEST(JsonDeepEqual, SignedAgainstUnsignedAndNaN) {
  EXPECT_TRUE(json_deep_equal(json(std::int64_t{7}), json(std::uint64_t{7})));
  EXPECT_FALSE(json_deep_equal(json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615ULL})));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json_deep_equal(json(nan), json(nan)));
}

}  // namespace
}  // namespace solvane
