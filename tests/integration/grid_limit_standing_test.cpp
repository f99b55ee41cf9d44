// What a standing consumption limit does to devices whose draw moves under
// it, judged on the house as the simulator computes it: solvaned -n against
// the house simulator, one row per case, each watched sample by sample while
// its events play (a car that fills or is unplugged, a cloud, an owner's
// level, a refused write). Under the limit the controllable devices keep to
// the aim, no relay goes on, off and on again within a minute, and a device
// that draws nothing costs next to no writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "integration/limit_invariants.hpp"
#include "integration/solvaned_harness.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::Json;
using integration::LimitHouse;
using integration::LimitWatch;
using StandSteady = std::chrono::steady_clock;

const char* const kStandBox = "Grid operator control box";
const char* const kStandBattery = "Home battery";
const char* const kStandRod = "Heating rod";
const char* const kStandPump = "Heat pump";
const char* const kStandCharger = "Charge point";
const char* const kStandCar = "Family car";

class GridLimitStandingTest;

// Something a row does to the house while it is watched.
struct StandEvent {
  double at;  // s into the watch
  std::function<void(GridLimitStandingTest&)> apply;
};

struct StandRow {
  const char* name;  // the test's name
  double limit;      // W, standing from the start
  int hour;          // the simulated hour of the start
  // The house before the daemon starts.
  std::function<void(GridLimitStandingTest&)> house;
  std::vector<StandEvent> events;
  double watch = 60.0;  // s
  // Called with each sample's time into the watch (a cloud, a jittering
  // reading), or null.
  std::function<void(GridLimitStandingTest&, double)> tick = nullptr;
  // What the row expects beyond the invariants, or null.
  std::function<void(GridLimitStandingTest&)> expect = nullptr;
  // s the devices' readings lag their writes.
  double reading_lag = 0.0;
};

void PrintTo(const StandRow& row, std::ostream* out) { *out << row.name; }

// One moment of the house.
struct StandSeen {
  double at;        // s into the watch
  double devices;   // W the controllable devices draw
  double aim;       // W they may draw: 99 % of the limit plus the PV output
  std::map<std::string, double> draw;  // W by thing
  std::string pump;                    // the heat pump's sgReadyMode
};

class GridLimitStandingTest : public integration::SolvanedTest, public ::testing::WithParamInterface<StandRow> {
 public:
  using integration::SolvanedTest::force_battery_by_price;
  using integration::SolvanedTest::car_plugged_in;
  using integration::SolvanedTest::rod_on_thermostat;

  LimitWatch& watch() { return *watch_; }
  // The charger charging by its owner's switch: the start switches it off
  // as its controller reads its configuration.
  void charger_charging_by_owner() {
    integration::SolvanedTest::charger_charging_by_owner();
    watch_->steers_once(kStandCharger, 0.0);
  }

  house_sim::Simulator& house() { return *sim; }
  double number(const std::string& thing, const std::string& state) {
    const Json value = sim->state(thing, state);
    return value.is_number() ? value.get<double>() : 0.0;
  }
  // Owners' settings of a quiet house: nothing else draws or takes the surplus.
  void quiet_house() {
    sim->set_state(kStandCharger, "pluggedIn", false);
    sim->set_state(kStandBattery, "batteryLevel", 100);
    Json switches = sim->record("switchConfigurations");
    switches[0]["optimizationMode"] = "OptimizationModeNoControl";
    sim->set_record("switchConfigurations", switches);
  }
  void pump_at(const char* mode) { sim->set_state(kStandPump, "sgReadyMode", mode, false); }
  // The heat pump's steering asks for this draw from here.
  void pump_steers(double watts) { watch_->steers(kStandPump, watts); }
  // The pump's optimization follows the price, tonight below its threshold:
  // it asks for SG-Ready 3 ("Standard", 1800 W).
  void pump_on_cheap_price() {
    heat_pump_on_cheap_price();
    watch_->steers(kStandPump, 1800.0);
  }
  // Charge now, nymea refusing the next `count` switch-ons of the charger
  // (0: all of them).
  void charge_now_refusing_the_switch_on(int count) {
    house_sim::Fault refuse;
    refuse.kind = house_sim::FaultKind::ThingError;
    refuse.thing = kStandCharger;
    refuse.method = "Integrations.ExecuteAction";
    refuse.count = count;
    refuse.state = "power";
    refuse.error = "ThingErrorHardwareNotAvailable";
    sim->inject_fault(refuse);
    car_plugged_in(0);
  }
  // The PV held at `watts` in all, on the roof: the aim moves with it, and
  // the controller follows at its pace.
  void pv_at(double watts) {
    if (pv_ == watts) return;
    if (pv_ && watts < *pv_) watch_->pace();
    pv_ = watts;
    sim->set_state("PV roof south", "currentPower", -watts);
    sim->set_state("PV garage", "currentPower", 0.0);
  }

