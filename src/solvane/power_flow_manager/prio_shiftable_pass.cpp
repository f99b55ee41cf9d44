// The shiftable-load pass: switched loads are offered what they and every
// lower priority could give back plus the net export; the first that switches
// ends the pass and starts the dead time.
#include <tuple>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/battery_controller.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_internal.hpp"

namespace solvane {

using prio_detail::printable_id;

bool PrioPowerFlowManager::_prio_distribute_shiftable_power() {
  for (std::size_t device_prio = 0; device_prio < _active_priolist.size(); ++device_prio) {
    const std::string& thing_id = _active_priolist[device_prio];
    const auto device = device_manager.get_device_by_id(thing_id);
    if (!device || !prio_detail::is_consumer(device.get())) {
      missing_device(90, thing_id, "Device with ID {} not found in device manager.", printable_id(thing_id));
      continue;
    }
    // This device, every lower priority, and the net export. An entry not
    // measured yet (the meter disconnected in the first cycle) counts as 0.
    double power_mean_for_device = 0.0;
    double power_now_for_device = 0.0;
    for (std::size_t i = device_prio; i < _active_priolist.size(); ++i) {
      power_mean_for_device += entry_or_zero(surplus_mean, _active_priolist[i]);
      power_now_for_device += entry_or_zero(surplus_now, _active_priolist[i]);
    }
    power_mean_for_device += entry_or_zero(surplus_mean, NET_ID);
    power_now_for_device += entry_or_zero(surplus_now, NET_ID);
    std::tie(power_mean_for_device, power_now_for_device) =
        _check_battery_prio_and_adjust_surplus(device_prio, power_mean_for_device, power_now_for_device);

    if (!prio_detail::is_shiftable(device.get()) || device->controller == nullptr) continue;
    const double changed_power_impact =
        device->controller->handle_shiftable_power_request(power_mean_for_device, power_now_for_device);
    if (changed_power_impact != 0.0) {
      if (changed_power_impact > 0.0) _switch_off_lower_priority_devices(changed_power_impact, device_prio);
      _last_switching_time = clock_.monotonic();
      return true;
    }
  }
  return false;
}

std::pair<double, double> PrioPowerFlowManager::_check_battery_prio_and_adjust_surplus(std::size_t device_prio,
                                                                                       double power_mean_for_device,
                                                                                       double power_now_for_device) {
  double battery_gap_mean = 0.0;
  double battery_gap_now = 0.0;
  int index_battery_threshold = 0;
  for (std::size_t i = 0; i < device_prio && i < _active_priolist.size(); ++i) {
    const std::string& thing_id = _active_priolist[i];
    const auto device = device_manager.get_device_by_id(thing_id);
    BatteryController* battery = prio_detail::battery_controller_of(device.get());
    if (battery == nullptr) continue;
    // A battery that has reached its priority SoC lends what it charges; one
    // below it, or held at a forced power, keeps its rate limit in reserve.
    if (battery->prio_soc_reached(index_battery_threshold) && !_keeps_its_charge(battery->device())) {
      ++index_battery_threshold;
      battery_gap_mean += entry_or_zero(surplus_mean, thing_id);
      battery_gap_now += entry_or_zero(surplus_now, thing_id);
    } else {
      ++index_battery_threshold;
      const double reserve = battery->_battery_config().batteryPowerRateLimit;
      battery_gap_mean -= reserve;
      battery_gap_now -= reserve;
    }
  }
  return {power_mean_for_device + battery_gap_mean, power_now_for_device + battery_gap_now};
}

void PrioPowerFlowManager::_switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio) {
  const std::size_t start_prio = device_prio + 1;
  if (const auto net = surplus_mean.find(NET_ID); net != surplus_mean.end()) changed_power_impact -= net->second;
  // Lowest priority first. The stop test follows each candidate, so the last
  // one is examined even when the net export already covers the new load.
  for (std::size_t i = _active_priolist.size(); i-- > start_prio;) {
    const std::string& thing_id = _active_priolist[i];
    const auto device = device_manager.get_device_by_id(thing_id);
    if (!device || !prio_detail::is_consumer(device.get())) {
      missing_device(89, thing_id, "Device with ID {} not found in device manager.", printable_id(thing_id));
      continue;
    }
    BaseController* controller = device->controller;
    const double mean = entry_or_zero(surplus_mean, thing_id);
    if (controller != nullptr && mean > 0.0 && controller->device_can_be_switched_down() &&
        controller->request_switch_off()) {
      changed_power_impact -= mean;
    }
    if (changed_power_impact <= 0.0) break;
  }
}

}  // namespace solvane
