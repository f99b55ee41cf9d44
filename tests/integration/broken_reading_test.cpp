// solvaned against the house simulator while one thing's reading comes
// broken (a required state null or of the wrong type): the grid operator's
// limits act all the same, only what reads the broken figure is held, a thing
// broken for long is let go through the house memory and taken back once its
// readings stay whole, and nothing restarts. Under a consumption limit its
// invariants hold throughout (limit_invariants.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/limit_invariants.hpp"
#include "integration/solvaned_harness.hpp"
#include "solvane/foundation/clock.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;
using Steady = std::chrono::steady_clock;

const char* const kBox = "Grid operator control box";
const char* const kBattery = "Home battery";
// Cycles a wait for the daemon's reaction may take: only failures wait this long.
constexpr std::size_t kCycles = 60;
// Cycles within which a limit's first write follows the control box.
constexpr std::size_t kFewCycles = 6;

class BrokenReadingTest : public integration::SolvanedTest {
 protected:
  void SetUp() override { berlin_.emplace("Europe/Berlin"); }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  // solvaned -n -v from this local time of 21 June 2024 on, in real time,
  // once its first cycle ran; watched from its start (the heat pump's
  // steering asks for Low at night).
  void start_at(int hour) {
    set_summer_hour(hour);
    const auto before = sim->calls("Hems.SetSolvaneState");
    watch_ = std::make_unique<integration::LimitWatch>(*sim);
    watch_->steers("Heat pump", 600.0);
    watch_->start();
    daemon_ = start({"-v"});
    // Its first cycles ran on whole readings.
    ASSERT_TRUE(eventually([&] { return sim->calls("Hems.SetSolvaneState") > before + 1; })) << log();
    watch_->judge();
  }
  // A consumption limit of `value` W starts while the daemon runs (or a
  // production limit): met at the controller's pace.
  void limit_starts(const std::string& limit, double value) {
    if (limit == "Lpc") watch_->pace();
    sim->set_state(kBox, limit == "Lpc" ? "lpcValue" : "lppValue", value);
    sim->set_state(kBox, "is" + limit + "Active", true);
  }
  // The daemon stopped: its exit status, and the invariants judged over its run.
  int stop() {
    watch_->stop();
    const int status = daemon_->stop();
    const std::string broken = watch_->verdict();
    EXPECT_EQ(broken, "") << log();
    return status;
  }

  // At night, a price far below the average: the battery charges from the
  // grid by force, which a consumption limit must lower.
  void charge_the_battery_by_price() {
    force_battery_by_price();
    sim->set_state(kBattery, "batteryLevel", 20);
    sim->set_state("Heat pump", "sgReadyMode", "Off");
  }

  // When something first happened after a change: seconds (printed, not
  // judged: machines differ) and cycles begun since (judged).
  struct Delay {
    double seconds;
    std::size_t cycles;
  };

  // Until the first action matching `match` after `from` (an index into the
  // action log); no value after kCycles cycles.
  std::optional<Delay> delay_to(std::size_t from, const std::function<bool(const house_sim::ActionRecord&)>& match) {
    return delays_to_each(from, {match})[0];
  }

  // For each match, the delay from now until its first action after `from`,
  // watched together; no value for one not seen within kCycles cycles.
  std::vector<std::optional<Delay>> delays_to_each(
      std::size_t from, const std::vector<std::function<bool(const house_sim::ActionRecord&)>>& matches) {
    std::vector<std::optional<Delay>> seen(matches.size());
    const auto start = Steady::now();
    const std::size_t first = cycles();
    within_cycles(kCycles, [&] {
      const Delay now{std::chrono::duration<double>(Steady::now() - start).count(), cycles() - first};
      const auto actions = sim->actions();
      for (std::size_t m = 0; m < matches.size(); ++m) {
        for (std::size_t i = from; i < actions.size() && !seen[m]; ++i) {
          if (matches[m](actions[i])) seen[m] = now;
        }
      }
      return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.has_value(); });
    });
    return seen;
  }

  std::string log() { return daemon_ ? daemon_->log_text() : std::string(); }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<integration::LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
};

