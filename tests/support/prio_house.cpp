/*
 * Drives a PV-surplus manager over a fake house and writes down what it asks of the controllers.
 * Tests add controllers, send lists and settings through signals as the configuration handler
 * would, change states, then call step(). Controllers made by fake() append to the house's one
 * calls vector, so the order across devices is kept. The manager is built on the device manager
 * and clock inside fx, so fx must outlive it.
 */
#include "support/prio_house.hpp"

#include <fmt/format.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane::testing {

double RecordingController::handle_shiftable_power_request(double power_mean_for_device,
                                                           double power_now_for_device) {
  // The call is recorded before an answer is taken. With shiftable_answers = {2000.0}, the first
  // call returns 2000.0 and empties the queue, the second returns 0.0.
  calls_.push_back(fmt::format("{} shiftable({}, {})", device().nymea_thing_id, power_mean_for_device,
                               power_now_for_device));
  if (shiftable_answers.empty()) return 0.0;
  const double answer = shiftable_answers.front();
  shiftable_answers.pop_front();
  return answer;
}

bool RecordingController::request_switch_off() {
  calls_.push_back(device().nymea_thing_id + " switch_off()");
  return switch_off_answer;
}

double RecordingController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  calls_.push_back(
      fmt::format("{} accumulate({}, {})", device().nymea_thing_id, control_output_power_delta, power_now_to_steal));
  return accumulate(control_output_power_delta, power_now_to_steal);
}

void RecordingController::set_device_pv_surplus_fault_state() {
  calls_.push_back(device().nymea_thing_id + " fault()");
}

PrioHouse::PrioHouse(std::vector<Thing> things, std::optional<nlohmann::ordered_json> battery_config)
    : fx(std::move(things)) {
  if (battery_config) {
    fx.set_reply("get_battery_configs",
                 nlohmann::ordered_json{{"batteryConfigurations", nlohmann::ordered_json::array({*battery_config})}});
  }
  // Building and registering come before the empty sends below, so whatever they leave in these
  // signals is replaced too.
  fx.build();
  fx.register_things();
  // The signals remember across tests and across the EMS's first reading.
  signals::pv_surplus_priolist_changed().send({}, {});
  signals::dev_config_pv_surplus_changed().send({}, {});
  signals::battery_config_changed().send({}, {});
}

PrioHouse::~PrioHouse() {
  // Runs while fx and its controllers still exist; the members, manager_ first, are destroyed only
  // afterwards.
  if (manager_) manager_->cleanup();
}

RecordingController& PrioHouse::fake(const std::string& thing_id) {
  // The lambda keeps this and the controller keeps a reference to calls, so the house must stay at
  // its address. calls is declared before fx and so outlives it.
  auto& controller = add(thing_id, ControllerClass{"RecordingController", [this](BaseDevice& device, EMS& ems) {
                                                     return std::make_unique<RecordingController>(device, ems, calls);
                                                   }});
  return dynamic_cast<RecordingController&>(controller);
}

BaseController& PrioHouse::add(const std::string& thing_id, const ControllerClass& controller_class) {
  BaseController* controller = fx.ems().add_controller(fx.device<BaseDevice>(thing_id), controller_class);
  // A null answer from the EMS becomes an exception here, since a reference cannot carry it.
  if (controller == nullptr) throw std::logic_error("PrioHouse: no controller for " + thing_id);
  return *controller;
}

BatteryController& PrioHouse::battery(const std::string& thing_id) {
  return dynamic_cast<BatteryController&>(add(thing_id, battery_controller_class()));
}

PrioPowerFlowManager& PrioHouse::manager() {
  if (!manager_) manager_ = std::make_unique<PrioPowerFlowManager>(*fx.ems().device_manager, fx.clock);
  return *manager_;
}

void PrioHouse::lists(const Priolist& default_list, const Priolist& custom_list) {
  signals::pv_surplus_priolist_changed().send(fx.ems().tarvell_config.get(),
                                              std::pair<Priolist, Priolist>(default_list, custom_list));
}

void PrioHouse::lists(const std::vector<std::string>& thing_ids) { lists(Priolist::of(thing_ids), Priolist::of(thing_ids)); }

void PrioHouse::settings(const DevConfigPvSurplus& config) {
  signals::dev_config_pv_surplus_changed().send(fx.ems().tarvell_config.get(), config);
}

void PrioHouse::battery_settings(const BatteryConfiguration& config) {
  signals::battery_config_changed().send(fx.ems().tarvell_config.get(), config);
}

void PrioHouse::set(const std::string& thing_id, const std::string& state, StateJson value) {
  // Changes the fake nymea, not the device object; poll() or step() runs the device update.
  fx.nymea().set_state(thing_id, state, std::move(value));
}

void PrioHouse::poll() { fx.ems().device_manager->update_devices(); }

void PrioHouse::step() {
  // Devices are updated first so the manager works on this step's readings. The clock is left
  // alone, so call advance() where time must pass.
  poll();
  manager().update();
}

std::string prio_log_line(const std::string& level_and_code, const std::string& message) {
  return level_and_code + " " + kPrioLogger + " " + message;
}

std::vector<std::string> prio_ids(const Priolist& list) {
  std::vector<std::string> ids;
  // A null entry keeps its place: a, null, b gives "a", "(null)", "b".
  for (const auto& e : list) ids.push_back(e ? e->thingId : "(null)");
  return ids;
}

Thing prio_battery(const std::string& thing_id, int level, double power) {
  return {DeviceKind::Battery,
          thing_id,
          {{"currentPower", power},
           {"batteryLevel", level, 0, 100},
           {"maxChargingRate", 3000.0},
           {"maxDischargingRate", 3000.0}}};
}

std::shared_ptr<PriolistEntry> prio_entry(const std::string& thing_id, bool locked) {
  return std::make_shared<PriolistEntry>(thing_id, locked);
}

}  // namespace solvane::testing
