// The device registry: registration, lookups by id and kind, and the refresh
// from nymea's thing list, state types and state values.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/devices/switch.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using testing::FakeNymeaClient;
using testing::RecordingReceiver;

// Each id is the name with "st-" in front, so "power" becomes {"id": "st-power", "name": "power"}.
// A value filed under an id outside the class's list, such as "st-unknown" further down, therefore
// matches no state type.
Json state_types(std::initializer_list<const char*> names) {
  Json types = Json::array();
  for (const char* name : names) types.push_back({{"id", std::string("st-") + name}, {"name", name}});
  return types;
}

// The classes are added in the fixture's constructor because a DeviceManager asks for them while
// it is being constructed. Each test therefore builds its own registry, after arranging whatever
// that registry should find.
class DeviceManagerTest : public ::testing::Test {
 protected:
  DeviceManagerTest() {
    nymea.add_thing_class("switch-class", {"power", "smartmeterconsumer"},
                          state_types({"totalEnergyConsumed", "currentPower", "power"}));
    nymea.add_thing_class("switch-class-2", {"power"}, state_types({"totalEnergyConsumed", "currentPower", "power"}));
    nymea.add_thing_class("pv-class", {"solarinverter"}, state_types({"totalEnergyProduced", "currentPower"}));
  }

  // The boolean state "power" follows from the number: 100 gives true, 0 gives false. Tests also
  // call this again for an id already in use, to put whole values back after spoiling one.
  void add_switch(const std::string& id, double power) {
    nymea.add_thing(id, "switch-class");
    nymea.set_state(id, "totalEnergyConsumed", 1.0);
    nymea.set_state(id, "currentPower", power);
    nymea.set_state(id, "power", power > 0);
  }
  // Callers pass a negative power for the inverter, and the tests expect it back with its sign.
  void add_pv(const std::string& id, double power) {
    nymea.add_thing(id, "pv-class");
    nymea.set_state(id, "totalEnergyProduced", 100.0);
    nymea.set_state(id, "currentPower", power);
  }

  // The registry refers to this very client instead of holding a copy, as the address check in the
  // first test shows. As a fixture member it outlives the registries that are local to the test
  // bodies.
  FakeNymeaClient nymea;
};

TEST_F(DeviceManagerTest, RegistrationIsByThingIdWhateverTheKind) {
  DeviceManager registry(nymea);
  // Construction fetches the classes and nothing else; the thing list waits for the first refresh.
  EXPECT_THAT(nymea.call_names(), ElementsAre("get_thing_classes"));

  auto heat_pump = std::make_shared<HeatPump>("t1");
  registry.add_device(heat_pump);
  EXPECT_EQ(heat_pump->device_manager(), &registry);
  EXPECT_EQ(&heat_pump->device_manager()->nycli(), &nymea);
  // The class id is an optional that stays empty until a refresh finds the thing in nymea's list.
  EXPECT_FALSE(heat_pump->nymea_thing_class_id);

  // A plain try block is used because the message is compared too; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    // A switch clashes with a heat pump here: only the thing id decides. The rejected device must
    // leave the registry as it was, so the size stays 1 and "t1" still finds the heat pump.
    registry.add_device(std::make_shared<Switch>("t1"));
    ADD_FAILURE() << "registered twice";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "Device is already registered");
  }
  EXPECT_EQ(registry.devices().size(), 1u);
  EXPECT_EQ(registry.get_device_by_id("t1"), heat_pump);
  // An unknown id gives a null pointer, not an exception, so callers have to test the result.
  EXPECT_EQ(registry.get_device_by_id("t2"), nullptr);
}

