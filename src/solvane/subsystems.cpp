#include "solvane/subsystems.hpp"

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/controllers/heating_rod_controller.hpp"
#include "solvane/controllers/switch_controller.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

ControllerClass Subsystems::hp_controller_class(BaseDevice& heat_pump) const {
  if (!hp_controller_class_factory) return ControllerClass{"HPController", {}};
  return hp_controller_class_factory(heat_pump);
}

ControllerClass Subsystems::cp_controller_class(const ChargingConfiguration& charging_config) const {
  if (!make_cp_controller) return ControllerClass{"CPController", {}};
  return ControllerClass{"CPController", [make = make_cp_controller, charging_config](BaseDevice& device, EMS& ems) {
                           return std::unique_ptr<BaseController>(make(device, ems, charging_config));
                         }};
}

// Each subsystem that lands adds its entry here.
Subsystems default_subsystems() {
  Subsystems subsystems;
  subsystems.hp_controller_class_factory = &HPController::hp_controller_class_factory;
  subsystems.heating_rod = controller_class<HeatingRodController, HeatingRod>("HeatingRodController");
  subsystems.switch_ = controller_class<SwitchController, Switch>("SwitchController");
  subsystems.make_cp_controller = make_cp_controller;
  return subsystems;
}

}  // namespace solvane
