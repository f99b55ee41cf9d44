// The charging figures the schedules and the optimizer need (energy the car
// needs, the charge point's power range and phases), the needed energy in the
// charge point's schedule, and the charging session written to nymea.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "solvane/charging/charging_types.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {

logging::Logger& charging_eval_log = ems_detail::log();

constexpr double kPercent = 0.01;
constexpr double kKwPerAmpereAndPhase = 0.23;  // 230 V
constexpr double kFixedNeed = 1.0;             // kWh, every mode but PV-optimised

// The mode named by the first digit of optimizationMode's decimal text.
EvChargingMode charging_mode_of(int optimization_mode, const std::string& mode_text) {
  if (mode_text.empty() || std::isdigit(static_cast<unsigned char>(mode_text.front())) == 0) {
    throw ems_detail::InvalidChargingModeError(
        optimization_mode,
        fmt::format("invalid literal for int() with base 10: {}", pyfmt::py_repr(mode_text.substr(0, 1))));
  }
  try {
    return ev_charging_mode_from_value(mode_text.front() - '0');
  } catch (const ValueError& error) {
    throw ems_detail::InvalidChargingModeError(optimization_mode, error.what());
  }
}

// The energy the car needs in the configuration's charging mode, in kWh.
double energy_needed_by_mode(const ChargingConfiguration& config, const Car& car, const std::string& mode_text) {
  const auto mode = charging_mode_of(config.optimizationMode.value_or(value(EvChargingMode::UNSET)), mode_text);
  charging_eval_log.debug("Charging mode: {}", to_string(mode));
  switch (mode) {
    case EvChargingMode::PV_OPTIMIZED: {
      const double needed = static_cast<double>(config.targetPercentage - car.states().batteryLevel.value) * kPercent *
                            static_cast<double>(car.states().capacity.value) / Car::charging_efficiency;
      charging_eval_log.info("Energy needed for EV charging: {:.2f} kWh", needed);
      return needed;
    }
    case EvChargingMode::SCHEDULED:
      charging_eval_log.debug("Scheduled charging mode. Energy needed for charging will be set to 1 kWh.");
      return kFixedNeed;
    default:
      charging_eval_log.debug("Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 kWh.");
      return kFixedNeed;
  }
}

