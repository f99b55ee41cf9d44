#pragma once
// The client of the cloud optimizer service: one optimizer run per
// rescheduling that needs it (forecasts, request records, the optimisation
// exchange) and the schedules derived from the answer. It also fetches the PV
// forecast from the public forecast service and keeps it in cache files.
//
// A run goes beside the EMS's loop on a client of its own, built from values
// (fork_for_run); each HTTP exchange lasts at most its total time cap and ends
// early on abort_run().
#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/condition_log.hpp"
#include "solvane/optimizer/http_client.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "solvane/optimizer/quorex_records.hpp"

namespace solvane {

// Endpoint paths of the optimizer service, relative to its base URL.
namespace QuorexUrls {
inline constexpr const char* SG_PV_OPTIMIZED = "api/hems-pv/v1/sg-pv-optimized/";
inline constexpr const char* EXPECTED_PV_PEAK = "api/forecast/v1/pv/expected-peak";
inline constexpr const char* FLOOR_HEATING = "api/forecast/v1/heating/floor-heating";
inline constexpr const char* STANDARD_ELECTRIC_LOAD_PROFILE = "api/forecast/v1/electric/standard-load-profile";
inline constexpr const char* LEGACY_PV_OPTIMIZED = "api/hems-pv/v1/pv-optimized/";
}  // namespace QuorexUrls

// The source label of forecasts that came from the optimizer service.
inline constexpr const char* TARVELL_FORECAST_SOURCE = "Tarvell";

// Checks a base URL of the optimizer service: http or https, ending with "/",
// no credentials in it, and plain http only to a loopback host (the basic
// authentication would otherwise cross the network in clear). ValueError whose
// text names `setting`.
void check_opti_base_url(const std::string& url, const std::string& setting = "opti-base-url");

// Limits of one HTTP exchange besides the per-wait time-out.
// A trickling service cannot hold the loop longer than the total cap.
struct HttpLimits {
  double wait_timeout = 20;         // s, connection set-up and each wait for data
  double total_cap = 30;            // s, the whole exchange
  std::size_t body_cap = 4u << 20;  // bytes of answer body
};

// The configuration handler's charging figures that a run reads.
struct QuorexChargingFigures {
  double cp_max_power = 0;            // kW
  double cp_min_power = 0;            // kW
  double charging_energy_needed = 0;  // kWh
  int cp_phase_count = 0;
  std::string end_time;
};

// Everything of the client that a run reads or leaves behind besides the
// forecasts (QuorexForecasts): settings, the configurations the EMS handed
// over, request records, demand, the last answer. Values only, no pointer,
// reference or callback: a run beside the loop starts from a copy of this and
// reaches nothing else.
class QuorexState {
 public:
  explicit QuorexState(QuorexSettings settings);

  // ------------------------------------------------------------ settings
  std::string base_url;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int slot_length;
  std::string test_forecast_file;
  std::string pv_forecast_url;
  std::string pv_forecast_label;
  std::string pv_forecast_name;
  std::string files_dir;
  HttpLimits opti_limits;                                     // the optimizer service
  HttpLimits pv_limits{4, 8, 4u << 20};                       // the public PV service
  // A trust anchor besides the system's, PEM (empty: the system's only).
  std::string tls_ca_pem;

  // ------------------------------------------------------------ state
  bool legacy_endpoint = false;
  std::vector<double> thermal_demand;
  std::optional<DateTime> schedule_start;
  std::vector<double> e_demand;  // kW per slot
  HouseConf house;
  FloorHeatingConf floor_heating_conf;
  nlohmann::ordered_json photovoltaic_confs = nlohmann::ordered_json::array();
  NtpConf ntp_conf;
  HeatpumpConf hp_conf;
  CpConf cp_conf;
  bool use_cached_pv_forecast = true;
  long long last_optimized_ts = 0;
  std::optional<HeatingConfiguration> heating_conf;
  std::optional<ChargingConfiguration> charging_conf;
  bool dump_opti_data = true;
  std::optional<PVOptConf> opti_conf;
  std::optional<nlohmann::ordered_json> opti_out;
  std::optional<PVForecastConf> pv_forecast_conf;

  // The client's number in the memo's keys; never reused in the process. A
  // run's client keeps the number of the client it came from.
  std::uint64_t serial() const { return serial_; }

