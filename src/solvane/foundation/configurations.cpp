/*
 * Turns JSON objects into typed configuration records and back, and gives records a Python-style
 * text form. A constexpr field table per record type pairs each JSON name with a pointer to its
 * member, and one set of generic functions walks that table to read, write and print, while
 * overloads chosen by the member's type handle the single value. Reading starts from a default
 * record and overwrites what fits, collecting an issue for whatever did not, so one bad member
 * need not cost the whole record. The EMS configuration is read on top of this, list by list, with
 * the issues of its entries passed on under the list's key. The templates are defined here and
 * instantiated by a macro, which has to follow their definitions.
 */
#include "solvane/foundation/configurations.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

// ---------------------------------------------------------------- enumerations

std::string_view name(PhaseMode mode) {
  // There is no default case: a mode outside the three enumerators, from a cast for instance,
  // falls through to the empty name below rather than throwing.
  switch (mode) {
    case PhaseMode::AutomaticPhaseSwitching: return "AutomaticPhaseSwitching";
    case PhaseMode::StayIn1Phase: return "StayIn1Phase";
    case PhaseMode::StayIn3Phases: return "StayIn3Phases";
  }
  return "";
}

// The value stands without quotes here, unlike in the OptimizationMode version, which passes its
// text through pyfmt::py_repr.
std::string py_repr(PhaseMode mode) {
  return fmt::format("<PhaseMode.{}: {}>", name(mode), value(mode));
}

namespace {

struct OptimizationModeInfo {
  OptimizationMode mode;
  std::string_view name;
  std::string_view value;
};

// The one place that ties an enumerator to its name and its JSON text. A new enumerator needs a
// row here: without one, info() throws for it, and so do value(), name(), py_repr() and writing a
// record that holds it.
constexpr OptimizationModeInfo kOptimizationModes[] = {
    {OptimizationMode::PV_SURPLUS, "PV_SURPLUS", "OptimizationModePvSurplus"},
    {OptimizationMode::MANUAL_ON, "MANUAL_ON", "OptimizationModeManualOn"},
    {OptimizationMode::MANUAL_OFF, "MANUAL_OFF", "OptimizationModeManualOff"},
    {OptimizationMode::NO_CONTROL, "NO_CONTROL", "OptimizationModeNoControl"},
};

// Compares with the JSON text, not the enumerator name: "OptimizationModeManualOn" is found,
// "MANUAL_ON" is not. The match is exact in case and spacing. The pointer goes into the static
// table, so it stays valid; null means no match.
const OptimizationModeInfo* find_mode(std::string_view text) {
  for (const auto& i : kOptimizationModes) {
    if (i.value == text) return &i;
  }
  return nullptr;
}

// The throw is reached by a number cast to the enum that has no row; the message shows that
// number, as there is no name to show.
const OptimizationModeInfo& info(OptimizationMode mode) {
  for (const auto& i : kOptimizationModes) {
    if (i.mode == mode) return i;
  }
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", static_cast<int>(mode)));
}

}  // namespace

// The views refer to string literals in the table, so callers may keep them.
std::string_view value(OptimizationMode mode) { return info(mode).value; }
std::string_view name(OptimizationMode mode) { return info(mode).name; }

std::string py_repr(OptimizationMode mode) {
  return fmt::format("<OptimizationMode.{}: {}>", name(mode), pyfmt::py_repr(value(mode)));
}

// For callers that want an exception on an unknown text. The JSON reader calls find_mode itself
// and reports a problem instead, so that one bad member does not end the reading.
OptimizationMode optimization_mode_from_value(std::string_view text) {
  if (const auto* found = find_mode(text)) return found->mode;
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", pyfmt::py_repr(text)));
}

// ---------------------------------------------------------------- field tables

namespace {

// One row of a record's table. T differs from row to row, so the rows sit in a tuple and are
// visited with std::apply, and T picks the overload of read, write and text.
template <typename R, typename T>
struct Field {
  std::string_view name;
  T R::*member;
  // A bad value here gives no record rather than the default.
  bool refuse_bad = false;
};

template <typename R, typename T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member, false};
}

