// The health report every 300 s: the running charging session, the mean
// cycle duration, and whether the battery discharges into the grid.
#include <numeric>
#include <string>
#include <vector>

#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {

logging::Logger& health_log = ems_detail::log();

constexpr double kPowerLogWindow = 150;  // s
constexpr double kHighLoopDuration = 1;  // s

double mean_of(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

void EMS::_health_report() {
  if (now() <= next_health_report_time) return;
  next_health_report_time = now() + health_report_interval;
  // The next pass keeps the pace: a reconnect brings no report of its own.
  *settings_.next_health_report = next_health_report_time;
  // Without charge-point control in this build there is no session to show
  // (add_controller said so once); the rest of the report still runs.
  if (use_case_charging() && subsystems().make_cp_controller) {
    if (!get_cp()) {
      health_log.warning(logging::Code{16}, "No charging point found.");
      return;
    }
    auto* controller = get_cp_controller();
    if (controller != nullptr) {
      const auto& session = controller->charging_session;
      if (session && session->started() && !session->finished()) session->report();
    } else if (!device_manager->goes_without(*get_cp())) {
      health_log.warning(logging::Code{85}, "No CP controller found.");
      return;
    }
  }
  const double mean = loop_duration_monitor.mean();
  health_log.info("Mean Loop Duration: {:.2f} seconds", mean);
  if (mean > kHighLoopDuration) health_log.warning(logging::Code{17}, "Loop duration is high: {:.2f} seconds", mean);
  check_battery_grid_discharge();
}

void EMS::check_battery_grid_discharge() {
  const auto battery_id = tarvell_config->battery_config().batteryThingId;
  if (!battery_id || battery_id->empty()) return;
  std::optional<std::string> ntp_id = tarvell_config->root_meter_id();
  if (ntp_id && ntp_id->empty()) ntp_id.reset();
  std::vector<std::string> thing_ids{*battery_id};
  if (ntp_id) thing_ids.push_back(*ntp_id);

  const auto reply = nycli->get_thing_power_logs(thing_ids, now() - kPowerLogWindow, std::nullopt, "SampleRate1Min");
  std::vector<double> battery_powers;
  std::vector<double> grid_powers;
  const auto entries = reply.is_object() ? reply.find("thingPowerLogEntries") : reply.end();
  if (entries != reply.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      // Entries without a thing id or a power are not counted.
      if (!entry.is_object()) continue;
      const auto thing = entry.find("thingId");
      const auto power = entry.find("currentPower");
      if (thing == entry.end() || !thing->is_string() || power == entry.end() || !power->is_number()) continue;
      const auto& thing_id = thing->get_ref<const std::string&>();
      if (thing_id == *battery_id) battery_powers.push_back(power->get<double>());
      if (ntp_id && thing_id == *ntp_id) grid_powers.push_back(power->get<double>());
    }
  }
  if (battery_powers.empty()) {
    health_log.warning(logging::Code{54}, "Battery logs are empty");
    return;
  }
  const double battery_mean = mean_of(battery_powers);
  if (grid_powers.empty()) {
    health_log.warning(logging::Code{55}, "ntp powerlogs are empty");
    return;
  }
  const double grid_mean = mean_of(grid_powers);
  if (battery_mean < -W_LIMIT_2MIN && grid_mean < -W_LIMIT_2MIN) {
    health_log.error(logging::Code{17},
              "Battery is discharging into the grid! Battery production in last 2 minutes: {:.0f} W, NTP surplus: {:.0f} W",
              battery_mean, grid_mean);
  }
}

}  // namespace solvane
