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
  switch (mode) {
    case PhaseMode::AutomaticPhaseSwitching: return "AutomaticPhaseSwitching";
    case PhaseMode::StayIn1Phase: return "StayIn1Phase";
    case PhaseMode::StayIn3Phases: return "StayIn3Phases";
  }
  return "";
}

std::string py_repr(PhaseMode mode) {
  return fmt::format("<PhaseMode.{}: {}>", name(mode), value(mode));
}

namespace {

struct OptimizationModeInfo {
  OptimizationMode mode;
  std::string_view name;
  std::string_view value;
};

constexpr OptimizationModeInfo kOptimizationModes[] = {
    {OptimizationMode::PV_SURPLUS, "PV_SURPLUS", "OptimizationModePvSurplus"},
    {OptimizationMode::MANUAL_ON, "MANUAL_ON", "OptimizationModeManualOn"},
    {OptimizationMode::MANUAL_OFF, "MANUAL_OFF", "OptimizationModeManualOff"},
    {OptimizationMode::NO_CONTROL, "NO_CONTROL", "OptimizationModeNoControl"},
};

const OptimizationModeInfo& info(OptimizationMode mode) {
  for (const auto& i : kOptimizationModes) {
    if (i.mode == mode) return i;
  }
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", static_cast<int>(mode)));
}

}  // namespace

std::string_view value(OptimizationMode mode) { return info(mode).value; }
std::string_view name(OptimizationMode mode) { return info(mode).name; }

std::string py_repr(OptimizationMode mode) {
  return fmt::format("<OptimizationMode.{}: {}>", name(mode), pyfmt::py_repr(value(mode)));
}

OptimizationMode optimization_mode_from_value(std::string_view text) {
  for (const auto& i : kOptimizationModes) {
    if (i.value == text) return i.mode;
  }
  throw ValueError(fmt::format("{} is not a valid OptimizationMode", pyfmt::py_repr(text)));
}

// ---------------------------------------------------------------- field tables

namespace {

template <typename R, typename T>
struct Field {
  std::string_view name;
  T R::*member;
};

template <typename R, typename T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// Per record: its type name, a default record and its fields in declaration order.
template <typename R>
struct Schema;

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

template <>
struct Schema<ChargingConfiguration> {
  using R = ChargingConfiguration;
  static constexpr std::string_view type_name = "ChargingConfiguration";
  static R make() { return R{}; }
  static constexpr auto fields = std::make_tuple(
      field("optimizationEnabled", &R::optimizationEnabled), field("carThingId", &R::carThingId),
      field("endTime", &R::endTime), field("evChargerThingId", &R::evChargerThingId),
      field("targetPercentage", &R::targetPercentage),
      field("optimizationMode", &R::optimizationMode),
      field("uniqueIdentifier", &R::uniqueIdentifier),
      field("controllableLocalSystem", &R::controllableLocalSystem),
      field("priceThreshold", &R::priceThreshold),
      field("relativePriceEnabled", &R::relativePriceEnabled),
      field("desiredPhaseCount", &R::desiredPhaseCount),
      field("chargingSchedule", &R::chargingSchedule),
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

template <>
struct Schema<PriolistEntry> {
  using R = PriolistEntry;
  static constexpr std::string_view type_name = "PriolistEntry";
  static constexpr std::string_view required = "thingId";
  static R make() { return R(""); }
  static constexpr auto fields =
      std::make_tuple(field("thingId", &R::thingId), field("locked", &R::locked));
};

// ---------------------------------------------------------------- JSON to fields

// Where a value goes, for error texts.
struct Where {
  std::string_view type;
  std::string_view member;
};

[[noreturn]] void wrong_type(const Where& w, std::string_view expected, std::string_view got) {
  throw TypeError(fmt::format("{} member {} must be {}, not {}", w.type,
                              pyfmt::py_repr(w.member), expected, got));
}

template <typename Json>
void read(const Json& v, bool& out, const Where& w) {
  if (!v.is_boolean()) wrong_type(w, "a boolean", v.type_name());
  out = v.template get<bool>();
}

template <typename Json>
void read(const Json& v, int& out, const Where& w) {
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  bool in_range = false;
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    in_range = u <= static_cast<std::uint64_t>(hi);
    if (in_range) out = static_cast<int>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    in_range = i >= lo && i <= hi;
    if (in_range) out = static_cast<int>(i);
  } else if (v.is_number_float()) {
    // A whole number sent as a float (900.0) is that integer.
    const double d = v.template get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) wrong_type(w, "an integer", "a fractional number");
    in_range = d >= lo && d <= hi;
    if (in_range) out = static_cast<int>(d);
  } else {
    wrong_type(w, "an integer", v.type_name());
  }
  if (!in_range) {
    throw ValueError(fmt::format("{} member {} is out of range: {}", w.type,
                                 pyfmt::py_repr(w.member), v.dump()));
  }
}

template <typename Json>
void read(const Json& v, double& out, const Where& w) {
  if (!v.is_number()) wrong_type(w, "a number", v.type_name());
  out = v.template get<double>();
}

template <typename Json>
void read(const Json& v, std::string& out, const Where& w) {
  if (!v.is_string()) wrong_type(w, "a text", v.type_name());
  out = v.template get<std::string>();
}

template <typename Json>
void read(const Json& v, OptimizationMode& out, const Where&) {
  if (!v.is_string()) {
    throw ValueError(fmt::format("{} is not a valid OptimizationMode", pyfmt::py_repr(v)));
  }
  out = optimization_mode_from_value(v.template get_ref<const std::string&>());
}

template <typename Json, typename T>
void read(const Json& v, std::optional<T>& out, const Where& w) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read(v, value, w);
  out = std::move(value);
}

