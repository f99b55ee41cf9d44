// solvaned -n against the house simulator and its fake optimizer and PV
// forecast services, all on free loopback ports: the optimizer run of a
// rescheduling, the forecast published with the daemon's state, the fallback
// forecast, and the retries while the services are down. The daemon writes
// its files under $TMPDIR, which is this process's own.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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
using SteadyClock = std::chrono::steady_clock;

class OptimizerDaemonTest : public integration::SolvanedTest {
 protected:
  OptimizerDaemonTest() {
    std::ifstream house_file(integration::kExampleHouse);
    fakes = std::make_unique<house_sim::HttpFakes>(Json::parse(house_file)["model"]);
    fakes->start();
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

    const std::string base = fakes->base_url();
    const std::string conf = home.file(".solvane.conf");
    std::ofstream(conf) << "opti-user = opti\nopti-password = secret\nopti-base-url = " << base
                        << "\npv-forecast-url = " << base.substr(0, base.size() - 1)
                        << "\npv-forecast-label = estova\npv-forecast-name = Estova\n";
    ::chmod(conf.c_str(), 0600);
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
  auto daemon = start({"-v"});

  // A rescheduling: one optimisation over 96 slots, with basic authentication.
  ASSERT_TRUE(eventually([&] { return !optimisations().empty(); })) << daemon->log_text();
  const auto first = optimisations().front();
  EXPECT_EQ(first.user, "opti");
  const Json request = Json::parse(first.body);
  EXPECT_EQ(request["chargepoint"]["timestamps"].size(), 96u);
  EXPECT_EQ(request["photovoltaic"]["forecast"].size(), 96u);
  EXPECT_EQ(request["electric_demand"]["timestamps"], request["ntp"]["timestamps"]);
  EXPECT_TRUE(eventually([&] { return published_source() == "estova"; })) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text("Applied new schedule covering")) << daemon->log_text();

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
  ASSERT_TRUE(daemon->wait_for_text("Applied new schedule covering", 2)) << daemon->log_text();

  // Both services are down (the forecasts can come from neither): warning 15
  // every ten seconds while the loop goes on polling the house.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status).with_status(503).with_count(0));
  change_pv_configuration(8.0);
  const char* const kRetry = "WARNING WSOLVANE0015 Updating schedules failed. Retrying in 10s...";
  ASSERT_TRUE(daemon->wait_for_text(kRetry, 1)) << daemon->log_text();
  const auto first_failure = SteadyClock::now();
  const auto polls = sim->calls("Integrations.GetStateValues");
  ASSERT_TRUE(daemon->wait_for_text(kRetry, 2)) << daemon->log_text();
  EXPECT_GE(SteadyClock::now() - first_failure, std::chrono::seconds(8));
  EXPECT_GT(sim->calls("Integrations.GetStateValues"), polls + 10);

  // Back again: the next retry succeeds.
  fakes->clear_faults();
  const auto requests = optimisations().size();
  ASSERT_TRUE(daemon->wait_for_text("Applied new schedule covering", 3)) << daemon->log_text();
  EXPECT_EQ(daemon->count(kRetry), 2) << daemon->log_text();
  EXPECT_GT(optimisations().size(), requests);
  EXPECT_EQ(daemon->count("secret"), 0);
}

// Stalled services hold no cycle: the loop goes on every half second, and a
// consumption limit switched on meanwhile lowers the battery's grid charging
// within two cycles.
TEST_F(OptimizerDaemonTest, StalledServicesHoldNoCycle) {
  if (!default_subsystems().battery.make) GTEST_SKIP() << "no battery controller";
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Stall).with_count(0));
  // A price far below the average: the battery charges from the grid. The
  // other consumers stay idle.
  sim->set_state("Dynamic tariff", "currentTotalCost", 2.0);
  sim->set_state("Dynamic tariff", "averageDeviation", -90);
  sim->set_state("Home battery", "batteryLevel", 20);
  sim->set_state("Heat pump", "sgReadyMode", "Off");
  auto daemon = start({"-d"});
  ASSERT_TRUE(eventually([&] { return !fakes->requests().empty(); })) << daemon->log_text();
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
  // the first power below the last one before it.
  const std::size_t polls_before = sim->calls("Integrations.GetThings");
  const double charging = force_powers().back();
  sim->set_state("Grid operator control box", "lpcValue", 500.0);
  sim->set_state("Grid operator control box", "isLpcActive", true);
  std::size_t polls_at_action = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t polls = sim->calls("Integrations.GetThings");
    const auto values = force_powers();
    if (values.back() >= charging) return false;
    polls_at_action = polls;
    return true;
  })) << daemon->log_text();
  // The poll that saw the limit and the next one at most.
  EXPECT_LE(polls_at_action - polls_before, 2u) << daemon->log_text();

  // The cycles while the exchange stalls, their pause included.
  ASSERT_TRUE(daemon->wait_for_text("Last loop took", 6)) << daemon->log_text();
  double longest = 0;
  for (const auto& line : daemon->log()) {
    const auto at = line.find("Last loop took ");
    if (at != std::string::npos) longest = std::max(longest, std::stod(line.substr(at + 15)));
  }
  // A loop held by the exchange would wait at least the PV service's 4 s;
  // the sanitizer build on a busy machine takes up to about 0.6 s a cycle
  // besides the pause (a release build stays below 0.6 s with it).
  EXPECT_LT(longest, 2.0) << daemon->log_text();
  // A stop ends the stalled exchange and the daemon in time.
  const auto stop_start = SteadyClock::now();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
  EXPECT_LT(SteadyClock::now() - stop_start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace solvane
