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
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace solvane {

using StateJson = nlohmann::ordered_json;
// Integer state values (percentages, currents, phase counts, powers, slots).
using StateInt = long long;

// One member of a raw state value record, as a reader holds it: scalars and
// text as they are, anything else only as JSON on demand.
struct RawMember {
  enum class Kind { Missing, Null, Boolean, Integer, Unsigned, Float, Text, Array, Object };
  Kind kind = Kind::Missing;
  bool boolean = false;
  long long integer = 0;
  unsigned long long unsigned_integer = 0;
  double number = 0.0;
  std::string_view text;
};

// A raw state value record however it was read (a JSON value, or a reply
// still in the parser's hands): what the records are built from. Members
// follow JSON's reading: a non-negative integer is Unsigned, a negative one
// Integer; a repeated key gives its last value.
class RawRecord {
 public:
  virtual ~RawRecord() = default;
  virtual bool is_object() const = 0;
  virtual RawMember member(std::string_view key) const = 0;
  // A member's value (`key`), or the whole record (empty key), as JSON.
  virtual StateJson json(std::string_view key) const = 0;
};

// A thing class's state types by id, as state values are filed by, with the
// possible values of those that list them. A list that is none, or a state
// type without a text "id" or "name", is kept as the error and raised where
// the index is used.
class StateTypeIndex {
 public:
  static StateTypeIndex of(const StateJson& raw_state_types);
  static StateTypeIndex of(std::span<const RawRecord* const> raw_state_types);
  // Raises the error of the state types, if any.
  void check() const;
  // The state's name; LookupError for an id no state type has.
  std::string_view name_for(std::string_view state_type_id) const;
  // The state type's "possibleValues" list as nymea gave it; null where it
  // gives none (or no list) or no state type has the id.
  const StateJson* possible_values_for(std::string_view state_type_id) const;

 private:
  struct Entry {
    std::string id;
    std::string name;
    StateJson possible_values;  // a list, or null
  };
  using Entries = std::vector<Entry>;  // by id; of one id the later
  const Entry* find(std::string_view state_type_id) const;
  // Shared: an index is copied for each device of its class.
  std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
  std::exception_ptr error_;
};

// The record of a JSON value.
class JsonRecord final : public RawRecord {
 public:
  explicit JsonRecord(const StateJson& raw) : raw_(&raw) {}
  bool is_object() const override { return raw_->is_object(); }
  RawMember member(std::string_view key) const override;
  StateJson json(std::string_view key) const override;

 private:
  const StateJson* raw_;
};

// The items of a JSON list as raw records (the list must outlive them).
class JsonRecords {
 public:
  explicit JsonRecords(const StateJson& list);
  JsonRecords(const JsonRecords&) = delete;
  JsonRecords& operator=(const JsonRecords&) = delete;
  std::span<const RawRecord* const> entries() const { return entries_; }

 private:
  std::vector<JsonRecord> records_;
  std::vector<const RawRecord*> entries_;
};

// Any JSON value, kept unconverted. Never used by a states record on its own.
struct StateVal {
  static constexpr std::string_view kind_name = "StateVal";
  StateJson value;
  std::string filter;
  std::string stateTypeId;

  static StateVal from_json(const StateJson& raw);
  static StateVal from_raw(const RawRecord& raw);
  // "StateVal(value=..., filter='...', stateTypeId='...')", Python-style.
  std::string repr() const;
};

struct BoolStateVal {
  static constexpr std::string_view kind_name = "BoolStateVal";
  bool value = false;
  std::string filter;
  std::string stateTypeId;

  static BoolStateVal from_json(const StateJson& raw);
  static BoolStateVal from_raw(const RawRecord& raw);
  std::string repr() const;
};

struct IntStateVal {
  static constexpr std::string_view kind_name = "IntStateVal";
  StateInt value = 0;
  std::string filter;
  std::string stateTypeId;

  static IntStateVal from_json(const StateJson& raw);
  static IntStateVal from_raw(const RawRecord& raw);
  std::string repr() const;
};

struct IntMinStateVal {
  static constexpr std::string_view kind_name = "IntMinStateVal";
  StateInt value = 0;
  std::string filter;
  std::string stateTypeId;
  StateInt minValue = 0;

  static IntMinStateVal from_json(const StateJson& raw);
  static IntMinStateVal from_raw(const RawRecord& raw);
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
  static IntRangeStateVal from_raw(const RawRecord& raw);
  std::string repr() const;
};

struct FloatStateVal {
  static constexpr std::string_view kind_name = "FloatStateVal";
  double value = 0.0;
  std::string filter;
  std::string stateTypeId;

  static FloatStateVal from_json(const StateJson& raw);
  static FloatStateVal from_raw(const RawRecord& raw);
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
  static FloatRangeStateVal from_raw(const RawRecord& raw);
  std::string repr() const;
};

struct StrStateVal {
  static constexpr std::string_view kind_name = "StrStateVal";
  std::string value;
  std::string filter;
  std::string stateTypeId;

  static StrStateVal from_json(const StateJson& raw);
  static StrStateVal from_raw(const RawRecord& raw);
  std::string repr() const;
};

// `value` is a JSON object with text keys (e.g. a price series).
struct DictStateVal {
  static constexpr std::string_view kind_name = "DictStateVal";
  StateJson value;
  std::string filter;
  std::string stateTypeId;

  static DictStateVal from_json(const StateJson& raw);
  static DictStateVal from_raw(const RawRecord& raw);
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
