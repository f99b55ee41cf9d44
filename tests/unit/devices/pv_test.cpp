/*
 * Checks how a PV inverter sends its export limit and its production limit, each of which has a
 * switch that must be on for the limit to be set. A limit setter looks at the switch in the last
 * reading and, where needed, sends the switch action before the limit. The record changes only
 * with a poll, so several calls after one poll see the same reading. Missing states or a missing
 * registration must stop a call before its first action.
 */
#include "solvane/devices/pv.hpp"

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two parameters set the switches of the export limit and the production limit, which decide
// whether a limit setter sends one action or two.
StateJson pv_values(bool export_limit_on = false, bool lpp_on = false) {
  return StateJson::array({sv("totalEnergyProduced", 1234.5), sv("currentPower", -3000), sv("exportLimit", 0.0),
                           sv("enableExportLimit", export_limit_on), sv("activateLpp", lpp_on),
                           sv("powerLimitProducer", 8000, 0, 8000)});
}

class PVTest : public DeviceTest {
 protected:
  std::shared_ptr<PV> pv = registered<PV>("pv-1");
};

TEST_F(PVTest, RecordFromNymeasValues) {
  // The two required states are enough, and integers are accepted for them: -3000 is read as
  // -3000.0.
  poll(*pv, StateJson::array({sv("totalEnergyProduced", 1), sv("currentPower", -3000)}));
  EXPECT_EQ(pv->states().currentPower.value, -3000.0);
  EXPECT_FALSE(pv->states().exportLimit.has_value());
  EXPECT_FALSE(pv->states().powerLimitProducer.has_value());
  poll(*pv, pv_values());
  EXPECT_EQ(pv->states().powerLimitProducer->maxValue, 8000.0);
  PV other("pv-2");
  EXPECT_THROW(poll(other, without(pv_values(), "totalEnergyProduced")), ValueError);
  EXPECT_FALSE(pv->lpp_pv_limit.has_value());
}

TEST_F(PVTest, ExportLimitSwitchesTheLimitOnFirstWhileItIsOffAndTheValueIsNotNegative) {
  struct Case {
    const char* what;
    bool switch_on;
    double value;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"off, positive", false, 200, true},
      {"off, zero", false, 0, true},
      {"off, negative", false, -1, false},
      {"on, positive", true, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nymea.clear_calls();
    // Each row needs its own poll, because the setter takes the switch position from the record.
    poll(*pv, pv_values(c.switch_on));
    pv->set_export_limit(c.value);
    if (c.switches) {
      // The order matters: the switch goes out before the value.
      EXPECT_THAT(actions(), ElementsAre(IsAction("enableExportLimit", true),
                                         IsAction("exportLimit", c.value)));
    } else {
      // For -1 the switch is off and stays off; only the value is sent.
      EXPECT_THAT(actions(), ElementsAre(IsAction("exportLimit", c.value)));
    }
  }
  poll(*pv, pv_values(false));
  pv->set_export_limit(200);
  // The log runs the other way round from the actions: the limit is announced first, then the
  // switch.
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG - solvane.devices.pv Setting exportLimit to 200.0.",
                                        "DEBUG - solvane.devices.pv Setting enablePVLimit to True."));
}

TEST_F(PVTest, EveryCallSwitchesAgainUntilNymeaReportsTheSwitchOn) {
  poll(*pv, pv_values(false));
  // Without a poll in between the record keeps saying off, so each of the three calls sends switch
  // and limit, six actions in all.
  for (int i = 0; i < 3; ++i) pv->set_export_limit(200);
  // Stops the test on a wrong count, as the loop below indexes six actions.
  ASSERT_EQ(actions().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(actions()[i].state, i % 2 == 0 ? "enableExportLimit" : "exportLimit");
  }
}

