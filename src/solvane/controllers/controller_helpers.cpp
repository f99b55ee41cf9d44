/*
 * Gives controllers their time and date keys, a warning that fires once per missing state, and the
 * bookkeeping that separates a controller's own writes from an owner's change. That bookkeeping
 * compares states as plain numbers, so switches, integers and reals share one path. A controller
 * reports each write through wrote() before sending it, and take() later holds the device's last
 * reading against those writes and the note. A value of unknown origin then replaces the noted
 * one, so it is what gets handed back.
 */
#include "solvane/controllers/controller_helpers.hpp"

#include <algorithm>
#include <any>
#include <optional>

#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::controller_helpers {

double monotonic_now(const BaseController& controller) { return controller.context.clock().monotonic(); }

namespace {
// 5 March 2024 gives 20240305, so keys sort in calendar order, but their difference is not a
// number of days.
int date_key(const DateTime& dt) { return dt.year * 10000 + dt.month * 100 + dt.day; }
}  // namespace

int local_date_key(double posix_seconds) { return date_key(DateTime::from_timestamp(posix_seconds)); }

int local_date_key_from_one_am(double posix_seconds) {
  // At 00:30 on 1 January 2025 the hour taken off leads to 23:30 the day before, so the key is
  // 20241231.
  DateTime local = DateTime::from_timestamp(posix_seconds);
  // Before 01:00 the time still belongs to the day before.
  if (local.hour < 1) local = add_wall_seconds(local, -3600);
  return date_key(local);
}

void warn_missing_state_once(const BaseController& controller, std::set<std::string, std::less<>>& warned,
                             std::string_view device_name, std::string_view state, std::string_view consequence) {
  const std::string key = std::string(device_name) + "/" + std::string(state);
  // The caller owns the set, so a warning comes back only once the caller drops the key.
  if (!warned.insert(key).second) return;
  controller.log().warning("{} of {} {}: {} reports no {} value; {}.", controller.class_name(),
                           controller.device().class_name(), controller.device().nymea_thing_id, device_name, state,
                           consequence);
}

namespace {

// A state's value as a number (a switch as 1 or 0); none for another kind.
std::optional<double> as_number(const std::any& value) {
  // any_cast matches the exact type held, so a number stored as another type yields none.
  if (const auto* flag = std::any_cast<bool>(&value)) return *flag ? 1.0 : 0.0;
  if (const auto* real = std::any_cast<double>(&value)) return *real;
  if (const auto* whole = std::any_cast<StateInt>(&value)) return static_cast<double>(*whole);
  return std::nullopt;
}

std::optional<double> as_number(const StateJson& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

void OwnerChanges::wrote(ReleaseNote& note, const std::string& state, double value, double now) {
  // An entry exactly 30 s old stays, in step with the <= in take().
  std::erase_if(written_, [now](const auto& entry) { return now - entry.second > kWriteShownFor; });
  written_.insert_or_assign({state, value}, now);
  if (walking_.count(state) != 0 || !note.written_known) return;
  auto& kept = note.written;
  const auto same = [&](const auto& entry) { return entry.first == state && as_number(entry.second) == value; };
  // Already the latest of that state: held there, nothing new to keep.
  const auto latest = std::find_if(kept.rbegin(), kept.rend(), [&](const auto& entry) { return entry.first == state; });
  if (latest != kept.rend() && same(*latest)) return;
  // Each value stands once, at its latest write: 16, 10, 16 leaves 10, 16. take() relies on this
  // order.
  std::erase_if(kept, same);
  const bool is_switch = std::any_of(note.release.begin(), note.release.end(), [&](const ReleaseWrite& write) {
    return write.state == state && write.value.is_boolean();
  });
  kept.emplace_back(state, is_switch ? StateJson(value != 0) : StateJson(value));
}

bool OwnerChanges::take(ReleaseNote& note, const BaseDevice& device, double now) {
  bool changed = false;
  for (ReleaseWrite& write : note.release) {
    // A whole reading of the state only: a broken one tells nothing.
    const auto shown = device.last_read(write.state);
    const std::optional<double> read = shown ? as_number(*shown) : std::nullopt;
    if (!read) continue;
    // Only with a full record of writes in the note does one unknown reading prove the owner's
    // hand.
    const bool kept = walking_.count(write.state) == 0 && note.written_known;
    auto& ours = note.written;
    const auto of_state = [&](const auto& entry) { return entry.first == write.state; };
    const auto mine = std::find_if(ours.begin(), ours.end(),
                                   [&](const auto& entry) { return of_state(entry) && as_number(entry.second) == *read; });
    const auto found = written_.find({write.state, *read});
    // Its origin is known: written lately, kept as written, or the value noted.
    const bool known = (found != written_.end() && now - found->second <= kWriteShownFor) ||
                       (kept && mine != ours.end()) || as_number(write.value) == *read;
    const auto seen = seen_.find(write.state);
    // With 16 noted and 10 written, a reading of 13 becomes the noted value. Without a kept
    // record, it must also differ from an earlier reading of known origin.
    if (!known && (kept || (seen != seen_.end() && seen->second != *read))) {
      write.value = write.value.is_boolean() ? StateJson(*read != 0) : StateJson(*read);
      // The owner's value is over all that was written before.
      std::erase_if(ours, of_state);
      changed = true;
    } else if (kept && mine != ours.end()) {
      // What was written before the write shown is shown no more.
      const auto shown_at = mine - ours.begin();
      // The entry shown stays: of 6, 10, 16 a reading of 10 leaves 10, 16, so a later 6 can count
      // as the owner's.
      ours.erase(std::remove_if(ours.begin(), ours.begin() + shown_at, of_state), ours.begin() + shown_at);
    }
    // An unexplained first reading is not stored, since it may stem from an earlier run's write.
    if (known || kept || seen != seen_.end()) seen_.insert_or_assign(write.state, *read);
  }
  return changed;
}

}  // namespace solvane::controller_helpers
