// The grid operator's limits reach every device they cover while a broken
// reading leaves it out of steering: one row per kind of controlled device,
// the reading broken its own or one its control rests on, the limit on before
// the let-go (what carries it is kept) or only after it (it is written), and
// given back once the limit ends. The devices' limits are set here as the
// grid-limit tier sets them.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"

namespace solvane {
namespace {

using testing::Action;
using testing::House;
using testing::Thing;
using Json = nlohmann::ordered_json;

// A house of every kind of device a grid limit covers, each with the
// controller the daemon builds for it: the SG-Ready heat pump and the heating
// rod follow PV surplus (so they are left out with the grid meter), the charge
// point charges at 16 A on one phase for its car.
struct ReachHouse {
  ReachHouse()
      : house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 500.0}}},
               {DeviceKind::PV,
                "pv",
                {{"currentPower", -3000.0}, {"enableExportLimit", false}, {"exportLimit", 8000.0}},
                {"limitgridexport"}},
               {DeviceKind::Battery,
                "bat",
                {{"currentPower", 0.0}, {"activateLpc", false}, {"powerLimitConsumer", 5000.0, 0.0, 5000.0}},
                {"controllablebattery", "limitableconsumer"}},
               {DeviceKind::HeatPump, "hp", {{"sgReadyMode", "Low"}, {"currentPower", 600.0}}, {"smartgridheatpump"}},
               {DeviceKind::HeatPump,
                "hp2",
                {{"currentPower", 500.0}, {"actualPvSurplus", 0.0}, {"activateLpc", false},
                 {"powerLimitConsumer", 3000.0, 500.0, 3000.0}},
                {"pvsurplusheatpump", "limitableconsumer"}},
               {DeviceKind::HeatingRod,
                "rod",
                {{"currentPower", 3000.0}, {"activateControlConsumer", false}, {"powerSetpointConsumer", 3000, 0, 3000}}},
               {DeviceKind::ChargePoint,
                "cp",
                {{"power", true}, {"pluggedIn", true}, {"charging", true}, {"maxChargingCurrent", 16, 6, 16},
                 {"phaseCount", 1, 1, 3}, {"currentPower", 3680}}},
               {DeviceKind::Car, "car", {{"batteryLevel", 40, 0, 100}}}}) {
    house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house.set_battery_config({{"batteryThingId", "bat"}});
    house.configure_list("get_heating_configs", "heatingConfigurations",
                         Json::array({{{"heatPumpThingId", "hp"}}, {{"heatPumpThingId", "hp2"}}}));
    house.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                         Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", true}}}));
    house.use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod"});
    house.fx.parts.prio_steers = {"hp", "rod"};
    EMS& ems = house.build_unpolled();
    const Subsystems real = default_subsystems();
    house.add("pv", real.pv);
    house.add("bat", real.battery);
    house.add("hp", real.hp_controller_class(*house.fx.device<BaseDevice>("hp")));
    house.add("hp2", real.hp_controller_class(*house.fx.device<BaseDevice>("hp2")));
    house.add("rod", real.heating_rod);
    house.add("cp", real.cp_controller_class(ChargingConfiguration{}));
    house.device<ChargePoint>("cp").assigned_car = house.fx.device<Car>("car");
    house.run_cycles(2);
    ems_ = &ems;
  }

  bool left_out(const std::string& thing_id) const {
    for (const auto& controller : ems_->controllers) {
      if (controller->device().nymea_thing_id == thing_id) return ems_->left_out(*controller);
    }
    return false;
  }

  House house;
  EMS* ems_ = nullptr;
};

bool sent(const std::vector<Action>& actions, const Action& wanted) {
  return std::find(actions.begin(), actions.end(), wanted) != actions.end();
}

