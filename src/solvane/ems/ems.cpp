// Construction, the nymea connection, the use-case queries, the EPEX data
// source, cleanup and the restart triggers.
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"

#include <algorithm>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

namespace {

logging::Logger& ems_log = ems_detail::log();

// 90000 s is 25 hours: the constructor adds it to now() for next_schedule_update_ts, so a start at
// 10:00 puts that time at 11:00 the next day.
constexpr double kFirstScheduleUpdateDelay = 90000;  // s
constexpr double kReconnectDelay = 5;                // s
constexpr double kRepeatedFailureInterval = 60;      // s
constexpr int kCleanupRounds = 10;                   // the wait gives up after the eleventh count

// An absent text and an empty one count the same here, so a blank user or password in the settings
// leads _connect to open the connection without authentication.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The nymea server as its certificate is pinned: what the release ledger
// belongs to when nymea names no uuid of its own.
std::string nymea_server_key(const std::string& host, int port) {
  // The key may be the ledger's identity for this server, so it has to come out the same for the
  // same host and port. The fallback keeps that property: host "a b" with port 2222 gives "a
  // b:2222" each time.
  try {
    return WsNymeaClient::server_key(host, static_cast<std::uint16_t>(port));
  } catch (const ValueError&) {
    return host + ":" + std::to_string(port);  // a host text no client takes: kept apart all the same
  }
}

// Subjects of the set-up's faults.
constexpr std::string_view kEpexFault = "epex";

constexpr const char* kOptimizerOff =
    "No opti-base-url is set: the cloud optimizer is off and the default schedules are used; PV-optimised "
    "charging has none.";
constexpr const char* kNoPvForecastService =
    "No pv-forecast-url is set: PV forecasts come from the cloud optimizer service.";

}  // namespace

std::shared_ptr<logging::ConditionLog> nymea_connection_log() {
  return std::make_shared<logging::ConditionLog>(logging::ERROR, std::nullopt, kRepeatedFailureInterval,
                                                 logging::ConditionLog::NewText::IsDue);
}

// Logs at most what the condition log lets through. When holds() returns false the line was held
// back as a repeat, and the text still goes out at debug level with "(again)" so that a debug log
// shows each loss.
void log_connection_lost(logging::ConditionLog& log, double now, const NymeaConnectionLost& error) {
  // No traceback: the text says what broke, and a nymea that restarts again
  // and again costs a few lines a minute, not a few a restart.
  if (!log.holds(ems_log, now, "{}: Trying to reconnect to nymea...", error.what())) {
    ems_log.debug("{}: Trying to reconnect to nymea... (again)", error.what());
  }
}

std::string ems_detail::use_cases_text(const std::vector<std::string>& use_cases) {
  std::vector<std::string> items;
  items.reserve(use_cases.size());
  for (const auto& use_case : use_cases) items.push_back(pyfmt::py_repr(use_case));
  return pyfmt::py_list(items);
}

