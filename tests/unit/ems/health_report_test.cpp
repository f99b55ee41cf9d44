// The health report every 300 s: when it is due, the charging session, the
// mean cycle duration and the check whether the battery discharges into the grid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using testing::charging_house;
using testing::charging_start;
using testing::cp_fake;
using testing::House;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using Json = nlohmann::ordered_json;

// The line a report prints once charging_start has run its first cycle, as long as a test leaves
// loop_duration_monitor alone. A dash stands where warnings and errors carry their code.
const char* const kMeanLine = "INFO - solvane.ems Mean Loop Duration: 0.50 seconds";

// A power-log reply: (thing id, power) per entry.
Json power_logs(const std::vector<std::pair<std::string, Json>>& entries) {
  // An explicit array, so that an empty entry list stays an array and does not turn into null.
  // Each power is a Json value, which lets a case pass text such as "n/a" next to numbers.
  Json list = Json::array();
  for (const auto& [thing_id, power] : entries) {
    list.push_back({{"timestamp", 1700000000}, {"thingId", thing_id}, {"currentPower", power}});
  }
  return Json{{"thingPowerLogEntries", list}};
}

// Compares whole log outputs: report() empties the log first, so log.lines() holds just what one
// report wrote, in its order.
class HealthReportTest : public ::testing::Test {
 protected:
  HealthReportTest() {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    // Charging is left out here, so the report goes straight to the mean and the battery check.
    // The charging test sets its own use cases.
    house.use_cases({"HemsUseCaseHeating", "HemsUseCaseBattery"});
  }
  // Runs the report as soon as it is due again.
  void report(EMS& ems) {
    // One second in the past, because a report does not run at the exact due time.
    ems.next_health_report_time = ems.now() - 1;
    log.clear();
    ems._health_report();
  }

  // Built before the log capture and therefore destroyed after it.
  House house{charging_house()};
  LogCapture log{"solvane.ems"};
};

TEST_F(HealthReportTest, TheFirstCycleReportsAndThenEveryThreeHundredSeconds) {
  EMS& ems = charging_start(house);
  // Nothing was measured before the first report.
  EXPECT_EQ(log.count("INFO - solvane.ems Mean Loop Duration: 0.00 seconds"), 1);
  const double due = ems.next_health_report_time;
  EXPECT_DOUBLE_EQ(due, 1700000000 + 300);
  log.clear();
  // Exactly 1700000300, the due time itself: the comparison is strict, so nothing is logged until
  // the clock moves on by 0.1 s.
  house.fx.clock.set_wall(due);
  ems._health_report();
  EXPECT_THAT(log.lines(), IsEmpty()) << "not before the due time has passed";
  house.fx.clock.advance(0.1);
  ems._health_report();
  EXPECT_EQ(log.count(kMeanLine), 1);
  // The next due time counts from the moment of this report, not from the old due time:
  // 1700000300.1 + 300, so a late report shifts the ones after it.
  EXPECT_EQ(ems.next_health_report_time, ems.now() + 300);
}

// A reconnect builds a new EMS from the same settings: it keeps the reports'
// pace instead of reporting in its first cycle, so a nymea that restarts
// again and again brings no report (nor its warnings) with each restart.
TEST_F(HealthReportTest, TheNextPassKeepsThePaceOfTheReports) {
  const testing::ChargingStart start;
  // Kept as a plain number, since the first EMS is not used again after destroy().
  const double due = charging_start(house, start).next_health_report_time;
  // Well short of the 300 s, so the second EMS starts while the report is still 240 s away.
  house.fx.clock.advance(60);
  house.fx.destroy();
  log.clear();
  EMS& next = charging_start(house, start);
  EXPECT_EQ(testing::lines_containing(log, "Mean Loop Duration"), 0);
  EXPECT_EQ(next.next_health_report_time, due);
  house.fx.clock.set_wall(due + 1);
  next._health_report();
  EXPECT_EQ(testing::lines_containing(log, "Mean Loop Duration"), 1);
}