  // The writes nymea took of a thing's state, with their times (s into the watch).
  std::vector<std::pair<double, Json>> taken(const char* thing, const char* state) const {
    std::vector<std::pair<double, Json>> writes;
    for (const auto& action : sim->actions()) {
      if (action.thing_error != "ThingErrorNoError" || action.thing_name != thing || action.state_name != state) continue;
      writes.emplace_back(action.time - watch_start_, action.value);
    }
    return writes;
  }
  // Tries of a thing's state, taken or refused.
  std::size_t tries(const char* thing, const char* state) const {
    std::size_t n = 0;
    for (const auto& action : sim->actions()) n += action.thing_name == thing && action.state_name == state ? 1 : 0;
    return n;
  }
  // The first on -> off -> on of the charger's relay within 60 s, among the
  // writes nymea took; empty when none.
  std::string relay_back_and_forth() const {
    const auto writes = taken(kStandCharger, "power");
    for (std::size_t i = 0; i + 2 < writes.size(); ++i) {
      if (writes[i].second == true && writes[i + 1].second == false && writes[i + 2].second == true &&
          writes[i + 2].first - writes[i].first <= 60.0) {
        return fmt::format("on {:.1f} s, off {:.1f} s, on {:.1f} s", writes[i].first, writes[i + 1].first,
                           writes[i + 2].first);
      }
    }
    return {};
  }
  const std::vector<StandSeen>& seen() const { return seen_; }
  // s the devices were over the aim (+ `slack` W) in all, and the longest spell.
  std::pair<double, double> over_aim(double slack = 20.0) const {
    double total = 0.0, spell = 0.0, longest = 0.0;
    for (std::size_t i = 0; i + 1 < seen_.size(); ++i) {
      const double lasted = seen_[i + 1].at - seen_[i].at;
      if (seen_[i].devices > seen_[i].aim + slack) {
        total += lasted;
        spell += lasted;
        longest = std::max(longest, spell);
      } else {
        spell = 0.0;
      }
    }
    return {total, longest};
  }
  std::string report(const std::string& what) const {
    std::string text = fmt::format("row: {}\n{}\nseen (s, devices W, aim W, heat pump):", GetParam().name, what);
    const std::size_t step = std::max<std::size_t>(1, seen_.size() / 50);
    for (std::size_t i = 0; i < seen_.size(); i += step) {
      text += fmt::format(" [{:.1f} {:.0f} {:.0f} {}]", seen_[i].at, seen_[i].devices, seen_[i].aim, seen_[i].pump);
    }
    text += "\nwrites taken:";
    for (const auto& action : sim->actions()) {
      text += fmt::format(" [{:.1f} {} {} {}{}]", action.time - watch_start_, action.thing_name, action.state_name,
                          action.value.dump(), action.thing_error == "ThingErrorNoError" ? "" : " refused");
    }
    text += "\nlog tail:\n";
    if (daemon_) {
      const auto lines = daemon_->log();
      const std::size_t tail = getenv("STAND_DEBUG") ? lines.size() : 60;
      for (std::size_t i = lines.size() > tail ? lines.size() - tail : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    }
    return text;
  }
  std::vector<std::string> log() const { return daemon_ ? daemon_->log() : std::vector<std::string>{}; }

 protected:
  void SetUp() override {
    berlin_.emplace("Europe/Berlin");
    LimitHouse checked = LimitHouse::example();
    checked.reading_lag = GetParam().reading_lag;
    watch_ = std::make_unique<LimitWatch>(*sim, checked);
  }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  // The controllable devices' draws and the aim, now.
  StandSeen look(double at) {
    StandSeen now{at, 0.0, 0.0, {}, ""};
    for (const char* limited : {kStandBattery, kStandRod, kStandPump, kStandCharger}) {
      const double draw = std::max(0.0, number(limited, "currentPower"));
      now.draw[limited] = draw;
      now.devices += draw;
    }
    const double pv = -(number("PV roof south", "currentPower") + number("PV garage", "currentPower"));
    now.aim = GetParam().limit > 0 ? GetParam().limit * 0.99 + std::max(pv, 0.0) : 1e9;
    const Json mode = sim->state(kStandPump, "sgReadyMode");
    now.pump = mode.is_string() ? mode.get<std::string>() : mode.dump();
    return now;
  }

  void run_row() {
    const StandRow& row = GetParam();
    // At night the heat pump's steering asks for Low.
    if (row.hour >= 20) watch_->steers(kStandPump, 600.0);
    quiet_house();
    // 0: no limit.
    sim->set_state(kStandBox, "lpcValue", row.limit);
    sim->set_state(kStandBox, "isLpcActive", row.limit > 0);
    set_summer_hour(row.hour);
    if (row.house) row.house(*this);
    // The model settled: the daemon's first reading is the house as set.
    number(kStandRod, "currentPower");
    const std::size_t published = sim->calls("Hems.SetSolvaneState");
    watch_->start();
    daemon_ = start({getenv("STAND_DEBUG") ? "-d" : "-v"});
    ASSERT_TRUE(integration::eventually([&] { return sim->calls("Hems.SetSolvaneState") > published + 1; }))
        << report("no cycle ran");
    ASSERT_TRUE(wait_cycles(2));
    watch_->judge();
    watch_start_ = sim->now();
    const auto since = StandSteady::now();
    std::size_t next_event = 0;
    bool ran = true;
    for (double at = 0.0; ran && at < row.watch;) {
      const std::size_t last = cycles();
      ran = integration::eventually([&] {
        at = std::chrono::duration<double>(StandSteady::now() - since).count();
        while (next_event < row.events.size() && row.events[next_event].at <= at) row.events[next_event++].apply(*this);
        if (row.tick) row.tick(*this, at);
        seen_.push_back(look(at));
        return cycles() != last || at >= row.watch;
      });
    }
    EXPECT_TRUE(ran) << report("the daemon's cycles stopped");
    const auto [over, longest] = over_aim();
    double most = 0.0;
    for (const auto& s : seen_) most = std::max(most, s.devices - s.aim);
    std::printf("[ measured ] %s: charger power writes %zu (%zu tries), over the aim %.1f s (longest %.1f s, at most "
                "%.0f W), rod writes %zu, battery writes %zu\n",
                row.name, taken(kStandCharger, "power").size(), tries(kStandCharger, "power"), over, longest, most,
                taken(kStandRod, "powerSetpointConsumer").size(),
                taken(kStandBattery, "forcePower").size() + taken(kStandBattery, "powerLimitConsumer").size());
    const std::string flips = relay_back_and_forth();
    EXPECT_EQ(flips, "") << report("the charger's relay " + flips);
    if (row.expect) row.expect(*this);
    if (row.limit > 0) {
      const std::string broken = watch_->verdict();
      EXPECT_EQ(broken, "") << report(broken);
    }
    if (getenv("STAND_DEBUG")) std::printf("%s\n", report("debug").c_str());
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
  std::vector<StandSeen> seen_;
  std::optional<double> pv_;
  double watch_start_ = 0.0;
};

TEST_P(GridLimitStandingTest, Row) { run_row(); }

const StandRow kStandRows[] = {
    // Night, charge now, the car nearly full: it fills under the limit. The
    // charger is paused once at most, and not brought back for a car that
    // takes nothing.
    {"ACarFillsUnderTheLimit", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.rod_on_thermostat(1500.0);
       // A small battery, far from full while the daemon starts (a slow
       // start must not find it full); 1 % from full once it runs.
       t.house().set_state(kStandCar, "capacity", 1);
       t.house().set_state(kStandCar, "batteryLevel", 20, false);
       t.charger_charging_by_owner();
     },
     {{0.0, [](GridLimitStandingTest& t) { t.house().set_state(kStandCar, "batteryLevel", 99, false); }}}, 80.0,
     nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.taken(kStandCharger, "power").size(), 3u) << t.report("the charger switched too often");
       EXPECT_LE(t.taken(kStandRod, "powerSetpointConsumer").size(), 40u) << t.report("the rod written too often");
     }},
    // The car unplugged and plugged in again under the limit: the charger
    // is not armed meanwhile, and comes back within the aim once a minute
    // has passed since it was last switched on.
    {"ACarUnpluggedAndPluggedInAgain", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.rod_on_thermostat(1000.0);
       t.charger_charging_by_owner();
     },
     {{20.0, [](GridLimitStandingTest& t) { t.house().set_state(kStandCharger, "pluggedIn", false); }},
      {35.0, [](GridLimitStandingTest& t) { t.house().set_state(kStandCharger, "pluggedIn", true); }}},
     80.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.over_aim().second, 0.0) << t.report("over the aim");
       EXPECT_GT(t.seen().back().draw.at(kStandCharger), 3000.0) << t.report("not charging again");
       const auto relay = t.taken(kStandCharger, "power");
       EXPECT_LE(relay.size(), 4u) << t.report("the charger switched too often");
     }},
    // Noon, the battery full, charge now, the PV at 400 W and 1000 W in turn
    // every 4 s: the charger's minimum fits only with the cloud gone.
    {"ACloudAroundTheChargersMinimum", 3500.0, 12,
     [](GridLimitStandingTest& t) {
       t.pv_at(1000.0);
       t.car_plugged_in(0);
     },
     {}, 110.0,
     [](GridLimitStandingTest& t, double at) { t.pv_at(static_cast<int>(at / 4.0) % 2 == 0 ? 1000.0 : 400.0); },
     nullptr},
    // The heat pump at its owner's High, nymea refusing every write to it,
    // charge now: the charger is not switched on while the cut it needs is refused.
    {"ARaiseWhoseCutIsRefused", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("High");
       house_sim::Fault refuse;
       refuse.kind = house_sim::FaultKind::ThingError;
       refuse.thing = kStandPump;
       refuse.method = "Integrations.ExecuteAction";
       refuse.count = 0;
       refuse.error = "ThingErrorHardwareNotAvailable";
       t.house().inject_fault(refuse);
       t.watch().refused(kStandPump);
       t.car_plugged_in(0);
     },
     {}, 60.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.over_aim().second, 0.0) << t.report("over the aim");
       EXPECT_TRUE(t.taken(kStandCharger, "power").empty() || t.taken(kStandCharger, "power").back().second == false)
           << t.report("switched on beside a refused cut");
     }},
    // Night, the rod on its thermostat at 2500 W, the heat pump raised by its
    // price to SG-Ready 3: the rod gives way, and what it gave is not given back.
    {"ThePumpRisesByItsPrice", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.rod_on_thermostat(2500.0);
       t.pump_at("Low");
       t.pump_on_cheap_price();
     },
     {}, 40.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.over_aim().second, 0.0) << t.report("over the aim");
       EXPECT_EQ(t.seen().back().pump, "Standard") << t.report("the pump did not rise");
       EXPECT_GT(t.seen().back().devices, 4100.0) << t.report("the room is not used");
     }},
    // Charge now set while the limit stands, the rod on its thermostat at
    // 2500 W and the pump at Low: the room is below the charger's minimum,
    // the devices below it give way, and the car charges within a few cycles.
    {"ASessionWaitsForRoom", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.rod_on_thermostat(2500.0);
       t.car_plugged_in(3100);
     },
     {{5.0, [](GridLimitStandingTest& t) { t.car_plugged_in(0); }}}, 30.0, nullptr,
     [](GridLimitStandingTest& t) {
       double charging_at = -1.0;
       for (const auto& s : t.seen()) {
         if (s.draw.at(kStandCharger) > 3000.0) {
           charging_at = s.at;
           break;
         }
       }
       EXPECT_GE(charging_at, 0.0) << t.report("the car never charged");
       EXPECT_LE(charging_at, 12.0) << t.report("the car waited");
       EXPECT_LE(t.over_aim().second, 1.5) << t.report("over the aim");
     }},
    // Noon, a full battery forced by the price schedule under 1000 W, the PV
    // moving: its ceiling costs next to no writes.
    {"AFullBatteryForcedWhileThePvMoves", 1000.0, 12,
     [](GridLimitStandingTest& t) { t.force_battery_by_price(); },
     {}, 60.0,
     [](GridLimitStandingTest& t, double at) { t.pv_at(3000.0 + 30.0 * std::fmod(at * 2.0, 60.0)); },
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.taken(kStandBattery, "forcePower").size(), 3u) << t.report("the full battery written too often");
     }},
    // Night, the battery's level jittering between 97 % and 100 % while the
    // price schedule charges it under 1000 W: it starts within the room.
    {"ABatteryWhoseLevelJitters", 1000.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.force_battery_by_price();
     },
     {}, 60.0,
     [](GridLimitStandingTest& t, double at) {
       t.house().set_state(kStandBattery, "batteryLevel", static_cast<int>(at) % 2 == 0 ? 97 : 100);
     },
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.over_aim().second, 1.5) << t.report("over the aim");
       EXPECT_LE(t.taken(kStandBattery, "forcePower").size(), 6u) << t.report("the battery written too often");
     }},
    // The devices' readings lag their writes by 1.5 s, as real plugs do:
    // charge now, the charger on at 16 A x 3, the pump at its owner's High,
    // the rod on its thermostat. Nothing is raised on a reading older than
    // the write it should show.
    {"ReadingsThatLagTheirWrites", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("High");
       t.rod_on_thermostat(2500.0);
       t.charger_charging_by_owner();
       for (const char* thing : {kStandBattery, kStandRod, kStandPump, kStandCharger}) {
         t.house().set_reading_lag(thing, 1.5);
       }
     },
     {}, 60.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_LE(t.over_aim().second, 1.5) << t.report("over the aim");
       EXPECT_GT(t.seen().back().devices, 4000.0) << t.report("the room is not used");
     },
     1.5},
    // Charge now set with the car plugged in, nymea refusing the first
    // switch-on (a plugin's hiccup): tried again until it lands, and the car
    // charges.
    {"ARefusedFirstSwitchOn", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.car_plugged_in(3100);
     },
     {{1.0, [](GridLimitStandingTest& t) { t.charge_now_refusing_the_switch_on(1); }}}, 40.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_GT(t.seen().back().draw.at(kStandCharger), 3000.0) << t.report("the car never charged");
       EXPECT_EQ(t.tries(kStandCharger, "power"), t.taken(kStandCharger, "power").size() + 1)
           << t.report("one refusal, then tried again");
     }},
    {"ARefusedFirstSwitchOnWithoutALimit", 0.0, 22, [](GridLimitStandingTest& t) { t.car_plugged_in(3100); },
     {{1.0, [](GridLimitStandingTest& t) { t.charge_now_refusing_the_switch_on(1); }}}, 30.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_GT(t.seen().back().draw.at(kStandCharger), 10000.0) << t.report("the car never charged");
     }},
    // nymea refuses every switch-on: tried again on its back-off, and the
    // heat pump cut for it is given its level back, its dwell not holding it.
    {"ASwitchOnNymeaKeepsRefusing", 4200.0, 22,
     [](GridLimitStandingTest& t) {
       t.pump_at("Low");
       t.car_plugged_in(3100);
     },
     // The heat pump's first cut is for the first switch-on, which nymea then
     // refuses: no checker can foresee that.
     {{1.0,
       [](GridLimitStandingTest& t) {
         t.watch().steers_once(kStandPump, 0.0);
         t.charge_now_refusing_the_switch_on(0);
       }}},
     100.0, nullptr,
     [](GridLimitStandingTest& t) {
       EXPECT_TRUE(t.taken(kStandCharger, "power").empty() ||
                   t.taken(kStandCharger, "power").back().second == false)
           << t.report("switched on");
       const std::size_t tries = t.tries(kStandCharger, "power");
       EXPECT_GE(tries, 5u) << t.report("not tried again");
       EXPECT_LE(tries, 20u) << t.report("tried more often than its back-off");
       EXPECT_EQ(t.seen().back().pump, "Low") << t.report("the heat pump kept the cut made for nothing");
     }},
};

INSTANTIATE_TEST_SUITE_P(Row, GridLimitStandingTest, ::testing::ValuesIn(kStandRows),
                         [](const ::testing::TestParamInfo<StandRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvane
