#include "solvane/nymea/wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace solvane {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A value's text with the kind of each number: nlohmann reads 5 as unsigned, -5 and -0 as signed.
std::string typed_text(const OrderedJson& value) {
  std::string text;
  switch (value.type()) {
    case OrderedJson::value_t::object:
      for (const auto& [key, member] : value.items()) text += key + ":" + typed_text(member) + ",";
      return "{" + text + "}";
    case OrderedJson::value_t::array:
      for (const auto& item : value) text += typed_text(item) + ",";
      return "[" + text + "]";
    case OrderedJson::value_t::number_unsigned: return "u" + value.dump();
    case OrderedJson::value_t::number_integer: return "i" + value.dump();
    case OrderedJson::value_t::number_float: return "f" + value.dump();
    default: return value.dump();
  }
}

// What nlohmann's own parser makes of a text: the value, or its error text.
std::string reference_reading(const std::string& text) {
  try {
    return typed_text(OrderedJson::parse(text));
  } catch (const OrderedJson::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string wire_reading(const std::string& text) {
  std::string why;
  const auto value = wire::parse(text, &why);
  return value ? typed_text(*value) : "error: " + why;
}

TEST(WireJson, ReadsEveryTextAsNlohmannDoesWithinTheNestingLimit) {
  std::string many_repeats = "{";
  for (int i = 0; i < 40; ++i) many_repeats += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many_repeats += "\"k3\":{\"k3\":[1,{\"a\":1,\"a\":null}]}}";
  const std::string texts[] = {
      R"({"id":1,"status":"success","params":{"values":[{"stateTypeId":"s","value":2.5}]}})",
      R"({"b":1,"a":2,"b":[3],"c":{"x":1,"x":{"y":2}}})",  // a repeated key: first place, last value
      many_repeats,                                          // the same beyond a plain scan
      R"([18446744073709551615, 18446744073709551616, -9223372036854775809, -0, 1e-400, 2.0])",
      R"([0, -0, -0.0, -0e1, 5, -5, 9223372036854775808, 1E2, 0.1])",
      R"({"id": "{8a3c2f1e-0b2c-4d5e-9f00-000000000010}", "v": -0})",
      "\xEF\xBB\xBF[1]",  // a byte order mark
      R"({"a": "[[[[[[[[", "b": "\"{{{{"})",
      "  {\"t\": \"\\ud83d\\ude00 \xC3\xA4\"}\n",
      nested_arrays(wire::kMaxJsonDepth),
      R"({"id":1e999})",
      "[NaN]",
      "[Infinity]",
      "{\"a\":1,}",
      "{\"a\":1} {",
      "\"\xFF\"",
      "[\"\\ud800\"]",
      "",
  };
  for (const auto& text : texts) EXPECT_EQ(wire_reading(text), reference_reading(text)) << text;
}

TEST(WireJson, RefusesNestingBeyondTheLimitWhereverItIs) {
  std::string deep_members;
  for (std::size_t i = 0; i < wire::kMaxJsonDepth; ++i) deep_members += "{\"a\":";
  const std::string texts[] = {
      nested_arrays(wire::kMaxJsonDepth + 1),
      std::string(100000, '['),
      R"({"params":{"a":)" + nested_arrays(100000) + "}}",
      "[" + deep_members,  // refused as it is read, before the text turns out cut short
  };
  for (const auto& text : texts) {
    std::string why;
    EXPECT_FALSE(wire::parse(text, &why)) << text.substr(0, 80);
    EXPECT_EQ(why, "nested deeper than 64 levels") << text.substr(0, 80);
  }
}

TEST(WireJson, AnObjectWithVeryManyKeysKeepsItsOrder) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(99999 - i) + "\":" + std::to_string(i);
  text += ",\"k5\":-1}";
  const auto value = wire::parse(text);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->size(), 100000u);
  EXPECT_EQ(value->begin().key(), "k99999");
  EXPECT_EQ((*value)["k5"], -1);
  EXPECT_EQ(std::prev(value->end()).key(), "k0");
}

TEST(WireJson, QuotesAreBounded) {
  const OrderedJson big = std::string(10000, 'x');
  EXPECT_EQ(wire::bounded_dump(big, 5), "\"xxxx...");
  EXPECT_EQ(wire::bounded_dump(OrderedJson("\xFF")), "\"\xEF\xBF\xBD\"") << "invalid UTF-8 replaced";
}

}  // namespace
}  // namespace solvane
