// The registry and the configuration handler against the house simulator's
// example house, over a real WebSocket connection.
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/example_house.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/foundation/clock.hpp"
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
#include "solvane/foundation/json_util.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;

// The device kind that stands for each thing class of the example house.
std::shared_ptr<BaseDevice> make_device(const std::string& class_name, const std::string& thing_id) {
  // The map is built on the first call and then shared. Each lambda converts its concrete device
  // to a BaseDevice pointer, so one signature fits all kinds. The two inverter classes, with an
  // export limit and limitable, both become a PV.
  static const std::map<std::string, std::function<std::shared_ptr<BaseDevice>(const std::string&)>> kinds = {
      {"gridMeter", [](const std::string& id) { return std::make_shared<EnergyMeter>(id); }},
      {"gridSupport", [](const std::string& id) { return std::make_shared<GridSupport>(id); }},
      {"pvInverterExportLimit", [](const std::string& id) { return std::make_shared<PV>(id); }},
      {"pvInverterLimitable", [](const std::string& id) { return std::make_shared<PV>(id); }},
      {"homeBattery", [](const std::string& id) { return std::make_shared<Battery>(id); }},
      {"sgReadyHeatPump", [](const std::string& id) { return std::make_shared<HeatPump>(id); }},
      {"heatingRod", [](const std::string& id) { return std::make_shared<HeatingRod>(id); }},
      {"powerSocket", [](const std::string& id) { return std::make_shared<Switch>(id); }},
      {"evCharger", [](const std::string& id) { return std::make_shared<ChargePoint>(id); }},
      {"electricCar", [](const std::string& id) { return std::make_shared<Car>(id); }},
      {"dynamicTariff", [](const std::string& id) { return std::make_shared<DynamicElectricityPricing>(id); }},
      {"epexDataSource", [](const std::string& id) { return std::make_shared<EPEXDataSource>(id); }},
  };
  // at() throws std::out_of_range for a class name that has no entry, the empty string included,
  // so a thing class newly added to the example house fails the test until it gets a kind here.
  return kinds.at(class_name)(thing_id);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own simulator,
// server and connected client; a thing removed or a record overwritten in one test does not reach
// the next.
class NymeaIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(integration::kExampleHouse);
    // A fatal failure here leaves SetUp at once and the test body is not run, but TearDown still
    // is, with the pointers below still null.
    ASSERT_TRUE(file) << "examples/house.json";
    house = Json::parse(file);
    sim = std::make_unique<house_sim::Simulator>(house);
    sim->set_time(1700000000.0, /*pinned=*/true);
    server = std::make_unique<house_sim::Server>(*sim);
    server->start();
    nymea = std::make_unique<WsNymeaClient>(server->url());
    // The server has to be running by now: the handshake goes over the real socket, and the test
    // bodies use the client without any further setup.
    nymea->handshake();
  }
  void TearDown() override {
    // The client goes first, so its connection is closed while the server is still running.
    nymea.reset();
    // Null when SetUp stopped before the server was made.
    if (server) server->stop();
  }

  std::string thing_named(const std::string& name) const {
    for (const auto& thing : house["things"]) {
      if (thing["name"] == name) return thing["id"].get<std::string>();
    }
    // Throwing makes a misspelt or renamed thing fail the test here, instead of comparing against
    // an empty id later.
    throw LookupError("no thing " + name);
  }

  Json house;
  // Declared before the server, which is built on *sim: members are destroyed in reverse order, so
  // the simulator outlives it.
  std::unique_ptr<house_sim::Simulator> sim;
  std::unique_ptr<house_sim::Server> server;
  std::unique_ptr<WsNymeaClient> nymea;
  SystemClock clock;
};

