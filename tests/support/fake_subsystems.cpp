#include "support/fake_subsystems.hpp"

#include <algorithm>

#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane::testing {

void FakeParts::record(std::string event) {
  // Stored before the hook runs, so an event whose hook throws is still in the list. The hook gets
  // the local string, not a reference into events, which could move if the hook records more.
  events.push_back(event);
  if (on_event) on_event(event);
}

void FakeLimitTier::update_limits() { parts_.record("limit_tier.update_limits"); }

// life_ is set by its member initializer, so the token exists before the body connects. cleanup()
// must name the same object, method and token to disconnect.
FakePrioPowerFlowManager::FakePrioPowerFlowManager(FakeParts& parts) : parts_(parts) {
  signals::pv_surplus_priolist_changed().connect(Receiver(this, &FakePrioPowerFlowManager::on_priolist, life_), false);
}

void FakePrioPowerFlowManager::update() { parts_.record("prio.update"); }

// Reads prio_steers on each call, so a test can change the answer midway; the query itself leaves
// no event.
bool FakePrioPowerFlowManager::steers(const BaseDevice& device) const {
  return std::find(parts_.prio_steers.begin(), parts_.prio_steers.end(), device.nymea_thing_id) !=
         parts_.prio_steers.end();
}

// Disconnects before recording, so a hook that throws on "prio.cleanup" still leaves the signal
// disconnected.
void FakePrioPowerFlowManager::cleanup() {
  signals::pv_surplus_priolist_changed().disconnect(Receiver(this, &FakePrioPowerFlowManager::on_priolist, life_));
  parts_.record("prio.cleanup");
}

void FakePrioPowerFlowManager::on_priolist(const SignalArgs&) {}

void FakeQuorex::set_tarvell_config(TarvellEnergyConfigHandler&) { parts_.record("quorex.set_tarvell_config"); }
void FakeQuorex::set_forecast_start(const DateTime&) { parts_.record("quorex.set_forecast_start"); }
void FakeQuorex::set_heating_conf(const std::optional<HeatingConfiguration>& configuration) {
  // Stored before the event is recorded, as in the two setters below, so an on_event hook already
  // sees the new configuration.
  heating_conf = configuration;
  parts_.record("quorex.set_heating_conf");
}
void FakeQuorex::set_charging_conf(const ChargingConfiguration& configuration) {
  charging_conf = configuration;
  parts_.record("quorex.set_charging_conf");
}
void FakeQuorex::set_photovoltaic_confs(const nlohmann::ordered_json& configurations) {
  photovoltaic_confs = configurations;
  parts_.record("quorex.set_photovoltaic_confs");
}
void FakeQuorex::update_all() { parts_.record("quorex.update_all"); }
ScheduledValues FakeQuorex::gen_cp_schedule() {
  parts_.record("quorex.gen_cp_schedule");
  return cp_schedule;
}

void FakeController::update() { parts_.record("controller " + device().nymea_thing_id + ".update"); }
void FakeController::cleanup() { parts_.record("controller " + device().nymea_thing_id + ".cleanup"); }
void FakeController::let_go() { parts_.record("controller " + device().nymea_thing_id + ".let_go"); }

void FakeController::apply_grid_limit() {
  parts_.record("controller " + device().nymea_thing_id + ".apply_grid_limit");
}

// Starts from the controller's own device and adds what the test listed under its thing id. With
// reads["hp1"] = {"b1", "x"} and no device "x", only b1's device is added: unknown ids are skipped
// silently. Without a device manager, no other device is added.
ControllerReach FakeController::reach() const {
  ControllerReach reach{{&device()}, {}};
  const auto limited = parts_.limit_states.find(device().nymea_thing_id);
  if (limited != parts_.limit_states.end()) reach.grid_limit_states.assign(limited->second.begin(), limited->second.end());
  const auto others = parts_.reads.find(device().nymea_thing_id);
  if (others == parts_.reads.end() || device().device_manager() == nullptr) return reach;
  for (const auto& thing_id : others->second) {
    if (const auto other = device().device_manager()->get_device_by_id(thing_id)) reach.reads.push_back(other.get());
  }
  return reach;
}

