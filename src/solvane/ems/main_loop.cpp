// The main loop and its polling step.
#include <fmt/ranges.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

namespace {

logging::Logger& main_loop_log = ems_detail::log();

void log_restart(const std::exception& error) {
  main_loop_log.error("{}", logging::with_traceback(fmt::format("{}: Error in the main loop. Restarting...", error.what()),
                                          error));
}

}  // namespace

void EMS::run() {
  while (_should_run()) {
    loop.loop_start_time = now();
    loop.start_monotonic = clock_.monotonic();
    main_loop_log.debug("=================================================");
    if (!initialized) {
      try {
        _initialize();
      } catch (const ThingNotFoundError&) {
        // A configured device that nymea does not have (yet): the runner
        // waits for it.
        throw;
      } catch (const NymeaConnectionLost& error) {
        _lost_connection(error);
        pause_or_interrupt(1);
        return;
      } catch (const std::exception& error) {
        ended_on_error = true;
        log_restart(error);
        pause_or_interrupt(1);
        return;
      }
    }
    bool go_on = false;
    try {
      go_on = run_cycle();
    } catch (const NymeaConnectionLost& error) {
      // Broke during a write or a read after the poll: the same condition.
      _lost_connection(error);
      pause_or_interrupt(1);
      return;
    } catch (const std::exception& error) {
      // An error that escapes a cycle restarts the EMS instead of ending the daemon.
      ended_on_error = true;
      log_restart(error);
      pause_or_interrupt(1);
      return;
    }
    if (!go_on) return;
  }
}

// One cycle after the first cycle's set-up; false when the loop ends.
bool EMS::run_cycle() {
  check(solvane_state_handler != nullptr, "The EMS holds no state handler");
  if (main_loop_log.is_enabled_for(logging::DEBUG)) main_loop_log.debug("{}", ems_detail::use_cases_text(use_cases));
  main_loop_log.debug("State: {}", to_string(solvane_state_handler->state.get_operating_state()));
  try {
    _update();
  } catch (const ThingNotFoundError& error) {
    main_loop_log.error("{}", logging::with_traceback(fmt::format("{}: Error updating devices. Exiting.", error.what()), error));
    return false;
  } catch (const NymeaConnectionLost& error) {
    // Noted before the pause: a stop meanwhile cleans up without a write.
    _lost_connection(error);
    pause_or_interrupt(1);
    return false;
  } catch (const std::exception& error) {
    ended_on_error = true;
    pause_or_interrupt(1);
    main_loop_log.error("{}",
              logging::with_traceback(fmt::format("{}: Trying to reconnect to nymea...", error.what()), error));
    return false;
  }
  // A run beside the loop is finished here, at the cycle's boundary; no
  // other starts while it goes.
  if (_rescheduling()) {
    _reschedule_done();
  } else if (_is_time_to_reschedule()) {
    _reschedule();
  }
  // ERROR while a thing is left out of steering: the house is not steered
  // as configured, and a person may have to look. Else BUSY while a plan is
  // being made: a run out, or a rebuild asked for.
  if (things_left_out()) {
    solvane_state_handler->state.set_operating_state(OperatingState::ERROR);
  } else if (!_rescheduling() && !_should_trigger_rescheduling) {
    solvane_state_handler->state.set_operating_state(OperatingState::RUNNING);
  }
  solvane_state_handler->heartbeat();
  _health_report();
  if (use_case_charging()) _update_charging_session();
  _apply_controllers();
  if (!start_given_back_told_) {
    start_given_back_told_ = true;
    release_ledger->earlier_run_done();
    _tell_given_back("The start gave back what was left forced");
  }
  _check_use_cases_changed();
  if (use_cases_changed) {
    main_loop_log.info("Use cases changed. Reinitializing...");
    return false;
  }
  try {
    _check_configs_changed();
  } catch (const ThingNotFoundError& error) {
    main_loop_log.error("{}", logging::with_traceback(fmt::format("{}: Error updating devices. Exiting.", error.what()), error));
    return false;
  }
  // The slot's surplus is not sampled from a broken figure.
  if (use_case_pv() && get_ntp() && get_ntp()->figures_usable()) _write_energy_logs();
  _check_slot_changed();
  if (use_case_pv()) {
    const auto slot = _get_current_slot();
    const auto entry = slot ? energy_logs.find(*slot) : energy_logs.end();
    if (entry != energy_logs.end() && main_loop_log.is_enabled_for(logging::DEBUG)) {
      main_loop_log.debug("{{'pv_excess': {}}}", entry->second.pv_excess.str());
    }
  }
  _end_cycle();
  return true;
}

void EMS::_end_cycle() {
  pause_or_interrupt(loop.update_interval);
  loop.loop_end_time = now();
  const double duration = clock_.monotonic() - loop.start_monotonic;
  loop_duration_monitor.add(duration);
  main_loop_log.debug("Last loop took {} seconds", pyfmt::repr(duration));
  if (init_interpreter && interpreter_hook) interpreter_hook(*this);
  completed_cycle = true;
  if (!first_cycle_done) first_cycle_done = clock_.monotonic();
}

void EMS::_tell_given_back(const char* intro) {
  const std::vector<std::string> given_back = release_ledger->take_given_back();
  // Only a stop has refusals to tell: each stays noted for the next start.
  const std::vector<std::string> refused = release_ledger->take_refused_at_stop();
  if (refused.empty()) {
    if (!given_back.empty()) main_loop_log.info("{}: {}.", intro, fmt::join(given_back, ", "));
    return;
  }
  main_loop_log.warning("{}{}{}; nymea refused {}, which {} noted in the house memory for the next start.", intro,
                        given_back.empty() ? " nothing" : ": ", fmt::join(given_back, ", "), fmt::join(refused, ", "),
                        refused.size() == 1 ? "stays" : "stay");
}

bool EMS::consumption_limit_stands() const { return limit_tier && limit_tier->limit_of_kind_stands(false); }

void EMS::_update() {
  tarvell_config->update_all();
  _update_devices();
  _take_in_listed();
  _watch_readings();
  // Every cycle, whatever is broken: a grid operator's limit waits on nothing.
  // Without grid support or grid meter the daemon runs without the limit step
  // (error 4 was logged once at the set-up).
  if (limit_tier) limit_tier->update_limits();
  if (prio_power_flow_manager) prio_power_flow_manager->update();
}

}  // namespace solvane
