#pragma once
// The runner: pass after pass, a fresh EMS, the use-case gate, one device
// object per configured thing, one controller per controllable device, the
// main loop until it returns, the clean-up.
#include <functional>

#include "solvane/ems.hpp"

namespace solvane {
class Clock;
}

namespace solvane::daemon {

struct Options;

struct RunnerContext {
  NymeaClientFactory client_factory;
  Clock& clock;
  Subsystems subsystems;
  // After a stop request: lets the clock pause again, so that the clean-up
  // can wait for what it waits for.
  std::function<void()> clear_interrupt;
  // Set on every EMS as its between-cycles hook (the inspection shell).
  std::function<void(EMS&)> interpreter_hook;
};

EmsSettings ems_settings(const Options& options);

// Never returns: ends by an error (fatal configuration errors, SystemExit) or
// UserInterrupt, after cleaning up the EMS of the pass.
[[noreturn]] void runner(const Options& options, RunnerContext& context);

// One pass. Returns when the next pass should begin: after the main loop
// returned, or on the restart path (an error building the EMS after its
// connection, a lost nymea connection or a device added or removed before the
// loop runs: the error line, a 1 s pause, the clean-up).
void run_pass(const EmsSettings& settings, RunnerContext& context);

// The creation and registration steps on an EMS whose gate is open: devices
// registered, controllers added. Throws ThingNotFoundError for a configuration
// that names no usable device.
void create_devices_and_controllers(EMS& ems);

}  // namespace solvane::daemon
