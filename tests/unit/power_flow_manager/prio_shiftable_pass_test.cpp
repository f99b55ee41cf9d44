// The shiftable-load pass and the switch-off walk, on prepared measurements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/log_capture.hpp"
#include "solvane/controllers/battery_controller.hpp"
#include "support/house.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::House;
using testing::manager_house;
using testing::prio_log_line;
using testing::Thing;

// The pass goes from the highest priority to the lowest and offers each load the sum of its own
// power, that of the entries below it and the net value, once from the means and once from the
// current values. It ends at the first load that switches.
TEST(PrioShiftablePass, EachLoadIsOfferedItsOwnAndTheLowerPrioritiesPower) {
  House house(manager_house({{DeviceKind::HeatPump, "hp"},
                             {DeviceKind::ChargePoint, "cp"},
                             {DeviceKind::HeatingRod, "rod"},
                             {DeviceKind::Switch, "sw"}}));
  for (const char* id : {"hp", "cp", "rod", "sw"}) house.fake(id);
  send_priolists(house, {"hp", "cp", "rod", "sw"});
  auto& m = house.manager();
  house.poll();
  m.update_active_priolist();

  // Nothing measured yet counts as nothing.
  EXPECT_FALSE(m._prio_distribute_shiftable_power());
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(0, 0)", "cp shiftable(0, 0)", "sw shiftable(0, 0)"));

  // Distinct digits show which entries went into an offer. For hp the mean is 100 + 200 + 400 +
  // 800 + 1000 = 2500 and the current value 10 + 20 + 40 + 80 + 1000 = 1150. For sw only its own
  // 800 and the net 1000 remain, hence 1800.
  m.surplus_mean = {{"hp", 100}, {"cp", 200}, {"rod", 400}, {"sw", 800}, {NET_ID, 1000}};
  m.surplus_now = {{"hp", 10}, {"cp", 20}, {"rod", 40}, {"sw", 80}, {NET_ID, 1000}};
  house.calls.clear();
  EXPECT_FALSE(m._prio_distribute_shiftable_power());
  // The heating rod is measured for those above it but never asked itself.
  EXPECT_THAT(house.calls,
              ElementsAre("hp shiftable(2500, 1150)", "cp shiftable(2400, 1140)", "sw shiftable(1800, 1080)"));
  // No load switched, so no switching time is recorded.
  EXPECT_EQ(m._last_switching_time, std::nullopt);

  // The first load that switches ends the pass.
  house.calls.clear();
  // An answer other than zero is the power by which the load switched, positive for on. cp reports
  // 300, so sw below it is not offered anything any more and is met only in the switch-off walk.
  // The cast to a reference throws if cp does not carry a recording controller.
  dynamic_cast<testing::RecordingController&>(*house.fx.device<BaseDevice>("cp")->controller).shiftable_answers = {
      300.0};
  EXPECT_TRUE(m._prio_distribute_shiftable_power());
  // Lowest first: the switch alone covers what the net export leaves.
  EXPECT_THAT(house.calls, ElementsAre("hp shiftable(2500, 1150)", "cp shiftable(2400, 1140)", "sw switch_off()"));
  EXPECT_EQ(m._last_switching_time, house.fx.clock.monotonic());
}

struct SwitchOffCandidate {
  const char* id;
  double mean;
  // False stands for a load that must stay on for now; the walk passes it without asking.
  bool can_switch_down = true;
  // What the load answers to switch_off(): on false its mean is not deducted from the power still
  // to be covered.
  bool gives_back = true;
};

struct SwitchOffCase {
  const char* name;
  double net_mean;
  double impact;  // what the switching load reports
  std::vector<SwitchOffCandidate> candidates;
  std::vector<std::string> asked;  // lowest priority first
};

