// What a stop, and after a crash the next start, give back: a write nymea
// took is what the device holds until a reading shows otherwise, so a stop
// right after it gives it back; what lowers a draw goes before what raises
// one; a load the PV-surplus step switched on is noted and switched off like
// every forced state; one line names what a start or a stop gave back.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/controllers/switch_controller.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::ElementsAre;
using testing::Action;
using testing::House;
using testing::LogCapture;
using testing::Thing;
using Json = nlohmann::ordered_json;

// Where `wanted` stands among `actions`; their count when it is not there.
std::size_t place_of(const std::vector<Action>& actions, const Action& wanted) {
  return static_cast<std::size_t>(std::find(actions.begin(), actions.end(), wanted) - actions.begin());
}

// A battery broken from the start (its level reads null), left out under a
// consumption limit, which no reading ever shows a write to: the cap of the
// first cycle under a standing limit, and the cap of a limit that starts while
// the daemon runs. The note is in the house memory with the write (a crash
// leaves it for the next start), and a stop right after gives it back.
TEST(StopGiveBack, ACapNoReadingShowsYetIsGivenBackByAStop) {
  for (const bool standing : {true, false}) {
    SCOPED_TRACE(standing ? "standing at the start" : "starting while running");
    House h({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 3000.0}}}, testing::battery_thing({"controllablebattery"})});
    h.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    h.set_battery_config({{"batteryThingId", "bat"}});
    h.use_cases({"HemsUseCaseBattery"});
    EMS& ems = h.build_unpolled();
    h.set("bat", "batteryLevel", nullptr);
    h.fx.nymea().set_apply_actions(false);
    h.add("bat", default_subsystems().battery);
    Battery& battery = h.device<Battery>("bat");
    if (!standing) h.run_cycles(3);
    battery.lpc_battery_power_limit = 1000.0;
    h.actions();
    h.run_cycles(1);
    ASSERT_THAT(h.actions(), ElementsAre(Action{"bat", "powerLimitConsumer", 1000.0}, Action{"bat", "activateLpc", true}));
    ASSERT_NE(ems.release_ledger->find("bat", "activateLpc"), nullptr);

    LogCapture log("solvane.ems");
    ems.cleanup();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "powerLimitConsumer", 5000.0}, Action{"bat", "activateLpc", false}));
    EXPECT_EQ(ems.release_ledger->find("bat", "activateLpc"), nullptr);
    EXPECT_EQ(log.count("INFO - solvane.ems The stop gave back: powerLimitConsumer and activateLpc of 'bat' bat."), 1)
        << log.text();
  }
}

// The house of the stop's order: an SG-Ready heat pump "hp", the pool pump
// "sw" (switched for PV surplus) and a charge point "cp", charging, with
// their controllers in that order. The house memory is in `state_dir` when
// given (a second run's), else the house's own.
struct StopOrderHouse {
  explicit StopOrderHouse(const std::string& state_dir = "", const char* switch_mode = "OptimizationModePvSurplus")
      : house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 0.0}}},
               {DeviceKind::HeatPump, "hp", {{"sgReadyMode", "Low"}, {"currentPower", 600.0}}, {"smartgridheatpump"}},
               {DeviceKind::Switch, "sw", {{"power", false}, {"currentPower", 0.0}}},
               {DeviceKind::ChargePoint, "cp",
                {{"power", true}, {"pluggedIn", true}, {"charging", true}, {"maxChargingCurrent", 16, 6, 16},
                 {"phaseCount", 3, 1, 3}, {"currentPower", 11040}}},
               {DeviceKind::Car, "car", {{"batteryLevel", 40, 0, 100}}}}) {
    house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    house.configure_list("get_heating_configs", "heatingConfigurations", Json::array({{{"heatPumpThingId", "hp"}}}));
    house.configure_list("get_switch_configs", "switchConfigurations",
                         Json::array({{{"switchThingId", "sw"},
                                       {"optimizationMode", switch_mode},
                                       {"maxElectricalPower", 900.0},
                                       {"pvSurplusThreshold", 1000.0},
                                       {"durationMinAfterTurnOn", 900},
                                       {"durationMaxTotal", 14400}}}));
    house.set_charging_config({{"evChargerThingId", "cp"}});
    house.use_cases({"HemsUseCaseHeating", "HemsUseCaseSwitch", "HemsUseCaseCharging"});
    EmsSettings settings = testing::EmsFixture::default_settings();
    settings.state_dir = state_dir;
    // Read once: the heat pump's kind comes with its interfaces.
    house.build_unpolled(settings).device_manager->update_devices();
    const Subsystems real = default_subsystems();
    house.add("hp", real.hp_controller_class(*house.fx.device<BaseDevice>("hp")));
    sw = &house.add<SwitchController>("sw", real.switch_);
    house.add("cp", real.cp_controller_class(ChargingConfiguration{}));
  }

  House house;
  SwitchController* sw = nullptr;
};

