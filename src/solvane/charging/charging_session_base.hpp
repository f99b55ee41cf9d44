#pragma once
// What the EMS uses of a charging session; the charging sessions derive from it.
#include <optional>

#include <nlohmann/json.hpp>

#include "solvane/charging/charging_types.hpp"
#include "solvane/foundation/date_time.hpp"

namespace solvane {

class ChargingSessionBase {
 public:
  virtual ~ChargingSessionBase() = default;

  virtual ChargingState state() const = 0;
  // No value until the session has started / finished.
  virtual std::optional<DateTime> started() const = 0;
  virtual std::optional<DateTime> finished() const = 0;
  // Logs the session's charging report.
  virtual void report() = 0;
  // The record written to nymea: "batteryLevel", "duration", "energyBattery",
  // "energyCharged", "finishedAt", "initialBatteryEnergy", "state", "startedAt".
  virtual nlohmann::ordered_json sync_dict() const = 0;
};

}  // namespace solvane
