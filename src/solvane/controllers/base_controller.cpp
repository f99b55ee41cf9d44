/*
 * Holds what the device controllers share: the PV-surplus power target, the minimum on-time, and
 * the handling of forced states and refused writes. A controller notes a state in the context's
 * ledger before forcing it, and release later decides for each write whether there is anything to
 * give back. Refusals are tracked by the device, so the methods here mostly ask it or pass the
 * word on. accumulate_power_delta relies on the power figures of the derived kind, because the
 * base versions throw.
 */
#include "solvane/controllers/base_controller.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

namespace {

// Within the 20 W around the set-point a device may take up to 200 W more, as
// far as lower-priority devices draw it now.
constexpr double kNearSetpoint = 20;
constexpr double kMaxSteal = 200;
// A decision line repeated for a refused write comes at most this often, s.
constexpr double kRetriedLineInterval = 60;

// Turns a type such as solvane::BatteryController into "BatteryController", falling back on the
// raw type name when demangling fails.
std::string unqualified_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // __cxa_demangle allocates its result with malloc and leaves it to the caller, so it is freed
  // once the text has been copied; free accepts null.
  std::free(demangled);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

BaseController::BaseController(BaseDevice& device, ControllerContext& context_) : context(context_), device_(&device) {
  device.controller = this;
  keep_across_passes(pv_surplus_fault_log_, "pv_surplus_fault");
}

BaseController::~BaseController() {
  // A successor for the same device may have registered itself already; clearing without this test
  // would cut it off.
  if (device_->controller == this) device_->controller = nullptr;
}

std::string BaseController::class_name() const { return unqualified_name(typeid(*this)); }

logging::Logger& BaseController::get_logger() const {
  // Kept after the first use, so it must not be fetched in the base constructor: typeid names the
  // base class there, and that logger would stay.
  if (log_ == nullptr) log_ = &logger_of(class_name());
  return *log_;
}

logging::Logger& BaseController::logger_of(std::string_view class_name) {
  return logging::get_logger(fmt::format("solvane.controllers.base_controller.{}", class_name));
}

void BaseController::set_schedule(std::shared_ptr<Schedule> new_schedule) { schedule = std::move(new_schedule); }

double BaseController::now() const { return context.now(); }

ReleaseNote BaseController::release_note(std::string state, std::vector<ReleaseWrite> writes) const {
  return ReleaseNote{device().nymea_thing_id, std::move(state), std::move(writes)};
}

void BaseController::keep_across_passes(logging::ConditionLog& log, std::string_view name) {
  // The thing id in the key keeps equal log names of two devices apart. Without a condition memory
  // the log simply starts afresh.
  if (auto* memory = context.condition_memory()) log.keep_in(*memory, device().nymea_thing_id + "/" + std::string(name));
}

void BaseController::note_forced(ReleaseNote note) { context.ledger().note(std::move(note)); }

ReleaseLedger::Settled BaseController::release(const ReleaseNote& note, bool all) {
  // A state neither read nor written nor noted was never taken: a thing
  // whose reading is broken is not given back what it may never have had,
  // and one left out gets no write that only steering repeats. Left out, only
  // what the house memory holds was taken: its owner's own setting (a force
  // it switched on) is not the daemon's to give back, nor is a state whose
  // note keeps only the time of a write that forced nothing.
  const ReleaseNote* held = context.ledger().find(note.thing_id, note.state);
  // An entry in the ledger alone is not enough, as it may record a write that forced nothing.
  const bool noted = held != nullptr && held->forced;
  const bool steering = !context.left_out(*this);
  // A refused release that a grid limit needs (a heat pump stepped down to
  // its Standard) is tried in every cycle.
  const bool limit_needs = std::any_of(note.release.begin(), note.release.end(), [this](const ReleaseWrite& write) {
    return device().grid_limit_needs(write.state, write.value);
  });
  return context.ledger().release(
      context.nymea_client(), note,
      [&](const ReleaseWrite& write) {
        const bool known = device().last_read(write.state) || device().last_written(write.state) != nullptr;
        const bool taken = steering ? known || noted : noted;
        // With `all` every write goes out. Otherwise a steered device gets the `always` writes,
        // and the others only if the value is not known to be there and the state was read,
        // written or noted. A device left out needs a forced note for any write.
        return all || (write.always && steering) || (!device().known_at(write.state, write.value) && taken);
      },
      limit_needs);
}

bool BaseController::release_refused(const std::string& state) const {
  return context.ledger().refusing(device().nymea_thing_id, state);
}

void BaseController::note_released(const std::string& state) {
  context.ledger().seen_released(device().nymea_thing_id, state);
}

// `send` returns nothing, so the outcome is read from the device's count of refusals before and
// after. It must therefore finish its write before it returns.
bool BaseController::write_retried(std::string_view state, const std::function<void()>& send) {
  const auto before = device().refused_writes();
  send();
  if (device().refused_writes() == before) return true;
  device().retried_until_reason_ends(state);
  return false;
}

bool BaseController::write_refused(std::string_view state) const { return device().write_refused(state); }

void BaseController::retried_line(std::initializer_list<std::string_view> states, std::string line) {
  const double now = context.clock().monotonic();
  // Expired lines go first, so a line still found was logged within the last minute, and the map
  // does not grow with old texts. A line logged at 100 s goes to debug at 130 s and, since that
  // does not renew its time, to info again at 160 s.
  std::erase_if(retried_lines_, [now](const auto& kept) { return now - kept.second >= kRetriedLineInterval; });
  const bool refused =
      std::any_of(states.begin(), states.end(), [this](std::string_view state) { return device().write_refused(state); });
  if (refused && retried_lines_.find(line) != retried_lines_.end()) {
    log().debug("{} (again)", line);
    return;
  }
  log().info("{}", line);
  retried_lines_.insert_or_assign(std::move(line), now);
}

void BaseController::forget_refusal(std::string_view state) { device().forget_refusal(state); }

bool BaseController::holds_grid_limit(std::string_view state) const {
  return device().under_grid_limit() && carries_grid_limit(state);
}

bool BaseController::carries_grid_limit(std::string_view state) const {
  const auto states = reach().grid_limit_states;
  return std::find(states.begin(), states.end(), state) != states.end();
}

// A kind that uses accumulate_power_delta must override these three, or the first call while
// enabled throws.
double BaseController::max_power() const { throw NotImplementedError(""); }
double BaseController::current_power() const { throw NotImplementedError(""); }
double BaseController::min_power() const { throw NotImplementedError(""); }
bool BaseController::is_pv_optimization_enabled() const { throw NotImplementedError(""); }

// The power target stays as it is; while disabled, accumulate_power_delta hands every delta back
// untouched.
void BaseController::disable() {
  log().debug("Disabling {}", class_name());
  enabled = false;
  was_disabled = true;
}

void BaseController::enable() {
  log().debug("Enabling {}", class_name());
  enabled = true;
  was_enabled = true;
}

void BaseController::set_device_pv_surplus_fault_state() {
  throw NotImplementedError("This controller does not implement a pv surplus fault state.");
}

void BaseController::pv_surplus_fault_over() {
  if (pv_surplus_fault_log_.active()) pv_surplus_fault_log_.ends(log(), context.clock().monotonic());
}

double BaseController::handle_shiftable_power_request(double /*power_mean_for_device*/,
                                                      double /*power_now_for_device*/) {
  throw NotImplementedError("");
}

// Returns the delta minus the distance the target really moved. With a target of 1000 W, a maximum
// of 1200 W and a delta of 500 W, the target rises by 200 W and 300 W come back.
double BaseController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  if (!enabled) return control_output_power_delta;
  const double measured = current_power();
  double calculated_power_delta = 0;
  if (control_output_power_delta >= 0) {
    // With 1000 W measured and a gap of 1000 W, a target of 2500 W drops to 2000 W. The whole
    // delta is returned, and the correction is not counted in it.
    if (power_device_surplus > measured + gap_threshold) {
      // The target ran too far ahead of what the device draws: pull it back.
      power_device_surplus = measured + gap_threshold;
      return control_output_power_delta;
    }
    const double headroom_up = max_power() - power_device_surplus;
    // Also catches a maximum that has fallen below the target.
    if (headroom_up <= 0) {
      power_device_surplus = max_power();
      return control_output_power_delta;
    }
    calculated_power_delta = std::min(control_output_power_delta, headroom_up);
    if (control_output_power_delta < kNearSetpoint) {
      // A delta of 10 W with 500 W to steal becomes 210 W, and the return value of -200 W shows
      // what others must give up. The outer max keeps a negative steal from lowering the step; the
      // device's maximum is enforced further down.
      calculated_power_delta =
          std::max(calculated_power_delta, calculated_power_delta + std::min(power_now_to_steal, kMaxSteal));
    }
  } else {
    // The device has not yet followed the earlier cuts, so the target waits; unlike on the way up,
    // it is not corrected.
    if (power_device_surplus < measured - gap_threshold) return control_output_power_delta;
    // Normally zero or negative. A target below the minimum makes it positive, and the target is
    // then raised to the minimum despite the negative delta.
    const double headroom_down = min_power() - power_device_surplus;
    calculated_power_delta = std::max(control_output_power_delta, headroom_down);
  }
  const double old_target = power_device_surplus;
  // The maximum is applied last, so it wins if the minimum lies above it.
  const double new_target = std::min(max_power(), std::max(old_target + calculated_power_delta, min_power()));
  power_device_surplus = new_target;
  return control_output_power_delta - (new_target - old_target);
}

