// The battery controller's cycle: force power with the grid operator's cap,
// the EV-session block, the charge limits and the switch-off by the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/devices/devices.hpp"
#include "support/house.hpp"
#include "support/fake_subsystems.hpp"
#include "support/log_capture.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

// The log checks build whole expected lines from this name and open LogCapture on it. If the
// logger were renamed, checks for exactly one line would fail, but checks for zero lines would
// still pass without proving anything.
const std::string kUpdateLogger = "solvane.controllers.base_controller.BatteryController";
const Json kFullyManaged = {{"fullymanagableBattery", true}};

// A fully managed battery whose force power is on at 123 W.
void start_forced(House& h) {
  battery_build(h, {});
  h.set("bat", "enableForcePower", true);
  // Force power is already on here, so the tests that use this helper expect a forcePower write
  // and no enableForcePower. The 123 W differs from each expected figure in their tables, so a
  // write is due in every row, even where the target is 0.
  h.set("bat", "forcePower", 123.0, -5000.0, 5000.0);
}

TEST(BatteryUpdateTest, TheCapLowersOnlyAChargingPowerAndNothingIsResentThatThePollShows) {
  struct Case {
    const char* what;
    double surplus;
    double cap;
    // A positive surplus gives max(0, min(surplus, cap)): 4000 under 2500 becomes 2500, and 4000
    // under -300 becomes 0, not a discharge of 300. Zero and negative surpluses pass unchanged, so
    // -1200 stays -1200 under either cap.
    double written;
  };
  const std::vector<Case> cases = {
      {"charge above the cap", 4000, 2500, 2500},
      {"charge below the cap", 1000, 2500, 1000},
      {"cap below zero", 4000, -300, 0},
      {"hold under a cap below zero", 0, -300, 0},
      {"discharge stays", -1200, -300, -1200},
      {"discharge under a positive cap", -1200, 2500, -1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
    start_forced(h);
    h.device<Battery>("bat").lpc_battery_power_limit = c.cap;
    h.unit<BatteryController>().power_device_surplus = c.surplus;
    h.step();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", c.written}));
    // Nothing is set between the two cycles, and actions() returns what was sent since it was last
    // read. An empty list therefore means the target was compared with the force power already in
    // place and found equal.
    h.step();
    EXPECT_THAT(h.actions(), IsEmpty());
  }
}

TEST(BatteryUpdateTest, APowerBeyondTheForcePowerRangeIsSentOnceNotEveryCycle) {
  // The charging rate the battery reports exceeds what force power accepts.
  House h(battery_house({"controllablebattery"}, {{"optimizationEnabled", true}, {"priceThreshold", 99}}));
  battery_build(h, {"HemsUseCaseDynamicEPricing"});
  // 8000 W lies above the 5000 W at which force power ends, so the write is clamped. The repeat
  // check has to use the clamped figure: 8000 would differ from the polled 5000 in every cycle and
  // be sent each time.
  h.set("bat", "maxChargingRate", 8000.0);
  h.step();
  // ElementsAre checks the order too. The power goes out before force power is switched on, so the
  // battery is not first forced with whatever figure stood there before.
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}, Action{"bat", "enableForcePower", true}));
  h.step();
  EXPECT_THAT(h.actions(), IsEmpty());
}

