// The model of the grid-limit tiers: construction, the LPC priority list, the
// CLS flags, the power sums and the reset; and the per-cycle entry point.
#include "solvane/power_flow_manager/power_flow_constrains.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cmath>

#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/power_flow_constrains_internal.hpp"

namespace solvane {

namespace power_flow_constrains::detail {

std::optional<double> current_power_of(const BaseDevice& device) {
  if (!device.is_initialized()) return std::nullopt;
  const BaseStates& record = device.base_states();
  const StateField* field = record.schema().find("currentPower");
  if (field == nullptr || !field->present(record)) return std::nullopt;
  const std::any value = field->value(record);
  if (const auto* real = std::any_cast<double>(&value)) return *real;
  if (const auto* whole = std::any_cast<StateInt>(&value)) return static_cast<double>(*whole);
  return std::nullopt;
}

double required_current_power(const BaseDevice& device) {
  if (const auto power = current_power_of(device)) return *power;
  throw LookupError(fmt::format("Device {} has no currentPower state.", device.nymea_thing_id));
}

std::optional<std::string> pv_thing_id(const nlohmann::ordered_json& pv_config) {
  if (!pv_config.is_object()) return std::nullopt;
  const auto found = pv_config.find("pvThingId");
  if (found == pv_config.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<double> kw_peak(const nlohmann::ordered_json& pv_config) {
  if (!pv_config.is_object()) return std::nullopt;
  const auto found = pv_config.find("kwPeak");
  if (found == pv_config.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace power_flow_constrains::detail

using namespace power_flow_constrains;
using power_flow_constrains::detail::as_heat_pump;
using power_flow_constrains::detail::current_power_of;
using power_flow_constrains::detail::kReadingSettles;
using power_flow_constrains::detail::lpc_kind_of;
using power_flow_constrains::detail::LPC_KIND_COUNT;
using power_flow_constrains::detail::LpcKind;
using power_flow_constrains::detail::rank_of;
using power_flow_constrains::detail::required_current_power;
using power_flow_constrains::detail::sg_ready_heat_pump;
using pyfmt::py_repr;

LimitTier::LimitTier(DeviceManager& device_manager_, std::shared_ptr<GridSupport> grid_device_,
                     std::shared_ptr<EnergyMeter> ntp_device_,
                     std::optional<std::vector<std::shared_ptr<PV>>> pv_devices_,
                     TarvellEnergyConfigHandler& configurations_, const Clock& clock)
    : devices(device_manager_.devices()),
      device_manager(device_manager_),
      grid_device(std::move(grid_device_)),
      ntp_device(std::move(ntp_device_)),
      pv_devices(std::move(pv_devices_)),
      configurations(configurations_),
      log(get_logger()),
      clock_(clock) {
  prio_list = _get_priolist();
}

logging::Logger& LimitTier::get_logger() {
  return logging::get_logger("solvane.power_flow_manager.power_flow_constrains.LimitTier");
}

void LimitTier::update_limits() {
  update_lpc_limits();
  update_lpp_limits();
  faults_.sweep(log, monotonic());
}

void LimitTier::_read_box_limits() {
  const GridSupport& box = *grid_device;
  if (box.is_initialized() && !box.reading_broken()) {
    const auto& states = box.states();
    last_lpc_ = BoxLimit{states.isLpcActive.value, states.lpcValue.value};
    last_lpp_ = BoxLimit{states.isLppActive.value, states.lppValue.value};
    lpc_limit = last_lpc_;
    lpp_limit = last_lpp_;
    box_unknown_.ends(log, monotonic());
    return;
  }
  // A broken reading: what of it is whole counts, the rest is the last known.
  const auto from_reading = [&](const char* active_state, const char* value_state,
                                const std::optional<BoxLimit>& last) -> std::optional<BoxLimit> {
    std::optional<BoxLimit> limit = last;
    if (const auto active = box.whole_in_broken_reading(active_state)) {
      limit = BoxLimit{std::any_cast<bool>(*active), last ? last->value : 0.0};
    }
    if (!limit) return std::nullopt;
    if (const auto value = box.whole_in_broken_reading(value_state)) limit->value = std::any_cast<double>(*value);
    return limit;
  };
  lpc_limit = from_reading("isLpcActive", "lpcValue", last_lpc_);
  lpp_limit = from_reading("isLppActive", "lppValue", last_lpp_);
  if (!lpc_limit || !lpp_limit) {
    box_unknown_.holds(log, monotonic(),
                       "The grid operator's control box {} has given no whole reading of its {}: that limit is not "
                       "known, and the limits stay as they are until it is.",
                       box.label(), !lpc_limit && !lpp_limit ? "limits" : !lpc_limit ? "consumption limit" : "production limit");
  } else {
    box_unknown_.ends(log, monotonic());
  }
}

std::optional<double> LimitTier::safe_power(BaseDevice& device) const {
  const LpcKind* kind = lpc_kind_of(device);
  if (kind == nullptr) return current_power_of(device);
  // A switch-off that landed is a known draw, whatever else is not known.
  if (kind->known_off != nullptr && kind->known_off(device)) return 0.0;
  auto most = kind->max_power(device, configurations);
  if (!most) return current_power_of(device);
  if (const auto& limit = kind->limit(device)) most = std::min(*most, std::max(*limit, 0.0));
  return most;
}

bool LimitTier::draw_unknown(const BaseDevice& device) {
  if (!device.reading_came()) return false;
  if (!device.figures_usable()) return true;
  return device.listed_without_value("currentPower");
}

bool LimitTier::meter_usable() const { return ntp_device->figures_usable(); }

std::vector<std::string> LimitTier::_get_priolist() const {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& device : devices) {
    if (const LpcKind* kind = lpc_kind_of(*device)) ranked.emplace_back(rank_of(*kind), device->nymea_thing_id);
  }
  // Devices of one kind keep the registry's order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  std::vector<std::string> shown;
  for (auto& [r, id] : ranked) {
    shown.push_back(py_repr(id));
    ids.push_back(std::move(id));
  }
  log.debug("Priority list for LPC limits: {}", pyfmt::py_list(shown));
  return ids;
}

std::optional<bool> LimitTier::_get_device_cls_status(const BaseDevice& device,
                                                      const nlohmann::ordered_json& config) const {
  const auto found = config.is_object() ? config.find("controllableLocalSystem") : config.end();
  if (!config.is_object() || found == config.end()) {
    no_cls_flag_.holds(log, monotonic(), {.subject = device.nymea_thing_id},
                       "Device {} {} does not have controllableLocalSystem configured.", device.class_name(),
                       device.nymea_thing_id);
    return false;
  }
  no_cls_flag_.ends(log, monotonic(), device.nymea_thing_id);
  // A null or a value of another type is neither yes nor no.
  if (!found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

LimitTier::ClsDevices LimitTier::_get_cls_devices() {
  ClsDevices cls;
  // Each single record is read once per call, and only when a device needs it.
  std::array<std::optional<bool>, LPC_KIND_COUNT> kind_flags;
  // A heat pump has a record of its own.
  const auto heat_pump_is_cls = [&](const HeatPump& hp) {
    const HeatingConfiguration* heating = configurations.heating_configs().find(hp.nymea_thing_id);
    if (heating == nullptr) {
      // Not limited without its record, as a heat pump with the flag off.
      no_heating_config_.holds(log, monotonic(), {.subject = hp.nymea_thing_id},
                               "HeatPump {} has no heating configuration: it is not limited under LPC.",
                               hp.nymea_thing_id);
      return false;
    }
    no_heating_config_.ends(log, monotonic(), hp.nymea_thing_id);
    return _get_device_cls_status(hp, *heating);
  };
  for (const auto& device : devices) {
    const LpcKind* kind = lpc_kind_of(*device);
    if (kind == nullptr) continue;
    bool is_cls = false;
    if (kind->cls_flag == nullptr) {
      is_cls = heat_pump_is_cls(*as_heat_pump(*device));
    } else {
      auto& flag = kind_flags.at(rank_of(*kind));
      if (!flag) flag = kind->cls_flag(configurations);
      is_cls = *flag;
    }
    if (is_cls) {
      cls.put(device->nymea_thing_id, device);
      continue;
    }
    kind->limit(*device).reset();
    if (auto* hp = as_heat_pump(*device)) hp->lpc_sg_ready_limit.reset();
  }
  return cls;
}

double LimitTier::_sum_all_hems_devices() const {
  double sum = 0.0;
  for (const auto& device : devices) {
    if (!device->has_interface("smartmeterconsumer") && !device->has_interface("smartmeterproducer")) continue;
    // Not read whole yet: its broken reading is the EMS's condition.
    if (!device->is_initialized()) continue;
    if (const auto* hp = dynamic_cast<const HeatPump*>(device.get())) {
      // Its power reads null: it is counted in the grid meter's estimate.
      if (!hp->is_assignable_consumer_active() || hp->counted_without_own_meter()) continue;
    }
    const auto power = current_power_of(*device);
    if (!power) {
      no_current_power_.holds(log, monotonic(), {.subject = device->nymea_thing_id},
                              "Device {} has no currentPower state.", device->nymea_thing_id);
      continue;
    }
    no_current_power_.ends(log, monotonic(), device->nymea_thing_id);
    sum += *power;
  }
  return sum;
}

double LimitTier::_estimated_heatpump_power() const {
  // Without the meter's figure, or one of those it is told apart from, the
  // heat pump counts as much as it does while switched off: the safe side.
  if (!meter_usable()) return VIRTUAL_HEATPUMP_CONSUMPTION;
  for (const auto& device : devices) {
    const bool metered = device->has_interface("smartmeterconsumer") || device->has_interface("smartmeterproducer");
    if (metered && !device->figures_usable()) return VIRTUAL_HEATPUMP_CONSUMPTION;
  }
  return ntp_device->states().currentPower.value - _sum_all_hems_devices();
}

std::optional<double> LimitTier::_counted_power(const std::string& thing_id, BaseDevice& device) {
  // No reading at all yet: nothing to count.
  if (!device.reading_came()) return std::nullopt;
  const auto* hp = as_heat_pump(device);
  // An SG-Ready heat pump without a meter of its own, or whose own power
  // reads null: estimated from the grid meter while running, a fixed figure
  // while switched off; one whose level was never read counts as running, the
  // safe side. A metered one without whole figures counts on the safe side
  // below.
  const bool own_meter_missing =
      hp != nullptr && (!hp->has_interface("smartmeterconsumer") ||
                        (device.figures_usable() && hp->counted_without_own_meter()));
  if (own_meter_missing && hp->writable("sgReadyMode") != nullptr) {
    checked("sg-ready-mode", thing_id);
    const auto mode = hp->last_read_as<std::string>("sgReadyMode");
    if (mode && !HeatPump::sg_ready_level_of(*mode)) {
      // Counted as running: the larger figure keeps the limit on the safe side.
      fault("sg-ready-mode", thing_id, logging::ERROR, 75, "HeatPump {} reports the unknown SG-Ready mode {}",
            thing_id, py_repr(*mode));
    }
    const auto level = hp->sg_ready_level();
    return level && *level == SGReady::Off ? VIRTUAL_HEATPUMP_CONSUMPTION : _estimated_heatpump_power();
  }
  if (draw_unknown(device)) return safe_power(device);
  const auto present = current_power_of(device);
  if (!present) {
    no_current_power_.holds(log, monotonic(), {.subject = thing_id}, "Device {} has no currentPower state.",
                            thing_id);
    return std::nullopt;
  }
  no_current_power_.ends(log, monotonic(), thing_id);
  if (hp != nullptr && !hp->is_assignable_consumer_active()) return std::nullopt;
  // A reading older than the cut that nymea took shows what the device drew
  // before it: switched off, it draws nothing; else no more than its limit,
  // or its SG-Ready cap's level.
  if (const LpcKind* kind = lpc_kind_of(device);
      kind != nullptr && !device.limit_refused() && device.reading_lags(kReadingSettles)) {
    if (kind->known_off != nullptr && kind->known_off(device)) return 0.0;
    std::optional<double> most = kind->limit(device);
    if (const auto* sg = sg_ready_heat_pump(device); sg != nullptr && sg->lpc_sg_ready_limit) {
      most = _sg_ready_level_draw(*sg, *sg->lpc_sg_ready_limit);
    }
    if (most && *most < *present) return std::max(*most, 0.0);
  }
  return present;
}

double LimitTier::_calculate_cls_consumption() { return _calculate_cls_consumption(_get_cls_devices()); }

double LimitTier::_calculate_cls_consumption(const ClsDevices& cls) {
  double total = 0.0;
  for (const auto& [thing_id, device] : cls) {
    const auto power = _counted_power(thing_id, *device);
    if (!power) continue;
    log.debug("Device {} current power: {}", thing_id, pyfmt::repr(*power));
    total += *power;
  }
  log.debug("Total CLS consumption calculated: {}", pyfmt::repr(total));
  return total;
}

double LimitTier::monotonic() const { return clock_.monotonic(); }

void LimitTier::_reset_limits() {
  log.debug("Resetting LPC limits to default values.");
  for (const auto& device : devices) {
    const LpcKind* kind = lpc_kind_of(*device);
    if (kind == nullptr) continue;
    if (auto* hp = sg_ready_heat_pump(*device)) {
      hp->lpc_sg_ready_limit.reset();
    } else {
      kind->limit(*device).reset();
    }
  }
}

}  // namespace solvane
