/*
 * Turns raw state records into typed values and looks up state types by id. The `from_json` and
 * `from_raw` factories run through one template, `build`, whose reader checks each field, gathers
 * the faults and throws them together at the end. `JsonRecord` puts a parsed JSON value behind the
 * `RawRecord` interface, so both factories share that path. `StateTypeIndex::of` copies ids, names
 * and value lists into a sorted, shared vector that the lookups search by halving. A malformed
 * list of state types does not throw there: the exception is stored and surfaces in `check`, which
 * has to be called before a lookup to see it.
 */
#include "solvane/foundation/state_vals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/json_util.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {
namespace {

using value_t = StateJson::value_t;

// A short rendering of an offending value for the error text; price series can
// be long.
std::string brief(const StateJson& value) {
  constexpr std::size_t limit = 60;
  std::string text = value.dump();
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

using Kind = RawMember::Kind;

// Takes the fields of one raw object and collects every fault, so that one
// error names them all.
class FieldReader {
 public:
  // Throws at once instead of collecting, since nothing that is not an object has fields to read.
  // Only a reference and a view are kept, so the record and the kind name must outlive the reader.
  FieldReader(const RawRecord& raw, std::string_view kind) : raw_(raw), kind_(kind) {
    if (!raw.is_object()) {
      throw ValueError(fmt::format("Invalid {}: expected a state value object, got {}", kind,
                                   brief(raw.json({}))));
    }
  }

  void take(const char* key, bool& out) {
    const auto v = find(key);
    if (!v) return;
    if (v->kind == Kind::Boolean) {
      out = v->boolean;
    } else {
      fault(key, "not a boolean");
    }
  }

  // Takes 50 and 50.0 as 50, and rejects 50.5. An unsigned value above 2^63 - 1 is reported as out
  // of range rather than wrapped to a negative number.
  void take(const char* key, StateInt& out) {
    const auto v = find(key);
    if (!v) return;
    constexpr auto max = std::numeric_limits<StateInt>::max();
    switch (v->kind) {
      case Kind::Integer:
        out = v->integer;
        return;
      case Kind::Unsigned:
        if (v->unsigned_integer <= static_cast<unsigned long long>(max)) {
          out = static_cast<StateInt>(v->unsigned_integer);
          return;
        }
        fault(key, "integer out of range");
        return;
      case Kind::Float: {
        // The range test has to come before the cast, because casting a double that does not fit
        // is undefined behaviour. The upper bound is exclusive: the maximum, 2^63 - 1, has no
        // exact double and would round up to 2^63.
        const double d = v->number;
        // 2^63 is exact as a double; the range is [-2^63, 2^63).
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
          out = static_cast<StateInt>(d);
          return;
        }
        fault(key, "not an integer");
        return;
      }
      default:
        fault(key, "not an integer");
    }
  }

  // Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes
  // 9007199254740992.
  void take(const char* key, double& out) {
    const auto v = find(key);
    if (!v) return;
    switch (v->kind) {
      case Kind::Integer:
        out = static_cast<double>(v->integer);
        return;
      case Kind::Unsigned:
        out = static_cast<double>(v->unsigned_integer);
        return;
      case Kind::Float:
        out = v->number;
        return;
      default:
        fault(key, "not a number");
    }
  }

  void take(const char* key, std::string& out) {
    const auto v = find(key);
    if (!v) return;
    if (v->kind == Kind::Text) {
      // The member's text is only a view into the record; this assignment makes the copy that lets
      // the result outlive it.
      out = v->text;
    } else {
      fault(key, "not a text");
    }
  }

  // Any JSON value but null.
  void take_any(const char* key, StateJson& out) {
    if (find(key)) out = raw_.json(key);
  }

  void take_mapping(const char* key, StateJson& out) {
    const auto v = find(key);
    if (!v) return;
    if (v->kind == Kind::Object) {
      out = raw_.json(key);
    } else {
      fault(key, "not a mapping");
    }
  }

  // Must follow the last take. A faulty field leaves its target at the default, so without this
  // call a record with a missing value would pass as 0 or false. The text reads like "Invalid
  // IntStateVal: value: null; filter: missing", in the order of the takes.
  void finish() const {
    if (faults_.empty()) return;
    std::string text = fmt::format("Invalid {}: ", kind_);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (i > 0) text += "; ";
      text += faults_[i];
    }
    throw ValueError(text);
  }

