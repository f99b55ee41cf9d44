#pragma once
// The charge-point controller: turns the charging mode into a charging current
// each cycle, chooses one or three phases from PV surplus, and carries the car's
// charge as a ChargingSession from creation to its end.
//
// Its sources are split by concern: charge_point_limits.cpp (current and power
// limits, fault state, optimisation queries), charge_point_modes.cpp (mode and
// options, schedule, disable, cleanup), charge_point_current.cpp (current per
// mode, price rule, weekly window), charge_point_phases.cpp (surplus phase
// selection and the PV-surplus hooks), charge_point_update.cpp (the cycle, the
// mode handlers, the current write-through) and charge_point_lifecycle.cpp (the
// session-lifecycle handlers).
//
// Pausing: while a phase switch waits, while a grid-operator limit presses the
// highest current below the lowest, or while the PV-surplus fault state holds
// in a mode that follows the surplus, an enabled controller keeps its session
// PENDING, switches the charger off once (tried again with back-off while
// nymea refuses it) and writes no current; the end and car-full handlers
// leave it alone, and a disabled controller does not start.
// When the cause ends it switches the charger on again, sets the session
// RUNNING and writes the cycle's current.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "solvane/charging/charging_session.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/condition_log.hpp"

namespace solvane {

class DynamicElectricityPricing;

// The controller for a charge point; TypeError "Charge point device is not of
// class ChargePoint." for a device of another kind.
std::unique_ptr<CPControllerBase> make_cp_controller(BaseDevice& device, ControllerContext& context,
                                                     const ChargingConfiguration& charging_config);

// Relative width of the hysteresis band around the phase-switch thresholds.
inline constexpr double POWER_BUFFER_FACTOR = 0.1;

// The charge point's phase count: AUTO follows the PV surplus.
enum class DesiredPhaseCount { AUTO = 0, ONE = 1, THREE = 3 };
constexpr int value(DesiredPhaseCount count) { return static_cast<int>(count); }

class CPController : public CPControllerBase {
 public:
  // Starts disabled and evaluates the configured mode (UNSET switches the
  // charger off at once).
  CPController(ChargePoint& device, ControllerContext& context, ChargingConfiguration charging_config);

  // A, the smallest change of the current setting that is sent.
  double current_precision = 0.99;
  // Never set: the charging-optimisation configuration's setting is not read.
  bool reenable_cp = false;
  // The mode digit and the three option digits of `optimizationMode`.
  int opti_mode = 0;
  std::array<int, 3> opti_options{0, 0, 0};
  // A phase-switch wait runs since this monotonic time.
  bool started_phase_switching_hysteresis = false;
  double phase_switching_hysteresis_start = 0;
  // The low-current rule holds the session PENDING.
  bool pending_max_current_lower_min = false;
  // Monotonic seconds since which a plugged-in, running car draws nothing.
  std::optional<double> _start_time_stop_charging;

  // The session held, as its concrete kind; null when none.
  ChargingSession* session() const;

  // ---------------------------------------------------- limits and powers
  // A: the larger of the car's and the charger's minimum (warning 79 without car).
  long long min_cp_curr() const;
  // A: the charger's maximum, cut by the grid operator's consumption limit.
  long long max_cp_curr() const;
  double current_power() const override;
  double max_power() const override;
  double min_power() const override;
  double min_cp_power() const;
  // W the charger draws in this cycle under a consumption limit of `limit`
  // W, as its cycle then decides: off by its own controller, nothing; paused
  // by the limit, or waiting to start, with a session that wants power, the
  // whole amperes the limit leaves of that (none below the minimum current),
  // but nothing while its switch-on waits or nymea refuses it (see
  // _switch_on_certain) or when its car took nothing when it was last on; just switched on, what it was
  // switched on for; charging below its limit, what it draws. None where
  // its owner or the car decides.
  std::optional<double> draw_under(double limit) const override;
  // Error 97; a mode that follows the surplus pauses the charger this cycle.
  void set_device_pv_surplus_fault_state() override;
  bool is_optimization_enabled() const override;
  bool is_pv_optimization_enabled() const override;
  void _update_config() override;

  // ---------------------------------------------------- surplus phases
  double available_power_for_system() const override;
  double _switch_phase(int new_phase, const Number& surplus_mean);
  bool request_switch_off() override;
  double _evaluate_fixed_phase_switch(double power_mean_for_device, double power_now_for_device,
                                      int desired_phase_count);
  double _evaluate_auto_phase_switch(double power_mean_for_device, double power_now_for_device);
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  double accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) override;
  // The minimum on-time since the last phase change, on the monotonic clock.
  bool device_can_be_switched_down() override;
  // The current to go on with: 0 while a phase switch waits.
  Number _handle_phase_switching(const Number& curr_val);

