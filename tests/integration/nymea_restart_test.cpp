// solvaned -n against a nymea that restarts again and again: the lost
// connection is one lasting condition, not a line per write that can no
// longer go through, and what the daemon forced stays noted and is released
// once nymea is back.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;

class NymeaRestartTest : public integration::SolvanedTest {
 protected:
  static constexpr const char* kBattery = "Home battery";

  // nymea goes and comes back at once, as a restarting server does: the
  // daemon notices at its next request, connects again, and its new main
  // loop (which publishes the daemon's state first) runs two cycles before
  // the next restart.
  bool restart_nymea() {
    const auto published = sim->calls("Hems.SetSolvaneState");
    server.stop();
    server.start(port);
    return eventually([&] { return sim->calls("Hems.SetSolvaneState") > published; }) && wait_cycles(2);
  }

  // What the daemon said at warning level or above since line `from`.
  static std::vector<std::string> said_since(DaemonProcess& daemon, std::size_t from) {
    std::vector<std::string> lines;
    const auto log = daemon.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& line = log[i];
      if (line.find(" WARNING ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Writes of the battery's forced power that nymea took, from action `from` on.
  std::vector<bool> force_power_writes(std::size_t from) const {
    std::vector<bool> values;
    const auto actions = sim->actions();
    for (std::size_t i = from; i < actions.size(); ++i) {
      const auto& action = actions[i];
      if (action.thing_name == kBattery && action.state_name == "enableForcePower" &&
          action.thing_error == "ThingErrorNoError") {
        values.push_back(action.value.get<bool>());
      }
    }
    return values;
  }
};

// The battery forced by price and the rod under external control while nymea
// restarts ten times: no line for each write the lost connection stops, a few
// lines for the lot; the price going up while nymea is away, the battery is
// released once it is back, and a stop then releases the rest.
TEST_F(NymeaRestartTest, ARestartingNymeaIsOneConditionAndTheBatteryIsReleasedAfterIt) {
  // Passes that keep failing back off (1, 2, 4 ... s): a few restarts show it.
  constexpr int kRestarts = 6;
  force_battery_by_price();
  auto daemon = start({});
  ASSERT_TRUE(eventually([&] { return forced(); })) << daemon->log_text();
  ASSERT_TRUE(wait_cycles(3)) << daemon->log_text();
  const std::size_t from = daemon->log().size();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRestarts; ++i) ASSERT_TRUE(restart_nymea()) << "restart " << i << "\n" << daemon->log_text();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  // Still forced: what the daemon forced is not dropped while nymea comes and goes.
  EXPECT_TRUE(forced());

  // Nothing but the lost connection is said: no line for each write it
  // stops (no cleanup errors, no "Charging target not reached"), and what the
  // new pass finds (the charge point's clamped current, the health report's
  // empty battery logs) goes on from the pass before instead of being news.
  const auto said = said_since(*daemon, from);
  for (const auto& line : said) {
    // The house's own lasting condition (PV-optimised charging without the
    // optimizer) goes on at its pace of once a minute.
    if (line.find("WSOLVANE0043") != std::string::npos) continue;
    EXPECT_NE(line.find("Trying to reconnect to nymea..."), std::string::npos) << line << "\n" << daemon->log_text();
  }
  // One condition: logged when it starts and ends, when it comes back soon,
  // and then a few lines a minute while it flaps (each new text at once, up
  // to three a minute, and the end of each spell logged). Loose, and looser
  // on a slow machine; before, each restart cost about ten lines.
  EXPECT_LE(said.size(), 10 * static_cast<std::size_t>(minutes.count() + 1)) << daemon->log_text();

  // nymea goes once more; meanwhile the price rises above the battery's
  // threshold. The battery's own controller releases it after the reconnect.
  const std::size_t actions = sim->actions().size();
  server.stop();
  sim->set_state("Dynamic tariff", "currentTotalCost", 35.0);
  server.start(port);
  ASSERT_TRUE(eventually([&] { return !battery_forced(); })) << daemon->log_text();
  EXPECT_EQ(force_power_writes(actions), std::vector<bool>{false}) << daemon->log_text();
  // A stop over a live connection still gives back everything.
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
  EXPECT_FALSE(rod_controlled());
}

}  // namespace
}  // namespace solvane