// The battery forced to 5000 W by price, lowered by a consumption limit.
bool limits_battery(const house_sim::ActionRecord& a) {
  return a.thing_name == kBattery && a.state_name == "forcePower" && a.value.is_number() && a.value.get<double>() < 4999;
}
bool limits_inverter(const house_sim::ActionRecord& a) {
  return a.thing_name.starts_with("PV ") && (a.state_name == "exportLimit" || a.state_name == "enableExportLimit" ||
                                             a.state_name == "powerLimitProducer" || a.state_name == "activateLpp");
}

// Which thing breaks against which limit: the limit's first write follows the
// control box's change within a few cycles, whatever else is broken, and the
// broken thing's own controller writes nothing meanwhile.
TEST_F(BrokenReadingTest, TheGridOperatorsLimitsActWhateverOtherReadingIsBroken) {
  const struct {
    const char* name;
    int hour;
    const char* thing;
    const char* state;
    Json reported;
    const char* limit;  // "Lpc" or "Lpp"
    double value;       // W
    std::function<bool(const house_sim::ActionRecord&)> limit_write;
  } cases[] = {
      {"inverter broken, consumption limit", 23, "PV garage", "currentPower", nullptr, "Lpc", 1000.0, limits_battery},
      {"heating rod broken, production limit", 12, "Heating rod", "currentPower", "n/a", "Lpp", 500.0,
       limits_inverter},
      {"battery broken, production limit", 12, kBattery, "currentPower", nullptr, "Lpp", 500.0, limits_inverter},
      {"grid meter broken, production limit", 12, "Grid meter", "currentPower", nullptr, "Lpp", 500.0,
       limits_inverter},
      // The battery reads the meter: its set-point is held, but capped by the limit.
      {"grid meter broken, consumption limit", 23, "Grid meter", "currentPower", nullptr, "Lpc", 1000.0,
       limits_battery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_actions();
    if (c.hour == 23) charge_the_battery_by_price();
    start_at(c.hour);
    if (c.hour == 23) {
      ASSERT_TRUE(eventually([&] { return battery_forced(); })) << log();
    }
    sim->break_state(c.thing, c.state, c.reported);
    ASSERT_TRUE(daemon_->wait_for_text("Broken reading from")) << log();
    const std::size_t from = sim->actions().size();
    limit_starts(c.limit, c.value);
    const auto delay = delay_to(from, c.limit_write);
    ASSERT_TRUE(delay.has_value()) << log();
    std::printf("[ measured ] %s: first limit write %.1f s (%zu cycles) after the control box's change\n", c.name,
                delay->seconds, delay->cycles);
    const auto actions = sim->actions();
    for (std::size_t i = from; i < actions.size(); ++i) {
      EXPECT_NE(actions[i].thing_name, c.thing) << "the broken thing's set-point is held";
    }
    EXPECT_LE(delay->cycles, kFewCycles) << "within a few cycles";
    EXPECT_EQ(daemon_->count("Restarting"), 0) << log();
    EXPECT_EQ(stop(), 0) << log();
    daemon_.reset();
    sim->mend_state(c.thing, c.state);
    for (const char* state : {"isLpcActive", "isLppActive"}) sim->set_state(kBox, state, false);
  }
}

// A grid limit that starts only after a thing was let go reaches what is left
// out with it, written without the broken figure, and what it took is given
// back once it ends: the charge point charging "now" left out with its broken
// car; with the broken grid meter, the charge point and the heating rod that
// the let-go handed back to its thermostat, where it heats by itself; a broken
// inverter under a production limit (its share of the allowed export).
TEST_F(BrokenReadingTest, ALimitStartingAfterTheLetGoReachesWhatIsLeftOut) {
  using Match = std::function<bool(const house_sim::ActionRecord&)>;
  const Match charger_back = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "Charge point" &&
           ((a.state_name == "power" && a.value == true) || (a.state_name == "maxChargingCurrent" && a.value == 16));
  };
  const Match charger_cut = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "Charge point" &&
           ((a.state_name == "power" && a.value == false) ||
            (a.state_name == "maxChargingCurrent" && a.value.is_number() && a.value.get<double>() < 16));
  };
  const Match rod_taken = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "Heating rod" && a.state_name == "activateControlConsumer" && a.value == true;
  };
  const Match rod_back = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "Heating rod" && a.state_name == "activateControlConsumer" && a.value == false;
  };
  const Match roof = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "PV roof south" && limits_inverter(a);
  };
  const Match roof_back = [](const house_sim::ActionRecord& a) {
    return a.thing_name == "PV roof south" && a.state_name == "enableExportLimit" && a.value == false;
  };
  const struct {
    const char* name;
    int hour;
    const char* thing;
    const char* state;
    const char* let_go;  // the let-go line's start
    const char* limit;   // "Lpc" or "Lpp"
    double value;        // W
    std::vector<Match> limit_writes;
    std::vector<Match> given_back;
  } cases[] = {
      {"car broken, consumption limit", 22, "Family car", "batteryLevel", "No whole reading from 'Family car'", "Lpc",
       1000.0, {charger_cut}, {charger_back}},
      {"grid meter broken, consumption limit", 22, "Grid meter", "currentPower", "No whole reading from 'Grid meter'",
       "Lpc", 1000.0, {charger_cut, rod_taken}, {charger_back, rod_back}},
      {"inverter broken, production limit", 12, "PV roof south", "currentPower", "No whole reading from 'PV roof south'",
       "Lpp", 500.0, {roof}, {roof_back}},
  };
  // On its own thermostat the rod heats with 3 kW.
  Json rod = integration::example_thing("Heating rod");
  rod["model"]["ownPower"] = 3000;
  sim->remove_thing("Heating rod");
  sim->add_thing(rod);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_actions();
    // Charging "now": the charger at its highest current.
    auto charging = sim->record("chargingConfigurations");
    charging[0]["optimizationMode"] = 0;
    sim->set_record("chargingConfigurations", charging);
    start_at(c.hour);
    if (c.hour == 22) {
      ASSERT_TRUE(eventually([&] { return sim->state("Charge point", "maxChargingCurrent") == 16; })) << log();
    }
    sim->break_state(c.thing, c.state);
    ASSERT_TRUE(daemon_->wait_for_text(c.let_go)) << log();
    const std::size_t from = sim->actions().size();
    limit_starts(c.limit, c.value);
    // The first within a few cycles; the others as the limit walks down the
    // priorities to them.
    std::size_t first = kCycles;
    for (const auto& delay : delays_to_each(from, c.limit_writes)) {
      ASSERT_TRUE(delay.has_value()) << log();
      std::printf("[ measured ] %s: limit write to what is left out %.1f s (%zu cycles) after the control box's "
                  "change\n",
                  c.name, delay->seconds, delay->cycles);
      first = std::min(first, delay->cycles);
    }
    EXPECT_LE(first, kFewCycles) << "within a few cycles";
    if (c.limit_writes.size() > 1) {
      // Walked down with the others: within the limit, not just under control.
      const auto rod_draw = [&] { return sim->overview().value("heatingRod", 0.0); };  // W
      EXPECT_TRUE(eventually([&] { return rod_draw() <= c.value; })) << log();
      std::printf("[ measured ] %s: the rod draws %.0f W\n", c.name, rod_draw());
    }
    // Lifted: what the limit took is given back while the thing stays broken.
    const std::size_t lifted = sim->actions().size();
    sim->set_state(kBox, std::string("is") + c.limit + "Active", false);
    for (const Match& back : c.given_back) EXPECT_TRUE(delay_to(lifted, back)) << log();
    EXPECT_EQ(daemon_->count("Restarting"), 0) << log();
    EXPECT_EQ(stop(), 0) << log();
    daemon_.reset();
    sim->mend_state(c.thing, c.state);
  }
}