 private:
  // The key's member, or none (and a fault) when it is missing or null.
  std::optional<RawMember> find(const char* key) {
    // Records the fault itself, so callers just return on an empty result and a key is not
    // reported twice.
    RawMember v = raw_.member(key);
    if (v.kind == Kind::Missing) {
      faults_.push_back(fmt::format("{}: missing", key));
      return std::nullopt;
    }
    if (v.kind == Kind::Null) {
      faults_.push_back(fmt::format("{}: null", key));
      return std::nullopt;
    }
    return v;
  }

  // The value is made into JSON only for the error text.
  void fault(const char* key, std::string_view what) {
    faults_.push_back(fmt::format("{}: {}: {}", key, what, brief(raw_.json(key))));
  }

  const RawRecord& raw_;
  std::string_view kind_;
  std::vector<std::string> faults_;
};

// The kind is resolved at compile time. `StateVal` and `DictStateVal` both store a `StateJson`, so
// overloading on the field type could not tell them apart; they are named explicitly, and the
// remaining kinds pick a `take` by the type of `value`.
template <typename SV>
SV build(const RawRecord& raw) {
  FieldReader reader(raw, SV::kind_name);
  SV sv;
  if constexpr (std::is_same_v<SV, StateVal>) {
    reader.take_any("value", sv.value);
  } else if constexpr (std::is_same_v<SV, DictStateVal>) {
    reader.take_mapping("value", sv.value);
  } else {
    reader.take("value", sv.value);
  }
  reader.take("filter", sv.filter);
  reader.take("stateTypeId", sv.stateTypeId);
  // The bounds are read only for kinds that declare them. The test works because `sv` has a
  // template-dependent type; outside a template a missing member would be a compile error, not
  // false.
  if constexpr (requires { sv.maxValue; }) reader.take("maxValue", sv.maxValue);
  if constexpr (requires { sv.minValue; }) reader.take("minValue", sv.minValue);
  // Some fields of `sv` may still hold defaults at this point; throwing here keeps such a record
  // from being returned.
  reader.finish();
  return sv;
}

// One name for all value types lets `repr_of` treat the kinds alike. Each type has its exact
// overload, so a bool is not converted to an integer on the way.
std::string repr_value(const StateJson& value) { return pyfmt::py_repr(value); }
std::string repr_value(bool value) { return pyfmt::py_repr(value); }
std::string repr_value(StateInt value) { return pyfmt::py_repr(value); }
std::string repr_value(double value) { return pyfmt::py_repr(value); }
std::string repr_value(const std::string& value) { return pyfmt::py_repr(value); }

// Fields in declaration order, as Python shows a record.
template <typename SV>
std::string repr_of(const SV& sv) {
  // An `IntMinStateVal` gives, for example, "IntMinStateVal(value=6, filter='a', stateTypeId='b',
  // minValue=0)".
  std::string text = fmt::format("{}(value={}, filter={}, stateTypeId={}", SV::kind_name,
                                 repr_value(sv.value), pyfmt::py_repr(sv.filter),
                                 pyfmt::py_repr(sv.stateTypeId));
  if constexpr (requires { sv.maxValue; }) text += ", maxValue=" + repr_value(sv.maxValue);
  if constexpr (requires { sv.minValue; }) text += ", minValue=" + repr_value(sv.minValue);
  text += ')';
  return text;
}

}  // namespace

