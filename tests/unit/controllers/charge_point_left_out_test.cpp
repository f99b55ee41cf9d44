// A charge point left out of steering because a reading it rests on is
// broken from the start: it decides nothing it does not carry out, is
// switched off once, and says why it does not charge once its car is whole
// while another reading still holds it out.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using testing::Action;
using testing::House;
using testing::LogCapture;
using Json = nlohmann::ordered_json;

// A grid meter exporting 3 kW, a tariff, and a charge point in simple PV
// surplus charging (at the minimum current without surplus) first on the PV-surplus
// list, its car plugged in; `broken` reads null from the daemon's first read
// on (thing id, state) until mended.
using BrokenStates = std::vector<std::pair<std::string, std::string>>;
struct LeftOutHouse {
  explicit LeftOutHouse(BrokenStates broken_)
      : broken(std::move(broken_)),
        house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -3000.0}}},
               {DeviceKind::DynamicElectricityPricing,
                "price",
                {{"currentTotalCost", 30.0}, {"averageTotalCost", 30.0}, {"lowestPrice", 20.0}, {"highestPrice", 50.0}}},
               {DeviceKind::ChargePoint,
                "cp",
                {{"power", false}, {"pluggedIn", true}, {"charging", false}, {"maxChargingCurrent", 6, 6, 16},
                 {"phaseCount", 1, 1, 3}, {"currentPower", 0}, {"desiredPhaseCount", 1, 1, 3}},
                {"phaseswitching"}},
               {DeviceKind::Car, "car", {{"batteryLevel", 40, 0, 100}, {"capacity", 60}}}}) {
    house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house.configure_price_device("price");
    house.use_cases({"HemsUseCasePv", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"});
    const ChargingConfiguration config{.optimizationMode = 3, .desiredPhaseCount = 0};
    house.set_charging_config({{"evChargerThingId", "cp"},
                               {"carThingId", "car"},
                               {"optimizationMode", *config.optimizationMode},
                               {"desiredPhaseCount", 0},
                               {"optimizationEnabled", true},
                               {"uniqueIdentifier", "session-1"},
                               {"endTime", "07:30:00"}});
    house.fx.set_reply("get_ems_config",
                       Json{{"emsConfigurations",
                             Json::array({{{"pvSurplusPriolist", Json::array({{{"thingId", "cp"}, {"locked", false}}})}}})}});
    const Subsystems real = default_subsystems();
    house.fx.subsystems.make_prio_power_flow_manager = real.make_prio_power_flow_manager;
    house.build_unpolled();
    testing::FakeNymeaClient& nymea = house.fx.nymea();
    nymea.on_call([this, &nymea](const testing::NymeaCall& call) {
      for (const auto& [thing, state] : broken) {
        if (call.method == "read_state_vals" && call.args["thing_id"] == thing) nymea.set_state(thing, state, nullptr);
      }
    });
    house.add("cp", real.cp_controller_class(config));
  }

  BrokenStates broken;
  House house;
};

// A left-out charge point is not asked for its phases: no phase count is
// chosen (the distributor would count its impact and wait), nothing is said,
// and the charger is switched off once at the start although the
// configuration's first reading and the first schedule both disable it.
TEST(CpLeftOut, DecidesNothingItDoesNotCarryOutAndIsSwitchedOffOnce) {
  LogCapture log;
  LeftOutHouse row(BrokenStates{{"car", "batteryLevel"}});
  House& h = row.house;
  EXPECT_FALSE(h.run_cycles(40));
  EXPECT_TRUE(h.ems().left_out(*h.ems().get_cp_controller()));
  EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", false}));
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 0);
  for (const char* part : {"Switched to", "can be switched down", "ESOLVANE0097"}) {
    EXPECT_EQ(testing::lines_containing(log, part), 0) << part << "\n" << log.text();
  }
}

// The car and the tariff broken from the start: the tariff's let-go names
// the charge point too, though the car left it out first. Once the car reads
// whole again the charge point stays off while the tariff holds it out, and
// one line says so until it is steered again.
TEST(CpLeftOut, OnceItsCarIsWholeOneLineSaysWhatStillHoldsItOut) {
  LogCapture log;
  LeftOutHouse row(BrokenStates{{"car", "batteryLevel"}, {"price", "currentTotalCost"}});
  House& h = row.house;
  EXPECT_FALSE(h.run_cycles(4));
  EXPECT_EQ(testing::lines_containing(log, "No whole reading from 'price' price yet: left out of steering until its "
                                           "readings stay whole for 10 s, and with it 'cp' cp."),
            1)
      << log.text();
  const std::string why =
      "INFO - solvane.controllers.base_controller.CPController Charge point 'cp' cp stays switched off though its car "
      "'car' car is plugged in and reads whole: it is left out of steering while the readings of 'price' price are "
      "broken.";
  EXPECT_EQ(log.count(why), 0);

  row.broken = {{"price", "currentTotalCost"}};
  h.fx.nymea().set_state("car", "batteryLevel", 40);
  EXPECT_FALSE(h.run_cycles(60));  // whole for 10 s, then 20 s more
  EXPECT_EQ(log.count(why), 1) << log.text();
  EXPECT_TRUE(h.ems().left_out(*h.ems().get_cp_controller()));

  row.broken.clear();
  h.fx.nymea().set_state("price", "currentTotalCost", 30.0);
  EXPECT_FALSE(h.run_cycles(24));
  EXPECT_FALSE(h.ems().left_out(*h.ems().get_cp_controller()));
  EXPECT_EQ(testing::lines_containing(log, "Ended after"), 1) << log.text();
  EXPECT_EQ(log.count(why), 1);
}

}  // namespace
}  // namespace solvane
