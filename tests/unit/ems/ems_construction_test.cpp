// Building an EMS: the connection with its retries, the fields it starts
// with, the use-case queries and the EPEX data source.
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::EmsFixture;
using testing::LogCapture;
using Json = nlohmann::ordered_json;

class EmsConstructionTest : public ::testing::Test {
 protected:
  // The fixture object exists by now but has built no EMS, so the time zone is set before a test
  // creates one and its time stamps.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
  }
  EmsFixture fx;
  LogCapture log{"solvane.ems"};
};

TEST_F(EmsConstructionTest, StartsWithItsTimeStampsAndAnHourlyPeriodAndNoUseCases) {
  // The wall clock must be set before the build, as the constructor derives its time stamps from
  // it. Here the hour began at 1699999200, so the clock stands 2034.5 s into it.
  fx.clock.set_wall(1700001234.5);
  fx.set_use_cases({"HemsUseCasePv", "HemsUseCaseCharging"});
  EMS& ems = fx.build();

  // The next update lies 25 hours ahead and the last one is dated an hour back.
  EXPECT_EQ(ems.next_schedule_update_ts, 1700001234.5 + 90000);
  EXPECT_EQ(ems.last_schedule_update, 1700001234.5 - 3600);
  const double start = ems.current_period_start.timestamp();
  // The start is a full hour not later than now and less than an hour old, here 1699999200. The
  // end lies 24 hours after the start, at 1700085600.
  EXPECT_EQ(std::fmod(start, 3600), 0);
  EXPECT_LE(start, 1700001234.5);
  EXPECT_GT(start, 1700001234.5 - 3600);
  EXPECT_EQ(ems.current_period_end.timestamp(), start + 86400);
  EXPECT_TRUE(ems.slots.empty());
  EXPECT_FALSE(ems.initialized);
  // The handler knows the use cases; the EMS takes them only in its first cycle.
  EXPECT_EQ(ems.tarvell_config->use_cases().size(), 2u);
  EXPECT_FALSE(ems.use_case_pv());
  EXPECT_FALSE(ems.use_case_charging());
  ems.use_cases = {"HemsUseCasePv"};
  EXPECT_TRUE(ems.use_case_pv());
  EXPECT_FALSE(ems.use_case_charging());
  // The fraction is cut off, not rounded: .75 leaves the second at 20. The text is in local time,
  // 22:13:20 UTC being 23:13:20 in Berlin in November.
  EXPECT_EQ(EMS::ts2string(1700000000.75), "2023-11-14 23:13:20");
}

// Every five seconds; the same error is logged once a minute, another at once.
TEST_F(EmsConstructionTest, AFailedConnectionIsRetriedEveryFiveSecondsAndItsErrorLoggedOnceAMinute) {
  int attempts = 0;
  // Attempts 1 to 13 are refused, from 0 s to 60 s in steps of 5 s. The 14th fails in another way
  // at 65 s and the 15th connects at 70 s, after 14 pauses.
  fx.before_connect = [&](const NymeaConnectionSettings&) {
    ++attempts;
    if (attempts <= 13) throw NymeaConnectionRefused("Connection to nymea at ws://nymea.local:4444 refused");
    if (attempts == 14) throw NymeaError("Host not found");
  };
  fx.build();
  EXPECT_EQ(fx.connections.size(), 15u);
  EXPECT_EQ(fx.clock.slept(), 70);
  const std::string refused =
      "ERROR ESOLVANE0006 solvane.ems Connection Refused. Is the nymea deamon running? Connection to nymea at "
      "ws://nymea.local:4444 refused ";
  const std::string other =
      "ERROR ESOLVANE0007 solvane.ems An unexpected error occured while trying to connect to nymea: Host not found ";
  const std::string retry = "INFO - solvane.ems Trying to reconnect in 5s.";
  const std::string success = "INFO - solvane.ems Connection to nymea sucessful.";
  std::vector<std::string> interesting;
  // Only exact matches are kept, so the other lines of the build do not disturb the order that is
  // checked.
  for (const auto& line : log.lines()) {
    if (line == refused || line == other || line == retry || line == success) interesting.push_back(line);
  }
  // Attempts at 0 s and 60 s log; 5 s to 55 s do not.
  EXPECT_THAT(interesting, ElementsAre(refused, retry, refused, retry, other, retry, success));
}

