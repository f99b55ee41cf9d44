// The first cycle's set-up: what the optimizer client is handed, the default
// PV-surplus priority list and the heat pumps that stand first in both lists.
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

using ::testing::ElementsAre;
using testing::EmsFixture;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;

// A heat pump of the given interfaces, `assigned` when given.
Thing heat_pump(const std::string& id, std::vector<std::string> interfaces, std::optional<bool> assigned = {}) {
  // The states start empty, so a pump without `assigned` has no such state at all, which differs
  // from one that reports false. The kSgReady pumps below are of the first sort.
  Thing thing{DeviceKind::HeatPump, id, {}, std::move(interfaces)};
  if (assigned) thing.states.push_back({"assigned", *assigned});
  return thing;
}

// With this interface alone the tests expect the pump to stand first and locked.
const std::vector<std::string> kSgReady = {"smartgridheatpump"};
// With the second interface the place depends on the `assigned` state: false puts the pump first
// and locked, true puts it at its kind's place, unlocked.
const std::vector<std::string> kAssignable = {"smartgridheatpump", "smartmeterconsumerassignable"};

// "id" or "id*" when locked, as nymea holds the list now.
Ids priolist(testing::FakeNymeaClient& nymea, const char* key) {
  // Only the first configuration is read. A missing key gives the same empty result as an empty
  // list, so these tests can't tell the two apart.
  const auto config = nymea.get_ems_config().at("emsConfigurations").at(0);
  Ids ids;
  if (!config.contains(key)) return ids;
  for (const auto& entry : config.at(key)) {
    // An entry without a `locked` field counts as unlocked.
    ids.push_back(entry.at("thingId").get<std::string>() + (entry.value("locked", false) ? "*" : ""));
  }
  return ids;
}

// Holds no house until start() is called, so fx is null before that. Each call to start() builds a
// new house, which lets one test go through several set-ups.
class EmsInitializeTest : public ::testing::Test {
 protected:
  // A house with a charge point, a switch, the heat pumps, a battery and a
  // heating rod, registered battery first; nymea's current list as given.
  EMS& start(std::vector<Thing> heat_pumps, const Json& current = Json::array()) {
    // The registration order (bat, heat pumps, sw, cp, rod) differs on purpose from the expected
    // default order (cp, sw, heat pumps, bat, rod). A list merely copied from the registrations
    // would therefore fail the tests.
    std::vector<Thing> things{{DeviceKind::Battery, "bat", {}}};
    things.insert(things.end(), heat_pumps.begin(), heat_pumps.end());
    things.push_back({DeviceKind::Switch, "sw", {}});
    things.push_back({DeviceKind::ChargePoint, "cp", {}});
    things.push_back({DeviceKind::HeatingRod, "rod", {}});
    // The meter is registered as well but is no consumer, so none of the expected lists contain
    // it.
    things.push_back({DeviceKind::EnergyMeter, "ntp", {}});
    // Replacing the fixture destroys the previous one, together with the EMS that an earlier
    // start() returned. A reference kept from that call must not be used afterwards.
    fx = std::make_unique<EmsFixture>(things);
    fx->set_use_cases({"HemsUseCaseHeating", "HemsUseCaseCharging"});
    Json heating = Json::array();
    // One configuration per heat pump, in the order given, so the first pump passed in is also the
    // first one configured.
    for (const auto& hp : heat_pumps) heating.push_back({{"heatPumpThingId", hp.id}, {"floorHeatingArea", 120}});
    fx->set_reply("get_heating_configs", Json{{"heatingConfigurations", heating}});
    fx->set_reply("get_pv_configs", Json::parse(R"({"pvConfigurations": [{"pvThingId": "pv", "kwPeak": 4}]})"));
    fx->set_reply("get_charging_configs",
                  Json::parse(R"({"chargingConfigurations": [{"evChargerThingId": "cp", "targetPercentage": 70}]})"));
    // All replies are in place before build(), since the set-up works from what nymea answers.
    // `current` stands in for the list a user may already have arranged.
    fx->set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({{{"pvSurplusPriolist", current}}})}});
    EMS& ems = fx->build();
    fx->register_things();
    // A single cycle carries out the set-up, so the lists can be read from nymea as soon as
    // start() returns.
    fx->run_cycles(1);
    return ems;
  }
  Ids default_list() { return priolist(fx->nymea(), "defaultPvSurplusPriolist"); }
  Ids current_list() { return priolist(fx->nymea(), "pvSurplusPriolist"); }
  // The state changes only in the fake nymea. The cycle after it lets the EMS poll the change and
  // write the lists, so callers can check them straight away.
  void set_assigned(const std::string& hp, bool assigned) {
    fx->nymea().set_state(hp, "assigned", assigned);
    fx->run_cycles(1);
  }

  std::unique_ptr<EmsFixture> fx;
  // Declared after fx and so destroyed before it: what the last house logs while it is torn down
  // is no longer captured.
  LogCapture log{"solvane.ems"};
};

