// What a new pass finds in the house, solvaned -n against the house
// simulator: a level or a value its owner set is the owner's, one the daemon
// wrote before (a run that crashed) keeps what the daemon knew of it. One row
// per scenario: the heat pump's level at a first start; the minimum dwell of
// the level a crashed run wrote, counted from that write; a quiet minute of
// the pool pump running for PV surplus, which does not replace the house
// memory; the pool pump a crashed run switched on, taken over as it stands;
// the owner's change of a battery's or an inverter's own limit between a
// crash and the next start, given back when the limit ends. What is judged is
// the house as the simulator shows it, and under a consumption limit its
// invariants (limit_invariants.hpp).
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
using integration::eventually;
using integration::Json;
using Clock = std::chrono::steady_clock;

const char* const kOwnerBox = "Grid operator control box";
const char* const kOwnerPump = "Heat pump";
const char* const kOwnerPool = "Pool pump";
const char* const kOwnerBattery = "Home battery";
const char* const kOwnerRoof = "PV roof south";
const char* const kOwnerGarage = "PV garage";

enum class Scenario { PumpModeOffAtHigh, PumpOwnersHighAtNight, PumpDwellAcrossARestart, PoolPumpQuietMinute,
                      PoolPumpTakenOver, BatteryOwnersLimit, RoofOwnersExportLimit };

// The replacements of the house memory file in `dir` (each a rename onto it)
// from now on, as inotify tells them, and what the file held after each as
// far as a look finds it.
class HouseFileRenames {
 public:
  explicit HouseFileRenames(std::filesystem::path dir)
      : dir_(std::move(dir)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO), 0) << dir_;
  }
  ~HouseFileRenames() { ::close(fd_); }
  HouseFileRenames(const HouseFileRenames&) = delete;
  HouseFileRenames& operator=(const HouseFileRenames&) = delete;

  // Takes the replacements told since the last look.
  void look() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name.starts_with("house-") && name.ends_with(".json")) {
          std::ifstream file(dir_ / name);
          held_.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  std::size_t count() {
    look();
    return held_.size();
  }
  // The first few.
  std::string held() const {
    std::string text;
    for (std::size_t i = 0; i < held_.size() && i < 3; ++i) text += held_[i];
    return text;
  }

 private:
  std::filesystem::path dir_;
  int fd_;
  std::vector<std::string> held_;
};

struct OwnerRow {
  const char* name;
  Scenario scenario;
};

void PrintTo(const OwnerRow& row, std::ostream* out) { *out << row.name; }

