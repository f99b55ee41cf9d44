#pragma once
// Distributes the PV surplus over the consumers of the PV-surplus priority
// list. Each cycle it refreshes the smoothed power every active consumer could
// give back and the net export, offers the surplus to the switched loads
// (heat pumps, charge points, switches; one switch per cycle, then a dead
// time), and otherwise feeds the surplus to two PID controllers (measured
// surplus; net export alone) whose power step goes down the list to charge
// points, heating rods and fully managed batteries.
//
// The members are defined by concern: prio_power_flow_manager.cpp (state,
// the control step, measurements, fault state), prio_shiftable_pass.cpp,
// prio_controllable_pass.cpp and prio_priolists.cpp (list merge, active list,
// settings).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/power_flow_manager/pid.hpp"
#include "solvane/power_flow_manager/power_flow_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

class Battery;
class BaseDevice;
class Clock;

// Output limits of both PID controllers, W.
inline constexpr double MAX_DOWN_LIMIT = 1000;
inline constexpr double MAX_UP_LIMIT = 1000;
// The main loop's period, s; the smoothing factor is derived from it.
inline constexpr double SAMPLE_TIME_S = 0.5;
// Key of the net export in surplus_mean and surplus_now.
inline constexpr const char* NET_ID = "net_only";

class PrioPowerFlowManager : public PowerFlowManager, public PrioPowerFlowManagerBase {
 public:
  // Connects its three receivers with replay, so lists and settings the
  // configuration handler sent earlier are in force when it returns. The
  // dead time runs on the clock's monotonic time.
  PrioPowerFlowManager(DeviceManager& device_manager, const Clock& clock);
  ~PrioPowerFlowManager() override;

  // Disconnects the three receivers; a second call does nothing.
  void cleanup() override;
  // "solvane.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager"
  static logging::Logger& get_logger();

  // One control step. Without a grid meter it logs "No NTP defined" once and
  // does nothing.
  void update() override;

  // ---- measurements
  void update_mean();
  void update_pv_power_measurement(const std::string& device_id, double current_value, bool can_be_switched);
  double _get_mean(double current_value, double previous_mean) const;
  // Every controller of the priority list (active or not) to its fault
  // state, then error 95.
  void _set_prio_power_flow_manager_fault_state();

  // ---- shiftable loads: true when a load switched in this pass
  bool _prio_distribute_shiftable_power();
  // (mean, now) corrected for the batteries above position `device_prio`.
  std::pair<double, double> _check_battery_prio_and_adjust_surplus(std::size_t device_prio,
                                                                   double power_mean_for_device,
                                                                   double power_now_for_device);
  void _switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio);

  // ---- the PID step over the continuously controlled consumers
  // The active list in walking order; a fully managed battery goes to the
  // front or the end by its state.
  std::vector<std::string> _get_battery_checked_priolist(double net_power);
  // Returns the part of the step not placed.
  double _prio_distribute_controllable_power(const std::vector<std::string>& priolist, double control_power,
                                             double control_power_net_only);

  // ---- lists and settings
  // The default list decides the members, the current list their order;
  // a change is announced on pv_surplus_priolist_updated.
  void on_priolist_changed(const SignalArgs& args) override;
  void update_active_priolist();
  bool steers(const BaseDevice& device) const override;
  void on_dev_config_pv_surplus_changed(const SignalArgs& args);
  void on_battery_config_changed(const SignalArgs& args);
  std::vector<std::string> get_default_priolist() const;
  // Stably by kind: charge points, switches, heat pumps, batteries, heating
  // rods, then the rest.
  static std::vector<std::shared_ptr<BaseDevice>> sort_device_list_by_prio(
      const std::vector<std::shared_ptr<BaseDevice>>& devices);

  logging::Logger& log;
  Pid pid_surplus;
  Pid pid_surplus_net_only;
  double _switching_dead_time = 60;  // s
  // Monotonic seconds of the last switch of a shiftable load.
  std::optional<double> _last_switching_time;
  // Thing id (or NET_ID) -> W the device could give back: smoothed, and now
  // (0 while it cannot be switched down).
  std::map<std::string, double> surplus_mean;
  std::map<std::string, double> surplus_now;
  // Thing ids of _priolist whose controller takes part, highest priority first.
  std::vector<std::string> _active_priolist;
  double alpha = 0.005;
  bool fully_managed_battery = false;

 private:
  // A battery that runs on its own gives way to the consumers ahead of it in
  // the list, so what it charges is theirs to take; one not fully managed
  // and held at a forced power keeps to that power.
  bool _keeps_its_charge(const Battery& battery) const;
  // The entry of `key`, 0.0 when there is none.
  static double entry_or_zero(const std::map<std::string, double>& map, const std::string& key);

  // An entry that names no usable device, as each pass meets it: at most once
  // a minute per pass and entry. All of an entry's end once update_mean finds
  // its device usable, or the entry leaves the list.
  template <typename... Args>
  void missing_device(int code, const std::string& thing_id, fmt::format_string<Args...> f, Args&&... a) {
    const std::string condition = fmt::format("{}", code);
    missing_devices_.holds(log, monotonic(), {.subject = condition, .family = thing_id, .code = code}, f,
                           std::forward<Args>(a)...);
  }
  double monotonic() const;

  const Clock& clock_;
  bool connected_ = false;
  bool no_ntp_logged_ = false;
  // Conditions that last over cycles: logged when they start, once a minute
  // and when they end.
  logging::ConditionLog ntp_fault_log_{logging::ERROR, 95};
  logging::ConditionLog no_control_power_log_{logging::ERROR, 86};
  logging::ConditionLog missing_devices_{logging::ERROR};
  std::shared_ptr<void> life_;  // last: receivers leave before the members go
};

}  // namespace solvane
