/*
 * Checks how a heat pump reads its optional states, translates SG ready levels and decides whether
 * a setter call becomes a nymea action. Each test polls a full or changed reading, calls a setter
 * and compares the actions sent and the lines logged. The setters differ on purpose-relevant
 * points that the tests pin down: whether an unchanged value is sent, whether a missing state is
 * an assertion or is passed over, and whether logging comes before or after the comparison. The
 * last tests cover when the pump counts as an active assignable consumer and when its power value
 * can be used.
 */
#include "solvane/devices/heat_pump.hpp"

#include <cmath>

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Every state the record knows about here, with the mode at level 2 and the power limit already at
// its maximum. Tests that need a limit below the maximum replace that state.
StateJson hp_values() {
  return StateJson::array({sv("totalEnergyConsumed", 10.0), sv("currentPower", 1500.0), sv("sgReadyMode", "Low"),
                           sv("sgReadyStandard", "1.1"), sv("actualPvSurplus", 0.0), sv("activateLpc", false),
                           sv("powerLimitConsumer", 4200.0, 0.0, 4200.0), sv("controllableLocalSystem", false),
                           sv("assigned", true), sv("synchronized", true)});
}

class HeatPumpTest : public DeviceTest {
 protected:
  std::shared_ptr<HeatPump> hp = registered<HeatPump>("hp-1");
};

TEST_F(HeatPumpTest, EveryStateIsOptional) {
  // An empty reading is accepted, unlike for devices with required states.
  poll(*hp, StateJson::array());
  EXPECT_FALSE(hp->states().currentPower.has_value());
  poll(*hp, hp_values());
  EXPECT_EQ(hp->states().sgReadyMode->value, "Low");
  EXPECT_EQ(hp->states().powerLimitConsumer->maxValue, 4200.0);
  HeatPump other("hp-2");
  // Optional covers absence only. The number 2 is a valid level, but this state must hold nymea's
  // text.
  EXPECT_THROW(poll(other, with(hp_values(), sv("sgReadyMode", 2))), ValueError);
  EXPECT_FALSE(hp->lpc_heating_power_limit.has_value());
  EXPECT_FALSE(hp->lpc_sg_ready_limit.has_value());
}

TEST_F(HeatPumpTest, SgReadyTablesTranslateBetweenLevelsAndNymeasTexts) {
  // The levels are written as plain numbers, so a changed SGReady constant cannot hide a changed
  // table.
  const std::vector<std::pair<int, std::string>> table = {{1, "Off"}, {2, "Low"}, {3, "Standard"}, {4, "High"}};
  for (const auto& [level, text] : table) {
    EXPECT_EQ(HeatPump::sg_ready2nymeaval.at(level), text);
    EXPECT_EQ(HeatPump::nymeaval2sg_ready.at(text), level);
  }
  // The same word means different levels on the two sides: SGReady::Standard is 2, which nymea
  // calls "Low", while nymea's "Standard" is 3, SGReady::Increased. Code must go through the
  // tables and not match names.
  EXPECT_EQ(HeatPump::sg_ready2nymeaval.at(SGReady::Standard), "Low");
  EXPECT_EQ(HeatPump::nymeaval2sg_ready.find("Increased"), HeatPump::nymeaval2sg_ready.end());
  EXPECT_LT(SGReady::Off, SGReady::High);
  EXPECT_EQ(SGReady::Increased, 3);
}

// The highest level the thing can take is the highest its sgReadyMode's
// possible values name, as its thing class lists them in every reading,
// whatever its standard; 4 where no list names one. The standard's top
// (3 for "2.0", read as 1.1) is apart.
TEST_F(HeatPumpTest, TheTopLevelIsTheHighestItsPossibleValuesName) {
  struct Case {
    const char* name;
    StateJson possible;  // null: the state type lists none
    int top;
  };
  const std::vector<Case> cases = {
      {"up to Standard, out of order", StateJson::array({"Standard", "Off", "Low"}), 3},
      {"every level", StateJson::array({"Off", "Low", "Standard", "High"}), 4},
      {"up to Low", StateJson::array({"Off", "Low"}), 2},
      {"no list", nullptr, 4},
      {"no level it knows", StateJson::array({"Eco", 3}), 4},
      {"an empty list", StateJson::array(), 4},
      {"a text, no list", "Standard", 4},
  };
  // The standard "2.0" would give 3 by itself, so the row with all four texts, which expects 4,
  // shows that the list decides.
  const StateJson values = with(hp_values(), sv("sgReadyStandard", "2.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateJson types = types_for(values);
    for (auto& type : types) {
      // The list belongs to the state type and not to the value, so it is put into the types here.
      // Null leaves the type without a list.
      if (type["name"] == "sgReadyMode" && !c.possible.is_null()) type["possibleValues"] = c.possible;
    }
    // Calls set_states directly because poll takes values only and could not pass the changed
    // types. For "Standard", "Off", "Low" the levels are 3, 1 and 2, and the highest is 3 whatever
    // the order.
    hp->set_states(types, values);
    EXPECT_EQ(hp->top_sg_ready_level(), c.top);
  }
  // Without the state there is no list to read either, and the answer is again 4.
  poll(*hp, without(values, "sgReadyMode"));
  EXPECT_EQ(hp->top_sg_ready_level(), SGReady::High);
  EXPECT_EQ(HeatPump::top_level_of("2.0"), SGReady::Increased);
  EXPECT_EQ(HeatPump::top_level_of("1.0"), SGReady::High);
}

TEST_F(HeatPumpTest, SgReadyStateTakesOnlyNymeasTextsAndSendsEveryCall) {
  poll(*hp, hp_values());
  hp->set_sg_ready_state("Standard");
  // The repeated text must be sent again; this setter does not compare with the record.
  hp->set_sg_ready_state("Standard");
  EXPECT_THAT(actions(), ElementsAre(IsAction("sgReadyMode", "Standard"),
                                     IsAction("sgReadyMode", "Standard")));
  EXPECT_EQ(HeatPump::nymeaval2sg_ready.at("Standard"), SGReady::Increased);

  nymea.clear_calls();
  try {
    hp->set_sg_ready_state("Increased");
    // Reached only if the setter did not throw. The exception is caught by hand so that its exact
    // text can be compared.
    ADD_FAILURE() << "a level name is no nymea text";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Value must be one of Off, Standard, Low, High");
  }
  EXPECT_THAT(actions(), IsEmpty());
  // The line is logged before the text is checked, so it appears for a refused value too.
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump Setting SG ready state to Increased."));

  // "Low" is a valid text, so the assertion can only come from the missing state.
  poll(*hp, without(hp_values(), "sgReadyMode"));
  EXPECT_THROW(hp->set_sg_ready_state("Low"), AssertionFailure);
}

TEST_F(HeatPumpTest, PvSurplusIsSentEveryCallThenLogged) {
  poll(*hp, hp_values());
  // The integer argument goes out as 200.0; IsAction would not accept 200.
  hp->set_actual_pv_surplus(200);
  hp->set_actual_pv_surplus(200);
  EXPECT_THAT(actions(), ElementsAre(IsAction("actualPvSurplus", 200.0),
                                     IsAction("actualPvSurplus", 200.0)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump Actual PV surplus set successfully to 200.0."));
  // A value that is not finite is refused before anything is sent.
  EXPECT_THROW(hp->set_actual_pv_surplus(INFINITY), ValueError);
  nymea.fail_next("execute_action", NymeaError("gone"));
  // Drops the success lines of the earlier calls, so an empty log proves that the failed call
  // added none.
  logs.clear();
  EXPECT_THROW(hp->set_actual_pv_surplus(300), NymeaError);
  EXPECT_THAT(logs.lines(), IsEmpty()) << "no success line after a failed send";
  poll(*hp, without(hp_values(), "actualPvSurplus"));
  EXPECT_THROW(hp->set_actual_pv_surplus(1), AssertionFailure);
}

TEST_F(HeatPumpTest, PowerLimitIsCappedAndSentOnlyWhenItDiffers) {
  // Starts at 1000 with a maximum of 4200, so that both the equal and the capped case can be seen.
  poll(*hp, with(hp_values(), sv("powerLimitConsumer", 1000.0, 0.0, 4200.0)));
  hp->set_power_limit_consumer(1000);  // the state's value: nothing
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  // 5000 is capped to 4200, which differs from 1000 and is sent. -10 goes out although the state's
  // minimum is 0.
  hp->set_power_limit_consumer(5000);
  hp->set_power_limit_consumer(-10);  // no lower bound
  EXPECT_THAT(actions(), ElementsAre(IsAction("powerLimitConsumer", 4200.0),
                                     IsAction("powerLimitConsumer", -10.0)));
  EXPECT_THAT(logs.lines(), Contains("WARNING WSOLVANE0006 solvane.devices.heat_pump Requested power limit 5000.0 "
                                     "exceeds maxValue 4200.0. Capping to maxValue."));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump Setting power limit consumer to 4200.0."));

  nymea.clear_calls();
  logs.clear();
  poll(*hp, hp_values());  // already at maxValue
  // The comparison uses the capped value: 5000 becomes 4200, equal to the record, so nothing is
  // sent, but the warning about the cap is still logged.
  hp->set_power_limit_consumer(5000);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre(::testing::HasSubstr("WSOLVANE0006")));

  poll(*hp, without(hp_values(), "powerLimitConsumer"));
  // A missing limit state is no error for this setter; it logs a debug line and returns.
  hp->set_power_limit_consumer(100);
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump this heatpump (hp-1) has no powerLimitConsumer "
                                     "state (optional)"));
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(HeatPumpTest, ActivateLpcSendsOnlyAChange) {
  poll(*hp, hp_values());
  // An unchanged value returns before the log line as well.
  hp->set_activate_lpc(false);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  hp->set_activate_lpc(true);
  EXPECT_THAT(actions(), ElementsAre(IsAction("activateLpc", true)));
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump Setting activateLPC to True."));

  logs.clear();
  poll(*hp, without(hp_values(), "activateLpc"));
  hp->set_activate_lpc(true);
  // The one action is the change sent above; the call without the state adds neither an action nor
  // a log line.
  EXPECT_EQ(actions().size(), 1u);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(HeatPumpTest, ControllableLocalSystemSendsOnlyAChange) {
  poll(*hp, hp_values());
  // This setter logs first and compares afterwards, so an unchanged value leaves a line but no
  // action.
  hp->set_controllable_local_system(false);
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("DEBUG - solvane.devices.heat_pump Setting controllableLocalSystem to False."));
  hp->set_controllable_local_system(true);
  EXPECT_THAT(actions(), ElementsAre(IsAction("controllableLocalSystem", true)));

  logs.clear();
  poll(*hp, without(hp_values(), "controllableLocalSystem"));
  hp->set_controllable_local_system(true);
  EXPECT_THAT(logs.lines(),
              ElementsAre("DEBUG - solvane.devices.heat_pump Setting controllableLocalSystem to True.",
                          "DEBUG - solvane.devices.heat_pump this heatpump (hp-1) has no cotrollableLocalSystem state "
                          "(optional)"));
  // Still the single action from before the state was removed.
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(HeatPumpTest, UnregisteredHeatPumpFailsOnlyWhereItWouldSend) {
  HeatPump unregistered("hp-2");
  // The pump gets a full record, so each failure below comes from the missing registration and not
  // from a missing state.
  poll(unregistered, hp_values());
  unregistered.set_activate_lpc(false);             // unchanged: returns before the check
  unregistered.set_power_limit_consumer(4200.0);    // unchanged
  EXPECT_THROW(unregistered.set_activate_lpc(true), AssertionFailure);
  EXPECT_THROW(unregistered.set_power_limit_consumer(10), AssertionFailure);
  EXPECT_THROW(unregistered.set_controllable_local_system(false), AssertionFailure) << "checked before the comparison";
  EXPECT_THROW(unregistered.set_sg_ready_state("Low"), AssertionFailure);
  EXPECT_THROW(unregistered.set_actual_pv_surplus(1), AssertionFailure);
  EXPECT_THAT(actions(), IsEmpty());
}

TEST_F(HeatPumpTest, AssignableConsumerIsActiveOnlyWhenAssignedAndSynchronised) {
  HeatPump plain("hp-2");
  EXPECT_TRUE(plain.is_assignable_consumer_active()) << "not assignable: states are not read";

  // Interfaces are set by hand because poll supplies only states. The assignable mark makes the
  // answer depend on the two flags below.
  hp->interfaces = {"smartgridheatpump", "smartmeterconsumerassignable"};
  struct Case {
    StateJson values;
    bool active;
  };
  // Both flags must be present and true; an absent one counts as false.
  const std::vector<Case> cases = {
      {hp_values(), true},
      {with(hp_values(), sv("synchronized", false)), false},
      {with(hp_values(), sv("assigned", false)), false},
      {without(hp_values(), "assigned"), false},
      {without(hp_values(), "synchronized"), false},
  };
  for (const auto& c : cases) {
    poll(*hp, c.values);
    EXPECT_EQ(hp->is_assignable_consumer_active(), c.active) << c.values.dump();
  }
  // Polled once more because the loop ended on a reading without the synchronized state, while the
  // expected line shows it as False.
  poll(*hp, with(hp_values(), sv("synchronized", false)));
  EXPECT_FALSE(hp->is_assignable_consumer_active());
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.heat_pump Device hp-1 is not assigned or not "
                                     "synchronized. Assigned: True, Synchronized: False"));
}

TEST_F(HeatPumpTest, ActualPowerValueAvailability) {
  HeatPump no_states("hp-2");
  no_states.interfaces = {"pvsurplusheatpump"};
  // Never polled, so the answer here rests on the interface alone.
  EXPECT_TRUE(no_states.is_actual_power_value_available());

  hp->interfaces = {"smartgridheatpump"};
  poll(*hp, hp_values());
  // A currentPower of 1500 is in the record, but having the state is not enough for this
  // interface.
  EXPECT_FALSE(hp->is_actual_power_value_available());
  hp->interfaces = {"smartgridheatpump", "smartmeterconsumerassignable"};
  // No new poll is needed: the record still says assigned and synchronized, and only the
  // interfaces changed.
  EXPECT_TRUE(hp->is_actual_power_value_available());
  poll(*hp, with(hp_values(), sv("assigned", false)));
  EXPECT_FALSE(hp->is_actual_power_value_available());
  poll(*hp, without(hp_values(), "assigned"));
  EXPECT_FALSE(hp->is_actual_power_value_available());
}

}  // namespace
}  // namespace solvane::testing
