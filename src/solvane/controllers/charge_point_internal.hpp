#pragma once
// What the source files of the charge-point controller share.
#include "solvane/charging/charging_types.hpp"

namespace solvane::cp_detail {

// V per phase: current and power convert at this voltage.
inline constexpr double kVolts = 230;

inline bool is_pv_surplus_mode(EvChargingMode mode) {
  return mode == EvChargingMode::PV_EXCESS || mode == EvChargingMode::SIMPLE_PV_EXCESS ||
         mode == EvChargingMode::DYN_PRICING;
}

}  // namespace solvane::cp_detail
