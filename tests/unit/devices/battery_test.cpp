/*
 * Checks the battery device against simulated nymea data: how reported states become its record,
 * how its power limits are derived, and what its setters send, cap or refuse. Most tests edit the
 * simulated thing, call step() so that the device polls it, then read the record, the actions and
 * the captured log. Edits show in states() only after a successful step. A Battery built directly
 * and fed through poll() stands for one without a registry.
 */
#include "solvane/devices/battery.hpp"

#include <cmath>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "support/cycle_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A home battery that reports every state the device knows.
Thing full_battery(const std::string& id = "bat-1") {
  // Where a state has three numbers they are value, minimum and maximum. The capping tests depend
  // on these bounds: -600 becomes -500 and a charging limit of 400 becomes 300.
  return {DeviceKind::Battery,
          id,
          {{"currentPower", 120.0},
           {"capacity", 10},
           {"batteryCritical", false},
           {"batteryLevel", 55, 0, 100},
           {"enableForcePower", false},
           {"forcePower", 0, -500, 500},
           {"activateMaxSoC", false},
           {"setMaxSoC", 90},
           {"activateLpc", false},
           {"powerLimitConsumer", 0, 0, 300},
           {"controllableLocalSystem", true}}};
}

// One required state short of a battery record.
Thing bare_battery(std::vector<ThingState> states) { return {DeviceKind::Battery, "bat-x", std::move(states)}; }

// Nothing here steps the fixture, so a test that reads the record has to call step() first.
// Members are initialised in declaration order, and battery refers to a device looked up in fx, so
// fx must stay above it.
class BatteryTest : public ::testing::Test {
 protected:
  CycleFixture fx{{full_battery()}};
  Battery& battery = fx.device<Battery>("bat-1");
  LogCapture logs{"solvane.devices"};
};

TEST_F(BatteryTest, RecordFollowsWhatNymeaReports) {
  fx.step();
  const BatteryStates& s = battery.states();
  EXPECT_EQ(s.capacity.value, 10.0);
  EXPECT_EQ(s.batteryLevel.value, 55);
  EXPECT_EQ(s.batteryLevel.maxValue, 100);
  EXPECT_EQ(s.forcePower->minValue, -500.0);
  EXPECT_EQ(s.setMaxSoC->value, 90);

  // forcePower is optional, so losing it empties the field while the poll still succeeds and takes
  // over the new level.
  fx.remove("bat-1", "forcePower");
  fx.set("bat-1", "batteryLevel", 60);
  fx.step();
  EXPECT_FALSE(battery.states().forcePower.has_value());
  EXPECT_EQ(battery.states().batteryLevel.value, 60);

  // A record that cannot be built fails the poll and keeps the last one.
  fx.set("bat-1", "batteryLevel", 55.5);
  EXPECT_THROW(fx.step(), ValueError);
  fx.set("bat-1", "batteryLevel", 60);
  fx.remove("bat-1", "batteryCritical");
  EXPECT_THROW(fx.step(), ValueError);
  fx.set("bat-1", "batteryCritical", false);
  // An optional state may be absent, but once reported without bounds it fails the whole poll.
  fx.set("bat-1", "forcePower", 0);
  EXPECT_THROW(fx.step(), ValueError) << "a range state needs its bounds";
  EXPECT_EQ(battery.states().batteryLevel.value, 60);
}

// max_power() tries maxChargingRate, then the maximum of forcePower, then that of
// powerLimitConsumer, then the configured power, and falls back to 5000. Reported states outrank
// the configuration: with 1000 configured and a range up to 600 the result is 600. A configured 0
// counts as not configured.
TEST_F(BatteryTest, MaxPowerTakesTheFirstSourceThatTells) {
  struct Case {
    const char* what;
    std::vector<ThingState> states;
    std::optional<double> from_config;
    double expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"charging rate before force power", {{"maxChargingRate", 400.0}, {"forcePower", 0, -600, 600}}, std::nullopt,
       400.0, false},
      {"force power range", {{"forcePower", 0, -600, 600}, {"powerLimitConsumer", 0, 0, 300}}, 1000.0, 600.0, false},
      {"charging limit range", {{"powerLimitConsumer", 0, 0, 300}}, 1000.0, 300.0, false},
      {"configured power", {}, 300.0, 300.0, false},
      {"configured zero", {}, 0.0, 5000.0, true},
      {"nothing", {}, std::nullopt, 5000.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleFixture house({bare_battery(c.states)});
    auto& device = house.device<Battery>("bat-x");
    device.max_electrical_power_from_config = c.from_config;
    house.step();
    logs.clear();
    EXPECT_EQ(device.max_power(), c.expected);
    EXPECT_EQ(device.max_power(), c.expected);
    const std::string warning =
        "WARNING WSOLVANE0097 solvane.devices.base_device.Battery Max power information is not available for battery. "
        "Assuming 5 kW.";
    EXPECT_EQ(logs.count(warning), c.warns ? 2 : 0) << "warns on every read";
  }
}

