#pragma once
// A heat pump: SG-Ready levels for "smartgridheatpump" things, PV surplus and
// consumption limit for "pvsurplusheatpump" things, and the predicates over
// the interfaces that tell how far nymea can see and assign it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "solvane/devices/base_device.hpp"

namespace solvane {

// SG-Ready levels; plain integers that compare and mix with 1..4.
struct SGReady {
  enum Level : int { Off = 1, Standard = 2, Increased = 3, High = 4 };
};

// Every state is optional: which ones a thing has depends on its interfaces.
struct HeatPumpStates final : States<HeatPumpStates> {
  std::optional<FloatStateVal> totalEnergyConsumed;
  std::optional<FloatStateVal> currentPower;  // W
  std::optional<StrStateVal> sgReadyMode;     // nymea's text: "Off", "Low", "Standard", "High"
  std::optional<StrStateVal> sgReadyStandard;
  std::optional<FloatStateVal> actualPvSurplus;  // W
  std::optional<BoolStateVal> activateLpc;
  std::optional<FloatRangeStateVal> powerLimitConsumer;  // W
  std::optional<BoolStateVal> controllableLocalSystem;
  std::optional<BoolStateVal> assigned;
  std::optional<BoolStateVal> synchronized;

  static const StatesSchema& states_schema();
};

class HeatPump final : public Device<HeatPumpStates> {
 public:
  explicit HeatPump(std::string nymea_thing_id);

  // Level -> nymea's text. The names differ: level Standard is nymea's "Low",
  // nymea's "Standard" is level Increased.
  static const std::map<int, std::string> sg_ready2nymeaval;
  // nymea's text -> level; other texts have no entry.
  static const std::map<std::string, SGReady::Level, std::less<>> nymeaval2sg_ready;
  // The level of nymea's text; none for a text the table lacks.
  static std::optional<SGReady::Level> sg_ready_level_of(std::string_view text);
  // The SG-Ready level as nymea last told it (see last_read); none while its
  // sgReadyMode was never read, reads broken or null, or names no level.
  // Each caller says what such a heat pump counts as.
  std::optional<SGReady::Level> sg_ready_level() const;
  // The highest level of the SG-Ready standard a version names: 4 for
  // "1.0", 3 for any other ("1.1"). It bounds only the daemon's own writes.
  static int top_level_of(std::string_view version);
  // The highest level the thing itself can take, whose owner may set it
  // whatever its standard: the highest its sgReadyMode's possible values
  // name, 4 where they name none or the state type lists none. A grid cap
  // there limits nothing.
  int top_sg_ready_level() const;
  // Whether its draw is counted as that of a heat pump without a meter of
  // its own: it is no "smartmeterconsumer", or its currentPower is listed but
  // holds no value (null; optional for a heat pump).
  bool counted_without_own_meter() const;

  // Written by the grid-limit tiers; no value = no limit.
  std::optional<double> lpc_heating_power_limit;  // W
  std::optional<int> lpc_sg_ready_limit;          // highest SG-Ready level allowed
  // Set by the grid-limit tier where it gives back a cut made for a raise
  // that never drew: the minimum dwell that cut started does not hold the
  // heat pump below the level it left. Its controller takes it.
  bool lpc_forget_cut_dwell = false;
  // 0 as an SG-Ready limit is none.
  bool under_grid_limit() const override {
    return lpc_heating_power_limit.has_value() || (lpc_sg_ready_limit && *lpc_sg_ready_limit != 0);
  }
  // An SG-Ready level below the known one (unknown: the highest), its power
  // limit switched on or below the known one.
  bool write_lowers(std::string_view state_name, const StateJson& value) const override;

  // One of "Off", "Standard", "Low", "High" (ValueError otherwise); sent on every call.
  void set_sg_ready_state(std::string_view value);
  // Sent on every call.
  void set_actual_pv_surplus(double value);
  // Capped at maxValue (warning 6); sent only when the last reading does not show it.
  void set_power_limit_consumer(double value);
  // Sent only when the last reading does not show it; nothing without the state.
  void set_activate_lpc(bool value);
  // Sent only when the last reading does not show it.
  void set_controllable_local_system(bool value);

  // False only for an assignable heat pump that is not assigned and synchronised.
  bool is_assignable_consumer_active() const;
  bool is_actual_power_value_available() const;
};

}  // namespace solvane