// The states `device` requires that no reading gave whole yet, named in its
// schema's order: what a line about a thing never read whole names.
std::string missing_states(const BaseDevice& device) {
  std::vector<std::string_view> missing;
  for (const StateField& field : device.state_class().fields()) {
    if (field.required && !device.last_read(field.name)) missing.push_back(field.name);
  }
  return missing.empty() ? std::string("no whole reading") : fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace

void ems_detail::eval_charging_config_logged(EMS& ems) {
  try {
    ems._eval_charging_config();
  } catch (const InvalidChargingModeError& error) {
    log().error(
        "The charging configuration's optimizationMode {} names no charging mode ({}); the charging figures "
        "stay as they are.",
        error.optimization_mode, error.what());
  }
}

// Where the configuration, the car or the charge point lacks something the
// figures need, an error names it and the evaluation stops, keeping the
// figures set so far.
void EMS::_eval_charging_config() {
  const ChargingConfiguration config = tarvell_config->charging_config();
  if (car_configured(config.carThingId)) {
    const std::string& car_id = *config.carThingId;
    auto device = device_manager->get_device_by_id(car_id);
    if (!device) {
      device = std::make_shared<Car>(car_id);
      charging_eval_log.info("Registering new car with thing ID {}.", car_id);
      device_manager->add_device(device);
      device_manager->update_devices();
    }
    const auto car = std::dynamic_pointer_cast<Car>(device);
    if (!car) {
      charging_eval_log.error("The charging configuration's car {} is a {}, not a car: charging figures not evaluated.",
                quote_thing_id(car_id), device->class_name());
      return;
    }
    const auto cp = get_cp();
    if (!cp) {
      charging_eval_log.error(
          "The charging configuration names a car but no registered charge point: charging figures not "
          "evaluated.");
      return;
    }
    cp->assigned_car = car;
    // No mode (a null) is no charging mode: the charge point stays off.
    const int optimization_mode = config.optimizationMode.value_or(value(EvChargingMode::UNSET));
    const std::string mode_text = std::to_string(optimization_mode);
    if (mode_text.size() != 1 && mode_text.size() != 4) {
      charging_eval_log.error(
          "The charging configuration's optimizationMode {} has {} digits instead of 1 or 4: charging figures "
          "not evaluated.",
          optimization_mode, mode_text.size());
      return;
    }
    if (!car->is_initialized()) {
      car_without_states_.holds(charging_eval_log, clock_.monotonic(),
                                "The car {} has no states yet ({}): charging figures not evaluated.", car->label(),
                                missing_states(*car));
      return;
    }
    car_without_states_.ends(charging_eval_log, clock_.monotonic());
    const auto level = car->states().batteryLevel.value;
    if (level > config.targetPercentage) {
      charging_eval_log.warning(logging::Code{19}, "Target charging level ({}%) is smaller than current battery level ({}%) of car.",
                  config.targetPercentage, level);
      tarvell_config->charging_energy_needed = 0;
    } else if (!config.optimizationEnabled) {
      charging_eval_log.info("EV optimization disabled. No energy will be needed for charging.");
      tarvell_config->charging_energy_needed = 0;
      _set_req_energy(0);
    } else {
      // The next schedule takes the new need into its context.
      tarvell_config->charging_energy_needed = energy_needed_by_mode(config, *car, mode_text);
    }
  } else {
    charging_eval_log.info("No car defined. EV optimization disabled. No energy will be needed for charging.");
    tarvell_config->charging_energy_needed = 0;
    if (is_enabled(HemsUseCase::Charging, tarvell_config->use_cases())) _set_req_energy(0);
  }

  const auto cp = get_cp();
  if (!cp) {
    charging_eval_log.error("No registered charge point for the charging configuration: its power range is not evaluated.");
    return;
  }
  if (!cp->is_initialized()) {
    charging_eval_log.error("The charge point {} has no states yet ({}): its power range is not evaluated.",
                            quote_thing_id(cp->nymea_thing_id), missing_states(*cp));
    return;
  }
  const auto& states = cp->states();
  const auto phases = states.phaseCount.value;
  tarvell_config->cp_min_power =
      static_cast<double>(phases * states.maxChargingCurrent.minValue) * kKwPerAmpereAndPhase;
  tarvell_config->cp_max_power =
      static_cast<double>(phases * states.maxChargingCurrent.maxValue) * kKwPerAmpereAndPhase;
  tarvell_config->cp_phase_count = static_cast<int>(phases);

  auto* controller = get_cp_controller();
  if (controller == nullptr) {
    charging_eval_log.warning(logging::Code{90}, "No CP controller found.");
    return;
  }
  controller->evaluate_opti_mode();
  charging_eval_log.debug("Cp min power: {:.2f} kW", tarvell_config->cp_min_power);
  charging_eval_log.debug("Cp max power: {:.2f} kW", tarvell_config->cp_max_power);
  charging_eval_log.debug("Cp number of phases: {}", tarvell_config->cp_phase_count);
}

void EMS::_set_req_energy(double value) {
  auto* controller = get_cp_controller();
  if (controller == nullptr) {
    charging_eval_log.warning(logging::Code{91}, "No CP controller found.");
    return;
  }
  if (!controller->schedule) {
    charging_eval_log.debug("Cannot set req_energy without a schedule");
    return;
  }
  if (!controller->schedule->context) {
    charging_eval_log.error("The charge point's schedule has no context: req_energy not set.");
    return;
  }
  controller->schedule->context->req_energy = value;
}

void EMS::_update_charging_session() {
  // Without charge-point control in this build there is no session to
  // publish; add_controller said so once, so the cycles stay quiet.
  if (!subsystems().make_cp_controller) return;
  auto* controller = get_cp_controller();
  if (controller == nullptr) {
    // A charge point the pass goes without has none: its own line says why.
    const auto cp = get_cp();
    if (!cp || !device_manager->goes_without(*cp)) charging_eval_log.warning(logging::Code{86}, "No CP controller found.");
    return;
  }
  if (!controller->charging_session) return;
  check(charging_session_config != nullptr, "The EMS holds no charging-session handler");
  // Written every cycle a session exists: nymea shows its figures as they grow.
  charging_session_config->set_data(controller->charging_session->sync_dict());
  charging_session_config->write_charging_session();
}

}  // namespace solvane