TEST_F(DeviceManagerTest, LookupsByKind) {
  DeviceManager registry(nymea);
  EXPECT_EQ(registry.get_ntp(), nullptr);
  EXPECT_EQ(registry.get_battery(), nullptr);
  EXPECT_TRUE(registry.get_all_controllable_consumers().empty());

  // The two energy meters stand first and last on purpose: get_ntp() has to return "meter", the
  // one registered earlier, and not "meter2".
  std::vector<std::shared_ptr<BaseDevice>> all = {
      std::make_shared<EnergyMeter>("meter"),    std::make_shared<Battery>("battery"),
      std::make_shared<ChargePoint>("cp"),       std::make_shared<HeatPump>("hp"),
      std::make_shared<HeatingRod>("rod"),       std::make_shared<Switch>("switch"),
      std::make_shared<PV>("pv"),                std::make_shared<Car>("car"),
      std::make_shared<GridSupport>("grid"),     std::make_shared<DynamicElectricityPricing>("price"),
      std::make_shared<EPEXDataSource>("epex"),  std::make_shared<EnergyMeter>("meter2"),
  };
  for (const auto& device : all) registry.add_device(device);
  EXPECT_EQ(registry.get_ntp(), all[0]);
  EXPECT_EQ(registry.get_battery(), all[1]);
  std::vector<std::string> consumers;
  for (const auto& device : registry.get_all_controllable_consumers()) consumers.push_back(device->nymea_thing_id);
  // The battery counts as a controllable consumer. The meters, inverter, car, grid support,
  // pricing and EPEX source do not.
  EXPECT_THAT(consumers, ElementsAre("battery", "cp", "hp", "rod", "switch"));
}

TEST_F(DeviceManagerTest, RefreshHandsEachDeviceItsStatesAndSetsItUpOnce) {
  add_switch("sw", 100);
  add_pv("pv", -500);
  // This thing is in nymea's list but has no device in the registry. It must cause no state calls,
  // which the exact call list below confirms.
  nymea.add_thing("unregistered", "pv-class");
  DeviceManager registry(nymea);
  // Drops the class request made by the constructor, so that the list compared next holds only the
  // calls of the refresh.
  nymea.clear_calls();
  registry.update_devices();
  EXPECT_THAT(nymea.call_names(), ElementsAre("read_things"));  // nothing registered

  auto sw = std::make_shared<Switch>("sw");
  auto pv = std::make_shared<PV>("pv");
  registry.add_device(sw);
  registry.add_device(pv);
  RecordingReceiver power;
  std::vector<std::size_t> interfaces_seen;  // by the switch's receivers: set only after its states
  // The receiver runs while the signal is being delivered, so it sees the switch in the middle of
  // the refresh. The sender is checked because the inverter sends the same signal.
  power.action = [&](const SignalArgs& args) {
    if (const auto* sender = args.sender_if<BaseDevice*>(); sender && *sender == sw.get()) {
      interfaces_seen.push_back(sw->interfaces.size());
    }
  };
  // No sender is named here, so changes of both devices arrive: one from the switch and one from
  // the inverter make the count of 2 below.
  power.connect(signal("currentPower_changed"));
  nymea.clear_calls();
  registry.update_devices();

  // After one thing list, the devices are handled in order of registration, state types before
  // values. Index 1 is thus the type request for the switch's class and index 2 the request for
  // the switch's values.
  EXPECT_THAT(nymea.call_names(),
              ElementsAre("read_things", "read_state_types", "read_state_vals", "read_state_types", "read_state_vals"));
  EXPECT_EQ(nymea.calls()[1].args["thing_class_id"], "switch-class");
  EXPECT_EQ(nymea.calls()[2].args["thing_id"], "sw");
  EXPECT_EQ(sw->states().currentPower.value, 100.0);
  EXPECT_EQ(pv->states().currentPower.value, -500.0);
  EXPECT_EQ(power.count(), 2u);
  // One entry, of value 0: the states were set and their signal sent before the interfaces were
  // filled in. A receiver of a first change cannot rely on the interfaces yet.
  EXPECT_THAT(interfaces_seen, ElementsAre(0u));
  EXPECT_THAT(sw->interfaces, ElementsAre("power", "smartmeterconsumer"));
  EXPECT_TRUE(sw->initialized);
  EXPECT_EQ(sw->nymea_thing_class_id, "switch-class");

  // The thing list names another class (the later of two records counts):
  // the class id follows nymea, the interfaces stay as first set.
  Json things = Json::array({{{"id", "sw"}, {"thingClassId", "switch-class"}},
                             {{"id", "pv"}, {"thingClassId", "pv-class"}},
                             {{"id", "sw"}, {"thingClassId", "switch-class-2"}}});
  nymea.set_things(things);
  registry.update_devices();
  EXPECT_EQ(sw->nymea_thing_class_id, "switch-class-2");
  EXPECT_EQ(registry.available_thing_ids().at("sw").class_id, "switch-class-2");
  // "switch-class-2" offers only "power", so "smartmeterconsumer" would be gone if the second
  // refresh had set the interfaces again.
  EXPECT_THAT(sw->interfaces, ElementsAre("power", "smartmeterconsumer"));
}

