#pragma once
// The energy management system of one runner pass: the nymea connection and
// everything built on it (device registry, configuration handler, optimizer
// client, controllers, state publisher, grid-limit tiers, PV-surplus
// distributor), the half-second main loop, the 24-hour period of 96 slots, and
// the lookups of the special devices that the controllers ask for.
//
// An EMS is never repaired in place: when its loop returns it is cleaned up and
// the runner builds a fresh one. Everything runs on the daemon's loop thread
// except a rescheduling's optimizer run, which goes on a worker thread, on a
// client of its own built from values, and is handed back at a cycle
// boundary; time and sleeping go through the injected Clock, and a sleep the
// clock cuts short (the user's interrupt) raises UserInterrupt.
//
// The members of the per-cycle duties (rescheduling, schedules, charging
// evaluation, health report, controller application, configuration checks)
// are defined in ems/reschedule.cpp, ems/charging_eval.cpp, ems/health.cpp and
// ems/config_checks.cpp.
#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"  // DeviceAddedRemovedError, NymeaConnectionLost
#include "solvane/foundation/mean_aggregator.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/subsystems.hpp"

namespace solvane {

class BaseDevice;
class Battery;
class Car;
class ChargePoint;
class ChargingSessionConfigHandler;
class Clock;
class CPControllerBase;
class DeviceManager;
class DynamicElectricityPricing;
class EnergyMeter;
class EPEXDataSource;
class GridSupport;
class HeatPump;
class LimitTierBase;
class PrioPowerFlowManagerBase;
class PV;
class QuorexBase;
class Schedule;
class SolvaneStateHandler;
class Switch;
class TarvellEnergyConfigHandler;

// The public PV forecast service's source label and display name. Neither
// service has a default address: without one it is not asked.
inline constexpr const char* pv_forecast_label = "estova";
inline constexpr const char* pv_forecast_name = "Estova";

// W: threshold of the check whether the battery discharges into the grid.
inline constexpr int W_LIMIT_2MIN = 300;

// The log of a refused, failing or lost nymea connection: a failure logged
// when it starts, the same again once a minute, another at once, and its end
// when a connection is made.
std::shared_ptr<logging::ConditionLog> nymea_connection_log();
// The connection to nymea broke (`error` says how): one lasting condition in
// `log` with the failed attempts to connect again, whichever pass it ends.
void log_connection_lost(logging::ConditionLog& log, double now, const NymeaConnectionLost& error);

// What the runner builds an EMS from (the daemon's options).
struct EmsSettings {
  std::string host;
  int port = 4444;
  std::optional<std::string> nymea_user;
  std::optional<std::string> nymea_pass;
  // Shared by the EMSes built from these settings, one a pass: a refusal or a
  // lost connection that outlasts a pass is one condition, and a connection
  // ends it.
  std::shared_ptr<logging::ConditionLog> connection_log = nymea_connection_log();
  // Shared likewise: when the next health report is due (POSIX s), so that
  // it keeps its pace across passes and a reconnect brings none.
  std::shared_ptr<double> next_health_report = std::make_shared<double>(0.0);
  // Shared likewise: the controllers' lasting conditions, which go on in the
  // next pass's controllers of the same devices.
  std::shared_ptr<logging::ConditionMemory> condition_memory = std::make_shared<logging::ConditionMemory>();
  // The line that PV-optimised charging needs the optimizer was said for the
  // present spell of the mode, whichever pass said it.
  std::shared_ptr<bool> cp_lacks_optimizer_said = std::make_shared<bool>(false);
  // Shared likewise: what a pass's set-up finds missing (no data source
  // plugin, no grid support), each under its subject: said when it starts and
  // once a minute while passes keep coming, not by every pass.
  std::shared_ptr<logging::ConditionLog> setup_faults = std::make_shared<logging::ConditionLog>(
      logging::WARNING, std::nullopt, logging::ConditionLog::kDefaultInterval, logging::ConditionLog::NewText::IsDue);
  // Shared likewise: configured things that nymea does not list, one lasting
  // condition from the runner's wait to the passes that go without them.
  std::shared_ptr<logging::ConditionLog> missing_things = std::make_shared<logging::ConditionLog>(
      logging::ERROR, std::nullopt, logging::ConditionLog::kDefaultInterval, logging::ConditionLog::NewText::IsDue);
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_pass;
  bool test_forecast = false;
  std::string test_forecast_file;
  // The inspection shell runs between cycles (see EMS::interpreter_hook).
  bool init_interpreter = false;
  // Empty: the cloud optimizer is off / PV forecasts come from the optimizer.
  std::string opti_base_url;
  std::string pv_forecast_url;
  std::string pv_forecast_label = solvane::pv_forecast_label;
  std::string pv_forecast_name = solvane::pv_forecast_name;
  // Where the release ledger is kept; empty: the daemon's state directory.
  std::string state_dir;
  // Shared by the EMSes built from these settings: the house file stays held
  // by this daemon from one pass to the next.
  std::shared_ptr<HouseLocks> house_locks = std::make_shared<HouseLocks>();
};

// The timing of the main loop's cycles.
struct LoopTiming {
  double update_interval = 0.5;  // s, the pause after each cycle
  double loop_start_time = 0;    // POSIX s, start of the current cycle
  double loop_end_time = 0;      // POSIX s, end of the last completed cycle (after its pause)
  double start_monotonic = 0;    // monotonic s at the cycle's start: where its duration is measured from
};

// The per-slot record of energy_logs.
struct EnergyLog {
  MeanAggregator pv_excess;  // W, PV surplus sampled during the slot
};

// What controllers may ask of it is ControllerContext; they see nothing else.
class EMS final : public ControllerContext {
 public:
  // Connects to nymea (retrying every 5 s until it answers), builds the
  // registry, the configuration handler (which reads the whole configuration
  // once) and the optimizer client, looks up the EPEX data source and finally
  // connects the receiver of added and removed devices. Errors after the
  // connection propagate.
  EMS(EmsSettings settings, NymeaClientFactory nymea_client_factory, Clock& clock,
      Subsystems subsystems = default_subsystems());
  // Disconnects every receiver the EMS still holds; sends nothing.
  ~EMS();
  EMS(const EMS&) = delete;
  EMS& operator=(const EMS&) = delete;