// A field whose default its readers cannot act on in place of a bad value.
template <typename R, typename T>
constexpr Field<R, T> field_without_fallback(std::string_view name, T R::*member) {
  return {name, member, true};
}

// Per record: its type name, a default record and its fields in declaration order.
template <typename R>
struct Schema;

// The order of the rows is also the order of the keys in the JSON output and of the parts in the
// text form. A member left out of the table is neither read, written nor printed, and its key in
// the JSON is reported as unknown.
template <>
struct Schema<DevConfigPvSurplus> {
  using R = DevConfigPvSurplus;
  static constexpr std::string_view type_name = "DevConfigPvSurplus";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("filterTimeConstant", &R::filterTimeConstant),
      field("postSwitchTimeout", &R::postSwitchTimeout), field("pidKp", &R::pidKp),
      field("pidKi", &R::pidKi), field("pidKd", &R::pidKd), field("pidSetpoint", &R::pidSetpoint));
};

// Three members have no fallback here: a value that does not fit in optimizationMode,
// priceThreshold or chargingSchedule refuses the whole record. That concerns values that are
// present; leaving one of these keys out keeps its default without an issue.
template <>
struct Schema<ChargingConfiguration> {
  using R = ChargingConfiguration;
  static constexpr std::string_view type_name = "ChargingConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("optimizationEnabled", &R::optimizationEnabled), field("carThingId", &R::carThingId),
      field("endTime", &R::endTime), field("evChargerThingId", &R::evChargerThingId),
      field("targetPercentage", &R::targetPercentage),
      field_without_fallback("optimizationMode", &R::optimizationMode),
      field("uniqueIdentifier", &R::uniqueIdentifier),
      field("controllableLocalSystem", &R::controllableLocalSystem),
      field_without_fallback("priceThreshold", &R::priceThreshold),
      field("relativePriceEnabled", &R::relativePriceEnabled),
      field("desiredPhaseCount", &R::desiredPhaseCount),
      field_without_fallback("chargingSchedule", &R::chargingSchedule),
      field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn),
      field("switchDelayPhase", &R::switchDelayPhase));
};

template <>
struct Schema<ChargingOptimizationConfiguration> {
  using R = ChargingOptimizationConfiguration;
  static constexpr std::string_view type_name = "ChargingOptimizationConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("evChargerThingId", &R::evChargerThingId),
      field("reenableChargepoint", &R::reenableChargepoint), field("p_value", &R::p_value),
      field("i_value", &R::i_value), field("d_value", &R::d_value),
      field("setpoint", &R::setpoint),
      field("controllableLocalSystem", &R::controllableLocalSystem));
};

template <>
struct Schema<BatteryConfiguration> {
  using R = BatteryConfiguration;
  static constexpr std::string_view type_name = "BatteryConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("batteryThingId", &R::batteryThingId),
      field("optimizationEnabled", &R::optimizationEnabled),
      field("controllableLocalSystem", &R::controllableLocalSystem),
      field("priceThreshold", &R::priceThreshold),
      field("relativePriceEnabled", &R::relativePriceEnabled), field("chargeOnce", &R::chargeOnce),
      field("avoidZeroFeedInEnabled", &R::avoidZeroFeedInEnabled),
      field("avoidZeroFeedInActive", &R::avoidZeroFeedInActive),
      field("dischargePriceThreshold", &R::dischargePriceThreshold),
      field("blockBatteryOnGridConsumption", &R::blockBatteryOnGridConsumption),
      field("maxElectricalPower", &R::maxElectricalPower),
      field("targetSocPvSurplus", &R::targetSocPvSurplus),
      field("batteryPowerMargin", &R::batteryPowerMargin),
      field("batteryPowerRateLimit", &R::batteryPowerRateLimit),
      field("fullymanagableBattery", &R::fullymanagableBattery), field("maxSoC", &R::maxSoC),
      field("minSoC", &R::minSoC), field("taperSoC", &R::taperSoC));
};

template <>
struct Schema<HeatingRodConfiguration> {
  using R = HeatingRodConfiguration;
  static constexpr std::string_view type_name = "HeatingRodConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("heatingRodThingId", &R::heatingRodThingId),
      field("optimizationEnabled", &R::optimizationEnabled),
      field("maxElectricalPower", &R::maxElectricalPower),
      field("controllableLocalSystem", &R::controllableLocalSystem));
};

