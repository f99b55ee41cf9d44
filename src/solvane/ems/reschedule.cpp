// When the 24-hour period is rebuilt, the rebuild itself, the optimizer run
// and the controllers' schedules.
#include <algorithm>

#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex_base.hpp"

namespace solvane {

namespace {

logging::Logger& reschedule_log = ems_detail::log();

constexpr double kTimestampStep = 90000;           // s
constexpr double kAutomaticAfter = 82800 + 2700;   // s: 23 h 45 min after the last successful rebuild
constexpr double kRetryDelay = 10;                 // s
constexpr double kDefaultMaxCurrent = 32;          // A, without the optimizer
constexpr double kOptimizedMaxCurrentDefault = 6;  // A, where the optimizer's values end
constexpr double kSgReadyStandard = 2;
// The lines of a failed rebuild, each a condition of its own.
constexpr std::string_view kFailedRebuild = "error";
constexpr std::string_view kRetryingRebuild = "retry";

}  // namespace

bool EMS::_is_time_to_reschedule() {
  // After a failed rebuild the timed triggers wait for its retry, so that a
  // failing optimizer is asked every 10 s and not every cycle; a request (a
  // changed configuration) is served in the next cycle all the same.
  if (now() > reschedule_retry_ts) {
    if (now() > next_schedule_update_ts) {
      reschedule_log.debug("Timestamp based rescheduling trigger detected.");
      next_schedule_update_ts += kTimestampStep;
      return true;
    }
    if (now() > last_schedule_update + kAutomaticAfter) {
      reschedule_log.info("Automatic rescheduling after 23h 45m...");
      return true;
    }
  }
  if (_should_trigger_rescheduling) {
    reschedule_log.debug("Manual rescheduling trigger detected.");
    _should_trigger_rescheduling = false;
    return true;
  }
  return false;
}

void EMS::_trigger_rescheduling() {
  check(solvane_state_handler != nullptr, "The EMS holds no state handler");
  solvane_state_handler->state.set_operating_state(OperatingState::BUSY);
  _should_trigger_rescheduling = true;
}

void EMS::_reschedule() {
  reschedule_log.info("Rescheduling");
  if (use_case_charging()) ems_detail::eval_charging_config_logged(*this);
  try {
    check(solvane_state_handler != nullptr, "The EMS holds no state handler");
    solvane_state_handler->state.set_operating_state(OperatingState::BUSY);
    _await_cp_plan();
    start_time = round_time(clock(), slot_length, "down");
    auto new_slots = _gen_slots(start_time);
    _set_new_period(start_time);
    _set_slots(std::move(new_slots));
    if (_needs_cloud_optimizer()) {
      reschedule_log.debug("Using cloud optimizer for scheduling.");
      // The loop goes on with the schedules it has until the run is back; a
      // controller without one yet (the first rescheduling) gets the default
      // schedule meanwhile, so that it is steered from the first cycle on,
      // except a charge point that waits for the plan.
      if (_run_optimizer()) {
        _hand_out_schedules(true);
        return;
      }
    }
    _update_schedules();
    _reschedule_succeeded();
  } catch (const NymeaConnectionLost&) {
    throw;  // no fault of the plan: the loop ends on the lost connection
  } catch (const std::exception& error) {
    _reschedule_failed(error);
  }
}

void EMS::_reschedule_done() {
  if (!reschedule_run_ || !reschedule_run_->done.load()) return;
  reschedule_run_->worker.join();
  auto run = std::move(reschedule_run_);
  // The run's client holds what the run left, answer or not, as the loop's
  // client would after a run on the loop thread: it takes its place.
  quorex = std::move(run->quorex);
  try {
    quorex->announce_held_back();
    if (run->error) std::rethrow_exception(run->error);
    _update_schedules();
    _reschedule_succeeded();
  } catch (const NymeaConnectionLost&) {
    throw;  // no fault of the plan: the loop ends on the lost connection
  } catch (const std::exception& error) {
    _reschedule_failed(error);
  }
}

void EMS::_reschedule_succeeded() {
  last_schedule_update = now();
  if (reschedule_retry_ts > 0 && next_schedule_update_ts == reschedule_retry_ts) {
    // A request served before the retry of a failed rebuild did the retry's
    // work: the time-stamp trigger moves on as if the retry had fired.
    next_schedule_update_ts += kTimestampStep;
  }
  reschedule_retry_ts = 0;
  const double mono = clock_.monotonic();
  reschedule_failures_.ends(reschedule_log, mono, kFailedRebuild);
  reschedule_failures_.ends(reschedule_log, mono, kRetryingRebuild);
}

void EMS::_reschedule_failed(const std::exception& error) {
  // An error without a text still says what it was.
  const std::string text = *error.what() != '\0' ? error.what() : logging::exception_text(error);
  // A failing service fails every retry alike: its lines come when it starts
  // failing, once a minute while it lasts and once when a rebuild succeeds.
  const double mono = clock_.monotonic();
  reschedule_failures_.holds(reschedule_log, mono, {.subject = kFailedRebuild, .level = logging::ERROR}, "{}",
                             logging::with_traceback(fmt::format("{}:", text), error));
  reschedule_failures_.holds(reschedule_log, mono, {.subject = kRetryingRebuild, .code = 15},
                             "Updating schedules failed. Retrying in 10s...");
  next_schedule_update_ts = now() + kRetryDelay;
  reschedule_retry_ts = next_schedule_update_ts;
  // From now on a charge point that waits for the optimizer's plan without a
  // schedule says so.
  if (auto* cp_controller = get_cp_controller()) cp_controller->schedule_awaited = false;
  // A controller that never had a schedule takes the default one until a
  // rebuild succeeds.
  try {
    _hand_out_schedules(true);
  } catch (const std::exception& defaults_error) {
    reschedule_log.error("{}", logging::with_traceback(fmt::format("{}:", defaults_error.what()), defaults_error));
  }
}

void EMS::_stop_reschedule_run() {
  if (!reschedule_run_) return;
  reschedule_run_->quorex->abort_run();
  reschedule_run_->worker.join();
  reschedule_run_.reset();
}

bool EMS::_needs_cloud_optimizer() {
  if (settings_.opti_base_url.empty()) return false;  // off by the settings: the default schedules
  auto* controller = get_cp_controller();
  if (controller != nullptr && use_case_charging() && controller->get_opti_mode() == EvChargingMode::PV_OPTIMIZED) {
    return true;
  }
  // Also without a charge point: a battery that avoids feeding in at zero
  // compensation needs the forecasts.
  if (use_case_avoid_zero_compensation() && tarvell_config->battery_config().avoidZeroFeedInEnabled) return true;
  if (controller == nullptr) reschedule_log.debug("No CP controller found. Will not use cloud optimizer.");
  return false;
}

bool EMS::_cp_waits_for_plan(const CPControllerBase& controller) const {
  return use_case_charging() && controller.get_opti_mode() == EvChargingMode::PV_OPTIMIZED;
}

void EMS::_await_cp_plan() {
  auto* controller = get_cp_controller();
  if (controller == nullptr || !_cp_waits_for_plan(*controller)) {
    *settings_.cp_lacks_optimizer_said = false;
    return;
  }
  // Without an optimizer no plan ever comes: said once per change to the
  // mode, and the controller's warning 43 lasts meanwhile.
  const bool plan_can_come = quorex != nullptr;
  if (!plan_can_come && !*settings_.cp_lacks_optimizer_said) {
    reschedule_log.warning("PV-optimised charging needs the cloud optimizer (opti-base-url): the charge point {} does "
                           "not charge in this mode.",
                           controller->device().label());
    *settings_.cp_lacks_optimizer_said = true;
  }
  if (controller->schedule == nullptr) {
    // The first plan is on its way: the wait says nothing until a run fails.
    if (!initialized && plan_can_come) controller->schedule_awaited = true;
    return;
  }
  if (controller->schedule == cp_plan_.lock()) return;
  // The constant schedule of a mode before would charge at full current
  // until the plan came, or for as long as the service fails.
  if (plan_can_come) {
    reschedule_log.info("The charge point waits for the optimizer's plan: it does not charge on the default schedule.");
  }
  controller->schedule.reset();
  controller->schedule_awaited = plan_can_come;
}

bool EMS::_run_optimizer() {
  reschedule_log.info("Attempting to fetch 24h schedule starting at {}...", start_time);
  if (!quorex) {
    _note_unavailable(ems_detail::kOptimizerUnavailable);
    return false;
  }
  quorex->set_tarvell_config(*tarvell_config);
  quorex->set_forecast_start(start_time);
  std::optional<HeatingConfiguration> heating_conf;
  if (const auto hps = get_hps()) heating_conf = tarvell_config->heating_configs().at(hps->front()->nymea_thing_id);
  quorex->set_heating_conf(heating_conf);
  quorex->set_charging_conf(tarvell_config->charging_config());
  quorex->set_photovoltaic_confs(tarvell_config->pv_configs());
  auto copy = quorex->fork_for_run(QuorexRunInputs{slots, use_case_charging()});
  if (!copy) {
    quorex->update_all();
    return false;
  }
  auto run = std::make_unique<RescheduleRun>();
  run->quorex = std::move(copy);
  RescheduleRun& handle = *run;
  run->worker = std::thread([&handle] {
    try {
      handle.quorex->update_all();
    } catch (...) {
      handle.error = std::current_exception();
    }
    handle.done.store(true);
  });
  reschedule_run_ = std::move(run);
  return true;
}

void EMS::_update_schedules() { _hand_out_schedules(false); }

void EMS::_hand_out_schedules(bool defaults_where_missing) {
  const auto gets_schedules = [](const BaseController& controller) {
    return dynamic_cast<HeatPump*>(&controller.device()) != nullptr ||
           dynamic_cast<const CPControllerBase*>(&controller) != nullptr;
  };
  // PV-optimised charging has no default in place of the optimizer's plan.
  const auto gets_default = [&](const BaseController& controller) {
    const auto* cp_controller = dynamic_cast<const CPControllerBase*>(&controller);
    return controller.schedule == nullptr && gets_schedules(controller) &&
           (cp_controller == nullptr || !_cp_waits_for_plan(*cp_controller));
  };
  if (defaults_where_missing &&
      std::none_of(controllers.begin(), controllers.end(), [&](const auto& c) { return gets_default(*c); })) {
    return;
  }
  if (defaults_where_missing) {
    // Not the rescheduling's own line: that comes when its schedules do.
    reschedule_log.info("Controllers without a schedule take the default one until the optimizer's is ready.");
  } else {
    reschedule_log.info("Updating schedules...");
  }
  for (const auto& controller : controllers) {
    if (defaults_where_missing && !gets_default(*controller)) continue;
    if (dynamic_cast<HeatPump*>(&controller->device()) != nullptr) {
      auto schedule = std::make_shared<Schedule>(current_period_start, current_period_end);
      controller->set_schedule(schedule);
      schedule->add_default_schedule("sg_ready", kSgReadyStandard);
      reschedule_log.info("Generated heatpump schedule.");
    } else if (auto* cp_controller = dynamic_cast<CPControllerBase*>(controller.get())) {
      const auto config = tarvell_config->charging_config();
      auto context = std::make_shared<ScheduleContext>(
          ScheduleContext{config.uniqueIdentifier, tarvell_config->charging_energy_needed, config.endTime});
      auto schedule = std::make_shared<Schedule>(current_period_start, current_period_end, std::move(context));
      bool optimized = !defaults_where_missing && _needs_cloud_optimizer();
      if (optimized && !quorex) {
        // Nothing to build the charging currents from: the controller keeps
        // the schedule it has, or takes the default one.
        _note_unavailable(ems_detail::kOptimizerUnavailable);
        if (cp_controller->schedule != nullptr) continue;
        optimized = false;
      }
      // PV-optimised charging without an optimizer has no plan at all.
      if (!optimized && _cp_waits_for_plan(*cp_controller)) continue;
      if (optimized) {
        schedule->add_schedule("max_curr", quorex->gen_cp_schedule(), kOptimizedMaxCurrentDefault);
        // Values outside the period were refused (error 16); the controller
        // keeps its previous schedule rather than one without values.
        if (!schedule->has_raw("max_curr")) {
          throw ValueError("The optimizer's charge-point schedule does not lie within the period.");
        }
      } else {
        schedule->add_default_schedule("max_curr", kDefaultMaxCurrent);
        reschedule_log.info("Using default chargepoint schedule.");
      }
      cp_controller->set_schedule(schedule);
      if (optimized) cp_plan_ = schedule;
      reschedule_log.info("Generated chargepoint schedule.");
    }
  }
  if (!defaults_where_missing) {
    reschedule_log.info("Applied new schedule covering {} until {} ", current_period_start, current_period_end);
  }
}

}  // namespace solvane