// What the grid-limit tier is told the battery draws in this cycle under a
// consumption limit, before the cycle: the price schedule's charge within
// the limit, nothing while it holds or once full; nothing known while it
// runs on its own or follows the surplus.
TEST(BatteryUpdateTest, WhatItDrawsUnderALimitIsThePriceSchedulesChargeWithinIt) {
  struct Case {
    const char* what;
    std::optional<double> net;  // the price schedule's power, none: released
    int level;                  // %
    bool fully_managed;
    // The answer expected for a limit of 2000 W. A number, 0 included, is a known draw; an empty
    // value means the draw cannot be told, which a caller must not read as zero.
    std::optional<double> under_2000;
  };
  // A request of 5000 W is cut to the 2000 W limit, and a level of 99 % already counts as full and
  // gives 0. The last row has the same request and level as the first, but being fully managed
  // makes the answer empty.
  for (const Case& c : {
           Case{"charged by the price schedule", 5000.0, 40, false, 2000.0},
           Case{"held by it", 0.0, 40, false, 0.0},
           Case{"full", 5000.0, 99, false, 0.0},
           Case{"runs on its own", std::nullopt, 40, false, std::nullopt},
           Case{"follows the surplus", 5000.0, 40, true, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    House h(c.fully_managed ? battery_house({"fullymanagedbattery"}, kFullyManaged)
                            : battery_house({"controllablebattery"}, {{"optimizationEnabled", true}}));
    battery_build(h, {});
    h.set("bat", "batteryLevel", c.level, 0, 100);
    h.step();
    // Set after the step, so that nothing in the cycle can replace the request before draw_under()
    // is asked.
    h.unit<BatteryController>().power_device_net = c.net;
    EXPECT_EQ(h.unit<BatteryController>().draw_under(2000.0), c.under_2000);
  }
}

TEST(BatteryUpdateTest, AFullyManagedBatteryTakesTheLargerOfSurplusAndNetUnderTheAzfiLimit) {
  struct Case {
    const char* what;
    double surplus;
    std::optional<double> net;
    std::optional<double> azfi_limit;
    // The larger of surplus and net is taken first and then limited. max(-800, 0) is 0, so a net
    // of 0 forbids the discharge; max(1000, 3000) is 3000; an azfi_limit of 0 lowers 1500 to 0;
    // and 9000 ends at the 5000 W bound. An empty net leaves the surplus alone, so -800 stays.
    double written;
  };
  const std::vector<Case> cases = {
      {"surplus alone", -800, std::nullopt, std::nullopt, -800},
      {"hold: no discharge", -800, 0.0, std::nullopt, 0},
      {"charge request wins", 1000, 3000.0, std::nullopt, 3000},
      {"azfi limit 0", 1500, std::nullopt, 0.0, 0},
      {"clamped to the bound", 9000, std::nullopt, std::nullopt, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
    start_forced(h);
    h.unit<BatteryController>().power_device_surplus = c.surplus;
    h.unit<BatteryController>().avoid_zero_feedin_power_limit = c.azfi_limit;
    // The parts of a cycle are run by hand here. The net is set after the devices are updated, and
    // mark() drops what was sent earlier, so the list holds just what _battery_actions() writes.
    h.fx.ems().device_manager->update_devices();
    h.unit<BatteryController>().power_device_net = c.net;
    h.mark();
    h.unit<BatteryController>()._battery_actions();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", c.written}));
  }
}

// A house whose charge point has a controller with a running session.
struct SessionHouse {
  // The block value works as a set of bits: 1 and 3 contain the bit for charging sessions, while 2
  // and 0 do not. The mode goes into the charging configuration before the battery is built.
  explicit SessionHouse(int block, int mode = 4123, std::vector<Thing> more = {})
      : h(battery_house({"controllablebattery"}, {{"blockBatteryOnGridConsumption", block}}, std::move(more))) {
    h.set_charging_config(Json{{"evChargerThingId", "cp"}, {"optimizationMode", mode}});
    battery_build(h, {"HemsUseCaseCharging"});
    h.set("cp", "pluggedIn", true);
    auto cp = h.ems().device_manager->get_device_by_id("cp");
    auto* controller = h.ems().add_controller(cp, h.fx.subsystems.cp_controller_class(ChargingConfiguration{}));
    // The test and the controller share this session, so a test can change state_ later and the
    // controller sees it in its next check.
    session = std::make_shared<FakeChargingSession>();
    // A cast to a reference throws std::bad_cast if the controller is of another class, so a wrong
    // setup stops here instead of leaving the session unset.
    dynamic_cast<CPControllerBase&>(*controller).charging_session = session;
  }
  // The excess the EMS sees: export at the meter plus battery charging.
  bool blocks(double meter_w) {
    // Export is negative at the meter, so -1 W counts as 1 W of excess and 700 W as none.
    h.set("ntp", "currentPower", meter_w);
    // The step has to come before the check so that the new meter value is read. It also runs the
    // battery's actions, which the test of the hold at zero looks at after calling blocks().
    h.step();
    return h.unit<BatteryController>()._check_blocking_for_charging_session();
  }
  House h;
  std::shared_ptr<FakeChargingSession> session;
};

TEST(BatteryUpdateTest, AChargingSessionBlocksTheBatteryOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* what;
    int block;
    int mode;
    ChargingState state;
    bool plugged_in;
    double meter;
    bool blocked;
  };
  // Each row that does not block differs from the first row in a single field, so a failure points
  // to the condition that is no longer checked. Modes 4123, 0 and 5000 let a session block the
  // battery; 1000 does not.
  const std::vector<Case> cases = {
      {"dyn pricing mode, no excess", 1, 4123, ChargingState::RUNNING, true, 0, true},
      {"1 W excess", 1, 4123, ChargingState::RUNNING, true, -1, false},
      {"importing", 1, 4123, ChargingState::RUNNING, true, 700, true},
      {"no optimisation mode", 1, 0, ChargingState::RUNNING, true, 0, true},
      {"scheduled mode", 3, 5000, ChargingState::RUNNING, true, 0, true},
      {"pv-optimised mode", 1, 1000, ChargingState::RUNNING, true, 0, false},
      {"pending session", 1, 4123, ChargingState::PENDING, true, 0, false},
      {"heat pump bit only", 2, 4123, ChargingState::RUNNING, true, 0, false},
      {"no blocking", 0, 4123, ChargingState::RUNNING, true, 0, false},
      {"not plugged in", 1, 4123, ChargingState::RUNNING, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionHouse s(c.block, c.mode);
    s.session->state_ = c.state;
    // Replaces the plugged-in state set by the constructor, before blocks() runs the cycle that
    // reads it.
    s.h.set("cp", "pluggedIn", c.plugged_in);
    EXPECT_EQ(s.blocks(c.meter), c.blocked);
  }
}

TEST(BatteryUpdateTest, AControllableBatteryIsHeldAtZeroWhileBlockedUnlessDynamicPricingAsksForMore) {
  SessionHouse s(1);
  // The old figure of 700 W makes the hold visible as a write. Were it 0 already, the repeat check
  // would leave just the switch to be sent.
  s.h.set("bat", "forcePower", 700.0, -5000.0, 5000.0);
  s.blocks(0);
  EXPECT_THAT(s.h.actions(), ElementsAre(Action{"bat", "forcePower", 0.0}, Action{"bat", "enableForcePower", true}));
  // The session still blocks, yet the price request of 2000 W is larger than the hold at 0 and
  // wins. Force power is on by now, so the power alone is written.
  s.h.unit<BatteryController>().power_device_net = 2000;
  s.h.ems().device_manager->update_devices();
  s.h.mark();
  s.h.unit<BatteryController>()._battery_actions();
  EXPECT_THAT(s.h.actions(), ElementsAre(Action{"bat", "forcePower", 2000.0}));
  // The session ends: without a target force power goes off.
  s.session->state_ = ChargingState::SUCCESS;
  // The request has to go as well as the block. With 2000 W still asked for, there would be a
  // target and force power would stay on.
  s.h.unit<BatteryController>().power_device_net.reset();
  s.h.ems().device_manager->update_devices();
  s.h.mark();
  s.h.unit<BatteryController>()._battery_actions();
  EXPECT_THAT(s.h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}));
}

TEST(BatteryUpdateTest, WithoutAGridMeterTheBlockingCheckCountsNoExcessAndWarnsOnce) {
  SessionHouse s(1);
  // An empty reply leaves the house without a root meter. The excess then counts as 0 W, which is
  // the case that blocks, so both calls below return true while the warning comes once.
  s.h.fx.set_reply("get_root_meter", Json::object());
  LogCapture log(kUpdateLogger);

  EXPECT_TRUE(s.blocks(0));
  EXPECT_TRUE(s.blocks(0));
  EXPECT_EQ(log.count("WARNING - " + kUpdateLogger +
                      " No grid meter defined. The battery blocking during charging sessions counts the PV surplus as "
                      "0 W."),
            1);
}

TEST(BatteryUpdateTest, ChargeLimitsAreAppliedAndRestoredPerInterface) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
    std::vector<Action> actions;
    // The value expected for avoidZeroFeedInActive in the battery's configuration; empty means
    // that no configuration write may happen at all.
    std::optional<bool> active_written;
  };
  // With both interfaces the power limit is used and the state of charge is left alone. Empty
  // limits mean restore: these rows expect the switch-off alone, whereas the test of the
  // switch-off by the user, with setMaxSoC at 70, expects 100 to be written first.
  const std::vector<Case> cases = {
      {"power limit", {"limitableconsumer"}, 1200.0, 60,
       {{"bat", "activateLpc", true}, {"bat", "powerLimitConsumer", 1200.0}}, true},
      {"both interfaces: the power limit", {"limitableconsumer", "limitablesoc"}, 1200.0, 60,
       {{"bat", "activateLpc", true}, {"bat", "powerLimitConsumer", 1200.0}}, true},
      {"power limit restored at its maximum", {"limitableconsumer"}, std::nullopt, std::nullopt,
       {{"bat", "activateLpc", false}}, std::nullopt},
      {"soc limit", {"limitablesoc"}, 1200.0, 60, {{"bat", "activateMaxSoC", true}, {"bat", "setMaxSoC", 60}}, true},
      {"soc limit restored at 100", {"limitablesoc"}, std::nullopt, std::nullopt, {{"bat", "activateMaxSoC", false}},
       std::nullopt},
      {"not limitable", {}, 1200.0, 60, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    House h(battery_house(c.interfaces));
    battery_build(h, {});
    h.mark();
    h.unit<BatteryController>()._configure_battery_charge_limit(c.power_limit, c.soc_limit);
    // Comparing whole vectors fixes the order as well: a limit is activated first and its value
    // follows.
    EXPECT_EQ(h.actions(), c.actions);
    const auto writes = h.battery_config_writes();
    if (c.active_written) {
      // ASSERT instead of EXPECT, because writes[0] in the next line would read past the end of an
      // empty list.
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0]["avoidZeroFeedInActive"], *c.active_written);
    } else {
      EXPECT_THAT(writes, IsEmpty());
    }
  }
}

