#pragma once
#include "solvane/foundation/clock.hpp"

namespace solvane::testing {

// A clock that only moves when told; sleeping advances it at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall = 1700000000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
  double now() const override { return wall_; }
  double monotonic() const override { return mono_; }
  bool sleep(double seconds) override {
    if (interrupted_) return false;
    if (seconds > 0) advance(seconds);
    slept_ += seconds > 0 ? seconds : 0;
    return true;
  }
  void advance(double seconds) {
    wall_ += seconds;
    mono_ += seconds;
  }
  void set_wall(double wall) { wall_ = wall; }
  double slept() const { return slept_; }
  // As the user's interrupt does to the system clock: every sleep from now on
  // returns false at once.
  void interrupt() { interrupted_ = true; }
  void clear_interrupt() { interrupted_ = false; }

 private:
  double wall_;
  double mono_;
  double slept_ = 0;
  bool interrupted_ = false;
};

}  // namespace solvane::testing
