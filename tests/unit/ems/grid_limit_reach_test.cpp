// The grid operator's limits reach every device they cover while a broken
// reading holds it or leaves it out of steering: one row per kind of
// controlled device and per moment the limit starts (before the break, during
// the 30 s hold, after the let-go), the reading broken its own or one its
// control rests on. What carries the limit is written or kept, nothing else
// is written while it is left out and no value twice, and it is given back
// once the limit ends. The devices' limits are set here as the grid-limit tier
// sets them.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using testing::Action;
using testing::House;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;

// A house of every kind of device a grid limit covers, each with the
// controller the daemon builds for it: the SG-Ready heat pump and the heating
// rod follow PV surplus (so they are left out with the grid meter), the charge
// point charges at 16 A on one phase for its car. The battery has a charge
// limit (activateLpc, powerLimitConsumer), named by its interfaces or not.
std::vector<Thing> reach_things(std::vector<std::string> battery_interfaces, bool with_tariff) {
  std::vector<Thing> things = {
      {DeviceKind::EnergyMeter, "ntp", {{"currentPower", 500.0}}},
      {DeviceKind::PV,
       "pv",
       {{"currentPower", -3000.0}, {"enableExportLimit", false}, {"exportLimit", 8000.0}},
       {"limitgridexport"}},
      {DeviceKind::Battery,
       "bat",
       {{"currentPower", 0.0},
        {"activateLpc", false},
        {"powerLimitConsumer", 5000.0, 0.0, 5000.0},
        {"enableForcePower", false},
        {"forcePower", 0.0, -5000.0, 5000.0}},
       std::move(battery_interfaces)},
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
      {DeviceKind::Car, "car", {{"batteryLevel", 40, 0, 100}}}};
  // Read by the battery, the SG-Ready heat pump and the charge point.
  if (with_tariff) things.push_back({DeviceKind::DynamicElectricityPricing, "price", {}});
  return things;
}

const std::vector<std::string> kAllBatteryInterfaces = {"controllablebattery", "fullymanagedbattery",
                                                        "limitableconsumer"};

// With `with_tier`, the control box "grid" too and the daemon's own grid-limit
// tier over it, the battery its one controllable local system. `from_start`
// runs before the EMS's first cycle; with it the house has a tariff and the
// PV-surplus distributor is the real one.
struct ReachHouse {
  explicit ReachHouse(std::vector<std::string> battery_interfaces = kAllBatteryInterfaces, bool with_tier = false,
                      const std::function<void(House&)>& from_start = {})
      : house(reach_things(std::move(battery_interfaces), bool(from_start))) {
    house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house.set_battery_config({{"batteryThingId", "bat"}});
    house.configure_list("get_heating_configs", "heatingConfigurations",
                         Json::array({{{"heatPumpThingId", "hp"}}, {{"heatPumpThingId", "hp2"}}}));
    house.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                         Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", true}}}));
    std::vector<std::string> use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating",
                                          "HemsUseCaseHeatingRod"};
    const Subsystems real = default_subsystems();
    if (from_start) {
      use_cases.push_back("HemsUseCaseDynamicEPricing");
      house.configure_price_device("price");
      Json priolist = Json::array();
      for (const char* id : {"cp", "hp", "hp2", "rod"}) priolist.push_back({{"thingId", id}, {"locked", false}});
      house.fx.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({{{"pvSurplusPriolist", priolist}}})}});
      house.fx.subsystems.make_prio_power_flow_manager = real.make_prio_power_flow_manager;
    } else {
      house.fx.parts.prio_steers = {"hp", "rod"};
    }
    house.use_cases(use_cases);
    if (with_tier) {
      house.fx.things.push_back(
          {DeviceKind::GridSupport, "grid", {{"isLpcActive", false}, {"lpcValue", 0.0}, {"isLppActive", false}, {"lppValue", 0.0}}});
      house.fx.set_reply("get_grid_support_thing_id", "{grid}");
      house.update_battery_config({{"controllableLocalSystem", true}});
      house.fx.subsystems.make_limit_tier = real.make_limit_tier;
    }
    EMS& ems = house.build_unpolled();
    if (from_start) from_start(house);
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

  BaseController& controller(const std::string& thing_id) const {
    for (const auto& controller : ems_->controllers) {
      if (controller->device().nymea_thing_id == thing_id) return *controller;
    }
    throw std::logic_error("no controller for " + thing_id);
  }
  bool left_out(const std::string& thing_id) const { return ems_->left_out(controller(thing_id)); }

  House house;
  EMS* ems_ = nullptr;
};

bool sent(const std::vector<Action>& actions, const Action& wanted) {
  return std::find(actions.begin(), actions.end(), wanted) != actions.end();
}

// Whether `wanted` was written in that order, among other writes.
bool sent_in_order(const std::vector<Action>& actions, const std::vector<Action>& wanted) {
  auto next = actions.begin();
  for (const Action& action : wanted) {
    next = std::find(next, actions.end(), action);
    if (next == actions.end()) return false;
    ++next;
  }
  return true;
}

// Whether actions[i] was written before, among actions[0..i).
bool written_before(const std::vector<Action>& actions, std::size_t i) {
  return std::find(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(i), actions[i]) !=
         actions.begin() + static_cast<std::ptrdiff_t>(i);
}

std::vector<Action> to(const std::vector<Action>& actions, const std::string& thing_id) {
  std::vector<Action> own;
  for (const Action& action : actions) {
    if (action.thing_id == thing_id) own.push_back(action);
  }
  return own;
}

// A limit on every device of the house, as the grid-limit tier sets them:
// the charge point's below its lowest current, the SG-Ready pump's Off.
void limit_every_kind(House& h) {
  h.device<PV>("pv").lpp_pv_limit = 990.0;
  h.device<Battery>("bat").lpc_battery_power_limit = 1000.0;
  h.device<HeatPump>("hp").lpc_sg_ready_limit = int{SGReady::Off};
  h.device<HeatPump>("hp2").lpc_heating_power_limit = 1500.0;
  h.device<HeatingRod>("rod").lpc_heating_power_limit = 1000.0;
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 1000.0;
}

enum class When { BeforeBreak, DuringHold, AfterLetGo };

