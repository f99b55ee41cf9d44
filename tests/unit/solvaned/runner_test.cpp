// The runner: which devices and controllers a pass creates from the energy
// plugin's configuration, the configurations that end the daemon, and the
// restart path of a pass.
#include "solvaned/runner.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/fake_subsystems.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane::daemon {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::EmsFixture;
using testing::LogCapture;
using testing::Thing;

const std::vector<std::string> kAllUseCases = {
    "HemsUseCasePv",     "HemsUseCaseHeating",    "HemsUseCaseHeatingRod",     "HemsUseCaseSwitch",
    "HemsUseCaseCharging", "HemsUseCaseBattery", "HemsUseCaseDynamicEPricing",
};

// A house on fake nymea whose energy plugin names every thing.
struct RunnerHouse : EmsFixture {
  RunnerHouse()
      : EmsFixture({
            {DeviceKind::PV, "pv1"},
            {DeviceKind::PV, "pv2"},
            {DeviceKind::EnergyMeter, "ntp"},
            {DeviceKind::HeatPump, "hp1", {}, {"smartgridheatpump", "pvsurplusheatpump"}},
            {DeviceKind::HeatPump, "hp2", {}, {"pvsurplusheatpump"}},
            {DeviceKind::HeatingRod, "rod"},
            {DeviceKind::Switch, "sw1"},
            {DeviceKind::ChargePoint, "cp"},
            {DeviceKind::Car, "{car}"},
            {DeviceKind::Battery, "bat"},
            {DeviceKind::DynamicElectricityPricing, "price"},
            {DeviceKind::GridSupport, "gs"},
        }) {
    set_use_cases(kAllUseCases);
    list("get_pv_configs", "pvConfigurations", {{{"pvThingId", "pv1"}}, {{"pvThingId", "pv2"}}, {{"pvThingId", "pv1"}}});
    set_reply("get_root_meter", {{"rootMeterThingId", "ntp"}});
    list("get_battery_configs", "batteryConfigurations", {{{"batteryThingId", "bat"}}});
    list("get_heating_configs", "heatingConfigurations", {{{"heatPumpThingId", "hp1"}}, {{"heatPumpThingId", "hp2"}}});
    list("get_heating_rod_configs", "heatingRodConfigurations", {{{"heatingRodThingId", "rod"}}});
    list("get_switch_configs", "switchConfigurations", {{{"switchThingId", "sw1"}}});
    list("get_charging_configs", "chargingConfigurations", {{{"evChargerThingId", "cp"}, {"carThingId", "{car}"}}});
    list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
         {{{"dynamicElectricPricingThingId", "price"}}});
    set_reply("get_grid_support_thing_id", "{gs}");
    for (auto* c : {&subsystems.battery, &subsystems.pv, &subsystems.heating_rod, &subsystems.switch_}) *c = recorded(*c);
    subsystems.make_cp_controller = [this, make = subsystems.make_cp_controller](BaseDevice& cp,
                                                                                 ControllerContext& context,
                                                                                 const ChargingConfiguration& config) {
      built.push_back("CPController " + cp.nymea_thing_id);
      return make(cp, context, config);
    };
    // The controller class follows the interfaces, which only a poll delivers.
    subsystems.hp_controller_class_factory = [this](BaseDevice& hp) {
      if (hp.has_interface("smartgridheatpump")) return named_class("SGReadyHPController");
      if (hp.has_interface("pvsurplusheatpump")) return named_class("PVSurplusHPController");
      throw ValueError("Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
    };
  }

  void list(const std::string& operation, const char* key, Json entries) { set_reply(operation, {{key, entries}}); }

  // The kind, recording what it builds as "<kind name> <thing id>".
  ControllerKind recorded(ControllerKind c) {
    c.make = [this, name = c.name, make = c.make](BaseDevice& device, ControllerContext& context) {
      built.push_back(name + " " + device.nymea_thing_id);
      return make(device, context);
    };
    return c;
  }
  ControllerKind named_class(const std::string& name) {
    auto fake = fake_pv;
    fake.name = name;
    return recorded(fake);
  }

  // "Kind id" of every registered device, in registration order.
  std::vector<std::string> registered() {
    std::vector<std::string> devices;
    for (const auto& d : ems().device_manager->devices()) devices.push_back(d->class_name() + " " + d->nymea_thing_id);
    return devices;
  }
  // "<kind name> <thing id>" of every controller built, in order.
  const std::vector<std::string>& controllers() const { return built; }

  ControllerKind fake_pv = subsystems.pv;
  std::vector<std::string> built;
  std::size_t polls() { return nymea().calls_named("read_things").size(); }
};