// min_power() follows the same order on the discharging side but skips the configuration and ends
// at -5000. The rate is reported as a positive number and negated, 330 giving -330, while range
// minimums are used as they are.
TEST_F(BatteryTest, MinPowerTakesTheFirstSourceThatTellsButNeverTheConfiguredPower) {
  struct Case {
    const char* what;
    std::vector<ThingState> states;
    double expected;
  };
  const std::vector<Case> cases = {
      {"discharging rate", {{"maxDischargingRate", 330.0}, {"forcePower", 0, -600, 600}}, -330.0},
      {"force power range", {{"forcePower", 0, -600, 600}, {"powerLimitConsumer", 0, -5, 300}}, -600.0},
      {"charging limit range", {{"powerLimitConsumer", 0, -5, 300}}, -5.0},
      {"nothing", {}, -5000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CycleFixture house({bare_battery(c.states)});
    auto& device = house.device<Battery>("bat-x");
    device.max_electrical_power_from_config = 3000.0;
    house.step();
    logs.clear();
    EXPECT_EQ(device.min_power(), c.expected);
    const bool warned =
        logs.count("WARNING WSOLVANE0107 solvane.devices.base_device.Battery Min power information is not available for "
                   "battery. Assuming -5 kW.") == 1;
    EXPECT_EQ(warned, c.expected == -5000.0);
  }
}

TEST_F(BatteryTest, ForcePowerIsClampedToItsRangeWithWarning89) {
  Number request = 0;
  // The callback captures request by reference, so assigning it before a step changes what that
  // cycle sends.
  fx.on_cycle([&] { battery.set_force_power(request); });
  const std::string warning =
      "WARNING WSOLVANE0089 solvane.devices.battery Requested force power -600 against minValue -500.0 or maxValue "
      "500.0. Capping to limits.";

  request = -600;
  fx.step();
  EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat-1", "forcePower", -500.0}));
  // The debug line keeps the requested -600, although the action carries the capped -500.
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting force power to -600."));
  EXPECT_EQ(logs.count(warning), 1);

  request = 700;
  fx.step();
  // The step polls before it runs the callback, so the record shows the -500 sent in the previous
  // cycle while 500 is only now going out.
  EXPECT_EQ(battery.states().forcePower->value, -500.0) << "the last action, as nymea reports it";
  EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat-1", "forcePower", 500.0}));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("Requested force power 700 against")));

  logs.clear();
  for (const Number& inside : {Number(500), Number(250.5)}) {
    request = inside;
    fx.step();
    EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat-1", "forcePower", inside.json()})) << "sent as given";
  }
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("WSOLVANE0089"))));
}

// set_force_power() looks for the registry before the state: the first battery lacks both, and the
// error names the DeviceManager.
TEST_F(BatteryTest, ForcePowerRefusalsNameWhatIsMissing) {
  Battery unregistered("bat-2");
  poll(unregistered, thing_values(bare_battery({})));
  try {
    unregistered.set_force_power(100);
    ADD_FAILURE() << "sent without a registry";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "DeviceManager is not initialized.");
  }

  fx.remove("bat-1", "forcePower");
  fx.step();
  try {
    battery.set_force_power(100);
    ADD_FAILURE() << "sent without the state";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "ForcePower state is not initialized.");
  }

  // With the state and its bounds back, the NaN itself is left as the cause of the throw. NaN
  // compares false with both limits, so a plain range comparison would not stop it.
  fx.set("bat-1", "forcePower", 0, -500, 500);
  fx.step();
  EXPECT_THROW(battery.set_force_power(std::nan("")), ValueError) << "NaN never reaches a set-point";
  EXPECT_THAT(fx.actions(), IsEmpty());
}

