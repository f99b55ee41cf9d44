/*
 * Turns raw JSON records into typed state values and checks which inputs each kind converts, which
 * it refuses with ValueError, and how the results compare and print. raw() and bounded() make the
 * input records, from_json() converts them, and the tests look at the fields or at the error.
 * Rules that hold for all nine kinds run over kAllKinds, which hides the differing types behind
 * one function signature. The tests share only constants, so their order does not matter.
 */
#include "solvane/foundation/state_vals.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"

namespace solvane {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kId = "a5d8d2b8-1a34-4a1e-9c3c-2f1d7c1e0b11";

// Carries the three keys that every kind needs but no bounds, so the Min and Range kinds refuse it
// as it stands.
StateJson raw(StateJson value) {
  return StateJson{{"filter", "StateValueFilterNone"}, {"stateTypeId", kId}, {"value", value}};
}

// The bounds are JSON values rather than numbers, so a test can pass 6.0 or 6 and see how each
// spelling converts.
StateJson bounded(StateJson value, StateJson min, StateJson max) {
  StateJson r = raw(std::move(value));
  r["minValue"] = std::move(min);
  r["maxValue"] = std::move(max);
  return r;
}

// Builds one kind and throws away the result: for the checks every kind shares.
struct Kind {
  const char* name;
  std::function<void(const StateJson&)> build;
};
template <typename SV>
Kind kind() {
  // The name is passed on as a bare C string, so kind_name must be null-terminated and outlive the
  // Kind. The lambda captures nothing, as the template argument fixes the type.
  return {SV::kind_name.data(), [](const StateJson& r) { (void)SV::from_json(r); }};
}
// A kind gets the shared checks only if it is listed here. It also needs its own branch in
// good_for() unless it accepts the number 5.
const Kind kAllKinds[] = {
    kind<StateVal>(),         kind<BoolStateVal>(),       kind<IntStateVal>(),
    kind<IntMinStateVal>(),   kind<IntRangeStateVal>(),   kind<FloatStateVal>(),
    kind<FloatRangeStateVal>(), kind<StrStateVal>(),      kind<DictStateVal>(),
};

// A value each kind accepts, with bounds for the bounded kinds.
StateJson good_for(std::string_view kind_name) {
  if (kind_name == "BoolStateVal") return raw(true);
  if (kind_name == "StrStateVal") return raw("Standard");
  if (kind_name == "DictStateVal") return raw({{"2024-01-01T00:00:00", 0.21}});
  // The plain, Int and Float kinds all land here: 5 converts to either number type and lies within
  // 0 to 10, and kinds without bounds ignore the extra keys.
  return bounded(5, 0, 10);
}

// Conversion goes by the number's value, not its spelling: 50 becomes the float 50.0, and 50.0 or
// -7.0 becomes an int because nothing is lost.
TEST(StateVals, IntegralNumberBuildsFloatAndIntKinds) {
  const FloatStateVal f = FloatStateVal::from_json(raw(50));
  EXPECT_EQ(f.value, 50.0);
  EXPECT_EQ(f.filter, "StateValueFilterNone");
  EXPECT_EQ(f.stateTypeId, kId);

  EXPECT_EQ(IntStateVal::from_json(raw(50)).value, 50);
  EXPECT_EQ(IntStateVal::from_json(raw(50.0)).value, 50);
  EXPECT_EQ(IntStateVal::from_json(raw(-7.0)).value, -7);
  EXPECT_EQ(FloatStateVal::from_json(raw(-0.25)).value, -0.25);
}

TEST(StateVals, BoundedKindsTakeTheirBounds) {
  // The minimum is written 6.0 and still gives the int 6, so bounds follow the same rule as
  // values.
  const IntRangeStateVal i = IntRangeStateVal::from_json(bounded(16, 6.0, 32));
  EXPECT_EQ(i.value, 16);
  EXPECT_EQ(i.minValue, 6);
  EXPECT_EQ(i.maxValue, 32);

  const FloatRangeStateVal f = FloatRangeStateVal::from_json(bounded(-1500.5, -5000, 5000));
  EXPECT_EQ(f.value, -1500.5);
  EXPECT_EQ(f.minValue, -5000.0);
  EXPECT_EQ(f.maxValue, 5000.0);

  StateJson only_min = raw(3);
  only_min["minValue"] = 1;
  EXPECT_EQ(IntMinStateVal::from_json(only_min).minValue, 1);
}

TEST(StateVals, ExtraKeysAreIgnored) {
  StateJson extra = bounded(20, 0, 100);
  extra["unit"] = "UnitPercentage";
  extra["thingId"] = "x";
  const IntRangeStateVal a = IntRangeStateVal::from_json(extra);
  const IntRangeStateVal b = IntRangeStateVal::from_json(bounded(20, 0, 100));
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.minValue, b.minValue);
  EXPECT_EQ(a.maxValue, b.maxValue);
  // The bounds of a bounded state are undeclared keys for the plain kinds.
  EXPECT_EQ(IntStateVal::from_json(bounded(20, 0, 100)).value, 20);
  EXPECT_EQ(FloatStateVal::from_json(bounded(20, 0, 100)).value, 20.0);
}

