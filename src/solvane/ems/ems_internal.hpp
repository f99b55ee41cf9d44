#pragma once
// Helpers the EMS's source files share.
#include <string>
#include <vector>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::ems_detail {

inline logging::Logger& log() {
  static logging::Logger& logger = logging::get_logger("solvane.ems");
  return logger;
}

// ['HemsUseCasePv', 'HemsUseCaseBattery'], as Python prints the list.
std::string use_cases_text(const std::vector<std::string>& use_cases);

}  // namespace solvane::ems_detail