void FakeCPController::evaluate_opti_mode() { parts_.record("cp.evaluate_opti_mode"); }
void FakeCPController::update() { parts_.record("controller " + device().nymea_thing_id + ".update"); }
void FakeCPController::apply_grid_limit() {
  parts_.record("controller " + device().nymea_thing_id + ".apply_grid_limit");
}
void FakeCPController::cleanup() {
  parts_.record("controller " + device().nymea_thing_id + ".cleanup");
  // Adds a second event, so one cleanup shows as "controller <id>.cleanup" followed by
  // "cp.disable".
  disable();
}
void FakeCPController::let_go() { parts_.record("controller " + device().nymea_thing_id + ".let_go"); }
void FakeCPController::disable() {
  CPControllerBase::disable();
  parts_.record("cp.disable");
}
void FakeCPController::set_schedule(std::shared_ptr<Schedule> schedule) {
  // The base takes the schedule before the event is recorded, so a hook that throws here does so
  // after the base call.
  CPControllerBase::set_schedule(std::move(schedule));
  parts_.record("cp.set_schedule");
}

namespace {

// The factory may run many times; each run appends to parts.controllers, so the list follows build
// order across device kinds. Moving the unique_ptr doesn't move the controller, so the stored
// pointer stays correct.
ControllerKind fake_class(FakeParts& parts, std::string name) {
  return ControllerKind{std::move(name), [&parts](BaseDevice& device, ControllerContext& context) {
                          auto controller = std::make_unique<FakeController>(device, context, parts);
                          parts.controllers.push_back(controller.get());
                          return std::unique_ptr<BaseController>(std::move(controller));
                        }};
}

}  // namespace

Subsystems fake_subsystems(FakeParts& parts) {
  Subsystems table;
  table.make_optimizer = [&parts](const QuorexSettings& settings, const QuorexHost&) {
    auto quorex = std::make_unique<FakeQuorex>(parts, settings);
    parts.quorex = quorex.get();
    return std::unique_ptr<QuorexBase>(std::move(quorex));
  };
  table.make_limit_tier = [&parts](DeviceManager&, std::shared_ptr<GridSupport>, std::shared_ptr<EnergyMeter>,
                                   std::optional<std::vector<std::shared_ptr<PV>>> pvs, TarvellEnergyConfigHandler&,
                                   const Clock&) {
    // Cleared on each build, so the list describes the latest tier only. An absent pvs and an
    // empty one both leave it empty.
    parts.limit_tier_pvs.clear();
    if (pvs) {
      for (const auto& pv : *pvs) parts.limit_tier_pvs.push_back(pv->nymea_thing_id);
    }
    auto tier = std::make_unique<FakeLimitTier>(parts);
    parts.limit_tier = tier.get();
    return std::unique_ptr<LimitTierBase>(std::move(tier));
  };
  table.make_prio_power_flow_manager = [&parts](DeviceManager&, TarvellEnergyConfigHandler&, const Clock&) {
    auto prio = std::make_unique<FakePrioPowerFlowManager>(parts);
    parts.prio = prio.get();
    return std::unique_ptr<PrioPowerFlowManagerBase>(std::move(prio));
  };
  table.battery = fake_class(parts, "BatteryController");
  table.pv = fake_class(parts, "PVController");
  table.heating_rod = fake_class(parts, "HeatingRodController");
  table.switch_ = fake_class(parts, "SwitchController");
  table.hp_controller_class_factory = [&parts](BaseDevice&) { return fake_class(parts, "SGReadyHPController"); };
  table.make_cp_controller = [&parts](BaseDevice& device, ControllerContext& context,
                                      const ChargingConfiguration& config) {
    // The cast to a reference throws std::bad_cast for a device that isn't a ChargePoint, before a
    // controller is built or listed.
    auto& charge_point = dynamic_cast<ChargePoint&>(device);
    auto controller = std::make_unique<FakeCPController>(charge_point, context, config, parts);
    parts.controllers.push_back(controller.get());
    return std::unique_ptr<CPControllerBase>(std::move(controller));
  };
  return table;
}

}  // namespace solvane::testing
