/*
 * Fills the table of factories from which the EMS gets its controllers, limit tiers, surplus
 * distributor and optimizer client. default_subsystems only stores callables and controller kinds;
 * the tiers, the distributor and the optimizer are built when their entry is called, and are
 * handed out through their base classes. The two member functions turn a factory entry into a
 * ControllerKind and answer an empty entry with a kind that has a name but no maker.
 * create_loggers stands apart from the table and registers the library's loggers up front.
 */
#include "solvane/subsystems.hpp"

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/controllers/heating_rod_controller.hpp"
#include "solvane/controllers/pv_controller.hpp"
#include "solvane/controllers/switch_controller.hpp"
#include "solvane/devices/device_kinds.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/power_flow_constrains.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

// The factory's errors for an unsuitable device pass through to the caller.
ControllerKind Subsystems::hp_controller_class(BaseDevice& heat_pump) const {
  if (!hp_controller_class_factory) return ControllerKind{"HPController", {}};
  return hp_controller_class_factory(heat_pump);
}

ControllerKind Subsystems::cp_controller_class(const ChargingConfiguration& charging_config) const {
  if (!make_cp_controller) return ControllerKind{"CPController", {}};
  // The lambda holds its own copies of the factory and the configuration, so the kind outlives
  // both the table and the caller's object; later changes to either do not reach it.
  return ControllerKind{"CPController",
                        [make = make_cp_controller, charging_config](BaseDevice& device, ControllerContext& context) {
                          return std::unique_ptr<BaseController>(make(device, context, charging_config));
                        }};
}

// Each subsystem that lands adds its entry here.
Subsystems default_subsystems() {
  Subsystems table;
  table.make_limit_tier = [](DeviceManager& device_manager, std::shared_ptr<GridSupport> grid_device,
                             std::shared_ptr<EnergyMeter> ntp_device,
                             std::optional<std::vector<std::shared_ptr<PV>>> pv_devices,
                             TarvellEnergyConfigHandler& configurations, const Clock& clock) {
    return std::unique_ptr<LimitTierBase>(std::make_unique<LimitTier>(
        device_manager, std::move(grid_device), std::move(ntp_device), std::move(pv_devices), configurations, clock));
  };
  // The configuration handler goes unused, because the manager gets its lists and settings through
  // signals. The manager keeps the clock by reference, so the clock must outlive it.
  table.make_prio_power_flow_manager = [](DeviceManager& device_manager, TarvellEnergyConfigHandler&,
                                          const Clock& clock) {
    return std::unique_ptr<PrioPowerFlowManagerBase>(std::make_unique<PrioPowerFlowManager>(device_manager, clock));
  };
  table.battery = battery_controller_class();
  table.pv = pv_controller_class();
  table.hp_controller_class_factory = &HPController::hp_controller_class_factory;
  table.heating_rod = controller_class<HeatingRodController, HeatingRod>("HeatingRodController");
  table.switch_ = controller_class<SwitchController, Switch>("SwitchController");
  table.make_optimizer = [](const QuorexSettings& settings, const QuorexHost& host) -> std::unique_ptr<QuorexBase> {
    return std::make_unique<Quorex>(settings, host);
  };
  // On the right is the free function; inside Subsystems::cp_controller_class the same name means
  // the member.
  table.make_cp_controller = make_cp_controller;
  return table;
}

void create_loggers() {
  // The modules' loggers that appear only when first used.
  for (const char* name : {"solvane.nymea_client", "solvane.device_manager", "solvane.nymea_plugin_interface",
                           "solvane.ems", "solvane.charging", "solvane.optimizer", "solvane.schedule",
                           "solvane.controllers.release_ledger"}) {
    // The returned logger is ignored; the call itself creates it.
    logging::get_logger(name);
  }
  // Each device is built only so that its kind's logger comes into being, and is not kept.
  for (const DeviceKind kind : all_device_kinds()) make_device(kind, "");
  // The controller classes' names as class_name() gives them.
  for (const char* name : {"BatteryController", "PVController", "SGReadyHPController", "PVSurplusHPController",
                           "HeatingRodController", "SwitchController", "CPController"}) {
    // A new controller class needs its name in this list, or its logger is missing from listings
    // until first used.
    BaseController::logger_of(name);
  }
  LimitTier::get_logger();
  PrioPowerFlowManager::get_logger();
}

}  // namespace solvane
