#pragma once
// The contract of every device controller: what the EMS main loop and the
// PV-surplus distributor call, the PV-surplus power target with its step
// `accumulate_power_delta`, and the minimum-on-time test for switching down.
//
// A controller kind derives from ControllerFor<TDevice>, which gives it its
// device typed. A controller sees the EMS only as a ControllerContext. The EMS
// builds controllers through a ControllerKind (a name and a factory taking the
// device and the context) and owns them; a device points to its controller
// from the controller's construction until its destruction.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {

class BaseDevice;
class Schedule;

// What a controller kind declares of its hold on the house. From it the EMS
// tells which broken reading holds the controller or leaves it out of
// steering, and which of its noted states stay while it is left out.
struct ControllerReach {
  // The devices whose figures its decisions read: its own first, then for
  // some kinds the grid meter, the price device, the car or the charge point.
  std::vector<const BaseDevice*> reads;
  // The states it notes as forced that carry a grid operator's limit: while
  // its device is under a limit they stay as written, also when it is left
  // out; once the limit is lifted they are released like the others.
  std::vector<std::string_view> grid_limit_states;
};

class BaseController {
 public:
  // Sets the device's `controller` to this controller.
  BaseController(BaseDevice& device, ControllerContext& context);
  // Clears the device's `controller` when it still names this controller.
  virtual ~BaseController();
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;

  BaseDevice& device() const { return *device_; }
  // What the controller may ask of the system it runs in.
  ControllerContext& context;
  // The last schedule handed over with set_schedule; null before the first.
  std::shared_ptr<Schedule> schedule;
  bool enabled = true;
  // Edge flags set by disable() and enable(); the kinds read and clear them.
  bool was_disabled = false;
  bool was_enabled = false;
  // The device's PV-surplus power target, W; moved by accumulate_power_delta,
  // applied by the kind's update().
  double power_device_surplus = 0;
  // How far (W) the target may run ahead of or fall behind the measured power.
  double gap_threshold = 1000;
  // POSIX seconds of the last switch-on; the minimum on-time in seconds.
  double last_switch_time = 0.0;
  double duration_min_after_turn_on = 0;
  bool _can_be_switched_down = false;

  // "solvane.controllers.base_controller.<class name>".
  logging::Logger& get_logger() const;
  static logging::Logger& logger_of(std::string_view class_name);
  logging::Logger& log() const { return get_logger(); }
  // The kind's class name, e.g. "BatteryController".
  std::string class_name() const;

  // Restores an unaffected device state when the controller is removed; the
  // base does nothing.
  virtual void cleanup() {}
  // Whether cleanup() lowers what the device draws (a charger or a load
  // switched off, a heat pump leaving a raised level): the stop runs those
  // before the ones that give back a draw, so a draw never rises above a
  // limit while what would lower it still waits.
  virtual bool cleanup_lowers_draw() const { return false; }
  // Every kind declares it: a kind that forgot its grid limit would leave
  // its device unlimited while a broken reading holds it.
  virtual ControllerReach reach() const = 0;
  // Called each cycle in place of update() while the controller is not
  // steered (a figure it reads is broken, or it is left out of steering): its
  // set-points stay, but the grid operator's limit that covers its device is
  // written, capping lower only and deciding nothing else; without whole
  // figures of its own it is written on the safe side, as if the device drew
  // or produced the most it can. What such a write took is given back once
  // the limit ends: a noted state through the house memory (see reach), the
  // kinds without a note themselves. A kind under no limit writes nothing.
  virtual void apply_grid_limit() = 0;
  // Before the house memory gives back what the controller noted while its
  // device is left out of steering: takes into its notes of the device's own
  // settings what the device's owner changed since, so that the give-back
  // never writes over it. The base notes none.
  virtual void note_owner_changes() {}
  // Whether the note of `state` carries a grid operator's limit in force now.
  bool holds_grid_limit(std::string_view state) const;
  // Whether `state` is one that carries this device's grid limit.
  bool carries_grid_limit(std::string_view state) const;
  // Removed in place of cleanup() when nymea cannot be reached: lets go of
  // what ties it to others (its receivers) and writes nothing, so what it
  // forced stays as noted in the ledger. The base does nothing.
  virtual void let_go() {}
  virtual void set_schedule(std::shared_ptr<Schedule> schedule);
  // Turns the target into a set-point and sends it; once per cycle.
  virtual void update() {}
  virtual void _update_config() {}
  // POSIX seconds from the context's clock.
  double now() const;

  // W. The base raises NotImplementedError.
  virtual double max_power() const;
  virtual double current_power() const;
  virtual double min_power() const;
  // W, or no value: no consumption limit.
  virtual std::optional<double> lpc_power_limit() const { return std::nullopt; }
  // What the grid-limit tier asks before the controllers run, so that a
  // raise cuts others only for a draw that comes: the W the device will draw
  // in this cycle, as its controller decides it, when its consumption limit
  // is `limit` W; none where that is not known (it runs on its own, or its
  // draw is decided later in the cycle).
  virtual std::optional<double> draw_under(double /*limit*/) const { return std::nullopt; }
  // The same for a heat pump steered by SG-Ready level: the level it will
  // take in this cycle under the grid operator's cap `cap` (none: no cap).
  virtual std::optional<int> level_under(std::optional<int> /*cap*/) const { return std::nullopt; }