TEST_F(NymeaIntegrationTest, TheHandlerHoldsTheRecordsTheHouseServes) {
  TarvellEnergyConfigHandler handler(*nymea, clock);

  // No update_all() call comes before these checks, so constructing the handler must already have
  // read the records.
  EXPECT_EQ(Json(handler.use_cases()), sim->record("availableUseCases"));
  EXPECT_EQ(handler.root_meter_id(), sim->record("rootMeterThingId").get<std::string>());
  EXPECT_EQ(handler.grid_support_thing_id(), sim->record("gridSupportThingId").get<std::string>());
  EXPECT_EQ(handler.phase_limit(), sim->record("housholdPhaseLimit"));
  EXPECT_TRUE(json_deep_equal(handler.pv_configs(), sim->record("pvConfigurations")));
  EXPECT_EQ(handler.ems_config(), EmsConfiguration::from_nymea_data(sim->record("emsConfigurations")[0]));

  const std::string heat_pump = thing_named("Heat pump");
  // Comparing the whole key list also catches an extra entry. It is an ASSERT because the next
  // check looks up this key.
  ASSERT_EQ(handler.heating_configs().keys(), std::vector<std::string>{heat_pump});
  EXPECT_EQ(handler.heating_configs().at(heat_pump),
            record_from_json<HeatingConfiguration>(sim->record("heatingConfigurations")[0]));
  EXPECT_EQ(handler.switch_configs().keys(), std::vector<std::string>{thing_named("Pool pump")});
  EXPECT_EQ(handler.battery_config().batteryThingId, thing_named("Home battery"));
  EXPECT_EQ(handler.charging_config().evChargerThingId, thing_named("Charge point"));
  EXPECT_EQ(handler.heating_rod_config().heatingRodThingId, thing_named("Heating rod"));

  // Nothing changed: a second pass stamps nothing.
  handler.heating_last_changed = handler.pv_last_changed = handler.battery_last_changed = 0;
  handler.charging_last_changed = handler.use_cases_last_changed = 0;
  handler.update_all();
  // One sum covers the five marks: all were set to 0 above, so a single new time stamp makes it
  // differ from 0.
  EXPECT_EQ(handler.heating_last_changed + handler.pv_last_changed + handler.battery_last_changed +
                handler.charging_last_changed + handler.use_cases_last_changed,
            0);

  // A written priority list is read back by the next pass.
  Priolist reversed(handler.ems_config().pv_surplus_priolist.rbegin(), handler.ems_config().pv_surplus_priolist.rend());
  // Reversing keeps the entries and changes only their order, so the comparison below shows that
  // the order survives the round trip.
  handler.write_pv_surplus_priolist(reversed);
  handler.update_all();
  EXPECT_EQ(handler.ems_config().pv_surplus_priolist, reversed);
  // Writing the one list must leave the default list beside it as the house file has it.
  EXPECT_EQ(handler.ems_config().default_pv_surplus_priolist,
            EmsConfiguration::from_nymea_data(house["energy"]["emsConfigurations"][0]).default_pv_surplus_priolist);
}

TEST_F(NymeaIntegrationTest, TheRegistryMirrorsTheThingsAndTheirStates) {
  DeviceManager registry(*nymea);
  for (const auto& thing : house["things"]) {
    std::string class_name;
    // A thing carries only the id of its class, so the name that make_device needs is looked up by
    // that id. Without a match the name stays empty and make_device throws.
    for (const auto& thing_class : house["thingClasses"]) {
      if (thing_class["id"] == thing["thingClassId"]) class_name = thing_class["name"].get<std::string>();
    }
    registry.add_device(make_device(class_name, thing["id"].get<std::string>()));
  }
  registry.update_devices();

  for (const auto& device : registry.devices()) {
    SCOPED_TRACE(device->nymea_thing_id);
    EXPECT_TRUE(device->initialized);
    EXPECT_TRUE(device->is_initialized());
    EXPECT_FALSE(device->interfaces.empty());
  }
  const std::string meter_id = thing_named("Grid meter");
  auto meter = registry.get_ntp();
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->nymea_thing_id, meter_id);
  // ElementsAre also checks the order of the interfaces.
  EXPECT_THAT(meter->interfaces, ::testing::ElementsAre("energymeter", "connectable"));
  EXPECT_EQ(meter->states().currentPower.value, sim->state(meter_id, "currentPower").get<double>());
  auto battery = registry.get_battery();
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(battery->states().batteryLevel.value, sim->state(battery->nymea_thing_id, "batteryLevel"));

  // The value differs from the house's own and is exact in binary (1234.5 = 2469 / 2), so
  // EXPECT_EQ on doubles holds. The check reads through the meter pointer obtained earlier, so the
  // update has to refresh the same device object, not replace it.
  sim->set_state(meter_id, "currentPower", 1234.5);
  registry.update_devices();
  EXPECT_EQ(meter->states().currentPower.value, 1234.5);

  const std::string heat_pump = thing_named("Heat pump");
  sim->remove_thing(heat_pump);
  // A try block instead of EXPECT_THROW, because the error's info has to be inspected: it must
  // name the missing thing and its device kind.
  try {
    registry.update_devices();
    ADD_FAILURE() << "no ThingNotFoundError";
  } catch (const ThingNotFoundError& error) {
    EXPECT_EQ(error.info["nymea_thing_id"], heat_pump);
    EXPECT_EQ(error.info["type"], "HeatPump");
  }
}

