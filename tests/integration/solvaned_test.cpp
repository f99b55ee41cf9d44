// The real solvaned executable, in the foreground, against the house simulator
// on a free loopback port: its log, its exit status and what the simulator saw.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using ::testing::HasSubstr;
using integration::eventually;
using integration::Json;
using integration::SolvanedTest;
using testing::DaemonProcess;

TEST_F(SolvanedTest, VersionPrintsOneLineAndTouchesNothing) {
  serve();
  auto daemon = launch({"-H", "x", "--version"});
  EXPECT_EQ(daemon->wait_exit(), 0);
  ASSERT_EQ(daemon->out().size(), 1u);
  EXPECT_THAT(daemon->out()[0], ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_TRUE(daemon->log().empty()) << daemon->log_text();
  EXPECT_EQ(server.accepted_connections(), 0u);
}

TEST_F(SolvanedTest, ExampleConfigurationIsAcceptedAndABadOptionIsNamed) {
  // Against the simulator: the command line outranks the file's host.
  auto example = start({"-c", std::string(SOLVANE_SOURCE_DIR) + "/examples/solvane.conf"});
  ASSERT_TRUE(running()) << example->log_text();
  EXPECT_EQ(example->stop(), 0) << example->log_text();
  auto bad = launch({"-H", "x", "--hots", "y"});
  EXPECT_EQ(bad->wait_exit(), 2);
  EXPECT_THAT(bad->log_text(), HasSubstr("'--hots'"));
}

// Every file and directory below `root`.
std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// What can never work ends at once with status 2 and a message naming the
// setting, before anything is connected or written; the three printing
// options need no host.
TEST_F(SolvanedTest, StartUpInputsAreCheckedBeforeAnythingRuns) {
  serve();
  const std::string host = "ws://127.0.0.1:" + std::to_string(port);
  const std::string directory = home.file("conf.d"), fifo = home.file("conf.fifo"), big = home.file("big.conf");
  ::mkdir(directory.c_str(), 0700);
  ::mkfifo(fifo.c_str(), 0600);
  std::ofstream(big) << "# " << std::string(1 << 20, 'x') << "\n";
  const std::string latin1 = home.file("latin1.conf");
  std::ofstream(latin1) << "host = ws://k\xfc" "che.local\n";
  const auto before = tree_of(home.path().string());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;  // on standard error for status 2, else on standard output
  } cases[] = {
      {{"-n", "-H", host, "-c", "/dev/zero"}, 2, "cannot read the config file /dev/zero: not a regular file"},
      {{"-n", "-H", host, "-c", directory}, 2, "cannot read the config file " + directory + ": not a regular file"},
      {{"-n", "-H", host, "-c", fifo}, 2, "cannot read the config file " + fifo + ": not a regular file"},
      {{"-n", "-H", host, "-c", big}, 2, "cannot read the config file " + big + ": larger than 1 MiB"},
      {{"-n", "-H", ""}, 2, "the option '--host': Invalid nymea host \"\""},
      {{"-n", "-H", "http://127.0.0.1"}, 2, "the option '--host': Unsupported scheme in nymea host"},
      {{"-n", "-H", host, "-u", "solvane"}, 2, "the option '--user' needs '--password' as well"},
      {{"-n", "-H", host, "-P", "0"}, 2, "the port 0 is not between 1 and 65535"},
      {{"-n", "-c", latin1}, 2, "the option '--host' in " + latin1 + " is not valid UTF-8"},
      {{"-n", "-H", host, "--log-filters", "solvane.nope"}, 2,
       "the option '--log-filters': no logger is named 'solvane.nope'"},
      {{"-n", "-H", host, "--test-forecast"}, 2,
       "the option '--test-forecast' cannot read the forecast file " +
           (std::filesystem::current_path() / "test_forecast_file.csv").string() +
           " (the default of '--forecast-file', in the working directory): No such file"},
      // Refused rather than run without the shell, or detached.
      {{"-H", host, "-i"}, 2, "the option '--init-interpreter' needs '--no-daemon' as well"},
      {{"-n", "-H", host, "-i"}, 2, "the option '--init-interpreter' needs a terminal"},
      {{"--version"}, 0, "."},
      {{"--help"}, 0, "usage: solvaned"},
      {{"--list-log-filters"}, 0, "solvane.controllers.base_controller.BatteryController"},
      {{"--list-log-filters"}, 0, "solvane.charging"},
      {{"--list-log-filters"}, 0, "solvane.optimizer"},
      {{"--list-log-filters"}, 0, "solvane.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager"},
      {{"--list-log-filters"}, 0, "solvane.power_flow_manager.power_flow_constrains.LimitTier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto daemon = launch(c.args);
    EXPECT_EQ(daemon->wait_exit(), c.status) << daemon->log_text();
    if (c.status == 2) {
      EXPECT_TRUE(daemon->wait_for_text("solvaned: error: " + c.text)) << daemon->log_text();
    } else {
      EXPECT_TRUE(eventually([&] {
        const auto out = daemon->out();
        return std::any_of(out.begin(), out.end(), [&](const auto& line) { return line.find(c.text) != std::string::npos; });
      }));
      EXPECT_TRUE(daemon->log().empty()) << daemon->log_text();
    }
  }
  EXPECT_EQ(server.accepted_connections(), 0u);
  EXPECT_EQ(tree_of(home.path().string()), before);

  // ~/.solvane.conf (like /etc/solvane/solvane.conf) is checked the same way.
  testing::TempDir other_home;
  ::mkdir(other_home.file(".solvane.conf").c_str(), 0700);
  DaemonProcess daemon(SOLVANED_BINARY, {"-n", "-H", host}, other_home.path().string());
  EXPECT_EQ(daemon.wait_exit(), 2);
  EXPECT_TRUE(daemon.wait_for_text(other_home.file(".solvane.conf") + ": not a regular file")) << daemon.log_text();

  // The printing options read no file: a typo in one cannot hide the help.
  testing::TempDir typo_home;
  std::ofstream(typo_home.file(".solvane.conf")) << "hots = x\n";
  for (const char* flag : {"--help", "--version", "--list-log-filters"}) {
    DaemonProcess printing(SOLVANED_BINARY, {flag}, typo_home.path().string());
    EXPECT_EQ(printing.wait_exit(), 0) << flag << ": " << printing.log_text();
  }
  // Without a host the message says where it was looked for.
  testing::TempDir empty_home;
  DaemonProcess no_host(SOLVANED_BINARY, {"-n"}, empty_home.path().string());
  EXPECT_EQ(no_host.wait_exit(), 2);
  EXPECT_TRUE(no_host.wait_for_text("the option '--host' is required but missing")) << no_host.log_text();
  EXPECT_THAT(no_host.log_text(), HasSubstr("/etc/solvane/solvane.conf ("));
  EXPECT_THAT(no_host.log_text(), HasSubstr(empty_home.file(".solvane.conf") + " (not there)"));
}

// The listing names every logger a running daemon writes with.
TEST_F(SolvanedTest, TheLoggerListNamesTheLoggersOfARunningHouse) {
  auto daemon = start({"-d"});
  ASSERT_TRUE(running()) << daemon->log_text();
  ASSERT_TRUE(daemon->wait_for_text("solvane.controllers.base_controller.")) << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0);
  std::set<std::string> used;
  for (const auto& line : daemon->log()) {
    std::istringstream words(line);
    std::string name, level;
    words >> name >> level;
    if (name.rfind("solvane", 0) == 0 && (level == "DEBUG" || level == "INFO" || level == "WARNING" || level == "ERROR")) {
      used.insert(name);
    }
  }
  ASSERT_GT(used.size(), 5u) << daemon->log_text();
  auto list = launch({"--list-log-filters"});
  EXPECT_EQ(list->wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return list->out().size() > used.size(); }));
  const auto listed = list->out();
  for (const auto& name : used) EXPECT_THAT(listed, ::testing::Contains(name));
}