// Builds the EMS in dependency order: connection, release ledger, device manager, configuration
// handler, optimizer, then the signal receivers. Members are initialised in the order the class
// declares them, not the order of this list, so those copied from settings, host to
// init_interpreter, must be declared before settings_, which moves the settings away.
EMS::EMS(EmsSettings settings, NymeaClientFactory nymea_client_factory, Clock& clock, Subsystems subsystems)
    : ControllerContext(clock),
      host(settings.host),
      user(settings.nymea_user),
      password(settings.nymea_pass),
      port(settings.port),
      init_interpreter(settings.init_interpreter),
      settings_(std::move(settings)),
      nymea_client_factory_(std::move(nymea_client_factory)),
      subsystems_(std::move(subsystems)) {
  // Returns once a handshake has succeeded, so nycli is non-null from here on. The ledger needs
  // its hello(), and the device manager and the configuration handler are built on the client
  // itself.
  _connect();
  // Only the handshake tells which nymea server this is.
  release_ledger = std::make_unique<ReleaseLedger>(
      settings_.state_dir.empty() ? ReleaseLedger::default_state_dir() : settings_.state_dir,
      NymeaIdentity::of(nycli->hello(), nymea_server_key(settings_.host, settings_.port)), clock_,
      settings_.house_locks.get());
  device_manager = std::make_unique<DeviceManager>(*nycli, &clock_);
  // This callback and the three after it hold a bare pointer to the device manager. Replacing or
  // destroying device_manager while the ledger can still call them would leave that pointer
  // dangling, so the callbacks would have to be set anew.
  release_ledger->set_action_lookup([registry = device_manager.get()](const std::string& thing_id,
                                                                     const std::string& action_type_id) {
    return registry->describes_action(thing_id, action_type_id);
  });
  release_ledger->set_thing_labels([registry = device_manager.get()](const std::string& thing_id) {
    const auto device = registry->get_device_by_id(thing_id);
    return device ? device->label() : std::string();
  });
  // Reports a release the ledger has written to the device object concerned, so that the device
  // hears of a write it did not make itself. A thing without a registered device is skipped, as it
  // is for a refused release below.
  release_ledger->set_release_written([registry = device_manager.get()](const std::string& thing_id,
                                                                        const ReleaseWrite& write) {
    if (const auto device = registry->get_device_by_id(thing_id)) device->wrote(write.state, write.value);
  });
  release_ledger->set_release_refused([registry = device_manager.get()](const std::string& thing_id,
                                                                        const ReleaseWrite& write) {
    if (const auto device = registry->get_device_by_id(thing_id)) device->release_refused(write.state, write.value);
  });
  // One pace for the devices' writes and the house memory's releases, and
  // one stop for both.
  release_ledger->pace_with(device_manager->pacing());
  tarvell_config = std::make_unique<TarvellEnergyConfigHandler>(*nycli, clock_);
  // Dates the last update one hour back, so that right after the start the schedules count as 3600
  // s old rather than fresh.
  last_schedule_update = clock_.now() - 3600;
  // Three outcomes: without a base URL the optimizer stays off, with a URL and a factory it is
  // built, and with a URL but no factory quorex is left unset without a line here.
  if (settings_.opti_base_url.empty()) {
    // Off by the settings: this line says so, not the one of a missing client.
    _note_unavailable(kOptimizerOff);
    // Entering this text as already noted keeps _note_unavailable silent if it is later called
    // with it, since that method logs a text just when its insertion is new.
    noted_unavailable_.insert(ems_detail::kOptimizerUnavailable);
  } else if (subsystems_.make_optimizer) {
    if (settings_.pv_forecast_url.empty()) _note_unavailable(kNoPvForecastService);
    QuorexSettings optimizer;
    optimizer.base_url = settings_.opti_base_url;
    optimizer.user = settings_.opti_user;
    optimizer.password = settings_.opti_pass;
    optimizer.slot_length = slot_length;
    optimizer.test_forecast = settings_.test_forecast;
    optimizer.test_forecast_file = settings_.test_forecast_file;
    optimizer.pv_forecast_url = settings_.pv_forecast_url;
    optimizer.pv_forecast_label = settings_.pv_forecast_label;
    optimizer.pv_forecast_name = settings_.pv_forecast_name;
    optimizer.files_dir = pv_forecast_cache_dir;
    // The two callbacks are evaluated when the optimizer calls them, not now: it gets a copy of
    // the slots and the charging use case as they stand at that moment. Both capture this, so they
    // must not be called after the EMS is gone.
    quorex = subsystems_.make_optimizer(
        optimizer, QuorexHost{&clock_, [this] { return slots; }, [this] { return use_case_charging(); }});
  }
  next_schedule_update_ts = now() + kFirstScheduleUpdateDelay;
  // The value is dereferenced without a check, so the settings must carry a next health report
  // time by now.
  next_health_report_time = *settings_.next_health_report;
  // Rounds down to the full hour: a start at 10:40 sets the period from 10:00.
  _set_new_period(round_time(clock_, 3600, "down"));
  _set_epex_datasource();
  // Last: the handler's first reading above must not reach this EMS.
  signals::device_added().connect(Receiver(this, &EMS::on_device_added__or_removed, life_));
  signals::device_removed().connect(Receiver(this, &EMS::on_device_added__or_removed, life_));
  device_receiver_connected_ = true;
}