  // ---------------------------------------------------- modes, schedule, off
  void set_schedule(std::shared_ptr<Schedule> schedule) override;
  // A mode that names no charging mode (no value, digits 6 to 8, two or three
  // digits) counts as UNSET, with an error.
  void evaluate_opti_mode() override;
  // Switches the charger off, noted in the house memory until nymea took it:
  // one nymea refuses stays noted for the next start.
  void cleanup() override;
  // The first cycle of a pass: a switch-off the last stop left noted is this
  // controller's to decide, so the note goes without a write.
  void _take_over_stop_note();
  // Its cleanup switches the charger off.
  bool cleanup_lowers_draw() const override { return true; }
  // Reads the charge point, its car and the price device. Its current is no
  // noted state: what a limit took while it was not steered, it gives back
  // itself.
  ControllerReach reach() const override;
  // A charging current above the consumption limit comes down to it; charging
  // pauses where no current of the charger fits under it. Once the limit
  // ends, the current and the charging it took come back.
  void apply_grid_limit() override;
  // The one line of a pause for the consumption limit: the charger's share of
  // it, the current it leaves on the charger's phases, and the minimum
  // `min_curr` A.
  std::string limit_pause_line(long long min_curr) const;
  void disable() override { disable(true); }
  void disable(bool finish_session);
  EvChargingMode get_opti_mode() const override;
  int get_opti_mode_opts() const { return opti_options[0]; }
  void _reset_odefault();

  // ---------------------------------------------------- current per mode
  Number get_curr_schedule_vals();
  // The current of the charging mode in force, before the faults are swept.
  Number _mode_current();
  Number _handle_pv_excess_mode_vals();
  // What a mode that asks for all the limit leaves returns: max_cp_curr().
  Number _all_the_limit_leaves();
  double _rel_price_to_abs_price(const DynamicElectricityPricing& dynamic_price, double threshold_deviation) const;
  Number _handle_dyn_pricing_mode_vals();
  static bool is_under_dyn_pricing_threshold(double threshold_price, double current_price);
  Number dynamic_pricing2grid_consumption(double threshold_price, double current_price);
  Number _handle_pv_optimized_mode_vals();
  Number _handle_scheduled_mode_vals();
  // The seven window objects, or an empty array (warnings 80 to 82).
  nlohmann::json _parse_charging_schedule() const;
  bool _is_in_schedule_window() const;

  // ---------------------------------------------------- the cycle
  void update() override;
  // The steps of update(); each early return skips the rest.
  void _cycle();
  void _handle_optimization_modes();
  void _log_mode(EvChargingMode chargingmode);
  void _handle_simple_pv_excess_mode();
  void _handle_pv_excess_mode();
  void _handle_dyn_pricing_mode() { _handle_simple_pv_excess_mode(); }
  void _handle_no_optimization_mode();
  void _handle_scheduled_mode();
  void _create_charging_session();
  void _handle_no_scheduled_energy_demand();
  // Clamps to the current limits and sends when the change is large enough;
  // sends nothing while the highest current is below the lowest.
  void exec_set_curr_action(const Number& value);

  // ---------------------------------------------------- lifecycle handlers
  void _handle_car_unplugged();
  Number _handle_low_computed_current(const Number& curr_val);
  void _handle_start_of_charging_session(const Number& curr_val);
  void _handle_end_of_charging_session(const Number& curr_val);
  void _handle_car_full();
  void _handle_controller_enabled(const Number& curr_val);

