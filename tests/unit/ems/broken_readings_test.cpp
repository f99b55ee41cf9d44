// Broken readings in the main loop: which thing breaks against which step
// holds and which acts, the let-go after 30 s through the house memory, and
// a thing whose readings break and heal again and again.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::EmsFixture;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;

// A meter, the control box, a price device, and three controlled things: the
// battery reads the meter and the prices, the heating rod's target is moved
// by the PV-surplus step, the charge point reads its car.
class BrokenReadings : public ::testing::Test {
 protected:
  BrokenReadings() { new_house(); }
  void new_house() {
    house_ = std::make_unique<EmsFixture>(std::vector<Thing>{{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -300.0}}},
                                                             {DeviceKind::GridSupport, "grid", {}},
                                                             {DeviceKind::DynamicElectricityPricing, "price", {}},
                                                             {DeviceKind::Battery, "bat", {{"currentPower", 500.0}}},
                                                             {DeviceKind::HeatingRod, "rod", {}},
                                                             {DeviceKind::ChargePoint, "cp", {}},
                                                             {DeviceKind::Car, "car", {}}});
    EmsFixture& house = *house_;
    house.set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeatingRod"});
    house.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house.set_reply("get_grid_support_thing_id", "{grid}");
    house.set_reply("get_battery_configs", Json::parse(R"({"batteryConfigurations": [{"batteryThingId": "bat"}]})"));
    house.parts.reads = {{"bat", {"ntp", "price"}}, {"cp", {"car"}}};
    house.parts.prio_steers = {"rod"};
  }

  EMS& start() {
    EMS& ems = fx().build();
    fx().register_things();
    for (const char* id : {"bat", "rod", "cp"}) ems.add_controller(fx().device<BaseDevice>(id), fx().subsystems.switch_);
    fx().run_cycles(1);
    return ems;
  }
  long count(const std::string& event) const {
    return std::count(fx().parts.events.begin(), fx().parts.events.end(), event);
  }
  // The controllers for which `pick` holds, by thing id.
  std::vector<std::string> controllers(const std::function<bool(const BaseController&)>& pick) const {
    std::vector<std::string> ids;
    for (const auto& controller : fx().parts.controllers) {
      if (pick(*controller)) ids.push_back(controller->device().nymea_thing_id);
    }
    return ids;
  }
  int operating_state() {
    const auto calls = fx().nymea().calls_named("set_solvane_state");
    const auto& record = calls.back().args.at("params").at("solvaneState");
    return Json::parse(record.at("currentState").get<std::string>()).at("operating_state");
  }
  std::vector<std::string> released() {
    std::vector<std::string> writes;
    for (const auto& call : fx().nymea().calls_named("execute_action")) {
      writes.push_back(call.args["thing_id"].get<std::string>() + " " + call.args["state_type_id"].get<std::string>());
    }
    return writes;
  }

  std::vector<std::string> broken_reading_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.find("Broken reading from") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<EmsFixture> house_;
  EmsFixture& fx() { return *house_; }
  const EmsFixture& fx() const { return *house_; }
  LogCapture log{"solvane.ems"};
};

