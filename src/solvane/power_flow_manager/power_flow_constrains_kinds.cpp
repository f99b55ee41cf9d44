// The kinds of consumer the grid-limit tier limits under LPC, one row each.
#include <algorithm>
#include <array>
#include <type_traits>
#include <typeinfo>

#include "solvane/devices/battery.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/power_flow_constrains_internal.hpp"

namespace solvane::power_flow_constrains::detail {

namespace {

constexpr double VOLTS_PER_PHASE = 230.0;

// The exact type: no kind has subclasses, and this runs for every device
// several times a cycle, where a dynamic_cast walks the hierarchy each time.
template <typename Kind>
bool lpc_is(const BaseDevice& device) {
  static_assert(std::is_final_v<Kind>, "a subclass would fail the exact type check");
  return typeid(device) == typeid(Kind);
}

template <typename Kind, std::optional<double> Kind::*Limit>
std::optional<double>& lpc_limit(BaseDevice& device) {
  return static_cast<Kind&>(device).*Limit;
}

template <typename Kind>
const Kind& lpc_as(const BaseDevice& device) {
  return static_cast<const Kind&>(device);
}

std::optional<double> charge_point_max_power(const ChargePoint& cp) {
  const auto most = cp.bound("maxChargingCurrent", &StateTarget::maxValue);
  if (!most) return std::nullopt;
  return *most * VOLTS_PER_PHASE * static_cast<double>(cp.limit_phases());
}

// The least current a charge point charges at: its own, or its car's where higher, A.
double min_charging_current(const ChargePoint& cp) {
  double least = cp.bound("maxChargingCurrent", &StateTarget::minValue).value_or(0.0);
  if (cp.assigned_car) {
    if (const auto car_min = cp.assigned_car->last_read_as<StateInt>("minChargingCurrent")) {
      least = std::max(static_cast<double>(*car_min), least);
    }
  }
  return least;
}

// The power of one meaningful raise of a charge point on all its phases: one
// ampere while it charges, else its minimum current.
double wallbox_step(const ChargePoint& cp, double current_power) {
  const auto phases = static_cast<double>(cp.limit_phases());
  if (current_power > 100.0) return phases * VOLTS_PER_PHASE * 1.0;
  return phases * VOLTS_PER_PHASE * min_charging_current(cp);
}

// Lowest priority first.
const std::array<LpcKind, LPC_KIND_COUNT> LPC_KINDS = {{
    {
        .is = lpc_is<Battery>,
        .limit = lpc_limit<Battery, &Battery::lpc_battery_power_limit>,
        .cls_flag = [](const TarvellEnergyConfigHandler& c) { return c.battery_config().controllableLocalSystem; },
        .max_power = [](const BaseDevice& d, const TarvellEnergyConfigHandler&) -> std::optional<double> {
          return d.bound("powerLimitConsumer", &StateTarget::maxValue);
        },
        .step = nullptr,
        .switched_by_limit = false,
        .known_off = nullptr,
        .no_power_code = 0,  // a battery always reports its power
        .no_power_name = "Battery",
    },
    {
        .is = lpc_is<HeatingRod>,
        .limit = lpc_limit<HeatingRod, &HeatingRod::lpc_heating_power_limit>,
        .cls_flag = [](const TarvellEnergyConfigHandler& c) { return c.heating_rod_config().controllableLocalSystem; },
        .max_power = [](const BaseDevice&, const TarvellEnergyConfigHandler& c) -> std::optional<double> {
          return c.heating_rod_config().maxElectricalPower * 1000.0;
        },
        .step = nullptr,
        .switched_by_limit = true,
        .known_off = nullptr,
        .no_power_code = 0,  // a heating rod always reports its power
        .no_power_name = "HeatingRod",
    },
    {
        .is = lpc_is<HeatPump>,
        .limit = lpc_limit<HeatPump, &HeatPump::lpc_heating_power_limit>,
        .cls_flag = nullptr,
        // A CLS heat pump always has its heating configuration.
        .max_power = [](const BaseDevice& d, const TarvellEnergyConfigHandler& c) -> std::optional<double> {
          return c.heating_configs().at(d.nymea_thing_id).maxElectricalPower * 1000.0;
        },
        .step = nullptr,
        .switched_by_limit = false,
        .known_off = nullptr,
        .no_power_code = 74,
        .no_power_name = "HeatPump",
    },
    {
        .is = lpc_is<ChargePoint>,
        .limit = lpc_limit<ChargePoint, &ChargePoint::lpc_charging_power_limit>,
        .cls_flag = [](const TarvellEnergyConfigHandler& c) {
          return c.charging_optimization_config().controllableLocalSystem;
        },
        .max_power = [](const BaseDevice& d, const TarvellEnergyConfigHandler&) -> std::optional<double> {
          return charge_point_max_power(lpc_as<ChargePoint>(d));
        },
        .step = [](const BaseDevice& d, double present_power) {
          return wallbox_step(lpc_as<ChargePoint>(d), present_power);
        },
        .switched_by_limit = false,
        .known_off = [](const BaseDevice& d) { return !d.known_as<bool>("power").value_or(true); },
        .no_power_code = 72,
        .no_power_name = "Device",
    },
}};

}  // namespace

std::size_t rank_of(const LpcKind& kind) { return static_cast<std::size_t>(&kind - LPC_KINDS.data()); }

const LpcKind* lpc_kind_of(const BaseDevice& device) {
  const auto found =
      std::find_if(LPC_KINDS.begin(), LPC_KINDS.end(), [&](const LpcKind& kind) { return kind.is(device); });
  return found == LPC_KINDS.end() ? nullptr : &*found;
}

HeatPump* as_heat_pump(BaseDevice& device) { return dynamic_cast<HeatPump*>(&device); }
const HeatPump* as_heat_pump(const BaseDevice& device) { return dynamic_cast<const HeatPump*>(&device); }

HeatPump* sg_ready_heat_pump(BaseDevice& device) {
  auto* hp = as_heat_pump(device);
  return hp != nullptr && hp->has_interface("smartgridheatpump") ? hp : nullptr;
}

}  // namespace solvane::power_flow_constrains::detail