// The temporary `JsonRecord` only points at `raw` and lives until `build` has returned, by which
// time the fields have been copied out.
StateVal StateVal::from_json(const StateJson& raw) { return build<StateVal>(JsonRecord(raw)); }
StateVal StateVal::from_raw(const RawRecord& raw) { return build<StateVal>(raw); }
BoolStateVal BoolStateVal::from_json(const StateJson& raw) { return build<BoolStateVal>(JsonRecord(raw)); }
BoolStateVal BoolStateVal::from_raw(const RawRecord& raw) { return build<BoolStateVal>(raw); }
IntStateVal IntStateVal::from_json(const StateJson& raw) { return build<IntStateVal>(JsonRecord(raw)); }
IntStateVal IntStateVal::from_raw(const RawRecord& raw) { return build<IntStateVal>(raw); }
IntMinStateVal IntMinStateVal::from_json(const StateJson& raw) { return build<IntMinStateVal>(JsonRecord(raw)); }
IntMinStateVal IntMinStateVal::from_raw(const RawRecord& raw) { return build<IntMinStateVal>(raw); }
IntRangeStateVal IntRangeStateVal::from_json(const StateJson& raw) { return build<IntRangeStateVal>(JsonRecord(raw)); }
IntRangeStateVal IntRangeStateVal::from_raw(const RawRecord& raw) { return build<IntRangeStateVal>(raw); }
FloatStateVal FloatStateVal::from_json(const StateJson& raw) { return build<FloatStateVal>(JsonRecord(raw)); }
FloatStateVal FloatStateVal::from_raw(const RawRecord& raw) { return build<FloatStateVal>(raw); }
FloatRangeStateVal FloatRangeStateVal::from_json(const StateJson& raw) { return build<FloatRangeStateVal>(JsonRecord(raw)); }
FloatRangeStateVal FloatRangeStateVal::from_raw(const RawRecord& raw) { return build<FloatRangeStateVal>(raw); }
StrStateVal StrStateVal::from_json(const StateJson& raw) { return build<StrStateVal>(JsonRecord(raw)); }
StrStateVal StrStateVal::from_raw(const RawRecord& raw) { return build<StrStateVal>(raw); }
DictStateVal DictStateVal::from_json(const StateJson& raw) { return build<DictStateVal>(JsonRecord(raw)); }
DictStateVal DictStateVal::from_raw(const RawRecord& raw) { return build<DictStateVal>(raw); }

std::string StateVal::repr() const { return repr_of(*this); }
std::string BoolStateVal::repr() const { return repr_of(*this); }
std::string IntStateVal::repr() const { return repr_of(*this); }
std::string IntMinStateVal::repr() const { return repr_of(*this); }
std::string IntRangeStateVal::repr() const { return repr_of(*this); }
std::string FloatStateVal::repr() const { return repr_of(*this); }
std::string FloatRangeStateVal::repr() const { return repr_of(*this); }
std::string StrStateVal::repr() const { return repr_of(*this); }
std::string DictStateVal::repr() const { return repr_of(*this); }

// An absent key returns the default member, whose kind is Missing. Objects and arrays report just
// their kind; their content is fetched through `json`.
RawMember JsonRecord::member(std::string_view key) const {
  RawMember m;
  const auto it = raw_->find(key);
  if (it == raw_->end()) return m;
  switch (it->type()) {
    case value_t::null:
      m.kind = Kind::Null;
      break;
    case value_t::boolean:
      m.kind = Kind::Boolean;
      m.boolean = it->get<bool>();
      break;
    case value_t::number_integer:
      m.kind = Kind::Integer;
      m.integer = it->get<long long>();
      break;
    case value_t::number_unsigned:
      m.kind = Kind::Unsigned;
      m.unsigned_integer = it->get<unsigned long long>();
      break;
    case value_t::number_float:
      m.kind = Kind::Float;
      m.number = it->get<double>();
      break;
    case value_t::string:
      m.kind = Kind::Text;
      // Taken by reference, so that the view points into the JSON value itself; a string returned
      // by value would be gone after this statement. The view is good only while that value lives
      // unchanged.
      m.text = it->get_ref<const std::string&>();
      break;
    case value_t::object:
      m.kind = Kind::Object;
      break;
    default:  // arrays (binary values never come from JSON text)
      m.kind = Kind::Array;
  }
  return m;
}

// The records are all in place before their addresses are taken, since growing `records_` could
// move them and leave `entries_` dangling.
JsonRecords::JsonRecords(const StateJson& list) {
  records_.reserve(list.size());
  for (const auto& item : list) records_.emplace_back(item);
  entries_.reserve(records_.size());
  for (const auto& record : records_) entries_.push_back(&record);
}

