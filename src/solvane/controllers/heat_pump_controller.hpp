#pragma once
// Heat-pump control. A heat pump with an SG-Ready input ("smartgridheatpump")
// is switched between the four SG-Ready levels by SGReadyHPController, from
// PV surplus, from the dynamic price or held at the default level; one that
// regulates itself from a PV-surplus figure ("pvsurplusheatpump") is handed
// that figure and the grid operator's consumption limit by
// PVSurplusHPController. HPController::hp_controller_class_factory chooses.
//
// Intervals (dwell, price hold, minimum on-time, runtime) run on the
// monotonic clock; the runtime day is the local calendar day.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/signals.hpp"

namespace solvane {

class DynamicElectricityPricing;

enum class HPOptimizationMode { OptimizationModePVSurplus, OptimizationModeDynamicPricing, OptimizationModeOff };

// "OptimizationModePVSurplus", ...: the member's name is its value.
std::string_view value(HPOptimizationMode mode);
// The configuration's `optimizationMode`, compared exactly: no value is
// PV surplus; a text that names no mode is a ValueError
// "'<text>' is not a valid HPOptimizationMode".
HPOptimizationMode hp_optimization_mode_from(const std::optional<std::string>& text);
// The same without the error: no value for a text that names no mode.
std::optional<HPOptimizationMode> find_hp_optimization_mode(const std::optional<std::string>& text);

class HPController : public ControllerFor<HeatPump> {
 public:
  HPController(HeatPump& device, ControllerContext& context);

  // The heat pump's heating configuration, looked up anew at every call;
  // LookupError when the energy plugin has none for this heat pump. Do not
  // hold the reference across cycles: the configuration read replaces it.
  const HeatingConfiguration& _heating_config() const;

  double available_power_for_system() const override { return 0.0; }
  bool is_optimization_enabled() const override { return false; }
  bool is_pv_optimization_enabled() const override { return false; }
  void cleanup() override;

  // The `currentPower` of the heat pump in W; no value without that state.
  std::optional<double> measured_power() const;

  // SGReadyHPController for a heat pump with "smartgridheatpump" (also when it
  // offers both), else PVSurplusHPController for "pvsurplusheatpump".
  // TypeError "Device is not of class HeatPump." for another device kind,
  // ValueError "Heat pump does not support 'smartgridheatpump' or
  // 'pvsurplusheatpump' interface." for a heat pump with neither.
  static ControllerKind hp_controller_class_factory(BaseDevice& device);
};

class SGReadyHPController : public HPController {
 public:
  // Connects the price handler to the price device's "currentSlot_changed"
  // when a price device exists, whatever the mode.
  SGReadyHPController(HeatPump& device, ControllerContext& context);
  ~SGReadyHPController() override;

  void update() override;
  void cleanup() override;
  // From a raised level (3, 4) its cleanup lowers the draw to Standard.
  bool cleanup_lowers_draw() const override;
  // Reads the heat pump and the price device. Its SG-Ready level carries a
  // consumption limit that holds it below Standard, the level its release
  // writes.
  ControllerReach reach() const override;
  // A level above the consumption limit's comes down to it at once.
  void apply_grid_limit() override;
  void let_go() override;

  // ValueError for a text that names no mode; see hp_optimization_mode_from.
  HPOptimizationMode get_opti_mode() const;
  void handle_enabling();
  bool is_pv_optimization_enabled() const override;
  bool is_optimization_enabled() const override;
  // Grid meter not connected: the PV-wanted level back to 2 (error 99).
  void set_device_pv_surplus_fault_state() override;

  // ---- price rule ----
  void _on_price_slot_changed(const SignalArgs& args);
  // The direct call, without a sender.
  void _on_price_slot_changed();
  void _connect_signals();
  void _disconnect_signals();
  // The price device, or null after warning 61.
  std::shared_ptr<DynamicElectricityPricing> get_dyn_pricing_thing() const;
  // LookupError without a price device; ValueError after error 59 without a
  // price threshold.
  bool is_under_dyn_pricing_threshold() const;
  void _apply_dyn_pricing_level();

  // ---- PV-surplus stepping ----
  // W: the level-4 threshold.
  double _pv_surplus_threshold_high() const;
  int _compute_target_level(double power_mean, double power_now) const;
  // W: a surplus figure as the thresholds are compared with it.
  double _with_default_draw(double surplus) const;
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  double available_power_for_system() const override;
  bool device_can_be_switched_down() override;
  bool request_switch_off() override;