template <>
struct Schema<SwitchConfiguration> {
  using R = SwitchConfiguration;
  static constexpr std::string_view type_name = "SwitchConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("switchThingId", &R::switchThingId), field("optimizationMode", &R::optimizationMode),
      field("maxElectricalPower", &R::maxElectricalPower),
      field("pvSurplusThreshold", &R::pvSurplusThreshold),
      field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn),
      field("durationMaxTotal", &R::durationMaxTotal),
      field("controllableLocalSystem", &R::controllableLocalSystem));
};

template <>
struct Schema<HeatingConfiguration> {
  using R = HeatingConfiguration;
  static constexpr std::string_view type_name = "HeatingConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("heatPumpThingId", &R::heatPumpThingId),
      field("optimizationEnabled", &R::optimizationEnabled),
      field("maxElectricalPower", &R::maxElectricalPower),
      field("maxThermalEnergy", &R::maxThermalEnergy),
      field("priceThreshold", &R::priceThreshold),
      field("relativePriceEnabled", &R::relativePriceEnabled), field("houseType", &R::houseType),
      field("optimizationMode", &R::optimizationMode),
      field("floorHeatingArea", &R::floorHeatingArea),
      field("heatMeterThingId", &R::heatMeterThingId),
      field("controllableLocalSystem", &R::controllableLocalSystem),
      field("meanSgr2", &R::meanSgr2), field("meanSgr3", &R::meanSgr3),
      field("pvSurplusThreshold", &R::pvSurplusThreshold),
      field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn),
      field("durationMaxTotal", &R::durationMaxTotal),
      field("durationMinDwell", &R::durationMinDwell));
};

// The one table with a `required` key, which read_impl detects at compile time. The id that make()
// passes is a placeholder: a readable thingId replaces it, and a missing or bad one refuses the
// record, so the placeholder does not reach a caller through reading.
template <>
struct Schema<PriolistEntry> {
  using R = PriolistEntry;
  static constexpr std::string_view type_name = "PriolistEntry";
  static constexpr std::string_view required = "thingId";
  static R make() { return R(""); }
  static constexpr auto fields =
      std::make_tuple(field_without_fallback("thingId", &R::thingId), field("locked", &R::locked));
};

// ---------------------------------------------------------------- JSON to fields

using Json = nlohmann::ordered_json;

// Each reader stores a value that fits and returns nothing, or leaves `out`
// alone and returns what is wrong with the value ("is null", "must be ...").
using Problem = std::optional<std::string>;

// The words are chosen to end a sentence such as "must be a boolean, not a text". Whole and
// fractional numbers both count as "a number".
std::string_view json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "a binary value";
}

// Always returns a text, which is why callers may dereference the result directly. Null gets a
// wording of its own, "is null", instead of "must be a list, not null".
Problem expected(std::string_view what, const Json& v) {
  if (v.is_null()) return "is null";
  return fmt::format("must be {}, not {}", what, json_kind(v));
}

// No conversion takes place: 0, 1 and "true" are problems, not booleans.
Problem read(const Json& v, bool& out) {
  if (!v.is_boolean()) return expected("a boolean", v);
  out = v.get<bool>();
  return {};
}

Problem read(const Json& v, int& out) {
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  // Unsigned has to be asked first, because is_number_integer() is true for unsigned numbers as
  // well, and one above the int64 range would turn negative in the branch below and could pass its
  // check. 3000000000 arrives here, exceeds a 32-bit int and is reported as out of range.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fmt::format("is out of range: {}", v.dump());
    out = static_cast<int>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return fmt::format("is out of range: {}", v.dump());
    out = static_cast<int>(i);
  } else if (v.is_number_float()) {
    // A whole number sent as a float (900.0) is that integer.
    const double d = v.get<double>();
    // Infinity equals its own truncation, so it needs the isfinite test; 7.5 differs from 7.0 and
    // is refused rather than rounded.
    if (!std::isfinite(d) || d != std::trunc(d)) return fmt::format("must be an integer, not {}", v.dump());
    // The range is checked before the cast, since converting a double that does not fit into an
    // int is undefined behaviour. 3e9 is whole, passes the line above and stops here.
    if (d < lo || d > hi) return fmt::format("is out of range: {}", v.dump());
    out = static_cast<int>(d);
  } else {
    return expected("an integer", v);
  }
  return {};
}