TEST_F(BrokenReadings, WhichThingBreaksAgainstWhichStepHoldsAndWhichActs) {
  const struct {
    const char* thing;
    const char* state;
    std::vector<std::string> held;      // in the first 30 s
    std::vector<std::string> left_out;  // after them
  } cases[] = {
      // The meter feeds the battery's decisions and the PV-surplus step: the
      // rod follows its held target (and the grid limits) until the meter is
      // left out, then goes with it.
      {"ntp", "currentPower", {"bat"}, {"bat", "rod"}},
      {"price", "currentTotalCost", {"bat"}, {"bat"}},
      {"rod", "currentPower", {"rod"}, {"rod"}},
      {"car", "batteryLevel", {"cp"}, {"cp"}},
      // The control box has no controller: the limit step takes its last
      // whole reading, nothing is held.
      {"grid", "lpcValue", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thing);
    new_house();
    EmsFixture& house = fx();
    EMS& ems = start();
    house.parts.events.clear();
    house.nymea().set_state(c.thing, c.state, nullptr);
    house.run_cycles(10);
    EXPECT_THAT(controllers([&](const BaseController& unit) { return !ems.steered(unit); }),
                UnorderedElementsAreArray(c.held));
    EXPECT_THAT(controllers([&](const BaseController& unit) { return ems.left_out(unit); }), ::testing::IsEmpty());
    house.run_cycles(60);  // 35 s in all
    EXPECT_THAT(controllers([&](const BaseController& unit) { return ems.left_out(unit); }),
                UnorderedElementsAreArray(c.left_out));
    // The steps run every cycle; a controller neither held nor left out is updated in every one.
    EXPECT_EQ(count("limit_tier.update_limits"), 70);
    EXPECT_EQ(count("prio.update"), 70);
    for (const char* id : {"bat", "rod", "cp"}) {
      const bool touched = std::find(c.left_out.begin(), c.left_out.end(), id) != c.left_out.end() ||
                           std::find(c.held.begin(), c.held.end(), id) != c.held.end();
      if (!touched) {
        EXPECT_EQ(count(std::string("controller ") + id + ".update"), 70) << id;
      }
    }
    EXPECT_EQ(operating_state(), 80);
    EXPECT_FALSE(ems.ended_on_error);
    // Whole again: back 10 s later.
    house.nymea().set_state(c.thing, c.state, std::string(c.state) == "currentPower" ? Json(0.0) : Json(1.0));
    house.run_cycles(21);
    EXPECT_THAT(controllers([&](const BaseController& unit) { return !ems.steered(unit); }), ::testing::IsEmpty());
    EXPECT_EQ(operating_state(), 1);
    house.ems().cleanup();
  }
}

// After 30 s what the left-out things were forced to is released through the
// house memory, each note once nymea took it; a refused release is kept and
// tried again. The lines name what is released, and why.
TEST_F(BrokenReadings, AfterThirtySecondsWhatTheThingWasForcedToIsReleasedThroughTheHouseMemory) {
  LogCapture memory("solvane.controllers.release_ledger");
  EMS& ems = start();
  ems.ledger().note({"bat", "enableForcePower", {{"enableForcePower", "enableForcePower-id", false}}});
  ems.ledger().note({"rod", "activateControlConsumer", {{"activateControlConsumer", "activateControlConsumer-id", false}}});
  ems.ledger().note({"cp", "power", {{"power", "power-id", false}}});
  fx().nymea().clear_calls();
  fx().nymea().set_state("ntp", "currentPower", nullptr);
  fx().nymea().refuse_actions("bat", "ThingErrorHardwareNotAvailable");
  fx().run_cycles(58);  // 29 s
  EXPECT_THAT(released(), ::testing::IsEmpty());
  fx().run_cycles(4);
  fx().nymea().refuse_actions("bat", std::nullopt);
  EXPECT_THAT(released(), ElementsAre("bat enableForcePower-id", "rod activateControlConsumer-id"));
  EXPECT_EQ(log.count("WARNING - solvane.ems No whole reading from 'ntp' ntp for 30 s: left out of steering until its "
                      "readings stay whole for 10 s, and with it 'bat' bat, 'rod' rod. Released: enableForcePower of "
                      "'bat' bat, activateControlConsumer of 'rod' rod."),
            1)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(memory.count("INFO - solvane.controllers.release_ledger Released activateControlConsumer of 'rod' rod: it is "
                         "left out of steering with 'ntp' ntp, whose readings are broken."),
            1)
      << ::testing::PrintToString(memory.lines());
  EXPECT_NE(ems.ledger().find("bat", "enableForcePower"), nullptr) << "refused: kept";
  EXPECT_EQ(ems.ledger().find("rod", "activateControlConsumer"), nullptr);
  fx().run_cycles(4);
  EXPECT_THAT(released(), ElementsAre("bat enableForcePower-id", "rod activateControlConsumer-id",
                                      "bat enableForcePower-id"));
  EXPECT_EQ(ems.ledger().find("bat", "enableForcePower"), nullptr);
  // The charge point reads no broken figure: its note stays.
  EXPECT_NE(ems.ledger().find("cp", "power"), nullptr);
  // A minute into the spell, a line says how long, and that the meter is left
  // out by now.
  fx().run_cycles(56);
  EXPECT_THAT(broken_reading_lines(),
              ElementsAre("WARNING - solvane.ems Broken reading from 'ntp' ntp: currentPower: value: null. What reads "
                          "it is held; after 30 s what it was forced to is released and it is left out of steering "
                          "until its readings stay whole for 10 s.",
                          "WARNING - solvane.ems Broken reading from 'ntp' ntp for 60 s: currentPower: value: null. It "
                          "is left out of steering until its readings stay whole for 10 s."));
}