TEST(DaemonRunner, PvOnlyPassBuildsInvertersAndMeterWithoutPolling) {
  RunnerHouse house;
  house.set_use_cases({"HemsUseCasePv"});
  house.list("get_battery_configs", "batteryConfigurations", Json::array());
  house.set_reply("get_grid_support_thing_id", nullptr);
  auto& ems = house.build();
  LogCapture log;
  create_devices_and_controllers(ems);
  // An inverter named twice is one device and one controller.
  EXPECT_THAT(house.registered(), ElementsAre("PV pv1", "PV pv2", "EnergyMeter ntp"));
  EXPECT_THAT(house.controllers(), ElementsAre("PVController pv1", "PVController pv2"));
  EXPECT_EQ(house.polls(), 0u);
  EXPECT_EQ(log.count("INFO - solvane No battery thing id found in config. Skipping battery creation."), 1);
  EXPECT_EQ(log.count("WARNING WSOLVANE0005 solvane No grid support thing id found."), 1);
}

TEST(DaemonRunner, FullPassRegistersInOrderAndPollsBeforeChoosingHeatPumpControllers) {
  RunnerHouse house;
  auto& ems = house.build();
  LogCapture log;
  create_devices_and_controllers(ems);
  EXPECT_THAT(house.registered(),
              ElementsAre("PV pv1", "PV pv2", "EnergyMeter ntp", "HeatPump hp1", "HeatPump hp2", "Switch sw1",
                          "DynamicElectricityPricing price", "HeatingRod rod", "ChargePoint cp", "Car {car}",
                          "Battery bat", "GridSupport gs"));
  EXPECT_THAT(house.controllers(),
              ElementsAre("SGReadyHPController hp1", "PVSurplusHPController hp2", "HeatingRodController rod",
                          "SwitchController sw1", "CPController cp", "BatteryController bat", "PVController pv1",
                          "PVController pv2"));
  EXPECT_EQ(house.polls(), 2u);  // before the heat pumps' and the battery's controllers
  EXPECT_EQ(log.count("DEBUG - solvane Grid support thing id: {gs}"), 1);
  EXPECT_EQ(log.count("DEBUG - solvane Grid support thing id: gs"), 1);
  EXPECT_EQ(log.count("DEBUG - solvane Creating car."), 1);
}

TEST(DaemonRunner, CarOnlyWhenItsIdIsMoreThanBracesBlanksAndZeros) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  const struct {
    Json car_thing_id;
    const char* car;  // the registered car's id; null: none
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"{}", nullptr},
      {zero, nullptr},
      {"{" + zero + "}", nullptr},
      {"{ " + zero + " }", nullptr},
      {"{abc}", "{abc}"},
      {" {" + zero + "}", " {00000000-0000-0000-0000-000000000000}"},
  };
  for (const auto& c : cases) {
    RunnerHouse house;
    house.set_use_cases({"HemsUseCaseDynamicEPricing", "HemsUseCaseCharging"});
    house.list("get_charging_configs", "chargingConfigurations",
               {{{"evChargerThingId", "cp"}, {"carThingId", c.car_thing_id}}});
    auto& ems = house.build();
    LogCapture log;
    create_devices_and_controllers(ems);
    const auto registered = house.registered();
    if (c.car != nullptr) {
      EXPECT_THAT(registered, Contains(std::string("Car ") + c.car)) << c.car_thing_id;
    } else {
      EXPECT_THAT(registered, Not(Contains(HasSubstr("Car")))) << c.car_thing_id;
      EXPECT_EQ(log.count("INFO - solvane Charging config has no car assigned yet; charging optimization will start "
                          "once a car is assigned."),
                1)
          << c.car_thing_id;
    }
    EXPECT_THAT(house.controllers(), ElementsAre("CPController cp")) << c.car_thing_id;
  }
}

TEST(DaemonRunner, BatteryOnlyWithItsUseCaseAndItsId) {
  {
    SCOPED_TRACE("battery use case without a battery id: nothing to register");
    RunnerHouse house;
    house.set_use_cases({"HemsUseCaseDynamicEPricing", "HemsUseCaseBattery"});
    house.list("get_battery_configs", "batteryConfigurations", Json::array());
    create_devices_and_controllers(house.build());
    EXPECT_THAT(house.registered(), Not(Contains(HasSubstr("Battery"))));
    EXPECT_TRUE(house.controllers().empty());
    EXPECT_EQ(house.polls(), 0u);
  }
  {
    SCOPED_TRACE("battery id without the use case");
    RunnerHouse house;
    house.set_use_cases({"HemsUseCasePv"});
    create_devices_and_controllers(house.build());
    EXPECT_THAT(house.registered(), Not(Contains(HasSubstr("Battery"))));
    EXPECT_THAT(house.controllers(), ElementsAre("PVController pv1", "PVController pv2"));
  }
}