  // ---------------------------------------------------------------- settings
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int port;
  bool init_interpreter;
  const EmsSettings& settings() const { return settings_; }
  const Subsystems& subsystems() const { return subsystems_; }

  // Runs once per cycle, after the pause, while init_interpreter is set: the
  // inspection shell handles what the user typed meanwhile. It must return at
  // once; the EMS never waits for the user.
  std::function<void(EMS&)> interpreter_hook;

  // ----------------------------------------------------------- owned parts
  // Declared in the order of building; destroyed in reverse, so controllers go
  // before the devices they point to and the registry before the client.
  std::unique_ptr<NymeaClient> nycli;
  // What the controllers force, kept across crashes (see release_ledger.hpp).
  std::unique_ptr<ReleaseLedger> release_ledger;
  std::unique_ptr<DeviceManager> device_manager;
  std::unique_ptr<TarvellEnergyConfigHandler> tarvell_config;
  // Null when the optimizer client is not available.
  std::unique_ptr<QuorexBase> quorex;
  // In the order added; one per device thing id.
  std::vector<std::unique_ptr<BaseController>> controllers;
  std::unique_ptr<ChargingSessionConfigHandler> charging_session_config;
  std::unique_ptr<SolvaneStateHandler> solvane_state_handler;
  // Null without grid support or grid meter (error 4) or when not available.
  std::unique_ptr<LimitTierBase> limit_tier;
  std::unique_ptr<PrioPowerFlowManagerBase> prio_power_flow_manager;

