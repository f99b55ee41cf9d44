#pragma once
// The PID controller of the power-flow management: the grid-limit tiers and
// the PV-surplus distributor each run their own.
//
//   Pid pid(clock, 0.05, 0.0, 0.005, 4158.0);
//   pid.set_output_limits(-2000.0, 2000.0);
//   std::optional<double> out = pid(measured);   // once per cycle
//
// The error is set-point minus measured value, so the output is positive while
// the measured value lies below the set-point. The derivative acts on the
// measured value (a new set-point causes no kick); the first call after
// construction or reset() has no derivative. Time between calls is read from
// the clock's monotonic time; calls without time between them add no integral
// and no derivative. The integral is kept within the output limits.
#include <optional>
#include <utility>

namespace solvane {

class Clock;

class Pid {
 public:
  // No output limits until set_output_limits.
  Pid(const Clock& clock, double Kp, double Ki, double Kd, double setpoint = 0.0);

  double Kp;
  double Ki;
  double Kd;
  double setpoint;

  void set_tunings(double kp, double ki, double kd);
  // No value on a side: unbounded there. std::invalid_argument when lower > upper.
  void set_output_limits(std::optional<double> lower, std::optional<double> upper);
  std::pair<std::optional<double>, std::optional<double>> output_limits() const { return {lower_, upper_}; }

  // Forgets the integral, the last measured value and the last call's time.
  void reset();

  // One step with the measured value: the output within the output limits, or
  // no value when the measured value, the set-point or the result is not a
  // finite number (the controller's memory is then left as it was).
  std::optional<double> operator()(double measured);

 private:
  double clamp(double value) const;

  const Clock* clock_;
  std::optional<double> lower_;
  std::optional<double> upper_;
  double integral_ = 0.0;
  std::optional<double> last_measured_;
  std::optional<double> last_time_;
};

}  // namespace solvane
