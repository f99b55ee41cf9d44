// How far a grid limit cuts, judged on the house as the simulator computes
// it: solvaned -n against the house simulator, one row per house. A limit
// standing at the start is met from the first cycle's writes and cuts no
// further than the room requires, lowest priority first whether a device's
// draw was read or not (an SG-Ready heat pump to the highest level that
// fits); a raise that takes a lower priority's room comes with its cut, and
// one that takes nothing (a charger its controller keeps off) cuts nothing;
// a device that starts under a standing limit starts within the room; a
// consumption limit's invariants hold throughout (limit_invariants.hpp); a
// production limit left above its inverter's output, once the export goes
// over the limit, is lowered from the output at the controller's pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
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

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;
using integration::LimitWatch;
using CutSteady = std::chrono::steady_clock;

const char* const kCutBox = "Grid operator control box";
const char* const kCutMeter = "Grid meter";
const char* const kCutBattery = "Home battery";
const char* const kCutPump = "Heat pump";
const char* const kCutCharger = "Charge point";
const char* const kCutGarage = "PV garage";  // production limit

class GridLimitCutTest;

struct CutRow {
  const char* name;  // the test's name
  bool lpc;          // a consumption limit, else a production limit
  double limit;      // W, standing at the start
  // The house before the start.
  std::function<void(GridLimitCutTest&)> house;
  // After the first cycles: brings the house to the case and returns what
  // it leaves to the controller, which closes it at its pace: the excess
  // over the limit's target (> 0), or the room under it (< 0). None: the
  // limit is met at once.
  std::function<std::optional<double>(GridLimitCutTest&)> then;
  // W the watched figure keeps to as each cycle begins: not cut further than
  // the room requires.
  double lowest;
  const char* pump_mode;          // the heat pump's sgReadyMode throughout, or null
  std::size_t cycles = 80;        // watched (40 s at the daemon's pace)
  // W the watched figure has reached when the watch ends, and the heat
  // pump's sgReadyMode then (none: not checked).
  std::optional<double> ends_at_least = std::nullopt;
  const char* pump_end = nullptr;
  // An sgReadyMode the heat pump never shows while watched, or null.
  const char* pump_never = nullptr;
  // W the limit is moved to after the first cycles (0: it stays): the
  // watched figure then keeps to it.
  double limit_later = 0.0;
};

void PrintTo(const CutRow& row, std::ostream* out) { *out << row.name; }

// One moment of the house.
struct CutSeen {
  double at;          // s since the watch began
  std::size_t cycle;  // cycles begun since then
  double watched;     // W: the limited consumption, or the export
  std::string pump;   // the heat pump's sgReadyMode
};

class GridLimitCutTest : public integration::SolvanedTest, public ::testing::WithParamInterface<CutRow> {
 public:
  using integration::SolvanedTest::car_plugged_in;
  using integration::SolvanedTest::rod_on_thermostat;
  double number(const std::string& thing, const std::string& state) {
    const Json value = sim->state(thing, state);
    return value.is_number() ? value.get<double>() : 0.0;
  }
  // The controllable devices' consumption, or the export.
  double watched() { return GetParam().lpc ? integration::controllable_draw(*sim) : -number(kCutMeter, "currentPower"); }
  // The limit in force while watched, and the consumption its controller
  // aims at, or the allowed export.
  double limit() const { return GetParam().limit_later > 0 ? GetParam().limit_later : GetParam().limit; }
  double target() const { return limit() * 0.99; }

  // Owners' settings of a quiet night or noon: nothing else draws or takes
  // the surplus. At night the heat pump's steering asks for Low.
  void quiet_house() {
    watch_->steers(kCutPump, 600.0);
    sim->set_state(kCutCharger, "pluggedIn", false);
    sim->set_state(kCutBattery, "batteryLevel", GetParam().lpc ? 0 : 100);
    Json switches = sim->record("switchConfigurations");
    switches[0]["optimizationMode"] = "OptimizationModeNoControl";
    sim->set_record("switchConfigurations", switches);
  }
  // The charger charging by its owner's switch: the start switches it off
  // as its controller reads its configuration.
  void charger_charging_by_owner() {
    integration::SolvanedTest::charger_charging_by_owner();
    watch_->steers_once(kCutCharger, 0.0);
  }
  // The pump's owner set this level.
  void pump_at(const char* mode) { sim->set_state(kCutPump, "sgReadyMode", mode, false); }
  // The pump's optimization follows the price, tonight below its threshold:
  // it asks for SG-Ready 3 ("Standard", 1800 W) rather than the night's 2.
  void pump_on_cheap_price() {
    heat_pump_on_cheap_price();
    watch_->steers(kCutPump, 1800.0);
  }
  // The battery's price schedule, the price between its thresholds: it holds.
  void battery_held_by_price() {
    force_battery_by_price();
    sim->set_state("Dynamic tariff", "currentTotalCost", 25.0);
  }
  // The consumption limit lifted for a few cycles and back: it starts while
  // the daemon runs, as the house's limits do, met at the controller's pace.
  void limit_starts_again() {
    sim->set_state(kCutBox, "isLpcActive", false);
    EXPECT_TRUE(wait_cycles(4));
    watch_->pace();
    sim->set_state(kCutBox, "isLpcActive", true);
    EXPECT_TRUE(wait_cycles(6));
  }
  // PV garage the only inverter: PV roof south and its configuration gone.
  void garage_alone() {
    const std::string roof = sim->thing_id("PV roof south");
    Json pv_configs = Json::array();
    for (const auto& config : sim->record("pvConfigurations")) {
      if (config["pvThingId"] != roof) pv_configs.push_back(config);
    }
    sim->set_record("pvConfigurations", pv_configs);
    sim->remove_thing("PV roof south");
  }

