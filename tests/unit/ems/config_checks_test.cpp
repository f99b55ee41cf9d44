// Every controller's turn with the retired interrupted session, and what a
// changed configuration leads to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane {
namespace {

using testing::charging_house;
using testing::charging_start;
using testing::cp_fake;
using testing::House;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// Only the peak differs between two of these replies, so a test makes a PV change by answering
// with another number than before: the fixture starts at 4, and 5 then counts as changed.
Json pv_configs(double kw_peak) {
  return Json{{"pvConfigurations", Json::array({{{"pvThingId", "pv"}, {"kwPeak", kw_peak}}})}};
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next line of a test looks for the file.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ConfigChecksTest : public ::testing::Test {
 protected:
  // House and log are built before this body runs, but the EMS is not: each test builds it later,
  // with the time zone and the 4 kW PV record already in place. That record is the baseline
  // against which a later reply is a change.
  ConfigChecksTest() {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    house.fx.set_reply("get_pv_configs", pv_configs(4));
  }
  // Needs an EMS whose state handler exists; cleanup resets that pointer to null, so this must not
  // be called afterwards.
  OperatingState published(EMS& ems) { return ems.solvane_state_handler->state.get_operating_state(); }

  House house{charging_house()};
  LogCapture log{"solvane.ems"};
};

// Seven states go through the same check and only INTERRUPTED may make a difference. In that case
// the controller loses its session, a rebuild is requested and the published state turns to BUSY;
// for the other six nothing of this happens.
TEST_F(ConfigChecksTest, AnInterruptedSessionIsDroppedAndAsksForARebuildOthersStay) {
  for (const auto state :
       {ChargingState::INITIALIZED, ChargingState::RUNNING, ChargingState::SUCCESS, ChargingState::INTERRUPTED,
        ChargingState::FAILED, ChargingState::PENDING, ChargingState::INACTIVE}) {
    SCOPED_TRACE(to_string(state));
    // A new house for each state keeps a rebuild request or a dropped session from one round out
    // of the next.
    House local{charging_house()};
    EMS& ems = charging_start(local);
    auto session = std::make_shared<testing::FakeChargingSession>();
    session->state_ = state;
    cp_fake(local)->charging_session = session;
    local.fx.parts.events.clear();
    // Called directly and not through a cycle, so the rebuild request is still standing when it is
    // checked below; a following cycle would act on it.
    ems._apply_controllers();

    const bool interrupted = state == ChargingState::INTERRUPTED;
    EXPECT_EQ(cp_fake(local)->charging_session == nullptr, interrupted);
    EXPECT_EQ(ems._should_trigger_rescheduling, interrupted);
    EXPECT_EQ(published(ems), interrupted ? OperatingState::BUSY : OperatingState::RUNNING);
    // The order is battery, heat pump, charge point in each state: dropping the session does not
    // cost a controller its turn.
    EXPECT_THAT(local.fx.parts.events,
                ElementsAre("controller bat.update", "controller hp.update", "controller cp.update"));
  }
}

// Detection and rebuild are two steps. The first cycle logs both changes, sets their stamps back
// to 0 and publishes BUSY, but does not plan yet; the two changes then share a single request.
TEST_F(ConfigChecksTest, HeatingAndBatteryChangedTogetherLeadToOneRebuildInTheNextCycle) {
  EMS& ems = charging_start(house);
  house.fx.set_reply(
      "get_heating_configs",
      Json{{"heatingConfigurations", Json::array({{{"heatPumpThingId", "hp"}, {"floorHeatingArea", 150}}})}});
  house.set_battery_config({{"batteryThingId", "bat"}, {"optimizationEnabled", true}});
  log.clear();
  house.fx.run_cycles(1);
  EXPECT_EQ(log.count("INFO - solvane.ems Heating config changed."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Battery config changed."), 1);
  // One such line for each changed kind, heating and battery, each followed by the new values that
  // the next two checks look for.
  EXPECT_EQ(log.count("DEBUG - solvane.ems New config:"), 2);
  EXPECT_THAT(log.lines(), Contains(StartsWith("DEBUG - solvane.ems {'hp': HeatingConfiguration(")));
  EXPECT_THAT(log.lines(), Contains(StartsWith("DEBUG - solvane.ems BatteryConfiguration(")));
  EXPECT_EQ(ems.tarvell_config->heating_last_changed, 0);
  EXPECT_EQ(ems.tarvell_config->battery_last_changed, 0);
  EXPECT_EQ(published(ems), OperatingState::BUSY);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 0);

  // Two cycles although one is enough for the rebuild: the counts of 1 also show that the request
  // is used up and does not fire again in the second.
  house.fx.run_cycles(2);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Manual rescheduling trigger detected."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 1);
  EXPECT_EQ(published(ems), OperatingState::RUNNING);
}

TEST_F(ConfigChecksTest, AChargingChangeResetsTheChargePointController) {
  EMS& ems = charging_start(house);
  // A session is put in by hand so that there is something to lose; its absence further down then
  // comes from the reset.
  cp_fake(house)->charging_session = std::make_shared<testing::FakeChargingSession>();
  house.fx.parts.events.clear();
  log.clear();
  house.update_charging_config({{"targetPercentage", 90}});
  // The check goes by the change stamps of the configuration handler, so the new record has to be
  // read in before the check is called.
  house.read_config();
  ems._check_configs_changed();
  EXPECT_EQ(log.count("INFO - solvane.ems Charging config changed."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Energy needed for EV charging: 40.00 kWh"), 1);
  EXPECT_THAT(house.fx.parts.events, Contains("cp.disable"));
  EXPECT_EQ(cp_fake(house)->charging_session, nullptr);
  EXPECT_EQ(cp_fake(house)->charging_config.targetPercentage, 90);
  EXPECT_TRUE(ems._should_trigger_rescheduling);
  EXPECT_EQ(ems.tarvell_config->charging_last_changed, 0);
}

// Run once with the charging use case and once without. In both, the missing controller must end
// in one warning and a cleared stamp, and must not keep the PV change that is handled after it
// from deleting the cache and leading to the one rebuild.
TEST_F(ConfigChecksTest, WithoutAChargePointControllerTheChargingChangeWarnsOnceAndThePvChangeIsStillHandled) {
  for (const bool charging : {true, false}) {
    SCOPED_TRACE(charging ? "charging enabled" : "charging not enabled");
    House local{charging_house()};
    local.fx.set_reply("get_pv_configs", pv_configs(4));
    if (!charging) local.use_cases({"HemsUseCaseHeating", "HemsUseCaseBattery"});
    EMS& ems = charging_start(local, {.cp_controller = false});
    TempDir cache;
    ems.pv_forecast_cache_dir = cache.path().string();
    write_text(cache.file("pv_forecast_cached_0.json"), "{}");
    // Created after the start, so the lines of the first planning are not in the counts below.
    LogCapture lines("solvane.ems");

    local.fx.set_reply("get_pv_configs", pv_configs(5));
    local.update_charging_config({{"targetPercentage", 90}});
    local.read_config();
    // nymea's handler reads charging records only with the use case; the
    // EMS may still find the change stamped.
    ems.tarvell_config->charging_last_changed = ems.now();
    local.fx.run_cycles(3);

    EXPECT_EQ(lines.count("WARNING WSOLVANE0092 solvane.ems No CP controller found."), 1);
    // Evaluated for the change and again by the rebuild.
    EXPECT_EQ(lines.count("INFO - solvane.ems Energy needed for EV charging: 40.00 kWh"), charging ? 2 : 0);
    // Back to 0 even though no controller took the change; left standing, it would be found again
    // in the next cycles and the warning would come more than once.
    EXPECT_EQ(ems.tarvell_config->charging_last_changed, 0);
    EXPECT_EQ(lines.count("INFO - solvane.ems PV config changed."), 1);
    EXPECT_FALSE(std::filesystem::exists(cache.file("pv_forecast_cached_0.json")));
    EXPECT_EQ(ems.tarvell_config->pv_last_changed, 0);
    EXPECT_EQ(lines.count("INFO - solvane.ems Rescheduling"), 1);
  }
}

TEST_F(ConfigChecksTest, APvChangeRemovesTheCachedForecastsButNeverThroughALink) {
  EMS& ems = charging_start(house);
  TempDir cache;
  TempDir elsewhere;
  ems.pv_forecast_cache_dir = cache.path().string();
  write_text(cache.file("pv_forecast_cached_0.json"), "{}");
  write_text(cache.file("pv_forecast_cached_12.json"), "{}");
  write_text(cache.file("pv_forecast_cached_0.csv"), "kept");
  write_text(elsewhere.file("precious.json"), "kept");
  // The link has a name that fits the cache pattern and points to a file outside the directory.
  // ASSERT, because without the link the checks on it would mean nothing.
  ASSERT_EQ(::symlink(elsewhere.file("precious.json").c_str(), cache.file("pv_forecast_cached_1.json").c_str()), 0);
  std::filesystem::create_directory(cache.file("pv_forecast_cached_2.json"));

  // The captured peak starts at 5 and grows with each call, so the three calls answer with 5, 6
  // and 7 and each one is a real change. The log is cleared just before the check, so the counts
  // after a call belong to that call alone.
  auto change_pv = [&, kw_peak = 5.0]() mutable {
    house.fx.set_reply("get_pv_configs", pv_configs(kw_peak++));
    ems.tarvell_config->update_all();
    log.clear();
    ems._check_configs_changed();
  };
  change_pv();
  EXPECT_FALSE(std::filesystem::exists(cache.file("pv_forecast_cached_0.json")));
  EXPECT_FALSE(std::filesystem::exists(cache.file("pv_forecast_cached_12.json")));
  // What stays: another file ending, a link, and a directory, even where the name fits. The link's
  // target is checked too, as deleting through the link would hit a file elsewhere.
  EXPECT_TRUE(std::filesystem::exists(cache.file("pv_forecast_cached_0.csv")));
  EXPECT_TRUE(std::filesystem::is_symlink(cache.file("pv_forecast_cached_1.json")));
  EXPECT_TRUE(std::filesystem::is_directory(cache.file("pv_forecast_cached_2.json")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("precious.json")));
  EXPECT_EQ(log.count("DEBUG - solvane.ems Deleted cached pv forecasts"), 1);
  EXPECT_THAT(log.lines(), Contains(StartsWith("DEBUG - solvane.ems [{'pvThingId': 'pv', 'kwPeak': 5")));

  // Nothing left to delete.
  change_pv();
  // The line tells that the pass went through, not that a file was removed: the link and the
  // directory are still there and do not turn it into a failure.
  EXPECT_EQ(log.count("DEBUG - solvane.ems Deleted cached pv forecasts"), 1);

  // A cache place that cannot be read.
  ems.pv_forecast_cache_dir = cache.file("pv_forecast_cached_0.csv");
  // The directory setting now names a regular file, which cannot be listed, so the deletion fails
  // as a whole.
  change_pv();
  EXPECT_EQ(log.count("WARNING WSOLVANE0018 solvane.ems Failed to delete cached PV forecasts"), 1);
  EXPECT_THAT(log.lines(), Not(Contains("DEBUG - solvane.ems Deleted cached pv forecasts")));
  // A failed deletion does not hold the change back: the stamp is cleared and the rebuild is
  // requested as usual.
  EXPECT_EQ(ems.tarvell_config->pv_last_changed, 0);
  EXPECT_TRUE(ems._should_trigger_rescheduling);
}

// The EMS is only built here, not started, so the new heating record meets the very first cycle.
// That cycle plans anyway, hence the change is logged and its stamp cleared without a request.
TEST_F(ConfigChecksTest, AChangePendingDuringTheSetUpIsHandledWithoutAskingForARebuild) {
  EMS& ems = testing::charging_build(house);
  house.fx.set_reply(
      "get_heating_configs",
      Json{{"heatingConfigurations", Json::array({{{"heatPumpThingId", "hp"}, {"floorHeatingArea", 90}}})}});
  house.run_cycles(1);
  EXPECT_EQ(log.count("INFO - solvane.ems Heating config changed."), 1);
  EXPECT_EQ(ems.tarvell_config->heating_last_changed, 0);
  EXPECT_FALSE(ems._should_trigger_rescheduling);
  house.fx.run_cycles(2);
  // The log is not cleared in this test, so this one line covers all three cycles: the change
  // brought no second planning.
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 1);
}

}  // namespace
}  // namespace solvane
