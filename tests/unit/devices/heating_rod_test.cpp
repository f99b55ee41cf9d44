/*
 * Checks how a heating rod reads its record and sends its power set-point and its external control
 * switch. Both setters first need a record, and without one they only warn. After that they part:
 * the set-point goes out on every call, the switch only when it differs from the polled value, and
 * the registration is checked just where something would be sent.
 */
#include "solvane/devices/heating_rod.hpp"

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parameter sets the polled external control, the value that set_external_control compares
// with. The set-point is an integer with a maximum of 3000.
StateJson rod_values(bool external = false) {
  return StateJson::array({sv("totalEnergyConsumed", 3.0), sv("currentPower", 0.0),
                           sv("activateControlConsumer", external), sv("powerSetpointConsumer", 0, 0, 3000)});
}

class HeatingRodTest : public DeviceTest {
 protected:
  std::shared_ptr<HeatingRod> rod = registered<HeatingRod>("rod-1");
};

TEST_F(HeatingRodTest, RecordNeedsAllFourStates) {
  poll(*rod, rod_values());
  EXPECT_EQ(rod->states().powerSetpointConsumer.maxValue, 3000);
  HeatingRod other("rod-2");
  EXPECT_THROW(poll(other, without(rod_values(), "activateControlConsumer")), ValueError);
  EXPECT_FALSE(rod->lpc_heating_power_limit.has_value());
}

TEST_F(HeatingRodTest, SettersOnlyWarnBeforeTheFirstRecord) {
  // Nothing has been polled yet. The rod is registered, so it is the missing record that stops
  // both calls.
  rod->set_heating_power(1000);
  rod->set_external_control(true);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre("WARNING WSOLVANE0093 solvane.devices.heating_rod Trying to set heating power "
                                        "before device is initialized. Ignoring.",
                                        "WARNING WSOLVANE0094 solvane.devices.heating_rod Trying to set external "
                                        "control before device is initialized. Ignoring."));
}

TEST_F(HeatingRodTest, HeatingPowerIsSentEveryCallAsGiven) {
  poll(*rod, rod_values());
  // 0 equals the polled set-point and is sent anyway; 5000 exceeds the maximum of 3000 and is not
  // reduced.
  rod->set_heating_power(0);     // the set-point's value
  rod->set_heating_power(5000);  // above maxValue: not clamped here
  EXPECT_THAT(actions(), ElementsAre(IsAction("powerSetpointConsumer", 0), IsAction("powerSetpointConsumer", 5000)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heating_rod Setting heating power to 5000 W."));
}

TEST_F(HeatingRodTest, ExternalControlIsSentOnlyWhenItDiffers) {
  poll(*rod, rod_values(true));
  rod->set_external_control(true);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("DEBUG - solvane.devices.heating_rod Setting external control to True.",
                          "DEBUG - solvane.devices.base_device.HeatingRod External control already in desired state, "
                          "not sending nymea action."));
  // The record still says true, so false is a change and goes out.
  rod->set_external_control(false);
  EXPECT_THAT(actions(), ElementsAre(IsAction("activateControlConsumer", false)));
}

TEST_F(HeatingRodTest, UnregisteredRodFailsBeforeSending) {
  HeatingRod unregistered("rod-2");
  // With a record in place the warnings above cannot apply, and the missing registration is what
  // fails.
  poll(unregistered, rod_values(false));
  EXPECT_THROW(unregistered.set_heating_power(100), AssertionFailure);
  EXPECT_THROW(unregistered.set_external_control(true), AssertionFailure);
  unregistered.set_external_control(false);  // unchanged: nothing to send, nothing to check
  EXPECT_THAT(actions(), IsEmpty());
}

}  // namespace
}  // namespace solvane::testing