// Configurations that leave nothing usable end the daemon, with the line
// that says why.
TEST(DaemonRunner, ConfigurationsWithoutUsableDevicesEndTheDaemon) {
  const struct {
    const char* name;
    std::vector<std::string> use_cases;
    std::function<void(RunnerHouse&)> configure;
    const char* line;  // the error line
    std::size_t polls;
  } cases[] = {
      {"heating without heat pumps", {"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"},
       [](RunnerHouse& h) { h.list("get_heating_configs", "heatingConfigurations", Json::array()); },
       "ERROR ESOLVANE0061 solvane No heat pumps found for the given heating configurations. Exiting.", 1},
      {"switch without switches", {"HemsUseCasePv", "HemsUseCaseSwitch"},
       [](RunnerHouse& h) { h.list("get_switch_configs", "switchConfigurations", Json::array()); },
       "ERROR ESOLVANE0094 solvane No switches found for the given switchable configurations. Exiting.", 0},
      {"PV without inverters", {"HemsUseCasePv"},
       [](RunnerHouse& h) { h.list("get_pv_configs", "pvConfigurations", Json::array()); },
       "ERROR ESOLVANE0062 solvane No PVs found for the given PV configurations. Exiting.", 0},
      {"no grid meter", {"HemsUseCasePv"}, [](RunnerHouse& h) { h.set_reply("get_root_meter", Json::object()); },
       "ERROR - solvane rootMeterThingId is not set in the energy plugin's configuration: no grid meter can be "
       "created. Exiting.",
       0},
      {"empty battery id", {"HemsUseCasePv", "HemsUseCaseBattery"},
       [](RunnerHouse& h) { h.list("get_battery_configs", "batteryConfigurations", {{{"batteryThingId", ""}}}); },
       "ERROR - solvane batteryThingId is empty in the energy plugin's configuration: no battery can be created. "
       "Exiting.",
       0},
      {"heating rod without id", {"HemsUseCasePv", "HemsUseCaseHeatingRod"},
       [](RunnerHouse& h) { h.list("get_heating_rod_configs", "heatingRodConfigurations", Json::array()); },
       "ERROR - solvane heatingRodThingId is not set in the energy plugin's configuration: no heating rod can be "
       "created. Exiting.",
       0},
      {"pricing without its id", {"HemsUseCasePv", "HemsUseCaseDynamicEPricing"},
       [](RunnerHouse& h) { h.list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations", Json::array()); },
       "ERROR - solvane dynamicElectricPricingThingId is not set in the energy plugin's configuration: no dynamic "
       "electricity pricing device can be created. Exiting.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHouse house;
    house.set_use_cases(c.use_cases);
    c.configure(house);
    auto& ems = house.build();
    LogCapture log;
    EXPECT_THROW(create_devices_and_controllers(ems), ThingNotFoundError);
    EXPECT_EQ(log.count(c.line), 1) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(house.polls(), c.polls);
  }
}

// A clock whose pauses end with the user's interrupt from the n-th on.
class InterruptingClock final : public Clock {
 public:
  explicit InterruptingClock(int interrupt_at) : interrupt_at_(interrupt_at) {}
  double now() const override { return fake_.now(); }
  double monotonic() const override { return fake_.monotonic(); }
  bool sleep(double seconds) override {
    if (!cleared_ && ++sleeps_ >= interrupt_at_) throw UserInterrupt{};
    return fake_.sleep(seconds);
  }
  void clear() { cleared_ = true; }
  double slept() const { return fake_.slept(); }

 private:
  testing::FakeClock fake_;
  int interrupt_at_;
  int sleeps_ = 0;
  bool cleared_ = false;
};

// One pass of the runner on fake nymea: a grid meter and an inverter, and the
// replies the test sets.
struct PassHouse {
  explicit PassHouse(Clock& pass_clock)
      : context{[this](const NymeaConnectionSettings&) -> std::unique_ptr<NymeaClient> {
                  auto client = std::make_unique<testing::FakeNymeaClient>();
                  for (const auto& thing : things) testing::add_thing(*client, thing);
                  for (const auto& [operation, value] : replies) client->set_reply(operation, value);
                  if (on_client) on_client(*client);
                  return client;
                },
                pass_clock, testing::fake_subsystems(parts), [] {}, nullptr} {
    reply("get_ems_config", Json{{"emsConfigurations", Json::array({Json::object()})}});
    settings.state_dir = state_dir.path().string();
  }
  void reply(const std::string& operation, Json value) { replies.emplace_back(operation, std::move(value)); }
  void use_cases(std::vector<std::string> list) { reply("get_hems_use_cases", Json{{"availableUseCases", list}}); }
  // These use cases, the meter and the inverter configured, and with the
  // battery's use case a battery "bat9".
  void configure(const std::vector<std::string>& list) {
    use_cases(list);
    reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    reply("get_pv_configs", Json{{"pvConfigurations", {{{"pvThingId", "pv1"}}}}});
    if (std::find(list.begin(), list.end(), "HemsUseCaseBattery") != list.end()) {
      reply("get_battery_configs", Json{{"batteryConfigurations", {{{"batteryThingId", "bat9"}}}}});
    }
  }
  // configure() with the PV and battery use cases, and a control box "gs".
  void battery_and_control_box() {
    things.push_back({DeviceKind::Battery, "bat9"});
    things.push_back({DeviceKind::GridSupport, "gs"});
    configure({"HemsUseCasePv", "HemsUseCaseBattery"});
    reply("get_grid_support_thing_id", "{gs}");
  }
  PassOutcome run() { return run_pass(settings, context, pacer); }
  // At the n-th call of `operation` on each client, before it answers.
  void at_call(const std::string& operation, int n, std::function<void(testing::FakeNymeaClient&)> action) {
    on_client = [operation, n, action](testing::FakeNymeaClient& client) {
      client.on_call([operation, n, action, &client, calls = 0](const testing::NymeaCall& call) mutable {
        if (call.method == operation && ++calls == n) action(client);
      });
    };
  }

  std::vector<Thing> things = {{DeviceKind::EnergyMeter, "ntp"}, {DeviceKind::PV, "pv1"}};
  std::vector<std::pair<std::string, Json>> replies;
  std::function<void(testing::FakeNymeaClient&)> on_client;
  testing::FakeParts parts;
  RunnerContext context;
  // The house memory of its own: never the user's, nor another run's lock.
  testing::TempDir state_dir;
  // One for every pass, as the runner has.
  EmsSettings settings = EmsFixture::default_settings();
  PassPacer pacer{context.clock, settings.missing_things};
};

TEST(DaemonRunnerPass, ErrorBuildingTheEmsAfterConnectingRestartsAfterASecond) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.on_client = [](testing::FakeNymeaClient& client) { client.fail_next("get_thing_classes", NymeaError("lost")); };
  LogCapture log;
  house.run();
  EXPECT_EQ(clock.slept(), 1.0);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - solvane lost: Error while starting the EMS. Restarting...")));
}

TEST(DaemonRunnerPass, DeviceAddedAtTheGateRestartsAfterCleanup) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.use_cases({"HemsUseCaseHeating"});
  house.reply("get_heating_configs", Json{{"heatingConfigurations", Json::array()}});
  house.at_call("get_heating_configs", 2, [](testing::FakeNymeaClient& client) {
    client.set_reply("get_heating_configs", Json{{"heatingConfigurations", {{{"heatPumpThingId", "hp1"}}}}});
  });
  LogCapture log;
  house.run();
  EXPECT_EQ(log.count("INFO - solvane.ems Devices added or removed. Triggering rescheduling."), 1);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Device added or removed. Solvane will shut down and restart to "
                                              "reinitialize EMS.: Error while starting the EMS. Restarting...")));
  EXPECT_GE(clock.slept(), 0.5 + 1.0);  // a gate pause, the restart pause
}

