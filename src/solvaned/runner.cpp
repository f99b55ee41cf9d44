#include "solvaned/runner.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "solvane/devices/device_kinds.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvaned/logger_setup.hpp"
#include "solvaned/options.hpp"
#include "solvaned/use_case_gate.hpp"

namespace solvane::daemon {
namespace {

using Json = nlohmann::ordered_json;

std::string_view strip(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string use_case_text(const std::vector<std::string>& use_cases) { return pyfmt::py_repr(Json(use_cases)); }

// The thing id of a device the pass cannot do without. Without one, nymea
// could never know the device and the first poll would fail on it; say which
// setting is missing instead.
std::string required_id(const std::optional<std::string>& thing_id, const char* field, const char* device) {
  if (thing_id && !thing_id->empty()) return *thing_id;
  const char* state = thing_id ? "empty" : "not set";
  daemon_log().error("{} is {} in the energy plugin's configuration: no {} can be created. Exiting.", field, state,
                     device);
  throw ThingNotFoundError(fmt::format("No {}: {} is {}", device, field, state));
}

// A poll before the loop runs: a configured device that nymea lost since the
// look for the things raises ThingNotFoundError with its info, and the next
// pass looks again. One whose readings come broken, or that the pass goes
// without, is left out of steering by the EMS.
void startup_poll(EMS& ems) { ems.device_manager->update_devices(); }

// A configured thing that nymea does not list, as opposed to a configuration
// that names no usable device: the registry's error carries the thing.
bool thing_missing(const ThingNotFoundError& error) { return !error.info.is_null(); }

[[noreturn]] void none_found(int code, const std::string& what) {
  daemon_log().error(logging::Code{code}, "{} Exiting.", what);
  throw ThingNotFoundError(what);
}

// The error line, a pause of a second, the clean-up: the next pass starts
// afresh. A lost connection is the connection's lasting condition instead.
PassOutcome restart_after(const std::exception& error, Clock& clock, EMS* ems, const EmsSettings& settings) {
  const auto* lost = dynamic_cast<const NymeaConnectionLost*>(&error);
  if (lost != nullptr) {
    log_connection_lost(*settings.connection_log, clock.monotonic(), *lost);
    if (ems != nullptr) ems->connection_lost = true;
  } else {
    daemon_log().error(
        "{}", logging::with_traceback(fmt::format("{}: Error while starting the EMS. Restarting...", error.what()), error));
  }
  clock.sleep(1.0);
  if (ems != nullptr) ems->cleanup();
  return {PassEnd::Failed, {}, 0, lost != nullptr};
}

}  // namespace

EmsSettings ems_settings(const Options& options) {
  EmsSettings settings;
  settings.host = options.host;
  if (options.port) settings.port = *options.port;
  settings.nymea_user = options.user;
  settings.nymea_pass = options.password;
  settings.opti_user = options.opti_user;
  settings.opti_pass = options.opti_password;
  settings.test_forecast = options.test_forecast;
  settings.test_forecast_file = options.forecast_file;
  settings.init_interpreter = options.init_interpreter;
  if (options.opti_base_url) settings.opti_base_url = *options.opti_base_url;
  if (options.pv_forecast_url) settings.pv_forecast_url = *options.pv_forecast_url;
  if (options.pv_forecast_label) settings.pv_forecast_label = *options.pv_forecast_label;
  if (options.pv_forecast_name) settings.pv_forecast_name = *options.pv_forecast_name;
  return settings;
}

namespace {

// What the creation phase built and the registration phase registers.
struct PassDevices {
  // The use cases the pass was built for.
  std::vector<std::string> use_cases;
  // Built, registered later (grid support last, after the controllers).
  std::shared_ptr<BaseDevice> battery, heating_rod, charge_point, car, grid_support;
  std::string grid_support_configured;  // its id as configured, braces and all
  std::optional<std::string> root_meter_configured;
  // Every device of the pass: those registered so far, then the held ones.
  std::vector<std::shared_ptr<BaseDevice>> all(const EMS& ems) const;
};

// The creation steps on an EMS whose gate is open: every device built, the
// ones created at once registered. Throws ThingNotFoundError for a
// configuration that names no usable device.
PassDevices create_devices(EMS& ems) {
  auto& log = daemon_log();
  const auto& config = *ems.tarvell_config;
  const auto& use_cases = config.use_cases();
  const auto enabled = [&](HemsUseCase use_case) { return is_enabled(use_case, use_cases); };
  PassDevices devices;
  devices.use_cases = use_cases;

  log.debug("Creating and registering solar inverter(s).");
  std::vector<std::string> pv_ids;
  for (const auto& pv_config : config.pv_configs()) {
    auto id = pv_config.at("pvThingId").get<std::string>();
    // An inverter named twice is still one device.
    if (std::find(pv_ids.begin(), pv_ids.end(), id) == pv_ids.end()) pv_ids.push_back(std::move(id));
  }
  for (const auto& id : pv_ids) ems.add_device(make_device(DeviceKind::PV, id));

  log.debug("Creating and registering net transfer point meter.");
  devices.root_meter_configured = config.root_meter_id();
  ems.add_device(make_device(DeviceKind::EnergyMeter, required_id(config.root_meter_id(), "rootMeterThingId", "grid meter")));

  const auto battery_id = config.battery_config().batteryThingId;
  if (!battery_id) {
    log.info("No battery thing id found in config. Skipping battery creation.");
  } else if (enabled(HemsUseCase::Battery)) {
    devices.battery = make_device(DeviceKind::Battery, required_id(battery_id, "batteryThingId", "battery"));
  }

  if (enabled(HemsUseCase::Heating)) {
    log.debug("Creating and registering heat pumps.");
    for (const auto& id : config.heating_configs().keys()) ems.add_device(make_device(DeviceKind::HeatPump, id));
  }

  if (enabled(HemsUseCase::HeatingRod)) {
    log.debug("Creating heating rod.");
    devices.heating_rod = make_device(
        DeviceKind::HeatingRod, required_id(config.heating_rod_config().heatingRodThingId, "heatingRodThingId", "heating rod"));
  }

  if (enabled(HemsUseCase::Switch)) {
    log.debug("Creating switch.");
    for (const auto& id : config.switch_configs().keys()) ems.add_device(make_device(DeviceKind::Switch, id));
  }

  if (enabled(HemsUseCase::Charging)) {
    log.debug("Creating charge point.");
    const auto charging_config = config.charging_config();
    devices.charge_point = make_device(DeviceKind::ChargePoint,
                                       required_id(charging_config.evChargerThingId, "evChargerThingId", "charge point"));
    if (car_configured(charging_config.carThingId)) {
      log.debug("Creating car.");
      devices.car = make_device(DeviceKind::Car, *charging_config.carThingId);
    } else {
      log.info("Charging config has no car assigned yet; charging optimization will start once a car is assigned.");
    }
  }

  if (enabled(HemsUseCase::DynamicEPricing)) {
    log.debug("Creating dynamic electricity pricing interface.");
    std::optional<std::string> id;
    const auto& pricing = config.dyn_e_pricing_config();
    if (auto it = pricing.find("dynamicElectricPricingThingId"); it != pricing.end() && it->is_string()) {
      id = it->get<std::string>();
    }
    ems.add_device(make_device(DeviceKind::DynamicElectricityPricing,
                               required_id(id, "dynamicElectricPricingThingId", "dynamic electricity pricing device")));
  }

  // Registered last (R7), yet looked for in nymea with the others.
  const auto& grid_support_id = config.grid_support_thing_id();
  if (grid_support_id && !grid_support_id->empty()) {
    devices.grid_support_configured = *grid_support_id;
    devices.grid_support = make_device(DeviceKind::GridSupport, std::string(strip(*grid_support_id, "{}")));
  }
  return devices;
}

std::vector<std::shared_ptr<BaseDevice>> PassDevices::all(const EMS& ems) const {
  auto devices = ems.device_manager->devices();
  for (const auto& held : {heating_rod, charge_point, car, battery, grid_support}) {
    if (held) devices.push_back(held);
  }
  return devices;
}

// The registration steps: the held devices registered, controllers added.
// Throws ThingNotFoundError as create_devices does.
void register_devices_and_controllers(EMS& ems, const PassDevices& devices) {
  auto& log = daemon_log();
  const auto& config = *ems.tarvell_config;
  const auto enabled = [&](HemsUseCase use_case) { return is_enabled(use_case, devices.use_cases); };
  const auto& subsystems = ems.subsystems();

  if (enabled(HemsUseCase::Heating)) {
    log.debug("Registering heat pumps.");
    log.debug("Adding heat pump controller.");
    startup_poll(ems);
    const auto heatpumps = ems.get_hps();
    if (!heatpumps) none_found(61, "No heat pumps found for the given heating configurations.");
    for (const auto& heatpump : *heatpumps) {
      // Without its thing there are no interfaces to choose the class by, and no controller.
      if (ems.device_manager->goes_without(*heatpump)) continue;
      ems.add_controller(heatpump, subsystems.hp_controller_class(*heatpump));
    }
  }

  if (devices.heating_rod) {
    log.debug("Registering heating rod.");
    ems.add_device(devices.heating_rod);
    log.debug("Adding heating rod controller.");
    ems.add_controller(devices.heating_rod, subsystems.heating_rod);
  }

  if (enabled(HemsUseCase::Switch)) {
    log.debug("Registering switch.");
    log.debug("Adding switch controller.");
    const auto switches = ems.get_switches();
    if (!switches) none_found(94, "No switches found for the given switchable configurations.");
    for (const auto& s : *switches) ems.add_controller(s, subsystems.switch_);
  }

  if (devices.charge_point) {
    log.debug("Registering charge point.");
    ems.add_device(devices.charge_point);
    if (devices.car) {
      log.debug("Registering car.");
      ems.add_device(devices.car);
    }
    log.debug("Adding charge point controller.");
    ems.add_controller(devices.charge_point, subsystems.cp_controller_class(config.charging_config()));
  }

  // Without a battery id the battery use case has no battery: nothing to register.
  if (devices.battery) {
    log.debug("Registering battery.");
    ems.add_device(devices.battery);
    startup_poll(ems);
    log.debug("Found battery. Adding controller.");
    ems.add_controller(devices.battery, subsystems.battery);
  }

  if (enabled(HemsUseCase::Pv)) {
    log.debug("Adding PV controller.");
    const auto pvs = ems.get_pvs();
    if (!pvs) none_found(62, "No PVs found for the given PV configurations.");
    for (const auto& pv : *pvs) ems.add_controller(pv, subsystems.pv);
  }

  // Said as a condition over the passes: a reconnect does not say it again.
  auto& setup_faults = *ems.settings().setup_faults;
  if (devices.grid_support) {
    setup_faults.ends(log, ems.clock().monotonic(), "grid_support");
    log.info("Creating grid_support.");
    log.debug("Grid support thing id: {}", devices.grid_support_configured);
    log.debug("Grid support thing id: {}", devices.grid_support->nymea_thing_id);
    log.debug("Registering grid_support.");
    ems.add_device(devices.grid_support);
  } else {
    setup_faults.holds(log, ems.clock().monotonic(), {.subject = "grid_support", .code = 5},
                       "No grid support thing id found.");
  }
}

// Waits until nymea holds an EMS configuration and lists every device of the
// pass, or the pacer's grace for a missing thing is over (see run_pass).
// Gives the devices the pass goes without (none when nymea lists them all);
// no value when the use cases changed meanwhile.
std::optional<std::vector<std::shared_ptr<BaseDevice>>> wait_for_things(EMS& ems, const PassDevices& devices,
                                                                        PassPacer& pacer) {
  auto& config = *ems.tarvell_config;
  const std::set<std::string> use_cases(devices.use_cases.begin(), devices.use_cases.end());
  for (;;) {
    if (!config.has_ems_config()) {
      pacer.no_ems_config();
    } else {
      auto missing = ems.device_manager->unlisted(devices.all(ems));
      if (missing.empty()) pacer.found();
      if (missing.empty() || !pacer.wait_for_missing(missing_thing_text(*missing.front()))) return missing;
    }
    // What the pass built follows the configuration of its start: a device
    // added or removed meanwhile raises DeviceAddedRemovedError here; changed
    // use cases, another grid meter or control box end the pass, or it would
    // wait for a thing no longer configured.
    config.update_all();
    const auto& now_enabled = config.use_cases();
    if (std::set<std::string>(now_enabled.begin(), now_enabled.end()) != use_cases) {
      daemon_log().info("Use cases changed: {}", use_case_text(now_enabled));
      return std::nullopt;
    }
    if (config.root_meter_id() != devices.root_meter_configured ||
        config.grid_support_thing_id().value_or("") != devices.grid_support_configured) {
      daemon_log().info("The grid meter or the grid operator's control box changed in the configuration.");
      return std::nullopt;
    }
  }
}

}  // namespace

void create_devices_and_controllers(EMS& ems) { register_devices_and_controllers(ems, create_devices(ems)); }

PassOutcome run_pass(const EmsSettings& settings, RunnerContext& context, PassPacer& pacer) {
  auto& log = daemon_log();
  std::unique_ptr<EMS> ems;
  try {
    ems = std::make_unique<EMS>(settings, context.client_factory, context.clock, context.subsystems);
  } catch (const HouseFileHeld& e) {
    // Two daemons on one house would each release what the other forced.
    log.error("{}. Exiting.", e.what());
    throw SystemExit{2};
  } catch (const std::exception& e) {
    // The connection was made: what failed after it gets a fresh start.
    return restart_after(e, context.clock, nullptr, settings);
  }
  if (context.interpreter_hook) ems->interpreter_hook = context.interpreter_hook;
  try {
    try {
      auto& config = *ems->tarvell_config;
      log.info("Use cases: {}", use_case_text(config.use_cases()));
      wait_for_use_cases(config, context.clock, pacer.use_case_wait());
      log.debug("{}", use_case_text(config.use_cases()));
      const PassDevices devices = create_devices(*ems);
      const auto without = wait_for_things(*ems, devices, pacer);
      if (!without) {
        ems->cleanup();
        return {PassEnd::Ran, {}};
      }
      ems->go_without(*without);
      register_devices_and_controllers(*ems, devices);
    } catch (const DeviceAddedRemovedError& e) {
      return restart_after(e, context.clock, ems.get(), settings);
    } catch (const NymeaError& e) {
      return restart_after(e, context.clock, ems.get(), settings);
    }
    ems->run();
    // Taken before the clean-up, which may find the connection gone as well.
    const bool loop_error = ems->ended_on_error && !ems->connection_lost;
    ems->cleanup();
    const double ran_for = ems->first_cycle_done ? context.clock.monotonic() - *ems->first_cycle_done : 0.0;
    PassEnd end = PassEnd::Ran;
    if (!ems->completed_cycle || loop_error) {
      end = PassEnd::Failed;
    } else if (ems->connection_lost) {
      end = PassEnd::Reconnect;
    }
    return {end, {}, ran_for, ems->connection_lost};
  } catch (const ThingNotFoundError& e) {
    if (!thing_missing(e)) throw;
    // Nothing was controlled yet: the clean-up lets go of what the pass built.
    ems->cleanup();
    return {PassEnd::ThingMissing, e.what()};
  } catch (const UserInterrupt&) {
    // Release the devices before going: the clean-up's waits must wait.
    if (context.clear_interrupt) context.clear_interrupt();
    ems->stopping = true;
    ems->cleanup();
    throw;
  }
}

PassPacer::PassPacer(Clock& clock, std::shared_ptr<logging::ConditionLog> missing_log)
    : clock_(clock),
      missing_log_(missing_log ? std::move(missing_log)
                               : std::make_shared<logging::ConditionLog>(logging::ERROR, std::nullopt,
                                                                         kMissingLogInterval,
                                                                         logging::ConditionLog::NewText::IsDue)) {}

void PassPacer::after(const PassOutcome& outcome) {
  // A pass that ran normally for a while: what ended it is a first failure.
  if (outcome.ran_for >= kSteadyPass) failures_ = 0;
  // A nymea that comes back may list its things a little later again.
  if (outcome.nymea_lost) {
    nymea_starting_ = true;
    grace_ends_.reset();
  }
  switch (outcome.end) {
    case PassEnd::Ran:
      failures_ = 0;
      // A pass that ran starts afresh: a wait it ended early (the use cases
      // changed) is over, and the next pass says again what it waits for.
      found();
      return;
    case PassEnd::Failed: {
      // 1, 2, 4 ... 30 s; the pass's own pause of a second is the first.
      ++failures_;
      const double delay = failures_ > 5 ? kMaxBackoff : std::min(kMaxBackoff, double(1 << (failures_ - 1)));
      pause(delay - 1);
      return;
    }
    case PassEnd::Reconnect:
      // nymea was there a moment ago: back as soon as it is.
      failures_ = 0;
      return;
    case PassEnd::ThingMissing:
      // Gone between the look and the loop: the next pass looks again, and
      // past the grace goes on without it at once.
      wait_for_missing(outcome.missing);
      return;
  }
}

bool PassPacer::wait_for_missing(const std::string& thing) {
  const double now = clock_.monotonic();
  if (nymea_starting_ && !grace_ends_) grace_ends_ = now + kStartGrace;
  if (!nymea_starting_ || now >= *grace_ends_) {
    nymea_starting_ = false;
    return false;
  }
  wait_for(fmt::format("Configured thing not available in nymea: {}. Waiting for it...", thing));
  return true;
}

void PassPacer::no_ems_config() { wait_for(fmt::format("{}. Waiting for it...", kNoEmsConfiguration)); }

void PassPacer::wait_for(const std::string& line) {
  missing_log_->holds(daemon_log(), clock_.monotonic(), "{}", line);
  pause(kMissingRetry);
}

void PassPacer::found() {
  nymea_starting_ = false;
  missing_log_->ends(daemon_log(), clock_.monotonic());
}

void PassPacer::pause(double seconds) {
  if (seconds > 0 && !clock_.sleep(seconds)) throw UserInterrupt{};
}

void runner(const Options& options, RunnerContext& context) {
  const auto settings = ems_settings(options);
  PassPacer pacer(context.clock, settings.missing_things);
  for (;;) pacer.after(run_pass(settings, context, pacer));
}

}  // namespace solvane::daemon