// Switched on at 1000 s with a minimum of 300 s, the device stays blocked at 1200 s with 100 s
// left and is free from 1300 s on.
bool BaseController::device_can_be_switched_down() {
  const double earliest_switch_down_time = last_switch_time + duration_min_after_turn_on;
  const double time_till_switch_down = earliest_switch_down_time - now();
  if (time_till_switch_down > 0) {
    // Thins out the log: 120.4 s left is logged, 119.8 s is not.
    if (static_cast<long long>(time_till_switch_down) % 10 == 0) {
      log().debug("Switchoff blocked by minimum on duration. Time left: {:.1f} seconds", time_till_switch_down);
    }
    _can_be_switched_down = false;
    return false;
  }
  // The flag lets the info line appear once per blocked period, not in each cycle.
  if (!_can_be_switched_down) {
    log().info("Device can be switched down (minimum on duration passed)");
    _can_be_switched_down = true;
  }
  return true;
}

double BaseController::available_power_for_system() const {
  const BaseStates& states = device().base_states();
  const StateField* field = states.schema().find("currentPower");
  if (field == nullptr || !field->present(states)) {
    throw LookupError(fmt::format("{} {} has no currentPower value", device().class_name(), device().nymea_thing_id));
  }
  const std::any power = field->value(states);
  // The pointer form yields null for another type, so an integer reading falls through to the cast
  // below, which throws for anything but StateInt.
  if (const auto* real = std::any_cast<double>(&power)) return *real;
  return static_cast<double>(std::any_cast<StateInt>(power));
}

// Agrees with operator==: equal controllers share the thing id and so the hash, while two classes
// on one device collide but compare unequal.
std::size_t BaseController::hash() const { return std::hash<std::string>{}(device().nymea_thing_id); }

bool BaseController::operator==(const BaseController& other) const {
  return typeid(*this) == typeid(other) && device().nymea_thing_id == other.device().nymea_thing_id;
}

// controller_class dereferences the cast device right after this call, so it must never return.
void wrong_device_class(const std::type_info& wanted) {
  throw TypeError(fmt::format("Device is not of class {}.", unqualified_name(wanted)));
}

}  // namespace solvane