TEST(StateVals, UnconvertedAndMappingValuesKeepTheirContent) {
  // The later hour comes first in the text. A container that sorts its keys would put 00:00 in
  // front and fail the check on begin().
  const StateJson series = StateJson::parse(R"({"2024-01-01T01:00:00": 0.3, "2024-01-01T00:00:00": 0.2})");
  const DictStateVal d = DictStateVal::from_json(raw(series));
  EXPECT_EQ(d.value.begin().key(), "2024-01-01T01:00:00");  // nymea's order is kept
  EXPECT_EQ(d.value, series);

  EXPECT_EQ(StateVal::from_json(raw("text")).value, "text");
  EXPECT_EQ(StateVal::from_json(raw(1.5)).value, 1.5);
  // Empty text is a valid value, unlike null, which every kind refuses.
  EXPECT_EQ(StrStateVal::from_json(raw("")).value, "");
}

TEST(StateVals, RecordsMissingAKeyOrHoldingNullFailForEveryKind) {
  for (const Kind& k : kAllKinds) {
    SCOPED_TRACE(k.name);
    const StateJson good = good_for(k.name);
    // Without this check the throws below would prove nothing, since the record might be refused
    // for some other reason.
    EXPECT_NO_THROW(k.build(good));
    for (const char* key : {"value", "filter", "stateTypeId"}) {
      SCOPED_TRACE(key);
      // Each fault is made on a fresh copy, so one key at a time is wrong.
      StateJson missing = good;
      missing.erase(key);
      EXPECT_THROW(k.build(missing), ValueError);
      StateJson null = good;
      null[key] = nullptr;
      EXPECT_THROW(k.build(null), ValueError);
    }
    EXPECT_THROW(k.build(StateJson::array({1, 2})), ValueError);
    EXPECT_THROW(k.build(StateJson()), ValueError);
  }
}

TEST(StateVals, BoundedKindsRequireTheirBounds) {
  for (const char* bound : {"minValue", "maxValue"}) {
    SCOPED_TRACE(bound);
    StateJson r = bounded(5, 0, 10);
    r.erase(bound);
    EXPECT_THROW(IntRangeStateVal::from_json(r), ValueError);
    EXPECT_THROW(FloatRangeStateVal::from_json(r), ValueError);
    // The erase above removed this bound, so the record is rebuilt to leave the text "10" as its
    // sole fault. Numeric text is not converted.
    r = bounded(5, 0, 10);
    r[bound] = "10";
    EXPECT_THROW(IntRangeStateVal::from_json(r), ValueError);
  }
  EXPECT_THROW(IntMinStateVal::from_json(raw(3)), ValueError);
}