TEST_F(DeviceManagerTest, EachRefreshGivesTheDevicesTheirNamesInNymeaForTheLog) {
  add_switch("sw", 100);
  add_pv("pv", -500);
  // The things are given once more, this time with a name; the labels below show that the named
  // entry is the one that counts.
  nymea.add_thing("sw", "switch-class", "Pool pump");
  nymea.add_thing("pv", "pv-class", "PV roof");
  DeviceManager registry(nymea);
  auto sw = std::make_shared<Switch>("sw");
  auto pv = std::make_shared<PV>("{pv}");  // configured with braces
  registry.add_device(sw);
  registry.add_device(pv);
  // Without a name the label is the bare id; with one it is the name in single quotes, a space and
  // the id.
  EXPECT_EQ(sw->label(), "sw");  // not known before the first refresh
  registry.update_devices();
  EXPECT_EQ(sw->nymea_name(), "Pool pump");
  EXPECT_EQ(sw->label(), "'Pool pump' sw");
  // The label keeps the id as configured, braces included, although nymea lists the thing as "pv".
  EXPECT_EQ(pv->label(), "'PV roof' {pv}");

  // Renamed in nymea; a name that could break a log line; no name at all.
  nymea.set_things(Json::array({{{"id", "sw"}, {"thingClassId", "switch-class"}, {"name", "Pool\npump"}},
                                {{"id", "pv"}, {"thingClassId", "pv-class"}, {"name", 7}}}));
  registry.update_devices();
  // The line break comes out as a backslash and an "n", which keeps the label on one line.
  EXPECT_EQ(sw->label(), "'Pool\\npump' sw");
  // A name that is a number counts as none, and the earlier "PV roof" is dropped, not kept.
  EXPECT_EQ(pv->label(), "{pv}");
}

// The inverter is registered between two switches of one class, so the types have to be remembered
// across other devices. The calls are: 0 things, 1 types and 2 values for sw1, 3 types and 4
// values for pv, then 5 values for sw2 with no further type request.
TEST_F(DeviceManagerTest, StateTypesAreAskedOncePerClassAndCycle) {
  add_switch("sw1", 100);
  add_pv("pv", -500);
  add_switch("sw2", 200);
  DeviceManager registry(nymea);
  auto sw1 = std::make_shared<Switch>("sw1");
  auto sw2 = std::make_shared<Switch>("sw2");
  registry.add_device(sw1);
  registry.add_device(std::make_shared<PV>("pv"));
  registry.add_device(sw2);
  const auto expected = ElementsAre("read_things", "read_state_types", "read_state_vals", "read_state_types",
                                    "read_state_vals", "read_state_vals");
  // A second cycle shows that the remembered types last for one refresh only. Clearing the calls
  // each time keeps the indexes below counted from 0.
  for (int cycle = 0; cycle < 2; ++cycle) {  // asked again every cycle
    nymea.clear_calls();
    registry.update_devices();
    EXPECT_THAT(nymea.call_names(), expected);
    EXPECT_EQ(nymea.calls()[3].args["thing_class_id"], "pv-class");
    EXPECT_EQ(nymea.calls()[5].args["thing_id"], "sw2");
  }
  // The switches share their state types but not their values: 100 and 200 must not get mixed.
  EXPECT_EQ(sw1->states().currentPower.value, 100.0);
  EXPECT_EQ(sw2->states().currentPower.value, 200.0);
  EXPECT_TRUE(sw2->initialized);
}