// Integers are accepted too and converted, so 5 reads as 5.0.
Problem read(const Json& v, double& out) {
  if (!v.is_number()) return expected("a number", v);
  out = v.get<double>();
  return {};
}

Problem read(const Json& v, std::string& out) {
  if (!v.is_string()) return expected("a text", v);
  out = v.get<std::string>();
  return {};
}

// The type test comes first because get_ref throws when the value is not a string.
Problem read(const Json& v, OptimizationMode& out) {
  if (!v.is_string()) return expected("a text", v);
  const auto& text = v.get_ref<const std::string&>();
  const auto* found = find_mode(text);
  if (found == nullptr) return fmt::format("is {}, no OptimizationMode value", pyfmt::py_repr(text));
  out = found->mode;
  return {};
}

// Null is a value here: none.
template <typename T>
Problem read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so that a value that does not fit leaves `out` as it was, with its
  // default still in place.
  T value{};
  if (auto problem = read(v, value)) return problem;
  out = std::move(value);
  return {};
}

// All or nothing: the items gather in a local list that replaces `out` only at the end. [1, "x"]
// is refused as "a list holding a text" and the 1 is dropped with it. Items follow the rules of
// the int reader, so [2.0] reads as [2], while 2.5 or a number out of range is reported as "a
// number".
Problem read(const Json& v, std::vector<int>& out) {
  if (!v.is_array()) return expected("a list of integers", v);
  std::vector<int> values;
  for (const auto& item : v) {
    int x = 0;
    if (read(item, x)) return fmt::format("must be a list of integers, not a list holding {}", json_kind(item));
    values.push_back(x);
  }
  out = std::move(values);
  return {};
}

// ---------------------------------------------------------------- fields to JSON and text

nlohmann::ordered_json write(bool v) { return v; }
nlohmann::ordered_json write(int v) { return v; }
nlohmann::ordered_json write(double v) { return v; }
nlohmann::ordered_json write(const std::string& v) { return v; }
// Writes the text that find_mode looks up, so that a written record can be read back; the
// enumerator name would be refused.
nlohmann::ordered_json write(OptimizationMode v) { return std::string(value(v)); }
nlohmann::ordered_json write(const std::vector<int>& v) { return v; }
// None becomes null, which the optional reader takes back as none. The key is therefore present in
// the output even when the member is empty.
template <typename T>
nlohmann::ordered_json write(const std::optional<T>& v) {
  return v ? write(*v) : nlohmann::ordered_json(nullptr);
}

// These overloads serve both the text form of a record and the default quoted in an issue, so a
// default appears there exactly as it would in the record's own text.
std::string text(bool v) { return pyfmt::py_repr(v); }
std::string text(int v) { return pyfmt::py_repr(v); }
std::string text(double v) { return pyfmt::py_repr(v); }
std::string text(const std::string& v) { return pyfmt::py_repr(v); }
std::string text(OptimizationMode v) { return py_repr(v); }
std::string text(const std::vector<int>& v) {
  std::vector<std::string> items;
  items.reserve(v.size());
  for (int x : v) items.push_back(pyfmt::py_repr(x));
  return pyfmt::py_list(items);
}
template <typename T>
std::string text(const std::optional<T>& v) {
  return v ? text(*v) : std::string("None");
}

// ---------------------------------------------------------------- generic record operations

