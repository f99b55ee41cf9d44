#pragma once
// The table through which the EMS and the runner build the parts that later
// subsystems provide: the controller kinds, the grid-limit tiers, the
// PV-surplus distributor and the cloud optimizer client. A part that has not
// landed has an empty entry: its devices get no controller, its step is
// skipped, and the EMS says so in one info line. Tests hand in fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/foundation/configurations.hpp"

namespace solvane {

class BaseDevice;
class Clock;
class CPControllerBase;
class DeviceManager;
class EnergyMeter;
class GridSupport;
class LimitTierBase;
class PrioPowerFlowManagerBase;
class PV;
class QuorexBase;
class TarvellEnergyConfigHandler;
struct QuorexHost;
struct QuorexSettings;

struct Subsystems {
  // The cloud optimizer client; the EMS keeps it for its whole life. The host
  // gives the client the EMS's clock, slots and charging use case.
  std::function<std::unique_ptr<QuorexBase>(const QuorexSettings&, const QuorexHost&)> make_optimizer;

  // The grid-limit tiers: registry, grid-support device, grid meter, the PV
  // inverters of the PV configurations (no value when none), configuration.
  std::function<std::unique_ptr<LimitTierBase>(DeviceManager&, std::shared_ptr<GridSupport>,
                                               std::shared_ptr<EnergyMeter>,
                                               std::optional<std::vector<std::shared_ptr<PV>>>,
                                               TarvellEnergyConfigHandler&, const Clock&)>
      make_limit_tier;

  // The PV-surplus distributor over the registry's devices.
  std::function<std::unique_ptr<PrioPowerFlowManagerBase>(DeviceManager&, TarvellEnergyConfigHandler&,
                                                          const Clock&)>
      make_prio_power_flow_manager;

  // Controller classes for EMS::add_controller (empty `make`: not available).
  ControllerKind battery{"BatteryController", {}};
  ControllerKind pv{"PVController", {}};
  ControllerKind heating_rod{"HeatingRodController", {}};
  ControllerKind switch_{"SwitchController", {}};
  // The heat-pump controller class for that heat pump: SG-Ready or PV-surplus
  // by its interfaces. TypeError "Device is not of class HeatPump." for another
  // kind, ValueError "Heat pump does not support 'smartgridheatpump' or
  // 'pvsurplusheatpump' interface." for a heat pump with neither.
  std::function<ControllerKind(BaseDevice& heat_pump)> hp_controller_class_factory;
  // The charge-point controller for a charge point, with the charging
  // configuration it starts from.
  std::function<std::unique_ptr<CPControllerBase>(BaseDevice& charge_point, ControllerContext&,
                                                  const ChargingConfiguration&)>
      make_cp_controller;

  // The heat-pump controller class for that heat pump, or an empty
  // "HPController" class when heat-pump control is not available.
  ControllerKind hp_controller_class(BaseDevice& heat_pump) const;
  // "CPController" with `charging_config` bound; empty when not available.
  ControllerKind cp_controller_class(const ChargingConfiguration& charging_config) const;
};

// The parts that exist in this build.
Subsystems default_subsystems();

// Creates every logger of the library, those of devices and controllers
// included, so that a listing names them before any of them exists.
void create_loggers();

}  // namespace solvane
