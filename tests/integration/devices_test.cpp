// The device kinds against the simulated house over a real WebSocket: every
// thing of the demo house becomes a device, a setter of each writable kind
// reaches nymea, and the next poll brings the new value back and announces it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/example_house.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "support/read_records.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {


// Starts the demo house in the simulator behind a WebSocket server, connects a real client and
// turns each thing whose interfaces map to a device kind into a device. The manager and by_name
// share the same objects, so a poll through the manager shows up in what the tests look up by
// name. The tests poll, call setters on the typed devices and read the result from states() only
// after another poll.
class DevicesAgainstTheHouse : public ::testing::Test {
 protected:
  void SetUp() override {
    sim->set_time(integration::kExampleNoon, true);
    client = std::make_unique<WsNymeaClient>(fmt::format("ws://127.0.0.1:{}", server.start()));
    client->handshake();
    registry = std::make_unique<DeviceManager>(*client);
    // Interfaces belong to the thing class, so each thing is resolved through its thingClassId;
    // at() throws on an unknown class and fails the setup.
    const auto classes = client->get_thing_classes();
    for (const auto& thing : solvane::testing::things_of(*client)) {
      const auto interfaces =
          classes.at(thing.at("thingClassId").get<std::string>()).at("interfaces").get<std::vector<std::string>>();
      const auto kind = device_kind_for(interfaces);
      // A thing with no matching kind is dropped silently here; the count of 12 in the first test
      // is what notices it.
      if (!kind) continue;
      auto device = make_device(*kind, thing.at("id"));
      registry->add_device(device);
      // Keyed by name: two things sharing one would leave a single entry here.
      by_name[thing.at("name")] = device;
    }
  }

  template <typename D>
  D& device(const std::string& name) {
    // find() rather than operator[], which would insert a null device for a mistyped name.
    auto found = by_name.find(name);
    if (found == by_name.end()) throw std::runtime_error("no device for " + name);
    // The cast on the raw pointer gives null for another kind; the returned reference lives as
    // long as by_name holds the device.
    auto* kind = dynamic_cast<D*>(found->second.get());
    if (kind == nullptr) throw std::runtime_error(name + " is another kind");
    return *kind;
  }

  // Declaration order matters: the server is built from *sim, and destruction in reverse takes
  // down the manager before the client, and the server before the simulator.
  std::unique_ptr<house_sim::Simulator> sim = house_sim::Simulator::load_file(integration::kExampleHouse);
  house_sim::Server server{*sim};
  std::unique_ptr<WsNymeaClient> client;
  std::unique_ptr<DeviceManager> registry;
  std::map<std::string, std::shared_ptr<BaseDevice>> by_name;
};

TEST_F(DevicesAgainstTheHouse, EveryThingBecomesAnInitialisedDevice) {
  ASSERT_EQ(by_name.size(), 12u);
  registry->update_devices();
  for (const auto& [name, dev] : by_name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dev->is_initialized());
    EXPECT_TRUE(dev->initialized);
    EXPECT_FALSE(dev->interfaces.empty());
  }
  EXPECT_TRUE(device<PV>("PV roof south").has_interface("limitgridexport"));
  EXPECT_EQ(device<Car>("Family car").states().batteryLevel.value, 40);
  EXPECT_TRUE(device<Battery>("Home battery").states().forcePower.has_value());
  EXPECT_EQ(device<Battery>("Home battery").max_power(), 5000.0);
}

TEST_F(DevicesAgainstTheHouse, SettersReachNymeaAndTheNextPollAnnouncesTheNewStates) {
  // The baseline poll: the later one has old values to differ from, and pool_was_on is read from
  // the house.
  registry->update_devices();
  auto& battery = device<Battery>("Home battery");
  auto& export_pv = device<PV>("PV roof south");
  auto& limited_pv = device<PV>("PV garage");
  auto& heat_pump = device<HeatPump>("Heat pump");
  auto& rod = device<HeatingRod>("Heating rod");
  auto& pool = device<Switch>("Pool pump");
  auto& charger = device<ChargePoint>("Charge point");
  auto& car = device<Car>("Family car");
  const bool pool_was_on = pool.states().power.value;

  // Connected after the baseline poll, so nothing that poll announces enters the counts of exactly
  // one below.
  testing::RecordingReceiver heard;
  heard.connect(signal("sgReadyMode_changed"));
  heard.connect(signal("batteryLevel_changed"));

  battery.set_force_power(1500);
  battery.enable_force_power(true);
  export_pv.set_export_limit(2500);
  limited_pv.set_max_production_power(3000);
  heat_pump.set_sg_ready_state("High");
  rod.set_external_control(true);
  rod.set_heating_power(1200);
  pool.set_power(!pool_was_on);
  charger.set_max_curr(10);
  charger.set_desired_phase_count(1);
  car.set_battery_level(55);

  for (const auto& action : sim->actions()) {
    EXPECT_EQ(action.thing_error, "ThingErrorNoError") << action.to_json().dump();
  }

  registry->update_devices();
  EXPECT_EQ(battery.states().forcePower->value, 1500.0);
  EXPECT_TRUE(battery.states().enableForcePower->value);
  // One setter call, two states: set_export_limit(2500) must both enable the limit and carry the
  // value, as set_max_production_power(3000) must with activateLpp.
  EXPECT_TRUE(export_pv.states().enableExportLimit->value);
  EXPECT_EQ(export_pv.states().exportLimit->value, 2500.0);
  EXPECT_TRUE(limited_pv.states().activateLpp->value);
  EXPECT_EQ(limited_pv.states().powerLimitProducer->value, 3000.0);
  EXPECT_EQ(heat_pump.states().sgReadyMode->value, "High");
  EXPECT_EQ(HeatPump::nymeaval2sg_ready.at(heat_pump.states().sgReadyMode->value), SGReady::High);
  EXPECT_TRUE(rod.states().activateControlConsumer.value);
  EXPECT_EQ(rod.states().powerSetpointConsumer.value, 1200);
  EXPECT_EQ(pool.states().power.value, !pool_was_on);
  EXPECT_EQ(charger.states().maxChargingCurrent.value, 10);
  EXPECT_EQ(charger.states().desiredPhaseCount->value, 1);
  EXPECT_EQ(car.states().batteryLevel.value, 55);

  // Announced by the poll that brought them, with the device as sender.
  auto announced = [&](const std::string& signal_name, const BaseDevice& sender) {
    std::vector<std::any> values;
    for (const auto& call : heard.calls) {
      // The name is compared first, so the cast runs only on matching calls. It needs a sender
      // stored as exactly BaseDevice*, and compares addresses, which keeps another device's
      // batteryLevel out.
      if (call.signal == signal_name && std::any_cast<BaseDevice*>(call.sender) == &sender) values.push_back(call.data);
    }
    return values;
  };
  const auto modes = announced("sgReadyMode_changed", heat_pump);
  // ASSERT, not EXPECT: modes[0] below would be out of range on an empty list.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(modes[0]), "High");
  const auto levels = announced("batteryLevel_changed", car);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(std::any_cast<StateInt>(levels[0]), 55);
}

}  // namespace
}  // namespace solvane
