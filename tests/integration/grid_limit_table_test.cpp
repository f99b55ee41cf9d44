// One table of the grid operator's limits against what is known of the device
// that must give way: solvaned -n against the house simulator, one row per
// device kind and what is known of it (read whole, broken while running,
// never read whole, its own power read null), each row running the limit's
// events in turn in one house: a limit standing at the start, loosening,
// tightening, ending, starting while the daemon runs, a restart after a crash
// and a stop right after the first write. What is checked is the house as the
// simulator computes it: a consumption limit's invariants throughout
// (limit_invariants.hpp: within the aim from a pass's first cycle when the
// limit already stands, at the controller's pace when it starts or tightens
// while a pass runs, no cut the room does not need, no relay or level back and
// forth, no ceiling rewritten), the export at the grid meter within a
// production limit likewise, and no further than the room either leaves; the
// device free again once the limit lets it (a heat pump the limit cut once its
// minimum dwell since the daemon's own cut has passed, and while the limit
// still stands a minute after that cut, or at once when it is let go as a stop
// would give it back); nothing left forced after a stop, or after the next
// start where the stop ran past its grace and said what it left noted.
// Deadlines count the daemon's cycles: on a busy machine a cycle takes seconds.
//
// Rows are shards of their own (tests/CMakeLists.txt), so that ctest runs
// them beside the other tests: each waits on a real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
using integration::LimitWatch;
using Steady = std::chrono::steady_clock;

const char* const kTableBox = "Grid operator control box";
const char* const kTableMeter = "Grid meter";
const char* const kTableBattery = "Home battery";
const char* const kTableRod = "Heating rod";
const char* const kTablePump = "Heat pump";
// Cycles a loosened consumption limit takes to let a pump cut to Off up again.
constexpr std::size_t kTableRelaxCycles = 16;
const char* const kTableCharger = "Charge point";
const char* const kTableRoof = "PV roof south";  // "limitgridexport"
const char* const kTableGarage = "PV garage";    // production limit
// s: the heat pump's minimum dwell in these houses, long against a cycle.
constexpr double kTableDwell = 20.0;
// s after a cut before a level may come back while the limit stands: no level
// goes down, up and down within it.
constexpr double kTableFlipWindow = 60.0;
// s a write may take from the daemon to the simulator on a busy machine: the
// daemon counts the dwell from its own write, the simulator's log from when
// the write came.
constexpr double kTableWriteLag = 1.0;
// W the first cycle may leave below what it keeps: the simulator's draws are
// exact, the meter rounds.
constexpr double kTableFloorSlack = 50.0;
// W the rod draws on its own in the heat pump's rows.
constexpr double kTableSmallRod = 100.0;
// The let-go of a thing whose reading stays broken for 30 s.
const char* const kTableLetGo = "No whole reading from '";

enum class Device { Battery, Rod, HeatPump, ChargePoint, ExportInverter, ProducerInverter };
enum class Known { Whole, BrokenLater, NeverReadWhole, PowerNull, SwitchNeverRead };

struct TableRow {
  const char* name;  // the test's name: gtest filters pick shards by it
  Device device;
  Known known;
  const char* state = "currentPower";  // what reads broken or null
  Json reported = nullptr;             // as nymea reports it
};

std::string row_text(const TableRow& row);
void PrintTo(const TableRow& row, std::ostream* out) { *out << row_text(row); }

std::string row_text(const TableRow& row) {
  static const char* const devices[] = {"battery",     "heating rod",          "SG-Ready heat pump",
                                        "charge point", "export-limit inverter", "production-limit inverter"};
  static const char* const knowns[] = {"read whole", "broken while running", "never read whole",
                                       "its power read null", "a switch it lists never read"};
  std::string text = fmt::format("{}, {}", devices[static_cast<int>(row.device)], knowns[static_cast<int>(row.known)]);
  if (row.known != Known::Whole) text += fmt::format(" ({} reported {})", row.state, row.reported.dump());
  return text;
}

const char* thing_of(Device device) {
  switch (device) {
    case Device::Battery: return kTableBattery;
    case Device::Rod: return kTableRod;
    case Device::HeatPump: return kTablePump;
    case Device::ChargePoint: return kTableCharger;
    case Device::ExportInverter: return kTableRoof;
    case Device::ProducerInverter: return kTableGarage;
  }
  return "";
}

bool consumption_limit(Device device) { return device != Device::ExportInverter && device != Device::ProducerInverter; }