TEST(GridLimitReach, ALimitReachesEveryKindHeldOrLeftOutAndIsGivenBackWhenItEnds) {
  struct Case {
    const char* name;
    const char* device;
    const char* broken;  // thing and state whose reading breaks, and what it reads
    const char* broken_state;
    Json broken_value;
    When when;  // the limit starts
    // Sets the device's limit, or clears it, as the grid-limit tier does.
    std::function<void(House&, bool)> limit;
    // Written, in this order, once the limit is on while the device is held
    // or left out.
    std::vector<Action> limited;
    // Written, in this order, once the limit ends; never while it holds. With
    // `limited`, the states that carry the limit: nothing else is written
    // while it is left out.
    std::vector<Action> given_back;
    // While steered, before the break: what an earlier cycle decided.
    std::function<void(House&, BaseController&)> before = {};
    std::vector<std::string> battery_interfaces = kAllBatteryInterfaces;
    // While the limit holds and the device is left out: what its owner changes.
    std::function<void(House&)> meanwhile = {};
    // What the device shows once the limit ended: what it had, its owner's
    // changes included. Without `given_back`, nothing is written then.
    std::vector<Action> shown = {};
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
  const auto bat_cap = [](double watts) {
    return [watts](House& h, bool on) {
      h.device<Battery>("bat").lpc_battery_power_limit = on ? std::optional(watts) : std::nullopt;
    };
  };
  const auto bat_watts = bat_cap(1000.0);
  // Forced to charge at 5000 W, as a price schedule would: the last whole
  // reading shows the force that the let-go releases.
  const auto charging_by_force = [](House& h, BaseController& battery) {
    h.update_battery_config({{"fullymanagableBattery", true}});
    battery.power_device_surplus = 5000;
  };
  // Its charge limit noted by an earlier cycle at 1000 W.
  const auto charge_limit_noted = [](House& h, BaseController&) {
    h.ems().release_ledger->note({"bat", "activateLpc", {{"powerLimitConsumer", "powerLimitConsumer", 5000.0},
                                                          {"activateLpc", "activateLpc", false, true}}});
    h.set("bat", "activateLpc", true);
    h.set("bat", "powerLimitConsumer", 1000.0, 0.0, 5000.0);
  };
  // A charge limit of its own, switched on.
  const auto own_charge_limit_at = [](double watts) {
    return [watts](House& h, BaseController&) {
      h.set("bat", "activateLpc", true);
      h.set("bat", "powerLimitConsumer", watts, 0.0, 5000.0);
    };
  };
  const auto own_charge_limit = own_charge_limit_at(2000.0);
  // Its owner sets its charge limit to 500 W.
  const auto owner_lowers_to_500 = [](House& h) { h.set("bat", "powerLimitConsumer", 500.0, 0.0, 5000.0); };
  // Steered, it never uses a charge limit: the battery's own stays.
  const std::vector<std::string> unnamed_limit = {"controllablebattery"};
  // Handed back to its own thermostat: it heats by itself.
  const auto rod_on_its_own = [](House& h, BaseController&) {
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                     Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", false}}}));
  };
  const auto rod_share_2800 = [](House& h, bool on) {
    h.device<HeatingRod>("rod").lpc_heating_power_limit = on ? std::optional(2800.0) : std::nullopt;
  };
  // The set-point of an earlier control left at its most.
  const auto rod_on_its_own_at = [&](double watts) {
    return [&, watts](House& h, BaseController& rod) {
      rod_on_its_own(h, rod);
      h.set("rod", "currentPower", watts);
      h.set("rod", "powerSetpointConsumer", 3000, 0, 3000);
    };
  };
  // The inverter's own export limit is on; off at 0 W.
  const auto own_limit_on = [](House& h, BaseController&) { h.set("pv", "enableExportLimit", true); };
  const auto own_limit_off_at_zero = [](House& h, BaseController&) { h.set("pv", "exportLimit", 0.0); };
  const std::vector<Action> rod_taken = {{"rod", "activateControlConsumer", true}, {"rod", "powerSetpointConsumer", 1000}};
  const Case cases[] = {
      {"inverter broken, production limit after the let-go", "pv", "pv", "currentPower", nullptr, When::AfterLetGo, lpp,
       {{"pv", "exportLimit", 990.0}},
       {{"pv", "enableExportLimit", false}, {"pv", "exportLimit", 8000.0}}},
      {"inverter broken, production limit before the break", "pv", "pv", "currentPower", nullptr, When::BeforeBreak, lpp,
       {}, {{"pv", "enableExportLimit", false}, {"pv", "exportLimit", 8000.0}}},
      // Not known to be on: switched on before the limit is written.
      {"inverter whose own limit's switch reads broken, production limit after", "pv", "pv", "enableExportLimit",
       "n/a", When::AfterLetGo, lpp, {{"pv", "enableExportLimit", true}, {"pv", "exportLimit", 990.0}},
       {{"pv", "exportLimit", 8000.0}}, own_limit_on},
      // Switched off before its 0 W comes back: never a 0 W limit switched on.
      {"inverter broken, its own limit off at 0 W, production limit after", "pv", "pv", "currentPower", nullptr,
       When::AfterLetGo, lpp, {{"pv", "exportLimit", 990.0}},
       {{"pv", "enableExportLimit", false}, {"pv", "exportLimit", 0.0}}, own_limit_off_at_zero},
      {"SG-Ready heat pump left out with the grid meter, limit after", "hp", "ntp", "currentPower", nullptr,
       When::AfterLetGo, sg_off, {{"hp", "sgReadyMode", "Off"}}, {{"hp", "sgReadyMode", "Low"}}},
      {"SG-Ready heat pump broken, limit before", "hp", "hp", "currentPower", "n/a", When::BeforeBreak, sg_off, {},
       {{"hp", "sgReadyMode", "Low"}}},
      {"SG-Ready heat pump broken, limit during the hold", "hp", "hp", "currentPower", "n/a", When::DuringHold, sg_off,
       {{"hp", "sgReadyMode", "Off"}}, {{"hp", "sgReadyMode", "Low"}}},
      {"heat pump on a power limit broken, limit after", "hp2", "hp2", "currentPower", "n/a", When::AfterLetGo, hp_watts,
       {{"hp2", "activateLpc", true}, {"hp2", "powerLimitConsumer", 1500.0}}, {{"hp2", "activateLpc", false}}},
      {"heating rod left out with the grid meter, limit before", "rod", "ntp", "currentPower", nullptr,
       When::BeforeBreak, rod_watts, {}, {{"rod", "activateControlConsumer", false}}},
      {"heating rod broken, let go to its thermostat, limit after", "rod", "rod", "currentPower", "n/a",
       When::AfterLetGo, rod_watts, rod_taken, {{"rod", "activateControlConsumer", false}}},
      {"heating rod left out with the grid meter, heating on its own, limit after", "rod", "ntp", "currentPower",
       nullptr, When::AfterLetGo, rod_watts, rod_taken, {{"rod", "activateControlConsumer", false}}},
      {"heating rod on its own thermostat broken, limit during the hold", "rod", "rod", "currentPower", "n/a",
       When::DuringHold, rod_watts, rod_taken, {{"rod", "activateControlConsumer", false}}, rod_on_its_own},
      // Taken at most at what it was last read drawing: never raised to its share.
      {"heating rod on its own thermostat broken, share above its draw, limit during the hold", "rod", "rod",
       "currentPower", "n/a", When::DuringHold, rod_share_2800,
       {{"rod", "activateControlConsumer", true}, {"rod", "powerSetpointConsumer", 2500}},
       {{"rod", "activateControlConsumer", false}}, rod_on_its_own_at(2500.0)},
      {"heating rod on its own thermostat broken while off, share above its draw, limit after", "rod", "rod",
       "currentPower", "n/a", When::AfterLetGo, rod_share_2800,
       {{"rod", "activateControlConsumer", true}, {"rod", "powerSetpointConsumer", 0}},
       {{"rod", "activateControlConsumer", false}}, rod_on_its_own_at(0.0)},
      {"charge point left out with its car, limit after", "cp", "car", "batteryLevel", nullptr, When::AfterLetGo,
       cp_watts(1000.0), {{"cp", "power", false}}, {{"cp", "power", true}}},
      {"charge point left out with its car, limit lowering its current", "cp", "car", "batteryLevel", nullptr,
       When::AfterLetGo, cp_watts(2300.0), {{"cp", "maxChargingCurrent", 10}}, {{"cp", "maxChargingCurrent", 16}}},
      {"charge point held with its car, limit during the hold", "cp", "car", "batteryLevel", nullptr, When::DuringHold,
       cp_watts(2300.0), {{"cp", "maxChargingCurrent", 10}}, {{"cp", "maxChargingCurrent", 16}}},
      // Counted on all its phases: no current fits.
      {"charge point whose phases read broken, limit after", "cp", "cp", "phaseCount", nullptr, When::AfterLetGo,
       cp_watts(2300.0), {{"cp", "power", false}}, {{"cp", "power", true}}},
      {"battery broken, its charge limit noted before the break", "bat", "bat", "currentPower", nullptr,
       When::BeforeBreak, bat_watts, {}, {{"bat", "powerLimitConsumer", 5000.0}, {"bat", "activateLpc", false}},
       charge_limit_noted},
      {"battery broken while forced to charge, limit after the let-go", "bat", "bat", "currentPower", nullptr,
       When::AfterLetGo, bat_watts, {{"bat", "powerLimitConsumer", 1000.0}, {"bat", "activateLpc", true}},
       {{"bat", "powerLimitConsumer", 5000.0}, {"bat", "activateLpc", false}}, charging_by_force},
      {"battery broken while forced to charge, limit during the hold", "bat", "bat", "currentPower", nullptr,
       When::DuringHold, bat_watts, {{"bat", "forcePower", 1000.0}},
       {{"bat", "powerLimitConsumer", 5000.0}, {"bat", "activateLpc", false}}, charging_by_force},
      // Its own limit is lower: nothing to write, nothing to give back.
      {"battery left out with a lower charge limit of its own", "bat", "bat", "currentPower", nullptr, When::AfterLetGo,
       bat_cap(3000.0), {}, {}, own_charge_limit, unnamed_limit, {},
       {{"bat", "powerLimitConsumer", 2000.0}, {"bat", "activateLpc", true}}},
      {"battery left out with a higher charge limit of its own, given back as it had it", "bat", "bat", "currentPower",
       nullptr, When::AfterLetGo, bat_watts, {{"bat", "powerLimitConsumer", 1000.0}},
       {{"bat", "powerLimitConsumer", 2000.0}, {"bat", "activateLpc", true}}, own_charge_limit, unnamed_limit},
      // Below the cap, its owner's limit holds it: nothing written for the cap
      // then, and the owner's limit given back.
      {"battery left out whose owner lowers its own charge limit under the cap, given back as the owner left it", "bat",
       "bat", "currentPower", nullptr, When::AfterLetGo, bat_watts, {{"bat", "powerLimitConsumer", 1000.0}},
       {{"bat", "powerLimitConsumer", 500.0}, {"bat", "activateLpc", true}}, own_charge_limit_at(3000.0), unnamed_limit,
       owner_lowers_to_500,
       {{"bat", "powerLimitConsumer", 500.0}, {"bat", "activateLpc", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new house for each row.
    ReachHouse row(c.battery_interfaces);
    House& h = row.house;
    if (c.before) c.before(h, row.controller(c.device));
    if (c.when == When::BeforeBreak) c.limit(h, true);
    h.run_cycles(2);  // steered
    h.set(c.broken, c.broken_state, c.broken_value);
    h.run_cycles(4);
    std::vector<Action> written = h.actions();
    if (c.when == When::DuringHold) {
      ASSERT_FALSE(row.left_out(c.device));
      c.limit(h, true);
      h.run_cycles(6);
      written = to(h.actions(), c.device);
      EXPECT_TRUE(sent_in_order(written, c.limited)) << ::testing::PrintToString(written);
      for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_FALSE(written_before(written, i)) << "written twice while held: " << ::testing::PrintToString(written[i]);
      }
    }
    h.run_cycles(c.when == When::DuringHold ? 60 : 66);  // 35 s since the break
    ASSERT_TRUE(row.left_out(c.device));
    written = h.actions();
    if (c.when == When::AfterLetGo) {
      c.limit(h, true);
      h.run_cycles(2);
      written = to(h.actions(), c.device);
      EXPECT_TRUE(sent_in_order(written, c.limited)) << ::testing::PrintToString(written);
    } else {
      // What carries the limit in force stays through the let-go.
      for (const Action& action : c.given_back) EXPECT_FALSE(sent(written, action)) << ::testing::PrintToString(action);
      written.clear();
    }
    if (c.meanwhile) {
      h.run_cycles(2);
      c.meanwhile(h);
    }
    h.run_cycles(8);
    for (const Action& action : h.actions()) written.push_back(action);
    // Left out under the limit: only what carries it, each value once, nothing given back.
    written = to(written, c.device);
    for (std::size_t i = 0; i < written.size(); ++i) {
      const Action& action = written[i];
      const auto carries = [&](const Action& a) { return a.state == action.state; };
      EXPECT_TRUE(std::any_of(c.limited.begin(), c.limited.end(), carries) ||
                  std::any_of(c.given_back.begin(), c.given_back.end(), carries))
          << "not a limit state: " << ::testing::PrintToString(action);
      EXPECT_FALSE(sent(c.given_back, action)) << "given back under the limit: " << ::testing::PrintToString(action);
      EXPECT_FALSE(written_before(written, i)) << "written twice: " << ::testing::PrintToString(action);
    }
    ASSERT_TRUE(row.left_out(c.device));
    LogCapture released("solvane.controllers.release_ledger");
    c.limit(h, false);
    h.run_cycles(2);
    written = to(h.actions(), c.device);
    EXPECT_TRUE(sent_in_order(written, c.given_back)) << ::testing::PrintToString(written);
    if (c.given_back.empty()) {
      EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
    }
    for (const Action& action : c.shown) {
      EXPECT_TRUE(h.device<BaseDevice>(action.thing_id).shows(action.state, action.value))
          << ::testing::PrintToString(action);
    }
    // Given back because the limit ended, and said so.
    EXPECT_EQ(testing::lines_containing(released, "readings are broken"), 0) << released.text();
    EXPECT_EQ(testing::lines_containing(released, "Released"), testing::lines_containing(released, "limit it carried has ended"))
        << released.text();
  }
}

// What a limit took from a device that was not steered does not outlast its
// cause: a charge limit the battery took while left out goes back once it is
// steered again or the EMS cleans up, also where no interface names the limit
// (steered, such a battery's limit is never used), and follows a limit that
// loosens; a heating rod taken under control while held goes back at a
// cleanup with its reading still broken, and once steered with its
// optimization off when the limit ends, or still held when it ends.
TEST(GridLimitReach, WhatALimitTookWhileNotSteeredDoesNotOutlastIt) {
  const std::vector<std::string> unnamed_limit = {"controllablebattery"};
  const std::vector<std::string> named_limit = {"controllablebattery", "limitableconsumer"};
  const auto bat_watts = [](double watts) {
    return [watts](House& h) { h.device<Battery>("bat").lpc_battery_power_limit = watts; };
  };
  const auto rod_watts = [](std::optional<double> watts) {
    return [watts](House& h) { h.device<HeatingRod>("rod").lpc_heating_power_limit = watts; };
  };
  const auto rod_on_its_own = [](House& h) {
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                     Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", false}}}));
  };
  const auto steered_again = [](const char* thing, Json value) {
    return [thing, value](House& h) {
      h.set(thing, "currentPower", value);
      h.run_cycles(24);
    };
  };
  const auto cleaned_up = [](House& h) { h.ems().cleanup(); };
  const auto own_limit_2000 = [](House& h) {
    h.set("bat", "activateLpc", true);
    h.set("bat", "powerLimitConsumer", 2000.0, 0.0, 5000.0);
  };
  const auto box_lpc = [](double watts) {
    return [watts](House& h) {
      h.set("grid", "isLpcActive", true);
      h.set("grid", "lpcValue", watts);
    };
  };
  const struct {
    const char* name;
    const char* device;
    std::vector<std::string> battery_interfaces;
    std::function<void(House&)> before;  // while steered
    bool left_out;                       // the limit starts after the let-go, else during the hold
    std::function<void(House&)> limit;
    std::function<void(House&)> then;
    std::vector<Action> written;
    bool with_tier = false;  // the limits set by the daemon's tier from the box's
  } cases[] = {
      {"battery's unnamed charge limit, steered again", "bat", unnamed_limit, {}, true, bat_watts(1000),
       steered_again("bat", 0.0), {{"bat", "activateLpc", false}}},
      {"battery's unnamed charge limit, cleaned up", "bat", unnamed_limit, {}, true, bat_watts(1000), cleaned_up,
       {{"bat", "activateLpc", false}}},
      {"battery's charge limit follows a loosening limit", "bat", named_limit, {}, true, bat_watts(1000),
       [&](House& h) {
         bat_watts(3000)(h);
         h.run_cycles(2);
       },
       {{"bat", "powerLimitConsumer", 3000.0}}},
      // Up to its own limit, never above it.
      {"battery's charge limit follows a loosening limit up to its own", "bat", unnamed_limit, own_limit_2000, true,
       bat_watts(1000),
       [&](House& h) {
         bat_watts(3000)(h);
         h.run_cycles(2);
       },
       {{"bat", "powerLimitConsumer", 2000.0}}},
      // Its owner raises its own limit under the cap: capped again, and given
      // the owner's limit back when the limit ends.
      {"battery's own charge limit raised by its owner under the cap", "bat", unnamed_limit, own_limit_2000, true,
       bat_watts(1000),
       [&](House& h) {
         h.set("bat", "powerLimitConsumer", 4000.0, 0.0, 5000.0);
         h.run_cycles(2);
         h.device<Battery>("bat").lpc_battery_power_limit.reset();
         h.run_cycles(2);
       },
       {{"bat", "powerLimitConsumer", 1000.0}, {"bat", "powerLimitConsumer", 4000.0}}},
      // Its owner turns its own limit every cycle while its reading mends:
      // steered again, it gets back the latest, also one set in the very
      // reading that steers it again.
      {"battery's own charge limit changed by its owner as it is steered again", "bat", unnamed_limit, own_limit_2000,
       true, bat_watts(1000),
       [&](House& h) {
         const auto left_out = [&] {
           for (const auto& controller : h.ems().controllers) {
             if (controller->device().nymea_thing_id == "bat") return h.ems().left_out(*controller);
           }
           return false;
         };
         h.set("bat", "currentPower", 0.0);
         double latest = 0.0;
         for (int cycle = 0; cycle < 40 && left_out(); ++cycle) {
           latest = 3000.0 + cycle;
           h.set("bat", "powerLimitConsumer", latest, 0.0, 5000.0);
           h.run_cycles(1);
         }
         ASSERT_FALSE(left_out());
         EXPECT_EQ(h.fx.nymea().state("bat", "powerLimitConsumer"), latest);
       },
       {{"bat", "activateLpc", true}}},
      // At night under 1000 W the cap is below it; raised to 20000 W,
      // it is lifted within 5 s, as a steered battery's limit is.
      {"battery's charge limit follows a loosening limit of the box", "bat", named_limit,
       [](House& h) { h.set("pv", "currentPower", 0.0); }, true, box_lpc(1000.0),
       [&](House& h) {
         h.run_cycles(200);
         const auto capped = h.device<Battery>("bat").known_as<double>("powerLimitConsumer");
         ASSERT_TRUE(capped && *capped <= 900.0);
         box_lpc(20000.0)(h);
         h.run_cycles(10);
       },
       {{"bat", "activateLpc", false}, {"bat", "powerLimitConsumer", 5000.0}}, true},
      // nymea refuses every write: the cap the limit needs is tried in every
      // cycle, its warning logged when the refusal started, not with each try.
      {"battery's refused charge limit tried in every cycle", "bat", named_limit, {}, true,
       [&](House& h) {
         h.fx.nymea().refuse_actions("bat", "ThingErrorHardwareFailure");
         bat_watts(1000)(h);
       },
       [](House& h) {
         testing::LogCapture log("solvane.devices.base_device.Battery");
         h.run_cycles(80);
         const auto written = h.actions();
         EXPECT_EQ(std::count(written.begin(), written.end(), Action{"bat", "powerLimitConsumer", 1000.0}), 80);
         EXPECT_EQ(testing::lines_containing(log, "WARNING"), 0) << log.text();
         // What a refusal kept is not lost: it goes on being tried.
         h.actions();
         h.run_cycles(21);
         EXPECT_TRUE(sent(h.actions(), {"bat", "powerLimitConsumer", 1000.0}));
       },
       {}},
      {"rod taken while held, cleaned up with its reading broken", "rod", named_limit, rod_on_its_own, false,
       rod_watts(1000.0), cleaned_up, {{"rod", "activateControlConsumer", false}}},
      {"rod taken while held, steered again with its optimization off, limit ends", "rod", named_limit,
       rod_on_its_own, false, rod_watts(1000.0),
       [&](House& h) {
         steered_again("rod", 3000.0)(h);
         h.actions();
         rod_watts(std::nullopt)(h);
         h.run_cycles(2);
       },
       {{"rod", "activateControlConsumer", false}}},
      {"rod taken while held with its optimization off, limit ends inside the hold", "rod", named_limit,
       rod_on_its_own, false, rod_watts(1000.0),
       [&](House& h) {
         rod_watts(std::nullopt)(h);
         h.run_cycles(2);  // 4 s since the break
         EXPECT_EQ(h.ems().release_ledger->find("rod", "activateControlConsumer"), nullptr);
       },
       {{"rod", "activateControlConsumer", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReachHouse row(c.battery_interfaces, c.with_tier);
    House& h = row.house;
    if (c.before) c.before(h);
    h.run_cycles(2);
    h.set(c.device, "currentPower", nullptr);
    h.run_cycles(c.left_out ? 66 : 4);
    ASSERT_EQ(row.left_out(c.device), c.left_out);
    c.limit(h);
    h.run_cycles(2);
    h.actions();
    ASSERT_NE(h.ems().release_ledger->find(c.device, c.device == std::string("bat") ? "activateLpc"
                                                                                    : "activateControlConsumer"),
              nullptr);
    c.then(h);
    const std::vector<Action> written = h.actions();
    for (const Action& action : c.written) EXPECT_TRUE(sent(written, action)) << ::testing::PrintToString(action);
  }
}

// The stop releases nothing that was released already: a battery forced to
// charge, let go 35 s after its reading broke (its force released then), is
// written nothing at the stop 30 s later, with or without a limit that came
// and went meanwhile.
TEST(GridLimitReach, WhatTheLetGoReleasedIsNotWrittenAgainAtTheStop) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "a limit came and went" : "no limit");
    ReachHouse row;
    House& h = row.house;
    h.update_battery_config({{"fullymanagableBattery", true}});
    row.controller("bat").power_device_surplus = 5000;
    h.run_cycles(2);
    ASSERT_TRUE(sent(h.actions(), {"bat", "enableForcePower", true}));
    h.set("bat", "currentPower", nullptr);
    h.run_cycles(70);
    ASSERT_TRUE(row.left_out("bat"));
    ASSERT_TRUE(sent(h.actions(), {"bat", "enableForcePower", false}));
    if (limited) {
      h.device<Battery>("bat").lpc_battery_power_limit = 1000.0;
      h.run_cycles(20);
      h.device<Battery>("bat").lpc_battery_power_limit.reset();
    }
    h.run_cycles(60 - (limited ? 20 : 0));
    h.actions();
    h.ems().cleanup();
    const std::vector<Action> written = to(h.actions(), "bat");
    EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
  }
}

// A thing whose reading is broken from the daemon's first read on (a state
// its kind requires reads null, whatever is written to it) is left out at
// once, with whatever reads it, while the rest of the house is steered; an
// optional state read null leaves nothing out; nothing restarts. A limit
// reaches what is left out through the states that carry it, and the stop
// changes nothing that was not written. One row per thing and state, under
// limits and without.
TEST(GridLimitReach, AThingBrokenFromTheStartIsLeftOutAtOnceAndTheLimitsReachIt) {
  // The states that carry each device's limit.
  const std::map<std::string, std::vector<std::string>> limit_states = {
      {"pv", {"enableExportLimit", "exportLimit"}},
      {"bat", {"activateLpc", "powerLimitConsumer", "enableForcePower", "forcePower"}},
      {"hp", {"sgReadyMode"}},
      {"hp2", {"activateLpc", "powerLimitConsumer"}},
      {"rod", {"activateControlConsumer", "powerSetpointConsumer"}},
      {"cp", {"power", "maxChargingCurrent"}}};
  for (const bool limited : {true, false})
  for (const Thing& thing : reach_things(kAllBatteryInterfaces, true)) {
    if (thing.id == "ntp") continue;  // the grid meter's own table is BrokenReadings'
    for (const auto& value : thing_values(thing)) {
      std::string state = value.at("stateTypeId").get<std::string>();
      state.resize(state.size() - std::string_view("-id").size());
      SCOPED_TRACE(thing.id + " " + state + (limited ? ", limited" : ", no limit"));
      LogCapture log;
      ReachHouse row(kAllBatteryInterfaces, false, [&](House& h) {
        testing::FakeNymeaClient& nymea = h.fx.nymea();
        nymea.on_call([&nymea, &thing, &state](const testing::NymeaCall& call) {
          if (call.method == "read_state_vals" && call.args["thing_id"] == thing.id) {
            nymea.set_state(thing.id, state, nullptr);
          }
        });
      });
      House& h = row.house;
      EMS& ems = h.ems();
      // An optional state read null holds no value: nothing is left out.
      const auto broken = ems.device_manager->get_device_by_id(thing.id);
      ASSERT_TRUE(broken);
      const bool required = broken->state_class().find(state)->required;
      EXPECT_EQ(broken->reading_broken(), required);
      std::vector<const BaseController*> left;
      for (const auto& controller : ems.controllers) {
        const auto reads = controller->reach().reads;
        const bool reads_it = required && std::any_of(reads.begin(), reads.end(), [&](const BaseDevice* d) {
                                return d->nymea_thing_id == thing.id;
                              });
        EXPECT_EQ(ems.left_out(*controller), reads_it) << controller->device().nymea_thing_id;
        if (reads_it) left.push_back(controller.get());
      }
      EXPECT_EQ(left.empty(), !required);
      std::vector<Action> written = h.actions();
      if (limited) limit_every_kind(h);
      EXPECT_FALSE(h.run_cycles(6)) << "the loop returned";
      const std::vector<Action> taken = h.actions();
      for (const BaseController* controller : limited ? left : std::vector<const BaseController*>{}) {
        const BaseDevice& device = controller->device();
        const auto& carries = limit_states.at(device.nymea_thing_id);
        // A charger switched off draws nothing to limit.
        const bool off = device.nymea_thing_id == "cp" && !device.known_as<bool>("power").value_or(true);
        EXPECT_TRUE(off || std::any_of(taken.begin(), taken.end(), [&](const Action& a) {
                      return a.thing_id == device.nymea_thing_id &&
                             std::find(carries.begin(), carries.end(), a.state) != carries.end();
                    }))
            << "no limit reached " << device.nymea_thing_id << ": " << ::testing::PrintToString(taken);
      }
      written.insert(written.end(), taken.begin(), taken.end());
      ems.cleanup();
      for (const Action& action : h.actions()) {
        const auto own = std::find_if(left.begin(), left.end(), [&](const BaseController* c) {
          return c->device().nymea_thing_id == action.thing_id;
        });
        // The reading is still the one before the stop.
        EXPECT_TRUE(own == left.end() || (*own)->device().shows(action.state, action.value) ||
                    std::any_of(written.begin(), written.end(), [&](const Action& a) {
                      return a.thing_id == action.thing_id && a.state == action.state;
                    }))
            << "changed at the stop though never written: " << ::testing::PrintToString(action);
      }
      EXPECT_FALSE(ems.ended_on_error);
      for (const char* part : {"AssertionFailure", "not yet called", "Restarting", "reconnect"}) {
        EXPECT_EQ(testing::lines_containing(log, part), 0) << part << "\n" << log.text();
      }
    }
  }
}

// A restart under a limit: the battery, broken from the start again, keeps
// the charge limit an earlier run wrote (noted in the house memory) as its
// ceiling: under a tight limit its cap comes down from there, under a loose
// one it stays at that ceiling (never raised to this run's larger share);
// given back only once the limit ends.
TEST(GridLimitReach, AChargeLimitAnEarlierRunWroteOutlastsARestartUnderTheLimit) {
  for (const double lpc : {500.0, 5000.0}) {
    SCOPED_TRACE(lpc);
    ReachHouse row(kAllBatteryInterfaces, true, [lpc](House& h) {
      h.set("pv", "currentPower", 0.0);  // at night
      testing::FakeNymeaClient& nymea = h.fx.nymea();
      nymea.on_call([&nymea](const testing::NymeaCall& call) {
        if (call.method == "read_state_vals" && call.args["thing_id"] == "bat") nymea.set_state("bat", "batteryLevel", nullptr);
      });
      h.set("grid", "isLpcActive", true);
      h.set("grid", "lpcValue", lpc);
      h.set("ntp", "currentPower", 3000.0);
      h.set("bat", "activateLpc", true);
      h.set("bat", "powerLimitConsumer", 900.0, 0.0, 5000.0);
      ReleaseNote note{"bat", "activateLpc", {{"activateLpc", "activateLpc-id", false},
                                              {"powerLimitConsumer", "powerLimitConsumer-id", 5000.0}}};
      note.written = {{"powerLimitConsumer", 900.0}, {"activateLpc", true}};  // what the earlier run wrote
      h.ems().release_ledger->note(note);
    });
    House& h = row.house;
    h.run_cycles(40);
    const std::vector<Action> written = to(h.actions(), "bat");
    EXPECT_FALSE(sent(written, {"bat", "activateLpc", false})) << ::testing::PrintToString(written);
    bool lowered = false;
    for (const Action& action : written) {
      if (action.state != "powerLimitConsumer") continue;
      EXPECT_LT(action.value.get<double>(), 900.0) << "raised: " << ::testing::PrintToString(action);
      lowered = true;
    }
    // Under 500 W this run's share is below the ceiling; under 5000 W it is not.
    EXPECT_EQ(lowered, lpc < 900.0) << ::testing::PrintToString(written);
    EXPECT_TRUE(h.device<Battery>("bat").known_at("activateLpc", true));
    EXPECT_NE(h.ems().release_ledger->find("bat", "activateLpc"), nullptr);
    h.set("grid", "isLpcActive", false);
    h.run_cycles(4);
    const std::vector<Action> back = to(h.actions(), "bat");
    EXPECT_TRUE(sent(back, {"bat", "activateLpc", false})) << ::testing::PrintToString(back);
    EXPECT_TRUE(sent(back, {"bat", "powerLimitConsumer", 5000.0})) << ::testing::PrintToString(back);
  }
}

// A rod with its optimization off, under a limit from its first cycle on (so
// steering never disabled it), held when the limit ends: the control the
// limit took goes back all the same.
TEST(GridLimitReach, ARodLimitedFromItsFirstCycleIsGivenBackWhenTheLimitEndsInTheHold) {
  ReachHouse row(kAllBatteryInterfaces, false, [](House& h) {
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                     Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", false}}}));
    h.device<HeatingRod>("rod").lpc_heating_power_limit = 1000.0;
  });
  House& h = row.house;
  ASSERT_TRUE(sent(h.actions(), {"rod", "activateControlConsumer", true}));
  h.set("rod", "currentPower", nullptr);
  h.run_cycles(2);
  h.device<HeatingRod>("rod").lpc_heating_power_limit.reset();
  h.run_cycles(2);
  EXPECT_TRUE(sent(h.actions(), {"rod", "activateControlConsumer", false}));
  EXPECT_EQ(h.ems().release_ledger->find("rod", "activateControlConsumer"), nullptr);
}

// A rod left out under the box's consumption limit, taken under control at
// its share: it gets its control back once its share covers all it can draw,
// while the limit still stands, or once the limit ends, and the line says
// which.
TEST(GridLimitReach, ALeftOutRodIsGivenBackWhenTheLimitNoLongerNeedsItAndSaysWhy) {
  const struct {
    const char* name;
    std::function<void(House&)> then;
    const char* said;
  } cases[] = {
      {"its share rises to all it draws", [](House& h) { h.set("grid", "lpcValue", 20000.0); },
       "the consumption limit still stands but no longer needs it"},
      {"the limit ends", [](House& h) { h.set("grid", "isLpcActive", false); },
       "the consumption limit it carried has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReachHouse row(kAllBatteryInterfaces, true);
    House& h = row.house;
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                     Json::array({{{"heatingRodThingId", "rod"}, {"controllableLocalSystem", true}}}));
    h.set("pv", "currentPower", 0.0);  // at night
    h.set("grid", "lpcValue", 1500.0);
    h.set("grid", "isLpcActive", true);
    h.run_cycles(20);
    ASSERT_TRUE(sent(to(h.actions(), "rod"), {"rod", "activateControlConsumer", true}));
    h.set("rod", "currentPower", "n/a");
    h.run_cycles(66);
    ASSERT_TRUE(row.left_out("rod"));
    ASSERT_NE(h.ems().release_ledger->find("rod", "activateControlConsumer"), nullptr);
    h.actions();
    LogCapture released("solvane.controllers.release_ledger");
    c.then(h);
    h.run_cycles(40);
    // Given back once, not taken again.
    const std::vector<Action> written = to(h.actions(), "rod");
    EXPECT_EQ(written, (std::vector<Action>{{"rod", "activateControlConsumer", false}}));
    EXPECT_EQ(h.ems().release_ledger->find("rod", "activateControlConsumer"), nullptr);
    EXPECT_EQ(testing::lines_containing(released, "Released activateControlConsumer"), 1) << released.text();
    EXPECT_EQ(testing::lines_containing(released, c.said), 1) << released.text();
  }
}

// A battery never read whole that its owner charges by force: the daemon
// never forced it, so neither a limit nor the stop switches its force off.
TEST(GridLimitReach, TheStopLeavesAForceTheOwnerSetOnABatteryNeverReadWhole) {
  ReachHouse row(kAllBatteryInterfaces, true, [](House& h) {
    testing::FakeNymeaClient& nymea = h.fx.nymea();
    nymea.on_call([&nymea](const testing::NymeaCall& call) {
      if (call.method == "read_state_vals" && call.args["thing_id"] == "bat") nymea.set_state("bat", "batteryLevel", nullptr);
    });
    h.set("bat", "enableForcePower", true);
    h.set("bat", "forcePower", 4000.0, -5000.0, 5000.0);
    h.set("grid", "isLpcActive", true);
    h.set("grid", "lpcValue", 1000.0);
  });
  House& h = row.house;
  ASSERT_TRUE(row.left_out("bat"));
  h.run_cycles(10);
  h.ems().cleanup();
  const std::vector<Action> written = to(h.actions(), "bat");
  EXPECT_FALSE(sent(written, {"bat", "enableForcePower", false})) << ::testing::PrintToString(written);
  EXPECT_TRUE(sent(written, {"bat", "activateLpc", false})) << "the cap is given back: "
                                                            << ::testing::PrintToString(written);
}

// A left-out battery whose own charge limit reads null: the cap notes only
// what was read of it, or last written while it was steered (nothing is
// given back for the rest), and says that the cap's value stays when the
// limit ends.
TEST(GridLimitReach, ALeftOutBatteryWhoseOwnLimitReadsNullNotesOnlyWhatWasRead) {
  struct Case {
    const char* name;
    std::vector<const char*> null_states;
    bool never_read_whole;
    std::vector<std::string> noted;  // the states its note gives back
    const char* warned;              // in the warning line; null: none
  };
  for (const Case& c :
       {Case{"both read", {}, false, {"powerLimitConsumer", "activateLpc"}, nullptr},
        Case{"its value null", {"powerLimitConsumer"}, false, {"activateLpc"}, "powerLimitConsumer was"},
        // Its switch written off while steered is what is known of it.
        Case{"both null, steered before", {"activateLpc", "powerLimitConsumer"}, false, {"activateLpc"},
             "powerLimitConsumer was"},
        Case{"both null, never read whole", {"activateLpc", "powerLimitConsumer"}, true, {},
             "activateLpc and powerLimitConsumer were"}}) {
    SCOPED_TRACE(c.name);
    LogCapture log("solvane.controllers.base_controller.BatteryController");
    ReachHouse row(kAllBatteryInterfaces, false, [&c](House& h) {
      testing::FakeNymeaClient& nymea = h.fx.nymea();
      // Read null whatever is written to them.
      nymea.on_call([&nymea, &c](const testing::NymeaCall& call) {
        if (call.method != "read_state_vals" || call.args["thing_id"] != "bat") return;
        for (const char* state : c.null_states) nymea.set_state("bat", state, nullptr);
        if (c.never_read_whole) nymea.set_state("bat", "batteryLevel", nullptr);
      });
    });
    House& h = row.house;
    if (!c.never_read_whole) {
      h.set("bat", "currentPower", nullptr);
      h.run_cycles(66);
    }
    ASSERT_TRUE(row.left_out("bat"));
    h.device<Battery>("bat").lpc_battery_power_limit = 1000.0;
    h.run_cycles(2);
    const ReleaseNote* note = h.ems().release_ledger->find("bat", "activateLpc");
    ASSERT_NE(note, nullptr);
    std::vector<std::string> noted;
    for (const ReleaseWrite& write : note->release) noted.push_back(write.state);
    EXPECT_THAT(noted, ::testing::UnorderedElementsAreArray(c.noted));
    EXPECT_EQ(testing::lines_containing(log, "never read, so it cannot be given back"), c.warned != nullptr ? 1 : 0)
        << log.text();
    if (c.warned != nullptr) {
      EXPECT_EQ(testing::lines_containing(log, c.warned), 1) << log.text();
    }
  }
}

TEST(GridLimitReach, AGiveBackNeverWritesOverTheOwnersChangeInTheReadingThatEndsTheLimit) {
  ReachHouse row({"controllablebattery"});
  House& h = row.house;
  h.set("bat", "activateLpc", true);
  h.set("bat", "powerLimitConsumer", 3000.0, 0.0, 5000.0);
  h.run_cycles(2);
  h.set("bat", "currentPower", nullptr);
  h.run_cycles(66);
  ASSERT_TRUE(row.left_out("bat"));
  h.device<Battery>("bat").lpc_battery_power_limit = 1000.0;
  h.run_cycles(4);
  ASSERT_TRUE(sent(to(h.actions(), "bat"), {"bat", "powerLimitConsumer", 1000.0}));
  LogCapture released("solvane.controllers.release_ledger");
  h.set("bat", "powerLimitConsumer", 2000.0, 0.0, 5000.0);
  h.device<Battery>("bat").lpc_battery_power_limit.reset();
  h.run_cycles(2);
  const std::vector<Action> written = to(h.actions(), "bat");
  EXPECT_FALSE(sent(written, {"bat", "powerLimitConsumer", 3000.0})) << ::testing::PrintToString(written);
  EXPECT_TRUE(h.device<Battery>("bat").shows("powerLimitConsumer", 2000.0));
  EXPECT_TRUE(h.device<Battery>("bat").shows("activateLpc", true));
  EXPECT_EQ(h.ems().release_ledger->find("bat", "activateLpc"), nullptr);
  EXPECT_EQ(testing::lines_containing(released, "readings are broken"), 0) << released.text();
  EXPECT_EQ(testing::lines_containing(released, "limit it carried has ended"), 1) << released.text();
}


// nymea refuses every write for five minutes while the grid operator's
// limits stand (the charger charging, the heat pumps and the rod on their
// own, the battery never read whole): a refused write a limit needs (one
// that lowers a draw or a production, or holds it lowered) is tried in every
// cycle that asks for it, one no limit needs (the PV-surplus figure of hp2)
// with the back-off (1, 2, 4, 8, then every 10 s); a refusal's line comes
// when it starts and at most once a minute; once nymea takes writes again,
// each lands within two cycles and its refusal ends with one line.
TEST(GridLimitReach, WritesNymeaRefusesAreTriedAsTheLimitNeedsAndLoggedWhenTheyStartOnceAMinuteAndWhenTheyEnd) {
  ReachHouse row(kAllBatteryInterfaces, false, [](House& h) {
    h.set("hp", "sgReadyMode", "High");
    h.set("hp", "currentPower", 3200.0);
    h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                     Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", false}}}));
    testing::FakeNymeaClient& nymea = h.fx.nymea();
    nymea.on_call([&nymea](const testing::NymeaCall& call) {
      if (call.method == "read_state_vals" && call.args["thing_id"] == "bat") nymea.set_state("bat", "batteryLevel", nullptr);
    });
  });
  House& h = row.house;
  h.actions();
  LogCapture log("solvane.devices");
  h.fx.nymea().refuse_actions("", "ThingErrorHardwareNotAvailable");
  limit_every_kind(h);
  // Each state tried, and its refusal lines minute by minute.
  std::map<std::string, int> tries;
  std::map<std::string, StateJson> tried;  // the value last tried
  std::map<std::string, std::vector<long>> lines;
  const auto key = [](const Action& a) { return a.thing_id + " " + a.state; };
  const auto warnings = [&log](const std::string& part) {
    const auto all = log.lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.starts_with("WARNING") && line.find(part) != std::string::npos;
    });
  };
  for (int minute = 0; minute < 5; ++minute) {
    h.run_cycles(120);
    for (const Action& action : h.actions()) {
      ++tries[key(action)];
      tried.insert_or_assign(key(action), action.value);
    }
    for (const auto& [state, count] : tries) {
      const auto space = state.find(' ');
      lines[state].push_back(warnings("nymea refused to write " + state.substr(space + 1) + " of '" +
                                      state.substr(0, space) + "'"));
    }
    log.clear();
  }
  // What is tried, the value, and whether a limit needs it.
  const struct {
    const char* state;
    StateJson value;
    bool needed;
  } kWrites[] = {
      {"bat powerLimitConsumer", 1000.0, true},     // below its own 5000 W
      {"cp power", false, true},                    // the charger paused
      {"hp sgReadyMode", "Off", true},              // below its Low
      {"hp2 activateLpc", true, true},              // the switch that holds its limit
      {"hp2 powerLimitConsumer", 1500.0, true},     // below its own 3000 W
      {"hp2 actualPvSurplus", -500.0, false},       // a figure, which lowers nothing
      {"pv enableExportLimit", true, true},         // the switch that holds its limit
      {"pv exportLimit", 990.0, true},              // below its own 8000 W
      {"rod activateControlConsumer", true, true},  // taken under control
      {"rod powerSetpointConsumer", 1000, true},    // below its 3000 W
  };
  std::map<std::string, bool> needed;
  for (const auto& write : kWrites) {
    EXPECT_TRUE(tries.count(write.state)) << write.state << " never tried: " << ::testing::PrintToString(tries);
    if (tries.count(write.state)) {
      EXPECT_EQ(tried.at(write.state), write.value) << write.state;
    }
    needed[write.state] = write.needed;
  }
  for (const auto& [state, count] : tries) {
    ASSERT_TRUE(needed.count(state)) << state << " tried, not in the table";
    // Each asked for in every cycle; without a limit's need, tried after 1,
    // 3, 7, 15, then every 10 s: 33 tries in five minutes.
    if (needed.at(state)) {
      EXPECT_EQ(count, 600) << state;
    } else {
      EXPECT_LE(count, 34) << state;
    }
    EXPECT_EQ(lines[state].front(), 1) << state << " starts with its line";
    for (const long per_minute : lines[state]) EXPECT_LE(per_minute, 1) << state;
  }
  h.fx.nymea().refuse_actions("", std::nullopt);
  std::map<std::string, int> landed;  // cycle after nymea took writes again
  std::map<std::string, Action> last;
  for (int cycle = 1; cycle <= 4; ++cycle) {
    h.run_cycles(1);
    for (const Action& action : h.actions()) {
      landed.try_emplace(key(action), cycle);
      last.insert_or_assign(key(action), action);
    }
  }
  for (const auto& [state, count] : tries) {
    const auto space = state.find(' ');
    const std::string thing = state.substr(0, space);
    const std::string name = state.substr(space + 1);
    EXPECT_FALSE(h.device<BaseDevice>(thing).write_refused(name)) << state;
    // Landed within two cycles (one a limit needs in the first, the others
    // as soon as one refused write landed), the house showing it, and its
    // refusal over.
    ASSERT_TRUE(landed.count(state)) << state;
    EXPECT_LE(landed[state], 2) << state;
    EXPECT_TRUE(h.device<BaseDevice>(thing).shows(name, last.at(state).value)) << state;
    EXPECT_EQ(warnings("s: nymea refused to write " + name + " of '" + thing + "'"), 1) << state;
  }
  EXPECT_EQ(warnings("Ended after"), static_cast<long>(tries.size())) << log.text();
}

}  // namespace
}  // namespace solvane