  // ------------------------------------------------------------- loop state
  int slot_length = 900;  // s
  LoopTiming loop;
  // True once a cycle ran to its end.
  bool completed_cycle = false;
  // Monotonic s of the first completed cycle: how long the pass ran normally
  // tells the runner when its back-off starts anew.
  std::optional<double> first_cycle_done;
  // The loop ended on an error (not on a change it follows).
  bool ended_on_error = false;
  // The connection to nymea broke: nothing is written over it any more, and
  // the cleanup lets the controllers go without a write; what they forced
  // stays noted and is released over the next connection.
  bool connection_lost = false;
  // The daemon stops: the cleanup is its last; a connection lost in it is
  // not waited for again, and one line says what stays noted and why.
  bool stopping = false;
  bool _should_trigger_rescheduling = false;
  double last_schedule_update = 0;     // POSIX s of the last successful rescheduling
  bool use_cases_changed = false;
  // The enabled use cases' value texts, copied in the first cycle.
  std::vector<std::string> use_cases;
  double next_schedule_update_ts = 0;  // POSIX s; the time-stamp trigger
  // POSIX s; after a failed rescheduling no timed trigger fires until this
  // has passed, so a failing optimizer is asked every 10 s, not every cycle;
  // a request is served in the next cycle all the same. 0 after a success.
  double reschedule_retry_ts = 0;
  double next_health_report_time = 0;  // POSIX s
  double health_report_interval = 300;  // s
  // Start of the period set by the last rescheduling (local, on a slot boundary).
  DateTime start_time;
  std::vector<DateTime> slots;
  DateTime current_period_start;
  DateTime current_period_end;
  std::map<DateTime, EnergyLog> energy_logs;
  bool initialized = false;
  std::optional<DateTime> _current_slot;
  std::shared_ptr<Schedule> hp_schedule;
  std::optional<std::string> _epex_datasource_thing_id;
  // Cycle durations in seconds, pause included, over the EMS's whole life.
  MeanAggregator loop_duration_monitor;
  // Where the optimizer client caches its PV forecasts
  // ("pv_forecast_cached_<n>.json"); a changed PV configuration removes them.
  std::string pv_forecast_cache_dir = temp_files_dir();

  // ---------------------------------------------------------------- clock
  // The clock and now() come with ControllerContext.
  // Local "YYYY-MM-DD HH:MM:SS" of POSIX seconds.
  static std::string ts2string(double ts);

  // --------------------------------------------------------------- use cases
  // True when the use case is in the EMS's own `use_cases` (false before the
  // first cycle).
  bool use_case_heating() const;
  bool use_case_heating_rod() const;
  bool use_case_charging() const;
  bool use_case_battery() const;
  bool use_case_pv() const;
  bool use_case_dyn_pricing() const override;
  bool use_case_avoid_zero_compensation() const override;

  // ------------------------------------------------------ construction, end
  void _connect();
  void _set_epex_datasource();
  // First-cycle set-up: state handler, first schedules, limit tiers, PV-surplus
  // distributor, default PV-surplus priority list, heat-pump assignment.
  void _initialize();
  Priolist generate_default_priolist();
  // Receiver of the heat pumps' "assigned_changed" (sender: the heat pump).
  void _on_hp_assigned_changed(const SignalArgs& args);
  // `value` exactly false (a bool) means unassigned; anything else assigned.
  void _on_hp_assigned_changed(HeatPump& hp, const std::any& value);
  void handle_heat_pump_assignment(const std::any& value, HeatPump& hp, Priolist& default_priolist,
                                   const std::vector<std::string>& thing_ids);
  // Ends a rescheduling's optimizer run first (its exchange is aborted), then
  // detaches from the signals, releases the state handler, cleans up the
  // configuration handler, the distributor and (once, and only after the
  // first cycle's set-up got to the first schedules, so that an EMS that never
  // took control writes nothing) every controller, then
  // waits for the shared signals' receivers to go: SystemExit{1} after error 5
  // when they do not. A second call sends no action and writes nothing; nor
  // does a call after the connection was lost.
  void cleanup();
  // Receiver of device_added and device_removed: cleans up, then raises
  // DeviceAddedRemovedError.
  void on_device_added__or_removed(const SignalArgs& args);
  void _check_use_cases_changed();