TEST_F(EmsInitializeTest, TheOptimizerClientGetsTheConfigurationsAndTheEmsItsUseCases) {
  EMS& ems = start({heat_pump("hp1", {"pvsurplusheatpump"}), heat_pump("hp2", {"pvsurplusheatpump"})});
  EXPECT_TRUE(ems.use_case_heating());
  EXPECT_TRUE(ems.use_case_charging());
  ASSERT_TRUE(fx->parts.quorex->heating_conf.has_value());
  // Two heat pumps are configured, yet the client holds a single heating configuration, the first
  // one.
  EXPECT_EQ(fx->parts.quorex->heating_conf->heatPumpThingId, "hp1");
  EXPECT_EQ(fx->parts.quorex->heating_conf->floorHeatingArea, 120);
  EXPECT_EQ(fx->parts.quorex->charging_conf->targetPercentage, 70);
  EXPECT_EQ(fx->parts.quorex->photovoltaic_confs.at(0).at("pvThingId"), "pv");

  // Without heat pumps the list of heating configurations is empty and the client gets no value.
  // From here on `ems` refers to a destroyed object.
  start({});
  EXPECT_FALSE(fx->parts.quorex->heating_conf.has_value());
}

TEST_F(EmsInitializeTest, TheDefaultListOrdersTheConsumersByKindAndBecomesTheCurrentOneWhenThatIsEmpty) {
  start({heat_pump("hp1", {"pvsurplusheatpump"})});
  // A pump with the pvsurplusheatpump interface takes its kind's place between switch and battery
  // and is not locked, hence no star.
  EXPECT_THAT(default_list(), ElementsAre("cp", "sw", "hp1", "bat", "rod"));
  EXPECT_THAT(current_list(), ElementsAre("cp", "sw", "hp1", "bat", "rod"));
}

