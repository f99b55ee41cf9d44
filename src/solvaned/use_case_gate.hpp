#pragma once
// The gate before a pass creates devices: it opens once the energy plugin
// enables a combination of use cases that gives the daemon something to steer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solvane/foundation/hems_use_case.hpp"

namespace solvane {
class Clock;
class TarvellEnergyConfigHandler;
}  // namespace solvane

namespace solvane::daemon {

// PV alone, or dynamic pricing with heating, battery or charging.
const std::vector<std::vector<HemsUseCase>>& minimal_combinations();

// Whether one of the minimal combinations is enabled in `use_cases`.
bool gate_open(const std::vector<std::string>& use_cases);

// A wait at the gate as the log told it: said once at the default level when
// it begins and once when it ends, however many passes it lasts (the runner
// keeps one across its passes).
struct UseCaseWait {
  std::optional<double> since;  // monotonic s, while the wait is said
};

// Returns at once when the gate is open; otherwise re-reads the configuration
// every 0.5 s until it is. Errors of the re-reads pass out; the clock's pause
// is where a stop request ends the wait.
void wait_for_use_cases(TarvellEnergyConfigHandler& tarvell_config, Clock& clock, UseCaseWait& said);
// A wait said on its own.
void wait_for_use_cases(TarvellEnergyConfigHandler& tarvell_config, Clock& clock);

// The handler's attributes by name, sorted, each with its text form.
std::vector<std::pair<std::string, std::string>> tarvell_config_attributes(const TarvellEnergyConfigHandler& tarvell_config);

// Logs each attribute at debug level as "name: value". A diagnostic aid.
void print_tarvell_config(const TarvellEnergyConfigHandler& tarvell_config);

}  // namespace solvane::daemon
