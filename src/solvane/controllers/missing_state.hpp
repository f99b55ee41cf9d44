#pragma once
// A device whose interface promises states it does not report: said once,
// then the action that needs them is skipped.
#include <string>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {

// Logs "<what> lacks the state <state>; <consequence>." as an error unless
// `reported` is set already, and sets it.
void report_missing_state(logging::Logger& log, bool& reported, const std::string& what, const char* state,
                          const char* consequence);

}  // namespace solvane
