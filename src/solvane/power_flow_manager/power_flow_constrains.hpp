#pragma once
// The grid operator's limits at the grid connection point: the limit of power
// consumption (LPC) and of power production (LPP), turned each cycle into
// per-device limit attributes that the controllers apply later in the same
// cycle. Only controllable local systems (CLS) are limited: batteries, heating
// rods, heat pumps and charge points under LPC, PV inverters under LPP.
//
// LPC: a PID runs on the consumption of the CLS devices against what the
// connection may draw (99 % of the limit plus the present production); a
// positive output raises the limits from the highest priority down, a negative
// one lowers them from the lowest priority up. LPP: a PID runs on the export
// against the allowed export; self-limiting inverters ("limitgridexport") get
// their share of the allowed export, the others one limit step per cycle.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/pid.hpp"

namespace solvane {

class BaseDevice;
class Clock;
class DeviceManager;
class EnergyMeter;
class GridSupport;
class HeatPump;
class PV;

namespace power_flow_constrains {
// Counted for an SG-Ready heat pump without its own meter while it is at "Off".
inline constexpr double VIRTUAL_HEATPUMP_CONSUMPTION = 4200.0;  // W
// Lowest limit a lowering step leaves.
inline constexpr double MIN_LIMIT = 0.0;  // W
// The controllers' output range: -MAX_DOWN_LIMIT .. MAX_UP_LIMIT. MAX_UP_LIMIT
// is also the headroom above an inverter's production beyond which its LPP
// limit is not raised further.
inline constexpr double MAX_DOWN_LIMIT = 2000.0;  // W
inline constexpr double MAX_UP_LIMIT = 2000.0;    // W
// Share of the operator's LPC and LPP values the house aims at.
inline constexpr double SAFETY_MARGIN = 0.99;
}  // namespace power_flow_constrains

class LimitTier : public LimitTierBase {
 public:
  // CLS devices by thing id, in the order they were found.
  using ClsDevices = ThingMap<std::shared_ptr<BaseDevice>>;

  // `pv_devices`: the inverters whose production enters the LPC set-point.
  LimitTier(DeviceManager& device_manager, std::shared_ptr<GridSupport> grid_device,
            std::shared_ptr<EnergyMeter> ntp_device, std::optional<std::vector<std::shared_ptr<PV>>> pv_devices,
            TarvellEnergyConfigHandler& configurations, const Clock& clock);

  // The registry's own list: later registrations show here too.
  const std::vector<std::shared_ptr<BaseDevice>>& devices;
  DeviceManager& device_manager;
  const std::shared_ptr<GridSupport> grid_device;
  const std::shared_ptr<EnergyMeter> ntp_device;
  const std::optional<std::vector<std::shared_ptr<PV>>> pv_devices;
  TarvellEnergyConfigHandler& configurations;
  // "solvane.power_flow_manager.power_flow_constrains.LimitTier".
  logging::Logger& log;
  // The allowed export of the last LPP rebuild and the LPC value of the last
  // LPC rebuild, W.
  double current_lpp = 22000.0;
  double current_lpc = 22000.0;
  std::optional<Pid> pid_lpp;
  std::optional<Pid> pid_lpc;
  // LPC priority: thing ids of batteries, heating rods, heat pumps, charge
  // points, lowest priority first; fixed at construction.
  std::vector<std::string> prio_list;

  static logging::Logger& get_logger();

  // One limit of the control box as the tier takes it in a cycle.
  struct BoxLimit {
    bool active = false;
    double value = 0.0;  // W
  };
  // The control box's limits of this cycle: from its reading when whole; when
  // it is broken, each state the reading holds whole and otherwise the last
  // whole one (a limit known active whose value is broken keeps the last value
  // known, 0 W without one: the safe side). No value: never known.
  std::optional<BoxLimit> lpc_limit;
  std::optional<BoxLimit> lpp_limit;