// A limit the control box ends is lifted while the box's other states read
// broken; one it holds stays in force. Judged by the house: the battery the
// price charges at 5000 W and, while the limit stands, its invariants.
TEST_F(BrokenReadingTest, ALimitTheBoxEndsIsLiftedWhileItsValueReadsBroken) {
  constexpr double kLimit = 1000.0;  // W
  charge_the_battery_by_price();
  sim->set_state(kBox, "lpcValue", kLimit);
  sim->set_state(kBox, "isLpcActive", true);
  start_at(23);
  // Met from the first cycle on, the battery held by force within it (once
  // the limit ends it charges at 5000 W, below).
  ASSERT_TRUE(eventually([&] { return battery_forced(); })) << log();
  sim->break_state(kBox, "lpcValue");
  ASSERT_TRUE(daemon_->wait_for_text("Broken reading from 'Grid operator control box'")) << log();
  // Held at the limit while it is in force.
  ASSERT_TRUE(wait_cycles(6)) << log();
  sim->set_state(kBox, "isLpcActive", false);
  EXPECT_TRUE(eventually([&] { return sim->state(kBattery, "currentPower") == 5000.0; }))
      << sim->state(kBattery, "currentPower").dump() << "\n" << log();
  EXPECT_EQ(daemon_->count("Restarting"), 0) << log();
  EXPECT_EQ(stop(), 0) << log();
}

