// solvaned -n against the house simulator and its fake optimizer and PV
// forecast services, all on free loopback ports: the optimizer run of a
// rescheduling, the forecast published with the daemon's state, the fallback
// forecast, the retries while the services are down, a change served while
// a retry waits, and PV-optimised charging without an optimizer. The daemon writes
// its files under $TMPDIR, which is this process's own.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fakes.hpp"
#include "integration/solvaned_harness.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/subsystems.hpp"

namespace solvane {
namespace {

using integration::eventually;
using integration::Json;

double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool has_text(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

const char* const kRunStart = "Attempting to fetch 24h schedule";
const char* const kRetry = "WARNING WSOLVANE0015 Updating schedules failed. Retrying in 10s...";
const char* const kApplied = "Applied new schedule covering";

// The log from the first line holding `from` on, up to and with the first
// line after it holding one of `ends`, or to the end of the log; empty before
// `from` comes.
std::vector<std::string> log_span(const std::vector<std::string>& log, const char* from,
                                  std::initializer_list<const char*> ends) {
  auto line = std::find_if(log.begin(), log.end(), [&](const auto& l) { return has_text(l, from); });
  std::vector<std::string> span;
  for (; line != log.end(); ++line) {
    span.push_back(*line);
    if (span.size() > 1 && std::any_of(ends.begin(), ends.end(), [&](const char* end) { return has_text(*line, end); }))
      break;
  }
  return span;
}

// Main-loop cycles ended within these lines.
long cycles_ended_in(const std::vector<std::string>& lines) {
  return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return has_text(l, "Last loop took"); });
}

// The first optimizer run, which is still open.
bool first_run_open(const std::vector<std::string>& log) {
  const auto run = log_span(log, kRunStart, {kRetry, kApplied});
  return !run.empty() && !has_text(run.back(), kRetry) && !has_text(run.back(), kApplied);
}

class OptimizerDaemonTest : public integration::SolvanedTest {
 protected:
  OptimizerDaemonTest() : fakes(fake_optimizer_services("pv-forecast-label = estova\npv-forecast-name = Estova\n")) {
    sim->set_sim_extension([f = fakes.get()](const std::string& method, const Json& params) {
      return f->sim_call(method, params);
    });
    // Charging is PV-optimised in the example house; the battery also asks
    // for the forecasts, so the optimizer runs with or without a charge-point
    // controller.
    auto use_cases = sim->record("availableUseCases");
    use_cases.push_back("HemsUseCaseAvoidZeroCompensation");
    sim->set_record("availableUseCases", use_cases);
    auto battery = sim->record("batteryConfigurations");
    battery[0]["avoidZeroFeedInEnabled"] = true;
    sim->set_record("batteryConfigurations", battery);
  }
  ~OptimizerDaemonTest() override {
    sim->set_sim_extension({});
    fakes->stop();
  }

  std::vector<house_sim::HttpRequestRecord> optimisations() const {
    std::vector<house_sim::HttpRequestRecord> out;
    for (auto& r : fakes->requests())
      if (r.path == "/api/hems-pv/v1/sg-pv-optimized/") out.push_back(r);
    return out;
  }
  // The source of the forecast the daemon last published with its state.
  std::string published_source() const {
    const Json state = sim->record("solvaneState");
    if (!state.is_object() || !state.contains("currentState")) return "";
    const Json current = Json::parse(state.at("currentState").get<std::string>(), nullptr, false);
    if (!current.is_object() || !current.contains("forecast") || !current.at("forecast").is_object()) return "";
    return current.at("forecast").value("source", "");
  }
  // A changed PV configuration makes the daemon reschedule.
  void change_pv_configuration(double kw_peak) {
    auto pv = sim->record("pvConfigurations");
    pv[0]["kwPeak"] = kw_peak;
    sim->set_record("pvConfigurations", pv);
  }

  std::unique_ptr<house_sim::HttpFakes> fakes;
};

TEST_F(OptimizerDaemonTest, RunsTheOptimizerPublishesTheForecastAndRetriesWhileTheServiceIsDown) {
  auto daemon = start({"-d"});

  // A rescheduling: one optimisation over 96 slots, with basic authentication.
  ASSERT_TRUE(eventually([&] { return !optimisations().empty(); })) << daemon->log_text();
  const auto first = optimisations().front();
  EXPECT_EQ(first.user, "opti");
  const Json request = Json::parse(first.body);
  EXPECT_EQ(request["chargepoint"]["timestamps"].size(), 96u);
  EXPECT_EQ(request["photovoltaic"]["forecast"].size(), 96u);
  EXPECT_EQ(request["electric_demand"]["timestamps"], request["ntp"]["timestamps"]);
  EXPECT_TRUE(eventually([&] { return published_source() == "estova"; })) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text(kApplied)) << daemon->log_text();

