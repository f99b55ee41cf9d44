// State, the control step, the measurements and the fault state.
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <typeinfo>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/battery_controller.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/switch.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_internal.hpp"

namespace solvane {

namespace prio_detail {

namespace {

// By exact type: no kind has subclasses, and these run for every entry of
// the priority list each cycle, where a dynamic_cast walks the hierarchy.
template <typename... Kinds>
bool one_of(const BaseDevice* device) {
  if (device == nullptr) return false;
  static_assert((std::is_final_v<Kinds> && ...), "a subclass would fail the exact type check");
  // Dereferencing makes typeid yield the device's real type, not BaseDevice, so the null check has
  // to come first.
  const std::type_info& type = typeid(*device);
  return ((type == typeid(Kinds)) || ...);
}

}  // namespace

bool is_consumer(const BaseDevice* device) { return one_of<Battery, ChargePoint, HeatPump, HeatingRod, Switch>(device); }

bool is_shiftable(const BaseDevice* device) { return one_of<HeatPump, ChargePoint, Switch>(device); }

// Batteries are left out here; the walks that also serve them test for them separately.
bool is_continuous(const BaseDevice* device) { return one_of<ChargePoint, HeatingRod>(device); }

BatteryController* battery_controller_of(const BaseDevice* device) {
  // A device without a controller gives null as well, since the cast of a null pointer is null.
  return device != nullptr ? dynamic_cast<BatteryController*>(device->controller) : nullptr;
}

// Escapes control characters so that an ID from outside cannot break up or alter a log line. Other
// bytes, including the rest of UTF-8, pass through unchanged.
std::string printable_id(const std::string& thing_id) {
  std::string shown;
  shown.reserve(thing_id.size());
  for (std::size_t i = 0; i < thing_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(thing_id[i]);
    // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < thing_id.size() && static_cast<unsigned char>(thing_id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(thing_id[i + 1]) <= 0x9F;
    if (c1) {
      // The increment consumes the second byte, which alone names the character: 0xC2 0x85 is
      // shown as \x85.
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(thing_id[++i]));
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace prio_detail

using prio_detail::printable_id;

PrioPowerFlowManager::PrioPowerFlowManager(DeviceManager& device_manager_, const Clock& clock)
    : PowerFlowManager(device_manager_),
      log(get_logger()),
      pid_surplus(clock, 0.05, 0.0, 0.0, 0.0),
      pid_surplus_net_only(clock, 0.05, 0.0, 0.0, 0.0),
      clock_(clock),
      life_(make_life_token()) {
  // One cycle's step stays within these bounds, however large the surplus or shortage is. Both
  // controllers need the same range because their outputs are set against each other in the walk.
  pid_surplus.set_output_limits(-solvane::MAX_DOWN_LIMIT, solvane::MAX_UP_LIMIT);
  pid_surplus_net_only.set_output_limits(-solvane::MAX_DOWN_LIMIT, solvane::MAX_UP_LIMIT);
  // Lists and settings sent before this manager existed apply at once, lists first.
  connected_ = true;
  signals::pv_surplus_priolist_changed().connect(
      Receiver(this, &PrioPowerFlowManager::on_priolist_changed, life_));
  log.debug("Starting PrioPowerFlowManager net+battery Controller due to activation of pv surplus control");
  log.debug("Starting PrioPowerFlowManager net Controller due to activation of pv surplus control");
  signals::dev_config_pv_surplus_changed().connect(
      Receiver(this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed, life_));
  signals::battery_config_changed().connect(Receiver(this, &PrioPowerFlowManager::on_battery_config_changed, life_));
}

PrioPowerFlowManager::~PrioPowerFlowManager() = default;

// Disconnects with receivers built from the same object, method and life token as in the
// constructor. A second call does nothing.
void PrioPowerFlowManager::cleanup() {
  if (!connected_) return;
  connected_ = false;
  signals::pv_surplus_priolist_changed().disconnect(
      Receiver(this, &PrioPowerFlowManager::on_priolist_changed, life_));
  signals::dev_config_pv_surplus_changed().disconnect(
      Receiver(this, &PrioPowerFlowManager::on_dev_config_pv_surplus_changed, life_));
  signals::battery_config_changed().disconnect(
      Receiver(this, &PrioPowerFlowManager::on_battery_config_changed, life_));
}

logging::Logger& PrioPowerFlowManager::get_logger() {
  static logging::Logger& logger =
      logging::get_logger("solvane.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager");
  return logger;
}

double PrioPowerFlowManager::monotonic() const { return clock_.monotonic(); }

// Looks up without inserting, so a device that was never measured counts as 0 W and adds no entry
// to the map.
double PrioPowerFlowManager::entry_or_zero(const std::map<std::string, double>& map, const std::string& key) {
  const auto entry = map.find(key);
  return entry == map.end() ? 0.0 : entry->second;
}

// One control cycle: measure, then let shiftable loads switch, then spread a power step over the
// controllable ones. Each stage may end the cycle early, and the later ones then wait for the next
// call.
void PrioPowerFlowManager::update() {
  missing_devices_.sweep(log, monotonic());
  // Without a grid meter there is nothing to measure; the EMS runs on without
  // this step rather than restarting every cycle.
  const auto ntp = device_manager.get_ntp();
  if (!ntp) {
    if (!no_ntp_logged_) log.error("No NTP defined");
    no_ntp_logged_ = true;
    return;
  }
  // No decision from a broken figure: every target stays as it is.
  if (!ntp->figures_usable()) {
    log.debug("The grid meter's figures are held: the PV-surplus targets stay as they are.");
    return;
  }
  // Measured before the dead-time check, so that the means keep following the readings while
  // switching is paused.
  update_active_priolist();
  update_mean();

  // Monotonic, so a step of the wall clock neither lengthens nor shortens it.
  if (_last_switching_time) {
    const double elapsed = clock_.monotonic() - *_last_switching_time;
    if (elapsed < _switching_dead_time) {
      // Logs in whole seconds divisible by ten: 20.4 s elapsed is logged, 21.3 s is not.
      if (pyfmt::py_int(elapsed) % 10 == 0) {
        log.debug("In switching dead time ({} min), skipping update for {} sec more to stabilize the system.",
                 pyfmt::py_repr(_switching_dead_time / 60.0), pyfmt::py_repr(_switching_dead_time - elapsed));
      }
      return;
    }
  }

  // After a switch the readings taken so far no longer match the load, so no power step is worked
  // out from them in this cycle.
  if (_prio_distribute_shiftable_power()) {
    log.info("while handling shiftable loads, a load has switched, wait for next update to continue.");
    return;
  }

  const auto battery = device_manager.get_battery();
  // A charge held at a forced power cannot be redirected, so it is not counted as surplus; a
  // discharge is still subtracted.
  const bool charge_is_surplus = battery == nullptr || !_keeps_its_charge(*battery);
  // A fully managed battery gets its steps in the walk like the other controllable devices, so the
  // export at the meter alone is the figure to control by.
  const auto solar_excess_ = fully_managed_battery ? get_solar_excess(false, true) : get_solar_excess(charge_is_surplus);
  if (!solar_excess_) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  // Leaves out a battery's charge but still subtracts its discharge: 800 W of export with 300 W
  // from the battery leaves 500 W.
  const auto solar_excess_net_only = get_solar_excess(false);
  if (!solar_excess_net_only) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }

  if (ntp_fault_log_.active()) {
    // The surplus is measured again: the controllers' fault states are over.
    for (const auto& device : device_manager.devices()) {
      // Goes through the whole registry, not the priority list, so a device taken off the list
      // during the fault is released too.
      if (device->controller != nullptr) device->controller->pv_surplus_fault_over();
    }
    ntp_fault_log_.ends(log, monotonic());
  }

  // The surplus goes in negated, with the meter's sign, so that a surplus yields a positive step
  // (use more) and a shortage a negative one (use less). Both controllers run before either result
  // is checked.
  const auto control_power_net_only = pid_surplus_net_only(-*solar_excess_net_only);
  const auto control_power = pid_surplus(-*solar_excess_);
  if (!control_power_net_only || !control_power) {
    no_control_power_log_.holds(log, monotonic(), "PrioPowerFlowManager: control_power is None!");
    return;
  }
  no_control_power_log_.ends(log, monotonic());
  if (*control_power == 0) return;

  auto priolist = _get_battery_checked_priolist(*solar_excess_);
  // Power is given out from the highest priority down and taken back from the lowest up: A, B, C
  // is walked as C, B, A in a shortage. The battery placement must come before the reversal, so
  // that a battery put first gives back last.
  if (*control_power < 0) std::reverse(priolist.begin(), priolist.end());
  // The net-only step matters to batteries that control themselves: the walk uses it to work out
  // what remains for the devices behind them. Whatever nobody takes is dropped, and the next cycle
  // measures afresh.
  _prio_distribute_controllable_power(priolist, *control_power, *control_power_net_only);
}

// True when the battery's charge must not be offered to other devices. With fully managed
// batteries this is never the case, as their charge is set by the walk.
bool PrioPowerFlowManager::_keeps_its_charge(const Battery& battery) const {
  return !fully_managed_battery && battery.held_at_forced_power();
}

// Refreshes surplus_mean and surplus_now for each active device that is found, then for the grid
// under NET_ID. A device that is missing, has no controller or is no consumer is reported and
// skipped, and its entries keep their last values.
void PrioPowerFlowManager::update_mean() {
  for (const auto& thing_id : _active_priolist) {
    const auto device = device_manager.get_device_by_id(thing_id);
    if (!device || device->controller == nullptr || !prio_detail::is_consumer(device.get())) {
      missing_device(91, thing_id, "Device with ID {} not found in device manager.", printable_id(thing_id));
      continue;
    }
    missing_devices_.checked(thing_id);
    BaseController& controller = *device->controller;
    double current_value = controller.available_power_for_system();
    // Nothing of what such a battery charges is there to take; a discharge counts.
    if (const BatteryController* battery = prio_detail::battery_controller_of(device.get());
        battery != nullptr && _keeps_its_charge(battery->device())) {
      // A charge of 2000 W becomes 0, while a discharge of -500 W stays -500.
      current_value = std::min(current_value, 0.0);
    }
    const bool can_be_switched = controller.device_can_be_switched_down();
    update_pv_power_measurement(thing_id, current_value, can_be_switched);
  }
  const auto net = get_solar_excess(false);
  if (!net) {
    // The net entries keep their last values.
    _set_prio_power_flow_manager_fault_state();
    // The device entries above are already updated at this point; update() goes on and meets the
    // missing surplus again at its own check.
    return;
  }
  // Passed as switchable, so that surplus_now holds the measured net value and not 0.
  update_pv_power_measurement(NET_ID, *net, true);
}

void PrioPowerFlowManager::update_pv_power_measurement(const std::string& device_id, double current_value,
                                                       bool can_be_switched) {
  // A new device starts from a mean of 0 and approaches its real power over several cycles, so a
  // single high reading does not count in full.
  double& mean = surplus_mean.try_emplace(device_id, 0.0).first->second;
  mean = _get_mean(current_value, mean);
  // The mean takes in the reading either way, but a device that cannot be switched down offers 0 W
  // now. Devices ahead of it in the walk sum these entries to see what they may take over.
  surplus_now[device_id] = can_be_switched ? current_value : 0.0;
}

// Exponential smoothing, with alpha as the weight of the new reading: at alpha 0.25, a mean of
// 1000 W and a reading of 2000 W give 750 + 500 = 1250 W.
double PrioPowerFlowManager::_get_mean(double current_value, double previous_mean) const {
  return previous_mean * (1 - alpha) + current_value * alpha;
}

// Walks the full priority list rather than the active one, so entries that are not active now get
// the fault state too. The fault log entry held here is what later tells update() to end those
// states once the surplus can be measured.
void PrioPowerFlowManager::_set_prio_power_flow_manager_fault_state() {
  for (const auto& entry : _priolist) {
    const auto device = device_manager.get_device_by_id(entry->thingId);
    if (device && device->controller != nullptr) device->controller->set_device_pv_surplus_fault_state();
  }
  ntp_fault_log_.holds(log, monotonic(),
                       "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");
}

}  // namespace solvane
