#pragma once
// Configuration records of nymea's energy plugin. Field names are the plugin's
// JSON keys; records are plain aggregates, so `BatteryConfiguration{.maxSoC = 90}`
// builds by field name and `==` compares field by field.
//
// Reading the plugin's JSON is tolerant, so that no record a user can store in
// nymea stops the daemon: a member that names no field is ignored (whoever keeps
// the raw object still has it); a null or a value whose JSON type does not fit
// takes the field's default, while a null in a field that can hold no value
// (std::optional) is simply no value. A few members have no usable default; a
// bad value there means the object gives no record. Each such member is
// reported as a MemberIssue for the caller to log. A real field takes any
// number (3 is 3.0), an integer field a whole number.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace solvane {

// Phase mode of the charge point. `ChargingConfiguration::desiredPhaseCount`
// holds the plain integer; compare it with `value(member)`.
enum class PhaseMode {
  AutomaticPhaseSwitching = 0,
  StayIn1Phase = 1,
  StayIn3Phases = 3,
};
constexpr int value(PhaseMode mode) { return static_cast<int>(mode); }
std::string_view name(PhaseMode mode);
std::string py_repr(PhaseMode mode);  // "<PhaseMode.StayIn1Phase: 1>"

// Operating mode of a switch.
enum class OptimizationMode { PV_SURPLUS, MANUAL_ON, MANUAL_OFF, NO_CONTROL };
std::string_view value(OptimizationMode mode);  // "OptimizationModePvSurplus", ...
std::string_view name(OptimizationMode mode);   // "PV_SURPLUS", ...
std::string py_repr(OptimizationMode mode);
// The member whose value is `text`; ValueError "'x' is not a valid OptimizationMode".
OptimizationMode optimization_mode_from_value(std::string_view text);

// Consumers that block the battery while the house draws from the grid. The
// members are plain integers combined as bits; the configured value is any sum
// of them (0 to 7), kept unchanged in `BatteryConfiguration`.
struct BlockBatteryOnGridConsumption {
  static constexpr int NoBlocking = 0;
  static constexpr int EVCharger = 1;
  static constexpr int HeatPump = 2;
  static constexpr int HeatingRod = 4;
};

// One member that reading an object could not take as it came.
struct MemberIssue {
  enum class Outcome {
    Ignored,    // names no field
    Defaulted,  // the field keeps its default
    Refused,    // no usable default: the object gives no record
  };
  std::string member;
  Outcome outcome;
  std::string text;      // what is wrong: "member 'maxSoC' must be an integer, not a text"
  std::string fallback;  // Defaulted: the default's text form, "95"

  bool operator==(const MemberIssue&) const = default;
};
// The issue and what came of it: "...; using the default 95", "...; ignored",
// "...; skipped".
std::string describe(const MemberIssue& issue);

template <typename R>
struct RecordRead {
  std::optional<R> record;  // none when a member was refused
  std::vector<MemberIssue> issues;
};

// Settings of the PV-surplus control.
struct DevConfigPvSurplus {
  int filterTimeConstant = 600;  // s
  int postSwitchTimeout = 60;    // s
  double pidKp = 0.001;
  double pidKi = 0.0;
  double pidKd = 0.0;
  double pidSetpoint = 0.0;  // W

  bool operator==(const DevConfigPvSurplus&) const = default;
};

struct ChargingConfiguration {
  bool optimizationEnabled = false;
  std::optional<std::string> carThingId{};
  std::string endTime = "00:00:00";
  std::optional<std::string> evChargerThingId{};
  int targetPercentage = 100;
  // First decimal digit: charging mode; further digits: options. A null from
  // nymea is no value, which the charge point takes as no charging mode.
  std::optional<int> optimizationMode = 0;
  std::string uniqueIdentifier = "default_charging_unique_identifier";
  bool controllableLocalSystem = false;
  std::optional<double> priceThreshold = 0.0;  // %; no value: the lowest price
  bool relativePriceEnabled = true;
  int desiredPhaseCount = 3;  // a PhaseMode value
  std::optional<std::string> chargingSchedule = std::string();  // JSON text of the weekly charging windows
  int durationMinAfterTurnOn = 0;  // s
  int switchDelayPhase = 0;        // s