  // ------------------------------------------------------------- main loop
  // Runs cycles until the polling step fails, a device is missing, the use
  // cases change or an error escapes a cycle (logged, after a 1 s pause; a
  // lost connection as the connection's condition): then it returns and the
  // runner cleans up and builds a fresh EMS. Propagate: a
  // ThingNotFoundError of the first cycle's set-up (the runner waits for the
  // thing), SystemExit and UserInterrupt.
  void run();
  bool _should_run() const { return true; }
  // The polling step: configuration, devices, the watch of broken readings,
  // limit tiers, PV-surplus distributor.
  void _update();
  // s: how long a set-point is held on a broken reading (whole ones between
  // broken ones do not restart the clock) before its thing is left out of
  // steering; and how long its readings must stay whole for it to be taken
  // back.
  static constexpr double kBrokenReadingLimit = 30;
  static constexpr double kWholeReadingsAfter = 10;
  // The pass goes without these devices: nymea did not list their things
  // when it began, past the runner's grace for nymea still starting. They are
  // never read and get no controller, so nothing is written to them; they are
  // left out like things never read whole, and the settings' missing_things
  // says so at most once a minute. One that nymea lists later is taken in as
  // a device added: this EMS cleans up and a new pass begins. A thing nymea
  // stops listing while the pass runs ends the pass (the next one goes
  // without it at once), but while a grid operator's limit stands, which a
  // new pass would have to find again, the pass goes without it in place:
  // its controller is neither updated nor cleaned up, only let go.
  void go_without(const std::vector<std::shared_ptr<BaseDevice>>& devices);
  // A thing is left out of steering now.
  bool things_left_out() const;
  // The controller is updated in this cycle: none of the figures it reads is
  // held, and it is not left out. Its device's flag (BaseDevice::steered),
  // which _watch_readings sets each cycle, is the one source.
  bool steered(const BaseController& controller) const;
  // Left out of steering: not updated, its forced states released but for a
  // grid operator's limit in force, which still reaches it.
  bool left_out(const BaseController& controller) const override;
  bool consumption_limit_stands() const override;
  // One line for a thing let go: what is left out with it, what of theirs
  // the house memory releases, and what a grid limit keeps.
  void _log_let_go(const std::string& thing_id, const std::vector<const BaseController*>& left) const;
  // The thing whose broken readings the controller is left out with, or null.
  const std::string* left_out_with(const BaseController& controller) const;

  // ------------------------------------------------------- slots and period
  void _set_new_period(const DateTime& start);
  void _set_slots(std::vector<DateTime> new_slots);
  void _check_slot_changed();
  // Wall-clock time since the period start in whole 15-minute steps.
  long long _get_current_slot_idx() const;
  // The current slot; outside the period the nearest slot, and a rescheduling
  // is requested. No value while there are no slots.
  std::optional<DateTime> _get_current_slot();
  std::optional<DateTime> _get_previous_slot();
  // Warning 22 and no value at the period's last slot.
  std::optional<DateTime> _get_next_slot();
  void _write_energy_logs();
  std::vector<DateTime> _gen_timestamps(const DateTime& start, int duration = 24, int len_intervals = 60) const;
  std::vector<DateTime> _gen_slots(const DateTime& start_time) const;

  // ------------------------------------------------ devices and controllers
  // Registers the device; a charge point's "charging" and "pluggedIn" changes
  // are then passed on to evcharging_state_changed / evpluggedin_state_changed.
  void add_device(const std::shared_ptr<BaseDevice>& device);
  // Builds a controller of `controller_class` for a registered device and keeps
  // it; null (and nothing built) for an unregistered device, a device that has
  // a controller here already (warning 28) or a class not available.
  BaseController* add_controller(const std::shared_ptr<BaseDevice>& device, const ControllerKind& controller_class);

