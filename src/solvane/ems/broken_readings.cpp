// Broken readings: a thing whose reading is broken holds only the decisions
// that read it; after a while what it was forced to is released and it is
// left out of steering until its readings stay whole.
#include <algorithm>
#include <map>
#include <vector>

#include <fmt/ranges.h>

#include "solvane/devices/base_device.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

namespace {

std::string controller_text(const BaseController& controller) {
  return fmt::format("{} {}", controller.class_name(), controller.device().label());
}

}  // namespace

void EMS::_watch_readings() {
  auto& log = ems_detail::log();
  const double now = clock_.monotonic();
  const auto& broken = device_manager->broken_readings();
  const auto spell_of = [this](const BaseDevice& device) -> ReadingSpell* {
    const auto found = reading_spells_.find(device.nymea_thing_id);
    return found == reading_spells_.end() ? nullptr : &found->second;
  };

  std::vector<std::string> let_go;
  for (const BrokenReading& reading : broken) {
    const BaseDevice& device = *reading.device;
    auto& spell = reading_spells_.try_emplace(device.nymea_thing_id, ReadingSpell{now, std::nullopt, false}).first->second;
    // Broken again before the readings stayed whole: the spell goes on, and so
    // does its clock.
    spell.whole_since.reset();
    broken_reading_log_.holds(log, now, {.subject = device.nymea_thing_id},
                              "Broken reading from {}: {}. What reads it is held; after {:.0f} s what it was forced to "
                              "is released and it is left out of steering until its readings stay whole for {:.0f} s.",
                              device.label(), reading.faults, kBrokenReadingLimit, kWholeReadingsAfter);
    // Without any whole reading there is no set-point to hold.
    if (!spell.left_out && (now - spell.since >= kBrokenReadingLimit || !device.is_initialized())) {
      spell.left_out = true;
      let_go.push_back(device.nymea_thing_id);
    }
  }
  for (auto it = reading_spells_.begin(); it != reading_spells_.end();) {
    ReadingSpell& spell = it->second;
    const bool still = std::any_of(broken.begin(), broken.end(),
                                   [&](const BrokenReading& b) { return b.device->nymea_thing_id == it->first; });
    if (!still && !spell.whole_since) spell.whole_since = now;
    if (!still && now - *spell.whole_since >= kWholeReadingsAfter) {
      broken_reading_log_.ends(log, *spell.whole_since, it->first);
      it = reading_spells_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& device : device_manager->devices()) {
    const ReadingSpell* spell = spell_of(*device);
    device->set_figures_usable(spell == nullptr || (!spell->left_out && !device->reading_broken()));
  }

  // The controllers: held while a figure they read is broken, left out while
  // its thing is. Those the PV-surplus step steers rest on the grid meter too:
  // while it is broken the step holds their targets (they still follow the
  // grid limits), and they are left out with it.
  const auto ntp = get_ntp();
  held_.clear();
  std::map<std::string, std::vector<std::string>> left_with;  // thing id -> controllers left out with it
  for (const auto& controller : controllers) {
    const std::vector<const BaseDevice*> read = controller->figures_read();
    const BaseDevice* cause = nullptr;
    bool held = false;
    for (const BaseDevice* device : read) {
      const ReadingSpell* spell = spell_of(*device);
      if (cause == nullptr && spell != nullptr && spell->left_out) cause = device;
      held = held || !device->figures_usable();
    }
    if (cause == nullptr && ntp && spell_of(*ntp) != nullptr && spell_of(*ntp)->left_out && prio_power_flow_manager &&
        prio_power_flow_manager->steers(controller->device())) {
      cause = ntp.get();
    }
    const bool was_left_out = left_out_.count(controller.get()) != 0;
    if (cause != nullptr && !was_left_out) {
      left_out_.insert(controller.get());
      left_with[cause->nymea_thing_id].push_back(controller_text(*controller));
    } else if (cause == nullptr && was_left_out) {
      left_out_.erase(controller.get());
      log.info("{} is steered again: the readings it rests on stayed whole for {:.0f} s.", controller_text(*controller),
               kWholeReadingsAfter);
    }
    if (cause == nullptr && held) held_.insert(controller.get());
  }
  for (const auto& thing_id : let_go) left_with.try_emplace(thing_id);
  for (const auto& [thing_id, left] : left_with) {
    const auto device = device_manager->get_device_by_id(thing_id);
    const std::string label = device ? device->label() : thing_id;
    const std::string with = left.empty() ? std::string("none")
                                          : fmt::format("{}", fmt::join(left, ", "));
    log.warning("No whole reading from {} {}: left out of steering until its readings stay whole for {:.0f} s. "
                "Controllers left out, their forced states released but for a grid operator's limit in force: {}.",
                label,
                device && device->is_initialized() ? fmt::format("for {:.0f} s", kBrokenReadingLimit)
                                                   : std::string("yet"),
                kWholeReadingsAfter, with);
  }
}

bool EMS::things_left_out() const {
  return std::any_of(reading_spells_.begin(), reading_spells_.end(),
                     [](const auto& entry) { return entry.second.left_out; });
}

bool EMS::steered(const BaseController& controller) const {
  return left_out_.count(&controller) == 0 && held_.count(&controller) == 0;
}

bool EMS::left_out(const BaseController& controller) const { return left_out_.count(&controller) != 0; }

}  // namespace solvane