TEST_F(DeviceManagerTest, ADeviceMissingFromNymeaStopsTheRefreshBeforeAnyStateCall) {
  add_switch("sw", 100);
  DeviceManager registry(nymea);
  auto sw = std::make_shared<Switch>("sw");
  // The id contains a line break, to check that both the error's details and the log message show
  // it escaped. This device is registered second, so the switch before it has already been matched
  // when the refresh stops.
  auto gone = std::make_shared<HeatPump>("hp\nINFO forged");
  registry.add_device(sw);
  registry.add_device(gone);

  auto log_records = std::make_shared<logging::MemoryHandler>();
  // Loggers are looked up by name and outlive the test, so the handler and the level are put back
  // afterwards. The DEBUG level lets minor records through too, which makes the check for exactly
  // one record a strict one.
  auto& logger = logging::get_logger("solvane.device_manager");
  logger.add_handler(log_records);
  logger.set_level(logging::DEBUG);
  nymea.clear_calls();
  try {
    registry.update_devices();
    ADD_FAILURE() << "no ThingNotFoundError";
  } catch (const ThingNotFoundError& error) {
    // The details are compact JSON with null for the unset class id; the log message shows the
    // same fields with None and single quotes.
    EXPECT_EQ(error.info.dump(), R"({"nymea_thing_class_id":null,"nymea_thing_id":"hp\nINFO forged","type":"HeatPump"})");
  }
  logger.remove_handler(log_records);
  logger.set_level(logging::NOTSET);

  // All devices are matched against the thing list before any state is requested. One missing
  // device therefore leaves the switch with a class id but without states.
  EXPECT_THAT(nymea.call_names(), ElementsAre("read_things"));
  EXPECT_EQ(sw->nymea_thing_class_id, "switch-class");  // set before the pass stopped
  EXPECT_FALSE(sw->is_initialized());
  ASSERT_EQ(log_records->records().size(), 1u);
  EXPECT_EQ(log_records->records()[0].message,
            "Configured device not available in Nymea {'nymea_thing_class_id': None, 'nymea_thing_id': "
            "'hp\\nINFO forged', 'type': 'HeatPump'}");
}

// Both directions are covered: "{sw}" in nymea against "sw" in the registry, and "pv" in nymea
// against "{pv}" in the registry.
TEST_F(DeviceManagerTest, ThingIdsMatchWithOrWithoutBraces) {
  add_switch("{sw}", 100);
  add_pv("pv", -500);
  DeviceManager registry(nymea);
  auto sw = std::make_shared<Switch>("sw");
  auto pv = std::make_shared<PV>("{pv}");
  registry.add_device(sw);
  registry.add_device(pv);
  registry.update_devices();
  EXPECT_EQ(sw->nymea_thing_class_id, "switch-class");
  EXPECT_EQ(pv->nymea_thing_class_id, "pv-class");
  EXPECT_TRUE(sw->is_initialized());
  EXPECT_TRUE(pv->is_initialized());
}

