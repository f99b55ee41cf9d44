/*
 * Checks how a charge point turns polled nymea values into its record and setter calls into nymea
 * actions. A test polls the device through the shared fixture, calls a setter, then reads the
 * actions from the fake client and the captured log lines. Each poll that succeeds clears the log
 * but leaves the actions, so actions add up within a test until clear_calls drops them. The
 * setters need a registered device, and the phase setter also needs its optional state in the
 * record.
 */
#include "solvane/devices/charge_point.hpp"

#include "device_fixture.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A full reading from which tests drop or replace single states. Number types count: currentPower
// is the integer 0, and a fraction in its place is refused.
StateJson cp_values() {
  return StateJson::array({sv("power", false), sv("maxChargingCurrent", 16, 6, 32), sv("pluggedIn", true),
                           sv("charging", false), sv("phaseCount", 3, 1, 3), sv("totalEnergyConsumed", 42.0),
                           sv("currentPower", 0), sv("desiredPhaseCount", 3, 1, 3)});
}

class ChargePointTest : public DeviceTest {
 protected:
  std::shared_ptr<ChargePoint> cp = registered<ChargePoint>("cp-1");
};

TEST_F(ChargePointTest, RecordFromNymeasValues) {
  poll(*cp, cp_values());
  EXPECT_EQ(cp->states().maxChargingCurrent.maxValue, 32);
  EXPECT_EQ(cp->states().currentPower->value, 0);

  // This device is not registered, because reading a record needs no registry; only sending does.
  ChargePoint basic("cp-2");
  poll(basic, without(without(without(cp_values(), "currentPower"), "totalEnergyConsumed"), "desiredPhaseCount"));
  EXPECT_FALSE(basic.states().currentPower.has_value());
  EXPECT_FALSE(basic.states().totalEnergyConsumed.has_value());
  EXPECT_FALSE(basic.states().desiredPhaseCount.has_value());

  // A missing required state and a value of the wrong type both make the poll throw.
  ChargePoint broken("cp-3");
  EXPECT_THROW(poll(broken, without(cp_values(), "charging")), ValueError);
  EXPECT_THROW(poll(broken, with(cp_values(), sv("currentPower", 1200.5))), ValueError) << "an integer state here";
}

TEST_F(ChargePointTest, NewChargePointHasNoCarNoLimitAndNoSurplusPhaseChoice) {
  EXPECT_EQ(cp->assigned_car, nullptr);
  EXPECT_FALSE(cp->lpc_charging_power_limit.has_value());
  // 0 can stand for no choice because the phase setter takes only 1 or 3.
  EXPECT_EQ(cp->surplus_desired_phase_count, 0);
}

TEST_F(ChargePointTest, CurrentAndPowerGoOutUnchangedOnEveryCall) {
  poll(*cp, cp_values());
  // The polled range is 6 to 32, so 0 and 40 fall outside it on either side, and both still go
  // out.
  cp->set_max_curr(0);
  cp->set_max_curr(40);  // above maxValue: the controller bounds it, not the device
  cp->set_power(false);  // already off
  EXPECT_THAT(actions(), ElementsAre(IsAction("maxChargingCurrent", 0), IsAction("maxChargingCurrent", 40),
                                     IsAction("power", false)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.base_device.ChargePoint Setting max. current to 40."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.base_device.ChargePoint Setting power to False."));
}

TEST_F(ChargePointTest, PhaseCountIsOneOrThreeOnChargersThatSwitchPhases) {
  poll(*cp, cp_values());
  // 2 lies inside the polled range of 1 to 3, so the refusal comes from the setter's own rule and
  // not from the state's limits.
  cp->set_desired_phase_count(2);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), Contains("ERROR ESOLVANE0082 solvane.devices.base_device.ChargePoint Invalid phase count. "
                                     "Must be 1 or 3."));
  // 3 is already the polled value; it is sent all the same, as the setter does not compare.
  cp->set_desired_phase_count(3);
  cp->set_desired_phase_count(1);
  EXPECT_THAT(actions(), ElementsAre(IsAction("desiredPhaseCount", 3), IsAction("desiredPhaseCount", 1)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.base_device.ChargePoint Setting desired phase count to 3."));

  logs.clear();
  // The two actions sent above would otherwise still be there for the last check of this test.
  nymea.clear_calls();
  poll(*cp, without(cp_values(), "desiredPhaseCount"));
  // 2 would fail both checks; the single 0081 line shows that support for switching is tested
  // before the value.
  cp->set_desired_phase_count(2);
  EXPECT_THAT(logs.lines(), Contains("ERROR ESOLVANE0081 solvane.devices.base_device.ChargePoint Device does not "
                                     "support phase switching."));
  EXPECT_THAT(logs.lines(), Not(Contains(::testing::HasSubstr("ESOLVANE0082"))));
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(ChargePointTest, UnregisteredChargerFailsItsAssertionBeforeAnyOtherTest) {
  ChargePoint unregistered("cp-2");  // no record either: the assertion comes first
  EXPECT_THROW(unregistered.set_desired_phase_count(2), AssertionFailure);
  // The shortened code matches both 0081 and 0082, so neither phase error may have been logged.
  EXPECT_THAT(logs.lines(), Not(Contains(::testing::HasSubstr("ESOLVANE008"))));
  EXPECT_THROW(unregistered.set_max_curr(6), AssertionFailure);
  EXPECT_THROW(unregistered.set_power(true), AssertionFailure);
  EXPECT_THAT(actions(), IsEmpty());
}

}  // namespace
}  // namespace solvane::testing