  // ---- per cycle ----
  // The LPC step, then the LPP step, every cycle. A limit reaches every device
  // it covers, also one whose own figures may not be decided on (never read
  // whole, or broken, held or left out; see BaseDevice::figures_usable): that
  // one is counted on the safe side, as drawing the most its limit lets it
  // (and producing nothing), and capped at once in its place in the priority
  // order; its limit is tightened and relaxed with the others', within the
  // bounds it lists, and an inverter is held to its share of the allowed
  // export. A limit in force when a pass starts is met in its first cycle
  // (see _start_limits). While the grid meter's figures may not be decided
  // on, the limits are tightened but not relaxed. Makes no nymea call; errors
  // propagate.
  void update_limits() override;
  const std::vector<std::string>& lpc_priority() const override { return prio_list; }
  bool limit_stands() const override { return limit_of_kind_stands(false) || limit_of_kind_stands(true); }
  bool limit_of_kind_stands(bool production) const override {
    const auto& limit = production ? lpp_limit : lpc_limit;
    return limit && limit->active;
  }
  // Each step reads the box first.
  void _read_box_limits();
  void update_lpc_limits();
  void update_lpp_limits();

  // ---- model ----
  std::vector<std::string> _get_priolist() const;
  // The "controllableLocalSystem" entry of a raw configuration: its boolean,
  // false with warning 2 when the key is missing, no value when it is not a
  // boolean.
  std::optional<bool> _get_device_cls_status(const BaseDevice& device, const nlohmann::ordered_json& config) const;
  // A configuration record always holds its flag.
  template <typename Record>
  static bool _get_device_cls_status(const BaseDevice&, const Record& config) {
    return config.controllableLocalSystem;
  }
  // Also clears the LPC limits of the devices of these kinds that are not CLS.
  ClsDevices _get_cls_devices();
  // Summed power of the metered consumers and producers, W.
  double _sum_all_hems_devices() const;
  // The grid meter's power that no metered device accounts for, W.
  double _estimated_heatpump_power() const;
  // W the CLS device counts in that consumption; none when it does not count.
  std::optional<double> _counted_power(const std::string& thing_id, BaseDevice& device);
  double _calculate_cls_consumption();
  double _calculate_cls_consumption(const ClsDevices& cls);
  // That consumption of `cls` as the room under the set-point sees it: a CLS
  // battery's discharge counts only where its controller goes on with it, W.
  double _room_consumption(const ClsDevices& cls);
  // Where the LPC limits start, every cycle with a known limit (before the
  // controller's step): under a limit in force, the devices picked up now
  // and those capped at once give way at once, lowest priority first, as far
  // as the room under the set-point requires; from there only the relaxing
  // pass raises them. A limit that starts while the pass runs meets every
  // device steered all along where it stands: the controller walks them.
  // Every such cycle notes which devices are steered on whole figures.
  // True when the limit was met at once by cutting: the controller's step
  // then waits for readings taken after the cut.
  bool _start_limits(bool limit_active);
  // Steered devices not seen steered in the last cycle with a known limit
  // (the pass's first cycle, or a device taken back into steering): each
  // limit starts where the device stands, its present draw or SG-Ready
  // level, never above it. Returns their thing ids.
  std::set<std::string, std::less<>> _pick_up_limits(const ClsDevices& cls,
                                                     const std::set<std::string, std::less<>>& steered);
  // Devices whose own figures may not be decided on (never read whole, held
  // or left out) and that have no limit yet: a power limit at their most,
  // cut at once as far as the room requires; an SG-Ready heat pump at Off. Returns the thing
  // ids of the power limits set, lowest priority first.
  std::vector<std::string> _cap_unmeasured(const ClsDevices& cls);
  // Meets the set-point at once: the `starting` devices and the `capped`
  // ones (nobody measured what they draw, counted at their limit) give way
  // alike, lowest priority first, as _cut_lowest_first. No discharge counts
  // as room. True when a cut made it fit.
  bool _meet_limit_at_once(const ClsDevices& cls, const std::set<std::string, std::less<>>& starting,
                           const std::vector<std::string>& capped);
  // W each device counts, by thing id.
  using Counts = std::map<std::string, double, std::less<>>;
  // Takes `excess` W off the devices `may_cut` admits, lowest priority first,
  // each no further than the excess left requires: a power limit to what the
  // device counts less that excess, an SG-Ready heat pump to the highest
  // level whose known draw fits; room that a level step frees beyond the
  // excess goes back to the power limits cut before it, the highest priority
  // first. Returns the excess left (0 or less: it fits) and whether a limit
  // was lowered.
  std::pair<double, bool> _cut_lowest_first(const ClsDevices& cls, const Counts& counts, double excess,
                                            const std::function<bool(const std::string&)>& may_cut);
  // A raise of `raised` takes `short_by` W more than the room under the
  // set-point: the devices below it that draw give that way at once, each
  // noted on the raised device (BaseDevice::lpc_cuts_for_raise). One whose
  // limit nymea refuses gives nothing; when those below cannot give it all,
  // none is cut and it returns `short_by`. Returns the W they could not give.
  double _make_room_below(const ClsDevices& cls, const std::string& raised, double short_by);
  // The draw of an SG-Ready level as the heat pump's heating configuration
  // gives it (Off none, High its most); none where it does not.
  std::optional<double> _sg_ready_level_draw(const HeatPump& hp, int level) const;
  // What the device's controller says it draws in this cycle under a power
  // limit of `limit` W, or an SG-Ready heat pump at the level it takes under
  // `cap`; none where nobody knows (no controller, or no answer).
  std::optional<double> _draw_under(const BaseDevice& device, double limit) const;
  std::optional<double> _draw_under_cap(const HeatPump& hp, std::optional<int> cap) const;
  // W a raise of a power limit from `from` to `to` lets the device draw
  // beyond the `count` W it counts now, as its controller decides it; 0
  // where that is not known.
  double _raise_takes(const BaseDevice& device, double from, double to, double count) const;
  // A device that draws nothing, whose controller knows what it will do: the
  // room it would start in (the set-point less what the others count, W)
  // and whether its controller starts it in this cycle. None for any other
  // device, and for one whose reading may not show its last raise yet.
  struct DrawsNothing {
    double room;
    bool starts;
  };
  std::optional<DrawsNothing> _draws_nothing(const std::string& thing_id, BaseDevice& device, double consumption);
  // Under a standing limit, the ceiling of each such device: one that will
  // not start follows the room down, at once to the least it can take, and
  // stays there (a ceiling that changes nothing it does costs no write);
  // one that starts starts within the room. A charger that starts gets its
  // minimum from the relaxing pass, with the cut of those below it.
  void _hold_idle_within_room(const ClsDevices& cls);
  // The least ceiling a device that draws nothing takes within `room` W:
  // a charger that is on its minimum current where that fits, anything
  // else nothing.
  double _least_within(const BaseDevice& device, double room) const;
  // An SG-Ready heat pump that its controller takes to a higher level in
  // this cycle (its price schedule) rises within the room: the devices
  // below it give way, and it rises no higher than fits. Returns the W the
  // rises take beyond what the readings show.
  double _meet_rises(const ClsDevices& cls);
  // The highest SG-Ready level below `above` whose draw, as far as the
  // heating configuration knows it, takes `excess` off the `count` W the heat
  // pump counts now (Off when none does), with the W it then gives up.
  std::pair<int, double> _sg_ready_level_that_fits(const HeatPump& hp, int above, double count, double excess) const;
  // Clears every LPC limit; the LPP limits stay.
  void _reset_limits();

