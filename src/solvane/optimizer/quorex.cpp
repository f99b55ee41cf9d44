// The client object, its setters, slots and the sequence of one run.
#include "solvane/optimizer/quorex.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

// The family of the failures a run raises.
constexpr std::string_view kRunFaults = "run";

// The counter is atomic, so clients made on different threads get different numbers, starting at
// 1. A run's client copies its state and does not draw a new one.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

}  // namespace

// Checks the scheme, the ending, the host and then the plain-http rule, and throws at the first
// breach. The constructor calls it before the client can send anything.
void check_opti_base_url(const std::string& url, const std::string& setting) {
  // Throws on every call, so the code after a refusal is not reached and `rest` is set wherever it
  // is read.
  auto refuse = [&](std::string_view why) {
    throw ValueError(fmt::format("{} {}: {}", setting, pyfmt::py_repr(url), why));
  };
  std::string_view rest;
  bool plain = false;
  if (url.rfind("https://", 0) == 0) {
    rest = std::string_view(url).substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = std::string_view(url).substr(7);
    plain = true;
  } else {
    refuse("must begin with https:// (or http:// for this host)");
  }
  // The endpoint paths have no leading slash and are relative to this URL, so the base must supply
  // it.
  if (url.empty() || url.back() != '/') refuse("must end with \"/\"");
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) refuse("names no host");
  if (authority.find('@') != std::string_view::npos) refuse("must not hold credentials");
  std::string host(authority);
  // An IPv6 address holds colons itself, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]". Without a closing bracket npos + 1 wraps to 0 and the host becomes empty, which is no
  // loopback host.
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (plain && !is_loopback_host(host))
    refuse("http:// only for a loopback host; the credentials would cross the network in clear");
}

// `house` is declared before `floor_heating_conf` and must stay so, because members are built in
// declaration order and the second is built from the first.
QuorexState::QuorexState(QuorexSettings settings)
    : base_url(std::move(settings.base_url)),
      user(std::move(settings.user)),
      password(std::move(settings.password)),
      slot_length(settings.slot_length),
      test_forecast_file(std::move(settings.test_forecast_file)),
      pv_forecast_url(std::move(settings.pv_forecast_url)),
      pv_forecast_label(std::move(settings.pv_forecast_label)),
      pv_forecast_name(std::move(settings.pv_forecast_name)),
      files_dir(std::move(settings.files_dir)),
      house(),
      floor_heating_conf(house),
      serial_(next_serial()) {}

Quorex::Quorex(QuorexSettings settings, QuorexHost host)
    : QuorexState(settings), host_(std::move(host)) {
  check(host_.clock != nullptr, "the optimizer client needs a clock");
  check_opti_base_url(base_url);
  test_forecast = settings.test_forecast;
  // The records the client sends are made in the order the service sees them.
  pv_conf = PVConf();
  ntp_conf = NtpConf();
  e_demand_conf = ElectricDemandConf();
  hp_conf = HeatpumpConf();
  cp_conf = CpConf();
}

// Builds a run's client from values. The slots and the charging flag are captured by value, so the
// run sees them as they were at the fork. Only the clock is shared, by pointer, and must outlive
// this client.
Quorex::Quorex(QuorexRunState run, const Clock& clock)
    : QuorexBase(std::move(run.forecasts)),
      QuorexState(std::move(run.state)),
      host_{&clock, [slots = std::move(run.inputs.slots)] { return slots; },
            [charging = run.inputs.use_case_charging] { return charging; }},
      figures_(std::move(run.charging)),
      hold_back_signals_(true) {}

Quorex::~Quorex() = default;

double Quorex::now() const { return host_.clock->now(); }

DateTime Quorex::local_now() const { return DateTime::from_timestamp(now()); }

// Passing the text as an argument of "{}" keeps braces in an error message from being read as
// format fields. The monotonic clock keeps the spacing of repeats independent of changes to the
// wall clock.
void Quorex::fault(std::string_view subject, int level, std::optional<int> code, std::string line) {
  faults_.holds(quorex_log(), host_.clock->monotonic(),
                {.subject = subject, .family = kRunFaults, .level = level, .code = code}, "{}", line);
}

std::string Quorex::file_path(const std::string& name) const {
  if (!files_dir.empty() && files_dir.back() == '/') return files_dir + name;
  return files_dir + "/" + name;
}

