#include "solvaned/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "solvane/foundation/errors.hpp"

namespace solvane::daemon {
namespace {

// A dropped SSH session or someone expecting "reload": the configuration
// comes from nymea every cycle, so there is nothing to re-read; SIGHUP stops
// cleanly too.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handle_stop_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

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
  block_stop_signals();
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
