/*
 * Estimates a car's battery while it charges: the growth of the charger's meter, scaled by the
 * charging efficiency, is added to the battery energy fixed at creation. energy_charged feeds
 * energy_battery, that feeds battery_level, and the level decides both whether the target is
 * reached and what is written to the car. The reading methods are const, yet the first of them to
 * see a late meter reading stores it as the baseline. start and finish stamp the wall clock for
 * display and the monotonic clock for duration.
 */
#include "solvane/charging/charging_session.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

constexpr double kPercent = 0.01;
constexpr double kMaxLevel = 100;

double to_microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

}  // namespace

// Rounds to whole microseconds before splitting, so a carry runs through every unit: 59.9999999 s
// becomes 60000000 us and prints "0:01:00", not sixty seconds. A negative input counts as 0.
// 183845 s is 2 days with 11045 s left, which gives "2 days, 3:04:05".
std::string timedelta_text(double seconds) {
  const long long total_us = std::llround(std::max(seconds, 0.0) * 1e6);
  constexpr long long kUsPerSecond = 1000000;
  constexpr long long kSecondsPerDay = 86400;
  const long long total_s = total_us / kUsPerSecond;
  const long long us = total_us % kUsPerSecond;
  const long long days = total_s / kSecondsPerDay;
  const long long rest = total_s % kSecondsPerDay;
  std::string text;
  if (days != 0) text = fmt::format("{} day{}, ", days, days == 1 ? "" : "s");
  text += fmt::format("{}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
  if (us != 0) text += fmt::format(".{:06}", us);
  return text;
}

// The charge point and the clock are held by reference and must outlive the session; the car must
// not be null, since its states are read here.
ChargingSession::ChargingSession(std::shared_ptr<Car> car_, ChargePoint& cp_, std::string uuid_, double req_energy_,
                                 std::string target_time_, const Clock& clock)
    : uuid(std::move(uuid_)),
      car(std::move(car_)),
      cp(cp_),
      req_energy(req_energy_),
      target_time(std::move(target_time_)),
      clock_(clock),
      log_(logging::get_logger("solvane.charging")) {
  const auto& car_states = car->states();
  // 50 % of a 60 kWh battery gives 50 * 60 * 0.01 = 30 kWh.
  initial_battery_energy =
      static_cast<double>(car_states.batteryLevel.value * car_states.capacity.value) * kPercent;
  // The flag goes with the reading below: without a meter it stays false, and energy_charged takes
  // the baseline later.
  meter_baseline_taken_ = has_meter();
  cp_initial_battery_energy = meter_baseline_taken_ ? cp.states().totalEnergyConsumed->value : 0.0;
  // Only the requested energy is scaled, as it is counted at the charger, while the initial energy
  // is already in the battery.
  target_battery_energy = initial_battery_energy + req_energy * Car::charging_efficiency;
  // A car without a usable capacity has no level to aim at but a full one.
  if (std::isinf(target_battery_energy) || !capacity_usable()) {
    target_battery_level = 100;
  } else {
    // With 30 kWh at creation and 15 kWh to reach a 60 kWh battery, 45 / 60 * 100 gives a target
    // of 75.
    target_battery_level =
        pyfmt::py_round(target_battery_energy / static_cast<double>(car_states.capacity.value) * 100);
  }
}

// Must hold before the optional meter reading is dereferenced.
bool ChargingSession::has_meter() const { return cp.states().totalEnergyConsumed.has_value(); }

bool ChargingSession::capacity_usable() const { return car->states().capacity.value > 0; }

// Calling it again after a pause keeps the first start, so duration includes the pause.
void ChargingSession::start() {
  if (!started_) {
    started_ = DateTime::from_timestamp(clock_.now());
    started_mono_ = clock_.monotonic();
  }
  state_ = ChargingState::RUNNING;
}

// The finish time and the state must be set before report(), which picks its layout by the first
// and prints the second.
void ChargingSession::finish() {
  finished_ = DateTime::from_timestamp(clock_.now());
  finished_mono_ = clock_.monotonic();
  log_.info("Charging session finished");
  if (!target_level_reached()) {
    log_.warning(logging::Code{1}, "Charging target not reached");
    state_ = ChargingState::INTERRUPTED;
  } else {
    log_.info("Planned charging target was reached");
    state_ = ChargingState::SUCCESS;
  }
  report();
}

// A meter that went from 1000 to 1010 kWh yields 10 kWh times the efficiency. If the reading drops
// out later the result is 0 for that moment, but the baseline stays, so the count resumes with the
// next reading.
double ChargingSession::energy_charged() const {
  if (!has_meter()) return 0;
  // A meter missing from the reply at creation starts counting at its first
  // reading: its total is the charger's lifetime, not this charge.
  if (!meter_baseline_taken_) {
    cp_initial_battery_energy = cp.states().totalEnergyConsumed->value;
    meter_baseline_taken_ = true;
  }
  return (cp.states().totalEnergyConsumed->value - cp_initial_battery_energy) * Car::charging_efficiency;
}

double ChargingSession::energy_battery() const { return initial_battery_energy + energy_charged(); }

// 30 kWh at creation plus 15 kWh charged in a 60 kWh battery is 75 %. The capacity is read afresh,
// so a changed capacity shifts the level at once.
double ChargingSession::battery_level() const {
  if (!capacity_usable()) return static_cast<double>(car->states().batteryLevel.value);
  const double level = energy_battery() / static_cast<double>(car->states().capacity.value) * 100;
  if (level > kMaxLevel) {
    log_.debug(
        "Car consumed more energy than assumed. This might be due to a low charging efficiency or a bug in the "
        "battery level prediction of Solvane. Setting battery level to 100%%.");
    return kMaxLevel;
  }
  // A charger meter that runs backwards must not push the estimate below empty.
  return std::max(level, 0.0);
}

// Negative once the estimate passes the target, and infinite for an infinite target.
double ChargingSession::energy_left_to_charge() const { return target_battery_energy - energy_battery(); }

bool ChargingSession::target_level_reached() const {
  // Both sides are whole percents, so an estimate of 79.6 already meets a target of 80.
  return pyfmt::py_round(battery_level()) >= target_battery_level;
}

void ChargingSession::update_battery_level() {
  // Without a capacity the estimate is the car's own level: nothing to write.
  if (!capacity_usable()) return;
  // Comparing rounded values limits writes to whole-percent changes: at 62.3 a car showing 62 is
  // left alone, at 62.7 it is set to 63.
  if (car->states().batteryLevel.value != pyfmt::py_round(battery_level())) {
    car->set_battery_level(pyfmt::py_round(battery_level()));
  }
}

double ChargingSession::duration() const {
  if (!started_) return 0;
  // The finish time freezes the result; until then it grows with each read.
  const double end = finished_ ? finished_mono_ : clock_.monotonic();
  return to_microseconds(std::max(end - started_mono_, 0.0));
}

void ChargingSession::report() {
  const std::string state_name(name(state_));
  log_.info("Charging report:");
  log_.info("UUID: {}", uuid);
  log_.info("Charging state: {}", state_name);
  // Chosen by the finish time and not by the state, because set_state can change the state without
  // finishing the session.
  if (!finished_) {
    log_.info("Charging since {}", timedelta_text(duration()));
    log_.info("Started at {}", started_ ? started_->isoformat(' ') : std::string("None"));
    log_.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
    log_.info("Energy charged: {:.2f} kWh", energy_charged());
    log_.info("Current battery energy: {:.2f} kWh", energy_battery());
    log_.info("Target battery energy: {:.2f} kWh", target_battery_energy);
    log_.info("Battery level: {:.2f} %", battery_level());
    log_.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
    log_.info("Energy left to be charged: {:.2f} kWh", energy_left_to_charge());
    return;
  }
  if (started_) log_.info("Started at {}", started_->isoformat(' '));
  if (state_ == ChargingState::PENDING) log_.info("Start pending...");
  log_.info("Charging time: {}", timedelta_text(duration()));
  log_.info("Initial battery energy: {:.2f} kWh", initial_battery_energy);
  log_.info("Energy charged: {:.2f} kWh", energy_charged());
  log_.info("Target battery energy: {:.2f} kWh", target_battery_energy);
  log_.info("Reached battery energy: {:.2f} kWh", energy_battery());
  log_.info("Target battery level: {:.2f} %", static_cast<double>(target_battery_level));
  log_.info("Reached battery level: {:.2f} %", battery_level());
  log_.info("To be charged energy remaining: {:.2f} kWh", energy_left_to_charge());
}

nlohmann::ordered_json ChargingSession::sync_dict() const {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["batteryLevel"] = pyfmt::py_round(battery_level());
  record["duration"] = duration();
  record["energyBattery"] = energy_battery();
  // Without a meter an integer 0 is stored, which JSON prints as 0 and not as 0.0.
  if (has_meter()) {
    record["energyCharged"] = energy_charged();
  } else {
    record["energyCharged"] = 0;
  }
  record["finishedAt"] = "00:00";
  record["initialBatteryEnergy"] = initial_battery_energy;
  record["state"] = value(state_);
  record["startedAt"] = started_ ? fmt::format("{:02}:{:02}", started_->hour, started_->minute) : std::string();
  return record;
}

}  // namespace solvane
