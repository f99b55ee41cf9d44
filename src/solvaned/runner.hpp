#pragma once
// The runner: pass after pass, a fresh EMS, the use-case gate, one device
// object per configured thing, one controller per controllable device, the
// main loop until it returns, the clean-up.
#include <functional>
#include <string>

#include "solvane/ems.hpp"
#include "solvane/foundation/condition_log.hpp"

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

// How a pass ended.
enum class PassEnd {
  Ran,           // its loop completed a cycle
  Failed,        // it ended before completing one
  ThingMissing,  // a configured thing that nymea does not list
};
struct PassOutcome {
  PassEnd end = PassEnd::Ran;
  std::string missing;  // ThingMissing: the thing, as the registry names it
};

// One pass. Returns when the next pass should begin: after the main loop
// returned, on the restart path (an error building the EMS after its
// connection, a lost nymea connection or a device added or removed before the
// loop runs: the error line, a 1 s pause, the clean-up), or after the clean-up
// when a configured thing is missing from nymea. ThingNotFoundError without a
// thing (a configuration that names no usable device) ends the daemon.
PassOutcome run_pass(const EmsSettings& settings, RunnerContext& context);

// The pause between passes. Consecutive failed passes back off 1, 2, 4 ... up
// to 30 s, and a pass that completed a cycle resets it. A missing thing is
// tried again every 5 s, logged when it goes missing and then once a minute.
// A pause the clock cuts short raises UserInterrupt.
class PassPacer {
 public:
  static constexpr double kMaxBackoff = 30;          // s
  static constexpr double kMissingRetry = 5;         // s
  static constexpr double kMissingLogInterval = 60;  // s

  explicit PassPacer(Clock& clock) : clock_(clock) {}
  void after(const PassOutcome& outcome);

 private:
  void pause(double seconds);

  Clock& clock_;
  int failures_ = 0;
  logging::RepeatedLine missing_line_{kMissingLogInterval};
};

// The creation and registration steps on an EMS whose gate is open: devices
// registered, controllers added. Throws ThingNotFoundError for a configuration
// that names no usable device.
void create_devices_and_controllers(EMS& ems);

}  // namespace solvane::daemon