TEST(BatteryUpdateTest, ABatteryLackingTheStatesOfItsLimitIsReportedOnceAndTheCycleGoesOn) {
  House h(
      battery_house({"controllablebattery", "limitablesoc"}, {{"optimizationEnabled", true}, {"priceThreshold", 99}}));
  battery_build(h, {"HemsUseCaseDynamicEPricing"});
  // Removed after the build, so the battery still lists "limitablesoc" but lacks the state behind
  // it. The force-power writes below show that the failed limit does not end the cycle.
  h.remove("bat", "setMaxSoC");
  LogCapture log(kUpdateLogger);
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}, Action{"bat", "enableForcePower", true}));
  h.step();
  EXPECT_EQ(log.count("ERROR - " + kUpdateLogger + " Battery bat lacks the state setMaxSoC; its charge limit is left alone."),
            1);
}

TEST(BatteryUpdateTest, SwitchedOffByTheUserTheControllerClearsItsTargetsAndReleasesTheBattery) {
  House h(
      battery_house({"controllablebattery", "limitablesoc"}, {{"optimizationEnabled", true}, {"priceThreshold", 99}}));
  battery_build(h, {"HemsUseCaseDynamicEPricing"});
  h.step();
  h.unit<BatteryController>().avoid_zero_feedin_power_limit = 800;
  h.unit<BatteryController>().avoid_zero_feedin_soc_limit = 70;
  // A limit of 70 % is in place at the battery, so the restore to 100 shows up as a write of its
  // own.
  h.set("bat", "setMaxSoC", 70);
  h.update_battery_config({{"optimizationEnabled", false}});
  h.mark();
  h.step();
  EXPECT_FALSE(h.unit<BatteryController>().enabled);
  EXPECT_EQ(h.unit<BatteryController>().power_device_net, std::nullopt);
  EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_power_limit, std::nullopt);
  EXPECT_EQ(h.unit<BatteryController>().avoid_zero_feedin_soc_limit, std::nullopt);
  // Force power is released first. The maximum is then raised to 100 before its activation is
  // taken back, the reverse of the order used when a limit is applied.
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}, Action{"bat", "setMaxSoC", 100},
                                       Action{"bat", "activateMaxSoC", false}));
}

