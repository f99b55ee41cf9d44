// solvaned -n against the house simulator with the battery forced by price and
// the heating rod under external control: every way of stopping releases both,
// and after a crash the next start releases what it no longer manages.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;

class StopReleaseTest : public integration::SolvanedTest {
 protected:
  StopReleaseTest() {
    force_battery_by_price();
    use_cases_ = sim->record("availableUseCases");
  }

  Json use_cases_;
};

TEST_F(StopReleaseTest, EveryWayOfStoppingReleasesTheDevices) {
  struct Case {
    const char* name;
    int signal;
    bool close_log = false;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT},
      {"SIGTERM", SIGTERM},
      {"SIGHUP", SIGHUP},
      // solvaned -n | head: the reader goes, the daemon goes on; Ctrl-C then stops it.
      {"closed log pipe", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start({"-d"});
    ASSERT_TRUE(eventually([&] { return forced(); })) << daemon->log_text();
    if (c.close_log) {
      daemon->close_output();
      // Still controlling: cycles go on while every log line fails.
      const auto cycles = sim->calls("Hems.SetSolvaneState");
      ASSERT_TRUE(eventually([&] { return sim->calls("Hems.SetSolvaneState") >= cycles + 3; }));
    }
    daemon->signal(c.signal);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_FALSE(battery_forced());
    EXPECT_FALSE(rod_controlled());
    if (!c.close_log) {
      EXPECT_EQ(daemon->count("Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
    }
  }
}

// nymea falls silent as the daemon stops: past the stop's grace the daemon
// ends the connection itself; what it could not give back stays noted for
// the next start, and one line names it and says why.
TEST_F(StopReleaseTest, AStopPastItsGraceSaysWhatItLeftAndWhy) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << daemon->log_text();
  house_sim::Fault silence;
  silence.kind = house_sim::FaultKind::Delay;
  silence.method = "Integrations.ExecuteAction";
  silence.count = 0;
  silence.seconds = 60;
  sim->inject_fault(silence);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  const std::string why = "The stop ran past its 3 s grace (nymea at ws://127.0.0.1:" + std::to_string(port) +
                          " had not answered Integrations.ExecuteAction): left noted for the next start in the "
                          "house memory (";
  EXPECT_EQ(daemon->count(why), 1) << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for([&](const std::string& line) {
    return line.find(why) != std::string::npos && line.find(" of 'Home battery'") != std::string::npos &&
           line.find(" of 'Heating rod'") != std::string::npos;
  })) << daemon->log_text();
  EXPECT_EQ(daemon->count("closed the connection"), 0) << daemon->log_text();
  sim->clear_faults();
}

// Battery and heating-rod control turned off by the user while no EMS ran:
// after a crash, or after a lost connection whose cleanup could send nothing.
TEST_F(StopReleaseTest, TheNextEmsReleasesWhatItNoLongerManages) {
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "SIGKILL" : "lost connection");
    sim->set_record("availableUseCases", use_cases_);
    auto first = start({"-d"});
    ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
    if (crash) {
      first->signal(SIGKILL);
      ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);
    } else {
      server.stop();
      ASSERT_TRUE(first->wait_for_text("device state(s) stay noted")) << first->log_text();
    }
    ASSERT_TRUE(forced());

    Json fewer = Json::array();
    for (const auto& use_case : use_cases_) {
      if (use_case != "HemsUseCaseBattery" && use_case != "HemsUseCaseHeatingRod") fewer.push_back(use_case);
    }
    sim->set_record("availableUseCases", fewer);
    auto next = crash ? start({"-d"}) : nullptr;
    if (!crash) server.start(port);
    DaemonProcess& daemon = crash ? *next : *first;
    const int loops = crash ? 0 : static_cast<int>(daemon.count("Last loop took"));
    // Released in the first cycle of the next EMS, at the latest in its second.
    ASSERT_TRUE(daemon.wait_for_text("Last loop took", loops + 2)) << daemon.log_text();
    EXPECT_FALSE(battery_forced()) << daemon.log_text();
    EXPECT_FALSE(rod_controlled()) << daemon.log_text();
    EXPECT_EQ(daemon.count("left forced by an earlier run that no longer manages it"), 2) << daemon.log_text();
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }
}

}  // namespace
}  // namespace solvane