TEST(DaemonRunnerPass, LostConnectionAtTheGateRestartsAfterCleanup) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.use_cases({"HemsUseCaseHeating"});
  house.at_call("get_hems_use_cases", 2, [](testing::FakeNymeaClient& client) {
    client.fail_next("get_hems_use_cases", NymeaError("gone"));
  });
  LogCapture log;
  house.run();
  EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - solvane gone: Error while starting the EMS. Restarting...")));
  EXPECT_EQ(log.count("DEBUG - solvane.ems Waiting for signals to be removed..."), 1);
}

// nymea lost before the loop, pass after pass: one lasting condition over the
// passes, without a traceback, that each connection ends and that then flaps;
// what each pass finds missing at its set-up is said once, as is the wait.
TEST(DaemonRunnerPass, ALostConnectionPassAfterPassIsOneCondition) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.use_cases({"HemsUseCaseHeating"});
  house.at_call("get_hems_use_cases", 2, [](testing::FakeNymeaClient& client) {
    client.fail_always("", NymeaConnectionLost("closed"));
  });
  LogCapture log;
  for (int pass = 0; pass < 6; ++pass) EXPECT_EQ(house.run().end, PassEnd::Failed);
  std::vector<std::string> said;
  for (const auto& line : log.lines()) {
    if (line.starts_with("ERROR") || line.starts_with("WARNING")) said.push_back(line);
  }
  // Lost; ended by the next connection; back soon, which is news once; ended
  // again; then it flaps, quietly.
  EXPECT_THAT(said, ElementsAre("WARNING WSOLVANE0020 solvane.ems No datasource plugins found.",
                                ::testing::StartsWith("WARNING - solvane No use case that solvaned steers is enabled"),
                                "ERROR - solvane.ems closed: Trying to reconnect to nymea...",
                                "ERROR - solvane.ems Ended after 1 s: closed: Trying to reconnect to nymea...",
                                "ERROR - solvane.ems closed: Trying to reconnect to nymea...",
                                "ERROR - solvane.ems Ended after 1 s: closed: Trying to reconnect to nymea..."));
}

TEST(DaemonRunnerPass, FatalConfigurationLeavesThePass) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.use_cases({"HemsUseCasePv"});
  house.reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
  EXPECT_THROW(house.run(), ThingNotFoundError);  // no inverter configured: error 62
}