// Returns a copy. An absent key and a null member both give null here; `member` tells them apart.
StateJson JsonRecord::json(std::string_view key) const {
  if (key.empty()) return *raw_;
  const auto it = raw_->find(key);
  return it == raw_->end() ? StateJson() : *it;
}

StateTypeIndex StateTypeIndex::of(const StateJson& raw_state_types) {
  if (!raw_state_types.is_array()) {
    StateTypeIndex index;
    index.error_ = std::make_exception_ptr(TypeError("State types must be a list"));
    return index;
  }
  // The temporary list of records lasts until the end of this statement, which is enough because
  // the index copies what it keeps.
  return of(JsonRecords(raw_state_types).entries());
}

StateTypeIndex StateTypeIndex::of(std::span<const RawRecord* const> raw_state_types) {
  StateTypeIndex index;
  const auto text_at = [](const RawRecord& record, const char* key) {
    // An item that is not an object is treated as having no such member, so it ends in the same
    // LookupError.
    const RawMember member = record.is_object() ? record.member(key) : RawMember{};
    if (member.kind != RawMember::Kind::Text) {
      throw LookupError(fmt::format("State type without a text '{}'", key));
    }
    return std::string(member.text);
  };
  Entries entries;
  try {
    entries.reserve(raw_state_types.size());
    for (const RawRecord* state_type : raw_state_types) {
      std::string id = text_at(*state_type, "id");
      std::string name = text_at(*state_type, "name");
      // Read once per class: only a list is kept.
      StateJson possible;
      // Without an array `possible` stays null, which `possible_values_for` later reports as a
      // null pointer.
      if (state_type->member("possibleValues").kind == RawMember::Kind::Array) {
        possible = state_type->json("possibleValues");
      }
      entries.push_back({std::move(id), std::move(name), std::move(possible)});
    }
  } catch (const LookupError&) {
    // The first bad state type spoils the whole index: the entries read so far are dropped and the
    // shared list stays empty.
    index.error_ = std::current_exception();
    return index;
  }
  // Stability matters for repeated ids: they stay in input order, so that `find` can pick the
  // later one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  index.entries_ = std::make_shared<const Entries>(std::move(entries));
  return index;
}

void StateTypeIndex::check() const {
  if (error_) std::rethrow_exception(error_);
}

const StateTypeIndex::Entry* StateTypeIndex::find(std::string_view state_type_id) const {
  const Entries& entries = *entries_;
  // The search lands just past the last entry with the id, so the one before it is the candidate.
  // With ids a, b, b, c, looking up b stops at c and yields the second b. If nothing sorts at or
  // before the id there is no candidate to step back to.
  auto end = std::upper_bound(entries.begin(), entries.end(), state_type_id,
                              [](std::string_view id, const Entry& entry) { return id < entry.id; });
  return end == entries.begin() || std::prev(end)->id != state_type_id ? nullptr : &*std::prev(end);
}

// The view points into the shared entries and stays valid while some copy of the index holds them.
// An index with a stored error has no entries, so it fails here with the unknown-id message unless
// `check` ran first.
std::string_view StateTypeIndex::name_for(std::string_view state_type_id) const {
  const Entry* entry = find(state_type_id);
  if (entry == nullptr) throw LookupError("No state type with id " + pyfmt::py_repr(state_type_id));
  return entry->name;
}

// An unknown id gives null instead of throwing. An empty list still gives a pointer, so callers
// can tell it from no list.
const StateJson* StateTypeIndex::possible_values_for(std::string_view state_type_id) const {
  const Entry* entry = find(state_type_id);
  return entry != nullptr && entry->possible_values.is_array() ? &entry->possible_values : nullptr;
}

// These overloads win over the header's template, being non-templates that match equally well, and
// so replace its `==` for the JSON-valued kinds.
bool same_value(const StateVal& a, const StateVal& b) { return json_deep_equal(a.value, b.value); }
bool same_value(const DictStateVal& a, const DictStateVal& b) {
  return json_deep_equal(a.value, b.value);
}

}  // namespace solvane
