#pragma once
// Typed copies of one nymea state of one thing, as of the last poll.
//
// Each kind is built from the raw state value object nymea delivers
// ({"stateTypeId", "value", "filter", and "minValue"/"maxValue" for bounded
// states}; other keys are ignored) by its static `from_json`. Construction
// converts every field to the kind's type or throws ValueError naming every
// field at fault; nothing half-built ever escapes. Records are plain,
// immutable-by-convention values: devices build a fresh set every poll.
//
// Conversions:
//   floating point  any JSON number (50 -> 50.0)
//   integer         a JSON integer, or a number without fractional part (50.0 -> 50);
//                   a fractional part or a value outside the integer range is rejected
//   boolean         JSON true/false only
//   text            JSON text only
//   mapping         a JSON object, kept as delivered (key order included)
//   StateVal        any JSON value except null, kept unconverted
// A missing key or a null fails for every field.
//
// Comparing values: use `same_value` rather than `==` on `value`, so that
// mappings compare by content regardless of key order.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace solvane {

using StateJson = nlohmann::ordered_json;
// Integer state values (percentages, currents, phase counts, powers, slots).
using StateInt = long long;

// Any JSON value, kept unconverted. Never used by a states record on its own.
struct StateVal {
  static constexpr std::string_view kind_name = "StateVal";
  StateJson value;
  std::string filter;
  std::string stateTypeId;

  static StateVal from_json(const StateJson& raw);
  // "StateVal(value=..., filter='...', stateTypeId='...')", Python-style.
  std::string repr() const;
};

struct BoolStateVal {
  static constexpr std::string_view kind_name = "BoolStateVal";
  bool value = false;
  std::string filter;
  std::string stateTypeId;

  static BoolStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct IntStateVal {
  static constexpr std::string_view kind_name = "IntStateVal";
  StateInt value = 0;
  std::string filter;
  std::string stateTypeId;

  static IntStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct IntMinStateVal {
  static constexpr std::string_view kind_name = "IntMinStateVal";
  StateInt value = 0;
  std::string filter;
  std::string stateTypeId;
  StateInt minValue = 0;

  static IntMinStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct IntRangeStateVal {
  static constexpr std::string_view kind_name = "IntRangeStateVal";
  StateInt value = 0;
  std::string filter;
  std::string stateTypeId;
  StateInt maxValue = 0;
  StateInt minValue = 0;

  static IntRangeStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct FloatStateVal {
  static constexpr std::string_view kind_name = "FloatStateVal";
  double value = 0.0;
  std::string filter;
  std::string stateTypeId;

  static FloatStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct FloatRangeStateVal {
  static constexpr std::string_view kind_name = "FloatRangeStateVal";
  double value = 0.0;
  std::string filter;
  std::string stateTypeId;
  double maxValue = 0.0;
  double minValue = 0.0;

  static FloatRangeStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

struct StrStateVal {
  static constexpr std::string_view kind_name = "StrStateVal";
  std::string value;
  std::string filter;
  std::string stateTypeId;

  static StrStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

// `value` is a JSON object with text keys (e.g. a price series).
struct DictStateVal {
  static constexpr std::string_view kind_name = "DictStateVal";
  StateJson value;
  std::string filter;
  std::string stateTypeId;

  static DictStateVal from_json(const StateJson& raw);
  std::string repr() const;
};

// Whether two records of one kind hold the same value: numbers by value,
// texts and booleans by equality, JSON values by content (object members
// regardless of order).
template <typename SV>
bool same_value(const SV& a, const SV& b) {
  return a.value == b.value;
}
bool same_value(const StateVal& a, const StateVal& b);
bool same_value(const DictStateVal& a, const DictStateVal& b);

}  // namespace solvane