TEST(GridLimitReach, ALimitReachesEveryKindLeftOutOfSteeringAndIsGivenBackWhenItEnds) {
  struct Case {
    const char* name;
    const char* device;
    const char* broken;  // thing and state whose reading breaks, and what it reads
    const char* broken_state;
    Json broken_value;
    bool before;  // the limit is on before the let-go
    // Sets the device's limit, or clears it, as the grid-limit tier does.
    std::function<void(House&, bool)> limit;
    // Written while left out (the limit on after the let-go).
    std::vector<Action> limited;
    // Written once the limit ends; never before it (the limit on before the let-go).
    std::vector<Action> given_back;
    // Makes the controller force what carries the limit, as an earlier cycle did.
    std::function<void(House&)> forced = {};
  };
  const auto lpp = [](House& h, bool on) { h.device<PV>("pv").lpp_pv_limit = on ? std::optional(990.0) : std::nullopt; };
  const auto sg_off = [](House& h, bool on) {
    h.device<HeatPump>("hp").lpc_sg_ready_limit = on ? std::optional(int{SGReady::Off}) : std::nullopt;
  };
  const auto hp_watts = [](House& h, bool on) {
    h.device<HeatPump>("hp2").lpc_heating_power_limit = on ? std::optional(1500.0) : std::nullopt;
  };
  const auto rod_watts = [](House& h, bool on) {
    h.device<HeatingRod>("rod").lpc_heating_power_limit = on ? std::optional(1000.0) : std::nullopt;
  };
  const auto cp_watts = [](double watts) {
    return [watts](House& h, bool on) {
      h.device<ChargePoint>("cp").lpc_charging_power_limit = on ? std::optional(watts) : std::nullopt;
    };
  };
  const auto bat_watts = [](House& h, bool on) {
    h.device<Battery>("bat").lpc_battery_power_limit = on ? std::optional(1000.0) : std::nullopt;
  };
  const Case cases[] = {
      {"inverter broken, production limit after the let-go", "pv", "pv", "currentPower", nullptr, false, lpp,
       {{"pv", "exportLimit", 990.0}},
       {{"pv", "exportLimit", 8000.0}, {"pv", "enableExportLimit", false}}},
      {"inverter broken, production limit before the let-go", "pv", "pv", "currentPower", nullptr, true, lpp, {},
       {{"pv", "exportLimit", 8000.0}, {"pv", "enableExportLimit", false}}},
      {"SG-Ready heat pump left out with the grid meter, limit after", "hp", "ntp", "currentPower", nullptr, false, sg_off,
       {{"hp", "sgReadyMode", "Off"}}, {{"hp", "sgReadyMode", "Low"}}},
      {"SG-Ready heat pump broken, limit before", "hp", "hp", "currentPower", "n/a", true, sg_off, {},
       {{"hp", "sgReadyMode", "Low"}}},
      {"heat pump on a power limit broken, limit after", "hp2", "hp2", "currentPower", "n/a", false, hp_watts,
       {{"hp2", "activateLpc", true}, {"hp2", "powerLimitConsumer", 1500.0}}, {{"hp2", "activateLpc", false}}},
      {"heating rod left out with the grid meter, limit before", "rod", "ntp", "currentPower", nullptr, true, rod_watts, {},
       {{"rod", "activateControlConsumer", false}}},
      {"charge point left out with its car, limit after", "cp", "car", "batteryLevel", nullptr, false, cp_watts(1000.0),
       {{"cp", "power", false}}, {{"cp", "power", true}}},
      {"charge point left out with its car, limit lowering its current", "cp", "car", "batteryLevel", nullptr, false,
       cp_watts(2300.0), {{"cp", "maxChargingCurrent", 10}}, {{"cp", "maxChargingCurrent", 16}}},
      {"battery broken, its charge limit noted before the let-go", "bat", "bat", "currentPower", nullptr, true, bat_watts, {},
       {{"bat", "powerLimitConsumer", 5000.0}, {"bat", "activateLpc", false}},
       [](House& h) {
         h.ems().release_ledger->note({"bat", "activateLpc", {{"powerLimitConsumer", "powerLimitConsumer", 5000.0},
                                                               {"activateLpc", "activateLpc", false, true}}});
         h.set("bat", "activateLpc", true);
         h.set("bat", "powerLimitConsumer", 1000.0, 0.0, 5000.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new house for each row.
    ReachHouse row;
    House& h = row.house;
    if (c.before) {
      c.limit(h, true);
      h.run_cycles(2);  // steered under the limit
    }
    h.set(c.broken, c.broken_state, c.broken_value);
    h.run_cycles(4);
    if (c.forced) c.forced(h);
    h.actions();
    h.run_cycles(66);  // 35 s since the break
    ASSERT_TRUE(row.left_out(c.device));
    std::vector<Action> written = h.actions();
    if (!c.before) {
      for (const Action& action : c.given_back) EXPECT_FALSE(sent(written, action)) << ::testing::PrintToString(action);
      c.limit(h, true);
      h.run_cycles(2);
      written = h.actions();
      for (const Action& action : c.limited) EXPECT_TRUE(sent(written, action)) << ::testing::PrintToString(action);
    } else {
      // What carries the limit stayed through the let-go.
      for (const Action& action : c.given_back) EXPECT_FALSE(sent(written, action)) << ::testing::PrintToString(action);
    }
    ASSERT_TRUE(row.left_out(c.device));
    c.limit(h, false);
    h.run_cycles(2);
    written = h.actions();
    for (const Action& action : c.given_back) EXPECT_TRUE(sent(written, action)) << ::testing::PrintToString(action);
  }
}

}  // namespace
}  // namespace solvane