 private:
  // Why this cycle pauses charging, or null; what pausing and resuming do.
  const char* _pause_cause(bool pv_surplus_fault) const;
  void _hold_paused(const char* cause);
  // Switches the charger off for a pause, `line` saying why; a pause nymea
  // refuses is tried again with back-off (write_retried) and counts once it
  // lands.
  void _pause(const std::string& line, bool by_limit);
  // One line when the consumption limit cuts the charger's highest current
  // while it is steered (unless its pause line said so), none while the cut
  // changes, one when it ends.
  void _tell_limit_cut();
  // False while still paused: the cut its switch-on needs is refused, or
  // the switch-on waits or was refused.
  bool _resume_if_paused();
  // Switches the charger on; true once nymea took it. A refused switch-on
  // is tried again on its back-off while the decision stands.
  bool _switch_on();
  // Whether a switch-on may go out in this cycle: a refused one once its
  // retry is due, and under a standing consumption limit not within a
  // minute of the last switch-on, so that no relay goes on, off and on again
  // while the room moves; a pause the limit needs never waits.
  bool _may_switch_on() const;
  // A switch-on that goes out in this cycle and draws: none while nymea
  // refuses it, for its retry may be refused again.
  bool _switch_on_certain() const;
  // Notes whether the car takes power while the charger lets it charge.
  void _watch_what_the_car_takes();
  // Whether the charger may be switched on: under a consumption limit the
  // current it holds is first brought within the limit's share (switched on
  // first, it would draw the owner's current until the cut lands), and it
  // may not while nymea refuses that cut.
  bool _cut_for_switch_on();
  // disable(); with `once_in_cycle`, no second write when the charger was
  // switched off in this cycle already and not on since.
  void _disable(bool finish_session, bool once_in_cycle);
  // Left out of steering with its charger off while its car is whole and
  // plugged in: one line naming what still holds it out, until steered again.
  void _tell_why_off();
  // What the mode handlers share while disabled with the car plugged in: the
  // line, the demand mark, and a session dropped unless it waits (or is
  // SUCCESS, with keep_success); none of it while enabled.
  void _renew_on_plug_in(const char* line, bool keep_success, bool mark_demand, bool drop_pending);
  // The modes in which the PV-surplus distributor drives the charge point.
  bool _follows_pv_surplus() const;
  // The phase count asked of the charger when charging starts.
  int _start_phase_count() const;
  // The phases the PV-surplus current is spread over: those the charger
  // reports, else those chosen for it.
  long long _surplus_phases() const;
  // The session held; AssertionFailure when there is none.
  ChargingSession& _held_session() const;
  double _monotonic() const;
  // Left out of steering (a reading it rests on is broken): the PV-surplus
  // distributor's hooks decide nothing, and it gives nothing back.
  bool _left_out() const;
  // A fault of the charging mode's configuration in this cycle: `condition`
  // names it with what it found, so that another finding is another condition.
  template <typename... Args>
  void mode_fault(std::string_view condition, int level, std::optional<int> code, fmt::format_string<Args...> f,
                  Args&&... a) const {
    config_faults_.holds(log(), _monotonic(), {.subject = condition, .family = "mode", .level = level, .code = code}, f,
                         std::forward<Args>(a)...);
  }

  // The charger was switched off for a pause and not yet on again.
  bool paused_ = false;
  // Monotonic s of the last switch-on nymea took; none in this pass yet.
  std::optional<double> switched_on_at_;
  // The car drew nothing the last time the charger let it charge (a full
  // car, or one that stopped taking power): raised, it takes nothing.
  bool took_nothing_ = false;
  // nymea refused a switch-on the controller still wants.
  bool switch_on_refused_ = false;
  // A session still pending was dropped to be made again in this cycle (the
  // charger disabled with the car plugged in): the same session anew, not
  // worth a line each cycle.
  bool renewing_pending_ = false;
  // That pause is the consumption limit's.
  bool paused_by_limit_ = false;
  // The line of a cut by the consumption limit was told, its end not yet.
  bool limit_cut_told_ = false;
  // A, the current before the limit cut it while the controller was not
  // steered; none when it did not.
  std::optional<long long> current_before_limit_;
  // The fault state was set since the last cycle.
  bool pv_surplus_fault_ = false;
  // A the charging mode asked for in the last cycle that computed it, the
  // charger's most where it asked for all the limit left; none when it
  // computed none.
  std::optional<long long> wanted_current_;
  // The charging mode changed since: what it asks for is not known until
  // the next cycle computes it.
  bool wanted_stale_ = false;
  // The mode asked for all the limit leaves in this cycle's computation.
  bool asks_all_ = false;
  // The last phase-switching step holds the current at 0.
  bool phase_wait_ = false;
  // disable() switched the charger off in this cycle.
  bool off_written_in_cycle_ = false;
  // This cycle computed the mode's current; it wrote a current.
  bool current_computed_ = false;
  bool current_written_ = false;
  // W the PV-surplus step offered this cycle beyond the charger's own draw
  // (to be taken from the export and those after it); none once used.
  std::optional<double> offered_beyond_own_;
  // Monotonic seconds of the last phase change; none before the first.
  std::optional<double> last_switch_mono_;
  bool cleaned_up_ = false;
  bool stop_note_taken_over_ = false;
  // Conditions that last over cycles: logged when they start, once a minute
  // and when they end.
  logging::ConditionLog no_car_log_{logging::WARNING, 100};
  mutable logging::ConditionLog no_car_limits_log_{logging::WARNING, 79};
  logging::ConditionLog no_schedule_log_{logging::WARNING, 43};
  logging::ConditionLog no_context_log_{logging::ERROR, 92};
  logging::ConditionLog too_small_log_{logging::WARNING, 46};
  logging::ConditionLog too_high_log_{logging::WARNING, 47};
  logging::ConditionLog left_out_log_{logging::INFO};
  // Configuration faults of the charging mode, by their code and what they
  // name; ended by a cycle that computes its current without them, or none.
  mutable logging::ConditionLog config_faults_{logging::WARNING};
};

}  // namespace solvane
