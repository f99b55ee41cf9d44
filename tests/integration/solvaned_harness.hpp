#pragma once
// solvaned -n as a child process in the foreground, against the house
// simulator (loaded from the example house) on a free loopback port: its log,
// its exit status and what the simulator saw. Waits poll for log lines or
// simulator counters; nothing sleeps a fixed time.
//
// The daemon's main loop runs on its own clock, so a test never assumes which
// cycle sees what it changed: it counts cycles by what the simulator is asked.
// On a busy machine a cycle takes seconds instead of half of one, so a wait
// ends by cycles; its wall-clock deadline is a backstop against a daemon that
// stopped cycling, counted from the last cycle begun.
//
//   const std::size_t mark = change([&] { sim->set_state("Grid meter", "currentPower", -3000.0); });
//   ASSERT_TRUE(cycles_ended(mark, 2));  // the first two cycles that read the new value are done
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_fakes.hpp"
#include "integration/example_house.hpp"
#include "solvane/foundation/clock.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"

namespace solvane::integration {

using Json = nlohmann::ordered_json;
using testing::DaemonProcess;
using testing::eventually;

// The example house file as written.
inline Json example_house() {
  std::ifstream file(kExampleHouse);
  return Json::parse(file);
}

// A thing as the example house file has it (to put back one removed), or null.
inline Json example_thing(const std::string& name) {
  const Json house = example_house();
  for (const auto& thing : house["things"]) {
    if (thing["name"] == name) return thing;
  }
  return nullptr;
}

class SolvanedTest : public ::testing::Test {
 protected:
  SolvanedTest() : sim(house_sim::Simulator::load_file(kExampleHouse)), server(*sim) {}

  std::uint16_t serve() { return port = server.start(port); }

  // solvaned with exactly these arguments, HOME being the test's directory.
  std::unique_ptr<DaemonProcess> launch(const std::vector<std::string>& args) {
    return std::make_unique<DaemonProcess>(SOLVANED_BINARY, args, home.path().string());
  }