  bool wait_cycles_for(std::size_t n) { return wait_cycles(n); }
  house_sim::Simulator& house() { return *sim; }

 protected:
  void SetUp() override {
    berlin_.emplace("Europe/Berlin");
    watch_ = std::make_unique<LimitWatch>(*sim);
  }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  void launch() {
    const CutRow& row = GetParam();
    if (row.lpc) {
      sim->set_state(kCutBox, "lpcValue", row.limit);
      sim->set_state(kCutBox, "isLpcActive", true);
    } else {
      sim->set_state(kCutBox, "lppValue", row.limit);
      sim->set_state(kCutBox, "isLppActive", true);
    }
    set_summer_hour(row.lpc ? 22 : 12);
    watch_->start();
    daemon_ = start({getenv("CUT_DEBUG") ? "-d" : "-v"});
  }

  // Once the first cycle's writes are in: the next cycle has published.
  bool first_cycle_written(std::size_t published) {
    if (!eventually([&] { return sim->calls("Hems.SetSolvaneState") > published + 1; })) return false;
    const std::size_t first = cycles();
    return eventually([&] { return cycles() > first + 1; });
  }

  std::string report(const std::string& what, const std::vector<CutSeen>& seen) {
    std::string text = fmt::format("row: {}\n{}\nseen (s, cycle, {} W, heat pump):", GetParam().name, what,
                                   GetParam().lpc ? "limited consumption" : "export");
    const std::size_t step = std::max<std::size_t>(1, seen.size() / 40);
    for (std::size_t i = 0; i < seen.size(); i += step) {
      text += fmt::format(" [{:.1f} {} {:.0f} {}]", seen[i].at, seen[i].cycle, seen[i].watched, seen[i].pump);
    }
    text += "\nlog tail:\n";
    if (daemon_) {
      const auto lines = daemon_->log();
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    }
    return text;
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
};

TEST_P(GridLimitCutTest, Cut) {
  const CutRow& row = GetParam();
  quiet_house();
  row.house(*this);
  const std::size_t published = sim->calls("Hems.SetSolvaneState");
  launch();
  ASSERT_TRUE(first_cycle_written(published)) << report("no cycle ran", {});
  watch_->judge();
  if (row.limit_later > 0) {
    ASSERT_TRUE(wait_cycles(4));
    sim->set_state(kCutBox, "lpcValue", row.limit_later);
  }
  std::optional<double> gap;
  if (row.then) gap = row.then(*this);
  if (row.lpc && gap && *gap > 0) watch_->pace(*gap);

  // Within the limit from here on (at the controller's pace from an excess),
  // and never cut further than the room requires: a consumption limit by its
  // invariants, the figure as each cycle begins (its writes all in) by the
  // row's floor.
  const std::size_t from = cycles();
  const auto since = CutSteady::now();
  std::vector<CutSeen> seen;
  std::optional<std::string> fault;
  // Watched sample by sample; only cycles that stop coming end it early.
  const auto look = [&] {
    const Json mode = sim->state(kCutPump, "sgReadyMode");
    seen.push_back({std::chrono::duration<double>(CutSteady::now() - since).count(), cycles() - from, watched(),
                    mode.is_string() ? mode.get<std::string>() : mode.dump()});
    const CutSeen& now = seen.back();
    const bool cycle_begun = seen.size() == 1 || seen[seen.size() - 2].cycle != now.cycle;
    // The controller closes 5 % of the gap a cycle, from a few cycles on:
    // the first that reads the change writes, the one after reads its effect.
    const double left = gap ? *gap * std::pow(0.95, std::max(0.0, static_cast<double>(now.cycle) - 5.0)) : 0.0;
    const double slack = row.lpc ? 50.0 : 25.0;
    const double most = (gap && *gap > 0 ? target() + left : limit()) + slack;
    const double least = gap && *gap < 0 ? target() + left - slack : row.lowest;
    if (!fault && !row.lpc && now.watched > most) {
      fault = fmt::format("at {:.1f} s (cycle {}): {:.0f} W over the most allowed, {:.0f} W", now.at, now.cycle,
                          now.watched, most);
    }
    if (!fault && cycle_begun && now.watched < least) {
      fault = fmt::format("at {:.1f} s (cycle {}): {:.0f} W, cut below {:.0f} W", now.at, now.cycle, now.watched,
                          least);
    }
    if (!fault && row.pump_mode && now.pump != row.pump_mode) {
      fault = fmt::format("at {:.1f} s (cycle {}): the heat pump at {}, not {}", now.at, now.cycle, now.pump,
                          row.pump_mode);
    }
    if (!fault && row.pump_never && now.pump == row.pump_never) {
      fault = fmt::format("at {:.1f} s (cycle {}): the heat pump at {}", now.at, now.cycle, now.pump);
    }
  };
  bool ran = true;
  for (std::size_t last = cycles(); ran && last < from + row.cycles;) {
    ran = eventually([&] {
      look();
      return cycles() != last;
    });
    last = cycles();
  }
  EXPECT_TRUE(ran) << report("the daemon's cycles stopped", seen);
  EXPECT_FALSE(fault) << report(fault.value_or(""), seen);
  if (row.ends_at_least) {
    EXPECT_GE(seen.back().watched, *row.ends_at_least) << report("not taken up by the end", seen);
  }
  if (row.pump_end) {
    EXPECT_EQ(seen.back().pump, row.pump_end) << report("the heat pump's level at the end", seen);
  }
  watch_->stop();
  const std::string broken = watch_->verdict();
  EXPECT_EQ(broken, "") << report(broken, seen);
  double low = seen.front().watched, high = low, sum = 0.0, over_limit = 0.0, over_target = 0.0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const CutSeen& s = seen[i];
    low = std::min(low, s.watched);
    high = std::max(high, s.watched);
    sum += s.watched;
    // Each sample stands for the time to the next one.
    const double lasted = i + 1 < seen.size() ? seen[i + 1].at - s.at : 0.0;
    if (s.watched > limit()) over_limit += lasted;
    if (s.watched > target()) over_target += lasted;
  }
  std::printf("[ measured ] %s: %s over %.0f s: %.0f..%.0f W, mean %.0f W, last %.0f W; over the limit %.1f s, "
              "over its target %.1f s\n",
              row.name, row.lpc ? "limited consumption" : "export", seen.back().at, low, high,
              sum / static_cast<double>(seen.size()), seen.back().watched, over_limit, over_target);
}

