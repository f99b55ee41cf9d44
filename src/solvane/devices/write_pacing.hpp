#pragma once
// What paces the writes nymea refuses, shared by the devices of a registry.

namespace solvane {

class Clock;

struct WritePacing {
  // Monotonic time; null: the system's.
  const Clock* clock = nullptr;
  // When (monotonic s) a write nymea had refused last landed, on any thing:
  // nymea takes writes again, so those it refused before need not wait for
  // their retry.
  double refusal_ended = -1e300;
};

}  // namespace solvane
