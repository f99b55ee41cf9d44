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
// What the controller writes over the note is kept in the note itself
// (ReleaseNote::written), so that a restart tells the owner's change too; a
// state whose value walks every cycle is kept for this run only.
class OwnerChanges {
 public:
  // s: how long a reading may still show a value written before a later
  // write; a value it shows after that, the controller did not write.
  static constexpr double kWriteShownFor = 30;

  // `walking`: the states whose writes are not kept in the house memory.
  explicit OwnerChanges(std::set<std::string, std::less<>> walking = {}) : walking_(std::move(walking)) {}

  // The controller writes `value` to `state` (a switch as 1 or 0), or holds
  // it there, at `now` (monotonic s); kept in `note` unless the state walks.
  // Note it before the write.
  void wrote(ReleaseNote& note, const std::string& state, double value, double now);
  // Takes into `note` each of its states that a whole reading of `device`
  // shows changed by another hand: a value neither written nor noted. What
  // a note of an earlier version (or a walking state) does not keep of the
  // earlier run's writes is told only after one of known origin was read.
  // True when the owner changed it; `note` may also change for what a
  // reading shows of the controller's own writes.
  bool take(ReleaseNote& note, const BaseDevice& device, double now);
  // A new note begins: what was read for the earlier one no longer counts.
  void forget_reads() { seen_.clear(); }

 private:
  std::set<std::string, std::less<>> walking_;
  // (state, value) -> when written.
  std::map<std::pair<std::string, double>, double> written_;
  // Per state, the last value read whose origin is known.
  std::map<std::string, double, std::less<>> seen_;
};

}  // namespace solvane::controller_helpers
