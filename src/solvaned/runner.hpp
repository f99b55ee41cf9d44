#pragma once
// The runner: pass after pass, a fresh EMS, the use-case gate, one device
// object per configured thing, one controller per controllable device, the
// main loop until it returns, the clean-up.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "solvane/ems.hpp"
#include "solvane/foundation/condition_log.hpp"
#include "solvaned/use_case_gate.hpp"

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
  Ran,           // its loop ended on a change it follows (use cases, devices)
  Failed,        // it ended before completing a cycle, or its loop on an error
  Reconnect,     // it completed cycles, then lost its connection to nymea
  ThingMissing,  // a configured thing that nymea does not list
};
struct PassOutcome {
  PassEnd end = PassEnd::Ran;
  // ThingMissing: the thing, as the registry names it.
  std::string missing;
  // s the pass ran normally (from its first completed cycle).
  double ran_for = 0;
  // The pass lost its connection to nymea: the next one meets a nymea that
  // may be starting again.
  bool nymea_lost = false;
};

// The pause between passes, and the wait for a missing thing within one.
// Consecutive failed passes back off 1, 2, 4 ... up to 30 s; a pass that ran
// normally for a minute, or ended on a change it follows, starts the back-off
// anew. A pass that completed cycles and then lost nymea (an update, a
// restart) is followed by the next after its own second of pause, whatever
// came before: a grid limit must not wait out a back-off.
//
// A configured thing that nymea does not list is waited for only while nymea
// may still be starting (the daemon's first passes, and those after a lost
// connection), for at most kStartGrace from the first look that missed it,
// looking again every 5 s; then, and at once at any other time, the pass goes
// on without it: a grid operator's limit must not wait for a thing that
// stays away. The missing thing is one lasting condition over the passes,
// logged when it starts, again once the pass goes on without it, at most once
// a minute while it lasts (the EMS says it while it runs), and once more when
// nymea lists everything again. A pause the clock cuts short raises
// UserInterrupt.
class PassPacer {
 public:
  static constexpr double kMaxBackoff = 30;          // s
  static constexpr double kMissingRetry = 5;         // s
  static constexpr double kMissingLogInterval = 60;  // s
  // s a pass must run normally for its failing end to count as the first.
  static constexpr double kSteadyPass = 60;
  // s a starting nymea is given to list every configured thing: three more
  // looks after the first, for a plugin that lists its things a few seconds
  // after nymea answers; short, since a limit standing at boot is met only
  // once the pass runs.
  static constexpr double kStartGrace = 15;

  // `missing_log`: where the missing things are said, shared with the passes'
  // settings (EmsSettings::missing_things); without one, the pacer's own.
  explicit PassPacer(Clock& clock, std::shared_ptr<logging::ConditionLog> missing_log = nullptr);
  void after(const PassOutcome& outcome);
  // `thing` (as the registry names it) is missing at a pass's start. Within
  // the grace: the line when due, the pause before the next look, and true.
  // Past it, or when nymea was not starting: false, nothing said (the EMS
  // says that it goes on without the thing).
  bool wait_for_missing(const std::string& thing);
  // While nymea holds no EMS configuration: the line when due, then the
  // pause before the next look.
  void no_ems_config();
  // Nothing is missing (any more): "Ended after N s: <the line>" after a wait.
  void found();
  // The wait at the use-case gate, said once however many passes it lasts.
  UseCaseWait& use_case_wait() { return use_case_wait_; }

 private:
  void pause(double seconds);
  void wait_for(const std::string& line);

  Clock& clock_;
  int failures_ = 0;
  // nymea may still be starting: no pass got past its look for the things
  // since the daemon started or the connection was lost.
  bool nymea_starting_ = true;
  // Monotonic s: the end of the grace, from the first look that missed a thing.
  std::optional<double> grace_ends_;
  // What a pass waits for; another thing missing is logged at once.
  std::shared_ptr<logging::ConditionLog> missing_log_;
  UseCaseWait use_case_wait_;
};

// One pass. Another running daemon holding the house memory file of the nymea
// server the pass reaches ends this one: the line naming the file, then
// SystemExit with status 2. nymea's EMS configuration and every configured
// thing are looked for before any controller is built; the pass waits there
// while nymea holds no EMS configuration, and while a thing is missing as
// long as the pacer's grace lasts, reading the configuration again at each
// look; nothing is written to nymea meanwhile. Then it goes on without the
// things still missing (see EMS::go_without). A thing whose readings are
// broken is not waited for: the EMS leaves it out of steering. Returns when
// the next pass should begin: after the main loop returned, when the use
// cases changed during that wait, on the restart path (an error building the
// EMS after its connection, a lost nymea connection or a device added or
// removed before the loop runs: the error line, a 1 s pause, the clean-up),
// or after the clean-up when a configured thing went missing after that
// wait. ThingNotFoundError without a thing (a configuration that names no
// usable device) ends the daemon.
PassOutcome run_pass(const EmsSettings& settings, RunnerContext& context, PassPacer& pacer);

// The creation and registration steps on an EMS whose gate is open: devices
// registered, controllers added. Throws ThingNotFoundError for a
// configuration that names no usable device.
void create_devices_and_controllers(EMS& ems);

}  // namespace solvane::daemon
