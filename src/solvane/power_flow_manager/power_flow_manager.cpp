/*
 * Works out how much PV power is left over from the meter's and the battery's readings, and keeps
 * the newest priority list for derived managers. get_solar_excess() picks the devices and checks
 * the meter's connection, then leaves the arithmetic to solar_excess().
 */
#include "solvane/power_flow_manager/power_flow_manager.hpp"

#include <utility>

#include "solvane/devices/battery.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane {

double solar_excess(const EnergyMeter* ntp, const Battery* battery, bool battery_charge_is_surplus, bool net_only) {
  if (ntp == nullptr) throw SolvaneError("No NTP defined");
  double power = ntp->states().currentPower.value;
  // A battery whose figures are held counts as none: the meter's alone.
  if (!net_only && battery != nullptr && battery->figures_usable()) {
    const double battery_power = battery->states().currentPower.value;
    // Charging reads positive. Exporting 1000 W (-1000) while the battery charges at 500 W gives
    // 1500 W with the charge counted, else 1000 W; discharging at 300 W gives 700 W either way.
    if (battery_charge_is_surplus || battery_power < 0) power -= battery_power;
  }
  return -power;
}

PowerFlowManager::PowerFlowManager(DeviceManager& device_manager_) : device_manager(device_manager_) {}

std::optional<double> PowerFlowManager::get_solar_excess(bool battery_charge_is_surplus, bool net_only) const {
  const auto ntp = device_manager.get_ntp();
  const auto battery = device_manager.get_battery();
  if (ntp) {
    const auto& connected = ntp->states().connected;
    // A meter without a connected state counts as connected.
    if (connected && !connected->value) return std::nullopt;
  }
  return solar_excess(ntp.get(), battery.get(), battery_charge_is_surplus, net_only);
}

void PowerFlowManager::on_priolist_changed(const SignalArgs& args) {
  _priolist = args.data_as<std::pair<Priolist, Priolist>>().second;
}

}  // namespace solvane
