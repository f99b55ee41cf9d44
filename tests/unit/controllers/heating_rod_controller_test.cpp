// The heating-rod controller: whole-watt set-points under external control,
// the grid operator's limit, enabling by configuration, release on cleanup.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/heating_rod_controller.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Action;
using testing::heating_house;
using testing::House;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;

const Action kRodControlOn{"rod", "activateControlConsumer", true};
const Action kRodControlOff{"rod", "activateControlConsumer", false};
Action rod_setpoint(long long watts) { return Action{"rod", "powerSetpointConsumer", watts}; }

class HeatingRodControllerTest : public ::testing::Test {
 protected:
  // A rod drawing `draw` W (none: null from before the first read) whose
  // set-point, at `setpoint` W, ranges from `min_power`; a configuration of
  // these fields (none: no heating-rod configuration).
  void build(std::optional<double> draw = 0.0, int min_power = 500, std::optional<Json> fields = Json::object(),
             bool external_control = false, Json setpoint = 0) {
    rod.reset();
    house.reset();
    house = std::make_unique<House>(heating_house(
        std::vector<Thing>{{DeviceKind::HeatingRod,
                            "rod",
                            {{"currentPower", draw ? Json(*draw) : Json(nullptr)},
                             {"activateControlConsumer", external_control},
                             {"powerSetpointConsumer", std::move(setpoint), min_power, 3000}}}},
        [&](House& h) {
          if (fields) configure(h, *fields);
        }));
    rod = std::make_unique<HeatingRodController>(house->device<HeatingRod>("rod"), house->ems());
  }
  static void configure(House& h, Json fields) {
    Json entry = {{"heatingRodThingId", "rod"}, {"optimizationEnabled", true}, {"maxElectricalPower", 3.0}};
    entry.update(fields);
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations", Json::array({entry}));
    if (h.fx.built()) h.read_config();
  }
  void draw(double watts) { house->set("rod", "currentPower", watts); }
  // As the EMS's cycle: the house memory's turn, then the controller's.
  void cycle() {
    house->poll();
    house->ledger_pass();
    rod->update();
  }

  std::unique_ptr<House> house;
  std::unique_ptr<HeatingRodController> rod;
};

TEST_F(HeatingRodControllerTest, TheTargetIsWrittenAsWholeWattsUnderExternalControl) {
  build();
  rod->power_device_surplus = 845.9;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(845)));
  cycle();  // the set-point goes every cycle, external control only once
  EXPECT_THAT(house->actions(), ElementsAre(rod_setpoint(845)));
}

TEST_F(HeatingRodControllerTest, TheGridLimitCapsOnlyARodDrawingMore) {
  struct Case {
    double limit;
    double draw;
    std::vector<Action> sent;
  };
  const std::vector<Case> cases = {
      {2000.0, 2500.0, {kRodControlOn, rod_setpoint(2000)}},
      {1999.6, 2500.0, {kRodControlOn, rod_setpoint(1999)}},  // on the safe side, an integer
      {2000.0, 2000.0, {}},
      {2000.0, 100.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + c.draw);
    build(c.draw);
    rod->power_device_surplus = 2800;  // the PV-surplus target waits
    house->device<HeatingRod>("rod").lpc_heating_power_limit = c.limit;
    cycle();
    EXPECT_EQ(house->actions(), c.sent);
    EXPECT_EQ(rod->power_device_surplus, 2800);
  }
}

TEST_F(HeatingRodControllerTest, CleanupRightAfterTakingControlStillReleasesTheRod) {
  build();
  rod->power_device_surplus = 1000;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(1000)));
  // No poll since: the cached states still say external control is off.
  rod->cleanup();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
}

