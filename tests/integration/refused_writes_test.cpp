// solvaned -n against the house simulator at night under a consumption limit
// standing at the start, while nymea refuses the writes of one thing (or of
// every thing) for a while: a write the limit needs is tried in every cycle
// that asks for it, so it lands within two cycles of nymea taking writes
// again; the stop sends every give-back, and what nymea refuses at the stop
// stays noted in the house memory and is named in the stop's line; a device
// whose limit nymea refuses is counted at what it draws, so the others are
// cut for it. Throughout, the consumption limit's invariants hold
// (limit_invariants.hpp), counting a device whose writes nymea refuses at
// what it draws.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/limit_invariants.hpp"
#include "integration/solvaned_harness.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::Json;

class RefusedWritesTest : public integration::SolvanedTest {
 protected:
  static constexpr const char* kBox = "Grid operator control box";
  static constexpr const char* kBattery = "Home battery";
  static constexpr const char* kRod = "Heating rod";
  static constexpr const char* kPump = "Heat pump";
  static constexpr const char* kCharger = "Charge point";

  void SetUp() override { berlin_.emplace("Europe/Berlin"); }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  // A night: the battery empty, the pool pump its owner's; the charger
  // charging at 16 A on three phases as its owner switched it on, the heat
  // pump at its owner's High and the rod on its own thermostat at 2 500 W.
  // Watched from here, the heat pump's steering asking for Low.
  void busy_night() {
    watch_ = std::make_unique<integration::LimitWatch>(*sim);
    watch_->steers(kPump, 600.0);
    watch_->steers_once(kCharger, 0.0);  // the start switches it off, reading its configuration
    sim->set_state(kBattery, "batteryLevel", 0);
    Json switches = sim->record("switchConfigurations");
    switches[0]["optimizationMode"] = "OptimizationModeNoControl";
    sim->set_record("switchConfigurations", switches);
    charger_charging_by_owner();
    sim->set_state(kPump, "sgReadyMode", "High", false);
    rod_on_thermostat(2500.0);
  }

  // nymea refuses the writes of `thing` (every thing: empty) until cleared,
  // each answer after `seconds`.
  void refuse(const std::string& thing, double seconds = 0) {
    watch_->refused(thing);
    house_sim::Fault refusal;
    refusal.kind = house_sim::FaultKind::ThingError;
    refusal.method = "Integrations.ExecuteAction";
    refusal.thing = thing;
    refusal.count = 0;
    refusal.seconds = seconds;
    refusal.error = "ThingErrorHardwareNotAvailable";
    sim->inject_fault(refusal);
  }

  // The daemon started at 22:00 under a consumption limit of `limit` W.
  void launch(double limit) {
    sim->set_state(kBox, "lpcValue", limit);
    sim->set_state(kBox, "isLpcActive", true);
    set_summer_hour(22);
    published_ = sim->calls("Hems.SetSolvaneState");
    watch_->start();
    daemon_ = start({"-v"});
  }
  // This start's first cycle ran.
  bool first_cycle_ran() {
    return eventually([&] { return sim->calls("Hems.SetSolvaneState") > published_; });
  }
  // nymea takes the writes of `thing` again.
  void take_writes(const std::string& thing) {
    sim->clear_faults();
    watch_->takes(thing);
  }
  // The daemon stopped, its exit status; the invariants judged over its run.
  int stop() {
    watch_->stop();
    const int status = daemon_->stop();
    const std::string broken = watch_->verdict();
    EXPECT_EQ(broken, "") << daemon_->log_text();
    return status;
  }

  // The simulator's time of the first write to `thing` that nymea took at or
  // after `since`; none.
  std::optional<double> first_taken(const std::string& thing, double since) {
    for (const auto& action : sim->actions()) {
      if (action.thing_name == thing && action.time >= since && action.thing_error == "ThingErrorNoError") {
        return action.time;
      }
    }
    return std::nullopt;
  }

  // The writes to `thing` nymea refused so far.
  std::size_t refused_tries(const std::string& thing) {
    const auto actions = sim->actions();
    return static_cast<std::size_t>(std::count_if(actions.begin(), actions.end(), [&](const auto& action) {
      return action.thing_name == thing && action.thing_error != "ThingErrorNoError";
    }));
  }