// Broken for longer than 30 s: what the battery was forced to is released
// through the house memory and the battery is left out (nymea sees ERROR);
// once its readings stayed whole for 10 s it is steered again.
TEST_F(BrokenReadingTest, AThingBrokenForLongIsLetGoAndTakenBackOnceWhole) {
  charge_the_battery_by_price();
  start_at(23);
  ASSERT_TRUE(eventually([&] { return battery_forced(); })) << log();
  sim->break_state(kBattery, "currentPower");
  ASSERT_TRUE(daemon_->wait_for_text("No whole reading from 'Home battery'")) << log();
  EXPECT_TRUE(eventually([&] { return !battery_forced(); })) << log();
  EXPECT_TRUE(eventually([&] {
    const auto state = sim->record("solvaneState");
    return state.is_object() && state.value("currentState", "").find("\"operating_state\": 80") != std::string::npos;
  })) << sim->record("solvaneState").dump();
  sim->mend_state(kBattery, "currentPower");
  ASSERT_TRUE(daemon_->wait_for_text("is steered again")) << log();
  EXPECT_TRUE(eventually([&] { return battery_forced(); })) << log();
  EXPECT_EQ(daemon_->count("Restarting"), 0) << log();
  EXPECT_EQ(daemon_->stop(), 0) << log();
  EXPECT_FALSE(battery_forced());
}

// SIGTERM while a reading is broken: everything is released (the time it
// takes is printed, not judged: machines differ).
TEST_F(BrokenReadingTest, AStopWhileAReadingIsBrokenReleasesEverything) {
  charge_the_battery_by_price();
  start_at(23);
  ASSERT_TRUE(eventually([&] { return forced(); })) << log();
  sim->break_state("Grid meter", "currentPower");
  ASSERT_TRUE(daemon_->wait_for_text("Broken reading from 'Grid meter'")) << log();
  const auto stop = Steady::now();
  EXPECT_EQ(daemon_->stop(), 0) << log();
  const double took = std::chrono::duration<double>(Steady::now() - stop).count();
  std::printf("[ measured ] stop while the meter's reading is broken: %.1f s\n", took);
  EXPECT_FALSE(battery_forced());
  EXPECT_FALSE(rod_controlled());
}

}  // namespace
}  // namespace solvane