// The states a run forces and must give back, by thing: the switches, and
// the inverters' own limits, which a give-back restores with them.
const std::vector<std::pair<const char*, const char*>>& forced_states() {
  static const std::vector<std::pair<const char*, const char*>> states = {
      {kTableBattery, "enableForcePower"}, {kTableBattery, "activateLpc"},       {kTableBattery, "activateMaxSoC"},
      {kTableRod, "activateControlConsumer"}, {kTablePump, "sgReadyMode"},       {kTableRoof, "enableExportLimit"},
      {kTableRoof, "exportLimit"},         {kTableGarage, "activateLpp"},        {kTableGarage, "powerLimitProducer"},
      {"Pool pump", "power"},
  };
  return states;
}

// One moment of the house as the simulator computes it.
struct Seen {
  double at;           // s since the event
  std::size_t cycle;   // cycles begun since the event
  double grid;         // W, + import
  double watched;      // W: the limited devices' consumption, or the export
  double device;       // W: the row's device, + consumption
};

class GridLimitTableTest : public integration::SolvanedTest, public ::testing::WithParamInterface<TableRow> {
 protected:
  void SetUp() override { berlin_.emplace("Europe/Berlin"); }
  void TearDown() override {
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  const TableRow& row() const { return GetParam(); }
  Device device() const { return row().device; }
  const char* thing() const { return thing_of(device()); }
  bool lpc() const { return consumption_limit(device()); }
  bool left_out_from_start() const { return row().known == Known::NeverReadWhole; }
  // A pump broken while running is broken from the start after a restart.
  bool steered_pump(bool restarted = false) const {
    return device() == Device::HeatPump && row().known != Known::NeverReadWhole &&
           !(restarted && row().known == Known::BrokenLater);
  }

  double number(const std::string& thing, const std::string& state) {
    const Json value = sim->state(thing, state);
    return value.is_number() ? value.get<double>() : 0.0;
  }
  // The row's device's draw (an inverter's: negative while producing).
  double device_power() { return number(thing(), "currentPower"); }
  // What the limit bounds: the limited devices' consumption, or the export.
  double watched() { return lpc() ? integration::controllable_draw(*sim) : -number(kTableMeter, "currentPower"); }

  // A house at 22:00 (consumption limits: the PV is off) or 12:00 (export
  // limits) in which the row's device is the one that must give way.
  void set_up_house() {
    // Owners' settings: nothing else draws or takes the surplus.
    sim->set_state(kTableCharger, "pluggedIn", false);
    sim->set_state(kTableBattery, "batteryLevel", lpc() ? 0 : 100);
    switch (device()) {
      case Device::Battery:
        sim->set_state(kTableBattery, "batteryLevel", 20);
        if (row().known != Known::NeverReadWhole) {
          // A price far below the threshold: the daemon charges it at 5 kW.
          force_battery_by_price();
          demand_ = 5000.0;
        } else {
          // Its owner charges it at 4 kW; the daemon leaves it alone.
          sim->set_state(kTableBattery, "enableForcePower", true);
          sim->set_state(kTableBattery, "forcePower", 4000.0);
          demand_ = 4000.0;
        }
        figures(1000.0, 20000.0, 150.0);
        break;
      case Device::Rod: {
        // On its own thermostat at 2.5 kW, its optimization off: the daemon
        // takes it only for the limit.
        rod_on_thermostat(2500.0);
        demand_ = 2500.0;
        // Loosened far: the idle charge point, higher in priority, takes the
        // controller's raises first.
        figures(1000.0, 20000.0, 150.0);
        break;
      }
      case Device::HeatPump: {
        // At night the pump runs at SG-Ready 2 ("Low", 600 W); a level it
        // is cut from comes back after a dwell a test can watch whole. The
        // rod below it heats a little on its own: cut first, it gets back
        // what the pump's step to Off frees.
        rod_on_thermostat(kTableSmallRod);
        Json heating = sim->record("heatingConfigurations");
        heating[0]["durationMinDwell"] = kTableDwell;
        sim->set_record("heatingConfigurations", heating);
        demand_ = 600.0;
        step_ = demand_;  // Off or Low
        figures(300.0, 20000.0, 50.0);
        break;
      }
      case Device::ChargePoint: {
        charger_charging_by_owner();
        demand_ = 16 * 3 * 230.0;
        // Room for 7 A on three phases: a cut, not a pause.
        figures(5000.0, 20000.0, 3 * 230.0);  // one ampere on three phases
        break;
      }
      case Device::ExportInverter:
      case Device::ProducerInverter: {
        // One inverter: the other one and its configuration are gone.
        const char* other = device() == Device::ExportInverter ? kTableGarage : kTableRoof;
        const std::string other_id = sim->thing_id(other);
        Json pv_configs = Json::array();
        for (const auto& config : sim->record("pvConfigurations")) {
          if (config["pvThingId"] != other_id) pv_configs.push_back(config);
        }
        sim->set_record("pvConfigurations", pv_configs);
        sim->remove_thing(other);
        removed_ = other;
        demand_ = device() == Device::ExportInverter ? 5760.0 : 2880.0;  // its output at noon
        figures(500.0, 20000.0, 100.0);
        break;
      }
    }
    for (const auto& [name, state] : forced_states()) {
      own_.push_back(removed_ == name ? Json() : sim->state(name, state));
    }
    // Once: the simulator's time runs on across the restarts, so that the
    // times of its action log compare.
    set_summer_hour(lpc() ? 22 : 12);
    watch_ = std::make_unique<LimitWatch>(*sim);
    // At night the heat pump's steering asks for Low.
    watch_->steers(kTablePump, 600.0);
  }

  void figures(double standing, double loose, double slack) {
    standing_ = standing;
    loose_ = loose;
    slack_ = slack;
    step_ = std::max(step_, slack);
  }

  // What is known of the row's device, as nymea reports it from now on: its
  // draw hidden from the daemon where it was never read whole or its power
  // reads broken.
  void break_reading() {
    sim->break_state(thing(), row().state, row().reported);
    if (row().known == Known::NeverReadWhole || row().known == Known::PowerNull ||
        (row().known == Known::BrokenLater && std::string(row().state) == "currentPower")) {
      watch_->blind(thing());
    }
  }
  void mend_reading() {
    sim->mend_state(thing(), row().state);
    watch_->sees(thing());
  }

  // A consumption limit that starts or tightens is met at the controller's pace.
  void set_limit(std::optional<double> value) {
    const std::string kind = lpc() ? "Lpc" : "Lpp";
    if (lpc() && value && (!limit_ || *value < *limit_)) watch_->pace();
    if (value) sim->set_state(kTableBox, lpc() ? "lpcValue" : "lppValue", *value);
    sim->set_state(kTableBox, "is" + kind + "Active", value.has_value());
    limit_ = value;
  }

  // The row's device draws nothing the start could keep: the daemon's start
  // switches a charger off before its first cycle reads it (the charging
  // configuration's first reading is a change of it), and a rod whose draw
  // was never read is taken at its least set-point, as a draw it cannot see
  // is never raised.
  bool draw_lost_at_start() const {
    return device() == Device::ChargePoint || (device() == Device::Rod && row().known == Known::NeverReadWhole);
  }

  void launch_daemon() {
    before_ = before_all_ = watched();
    if (lpc() && draw_lost_at_start()) before_ -= std::max(0.0, device_power());
    launched_ = Steady::now();
    watch_->start();
    // The start switches the charger off as its controller reads its
    // configuration (see draw_lost_at_start).
    if (device() == Device::ChargePoint) watch_->steers_once(kTableCharger, 0.0);
    daemon_ = start({"-v"});
  }
  // The daemon stopped by `signal`; its exit status.
  int stop_daemon(int signal = SIGTERM) {
    watch_->stop();
    daemon_->signal(signal);
    return daemon_->wait_exit();
  }

  Seen look(std::size_t from_cycle, Steady::time_point since) {
    return Seen{std::chrono::duration<double>(Steady::now() - since).count(), cycles() - from_cycle,
                number(kTableMeter, "currentPower"), watched(), lpc() ? device_power() : -device_power()};
  }

  // What a failure says: the row, the event, the figures seen and the log's tail.
  std::string report(const std::string& event, const std::string& what, const std::vector<Seen>& seen) {
    std::string text = fmt::format("row: {}\nevent: {}\n{}\nseen (s, cycle, grid W, {} W, device W):", row_text(row()),
                                   event, what, lpc() ? "limited consumption" : "export");
    const std::size_t step = std::max<std::size_t>(1, seen.size() / 40);
    for (std::size_t i = 0; i < seen.size(); i += step) {
      text += fmt::format(" [{:.1f} {} {:.0f} {:.0f} {:.0f}]", seen[i].at, seen[i].cycle, seen[i].grid, seen[i].watched,
                          seen[i].device);
    }
    text += "\nlog tail:\n";
    if (daemon_) {
      const auto lines = daemon_->log();
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    }
    return text;
  }

  // What the watched figure may be at a moment: at least `least`, at most
  // `most` (no value: anything).
  struct Bounds {
    std::optional<double> least, most;
  };

  // Watches the house until `n` cycles after `from` have begun (a cycle
  // count; by default now), each moment within `allowed(seen)`.
  void watch_bound(const std::string& event, std::size_t n, const std::function<Bounds(const Seen&)>& allowed,
                   std::optional<std::size_t> from_cycle = std::nullopt) {
    const std::size_t from = from_cycle.value_or(cycles());
    const auto since = Steady::now();
    std::vector<Seen> seen;
    std::optional<std::string> first_fault;
    const bool ended = while_cycling([&] {
      seen.push_back(look(from, since));
      const Bounds bounds = allowed(seen.back());
      const double watched = seen.back().watched;
      if (!first_fault && ((bounds.most && watched > *bounds.most) || (bounds.least && watched < *bounds.least))) {
        first_fault = fmt::format("at {:.1f} s (cycle {}) {:.0f} W, allowed {:.0f} W to {:.0f} W", seen.back().at,
                                  seen.back().cycle, watched, bounds.least.value_or(-INFINITY),
                                  bounds.most.value_or(INFINITY));
      }
      return cycles() >= from + n;
    });
    EXPECT_TRUE(ended) << report(event, "the daemon's cycles stopped", seen);
    EXPECT_FALSE(first_fault) << report(event, first_fault.value_or(""), seen);
  }

  // The limit met from the pass's first cycle on: once that cycle's writes
  // are in (the next cycle has begun), for `n` cycles; and no further than
  // the room requires: the devices keep of their draw before the start what
  // fits, give or take the step of the device that gives way (a limit
  // starts no higher than a device's present draw; what the start itself
  // takes is not counted, see draw_lost_at_start).
  void expect_met_at_once(const std::string& event, bool restarted, std::size_t n = 12) {
    // The first cycle says what limit it meets after it read the things,
    // before it writes.
    ASSERT_TRUE(daemon_->wait_for_text(lpc() ? "Consumption limit of " : "Production limit active"))
        << report(event, "no cycle ran", {});
    watch_->judge();
    const double room = *limit_ * (lpc() ? 0.99 : 1.0);
    // Where the row's device is read whole, the devices keep all that fits
    // and the one that gives way steps down in whole steps, no further than
    // the excess. One whose draw is not known counts at its limit and may
    // take the room of those below it: they keep what the room holds, less
    // a step.
    const bool known = row().known == Known::Whole || (row().known == Known::BrokenLater && !restarted);
    const double excess = std::max(0.0, before_ - room);
    const double least = known ? before_ - std::ceil(excess / step_) * step_ - kTableFloorSlack
                               : std::min(before_, room) - step_;
    watch_bound(
        event, n,
        [&](const Seen& s) {
          if (s.cycle == 0) return Bounds{};
          // An export limit is met by the inverter's cut; how far its
          // output falls below it is the inverter's. A consumption limit's
          // most is its invariants'.
          if (lpc()) return Bounds{least, std::nullopt};
          return Bounds{std::nullopt, *limit_ + slack_};
        },
        cycles());
  }

  // What the start took from a charger it steers is given back by the
  // relaxing steps while the room stands, at the controller's pace (5 % of
  // the room a cycle): within 40 cycles.
  void expect_taken_up(const std::string& event, bool restarted) {
    // A charger whose power reads null is not seen in the watched figure.
    const bool steered = device() == Device::ChargePoint &&
                         (row().known == Known::Whole || (row().known == Known::BrokenLater && !restarted));
    if (!steered) return;
    const double least = std::min(before_all_, *limit_ * 0.99) - step_;
    const std::size_t from = cycles();
    const auto since = Steady::now();
    std::vector<Seen> seen;
    const bool back = within_cycles(40, [&] {
      seen.push_back(look(from, since));
      return seen.back().watched >= least;
    });
    EXPECT_TRUE(back) << report(event, fmt::format("not back to {:.0f} W within 40 cycles", least), seen);
  }

  // The limit met at the controller's pace: the excess over it shrinks by at
  // least 5 % a cycle (the proportional gain of 0.05) once the first cycle
  // that reads the change has written, give or take one step of the device.
  // The cycle running when the limit came may not have read it: what the
  // house does meanwhile (a load released just before that reaches its own
  // draw) counts in the excess. A consumption limit's pace is its
  // invariants' (set_limit declared it).
  void expect_met_at_pace(const std::string& event, std::size_t n = 12) {
    const double limit = *limit_;
    double excess = std::max(0.0, watched() - limit);
    // A production limit walks down from the inverter's most (4000 W) to its
    // output before the output falls.
    double walk = 0.0;
    if (device() == Device::ProducerInverter && excess > slack_) {
      walk = std::ceil((4000.0 + device_power()) / (0.05 * excess));
      n += static_cast<std::size_t>(walk);
    }
    watch_bound(event, n, [&](const Seen& s) {
      if (lpc()) return Bounds{};
      if (s.cycle == 0) excess = std::max(excess, s.watched - limit);
      // The SG-Ready pump below the device takes a pass for each level.
      const double lag = 5.0 + walk;
      const double walked = s.cycle <= lag ? 1.0 : std::pow(0.95, static_cast<double>(s.cycle) - lag);
      return Bounds{std::nullopt, limit + excess * walked + slack_};
    });
  }

  // The device back at its own draw within `n` cycles (an inverter: its
  // output). A device broken while running is let go within 30 s of its
  // break; counted in cycles, at most 60 more. While the limit still
  // `stands`, a heat pump's way back from its cut, and a rod's let-go from
  // the control the limit took, may wait a minute from that cut or take, so
  // that no cut can follow within the minute: counted from then. Only a
  // consumption limit cuts or takes them.
  void expect_free(const std::string& event, std::size_t n = 30, bool stands = false) {
    if (stands && lpc()) {
      std::optional<double> held_at;  // simulated s of the daemon's last cut or take
      for (const auto& a : sim->actions()) {
        if (a.thing_error != "ThingErrorNoError") continue;
        const bool cut = a.thing_name == kTablePump && a.state_name == "sgReadyMode" && a.value == "Off";
        const bool taken = a.thing_name == kTableRod && a.state_name == "activateControlConsumer" && a.value == true;
        if (cut || taken) held_at = a.time;
      }
      if (held_at) {
        const double until = *held_at + kTableFlipWindow - kTableWriteLag;
        while_cycling([&] { return sim->now() >= until; });
      }
    }
    if (row().known == Known::SwitchNeverRead && device() == Device::ExportInverter) {
      return expect_kept_whole(event, n);
    }
    if (row().known == Known::BrokenLater) n += 60;
    if (device() == Device::ChargePoint && (row().known == Known::BrokenLater || row().known == Known::NeverReadWhole)) {
      return expect_let_alone(event, n);
    }
    // A battery let go runs on its own, keeping the meter at zero: free when
    // nothing forces or caps it below its rate.
    const bool by_states = device() == Device::Battery && row().known == Known::BrokenLater;
    const auto is_free = [&](const Seen& seen) {
      if (!by_states) return seen.device >= demand_ - slack_;
      return sim->state(kTableBattery, "enableForcePower") != true &&
             (sim->state(kTableBattery, "activateLpc") != true || number(kTableBattery, "powerLimitConsumer") >= 5000.0);
    };
    const std::size_t from = cycles();
    const auto since = Steady::now();
    std::vector<Seen> seen;
    const bool free = within_cycles(n, [&] {
      seen.push_back(look(from, since));
      return is_free(seen.back());
    });
    EXPECT_TRUE(free) << report(event,
                                by_states ? fmt::format("the battery still forced or capped after {} cycles", n)
                                          : fmt::format("the device not back at {:.0f} W within {} cycles", demand_, n),
                                seen);
  }

  // A charge point let go (or left out from the start): switching it on
  // again is its steering's, which waits for whole readings (a stop would
  // leave it off too); a limit that lets it writes nothing more to it.
  void expect_let_alone(const std::string& event, std::size_t n) {
    const std::string let_go_line = std::string(kTableLetGo) + thing();
    ASSERT_TRUE(within_cycles(n, [&] { return daemon_->count(let_go_line) > 0; }))
        << report(event, "not let go within " + std::to_string(n) + " cycles", {});
    ASSERT_TRUE(wait_cycles(2)) << report(event, "the daemon's cycles stopped", {});
    const std::size_t from = sim->actions().size();
    ASSERT_TRUE(wait_cycles(6)) << report(event, "the daemon's cycles stopped", {});
    std::string written;
    const auto actions = sim->actions();
    for (std::size_t i = from; i < actions.size(); ++i) {
      if (actions[i].thing_name == thing()) written += " " + actions[i].state_name + " " + actions[i].value.dump();
    }
    EXPECT_TRUE(written.empty()) << report(event, "written to the charger let go:" + written, {});
  }

  // An export limit whose switch was never read stays as the limit left it:
  // switched on at the limit's value, not at the 0 W read before.
  void expect_kept_whole(const std::string& event, std::size_t n) {
    ASSERT_TRUE(wait_cycles(n / 4)) << report(event, "the daemon's cycles stopped", {});
    const Json enabled = sim->state(kTableRoof, "enableExportLimit");
    const double value = number(kTableRoof, "exportLimit");
    EXPECT_TRUE(enabled == true && value >= standing_ * 0.99 - 1.0)
        << report(event, fmt::format("its export limit is {} at {:.0f} W", enabled.dump(), value), {});
  }

  // No error line for a state the device lists but reads null.
  void expect_no_false_errors(const std::string& event) {
    for (const char* code : {"ESOLVANE0068", "ESOLVANE0069", "ESOLVANE0073", "ESOLVANE0075", "ESOLVANE0076"}) {
      EXPECT_EQ(daemon_->count(code), 0) << report(event, std::string("lines ") + code, {});
    }
  }

  // A steered heat pump the limit cut to Off, once the limit lets it: back
  // at its own level ("Low") when its minimum dwell since the daemon's own
  // cut has passed, not before; one let go (its reading broken for 30 s) at
  // the let-go, dwell or not, as a stop gives a level back. While the limit
  // still `stands`, the way back may wait a minute from the cut, so that no
  // cut can follow it within that minute. Judged by the simulator's clock and
  // the cycles from when it is due.
  void expect_pump_back(const std::string& event, bool stands) {
    const auto actions = sim->actions();
    std::optional<double> cut_at;  // simulated s of the daemon's last Off
    for (const auto& a : actions) {
      if (a.thing_name == kTablePump && a.state_name == "sgReadyMode") cut_at = a.value == "Off" ? a.time : cut_at;
    }
    ASSERT_TRUE(cut_at) << report(event, "the pump was never cut to Off", {});
    const std::string let_go_line = std::string(kTableLetGo) + kTablePump;
    const long let_go_before = daemon_->count(let_go_line);
    const bool held = row().known == Known::BrokenLater;
    // Let go before and still broken: left out, the limit's level is given
    // back as soon as the limit lets it.
    const bool left_out = held && let_go_before > 0;
    const std::size_t from = cycles();
    const auto since = Steady::now();
    std::vector<Seen> seen;
    std::optional<std::size_t> due;  // the cycle from which it is due
    std::size_t flip_due = 0;        // the cycle from which it is due at the latest
    std::optional<double> raised_at;
    bool let_go = false;
    const double dwell_ends = *cut_at + kTableDwell - kTableWriteLag;
    const double flip_ends = stands ? *cut_at + kTableFlipWindow - kTableWriteLag : 0.0;
    while_cycling([&] {
      seen.push_back(look(from, since));
      let_go = daemon_->count(let_go_line) > let_go_before;
      // One time for both: the level is read first, so a raise is never
      // timed before it came.
      const bool raised = sim->state(kTablePump, "sgReadyMode") != "Off";
      const double now = sim->now();
      if (!due && (left_out || let_go || (!held && now >= dwell_ends))) due = cycles();
      if (flip_due == 0 && now >= flip_ends) flip_due = cycles();
      if (raised) raised_at = now;
      return raised_at || cycles() >= from + static_cast<std::size_t>(4 * kTableFlipWindow) + 80;
    });
    ASSERT_TRUE(raised_at) << report(event, "the pump never came back from Off", seen);
    EXPECT_EQ(sim->state(kTablePump, "sgReadyMode"), "Low") << report(event, "not back at its own level", seen);
    if (!let_go && !left_out) {
      EXPECT_GE(*raised_at, dwell_ends)
          << report(event, fmt::format("raised {:.1f} s after the daemon's cut, within its dwell", *raised_at - *cut_at),
                    seen);
    }
    ASSERT_TRUE(due) << report(event, "raised before it was due", seen);
    // A loosened limit lets the pump up at the relaxing pace, in cycles; on a
    // slow machine the dwell's seconds can end before that pace has.
    const std::size_t relaxed = from + kTableRelaxCycles;
    const std::size_t latest = std::max({*due, let_go ? *due : relaxed, flip_due}) + 4;
    EXPECT_LE(cycles(), latest) << report(event, "raised late: due at cycle " + std::to_string(*due - from), seen);
    // The rod below it is free again too before the next event is judged.
    const bool rod_free =
        within_cycles(20, [&] { return number(kTableRod, "currentPower") >= kTableSmallRod - 1.0; });
    EXPECT_TRUE(rod_free) << report(event, "the rod not back at its own draw", seen);
  }

  // After a stop every state a run forces holds its owner's value, but the
  // export limit of an inverter whose switch was never read, which stays as
  // the limit left it (switch and value from the same write). A stop that ran
  // past its grace (nymea answered too slowly) says so in one line naming
  // what it left noted in the house memory: then, where that line names
  // every state left forced, the next start gives them back, judged once it
  // has run a few cycles and stopped in turn.
  void expect_nothing_forced(const std::string& event, int starts_left = 2) {
    std::vector<std::pair<std::string, std::string>> left;  // thing, state
    const std::string wrong = left_forced(left);
    if (wrong.empty()) return;
    std::string grace_line;
    for (const auto& line : daemon_ ? daemon_->log() : std::vector<std::string>{}) {
      if (line.find("The stop ran past its 3 s grace") != std::string::npos &&
          line.find("left noted for the next start in the house memory") != std::string::npos) {
        grace_line = line;
      }
    }
    const bool all_noted = std::all_of(left.begin(), left.end(), [&](const auto& state) {
      return grace_line.find(state.second + " of '" + state.first + "'") != std::string::npos;
    });
    if (grace_line.empty() || !all_noted || starts_left == 0) {
      ADD_FAILURE() << report(event, "left forced:" + wrong, {});
      return;
    }
    std::printf("[ measured ] %s: %s: the stop ran past its grace and left noted:%s\n", row().name, event.c_str(),
                wrong.c_str());
    launch_daemon();
    ASSERT_TRUE(wait_cycles(8)) << report(event, "the next start's cycles stopped", {});
    watch_->judge();
    ASSERT_TRUE(wait_cycles(4)) << report(event, "the daemon's cycles stopped", {});
    EXPECT_EQ(stop_daemon(), 0) << report(event + ", the next start", "exit status", {});
    expect_nothing_forced(event + ", then a start and a stop", starts_left - 1);
  }

  // The states left forced, as text, and each as (thing, state).
  std::string left_forced(std::vector<std::pair<std::string, std::string>>& left) {
    std::string wrong;
    const auto& states = forced_states();
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto& [name, state] = states[i];
      if (own_[i].is_null()) continue;
      if (row().known == Known::SwitchNeverRead && std::string(name) == kTableRoof) continue;
      // A production limit in force outlasts a stop: the inverter keeps it,
      // its own limit noted for the next start (below).
      if (!lpc() && limit_ && (std::string(name) == kTableRoof || std::string(name) == kTableGarage)) continue;
      const Json now = sim->state(name, state);
      if (now != own_[i]) {
        wrong += fmt::format(" {}.{} is {} (its own: {});", name, state, now.dump(), own_[i].dump());
        left.emplace_back(name, state);
      }
    }
    if (row().known == Known::SwitchNeverRead && sim->state(kTableRoof, "enableExportLimit") == true &&
        number(kTableRoof, "exportLimit") <= 0.0) {
      wrong += " PV roof south's export limit is switched on at 0 W;";
      left.emplace_back(kTableRoof, "enableExportLimit");
    }
    return wrong;
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
  Steady::time_point launched_;
  std::optional<double> limit_;
  double demand_ = 0.0;    // W the row's device draws (produces) unlimited
  double before_all_ = 0.0;  // W: the watched figure before the last start
  double before_ = 0.0;      // W: of it, what the start can keep
  double standing_ = 0.0;  // W: the tight limit
  double loose_ = 0.0;     // W: a limit that leaves the device free
  double slack_ = 0.0;     // W: one step of the device
  double step_ = 0.0;      // W: the most a cut at once may take beyond the room (an SG-Ready level)
  std::vector<Json> own_;  // forced_states() before the first run
  std::string removed_;  // the inverter an export-limit row goes without
};

TEST_P(GridLimitTableTest, Events) {
  set_up_house();
  const auto limit_text = [&](double value) { return fmt::format("{:.0f} W", value); };
  if (left_out_from_start() || row().known == Known::PowerNull || row().known == Known::SwitchNeverRead) break_reading();

  // 1. A limit stands at the start: met in the first cycle.
  set_limit(standing_);
  // The row's case: the device draws beyond the limit before the start
  // (the battery charged by price: once the daemon forces it).
  const bool own_demand = !(device() == Device::Battery && row().known != Known::NeverReadWhole);
  if (own_demand) {
    ASSERT_GE(look(cycles(), Steady::now()).device, demand_ - slack_) << report("before the start", "no case", {});
  }
  launch_daemon();
  expect_met_at_once("stands at the start, " + limit_text(standing_), false);
  expect_taken_up("stands at the start, " + limit_text(standing_), false);
  if (row().known == Known::BrokenLater) {
    break_reading();
    ASSERT_TRUE(daemon_->wait_for_text("Broken reading from")) << report("broken while running", "no line", {});
  }

  // 2. It loosens: the device follows up to its own draw.
  set_limit(loose_);
  if (steered_pump()) {
    expect_pump_back("loosens to " + limit_text(loose_), true);
  } else {
    expect_free("loosens to " + limit_text(loose_), 30, true);
  }

  // 3. It tightens: walked down at the controller's pace.
  set_limit(standing_);
  expect_met_at_pace("tightens to " + limit_text(standing_));

  // 4. It ends: the device free again.
  set_limit(std::nullopt);
  if (steered_pump()) {
    expect_pump_back("ends", false);
  } else {
    expect_free("ends");
  }

  // 5. It starts while the daemon runs: at the controller's pace.
  set_limit(standing_);
  expect_met_at_pace("starts while running, " + limit_text(standing_));

  // 6. A crash and a new start under the standing limit: met in the first
  // cycle; a pump the limit cut keeps its dwell once the limit ends.
  stop_daemon(SIGKILL);
  launch_daemon();
  expect_met_at_once("restart under " + limit_text(standing_), true);
  expect_taken_up("restart under " + limit_text(standing_), true);
  set_limit(std::nullopt);
  if (steered_pump(true)) {
    expect_pump_back("ends after the restart", false);
  } else {
    expect_free("ends after the restart");
  }
  set_limit(standing_);
  ASSERT_TRUE(wait_cycles(4)) << report("stands again", "the daemon's cycles stopped", {});
  expect_no_false_errors("the runs so far");
  EXPECT_EQ(stop_daemon(), 0) << report("stop", "exit status", {});
  expect_nothing_forced("stop");

  // 7. A stop right after the first cycle's first write to the device. An
  // inverter kept the production limit through the stop: its owner sets its
  // own limit back, which the limit then takes again. One whose reading is
  // still broken is not seen doing so (what the daemon last wrote counts
  // over a broken record): no write comes, and only the stop is judged.
  const bool case_reachable = lpc() || row().known != Known::BrokenLater;
  if (!lpc()) {
    const auto& states = forced_states();
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (thing() == std::string(states[i].first) && !own_[i].is_null()) {
        sim->set_state(states[i].first, states[i].second, own_[i], false);
      }
    }
  }
  const std::size_t actions = sim->actions().size();
  launch_daemon();
  const auto written = [&] {
    const auto all = sim->actions();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(actions), all.end(),
                       [&](const house_sim::ActionRecord& a) { return a.thing_name == thing(); });
  };
  const bool wrote = case_reachable ? eventually(written) : within_cycles(2, written);
  const double after = std::chrono::duration<double>(Steady::now() - launched_).count();
  EXPECT_EQ(stop_daemon(), 0) << report("stop in the first second", "exit status", {});
  if (case_reachable) {
    ASSERT_TRUE(wrote) << report("stop after the first write", "nothing written to the device: no such stop", {});
  }
  std::printf("[ measured ] %s: stopped %.2f s after the start%s\n", row().name, after,
              wrote ? ", after its first write" : "");
  expect_nothing_forced(fmt::format("stop {:.2f} s after the start", after));
  daemon_.reset();
  if (!lpc()) {
    // The stops left the inverter at the production limit: the next start
    // gives its own limit back once no limit is in force.
    mend_reading();
    set_limit(std::nullopt);
    launch_daemon();
    ASSERT_TRUE(wait_cycles(6)) << report("a start after the limit ended", "the daemon's cycles stopped", {});
    EXPECT_EQ(stop_daemon(), 0) << report("stop", "exit status", {});
    expect_nothing_forced("a start and a stop after the limit ended");
    daemon_.reset();
  }
  mend_reading();
  const std::string broken = watch_->verdict();
  EXPECT_EQ(broken, "") << report("the runs", broken, {});
}

