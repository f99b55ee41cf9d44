#include "solvane/devices/battery.hpp"

#include <cmath>
#include <functional>

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

StateJson required_values() {
  return StateJson::array({sv("currentPower", 120.0), sv("capacity", 10), sv("batteryCritical", false),
                           sv("batteryLevel", 55, 0, 100)});
}

StateJson required_values_and(const StateJson& extra) {
  StateJson values = required_values();
  for (const auto& value : extra) values.push_back(value);
  return values;
}

StateJson full_values() {
  return required_values_and(StateJson::array(
      {sv("enableForcePower", false), sv("forcePower", 0, -500, 500), sv("activateMaxSoC", false), sv("setMaxSoC", 90),
       sv("activateLpc", false), sv("powerLimitConsumer", 0, 0, 300), sv("controllableLocalSystem", true)}));
}

class BatteryTest : public DeviceTest {
 protected:
  std::shared_ptr<Battery> battery = registered<Battery>("bat-1");
};

TEST_F(BatteryTest, RecordFromNymeasValues) {
  poll(*battery, required_values());
  const BatteryStates& s = battery->states();
  EXPECT_EQ(s.capacity.value, 10.0);
  EXPECT_EQ(s.batteryLevel.value, 55);
  EXPECT_EQ(s.batteryLevel.maxValue, 100);
  EXPECT_FALSE(s.forcePower.has_value());
  EXPECT_FALSE(s.setMaxSoC.has_value());

  poll(*battery, full_values());
  EXPECT_EQ(battery->states().forcePower->minValue, -500.0);
  EXPECT_EQ(battery->states().setMaxSoC->value, 90);

  Battery fresh("bat-2");
  EXPECT_THROW(poll(fresh, without(full_values(), "batteryCritical")), ValueError);
  EXPECT_THROW(poll(fresh, with(full_values(), sv("batteryLevel", 55.5, 0, 100))), ValueError);
  EXPECT_THROW(poll(fresh, with(full_values(), sv("forcePower", 0))), ValueError) << "a range state needs its bounds";
}

TEST_F(BatteryTest, MaxPowerTakesTheFirstSourceThatTells) {
  struct Case {
    const char* what;
    StateJson extra;
    std::optional<double> from_config;
    double expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"charging rate before force power", StateJson::array({sv("maxChargingRate", 400.0), sv("forcePower", 0, -600, 600)}),
       std::nullopt, 400.0, false},
      {"force power range", StateJson::array({sv("forcePower", 0, -600, 600), sv("powerLimitConsumer", 0, 0, 300)}),
       1000.0, 600.0, false},
      {"charging limit range", StateJson::array({sv("powerLimitConsumer", 0, 0, 300)}), 1000.0, 300.0, false},
      {"configured power", StateJson::array(), 300.0, 300.0, false},
      {"configured zero", StateJson::array(), 0.0, 5000.0, true},
      {"nothing", StateJson::array(), std::nullopt, 5000.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Battery device("bat-x");
    poll(device, required_values_and(c.extra));
    device.max_electrical_power_from_config = c.from_config;
    logs.clear();
    EXPECT_EQ(device.max_power(), c.expected);
    EXPECT_EQ(device.max_power(), c.expected);
    const std::string warning =
        "WARNING WSOLVANE0097 solvane.devices.base_device.Battery Max power information is not available for battery. "
        "Assuming 5 kW.";
    EXPECT_EQ(logs.count(warning), c.warns ? 2 : 0) << "warns on every read";
  }
}

TEST_F(BatteryTest, MinPowerTakesTheFirstSourceThatTellsButNeverTheConfiguredPower) {
  struct Case {
    const char* what;
    StateJson extra;
    double expected;
  };
  const std::vector<Case> cases = {
      {"discharging rate", StateJson::array({sv("maxDischargingRate", 330.0), sv("forcePower", 0, -600, 600)}), -330.0},
      {"force power range", StateJson::array({sv("forcePower", 0, -600, 600), sv("powerLimitConsumer", 0, -5, 300)}),
       -600.0},
      {"charging limit range", StateJson::array({sv("powerLimitConsumer", 0, -5, 300)}), -5.0},
      {"nothing", StateJson::array(), -5000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Battery device("bat-x");
    poll(device, required_values_and(c.extra));
    device.max_electrical_power_from_config = 3000.0;
    logs.clear();
    EXPECT_EQ(device.min_power(), c.expected);
    const bool warned =
        logs.count("WARNING WSOLVANE0107 solvane.devices.base_device.Battery Min power information is not available for "
                   "battery. Assuming -5 kW.") == 1;
    EXPECT_EQ(warned, c.expected == -5000.0);
  }
}

TEST_F(BatteryTest, ForcePowerIsClampedToItsRangeWithWarning89) {
  poll(*battery, full_values());
  battery->set_force_power(-600);
  battery->set_force_power(700);
  battery->set_force_power(500);
  battery->set_force_power(250.5);
  EXPECT_THAT(actions(), ElementsAre(IsAction("forcePower", -500.0), IsAction("forcePower", 500.0),
                                     IsAction("forcePower", 500), IsAction("forcePower", 250.5)));
  EXPECT_EQ(actions()[0].thing_id, "bat-1");
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting force power to -600."));
  EXPECT_THAT(logs.lines(), Contains("WARNING WSOLVANE0089 solvane.devices.battery Requested force power -600 against "
                                     "minValue -500.0 or maxValue 500.0. Capping to limits."));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("Requested force power 700 against")));
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("Requested force power 500"))));
}

