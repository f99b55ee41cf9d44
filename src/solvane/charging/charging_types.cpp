/*
 * Gives the charging modes and session states their text and checks integers before they become
 * enum members, so that an unknown number raises an error instead of travelling on as a nameless
 * value.
 */
#include "solvane/charging/charging_types.hpp"

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"

namespace solvane {

// The switch has no default, so compilers can warn when a new member lacks its case; "?" is left
// for a value cast from outside the enum.
std::string_view name(EvChargingMode mode) {
  switch (mode) {
    case EvChargingMode::NO_OPTIMIZATION: return "NO_OPTIMIZATION";
    case EvChargingMode::PV_OPTIMIZED: return "PV_OPTIMIZED";
    case EvChargingMode::PV_EXCESS: return "PV_EXCESS";
    case EvChargingMode::SIMPLE_PV_EXCESS: return "SIMPLE_PV_EXCESS";
    case EvChargingMode::DYN_PRICING: return "DYN_PRICING";
    case EvChargingMode::SCHEDULED: return "SCHEDULED";
    case EvChargingMode::UNSET: return "UNSET";
  }
  return "?";
}

std::string to_string(EvChargingMode mode) { return fmt::format("EvChargingMode.{}", name(mode)); }

EvChargingMode ev_charging_mode_from_value(int value) {
  switch (value) {
    // Listed one by one because the values have a gap: 6 to 8 are refused, 9 is UNSET.
    case 0: case 1: case 2: case 3: case 4: case 5: case 9:
      return static_cast<EvChargingMode>(value);
    default:
      throw ValueError(fmt::format("{} is not a valid EvChargingMode", value));
  }
}

std::string_view name(ChargingState state) {
  switch (state) {
    case ChargingState::INITIALIZED: return "INITIALIZED";
    case ChargingState::RUNNING: return "RUNNING";
    case ChargingState::SUCCESS: return "SUCCESS";
    case ChargingState::INTERRUPTED: return "INTERRUPTED";
    case ChargingState::FAILED: return "FAILED";
    case ChargingState::PENDING: return "PENDING";
    case ChargingState::INACTIVE: return "INACTIVE";
  }
  return "?";
}

std::string to_string(ChargingState state) { return fmt::format("ChargingState.{}", name(state)); }

ChargingState charging_state_from_value(int value) {
  // The states run from 1 to 7 without a gap, so a range test is enough; a new state beyond 7 must
  // widen it.
  if (value < 1 || value > 7) throw ValueError(fmt::format("{} is not a valid ChargingState", value));
  return static_cast<ChargingState>(value);
}

}  // namespace solvane