TEST_F(NymeaIntegrationTest, TheWritersRecordsArriveInTheHouse) {
  SolvaneStateHandler state(*nymea, clock);
  state.state.set_operating_state(OperatingState::RUNNING);
  const Json published = sim->record("solvaneState");
  // currentState is a string holding JSON text, not a nested object, so spacing and member order
  // count in this comparison. RUNNING is written as 1.
  EXPECT_EQ(published["currentState"], R"({"forecast": null, "operating_state": 1})");
  // The stamp is in milliseconds and is divided by 1000 to compare with the clock. It must follow
  // the clock given to the state handler, not the simulator's pinned 1700000000.
  EXPECT_NEAR(published["timestamp"].get<double>() / 1000, clock.now(), 60);

  ChargingSessionConfigHandler session(*nymea);
  session.set_data(Json{{"state", 2}, {"duration", 60.0}});
  session.write_charging_session();
  const Json stored = sim->record("chargingSessionConfigurations")[0];
  EXPECT_EQ(stored["state"], 2);
  // The data set above names no car, yet the stored record must.
  EXPECT_EQ(stored["carThingId"], thing_named("Family car"));

  BatteryConfigHandler battery(*nymea);
  battery.set_charge_once(true);
  // Unlike the charging session, this needs no separate write call: the setter itself sends the
  // change.
  EXPECT_EQ(sim->record("batteryConfigurations")[0]["chargeOnce"], true);
}

// nymea may hold a battery entry without a thing id before the real one, and
// records with members the daemon does not know: both sides take "b1", and
// what is written back is read again.
TEST_F(NymeaIntegrationTest, TheBatteryWriterChangesTheEntryTheHandlerReads) {
  // This entry differs from b1 in maxSoC, 60 against 90, so the last check of this test shows
  // which of the two the handler took.
  const Json id_less = Json::parse(R"({"maxSoC": 60, "chargeOnce": true})");
  Json b1 = Json::parse(R"({"batteryThingId": "b1", "maxSoC": 90, "chargeOnce": true, "vendorKey": 7})");
  sim->set_record("batteryConfigurations", Json::array({id_less, b1}));

  TarvellEnergyConfigHandler handler(*nymea, clock);
  EXPECT_EQ(handler.battery_config().batteryThingId, "b1");
  EXPECT_TRUE(handler.battery_config().chargeOnce);

  BatteryConfigHandler writer(*nymea);
  writer.set_charge_once(false);
  // Only this member of the expected record changes. The comparison of the whole array then
  // requires that vendorKey is kept, and that the entry without an id stays first with its own
  // chargeOnce still true.
  b1["chargeOnce"] = false;
  EXPECT_EQ(sim->record("batteryConfigurations"), Json::array({id_less, b1}));

  // The handler keeps its own copy of the configuration, so the writer's change is looked for only
  // after another pass.
  handler.update_all();
  EXPECT_FALSE(handler.battery_config().chargeOnce);
  EXPECT_EQ(handler.battery_config().maxSoC, 90);
}

}  // namespace
}  // namespace solvane
