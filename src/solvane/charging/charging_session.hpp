#pragma once
// One charge of the car at the charge point: the battery estimate from the
// car's level at creation and the charger's meter since then, the target, the
// state, start and finish, the report and the record published to nymea.
//
// Every figure but those fixed at creation is recomputed from the latest
// polled states at each read. Start and finish are local wall times; the
// duration runs on the monotonic clock, so a wall-clock jump does not bend it.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "solvane/charging/charging_session_base.hpp"
#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {

class Car;
class ChargePoint;
class Clock;

class ChargingSession final : public ChargingSessionBase {
 public:
  // Reads the car's batteryLevel and capacity and the charger's
  // totalEnergyConsumed. `req_energy` in kWh, infinite for no energy target.
  ChargingSession(std::shared_ptr<Car> car, ChargePoint& cp, std::string uuid, double req_energy,
                  std::string target_time, const Clock& clock);

  const std::string uuid;
  const std::shared_ptr<Car> car;
  ChargePoint& cp;
  const double req_energy;
  const std::string target_time;
  // kWh; the charge-point controller sets it to a full battery when the car is full.
  double initial_battery_energy;
  // kWh; the charger's meter at creation, or at its first reading when the
  // reply lacked it then; 0 until there is one.
  mutable double cp_initial_battery_energy;
  // kWh, may be infinite.
  double target_battery_energy;
  // %; may exceed 100, so that such a target is never reached.
  long long target_battery_level;

  ChargingState state() const override { return state_; }
  // Accepted from every state; the controller moves the session directly.
  void set_state(ChargingState state) { state_ = state; }
  std::optional<DateTime> started() const override { return started_; }
  std::optional<DateTime> finished() const override { return finished_; }

  // The start time on the first call only; RUNNING on every call.
  void start();
  // The finish time; SUCCESS when the target level is reached, else
  // INTERRUPTED (warning 1); then the finished report.
  void finish();
  void report() override;
  void update() { update_battery_level(); }
  // Writes the rounded estimate to the car when it differs from what the car
  // reports; nothing for a car without a usable capacity.
  void update_battery_level();

  // kWh reached the battery since creation; 0 without a charger meter.
  double energy_charged() const;
  double energy_battery() const;
  // %, within [0, 100]; the car's own level when its capacity is not above 0.
  double battery_level() const;
  double energy_left_to_charge() const;
  bool target_level_reached() const;
  // Seconds, to the microsecond: running time, or start to finish; 0 unstarted.
  double duration() const;
  nlohmann::ordered_json sync_dict() const override;

 private:
  bool has_meter() const;
  bool capacity_usable() const;

  // cp_initial_battery_energy holds a reading of the meter.
  mutable bool meter_baseline_taken_ = false;
  const Clock& clock_;
  logging::Logger& log_;
  ChargingState state_ = ChargingState::INITIALIZED;
  std::optional<DateTime> started_;
  std::optional<DateTime> finished_;
  // Monotonic seconds of start and finish.
  double started_mono_ = 0;
  double finished_mono_ = 0;
};

// "1:02:03", "0:00:00.500000", "2 days, 3:04:05" for seconds.
std::string timedelta_text(double seconds);

}  // namespace solvane
