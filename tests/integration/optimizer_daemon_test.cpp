// solvaned -n against the house simulator and its fake optimizer and PV
// forecast services, all on free loopback ports: the optimizer run of a
// rescheduling, the forecast published with the daemon's state, the fallback
// forecast, and the retries while the optimizer service is down. The daemon
// writes its files under /tmp (the ctest entry holds the lock on them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fakes.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/subsystems.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

const std::string kOptimizerHouse = std::string(SOLVANE_SOURCE_DIR) + "/examples/house.json";
// Generous: sanitized builds on a loaded machine are slow; only failures wait this long.
constexpr auto kOptimizerDeadline = std::chrono::seconds(45);

// solvaned as a child process; its log lines (stderr) are collected by a thread.
class OptimizerDaemon {
 public:
  OptimizerDaemon(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv_text = {SOLVANED_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = {"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("SOLVANE_LOGLEVEL=", 0) != 0) env_text.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    reader_ = std::thread([this, fd = err[0]] { read_lines(fd); });
  }
  ~OptimizerDaemon() {
    ::kill(pid_, SIGTERM);
    for (const auto until = SteadyClock::now() + std::chrono::seconds(20); SteadyClock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  // Waits until `occurrences` lines hold `text`; false at the deadline.
  bool wait_for(const std::string& text, long occurrences = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, SteadyClock::now() + kOptimizerDeadline,
                               [&] { return count_locked(text) >= occurrences || closed_; }) &&
           count_locked(text) >= occurrences;
  }
  long count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  std::string log_text() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  long count_locked(const std::string& text) const {
    long n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void read_lines(int fd) {
    std::string partial;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      partial.append(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
        lines_.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

bool eventually_true(const std::function<bool()>& condition) {
  for (const auto until = SteadyClock::now() + kOptimizerDeadline; SteadyClock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class OptimizerDaemonTest : public ::testing::Test {
 protected:
  OptimizerDaemonTest() : sim(house_sim::Simulator::load_file(kOptimizerHouse)), server(*sim) {
    std::ifstream house_file(kOptimizerHouse);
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
    port = server.start();
  }
  ~OptimizerDaemonTest() override {
    sim->set_sim_extension({});
    fakes->stop();
  }

  std::unique_ptr<OptimizerDaemon> start() {
    return std::make_unique<OptimizerDaemon>(
        std::vector<std::string>{"-n", "-v", "-H", "ws://127.0.0.1", "-P", std::to_string(port)},
        home.path().string());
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
    const Json current = Json::parse(state["currentState"].get<std::string>(), nullptr, false);
    if (!current.is_object() || !current["forecast"].is_object()) return "";
    return current["forecast"]["source"].get<std::string>();
  }
  // A changed PV configuration makes the daemon reschedule.
  void change_pv_configuration(double kw_peak) {
    auto pv = sim->record("pvConfigurations");
    pv[0]["kwPeak"] = kw_peak;
    sim->set_record("pvConfigurations", pv);
  }

  testing::TempDir home;
  std::unique_ptr<house_sim::Simulator> sim;
  house_sim::Server server;
  std::unique_ptr<house_sim::HttpFakes> fakes;
  std::uint16_t port = 0;
};

TEST_F(OptimizerDaemonTest, RunsTheOptimizerPublishesTheForecastAndRetriesWhileTheServiceIsDown) {
  auto daemon = start();

  // A rescheduling: one optimisation over 96 slots, with basic authentication.
  ASSERT_TRUE(eventually_true([&] { return !optimisations().empty(); })) << daemon->log_text();
  const auto first = optimisations().front();
  EXPECT_EQ(first.user, "opti");
  const Json request = Json::parse(first.body);
  EXPECT_EQ(request["chargepoint"]["timestamps"].size(), 96u);
  EXPECT_EQ(request["photovoltaic"]["forecast"].size(), 96u);
  EXPECT_EQ(request["electric_demand"]["timestamps"], request["ntp"]["timestamps"]);
  EXPECT_TRUE(eventually_true([&] { return published_source() == "estova"; })) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for("Applied new schedule covering")) << daemon->log_text();

  if (default_subsystems().make_cp_controller) {
    // The charge point's schedule is the answer's power per slot as current.
    std::ifstream csv("/tmp/last_solvane_cp_schedule.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), 96u);
  }

  // The public forecast service fails: the optimizer service's forecast is published.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status, "/estimate/").with_status(503).with_count(0));
  change_pv_configuration(7.5);
  EXPECT_TRUE(eventually_true([&] { return published_source() == "Tarvell"; })) << daemon->log_text();
  EXPECT_GE(daemon->count("WARNING WSOLVANE0035 Using Tarvell fallback for PV forecast"), 1) << daemon->log_text();
  fakes->clear_faults();
  ASSERT_TRUE(daemon->wait_for("Applied new schedule covering", 2)) << daemon->log_text();

  // Both services are down (the forecasts can come from neither): warning 15
  // every ten seconds while the loop goes on polling the house.
  fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status).with_status(503).with_count(0));
  change_pv_configuration(8.0);
  const char* const kRetry = "WARNING WSOLVANE0015 Updating schedules failed. Retrying in 10s...";
  ASSERT_TRUE(daemon->wait_for(kRetry, 1)) << daemon->log_text();
  const auto first_failure = SteadyClock::now();
  const auto polls = sim->calls("Integrations.GetStateValues");
  ASSERT_TRUE(daemon->wait_for(kRetry, 2)) << daemon->log_text();
  EXPECT_GE(SteadyClock::now() - first_failure, std::chrono::seconds(8));
  EXPECT_GT(sim->calls("Integrations.GetStateValues"), polls + 10);

  // Back again: the next retry succeeds.
  fakes->clear_faults();
  const auto requests = optimisations().size();
  ASSERT_TRUE(daemon->wait_for("Applied new schedule covering", 3)) << daemon->log_text();
  EXPECT_EQ(daemon->count(kRetry), 2) << daemon->log_text();
  EXPECT_GT(optimisations().size(), requests);
  EXPECT_EQ(daemon->count("secret"), 0);
}

}  // namespace
}  // namespace solvane
