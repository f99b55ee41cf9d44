#pragma once
// What the EMS uses of the cloud optimizer client; Quorex derives from it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

class TarvellEnergyConfigHandler;

// What the EMS builds its optimizer client with.
struct QuorexSettings {
  std::string base_url;  // the EMS's opti_base_url
  std::optional<std::string> user;
  std::optional<std::string> password;
  int slot_length = 900;  // s
  bool test_forecast = false;
  std::string test_forecast_file;
};

class QuorexBase {
 public:
  virtual ~QuorexBase() = default;

  // The configuration handler read while preparing requests; set before each run.
  virtual void set_tarvell_config(TarvellEnergyConfigHandler& tarvell_config) = 0;
  virtual void set_forecast_start(const DateTime& start) = 0;
  // No value: no heat pump.
  virtual void set_heating_conf(const std::optional<HeatingConfiguration>& configuration) = 0;
  virtual void set_charging_conf(const ChargingConfiguration& configuration) = 0;
  // The handler's pv_configs (a JSON array of PV configurations).
  virtual void set_photovoltaic_confs(const nlohmann::ordered_json& configurations) = 0;
  // Fetches the forecasts and runs one optimisation over the EMS's slots. A
  // failed optimisation request leaves no answer, without an error.
  virtual void update_all() = 0;
  // (slot start, charging current in A) per slot of the last answer; empty
  // without the charging use case; AssertionFailure without an answer.
  virtual ScheduledValues gen_cp_schedule() = 0;
};

}  // namespace solvane