TEST_F(SolvanedTest, WithoutDataSourcePluginsWarnsAndRunsUntilTerminated) {
  sim->set_record("dataSourcePlugins", Json::object());
  auto daemon = start({"-v"});
  EXPECT_TRUE(daemon->wait_for_ending("solvane.ems WARNING WSOLVANE0020 No datasource plugins found."))
      << daemon->log_text();
  ASSERT_TRUE(running()) << daemon->log_text();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane INFO - Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
}

TEST_F(SolvanedTest, RefusedThenAcceptedConnects) {
  port = server.start();
  server.stop();  // the port is known and nobody listens
  auto daemon = start({"-v"});
  ASSERT_TRUE(daemon->wait_for_text("Trying to reconnect in 5s.")) << daemon->log_text();
  serve();
  EXPECT_TRUE(daemon->wait_for_text("Connection to nymea sucessful.")) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane.ems ERROR ESOLVANE0006 Connection Refused. Is the nymea deamon running? "
                          "Connection to nymea at ws://127.0.0.1:" +
                          std::to_string(port) + " refused"),
            1)
      << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text("solvane.ems ERROR - Ended after ")) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane.ems INFO - Trying to reconnect in 5s."), 1) << daemon->log_text();
}

TEST_F(SolvanedTest, GateHoldsDevicesUntilAMinimalCombinationComes) {
  sim->set_record("availableUseCases", Json::array({"HemsUseCaseHeating"}));
  auto daemon = start({"-d"});
  ASSERT_TRUE(daemon->wait_for_text("Waiting for available Use cases...", 3)) << daemon->log_text();
  EXPECT_EQ(sim->calls("Integrations.GetStateValues"), 0u);
  sim->set_record("availableUseCases", Json::array({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"}));
  EXPECT_TRUE(eventually([&] { return sim->calls("Integrations.GetStateValues") > 0; })) << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text("solvane WARNING - The wait for use cases ended after ")) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane WARNING - No use case that solvaned steers is enabled"), 1)
      << daemon->log_text();
}

TEST_F(SolvanedTest, AddedHeatPumpConfigurationRestartsThePass) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  const auto connections = server.accepted_connections();
  EXPECT_EQ(daemon->count("solvane INFO - Use cases: "), 1);

  const std::string second = "{5e0c4b8e-7f57-4c3b-9d6a-0c1f2e3d4a5b}";
  sim->add_thing(Json{{"id", second}, {"thingClassId", "sgReadyHeatPump"}, {"name", "Second heat pump"}});
  auto heating = sim->record("heatingConfigurations");
  auto entry = heating[0];
  entry["heatPumpThingId"] = second;
  heating.push_back(entry);
  sim->set_record("heatingConfigurations", heating);

  EXPECT_TRUE(daemon->wait_for_text("solvane.ems INFO - Devices added or removed. Triggering rescheduling."))
      << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text("solvane INFO - Use cases: ['HemsUseCaseBlackoutProtection'", 2))
      << daemon->log_text();
  EXPECT_GT(server.accepted_connections(), connections);
}

