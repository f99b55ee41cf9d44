#include "solvaned/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "solvane/foundation/errors.hpp"

namespace solvane::daemon {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A dropped SSH session or someone expecting "reload": the configuration
  // comes from nymea every cycle, so there is nothing to re-read; stop cleanly.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool DaemonClock::sleep(double seconds) {
  check();
  if (!system_.sleep(seconds)) throw UserInterrupt{};
  return true;
}

void DaemonClock::check() const {
  if (system_.interrupted()) throw UserInterrupt{};
}

StopSignals::StopSignals(DaemonClock& clock, std::function<void()> on_stall, double grace_seconds)
    : clock_(clock), on_stall_(std::move(on_stall)), grace_(grace_seconds) {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { wait_for_signals(); });
}

StopSignals::~StopSignals() {
  stopped_ = true;
  thread_.join();
}

void StopSignals::wait_for_signals() {
  const sigset_t set = stop_signal_set();
  bool signalled = false;
  double first_signal = 0;
  while (!stopped_) {
    // A short wait, so the thread notices its end and the grace running out.
    timespec slice{0, 100'000'000};
    if (sigtimedwait(&set, nullptr, &slice) > 0) {
      clock_.interrupt();
      if (!signalled) first_signal = clock_.monotonic();
      signalled = true;
    }
    if (signalled && on_stall_ && clock_.monotonic() - first_signal >= grace_) {
      auto stall = std::move(on_stall_);
      on_stall_ = nullptr;
      stall();
    }
  }
}

}  // namespace solvane::daemon