  // The house memory's notes as the daemon left them: "<state> of <thing id>".
  std::vector<std::string> noted() {
    std::vector<std::string> notes;
    const std::string path = house_file();
    if (path.empty()) return notes;
    std::ifstream file(path);
    const Json memory = Json::parse(file, nullptr, false);
    if (!memory.is_object() || !memory.contains("notes")) return notes;
    for (const auto& note : memory["notes"]) {
      notes.push_back(note.value("state", std::string()) + " of " + note.value("thingId", std::string()));
    }
    return notes;
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<integration::LimitWatch> watch_;
  std::size_t published_ = 0;
  std::optional<testing::ScopedTimeZone> berlin_;
};

// nymea refuses one thing's writes for the first 40 cycles (20 s) or more of
// a consumption limit of 1 000 W standing at the start, and takes them again
// right after a refused try: the write the limit needs of it lands within
// two cycles, not at its next try after a back-off.
TEST_F(RefusedWritesTest, ALimitWriteLandsWithinTwoCyclesOfNymeaTakingWritesAgain) {
  for (const char* thing : {kCharger, kRod, kPump}) {
    SCOPED_TRACE(thing);
    busy_night();
    refuse(thing);
    launch(1000.0);
    ASSERT_TRUE(first_cycle_ran()) << daemon_->log_text();
    // The first cuts count the refused device as cut; the next learn it is not.
    ASSERT_TRUE(wait_cycles(6)) << daemon_->log_text();
    watch_->judge();
    ASSERT_TRUE(wait_cycles(34)) << daemon_->log_text();
    const std::size_t tried = refused_tries(thing);
    ASSERT_TRUE(while_cycling([&] { return refused_tries(thing) > tried; })) << daemon_->log_text();
    const double cleared = sim->now();
    const std::size_t mark = change([&] { take_writes(thing); });
    ASSERT_TRUE(cycles_ended(mark, 2)) << daemon_->log_text();
    const auto landed = first_taken(thing, cleared);
    std::printf("[ measured ] %s: its limit write landed %s after nymea took writes again\n", thing,
                landed ? fmt::format("{:.1f} s", *landed - cleared).c_str() : "not within 2 cycles");
    EXPECT_TRUE(landed) << daemon_->log_text();
    EXPECT_EQ(stop(), 0) << daemon_->log_text();
    daemon_.reset();
    sim->clear_actions();
  }
}

// nymea refuses the charger's writes under a consumption limit of 1 000 W,
// each refusal after 2 s: the pause the limit needs is tried again only once
// as long has passed as its refusal took, so the loop spends at most half its
// time waiting for it, and at least every other cycle tries nothing slow.
TEST_F(RefusedWritesTest, ASlowRefusalOfALimitWriteHoldsAtMostHalfTheLoop) {
  busy_night();
  refuse(kCharger, 2.0);
  launch(1000.0);
  ASSERT_TRUE(running()) << daemon_->log_text();
  ASSERT_TRUE(wait_cycles(4)) << daemon_->log_text();
  watch_->judge();
  const std::size_t cycles_before = cycles();
  const std::size_t tries_before = refused_tries(kCharger);
  const double since = sim->now();
  ASSERT_TRUE(wait_cycles(16)) << daemon_->log_text();
  const double span = sim->now() - since;
  const std::size_t cycled = cycles() - cycles_before;
  const std::size_t tried = refused_tries(kCharger) - tries_before;
  std::printf("[ measured ] charger refused after 2 s: %zu cycles in %.1f s (%.0f a minute), %zu refused tries\n",
              cycled, span, cycled * 60.0 / span, tried);
  EXPECT_GE(tried, 1u) << daemon_->log_text();
  EXPECT_LE(tried, cycled / 2 + 1) << daemon_->log_text();
  take_writes(kCharger);
  EXPECT_EQ(stop(), 0) << daemon_->log_text();
}

// The stop sends every give-back, whatever nymea refused before. Under a
// consumption limit of 1 000 W:
// - the charger's writes refused for the first 60 cycles (30 s): a stop while
//   nymea still refuses them leaves its switch-off noted in the house memory
//   for the next start, and the stop's line says so;
// - the limit ended while nymea refuses the rod's writes: the rod's
//   give-back, a raise no limit needs, is refused until its next try waits
//   8 s; a stop one cycle after nymea takes writes again sends it all the
//   same, and nothing stays noted.
TEST_F(RefusedWritesTest, TheStopSendsEveryGiveBackOrLeavesItNoted) {
  {
    SCOPED_TRACE("refused at the stop");
    const std::string charger = sim->thing_id(kCharger);
    busy_night();
    refuse(kCharger);
    launch(1000.0);
    ASSERT_TRUE(first_cycle_ran()) << daemon_->log_text();
    ASSERT_TRUE(wait_cycles(6)) << daemon_->log_text();
    watch_->judge();
    ASSERT_TRUE(wait_cycles(54)) << daemon_->log_text();
    EXPECT_EQ(stop(), 0) << daemon_->log_text();
    const auto notes = noted();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "power of " + charger), notes.end())
        << ::testing::PrintToString(notes);
    EXPECT_EQ(daemon_->count("nymea refused power of 'Charge point'"), 1) << daemon_->log_text();
    daemon_.reset();
    sim->clear_faults();
    sim->clear_actions();
  }
  {
    SCOPED_TRACE("a give-back no limit needs, taken again before the stop");
    busy_night();
    launch(1000.0);
    ASSERT_TRUE(first_cycle_ran()) << daemon_->log_text();
    ASSERT_TRUE(while_cycling([&] { return rod_controlled(); })) << daemon_->log_text();
    ASSERT_TRUE(wait_cycles(2)) << daemon_->log_text();
    watch_->judge();
    refuse(kRod);
    sim->set_state(kBox, "isLpcActive", false);
    const auto give_backs_refused = [&] {
      const auto actions = sim->actions();
      return std::count_if(actions.begin(), actions.end(), [](const house_sim::ActionRecord& a) {
        return a.thing_name == kRod && a.state_name == "activateControlConsumer" && a.value == false &&
               a.thing_error != "ThingErrorNoError";
      });
    };
    // Right after its fourth refusal: the next try waits 8 s.
    ASSERT_TRUE(while_cycling([&] { return give_backs_refused() >= 4; })) << daemon_->log_text();
    const std::size_t mark = change([&] { take_writes(kRod); });
    ASSERT_TRUE(cycles_ended(mark, 1)) << daemon_->log_text();
    ASSERT_EQ(sim->state(kRod, "activateControlConsumer"), true) << "given back before the stop";
    EXPECT_EQ(stop(), 0) << daemon_->log_text();
    EXPECT_EQ(sim->state(kRod, "activateControlConsumer"), false) << daemon_->log_text();
    const auto notes = noted();
    EXPECT_EQ(std::find(notes.begin(), notes.end(), "activateControlConsumer of " + sim->thing_id(kRod)), notes.end())
        << ::testing::PrintToString(notes);
  }
}

// Night, the charger, the heat pump and the rod drawing under a consumption
// limit of 3 000 W standing at the start, nymea refusing every write to the
// rod: the rod draws its 2 500 W whatever its limit says, so the others are
// cut for it and the controllable devices keep within the limit.
TEST_F(RefusedWritesTest, TheOthersAreCutForARodWhoseWritesNymeaRefuses) {
  busy_night();
  refuse(kRod);
  launch(3000.0);
  ASSERT_TRUE(running()) << daemon_->log_text();
  // The first cut counts the rod as cut; the next cycles learn that nymea
  // refuses it: from there within the aim (the invariants at the stop).
  ASSERT_TRUE(wait_cycles(6)) << daemon_->log_text();
  watch_->judge();
  double most = 0.0;
  double last = 0.0;
  const std::size_t until = cycles() + 60;
  while (cycles() < until && wait_cycles(1)) {
    last = integration::controllable_draw(*sim);
    most = std::max(most, last);
  }
  std::printf("[ measured ] rod refused under 3000 W: the controllable devices drew up to %.0f W, last %.0f W\n", most,
              last);
  EXPECT_EQ(stop(), 0) << daemon_->log_text();
}

}  // namespace
}  // namespace solvane