TEST_F(HealthReportTest, AMeanCycleOfMoreThanOneSecondIsAWarning) {
  EMS& ems = charging_start(house);
  struct Case {
    double mean;
    std::vector<std::string> lines;
  };
  // The limit itself is still fine: a mean of 1.00 logs no warning, 1.20 does.
  const Case cases[] = {
      {1.0, {"INFO - solvane.ems Mean Loop Duration: 1.00 seconds"}},
      {1.2,
       {"INFO - solvane.ems Mean Loop Duration: 1.20 seconds",
        "WARNING WSOLVANE0017 solvane.ems Loop duration is high: 1.20 seconds"}},
  };
  // Entries for both things at 0 W keep the battery check silent, so that only the lines about the
  // duration remain.
  house.fx.set_reply("get_thing_power_logs", power_logs({{"bat", 0}, {"ntp", 0}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mean);
    // Drops what the first cycle measured. A single 0.50 left in would turn 1.2 into a mean of
    // 0.85 and the warning would not come.
    ems.loop_duration_monitor.clear_values();
    ems.loop_duration_monitor.add(c.mean);
    report(ems);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(HealthReportTest, ABatteryDischargingIntoTheGridIsAnError) {
  EMS& ems = charging_start(house);
  struct Case {
    const char* name;
    Json reply;
    std::vector<std::string> lines;  // after the mean's line
  };
  // The grid value must be below -300 W: -301 is reported, -300 is not. In the case with means,
  // the battery gives (-400 - 601.5) / 2 = -500.75, printed as -501, and the meter (-250 - 400) /
  // 2 = -325; "n/a" does not count in the divisor either. The battery's entries are checked first,
  // so an empty reply brings one warning and not two.
  const Case cases[] = {
      {"both below -300 W",
       power_logs({{"bat", -500}, {"ntp", -301}}),
       {"ERROR ESOLVANE0017 solvane.ems Battery is discharging into the grid! Battery production in last 2 minutes: "
        "-500 W, NTP surplus: -301 W"}},
      {"the grid at -300 W", power_logs({{"bat", -500}, {"ntp", -300}}), {}},
      {"the house importing", power_logs({{"bat", -500}, {"ntp", 200}}), {}},
      {"means over the entries, others and broken ones left out",
       power_logs({{"bat", -400}, {"ntp", -250}, {"pv", -3000}, {"bat", -601.5}, {"ntp", -400}, {"bat", "n/a"}}),
       {"ERROR ESOLVANE0017 solvane.ems Battery is discharging into the grid! Battery production in last 2 minutes: "
        "-501 W, NTP surplus: -325 W"}},
      {"only the meter's entries",
       power_logs({{"ntp", -400}}),
       {"WARNING WSOLVANE0054 solvane.ems Battery logs are empty"}},
      {"no entries at all", Json::object(), {"WARNING WSOLVANE0054 solvane.ems Battery logs are empty"}},
      {"only the battery's entries",
       power_logs({{"bat", -500}}),
       {"WARNING WSOLVANE0055 solvane.ems ntp powerlogs are empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    house.fx.set_reply("get_thing_power_logs", c.reply);
    // Cleared for each case, so that after the loop only the last report's request is left to look
    // at.
    house.fx.nymea().clear_calls();
    report(ems);
    std::vector<std::string> expected{kMeanLine};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.lines(), expected);
  }
  const auto requests = house.fx.nymea().calls_named("get_thing_power_logs");
  ASSERT_EQ(requests.size(), 1u);
  // One request covers both things and reaches back 150 s with no end time. The exact start can be
  // compared because the test clock stands still after the report.
  EXPECT_EQ(requests[0].args, Json({{"thing_ids", {"bat", "ntp"}},
                                    {"from_", ems.now() - 150},
                                    {"to", nullptr},
                                    {"sample_rate", "SampleRate1Min"}}));
}

TEST_F(HealthReportTest, WithoutABatteryNymeaIsNotAsked) {
  house.set_battery_config(Json{{"batteryThingId", ""}});
  EMS& ems = charging_start(house);
  // The first cycle inside charging_start already ran a report, so its calls are dropped before
  // counting.
  house.fx.nymea().clear_calls();
  report(ems);
  EXPECT_THAT(log.lines(), ElementsAre(kMeanLine));
  EXPECT_TRUE(house.fx.nymea().calls_named("get_thing_power_logs").empty());
}

TEST_F(HealthReportTest, WithChargingTheReportNeedsTheChargePointAndItsControllerAndShowsARunningSession) {
  const std::vector<std::string> charging_cases = {"HemsUseCaseCharging", "HemsUseCaseBattery"};
  house.use_cases(charging_cases);
  {
    SCOPED_TRACE("no charge point");
    House local{charging_house()};
    local.use_cases(charging_cases);
    // An id that matches no thing in the house. The report then stops at the warning, before the
    // mean and before nymea is asked for power logs.
    local.update_charging_config({{"evChargerThingId", "cp-unknown"}});
    EMS& ems = charging_start(local, {.cp_controller = false});
    local.fx.nymea().clear_calls();
    report(ems);
    EXPECT_THAT(log.lines(), ElementsAre("WARNING WSOLVANE0016 solvane.ems No charging point found."));
    EXPECT_TRUE(local.fx.nymea().calls_named("get_thing_power_logs").empty());
  }
  {
    SCOPED_TRACE("no controller");
    House local{charging_house()};
    local.use_cases(charging_cases);
    EMS& ems = charging_start(local, {.cp_controller = false});
    report(ems);
    // The charge point exists but has no controller: this too ends the report before the mean
    // line.
    EXPECT_THAT(log.lines(),
                ElementsAre("DEBUG - solvane.ems No CPController found for the charge point. Returning None.",
                            "WARNING WSOLVANE0085 solvane.ems No CP controller found."));
  }
  {
    SCOPED_TRACE("charge-point control not in this build");
    House local{charging_house()};
    local.use_cases(charging_cases);
    // With the factory empty, a missing controller is no reason to stop: the report goes on to the
    // mean and the battery check, which finds no entries as no reply was set.
    local.fx.subsystems.make_cp_controller = {};
    EMS& ems = charging_start(local, {.cp_controller = false});
    report(ems);
    EXPECT_THAT(log.lines(), ElementsAre(kMeanLine, "WARNING WSOLVANE0054 solvane.ems Battery logs are empty"));
  }
  {
    SCOPED_TRACE("sessions");
    EMS& ems = charging_start(house);
    auto session = std::make_shared<testing::FakeChargingSession>();
    // The session is shared with the fake controller, so the test can change its times between
    // reports and read its counter.
    cp_fake(house)->charging_session = session;
    report(ems);
    EXPECT_EQ(session->reports, 0) << "not started";
    // A start time and no finish time make the session a running one, which is reported once per
    // health report, in addition to the mean line.
    session->started_ = DateTime::from_timestamp(ems.now() - 600);
    report(ems);
    EXPECT_EQ(session->reports, 1);
    EXPECT_EQ(log.count(kMeanLine), 1);
    // With a finish time set, the counter stays at 1 although another report runs.
    session->finished_ = DateTime::from_timestamp(ems.now());
    report(ems);
    EXPECT_EQ(session->reports, 1) << "finished";
  }
}

}  // namespace
}  // namespace solvane
