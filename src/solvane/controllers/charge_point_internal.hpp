#pragma once
// What the source files of the charge-point controller share.
#include "solvane/charging/charging_types.hpp"

namespace solvane::cp_detail {

// V per phase: current and power convert at this voltage.
inline constexpr double kVolts = 230;
// s: under a standing consumption limit the charger is switched on no
// sooner than this after its last switch-on.
inline constexpr double kSwitchOnInterval = 60;
// s a car may take after a switch-on before it draws.
inline constexpr double kCarStartWait = 10;
// W above which the car takes power.
inline constexpr double kTakesPower = 100;

inline bool is_pv_surplus_mode(EvChargingMode mode) {
  return mode == EvChargingMode::PV_EXCESS || mode == EvChargingMode::SIMPLE_PV_EXCESS ||
         mode == EvChargingMode::DYN_PRICING;
}

}  // namespace solvane::cp_detail