// Whether nymea's description of a thing's class shows an action: by the
// class of the thing as listed, ids with or without braces; no answer where
// the description tells nothing.
TEST_F(DeviceManagerTest, TheThingClassesTellWhetherAThingHasAnAction) {
  Json classes = Json::array();
  classes.push_back({{"id", "bat-class"},
                     {"interfaces", {"battery"}},
                     {"actionTypes", Json::array({{{"id", "{efp-id}"}, {"name", "enableForcePower"}}})}});
  classes.push_back({{"id", "bare-class"}, {"interfaces", {"battery"}}});
  // This has to come before the registry is constructed, which is when the classes are read.
  nymea.set_thing_classes(classes);
  nymea.add_thing("{bat}", "bat-class");
  nymea.add_thing("bare", "bare-class");
  nymea.add_thing("lost", "unknown-class");
  DeviceManager registry(nymea);
  // Only the thing list is loaded. No device is registered, so the answers depend on the things as
  // listed and on their classes.
  registry._update_nymea_things();
  EXPECT_EQ(registry.describes_action("bat", "efp-id"), true);
  EXPECT_EQ(registry.describes_action("{bat}", "{efp-id}"), true);
  // False and nullopt mean different things. False says that the class lists its actions and this
  // one is not among them; nullopt covers a class without "actionTypes", a class nymea does not
  // describe and a thing that is not listed.
  EXPECT_EQ(registry.describes_action("bat", "fp-id"), false);
  EXPECT_EQ(registry.describes_action("bare", "efp-id"), std::nullopt);
  EXPECT_EQ(registry.describes_action("lost", "efp-id"), std::nullopt);
  EXPECT_EQ(registry.describes_action("unlisted", "efp-id"), std::nullopt);
}

TEST_F(DeviceManagerTest, FailuresOfTheRefreshPropagate) {
  add_switch("sw", 100);
  DeviceManager registry(nymea);
  auto sw = std::make_shared<Switch>("sw");
  registry.add_device(sw);

  // A state value whose type the class does not have.
  nymea.set_state_value("sw", "st-unknown", 1);
  EXPECT_THROW(registry.update_devices(), LookupError);
  EXPECT_FALSE(sw->initialized);

  // A thing list without its keys; the previous list stays.
  nymea.set_state_values("sw", Json::array());
  // Puts the three regular states back, so that the next refresh succeeds and leaves a good thing
  // list for the malformed replies to be measured against.
  add_switch("sw", 100);
  registry.update_devices();
  // Malformed things fail with the library's errors; the previous list stays.
  const struct {
    const char* things;
    // A missing key is a lookup error, and so is an entry that is no object, such as 3. A key
    // whose value has the wrong type, such as the id 7 or a null class id, is a type error.
    bool lookup;  // LookupError, else TypeError
  } malformed[] = {
      {R"([{"thingClassId": "c"}])", true},
      {R"([{"id": "sw"}])", true},
      {R"([{"id": 7, "thingClassId": "c"}])", false},
      {R"([{"id": "sw", "thingClassId": null}])", false},
      {R"([3])", true},
  };
  for (const auto& test : malformed) {
    SCOPED_TRACE(test.things);
    nymea.set_reply("read_things", Json::parse(test.things));
    if (test.lookup) {
      EXPECT_THROW(registry.update_devices(), LookupError);
    } else {
      EXPECT_THROW(registry.update_devices(), TypeError);
    }
    // The old list would be lost if it were cleared before the new one had been read through, so
    // "sw" has to be found after each failure.
    EXPECT_EQ(registry.available_thing_ids().count("sw"), 1u);
  }

  EXPECT_THROW(registry.get_interfaces_for_thingclass("nope"), LookupError);
  // The new reply reaches only registries built from here on, hence the temporary one in the next
  // line. Its "interfaces" is a string where a list is needed.
  nymea.set_reply("get_thing_classes", Json::parse(R"({"bad": {"interfaces": "power"}})"));
  EXPECT_THROW(DeviceManager{nymea}.get_interfaces_for_thingclass("bad"), TypeError);

  nymea.fail_next("get_thing_classes", NymeaError("gone"));
  // The constructor passes the client's error on, so no registry comes into being without its
  // classes.
  EXPECT_THROW(DeviceManager{nymea}, NymeaError);
}

