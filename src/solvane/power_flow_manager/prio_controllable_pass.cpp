// The PID step's walk: the power step goes to charge points, heating rods and
// fully managed batteries in priority order; what one does not take goes on.
#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/battery_controller.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_internal.hpp"

namespace solvane {

using prio_detail::printable_id;

std::vector<std::string> PrioPowerFlowManager::_get_battery_checked_priolist(double net_power) {
  if (!fully_managed_battery) return _active_priolist;
  std::vector<std::string> higest_prio;
  std::vector<std::string> new_priolist;
  std::vector<std::string> add_to_end;
  int battery_counter = 0;
  for (const auto& thing_id : _active_priolist) {
    const auto device = device_manager.get_device_by_id(thing_id);
    BatteryController* battery = prio_detail::battery_controller_of(device.get());
    if (battery == nullptr) {
      new_priolist.push_back(thing_id);
      continue;
    }
    // Importing and not charging beyond the rate limit: the battery is served
    // first (and gives back last); full and charging: last.
    const double power = battery->device().states().currentPower.value;
    if (net_power <= 0 && power <= battery->_battery_config().batteryPowerRateLimit) {
      higest_prio.push_back(thing_id);
      ++battery_counter;
    } else if (battery->prio_soc_reached(battery_counter) && power >= 0) {
      ++battery_counter;
      add_to_end.push_back(thing_id);
    } else {
      new_priolist.push_back(thing_id);
    }
  }
  higest_prio.insert(higest_prio.end(), new_priolist.begin(), new_priolist.end());
  higest_prio.insert(higest_prio.end(), add_to_end.begin(), add_to_end.end());
  return higest_prio;
}

double PrioPowerFlowManager::_prio_distribute_controllable_power(const std::vector<std::string>& priolist,
                                                                 double control_power, double control_power_net_only) {
  const bool control_power_is_positive = control_power > 0;
  const double start_control_power = control_power;
  int index_battery_threshold = 0;
  for (std::size_t index = 0; index < priolist.size(); ++index) {
    const std::string& thing_id = priolist[index];
    const auto device = device_manager.get_device_by_id(thing_id);
    if (!device || !prio_detail::is_consumer(device.get()) || device->controller == nullptr) {
      missing_device(87, thing_id, "Device with ID {} not found in device manager. Or not a consumer device",
                     printable_id(thing_id));
      continue;
    }
    BaseController& controller = *device->controller;
    BatteryController* battery = dynamic_cast<BatteryController*>(&controller);

    // A battery that controls itself takes no step: below its priority SoC,
    // or held at a forced power, it keeps what it charges, and those behind
    // it get the net export less its reserve.
    if (control_power > 0 && battery != nullptr && !fully_managed_battery) {
      const bool soc_reached = battery->prio_soc_reached(index_battery_threshold);
      ++index_battery_threshold;
      if (!soc_reached || _keeps_its_charge(battery->device())) {
        const double new_control_power_net_only = battery->preserve_battery_control_margin(control_power_net_only);
        const double already_shared_power = start_control_power - control_power;
        control_power = new_control_power_net_only - already_shared_power;
      }
      continue;
    }

    if (prio_detail::is_continuous(device.get()) || (battery != nullptr && fully_managed_battery)) {
      double power_now_to_steal = 0.0;
      for (std::size_t after = index + 1; after < priolist.size(); ++after) {
        const auto behind = device_manager.get_device_by_id(priolist[after]);
        if (prio_detail::is_continuous(behind.get()) || dynamic_cast<const Battery*>(behind.get()) != nullptr) {
          power_now_to_steal += entry_or_zero(surplus_now, priolist[after]);
        }
      }
      control_power = controller.accumulate_power_delta(control_power, power_now_to_steal);
    }

    if ((control_power > 0) != control_power_is_positive) break;
  }
  return control_power;
}

}  // namespace solvane
