// Rescheduling and schedules. Minimal for now: the period renewal and the
// request trigger; the full duties replace this file.
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {
logging::Logger& log = logging::get_logger("solvane.ems");
}

bool EMS::_needs_cloud_optimizer() { return false; }

void EMS::_reschedule() {
  log.info("Rescheduling");
  check(solvane_state_handler != nullptr, "No state handler");
  solvane_state_handler->state.set_operating_state(OperatingState::BUSY);
  start_time = round_time(clock(), slot_length, "down");
  auto new_slots = _gen_slots(start_time);
  _set_new_period(start_time);
  _set_slots(std::move(new_slots));
  last_schedule_update = now();
}

void EMS::_trigger_rescheduling() {
  check(solvane_state_handler != nullptr, "No state handler");
  solvane_state_handler->state.set_operating_state(OperatingState::BUSY);
  _should_trigger_rescheduling = true;
}

bool EMS::_is_time_to_reschedule() {
  if (!_should_trigger_rescheduling) return false;
  _should_trigger_rescheduling = false;
  return true;
}

void EMS::_run_optimizer() {}

void EMS::_update_schedules() {}

}  // namespace solvane
