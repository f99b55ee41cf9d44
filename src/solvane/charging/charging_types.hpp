#pragma once
// The charging modes of the charge point and the states of a charging session,
// shared by the EMS, the charge-point controller and the battery controller.
#include <string>
#include <string_view>

namespace solvane {

// The charging mode: the first decimal digit of the charging configuration's
// `optimizationMode`.
enum class EvChargingMode {
  NO_OPTIMIZATION = 0,
  PV_OPTIMIZED = 1,
  PV_EXCESS = 2,
  SIMPLE_PV_EXCESS = 3,
  DYN_PRICING = 4,
  SCHEDULED = 5,
  UNSET = 9,
};
constexpr int value(EvChargingMode mode) { return static_cast<int>(mode); }
// "PV_OPTIMIZED"
std::string_view name(EvChargingMode mode);
// "EvChargingMode.PV_OPTIMIZED"
std::string to_string(EvChargingMode mode);
// The member of that value; ValueError "<v> is not a valid EvChargingMode".
EvChargingMode ev_charging_mode_from_value(int value);

enum class ChargingState {
  INITIALIZED = 1,
  RUNNING = 2,  // charging
  SUCCESS = 3,
  INTERRUPTED = 4,
  FAILED = 5,
  PENDING = 6,
  INACTIVE = 7,
};
constexpr int value(ChargingState state) { return static_cast<int>(state); }
std::string_view name(ChargingState state);
// "ChargingState.INTERRUPTED"
std::string to_string(ChargingState state);
// ValueError "<v> is not a valid ChargingState".
ChargingState charging_state_from_value(int value);

}  // namespace solvane