  // ---- LPC set-point and controller ----
  double _get_pv_power() const;
  // 99 % of the LPC value plus the present PV production and the discharge of
  // batteries outside LPC control.
  double _get_lpc_setpoint() const;
  // That discharge, W (0 or less); with `stopped_only`, of the batteries
  // whose controllers stop it in this cycle.
  double _discharge_outside_lpc(bool stopped_only = false) const;
  Pid _init_pid(double setpoint) const;

  // ---- LPC relaxing ----
  // (new limit or no limit, surplus left).
  static std::pair<std::optional<double>, double> _relax_limit(std::optional<double> lpc_power_limit,
                                                               double max_device_power, double lpc_surplus_power);
  double _get_power_potential_lower_prio_devices(const std::string& current_device_id);
  // A raise that lets a device take more at once than the room under the
  // set-point (a charge point's next ampere or its minimum current, an
  // SG-Ready level) takes the rest from the devices below it, cut in the same
  // pass, which then ends.
  void _relax_lpc_limits(double lpc_surplus_power);

  // ---- LPC enforcing ----
  // (new limit, deficit left); the new limit is never below MIN_LIMIT.
  static std::pair<double, double> _enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                  double lpc_deficit_power,
                                                  std::optional<double> current_device_power = std::nullopt);
  void _enforce_lpc_limits(double lpc_deficit_power);