std::size_t runner_lines_containing(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// A configured thing that nymea does not list (yet), the grid operator's
// control box included, is waited for before any controller is built while
// nymea may still be starting: nothing is written meanwhile, the line comes
// when the wait starts, one more when it ends, and the pass goes on. So is an
// EMS configuration that nymea does not hold yet, however long: once a
// minute.
TEST(DaemonRunnerPass, AMissingThingIsWaitedForBeforeAnyControllerIsBuilt) {
  const Thing battery{DeviceKind::Battery, "bat9"}, control_box{DeviceKind::GridSupport, "gs"};
  const auto missing_line = [](const Thing& thing) {
    return "Configured thing not available in nymea: {'nymea_thing_class_id': None, 'nymea_thing_id': '" + thing.id +
           "', 'type': '" + make_device(thing.kind, thing.id)->class_name() + "'}. Waiting for it...";
  };
  const auto missing = [](const Thing& thing) {
    return std::pair<std::function<void(testing::FakeNymeaClient&)>, std::function<void(testing::FakeNymeaClient&)>>{
        [id = thing.id](testing::FakeNymeaClient& client) { client.remove_thing(id); },
        [thing](testing::FakeNymeaClient& client) { testing::add_thing(client, thing); }};
  };
  const struct {
    std::string name;
    std::pair<std::function<void(testing::FakeNymeaClient&)>, std::function<void(testing::FakeNymeaClient&)>> away_back;
    std::string line;
    double back_after;  // s
    long lines;         // of the wait, its end not counted
  } cases[] = {
      {"battery missing", missing(battery), missing_line(battery), 10, 1},
      {"control box missing", missing(control_box), missing_line(control_box), 10, 1},
      {"no EMS configuration",
       {[](testing::FakeNymeaClient& client) {
          client.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array()}});
        },
        [](testing::FakeNymeaClient& client) {
          client.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({Json::object()})}});
        }},
       "nymea holds no EMS configuration. Waiting for it...", 65, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    PassHouse house(clock);
    house.battery_and_control_box();
    std::size_t events_while_missing = 0, writes_while_missing = 0;
    house.on_client = [&](testing::FakeNymeaClient& client) {
      c.away_back.first(client);
      client.on_call([&, given = false, ended = 0](const testing::NymeaCall& call) mutable {
        if (!given && clock.slept() >= c.back_after) {
          given = true;
          events_while_missing = house.parts.events.size();
          for (const auto& made : client.calls()) {
            if (made.method == "execute_action" || made.method.starts_with("set_")) ++writes_while_missing;
          }
          c.away_back.second(client);
        }
        if (given && call.method == "read_things" && ++ended == 6) client.remove_thing("pv1");  // ends the main loop
      });
    };
    LogCapture log;
    const PassOutcome outcome = house.run();
    EXPECT_EQ(outcome.end, PassEnd::Ran);
    EXPECT_EQ(events_while_missing, 0u) << ::testing::PrintToString(house.parts.events);
    EXPECT_EQ(writes_while_missing, 0u);
    EXPECT_THAT(house.parts.events, Contains("controller pv1.update"));
    EXPECT_EQ(log.count("ERROR - solvane " + c.line), c.lines) << ::testing::PrintToString(log.lines());
    const std::string ended = fmt::format("ERROR - solvane Ended after {:.0f} s: {}", c.back_after, c.line);
    EXPECT_EQ(log.count(ended), 1);
    // While it waits, the daemon says nothing else at the default level.
    const auto lines = log.lines();
    const auto first = std::find(lines.begin(), lines.end(), "ERROR - solvane " + c.line);
    const auto last = std::find(lines.begin(), lines.end(), ended);
    ASSERT_LT(first, last);
    EXPECT_EQ(std::count_if(first, last, [](const std::string& l) { return !l.starts_with("DEBUG") && !l.starts_with("INFO"); }),
              c.lines);
  }
}

