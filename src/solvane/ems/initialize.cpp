// The first cycle's set-up, the default PV-surplus priority list and the
// heat pumps that stand first in it.
#include <algorithm>

#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/type_order.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

namespace {

logging::Logger& initialize_log = ems_detail::log();

// Only an any that holds a bool with the value false counts. An empty any, or one holding another
// type, takes the same path as true, so callers treat it as "assigned". The pointer form of
// any_cast yields null on a type mismatch instead of throwing.
bool is_false(const std::any& value) {
  const bool* flag = std::any_cast<bool>(&value);
  return flag != nullptr && !*flag;
}

// Moves the entry of `thing_id` to the front and locks it; false when absent.
bool move_first_locked(Priolist& list, const std::string& thing_id) {
  auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e && e->thingId == thing_id; });
  if (entry == list.end()) return false;
  // The shared pointer is copied out before the erase, which invalidates the iterator. The entry
  // itself is not copied, so the lock set below is seen by every holder of that pointer.
  auto moved = *entry;
  list.erase(entry);
  moved->locked = true;
  list.insert(list.begin(), std::move(moved));
  return true;
}

// A null entry becomes an empty string, so the ids keep the positions of the list.
std::vector<std::string> thing_ids_of(const Priolist& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& entry : list) ids.push_back(entry ? entry->thingId : std::string());
  return ids;
}

}  // namespace

// Runs from run() while `initialized` is false. The order matters: the use cases, devices and
// configurations are read before the first schedules are made, and the default priority list is
// written before the heat pumps are gone through, because each unassigned one rewrites that list
// with itself in front.
void EMS::_initialize() {
  initialize_log.debug("Initializing...");
  charging_session_config = std::make_unique<ChargingSessionConfigHandler>(*nycli);
  std::optional<HeatingConfiguration> heating_conf;
  // get_hps() gives no value rather than an empty vector, so front() is valid here. Only the first
  // heat pump's configuration reaches the optimizer.
  if (const auto hps = get_hps()) heating_conf = tarvell_config->heating_configs().at(hps->front()->nymea_thing_id);
  if (quorex) {
    quorex->set_heating_conf(heating_conf);
    quorex->set_charging_conf(tarvell_config->charging_config());
    quorex->set_photovoltaic_confs(tarvell_config->pv_configs());
  } else {
    _note_unavailable(ems_detail::kOptimizerUnavailable);
  }
  use_cases = tarvell_config->use_cases();
  device_manager->update_devices();
  tarvell_config->update_all();
  solvane_state_handler = std::make_unique<SolvaneStateHandler>(*nycli, clock_);
  solvane_state_handler->write();
  // From here on controllers may write to their devices (the first schedules
  // already may): a cleanup now gives back what they took.
  took_control_ = true;
  _check_configs_changed();
  _reschedule();
  // run() skips this set-up from here on. The limit tier and the surplus manager below may stay
  // null; _update() tests each before using it.
  initialized = true;

  const auto grid_support = get_grid_support();
  const auto ntp = get_ntp();
  if (grid_support && ntp) {
    _setup_fault_over("limit_tier");
    if (subsystems_.make_limit_tier) {
      limit_tier = subsystems_.make_limit_tier(*device_manager, grid_support, ntp, get_pvs(), *tarvell_config, clock_);
    } else {
      _note_unavailable("The grid-limit tiers are not available: the limit step is skipped.");
    }
  } else {
    // Without them the daemon runs without the limit step instead of restarting.
    _setup_fault("limit_tier", logging::ERROR, 4, "Grid_support or NTP cant be found");
  }
  if (subsystems_.make_prio_power_flow_manager) {
    prio_power_flow_manager = subsystems_.make_prio_power_flow_manager(*device_manager, *tarvell_config, clock_);
  } else {
    _note_unavailable("The PV-surplus distribution is not available: its step is skipped.");
  }
  tarvell_config->write_default_pv_surplus_priolist(generate_default_priolist());

  if (const auto hps = get_hps()) {
    for (const auto& hp : *hps) {
      if (hp->has_interface("smartmeterconsumerassignable")) {
        Signal& assigned = hp->get_signal("assigned_changed", true);
        assigned.connect(Receiver(this, &EMS::_on_hp_assigned_changed, life_));
        // The list holds each signal's address once, even when the same signal comes by again.
        if (std::find(hp_assigned_signals_.begin(), hp_assigned_signals_.end(), &assigned) ==
            hp_assigned_signals_.end()) {
          hp_assigned_signals_.push_back(&assigned);
        }
        // Without a power reading the heat pump is treated as unassigned at once, not only when
        // its signal next fires.
        if (!hp->is_actual_power_value_available()) _on_hp_assigned_changed(*hp, std::any(false));
      } else if (hp->has_interface("smartgridheatpump")) {
        // Reached only without the interface tested above. No signal is connected in this branch,
        // so the heat pump is pinned here once and nothing in this loop arranges for it to be
        // released.
        _on_hp_assigned_changed(*hp, std::any(false));
      }
    }
  }
}