  if (default_subsystems().make_cp_controller) {
    // The charge point's schedule is the answer's power per slot as current.
    std::ifstream csv(temp_files_dir() + "/last_solvane_cp_schedule.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), 96u);
  }

  // The public forecast service fails: the optimizer service's forecast is published.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status, "/estimate/").with_status(503).with_count(0));
  change_pv_configuration(7.5);
  EXPECT_TRUE(eventually([&] { return published_source() == "Tarvell"; })) << daemon->log_text();
  EXPECT_GE(daemon->count("WARNING WSOLVANE0035 Using Tarvell fallback for PV forecast"), 1) << daemon->log_text();
  fakes->clear_faults();
  ASSERT_TRUE(daemon->wait_for_text(kApplied, 2)) << daemon->log_text();

  // Both services are down (the forecasts can come from neither): a retry
  // every ten seconds while the loop goes on polling the house. A retry at
  // once would come a cycle or two after the failure; ten seconds hold some
  // twenty cycles, at least five on a slow machine. Warning 15 and the lines
  // of the failing services come once, not with every retry.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status).with_status(503).with_count(0));
  change_pv_configuration(8.0);
  ASSERT_TRUE(daemon->wait_for_text(kRetry)) << daemon->log_text();
  const long runs = daemon->count(kRunStart);
  ASSERT_TRUE(daemon->wait_for_text(kRunStart, static_cast<int>(runs) + 2)) << daemon->log_text();
  EXPECT_GE(cycles_ended_in(log_span(daemon->log(), kRetry, {kRunStart})), 5) << daemon->log_text();
  EXPECT_EQ(daemon->count(kRetry), 1) << daemon->log_text();
  EXPECT_EQ(daemon->count("ERROR - Failed to fetch PV forecast from Tarvell."), 1) << daemon->log_text();

  // Back again: the next retry succeeds and ends the failures' lines.
  fakes->clear_faults();
  const auto requests = optimisations().size();
  ASSERT_TRUE(daemon->wait_for_text(kApplied, 3)) << daemon->log_text();
  EXPECT_EQ(daemon->count(kRetry), 1) << daemon->log_text();
  // The end lines follow the applied schedule: waited for, not counted at once.
  for (const char* ended : {": Failed to fetch PV forecast from Tarvell.", ": Updating schedules failed. Retrying in 10s..."}) {
    EXPECT_TRUE(daemon->wait_for_text(ended)) << ended << daemon->log_text();
    EXPECT_EQ(daemon->count(ended), 1) << ended << daemon->log_text();
  }
  EXPECT_GT(optimisations().size(), requests);
  EXPECT_EQ(daemon->count("secret"), 0);
}

// A stalled optimizer service holds no cycle. Each of its exchanges ends
// only at its 20 s wait, and a run makes several of them; meanwhile the loop
// goes on, a consumption limit switched on is acted on within the two cycles
// that read it, and a stop ends the exchange it finds waiting. A loop held by
// the exchange could do none of this before the wait ran out.
TEST_F(OptimizerDaemonTest, StalledServicesHoldNoCycle) {
  if (!default_subsystems().battery.make) GTEST_SKIP() << "no battery controller";
  // The public PV forecast answers; only the optimizer service stalls, so an
  // exchange that waits is always one of its 20 s ones.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Stall, "/api/").with_count(0));
  // A price far below the average: the battery charges from the grid. No sun
  // and no other consumer: the house imports what it charges, at any hour.
  sim->set_state("Dynamic tariff", "currentTotalCost", 2.0);
  sim->set_state("Dynamic tariff", "averageDeviation", -90);
  sim->set_state("Home battery", "batteryLevel", 20);
  sim->set_state("Heat pump", "sgReadyMode", "Off");
  sim->set_state("Charge point", "pluggedIn", false);
  for (const char* pv : {"PV roof south", "PV garage"}) sim->set_state(pv, "currentPower", 0.0);
  auto daemon = start({"-d"});
  const auto stalled = [&] {
    std::vector<house_sim::HttpRequestRecord> waiting;
    for (const auto& r : fakes->requests())
      if (r.path.starts_with("/api/") && r.status == 0) waiting.push_back(r);
    return waiting;
  };
  ASSERT_TRUE(eventually([&] { return !stalled().empty(); })) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text(kRunStart)) << daemon->log_text();
  const auto force_powers = [&] {
    std::vector<double> values;
    for (const auto& action : sim->actions())
      if (action.thing_name == "Home battery" && action.state_name == "forcePower") values.push_back(action.value.get<double>());
    return values;
  };
  ASSERT_TRUE(eventually([&] {
    const auto values = force_powers();
    return !values.empty() && values.back() > 1000.0;
  })) << daemon->log_text();

  // The limit lowers the charging power step by step: its first step is
  // below the last power before it.
  const double charging = force_powers().back();
  const std::size_t mark = change([&] {
    sim->set_state("Grid operator control box", "lpcValue", 500.0);
    sim->set_state("Grid operator control box", "isLpcActive", true);
  });
  ASSERT_TRUE(cycles_ended(mark, 2)) << daemon->log_text();
  EXPECT_LT(force_powers().back(), charging) << ::testing::PrintToString(force_powers()) << daemon->log_text();
  EXPECT_TRUE(first_run_open(daemon->log())) << "acted on while the run waits: " << daemon->log_text();