const CutRow kCutRows[] = {
    // The rod gives way first, the heat pump steps to the level that fits
    // (Standard, 1800 W, which its optimization asks for), and what the step
    // frees goes back to the rod: the room is used.
    {"RodAndPumpHigh", true, 3000.0,
     [](GridLimitCutTest& t) {
       t.rod_on_thermostat(2500.0);
       t.pump_on_cheap_price();
       t.pump_at("High");
     },
     nullptr, 2850.0, "Standard"},
    // Then the heat pump goes down to Low: the rod takes up the room again.
    {"RodRaisedAgain", true, 3000.0,
     [](GridLimitCutTest& t) {
       t.rod_on_thermostat(2500.0);
       t.pump_at("High");
     },
     [](GridLimitCutTest& t) -> std::optional<double> {
       EXPECT_TRUE(t.wait_cycles_for(2));
       const double before = t.watched();
       t.pump_at("Low");
       return -(t.target() - (before - 1800.0 + 600.0));
     },
     0.0, nullptr, 60},
    // The charger, switched off by the start, comes back at 6 A x 3 with the
    // room the heat pump leaves: the heat pump goes Off in that same cycle.
    // Till then the heat pump keeps the Low its steering asks for.
    {"ChargerBackWithThePumpsCut", true, 4200.0,
     [](GridLimitCutTest& t) {
       t.pump_at("High");
       t.charger_charging_by_owner();
     },
     nullptr, 500.0, nullptr, 80, 4000.0, "Off"},
    // The battery discharging on its own at the start is held at 0 W in the
    // first cycle: its discharge is no room, and the rod and the heat pump
    // are cut as if it were not there (the heat pump then goes to the
    // night's Low by itself: 1170 W and 600 W).
    {"DischargeStoppedIsNoRoom", true, 3000.0,
     [](GridLimitCutTest& t) {
       t.house().set_state(kCutBattery, "batteryLevel", 30);
       t.rod_on_thermostat(2500.0);
       t.pump_at("High");
     },
     nullptr, 1700.0, nullptr},
    // Low (600 W) fits 990 W.
    {"PumpHigh", true, 1000.0, [](GridLimitCutTest& t) { t.pump_at("High"); }, nullptr, 500.0, "Low"},
    // The charger's phases never read, switched off by the start (and left
    // out it stays off): a switch-off that landed is a known draw of
    // nothing, whatever its phases, and the heat pump keeps its Low.
    {"ChargerOfUnknownPhasesAndPumpLow", true, 4200.0,
     [](GridLimitCutTest& t) {
       t.pump_at("Low");
       t.charger_charging_by_owner();
       t.house().break_state(kCutCharger, "phaseCount", nullptr);
     },
     nullptr, 500.0, "Low"},
    // The car plugged in, its session waiting for PV surplus, the charger
    // off: its raise takes nothing, and the heat pump keeps its Low.
    {"PumpKeepsItsLevelBesideAWaitingCharger", true, 4200.0,
     [](GridLimitCutTest& t) {
       t.pump_at("Low");
       t.car_plugged_in(3100);
     },
     nullptr, 500.0, "Low"},
    // The same while running: the rod on its thermostat, the heat pump at
    // its owner's High, the limit raised from 3000 W to 4300 W: the raise
    // of the charger cuts nothing (the heat pump never goes Off, the rod
    // keeps its draw: at least the 1170 W the start left it beside the heat
    // pump's Standard, the heat pump at its Low).
    {"ALimitRaisedCutsNothingForAWaitingCharger", true, 3000.0,
     [](GridLimitCutTest& t) {
       t.rod_on_thermostat(2500.0);
       t.pump_at("High");
       t.car_plugged_in(3100);
     },
     nullptr, 1700.0, nullptr, 80, 3000.0, nullptr, "Off", 4300.0},
    // The battery empty and held by its price schedule under 1000 W, the
    // limit started while the daemon runs; the price falls below its
    // threshold: it charges within the room, never beyond it, and the heat
    // pump keeps its Low.
    {"ABatteryThePriceStartsChargesWithinTheRoom", true, 1000.0,
     [](GridLimitCutTest& t) { t.battery_held_by_price(); },
     [](GridLimitCutTest& t) -> std::optional<double> {
       t.limit_starts_again();
       t.house().set_state("Dynamic tariff", "currentTotalCost", 19.9);
       return std::nullopt;
     },
     550.0, nullptr, 80, 900.0},
    // A charge session starts under 4200 W, started while the daemon runs,
    // beside the rod and the heat pump at Low: it starts within the room,
    // the devices below it cut for it, never below what they drew before it.
    {"AChargeSessionStartsWithinTheRoom", true, 4200.0,
     [](GridLimitCutTest& t) {
       t.rod_on_thermostat(579.0);
       t.pump_at("Low");
       t.car_plugged_in(3100);
     },
     [](GridLimitCutTest& t) -> std::optional<double> {
       t.limit_starts_again();
       t.car_plugged_in(0);
       return std::nullopt;
     },
     1100.0, nullptr, 80, 4000.0},
    // The garage alone at noon, its limit raised above its output while the
    // battery (never read whole) took the export; then the export goes 60 W
    // over the allowed export.
    {"GarageLimitAboveItsOutput", false, 500.0,
     [](GridLimitCutTest& t) {
       t.garage_alone();
       Json heating = t.house().record("heatingConfigurations");
       heating[0]["optimizationMode"] = "OptimizationModeOff";
       t.house().set_record("heatingConfigurations", heating);
       t.house().break_state(kCutBattery, "batteryLevel", nullptr);
       t.house().set_state(kCutBattery, "currentPower", 4000.0);
     },
     [](GridLimitCutTest& t) -> std::optional<double> {
       // Importing, the controller raises the garage's limit past its output.
       const bool raised = eventually([&] {
         return t.house().state(kCutGarage, "activateLpp") != true ||
                t.number(kCutGarage, "powerLimitProducer") > -t.number(kCutGarage, "currentPower") + 500.0;
       });
       EXPECT_TRUE(raised) << "the garage's limit stayed at its output";
       EXPECT_TRUE(t.wait_cycles_for(4));
       const double over = 60.0;
       const double battery = t.number(kCutBattery, "currentPower") - (t.target() + over - t.watched());
       t.house().set_state(kCutBattery, "currentPower", battery);
       return over;
     },
     400.0, nullptr, 60},
    // Noon, the battery full, the heat pump at its owner's High and the rod
    // on its thermostat, both steered for PV surplus: the start sends the
    // heat pump to Low and takes the rod over from nothing, and what they
    // stop drawing is not exported.
    {"RodAndPumpHighAtNoon", false, 500.0,
     [](GridLimitCutTest& t) {
       t.rod_on_thermostat(2500.0, true);
       t.pump_at("High");
     },
     nullptr, 400.0, "Low"},
};

INSTANTIATE_TEST_SUITE_P(Row, GridLimitCutTest, ::testing::ValuesIn(kCutRows),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvane
