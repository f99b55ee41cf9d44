#include "solvane/controllers/controller_helpers.hpp"

#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane::controller_helpers {

double monotonic_now(const BaseController& controller) { return controller.context.clock().monotonic(); }

namespace {
int date_key(const DateTime& dt) { return dt.year * 10000 + dt.month * 100 + dt.day; }
}  // namespace

int local_date_key(double posix_seconds) { return date_key(DateTime::from_timestamp(posix_seconds)); }

int local_date_key_from_one_am(double posix_seconds) {
  DateTime local = DateTime::from_timestamp(posix_seconds);
  // Before 01:00 the time still belongs to the day before.
  if (local.hour < 1) local = add_wall_seconds(local, -3600);
  return date_key(local);
}

void warn_missing_state_once(const BaseController& controller, std::set<std::string, std::less<>>& warned,
                             std::string_view device_name, std::string_view state, std::string_view consequence) {
  const std::string key = std::string(device_name) + "/" + std::string(state);
  if (!warned.insert(key).second) return;
  controller.log().warning("{} of {} {}: {} reports no {} value; {}.", controller.class_name(),
                           controller.device().class_name(), controller.device().nymea_thing_id, device_name, state,
                           consequence);
}

void refresh_states_sent_since_poll(const BaseController& controller,
                                    const std::shared_ptr<const BaseStates>& sent_on) {
  if (!sent_on || sent_on != controller.device().base_states_ptr()) return;
  try {
    controller.context.device_registry().update_devices();
  } catch (const NymeaConnectionLost&) {
    throw;  // nothing can be released now: the cleanup lets the controller go
  } catch (const std::exception& error) {
    controller.log().warning("{}", logging::with_traceback(
                                       fmt::format("{} of {}: could not read the device's states before releasing it",
                                                   controller.class_name(), controller.device().nymea_thing_id),
                                       error));
  }
}

}  // namespace solvane::controller_helpers
