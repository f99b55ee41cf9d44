#pragma once
// Small helpers the controllers share.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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


// Tells the owner's changes of a device's own limit from a controller's
// writes while the controller holds the limit and keeps the own limit noted
// in the house memory, so that the give-back hands back the owner's latest.
class OwnerChanges {
 public:
  // s: how long a reading may still show a value written before a later
  // write; a value it shows after that, the controller did not write.
  static constexpr double kWriteShownFor = 30;

  // The controller wrote `value` to `state` (a switch as 1 or 0), or holds
  // it there, at `now` (monotonic s).
  void wrote(const std::string& state, double value, double now);
  // Takes into `note` each of its states that a whole reading of `device`
  // shows changed by another hand: a value neither written lately nor
  // noted, after one of known origin was read (after a restart, what the
  // device shows may be the earlier run's write: no change is told until a
  // value of known origin was read). True when the note changed.
  bool take(ReleaseNote& note, const BaseDevice& device, double now);
  // A new note begins: what was read for the earlier one no longer counts.
  void forget_reads() { seen_.clear(); }

 private:
  // (state, value) -> when written.
  std::map<std::pair<std::string, double>, double> written_;
  // Per state, the last value read whose origin is known.
  std::map<std::string, double, std::less<>> seen_;
};

}  // namespace solvane::controller_helpers
