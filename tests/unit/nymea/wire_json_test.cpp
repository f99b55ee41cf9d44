#include "solvane/nymea/wire_json.hpp"

#include <algorithm>
#include <span>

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

// The reference for a shaped reading: the whole value, then the shape's list's
// records cut down to the shape's keys (a shape without keys empties the list).
OrderedJson cut_to_shape(OrderedJson value, const wire::RecordShape& shape) {
  if (!value.is_object() || !value.contains("params") || !value["params"].is_object()) return value;
  auto& params = value["params"];
  if (!params.contains(shape.list) || !params[std::string(shape.list)].is_array()) return value;
  if (shape.keys.empty()) {
    params[std::string(shape.list)] = OrderedJson::array();
    return value;
  }
  for (auto& record : params[std::string(shape.list)]) {
    if (!record.is_object()) continue;
    OrderedJson kept = OrderedJson::object();
    for (const auto& [key, member] : record.items()) {
      if (std::find(shape.keys.begin(), shape.keys.end(), key) != shape.keys.end()) kept[key] = member;
    }
    record = std::move(kept);
  }
  return value;
}

TEST(WireJson, AShapedReadingKeepsTheShapesMembersOfTheListsRecordsOnly) {
  const wire::RecordShape shapes[] = {{"things", {"id", "thingClassId"}}, {"things", {}}};
  const std::string texts[] = {
      R"({"id":3,"status":"success","params":{"things":[{"id":"t1","name":"x","states":[{"a":[1,{"b":2}]}],)"
      R"("thingClassId":"c1"},{"thingClassId":"c2","params":{"id":"not this"}}]}})",
      R"({"params":{"things":[{"id":"a","id":"b","x":{},"id":"c"}, 5, [{"name":1}], null]}})",  // repeats, non-records
      R"({"params":{"other":[{"name":1}],"things":{"name":1}}})",  // not a list: read whole
      R"({"things":[{"name":1}],"params":[{"things":[{"name":1}]}]})",  // not under an object "params"
      R"({"params":{"things":[{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,)"
      R"("m":13,"n":14,"o":15,"p":16,"q":17,"id":"many","thingClassId":"c","id":"last"}]}})",
  };
  for (const auto& shape : shapes) {
    for (const auto& text : texts) {
      const auto expected = typed_text(cut_to_shape(OrderedJson::parse(text), shape));
      // Past 64 KiB the text takes the other reader.
      for (const auto& form : {text, text + std::string(70000, ' ')}) {
        std::string why;
        const auto value = wire::parse(form, &why, &shape);
        ASSERT_TRUE(value) << why;
        EXPECT_EQ(typed_text(*value), expected)
            << text.substr(0, 60) << " as " << form.size() << " bytes, " << shape.keys.size() << " keys";
      }
    }
    // Members and items passed over are still held to the nesting limit, and malformed text is refused.
    for (const auto& text : {R"({"params":{"things":[{"name":)" + nested_arrays(100) + "}]}}",
                             R"({"params":{"things":[)" + nested_arrays(100) + "]}}",
                             std::string(R"({"params":{"things":[{"name":[1,}]}})")}) {
      std::string why;
      EXPECT_FALSE(wire::parse(text, &why, &shape));
      EXPECT_FALSE(why.empty());
    }
  }
}