// Ends the background run before the receivers go. Devices are not restored here, that is
// cleanup()'s work; after a cleanup() the disconnecting finds its flag cleared and its lists
// empty, so it does nothing twice.
EMS::~EMS() {
  _stop_reschedule_run();
  disconnect_receivers();
}

// Tries until a handshake succeeds; there is no limit on attempts. Apart from success, the way out
// is the UserInterrupt that pause_or_interrupt throws when the wait is cut short.
void EMS::_connect() {
  initialized = false;
  // The same failure again (a name that does not resolve yet, nymea still
  // starting) is logged once a minute rather than at every attempt.
  logging::ConditionLog& failure_log = *settings_.connection_log;
  while (true) {
    ems_log.debug("Connecting to nymea server {} port {}", host, port);
    NymeaConnectionSettings connection{host, port, std::nullopt, std::nullopt};
    if (non_empty(user) && non_empty(password)) {
      connection.user = user;
      connection.password = password;
    } else {
      ems_log.debug("Connecting to nymea without authentication");
    }
    int code = 0;
    std::string failure;
    try {
      // The old client is destroyed before the factory is asked for a new one, so the two
      // connections do not overlap.
      nycli.reset();
      nycli = nymea_client_factory_(connection);
      check(nycli != nullptr, "The nymea client factory gave no client");
      nycli->handshake();
      break;
    } catch (const NymeaConnectionRefused& error) {
      code = 6;
      // The error names the address tried.
      failure = fmt::format("Connection Refused. Is the nymea deamon running? {} ", error.what());
    } catch (const std::exception& error) {
      code = 7;
      failure = fmt::format("An unexpected error occured while trying to connect to nymea: {} ", error.what());
    }
    // Drops a client that was made but failed its handshake, so nycli is null during the pause and
    // no half-open connection is kept.
    nycli.reset();
    if (failure_log.holds(ems_log, clock_.monotonic(), {.code = code}, "{}", failure)) {
      ems_log.info("Trying to reconnect in 5s.");
    } else {
      ems_log.debug("{}(again) Trying to reconnect in 5s.", failure);
    }
    // Stands outside the try block on purpose of control flow: inside it, the catch for
    // std::exception could take an interrupt for one more failed attempt.
    pause_or_interrupt(kReconnectDelay);
  }
  failure_log.ends(ems_log, clock_.monotonic());
  ems_log.info("Connection to nymea sucessful.");
}

// Records the loss for the code that runs later: cleanup() stops writing to devices once
// connection_lost is set and quotes lost_because_ in its closing line. The flags are set during a
// stop too; just the reconnect line is left out then.
void EMS::_lost_connection(const NymeaConnectionLost& error) {
  connection_lost = true;
  ended_on_error = true;
  lost_because_ = error.what();
  // The stop's own line says what stays noted: nothing is tried again.
  if (stopping) return;
  log_connection_lost(*settings_.connection_log, clock_.monotonic(), error);
}

void EMS::pause_or_interrupt(double seconds) {
  if (!clock_.sleep(seconds)) throw UserInterrupt{};
}

std::string EMS::ts2string(double ts) {
  const DateTime local = DateTime::from_timestamp(ts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.year, local.month, local.day, local.hour,
                     local.minute, local.second);
}

// These queries read the EMS's own use_cases, not the configuration handler's current list. A
// change made in nymea is noticed by _check_use_cases_changed and does not alter the answers here.
bool EMS::use_case_heating() const { return is_enabled(HemsUseCase::Heating, use_cases); }
bool EMS::use_case_heating_rod() const { return is_enabled(HemsUseCase::HeatingRod, use_cases); }
bool EMS::use_case_charging() const { return is_enabled(HemsUseCase::Charging, use_cases); }
bool EMS::use_case_battery() const { return is_enabled(HemsUseCase::Battery, use_cases); }
bool EMS::use_case_pv() const { return is_enabled(HemsUseCase::Pv, use_cases); }
bool EMS::use_case_dyn_pricing() const { return is_enabled(HemsUseCase::DynamicEPricing, use_cases); }
bool EMS::use_case_avoid_zero_compensation() const {
  return is_enabled(HemsUseCase::AvoidZeroCompensation, use_cases);
}