TEST(BatteryUpdateTest, ABatteryNoLongerFullyManagedIsReleasedFromForcePowerOnce) {
  // The thing offers no "controllablebattery": once the flag is off nothing
  // else would switch its force power off.
  House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
  battery_build(h, {});
  h.unit<BatteryController>().power_device_surplus = 1500;
  h.step();
  ASSERT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 1500.0}, Action{"bat", "enableForcePower", true}));
  h.update_battery_config({{"fullymanagableBattery", false}});
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "enableForcePower", false}));
  // The release is done and the polled switch reads off, so a further cycle has nothing to send.
  h.step();
  EXPECT_THAT(h.actions(), IsEmpty());
}

// ... and when nymea refuses that release, the house memory tries it again
// with back-off until nymea takes it, within 10 s of taking writes again.
TEST(BatteryUpdateTest, ARefusedReleaseOfABatteryNoLongerFullyManagedIsTriedAgain) {
  House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
  battery_build(h, {});
  h.unit<BatteryController>().power_device_surplus = 1500;
  h.step();
  ASSERT_EQ(h.fx.nymea().state("bat", "enableForcePower"), true);
  h.fx.nymea().refuse_actions("bat", "ThingErrorHardwareNotAvailable");
  h.update_battery_config({{"fullymanagableBattery", false}});
  // 60 steps of 0.5 s make 30 s of refusals, time for several tries and for the waits between them
  // to grow.
  for (int step = 0; step < 60; ++step) {
    h.step();
    h.advance(0.5);
  }
  EXPECT_EQ(h.fx.nymea().state("bat", "enableForcePower"), true);
  h.fx.nymea().refuse_actions("bat", std::nullopt);
  // 20 steps of 0.5 s are the 10 s within which the release must succeed. A longer back-off
  // between tries would fail here.
  for (int step = 0; step < 20; ++step) {
    h.step();
    h.advance(0.5);
  }
  EXPECT_EQ(h.fx.nymea().state("bat", "enableForcePower"), false);
  // The note of the release has to go once nymea has taken it; one left behind would stand for a
  // release still owed.
  EXPECT_THAT(h.ems().release_ledger->notes(), IsEmpty());
}

