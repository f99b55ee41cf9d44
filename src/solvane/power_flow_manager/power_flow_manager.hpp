#pragma once
// The base of the power-flow managers: the device registry, the PV-surplus
// priority list, and the PV surplus measured at the grid meter.
#include <optional>

#include "solvane/foundation/configurations.hpp"

namespace solvane {

class Battery;
class DeviceManager;
class EnergyMeter;
class SignalArgs;

// The PV surplus in W from the grid meter's and the battery's currentPower
// (battery may be null; one whose figures are held counts as none): positive
// while exporting. With
// `battery_charge_is_surplus` a charging battery adds to it and a discharging
// one subtracts; without, only a discharge subtracts; `net_only` is the export
// at the meter alone. SolvaneError "No NTP defined" when `ntp` is null. The
// meter's `connected` state is not looked at here.
double solar_excess(const EnergyMeter* ntp, const Battery* battery, bool battery_charge_is_surplus, bool net_only);

class PowerFlowManager {
 public:
  explicit PowerFlowManager(DeviceManager& device_manager);
  virtual ~PowerFlowManager() = default;
  PowerFlowManager(const PowerFlowManager&) = delete;
  PowerFlowManager& operator=(const PowerFlowManager&) = delete;

  // solar_excess() of the registry's first grid meter and first battery; no
  // value while the meter reports itself disconnected. SolvaneError
  // "No NTP defined" without a grid meter.
  std::optional<double> get_solar_excess(bool battery_charge_is_surplus = true, bool net_only = false) const;

  // Receiver of pv_surplus_priolist_changed (data: the pair default list,
  // current list): keeps the current list.
  virtual void on_priolist_changed(const SignalArgs& args);

  DeviceManager& device_manager;
  // Highest priority first.
  Priolist _priolist;
};

}  // namespace solvane