// The EMSes of one daemon run, one a pass, share the refusal: it ends when a
// connection is made, whichever pass makes it, and one that comes back at
// every pass is bounded as any condition that flaps.
TEST_F(EmsConstructionTest, ARefusalEndsWhenAConnectionIsMadeInAnyPass) {
  const auto settings = EmsFixture::default_settings();
  // One pass is one EMS: it is refused the given number of times, connects, is destroyed, and a
  // second goes by. The fixture's clock runs on between passes, so the throttling of the log sees
  // one continuous time line.
  const auto pass = [&](int refusals) {
    int attempts = 0;
    fx.before_connect = [&attempts, refusals](const NymeaConnectionSettings&) {
      if (attempts++ < refusals) throw NymeaConnectionRefused("refused");
    };
    fx.build(settings);
    fx.destroy();
    fx.clock.advance(1);  // the pause between passes
  };
  pass(3);  // refused at 0, 5 and 10 s; connected at 15 s
  pass(1);  // refused again a second later: news once
  pass(1);  // and again: it flaps
  pass(0);
  const std::string refused = "Connection Refused. Is the nymea deamon running? refused ";
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // Takes the refusal itself as well as the line that reports its end, since both carry the same
    // text after different beginnings.
    if (line.rfind("ERROR", 0) == 0 && line.find(refused) != std::string::npos) lines.push_back(line);
  }
  // The first refusal at 0 s ends at 15 s. The second comes at 16 s, is logged again and ends at
  // 21 s. The third, at 22 s, adds neither a line for itself nor one for its end, and the last
  // pass has no refusal at all.
  EXPECT_THAT(lines, ElementsAre("ERROR ESOLVANE0006 solvane.ems " + refused,
                                 "ERROR - solvane.ems Ended after 15 s: " + refused,
                                 "ERROR ESOLVANE0006 solvane.ems " + refused,
                                 "ERROR - solvane.ems Ended after 5 s: " + refused));
}

// The connection is made but the handshake on it fails. The next try does not reuse that client: a
// second one is created, and the EMS must end up holding it.
TEST_F(EmsConstructionTest, AnotherFailureIsRetriedWithItsTextAndANewClient) {
  int clients = 0;
  fx.on_new_client = [&](testing::FakeNymeaClient& client) {
    // Only the first client gets the failure, so the second handshake goes through and the build
    // returns after one retry.
    if (++clients == 1) client.fail_next("handshake", NymeaError("no hello"));
  };
  EMS& ems = fx.build();
  EXPECT_EQ(clients, 2);
  EXPECT_EQ(ems.nycli.get(), &fx.nymea());
  EXPECT_EQ(log.count("ERROR ESOLVANE0007 solvane.ems An unexpected error occured while trying to connect to "
                      "nymea: no hello "),
            1);
}

TEST_F(EmsConstructionTest, AnInterruptWhileRetryingEndsTheWait) {
  // This hook refuses without end, so only the interrupt can bring the build to return.
  fx.before_connect = [](const NymeaConnectionSettings&) { throw NymeaConnectionRefused("refused"); };
  // Set before the build, so it strikes in the first pause after a refusal. The retry loop must
  // let it through and not take it for one more failed attempt, hence a single connection.
  fx.clock.interrupt();
  EXPECT_THROW(fx.build(), UserInterrupt);
  EXPECT_EQ(fx.connections.size(), 1u);
}

// Half a pair is dropped as a whole: with a user name but no password, the connection gets
// neither, and the log says that it goes on without authentication.
TEST_F(EmsConstructionTest, CredentialsAreUsedOnlyWhenBothAreGiven) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool with_credentials;
  };
  const Case cases[] = {{"admin", "secret", true},
                        {"admin", "", false},
                        {"", "secret", false},
                        {std::nullopt, "secret", false},
                        {std::nullopt, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<none>") + "/" + c.password.value_or("<none>"));
    // Its own fixture for each case, so the list of connections holds just the one made here.
    EmsFixture local;
    LogCapture lines("solvane.ems");
    auto settings = EmsFixture::default_settings();
    settings.nymea_user = c.user;
    settings.nymea_pass = c.password;
    local.build(settings);
    ASSERT_EQ(local.connections.size(), 1u);
    const auto& connection = local.connections.front();
    EXPECT_EQ(connection.host, "nymea.local");
    EXPECT_EQ(connection.port, 4444);
    EXPECT_EQ(connection.user.has_value(), c.with_credentials);
    EXPECT_EQ(connection.password.has_value(), c.with_credentials);
    EXPECT_EQ(lines.count("DEBUG - solvane.ems Connecting to nymea without authentication"),
              c.with_credentials ? 0 : 1);
    // The password must not show up in the log of the EMS, whether it was used or dropped.
    EXPECT_THAT(lines.lines(), Not(Contains(HasSubstr("secret"))));
  }
}

TEST_F(EmsConstructionTest, TheOptimizerClientGetsTheSettings) {
  auto settings = EmsFixture::default_settings();
  settings.opti_user = "opti";
  settings.opti_pass = "pw";
  settings.test_forecast = true;
  settings.test_forecast_file = "/data/forecast.csv";
  EMS& ems = fx.build(settings);
  // Stops the test here if no client was built, as its settings are read through this pointer
  // below.
  ASSERT_NE(fx.parts.quorex, nullptr);
  // The EMS must own the very object that the fixture's parts have recorded, not another one built
  // with the same settings.
  EXPECT_EQ(ems.quorex.get(), fx.parts.quorex);
  const auto& built = fx.parts.quorex->settings;
  EXPECT_EQ(built.base_url, "https://opti.example.org/");
  EXPECT_EQ(built.user, "opti");
  EXPECT_EQ(built.password, "pw");
  EXPECT_EQ(built.slot_length, 900);
  EXPECT_TRUE(built.test_forecast);
  EXPECT_EQ(built.test_forecast_file, "/data/forecast.csv");
}

// Four replies of nymea, of which only the one that names a thing leads to a registered device.
// The others end in a warning and leave the EMS without a data source, but the build still
// succeeds.
TEST_F(EmsConstructionTest, TheEpexDataSourceIsRegisteredOnceWhenNymeaHasOne) {
  struct Case {
    const char* reply;
    const char* line;
    bool registered;
  };
  const Case cases[] = {
      {"{}", "WARNING WSOLVANE0020 solvane.ems No datasource plugins found.", false},
      {R"({"other": "x"})", "WARNING WSOLVANE0021 solvane.ems EPEX Data Source plugin not found in nymea.", false},
      {R"({"epexdatasource": ""})", "WARNING WSOLVANE0021 solvane.ems EPEX Data Source plugin not found in nymea.",
       false},
      {R"({"epexdatasource": "epex1"})", "INFO - solvane.ems Registered EPEX Data Source plugin epex1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EmsFixture local;
    LogCapture lines("solvane.ems");
    // The question is asked while the EMS is being built, so the reply has to be there first.
    local.set_reply("get_datasource_plugins", Json::parse(c.reply));
    EMS& ems = local.build();
    EXPECT_EQ(lines.count(c.line), 1);
    EXPECT_EQ(ems.device_manager->devices().size(), c.registered ? 1u : 0u);
    EXPECT_EQ(ems._epex_datasource_thing_id.has_value(), c.registered);
    // The rest looks up the device and registers it again, which makes sense only if there is one.
    if (!c.registered) continue;
    // The cast checks the type too: the device found under the id from the reply must be an
    // EPEXDataSource.
    EXPECT_NE(std::dynamic_pointer_cast<EPEXDataSource>(ems.device_manager->get_device_by_id("epex1")), nullptr);
    // A second call must notice the registered plugin and say so; the number of devices stays at
    // 1.
    ems._set_epex_datasource();
    EXPECT_EQ(lines.count("DEBUG - solvane.ems EPEX Data Source plugin already registered."), 1);
    EXPECT_EQ(ems.device_manager->devices().size(), 1u);
  }
}

}  // namespace
}  // namespace solvane
