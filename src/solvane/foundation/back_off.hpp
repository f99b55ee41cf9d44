#pragma once
// The pace at which a write nymea refused is tried again: the house memory's
// releases and the devices' own writes keep the same one, and the same rule
// of when a refused write need not wait.
#include <algorithm>
#include <cmath>

namespace solvane {

class Clock;

// The longest pause between two tries of a refused write, s.
inline constexpr double kMaxRefusalRetryInterval = 10;

// The pause after the `tries`-th refusal in a row (1, 2, ...), s: 1, 2, 4, 8,
// then kMaxRefusalRetryInterval.
inline double refusal_retry_interval(int tries) {
  return std::min(kMaxRefusalRetryInterval, std::ldexp(1.0, std::clamp(tries - 1, 0, 8)));
}

// How often in a row nymea refused a write of one state, when it was tried
// last, how long nymea took to answer that try, and when it is due again
// (monotonic s). A slow answer is never asked for more often than it takes:
// the loop that waits for it keeps at least half its pace.
struct RefusalBackOff {
  int tries = 0;
  double tried = 0;
  double answer_took = 0;
  double next_try = 0;

  void refused(double now, double took = 0) {
    tried = now;
    answer_took = took;
    next_try = now + std::max(refusal_retry_interval(++tries), took);
  }
};

// What paces the writes nymea refuses, shared by the devices of a registry
// and the house memory of the same run.
struct WritePacing {
  // Monotonic time; null: the system's.
  const Clock* clock = nullptr;
  // When (monotonic s) a write nymea had refused last landed, on any thing:
  // nymea takes writes again, so those it refused before need not wait for
  // their retry.
  double refusal_ended = -1e300;
  // The stop: every write and give-back goes out, whatever came before.
  bool closing = false;

  // Whether a write refused as `back_off` waits for its retry at `now`. A
  // write a grid operator's limit needs goes in every cycle that asks for it,
  // only the lines of its refusals keeping their pace, unless nymea's last
  // refusal of it took longer: then it waits as long again from that answer.
  // At the stop nothing waits.
  bool waits(const RefusalBackOff& back_off, bool limit_needs, double now) const {
    if (closing || refusal_ended > back_off.tried) return false;
    return now < (limit_needs ? back_off.tried + back_off.answer_took : back_off.next_try);
  }
};

}  // namespace solvane