// Looks up the EPEX plugin's thing ID and registers a device for it once. Both faults also forget
// the stored ID, so a plugin that vanishes and returns, even under the same ID, is registered
// again.
void EMS::_set_epex_datasource() {
  const auto plugins = nycli->get_datasource_plugins();
  if (plugins.is_null() || plugins.empty()) {
    _setup_fault(kEpexFault, logging::WARNING, 20, "No datasource plugins found.");
    _epex_datasource_thing_id.reset();
    return;
  }
  const auto entry = plugins.is_object() ? plugins.find("epexdatasource") : plugins.end();
  // The order of the tests matters: the entry may be read only if it exists, and
  // get<std::string>() throws on a JSON value that is not a string.
  if (entry == plugins.end() || !entry->is_string() || entry->get<std::string>().empty()) {
    _setup_fault(kEpexFault, logging::WARNING, 21, "EPEX Data Source plugin not found in nymea.");
    _epex_datasource_thing_id.reset();
    return;
  }
  _setup_fault_over(kEpexFault);
  const auto thing_id = entry->get<std::string>();
  ems_log.debug("Found EPEX Data Source plugin: {}", thing_id);
  if (thing_id == _epex_datasource_thing_id) {
    ems_log.debug("EPEX Data Source plugin already registered.");
    return;
  }
  device_manager->add_device(std::make_shared<EPEXDataSource>(thing_id));
  _epex_datasource_thing_id = thing_id;
  ems_log.info("Registered EPEX Data Source plugin {}", thing_id);
}

void EMS::_note_unavailable(const std::string& text) {
  if (noted_unavailable_.insert(text).second) ems_log.info("{}", text);
}

// The subject ties a fault to its end: codes 20 and 21 both use "epex", so one _setup_fault_over
// call ends whichever of them stands.
void EMS::_setup_fault(std::string_view subject, int level, int code, std::string_view text) {
  settings_.setup_faults->holds(ems_log, clock_.monotonic(), {.subject = subject, .level = level, .code = code}, "{}",
                                text);
}

void EMS::_setup_fault_over(std::string_view subject) {
  settings_.setup_faults->ends(ems_log, clock_.monotonic(), subject);
}

// ------------------------------------------------------------------ cleanup

void EMS::disconnect_receivers() {
  // The flag and the cleared lists make this method repeatable; cleanup() and the destructor both
  // call it.
  if (device_receiver_connected_) {
    signals::device_added().disconnect(Receiver(this, &EMS::on_device_added__or_removed, life_));
    signals::device_removed().disconnect(Receiver(this, &EMS::on_device_added__or_removed, life_));
    device_receiver_connected_ = false;
  }
  for (const auto& forwarder : forwarders_) {
    // The receiver is named by the forwarder's address, with an empty function in place of the
    // callback. The forwarders must therefore still exist here and are cleared after the loop.
    forwarder->source->disconnect(Receiver(forwarder.get(), std::function<Receiver::Function>{}));
  }
  forwarders_.clear();
  for (Signal* assigned : hp_assigned_signals_) {
    assigned->disconnect(Receiver(this, &EMS::_on_hp_assigned_changed, life_));
  }
  hp_assigned_signals_.clear();
}

std::string EMS::receivers_text() {
  std::vector<std::string> parts;
  for (Signal* shared : signals::all_signals()) {
    const auto count = shared->receiver_count();
    if (count > 0) parts.push_back(fmt::format("{}: {}", shared->name(), count));
  }
  return "{" + fmt::format("{}", fmt::join(parts, ", ")) + "}";
}

