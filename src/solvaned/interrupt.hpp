#pragma once
// Stop signals. SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which
// only marks the interrupt and wakes the clock; the main thread meets it as
// UserInterrupt at its next pause.
#include <atomic>
#include <functional>
#include <thread>

#include "solvane/foundation/clock.hpp"

namespace solvane::daemon {

// The daemon's clock: every pause is a check point that ends with
// UserInterrupt once a stop was asked for, also a pause in progress.
class DaemonClock final : public Clock {
 public:
  double now() const override { return system_.now(); }
  double monotonic() const override { return system_.monotonic(); }
  // Throws UserInterrupt instead of returning false.
  bool sleep(double seconds) override;
  // Throws UserInterrupt when a stop was asked for.
  void check() const;

  // From any thread.
  void interrupt() { system_.interrupt(); }
  // The stop is being handled: pauses pause again (the clean-up waits).
  void clear_interrupt() { system_.clear_interrupt(); }
  bool interrupted() const { return system_.interrupted(); }

 private:
  SystemClock system_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. The first thing
// main does: a stop that comes before StopSignals waits for it, pending,
// instead of ending the process at once.
void block_stop_signals();
// Runs `handler` on SIGINT, SIGTERM and SIGHUP and unblocks them in the
// calling thread: one that is pending runs it before this returns.
void handle_stop_signals(void (*handler)(int));

// While it lives, SIGINT, SIGTERM and SIGHUP interrupt the clock. When the process is
// still running `grace` seconds after the first of them, `on_stall` runs once
// on the signal thread: it ends whatever blocks the main thread (a nymea that
// does not answer). Build it in the process that does the work, after
// detaching, before any other thread starts: it blocks these signals in the
// calling thread (if main has not yet), and threads started later inherit that.
class StopSignals {
 public:
  StopSignals(DaemonClock& clock, std::function<void()> on_stall, double grace_seconds);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait_for_signals();

  DaemonClock& clock_;
  std::function<void()> on_stall_;
  double grace_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace solvane::daemon
