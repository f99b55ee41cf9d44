/*
 * Holds the wire parser to nlohmann's behaviour by giving both the same text and comparing the
 * results, error messages included. typed_text() flattens a value into a string that also shows
 * the kind of each number, so one comparison covers structure, member order and number type. Later
 * tests read a reply whole with wire::parse() and in parts with wire::Reply, at sizes below and
 * above 64 KiB. They then build state values and state type indexes from both sources and expect
 * the same outcome.
 */
#include "solvane/nymea/wire_json.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace solvane {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Gives exactly that many levels: a depth of 2 makes [[]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A value's text with the kind of each number: nlohmann reads 5 as unsigned, -5 and -0 as signed.
std::string typed_text(const OrderedJson& value) {
  std::string text;
  switch (value.type()) {
    case OrderedJson::value_t::object:
      // Members are joined in stored order, so objects that differ only in key order give
      // different texts.
      for (const auto& [key, member] : value.items()) text += key + ":" + typed_text(member) + ",";
      return "{" + text + "}";
    case OrderedJson::value_t::array:
      for (const auto& item : value) text += typed_text(item) + ",";
      return "[" + text + "]";
    // The prefix separates numbers that print alike: 0 gives u0 while -0, read as a signed
    // integer, gives i0.
    case OrderedJson::value_t::number_unsigned: return fmt::format("u{}", value.dump());
    case OrderedJson::value_t::number_integer: return fmt::format("i{}", value.dump());
    case OrderedJson::value_t::number_float: return fmt::format("f{}", value.dump());
    default: return value.dump();
  }
}