  // ---- LPP ----
  // Allowed export, W: 99 % of the LPP value plus the peak power of the
  // inverters outside LPP control.
  double _get_lpp_limit() const;
  // True while no self-limiting CLS inverter is producing.
  bool _hybrid_inverter_not_in_controll() const;
  double _max_pv_power(const PV& pv_device, const nlohmann::ordered_json& pv_config) const;
  void _relax_lpp_limits(double lpp_controll_power, PV& pv_device, const nlohmann::ordered_json& pv_config) const;
  void _enforce_lpp_limits(double lpp_controll_power, PV& pv_device, const nlohmann::ordered_json& pv_config) const;
  // At the first step under a production limit in force: each CLS inverter
  // limited by its production starts at most at its present output, and
  // what the export leaves over the allowed export is cut from them at once,
  // in the walk's order; the inverters that limit their export themselves
  // make up only what those cannot give.
  void _meet_lpp_limit_at_once(double lpp_limit, double grid_export);
  // Without the grid meter's figures or its own: a CLS inverter is held to at
  // most its share of the allowed export, which its production alone cannot
  // exceed (a self-limiting one gets its share as ever). With `follow` (its
  // own figures broken, the meter's whole, after the pass's first step) its
  // limit follows the share both ways, and a share it cannot reach lifts it;
  // otherwise a limit is only lowered.
  void _cap_lpp_limit_to_share(PV& pv, const nlohmann::ordered_json& pv_config, double lpp_limit, bool follow);

 private:
  // The registered PV of a configuration entry, or null. With a code, an entry
  // without a thing id, or naming no PV, is logged as an error with it, a
  // fault of the walk `walk` through the PV configurations.
  std::shared_ptr<PV> pv_of(std::string_view walk, const nlohmann::ordered_json& pv_config,
                            std::optional<int> no_id_code = {}, std::optional<int> no_device_code = {}) const;
  // Thing id and export limit of each CLS inverter that limits its export
  // itself (`self_limiting`) or not: its share of the allowed export.
  std::vector<std::pair<std::string, double>> export_shares(double lpp_limit, bool self_limiting = true) const;
  // W a CLS consumer without whole figures counts as drawing: its highest
  // power, or its limit where that is lower (its last whole figure where its
  // highest power is not known); nothing when it is known switched off.
  std::optional<double> safe_power(BaseDevice& device) const;
  // Whether a device that gave a reading has a draw that may not be decided
  // on: its figures may not be (see BaseDevice::figures_usable), or its
  // currentPower, listed, reads null. It is counted on the safe side.
  static bool draw_unknown(const BaseDevice& device);
  bool meter_usable() const;