template <typename R>
RecordRead<R> read_impl(const Json& object) {
  using S = Schema<R>;
  using Outcome = MemberIssue::Outcome;
  RecordRead<R> result;
  if (!object.is_object()) {
    // Filed under an empty member name, since it concerns the value as a whole. The record stays
    // empty.
    result.issues.push_back({"", Outcome::Refused, fmt::format("the value is {}, not an object", json_kind(object)), ""});
    return result;
  }
  // Every member starts at its default, and the loop visits the keys of the JSON, not the fields.
  // A key that is absent thus keeps its default and raises no issue.
  R record = S::make();
  bool refused = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // Tells whether the name matched, not whether the value was good: a bad value still returns
    // true, otherwise the member would also be reported as unknown.
    auto assign = [&](const auto& f) {
      if (f.name != key) return false;
      if (auto problem = read(it.value(), record.*(f.member))) {
        std::string what = fmt::format("member {} {}", pyfmt::py_repr(f.name), *problem);
        if (f.refuse_bad) {
          // Reading goes on after a refusal, so that one pass reports the problems of all members
          // instead of the first one alone.
          refused = true;
          result.issues.push_back({key, Outcome::Refused, std::move(what), ""});
        } else {
          // The reader left the member alone, so it still holds the default. The text is taken
          // from a fresh default record.
          result.issues.push_back({key, Outcome::Defaulted, std::move(what), text(S::make().*(f.member))});
        }
      }
      return true;
    };
    // The fold stops at the first field whose name matches. With no match every assign returns
    // false, and the key is reported but does no harm to the record.
    const bool known = std::apply([&](const auto&... f) { return (assign(f) || ...); }, S::fields);
    if (!known) {
      result.issues.push_back(
          {key, Outcome::Ignored, fmt::format("member {} is no field of {}", pyfmt::py_repr(key), S::type_name), ""});
    }
  }
  // Compiled in only for a Schema that declares `required`. It tests for presence alone: a key
  // that is there with null or a wrong type was already refused in the loop, so it is not reported
  // twice.
  if constexpr (requires { S::required; }) {
    if (!object.contains(std::string(S::required))) {
      refused = true;
      result.issues.push_back({std::string(S::required), Outcome::Refused,
                               fmt::format("member {} is missing", pyfmt::py_repr(S::required)), ""});
    }
  }
  // The record is handed out only when nothing refused it; each place that refuses also adds a
  // Refused issue, which record_from_json relies on.
  if (!refused) result.record = std::move(record);
  return result;
}

// The comma fold runs from left to right and ordered_json keeps insertion order, so the keys come
// out in the order of the table.
template <typename R>
nlohmann::ordered_json to_json_impl(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = write(record.*(f.member))), ...); },
             Schema<R>::fields);
  return out;
}

// Gives "TypeName(a=1, b=None)", with the JSON names of the fields and the parts in table order.
template <typename R>
std::string repr_impl(const R& record) {
  std::vector<std::string> parts;
  std::apply(
      [&](const auto&... f) {
        (parts.push_back(fmt::format("{}={}", f.name, text(record.*(f.member)))), ...);
      },
      Schema<R>::fields);
  return fmt::format("{}({})", Schema<R>::type_name, fmt::join(parts, ", "));
}

}  // namespace

template <ConfigRecord R>
std::string_view record_type_name() {
  return Schema<R>::type_name;
}

template <ConfigRecord R>
RecordRead<R> read_record(const nlohmann::ordered_json& object) {
  return read_impl<R>(object);
}

// The strict variant: it throws when the record was refused, with the first refusal as the
// message. Ignored and defaulted members do not throw, and their issues are dropped; a caller that
// wants to report them uses read_record.
template <ConfigRecord R>
R record_from_json(const nlohmann::ordered_json& object) {
  auto read = read_impl<R>(object);
  if (read.record) return std::move(*read.record);
  for (const auto& issue : read.issues) {
    if (issue.outcome == MemberIssue::Outcome::Refused) {
      throw TypeError(fmt::format("{}: {}", Schema<R>::type_name, issue.text));
    }
  }
  // Reached only if read_impl returned no record without a Refused issue, which none of its paths
  // does.
  throw TypeError(fmt::format("{} could not be read", Schema<R>::type_name));
}

// Checks one id without building a record: nothing is returned when `key` holds a text. A
// non-object is sorted out first, because find() on it would yield end() and the message would
// lack the reason.
std::optional<MemberIssue> thing_id_issue(const nlohmann::ordered_json& entry, std::string_view key) {
  std::string problem;
  if (!entry.is_object()) {
    problem = fmt::format("is missing: the entry is {}, not an object", json_kind(entry));
  } else if (const auto it = entry.find(key); it == entry.end()) {
    problem = "is missing";
  } else if (it->is_string()) {
    return std::nullopt;
  } else {
    problem = *expected("a text", *it);
  }
  // Named only here: every entry of every record passes through this each cycle.
  return MemberIssue{std::string(key), MemberIssue::Outcome::Refused,
                     fmt::format("member {} {}", pyfmt::py_repr(key), problem), ""};
}

