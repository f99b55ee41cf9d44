#pragma once
// The controller of the home battery. Each cycle it decides the power the
// battery is driven to and the limits it charges under:
// - a fully managed battery follows the PV-surplus target, with its bounds
//   tapered near maxSoC and minSoC;
// - a controllable battery is forced to charge or to hold by the dynamic
//   electricity price, or by the user's one-shot charge request;
// - avoid zero feed-in keeps the battery from filling up before the slots of
//   zero or negative day-ahead price, through a charge-power or SoC limit;
// - an EV charging session may block the battery; the grid operator's
//   consumption cap lowers any charging power.
// It never changes the user's settings: cleanup switches force power off,
// releases the charge limit and resets only the daemon's own flag
// avoidZeroFeedInActive.
//
// The members are defined by concern in battery_controller.cpp (bounds,
// predicates, enable/disable, cleanup, PV-surplus hooks),
// battery_dynamic_pricing.cpp, battery_update.cpp (the cycle and the device
// actions) and battery_avoid_zero_feed_in.cpp (forecast data and limits).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/foundation/configurations.hpp"

namespace solvane {

class BatteryConfigHandler;
class DynamicElectricityPricing;
class EPEXDataSource;

// The per-slot series avoid zero feed-in decides on, all on one axis of
// 15-minute slots beginning with the slot that holds the current time.
struct AzfiForecast {
  std::vector<double> demand;  // W per slot
  std::vector<double> pv;      // W per slot
  std::vector<double> prices;  // price in force at each slot's start
  // Slots from the current one up to the cut (sunset less the sundowner
  // factor); the series hold at most this many entries.
  int sunset_index = 0;
};

// The key of a price slot: the UTC time of an ISO 8601 date and time,
// "2024-06-01T10:15:00Z" (".ffffff" before the "Z" when there is a fraction
// of a second). A text with an offset ("Z", "+02:00") is read at that offset,
// one without as local time. ValueError for a text that is no ISO date-time.
std::string price_slot_key(std::string_view iso_text);
// POSIX seconds of an ISO 8601 date and time, read as price_slot_key reads it.
double parse_iso_timestamp(std::string_view iso_text);

class BatteryController : public ControllerFor<Battery> {
 public:
  // Reads the battery configuration once (through the writer) and looks up the
  // day-ahead price source; without one it warns and is built anyway (avoid
  // zero feed-in then fails its runs with error 15).
  BatteryController(Battery& device, ControllerContext& context);
  ~BatteryController() override;

  // ------------------------------------------------------------- fields
  std::unique_ptr<BatteryConfigHandler> writeable_battery_config;
  std::shared_ptr<DynamicElectricityPricing> dyn_pricing;
  // Null when nymea has no day-ahead price source.
  std::shared_ptr<EPEXDataSource> epexdatasource;
  bool dyn_was_disabled = false;
  bool dyn_previously_enabled = true;
  bool avoid_zero_feedin_control_previously_enabled = false;
  int soc_full_threshold = 98;        // %
  int default_price_threshold = -80;  // % or ct/kWh, as the configured threshold
  // Monotonic seconds of the last avoid-zero-feed-in computation.
  double last_zero_feedin_update = 0;
  int call_interval = 300;       // s
  int current_precision = 200;   // W
  int datapoints_per_hour = 4;
  int sundowner_factor = 8;      // slots
  std::optional<double> avoid_zero_feedin_power_limit;  // W
  std::optional<int> avoid_zero_feedin_soc_limit;       // %
  // The dynamic-pricing power target of the cycle (W, positive charges).
  std::optional<double> power_device_net;
  bool _soc_reached_logged = false;

  // ----------------------------------------- configuration, bounds, hooks
  // The handler's battery configuration (refreshed once per cycle).
  BatteryConfiguration _battery_config() const;
  // Flag and interface "fullymanagedbattery".
  bool is_fully_managed() const;
  // Releases the battery: force power off, charge limit lifted,
  // avoidZeroFeedInActive false. A second call sends and writes nothing.
  void cleanup() override;
  // Reads the battery, the grid meter, the price devices and the charge
  // point; its charge limit ("activateLpc") carries a consumption limit.
  ControllerReach reach() const override;
  // Held: a charging power it is forced to above the consumption limit comes
  // down to it (the force is ours: known without the battery's figures).
  // Left out (its force let go): the limit is written to its charge limit
  // (activateLpc and powerLimitConsumer), where it has those states, never
  // above a charge limit of its own, which the house memory's note gives back;
  // else nothing is written to it.
  void apply_grid_limit() override;
  // The owner's change of its own charge limit while a cap holds it.
  void note_owner_changes() override;
  void disable() override;
  void enable() override;
  double current_power() const override;
  // W it draws in this cycle under a consumption limit of `limit` W: forced
  // by the price schedule as last decided, within the limit, what it draws
  // once full; none while it runs on its own or follows the surplus.
  std::optional<double> draw_under(double limit) const override;
  // Charging bound in W, tapered to 0 at maxSoC for a fully managed battery.
  double max_power() const override;
  // Discharging bound in W (<= 0), tapered to 0 at minSoC likewise.
  double min_power() const override;
  void set_device_pv_surplus_fault_state() override;
  bool is_pv_optimization_enabled() const override { return true; }
  bool _is_dynamic_charging_enabled() const;
  // The control output less the charging headroom the battery keeps back.
  double preserve_battery_control_margin(double control_output_power_delta) const;
  // Whether the state of charge has reached entry `index_soc_threshold` of
  // targetSocPvSurplus (an empty list counts as [80], an index beyond it takes
  // the last entry); logs once per rise.
  bool prio_soc_reached(int index_soc_threshold = 0);
  bool is_avoid_zero_feed_in_enabled() const;
  // Writes avoidZeroFeedInActive when the cached configuration holds another
  // value, at most once per cycle.
  void _set_avoid_zero_feed_in_active(bool value);
  bool is_optimization_enabled() const override;