  // The cycles ended while the first run waited, counted in the log's order.
  EXPECT_TRUE(eventually([&] { return cycles_ended_in(log_span(daemon->log(), kRunStart, {kRetry, kApplied})) >= 6; }))
      << daemon->log_text();

  // A stop early in a stalled exchange: a daemon that waited for it would end
  // only when its 20 s wait ran out.
  double waiting_since = 0;
  ASSERT_TRUE(eventually([&] {
    const auto waiting = stalled();
    waiting_since = waiting.empty() ? 0 : waiting.back().time;
    return wall_time() - waiting_since < 10.0;
  })) << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
  EXPECT_LT(wall_time() - waiting_since, 20.0) << daemon->log_text();
}

// The lines from the last one holding `from` on.
std::vector<std::string> log_after(const std::vector<std::string>& log, const char* from) {
  const auto line = std::find_if(log.rbegin(), log.rend(), [&](const auto& l) { return has_text(l, from); });
  return {line == log.rend() ? log.end() : std::prev(line.base()), log.end()};
}

long lines_with(const std::vector<std::string>& lines, const char* text) {
  return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return has_text(l, text); });
}

// The optimizer fails at start; then the charging mode changes from
// PV-optimised to one that needs no optimizer (the battery does not ask for
// it here). The change is served in the cycle after the one that read it,
// not at the retry 10 s after the failure, and RUNNING is published again
// with it.
TEST_F(OptimizerDaemonTest, AChangeAfterAFailedRunGetsItsScheduleInTheNextCycle) {
  auto battery = sim->record("batteryConfigurations");
  battery[0]["avoidZeroFeedInEnabled"] = false;
  sim->set_record("batteryConfigurations", battery);
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status).with_status(503).with_count(0));
  auto daemon = start({"-d"});
  ASSERT_TRUE(daemon->wait_for_text(kRetry)) << daemon->log_text();

  auto charging = sim->record("chargingConfigurations");
  charging[0]["optimizationMode"] = 0;
  sim->set_record("chargingConfigurations", charging);
  // The first reading of the configuration was the first change.
  ASSERT_TRUE(daemon->wait_for_text("Charging config changed.", 2)) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text(kApplied)) << daemon->log_text();
  // The "State:" line opens each cycle with the state the one before left.
  ASSERT_TRUE(eventually([&] {
    return lines_with(log_after(daemon->log(), kApplied), "State: OperatingState.RUNNING") > 0;
  })) << daemon->log_text();

  const auto after_change = log_after(daemon->log(), "Charging config changed.");
  const auto served = log_span(after_change, "Charging config changed.", {kApplied});
  EXPECT_EQ(lines_with(served, "Manual rescheduling trigger detected."), 1) << daemon->log_text();
  EXPECT_EQ(lines_with(served, "Timestamp based rescheduling trigger detected."), 0) << daemon->log_text();
  EXPECT_EQ(lines_with(served, "Using default chargepoint schedule."), 1) << daemon->log_text();
  EXPECT_LE(cycles_ended_in(served), 1) << daemon->log_text();
  // BUSY for the one cycle between the change and its rebuild.
  const auto busy = log_span(after_change, "Charging config changed.", {"State: OperatingState.RUNNING"});
  EXPECT_EQ(lines_with(busy, "State: OperatingState.BUSY"), 1) << daemon->log_text();
}

// Without opti-base-url (the shipped default) the example house's
// PV-optimised charging has no plan: the charger, its car plugged in, is
// neither switched on nor given a current. One line at start says why, and
// warning 43 names the charge point, once while it lasts.
class NoOptimizerDaemonTest : public integration::SolvanedTest {};

TEST_F(NoOptimizerDaemonTest, PvOptimisedChargingDoesNotCharge) {
  ASSERT_EQ(sim->state("Charge point", "pluggedIn"), true);
  auto daemon = start({});
  ASSERT_TRUE(running()) << daemon->log_text();
  ASSERT_TRUE(wait_cycles(10)) << daemon->log_text();
  // The first reading of the charging configuration switches it off, as
  // every change of it does; nothing switches it on.
  for (const auto& action : sim->actions()) {
    if (action.thing_name != "Charge point") continue;
    EXPECT_EQ(action.state_name + "=" + action.value.dump(), "power=false");
  }
  EXPECT_EQ(daemon->count("WARNING - PV-optimised charging needs the cloud optimizer (opti-base-url): the charge "
                          "point 'Charge point'"),
            1)
      << daemon->log_text();
  EXPECT_EQ(daemon->count("WARNING WSOLVANE0043 Controller has no schedule. The charge point 'Charge point'"), 1)
      << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
}

}  // namespace
}  // namespace solvane