std::string Quorex::pv_cache_path(std::size_t index) const {
  return file_path(fmt::format("pv_forecast_cached_{}.json", index));
}

// Removes each "HouseType" (9 characters) from the configured type, so "HouseTypeX" becomes "X",
// and sets the result in both records. Without a configuration only the area is reset, to 1; the
// house type stays as it was.
void Quorex::set_heating_conf(const std::optional<HeatingConfiguration>& configuration) {
  heating_conf = configuration;
  quorex_log().debug("Heating config:\n {}", configuration ? py_repr(*configuration) : std::string("None"));
  if (configuration) {
    std::string type = configuration->houseType;
    for (auto at = type.find("HouseType"); at != std::string::npos; at = type.find("HouseType"))
      type.erase(at, 9);
    house.house_type = type;
    floor_heating_conf.house_type = type;
    floor_heating_conf.set_area(configuration->floorHeatingArea);
  } else {
    floor_heating_conf.set_area(1LL);
  }
}

void Quorex::set_charging_conf(const ChargingConfiguration& configuration) {
  quorex_log().debug("Charging config:\n {}", py_repr(configuration));
  charging_conf = configuration;
}

void Quorex::set_photovoltaic_confs(const nlohmann::ordered_json& configurations) {
  quorex_log().debug("Photovoltaic configs:\n {}", pyfmt::py_repr(configurations));
  // Anything but an array is stored as an empty one, so _needs_pv_forecast() turns false and the
  // run works with a forecast of zeros.
  photovoltaic_confs = configurations.is_array() ? configurations : nlohmann::ordered_json::array();
}

std::unique_ptr<QuorexBase> Quorex::fork_for_run(const QuorexRunInputs& inputs) const {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Quorex>(new Quorex(run_state(inputs), *host_.clock));
}

QuorexRunState Quorex::run_state(const QuorexRunInputs& inputs) const {
  // The two casts copy just the base parts of this client, so its handler, callbacks and abort
  // flag stay behind.
  QuorexRunState run{QuorexForecasts(*this), QuorexState(*this), inputs, figures_};
  // With a handler the figures are read afresh, and only for a charging run. Without one, the
  // figures this client was built with are passed on.
  if (tarvell_config != nullptr) {
    run.charging.reset();
    if (inputs.use_case_charging) run.charging = charging_figures();
  }
  return run;
}

// Figures taken at the fork win over the handler, which a run's client does not have. The list
// below is positional and must follow the field order of QuorexChargingFigures.
QuorexChargingFigures Quorex::charging_figures() const {
  if (figures_) return *figures_;
  check(tarvell_config != nullptr, "The optimizer client was given no configuration handler.");
  return {tarvell_config->cp_max_power, tarvell_config->cp_min_power, tarvell_config->charging_energy_needed,
          tarvell_config->cp_phase_count, tarvell_config->charging_config().endTime};
}

// The slots come from the host, yet set_forecast_start() must have been called before.
void Quorex::gen_slots() {
  if (!schedule_start) throw SolvaneError("Schedule start time must be set before generating timestamps.");
  slots_forecast_dt = host_.slots();
}

long Quorex::get_utc_offset(double at) { return utc_offset_at(at); }

// The order matters: the slots come first because the forecast and demand steps are laid out along
// them, and the optimisation comes last because it sends what the earlier steps prepared. An
// exception skips the remaining steps and reaches the caller after the sweep.
void Quorex::update_all() {
  quorex_log().debug("Fetching schedule from optimizer...");
  try {
    gen_slots();
    update_pv_forecast();
    update_thermal_demand();
    e_demand_conf.set_slots(slots_forecast());
    update_electric_demand();
    prepare_confs();
    update_optimization();
  } catch (...) {
    // A run that stopped early did not look at every step: what it did not
    // raise may still fail.
    faults_.sweep(quorex_log(), host_.clock->monotonic());
    throw;
  }
  // Only a run that got an answer counts as optimised.
  if (opti_out) last_optimized_ts = static_cast<long long>(now());
  // A run that went through every step ends the failures it did not meet.
  faults_.checked(kRunFaults);
  faults_.sweep(quorex_log(), host_.clock->monotonic());
}

}  // namespace solvane