 protected:
  std::uint64_t serial_;
  bool warned_credentials_ = false;
  // Failures that come back at every run while a service fails, each under
  // its own subject. A run's client takes them over and hands them back with
  // its state, so they last from run to run.
  logging::ConditionLog faults_{logging::WARNING};
};

// What a run's client is built from, all values: the client's forecasts and
// state when the run starts, the EMS's inputs, and the charging figures.
struct QuorexRunState {
  QuorexForecasts forecasts;
  QuorexState state;
  QuorexRunInputs inputs;
  // No value: the run reads none (no charging use case).
  std::optional<QuorexChargingFigures> charging;
};

class Quorex final : public QuorexBase, public QuorexState {
 public:
  // ValueError for a base URL check_opti_base_url refuses. Contacts no service
  // and reads no file.
  Quorex(QuorexSettings settings, QuorexHost host);
  ~Quorex() override;
  // A run's client is built from values, never copied from another client.
  Quorex(const Quorex&) = delete;
  Quorex& operator=(const Quorex&) = delete;

  // The configuration handler read while preparing requests; a run's client
  // has none (its figures were taken when it was built).
  TarvellEnergyConfigHandler* tarvell_config = nullptr;

  // ------------------------------------------------------------ the EMS's calls
  void set_tarvell_config(TarvellEnergyConfigHandler& handler) override {
    tarvell_config = &handler;
    figures_.reset();
  }
  void set_forecast_start(const DateTime& start) override { schedule_start = start; }
  void set_heating_conf(const std::optional<HeatingConfiguration>& configuration) override;
  void set_charging_conf(const ChargingConfiguration& configuration) override;
  void set_photovoltaic_confs(const nlohmann::ordered_json& configurations) override;
  void update_all() override;
  ScheduledValues gen_cp_schedule() override;
  std::unique_ptr<QuorexBase> fork_for_run(const QuorexRunInputs& inputs) const override;
  void abort_run() override { aborted_.store(true); }
  void announce_held_back() override;

  // ------------------------------------------------------------ a run's steps
  // RuntimeError-like SolvaneError without a schedule start.
  void gen_slots();
  // Seconds east of UTC in force at that instant (the daylight-saving offset
  // while it applies); runs use the clock's current time.
  static long get_utc_offset(double at);
  bool _needs_pv_forecast() const { return !photovoltaic_confs.empty(); }

  void prepare_confs();
  void update_optimization();

  // The decoded answer, or no value after a failure (logged). Answers are
  // memoised per client; failures are not.
  std::optional<nlohmann::ordered_json> POST(const std::string& endpoint, const std::string& data, bool debug = true);
  // Drops a remembered answer that its reader refused, so the next identical
  // call asks the service again.
  void forget_answer(const std::string& endpoint, const std::string& data, bool debug = true);
  // Transport failures raise HttpError; a failure status or a body that is
  // not JSON gives no value.
  std::optional<nlohmann::ordered_json> GET(const std::string& endpoint);

  // (slot start, SG-Ready level) per slot of the last answer.
  std::vector<std::pair<DateTime, int>> gen_sg_ready_schedule();

  void update_pv_forecast();
  void update_pv_forecast_estova();
  struct EstovaAnswer {
    std::string text;
    nlohmann::ordered_json json;
  };
  EstovaAnswer fetch_estova(const ReqNumber& lat, const ReqNumber& lon, const ReqNumber& tilt,
                            const ReqNumber& alignment, const ReqNumber& kwp) const;
  static nlohmann::ordered_json merge_pv_forecasts(const std::vector<nlohmann::ordered_json>& forecasts);
  void update_pv_forecast_tarv();

  void update_electric_demand();
  void update_thermal_demand();
  void _load_test_forecast_from_file();

  // The file's path under files_dir.
  std::string file_path(const std::string& name) const;
  std::string pv_cache_path(std::size_t index) const;

 private:
  // A run's client: it reads the clock (from its own thread) and nothing
  // else outside `run`, and holds its signals back for the hand-over.
  Quorex(QuorexRunState run, const Clock& clock);
  QuorexRunState run_state(const QuorexRunInputs& inputs) const;

  // A request to the optimizer service with its limits and, when both are
  // given, its credentials.
  http::Request opti_request(const std::string& method, const std::string& url);
  void apply_credentials(http::Request& request);
  // The figures the client was built with for a run, else the handler's.
  QuorexChargingFigures charging_figures() const;
  double now() const;
  DateTime local_now() const;
  // A failure of `subject` in this run: logged when it starts and at most
  // once a minute while runs keep raising it; the first run that gets
  // through without it ends it ("Ended after N s").
  void fault(std::string_view subject, int level, std::optional<int> code, std::string line);

  QuorexHost host_;
  std::optional<QuorexChargingFigures> figures_;
  // A run beside the loop sends no signal (their receivers live on the loop
  // thread): it keeps forecast_changed's data for the hand-over.
  bool hold_back_signals_ = false;
  std::vector<std::any> held_back_forecasts_;
  void announce_forecast(std::any forecast);
  std::atomic<bool> aborted_{false};
};

}  // namespace solvane
