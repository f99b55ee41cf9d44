#include "solvane/controllers/controller_helpers.hpp"

#include "solvane/devices/base_device.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"

namespace solvane::controller_helpers {

double monotonic_now(const BaseController& controller) { return controller.ems.clock().monotonic(); }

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

}  // namespace solvane::controller_helpers