  // ------------------------------------------------------------- lookups
  // The device registered under the configured id, of the kind named; null
  // for an empty id, nothing registered or another kind.
  std::shared_ptr<GridSupport> get_grid_support() const;
  std::shared_ptr<ChargePoint> get_cp() const;
  // Logs at info level when there is no charge point or it has no such controller.
  CPControllerBase* get_cp_controller() const override;
  std::optional<std::vector<std::shared_ptr<HeatPump>>> get_hps() const;
  std::optional<std::vector<std::shared_ptr<Switch>>> get_switches() const;
  std::shared_ptr<DynamicElectricityPricing> get_dyn_e_pricing() const override;
  std::shared_ptr<EPEXDataSource> get_epex_datasource() override;
  // Each configured inverter once, in configuration order.
  std::optional<std::vector<std::shared_ptr<PV>>> get_pvs() const;
  std::shared_ptr<EnergyMeter> get_ntp() const override;
  std::shared_ptr<Battery> get_battery() const;
  std::shared_ptr<Car> get_car() const;
  // W, positive while exporting; SolvaneError "No NTP defined" without a meter.
  double get_solar_excess(bool battery_charge_is_surplus = true) const override;
  // W, positive while producing.
  double get_pv_power() const;
  // kW installed.
  double get_pv_kwp() const;

  // The owned parts as ControllerContext hands them to controllers.
  bool is_initialized() const override { return initialized; }
  TarvellEnergyConfigHandler& energy_config() const override;
  NymeaClient& nymea_client() const override { return *nycli; }
  DeviceManager& device_registry() const override;
  QuorexBase* optimizer() const override { return quorex.get(); }
  ReleaseLedger& ledger() const override { return *release_ledger; }
  logging::ConditionMemory* condition_memory() const override { return settings_.condition_memory.get(); }

  // ------------------------------------------------- per-cycle duties
  bool _needs_cloud_optimizer();
  // Starts a rescheduling; where the optimizer is asked, its run goes beside
  // the loop and _reschedule_done() finishes the rescheduling at the first
  // cycle boundary after it ended. Until a run is handed over (or when the
  // first fails), controllers without a schedule get the default one, except
  // a charge point whose mode needs the optimizer's plan: it waits for it.
  void _reschedule();
  bool _rescheduling() const { return reschedule_run_ != nullptr; }
  void _reschedule_done();
  void _trigger_rescheduling();
  bool _is_time_to_reschedule();
  // True when the run goes beside the loop; false when it ran here (or not at all).
  bool _run_optimizer();
  void _update_schedules();
  void _eval_charging_config();
  void _set_req_energy(double value);
  void _update_charging_session();
  void _health_report();
  void check_battery_grid_discharge();
  void _apply_controllers();
  // Every cycle: releases what the ledger notes for devices that no
  // controller of this EMS manages, and has the ledger try again every
  // release nymea refused. False while an unmanaged note waits for its
  // retry, or for its thing to be listed.
  bool _release_unmanaged_devices();
  void _check_configs_changed();

  // Logs `text` at info level once per EMS: a part that is not available.
  void _note_unavailable(const std::string& text);
  // A fault of the set-up about `subject`, as a condition of the settings'
  // setup_faults; and its end.
  void _setup_fault(std::string_view subject, int level, int code, std::string_view text);
  void _setup_fault_over(std::string_view subject);