// Past the grace a missing thing no longer holds the house: the pass steers
// the rest without it, builds it no controller and writes nothing to it, and
// the line says so once a minute; once nymea lists it, the pass ends as a
// device added and the next one takes it in, which ends the line. A thing
// that goes away from a running daemon is not waited for at all: nymea is no
// longer starting.
TEST(DaemonRunnerPass, AMissingThingIsLeftOutAfterTheGraceAndTakenInOnceListed) {
  const Thing battery{DeviceKind::Battery, "bat9"}, control_box{DeviceKind::GridSupport, "gs"};
  for (const Thing& thing : {battery, control_box}) {
    SCOPED_TRACE(thing.id);
    testing::FakeClock clock;
    PassHouse house(clock);
    house.battery_and_control_box();
    int pass = 0;
    std::size_t writes_to_it = 0;
    std::optional<double> steered_from;
    house.parts.on_event = [&](const std::string& event) {
      if (!steered_from && event == "controller pv1.update") steered_from = clock.slept();
    };
    house.on_client = [&](testing::FakeNymeaClient& client) {
      if (++pass != 2) client.remove_thing(thing.id);
      client.on_call([&, &client = client, this_pass = pass, given = false, looks = 0](const testing::NymeaCall& call) mutable {
        if (call.method == "execute_action" && call.args.value("thing_id", "") == thing.id) ++writes_to_it;
        if (this_pass == 1 && !given && clock.slept() >= 100) {
          given = true;
          testing::add_thing(client, thing);
        }
        // A pass that never let it go ends all the same.
        if (this_pass == 1 && clock.slept() >= 200) client.remove_thing("pv1");
        if (this_pass == 2 && call.method == "read_things" && ++looks == 6) client.remove_thing(thing.id);
        if (this_pass == 3 && call.method == "read_things" && ++looks == 6) client.remove_thing("pv1");
      });
    };
    LogCapture log;
    const std::string named = "{'nymea_thing_class_id': None, 'nymea_thing_id': '" + thing.id + "', 'type': '" +
                              make_device(thing.kind, thing.id)->class_name() + "'}";
    const std::string without =
        "Configured thing not available in nymea: " + named + ". The house is steered without it until nymea lists it.";

    const PassOutcome first = house.run();
    EXPECT_EQ(first.end, PassEnd::Failed);  // a device added
    ASSERT_TRUE(steered_from.has_value());
    EXPECT_GE(*steered_from, PassPacer::kStartGrace);
    EXPECT_LT(*steered_from, PassPacer::kStartGrace + PassPacer::kMissingRetry + 1);
    EXPECT_THAT(house.parts.events, Not(Contains(HasSubstr(thing.id))));
    EXPECT_EQ(writes_to_it, 0u);
    EXPECT_EQ(log.count("ERROR - solvane Configured thing not available in nymea: " + named + ". Waiting for it..."), 1);
    EXPECT_EQ(log.count("ERROR - solvane.ems " + without), 2) << ::testing::PrintToString(log.lines());  // then a minute on
    EXPECT_EQ(log.count("INFO - solvane.ems nymea lists " + thing.id + " now: it is taken in as a device added."), 1);
    EXPECT_EQ(log.count("INFO - solvane.ems Devices added or removed. Triggering rescheduling."), 1);

    // Taken in, which ends the line; then gone from the running daemon: the
    // next pass goes on without it at once, without a wait.
    house.pacer.after(first);
    house.parts.events.clear();
    const PassOutcome second = house.run();
    EXPECT_EQ(second.end, PassEnd::Ran);  // "Error updating devices. Exiting."
    EXPECT_THAT(log.lines(), Contains(::testing::AllOf(::testing::StartsWith("ERROR - solvane Ended after "),
                                                       ::testing::EndsWith(without))));
    if (thing.kind == DeviceKind::Battery) {
      EXPECT_THAT(house.parts.events, Contains("controller bat9.update"));
    }
    house.pacer.after(second);
    steered_from.reset();
    const double third_from = clock.slept();
    EXPECT_EQ(house.run().end, PassEnd::Ran);
    ASSERT_TRUE(steered_from.has_value());
    EXPECT_LT(*steered_from - third_from, PassPacer::kMissingRetry);
    EXPECT_EQ(log.count("ERROR - solvane Configured thing not available in nymea: " + named + ". Waiting for it..."), 1);
    EXPECT_EQ(log.count("ERROR - solvane.ems " + without), 3);
  }
}