// A configured thing that nymea does not list at the start (nymea still
// starting): the daemon says which, controls nothing, looks again every 5 s
// and runs once the thing is back within the grace.
TEST_F(SolvanedTest, MissingConfiguredThingIsWaitedFor) {
  const Json battery = integration::example_thing("Home battery");
  sim->remove_thing("Home battery");
  auto daemon = start({"-v"});
  ASSERT_TRUE(daemon->wait_for_text("solvane ERROR - Configured thing not available in nymea: ")) << daemon->log_text();
  const auto looks = sim->calls("Integrations.GetThings");
  ASSERT_TRUE(eventually([&] { return sim->calls("Integrations.GetThings") > looks; })) << daemon->log_text();
  EXPECT_EQ(daemon->count("Configured thing not available in nymea"), 1);
  EXPECT_EQ(daemon->count("'nymea_thing_id': '{8d826e5b-a2bc-5489-a1a3-8dc433cc84f5}', 'type': 'Battery'"), 1);
  EXPECT_EQ(sim->calls("Hems.SetSolvaneState"), 0u);
  EXPECT_TRUE(sim->actions().empty());

  sim->add_thing(battery);
  EXPECT_TRUE(running()) << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
}

// A stop signal anywhere: the EMS of the moment is cleaned up, then the info
// line and status 0.
TEST_F(SolvanedTest, StopSignalsEndGracefullyWhileRunningAtTheGateAndWhileRetrying) {
  const char* const kCleanup = "Waiting for signals to be removed...";
  const char* const kInterrupted = "solvane INFO - Interrupted by user. Exiting gracefully...";
  {
    SCOPED_TRACE("running, SIGINT");
    auto daemon = start({"-d"});
    ASSERT_TRUE(running()) << daemon->log_text();
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_GE(daemon->count(kCleanup), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
  }
  {
    SCOPED_TRACE("at the gate, SIGTERM");
    sim->set_record("availableUseCases", Json::array());
    auto daemon = start({"-d"});
    ASSERT_TRUE(daemon->wait_for_text("Waiting for available Use cases...")) << daemon->log_text();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_GE(daemon->count(kCleanup), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
  }
  {
    SCOPED_TRACE("retrying the connection, SIGINT");
    server.stop();
    auto daemon = start({"-d"});
    ASSERT_TRUE(daemon->wait_for_text("Trying to reconnect in 5s.")) << daemon->log_text();
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
    EXPECT_EQ(daemon->count(kInterrupted), 1) << daemon->log_text();
    EXPECT_EQ(daemon->count("Trying to reconnect in 5s."), 1) << "the pause ended at once: " << daemon->log_text();
  }
}

// Whether the process ignores SIGPIPE: the first thing the daemon's main
// does, so it has started once that shows. False once the process is gone.
bool ignores_sigpipe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1U;
  }
  return false;
}

