// The main loop: the order of a cycle, what ends it, and the restart path.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::EmsFixture;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;

// A meter, the grid operator's device, a battery and a heating rod, the
// latter two with controllers.
class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest() {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    new_house();
  }
  // A fresh house in place of the current one.
  void new_house() {
    house_ = std::make_unique<EmsFixture>(std::vector<Thing>{{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -300.0}}},
                                                             {DeviceKind::GridSupport, "grid", {}},
                                                             {DeviceKind::Battery, "bat", {{"currentPower", 500.0}}},
                                                             {DeviceKind::HeatingRod, "rod", {}}});
    house_->set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeatingRod"});
    house_->set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house_->set_reply("get_grid_support_thing_id", "{grid}");
    house_->set_reply("get_battery_configs",
                      Json::parse(R"({"batteryConfigurations": [{"batteryThingId": "bat"}]})"));
  }

  EMS& start() {
    EMS& ems = fx().build();
    fx().register_things();
    ems.add_controller(fx().device<BaseDevice>("bat"), fx().subsystems.battery);
    ems.add_controller(fx().device<BaseDevice>("rod"), fx().subsystems.heating_rod);
    return ems;
  }
  // The parts' events from the first poll on.
  std::vector<std::string> cycle_events() {
    std::vector<std::string> events;
    for (const auto& event : fx().parts.events) {
      if (!event.starts_with("quorex.")) events.push_back(event);
    }
    return events;
  }
  std::vector<int> operating_states_written() {
    std::vector<int> states;
    for (const auto& call : fx().nymea().calls_named("set_solvane_state")) {
      const auto& record = call.args.at("params").at("solvaneState");
      states.push_back(Json::parse(record.at("currentState").get<std::string>()).at("operating_state"));
    }
    return states;
  }

  EmsFixture& fx() { return *house_; }
  std::unique_ptr<EmsFixture> house_;
  LogCapture log{"solvane.ems"};
};

TEST_F(MainLoopTest, ACycleRunsItsStepsInOrderAndPausesHalfASecond) {
  EMS& ems = start();
  EXPECT_FALSE(fx().run_cycles(2));
  EXPECT_THAT(cycle_events(),
              ElementsAre("limit_tier.update_limits", "prio.update", "controller bat.update", "controller rod.update",
                          "limit_tier.update_limits", "prio.update", "controller bat.update", "controller rod.update"));
  EXPECT_TRUE(ems.initialized);
  EXPECT_EQ(ems.loop_duration_monitor.count(), 2);
  EXPECT_DOUBLE_EQ(ems.loop_duration_monitor.mean(), 0.5);
  // Written at the set-up (UNSET), BUSY while rescheduling, RUNNING after the
  // poll, then the first heartbeat.
  EXPECT_THAT(operating_states_written(), ElementsAre(0, 2, 1, 1));
  EXPECT_EQ(log.count("DEBUG - solvane.ems ['HemsUseCasePv', 'HemsUseCaseBattery', 'HemsUseCaseHeatingRod']"), 2);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Last loop took 0.5 seconds"), 2);
}

TEST_F(MainLoopTest, ThePvSurplusOfEachCycleIsRecordedInItsSlot) {
  EMS& ems = start();
  fx().run_cycles(2);
  const auto slot = ems._get_current_slot();
  ASSERT_TRUE(slot.has_value());
  // Meter exporting 300 W and the battery charging 500 W.
  EXPECT_EQ(ems.energy_logs.at(*slot).pv_excess.count(), 2);
  EXPECT_EQ(ems.energy_logs.at(*slot).pv_excess.mean(), 800);
  EXPECT_EQ(log.count("DEBUG - solvane.ems {'pv_excess': MeanAggregator(total=800.0, samples=2)}"), 1);
}

TEST_F(MainLoopTest, APollingFailureEndsTheLoop) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* line;
    double pause;
  };
  const Case cases[] = {
      {"missing device", [] { throw ThingNotFoundError("bat is gone"); },
       "ERROR - solvane.ems bat is gone: Error updating devices. Exiting.\nsolvane::ThingNotFoundError: bat is gone", 0},
      {"failing read", [] { throw NymeaError("refused"); },
       "ERROR - solvane.ems refused: Trying to reconnect to nymea...\nsolvane::NymeaError: refused", 1},
      // The connection's lasting condition: no traceback.
      {"lost connection", [] { throw NymeaConnectionLost("closed"); },
       "ERROR - solvane.ems closed: Trying to reconnect to nymea...", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_house();
    EMS& ems = start();
    fx().run_cycles(1);
    const double slept = fx().clock.slept();
    log.clear();
    fx().parts.events.clear();
    fx().parts.on_event = [&](const std::string& event) {
      if (event == "limit_tier.update_limits") c.fail();
    };
    EXPECT_TRUE(fx().run_cycles(5));
    EXPECT_EQ(fx().clock.slept() - slept, c.pause);
    EXPECT_THAT(cycle_events(), ElementsAre("limit_tier.update_limits"));
    EXPECT_THAT(log.lines(), Contains(c.line));
    EXPECT_EQ(ems.loop_duration_monitor.count(), 1);
  }
}

TEST_F(MainLoopTest, AnErrorEscapingACycleRestartsTheEmsAfterAPause) {
  EMS& ems = start();
  fx().parts.on_event = [](const std::string& event) {
    if (event == "controller bat.update") throw ValueError("bad set-point");
  };
  EXPECT_TRUE(fx().run_cycles(3));
  EXPECT_EQ(fx().clock.slept(), 1);
  EXPECT_EQ(ems.loop_duration_monitor.count(), 0);
  EXPECT_THAT(log.lines(),
              Contains("ERROR - solvane.ems bad set-point: Error in the main loop. Restarting...\n"
                       "solvane::ValueError: bad set-point"));
}

TEST_F(MainLoopTest, AMissingConfiguredDeviceAtTheSetUpEndsTheDaemon) {
  EMS& ems = start();
  ems.add_device(make_device(DeviceKind::Switch, "ghost"));
  EXPECT_THROW(fx().run_cycles(1), ThingNotFoundError);
}

TEST_F(MainLoopTest, WithoutGridSupportTheLoopRunsWithoutTheLimitStep) {
  fx().set_reply("get_grid_support_thing_id", nullptr);
  EMS& ems = start();
  EXPECT_FALSE(fx().run_cycles(3));
  EXPECT_EQ(ems.limit_tier, nullptr);
  EXPECT_THAT(cycle_events(), Not(Contains("limit_tier.update_limits")));
  EXPECT_EQ(ems.loop_duration_monitor.count(), 3);
  EXPECT_EQ(log.count("ERROR ESOLVANE0004 solvane.ems Grid_support or NTP cant be found"), 1);
}