TEST_F(EmsInitializeTest, HeatPumpsNymeaCannotMeterStandFirstAndLockedInBothLists) {
  struct Case {
    const char* name;
    std::vector<Thing> heat_pumps;
    Json current;
    Ids default_ids;
    Ids current_ids;
  };
  // In the third case the user's list is rod, hpA, bat, hpB, cp, sw. Both pumps are taken out and
  // put in front, hpB before hpA, while rod, bat, cp and sw keep their order among themselves. In
  // the fourth case the user's list lacks hpA, and it is not added there, only to the default
  // list.
  const Case cases[] = {
      {"SG-Ready without assignable meter, empty current list",
       {heat_pump("hpA", kSgReady)},
       Json::array(),
       {"hpA*", "cp", "sw", "bat", "rod"},
       {"hpA*", "cp", "sw", "bat", "rod"}},
      {"two unassigned, the later first",
       {heat_pump("hpA", kSgReady), heat_pump("hpB", kAssignable, false)},
       Json::array(),
       {"hpB*", "hpA*", "cp", "sw", "bat", "rod"},
       {"hpB*", "hpA*", "cp", "sw", "bat", "rod"}},
      {"two unassigned, a user's current list",
       {heat_pump("hpA", kSgReady), heat_pump("hpB", kAssignable, false)},
       Json::parse(R"([{"thingId": "rod"}, {"thingId": "hpA"}, {"thingId": "bat"}, {"thingId": "hpB"},
                       {"thingId": "cp"}, {"thingId": "sw"}])"),
       {"hpB*", "hpA*", "cp", "sw", "bat", "rod"},
       {"hpB*", "hpA*", "rod", "bat", "cp", "sw"}},
      {"absent from the current list",
       {heat_pump("hpA", kSgReady)},
       Json::parse(R"([{"thingId": "rod"}, {"thingId": "bat"}])"),
       {"hpA*", "cp", "sw", "bat", "rod"},
       {"rod", "bat"}},
      {"assignable with its power known",
       {heat_pump("hpC", kAssignable, true)},
       Json::array(),
       {"cp", "sw", "hpC", "bat", "rod"},
       {"cp", "sw", "hpC", "bat", "rod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.heat_pumps, c.current);
    EXPECT_EQ(default_list(), c.default_ids);
    EXPECT_EQ(current_list(), c.current_ids);
  }
}

TEST_F(EmsInitializeTest, AnAssignableHeatPumpFollowsItsMetersAssignment) {
  start({heat_pump("hpA", kSgReady), heat_pump("hpC", kAssignable, true)});
  // The two kinds of pump are apart from the start: hpA leads and is locked, hpC stands between
  // switch and battery.
  EXPECT_THAT(current_list(), ElementsAre("hpA*", "cp", "sw", "hpC", "bat", "rod"));

  set_assigned("hpC", false);
  // The pump that lost its meter goes in front of hpA, which was locked before it.
  EXPECT_THAT(default_list(), ElementsAre("hpC*", "hpA*", "cp", "sw", "bat", "rod"));
  EXPECT_THAT(current_list(), ElementsAre("hpC*", "hpA*", "cp", "sw", "bat", "rod"));
  EXPECT_EQ(log.count("DEBUG - solvane.ems Heat pump hpC unassigned. Moved to top of default priolist and locked."), 1);

  // Assigned again: back to its kind's place in the default list, unlocked in
  // place in the current one; the SG-Ready pump stays first.
  set_assigned("hpC", true);
  EXPECT_THAT(default_list(), ElementsAre("hpA*", "cp", "sw", "hpC", "bat", "rod"));
  // Before this the list began hpC*, hpA*. The pump that is still locked has to lead, so hpC drops
  // behind it but stays ahead of cp instead of returning to its place after sw.
  EXPECT_THAT(current_list(), ElementsAre("hpA*", "hpC", "cp", "sw", "bat", "rod"));
  EXPECT_EQ(log.count("DEBUG - solvane.ems Heat pump hpC assigned. Regenerating default priolist by device order."),
            1);
}

TEST_F(EmsInitializeTest, AHeatPumpOutsideTheDefaultListChangesNothing) {
  EMS& ems = start({heat_pump("hpA", kSgReady)});
  // The set-up wrote configurations too; without this the check for no further writes would see
  // those calls.
  fx->nymea().clear_calls();
  // Created directly and never registered, so the lists know nothing of it. The handler is called
  // by hand because no poll would report a change for such a pump.
  auto stranger = std::make_shared<HeatPump>("hpX");
  ems._on_hp_assigned_changed(*stranger, std::any(false));
  EXPECT_TRUE(fx->nymea().calls_named("set_ems_config").empty());
  EXPECT_EQ(log.count("WARNING WSOLVANE0109 solvane.ems Heat pump hpX not found in default priolist. Cannot update "
                      "priolist based on assigned state change."),
            1);
}

}  // namespace
}  // namespace solvane
