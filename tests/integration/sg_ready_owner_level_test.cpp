// An SG-Ready heat pump that its owner raises under a consumption limit
// standing since the start: solvaned -n against the house simulator, judged
// on the powers the simulator computes. The start caps the pump where it
// stands unless it stands at the highest level the thing itself can take,
// whatever standard it reads; a level its owner sets after the daemon's own
// change is under no dwell. The owner's raise goes back at once, and
// nothing else is cut for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/limit_invariants.hpp"
#include "integration/solvaned_harness.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::Json;

const char* const kRaiseBox = "Grid operator control box";
const char* const kRaisePump = "Heat pump";
const char* const kRaiseRod = "Heating rod";

// One moment of the house.
struct OwnerSeen {
  std::size_t cycle;  // cycles begun since the owner's raise
  double limited;     // W the controllable devices draw
  double rod;         // W
  std::string pump;   // sgReadyMode
};

class SgReadyOwnerLevelTest : public integration::SolvanedTest {
 protected:
  void SetUp() override {
    berlin_.emplace("Europe/Berlin");
    watch_ = std::make_unique<integration::LimitWatch>(*sim);
  }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  double number(const char* thing, const char* state) {
    const Json value = sim->state(thing, state);
    return value.is_number() ? value.get<double>() : 0.0;
  }
  OwnerSeen look(std::size_t mark) {
    const Json mode = sim->state(kRaisePump, "sgReadyMode");
    return {cycles() - mark, integration::controllable_draw(*sim), number(kRaiseRod, "currentPower"),
            mode.is_string() ? mode.get<std::string>() : mode.dump()};
  }

  std::string report(const std::string& what, const std::vector<OwnerSeen>& seen) const {
    std::string text = what + "\nseen (cycle, limited W, rod W, heat pump):";
    // The first sample of each cycle, and any that shows the pump moved.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const OwnerSeen& s = seen[i];
      if (i > 0 && s.cycle == seen[i - 1].cycle && s.pump == seen[i - 1].pump) continue;
      text += fmt::format(" [{} {:.0f} {:.0f} {}]", s.cycle, s.limited, s.rod, s.pump);
    }
    text += "\nlog tail:\n";
    if (daemon_) {
      const auto lines = daemon_->log();
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    }
    return text;
  }

  std::unique_ptr<integration::DaemonProcess> daemon_;
  std::unique_ptr<integration::LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
};

// A night under 3000 W (aim 2970 W): the pump of standard "2.0" (read as
// 1.1, whose top level is 3) at its owner's level 3, its optimization off,
// the rod on its own thermostat at 1500 W. The thing lists level 4 among its
// possible values, so the start caps the pump at 3; its optimization off
// then takes it to 2. Its owner's 4, set after that move, is no level of the
// daemon's and under no dwell: it goes back within the cycle that reads it,
// and the rod keeps what it draws.
TEST_F(SgReadyOwnerLevelTest, OwnersRaiseUnderAStandingLimitGoesBackAtOnce) {
  sim->set_state("Charge point", "pluggedIn", false);
  sim->set_state("Home battery", "batteryLevel", 0);
  Json switches = sim->record("switchConfigurations");
  switches[0]["optimizationMode"] = "OptimizationModeNoControl";
  sim->set_record("switchConfigurations", switches);
  Json heating = sim->record("heatingConfigurations");
  heating[0]["optimizationMode"] = "OptimizationModeOff";
  sim->set_record("heatingConfigurations", heating);
  sim->set_state(kRaisePump, "sgReadyStandard", "2.0");
  sim->set_state(kRaisePump, "sgReadyMode", "Standard", false);
  rod_on_thermostat(1500.0);
  sim->set_state(kRaiseBox, "lpcValue", 3000.0);
  sim->set_state(kRaiseBox, "isLpcActive", true);
  set_summer_hour(22);
  // Its optimization off asks for Low: the start's move there is no cut.
  watch_->steers(kRaisePump, 600.0);
  watch_->start();
  daemon_ = start({getenv("OWNER_DEBUG") ? "-d" : "-v"});
  ASSERT_TRUE(running()) << report("no cycle ran", {});
  ASSERT_TRUE(wait_cycles(2)) << report("the cycles stopped", {});
  watch_->judge();
  const bool capped = daemon_->wait_for([](const std::string& line) {
    return line.find("'Heat pump' {") != std::string::npos &&
           line.ends_with("limited to SG-Ready 3 (consumption limit).");
  });
  EXPECT_TRUE(capped) << report("the start set no cap", {});
  // The pump at 2, the rod keeping what it draws: nothing was cut for a
  // level its own steering leaves.
  ASSERT_TRUE(wait_cycles(12)) << report("the cycles stopped", {});
  ASSERT_EQ(sim->state(kRaisePump, "sgReadyMode"), "Low") << report("not at SG-Ready 2", {});
  const double rod_before = number(kRaiseRod, "currentPower");
  ASSERT_GE(rod_before, 1450.0) << report("the rod not given back its draw", {});

  const std::size_t mark = change([&] { sim->set_state(kRaisePump, "sgReadyMode", "High", false); });
  std::vector<OwnerSeen> seen;
  ASSERT_TRUE(eventually([&] {
    seen.push_back(look(mark));
    return seen.back().cycle > 30;
  })) << report("the cycles stopped", seen);

  // The cycle counted at the raise and the one that reads it may see it;
  // from the next one on the pump is at 3 at the most.
  std::optional<std::size_t> high;
  for (const OwnerSeen& s : seen) {
    if (!high && s.cycle >= 2 && s.pump == "High") high = s.cycle;
  }
  EXPECT_FALSE(high) << report(fmt::format("cycle {}: the heat pump at High", high.value_or(0)), seen);
  // Over the aim no longer than a cycle, and no cut the room did not need:
  // the rod keeps what it draws.
  watch_->stop();
  const std::string broken = watch_->verdict();
  EXPECT_EQ(broken, "") << report(broken, seen);
  double rod_least = rod_before;
  for (const OwnerSeen& s : seen) rod_least = std::min(rod_least, s.rod);
  EXPECT_GE(seen.back().rod, rod_before - 50.0) << report("the rod not given its draw back", seen);
  std::printf("[ measured ] rod %.0f W before the raise, at least %.0f W after it, %.0f W at the end\n", rod_before,
              rod_least, seen.back().rod);
}

}  // namespace
}  // namespace solvane