  bool operator==(const ChargingConfiguration&) const = default;
};

struct ChargingOptimizationConfiguration {
  std::optional<std::string> evChargerThingId{};
  bool reenableChargepoint = false;
  double p_value = 0.0001;
  double i_value = 0.0001;
  double d_value = 0;
  double setpoint = 0;
  bool controllableLocalSystem = false;

  bool operator==(const ChargingOptimizationConfiguration&) const = default;
};

struct BatteryConfiguration {
  std::optional<std::string> batteryThingId{};
  bool optimizationEnabled = false;
  bool controllableLocalSystem = false;
  // No value (a null from nymea): the battery control falls back to its own
  // default charge threshold, and discharges by price not at all.
  std::optional<double> priceThreshold = 0.0;
  bool relativePriceEnabled = false;
  bool chargeOnce = false;
  bool avoidZeroFeedInEnabled = false;
  bool avoidZeroFeedInActive = false;
  std::optional<double> dischargePriceThreshold = 0.0;
  int blockBatteryOnGridConsumption = BlockBatteryOnGridConsumption::NoBlocking;  // bit set
  double maxElectricalPower = 0.0;
  std::vector<int> targetSocPvSurplus{80};  // %, by position
  double batteryPowerMargin = 100.0;        // W
  double batteryPowerRateLimit = 50.0;      // W
  bool fullymanagableBattery = false;
  int maxSoC = 95;   // %
  int minSoC = 5;    // %
  int taperSoC = 10; // %

  bool operator==(const BatteryConfiguration&) const = default;
};

struct HeatingRodConfiguration {
  std::optional<std::string> heatingRodThingId{};
  bool optimizationEnabled = true;
  double maxElectricalPower = 3.0;  // kW
  bool controllableLocalSystem = false;

  bool operator==(const HeatingRodConfiguration&) const = default;
};

struct SwitchConfiguration {
  std::optional<std::string> switchThingId{};
  OptimizationMode optimizationMode = OptimizationMode::NO_CONTROL;
  double maxElectricalPower = 0.0;   // W
  double pvSurplusThreshold = 500.0; // W
  int durationMinAfterTurnOn = 900;  // s
  std::optional<int> durationMaxTotal = 14400;  // s; no value: no daily limit
  bool controllableLocalSystem = false;

  bool operator==(const SwitchConfiguration&) const = default;
};

struct HeatingConfiguration {
  std::optional<std::string> heatPumpThingId{};
  bool optimizationEnabled = false;
  double maxElectricalPower = 10.0;  // kW
  double maxThermalEnergy = 5.0;
  // No value (a null from nymea): the dynamic-pricing mode reports it and fails.
  std::optional<double> priceThreshold = 0.3;
  bool relativePriceEnabled = false;
  std::string houseType = "HouseTypeSince1984";
  // The heat-pump control's mode name; a null from nymea is no value, which that
  // control reads as PV surplus.
  std::optional<std::string> optimizationMode = "OptimizationModeOff";
  double floorHeatingArea = 100.0;
  std::optional<std::string> heatMeterThingId{};
  bool controllableLocalSystem = false;
  std::optional<double> meanSgr2 = 500;   // W
  std::optional<double> meanSgr3 = 1500;  // W
  double pvSurplusThreshold = 1400.0;     // W
  int durationMinAfterTurnOn = 900;  // s
  int durationMaxTotal = 14400;      // s
  int durationMinDwell = 600;        // s

  bool operator==(const HeatingConfiguration&) const = default;
};

// One entry of a PV-surplus priority list.
struct PriolistEntry {
  explicit PriolistEntry(std::string thingId_, bool locked_ = false)
      : thingId(std::move(thingId_)), locked(locked_) {}

  std::string thingId;
  bool locked = false;  // pinned at the top

  bool operator==(const PriolistEntry&) const = default;
};

