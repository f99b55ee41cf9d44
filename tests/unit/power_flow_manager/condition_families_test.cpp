// Lasting faults of the controllers, the grid-limit tiers and the PV-surplus
// manager, family by family: each is logged when it starts, ends when its
// check passes or another fault of its family takes its place, and is logged
// again when it comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/heating_rod_controller.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "support/house.hpp"
#include "support/limit_tier_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::UnorderedElementsAreArray;
using testing::House;
using testing::LimitTierFixture;
using testing::LogCapture;
using Json = nlohmann::ordered_json;

// One family under test. `set(0)` lets its check pass, `set(n)` raises its
// n-th fault; `cycle` runs the code that checks, half a second after the last.
struct FamilyRun {
  // Keeps the house or tier alive for as long as the run. The functions below mostly hold plain
  // pointers or references into it, so it must not be dropped before they are. The void type lets
  // one field hold different fixtures, and the shared pointer still destroys each as its real
  // type.
  std::shared_ptr<void> house;
  std::function<void(int)> set;
  std::function<void()> cycle;
};

struct Family {
  const char* name;
  // The lines of each fault as "<codemsg> <message>": faults[0] for set(1), ...
  std::vector<std::vector<std::string>> faults;
  // Builds the run only when its family's turn comes, so no house exists while another family is
  // being tested.
  std::function<FamilyRun()> make;
};

// The warnings and errors captured since the last call, as "start <codemsg>
// <message>" and "end <message>" ("Ended after N s: <message>").
std::vector<std::string> condition_story(LogCapture& log) {
  std::vector<std::string> story;
  for (const auto& line : log.lines()) {
    // "LEVEL codemsg logger message"
    const auto level_end = line.find(' ');
    const std::string level = line.substr(0, level_end);
    // Other levels, such as debug output, are dropped, so the tests need not account for them.
    if (level != "WARNING" && level != "ERROR") continue;
    const auto code_end = line.find(' ', level_end + 1);
    const auto logger_end = line.find(' ', code_end + 1);
    const std::string code = line.substr(level_end + 1, code_end - level_end - 1);
    const std::string message = line.substr(logger_end + 1);
    if (message.starts_with("Ended after ")) {
      // The first ": " is the one after the duration, so a message with colons of its own stays
      // whole: "Ended after 12 s: a: b" becomes "end a: b".
      story.push_back("end " + message.substr(message.find(": ") + 2));
    } else {
      story.push_back("start " + code + " " + message);
    }
  }
  // Emptying the capture is what makes each call return only what has been logged since the one
  // before. Calling it and ignoring the result therefore discards everything so far.
  log.clear();
  return story;
}

std::vector<std::string> starts(const std::vector<std::string>& lines) {
  std::vector<std::string> story;
  for (const auto& line : lines) story.push_back("start " + line);
  return story;
}