// A thing whose readings come broken from the start is not waited for: it is
// left out of steering while the rest of the house is steered, and taken in
// once its readings stayed whole. A meter that misses every other reading
// from the first gets the daemon running all the same.
TEST(DaemonRunnerPass, AThingWhoseReadingsComeBrokenIsLeftOutWhileTheRestIsSteered) {
  const struct {
    const char* name;
    std::string thing;
    std::function<bool(int)> broken;  // by the thing's reading, the first poll's first
    long battery_updates;             // of the 20 cycles or so the pass runs
  } cases[] = {
      {"the battery, for good", "bat9", [](int) { return true; }, 0},
      {"the battery, for its first two readings", "bat9", [](int read) { return read <= 2; }, 1},
      // Its fake controller reads the battery alone.
      {"the meter, every other reply", "ntp", [](int read) { return read % 2 == 1; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    PassHouse house(clock);
    house.things.push_back({DeviceKind::Battery, "bat9"});
    house.configure({"HemsUseCasePv", "HemsUseCaseBattery"});
    house.on_client = [&](testing::FakeNymeaClient& client) {
      client.on_call([&, reads = 0, things = 0](const testing::NymeaCall& call) mutable {
        if (call.method == "read_things" && ++things == 60) client.remove_thing("pv1");  // ends the main loop
        if (call.method != "read_state_vals" || call.args["thing_id"] != c.thing) return;
        client.set_state(c.thing, "currentPower", c.broken(++reads) ? Json(nullptr) : Json(100.0));
      });
    };
    LogCapture log;
    const PassOutcome outcome = house.run();
    EXPECT_EQ(outcome.end, PassEnd::Ran);
    EXPECT_THAT(house.parts.events, Contains("controller pv1.update"));
    const auto battery_updates =
        std::count(house.parts.events.begin(), house.parts.events.end(), "controller bat9.update");
    // Taken in 10 s after its last broken reading.
    if (c.battery_updates == 0) {
      EXPECT_EQ(battery_updates, 0);
    } else {
      EXPECT_GT(battery_updates, 0);
    }
    EXPECT_EQ(testing::lines_containing(log, "Waiting for it..."), 0) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(testing::lines_containing(log, "Restarting"), 0);
  }
}

// A reading broken for good never ends the pass: only what reads it is held,
// then left out, and one line says so.
TEST(DaemonRunnerPass, AReadingBrokenForGoodEndsNothing) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.configure({"HemsUseCasePv"});
  house.on_client = [&](testing::FakeNymeaClient& client) {
    client.on_call([&, reads = 0, things = 0](const testing::NymeaCall& call) mutable {
      if (call.method == "read_things" && ++things == 120) client.remove_thing("pv1");  // about a minute of cycles
      if (call.method != "read_state_vals" || call.args["thing_id"] != "ntp") return;
      client.set_state("ntp", "currentPower", ++reads >= 5 ? Json(nullptr) : Json(100.0));
    });
  };
  LogCapture log;
  const PassOutcome outcome = house.run();
  EXPECT_EQ(outcome.end, PassEnd::Ran);
  EXPECT_EQ(std::count(house.parts.events.begin(), house.parts.events.end(), "controller pv1.update"), 117);
  EXPECT_EQ(testing::lines_containing(log, "Broken reading from 'ntp' ntp"), 1) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(testing::lines_containing(log, "No whole reading from 'ntp' ntp for 30 s"), 1);
  EXPECT_EQ(testing::lines_containing(log, "Restarting"), 0);
}

// Failed passes back off 1, 2, 4 ... s; one that ran normally for a minute
// before it failed starts the back-off anew.
TEST(DaemonRunnerPass, TheBackOffStartsAnewAfterAMinuteOfNormalRunning) {
  testing::FakeClock clock;
  PassPacer pacer(clock);
  std::vector<double> pauses;
  const auto after = [&](PassOutcome outcome) {
    const double slept = clock.slept();
    pacer.after(outcome);
    pauses.push_back(clock.slept() - slept);
  };
  for (int i = 0; i < 4; ++i) after({PassEnd::Failed, {}, 5});
  after({PassEnd::Failed, {}, 60});
  after({PassEnd::Failed, {}, 0});
  // The pass's own second of pause comes first: 1 s, 2 s, 4 s, 8 s, 1 s, 2 s.
  EXPECT_THAT(pauses, ElementsAre(0, 1, 3, 7, 0, 1));
}

// nymea dropping its connections now and then (an update, a restart): a pass
// that completed cycles and then lost nymea is followed by the next after the
// loop's second and the clean-up, however many came before; passes that fail
// before a cycle, or whose loop ends on another error, still back off.
TEST(DaemonRunnerPass, APassThatRanAndLostNymeaIsFollowedAfterASecond) {
  enum Kind { RanThenLost, LostBeforeACycle, RanThenOtherError };
  const std::vector<Kind> passes = {RanThenLost,      RanThenLost,      RanThenLost,       RanThenLost,
                                    LostBeforeACycle, LostBeforeACycle, LostBeforeACycle,  RanThenLost,
                                    RanThenOtherError, RanThenOtherError, RanThenLost,      LostBeforeACycle};
  testing::FakeClock clock;
  PassHouse house(clock);
  house.configure({"HemsUseCasePv"});
  std::vector<double> connected, ended;
  std::size_t pass = 0;
  house.on_client = [&](testing::FakeNymeaClient& client) {
    connected.push_back(clock.monotonic());
    client.on_call([&, kind = passes[pass], since = clock.monotonic(), done = false](const testing::NymeaCall& call) mutable {
      if (done || call.method != "read_things") return;
      if (kind == LostBeforeACycle) {
        done = true;
        ended.push_back(clock.monotonic());
        client.fail_always("", NymeaConnectionLost("closed"));
      } else if (clock.monotonic() >= since + 3) {  // a few cycles
        done = true;
        ended.push_back(clock.monotonic());
        if (kind == RanThenLost) {
          client.fail_always("", NymeaConnectionLost("closed"));
        } else {
          client.fail_next("read_things", NymeaError("unreadable reply"));
        }
      }
    });
  };
  LogCapture log;
  for (; pass < passes.size(); ++pass) house.pacer.after(house.run());
  connected.erase(connected.begin());
  ended.pop_back();
  std::vector<double> gaps;
  for (std::size_t i = 0; i < ended.size(); ++i) gaps.push_back(std::round((connected.at(i) - ended.at(i)) * 100) / 100);
  // 1.1 s: the pass's own second and the clean-up's tenth; the rest is back-off.
  EXPECT_THAT(gaps, ElementsAre(1.1, 1.1, 1.1, 1.1, 1.1, 2.1, 4.1, 1.1, 1.1, 2.1, 1.1)) << ::testing::PrintToString(log.lines());
}

// What a waiting pass built follows the use cases of its start: when they
// change, a fresh pass begins, and the wait's line ends: the next pass may not
// need the thing at all.
TEST(DaemonRunnerPass, ChangedUseCasesEndTheWaitForAMissingThing) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.configure({"HemsUseCasePv", "HemsUseCaseBattery"});
  house.at_call("read_things", 3, [](testing::FakeNymeaClient& client) { client.set_use_cases({"HemsUseCasePv"}); });
  LogCapture log;
  const PassOutcome outcome = house.run();
  EXPECT_EQ(outcome.end, PassEnd::Ran);
  EXPECT_EQ(log.count("INFO - solvane Use cases changed: ['HemsUseCasePv']"), 1);
  EXPECT_THAT(house.parts.events, IsEmpty());
  EXPECT_EQ(clock.slept(), 3 * 5.0 + 0.1);  // three looks, the clean-up's wait
  house.pacer.after(outcome);
  EXPECT_EQ(runner_lines_containing(log, "ERROR - solvane Ended after 15 s: Configured thing not available in nymea: "
                                         "{'nymea_thing_class_id': None, 'nymea_thing_id': 'bat9'"),
            1);
}

