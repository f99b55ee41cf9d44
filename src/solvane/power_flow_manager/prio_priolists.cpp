// The priority lists (merge, active list, default order) and the PV-surplus
// and battery settings.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/foundation/type_order.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_internal.hpp"

namespace solvane {

using prio_detail::printable_id;

namespace {

// Ordered sets, because std::set_difference needs sorted ranges. Every entry is dereferenced, so
// the list must hold no null entry; duplicate ids collapse into one.
std::set<std::string> thing_id_set(const Priolist& list) {
  std::set<std::string> ids;
  for (const auto& entry : list) ids.insert(entry->thingId);
  return ids;
}

}  // namespace

// Merges by thing id. Example: custom [B, X, A] and default [A, B, C, L] with L locked: X is
// dropped, C goes to the end and L to the front, which gives [L, B, A, C]. If a later custom list
// is empty, every default entry counts as added, so the result has the default members again.
void PrioPowerFlowManager::on_priolist_changed(const SignalArgs& args) {
  const auto& [default_list, custom_list] = args.data_as<std::pair<Priolist, Priolist>>();
  // Copied before the overwrite, since the comparison at the end decides whether receivers are
  // told.
  const Priolist previous = _priolist;
  // The custom list gives the order; only a first list falls back to the default.
  _priolist = (_priolist.empty() && custom_list.empty()) ? default_list : custom_list;

  // The default list gives the members.
  const auto default_ids = thing_id_set(default_list);
  const auto own_ids = thing_id_set(_priolist);
  // Only membership is compared: when both lists name the same ids, the custom order stands as it
  // came and the merge is skipped.
  if (default_ids != own_ids) {
    std::vector<std::string> removed;
    std::set_difference(own_ids.begin(), own_ids.end(), default_ids.begin(), default_ids.end(),
                        std::back_inserter(removed));
    Priolist added;
    for (const auto& entry : default_list) {
      if (!own_ids.contains(entry->thingId)) added.push_back(entry);
    }
    Priolist merged;
    for (const auto& entry : _priolist) {
      if (default_ids.contains(entry->thingId)) merged.push_back(entry);
    }
    for (const auto& thing_id : removed) log.debug("Removed device from priolist: {}", printable_id(thing_id));
    for (const auto& entry : added) {
      if (entry->locked) {
        log.debug("Locked device in default priolist, adding to priolist: {} in first place",
                  printable_id(entry->thingId));
        // Each insertion goes to the very front, so new locked entries L1, L2 end up as L2, L1.
        // Locked entries already in the list are not moved.
        merged.insert(merged.begin(), entry);
      } else {
        merged.push_back(entry);
      }
    }
    for (const auto& entry : added) log.debug("Added device to priolist: {}", printable_id(entry->thingId));
    _priolist = std::move(merged);
  }

  if (!(_priolist == previous)) {
    log.debug("Priolist changed. New priolist: {}", py_repr(_priolist));
    signals::pv_surplus_priolist_updated().send(this, _priolist);
  }
}

// Rebuilt from _priolist on each call, so positions follow the list's current order and a device
// that becomes usable again returns to its old place.
void PrioPowerFlowManager::update_active_priolist() {
  std::vector<std::string> before;
  // The old list is needed only to end open missing-device conditions; without any, the copy is
  // spared.
  if (missing_devices_.active()) before = _active_priolist;
  _active_priolist.clear();
  for (const auto& entry : _priolist) {
    const auto device = device_manager.get_device_by_id(entry->thingId);
    // One whose figures are held keeps its target and takes no part.
    if (device && device->controller != nullptr && device->controller->is_pv_optimization_enabled() &&
        device->figures_usable()) {
      _active_priolist.push_back(entry->thingId);
    }
  }
  // An entry that left the list is no longer missing anything.
  for (const auto& thing_id : before) {
    if (std::find(_active_priolist.begin(), _active_priolist.end(), thing_id) == _active_priolist.end()) {
      missing_devices_.checked(thing_id);
    }
  }
}

// Asks _priolist and not the active list, so a device left out for now because its figures are
// held still counts as steered.
bool PrioPowerFlowManager::steers(const BaseDevice& device) const {
  return device.controller != nullptr && device.controller->is_pv_optimization_enabled() &&
         std::any_of(_priolist.begin(), _priolist.end(),
                     [&](const auto& entry) { return entry && entry->thingId == device.nymea_thing_id; });
}

void PrioPowerFlowManager::on_dev_config_pv_surplus_changed(const SignalArgs& args) {
  const auto& config = args.data_as<DevConfigPvSurplus>();

  // Comparing with pid_surplus is enough, because the loop writes the same values to both
  // controllers. Unchanged settings skip the reset, so a repeated message does not disturb a
  // running control.
  if (config.pidKd != pid_surplus.Kd || config.pidKi != pid_surplus.Ki || config.pidKp != pid_surplus.Kp ||
      config.pidSetpoint != pid_surplus.setpoint) {
    for (Pid* pid : {&pid_surplus, &pid_surplus_net_only}) {
      pid->set_tunings(config.pidKp, config.pidKi, config.pidKd);
      pid->setpoint = config.pidSetpoint;
      pid->reset();
    }
  }

  if (config.filterTimeConstant <= 0) {
    // No smoothing factor follows from it; the one in force stays.
    log.warning("filterTimeConstant must be greater than 0, got {}; keeping the smoothing factor {}",
                config.filterTimeConstant, pyfmt::py_repr(alpha));
  } else {
    // With a third of the configured time as tau, an average updated every SAMPLE_TIME_S covers
    // about 95 % of a step after the full time (1 - exp(-3)). Example: 300 s gives tau = 100 and
    // alpha = 1 - exp(-0.005), about 0.004988.
    const double tau = config.filterTimeConstant / 3.0;
    const double new_alpha = 1 - std::exp(-SAMPLE_TIME_S / tau);
    if (new_alpha != alpha) {
      log.debug("Updated new alpha {} for EWMA: {}, filterTimeConstant: {}", pyfmt::py_repr(new_alpha),
                pyfmt::py_repr(alpha), config.filterTimeConstant);
      alpha = new_alpha;
      // Means smoothed with the old factor are dropped; until they are measured again,
      // entry_or_zero reads them as 0. surplus_now is not smoothed and stays.
      surplus_mean.clear();
    }
  }

  if (config.postSwitchTimeout != _switching_dead_time) {
    _switching_dead_time = config.postSwitchTimeout;
    log.debug("Updated switching dead time to {} seconds", config.postSwitchTimeout);
  }
}

void PrioPowerFlowManager::on_battery_config_changed(const SignalArgs& args) {
  const bool fully_managed = args.data_as<BatteryConfiguration>().fullymanagableBattery;
  if (fully_managed != fully_managed_battery) fully_managed_battery = fully_managed;
}

// Devices of one kind keep the order in which the device manager returns them, because the sort is
// stable.
std::vector<std::string> PrioPowerFlowManager::get_default_priolist() const {
  std::vector<std::string> thing_ids;
  for (const auto& device : sort_device_list_by_prio(device_manager.get_all_controllable_consumers())) {
    thing_ids.push_back(device->nymea_thing_id);
  }
  return thing_ids;
}

std::vector<std::shared_ptr<BaseDevice>> PrioPowerFlowManager::sort_device_list_by_prio(
    const std::vector<std::shared_ptr<BaseDevice>>& devices) {
  return sort_by_type_order(devices, DEFAULT_PV_SURPLUS_TYPE_ORDER);
}

}  // namespace solvane