  // ------------------------------------------------------ dynamic pricing
  bool is_under_dyn_pricing_threshold(double deviation, double current_price);
  bool is_over_discharge_price_threshold(double deviation, double current_price);
  bool charging_condition(double deviation, double current_price);
  bool is_surplus_on_ntp();
  bool hold_condition(double deviation, double current_price);
  double dynamic_pricing2force_power(double deviation, double current_price);
  // "force_power" (W) or "hold" (1 or 0); 0 for any other name.
  double get_curr_schedule_vals(std::string_view name);
  int _handle_hold_vals();
  double _handle_forcepower_vals();
  // Looks the price device up while none is known; warning 50 (once) and
  // ValueError "No dynamic pricing thing available." when there is none.
  void _update_dyn_e_pricing();
  bool _should_update_dynamic_charging();

  // ----------------------------------------------------- avoid zero feed-in
  AzfiForecast _get_forecast_data();
  double _get_pv_surplus_of_the_day_in_wh(const std::vector<double>& forecast_pv,
                                          const std::vector<double>& forecast_demand) const;
  double _get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double>& forecast_pv,
                                                const std::vector<double>& forecast_da,
                                                const std::vector<double>& forecast_demand) const;
  // (charge power limit in W, SoC limit in %). ValueError "No available hours
  // for charging." when no time is left before the zero-price slots.
  std::pair<double, int> _get_max_battery_limits_w_and_soc(double energy_bat_wh, double energy_pv_surplus_neg_wh,
                                                           int sunset_index, int neg_price_slots,
                                                           double battery_capacity_wh) const;
  void avoid_zero_feedin_control();
  bool _should_update_avoid_zero_feedin();

  // ------------------------------------------------ the cycle and actions
  void update() override;
  void _battery_actions();
  bool _check_blocking_for_charging_session();
  void _configure_battery_charge_limit(std::optional<double> power_limit, std::optional<int> soc_limit = std::nullopt);
  // Force power to `value` W; the grid operator's cap lowers only a charging
  // power, never below 0 W.
  void exec_force_power_action(double value);
  void exec_disable_force_power_action();
  void exec_enable_force_power_action();

 private:
  // The decision line for a forced power: charge, discharge or hold, and why.
  void log_power_decision(double power, const char* reason);
  void restore_power_limit();
  // The two ways a grid limit reaches a battery that is not steered, each
  // writing a state only when its known value differs.
  void lower_forced_charge(double allowed);
  void cap_charge_limit(double allowed);
  // The charge limit as the battery has it now: the writes that give it back.
  ReleaseNote own_charge_limit() const;
  // The note of its own charge limit with what its owner changed while the
  // cap stands (a whole reading showing a value the cap did not write).
  ReleaseNote owner_changes(const ReleaseNote& noted);
  void restore_soc_limit();
  // The releases of what the controller forces: force power, the
  // charge-power limit and the SoC limit (their states must be held).
  // Built from what the battery lists: each state named must be listed.
  ReleaseNote force_power_release() const;
  ReleaseNote power_limit_release() const;
  ReleaseNote soc_limit_release() const;
  // The type id of a state the battery lists.
  const std::string& type_id(std::string_view state) const;
  // True without a missing state; else one error per EMS naming it.
  bool has_limit_states(const char* missing);

  bool cleaned_up_ = false;
  // The cap's writes of its charge limit in this run, to tell its owner's
  // changes from them.
  controller_helpers::OwnerChanges owner_changes_;
  // The cap of this run has come down to the one the battery showed when it
  // met a note it did not write (an earlier run's): until then that cap is
  // the ceiling.
  bool cap_caught_up_ = false;
  // Force power was set by us and not switched off since: the poll may not
  // show our switch-on yet when the controller has to switch it off.
  bool force_power_driven_ = false;
  // Counts update() and cleanup() calls: a write of avoidZeroFeedInActive is
  // made at most once within one.
  unsigned long pass_ = 0;
  std::optional<std::pair<unsigned long, bool>> active_written_;  // (pass, value)
  bool no_price_thing_warned_ = false;
  bool no_grid_meter_warned_ = false;
  bool missing_limit_state_reported_ = false;
  // A battery without the force-power states, asked every cycle: for forcing
  // a power, and for releasing it (which needs only enableForcePower).
  logging::ConditionLog no_force_power_log_{logging::ERROR, 76};
  logging::ConditionLog no_release_force_power_log_{logging::ERROR, 77};
};

// The battery controller class for the EMS.
ControllerKind battery_controller_class();

}  // namespace solvane