const TableRow kTableRows[] = {
    {"BatteryWhole", Device::Battery, Known::Whole},
    {"BatteryBrokenLater", Device::Battery, Known::BrokenLater},
    {"BatteryNeverReadWhole", Device::Battery, Known::NeverReadWhole, "batteryLevel"},
    // Steered and forced by price: the switch it lists is written though never read.
    {"BatteryForceSwitchNeverRead", Device::Battery, Known::SwitchNeverRead, "enableForcePower"},
    // A rod's and a battery's power is required: read null it is a broken reading (the rows above).
    {"RodWhole", Device::Rod, Known::Whole},
    {"RodBrokenLater", Device::Rod, Known::BrokenLater, "currentPower", "n/a"},
    {"RodNeverReadWhole", Device::Rod, Known::NeverReadWhole},
    {"HeatPumpWhole", Device::HeatPump, Known::Whole},
    // Every state of a heat pump is optional: a broken reading is a value of the wrong type.
    {"HeatPumpBrokenLater", Device::HeatPump, Known::BrokenLater, "currentPower", "n/a"},
    {"HeatPumpNeverReadWhole", Device::HeatPump, Known::NeverReadWhole, "sgReadyMode", 7},
    {"HeatPumpPowerNull", Device::HeatPump, Known::PowerNull},
    {"ChargePointWhole", Device::ChargePoint, Known::Whole},
    {"ChargePointBrokenLater", Device::ChargePoint, Known::BrokenLater, "phaseCount"},
    {"ChargePointNeverReadWhole", Device::ChargePoint, Known::NeverReadWhole, "phaseCount"},
    {"ChargePointPowerNull", Device::ChargePoint, Known::PowerNull},
    {"ExportInverterWhole", Device::ExportInverter, Known::Whole},
    {"ExportInverterBrokenLater", Device::ExportInverter, Known::BrokenLater},
    {"ExportInverterNeverReadWhole", Device::ExportInverter, Known::NeverReadWhole},
    {"ExportInverterSwitchNeverRead", Device::ExportInverter, Known::SwitchNeverRead, "enableExportLimit"},
    {"ProducerInverterWhole", Device::ProducerInverter, Known::Whole},
    {"ProducerInverterBrokenLater", Device::ProducerInverter, Known::BrokenLater},
    {"ProducerInverterNeverReadWhole", Device::ProducerInverter, Known::NeverReadWhole},
};

INSTANTIATE_TEST_SUITE_P(Row, GridLimitTableTest, ::testing::ValuesIn(kTableRows),
                         [](const ::testing::TestParamInfo<TableRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvane
