#pragma once
// A switchable load: switched by PV surplus with a minimum on-time and a daily
// on-time limit, held on or off in the manual modes, left alone otherwise. A
// switch-on for PV surplus is noted in the house memory and switched off at
// the stop.
// The switch day begins at 01:00 local time; intervals run on the monotonic
// clock.
#include <optional>
#include <set>
#include <string>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/switch.hpp"
#include "solvane/foundation/configurations.hpp"

namespace solvane {

class SwitchController : public ControllerFor<Switch> {
 public:
  // Warns when the configured maxElectricalPower is 0 or below.
  SwitchController(Switch& device, ControllerContext& context);

  // LookupError when the energy plugin has no configuration for this switch.
  // Do not hold the reference across cycles.
  const SwitchConfiguration& _switch_config() const;

  // Grid meter not connected: the wish off (error 101).
  void set_device_pv_surplus_fault_state() override;
  void update_duration_min_after_turn_on();
  bool daily_duration_reached() const;
  bool is_pv_optimization_enabled() const override;
  bool request_switch_off() override;
  // The minimum on-time since the last switch-on, on the monotonic clock.
  bool device_can_be_switched_down() override;
  // W: > 0 switched on, < 0 switched off, 0 nothing.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  void _reset_today_on_seconds_if_needed();
  void update() override;
  // Switches off what the PV-surplus step switched on.
  void cleanup() override;
  // Its cleanup switches a load off.
  bool cleanup_lowers_draw() const override { return true; }
  // Reads the switch; no grid operator's limit covers it.
  ControllerReach reach() const override { return {{&device()}, {}}; }
  void apply_grid_limit() override {}

  double _today_on_seconds = 0.0;
  double _last_update_ts = 0;  // monotonic s
  // The switch day as year * 10000 + month * 100 + day of its 01:00 start.
  std::optional<int> _last_reset_date;
  bool surplus_desired_switch = false;

 private:
  bool power_on() const;
  // W drawn now, or no value (one warning) without a measured power.
  std::optional<double> drawn_power();
  double mono() const;
  // Switched on for PV surplus: noted in the house memory first, so that the
  // stop, or after a crash the next start, switches it off.
  void switch_on_for_surplus();
  // Switched off: through the note's release where one is held.
  void switch_off();
  // The note of a switch-on, whose release switches it off; none while the
  // switch lists no power state.
  std::optional<ReleaseNote> off_note() const;
  bool noted() const;
  // At a pass's first reading: takes over a switch-on of an earlier pass
  // that this pass steers, gives back one it does not.
  void take_over_earlier_switch_on();
  bool pass_started_ = false;

  std::optional<double> switched_on_mono_;
  // POSIX s of the switch-on the house memory holds, as first noted.
  std::optional<double> switched_on_at_;
  std::set<std::string, std::less<>> warned_missing_;
  // Why the surplus wish was last set, for the decision line.
  const char* surplus_reason_ = "PV surplus below threshold";
};

}  // namespace solvane