// A force-power state the battery lists but reads null is a state it has: it
// is forced (each value written once, within the listed range) and lowered
// by the cap, with no claim that it lacks force power.
TEST(BatteryUpdateTest, ForcePowerStatesListedButReadNullAreWritten) {
  const std::vector<std::vector<const char*>> nulls = {
      {"enableForcePower"}, {"forcePower"}, {"enableForcePower", "forcePower"}};
  for (const auto& null_states : nulls) {
    SCOPED_TRACE(null_states.size() == 2 ? "both" : null_states[0]);
    House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
    battery_build(h, {});
    LogCapture log(kUpdateLogger);
    auto& unit = h.unit<BatteryController>();
    const auto step = [&] {
      // The states are set back to null before each cycle, since the last write may have given
      // them a value. The second cycle can then stay silent only by remembering what was written,
      // not by reading it back.
      for (const char* state : null_states) h.set("bat", state, nullptr);
      h.step();
    };
    unit.power_device_surplus = 8000;
    step();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}, Action{"bat", "enableForcePower", true}));
    step();
    EXPECT_THAT(h.actions(), IsEmpty());
    // Held by a broken figure under a cap: lowered from what was written.
    for (const char* state : null_states) h.set("bat", state, nullptr);
    h.poll();
    h.device<Battery>("bat").lpc_battery_power_limit = 1000.0;
    // Called without a step, so the 5000 W to be lowered is not written anew by a cycle. It must
    // come from the last write, and min(5000, 1000) gives 1000.
    unit.apply_grid_limit();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "forcePower", 1000.0}));
    EXPECT_EQ(lines_containing(log, "does not support"), 0) << log.text();
  }
}

TEST(BatteryUpdateTest, ForcePowerErrorsAreLoggedAndTheCycleGoesOn) {
  House h(battery_house({"fullymanagedbattery"}, kFullyManaged));
  battery_build(h, {});
  h.remove("bat", "enableForcePower");
  LogCapture log(kUpdateLogger);
  h.unit<BatteryController>().power_device_surplus = 1000;
  h.step();
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_EQ(log.count("ERROR ESOLVANE0076 " + kUpdateLogger + " Battery does not support force power action."), 1);

  h.set("bat", "enableForcePower", true);
  // An ordinary NymeaError is caught inside the cycle and logged, so step() returns normally. The
  // connection loss further down is passed on to the caller.
  h.fx.nymea().fail_next("execute_action", NymeaError("refused"));
  h.step();
  EXPECT_EQ(log.count("ERROR ESOLVANE0012 " + kUpdateLogger + " Error setting force power: refused"), 1);

  // A lost connection is no error of the battery's: it ends the cycle, and
  // the EMS says it once for every write it stops.
  log.clear();
  h.fx.nymea().fail_always("execute_action", NymeaConnectionLost("closed"));
  EXPECT_THROW(h.step(), NymeaConnectionLost);
  EXPECT_THROW(h.unit<BatteryController>().exec_disable_force_power_action(), NymeaConnectionLost);
  // The log was cleared above, so the two errors already counted do not disturb this check for
  // none at all.
  EXPECT_EQ(testing::lines_containing(log, "ERROR"), 0) << log.text();
}

}  // namespace
}  // namespace solvane::testing