// The entries are newly made on each call, so a caller may reorder and lock them without touching
// a list handed out earlier.
Priolist EMS::generate_default_priolist() {
  const auto consumers = sort_by_type_order(device_manager->get_all_controllable_consumers(), DEFAULT_PV_SURPLUS_TYPE_ORDER);
  Priolist list;
  list.reserve(consumers.size());
  for (const auto& device : consumers) list.push_back(std::make_shared<PriolistEntry>(device->nymea_thing_id, false));
  return list;
}

// Receiver for the signal: it recovers the heat pump from the type-erased sender and passes on to
// the overload that does the work. A sender that is not a BaseDevice pointer, or not a heat pump,
// is dropped silently.
void EMS::_on_hp_assigned_changed(const SignalArgs& args) {
  auto* const* sender = args.sender_if<BaseDevice*>();
  auto* hp = sender != nullptr ? dynamic_cast<HeatPump*>(*sender) : nullptr;
  if (hp == nullptr) return;
  _on_hp_assigned_changed(*hp, args.data());
}

void EMS::pin_heat_pumps(Priolist& list, const std::string& except) const {
  // Walked backwards because each move goes to the front: the last one moved ends up first. With B
  // and A pinned in that order and the list C, A, B, moving A and then B gives B, A, C. An id
  // absent from the list is passed over.
  for (auto pinned = pinned_heat_pumps_.rbegin(); pinned != pinned_heat_pumps_.rend(); ++pinned) {
    if (*pinned != except) move_first_locked(list, *pinned);
  }
}

// Updates the pinned ids, then the default list, then the current list. A heat pump that is not
// among the controllable consumers changes none of them.
void EMS::_on_hp_assigned_changed(HeatPump& hp, const std::any& value) {
  const std::string& thing_id = hp.nymea_thing_id;
  Priolist default_priolist = generate_default_priolist();
  const auto thing_ids = thing_ids_of(default_priolist);
  if (std::find(thing_ids.begin(), thing_ids.end(), thing_id) == thing_ids.end()) {
    initialize_log.warning(logging::Code{109},
                "Heat pump {} not found in default priolist. Cannot update priolist based on assigned state change.",
                thing_id);
    return;
  }
  // Every unassigned heat pump stays first and locked, the latest first; each
  // call starts from a fresh list, so the earlier ones are placed again.
  std::erase(pinned_heat_pumps_, thing_id);
  // The id was just erased, so it is held once, and a repeated false moves it to the front again.
  if (is_false(value)) pinned_heat_pumps_.insert(pinned_heat_pumps_.begin(), thing_id);
  // The heat pump at hand is left out here and placed last by the next call, which puts it ahead
  // of the other pinned ones.
  pin_heat_pumps(default_priolist, thing_id);
  handle_heat_pump_assignment(value, hp, default_priolist, thing_ids);
  tarvell_config->write_default_pv_surplus_priolist(default_priolist);

  const Priolist& cached = tarvell_config->ems_config().pv_surplus_priolist;
  Priolist current;
  if (cached.empty()) {
    // nymea's current list was empty, so it now holds the default list just
    // written; the cache shows that only after the next reading.
    for (const auto& entry : default_priolist) current.push_back(std::make_shared<PriolistEntry>(*entry));
  } else {
    current.assign(cached.begin(), cached.end());
    // A current list that lacks this heat pump is left as it is: the entry is not added, and only
    // the default list has changed.
    if (std::none_of(current.begin(), current.end(), [&](const auto& e) { return e && e->thingId == thing_id; })) {
      return;
    }
    pin_heat_pumps(current, thing_id);
    if (is_false(value)) {
      move_first_locked(current, thing_id);
    } else {
      // Once assigned, the heat pump loses its lock but keeps its place in the current list. In
      // the default list it returns to its place by device type, behind those still pinned.
      for (const auto& entry : current) {
        if (entry && entry->thingId == thing_id) {
          entry->locked = false;
          break;
        }
      }
    }
  }
  tarvell_config->write_pv_surplus_priolist(current);
}

// Needs a freshly generated list: for an assigned heat pump nothing is moved, since such a list
// already has it unlocked and in type order.
void EMS::handle_heat_pump_assignment(const std::any& value, HeatPump& hp, Priolist& default_priolist,
                                      const std::vector<std::string>& /*thing_ids*/) {
  // Found by thing id, not by position: entries may have moved since the ids
  // were taken.
  if (is_false(value)) {
    move_first_locked(default_priolist, hp.nymea_thing_id);
    initialize_log.debug("Heat pump {} unassigned. Moved to top of default priolist and locked.", hp.nymea_thing_id);
  } else {
    initialize_log.debug("Heat pump {} assigned. Regenerating default priolist by device order.", hp.nymea_thing_id);
  }
}

}  // namespace solvane
