// Broken readings: a thing whose reading is broken holds only the decisions
// that read it; after a while what it was forced to is released and it is
// left out of steering until its readings stay whole. A thing nymea does not
// list is left out at once, as one never read whole, until nymea lists it.
#include <algorithm>
#include <any>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/ranges.h>

#include "solvane/devices/base_device.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

namespace solvane {

namespace {

std::string label_of(const DeviceManager& devices, const std::string& thing_id) {
  const auto device = devices.get_device_by_id(thing_id);
  return device ? device->label() : thing_id;
}

std::string steered_without(const std::vector<const BaseDevice*>& devices) {
  std::vector<std::string> named;
  for (const BaseDevice* device : devices) named.push_back(missing_thing_text(*device));
  if (named.size() == 1) {
    return fmt::format("Configured thing not available in nymea: {}. The house is steered without it until nymea "
                       "lists it.",
                       named.front());
  }
  return fmt::format("Configured things not available in nymea: {}. The house is steered without them until nymea "
                     "lists them.",
                     fmt::join(named, ", "));
}

}  // namespace

void EMS::go_without(const std::vector<std::shared_ptr<BaseDevice>>& devices) {
  for (const auto& device : devices) device_manager->go_without(device->nymea_thing_id);
}

void EMS::_update_devices() {
  // A new pass would meet the limit afresh, without what this one knows of it
  // (the control box's last limit, what it wrote).
  const auto go_on_without_the_gone = [this] {
    if (!limit_tier || !limit_tier->limit_stands()) return false;
    const auto gone = device_manager->unlisted(device_manager->devices());
    for (const auto& device : gone) {
      ems_detail::log().warning("nymea no longer lists {} while a grid operator's limit stands: the house is steered "
                                "without it.",
                                device->label());
    }
    go_without(gone);
    return !gone.empty();
  };
  try {
    device_manager->update_devices();
    return;
  } catch (const NymeaConnectionLost&) {
    throw;
  } catch (const ThingNotFoundError&) {
    if (!go_on_without_the_gone()) throw;
  } catch (const NymeaError&) {
    // Gone between the list of things and the read of its states.
    if (!go_on_without_the_gone()) throw;
  }
  device_manager->update_devices();
}

void EMS::_take_in_listed() {
  if (!device_manager->goes_without_any()) return;
  for (const auto& device : device_manager->devices()) {
    if (!device_manager->goes_without(*device) || !device_manager->lists(device->nymea_thing_id)) continue;
    ems_detail::log().info("nymea lists {} now: it is taken in as a device added.", device->label());
    on_device_added__or_removed(SignalArgs("device_added", std::any(), std::any()));
  }
}

void EMS::_watch_readings() {
  auto& log = ems_detail::log();
  const double now = clock_.monotonic();
  const auto& broken = device_manager->broken_readings();
  const auto spell_of = [this](const BaseDevice& device) -> ReadingSpell* {
    const auto found = reading_spells_.find(device.nymea_thing_id);
    return found == reading_spells_.end() ? nullptr : &found->second;
  };

  std::vector<std::string> let_go;
  std::vector<const BaseDevice*> unlisted;
  for (const BrokenReading& reading : broken) {
    const BaseDevice& device = *reading.device;
    const auto [entry, started] =
        reading_spells_.try_emplace(device.nymea_thing_id, ReadingSpell{now, std::nullopt, false});
    ReadingSpell& spell = entry->second;
    // Broken again before the readings stayed whole: the spell goes on, and so
    // does its clock.
    spell.whole_since.reset();
    const double broken_for = now - spell.since;
    // Without any whole reading there is no set-point to hold, nor without the thing.
    if (!spell.left_out && (broken_for >= kBrokenReadingLimit || !device.is_initialized() || reading.unlisted)) {
      spell.left_out = true;
      let_go.push_back(device.nymea_thing_id);
    }
    // Said as the missing things' condition, which the runner's wait began.
    if (reading.unlisted) {
      unlisted.push_back(&device);
      continue;
    }
    // A later line says how long, and whether the thing is held or already
    // left out by then (a thing never read whole is left out at once).
    const logging::ConditionLog::Condition condition{.subject = device.nymea_thing_id};
    const std::string since = started ? std::string() : fmt::format(" for {:.0f} s", std::floor(broken_for));
    if (spell.left_out) {
      broken_reading_log_.holds(log, now, condition,
                                "Broken reading from {}{}: {}. It is left out of steering until its readings stay "
                                "whole for {:.0f} s.",
                                device.label(), since, reading.faults, kWholeReadingsAfter);
    } else {
      broken_reading_log_.holds(
          log, now, condition,
          "Broken reading from {}{}: {}. What reads it is held; {} what it was forced to is released and it is left "
          "out of steering until its readings stay whole for {:.0f} s.",
          device.label(), since, reading.faults,
          started ? fmt::format("after {:.0f} s", kBrokenReadingLimit)
                  : fmt::format("in {:.0f} s", std::ceil(kBrokenReadingLimit - broken_for)),
          kWholeReadingsAfter);
    }
  }
  if (!unlisted.empty()) settings_.missing_things->holds(log, now, "{}", steered_without(unlisted));
  for (auto it = reading_spells_.begin(); it != reading_spells_.end();) {
    ReadingSpell& spell = it->second;
    const bool still = std::any_of(broken.begin(), broken.end(),
                                   [&](const BrokenReading& b) { return b.device->nymea_thing_id == it->first; });
    if (!still && !spell.whole_since) spell.whole_since = now;
    if (!still && now - *spell.whole_since >= kWholeReadingsAfter) {
      broken_reading_log_.ends(log, *spell.whole_since, it->first,
                               fmt::format("Readings from {} whole again", label_of(*device_manager, it->first)));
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
  // while it is broken the step holds their targets, and they are left out
  // with it.
  const auto ntp = get_ntp();
  std::map<std::string, std::vector<const BaseController*>> left_with;  // thing id -> controllers left out with it
  for (const auto& controller : controllers) {
    const ControllerReach reach = controller->reach();
    const BaseDevice* cause = nullptr;
    bool held = false;
    for (const BaseDevice* device : reach.reads) {
      const ReadingSpell* spell = spell_of(*device);
      if (cause == nullptr && spell != nullptr && spell->left_out) cause = device;
      held = held || !device->figures_usable();
    }
    if (cause == nullptr && ntp && spell_of(*ntp) != nullptr && spell_of(*ntp)->left_out && prio_power_flow_manager &&
        prio_power_flow_manager->steers(controller->device())) {
      cause = ntp.get();
    }
    const auto was = left_out_.find(controller.get());
    if (cause != nullptr && was == left_out_.end()) {
      left_out_.emplace(controller.get(), cause->nymea_thing_id);
      left_with[cause->nymea_thing_id].push_back(controller.get());
    } else if (cause == nullptr && was != left_out_.end()) {
      left_out_.erase(was);
      log.info("{} is steered again: the readings it rests on stayed whole for {:.0f} s.",
               controller->device().label(), kWholeReadingsAfter);
    }
    controller->device().set_steered(cause == nullptr && !held);
    // A thing let go names everything that rests on it, also what another
    // broken thing left out before: that stays out until both are whole.
    const auto rests_on = [&](const BaseDevice& device) {
      if (std::find(let_go.begin(), let_go.end(), device.nymea_thing_id) == let_go.end()) return;
      auto& named = left_with[device.nymea_thing_id];
      if (std::find(named.begin(), named.end(), controller.get()) == named.end()) named.push_back(controller.get());
    };
    for (const BaseDevice* device : reach.reads) rests_on(*device);
    if (ntp && prio_power_flow_manager && prio_power_flow_manager->steers(controller->device())) rests_on(*ntp);
  }
  for (const auto& thing_id : let_go) left_with.try_emplace(thing_id);
  for (const auto& [thing_id, left] : left_with) _log_let_go(thing_id, left);
}

void EMS::_log_let_go(const std::string& thing_id, const std::vector<const BaseController*>& left) const {
  const auto device = device_manager->get_device_by_id(thing_id);
  std::vector<std::string> with;
  std::vector<std::string> released;
  std::vector<std::string> kept;
  for (const BaseController* controller : left) {
    const BaseDevice& own = controller->device();
    if (own.nymea_thing_id != thing_id) with.push_back(own.label());
    // Left out with another thing: its notes are that thing's line's.
    const std::string* cause = left_out_with(*controller);
    if (cause != nullptr && *cause != thing_id) continue;
    // What the house memory gives back in this cycle's pass, and what a grid
    // operator's limit keeps.
    for (const ReleaseNote& note : release_ledger->notes()) {
      if (note.thing_id != own.nymea_thing_id || !note.forced) continue;
      auto& list = controller->holds_grid_limit(note.state) ? kept : released;
      list.push_back(fmt::format("{} of {}", note.state, own.label()));
    }
  }
  std::string rest = with.empty() ? std::string() : fmt::format(", and with it {}", fmt::join(with, ", "));
  rest += released.empty() ? std::string(". Nothing forced is left to release")
                           : fmt::format(". Released: {}", fmt::join(released, ", "));
  if (!kept.empty()) rest += fmt::format("; kept while the grid operator's limit holds: {}", fmt::join(kept, ", "));
  if (device && device_manager->goes_without(*device)) {
    ems_detail::log().warning("nymea does not list {}: left out of steering until it does{}.", device->label(), rest);
    return;
  }
  ems_detail::log().warning(
      "No whole reading from {} {}: left out of steering until its readings stay whole for {:.0f} s{}.",
      label_of(*device_manager, thing_id),
      device && device->is_initialized() ? fmt::format("for {:.0f} s", kBrokenReadingLimit) : std::string("yet"),
      kWholeReadingsAfter, rest);
}

bool EMS::things_left_out() const {
  return std::any_of(reading_spells_.begin(), reading_spells_.end(),
                     [](const auto& entry) { return entry.second.left_out; });
}

bool EMS::steered(const BaseController& controller) const {
  return controller.device().steered();
}

bool EMS::left_out(const BaseController& controller) const { return left_out_.count(&controller) != 0; }

const std::string* EMS::left_out_with(const BaseController& controller) const {
  const auto found = left_out_.find(&controller);
  return found == left_out_.end() ? nullptr : &found->second;
}

}  // namespace solvane