// What the rod's cleanup could not release, or nymea refused to, stays noted
// for the next EMS.
TEST_F(HeatingRodControllerTest, TakingControlIsNotedAndOnlyAReleaseNymeaTookDropsTheNote) {
  build();
  const ReleaseLedger& ledger = *house->ems().release_ledger;
  rod->power_device_surplus = 1000;
  cycle();
  ASSERT_EQ(ledger.notes().size(), 1u);
  EXPECT_EQ(ledger.notes()[0].thing_id, "rod");
  EXPECT_EQ(ledger.notes()[0].release, (std::vector<ReleaseWrite>{{"activateControlConsumer", "activateControlConsumer-id", false}}));
  // The connection is gone: the control just taken, which the cached states
  // do not show yet, is given back, and that write fails.
  const auto noted = [&] { return ReleaseLedger(ledger.state_dir(), ledger.nymea(), house->clock()).notes().size(); };
  house->fx.nymea().fail_always("", NymeaError("Not connected to nymea"));
  EXPECT_THROW(rod->cleanup(), NymeaError);
  EXPECT_EQ(noted(), 1u);
  house->fx.nymea().clear_failures();
  house->poll();
  house->fx.nymea().fail_always("execute_action", NymeaError("Not connected to nymea"));
  EXPECT_THROW(rod->disable(), NymeaError);
  EXPECT_EQ(noted(), 1u);
  house->fx.nymea().clear_failures();
  // Sent, but refused by the device.
  LogCapture log("solvane.controllers.release_ledger");
  house->fx.nymea().refuse_actions("rod", "ThingErrorHardwareNotAvailable");
  rod->disable();
  EXPECT_EQ(noted(), 1u);
  // The rod named as the EMS labels it.
  EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger nymea refused to release activateControlConsumer of "
                      "'rod' rod: 'ThingErrorHardwareNotAvailable'. It stays noted in the house memory and is tried "
                      "again."),
            1)
      << log.text();
  house->fx.nymea().refuse_actions("rod", std::nullopt);
  rod->disable();  // the ledger's to try again
  EXPECT_EQ(noted(), 1u);
  house->advance(1);  // the first retry
  house->ledger_pass();
  EXPECT_EQ(noted(), 0u);
  EXPECT_THAT(log.lines(), Contains(StartsWith("WARNING - solvane.controllers.release_ledger Ended after 1 s: nymea refused")));
}

// Switched off by the user while nymea refuses the hand-back: the house
// memory tries it again with back-off, the controller disabled, until nymea
// takes it.
TEST_F(HeatingRodControllerTest, AHandBackNymeaRefusedIsTriedAgainWhileDisabled) {
  build();
  rod->power_device_surplus = 1000;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(1000)));
  house->fx.nymea().refuse_actions("rod", "ThingErrorHardwareNotAvailable");
  configure(*house, {{"optimizationEnabled", false}});
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));  // refused
  house->advance(0.5);
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());  // within its back-off
  house->fx.nymea().refuse_actions("rod", std::nullopt);
  house->advance(0.5);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
  EXPECT_EQ(house->fx.nymea().state("rod", "activateControlConsumer"), false);
  EXPECT_THAT(house->ems().release_ledger->notes(), IsEmpty());
  house->advance(10);
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());
}

// The surplus ends while nymea refuses the hand-back, and the rod then draws
// nothing (its water is hot): the house memory still tries the refused
// hand-back again with back-off, and it goes through once nymea takes writes,
// while the rod idles.
TEST_F(HeatingRodControllerTest, AHandBackNymeaRefusedIsTriedAgainWhileTheRodIdles) {
  build();
  rod->power_device_surplus = 1000;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(1000)));
  draw(1000);
  house->fx.nymea().refuse_actions("rod", "ThingErrorHardwareNotAvailable");
  rod->power_device_surplus = 0;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff, rod_setpoint(0)));  // refused
  draw(0);
  house->advance(3);
  house->fx.nymea().refuse_actions("rod", std::nullopt);
  for (int step = 0; step < 20; ++step) {
    rod->power_device_surplus = 0;
    cycle();
    house->advance(0.5);
  }
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
  EXPECT_EQ(house->fx.nymea().state("rod", "activateControlConsumer"), false);
  EXPECT_THAT(house->ems().release_ledger->notes(), IsEmpty());
}