// The power to cover is the impact less the net mean, and the means of the loads that give way are
// taken off it from the lowest priority upwards. In the first case 2000 - 1500 leaves 500, r2
// covers that with its 1000, and r1 is never asked. Whether enough is covered is checked only
// after a load was asked, so r3 is asked even when 2500 of net export already exceeds the 2000.
TEST(PrioShiftablePass, SwitchOffWalkFromTheLowestPriority) {
  const SwitchOffCase cases[] = {
      {"stops once covered", 0, 2000, {{"r1", 500}, {"r2", 1000}, {"r3", 1500}}, {"r3", "r2"}},
      {"net export covers the load: the lowest is still asked", 2500, 2000,
       {{"r1", 500}, {"r2", 1000}, {"r3", 1500}}, {"r3"}},
      {"a refusal is not counted", 0, 2000, {{"r1", 500}, {"r2", 1000}, {"r3", 1500, true, false}},
       {"r3", "r2", "r1"}},
      {"zero mean or on-time left: not asked", 0, 2000, {{"r1", 500}, {"r2", 0}, {"r3", 1500, false}}, {"r1"}},
      {"switched off: no walk", 0, -1500, {{"r1", 500}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch ranks highest and the candidates follow in the order of the case, so the last
    // candidate is the first one the walk asks.
    std::vector<Thing> things{{DeviceKind::Switch, "sw"}};
    for (const auto& candidate : c.candidates) things.push_back({DeviceKind::HeatingRod, candidate.id});
    House house(manager_house(things));
    house.fake("sw").shiftable_answers = {c.impact};
    std::vector<std::string> ids{"sw"};
    auto& m = house.manager();
    m.surplus_mean[NET_ID] = c.net_mean;
    for (const auto& candidate : c.candidates) {
      auto& fake = house.fake(candidate.id);
      fake.can_switch_down = candidate.can_switch_down;
      fake.switch_off_answer = candidate.gives_back;
      ids.push_back(candidate.id);
      m.surplus_mean[candidate.id] = candidate.mean;
    }
    send_priolists(house, ids);
    house.poll();
    m.update_active_priolist();
    house.calls.clear();

    EXPECT_TRUE(m._prio_distribute_shiftable_power());
    // The first call is the offer to the switch. Its numbers are not what this test is about, so
    // it is taken over from the recording as it is.
    std::vector<std::string> expected{house.calls.front()};
    for (const auto& id : c.asked) expected.push_back(id + " switch_off()");
    EXPECT_EQ(house.calls, expected);
  }
}

TEST(PrioShiftablePass, UnknownIdsAreSkippedWithTheirCodes) {
  House house(
      manager_house({{DeviceKind::Switch, "sw"}, {DeviceKind::HeatingRod, "r1"}, {DeviceKind::HeatingRod, "r3"}}));
  // One answer for each pass: 0 leaves the first pass without a switch, 2000 starts the walk in
  // the second.
  house.fake("sw").shiftable_answers = {0.0, 2000.0};
  house.fake("r1");
  house.fake("r3");
  auto& m = house.manager();
  house.poll();
  // Written directly, because update_active_priolist leaves out ids without a known device and
  // "ghost" would never reach the pass.
  m._active_priolist = {"ghost", "sw", "r1", "ghost", "r3"};
  // Without a net value or current values those parts count as zero, so the switch is offered 500
  // + 1500 = 2000 and 0.
  m.surplus_mean = {{"r1", 500}, {"r3", 1500}};
  LogCapture log(testing::kPrioLogger);
  const std::string missing = "Device with ID ghost not found in device manager.";

  EXPECT_FALSE(m._prio_distribute_shiftable_power());
  // Listed twice, logged once: the same entry, the same condition.
  EXPECT_EQ(log.count(prio_log_line("ERROR ESOLVANE0090", missing)), 1);

  house.calls.clear();
  EXPECT_TRUE(m._prio_distribute_shiftable_power());
  // r3 leaves 500 W uncovered; the walk passes the unknown id and goes on to r1.
  EXPECT_THAT(house.calls, ElementsAre("sw shiftable(2000, 0)", "r3 switch_off()", "r1 switch_off()"));
  // The walk reports the unknown id under a code of its own, although the pass has already logged
  // it under another. It meets only the "ghost" between r3 and r1, as the one above the switch is
  // no candidate.
  EXPECT_EQ(log.count(prio_log_line("ERROR ESOLVANE0089", missing)), 1);
}

// Only loads below the one that switched can be asked to give way. r1 ranks above the switch, so
// nobody is asked, although the net mean of 100 is far from covering 800.
TEST(PrioShiftablePass, LastLoadHasNoCandidates) {
  House house(manager_house({{DeviceKind::HeatingRod, "r1"}, {DeviceKind::Switch, "sw"}}));
  house.fake("r1");
  house.fake("sw").shiftable_answers = {800.0};
  send_priolists(house, {"r1", "sw"});
  auto& m = house.manager();
  house.poll();
  m.update_active_priolist();
  m.surplus_mean = {{"r1", 500}, {"sw", 0}, {NET_ID, 100}};
  EXPECT_TRUE(m._prio_distribute_shiftable_power());
  EXPECT_THAT(house.calls, ElementsAre("sw shiftable(100, 0)"));
}

struct BatteryOfferCase {
  const char* name;
  std::vector<int> thresholds;  // targetSocPvSurplus
  int level1;
  std::optional<int> level2;  // a second battery, below the first
  double mean;                // offered to the switch
  double now;
  bool forced = false;  // bat1's enableForcePower reads true
  bool fully_managed = false;
};

// Without batteries the switch would be offered 800 + 1000 = 1800 and 80 + 1000 = 1080. A battery
// that lends adds its own power, giving 2100 and 1110; one that reserves takes off the rate limit
// of 50, giving 1750 and 1030. Two that reserve give 1700 and 980, two that lend 2400 and 1140.
TEST(PrioShiftablePass, HigherPriorityBatteriesLendOrReserve) {
  // sw: mean 800, now 80; net 1000 both; each battery mean 300, now 30;
  // batteryPowerRateLimit 50.
  const BatteryOfferCase cases[] = {
      {"below its priority SoC: reserve", {80}, 50, std::nullopt, 1750, 1030},
      {"at its priority SoC: lends its charging", {80}, 85, std::nullopt, 2100, 1110},
      {"second battery asked the second threshold, whatever the first said", {80, 95}, 50, 90, 1700, 980},
      {"two batteries on one threshold: the last one serves both", {80}, 90, 85, 2400, 1140},
      {"at its priority SoC but held at a forced power: reserve", {80}, 85, std::nullopt, 1750, 1030, true},
      {"fully managed, forced by the PV-surplus step: lends", {80}, 85, std::nullopt, 2100, 1110, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Thing> things{testing::prio_battery("bat1", c.level1), {DeviceKind::Switch, "sw"}};
    // Has to be added before the house is built, as the house is made from this list.
    if (c.forced) things[0].states.emplace_back("enableForcePower", true);
    std::vector<std::string> ids{"bat1"};
    if (c.level2) {
      things.push_back(testing::prio_battery("bat2", *c.level2));
      ids.push_back("bat2");
    }
    ids.push_back("sw");
    House house(manager_house(things, nlohmann::ordered_json{{"batteryThingId", "bat1"},
                                                             {"targetSocPvSurplus", c.thresholds},
                                                             {"batteryPowerRateLimit", 50.0}}));
    // The batteries get a BatteryController instead of a fake, since their effect on the offer is
    // what is tested. Only the switch records its calls, so its offer is the single entry
    // expected.
    for (const auto& id : ids) {
      if (id == "sw") {
        house.fake(id);
      } else {
        house.add<BatteryController>(id, battery_controller_class());
      }
    }
    send_priolists(house, ids);
    auto& m = house.manager();
    m.fully_managed_battery = c.fully_managed;
    house.poll();
    m.update_active_priolist();
    // bat2 has values in every case, but where it is not on the priority list they do not enter
    // the offer.
    m.surplus_mean = {{"bat1", 300}, {"bat2", 300}, {"sw", 800}, {NET_ID, 1000}};
    m.surplus_now = {{"bat1", 30}, {"bat2", 30}, {"sw", 80}, {NET_ID, 1000}};

    EXPECT_FALSE(m._prio_distribute_shiftable_power());
    EXPECT_THAT(house.calls, ElementsAre(fmt::format("sw shiftable({}, {})", c.mean, c.now)));
  }
}

}  // namespace
}  // namespace solvane