// What nlohmann's own parser makes of a text: the value, or its error text.
std::string reference_reading(const std::string& text) {
  // A refusal becomes text as well, so the parsers must agree on the exact error message and not
  // just on failing.
  try {
    return typed_text(OrderedJson::parse(text));
  } catch (const OrderedJson::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string wire_reading(const std::string& text) {
  std::string why;
  // wire::parse() reports failure through an empty result and a reason. The prefix added here
  // matches the one in reference_reading(), which makes the two strings comparable.
  const auto value = wire::parse(text, &why);
  return value ? typed_text(*value) : "error: " + why;
}

TEST(WireJson, ReadsEveryTextAsNlohmannDoesWithinTheNestingLimit) {
  std::string many_repeats = "{";
  // The 40 members use only 25 names, so k0 to k14 occur twice. k3 holds 3, then 28, then the
  // object added below, and must keep its early place with that last value.
  for (int i = 0; i < 40; ++i) many_repeats += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many_repeats += "\"k3\":{\"k3\":[1,{\"a\":1,\"a\":null}]}}";
  // 18446744073709551615 still fits an unsigned 64-bit integer. The number after it, and
  // -9223372036854775809, just below the signed minimum, become floats. The texts from 1e999
  // onwards are all refused, so for them the error messages are compared.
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
  // Opens as many objects as the limit allows and closes none. The "[" put in front later adds one
  // level, making 65 where 64 are allowed.
  for (std::size_t i = 0; i < wire::kMaxJsonDepth; ++i) deep_members += "{\"a\":";
  // The 100000-level texts need the limit enforced during reading: a recursive reader that checked
  // depth only afterwards could run out of stack first.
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
  // Keys run down from k99999 to k0 while the values count up, so sorting the keys would change
  // both ends. k5 first gets 99994 and then -1 from the repeat below, which must add no member and
  // leave k0 last. Comparing each new key with all earlier ones would take about five billion
  // comparisons.
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(99999 - i) + "\":" + std::to_string(i);
  text += ",\"k5\":-1}";
  const auto value = wire::parse(text);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->size(), 100000u);
  EXPECT_EQ(value->begin().key(), "k99999");
  EXPECT_EQ((*value)["k5"], -1);
  EXPECT_EQ(std::prev(value->end()).key(), "k0");
}

// A reply read apart gives what the whole value holds, from either reader.
TEST(WireJson, AReplyReadsWhatParseReads) {
  const std::string texts[] = {
      R"({"id":3,"status":"success","params":{"things":[{"id":"t1","name":"x","states":[{"a":[1,{"b":2}]}],)"
      R"("thingClassId":"c1"},{"thingClassId":"c2","params":{"id":"not this"}}]}})",
      R"({"params":{"things":[{"id":"a","id":"b","x":{},"id":"c"}, 5, [{"name":1}], null]}})",  // repeats, non-records
      R"({"params":{"other":[{"name":1}],"things":{"name":1}}})",  // not a list
      R"({"things":[{"name":1}],"params":[{"things":[{"name":1}]}]})",  // not under an object "params"
      R"({"params":{"things":[{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,)"
      R"("m":13,"n":14,"o":15,"p":16,"q":17,"id":"many","thingClassId":"c","id":"last"}]}})",
      R"({"params":{"things":[{"id":-0}],"x":-0}})",  // a -0: nlohmann's reading
      R"({"params":{"things":[]},"params":{"things":[{"id":"later"}]}})",
      R"([1,2])",
      R"("text")",
  };
  // Reads members one by one from either kind of record. The callers also ask for "none", a key
  // that no text holds, so both sources must answer alike for a missing member.
  const auto members_text = [](const RawRecord& record, std::initializer_list<const char*> keys) {
    std::string text;
    for (const char* key : keys) text += std::string(key) + "=" + typed_text(record.json(key)) + ";";
    return text;
  };
  for (const auto& text : texts) {
    // Past 64 KiB the text takes the other reader.
    for (const auto& form : {text, text + std::string(70000, ' ')}) {
      SCOPED_TRACE(text.substr(0, 60) + " as " + std::to_string(form.size()) + " bytes");
      const auto value = wire::parse(form);
      const auto reply = wire::Reply::parse(form);
      ASSERT_TRUE(value && reply);
      EXPECT_EQ(typed_text(reply->message().json({})), typed_text(*value));
      // The lookup below needs this check first, because operator[] on a const JSON object
      // requires the key to exist. Without params the expected value is null.
      const bool has_params = value->is_object() && value->contains("params");
      const auto params = has_params ? (*value)["params"] : OrderedJson();
      EXPECT_EQ(typed_text(reply->params().json({})), typed_text(params));
      EXPECT_EQ(reply->params().is_object(), params.is_object());
      EXPECT_EQ(members_text(reply->params(), {"things", "x", "none"}),
                members_text(JsonRecord(params), {"things", "x", "none"}));
      OrderedJson listed = OrderedJson::array();
      for (const RawRecord* record : reply->records("things")) listed.push_back(record->json({}));
      // Entries that are not objects, such as 5 and null, must be listed in their places too. If
      // params is not an object, or things is not a list, the expected result is an empty list.
      const bool list = params.is_object() && params.contains("things") && params["things"].is_array();
      EXPECT_EQ(typed_text(listed), typed_text(list ? params["things"] : OrderedJson::array()));
      EXPECT_EQ(reply->records("things").data(), reply->records("things").data()) << "the same records again";
    }
  }
  // Refused as parse() refuses it, with the same reason.
  for (const auto& text : {nested_arrays(wire::kMaxJsonDepth + 1), std::string(R"({"params":{"things":[{"name":[1,}]}})"),
                           std::string("{\"a\":\"\xFF\"}")}) {
    std::string why;
    std::string reply_why;
    EXPECT_FALSE(wire::parse(text, &why));
    EXPECT_FALSE(wire::Reply::parse(text, &reply_why));
    // Two empty reasons would also be equal, so the comparison below needs this check.
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(reply_why, why);
  }
}

// What each record kind makes of a raw state value: the record, or the error.
template <typename SV>
std::string built(const RawRecord& raw) {
  // Catching std::exception turns an unexpected error type into a text difference instead of
  // ending the test.
  try {
    return SV::from_raw(raw).repr();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string every_kind(const RawRecord& raw) {
  // Each record goes through all nine kinds whether it suits them or not, so refusals are compared
  // too: a text value builds StrStateVal but gives an error line for BoolStateVal.
  return built<StateVal>(raw) + "\n" + built<BoolStateVal>(raw) + "\n" + built<IntStateVal>(raw) + "\n" +
         built<IntMinStateVal>(raw) + "\n" + built<IntRangeStateVal>(raw) + "\n" + built<FloatStateVal>(raw) + "\n" +
         built<FloatRangeStateVal>(raw) + "\n" + built<StrStateVal>(raw) + "\n" + built<DictStateVal>(raw);
}

// Records read straight from a reply give every kind of state value the same
// record, or the same error, as records read as JSON.
TEST(WireJson, RecordsReadFromTheReplyBuildWhatJsonRecordsBuild) {
  // Several numbers sit at the edge of integer conversion: 2.0 is whole, 18446744073709551615 and
  // 1e300 exceed the signed 64-bit range, and -9223372036854775808 is its lowest value.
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
  // Past 64 KiB a reply is read by nlohmann: its records must build the same.
  const std::string padding[] = {"", std::string(70000, ' ')};
  for (const auto& record : records) {
    const auto json = OrderedJson::parse(record);
    for (const auto& pad : padding) {
      const auto reply = wire::Reply::parse(R"({"id":1,"status":"success","params":{"values":[)" + record + "]}}" + pad);
      ASSERT_TRUE(reply) << record;
      const auto entries = reply->records("values");
      // Entries such as [1,2] or null count as well, so there is exactly one entry to dereference
      // below.
      ASSERT_EQ(entries.size(), 1u) << record;
      EXPECT_EQ(every_kind(*entries[0]), every_kind(JsonRecord(json))) << record << " with " << pad.size();
    }
  }
  // State types indexed from the reply: the same names and possible values,
  // or the same error.
  const auto index_text = [](const StateTypeIndex& index) {
    // The index is built before this lambda is entered, so the errors compared here are those from
    // check() and the lookups.
    try {
      index.check();
      std::string text = std::string(index.name_for("a")) + "," + std::string(index.name_for("b"));
      for (const char* id : {"a", "b"}) {
        const OrderedJson* possible = index.possible_values_for(id);
        // The bare word cannot be mistaken for a real value, since dump() puts quotes around JSON
        // text.
        text += "," + (possible != nullptr ? possible->dump() : std::string("none"));
      }
      return text;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // The first list names id "a" twice, as x and as z, and both sources must settle on the same
  // one. The others vary the form of possibleValues, leave out a name or an id, give a number as a
  // name, and include an entry that is no object.
  for (const std::string list : {R"([{"id":"a","name":"x"},{"id":"b","name":"y","unit":"W"},{"id":"a","name":"z"}])",
                                 R"([{"id":"a","name":"x","possibleValues":["Off",1,{"k":[2]}]},)"
                                 R"({"id":"b","name":"y","possibleValues":"Low"}])",
                                 R"([{"id":"a","name":"x"},{"id":"b"}])", R"([{"id":"a","name":"x"},{"name":"y"}])",
                                 R"([{"id":"a","name":"x"},{"id":"b","name":5}])", R"([{"id":"a","name":"x"},7])"}) {
    for (const auto& pad : padding) {
      const auto reply = wire::Reply::parse(R"({"params":{"stateTypes":)" + list + "}}" + pad);
      ASSERT_TRUE(reply) << list;
      EXPECT_EQ(index_text(StateTypeIndex::of(reply->records("stateTypes"))),
                index_text(StateTypeIndex::of(OrderedJson::parse(list))))
          << list << " with " << pad.size();
    }
  }
}

TEST(WireJson, QuotesAreBounded) {
  const OrderedJson big = std::string(10000, 'x');
  // The limit of 5 counts the opening quote, which leaves room for four x; the dots come on top.
  EXPECT_EQ(wire::bounded_dump(big, 5), "\"xxxx...");
  // nlohmann's dump() throws on invalid UTF-8 by default. Here the byte FF becomes U+FFFD, so bad
  // input can still be quoted.
  EXPECT_EQ(wire::bounded_dump(OrderedJson("\xFF")), "\"\xEF\xBF\xBD\"") << "invalid UTF-8 replaced";
}

}  // namespace
}  // namespace solvane
