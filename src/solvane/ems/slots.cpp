// The 24-hour period, its slots, the per-slot PV-surplus record and the
// announcement of a new slot.
#include <algorithm>

#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"

namespace solvane {

namespace {

logging::Logger& slots_log = ems_detail::log();

constexpr long long kSlotIndexStep = 15 * 60;  // s: the index counts quarter hours

std::string slots_text(const std::vector<DateTime>& slots) {
  std::vector<std::string> items;
  items.reserve(slots.size());
  for (const auto& slot : slots) items.push_back(slot.isoformat(' '));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

void EMS::_set_new_period(const DateTime& start) {
  current_period_start = start;
  current_period_end = add_wall_seconds(start, 24 * 3600);
}

std::vector<DateTime> EMS::_gen_timestamps(const DateTime& start, int duration, int len_intervals) const {
  std::vector<DateTime> stamps;
  if (len_intervals <= 0) return stamps;
  const int count = duration * (60 / len_intervals);
  stamps.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) stamps.push_back(add_wall_seconds(start, 60LL * len_intervals * i));
  return stamps;
}

std::vector<DateTime> EMS::_gen_slots(const DateTime& start_time) const {
  return _gen_timestamps(start_time, 24, slot_length / 60);
}

void EMS::_set_slots(std::vector<DateTime> new_slots) {
  slots_log.debug("Setting new slots: {}", slots_text(new_slots));
  slots = std::move(new_slots);
  if (use_case_pv()) {
    // Only the current slot's record is read: those before the new period
    // would pile up, one a quarter hour, for as long as the EMS runs.
    if (!slots.empty()) energy_logs.erase(energy_logs.begin(), energy_logs.lower_bound(slots.front()));
    for (const auto& slot : slots) energy_logs[slot] = EnergyLog{};
  }
  _current_slot = _get_current_slot();
}

long long EMS::_get_current_slot_idx() const {
  const double elapsed = wall_seconds_between(current_period_start, DateTime::from_timestamp(now()));
  return static_cast<long long>(elapsed / static_cast<double>(kSlotIndexStep));  // truncated toward zero
}

std::optional<DateTime> EMS::_get_current_slot() {
  if (slots.empty()) return std::nullopt;
  const long long idx = _get_current_slot_idx();
  const long long last = static_cast<long long>(slots.size()) - 1;
  if (idx < 0 || idx > last) {
    // The wall clock left the period (a daylight-saving change, a clock set
    // back, a late rescheduling): the nearest slot counts until the period
    // is renewed.
    if (!_should_trigger_rescheduling) {
      slots_log.warning("Slot index {} lies outside the period. Requesting rescheduling.", idx);
    }
    _should_trigger_rescheduling = true;
    return slots[static_cast<size_t>(std::clamp(idx, 0LL, last))];
  }
  return slots[static_cast<size_t>(idx)];
}

std::optional<DateTime> EMS::_get_previous_slot() {
  const auto current = _get_current_slot();
  if (!current) return std::nullopt;
  const auto at = std::find(slots.begin(), slots.end(), *current);
  if (at == slots.begin()) return std::nullopt;
  return *(at - 1);
}

std::optional<DateTime> EMS::_get_next_slot() {
  const auto current = _get_current_slot();
  if (!current) return std::nullopt;
  const auto at = std::find(slots.begin(), slots.end(), *current);
  if (at + 1 == slots.end()) {
    slots_log.warning(logging::Code{22}, "End of period reached");
    return std::nullopt;
  }
  return *(at + 1);
}

void EMS::_check_slot_changed() {
  const auto current = _get_current_slot();
  if (_current_slot == current) return;
  slots_log.debug("Sending signal slot_changed");
  signals::slot_changed().send();
  _current_slot = _get_current_slot();
}

void EMS::_write_energy_logs() {
  const auto slot = _get_current_slot();
  if (!slot || energy_logs.empty()) return;
  const auto entry = energy_logs.find(*slot);
  if (entry == energy_logs.end()) return;
  entry->second.pv_excess.add(get_solar_excess());
}

}  // namespace solvane
