// The LPC step of the grid-limit tiers: its set-point and controller, and the
// passes that raise and lower the consumers' limits.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/power_flow_manager/power_flow_constrains.hpp"
#include "solvane/power_flow_manager/power_flow_constrains_internal.hpp"

namespace solvane {

using namespace power_flow_constrains;
using power_flow_constrains::detail::as_heat_pump;
using power_flow_constrains::detail::current_power_of;
using power_flow_constrains::detail::kReadingSettles;
using power_flow_constrains::detail::lpc_kind_of;
using power_flow_constrains::detail::LpcKind;
using power_flow_constrains::detail::sg_ready_heat_pump;
using pyfmt::py_repr;

namespace {
// W below which a device draws nothing (a full car, a battery that holds).
constexpr double kDrawsNothing = 50.0;
// s a cut is held: an SG-Ready cap after it was lowered, a rod's control
// after the limit took it.
constexpr double kCutHolds = 60.0;
}  // namespace

// ---------------------------------------------------------------- driver

void LimitTier::update_lpc_limits() {
  _read_box_limits();
  // Never known: every limit stays as it is.
  if (!lpc_limit) return;
  if (!lpc_limit->active) {
    _start_limits(false);
    log.debug("LPC is unrestricted, no limits applied.");
    _reset_limits();
    if (lpc_decision_.last()) {
      lpc_decision_.changed(log, "off", "Consumption limit lifted: no device is limited any more.");
      log_lpc_limit_changes();
    }
    return;
  }
  const double lpc_value = lpc_limit->value;
  lpc_decision_.changed(log, py_repr(lpc_value),
                        "Consumption limit of {:.0f} W active: the controllable devices aim at {:.0f} W, limiting "
                        "batteries, heating rods, heat pumps and charge points from the lowest priority up.",
                        lpc_value, lpc_value * SAFETY_MARGIN);
  log.debug("LPC_Status is {}, lpc_limit: {}", pyfmt::repr(lpc_limit->active), pyfmt::repr(lpc_value));
  if (!pid_lpc || lpc_value != current_lpc) {
    // Until the first controller, current_lpc holds the whole-number default.
    const std::string old = pid_lpc ? py_repr(current_lpc) : py_repr(static_cast<long long>(current_lpc));
    log.debug("Updating current LimitTier Controller due new lpc Value {} (old {})", py_repr(lpc_value), old);
    current_lpc = lpc_value;
    pid_lpc = _init_pid(_get_lpc_setpoint());
  }
  pid_lpc->setpoint = _get_lpc_setpoint();
  const bool met_at_once = _start_limits(true);
  const ClsDevices cls = _get_cls_devices();
  const double cls_consumption = _calculate_cls_consumption(cls);
  const std::optional<double> lpc_controll_power = (*pid_lpc)(cls_consumption);
  checked("lpc-pid");
  if (!lpc_controll_power) {
    fault("lpc-pid", "", logging::WARNING, 3, "PID controller did not return a valid output.");
    return;
  }
  // A device without a reading of its own to wait for counts at its limit.
  const auto lagging = std::find_if(cls.begin(), cls.end(), [](const auto& entry) {
    const BaseDevice& device = *entry.second;
    return device.figures_usable() && !draw_unknown(device) && device.reading_lags(kReadingSettles, true);
  });
  if (met_at_once) {
    // The devices' readings are from before the cut: the controller takes
    // over from the next cycle's.
    log.debug("Limit met at once by the devices starting under it.");
  } else if (*lpc_controll_power > 0 && lagging != cls.end()) {
    // The room it shows may be what that raise takes.
    log.debug("Limit not reached, but the reading of {} may not show its last raise yet: the limits stay as they are.",
              lagging->first);
  } else if (*lpc_controll_power > 0 && pid_lpc->setpoint - _room_consumption(cls) - rises_take_ <= 0) {
    // A discharge that may stop, and what this cycle's rises take, are no room.
    log.debug("Limit not reached, but no room is left once this cycle's rises and stops are counted: the limits "
              "stay as they are.");
  } else if (*lpc_controll_power > 0 && !meter_usable()) {
    // What the lower priorities could give up is not known: hold.
    log.debug("Limit not reached, but the grid meter's figures are held: the limits stay as they are.");
  } else if (*lpc_controll_power > 0) {
    log.debug("Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, setpoint: {}",
             pyfmt::repr(*lpc_controll_power), pyfmt::repr(cls_consumption), pyfmt::repr(pid_lpc->setpoint));
    // No more than the room there is.
    _relax_lpc_limits(std::min(*lpc_controll_power, pid_lpc->setpoint - _room_consumption(cls) - rises_take_));
  } else if (cls_consumption < pid_lpc->setpoint) {
    // Within the aim the output is negative only by its derivative, the
    // controller's answer to a step the limits just made: a device raised or
    // switched on is not cut again for it.
    log.debug("Consumption {} within the set-point {}: nothing is cut for the controller's output {}.",
              pyfmt::repr(cls_consumption), pyfmt::repr(pid_lpc->setpoint), pyfmt::repr(*lpc_controll_power));
  } else {
    // Just over the aim (within half its margin under the limit) a raise
    // that filled the room exactly reads a few watts over it: the step the
    // limits made is no reason to cut, only the error itself is.
    double deficit = *lpc_controll_power;
    if (cls_consumption <= pid_lpc->setpoint + lpc_value * (1.0 - SAFETY_MARGIN) / 2.0) {
      deficit = std::max(deficit, pid_lpc->Kp * (pid_lpc->setpoint - cls_consumption));
    }
    log.debug("Limit reached, enforcing limits with controll_power {}.", pyfmt::repr(deficit));
    _enforce_lpc_limits(deficit);
  }
  note_limits(cls);
  log_lpc_limit_changes();
}

void LimitTier::note_limits(const ClsDevices& cls) {
  for (const auto& [thing_id, device] : cls) {
    const HeatPump* hp = sg_ready_heat_pump(*device);
    if (hp == nullptr) {
      // A power limit that starts takes a rod under control by its switch:
      // noted, so that it is not let go within the minute.
      const LpcKind& kind = *lpc_kind_of(*device);
      if (!kind.switched_by_limit) continue;
      if (kind.limit(*device)) {
        power_limited_.try_emplace(thing_id, monotonic());
      } else {
        power_limited_.erase(thing_id);
      }
      continue;
    }
    SgCap& seen = sg_caps_[thing_id];
    const std::optional<int> cap = hp->lpc_sg_ready_limit;
    // A cut takes it below where it stands; a cap where it stands moves nothing.
    const auto level = hp->sg_ready_level();
    if (cap && (!seen.cap || *cap < *seen.cap) && (!level || *cap < *level)) seen.lowered_at = monotonic();
    seen.cap = cap;
  }
}

bool LimitTier::power_limit_may_end(const std::string& thing_id) const {
  const auto since = power_limited_.find(thing_id);
  return since == power_limited_.end() || monotonic() - since->second >= kCutHolds;
}

bool LimitTier::sg_cap_may_rise(const std::string& thing_id) const {
  const auto seen = sg_caps_.find(thing_id);
  return seen == sg_caps_.end() || monotonic() - seen->second.lowered_at >= kCutHolds;
}

void LimitTier::log_lpc_limit_changes() {
  if (!log.is_enabled_for(logging::INFO)) return;
  for (const auto& device : devices) {
    const LpcKind* kind = lpc_kind_of(*device);
    // A charge point's controller tells what the limit does to the charger.
    if (kind == nullptr || dynamic_cast<const ChargePoint*>(device.get()) != nullptr) continue;
    // A power limit moves every cycle and is told when it starts; an SG-Ready
    // level is told at each step, which the heat pump's controller then takes.
    // A cap at the highest level it can take limits nothing.
    std::optional<int> level;
    if (const auto* hp = as_heat_pump(*device);
        hp && hp->lpc_sg_ready_limit && *hp->lpc_sg_ready_limit < hp->top_sg_ready_level()) {
      level = *hp->lpc_sg_ready_limit;
    }
    const auto& watts = kind->limit(*device);
    const bool limited = level || watts;
    const std::string& id = device->nymea_thing_id;
    const auto known = lpc_limited_.find(id);
    if (limited && (known == lpc_limited_.end() || (!watts && known->second != level))) {
      lpc_limited_.insert_or_assign(id, watts ? std::nullopt : level);
      const std::string limit = watts ? fmt::format("{:.0f} W", *watts) : fmt::format("SG-Ready {}", *level);
      log.info("{} limited to {} (consumption limit).", device->label(), limit);
    } else if (!limited && known != lpc_limited_.end()) {
      lpc_limited_.erase(known);
      log.info("{} no longer limited (consumption limit).", device->label());
    }
  }
}

// ---------------------------------------------------------------- where limits start

bool LimitTier::_start_limits(bool limit_active) {
  const ClsDevices cls = _get_cls_devices();
  std::set<std::string, std::less<>> steered;
  for (const auto& [thing_id, device] : cls) {
    if (device->figures_usable() && device->steered()) steered.insert(thing_id);
  }
  bool met = false;
  idle_.clear();
  cut_now_.clear();
  rises_take_ = 0.0;
  for (const auto& [thing_id, device] : cls) device->lpc_cuts_for_raise.clear();
  if (limit_active) {
    // A cut whose raise drew served it.
    std::erase_if(cut_for_, [&](const auto& cut) {
      const auto* raised = cls.find(cut.second);
      return raised == nullptr || _counted_power(cut.second, **raised).value_or(0.0) >= kDrawsNothing;
    });
    const std::set<std::string, std::less<>> starting = _pick_up_limits(cls, steered);
    met = _meet_limit_at_once(cls, starting, _cap_unmeasured(cls));
    _hold_idle_within_room(cls);
    if (!met) rises_take_ = _meet_rises(cls);
  } else {
    starting_.clear();
    sg_caps_.clear();
    power_limited_.clear();
    cut_for_.clear();
  }
  seen_steered_ = std::move(steered);
  return met;
}

std::set<std::string, std::less<>> LimitTier::_pick_up_limits(const ClsDevices& cls,
                                                             const std::set<std::string, std::less<>>& steered) {
  std::set<std::string, std::less<>> picked;
  for (const auto& [thing_id, device] : cls) {
    if (!steered.contains(thing_id) || seen_steered_.contains(thing_id)) continue;
    if (auto* hp = sg_ready_heat_pump(*device)) {
      // A level not known to be higher counts as Off: never raised on a guess.
      // At the highest level it can take it is held by nothing.
      const int standing = hp->sg_ready_level().value_or(SGReady::Off);
      if (standing < hp->top_sg_ready_level() || hp->lpc_sg_ready_limit) {
        hp->lpc_sg_ready_limit = std::min(hp->lpc_sg_ready_limit.value_or(SGReady::High), standing);
      }
      picked.insert(thing_id);
      continue;
    }
    const auto present = current_power_of(*device);
    if (!present) continue;
    auto& limit = lpc_kind_of(*device)->limit(*device);
    // Never below 0 W: a discharging battery stands at 0 W.
    const double standing = std::max(*present, MIN_LIMIT);
    limit = limit ? std::min(*limit, standing) : standing;
    picked.insert(thing_id);
  }
  return picked;
}

std::vector<std::string> LimitTier::_cap_unmeasured(const ClsDevices& cls) {
  std::vector<std::string> capped;
  for (const std::string& thing_id : prio_list) {
    const auto* found = cls.find(thing_id);
    if (found == nullptr || !draw_unknown(**found)) continue;
    BaseDevice& device = **found;
    if (auto* hp = sg_ready_heat_pump(device)) {
      // Its level unknown: switched down, never walked down from a guess. One
      // whose power alone reads null is counted from the grid meter.
      if (!hp->figures_usable() && !hp->lpc_sg_ready_limit) hp->lpc_sg_ready_limit = SGReady::Off;
      continue;
    }
    const LpcKind& kind = *lpc_kind_of(device);
    auto& limit = kind.limit(device);
    if (limit) continue;
    // Known switched off, it draws nothing: nothing to cap.
    if (kind.known_off != nullptr && kind.known_off(device)) continue;
    // Its limit starts at its most, and it counts at its limit in the cut
    // below, in priority order; one without a known most cannot be limited
    // (the passes say so).
    const auto most = kind.max_power(device, configurations);
    if (!most) continue;
    limit = *most;
    capped.push_back(thing_id);
  }
  return capped;
}

bool LimitTier::_meet_limit_at_once(const ClsDevices& cls, const std::set<std::string, std::less<>>& starting,
                                    const std::vector<std::string>& capped) {
  if (starting.empty() && capped.empty()) return false;
  // What each device counts now: its draw, or its limit where its draw is
  // not known. A discharge the daemon stops in this very cycle, after the
  // cut, is no room: of a battery under the limit, or one outside it that
  // its controller holds; one that nothing stops counts as the set-point
  // counts it.
  // A device its own controller takes lower in this cycle (a heat pump at
  // its owner's level that its steering brings down) counts at that: the
  // others are cut no further than the room it leaves requires.
  Counts counts;
  double counted = 0.0;
  for (const auto& [thing_id, device] : cls) {
    double count = std::max(_counted_power(thing_id, *device).value_or(0.0), 0.0);
    if (device->steered() && device->figures_usable()) {
      const auto* hp = sg_ready_heat_pump(*device);
      const auto will = hp != nullptr ? _draw_under_cap(*hp, hp->lpc_sg_ready_limit)
                                      : _draw_under(*device, lpc_kind_of(*device)->limit(*device).value_or(1e9));
      if (will) count = std::min(count, std::max(*will, 0.0));
    }
    counts.emplace(thing_id, count);
    counted += count;
  }
  const double aim = pid_lpc->setpoint + _discharge_outside_lpc(true);
  // Those starting where they stand and those nobody measured give way alike;
  // those steered all along keep the controller's pace.
  const auto [excess, cut] = _cut_lowest_first(cls, counts, counted - aim, [&](const std::string& id) {
    return starting.contains(id) || std::find(capped.begin(), capped.end(), id) != capped.end();
  });
  return cut && excess <= 0;
}

std::pair<double, bool> LimitTier::_cut_lowest_first(const ClsDevices& cls, const Counts& counts, double excess,
                                                     const std::function<bool(const std::string&)>& may_cut) {
  // Power limits lowered here, by thing id: the W each gave up.
  std::map<std::string, double, std::less<>> given_up;
  bool cut = false;
  for (const std::string& thing_id : prio_list) {
    if (excess <= 0) break;
    const auto* found = cls.find(thing_id);
    if (found == nullptr || !may_cut(thing_id)) continue;
    BaseDevice& device = **found;
    const auto counted = counts.find(thing_id);
    const double count = counted == counts.end() ? 0.0 : std::max(counted->second, 0.0);
    if (auto* hp = sg_ready_heat_pump(device)) {
      const int standing = std::min(hp->lpc_sg_ready_limit.value_or(SGReady::High),
                                    static_cast<int>(hp->sg_ready_level().value_or(SGReady::High)));
      if (standing <= SGReady::Off) continue;
      const auto [level, gives] = _sg_ready_level_that_fits(*hp, standing, count, excess);
      hp->lpc_sg_ready_limit = level;
      excess -= gives;
      cut = true;
      cut_now_.insert(thing_id);
      continue;
    }
    auto& limit = lpc_kind_of(device)->limit(device);
    const double from = limit ? std::min(*limit, count) : count;
    const double to = std::max(MIN_LIMIT, from - excess);
    if (to >= limit.value_or(count)) continue;
    given_up[thing_id] += from - to;
    excess -= count - std::min(count, to);
    limit = to;
    cut = true;
    cut_now_.insert(thing_id);
  }
  // A level step may free more than the excess: what it freed goes back to
  // the power limits cut before it, the highest priority first.
  for (auto it = prio_list.rbegin(); it != prio_list.rend() && excess < 0; ++it) {
    const auto gave = given_up.find(*it);
    if (gave == given_up.end()) continue;
    BaseDevice& device = **cls.find(*it);
    auto& limit = lpc_kind_of(device)->limit(device);
    const double back = std::min(-excess, gave->second);
    *limit += back;
    excess += back;
  }
  return {excess, cut};
}

double LimitTier::_make_room_below(const ClsDevices& cls, const std::string& raised, double short_by) {
  log.debug("Raising {} takes {} W beyond the room: the devices below it give way in this cycle.", raised,
            pyfmt::repr(short_by));
  Counts counts;
  double can_give = 0.0;
  for (const std::string& thing_id : prio_list) {
    if (thing_id == raised) break;
    const auto* found = cls.find(thing_id);
    // A cut nymea refuses frees nothing: the device draws what it draws.
    if (found == nullptr || !(*found)->reading_came() || (*found)->limit_refused()) continue;
    const auto count = _counted_power(thing_id, **found);
    if (count && *count > 0) {
      counts.emplace(thing_id, *count);
      can_give += *count;
    }
  }
  // Not enough below it: nobody is cut for a raise that cannot come.
  if (can_give < short_by) {
    log.debug("The devices below {} can give {} W of it: the raise waits.", raised, pyfmt::repr(can_give));
    return short_by;
  }
  const std::set<std::string, std::less<>> cut_before = cut_now_;
  const double left =
      _cut_lowest_first(cls, counts, short_by, [&](const std::string& id) { return counts.contains(id); }).first;
  BaseDevice& raised_device = **cls.find(raised);
  for (const std::string& thing_id : cut_now_) {
    if (cut_before.contains(thing_id)) continue;
    raised_device.lpc_cuts_for_raise.push_back(cls.find(thing_id)->get());
    if (sg_ready_heat_pump(**cls.find(thing_id)) != nullptr) cut_for_.insert_or_assign(thing_id, raised);
  }
  return left;
}

std::optional<double> LimitTier::_sg_ready_level_draw(const HeatPump& hp, int level) const {
  if (level <= SGReady::Off) return 0.0;
  const HeatingConfiguration* heating = configurations.heating_configs().find(hp.nymea_thing_id);
  if (heating == nullptr) return std::nullopt;
  if (level == SGReady::Standard) return heating->meanSgr2;
  if (level == SGReady::Increased) return heating->meanSgr3;
  return heating->maxElectricalPower * 1000.0;
}

std::optional<double> LimitTier::_draw_under(const BaseDevice& device, double limit) const {
  return device.controller != nullptr ? device.controller->draw_under(limit) : std::nullopt;
}

std::optional<double> LimitTier::_draw_under_cap(const HeatPump& hp, std::optional<int> cap) const {
  const auto level = hp.controller != nullptr ? hp.controller->level_under(cap) : std::nullopt;
  return level ? _sg_ready_level_draw(hp, *level) : std::nullopt;
}

double LimitTier::_raise_takes(const BaseDevice& device, double from, double to, double count) const {
  const auto then = _draw_under(device, to);
  if (!then) return 0.0;
  return std::max(0.0, *then - std::max(count, _draw_under(device, from).value_or(0.0)));
}

std::optional<LimitTier::DrawsNothing> LimitTier::_draws_nothing(const std::string& thing_id, BaseDevice& device,
                                                                 double consumption) {
  if (sg_ready_heat_pump(device) != nullptr || !device.steered() || !device.figures_usable()) return std::nullopt;
  const LpcKind& kind = *lpc_kind_of(device);
  const auto most = kind.max_power(device, configurations);
  if (!most) return std::nullopt;
  const double count = _counted_power(thing_id, device).value_or(0.0);
  if (count >= kDrawsNothing || device.reading_lags(kReadingSettles, true)) return std::nullopt;
  // Only where its controller knows it: what nobody knows keeps its pace.
  const auto will = _draw_under(device, *most);
  if (!will) return std::nullopt;
  return DrawsNothing{pid_lpc->setpoint - (consumption - count), *will >= kDrawsNothing};
}

double LimitTier::_least_within(const BaseDevice& device, double room) const {
  const LpcKind& kind = *lpc_kind_of(device);
  if (kind.step == nullptr || (kind.known_off != nullptr && kind.known_off(device))) return MIN_LIMIT;
  // A charger on: its minimum current on its phases, where that fits.
  const double least = kind.step(device, 0.0);
  return least <= room ? least : MIN_LIMIT;
}

void LimitTier::_hold_idle_within_room(const ClsDevices& cls) {
  std::optional<double> consumption;
  std::set<std::string, std::less<>> starting;
  for (const auto& [thing_id, device] : cls) {
    if (!device->controller) continue;
    if (!consumption) consumption = _room_consumption(cls);
    const auto nothing = _draws_nothing(thing_id, *device, *consumption);
    if (!nothing) continue;
    const LpcKind& kind = *lpc_kind_of(*device);
    auto& limit = kind.limit(*device);
    const double most = *kind.max_power(*device, configurations);
    const double room = std::max(nothing->room, MIN_LIMIT);
    const double ceiling = limit.value_or(most);
    if (!nothing->starts) {
      // Down at once to the least it takes, and no further while it stays
      // so: a ceiling that moved with the room would be written every cycle.
      idle_.insert(thing_id);
      if (ceiling > room) limit = _least_within(*device, room);
      continue;
    }
    starting.insert(thing_id);
    if (kind.step != nullptr) {
      // A charger: the relaxing pass gives it its minimum, or nothing.
      if (ceiling > room) limit = room;
      continue;
    }
    // It starts within the room: up to it when it starts, then down with it.
    idle_.insert(thing_id);
    if (!starting_.contains(thing_id) || ceiling > room) {
      if (room >= most) {
        limit.reset();
      } else {
        limit = room;
      }
    }
  }
  starting_ = std::move(starting);
}

double LimitTier::_meet_rises(const ClsDevices& cls) {
  double take = 0.0;
  for (const std::string& thing_id : prio_list) {
    const auto* found = cls.find(thing_id);
    HeatPump* hp = found != nullptr ? sg_ready_heat_pump(**found) : nullptr;
    if (hp == nullptr || hp->controller == nullptr || !hp->steered() || !hp->figures_usable()) continue;
    const auto standing = hp->sg_ready_level();
    const auto taken = hp->controller->level_under(hp->lpc_sg_ready_limit);
    if (!standing || !taken || *taken <= *standing) continue;
    const double count = _counted_power(thing_id, *hp).value_or(0.0);
    // A level whose draw is not known keeps the controller's pace.
    const auto then = _sg_ready_level_draw(*hp, *taken);
    if (!then || *then <= count) continue;
    const double room = std::max(pid_lpc->setpoint - _room_consumption(cls) - take, 0.0);
    // The highest level its controller asks for that the room, with what the
    // devices below it give, holds.
    int level = *standing;
    double rise = 0.0;
    for (int step = *taken; step > *standing; --step) {
      const auto draw = _sg_ready_level_draw(*hp, step);
      if (!draw) continue;
      const double takes = std::max(*draw - count, 0.0);
      if (takes <= room || _make_room_below(cls, thing_id, takes - room) <= 0) {
        level = step;
        rise = takes;
        break;
      }
    }
    if (level < *taken) hp->lpc_sg_ready_limit = level;
    take += rise;
  }
  return take;
}

std::pair<int, double> LimitTier::_sg_ready_level_that_fits(const HeatPump& hp, int above, double count,
                                                            double excess) const {
  for (int level = above - 1; level > SGReady::Off; --level) {
    // A level's draw that the configuration does not know is not guessed.
    const auto draw = _sg_ready_level_draw(hp, level);
    if (!draw) continue;
    // Stepped down, it draws no more than it does now.
    const double gives = count - std::min(count, std::max(*draw, 0.0));
    if (gives >= excess) return {level, gives};
  }
  return {SGReady::Off, count};
}

// ---------------------------------------------------------------- set-point and controller

double LimitTier::_get_pv_power() const {
  double total = 0.0;
  if (!pv_devices) return total;
  for (const auto& pv : *pv_devices) {
    checked("pv-power", pv->nymea_thing_id);
    // Without its figure it counts as producing nothing: the safe side.
    if (!pv->figures_usable()) continue;
    if (const auto power = current_power_of(*pv)) {
      total += *power;
    } else {
      fault("pv-power", pv->nymea_thing_id, logging::ERROR, 66,
            "PV Device {} has no currentPower state. cant summ total pv power.", pv->nymea_thing_id);
    }
  }
  return total;
}

double LimitTier::_discharge_outside_lpc(bool stopped_only) const {
  double discharge = 0.0;
  std::optional<bool> batteries_cls;
  for (const auto& device : devices) {
    const auto* battery = dynamic_cast<const Battery*>(device.get());
    if (battery == nullptr || !battery->figures_usable()) continue;
    if (!batteries_cls) batteries_cls = _get_device_cls_status(*battery, configurations.battery_config());
    const double power = battery->states().currentPower.value;
    if (*batteries_cls || power >= 0) continue;
    if (stopped_only && _draw_under(*battery, 0.0).value_or(power) < 0) continue;
    discharge += power;
  }
  return discharge;
}

double LimitTier::_room_consumption(const ClsDevices& cls) {
  double stopped = 0.0;
  for (const auto& [thing_id, device] : cls) {
    auto* battery = dynamic_cast<Battery*>(device.get());
    if (battery == nullptr || !battery->steered() || !battery->figures_usable()) continue;
    const double power = battery->states().currentPower.value;
    if (power >= 0) continue;
    const LpcKind& kind = *lpc_kind_of(*battery);
    const auto most = kind.max_power(*battery, configurations);
    // Only a discharge its controller goes on with is room; one it stops, or
    // whose fate nobody knows yet, is none.
    const auto will = _draw_under(*battery, kind.limit(*battery).value_or(most.value_or(0.0)));
    if (!will || *will >= 0) stopped += power;
  }
  return _calculate_cls_consumption(cls) - stopped;
}

double LimitTier::_get_lpc_setpoint() const {
  const double pv = _get_pv_power();
  // Batteries outside LPC control that discharge add to what the house may draw.
  const double discharge = _discharge_outside_lpc();
  const double setpoint = current_lpc * SAFETY_MARGIN - (pv + discharge);
  log.debug("Calculated PID setpoint: {}", pyfmt::repr(setpoint));
  return setpoint;
}

Pid LimitTier::_init_pid(double setpoint) const {
  Pid pid(clock_, 0.05, 0.0, 0.005, setpoint);
  pid.set_output_limits(-MAX_DOWN_LIMIT, MAX_UP_LIMIT);
  return pid;
}

// ---------------------------------------------------------------- relaxing

std::pair<std::optional<double>, double> LimitTier::_relax_limit(std::optional<double> lpc_power_limit,
                                                                 double max_device_power, double lpc_surplus_power) {
  if (!lpc_power_limit || *lpc_power_limit >= max_device_power) return {std::nullopt, lpc_surplus_power};
  const double new_limit = *lpc_power_limit + lpc_surplus_power;
  // At the maximum for one pass; the next pass removes the limit.
  if (new_limit >= max_device_power) return {max_device_power, new_limit - max_device_power};
  return {new_limit, 0.0};
}

double LimitTier::_get_power_potential_lower_prio_devices(const std::string& current_device_id) {
  const ClsDevices cls = _get_cls_devices();
  double power_of_lower_devices = 0.0;
  for (const std::string& thing_id : prio_list) {
    if (thing_id == current_device_id) break;
    const auto* found = cls.find(thing_id);
    if (found == nullptr) continue;
    const BaseDevice& device = **found;
    // Not read whole (yet, or now): nothing known to give up. Nor while nymea
    // refuses its limit: it draws what it draws.
    if (!device.figures_usable() || device.limit_refused()) continue;
    const auto present = current_power_of(device);
    // Listed, but read null: nothing known to give up either.
    const bool reads_null = device.listed_without_value("currentPower");
    checked("lower-priority", thing_id);
    if (const auto* hp = as_heat_pump(device)) {
      // No meter of its own, or its own power reads null: from the grid meter.
      const bool unmetered = hp->counted_without_own_meter();
      if (hp->has_interface("smartgridheatpump")) {
        const auto level = hp->sg_ready_level();
        if (!level) {
          // Listed but without a level it names: nothing known to give up.
          if (hp->writable("sgReadyMode") == nullptr) {
            fault("lower-priority", thing_id, logging::ERROR, 67,
                  "HeatPump {} has no sgReadyMode state.but is smartgridinterface", thing_id);
          }
          continue;
        }
        if (*level == SGReady::Off) continue;
        if (unmetered) {
          power_of_lower_devices += _estimated_heatpump_power();
        } else if (!present) {
          fault("lower-priority", thing_id, logging::ERROR, 68,
                "HeatPump {} has no currentPower state. cant estimate power", thing_id);
        } else if (hp->is_assignable_consumer_active()) {
          power_of_lower_devices += *present;
        }
      } else if (!hp->has_interface("smartmeterconsumer")) {
        power_of_lower_devices += _estimated_heatpump_power();
      } else if (!present) {
        if (!reads_null) {
          fault("lower-priority", thing_id, logging::ERROR, 69, "HeatPump {} has no currentPower state.", thing_id);
        }
      } else {
        power_of_lower_devices += *present;
      }
    } else if (!present) {
      if (!reads_null) {
        fault("lower-priority", thing_id, logging::ERROR, 73,
              "Device {} has no currentPower state. cant count its power", thing_id);
      }
    } else {
      power_of_lower_devices += *present;
    }
  }
  // Each device's own sum: one may be negative while another is not.
  checked("lower-priority-sum", current_device_id);
  if (power_of_lower_devices < 0) {
    fault("lower-priority-sum", current_device_id, logging::WARNING, 56,
          "Calculated power of lower priority devices is negative ({}). Setting to 0.",
          py_repr(power_of_lower_devices));
    return 0.0;
  }
  return power_of_lower_devices;
}

void LimitTier::_relax_lpc_limits(double lpc_surplus_power) {
  log.debug("Relax LPC limits towards no limit");
  const ClsDevices cls = _get_cls_devices();
  checked("relax-pid");
  if (!pid_lpc) {
    fault("relax-pid", "", logging::ERROR, 63, "No PID controller initialized. So LPC limit can't be lowered");
    return;
  }
  // The room under the set-point plus what the lower priorities could give up.
  const auto device_power_gap = [&](const std::string& thing_id) {
    const double lpc_gap = pid_lpc->setpoint - _room_consumption(cls);
    return lpc_gap + _get_power_potential_lower_prio_devices(thing_id);
  };
  // The room the raises of this pass leave under the set-point, once one
  // lets a device take more at once than the surplus it is given; what this
  // cycle's rises take is gone from it.
  std::optional<double> room;
  // What a raise that lets a device take more than the room left found: the
  // devices below it are cut for the rest in this same cycle, never a cycle
  // after it, or, where they cannot give it all, none is and the raise waits
  // (`left`: the W not found). Either ends the pass.
  struct Taken {
    double left = 0.0;
    bool cut = false;
  };
  const auto takes_room = [&](const std::string& thing_id, double takes) {
    if (takes <= 0) return Taken{};
    if (!room) room = pid_lpc->setpoint - _room_consumption(cls) - rises_take_;
    const double short_by = takes - std::max(*room, 0.0);
    if (short_by <= 0) {
      *room -= takes;
      return Taken{};
    }
    const double left = std::max(_make_room_below(cls, thing_id, short_by), 0.0);
    *room -= takes - left;
    return Taken{left, true};
  };
  for (auto it = prio_list.rbegin(); it != prio_list.rend(); ++it) {
    const std::string& thing_id = *it;
    const auto* found = cls.find(thing_id);
    if (found == nullptr) continue;
    BaseDevice& device = **found;
    const LpcKind& kind = *lpc_kind_of(device);
    // No reading at all yet: nothing to write its limit by.
    if (!device.reading_came()) continue;
    const auto max_power = kind.max_power(device, configurations);
    checked("relax", thing_id);
    if (!max_power) {
      fault("relax", thing_id, logging::ERROR, 65, "{} {} has no powerLimitConsumer state. can't relax limit",
            device.class_name(), thing_id);
      continue;
    }
    if (auto* hp = sg_ready_heat_pump(device)) {
      // One SG-Ready level at a time, only with room for the heat pump, and
      // not within a minute of the cap's last cut.
      if (hp->lpc_sg_ready_limit && !sg_cap_may_rise(thing_id)) {
        // Held: the surplus goes on.
      } else if (device_power_gap(thing_id) > *max_power) {
        const double count = _counted_power(thing_id, device).value_or(0.0);
        const std::optional<int> was = hp->lpc_sg_ready_limit;
        // A cut made for a raise that never drew: given back without the
        // dwell it started.
        const bool for_nothing = was && cut_for_.erase(thing_id) != 0;
        // The raise waits where the devices below cannot give all it takes.
        const auto keep_if_short = [&](const Taken& taken) {
          if (taken.left <= 0) return;
          hp->lpc_sg_ready_limit = was;
          hp->lpc_forget_cut_dwell = false;
        };
        // It takes the level its controller asks for, as far as its dwell
        // lets it; where that is not known, the next cycle's reading counts.
        if (!was || *was >= SGReady::Standard) {
          hp->lpc_sg_ready_limit.reset();
          if (for_nothing) hp->lpc_forget_cut_dwell = true;
          if (was && *was < SGReady::High) {
            const Taken taken = takes_room(thing_id, _draw_under_cap(*hp, std::nullopt).value_or(count) - count);
            keep_if_short(taken);
            if (taken.cut) return;
          }
        } else {
          hp->lpc_sg_ready_limit = SGReady::Standard;
          if (for_nothing) hp->lpc_forget_cut_dwell = true;
          keep_if_short(takes_room(thing_id, _draw_under_cap(*hp, SGReady::Standard).value_or(count) - count));
          return;
        }
      }
    } else if (idle_.contains(thing_id)) {
      // It draws nothing, its ceiling held where it would start: the
      // surplus goes on.
      continue;
    } else {
      // Without whole figures of its own it counts at its limit, so a raise
      // is counted in full at once; its controller never lets it draw more
      // than it does of itself.
      const auto present = draw_unknown(device) ? safe_power(device) : current_power_of(device);
      if (kind.step != nullptr && !present) {
        fault("relax", thing_id, logging::ERROR, 64,
              "Device {} has no currentPower state. So LPC limit can't be lowered", thing_id);
        continue;
      }
      // A kind with a step is raised only with room for more than one.
      if (kind.step == nullptr || device_power_gap(thing_id) > kind.step(device, *present)) {
        const std::optional<double> was = kind.limit(device);
        std::tie(kind.limit(device), lpc_surplus_power) = _relax_limit(was, *max_power, lpc_surplus_power);
        // Let go no sooner than a minute after it was taken: a switch taken
        // again within it would go on, off and on.
        if (was && !kind.limit(device) && !power_limit_may_end(thing_id)) kind.limit(device) = *max_power;
        // A charger that starts takes its minimum at once: a ceiling between
        // nothing and its minimum holds nothing.
        if (kind.step != nullptr && *present < kDrawsNothing && kind.limit(device)) {
          const double least = kind.step(device, *present);
          if (*kind.limit(device) < least && _draw_under(device, least).value_or(0.0) >= kDrawsNothing) {
            kind.limit(device) = least;
            lpc_surplus_power = 0.0;
          }
        }
        const Taken taken = takes_room(thing_id, _raise_takes(device, was.value_or(*max_power),
                                                             kind.limit(device).value_or(*max_power), *present));
        if (taken.left > 0) kind.limit(device) = was;
        if (taken.cut) return;
      }
    }
    if (lpc_surplus_power <= 0) return;
  }
}

// ---------------------------------------------------------------- enforcing

std::pair<double, double> LimitTier::_enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                    double lpc_deficit_power,
                                                    std::optional<double> current_device_power) {
  const double min_device_power = std::min(MIN_LIMIT, max_device_power);
  const double current_limit = lpc_power_limit ? std::min(*lpc_power_limit, max_device_power) : max_device_power;
  const double target_limit = current_limit + lpc_deficit_power;
  double new_limit = std::clamp(target_limit, min_device_power, max_device_power);
  // A device drawing less than its new limit is held at what it draws now.
  if (current_device_power && *current_device_power < new_limit) new_limit = *current_device_power;
  // Never below 0 W: a limit is a cap on consumption, never an order to feed in
  // (a discharging battery gets 0 W, not its negative power).
  new_limit = std::max(new_limit, MIN_LIMIT);
  const double actual_change = current_limit - new_limit;
  return {new_limit, lpc_deficit_power + actual_change};
}

