/*
 * Checks that a switch sends a power action only when the wanted state differs from the last one
 * read. The tests feed records through poll, because set_power compares against them, and then
 * look at the actions that went out. Compile-time checks keep numbers from being taken as on or
 * off.
 */
#include "solvane/devices/switch.hpp"

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

StateJson switch_values(bool on) {
  return StateJson::array({sv("totalEnergyConsumed", 1.0), sv("currentPower", on ? 800.0 : 0.0), sv("power", on)});
}

// Only a boolean switches; numbers do not even compile.
template <typename T>
concept SwitchableWith = requires(Switch& s, T value) { s.set_power(value); };
static_assert(SwitchableWith<bool>);
static_assert(!SwitchableWith<int>);
static_assert(!SwitchableWith<double>);

class SwitchTest : public DeviceTest {
 protected:
  std::shared_ptr<Switch> sw = registered<Switch>("sw-1");
};

TEST_F(SwitchTest, RecordNeedsAllThreeStates) {
  poll(*sw, switch_values(true));
  EXPECT_EQ(sw->states().currentPower.value, 800.0);
  Switch other("sw-2");
  EXPECT_THROW(poll(other, without(switch_values(true), "power")), ValueError);
}

TEST_F(SwitchTest, SendsOnlyAChangeOfState) {
  poll(*sw, switch_values(true));
  sw->set_power(true);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG - solvane.devices.switch Setting power to True.",
                                        "DEBUG - solvane.devices.switch Power is already in the desired state. No "
                                        "action taken."));
  // The record now reads off, so the same call that was dropped above has to be sent.
  poll(*sw, switch_values(false));
  sw->set_power(true);
  EXPECT_THAT(actions(), ElementsAre(IsAction("power", true)));
}

TEST_F(SwitchTest, UnregisteredSwitchFailsBeforeSendingAndNeedsARecord) {
  Switch unregistered("sw-2");
  EXPECT_THROW(unregistered.set_power(true), AssertionFailure);  // no record yet
  // With a record, going from off to on gets as far as needing the registration and fails there;
  // asking for off matches the record and returns before that point.
  poll(unregistered, switch_values(false));
  EXPECT_THROW(unregistered.set_power(true), AssertionFailure);
  unregistered.set_power(false);
  EXPECT_THAT(actions(), IsEmpty());
}

}  // namespace
}  // namespace solvane::testing