// Never read whole: nothing is held, and its line says it is left out at once.
TEST_F(BrokenReadings, AThingBrokenFromTheStartIsSaidToBeLeftOutAtOnce) {
  EMS& ems = fx().build();
  fx().register_things();
  fx().nymea().set_state("rod", "currentPower", nullptr);
  for (const char* id : {"bat", "rod", "cp"}) ems.add_controller(fx().device<BaseDevice>(id), fx().subsystems.switch_);
  fx().run_cycles(2);
  EXPECT_THAT(controllers([&](const BaseController& c) { return ems.left_out(c); }), ElementsAre("rod"));
  EXPECT_THAT(broken_reading_lines(),
              ElementsAre("WARNING - solvane.ems Broken reading from 'rod' rod: currentPower: value: null. It is left "
                          "out of steering until its readings stay whole for 10 s."));
}

// A thing whose readings break and heal again and again is left out 30 s
// after its first broken reading and stays out until they stay whole; the
// others are steered every cycle meanwhile, and the condition is a few lines.
TEST_F(BrokenReadings, AThingWhoseReadingsBreakAndHealAgainAndAgainStaysOutUntilTheyStayWhole) {
  EMS& ems = start();
  fx().parts.events.clear();
  int reads = 0;
  bool flaky = true;
  fx().nymea().on_call([&](const testing::NymeaCall& call) {
    if (call.method != "read_state_vals" || call.args["thing_id"] != "rod") return;
    // Whole for 1 s in every 25 s.
    const bool whole = !flaky || ++reads % 50 < 2;
    fx().nymea().set_state("rod", "currentPower", whole ? Json(0.0) : Json(nullptr));
  });
  fx().run_cycles(360);  // 3 minutes
  EXPECT_EQ(count("controller rod.update"), 3);  // its whole readings before the let-go
  EXPECT_EQ(count("controller bat.update"), 360);
  EXPECT_EQ(count("controller cp.update"), 360);
  EXPECT_TRUE(ems.left_out(*fx().parts.controllers.at(1)));
  EXPECT_LE(testing::lines_containing(log, "Broken reading from 'rod'"), 6);
  // Six spells of 32 s, whole for 20 s between: back in control 10 s after each heal.
  flaky = false;
  fx().run_cycles(30);
  fx().nymea().on_call({});
  std::vector<double> back_after;
  for (int spell = 0; spell < 6; ++spell) {
    fx().nymea().set_state("rod", "currentPower", nullptr);
    fx().run_cycles(64);
    ASSERT_TRUE(ems.left_out(*fx().parts.controllers.at(1)));
    fx().nymea().set_state("rod", "currentPower", 0.0);
    int cycles = 0;
    while (ems.left_out(*fx().parts.controllers.at(1)) && cycles < 100) {
      fx().run_cycles(1);
      ++cycles;
    }
    back_after.push_back(cycles * 0.5);
    fx().run_cycles(40 - cycles);
  }
  EXPECT_THAT(back_after, ElementsAre(10.5, 10.5, 10.5, 10.5, 10.5, 10.5));
  // Spells that come back quickly are told once their line is due, some
  // before their let-go: how long, and when.
  EXPECT_EQ(log.count("WARNING - solvane.ems Broken reading from 'rod' rod for 8 s: currentPower: value: null. What "
                      "reads it is held; in 22 s what it was forced to is released and it is left out of steering "
                      "until its readings stay whole for 10 s."),
            1)
      << ::testing::PrintToString(broken_reading_lines());
  EXPECT_EQ(testing::lines_containing(log, "Restarting"), 0);
}

}  // namespace
}  // namespace solvane