TEST_F(PVTest, ProductionLimitSwitchesOnFirstAndGoesOutAsGiven) {
  poll(*pv, pv_values(false, false));
  // The integer 150 stays an integer in the action and in the log line; the 150.0 further down
  // stays a floating-point value.
  pv->set_max_production_power(150);
  pv->set_max_production_power(-1.5);
  EXPECT_THAT(actions(), ElementsAre(IsAction("activateLpp", true), IsAction("powerLimitProducer", 150),
                                     IsAction("powerLimitProducer", -1.5)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.pv Setting activateLpp to True."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.pv Setting maxProductionPower to 150."));
  nymea.clear_calls();
  // Now the reading shows the switch on, so the limit goes out alone.
  poll(*pv, pv_values(false, true));
  pv->set_max_production_power(150.0);
  EXPECT_THAT(actions(), ElementsAre(IsAction("powerLimitProducer", 150.0)));
}

// A switch that reads broken is not known to be on, whatever the last whole
// reading showed: setting the limit switches it on first, until nymea took
// the daemon's own switch-on.
TEST_F(PVTest, ALimitWhoseSwitchReadsBrokenIsSwitchedOnFirstUntilTheDaemonSwitchedItOn) {
  const struct {
    const char* state;
    const char* value_state;
    std::function<void(PV&)> set_limit;
    // Also fixes the number type: the export limit is sent as 200.0, the production limit as the
    // integer it was given.
    StateJson sent;
  } cases[] = {
      {"enableExportLimit", "exportLimit", [](PV& d) { d.set_export_limit(200); }, 200.0},
      {"activateLpp", "powerLimitProducer", [](PV& d) { d.set_max_production_power(200); }, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A whole reading with both switches on comes first, so that trusting the old reading would
    // wrongly leave out the switch action.
    poll(*pv, pv_values(true, true));
    EXPECT_THROW(poll(*pv, with(pv_values(true, true), sv(c.state, "n/a"))), BrokenReadingError);
    nymea.clear_calls();
    c.set_limit(*pv);
    // The second call sends the limit only. A switch that plainly reads off is sent again each
    // time, but here the daemon's own accepted switch-on is enough.
    c.set_limit(*pv);
    EXPECT_THAT(actions(), ElementsAre(IsAction(c.state, true), IsAction(c.value_state, c.sent),
                                       IsAction(c.value_state, c.sent)));
  }
}

TEST_F(PVTest, SwitchSettersSendEvenWhenUnchanged) {
  poll(*pv, pv_values(false, false));
  // False is what the reading already says, and both setters send it all the same.
  pv->set_enable_pv_limit(false);
  pv->enable_power_limit_producer(false);
  EXPECT_THAT(actions(), ElementsAre(IsAction("enableExportLimit", false),
                                     IsAction("activateLpp", false)));
}

TEST_F(PVTest, MissingStatesOrRegistryAreAssertionsAndSendNothing) {
  // Each row names the state to remove and the call that needs it. The call takes the device as a
  // parameter, so it can run on both devices below.
  const std::vector<std::pair<const char*, std::function<void(PV&)>>> cases = {
      {"enableExportLimit", [](PV& d) { d.set_export_limit(200); }},  // needed although only the limit is written
      {"exportLimit", [](PV& d) { d.set_export_limit(200); }},
      {"enableExportLimit", [](PV& d) { d.set_enable_pv_limit(true); }},
      {"activateLpp", [](PV& d) { d.set_max_production_power(100); }},
      {"powerLimitProducer", [](PV& d) { d.set_max_production_power(100); }},
      {"activateLpp", [](PV& d) { d.enable_power_limit_producer(true); }},
  };
  PV unregistered("pv-2");
  // This device has every state, so its failures come from the missing registration alone.
  poll(unregistered, pv_values());
  for (const auto& [state, call] : cases) {
    SCOPED_TRACE(state);
    poll(*pv, without(pv_values(), state));
    EXPECT_THROW(call(*pv), AssertionFailure);
    EXPECT_THROW(call(unregistered), AssertionFailure);
  }
  // Also covers the rows where only the limit's own state is missing while its switch is off: the
  // switch action must not go out ahead of the failure.
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(PVTest, AFailedSwitchActionKeepsTheLimitBack) {
  poll(*pv, pv_values(false));
  nymea.fail_next("execute_action", NymeaError("connection lost"));
  EXPECT_THROW(pv->set_export_limit(200), NymeaError);
  // The fake client records the failed switch action too, so a count of one means that the limit
  // was not sent after it.
  EXPECT_EQ(actions().size(), 1u);
}

}  // namespace
}  // namespace solvane::testing