template <ConfigRecord R>
nlohmann::ordered_json record_to_json(const R& record) {
  return to_json_impl(record);
}

// The templates and the Schema tables are visible in this source alone, so each record type has to
// be instantiated here for callers elsewhere to link. A new record type needs a Schema and a line
// below; the macro also defines its py_repr.
#define SOLVANE_CONFIG_RECORD(R)                                              \
  template std::string_view record_type_name<R>();                            \
  template RecordRead<R> read_record<R>(const nlohmann::ordered_json& object); \
  template R record_from_json<R>(const nlohmann::ordered_json& object);       \
  template nlohmann::ordered_json record_to_json<R>(const R& record);         \
  std::string py_repr(const R& record) { return repr_impl(record); }

SOLVANE_CONFIG_RECORD(DevConfigPvSurplus)
SOLVANE_CONFIG_RECORD(ChargingConfiguration)
SOLVANE_CONFIG_RECORD(ChargingOptimizationConfiguration)
SOLVANE_CONFIG_RECORD(BatteryConfiguration)
SOLVANE_CONFIG_RECORD(HeatingRodConfiguration)
SOLVANE_CONFIG_RECORD(SwitchConfiguration)
SOLVANE_CONFIG_RECORD(HeatingConfiguration)
SOLVANE_CONFIG_RECORD(PriolistEntry)

#undef SOLVANE_CONFIG_RECORD

// ---------------------------------------------------------------- priority lists

Priolist Priolist::of(const std::vector<std::string>& thing_ids) {
  // Makes a new entry for each id, in order; an id given twice gets two separate entries.
  Priolist list;
  list.reserve(thing_ids.size());
  for (const auto& id : thing_ids) list.push_back(std::make_shared<PriolistEntry>(id));
  return list;
}

bool operator==(const Priolist& a, const Priolist& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing the pointers first settles shared entries and two nulls, so the next line meets at
    // most one null and dereferences only when both entries exist. Lists with distinct but equal
    // entries are equal; the order counts.
    if (a[i] == b[i]) continue;  // same entry, or both null
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  }
  return true;
}

std::string py_repr(const Priolist& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& entry : list) items.push_back(entry ? py_repr(*entry) : "None");
  return pyfmt::py_list(items);
}

// Adds what was done about the problem, as in "member ... is null; using the default None". The
// fallback is used only for Defaulted; the other outcomes leave it empty.
std::string describe(const MemberIssue& issue) {
  switch (issue.outcome) {
    case MemberIssue::Outcome::Ignored: return issue.text + "; ignored";
    case MemberIssue::Outcome::Defaulted: return issue.text + "; using the default " + issue.fallback;
    case MemberIssue::Outcome::Refused: return issue.text + "; skipped";
  }
  return issue.text;
}

namespace {

// Collects what reading the EMS configuration did not take as it came.
struct EmsIssues {
  // May be null when the caller does not want the issues; add() then does nothing, and the lists
  // are read the same way.
  std::vector<MemberIssue>* out;