// Stops the run and the receivers first, so that neither works on while the controllers hand back
// their devices, then waits for the shared signals to empty. It can end in SystemExit.
void EMS::cleanup() {
  _stop_reschedule_run();
  disconnect_receivers();
  solvane_state_handler.reset();
  tarvell_config->cleanup();
  if (prio_power_flow_manager) prio_power_flow_manager->cleanup();
  // Controllers restore their devices once; a second cleanup sends nothing,
  // and neither does the cleanup of an EMS whose controllers never took
  // control of anything.
  if (!controllers_cleaned_up_ && took_control_) {
    // Set before the loop, so a controller whose cleanup fails is not tried again by a second
    // call.
    controllers_cleaned_up_ = true;
    release_ledger->closing();
    // What lowers a draw goes first: under a consumption limit the stop never
    // raises one while what would lower it still waits.
    std::vector<BaseController*> order;
    for (const auto& controller : controllers) order.push_back(controller.get());
    // Controllers that lower a draw move to the front and both groups keep their order: of A, B
    // and C with just C lowering, the order becomes C, A, B.
    std::stable_partition(order.begin(), order.end(),
                          [](const BaseController* controller) { return controller->cleanup_lowers_draw(); });
    for (BaseController* controller : order) {
      // A thing nymea does not list cannot be written either.
      if (!connection_lost && !device_manager->goes_without(controller->device())) {
        // A cleanup that succeeds or fails on its own moves on to the next controller. A lost
        // connection falls through to let_go(), and since it sets connection_lost, the remaining
        // controllers go straight to let_go() without a write.
        try {
          controller->cleanup();
          continue;
        } catch (const NymeaConnectionLost& error) {
          _lost_connection(error);
        } catch (const std::exception& error) {
          ems_log.error("{}", logging::with_traceback(fmt::format("While cleanup controller \"{}\", {}",
                                                              controller->class_name(), error.what()),
                                                  error));
          continue;
        }
      }
      // Nothing can be written: what the controller forced stays noted.
      controller->let_go();
    }
    _tell_given_back("The stop gave back");
    // The states still forced: a note that keeps only a dwell forces nothing.
    const std::vector<std::string> noted = release_ledger->noted();
    // Warns when the EMS is stopping with the connection lost, as this run will not try again. In
    // the other cases an info line says whether the next connection or the next start releases the
    // states.
    if (!noted.empty() && stopping && connection_lost) {
      ems_log.warning("{}: left noted for the next start in the house memory ({}): {}.",
                      lost_because_.empty() ? "The connection to nymea is lost" : lost_because_,
                      release_ledger->path(), fmt::join(noted, ", "));
    } else if (!noted.empty()) {
      ems_log.info("{} device state(s) stay noted in the house memory ({}): {}", noted.size(),
                   release_ledger->path(),
                   connection_lost ? "the connection to nymea is lost; they are released over the next one, or by "
                                     "the next start."
                                   : "the next start releases those that none of its controllers manages.");
    }
  }
  // Wait for the shared signals' receivers to go. A cut-short pause (the
  // user's interrupt) does not end the wait: the cleanup must finish.
  for (int round = 1;; ++round) {
    ems_log.debug("Waiting for signals to be removed...");
    clock_.sleep(0.1);
    // Counts the receivers on all shared signals, not just this EMS's own, so a receiver left
    // connected by any other object also holds up the wait.
    const auto count = signals::all_signals_receiver_count();
    ems_log.debug("Currently {} signals registered: {}", count, receivers_text());
    if (count == 0) return;
    clock_.sleep(1);
    // Each round sleeps 0.1 s and 1 s, so round 11 gives up after about 12 s, provided no sleep is
    // cut short.
    if (round > kCleanupRounds) {
      ems_log.error(logging::Code{5}, "Timeout while waiting for signals to be removed.");
      throw SystemExit{1};
    }
  }
}

// Runs the whole cleanup inside the signal's call, which disconnects the very receiver being run,
// and then leaves by exception. If the cleanup times out, its SystemExit goes up instead of the
// restart error.
void EMS::on_device_added__or_removed(const SignalArgs& /*args*/) {
  ems_log.info("Devices added or removed. Triggering rescheduling.");
  cleanup();
  throw DeviceAddedRemovedError("Device added or removed. Solvane will shut down and restart to reinitialize EMS.");
}

void EMS::_check_use_cases_changed() {
  const auto& current = tarvell_config->use_cases();
  // Compared as sets, so order and duplicates do not count: [pv, battery] and [battery, pv, pv]
  // are equal. A difference just raises the flag; use_cases keeps its old content, so a further
  // call logs the change again.
  const std::set<std::string> now_enabled(current.begin(), current.end());
  const std::set<std::string> own(use_cases.begin(), use_cases.end());
  if (now_enabled != own) {
    ems_log.info("Use cases changed: {}", ems_detail::use_cases_text(current));
    use_cases_changed = true;
  }
}

}  // namespace solvane