// A priority list. Entries are shared: the EMS flips `locked` in the entries of
// the handler's cached configuration. Lists compare entry by entry, in order, by
// the entries' values (not by pointer). A null element equals only a null one.
// Compare two Priolists: a Priolist against a plain vector compares pointers.
class Priolist : public std::vector<std::shared_ptr<PriolistEntry>> {
 public:
  using std::vector<std::shared_ptr<PriolistEntry>>::vector;

  // New entries, not locked, one per thing id.
  static Priolist of(const std::vector<std::string>& thing_ids);

  friend bool operator==(const Priolist& a, const Priolist& b);
};

// The EMS configuration with its four priority lists. The fields convert from and
// to the plugin's keys "pvSurplusPriolist", "defaultPvSurplusPriolist",
// "limitPriolist" and "defaultLimitPriolist".
struct EmsConfiguration {
  Priolist pv_surplus_priolist{};
  Priolist default_pv_surplus_priolist{};
  std::vector<std::string> limit_priolist{};
  std::vector<std::string> default_limit_priolist{};

  // Absent members give empty lists, other members are ignored. Read tolerantly:
  // a list member that is no list gives an empty list, an entry that gives no
  // record or a limit-list entry that is no text is left out; what was not taken
  // as it came is added to `issues` when given. TypeError when `data` is no object.
  static EmsConfiguration from_nymea_data(const nlohmann::ordered_json& data,
                                          std::vector<MemberIssue>* issues = nullptr);
  // The four members in the plugin's order; entries as {"thingId", "locked"}.
  nlohmann::ordered_json to_nymea_dict() const;

  bool operator==(const EmsConfiguration&) const = default;
};

// The records that build from one of the plugin's JSON objects member by member.
template <typename R>
concept ConfigRecord =
    std::same_as<R, DevConfigPvSurplus> || std::same_as<R, ChargingConfiguration> ||
    std::same_as<R, ChargingOptimizationConfiguration> || std::same_as<R, BatteryConfiguration> ||
    std::same_as<R, HeatingRodConfiguration> || std::same_as<R, SwitchConfiguration> ||
    std::same_as<R, HeatingConfiguration> || std::same_as<R, PriolistEntry>;

// "HeatingConfiguration", ...
template <ConfigRecord R>
std::string_view record_type_name();

// Tolerant reading (see the top of this file). Fields the object lacks keep their
// defaults; a PriolistEntry without a text "thingId" is refused, and so are a
// ChargingConfiguration's mistyped "priceThreshold", "chargingSchedule" and
// "optimizationMode", which have no default their readers could act on (a null
// there is no value). A
// switch's "optimizationMode" text is looked up with optimization_mode_from_value.
// An object that is no JSON object gives no record.
template <ConfigRecord R>
RecordRead<R> read_record(const nlohmann::ordered_json& object);

// Why the thing id under `key` of a configuration entry is unusable (missing,
// null, not a text, or the entry no object); none when it is a text.
std::optional<MemberIssue> thing_id_issue(const nlohmann::ordered_json& entry, std::string_view key);

// read_record without its issues; TypeError naming the member when the object
// gives no record.
template <ConfigRecord R>
R record_from_json(const nlohmann::ordered_json& object);

// The record as the plugin's object: every field, in declaration order; no value
// is null, a switch's mode its value text.
template <ConfigRecord R>
nlohmann::ordered_json record_to_json(const R& record);

// Python's text form: "PriolistEntry(thingId='a', locked=False)".
std::string py_repr(const DevConfigPvSurplus& record);
std::string py_repr(const ChargingConfiguration& record);
std::string py_repr(const ChargingOptimizationConfiguration& record);
std::string py_repr(const BatteryConfiguration& record);
std::string py_repr(const HeatingRodConfiguration& record);
std::string py_repr(const SwitchConfiguration& record);
std::string py_repr(const HeatingConfiguration& record);
std::string py_repr(const PriolistEntry& record);
// "[PriolistEntry(...), PriolistEntry(...)]"
std::string py_repr(const Priolist& list);
std::string py_repr(const EmsConfiguration& record);

}  // namespace solvane
