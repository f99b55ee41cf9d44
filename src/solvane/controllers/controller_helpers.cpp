#include "solvane/controllers/controller_helpers.hpp"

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

namespace {

// A state's value as a number (a switch as 1 or 0); none for another kind.
std::optional<double> as_number(const std::any& value) {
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

void OwnerChanges::wrote(const std::string& state, double value, double now) {
  std::erase_if(written_, [now](const auto& entry) { return now - entry.second > kWriteShownFor; });
  written_.insert_or_assign({state, value}, now);
}

bool OwnerChanges::take(ReleaseNote& note, const BaseDevice& device, double now) {
  bool changed = false;
  for (ReleaseWrite& write : note.release) {
    // A whole reading of the state only: a broken one tells nothing.
    const auto shown = device.last_read(write.state);
    const std::optional<double> read = shown ? as_number(*shown) : std::nullopt;
    if (!read) continue;
    const auto found = written_.find({write.state, *read});
    // Its origin is known: written lately, or the value noted.
    const bool known =
        (found != written_.end() && now - found->second <= kWriteShownFor) || as_number(write.value) == *read;
    const auto seen = seen_.find(write.state);
    if (!known && seen != seen_.end() && seen->second != *read) {
      write.value = write.value.is_boolean() ? StateJson(*read != 0) : StateJson(*read);
      changed = true;
    }
    if (known || seen != seen_.end()) seen_.insert_or_assign(write.state, *read);
  }
  return changed;
}

}  // namespace solvane::controller_helpers
