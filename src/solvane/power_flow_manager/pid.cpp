/*
 * Each call works out a full controller step in locals and stores the integral, measured value and
 * time only once the sum proves finite.
 */
#include "solvane/power_flow_manager/pid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "solvane/foundation/clock.hpp"

namespace solvane {

Pid::Pid(const Clock& clock, double kp, double ki, double kd, double setpoint_)
    : Kp(kp), Ki(ki), Kd(kd), setpoint(setpoint_), clock_(&clock) {}

void Pid::set_tunings(double kp, double ki, double kd) {
  Kp = kp;
  Ki = ki;
  Kd = kd;
}

void Pid::set_output_limits(std::optional<double> lower, std::optional<double> upper) {
  if (lower && upper && *lower > *upper) throw std::invalid_argument("lower output limit must not exceed upper");
  lower_ = lower;
  upper_ = upper;
  // An integral built up under wider limits is cut at once: 1500 becomes 1000 when the upper limit
  // drops to 1000.
  integral_ = clamp(integral_);
}

void Pid::reset() {
  integral_ = 0.0;
  last_measured_.reset();
  last_time_.reset();
}

double Pid::clamp(double value) const {
  if (lower_) value = std::max(value, *lower_);
  if (upper_) value = std::min(value, *upper_);
  return value;
}

std::optional<double> Pid::operator()(double measured) {
  if (!std::isfinite(measured) || !std::isfinite(setpoint)) return std::nullopt;
  const double now = clock_->monotonic();
  // No time between two calls gives no rate and adds nothing to the integral.
  const double dt = last_time_ ? std::max(0.0, now - *last_time_) : 0.0;
  const double error = setpoint - measured;

  const double proportional = Kp * error;
  const double integral = clamp(integral_ + Ki * error * dt);
  // Negated because a rising measured value shrinks the error: with Kd 0.005, a rise of 200 in 2 s
  // gives -0.5.
  const double derivative = (last_measured_ && dt > 0.0) ? -Kd * (measured - *last_measured_) / dt : 0.0;
  const double output = proportional + integral + derivative;
  // Leaving before the stores means the next call's dt spans back to the last successful step.
  if (!std::isfinite(output)) return std::nullopt;

  integral_ = integral;
  last_measured_ = measured;
  last_time_ = now;
  // The sum can still exceed the limits although its integral part cannot.
  return clamp(output);
}

}  // namespace solvane
