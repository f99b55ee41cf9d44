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
class EMS;
class EnergyMeter;
class GridSupport;
class LimitTierBase;
class PrioPowerFlowManagerBase;
class PV;
class QuorexBase;
class TarvellEnergyConfigHandler;
struct QuorexSettings;

// How the EMS builds a controller of one kind for a device: the kind's name
// and a factory handed the device and the EMS. A kind's ControllerKind becomes
// one whose factory sees the EMS as its ControllerContext only. An empty
// factory means the kind is not available (yet): the EMS then builds nothing
// and says so once.
struct ControllerClass {
  using Factory = std::function<std::unique_ptr<BaseController>(BaseDevice& device, EMS& ems)>;

  ControllerClass(std::string name_, Factory make_) : name(std::move(name_)), make(std::move(make_)) {}
  ControllerClass(ControllerKind kind);  // NOLINT(google-explicit-constructor): a kind is a class

  std::string name;
  Factory make;

  bool available() const { return static_cast<bool>(make); }
};

struct Subsystems {
  // The cloud optimizer client; the EMS keeps it for its whole life.
  std::function<std::unique_ptr<QuorexBase>(const QuorexSettings&, EMS&)> make_optimizer;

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
  ControllerClass battery{"BatteryController", {}};
  ControllerClass pv{"PVController", {}};
  ControllerClass heating_rod{"HeatingRodController", {}};
  ControllerClass switch_{"SwitchController", {}};
  // The heat-pump controller class for that heat pump: SG-Ready or PV-surplus
  // by its interfaces. TypeError "Device is not of class HeatPump." for another
  // kind, ValueError "Heat pump does not support 'smartgridheatpump' or
  // 'pvsurplusheatpump' interface." for a heat pump with neither.
  std::function<ControllerClass(BaseDevice& heat_pump)> hp_controller_class_factory;
  // The charge-point controller for a charge point, with the charging
  // configuration it starts from.
  std::function<std::unique_ptr<CPControllerBase>(BaseDevice& charge_point, EMS&, const ChargingConfiguration&)>
      make_cp_controller;

  // The heat-pump controller class for that heat pump, or an empty
  // "HPController" class when heat-pump control is not available.
  ControllerClass hp_controller_class(BaseDevice& heat_pump) const;
  // "CPController" with `charging_config` bound; empty when not available.
  ControllerClass cp_controller_class(const ChargingConfiguration& charging_config) const;
};

// The parts that exist in this build.
Subsystems default_subsystems();

// Creates every logger of the library, those of devices and controllers
// included, so that a listing names them before any of them exists.
void create_loggers();

}  // namespace solvane
