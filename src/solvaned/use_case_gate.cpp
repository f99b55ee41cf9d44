/*
 * Decides from the handler's use-case list whether a pass may go on, and blocks the caller in a
 * polling loop while it may not. Each round sleeps on the clock, has the handler re-read its
 * configuration and tests the list again, so the wait changes the handler passed in. What the log
 * has said about the wait lives in the caller's UseCaseWait, which lets one wait span several
 * calls. The rest turns the handler's attributes into text for debug output.
 */
#include "solvaned/use_case_gate.hpp"

#include <algorithm>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvaned/logger_setup.hpp"

namespace solvane::daemon {
namespace {

using pyfmt::py_repr;
using Json = nlohmann::ordered_json;

template <typename V>
std::string map_repr(const ThingMap<V>& map) {
  std::string text = "{";
  for (const auto& [id, record] : map) {
    // The text starts as the single character "{", so a size above 1 means an entry precedes this
    // one; an empty map gives "{}".
    if (text.size() > 1) text += ", ";
    text += py_repr(id) + ": " + py_repr(record);
  }
  return text + "}";
}

std::string number(double value) { return py_repr(value); }

}  // namespace

const std::vector<std::vector<HemsUseCase>>& minimal_combinations() {
  // Built once and kept for the program's life: gate_open takes begin and end from separate calls,
  // which must refer to the same vector.
  static const std::vector<std::vector<HemsUseCase>> combinations = {
      {HemsUseCase::Pv},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Heating},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Battery},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Charging},
  };
  return combinations;
}

// Battery with Heating but no DynamicEPricing keeps the gate closed; Pv alone opens it. An empty
// combination would open it for every list, since all_of holds on an empty range.
bool gate_open(const std::vector<std::string>& use_cases) {
  return std::any_of(minimal_combinations().begin(), minimal_combinations().end(), [&](const auto& combination) {
    return std::all_of(combination.begin(), combination.end(),
                       [&](HemsUseCase use_case) { return is_enabled(use_case, use_cases); });
  });
}

void wait_for_use_cases(TarvellEnergyConfigHandler& tarvell_config, Clock& clock, UseCaseWait& said) {
  auto& log = daemon_log();
  while (!gate_open(tarvell_config.use_cases())) {
    // An error leaving the sleep or the re-read keeps `since` set, so the next call with the same
    // `said` logs no second start.
    if (!said.since) {
      // The combinations of minimal_combinations(), in words.
      log.warning("No use case that solvaned steers is enabled ({}): waiting until PV, or dynamic pricing with "
                  "heating, battery or charging, is enabled in the energy plugin.",
                  py_repr(Json(tarvell_config.use_cases())));
      said.since = clock.monotonic();
    }
    log.debug("Waiting for available Use cases...");
    clock.sleep(0.5);
    tarvell_config.update_all();
  }
  // Also reached when the gate is already open on entry, which ends a wait begun by an earlier
  // call: begun at 100 s and open at 130 s, it logs 30 s. The reset lets a later wait be announced
  // again.
  if (said.since) {
    log.warning("The wait for use cases ended after {:.0f} s: {}.", clock.monotonic() - *said.since,
                py_repr(Json(tarvell_config.use_cases())));
    said.since.reset();
  }
}

void wait_for_use_cases(TarvellEnergyConfigHandler& tarvell_config, Clock& clock) {
  UseCaseWait said;
  wait_for_use_cases(tarvell_config, clock, said);
}

std::vector<std::pair<std::string, std::string>> tarvell_config_attributes(const TarvellEnergyConfigHandler& c) {
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"battery_config", py_repr(c.battery_config())},
      {"battery_last_changed", number(c.battery_last_changed)},
      {"charging_config", py_repr(c.charging_config())},
      {"charging_energy_needed", number(c.charging_energy_needed)},
      {"charging_last_changed", number(c.charging_last_changed)},
      {"charging_optimization_config", py_repr(c.charging_optimization_config())},
      {"charging_optimization_last_changed", number(c.charging_optimization_last_changed)},
      {"cp_max_power", number(c.cp_max_power)},
      {"cp_min_power", number(c.cp_min_power)},
      {"cp_phase_count", py_repr(c.cp_phase_count)},
      {"dev_config_pv_surplus", py_repr(c.dev_config_pv_surplus())},
      {"dyn_e_pricing_config", py_repr(c.dyn_e_pricing_config())},
      {"dyn_e_pricing_last_changed", number(c.dyn_e_pricing_last_changed)},
      {"ems_config", py_repr(c.ems_config())},
      {"first_update_done", py_repr(c.first_update_done())},
      {"grid_support_thing_id", py_repr(c.grid_support_thing_id())},
      {"heating_configs", map_repr(c.heating_configs())},
      {"heating_last_changed", number(c.heating_last_changed)},
      {"heating_rod_config", py_repr(c.heating_rod_config())},
      {"heating_rod_last_changed", number(c.heating_rod_last_changed)},
      {"phase_limit", py_repr(c.phase_limit())},
      {"pv_configs", py_repr(c.pv_configs())},
      {"pv_last_changed", number(c.pv_last_changed)},
      {"root_meter_id", py_repr(c.root_meter_id())},
      {"switch_configs", map_repr(c.switch_configs())},
      {"switch_last_changed", number(c.switch_last_changed)},
      {"system_initialized", py_repr(c.system_initialized())},
      {"use_cases", py_repr(Json(c.use_cases()))},
      {"use_cases_last_changed", number(c.use_cases_last_changed)},
  };
  // Pairs compare by name first, and the names are distinct, so the texts never decide the order.
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

void print_tarvell_config(const TarvellEnergyConfigHandler& tarvell_config) {
  for (const auto& [name, text] : tarvell_config_attributes(tarvell_config)) {
    daemon_log().debug("{}: {}", name, text);
  }
}

}  // namespace solvane::daemon