  // The daemon's house memory: the one house file in HOME's state directory;
  // empty while there is none.
  std::string house_file() const {
    const auto dir = home.path() / ".local/state/solvane";
    if (!std::filesystem::exists(dir)) return {};
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("house-") && name.ends_with(".json")) return entry.path().string();
    }
    return {};
  }

  // solvaned -n against the simulator (which need not be listening yet).
  std::unique_ptr<DaemonProcess> start(std::vector<std::string> args) {
    if (port == 0) {
      port = server.start();  // a free port, kept for later starts
    }
    args.insert(args.begin(), {"-n", "-H", "ws://127.0.0.1", "-P", std::to_string(port)});
    auto daemon = launch(args);
    daemon->count_progress([this] { return cycles(); });
    return daemon;
  }

  // The simulator's clock at this local hour of 21 June 2024, running in real time.
  void set_summer_hour(int hour) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 21;
    tm.tm_hour = hour;
    sim->set_time(from_local_tm(tm), false);
  }
  // The daemon's main loop has run its first cycle.
  bool running() {
    return eventually([&] { return sim->calls("Hems.SetSolvaneState") > 0; });
  }

  // Cycles of the main loop begun so far. Each asks for the list of things
  // once, after the energy records and before any state; its actions wait for
  // their answers, so they are in the action log before the next one begins.
  std::size_t cycles() const { return sim->calls("Integrations.GetThings"); }

  // Applies `apply` and returns the cycle count right after it: every cycle
  // counted beyond it reads the states as changed (changed records: every
  // cycle beyond the first of them).
  std::size_t change(const std::function<void()>& apply) {
    apply();
    return cycles();
  }

  // Polls `condition` until it holds; false when the daemon began no cycle
  // for DaemonProcess::kDeadline. A wait on cycles ends by them, however slow
  // they come.
  bool while_cycling(const std::function<bool()>& condition) {
    using Steady = std::chrono::steady_clock;
    std::size_t seen = cycles();
    auto stalled = Steady::now() + DaemonProcess::kDeadline;
    while (!condition()) {
      if (const std::size_t now = cycles(); now != seen) {
        seen = now;
        stalled = Steady::now() + DaemonProcess::kDeadline;
      } else if (Steady::now() >= stalled) {
        return condition();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Polls `condition` until it holds: false once `n` more cycles have begun
  // without it, or when the daemon stopped cycling.
  bool within_cycles(std::size_t n, const std::function<bool()>& condition) {
    const std::size_t until = cycles() + n;
    bool held = false;
    while_cycling([&] { return (held = condition()) || cycles() >= until; });
    return held || condition();
  }

  // A wait with no count of cycles of its own: as many cycles as the
  // deadline holds on a quiet machine, and at least the deadline (no daemon
  // may be running); sooner only when the daemon stopped cycling.
  bool eventually(const std::function<bool()>& condition) {
    testing::Backstop backstop([this] { return cycles(); });
    while (!condition()) {
      if (!backstop.more()) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Waits until the `n` cycles counted after `mark` have ended: the one after
  // them has begun.
  bool cycles_ended(std::size_t mark, std::size_t n) {
    return while_cycling([&] { return cycles() > mark + n; });
  }

  // Waits for `n` more cycles to begin.
  bool wait_cycles(std::size_t n) {
    const std::size_t until = cycles() + n;
    return while_cycling([&] { return cycles() >= until; });
  }

  // A price below the battery's threshold: the daemon charges it by force.
  void force_battery_by_price() {
    Json batteries = sim->record("batteryConfigurations");
    batteries[0]["optimizationEnabled"] = true;
    batteries[0]["relativePriceEnabled"] = false;
    batteries[0]["priceThreshold"] = 20.0;
    batteries[0]["dischargePriceThreshold"] = 30.0;
    batteries[0]["blockBatteryOnGridConsumption"] = 0;
    sim->set_record("batteryConfigurations", batteries);
    sim->set_state("Dynamic tariff", "currentTotalCost", 19.9);
  }
  // The charger charging now at 16 A on three phases, as its owner switched
  // it on (its charging mode none of the daemon's).
  void charger_charging_by_owner() {
    Json charging = sim->record("chargingConfigurations");
    charging[0]["optimizationMode"] = 0;
    sim->set_record("chargingConfigurations", charging);
    sim->set_state("Charge point", "pluggedIn", true);
    sim->set_state("Charge point", "power", true, false);
    sim->set_state("Charge point", "maxChargingCurrent", 16, false);
  }
  // The car plugged in, its charging in the mode `mode` (0: charge now;
  // 3100: PV surplus only, which waits at night).
  void car_plugged_in(int mode) {
    Json charging = sim->record("chargingConfigurations");
    charging[0]["optimizationMode"] = mode;
    sim->set_record("chargingConfigurations", charging);
    sim->set_state("Charge point", "pluggedIn", true);
  }
  // The heat pump's optimization follows the price, at night below its
  // threshold: it asks for SG-Ready 3 ("Standard", 1800 W).
  void heat_pump_on_cheap_price() {
    Json heating = sim->record("heatingConfigurations");
    heating[0]["optimizationMode"] = "OptimizationModeDynamicPricing";
    heating[0]["relativePriceEnabled"] = false;
    heating[0]["priceThreshold"] = 40.0;
    sim->set_record("heatingConfigurations", heating);
  }
  // The rod on its own thermostat at `watts`, its optimization off unless
  // `steered`: the daemon then takes it only for a grid limit.
  void rod_on_thermostat(double watts, bool steered = false) {
    Json rod = example_thing("Heating rod");
    rod["model"]["ownPower"] = watts;
    sim->remove_thing("Heating rod");
    sim->add_thing(rod);
    Json rods = sim->record("heatingRodConfigurations");
    rods[0]["optimizationEnabled"] = steered;
    sim->set_record("heatingRodConfigurations", rods);
  }
  // What the daemon then holds: the battery forced, and the example house's
  // heating rod under external control.
  bool battery_forced() const { return sim->state("Home battery", "enableForcePower") == true; }
  bool rod_controlled() const { return sim->state("Heating rod", "activateControlConsumer") == true; }
  bool forced() const { return battery_forced() && rod_controlled(); }

  // The optimizer's and the PV forecast's services faked for the example
  // house and started, and HOME's configuration pointing the daemon at them,
  // `more_conf` lines added.
  std::unique_ptr<house_sim::HttpFakes> fake_optimizer_services(const std::string& more_conf = "") {
    auto fakes = std::make_unique<house_sim::HttpFakes>(example_house()["model"]);
    fakes->start();
    const std::string base = fakes->base_url();
    const std::string conf = home.file(".solvane.conf");
    std::ofstream(conf) << "opti-user = opti\nopti-password = secret\nopti-base-url = " << base
                        << "\npv-forecast-url = " << base.substr(0, base.size() - 1) << "\n"
                        << more_conf;
    ::chmod(conf.c_str(), 0600);
    return fakes;
  }

  testing::TempDir home;
  std::unique_ptr<house_sim::Simulator> sim;
  house_sim::Server server;
  std::uint16_t port = 0;
};

}  // namespace solvane::integration