  virtual void disable();
  virtual void enable();
  virtual void set_device_pv_surplus_fault_state();
  // The grid meter gives readings again: the fault state logged by
  // set_device_pv_surplus_fault_state has ended.
  void pv_surplus_fault_over();
  virtual bool is_optimization_enabled() const { return false; }
  virtual bool is_pv_optimization_enabled() const;
  // Asks a shiftable device to give its power back; true when it did.
  virtual bool request_switch_off() { return true; }
  // Moves power_device_surplus by `control_output_power_delta` (W) within the
  // device's bounds and the gap guard; returns the part not applied.
  virtual double accumulate_power_delta(double control_output_power_delta, double power_now_to_steal);
  // W switched: > 0 on, < 0 off, 0 nothing. The base raises NotImplementedError.
  virtual double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device);
  // False while the minimum on-time since last_switch_time runs.
  virtual bool device_can_be_switched_down();
  // The device's measured currentPower, W; LookupError when it has none.
  virtual double available_power_for_system() const;

  // A state of the device that a controller forces, and the writes that
  // give it back: the one statement of its release, for note_forced and
  // release alike.
  ReleaseNote release_note(std::string state, std::vector<ReleaseWrite> writes) const;
  // Notes the state as forced in the context's release ledger, before the
  // write that forces it.
  void note_forced(ReleaseNote note);
  // Gives the state back with the writes of `note`: each whose value is not
  // known to be there (BaseDevice::known_at: a write the last poll does not
  // show yet counts; every one with `all`), and those marked `always`. The ledger settles the note by nymea's
  // answer and holds a refused release back for its retry time, unless the
  // device's grid limit needs one of its writes (BaseDevice::grid_limit_needs).
  ReleaseLedger::Settled release(const ReleaseNote& note, bool all = false);
  // nymea refused the last release of `state` and it waits for its retry.
  bool release_refused(const std::string& state) const;
  // Drops the note without a write: the state shows released already.
  void note_released(const std::string& state);

  // Sends a write of `state` through `send`; true when nymea took it. One
  // that nymea refused is tried so until it lands or its reason ends
  // (forget_refusal): held back by the device until its retry, unless a
  // grid limit needs it (see BaseDevice::_write).
  bool write_retried(std::string_view state, const std::function<void()>& send);
  // nymea refused the last write of `state`, and none of it landed since.
  bool write_refused(std::string_view state) const;
  // What a refused write of `state` sent through write_retried was for has
  // ended: it is not held back any more, and its refusal has ended.
  void forget_refusal(std::string_view state);

  std::size_t hash() const;
  // Same controller class and same device thing id.
  bool operator==(const BaseController& other) const;

  // Logs at info what the controller set and why, when `key` (the decision
  // without its changing figures) differs from the last one.
  template <typename... Args>
  void log_decision(std::string_view key, fmt::format_string<Args...> f, Args&&... a) {
    decisions_.changed(log(), key, f, std::forward<Args>(a)...);
  }
  // Logs at info the line of a decision that writes `states`. Taken again
  // while nymea refuses one of those writes (to try it again), the same line
  // comes at most once a minute, "... (again)" at debug in between.
  template <typename... Args>
  void log_retried(std::initializer_list<std::string_view> states, fmt::format_string<Args...> f, Args&&... a) {
    retried_line(states, fmt::format(f, std::forward<Args>(a)...));
  }

 protected:
  // Lets a lasting condition's log go on in the next pass's controller of the
  // same device (see ConditionMemory): a nymea that comes and goes does not
  // make each of its conditions news again. `name` tells it from the
  // device's other logs.
  void keep_across_passes(logging::ConditionLog& log, std::string_view name);

  // The PV-surplus fault state is set every cycle while the grid meter gives
  // no reading: logged when it starts, once a minute and when it ends.
  logging::ConditionLog pv_surplus_fault_log_{logging::ERROR};

 private:
  logging::DecisionLog decisions_;
  // log_retried's lines, each with when it was last logged at info (monotonic s).
  std::map<std::string, double, std::less<>> retried_lines_;
  void retried_line(std::initializer_list<std::string_view> states, std::string line);
  BaseDevice* device_;
  mutable logging::Logger* log_ = nullptr;
};

// The base of a controller kind for devices of kind TDevice.
template <typename TDevice>
class ControllerFor : public BaseController {
 public:
  using Device = TDevice;
  ControllerFor(TDevice& device, ControllerContext& context) : BaseController(device, context) {}
  TDevice& device() const { return static_cast<TDevice&>(BaseController::device()); }
};

// How a controller of one kind is built for a device: the kind's name and a
// factory. An empty factory means the kind is not available (yet): the EMS
// then builds nothing and says so once.
struct ControllerKind {
  using Factory = std::function<std::unique_ptr<BaseController>(BaseDevice& device, ControllerContext& context)>;

  std::string name;
  Factory make;

  bool available() const { return static_cast<bool>(make); }
};

// TypeError "Device is not of class <name of `wanted`>."
[[noreturn]] void wrong_device_class(const std::type_info& wanted);

// The class of controller C for devices of kind D; its factory raises
// TypeError "Device is not of class <D>." for a device of another kind.
// `args` are handed to C's constructor after the device and the context.
template <typename C, typename D, typename... Args>
ControllerKind controller_class(std::string name, Args... args) {
  return ControllerKind{std::move(name),
                        [args...](BaseDevice& device, ControllerContext& context) -> std::unique_ptr<BaseController> {
                          auto* typed = dynamic_cast<D*>(&device);
                          if (typed == nullptr) wrong_device_class(typeid(D));
                          return std::make_unique<C>(*typed, context, args...);
                        }};
}

}  // namespace solvane

template <>
struct std::hash<solvane::BaseController> {
  std::size_t operator()(const solvane::BaseController& controller) const noexcept { return controller.hash(); }
};