// A password in a file others can read: the start warns about it before it
// detaches and before its stop signals are taken, so a held log stops it
// there.
void warned_at_start(const testing::TempDir& home) {
  const std::string conf = home.file(".solvane.conf");
  std::ofstream(conf) << "user = installer\npassword = secret\n";
  ::chmod(conf.c_str(), 0644);
}

// A stop that comes while the daemon reads its options, before its first
// line, ends it as every stop does: status 0, not the signal's default action.
TEST_F(SolvanedTest, AStopRightAfterTheStartEndsWithStatusZero) {
  {
    SCOPED_TRACE("stopped at its first line, before the stop signals are taken");
    warned_at_start(home);
    serve();
    DaemonProcess daemon(SOLVANED_BINARY, {"-n", "-v", "-H", "ws://127.0.0.1", "-P", std::to_string(port)},
                         home.path().string(), {}, DaemonProcess::Log::Held);
    ASSERT_TRUE(eventually([&] { return daemon.blocked_on_log(); }));
    daemon.signal(SIGTERM);
    daemon.release_log();
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log_text();
    EXPECT_EQ(daemon.count("solvane INFO - Interrupted by user. Exiting gracefully..."), 1) << daemon.log_text();
    std::filesystem::remove(home.file(".solvane.conf"));
  }
  struct sigaction own {};
  ::sigaction(SIGPIPE, nullptr, &own);
  if (own.sa_handler == SIG_IGN) GTEST_SKIP() << "SIGPIPE is ignored from the start: main's start does not show";
  for (const int delay_ms : {0, 0, 1, 3, 10}) {
    SCOPED_TRACE(delay_ms);
    auto daemon = start({"-v"});
    const auto deadline = std::chrono::steady_clock::now() + DaemonProcess::kDeadline;
    while (!ignores_sigpipe(daemon->pid()) && std::chrono::steady_clock::now() < deadline) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  }
}

// The processes this one is the parent of (a child subreaper's include the
// orphans it took over).
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command may hold blanks and brackets.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

// A stop that comes before the daemon has detached goes with it: the process
// that carries on gets it and ends as every stop ends it, with status 0, and
// none of the start's processes keeps running.
TEST_F(SolvanedTest, AStopWhileDetachingEndsTheDetachedDaemon) {
  // The detached daemon, left by its parents, becomes this process's child.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerReaper {
    ~NoLongerReaper() {
      for (const pid_t left : own_children()) {
        ::kill(left, SIGKILL);
        ::waitpid(left, nullptr, 0);
      }
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } no_longer_reaper;
  warned_at_start(home);
  serve();
  DaemonProcess parent(SOLVANED_BINARY, {"-v", "-H", "ws://127.0.0.1", "-P", std::to_string(port)}, home.path().string(),
                       {}, DaemonProcess::Log::Held);
  ASSERT_TRUE(eventually([&] { return parent.blocked_on_log(); }));
  parent.signal(SIGTERM);
  parent.release_log();
  EXPECT_EQ(parent.wait_exit(), 0) << parent.log_text();
  // The one between the two forks and the daemon: each ends, with status 0.
  std::vector<int> ended;
  EXPECT_TRUE(eventually([&] {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      ended.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return ended.size() >= 2 && own_children().empty();
  })) << "still running: " << ::testing::PrintToString(own_children());
  EXPECT_THAT(ended, ::testing::ElementsAre(0, 0));
}

TEST_F(SolvanedTest, StopSignalEndsTheDaemonAlsoWhenNymeaFallsSilent) {
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  house_sim::Fault silence;
  silence.kind = house_sim::FaultKind::Delay;
  silence.count = 0;
  silence.seconds = 60;
  sim->inject_fault(silence);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log_text();
  EXPECT_EQ(daemon->count("solvane INFO - Interrupted by user. Exiting gracefully..."), 1) << daemon->log_text();
  sim->clear_faults();
}

}  // namespace
}  // namespace solvane
