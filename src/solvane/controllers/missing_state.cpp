/*
 * Reports a state a device lacks once per flag: the caller owns it, and later calls return early.
 */
#include "solvane/controllers/missing_state.hpp"

namespace solvane {

void report_missing_state(logging::Logger& log, bool& reported, const std::string& what, const char* state,
                          const char* consequence) {
  if (reported) return;
  reported = true;
  log.error("{} lacks the state {}; {}.", what, state, consequence);
}

}  // namespace solvane