 private:
  // The controllers in the order of their cycle's update (_apply_controllers).
  std::vector<BaseController*> update_order_;
  // An optimizer run on its worker thread. The worker touches only `quorex`
  // (the run's own client), `error` and `done`.
  struct RescheduleRun {
    std::unique_ptr<QuorexBase> quorex;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread worker;
  };
  void _reschedule_failed(const std::exception& error);
  // Records the rebuild's time and ends the lines of the failures before it.
  void _reschedule_succeeded();
  // Whether the charge point's mode needs the optimizer's plan: PV-optimised
  // charging. Without an optimizer it never gets one.
  bool _cp_waits_for_plan(const CPControllerBase& controller) const;
  // A charge point that needs the plan holds no other schedule: a constant
  // one (from a mode before) is taken away; the first plan is awaited quietly.
  // Without an optimizer one line says that the mode needs it.
  void _await_cp_plan();
  // The schedules of _update_schedules; with `defaults_where_missing`, only
  // the controllers without a schedule get one, the default one.
  void _hand_out_schedules(bool defaults_where_missing);
  // Aborts a run still going and waits for its worker; the client keeps its
  // state from before the run.
  void _stop_reschedule_run();
  std::unique_ptr<RescheduleRun> reschedule_run_;
  // The charge point's last schedule built from the optimizer's answer.
  std::weak_ptr<Schedule> cp_plan_;
  // The failed rebuild's error and warning 15, while rebuilds keep failing.
  logging::ConditionLog reschedule_failures_{logging::WARNING};
  // A configured car never read whole (asleep, away): its charging figures wait.
  logging::ConditionLog car_without_states_{logging::WARNING};

  // One pass-on of a charge point's state change to a shared signal.
  struct Forwarder {
    Signal* source;
    Signal* target;
    BaseDevice* device;
  };
  void disconnect_receivers();
  void pause_or_interrupt(double seconds);
  // Marks the connection lost and logs it as the connection's condition.
  void _lost_connection(const NymeaConnectionLost& error);
  // One cycle after the first cycle's set-up; false when the loop ends.
  bool run_cycle();
  // The pause after a cycle and its duration.
  void _end_cycle();
  // One line, after `intro`, naming each state the house memory saw given
  // back since the last, and what nymea refused of the stop's give-backs;
  // none when there is neither.
  void _tell_given_back(const char* intro);
  // The poll of the devices; under a standing grid limit, a thing nymea no
  // longer lists is gone without in place (see go_without).
  void _update_devices();
  // After the poll: a thing the pass went without that nymea lists now ends
  // the pass as a device added.
  void _take_in_listed();
  // After the poll: follows each thing's spell of broken readings (a lasting
  // condition), tells each device whether its figures may be decided on, and
  // which controllers are held or left out in this cycle.
  void _watch_readings();
  // The receivers of the shared signals, for the cleanup's debug line.
  static std::string receivers_text();
  // Heat pumps first and locked in the priority lists, latest first.
  void pin_heat_pumps(Priolist& list, const std::string& except) const;

  EmsSettings settings_;
  NymeaClientFactory nymea_client_factory_;
  Subsystems subsystems_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
  std::vector<Signal*> hp_assigned_signals_;
  std::vector<std::string> pinned_heat_pumps_;
  std::set<std::string, std::less<>> noted_unavailable_;
  bool device_receiver_connected_ = false;
  // The first cycle's set-up got as far as the first schedules: controllers
  // may have written to their devices since.
  bool took_control_ = false;
  bool controllers_cleaned_up_ = false;
  // The first cycle's controllers have run: what an earlier run (or pass) left
  // forced and this one gave back was told.
  bool start_given_back_told_ = false;
  // What broke the connection, when this EMS saw it break.
  std::string lost_because_;
  // Per thing id, a spell of broken readings (monotonic s): since its first
  // broken reading, since when whole again, and whether the thing is left out.
  struct ReadingSpell {
    double since = 0;
    std::optional<double> whole_since;
    bool left_out = false;
  };
  std::map<std::string, ReadingSpell, std::less<>> reading_spells_;
  logging::ConditionLog broken_reading_log_{logging::WARNING};
  // The controllers left out of steering, each with the thing id whose broken
  // readings it is left out with.
  std::map<const BaseController*, std::string> left_out_;
  // Of the controllers left out, the states whose notes a grid operator's
  // limit kept: released later, they go because that limit ended, not
  // because of the broken reading.
  std::map<const BaseController*, std::set<std::string, std::less<>>> kept_for_grid_limit_;
  // Last, so that weakly held receivers leave their signals first.
  std::shared_ptr<void> life_ = make_life_token();
};

}  // namespace solvane