TEST_F(MainLoopTest, ChangedUseCasesEndTheLoopAfterTheControllers) {
  EMS& ems = start();
  fx().run_cycles(1);
  fx().parts.events.clear();
  fx().set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery"});
  EXPECT_TRUE(fx().run_cycles(5));
  EXPECT_THAT(cycle_events(),
              ElementsAre("limit_tier.update_limits", "prio.update", "controller bat.update", "controller rod.update"));
  EXPECT_TRUE(ems.use_cases_changed);
  EXPECT_EQ(log.count("INFO - solvane.ems Use cases changed: ['HemsUseCasePv', 'HemsUseCaseBattery']"), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Use cases changed. Reinitializing..."), 1);
  EXPECT_EQ(ems.loop_duration_monitor.count(), 1);
}

TEST_F(MainLoopTest, TheUseCasesCountAsASet) {
  EMS& ems = start();
  struct Case {
    std::vector<std::string> use_cases;
    bool changed;
  };
  const Case cases[] = {
      {{"HemsUseCaseHeatingRod", "HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCasePv"}, false},
      {{"HemsUseCasePv", "HemsUseCaseBattery"}, true},
      {{"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeatingRod", "HemsUseCaseSwitch"}, true},
  };
  ems.use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeatingRod"};
  for (const auto& c : cases) {
    ems.use_cases_changed = false;
    fx().set_use_cases(c.use_cases);
    ems.tarvell_config->update_use_cases();
    ems._check_use_cases_changed();
    EXPECT_EQ(ems.use_cases_changed, c.changed);
  }
}

// A broken reading is a lasting condition of its thing, not an error of the
// loop: the steps run every cycle, a controller that reads the broken figure
// is held (here the heating rod, whose target the PV-surplus step moves on the
// grid meter's figures), and after 30 s of a spell that whole readings between
// broken ones do not end, the thing and what rests on it are left out of
// steering, nymea sees ERROR, and nothing restarts. The condition is one line
// while it comes and goes, and ends once the readings stayed whole a while.
TEST_F(MainLoopTest, AReadingBrokenInEveryOtherReplyHoldsWhatReadsItAndLeavesItOutAfterThirtySeconds) {
  fx().parts.prio_steers = {"rod"};
  EMS& ems = start();
  fx().run_cycles(1);
  fx().parts.events.clear();
  int meter_reads = 0;
  bool flapping = true;
  fx().nymea().on_call([&](const testing::NymeaCall& call) {
    if (call.method != "read_state_vals" || call.args["thing_id"] != "ntp") return;
    const bool broken = flapping && ++meter_reads % 2 == 1;
    fx().nymea().set_state("ntp", "currentPower", broken ? Json(nullptr) : Json(-300.0));
  });
  EXPECT_FALSE(fx().run_cycles(100));  // 50 s
  const auto count = [&](const std::string& event) {
    return std::count(fx().parts.events.begin(), fx().parts.events.end(), event);
  };
  for (const char* step : {"limit_tier.update_limits", "prio.update", "controller bat.update"}) {
    EXPECT_EQ(count(step), 100) << step;
  }
  // Steered on the held targets until the meter was left out, 30 s into the spell.
  EXPECT_EQ(count("controller rod.update"), 60);
  EXPECT_TRUE(ems.left_out(*fx().parts.controllers.at(1)));
  const std::string line =
      "WARNING - solvane.ems Broken reading from 'ntp' ntp: currentPower: value: null. What "
      "reads it is held; after 30 s what it was forced to is released and it is left out of steering until its "
      "readings stay whole for 10 s.";
  EXPECT_EQ(log.count(line), 1) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("WARNING - solvane.ems No whole reading from 'ntp' ntp for 30 s: left out of steering until its "
                      "readings stay whole for 10 s, and with it 'rod' rod. Nothing forced is left to release."),
            1);
  EXPECT_THAT(log.lines(), Not(Contains(::testing::HasSubstr("Restarting"))));
  EXPECT_THAT(log.lines(), Not(Contains(::testing::HasSubstr("Ended after"))));
  EXPECT_EQ(operating_states_written().back(), 80);

  // Whole again: the condition ends 10 s later, after the 49.5 s it lasted,
  // and the rod is steered again.
  flapping = false;
  fx().parts.events.clear();
  EXPECT_FALSE(fx().run_cycles(30));
  EXPECT_EQ(count("controller bat.update"), 30);
  // From 10 s after the last broken reading, which came just before.
  EXPECT_EQ(count("controller rod.update"), 11);
  EXPECT_EQ(log.count("WARNING - solvane.ems Readings from 'ntp' ntp whole again after 50 s."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems 'rod' rod is steered again: the readings it rests on stayed whole for 10 s."),
            1);
  EXPECT_EQ(operating_states_written().back(), 1);
  EXPECT_EQ(ems.loop_duration_monitor.count(), 131);
}

// A reading that stays broken never takes the restart path: the loop goes on
// and only the thing's own controller is held, then left out.
TEST_F(MainLoopTest, AReadingBrokenForLongNeverRestartsTheEms) {
  EMS& ems = start();
  fx().run_cycles(1);
  fx().parts.events.clear();
  fx().nymea().set_state("bat", "currentPower", "n/a");
  EXPECT_FALSE(fx().run_cycles(100));
  EXPECT_FALSE(ems.ended_on_error);
  const auto count = [&](const std::string& event) {
    return std::count(fx().parts.events.begin(), fx().parts.events.end(), event);
  };
  EXPECT_EQ(count("limit_tier.update_limits"), 100);
  EXPECT_EQ(count("controller rod.update"), 100);
  EXPECT_EQ(count("controller bat.update"), 0);
  EXPECT_TRUE(ems.left_out(*fx().parts.controllers.at(0)));
  EXPECT_THAT(log.lines(), Not(Contains(::testing::HasSubstr("Restarting"))));
  EXPECT_EQ(log.count("WARNING - solvane.ems No whole reading from 'bat' bat for 30 s: left out of steering until its "
                      "readings stay whole for 10 s. Nothing forced is left to release."),
            1);
}

TEST_F(MainLoopTest, AnInterruptDuringThePauseLeavesTheLoop) {
  start();
  fx().parts.on_event = [&](const std::string& event) {
    if (event == "controller rod.update") fx().clock.interrupt();
  };
  EXPECT_THROW(fx().run_cycles(3), UserInterrupt);
}

}  // namespace
}  // namespace solvane