// So does another grid meter or control box: the pass would otherwise wait
// for a thing the configuration no longer names.
TEST(DaemonRunnerPass, AnotherGridMeterOrControlBoxEndsTheWaitForAMissingThing) {
  const struct {
    const char* name;
    const char* operation;
    Json reply;
  } cases[] = {
      {"grid meter", "get_root_meter", Json{{"rootMeterThingId", "ntp2"}}},
      {"grid meter unset", "get_root_meter", Json::object()},
      {"control box", "get_grid_support_thing_id", "{gs2}"},
      {"control box unset", "get_grid_support_thing_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    PassHouse house(clock);
    house.configure({"HemsUseCasePv"});
    house.reply("get_grid_support_thing_id", "{gs}");
    house.at_call("read_things", 3, [&](testing::FakeNymeaClient& client) { client.set_reply(c.operation, c.reply); });
    LogCapture log;
    EXPECT_EQ(house.run().end, PassEnd::Ran);
    EXPECT_EQ(log.count("INFO - solvane The grid meter or the grid operator's control box changed in the configuration."),
              1);
    EXPECT_THAT(house.parts.events, IsEmpty());
    EXPECT_EQ(clock.slept(), 3 * 5.0 + 0.1);
  }
}

// Between passes: failed passes back off up to 30 s, a completed cycle resets
// it, a missing thing is tried every 5 s while nymea may be starting (for the
// grace, and again after nymea was lost), then no longer waited for.
TEST(DaemonRunnerPacer, PausesBetweenPasses) {
  const PassOutcome ran{PassEnd::Ran, {}}, failed{PassEnd::Failed, {}};
  const PassOutcome lost{PassEnd::Reconnect, {}, 0, true};
  const PassOutcome missing{PassEnd::ThingMissing, "{'nymea_thing_id': 'bat9'}"};
  const PassOutcome other{PassEnd::ThingMissing, "{'nymea_thing_id': 'hp1'}"};
  const struct {
    const char* name;
    std::vector<PassOutcome> passes;
    std::vector<double> pauses;  // the pacer's own, after each pass (a failed pass paused 1 s itself)
    std::size_t missing_lines;
  } cases[] = {
      {"failures back off", {failed, failed, failed, failed, failed, failed, failed, failed}, {0, 1, 3, 7, 15, 29, 29, 29}, 0},
      {"a completed cycle resets", {failed, failed, failed, ran, failed, failed}, {0, 1, 3, 0, 0, 1}, 0},
      {"missing: every 5 s for the grace", {missing, missing, missing, missing, missing}, {5, 5, 5, 0, 0}, 1},
      {"another thing missing is logged", {missing, other, missing}, {5, 5, 5}, 3},
      {"missing after a run: not waited for", {missing, ran, missing}, {5, 0, 0}, 1},
      {"nymea lost: a grace again", {missing, missing, missing, missing, lost, missing, missing}, {5, 5, 5, 0, 0, 5, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    PassPacer pacer(clock);
    LogCapture log;
    std::vector<double> pauses;
    for (const auto& pass : c.passes) {
      const double before = clock.slept();
      pacer.after(pass);
      pauses.push_back(clock.slept() - before);
    }
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(runner_lines_containing(log, "ERROR - solvane Configured thing not available in nymea: {'nymea_thing_id': "),
              c.missing_lines);
  }
  // A pause the user cuts short ends the runner.
  testing::FakeClock clock;
  PassPacer pacer(clock);
  clock.interrupt();
  EXPECT_THROW(pacer.after(PassOutcome{PassEnd::ThingMissing, "x"}), UserInterrupt);
}

TEST(DaemonRunnerPass, InterruptAtTheGateCleansUpAndPassesOn) {
  InterruptingClock clock(2);
  PassHouse house(clock);
  house.use_cases({});
  house.context.clear_interrupt = [&clock] { clock.clear(); };
  LogCapture log;
  EXPECT_THROW(house.run(), UserInterrupt);
  // The clean-up ran, with pauses that pause again.
  EXPECT_EQ(log.count("DEBUG - solvane.ems Waiting for signals to be removed..."), 1);
}

TEST(DaemonRunnerPass, LoopEndingOnChangedUseCasesCleansUpAndEndsThePass) {
  testing::FakeClock clock;
  PassHouse house(clock);
  house.configure({"HemsUseCasePv"});
  house.at_call("get_hems_use_cases", 5, [](testing::FakeNymeaClient& client) {
    client.set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery"});
  });
  LogCapture log;
  house.run();
  EXPECT_EQ(log.count("INFO - solvane.ems Use cases changed. Reinitializing..."), 1);
  EXPECT_THAT(house.parts.events, Contains("controller pv1.cleanup"));
}

}  // namespace
}  // namespace solvane::daemon
