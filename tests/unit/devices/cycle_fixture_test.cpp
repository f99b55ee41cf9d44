// The cycle fixture that control code is tested with: what one step polls and
// runs, and which actions and record writes it reports.
#include "support/cycle_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/battery.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A toy controller: every 10 s it forces the battery to take up the export.
class ExportFollower {
 public:
  // Keeps a reference only, so the fixture must outlive the controller.
  explicit ExportFollower(CycleFixture& fx) : fx_(fx) {}
  void update() {
    // last_ is empty on the first call, so the first step acts at once. After that a call does
    // nothing until 10 s have passed since the last run that acted.
    if (last_ && fx_.clock().monotonic() - *last_ < 10) return;
    last_ = fx_.clock().monotonic();
    const double grid = fx_.device<EnergyMeter>("ntp").states().currentPower.value;
    // Export reads as negative grid power, so the sign is turned: -2500 at the meter asks the
    // battery for 2500, inside its range of -5000 to 5000.
    fx_.device<Battery>("bat1").set_force_power(-grid);
  }

 private:
  CycleFixture& fx_;
  std::optional<double> last_;
};

TEST(CycleFixture, ReadsAsInputTimeLeapAndOutput) {
  CycleFixture fx({
      {DeviceKind::EnergyMeter, "ntp", {{"currentPower", -2500.0}}},
      {DeviceKind::Battery, "bat1", {{"forcePower", 0.0, -5000.0, 5000.0}}},
  });
  ExportFollower unit(fx);
  // The callback refers to the local controller, so no step may run after that controller is gone.
  fx.on_cycle([&] { unit.update(); });

  fx.step();
  EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat1", "forcePower", 2500.0}));

  // Changing the meter alone sends nothing: only 5 s have passed, so the controller returns early,
  // while the step still polls the new value.
  fx.set("ntp", "currentPower", -3000.0);
  fx.advance(5);
  fx.step();
  EXPECT_THAT(fx.actions(), IsEmpty()) << "only the last step's actions";
  EXPECT_EQ(fx.device<EnergyMeter>("ntp").states().currentPower.value, -3000.0) << "polled before the unit ran";
  EXPECT_EQ(fx.device<Battery>("bat1").states().forcePower->value, 2500.0) << "the action reached nymea";

  // 5 + 5 makes exactly 10 s, which is no longer below the limit, so the controller acts on -3000.
  fx.advance(5);
  fx.step();
  EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat1", "forcePower", 3000.0}));
  EXPECT_THAT(fx.actions(), Not(ElementsAre(Action{"bat1", "forcePower", 3000})))
      << "an integer is not a floating-point value";

  // What is sent between steps counts for the next one, records included.
  fx.nymea().set_battery_config({{"batteryConfiguration", {{"batteryThingId", "bat1"}, {"maxElectricalPower", 5}}}});
  fx.step();
  EXPECT_THAT(fx.writes(),
              ElementsAre(RecordWrite{"batteryConfiguration", {{"maxElectricalPower", 5}, {"batteryThingId", "bat1"}}}));
  // Nothing was written since the last step, so the earlier record write must not be reported
  // again.
  fx.step();
  EXPECT_THAT(fx.writes(), IsEmpty());
}

TEST(CycleFixture, ThingsGetTheirKindsStatesAndInterfaces) {
  CycleFixture fx({
      {DeviceKind::PV, "pv1", {{"currentPower", -800.0}}, {"limitgridexport"}},
      {DeviceKind::Battery, "bat1"},
  });
  fx.step();
  // The reference is taken once and read again after later steps, so polling has to update this
  // same object and not replace it.
  const PV& pv = fx.device<PV>("pv1");
  // The kind's own interface comes first, followed by the extra one from the table.
  EXPECT_THAT(pv.interfaces, ElementsAre("solarinverter", "limitgridexport"));
  EXPECT_EQ(pv.states().currentPower.value, -800.0);
  EXPECT_EQ(pv.states().totalEnergyProduced.value, 0.0) << "a required state left out";
  EXPECT_FALSE(pv.states().exportLimit.has_value()) << "an optional one left out";
  // The battery's row names no states, yet its required ones are there with their limits.
  EXPECT_EQ(fx.device<Battery>("bat1").states().batteryLevel.maxValue, 100);

  // Setting a state the thing did not have adds it, which the last step of this block relies on.
  fx.set("pv1", "exportLimit", 0.0);
  fx.remove("pv1", "currentPower");
  // A required state that was removed makes the poll inside the step throw. Once it is set again,
  // the next step succeeds and also brings in exportLimit.
  EXPECT_THROW(fx.step(), ValueError);
  fx.set("pv1", "currentPower", -700.0);
  fx.step();
  EXPECT_EQ(pv.states().exportLimit->value, 0.0);

  EXPECT_THROW(fx.device<Battery>("pv1"), std::logic_error);
  EXPECT_THROW(CycleFixture({{DeviceKind::PV, "pv2", {{"sgReadyMode", "Off"}}}}), std::logic_error)
      << "a state the kind does not know is a mistake in the table";
}

}  // namespace
}  // namespace solvane::testing