std::vector<std::string> ends(const std::vector<std::string>& lines) {
  std::vector<std::string> story;
  // The line that ends a fault is compared without its code, so everything up to the first space
  // is cut: "ESOLVANE0076 Battery does not" turns into "end Battery does not".
  for (const auto& line : lines) story.push_back("end " + line.substr(line.find(' ') + 1));
  return story;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A cycle of a house or a tier: half a second on, then its step.
template <typename Fixture>
std::function<void()> stepping(Fixture* fixture) {
  // Holds a plain pointer, so the fixture has to be kept by the run's house field.
  return [fixture] {
    fixture->advance(0.5);
    fixture->step();
  };
}

FamilyRun charge_point_run(std::function<void(CPController&, int)> configure) {
  auto house = std::make_shared<House>(testing::charge_point_house(ChargingConfiguration{.optimizationMode = 5000}));
  // Monday 2024-06-10, 09:00 in Berlin.
  house->clock().set_wall(1718002800);
  auto& unit = house->unit<CPController>();
  // The controller belongs to the house, so the reference in the first function is good only while
  // the house exists. The cycle asks the controller for its schedule values directly and does not
  // step the whole house, which keeps other checks out of the log.
  return {house, [&unit, configure](int fault) { configure(unit, fault); },
          [house, &unit] {
            house->advance(0.5);
            unit.get_curr_schedule_vals();
          }};
}

// One entry for Monday and six empty ones make a list of seven. The doubled braces come out as
// single ones after formatting.
std::string monday_window(const char* start, const char* end) {
  return fmt::format(R"([{{"day": "monday", "startTime": "{}", "endTime": "{}"}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}}])",
                     start, end);
}

TEST(ConditionFamilies, EndWhenTheirCheckPassesOrAnotherTakesTheirPlaceAndComeBackAnew) {
  const Family families[] = {
      {"charge point: the weekly charging schedule",
       {{"WSOLVANE0084 Invalid schedule entry for monday: startTime (10:00) must be before endTime (09:00). "
         "Midnight-crossing windows are not supported."},
        {"WSOLVANE0084 Invalid schedule entry for monday: startTime (12:00) must be before endTime (11:00). "
         "Midnight-crossing windows are not supported."}},
       [] {
         return charge_point_run([](CPController& unit, int fault) {
           // Indexed by the fault number. Window 0 is valid and contains the clock's 09:00. The
           // other two start after they end, with different times, so the two faults share a code
           // and differ only in their text.
           const char* windows[][2] = {{"08:00", "12:00"}, {"10:00", "09:00"}, {"12:00", "11:00"}};
           unit.charging_config.chargingSchedule = monday_window(windows[fault][0], windows[fault][1]);
         });
       }},
      {"charge point: the charging mode's configuration",
       {{"WSOLVANE0098 EvChargingMode.DYN_PRICING mode selected but no dynamic pricing thing available."},
        {"WSOLVANE0080 No chargingSchedule found in charging config."}},
       [] {
         return charge_point_run([](CPController& unit, int fault) {
           // The schedule is empty in all three settings, so it is the mode alone that chooses the
           // fault: 4100 asks for dynamic pricing, 5000 for the missing schedule, and 0 for
           // neither. The mode has to be evaluated again for the change to take effect.
           unit.charging_config.optimizationMode = fault == 0 ? 0 : fault == 1 ? 4100 : 5000;
           unit.charging_config.chargingSchedule = "";
           unit.evaluate_opti_mode();
         });
       }},
      {"PV-surplus fault state: the grid meter",
       {{"ESOLVANE0095 PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.",
         "ESOLVANE0100 NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid overloading the "
         "grid."}},
       [] {
         auto house = std::make_shared<House>(testing::manager_house(
             {{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -1000.0}}}, {DeviceKind::HeatingRod, "rod"}}));
         house->add<HeatingRodController>(house->device<HeatingRod>("rod"));
         testing::send_priolists(*house, {"rod"});
         house->manager();
         // A single lost connection logs two lines, and both have to start and end together. The
         // meter keeps its reading throughout, so only the connected state changes.
         return FamilyRun{house, [h = house.get()](int fault) { h->set("ntp", "connected", fault == 0); },
                          stepping(house.get())};
       }},
      {"battery: force power",
       {{"ESOLVANE0076 Battery does not support force power action."}},
       [] {
         auto house = std::make_shared<House>(
             testing::battery_house({"fullymanagedbattery"}, {{"fullymanagableBattery", true}}));
         auto& unit = testing::battery_build(*house, {});
         unit.power_device_surplus = 1000;
         return FamilyRun{house,
                          [h = house.get()](int fault) {
                            // What matters is whether the state exists, not its value: false lets
                            // the check pass, and removing the state altogether raises the fault.
                            if (fault == 0) {
                              h->set("bat", "enableForcePower", false);
                            } else {
                              h->remove("bat", "enableForcePower");
                            }
                          },
                          stepping(house.get())};
       }},
      {"grid-limit tier: the PV configurations",
       {{"ESOLVANE0002 No device found for pvThingID: ghost"}, {"ESOLVANE0002 No device found for pvThingID: shade"}},
       [] {
         // The tier has no devices at all, so each PV entry that names one raises the fault, and
         // changing the name replaces one fault with another of the same code.
         auto fx = std::make_shared<LimitTierFixture>(std::vector<testing::Thing>{});
         return FamilyRun{fx,
                          [f = fx.get()](int fault) {
                            // Mended by dropping the entry: its fault ends all the same.
                            const char* names[] = {nullptr, "ghost", "shade"};
                            f->configure("get_pv_configs", "pvConfigurations",
                                         fault == 0 ? Json::array()
                                                    : Json::array({{{"pvThingId", names[fault]}, {"kwPeak", 5}}}));
                          },
                          stepping(fx.get())};
       }},
      {"PV-surplus manager: an entry that names no consumer",
       {{"ESOLVANE0091 Device with ID pv not found in device manager.",
         "ESOLVANE0090 Device with ID pv not found in device manager.",
         "ESOLVANE0087 Device with ID pv not found in device manager. Or not a consumer device"}},
       [] {
         auto house = std::make_shared<House>(testing::manager_house(
             {{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -1000.0}, {"connected", true}}},
              {DeviceKind::HeatingRod, "rod"}, {DeviceKind::PV, "pv"}}));
         house->fake("rod");
         house->fake("pv");
         house->manager();
         return FamilyRun{house,
                          [h = house.get()](int fault) {
                            // The heating rod is in both lists, so the fault comes from the added
                            // pv entry alone. That device exists in the house but is not a
                            // consumer, and one such entry logs three lines with different codes.
                            testing::send_priolists(*h, fault == 0 ? std::vector<std::string>{"rod"}
                                                                   : std::vector<std::string>{"pv", "rod"});
                          },
                          stepping(house.get())};
       }},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    auto run = family.make();
    // Starts after the family is built, so what is logged during construction is not captured.
    LogCapture log;
    const auto a = family.faults[0];
    // Two cycles rather than one: the first may log the change, and the second must add nothing
    // while the fault lasts. A line repeated each cycle would make the list too long.
    const auto twice = [&] {
      run.cycle();
      run.cycle();
    };
    run.set(0);
    twice();
    condition_story(log);  // whatever a first reading says

    run.set(1);
    twice();
    // Compared without regard to order, since only which lines appear matters here and not which
    // check runs first. The number of lines still has to match.
    EXPECT_THAT(condition_story(log), UnorderedElementsAreArray(starts(a))) << "starts once";
    if (family.faults.size() > 1) {
      const auto b = family.faults[1];
      run.set(2);
      twice();
      // The old fault must be ended and the new one started within the same two cycles, although
      // the check never passed in between.
      EXPECT_THAT(condition_story(log), UnorderedElementsAreArray(joined(ends(a), starts(b)))) << "replaced";
      // The first fault is back about a second after it was replaced and is still expected as a
      // full start.
      run.set(1);
      twice();
      EXPECT_THAT(condition_story(log), UnorderedElementsAreArray(joined(ends(b), starts(a)))) << "back";
    }
    run.set(0);
    twice();
    EXPECT_THAT(condition_story(log), UnorderedElementsAreArray(ends(a))) << "check passes";
    // Back within a minute it would flap; after a minute away it is news.
    for (int cycle = 0; cycle < 122; ++cycle) run.cycle();
    // The 122 cycles above last 61 s, just over the minute. They pass before the log is read
    // again, so the check below also proves that they logged no warning or error.
    run.set(1);
    twice();
    EXPECT_THAT(condition_story(log), UnorderedElementsAreArray(starts(a))) << "comes back";
  }
}

}  // namespace
}  // namespace solvane