// The reported range is 0 to 300, yet only the upper end is applied: 400 becomes 300 and -100 goes
// out unchanged.
TEST_F(BatteryTest, ChargingLimitIsCappedAtMaxValueOnly) {
  fx.step();
  battery.set_max_charging_power(400);
  battery.set_max_charging_power(-100);
  battery.set_max_charging_power(120.5);
  EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat-1", "powerLimitConsumer", 300.0},
                                        Action{"bat-1", "powerLimitConsumer", -100},
                                        Action{"bat-1", "powerLimitConsumer", 120.5}));
  EXPECT_THAT(logs.lines(), Contains("WARNING WSOLVANE0007 solvane.devices.battery Requested power limit 400 exceeds "
                                     "maxValue 300.0. Capping to maxValue."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting max charge power to 400."));
}

TEST_F(BatteryTest, SwitchAndSoCSettersSendEveryCall) {
  fx.on_cycle([&] {
    battery.enable_force_power(true);
    battery.enable_power_limit_consumer(false);
    battery.enable_max_soc(true);
    battery.set_max_soc(105);
  });
  // The second pass matters most: by then the poll reports the values sent in the first, and the
  // same four actions must go out again.
  for (int cycle = 0; cycle < 2; ++cycle) {
    fx.step();
    EXPECT_THAT(fx.actions(),
                ElementsAre(Action{"bat-1", "enableForcePower", true}, Action{"bat-1", "activateLpc", false},
                            Action{"bat-1", "activateMaxSoC", true}, Action{"bat-1", "setMaxSoC", 105}))
        << "also when nymea already reports the value";
  }
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting force power to True."));
  // This text belongs to enable_power_limit_consumer(), whose action is activateLpc; the log
  // wording matches neither name.
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting enableMaxChargingCurrent to False."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting enableMaxSoC to True."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting max SoC to 105."));
}

// Each setter is tried with one thing missing at a time. The house has a registry but lacks the
// state, which gives an AssertionFailure; the unregistered battery has a full record but no
// registry, which gives a SolvaneError.
TEST_F(BatteryTest, SettersCheckTheStateFirstThenTheRegistry) {
  const std::vector<std::pair<const char*, std::function<void(Battery&)>>> setters = {
      {"enableForcePower", [](Battery& b) { b.enable_force_power(true); }},
      {"activateLpc", [](Battery& b) { b.enable_power_limit_consumer(true); }},
      {"activateMaxSoC", [](Battery& b) { b.enable_max_soc(true); }},
      {"setMaxSoC", [](Battery& b) { b.set_max_soc(80); }},
      {"powerLimitConsumer", [](Battery& b) { b.set_max_charging_power(100); }},
  };
  Battery unregistered("bat-2");
  poll(unregistered, thing_values(full_battery("bat-2")));
  for (const auto& [state, call] : setters) {
    SCOPED_TRACE(state);
    CycleFixture house({full_battery()});
    house.remove("bat-1", state);
    house.step();
    try {
      call(house.device<Battery>("bat-1"));
      ADD_FAILURE() << "sent without the state";
    } catch (const AssertionFailure& error) {
      EXPECT_EQ(error.what(), std::string("Battery 'bat-1' has no state ") + state + " to write");
    }
    EXPECT_THAT(house.actions(), IsEmpty());
    try {
      call(unregistered);
      ADD_FAILURE() << "sent without a registry";
    } catch (const AssertionFailure&) {
      ADD_FAILURE() << "an assertion where the registry is missing";
    } catch (const SolvaneError& error) {
      EXPECT_STREQ(error.what(), "DeviceManager is not initialized.");
    }
  }
  // The charging limit is capped before the registry is looked at.
  EXPECT_THROW(unregistered.set_max_charging_power(400), SolvaneError);
  // The loop asks for a limit of 100, below the maximum of 300, so this warning can only come from
  // the 400 just refused.
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("WSOLVANE0007")));
}

TEST_F(BatteryTest, LimitAttributesStartEmpty) {
  EXPECT_FALSE(battery.lpc_battery_power_limit.has_value());
  EXPECT_FALSE(battery.max_electrical_power_from_config.has_value());
  // Without a record max_power() throws instead of falling back to 5000.
  EXPECT_THROW(battery.max_power(), AssertionFailure) << "no record yet";
}

}  // namespace
}  // namespace solvane::testing