TEST(StateVals, ValuesOfTheWrongFormAreRejected) {
  // Booleans and numbers do not stand in for each other, and numeric text stays text. Both
  // 18446744073709551615 and 1e19 are whole numbers, but they lie above the signed 64-bit maximum
  // of about 9.22e18.
  const struct {
    const char* kind;
    std::function<void(const StateJson&)> build;
    StateJson value;
  } cases[] = {
      {"Bool from 1", kind<BoolStateVal>().build, 1},
      {"Bool from text", kind<BoolStateVal>().build, "true"},
      {"Int with a fraction", kind<IntStateVal>().build, 6.5},
      {"Int from bool", kind<IntStateVal>().build, true},
      {"Int from text", kind<IntStateVal>().build, "5"},
      {"Int too large", kind<IntStateVal>().build, 18446744073709551615ULL},
      {"Int from huge float", kind<IntStateVal>().build, 1e19},
      {"Float from bool", kind<FloatStateVal>().build, false},
      {"Float from text", kind<FloatStateVal>().build, "1.5"},
      {"Str from number", kind<StrStateVal>().build, 3},
      {"Dict from text", kind<DictStateVal>().build, "{}"},
      {"Dict from list", kind<DictStateVal>().build, StateJson::array()},
      {"IntRange with a fractional value", kind<IntRangeStateVal>().build, 6.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The bounds are present for the range kind's sake. 6.5 lies between 0 and 10, so its fraction
    // is what gets it refused.
    StateJson r = bounded(0, 0, 10);
    r["value"] = c.value;
    EXPECT_THROW(c.build(r), ValueError);
  }
  StateJson numeric_filter = raw(true);
  numeric_filter["filter"] = 0;
  EXPECT_THROW(BoolStateVal::from_json(numeric_filter), ValueError);
}

// One error must gather all the faults: 6.5 has a fraction, and filter and maxValue are absent.
// The two good keys must stay out of the message.
TEST(StateVals, ErrorNamesEveryFieldAtFault) {
  const StateJson r = {{"value", 6.5}, {"stateTypeId", kId}, {"minValue", 6}};
  try {
    (void)IntRangeStateVal::from_json(r);
    // If nothing were thrown, the matcher below would be skipped and the test would pass.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("IntRangeStateVal"), HasSubstr("value"),
                                HasSubstr("6.5"), HasSubstr("filter"), HasSubstr("maxValue"),
                                Not(HasSubstr("minValue")), Not(HasSubstr("stateTypeId"))));
  }
}

// The first two mappings differ in key order and in 2.0 against 2, yet count as the same. The
// third holds 3 under "b" and does not.
TEST(StateVals, SameValueComparesMappingsByContent) {
  const DictStateVal a = DictStateVal::from_json(raw(StateJson::parse(R"({"a": 1, "b": 2.0})")));
  const DictStateVal b = DictStateVal::from_json(raw(StateJson::parse(R"({"b": 2, "a": 1})")));
  const DictStateVal c = DictStateVal::from_json(raw(StateJson::parse(R"({"a": 1, "b": 3})")));
  EXPECT_TRUE(same_value(a, b));
  EXPECT_FALSE(same_value(a, c));
  EXPECT_TRUE(same_value(FloatStateVal::from_json(raw(50)), FloatStateVal::from_json(raw(50.0))));
  EXPECT_FALSE(same_value(BoolStateVal::from_json(raw(true)), BoolStateVal::from_json(raw(false))));
}

TEST(StateVals, ReprShowsFieldsInDeclarationOrder) {
  EXPECT_EQ(FloatStateVal::from_json(raw(50)).repr(),
            "FloatStateVal(value=50.0, filter='StateValueFilterNone', stateTypeId='" +
                std::string(kId) + "')");
  // bounded() adds minValue before maxValue, but the output has maxValue first, so the order comes
  // from the type and not from the record.
  EXPECT_EQ(IntRangeStateVal::from_json(bounded(16, 6, 32)).repr(),
            "IntRangeStateVal(value=16, filter='StateValueFilterNone', stateTypeId='" +
                std::string(kId) + "', maxValue=32, minValue=6)");
  EXPECT_THAT(BoolStateVal::from_json(raw(true)).repr(), HasSubstr("(value=True,"));
}

}  // namespace
}  // namespace solvane
