#pragma once
// Small helpers the heat-pump, heating-rod and switch controllers share.
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "solvane/controllers/base_controller.hpp"

namespace solvane {
class BaseStates;
}

namespace solvane::controller_helpers {

// Monotonic seconds from the context's clock: for elapsed intervals.
double monotonic_now(const BaseController& controller);
// The local calendar date of POSIX seconds as year * 10000 + month * 100 + day.
int local_date_key(double posix_seconds);
// The same for the day that begins at 01:00 local time.
int local_date_key_from_one_am(double posix_seconds);

// Warns once per state, naming the controller's device and the device and
// state missing, what is skipped for it: "<consequence>".
void warn_missing_state_once(const BaseController& controller, std::set<std::string, std::less<>>& warned,
                             std::string_view device_name, std::string_view state, std::string_view consequence);

// A cleanup compares with the device's states before it releases the device,
// but the states are those of the last poll: what the controller sent in the
// cycle since is not in them, and the release would be skipped. So when the
// record the controller last sent on (`sent_on`) is still the device's
// current one, the devices are read anew first. A failing read is logged and
// leaves the cached states.
void refresh_states_sent_since_poll(const BaseController& controller,
                                    const std::shared_ptr<const BaseStates>& sent_on);

}  // namespace solvane::controller_helpers