  // ---- levels ----
  // "1.0" or "1.1" (warning 27, once per text, for another text).
  std::string _sg_ready_version() const;
  int _max_sg_ready_level() const;
  // `value` lowered to the version's highest level and to the grid
  // operator's limit.
  int _sgr_within_max_value(int value) const;
  // The highest level the grid operator's limit allows now; no value without
  // a limit (0 is none).
  std::optional<int> grid_cap() const;
  // Writes the level now when the heat pump reports another; TypeError for a
  // level outside 1..4. A raise or Off is noted in the house memory with its
  // time before the write; Standard gives the note back, then keeps its time
  // and the level left in a note that forces nothing.
  void exec_sg_ready_action(int value);
  // Writes `desired` unless the minimum dwell holds the heat pump where it
  // is; a move down to the grid operator's cap is never held.
  void _apply_level_with_min_dwell(int desired);
  // Whether the minimum dwell refuses the move from `current` to `desired`
  // at `now_mono` (monotonic seconds).
  bool _dwell_refuses(int current, int desired, double now_mono) const;
  // Its own change to `level` at `now_mono`: the dwell starts.
  void _entered(int level, double now_mono) const;
  // The level the heat pump comes to when `wanted` is written now: capped
  // (by `cap`, else by the grid operator's cap), and kept where it is when
  // the dwell refuses the move.
  int _level_taken_now(int wanted) const { return _level_taken_now(wanted, grid_cap()); }
  int _level_taken_now(int wanted, std::optional<int> cap) const;
  // The level the acting mode asks for at `now_mono` (monotonic s): a price
  // decision still owed as its update will take it; none while it cannot
  // be taken yet (its price values missing).
  std::optional<int> _wanted_level(double now_mono) const;
  // The level the owed price decision takes now; none without the price
  // device's values.
  std::optional<int> _owed_price_level() const;
  // The level it takes in this cycle under `cap`: steered, what it asks for
  // as far as its dwell lets it; held or left out, where it stands unless
  // the cap is lower. None without a level to go by.
  std::optional<int> level_under(std::optional<int> cap) const override;
  void _reset_daily_runtime_if_new_day();
  // `now_mono`: monotonic seconds.
  void _accumulate_runtime(double now_mono);

  // ---- state (times are monotonic seconds) ----
  std::optional<double> _turn_high_time;
  double _today_high_seconds = 0.0;
  // Local calendar date as year * 10000 + month * 100 + day.
  std::optional<int> _last_runtime_date;
  int _desired_pv_sg_ready_level = SGReady::Standard;
  int _desired_dyn_sg_ready_level = SGReady::Standard;
  std::optional<double> _dyn_sg_ready_reset_at;
  std::optional<double> _sg_ready_level_since;
  double _last_update_ts = 0;
  // Taken over from the house memory on first need (take_dwell_over), also
  // by the grid-limit tier's question before the first update.
  mutable int _level_before_current = SGReady::Standard;
  mutable std::optional<double> _sg_ready_entered_at;
  // The level of that change, and whether a reading showed it since: only
  // then does a level out of its run tell another hand.
  mutable std::optional<int> _sg_ready_entered_level;
  mutable bool _sg_ready_entered_seen = false;
  // A price decision is owed: none taken yet, or the mode was another.
  bool _price_decision_due = true;

 private:
  // The mode the controller acts on: a mode text that names no mode counts as
  // OptimizationModeOff, with one error per bad text.
  HPOptimizationMode acting_mode() const;
  // The dynamic-pricing mode without a price device: warning 61 and the
  // error, once per controller.
  void report_no_price_device();
  // The owed price decision, when the EMS is initialised and a price device exists.
  void take_owed_price_decision();
  bool has_sg_ready_mode() const;
  // The level the heat pump reports; 2 for a text the table lacks.
  int reported_level() const;
  // The note of a level raised: Standard, the heat pump's own operation,
  // given back.
  ReleaseNote level_release() const;
  double mono() const;
  // One warning per state: the price device lacks a value this step needs.
  bool price_state_missing(const DynamicElectricityPricing& pricing) const;

  Signal* price_signal_ = nullptr;
  mutable std::optional<std::string> reported_bad_mode_;
  mutable std::optional<std::string> reported_bad_version_;
  mutable std::set<std::string, std::less<>> warned_missing_;
  bool no_price_device_reported_ = false;
  bool no_sg_ready_mode_reported_ = false;
  // A level clamped to the grid limit, every cycle while the limit holds.
  mutable logging::ConditionLog clamped_log_{logging::WARNING, 37};
  // Why this cycle's level is wanted, for the decision line.
  const char* level_reason_ = "optimization off";
  void log_held_for_dwell(int current, int desired, int min_dwell);
  // Once the level is known: the dwell of a level written before this pass
  // (at Standard, with the level it left).
  void take_dwell_over() const;
  // Drops the note that forces nothing once its minimum dwell has run since
  // it was written: it kept only the time for that dwell.
  void forget_dwell_run();
  mutable bool dwell_taken_over_ = false;
  // Last, so the price handler leaves its signal first.
  std::shared_ptr<void> life_ = make_life_token();
};

class PVSurplusHPController : public HPController {
 public:
  PVSurplusHPController(HeatPump& device, ControllerContext& context);

  bool is_optimization_enabled() const override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
  // Grid meter not connected: the device is told −500 W (error 98).
  void set_device_pv_surplus_fault_state() override;
  void exec_set_external_control_action(bool /*value*/) {}
  // Stores the present surplus; never a switch: 0.0.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  // Forwards the surplus, the controllable-local-system flag and the limit.
  void update() override;
  // Reads the heat pump; its power limit is sent every cycle, its switch
  // noted while a limit holds.
  ControllerReach reach() const override { return {{&device()}, {"activateLpc"}}; }
  // The consumption limit, or its end, as update() sends it.
  void apply_grid_limit() override;
  // A limit's switch goes back off: the stop leaves nothing forced.
  void cleanup() override;

  double _pv_surplus = 0.0;  // W

 private:
  void send_limit();
  // The limit's switch given back off.
  ReleaseNote limit_release() const;

  std::set<std::string, std::less<>> warned_missing_;
  // A consumption limit below the smallest power limit the heat pump takes
  // was reported (once while it lasts).
  bool below_min_limit_reported_ = false;
};

}  // namespace solvane
