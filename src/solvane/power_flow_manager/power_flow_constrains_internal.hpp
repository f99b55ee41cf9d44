#pragma once
// Helpers shared by the files of the grid-limit tiers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

class BaseDevice;
class HeatPump;
class TarvellEnergyConfigHandler;

namespace power_flow_constrains::detail {

// s a device's reading may take to show a write: the relaxing pass waits
// for it rather than hand out room a raise takes, and a cut counts at once.
inline constexpr double kReadingSettles = 3.0;

// The device's currentPower state value, W; no value when the kind has no such
// state or the last poll did not deliver it.
std::optional<double> current_power_of(const BaseDevice& device);
// The same; LookupError "Device <id> has no currentPower state." without it.
double required_current_power(const BaseDevice& device);
// The entry's "pvThingId" when it is a text.
std::optional<std::string> pv_thing_id(const nlohmann::ordered_json& pv_config);
// The entry's "kwPeak" when it is a finite number, kW.
std::optional<double> kw_peak(const nlohmann::ordered_json& pv_config);

// What the LPC walks read and write of one kind of consumer; every kind reports
// its present power through current_power_of. A heat pump's SG-Ready level is
// not in here: the walks step it in a branch of their own.
struct LpcKind {
  // Whether the device is of this kind; the other entries take only such devices.
  bool (*is)(const BaseDevice& device);
  // Its LPC limit, W.
  std::optional<double>& (*limit)(BaseDevice& device);
  // The flag of the kind's one configuration record; null for heat pumps,
  // which have a record each.
  bool (*cls_flag)(const TarvellEnergyConfigHandler& configurations);
  // Its highest power, W. Only a battery can lack it (no powerLimitConsumer state).
  std::optional<double> (*max_power)(const BaseDevice& device, const TarvellEnergyConfigHandler& configurations);
  // The least raise worth making at that present power, W; null when any raise is.
  double (*step)(const BaseDevice& device, double present_power);
  // Its limit takes it under the daemon's control by a switch (a rod on its
  // own thermostat): lifted, the switch goes back.
  bool switched_by_limit;
  // Switched off as far as is known (read so, or a switch-off nymea took):
  // it draws nothing, whatever else of it is not known; null for the kinds
  // without such a switch.
  bool (*known_off)(const BaseDevice& device);
  // Code and name of the device in the error of a missing present power while
  // lowering the limit.
  int no_power_code;
  std::string_view no_power_name;
};

// The kinds under LPC, ranked lowest priority first: battery, heating rod,
// heat pump, charge point.
inline constexpr std::size_t LPC_KIND_COUNT = 4;
// The kind's rank: 0 .. LPC_KIND_COUNT - 1.
std::size_t rank_of(const LpcKind& kind);
// The device's kind, or null when it is not limited under LPC.
const LpcKind* lpc_kind_of(const BaseDevice& device);
// The device as a heat pump, or null.
HeatPump* as_heat_pump(BaseDevice& device);
const HeatPump* as_heat_pump(const BaseDevice& device);
// The device as a heat pump limited by SG-Ready level ("smartgridheatpump"), or null.
HeatPump* sg_ready_heat_pump(BaseDevice& device);

}  // namespace power_flow_constrains::detail
}  // namespace solvane
