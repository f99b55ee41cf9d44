// Broken readings: a cycle that finds one holds every set-point, and one that
// stays broken for long restarts the EMS.
#include <algorithm>

#include "solvane/devices/base_device.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane {

bool EMS::_hold_for_broken_readings() {
  auto& log = ems_detail::log();
  const double now = clock_.monotonic();
  const auto& broken = device_manager->broken_readings();
  for (const BrokenReading& reading : broken) {
    const std::string& thing_id = reading.device->nymea_thing_id;
    auto& spell = broken_spells_.try_emplace(thing_id, BrokenSpell{now, std::nullopt}).first->second;
    // Broken again after whole readings: the time to the restart starts anew,
    // the condition goes on.
    if (spell.whole_since) spell = BrokenSpell{now, std::nullopt};
    broken_reading_log_.holds(log, now, {.subject = thing_id},
                              "Broken reading from {}: {}. Every set-point is held until its readings are whole again.",
                              reading.device->label(), reading.faults);
    if (now - spell.broken_since >= kBrokenReadingLimit) {
      throw BrokenReadingError(fmt::format("No whole reading from {} for {:.0f} s: {}", reading.device->label(),
                                           now - spell.broken_since, reading.faults),
                               reading.faults);
    }
  }
  // A reading whole once between broken ones is no end: the condition ends
  // when they stayed whole a while, after the time they were broken.
  for (auto it = broken_spells_.begin(); it != broken_spells_.end();) {
    const bool still = std::any_of(broken.begin(), broken.end(),
                                   [&](const BrokenReading& b) { return b.device->nymea_thing_id == it->first; });
    if (!still && !it->second.whole_since) it->second.whole_since = now;
    if (!still && now - *it->second.whole_since >= kWholeReadingsAfter) {
      broken_reading_log_.ends(log, *it->second.whole_since, it->first);
      it = broken_spells_.erase(it);
    } else {
      ++it;
    }
  }
  return !broken.empty();
}

}  // namespace solvane
