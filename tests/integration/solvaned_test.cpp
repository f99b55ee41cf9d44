// The real solvaned executable, in the foreground, against the house simulator
// on a free loopback port: its log, its exit status and what the simulator saw.
#include <signal.h>

#include <fstream>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using ::testing::HasSubstr;
using integration::eventually;
using integration::Json;
using integration::SolvanedTest;

TEST_F(SolvanedTest, VersionPrintsOneLineAndTouchesNothing) {
  serve();
  auto daemon = launch({"-H", "x", "--version"});
  EXPECT_EQ(daemon->wait_exit(), 0);
  ASSERT_EQ(daemon->out().size(), 1u);
  EXPECT_THAT(daemon->out()[0], ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_TRUE(daemon->log().empty()) << daemon->log_text();
  EXPECT_EQ(server.accepted_connections(), 0u);
}

TEST_F(SolvanedTest, ExampleConfigurationIsAcceptedAndABadOptionIsNamed) {
  auto example = launch({"-c", std::string(SOLVANE_SOURCE_DIR) + "/examples/solvane.conf", "--version"});
  EXPECT_EQ(example->wait_exit(), 0) << example->log_text();
  auto bad = launch({"-H", "x", "--hots", "y"});
  EXPECT_EQ(bad->wait_exit(), 2);
  EXPECT_THAT(bad->log_text(), HasSubstr("'--hots'"));
}

TEST_F(SolvanedTest, WithoutDataSourcePluginsWarnsAndRunsUntilTerminated) {
  sim->set_record("dataSourcePlugins", Json::object());
  auto daemon = start({"-v"});
  EXPECT_TRUE(daemon->wait_for_ending("solvane.ems WARNING WSOLVANE0020 No datasource plugins found."))
      << daemon->log_text();
  ASSERT_TRUE(running()) << daemon->log_text();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane INFO - Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
}

TEST_F(SolvanedTest, RefusedThenAcceptedConnects) {
  port = server.start();
  server.stop();  // the port is known and nobody listens
  auto daemon = start({"-v"});
  ASSERT_TRUE(daemon->wait_for_text("Trying to reconnect in 5s.")) << daemon->log_text();
  serve();
  EXPECT_TRUE(daemon->wait_for_text("Connection to nymea sucessful.")) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane.ems ERROR ESOLVANE0006 Connection Refused. Is the nymea deamon running? "), 1)
      << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane.ems INFO - Trying to reconnect in 5s."), 1) << daemon->log_text();
}

TEST_F(SolvanedTest, GateHoldsDevicesUntilAMinimalCombinationComes) {
  sim->set_record("availableUseCases", Json::array({"HemsUseCaseHeating"}));
  auto daemon = start({"-d"});
  ASSERT_TRUE(daemon->wait_for_text("Waiting for available Use cases...", 3)) << daemon->log_text();
  EXPECT_EQ(sim->calls("Integrations.GetStateValues"), 0u);
  sim->set_record("availableUseCases", Json::array({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"}));
  EXPECT_TRUE(eventually([&] { return sim->calls("Integrations.GetStateValues") > 0; })) << daemon->log_text();
}

TEST_F(SolvanedTest, AddedHeatPumpConfigurationRestartsThePass) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  const auto connections = server.accepted_connections();
  EXPECT_EQ(daemon->count("solvane INFO - Use cases: "), 1);

  const std::string second = "{5e0c4b8e-7f57-4c3b-9d6a-0c1f2e3d4a5b}";
  sim->add_thing(Json{{"id", second}, {"thingClassId", "sgReadyHeatPump"}, {"name", "Second heat pump"}});
  auto heating = sim->record("heatingConfigurations");
  auto entry = heating[0];
  entry["heatPumpThingId"] = second;
  heating.push_back(entry);
  sim->set_record("heatingConfigurations", heating);

  EXPECT_TRUE(daemon->wait_for_text("solvane.ems INFO - Devices added or removed. Triggering rescheduling."))
      << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text("solvane INFO - Use cases: ['HemsUseCaseBlackoutProtection'", 2))
      << daemon->log_text();
  EXPECT_GT(server.accepted_connections(), connections);
}

// A configured thing that nymea does not list (a plugin reload, nymea still
// starting): the daemon says which, controls nothing, tries again every 5 s
// and runs once the thing is back.
TEST_F(SolvanedTest, MissingConfiguredThingIsWaitedFor) {
  std::ifstream house_file(integration::kExampleHouse);
  const Json house = Json::parse(house_file);
  Json battery;
  for (const auto& thing : house["things"])
    if (thing["name"] == "Home battery") battery = thing;
  sim->remove_thing("Home battery");
  auto daemon = start({"-v"});
  ASSERT_TRUE(daemon->wait_for_text("solvane ERROR - Configured thing not available in nymea: ")) << daemon->log_text();
  const auto connections = server.accepted_connections();
  ASSERT_TRUE(eventually([&] { return server.accepted_connections() > connections; })) << daemon->log_text();
  EXPECT_EQ(daemon->count("Configured thing not available in nymea"), 1);
  EXPECT_EQ(daemon->count("'nymea_thing_id': '{8d826e5b-a2bc-5489-a1a3-8dc433cc84f5}', 'type': 'Battery'"), 1);
  EXPECT_EQ(sim->calls("Hems.SetSolvaneState"), 0u);
  EXPECT_TRUE(sim->actions().empty());

  sim->add_thing(battery);
  EXPECT_TRUE(running()) << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
}

// A stop signal anywhere: the EMS of the moment is cleaned up, then the info
// line and status 0.
TEST_F(SolvanedTest, StopSignalsEndGracefullyWhileRunningAtTheGateAndWhileRetrying) {
  const char* const kCleanup = "Waiting for signals to be removed...";
  const char* const kInterrupted = "solvane INFO - Interrupted by user. Exiting gracefully...";
  {
    SCOPED_TRACE("running, SIGINT");
    auto daemon = start({"-d"});
    ASSERT_TRUE(running()) << daemon->log_text();
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_GE(daemon->count(kCleanup), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
  }
  {
    SCOPED_TRACE("at the gate, SIGTERM");
    sim->set_record("availableUseCases", Json::array());
    auto daemon = start({"-d"});
    ASSERT_TRUE(daemon->wait_for_text("Waiting for available Use cases...")) << daemon->log_text();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_GE(daemon->count(kCleanup), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
  }
  {
    SCOPED_TRACE("retrying the connection, SIGINT");
    server.stop();
    auto daemon = start({"-d"});
    ASSERT_TRUE(daemon->wait_for_text("Trying to reconnect in 5s.")) << daemon->log_text();
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count("Trying to reconnect in 5s."), 1) << "the pause ended at once: " << daemon->log_text();
  }
}

TEST_F(SolvanedTest, StopSignalEndsTheDaemonAlsoWhenNymeaFallsSilent) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  house_sim::Fault silence;
  silence.kind = house_sim::FaultKind::Delay;
  silence.count = 0;
  silence.seconds = 60;
  sim->inject_fault(silence);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane INFO - Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
  sim->clear_faults();
}

}  // namespace
}  // namespace solvane
