#pragma once
// The heating rod as a continuously adjustable consumer of PV surplus: the
// distributor moves its power target, update() writes it as whole watts under
// external control, and a grid operator's consumption limit caps the rod.
#include <memory>
#include <optional>
#include <utility>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/foundation/configurations.hpp"

namespace solvane {

class HeatingRodController : public ControllerFor<HeatingRod> {
 public:
  HeatingRodController(HeatingRod& device, ControllerContext& context);

  // The heating-rod configuration in use, read anew at every call.
  HeatingRodConfiguration _heating_rod_config() const;

  // Hands the rod back to its own control.
  void cleanup() override;
  // Reads the rod. Its external control carries a consumption limit: while
  // one is in force the rod stays at the set-point last written under it.
  ControllerReach reach() const override { return {{&device()}, {"activateControlConsumer"}}; }
  // As when steered: a rod drawing more than the consumption limit is taken
  // under external control at the limit, also one that heats on its own;
  // without a whole reading of its own it counts as drawing its known
  // set-point under external control, else the most it can, and is set to
  // no more than it is known to draw (see known_draw).
  // Each state is written when its known value differs; the control taken is
  // noted and given back once the limit ends: by the house memory when left
  // out, here while held with its optimization off.
  void apply_grid_limit() override;
  // W: the rod's `currentPower`.
  double current_power() const override;
  // W: the `minValue` of `powerSetpointConsumer`.
  double min_power() const override;
  // W: the configured maxElectricalPower (kW) × 1000.
  double max_power() const override;
  std::optional<double> lpc_power_limit() const override;

  // Grid meter not connected: the target to 0 (error 100).
  void set_device_pv_surplus_fault_state() override;
  // Also releases external control.
  void disable() override;
  // Also seeds the target with the present draw and takes external control.
  void enable() override;
  bool is_optimization_enabled() const override;
  bool is_pv_optimization_enabled() const override;
  // Always true: the target to 0.
  bool request_switch_off() override;
  void exec_set_external_control_action(bool value);
  // Sends the set-point truncated to whole watts.
  void _write_power(double value);
  void _apply_power();
  void update() override;

 private:
  // Brings a rod that counts as drawing `drawn` W down under the limit, to
  // no more than `ceiling` W; with `on_change` the set-point is written
  // only when it differs from the known one.
  void limit_to(double limit, double drawn, double ceiling, bool on_change);
  // W of the known set-point while under external control.
  std::optional<double> setpoint_under_control() const;
  // W the rod counts as drawing without a whole reading of its own: its
  // known set-point under external control, else the most it can.
  double drawn_without_reading() const;
  // Gives back the external control a grid limit took while its optimization
  // was off, once no limit holds.
  void give_back_limit_control();
  // W it is known to draw without a whole reading of its own: its known
  // set-point under external control, else its last whole figure; never
  // read whole, its least set-point.
  double known_draw() const;
  // Whole watts within the set-point's range: the rod refuses any other value
  // and would keep its last set-point.
  StateInt within_setpoint_range(double watts) const;
  // The set-point's bounds as the thing lists them, W.
  std::pair<StateInt, StateInt> setpoint_range() const;

  // W it drew on its own when a limit took it under control with its
  // optimization off: as the limit rises again, it heats up to that.
  std::optional<double> own_draw_;
};

}  // namespace solvane