// Under a consumption limit that holds the heat pump Off, the stop switches
// the charger off before it gives the heat pump back its Standard; the pool
// pump the PV-surplus step switched on is noted with the switch-on and
// switched off, and one line names what the stop gave back, the charger too.
TEST(StopGiveBack, TheStopLowersDrawsFirstAndSwitchesOffWhatPvSurplusSwitchedOn) {
  LogCapture log("solvane.ems");
  StopOrderHouse row;
  House& h = row.house;
  EMS& ems = h.ems();
  h.device<HeatPump>("hp").lpc_sg_ready_limit = int{SGReady::Off};
  row.sw->surplus_desired_switch = true;
  h.run_cycles(2);
  const std::vector<Action> running = h.actions();
  ASSERT_THAT(running, Contains(Action{"hp", "sgReadyMode", "Off"}));
  ASSERT_THAT(running, Contains(Action{"sw", "power", true}));
  EXPECT_NE(ems.release_ledger->find("sw", "power"), nullptr) << "noted with the switch-on";
  // The charger charges as the stop comes.
  h.set("cp", "power", true);
  ems.device_manager->update_devices();

  ems.cleanup();
  const std::vector<Action> stop = h.actions();
  const std::size_t charger_off = place_of(stop, {"cp", "power", false});
  const std::size_t pump_off = place_of(stop, {"sw", "power", false});
  const std::size_t heat_pump_back = place_of(stop, {"hp", "sgReadyMode", "Low"});
  ASSERT_LT(charger_off, stop.size()) << ::testing::PrintToString(stop);
  ASSERT_LT(pump_off, stop.size()) << ::testing::PrintToString(stop);
  ASSERT_LT(heat_pump_back, stop.size()) << ::testing::PrintToString(stop);
  EXPECT_LT(charger_off, heat_pump_back) << ::testing::PrintToString(stop);
  EXPECT_LT(pump_off, heat_pump_back) << ::testing::PrintToString(stop);
  EXPECT_THAT(ems.release_ledger->noted(), IsEmpty()) << "nothing stays forced";
  EXPECT_EQ(log.count("INFO - solvane.ems The stop gave back: power of 'sw' sw, power of 'cp' cp, sgReadyMode of 'hp' hp."),
            1)
      << log.text();
}

// The stop's line names what nymea took and what it refused: not the pool
// pump its owner switched off meanwhile (its note needs no write), and the
// charger and the heat pump whose writes nymea refuses, which stay noted in
// the house memory. The next pass's charge-point controller takes the
// charger over: its note goes without a write.
TEST(StopGiveBack, TheStopsLineNamesWhatNymeaTookAndWhatItRefused) {
  const testing::TempDir state_dir;
  {
    LogCapture log("solvane.ems");
    StopOrderHouse row(state_dir.path().string());
    House& h = row.house;
    EMS& ems = h.ems();
    h.device<HeatPump>("hp").lpc_sg_ready_limit = int{SGReady::Off};
    row.sw->surplus_desired_switch = true;
    h.run_cycles(2);
    ASSERT_THAT(h.actions(), Contains(Action{"sw", "power", true}));
    h.set("sw", "power", false);
    h.set("cp", "power", true);
    ems.device_manager->update_devices();
    h.fx.nymea().refuse_actions("cp", "ThingErrorHardwareNotAvailable");
    h.fx.nymea().refuse_actions("hp", "ThingErrorHardwareNotAvailable");

    ems.cleanup();
    EXPECT_THAT(h.actions(), Not(Contains(Action{"sw", "power", false})));
    EXPECT_EQ(log.count("WARNING - solvane.ems The stop gave back nothing; nymea refused power of 'cp' cp, sgReadyMode "
                        "of 'hp' hp, which stay noted in the house memory for the next start."),
              1)
        << log.text();
    EXPECT_NE(ems.release_ledger->find("cp", "power"), nullptr);
    EXPECT_NE(ems.release_ledger->find("hp", "sgReadyMode"), nullptr);
  }
  StopOrderHouse next(state_dir.path().string());
  next.house.run_cycles(1);
  EXPECT_EQ(next.house.ems().release_ledger->find("cp", "power"), nullptr);
}

// A crash leaves the pool pump on and the heat pump at the limit's Off. The
// next start takes over the pump it steers for PV surplus, as it stands, and
// gives back in one line the one it no longer steers; the heat pump's Off
// keeps its minimum dwell from when the crashed run wrote it, so it is given
// back once that has passed. A stop with nothing to give back says nothing.
TEST(StopGiveBack, TheNextStartGivesBackWhatACrashedRunLeftAndSaysSo) {
  const testing::TempDir state_dir;
  auto crashed = std::make_unique<StopOrderHouse>(state_dir.path().string());
  crashed->house.device<HeatPump>("hp").lpc_sg_ready_limit = int{SGReady::Off};
  crashed->sw->surplus_desired_switch = true;
  crashed->house.run_cycles(2);
  ASSERT_EQ(crashed->house.ems().release_ledger->notes().size(), 2u);
  crashed.reset();  // no cleanup: what it forced stays noted

  for (const char* mode : {"OptimizationModePvSurplus", "OptimizationModeNoControl"}) {
    SCOPED_TRACE(mode);
    const bool steered = std::string(mode) == "OptimizationModePvSurplus";
    const testing::TempDir next_dir;
    std::filesystem::copy(state_dir.path(), next_dir.path(), std::filesystem::copy_options::recursive);
    LogCapture log("solvane.ems");
    StopOrderHouse next(next_dir.path().string(), mode);
    House& h = next.house;
    h.set("hp", "sgReadyMode", "Off");
    h.set("sw", "power", true);
    h.run_cycles(1);
    const std::vector<Action> start = h.actions();
    EXPECT_EQ(place_of(start, {"sw", "power", false}) < start.size(), !steered) << ::testing::PrintToString(start);
    EXPECT_THAT(start, Not(Contains(Action{"hp", "sgReadyMode", "Low"}))) << "within its minimum dwell";
    EXPECT_EQ(log.count("INFO - solvane.ems The start gave back what was left forced: power of 'sw' sw."),
              steered ? 0 : 1)
        << log.text();
    h.advance(600);
    h.run_cycles(2);
    EXPECT_THAT(h.actions(), Contains(Action{"hp", "sgReadyMode", "Low"}));
    EXPECT_EQ(h.ems().release_ledger->noted().size(), steered ? 1u : 0u);
    h.ems().cleanup();
    EXPECT_EQ(testing::lines_containing(log, " gave back"), 1) << log.text();
  }
}

}  // namespace
}  // namespace solvane