// A reading no record can be built from (a required state missing, null or
// of the wrong kind) is the loop's to judge: the device keeps the record it
// has, the others are refreshed all the same, and the refresh names it.
TEST_F(DeviceManagerTest, ABrokenReadingKeepsTheDevicesRecordAndTheRefreshGoesOn) {
  add_switch("sw", 100);
  add_pv("pv", -500);
  DeviceManager registry(nymea);
  auto sw = std::make_shared<Switch>("sw");
  auto pv = std::make_shared<PV>("pv");
  registry.add_device(sw);
  registry.add_device(pv);

  // Broken from the first: never read whole, but the class tells the interfaces.
  nymea.set_state("sw", "currentPower", nullptr);
  // Returns normally, unlike the refresh with an unknown state type, which throws.
  registry.update_devices();
  // The two checks differ: is_initialized() asks for a record of states, which the switch never
  // got, while the member "initialized" tells that the one-time setup from the class has been
  // done.
  EXPECT_FALSE(sw->is_initialized());
  EXPECT_TRUE(sw->initialized);
  EXPECT_EQ(pv->states().currentPower.value, -500.0);
  ASSERT_EQ(registry.broken_readings().size(), 1u);
  EXPECT_EQ(registry.broken_readings()[0].device, sw);
  EXPECT_EQ(to_text(registry.broken_readings()[0]), "'sw' sw: currentPower: value: null");

  nymea.set_state("sw", "currentPower", 100.0);
  registry.update_devices();
  // The list covers the latest refresh only; one good reading empties it.
  EXPECT_TRUE(registry.broken_readings().empty());
  EXPECT_TRUE(sw->is_initialized());

  const struct {
    const char* name;
    std::function<void()> break_it;
    const char* faults;
  } cases[] = {
      {"null", [&] { nymea.set_state("sw", "currentPower", nullptr); }, "currentPower: value: null"},
      {"of the wrong kind", [&] { nymea.set_state("sw", "currentPower", "n/a"); },
       "currentPower: value: not a number: \"n/a\""},
      {"missing", [&] { nymea.remove_state("sw", "currentPower"); }, "currentPower: required state not delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with whole states and a good refresh, which undoes the damage of the case
    // before, the removed state included.
    add_switch("sw", 100);
    add_pv("pv", -500);
    registry.update_devices();
    // Kept to compare the pointer afterwards: the device must hold the same record, not a new one
    // with equal values.
    const auto before = sw->base_states_ptr();
    RecordingReceiver changes;
    changes.connect(signal("currentPower_changed"));
    c.break_it();
    // Moves the inverter from -500 to -400, so that it has a change to report while the switch,
    // whose reading is broken, must stay silent.
    add_pv("pv", -400);
    registry.update_devices();
    EXPECT_EQ(sw->base_states_ptr(), before);
    EXPECT_EQ(pv->states().currentPower.value, -400.0);
    EXPECT_EQ(changes.count(), 1u);  // the inverter's
    ASSERT_EQ(registry.broken_readings().size(), 1u);
    EXPECT_EQ(to_text(registry.broken_readings()[0]), std::string("'sw' sw: ") + c.faults);
    EXPECT_TRUE(sw->reading_broken());
  }

}

// The inner block destroys the registry while the test still holds the switch. The switch must
// then have no registry, and set_power() has to fail before it reaches the client, so the call
// list stays empty.
TEST_F(DeviceManagerTest, ADeviceOutlivingItsRegistryIsUnlinked) {
  add_switch("sw", 0);
  auto sw = std::make_shared<Switch>("sw");
  {
    DeviceManager registry(nymea);
    registry.add_device(sw);
    registry.update_devices();
  }
  EXPECT_EQ(sw->device_manager(), nullptr);
  nymea.clear_calls();
  EXPECT_THROW(sw->set_power(true), AssertionFailure) << "its client may be gone too";
  EXPECT_TRUE(nymea.calls().empty());
}

}  // namespace
}  // namespace solvane
