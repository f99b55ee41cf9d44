#pragma once
// Helpers the EMS's source files share.
#include <string>
#include <vector>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {
class EMS;
}

namespace solvane::ems_detail {

inline logging::Logger& log() {
  static logging::Logger& logger = logging::get_logger("solvane.ems");
  return logger;
}

// ['HemsUseCasePv', 'HemsUseCaseBattery'], as Python prints the list.
std::string use_cases_text(const std::vector<std::string>& use_cases);

// The once-per-EMS line when the optimizer client is not available.
inline constexpr const char* kOptimizerUnavailable =
    "The cloud optimizer client is not available: schedules are built without it.";

// The charging configuration's optimizationMode names no charging mode.
class InvalidChargingModeError : public ValueError {
 public:
  InvalidChargingModeError(int optimization_mode_, const std::string& message)
      : ValueError(message), optimization_mode(optimization_mode_) {}
  int optimization_mode;
};

// EMS::_eval_charging_config, except that a charging configuration whose
// optimizationMode names no charging mode is logged with its value and leaves
// the charging figures as they are: one bad record must not restart the EMS
// on every pass.
void eval_charging_config_logged(EMS& ems);

}  // namespace solvane::ems_detail
