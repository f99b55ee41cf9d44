#pragma once
// The grid-limit tiers over a house on a fake nymea: a grid-support thing
// "grid", a grid meter "ntp" and the things a test adds, with the energy
// plugin's configuration records the test sets.
//
//   LimitTierFixture fx({{DeviceKind::Battery, "bat", {{"currentPower", 500.0}}}});
//   fx.configure("get_battery_configs", "batteryConfigurations",
//                {{{"batteryThingId", "bat"}, {"controllableLocalSystem", true}}});
//   fx.grid(/*lpc*/ true, 4200.0);
//   fx.step();                         // poll, then update_limits()
//   fx.tier().current_lpc ...
//
// The tier is built on first use; every use case is enabled so every kind of
// configuration is read.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/power_flow_constrains.hpp"
#include "support/cycle_fixture.hpp"

namespace solvane::testing {

// A line of the tier's logger as LogCapture shows it:
// limit_tier_log_line("DEBUG -", "LPC is unrestricted, no limits applied.").
inline constexpr const char* kLimitTierLogger = "solvane.power_flow_manager.power_flow_constrains.LimitTier";
std::string limit_tier_log_line(const std::string& level_and_code, const std::string& message);

class LimitTierFixture : public CycleFixture {
 public:
  // The grid meter starts at `ntp_power`; LPC and LPP inactive.
  explicit LimitTierFixture(const std::vector<Thing>& things, double ntp_power = 0.0);
  ~LimitTierFixture() override;

  // Replaces a configuration list ({list_key: entries}); read again at once
  // when the handler exists.
  void configure(const std::string& operation, const std::string& list_key, nlohmann::ordered_json entries);
  // The grid operator's limits.
  void lpc(bool active, double value);
  void lpp(bool active, double value);

  // Polls every device without running the tier.
  void poll();

  TarvellEnergyConfigHandler& configurations();
  // Built on first use with the PV things as its inverters (none: no value).
  LimitTier& tier();

 protected:
  void run_unit() override;

 private:
  std::vector<std::string> pv_ids_;
  std::unique_ptr<TarvellEnergyConfigHandler> configurations_;
  std::unique_ptr<LimitTier> tier_;
};

}  // namespace solvane::testing
