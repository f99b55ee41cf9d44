#pragma once
// Small helpers the heat-pump, heating-rod and switch controllers share.
#include <set>
#include <string>
#include <string_view>

#include "solvane/controllers/base_controller.hpp"

namespace solvane::controller_helpers {

// Monotonic seconds from the EMS's clock: for elapsed intervals.
double monotonic_now(const BaseController& controller);
// The local calendar date of POSIX seconds as year * 10000 + month * 100 + day.
int local_date_key(double posix_seconds);
// The same for the day that begins at 01:00 local time.
int local_date_key_from_one_am(double posix_seconds);

// Warns once per state, naming the controller's device and the device and
// state missing, what is skipped for it: "<consequence>".
void warn_missing_state_once(const BaseController& controller, std::set<std::string, std::less<>>& warned,
                             std::string_view device_name, std::string_view state, std::string_view consequence);

}  // namespace solvane::controller_helpers