// Its draw never read, a rod taken under control by a limit starts at its
// least set-point, not at its share: an idle rod is not switched on, a rod
// heating on its own is not raised. One already under control follows its
// set-point and is only lowered.
TEST_F(HeatingRodControllerTest, ARodWhoseDrawWasNeverReadIsTakenAtItsLeast) {
  struct Case {
    const char* name;
    int min_power;
    bool external_control;
    Json setpoint;  // as the rod reports it
    double limit;   // its share
    std::vector<Action> sent;
  };
  const std::vector<Case> cases = {
      {"on its own, share 1000 W", 500, false, 0, 1000.0, {kRodControlOn, rod_setpoint(500)}},
      {"on its own, least 0 W, share 2800 W", 0, false, 3000, 2800.0, {kRodControlOn, rod_setpoint(0)}},
      {"on its own, share at its most", 0, false, 3000, 3000.0, {}},  // it cannot draw more
      {"on its own, set-point never read", 500, false, nullptr, 2800.0, {kRodControlOn, rod_setpoint(500)}},
      {"under control at 2500 W, share 2800 W", 500, true, 2500, 2800.0, {}},
      {"under control at 2500 W, share 1000 W", 500, true, 2500, 1000.0, {rod_setpoint(1000)}},
      {"share below its least", 500, false, 0, 300.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(std::nullopt, c.min_power, Json::object(), c.external_control, c.setpoint);
    ASSERT_FALSE(house->device<HeatingRod>("rod").is_initialized());
    house->device<HeatingRod>("rod").lpc_heating_power_limit = c.limit;
    house->poll();
    rod->apply_grid_limit();
    EXPECT_EQ(house->actions(), c.sent);
    // Written once: the next cycle finds it where it was set.
    house->poll();
    rod->apply_grid_limit();
    EXPECT_THAT(house->actions(), IsEmpty());
  }
}

TEST_F(HeatingRodControllerTest, ALimitHoldsTheControllerStateUntilItEnds) {
  build(2500.0);
  house->device<HeatingRod>("rod").lpc_heating_power_limit = 2000.0;
  configure(*house, {{"optimizationEnabled", false}});
  cycle();
  EXPECT_TRUE(rod->enabled);
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(2000)));
  house->device<HeatingRod>("rod").lpc_heating_power_limit.reset();
  cycle();
  EXPECT_FALSE(rod->enabled);
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
}

TEST_F(HeatingRodControllerTest, ALimitAlsoCapsTheStoredTarget) {
  build(1000.0);
  rod->power_device_surplus = 1500;
  house->device<HeatingRod>("rod").lpc_heating_power_limit = 1200.0;
  rod->_apply_power();
  EXPECT_EQ(rod->power_device_surplus, 1200);
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(1200)));
}

TEST_F(HeatingRodControllerTest, ALoweredMaximumClampsTheSetPointButNotTheTarget) {
  build(0.0, 500, Json{{"maxElectricalPower", 3.0}});
  rod->power_device_surplus = 4000;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(3000)));
  EXPECT_EQ(rod->power_device_surplus, 4000);
}

// The rod refuses a set-point outside its own range and keeps the last one:
// a configured maximum above the rod's would leave it drawing more than it should.
TEST_F(HeatingRodControllerTest, SetPointsStayWithinTheRodsRange) {
  build(2500.0, 500, Json{{"maxElectricalPower", 5.0}});
  rod->power_device_surplus = 4000;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(3000)));
}

// Its smallest set-point would run the rod above the limit: it is switched off
// instead, unless 0 W is a set-point it takes.
TEST_F(HeatingRodControllerTest, ALimitBelowTheSmallestSetPointSwitchesTheRodOff) {
  struct Case {
    const char* name;
    int min_power;
    double limit;
    bool external_control;
    std::vector<Action> sent;
  };
  const std::vector<Case> cases = {
      {"under control: released", 500, 300.0, true, {kRodControlOff}},
      {"not under control: left off", 500, 300.0, false, {}},
      {"0 W is a set-point", 0, 0.0, true, {rod_setpoint(0)}},
      {"at the minimum", 500, 500.7, true, {rod_setpoint(500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(2500.0, c.min_power, Json::object(), c.external_control);
    rod->power_device_surplus = 1000;
    house->device<HeatingRod>("rod").lpc_heating_power_limit = c.limit;
    cycle();
    EXPECT_EQ(house->actions(), c.sent);
  }
}

// A release below the smallest set-point that nymea refuses is asked for
// again in each cycle: its line comes when it starts and at most once a
// minute, "(again)" at debug in between.
TEST_F(HeatingRodControllerTest, ARefusedReleaseBelowTheSmallestSetPointIsToldOnceAMinute) {
  build(2500.0, 500, Json::object(), true);
  house->device<HeatingRod>("rod").lpc_heating_power_limit = 300.0;
  LogCapture log("solvane.controllers.base_controller");
  house->fx.nymea().refuse_actions("rod", "ThingErrorHardwareNotAvailable");
  for (int i = 0; i < 300; ++i) {  // 150 s
    cycle();
    house->advance(0.5);
  }
  EXPECT_THAT(house->actions(), Contains(kRodControlOff));
  const std::string line = "The consumption limit of 300.0 W lies below the heating rod's smallest set-point of 500 W";
  EXPECT_EQ(testing::lines_containing(log, "INFO - solvane.controllers.base_controller.HeatingRodController " + line), 3)
      << log.text();
  EXPECT_EQ(testing::lines_containing(log, "is released from external control. (again)"), 297) << log.text();
}

TEST_F(HeatingRodControllerTest, BelowTheMinimumTheRodIsReleasedOnlyWhenItDraws) {
  struct Case {
    const char* name;
    int min_power;
    double max_kw;
    double target;
    double draw;
    std::vector<Action> sent;
  };
  const std::vector<Case> cases = {
      {"idle rod: nothing", 500, 3.0, 300, 0.0, {}},
      {"drawing rod released", 500, 3.0, 300, 800.0, {kRodControlOff, rod_setpoint(0)}},
      {"minimum 0 keeps control", 0, 3.0, 0, 0.0, {rod_setpoint(0)}},
      {"maximum below minimum", 500, 0.4, 3000, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.draw, c.min_power, Json{{"maxElectricalPower", c.max_kw}}, true);
    rod->power_device_surplus = c.target;
    cycle();
    EXPECT_EQ(house->actions(), c.sent);
    if (c.min_power > 0) {
      EXPECT_EQ(rod->power_device_surplus, 0);
    }
  }
}

TEST_F(HeatingRodControllerTest, DisablingAndReEnablingFollowTheConfiguration) {
  LogCapture log("solvane.controllers");
  build(1800.0, 500, Json::object(), true);
  configure(*house, {{"optimizationEnabled", false}});
  rod->power_device_surplus = 1000;
  cycle();
  EXPECT_FALSE(rod->enabled);
  EXPECT_FALSE(rod->is_pv_optimization_enabled());
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
  EXPECT_EQ(rod->accumulate_power_delta(500, 0), 500);  // passed on
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());

  configure(*house, {{"optimizationEnabled", true}});
  cycle();
  EXPECT_TRUE(rod->enabled);
  EXPECT_EQ(rod->power_device_surplus, 1800);  // seeded with the draw
  // Enabling takes control; the write knows it taken.
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOn, rod_setpoint(1800)));
  EXPECT_TRUE(rod->request_switch_off());
  EXPECT_EQ(rod->power_device_surplus, 0);
}

TEST_F(HeatingRodControllerTest, WithoutAConfigurationTheDefaultsApply) {
  build(0.0, 500, std::nullopt);
  EXPECT_TRUE(rod->is_optimization_enabled());
  EXPECT_EQ(rod->max_power(), 3000);
  EXPECT_EQ(rod->min_power(), 500);
}

TEST_F(HeatingRodControllerTest, AGridMeterFaultZeroesTheTargetAndCleanupReleasesTheRod) {
  build(1500.0, 500, Json::object(), true);
  rod->power_device_surplus = 1500;
  LogCapture log("solvane.controllers");
  rod->set_device_pv_surplus_fault_state();
  EXPECT_EQ(rod->power_device_surplus, 0);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff, rod_setpoint(0)));
  house->poll();
  house->set("rod", "activateControlConsumer", true);
  house->poll();
  rod->cleanup();
  EXPECT_FALSE(rod->enabled);
  EXPECT_THAT(house->actions(), ElementsAre(kRodControlOff));
  EXPECT_EQ(log.count("ERROR ESOLVANE0100 solvane.controllers.base_controller.HeatingRodController NTP is not "
                      "connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid."),
            1);
}

// At -v the rod's decisions read as a diary: one line when what it is told,
// or why, changes; none for the cycles in between or a changing figure.
TEST_F(HeatingRodControllerTest, EachDecisionIsLoggedOnceWhenItChanges) {
  build(0.0, 0);
  LogCapture log("solvane.controllers");
  const auto diary = [&] {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.rfind("INFO", 0) == 0) lines.push_back(line.substr(line.find("Heating rod")));
    }
    return lines;
  };
  for (const double surplus : {0.0, 0.0, 800.0, 900.0, 1200.0}) {
    rod->power_device_surplus = surplus;
    cycle();
    house->clock().advance(0.5);
  }
  house->device<HeatingRod>("rod").lpc_heating_power_limit = 700.0;
  for (int i = 0; i < 3; ++i) cycle();
  house->device<HeatingRod>("rod").lpc_heating_power_limit.reset();
  configure(*house, {{"optimizationEnabled", false}});
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_THAT(diary(), ElementsAre("Heating rod 'rod' rod: off (no PV surplus for it).",
                                   "Heating rod 'rod' rod: heats with 800 W, following the PV surplus.",
                                   "Heating rod 'rod' rod: at most 700 W (grid limit).",
                                   "Heating rod 'rod' rod: released (optimization off)."));
}

}  // namespace
}  // namespace solvane