  // Seconds on the monotonic clock, for the condition logs.
  double monotonic() const;
  // A fault that the check `check` found for `subject` (a thing id, an entry,
  // or nothing) in this cycle: logged when it starts and at most once a
  // minute. It ends at the end of a cycle in which the check ran for the
  // subject without finding it, or found another fault in its place.
  template <typename... Args>
  void fault(std::string_view check, std::string_view subject, int level, int code, fmt::format_string<Args...> f,
             Args&&... a) const {
    const std::string family = fault_family(check, subject), condition = fmt::format("{}", code);
    faults_.holds(log, monotonic(), {.subject = condition, .family = family, .level = level, .code = code}, f,
                  std::forward<Args>(a)...);
  }
  // A fault of one entry met in the walk `walk` through a list: the walk as a
  // whole is the check, so one walk that met every entry ends the faults of
  // entries mended or gone.
  template <typename... Args>
  void entry_fault(std::string_view walk, int code, std::string_view entry, fmt::format_string<Args...> f,
                   Args&&... a) const {
    const std::string family = fault_family(walk, ""), condition = fmt::format("{}:{}", code, entry);
    faults_.holds(log, monotonic(), {.subject = condition, .family = family, .code = code}, f,
                  std::forward<Args>(a)...);
  }
  // The check `check` ran through for `subject` in this cycle.
  void checked(std::string_view check, std::string_view subject = {}) const {
    if (faults_.active()) faults_.checked(fault_family(check, subject));
  }
  static std::string fault_family(std::string_view check, std::string_view subject) {
    return fmt::format("{}:{}", check, subject);
  }

  const Clock& clock_;
  // Conditions that last over many cycles, logged when they start, once a
  // minute and when they end; by thing id.
  mutable logging::ConditionLog no_heating_config_{logging::ERROR, 2};
  mutable logging::ConditionLog no_cls_flag_{logging::WARNING, 2};
  mutable logging::ConditionLog no_current_power_{logging::ERROR, 75};
  mutable logging::ConditionLog unlimitable_{logging::ERROR, 78};
  // The control box never gave a whole reading of a limit in this run.
  logging::ConditionLog box_unknown_{logging::ERROR};
  std::optional<BoxLimit> last_lpc_;
  std::optional<BoxLimit> last_lpp_;
  // The rarer ones, by check and subject; swept at the end of each cycle.
  mutable logging::ConditionLog faults_{logging::ERROR};
  // The decisions of the tier, logged at info when they change: the limits
  // held, and the devices under an LPC limit now.
  logging::DecisionLog lpc_decision_;
  logging::DecisionLog lpp_decision_;
  // Thing id -> the SG-Ready level told (none for a power limit).
  std::map<std::string, std::optional<int>, std::less<>> lpc_limited_;
  // An LPP step has known the production limit in this pass.
  bool lpp_known_ = false;
  // The CLS devices steered on whole figures in the last cycle with a known
  // consumption limit, by thing id.
  std::set<std::string, std::less<>> seen_steered_;
  // Logs each device that got or lost its LPC limit in this cycle; a charge
  // point's controller says what the limit does to it instead.
  void log_lpc_limit_changes();
  // The devices that draw nothing and whose ceiling the relaxing pass
  // leaves, set in this cycle; those that start, as of the last cycle.
  std::set<std::string, std::less<>> idle_;
  std::set<std::string, std::less<>> starting_;
  // The devices whose limit a cut of this cycle lowered.
  std::set<std::string, std::less<>> cut_now_;
  // W this cycle's rises take beyond what the readings show: no room the
  // relaxing pass hands out, so that what a cut of this cycle took for them
  // is not given back in the same cycle.
  double rises_take_ = 0.0;
  // SG-Ready heat pumps by thing id: the cap last seen and when it was last
  // lowered (monotonic s); a cap is not raised again within a minute of
  // that, so that no level goes down, up and down again while the room moves.
  struct SgCap {
    std::optional<int> cap;
    double lowered_at = -1e300;
  };
  std::map<std::string, SgCap, std::less<>> sg_caps_;
  // Heat pumps cut for a raise, by thing id: the raised device's. A cut
  // whose raise never drew is given back without the dwell it started.
  std::map<std::string, std::string, std::less<>> cut_for_;
  // Notes each SG-Ready cap lowered and each power limit started in this
  // cycle.
  void note_limits(const ClsDevices& cls);
  // Whether an SG-Ready cap may be raised now.
  bool sg_cap_may_rise(const std::string& thing_id) const;
  // Power limits by thing id: when each started (monotonic s). One is not
  // lifted within a minute of its start.
  std::map<std::string, double, std::less<>> power_limited_;
  bool power_limit_may_end(const std::string& thing_id) const;
};

}  // namespace solvane