template <typename Json>
void read(const Json& v, std::vector<int>& out, const Where& w) {
  if (!v.is_array()) wrong_type(w, "a list of integers", v.type_name());
  std::vector<int> values;
  for (const auto& item : v) {
    int x = 0;
    read(item, x, w);
    values.push_back(x);
  }
  out = std::move(values);
}

// ---------------------------------------------------------------- fields to JSON and text

nlohmann::ordered_json write(bool v) { return v; }
nlohmann::ordered_json write(int v) { return v; }
nlohmann::ordered_json write(double v) { return v; }
nlohmann::ordered_json write(const std::string& v) { return v; }
nlohmann::ordered_json write(OptimizationMode v) { return std::string(value(v)); }
nlohmann::ordered_json write(const std::vector<int>& v) { return v; }
template <typename T>
nlohmann::ordered_json write(const std::optional<T>& v) {
  return v ? write(*v) : nlohmann::ordered_json(nullptr);
}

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

template <typename R, typename Json>
R from_json_impl(const Json& object) {
  using S = Schema<R>;
  if (!object.is_object()) {
    throw TypeError(fmt::format("{} must be built from a JSON object, not {}", S::type_name,
                                object.type_name()));
  }
  R record = S::make();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    auto assign = [&](const auto& f) {
      if (f.name != key) return false;
      read(it.value(), record.*(f.member), Where{S::type_name, f.name});
      return true;
    };
    const bool known = std::apply([&](const auto&... f) { return (assign(f) || ...); }, S::fields);
    if (!known) {
      throw TypeError(
          fmt::format("{} got an unexpected member {}", S::type_name, pyfmt::py_repr(key)));
    }
  }
  if constexpr (requires { S::required; }) {
    if (!object.contains(std::string(S::required))) {
      throw TypeError(fmt::format("{} is missing the required member {}", S::type_name,
                                  pyfmt::py_repr(S::required)));
    }
  }
  return record;
}

template <typename R>
nlohmann::ordered_json to_json_impl(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = write(record.*(f.member))), ...); },
             Schema<R>::fields);
  return out;
}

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
R record_from_json(const nlohmann::ordered_json& object) {
  return from_json_impl<R>(object);
}

template <ConfigRecord R>
R record_from_json(const nlohmann::json& object) {
  return from_json_impl<R>(object);
}

template <ConfigRecord R>
nlohmann::ordered_json record_to_json(const R& record) {
  return to_json_impl(record);
}

#define SOLVANE_CONFIG_RECORD(R)                                        \
  template R record_from_json<R>(const nlohmann::ordered_json& object); \
  template R record_from_json<R>(const nlohmann::json& object);         \
  template nlohmann::ordered_json record_to_json<R>(const R& record);   \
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
  Priolist list;
  list.reserve(thing_ids.size());
  for (const auto& id : thing_ids) list.push_back(std::make_shared<PriolistEntry>(id));
  return list;
}

bool operator==(const Priolist& a, const Priolist& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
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

namespace {

// The list under `key`, or an empty one when `data` has no such member.
const nlohmann::ordered_json& list_member(const nlohmann::ordered_json& data, const char* key) {
  static const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  const auto it = data.find(key);
  if (it == data.end()) return empty;
  if (!it->is_array()) {
    throw TypeError(fmt::format("EmsConfiguration member {} must be a list, not {}",
                                pyfmt::py_repr(key), it->type_name()));
  }
  return *it;
}

Priolist priolist_from_nymea(const nlohmann::ordered_json& data, const char* key) {
  Priolist list;
  for (const auto& item : list_member(data, key)) {
    list.push_back(std::make_shared<PriolistEntry>(record_from_json<PriolistEntry>(item)));
  }
  return list;
}

std::vector<std::string> thing_ids_from_nymea(const nlohmann::ordered_json& data, const char* key) {
  std::vector<std::string> ids;
  for (const auto& item : list_member(data, key)) {
    if (!item.is_string()) {
      throw TypeError(fmt::format("EmsConfiguration member {} must be a list of texts, not {}",
                                  pyfmt::py_repr(key), item.type_name()));
    }
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

nlohmann::ordered_json priolist_to_nymea(const Priolist& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    check(entry != nullptr, "priority list holds an empty entry");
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

EmsConfiguration EmsConfiguration::from_nymea_data(const nlohmann::ordered_json& data) {
  if (!data.is_object()) {
    throw TypeError(fmt::format("EmsConfiguration must be built from a JSON object, not {}",
                                data.type_name()));
  }
  EmsConfiguration config;
  config.pv_surplus_priolist = priolist_from_nymea(data, "pvSurplusPriolist");
  config.default_pv_surplus_priolist = priolist_from_nymea(data, "defaultPvSurplusPriolist");
  config.limit_priolist = thing_ids_from_nymea(data, "limitPriolist");
  config.default_limit_priolist = thing_ids_from_nymea(data, "defaultLimitPriolist");
  return config;
}

nlohmann::ordered_json EmsConfiguration::to_nymea_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pvSurplusPriolist"] = priolist_to_nymea(pv_surplus_priolist);
  out["defaultPvSurplusPriolist"] = priolist_to_nymea(default_pv_surplus_priolist);
  out["limitPriolist"] = limit_priolist;
  out["defaultLimitPriolist"] = default_limit_priolist;
  return out;
}

std::string py_repr(const EmsConfiguration& record) {
  return fmt::format(
      "EmsConfiguration(pv_surplus_priolist={}, default_pv_surplus_priolist={}, "
      "limit_priolist={}, default_limit_priolist={})",
      py_repr(record.pv_surplus_priolist), py_repr(record.default_pv_surplus_priolist),
      text(record.limit_priolist), text(record.default_limit_priolist));
}

}  // namespace solvane