// What each record kind makes of a raw state value: the record, or the error.
template <typename SV>
std::string built(const RawRecord& raw) {
  try {
    return SV::from_raw(raw).repr();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string every_kind(const RawRecord& raw) {
  return built<StateVal>(raw) + "\n" + built<BoolStateVal>(raw) + "\n" + built<IntStateVal>(raw) + "\n" +
         built<IntMinStateVal>(raw) + "\n" + built<IntRangeStateVal>(raw) + "\n" + built<FloatStateVal>(raw) + "\n" +
         built<FloatRangeStateVal>(raw) + "\n" + built<StrStateVal>(raw) + "\n" + built<DictStateVal>(raw);
}

// Records read by the fast reader straight from the reply give every kind of
// state value the same record, or the same error, as records read as JSON.
TEST(WireJson, RecordsReadFromTheReplyBuildWhatJsonRecordsBuild) {
  const std::string records[] = {
      R"({"stateTypeId":"{s-1}","value":12.5,"filter":"StateValueFilterNone","minValue":0,"maxValue":100})",
      R"({"stateTypeId":"s","value":7,"filter":"f","minValue":-3,"maxValue":18446744073709551615})",
      R"({"stateTypeId":"s","value":2.0,"filter":"f","minValue":1e300,"maxValue":-9223372036854775808})",
      R"({"stateTypeId":"s","value":true,"filter":null})",
      R"({"stateTypeId":"s","value":"text \u00e4","filter":"f"})",
      R"({"stateTypeId":"s","value":{"b":1,"a":[1,2]},"filter":"f"})",
      R"({"stateTypeId":"s","value":[1,{"x":null}],"filter":"f","minValue":"0"})",
      R"({"stateTypeId":"s","value":1,"value":2.5,"filter":"a","filter":"b"})",  // repeated keys: the last
      R"({"stateTypeId":5,"value":null})",
      R"({})",
      R"([1,2])",
      R"("a text")",
      R"(null)",
  };
  for (const auto& record : records) {
    const auto json = OrderedJson::parse(record);
    const std::string reply = R"({"id":1,"status":"success","params":{"values":[)" + record + "]}}";
    std::string fast;
    const bool taken = wire::take_fast_records(reply, "values", [&](std::span<const RawRecord* const> entries) {
      ASSERT_EQ(entries.size(), 1u);
      fast = every_kind(*entries[0]);
    });
    ASSERT_TRUE(taken) << record;
    EXPECT_EQ(fast, every_kind(JsonRecord(json))) << record;
  }
  // State types indexed from the reply: the same names, or the same error.
  const auto index_text = [](const StateTypeIndex& index) {
    try {
      index.check();
      return std::string(index.name_for("a")) + "," + std::string(index.name_for("b"));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (const std::string list : {R"([{"id":"a","name":"x"},{"id":"b","name":"y","unit":"W"},{"id":"a","name":"z"}])",
                                 R"([{"id":"a","name":"x"},{"id":"b"}])", R"([{"id":"a","name":"x"},{"name":"y"}])",
                                 R"([{"id":"a","name":"x"},{"id":"b","name":5}])", R"([{"id":"a","name":"x"},7])"}) {
    std::string fast;
    ASSERT_TRUE(wire::take_fast_records(R"({"params":{"stateTypes":)" + list + "}}", "stateTypes",
                                        [&](std::span<const RawRecord* const> entries) {
                                          fast = index_text(StateTypeIndex::of(entries));
                                        }));
    EXPECT_EQ(fast, index_text(StateTypeIndex::of(OrderedJson::parse(list)))) << list;
  }
  // Texts the fast reader leaves to parse(): too long, a -0, no such list.
  const auto refused = [](const std::string& text) {
    return !wire::take_fast_records(text, "values", [](std::span<const RawRecord* const>) { FAIL(); });
  };
  EXPECT_TRUE(refused(R"({"params":{"values":[{"value":-0}]}})"));
  EXPECT_TRUE(refused(R"({"params":{"values":[]}})" + std::string(70000, ' ')));
  EXPECT_TRUE(refused(R"({"params":{"values":{}}})"));
  EXPECT_TRUE(refused(R"({"params":[]})"));
  EXPECT_TRUE(refused("{"));
}

TEST(WireJson, QuotesAreBounded) {
  const OrderedJson big = std::string(10000, 'x');
  EXPECT_EQ(wire::bounded_dump(big, 5), "\"xxxx...");
  EXPECT_EQ(wire::bounded_dump(OrderedJson("\xFF")), "\"\xEF\xBF\xBD\"") << "invalid UTF-8 replaced";
}

}  // namespace
}  // namespace solvane