  void add(const char* key, MemberIssue::Outcome outcome, std::string text, std::string fallback = "") {
    if (out) out->push_back({key, outcome, fmt::format("member {} {}", pyfmt::py_repr(key), text), std::move(fallback)});
  }
};

// The list under `key`: empty when `data` has none, or holds no list there.
const Json& list_member(const Json& data, const char* key, EmsIssues& issues) {
  // Static because a reference to it is returned; a local would be gone by the time the caller
  // loops over it.
  static const Json empty = Json::array();
  const auto it = data.find(key);
  if (it == data.end()) return empty;
  if (!it->is_array()) {
    // An absent key is silent, but null or another type is reported, with "[]" as the default in
    // use.
    issues.add(key, MemberIssue::Outcome::Defaulted, *expected("a list", *it), "[]");
    return empty;
  }
  return *it;
}

Priolist priolist_from_nymea(const Json& data, const char* key, EmsIssues& issues) {
  Priolist list;
  std::size_t position = 0;
  for (const auto& item : list_member(data, key, issues)) {
    auto read = read_record<PriolistEntry>(item);
    for (const auto& issue : read.issues) {
      // The issue moves from the entry's member to the list's key, with the position in the text:
      // a third entry without an id gives "entry 2: member ... is missing" under
      // pvSurplusPriolist.
      issues.add(key, issue.outcome, fmt::format("entry {}: {}", position, issue.text), issue.fallback);
    }
    if (read.record) list.push_back(std::make_shared<PriolistEntry>(std::move(*read.record)));
    // Counted for refused entries too, so the number is the index in the received list, from 0,
    // and not the index in the result.
    ++position;
  }
  return list;
}

std::vector<std::string> thing_ids_from_nymea(const Json& data, const char* key, EmsIssues& issues) {
  std::vector<std::string> ids;
  std::size_t position = 0;
  for (const auto& item : list_member(data, key, issues)) {
    if (item.is_string()) {
      ids.push_back(item.get<std::string>());
    } else {
      // A bad id costs only itself: ["a", 5] gives the list with "a" and the issue "entry 1 must
      // be a text, not a number".
      issues.add(key, MemberIssue::Outcome::Refused, fmt::format("entry {} {}", position, *expected("a text", item)));
    }
    ++position;
  }
  return ids;
}

nlohmann::ordered_json priolist_to_nymea(const Priolist& list) {
  // Starts as an array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    // Comparison and text form put up with null entries, but writing one needs its members, so the
    // check has to stand before the dereference.
    check(entry != nullptr, "priority list holds an empty entry");
    // The braces hold two pairs that each begin with a string, which the JSON library takes as one
    // object, not as a nested list.
    out.push_back({{"thingId", entry->thingId}, {"locked", entry->locked}});
  }
  return out;
}

std::string text(const std::vector<std::string>& ids) {
  std::vector<std::string> items;
  items.reserve(ids.size());
  for (const auto& id : ids) items.push_back(pyfmt::py_repr(id));
  return pyfmt::py_list(items);
}

}  // namespace

EmsConfiguration EmsConfiguration::from_nymea_data(const nlohmann::ordered_json& data,
                                                   std::vector<MemberIssue>* issues) {
  // Without this test a list or a number would pass as a configuration with four empty lists,
  // because find() on a non-object finds nothing.
  if (!data.is_object()) {
    throw TypeError(fmt::format("EmsConfiguration must be built from a JSON object, not {}",
                                data.type_name()));
  }
  EmsIssues found{issues};
  EmsConfiguration config;
  // Each list is read on its own: a problem in one leaves the others intact, and the default lists
  // are not copied into absent ones. Issues are appended in this order, after whatever the
  // caller's vector already holds.
  config.pv_surplus_priolist = priolist_from_nymea(data, "pvSurplusPriolist", found);
  config.default_pv_surplus_priolist = priolist_from_nymea(data, "defaultPvSurplusPriolist", found);
  config.limit_priolist = thing_ids_from_nymea(data, "limitPriolist", found);
  config.default_limit_priolist = thing_ids_from_nymea(data, "defaultLimitPriolist", found);
  return config;
}

// Writes all four keys even when their lists are empty, under the names from_nymea_data reads; the
// two have to change together.
nlohmann::ordered_json EmsConfiguration::to_nymea_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pvSurplusPriolist"] = priolist_to_nymea(pv_surplus_priolist);
  out["defaultPvSurplusPriolist"] = priolist_to_nymea(default_pv_surplus_priolist);
  out["limitPriolist"] = limit_priolist;
  out["defaultLimitPriolist"] = default_limit_priolist;
  return out;
}

// Uses the member names of the struct here, not the JSON keys, unlike the records printed from a
// table.
std::string py_repr(const EmsConfiguration& record) {
  return fmt::format(
      "EmsConfiguration(pv_surplus_priolist={}, default_pv_surplus_priolist={}, "
      "limit_priolist={}, default_limit_priolist={})",
      py_repr(record.pv_surplus_priolist), py_repr(record.default_pv_surplus_priolist),
      text(record.limit_priolist), text(record.default_limit_priolist));
}

}  // namespace solvane