void LimitTier::_enforce_lpc_limits(double lpc_deficit_power) {
  log.debug("Enforce LPC limits towards max limit");
  const ClsDevices cls = _get_cls_devices();
  // The room the others leave a device, W: what a device whose limit nymea
  // refuses is given, for when nymea takes it.
  std::optional<double> consumption;
  const auto room_left = [&](const std::string& thing_id, BaseDevice& device) {
    if (!pid_lpc) return 0.0;
    if (!consumption) consumption = _calculate_cls_consumption(cls);
    return pid_lpc->setpoint - (*consumption - _counted_power(thing_id, device).value_or(0.0));
  };
  for (const std::string& thing_id : prio_list) {
    const auto* found = cls.find(thing_id);
    if (found == nullptr) continue;
    BaseDevice& device = **found;
    // No reading at all yet: nothing to write its limit by. One never read
    // whole is limited by what its reading lists, counted at its limit.
    if (!device.reading_came()) continue;
    // nymea refuses its limit: what it gives up is not counted, and the next
    // is cut for it; its limit is the room the others leave it, so that once
    // nymea takes it, nothing is cut twice.
    const bool refused = device.limit_refused();
    if (auto* hp = sg_ready_heat_pump(device); hp != nullptr && refused) {
      const double room = room_left(thing_id, device);
      int level = std::min(hp->lpc_sg_ready_limit.value_or(SGReady::High), static_cast<int>(SGReady::High));
      while (level > SGReady::Off && _sg_ready_level_draw(*hp, level).value_or(room + 1.0) > room) --level;
      hp->lpc_sg_ready_limit = level;
      continue;
    }
    if (auto* hp = sg_ready_heat_pump(device)) {
      // One SG-Ready level per pass; the deficit stays as it was.
      auto& limit = hp->lpc_sg_ready_limit;
      if (!limit || *limit >= SGReady::Increased) {
        limit = SGReady::Standard;
        return;
      }
      if (*limit < SGReady::Standard) {
        limit = SGReady::Off;
        continue;
      }
      limit = SGReady::Off;
      return;
    }
    const LpcKind& kind = *lpc_kind_of(device);
    const auto max_power = kind.max_power(device, configurations);
    checked("enforce", thing_id);
    if (!max_power) {
      fault("enforce", thing_id, logging::ERROR, 71, "{} {} has no powerLimitConsumer state.", device.class_name(),
            thing_id);
      continue;
    }
    // Without its draw it counts as drawing the most its limit lets it: the
    // limit is not lowered to what it drew last.
    const bool unknown = draw_unknown(device);
    const auto present = unknown ? std::nullopt : current_power_of(device);
    if (!unknown && !present) {
      fault("enforce", thing_id, logging::ERROR, kind.no_power_code, "{} {} has no currentPower state.",
            kind.no_power_name, thing_id);
      continue;
    }
    if (refused) {
      kind.limit(device) = std::clamp(room_left(thing_id, device), MIN_LIMIT, *max_power);
      continue;
    }
    const auto [limit, deficit_left] = _enforce_limit(*max_power, kind.limit(device), lpc_deficit_power, present);
    kind.limit(device) = limit;
    lpc_deficit_power = deficit_left;
    // A tolerance of 1 W.
    if (lpc_deficit_power >= -1.0) return;
  }
}

}  // namespace solvane
