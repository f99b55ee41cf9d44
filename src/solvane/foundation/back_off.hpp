#pragma once
// The pace at which a write nymea refused is tried again: the house memory's
// releases and the devices' own writes keep the same one.
#include <algorithm>
#include <cmath>

namespace solvane {

// The longest pause between two tries of a refused write, s.
inline constexpr double kMaxRefusalRetryInterval = 10;

// The pause after the `tries`-th refusal in a row (1, 2, ...), s: 1, 2, 4, 8,
// then kMaxRefusalRetryInterval.
inline double refusal_retry_interval(int tries) {
  return std::min(kMaxRefusalRetryInterval, std::ldexp(1.0, std::clamp(tries - 1, 0, 8)));
}

}  // namespace solvane
