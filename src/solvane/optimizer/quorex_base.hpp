#pragma once
// What the EMS and the battery controller use of the cloud optimizer client;
// Quorex derives from it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/optimizer/quorex_records.hpp"

namespace solvane {

class Clock;
class TarvellEnergyConfigHandler;

// What the EMS's client asks of the EMS. A run beside the loop gets none of
// it but the clock, whose now() it reads from its own thread.
struct QuorexHost {
  const Clock* clock = nullptr;
  std::function<std::vector<DateTime>()> slots;  // the EMS's current slot list
  std::function<bool()> use_case_charging;
};

// What a run beside the EMS's loop sees of the EMS, fixed when it starts.
struct QuorexRunInputs {
  std::vector<DateTime> slots;
  bool use_case_charging = false;
};

// What the EMS builds its optimizer client with.
struct QuorexSettings {
  std::string base_url;  // the EMS's opti_base_url, ending with "/"
  std::optional<std::string> user;
  std::optional<std::string> password;
  int slot_length = 900;  // s
  bool test_forecast = false;
  std::string test_forecast_file;
  // The public PV forecast service: base address (scheme and host), the source
  // label its forecasts carry, and the name log lines give it.
  std::string pv_forecast_url;
  std::string pv_forecast_label;
  std::string pv_forecast_name;
  // Where the forecast caches and the last request and schedule files go
  // (the EMS removes the caches there when the PV configuration changes).
  std::string files_dir = temp_files_dir();
};

// What the battery controller reads of the client after a run. Values only:
// a run beside the loop starts from a copy.
struct QuorexForecasts {
  // forecast: PV production in kW per slot of the last run; get_sunset_index().
  PVConf pv_conf;
  // forecast: household demand in kW per slot, on the same slots.
  ElectricDemandConf e_demand_conf;
  // True while the forecasts come from the test file.
  bool test_forecast = false;
  // The slot start times of the last run (local wall-clock times).
  std::vector<DateTime> slots_forecast_dt;
  // The slots as slot time texts and as POSIX seconds, computed on each call.
  std::vector<std::string> slots_forecast() const;
  std::vector<double> slots_forecast_ts() const;
};

class QuorexBase : public QuorexForecasts {
 public:
  virtual ~QuorexBase() = default;

  // ---- driven by the EMS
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

  // ---- a run beside the loop
  // A client that can run update_all() on another thread, built from values
  // taken now (this client's state, the configuration's figures, `inputs`):
  // it reaches nothing of this client or of the EMS. The EMS hands it the
  // loop's place once it has finished. Null: this client runs on the loop
  // thread only.
  virtual std::unique_ptr<QuorexBase> fork_for_run(const QuorexRunInputs& inputs) const {
    (void)inputs;
    return nullptr;
  }
  // Safe from any thread: the run's exchange in progress and every later one
  // fail at once (within about a second).
  virtual void abort_run() {}
  // On the loop thread, after a run beside it: the signals the run held back
  // (the forecast it made), in order.
  virtual void announce_held_back() {}

 protected:
  QuorexBase() = default;
  explicit QuorexBase(QuorexForecasts forecasts) : QuorexForecasts(std::move(forecasts)) {}
};

}  // namespace solvane