TEST_F(BatteryTest, ForcePowerRefusalsNameWhatIsMissing) {
  Battery unregistered("bat-2");
  poll(unregistered, required_values());
  try {
    unregistered.set_force_power(100);
    ADD_FAILURE() << "sent without a registry";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "DeviceManager is not initialized.");
  }
  poll(*battery, required_values());
  try {
    battery->set_force_power(100);
    ADD_FAILURE() << "sent without the state";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "ForcePower state is not initialized.");
  }
  poll(*battery, full_values());
  EXPECT_THROW(battery->set_force_power(std::nan("")), ValueError) << "NaN never reaches a set-point";
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(BatteryTest, ChargingLimitIsCappedAtMaxValueOnly) {
  poll(*battery, full_values());
  battery->set_max_charging_power(400);
  battery->set_max_charging_power(-100);
  battery->set_max_charging_power(120.5);
  EXPECT_THAT(actions(), ElementsAre(IsAction("powerLimitConsumer", 300.0),
                                     IsAction("powerLimitConsumer", -100),
                                     IsAction("powerLimitConsumer", 120.5)));
  EXPECT_THAT(logs.lines(), Contains("WARNING WSOLVANE0007 solvane.devices.battery Requested power limit 400 exceeds "
                                     "maxValue 300.0. Capping to maxValue."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting max charge power to 400."));
}

TEST_F(BatteryTest, ChargingLimitOnAnUnregisteredBatteryWarnsThenRefuses) {
  Battery unregistered("bat-2");
  poll(unregistered, full_values());
  EXPECT_THROW(unregistered.set_max_charging_power(400), SolvaneError);
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("WSOLVANE0007")));
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(BatteryTest, SwitchAndSoCSettersSendEveryCall) {
  poll(*battery, full_values());
  battery->enable_force_power(true);
  battery->enable_force_power(true);
  battery->enable_power_limit_consumer(false);
  battery->enable_max_soc(true);
  battery->set_max_soc(105);
  EXPECT_THAT(actions(), ElementsAre(IsAction("enableForcePower", true),
                                     IsAction("enableForcePower", true),
                                     IsAction("activateLpc", false), IsAction("activateMaxSoC", true),
                                     IsAction("setMaxSoC", 105)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting force power to True."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting enableMaxChargingCurrent to False."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting enableMaxSoC to True."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.battery Setting max SoC to 105."));
}

TEST_F(BatteryTest, SwitchAndSoCSettersCheckTheStateFirstThenTheRegistry) {
  const std::vector<std::pair<const char*, std::function<void(Battery&)>>> setters = {
      {"enableForcePower", [](Battery& b) { b.enable_force_power(true); }},
      {"activateLpc", [](Battery& b) { b.enable_power_limit_consumer(true); }},
      {"activateMaxSoC", [](Battery& b) { b.enable_max_soc(true); }},
      {"setMaxSoC", [](Battery& b) { b.set_max_soc(80); }},
      {"powerLimitConsumer", [](Battery& b) { b.set_max_charging_power(100); }},
  };
  Battery unregistered("bat-2");
  poll(unregistered, full_values());
  for (const auto& [state, call] : setters) {
    SCOPED_TRACE(state);
    poll(*battery, without(full_values(), state));
    EXPECT_THROW(call(*battery), AssertionFailure);
    try {
      call(unregistered);
      ADD_FAILURE() << "sent without a registry";
    } catch (const AssertionFailure&) {
      ADD_FAILURE() << "an assertion where the registry is missing";
    } catch (const SolvaneError& error) {
      EXPECT_STREQ(error.what(), "DeviceManager is not initialized.");
    }
  }
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(BatteryTest, LimitAttributesStartEmpty) {
  EXPECT_FALSE(battery->lpc_battery_power_limit.has_value());
  EXPECT_FALSE(battery->max_electrical_power_from_config.has_value());
  EXPECT_THROW(battery->max_power(), AssertionFailure) << "no record yet";
}

}  // namespace
}  // namespace solvane::testing
