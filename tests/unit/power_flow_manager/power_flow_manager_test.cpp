/*
 * Checks how the solar excess is worked out from the grid meter and the battery under the two
 * flags of get_solar_excess. The tests build a small house of things, construct the manager on the
 * fixture's registry and run a step before asking, since the answers come from the devices'
 * states. Excess is positive when exporting, the reverse of the meter's sign. A disconnected meter
 * yields no value, while a house without a meter raises.
 */
#include "solvane/power_flow_manager/power_flow_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "solvane/foundation/errors.hpp"
#include "support/cycle_fixture.hpp"

namespace solvane {
namespace {

using testing::CycleFixture;
using testing::Thing;

struct PfmSurplusCase {
  const char* name;
  double grid;                    // W, positive importing
  std::optional<double> battery;  // W, positive charging; no value: no battery
  double with_charge;             // get_solar_excess()
  double without_charge;          // get_solar_excess(false)
  double net_only;                // get_solar_excess(false, true)
};

// No battery power leaves the device out altogether, which is a different house from one with a
// battery at 0 W.
std::vector<Thing> pfm_surplus_house(const PfmSurplusCase& c) {
  std::vector<Thing> things{{DeviceKind::EnergyMeter, "ntp", {{"currentPower", c.grid}}}};
  if (c.battery) things.push_back({DeviceKind::Battery, "bat", {{"currentPower", *c.battery}}});
  return things;
}

// With the grid at -200 W and the battery at -500 W, both forms that look at the battery give 200
// - 500 = -300, and net_only gives 200. Turning off the charge flag thus drops charging, not a
// discharge.
TEST(PowerFlowManagerSurplus, ThreeFormsFromMeterAndBattery) {
  const PfmSurplusCase cases[] = {
      {"charging battery counts as surplus", -300, 800, 1100, 300, 300},
      {"discharging battery reduces it", -200, -500, -300, -300, 200},
      {"idle battery", -400, 0.0, 400, 400, 400},
      {"no battery", 250, std::nullopt, -250, -250, -250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFixture fx(pfm_surplus_house(c));
    PowerFlowManager manager(fx.registry());
    fx.step();
    EXPECT_EQ(manager.get_solar_excess(), c.with_charge);
    EXPECT_EQ(manager.get_solar_excess(false), c.without_charge);
    EXPECT_EQ(manager.get_solar_excess(false, true), c.net_only);
    // net_only ignores the battery whatever the other flag says.
    EXPECT_EQ(manager.get_solar_excess(true, true), c.net_only);
  }
}

TEST(PowerFlowManagerSurplus, DisconnectedMeterGivesNoValueInEveryForm) {
  CycleFixture fx({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -200.0}, {"connected", false}}},
                   {DeviceKind::Battery, "bat", {{"currentPower", -500.0}}}});
  PowerFlowManager manager(fx.registry());
  fx.step();
  EXPECT_EQ(manager.get_solar_excess(), std::nullopt);
  EXPECT_EQ(manager.get_solar_excess(false), std::nullopt);
  EXPECT_EQ(manager.get_solar_excess(false, true), std::nullopt);

  // Reconnecting brings the value back on the next step: 200 W exported less 500 W discharged is
  // -300.
  fx.set("ntp", "connected", true);
  fx.step();
  EXPECT_EQ(manager.get_solar_excess(), -300.0);
  // A meter without the state counts as connected.
  fx.remove("ntp", "connected");
  fx.step();
  EXPECT_EQ(manager.get_solar_excess(false, true), 200.0);
}

TEST(PowerFlowManagerSurplus, NoMeterRaisesEvenWithABattery) {
  CycleFixture fx({{DeviceKind::Battery, "bat", {{"currentPower", 300.0}}}});
  PowerFlowManager manager(fx.registry());
  fx.step();
  for (bool net_only : {false, true}) {
    try {
      manager.get_solar_excess(true, net_only);
      // Without this a call that returns normally would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const SolvaneError& error) {
      EXPECT_STREQ(error.what(), "No NTP defined");
    }
  }
}

}  // namespace
}  // namespace solvane