double seconds_since(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class RestartOwnerTest : public integration::SolvanedTest, public ::testing::WithParamInterface<OwnerRow> {
 protected:
  void SetUp() override {
    berlin_.emplace("Europe/Berlin");
    watch_ = std::make_unique<integration::LimitWatch>(*sim);
    // At night the heat pump's steering asks for Low.
    watch_->steers(kOwnerPump, 600.0);
  }
  void TearDown() override {
    watch_->stop();
    if (daemon_) daemon_->stop();
    const std::string broken = watch_->verdict();
    EXPECT_EQ(broken, "") << log_tail();
    daemon_.reset();
    watch_.reset();
    berlin_.reset();
  }

  // solvaned started at this hour of the simulator's day; returns the
  // cycles counted before its first one.
  std::size_t launch(int hour) {
    set_summer_hour(hour);
    const std::size_t before = cycles();
    launched_ = Clock::now();
    watch_->start();
    daemon_ = start({"-v"});
    return before;
  }
  // A crash: nothing given back, the house memory as the run left it.
  void crash() {
    watch_->stop();
    daemon_->signal(SIGKILL);
    daemon_->wait_exit();
    daemon_.reset();
  }

  Json state(const char* thing, const char* name) { return sim->state(thing, name); }
  double number(const char* thing, const char* name) {
    const Json value = state(thing, name);
    return value.is_number() ? value.get<double>() : -1.0;
  }

  void set_heating(const char* mode, int min_dwell) {
    Json heating = sim->record("heatingConfigurations");
    heating[0]["optimizationMode"] = mode;
    heating[0]["durationMinDwell"] = min_dwell;
    sim->set_record("heatingConfigurations", heating);
  }
  void set_lpc(std::optional<double> value) {
    if (value) sim->set_state(kOwnerBox, "lpcValue", *value);
    sim->set_state(kOwnerBox, "isLpcActive", value.has_value());
  }
  void set_lpp(std::optional<double> value) {
    if (value) sim->set_state(kOwnerBox, "lppValue", *value);
    sim->set_state(kOwnerBox, "isLppActive", value.has_value());
  }

  // Waits `n` cycles from `from` for `holds`; the cycles it took, or none.
  std::optional<std::size_t> cycles_until(std::size_t from, std::size_t n, const std::function<bool()>& holds) {
    std::optional<std::size_t> at;
    eventually([&] {
      if (holds()) at = cycles() - from;
      return at.has_value() || cycles() > from + n;
    });
    return at;
  }

  std::string log_tail() {
    std::string text;
    if (!daemon_) return text;
    const auto lines = daemon_->log();
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }

  // At a first start, night, no limit: the level its owner left is no move
  // of the daemon's, so the level the Part decides comes in the first
  // cycles, whatever the dwell.
  void expect_low_at_once(const char* mode) {
    set_heating(mode, 600);
    set_lpc(std::nullopt);
    sim->set_state(kOwnerPump, "sgReadyMode", "High", false);
    launch(22);
    // From the main loop's first cycle, which publishes the daemon's state
    // before it writes: its cycles after it.
    ASSERT_TRUE(running()) << log_tail();
    const std::size_t first = cycles();
    const auto at = cycles_until(first, 8, [&] { return state(kOwnerPump, "sgReadyMode") == "Low"; });
    ASSERT_TRUE(at.has_value()) << "still " << state(kOwnerPump, "sgReadyMode").dump() << "\n" << log_tail();
    std::printf("[ measured ] %s: SG-Ready 2 (Low) %zu cycle(s) after the first, %.1f s after the start\n",
                GetParam().name, *at, seconds_since(launched_));
    EXPECT_LE(*at, 3u);
  }

  // Noon, the battery full, the car away, the heat pump and the rod left to
  // themselves: the surplus switches the pool pump on.
  void pool_pump_on_at_noon() {
    sim->set_state("Charge point", "pluggedIn", false);
    sim->set_state(kOwnerBattery, "batteryLevel", 100);
    set_heating("OptimizationModeOff", 600);
    Json rods = sim->record("heatingRodConfigurations");
    rods[0]["optimizationEnabled"] = false;
    sim->set_record("heatingRodConfigurations", rods);
    set_lpc(std::nullopt);
    launch(12);
    ASSERT_TRUE(cycles_until(cycles(), 240, [&] { return state(kOwnerPool, "power") == true; })) << log_tail();
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<integration::LimitWatch> watch_;
  std::optional<testing::ScopedTimeZone> berlin_;
  Clock::time_point launched_;
};

TEST_P(RestartOwnerTest, Scenario) {
  switch (GetParam().scenario) {
    case Scenario::PumpModeOffAtHigh:
      expect_low_at_once("OptimizationModeOff");
      break;
    case Scenario::PumpOwnersHighAtNight:
      // No surplus at night: PV-surplus mode wants SG-Ready 2 too.
      expect_low_at_once("OptimizationModePVSurplus");
      break;

    case Scenario::PumpDwellAcrossARestart: {
      // Cut Off under a consumption limit too tight for Low; the run crashes
      // half way through the dwell, and the limit ends meanwhile: the next
      // run raises the pump once the dwell from the Off it wrote has passed,
      // not a whole dwell after its own start.
      constexpr double kDwell = 60;
      set_heating("OptimizationModePVSurplus", static_cast<int>(kDwell));
      sim->set_state("Charge point", "pluggedIn", false);
      sim->set_state(kOwnerBattery, "batteryLevel", 0);
      set_lpc(300.0);
      launch(22);
      const std::size_t first = cycles();
      ASSERT_TRUE(cycles_until(first, 8, [&] { return state(kOwnerPump, "sgReadyMode") == "Off"; }))
          << log_tail();
      watch_->judge();
      const auto written = Clock::now();
      // Half the dwell under the limit, then the crash.
      ASSERT_TRUE(eventually([&] { return seconds_since(written) >= kDwell / 2; }));
      ASSERT_EQ(state(kOwnerPump, "sgReadyMode"), "Off");
      crash();
      set_lpc(std::nullopt);
      const std::size_t before = launch(22);
      const auto restarted = launched_;
      std::optional<double> raised_after_write;
      std::optional<double> raised_after_restart;
      eventually([&] {
        if (state(kOwnerPump, "sgReadyMode") != "Off") {
          raised_after_write = seconds_since(written);
          raised_after_restart = seconds_since(restarted);
        }
        return raised_after_write.has_value() || seconds_since(restarted) > 2 * kDwell;
      });
      ASSERT_TRUE(raised_after_write) << "kept Off\n" << log_tail();
      std::printf("[ measured ] %s: raised %.1f s after the Off was written, %.1f s after the restart (%zu cycles)\n",
                  GetParam().name, *raised_after_write, *raised_after_restart, cycles() - before);
      EXPECT_GE(*raised_after_write, kDwell - 1) << log_tail();
      // A dwell counted from the restart would hold it for kDwell from there.
      EXPECT_LT(*raised_after_restart, kDwell - 10) << log_tail();
      break;
    }

    case Scenario::PoolPumpQuietMinute: {
      // Nothing changes for a minute while the pool pump runs for PV
      // surplus: the house memory, which notes its switch-on and when, is
      // not replaced.
      ASSERT_NO_FATAL_FAILURE(pool_pump_on_at_noon());
      ASSERT_TRUE(wait_cycles(2));
      HouseFileRenames renames(home.path() / ".local/state/solvane");
      const std::size_t until = cycles() + 120;
      ASSERT_TRUE(while_cycling([&] {
        renames.look();
        return cycles() >= until;
      }));
      ASSERT_EQ(state(kOwnerPool, "power"), true) << log_tail();
      const std::size_t replaced = renames.count();
      std::printf("[ measured ] %s: the house memory file replaced %zu time(s) in 120 cycles\n", GetParam().name,
                  replaced);
      EXPECT_EQ(replaced, 0u) << "it held:\n" << renames.held() << log_tail();
      break;
    }

    case Scenario::PoolPumpTakenOver: {
      // A crash and a restart: the new run takes the pool pump over.
      ASSERT_NO_FATAL_FAILURE(pool_pump_on_at_noon());
      ASSERT_TRUE(wait_cycles(2));
      crash();
      sim->clear_actions();
      const std::size_t before = launch(12);
      std::optional<std::size_t> off_in;
      cycles_until(before, 20, [&] {
        if (!off_in && state(kOwnerPool, "power") != true) off_in = cycles() - before;
        return false;
      });
      EXPECT_FALSE(off_in) << "switched off in cycle " << *off_in << "\n" << log_tail();
      std::size_t switched = 0;
      for (const auto& action : sim->actions()) {
        if (action.thing_name == kOwnerPool) ++switched;
      }
      EXPECT_EQ(switched, 0u) << "the pool pump's relay was switched after the restart\n" << log_tail();
      break;
    }

    case Scenario::BatteryOwnersLimit: {
      // Never read whole (its level reads null): held under the limit by its
      // charge limit. Its own: on at 3000 W; its owner charges it at 4 kW.
      sim->set_state("Charge point", "pluggedIn", false);
      sim->set_state(kOwnerBattery, "batteryLevel", 20);
      sim->set_state(kOwnerBattery, "enableForcePower", true, false);
      sim->set_state(kOwnerBattery, "forcePower", 4000.0, false);
      sim->set_state(kOwnerBattery, "activateLpc", true, false);
      sim->set_state(kOwnerBattery, "powerLimitConsumer", 3000.0, false);
      sim->break_state(kOwnerBattery, "batteryLevel");
      watch_->blind(kOwnerBattery);
      set_lpc(1000.0);
      launch(22);
      ASSERT_TRUE(cycles_until(cycles(), 12, [&] { return number(kOwnerBattery, "powerLimitConsumer") <= 1000.0; }))
          << log_tail();
      watch_->judge();
      crash();
      sim->set_state(kOwnerBattery, "powerLimitConsumer", 2000.0, false);  // its owner, meanwhile
      const std::size_t before = launch(22);
      ASSERT_TRUE(cycles_until(before, 12, [&] { return number(kOwnerBattery, "powerLimitConsumer") <= 1000.0; }))
          << "not held under the limit after the restart\n" << log_tail();
      watch_->judge();
      set_lpc(std::nullopt);
      const auto back = cycles_until(cycles(), 20, [&] { return number(kOwnerBattery, "powerLimitConsumer") > 1000.0; });
      ASSERT_TRUE(back) << log_tail();
      ASSERT_TRUE(wait_cycles(2));
      std::printf("[ measured ] %s: given back %s at %.0f W\n", GetParam().name,
                  state(kOwnerBattery, "activateLpc").dump().c_str(), number(kOwnerBattery, "powerLimitConsumer"));
      EXPECT_EQ(state(kOwnerBattery, "activateLpc"), true);
      EXPECT_EQ(number(kOwnerBattery, "powerLimitConsumer"), 2000.0) << log_tail();
      sim->mend_state(kOwnerBattery, "batteryLevel");
      break;
    }

    case Scenario::RoofOwnersExportLimit: {
      // The garage and its configuration gone: the roof alone exports at
      // noon, its own export limit on at 6000 W.
      const std::string garage = sim->thing_id(kOwnerGarage);
      Json pv_configs = Json::array();
      for (const auto& config : sim->record("pvConfigurations")) {
        if (config["pvThingId"] != garage) pv_configs.push_back(config);
      }
      sim->set_record("pvConfigurations", pv_configs);
      sim->remove_thing(kOwnerGarage);
      sim->set_state(kOwnerBattery, "batteryLevel", 100);
      sim->set_state("Charge point", "pluggedIn", false);
      sim->set_state(kOwnerRoof, "enableExportLimit", true, false);
      sim->set_state(kOwnerRoof, "exportLimit", 6000.0, false);
      set_lpp(500.0);
      launch(12);
      ASSERT_TRUE(cycles_until(cycles(), 12, [&] { return number(kOwnerRoof, "exportLimit") <= 500.0; }))
          << log_tail();
      crash();
      sim->set_state(kOwnerRoof, "exportLimit", 4000.0, false);  // its owner, meanwhile
      const std::size_t before = launch(12);
      ASSERT_TRUE(cycles_until(before, 12, [&] { return number(kOwnerRoof, "exportLimit") <= 500.0; }))
          << "not held under the limit after the restart\n" << log_tail();
      set_lpp(std::nullopt);
      ASSERT_TRUE(cycles_until(cycles(), 20, [&] { return number(kOwnerRoof, "exportLimit") > 500.0; })) << log_tail();
      ASSERT_TRUE(wait_cycles(2));
      std::printf("[ measured ] %s: given back %s at %.0f W\n", GetParam().name,
                  state(kOwnerRoof, "enableExportLimit").dump().c_str(), number(kOwnerRoof, "exportLimit"));
      EXPECT_EQ(state(kOwnerRoof, "enableExportLimit"), true);
      EXPECT_EQ(number(kOwnerRoof, "exportLimit"), 4000.0) << log_tail();
      break;
    }
  }
}

const OwnerRow kOwnerRows[] = {
    {"PumpModeOffAtHigh", Scenario::PumpModeOffAtHigh},
    {"PumpOwnersHighAtNight", Scenario::PumpOwnersHighAtNight},
    {"PumpDwellAcrossARestart", Scenario::PumpDwellAcrossARestart},
    {"LoadPoolPumpQuietMinute", Scenario::PoolPumpQuietMinute},
    {"LoadPoolPumpTakenOver", Scenario::PoolPumpTakenOver},
    {"LoadBatteryOwnersLimit", Scenario::BatteryOwnersLimit},
    {"LoadRoofOwnersExportLimit", Scenario::RoofOwnersExportLimit},
};

INSTANTIATE_TEST_SUITE_P(Row, RestartOwnerTest, ::testing::ValuesIn(kOwnerRows),
                         [](const ::testing::TestParamInfo<OwnerRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvane
