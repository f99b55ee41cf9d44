// Every controller's turn each cycle, and what changed configurations lead
// to: a rebuild of the schedules, a reset charge-point controller, dropped
// PV forecasts.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "solvane/charging/charging_types.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"

namespace solvane {

namespace {

logging::Logger& config_checks_log = ems_detail::log();

constexpr std::string_view kForecastCachePrefix = "pv_forecast_cached_";
constexpr std::string_view kForecastCacheSuffix = ".json";

bool is_forecast_cache_name(std::string_view name) {
  return name.size() >= kForecastCachePrefix.size() + kForecastCacheSuffix.size() &&
         name.starts_with(kForecastCachePrefix) && name.ends_with(kForecastCacheSuffix);
}

// Removes the cached PV forecasts in `dir`: regular files only, so a link
// planted under such a name is left alone, and so is what it points to.
// False once a file could not be removed; the rest is then left.
bool remove_cached_pv_forecasts(const std::string& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return error == std::errc::no_such_file_or_directory;
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (!is_forecast_cache_name(entries->path().filename().string())) continue;
    try {
      remove_regular_file(entries->path().string());
    } catch (const SafeFileError&) {
      return false;
    }
  }
  return !error;
}

std::string heating_configs_text(const ThingMap<HeatingConfiguration>& configs) {
  std::vector<std::string> items;
  for (const auto& [thing_id, config] : configs) items.push_back(pyfmt::py_repr(thing_id) + ": " + py_repr(config));
  return fmt::format("{{{}}}", fmt::join(items, ", "));
}

}  // namespace

void EMS::_apply_controllers() {
  _release_unmanaged_devices();
  // Under a consumption limit its devices go last, lowest priority first: a
  // cut that a raise needs is written, or refused, before the raise. Without
  // one the configured order stands.
  update_order_.clear();
  for (const auto& controller : controllers) update_order_.push_back(controller.get());
  if (consumption_limit_stands()) {
    const std::vector<std::string>& ranked = limit_tier->lpc_priority();
    const auto rank = [&ranked](const BaseController* controller) {
      const auto at = std::find(ranked.begin(), ranked.end(), controller->device().nymea_thing_id);
      return at == ranked.end() ? -1 : static_cast<int>(at - ranked.begin());
    };
    std::stable_sort(update_order_.begin(), update_order_.end(),
                     [&rank](const BaseController* a, const BaseController* b) { return rank(a) < rank(b); });
  }
  for (BaseController* controller : update_order_) {
    if (auto* cp_controller = dynamic_cast<CPControllerBase*>(controller)) {
      const auto& session = cp_controller->charging_session;
      if (session && session->state() == ChargingState::INTERRUPTED) {
        _trigger_rescheduling();
        cp_controller->charging_session.reset();
      }
    }
    // No decision from a broken figure: a controller held or left out keeps
    // its set-points, but the grid operator's limit reaches it all the same.
    if (steered(*controller)) {
      controller->update();
    } else if (controller->device().reading_came() && !device_manager->goes_without(controller->device())) {
      controller->apply_grid_limit();
    }
  }
}

bool EMS::_release_unmanaged_devices() {
  // A controller left out of steering lets go of what it forced, but for a
  // grid operator's limit in force; what that limit kept goes when it ends.
  const auto why_unmanaged = [this](const ReleaseNote& note) -> std::optional<std::string> {
    const auto own = std::find_if(controllers.begin(), controllers.end(), [&](const auto& controller) {
      return controller->device().nymea_thing_id == note.thing_id;
    });
    if (own == controllers.end()) return "left forced by an earlier run that no longer manages it";
    BaseController& controller = **own;
    const std::string* with = left_out_with(controller);
    if (with == nullptr) return std::nullopt;
    auto& kept = kept_for_grid_limit_[&controller];
    if (controller.holds_grid_limit(note.state)) {
      kept.insert(note.state);
      return std::nullopt;
    }
    if (kept.count(note.state) != 0) {
      // A limit that still stands may have let go of the device (its share
      // rose to all it can draw or make): then it is no longer needed.
      const bool production = dynamic_cast<const PV*>(&controller.device()) != nullptr;
      const char* kind = production ? "production" : "consumption";
      if (limit_tier && limit_tier->limit_of_kind_stands(production)) {
        return fmt::format("the {} limit still stands but no longer needs it", kind);
      }
      return fmt::format("the {} limit it carried has ended", kind);
    }
    if (*with == note.thing_id) return std::string("its readings are broken, so it is left out of steering");
    const auto cause = device_manager->get_device_by_id(*with);
    return fmt::format("it is left out of steering with {}, whose readings are broken", cause ? cause->label() : *with);
  };
  // An owner's change is newer than what was noted: given back in its place.
  for (const auto& controller : controllers) {
    if (left_out_with(*controller) != nullptr) controller->note_owner_changes();
  }
  const auto listed = [this](const std::string& thing_id) { return device_manager->lists(thing_id); };
  const bool all_released = release_ledger->release_unmanaged(*nycli, why_unmanaged, listed) == 0;
  // Kept only while noted and left out.
  for (auto it = kept_for_grid_limit_.begin(); it != kept_for_grid_limit_.end();) {
    const BaseController& controller = *it->first;
    std::erase_if(it->second, [&](const std::string& state) {
      return release_ledger->find(controller.device().nymea_thing_id, state) == nullptr;
    });
    it = it->second.empty() || left_out_with(controller) == nullptr ? kept_for_grid_limit_.erase(it) : std::next(it);
  }
  return all_released;
}

// The four areas are handled one by one: a problem in one (no charge-point
// controller) does not hold the others back.
void EMS::_check_configs_changed() {
  // Logs the change; `handle` does the area's own work; then a rebuild is
  // asked for (initialisation rebuilds right after its own check) and the
  // change counts as handled.
  const auto on_change = [this](double& stamp, const char* line, auto&& config_text, auto&& handle) {
    if (stamp <= 0) return;
    config_checks_log.info("{}", line);
    config_checks_log.debug("New config:");
    config_checks_log.debug("{}", config_text());
    handle();
    if (initialized) _trigger_rescheduling();
    stamp = 0;
  };
  TarvellEnergyConfigHandler& config = *tarvell_config;

  on_change(
      config.heating_last_changed, "Heating config changed.",
      [&] { return heating_configs_text(config.heating_configs()); }, [] {});
  on_change(
      config.charging_last_changed, "Charging config changed.", [&] { return py_repr(config.charging_config()); },
      [this] {
        if (use_case_charging()) ems_detail::eval_charging_config_logged(*this);
        auto* cp_controller = get_cp_controller();
        if (cp_controller == nullptr) {
          config_checks_log.warning(logging::Code{92}, "No CP controller found.");
          return;
        }
        cp_controller->disable();
        cp_controller->charging_session.reset();
        cp_controller->charging_config = tarvell_config->charging_config();
        // The rebuild asked for below waits for a run that is out, or for the
        // retry after a failed one: a mode that needs the optimizer's plan
        // gives up the constant schedule of the mode before at once.
        cp_controller->evaluate_opti_mode();
        _await_cp_plan();
      });
  on_change(
      config.pv_last_changed, "PV config changed.", [&] { return pyfmt::py_repr(config.pv_configs()); },
      [this] {
        // A run still going would write the old systems' forecasts back into
        // the cache; the rebuild asked for below runs with the new ones.
        _stop_reschedule_run();
        if (remove_cached_pv_forecasts(pv_forecast_cache_dir)) {
          config_checks_log.debug("Deleted cached pv forecasts");
        } else {
          config_checks_log.warning(logging::Code{18}, "Failed to delete cached PV forecasts");
        }
      });
  on_change(
      config.battery_last_changed, "Battery config changed.", [&] { return py_repr(config.battery_config()); }, [] {});
}

}  // namespace solvane
