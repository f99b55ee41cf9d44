// What the whole daemon costs a cycle as it runs: solvaned against the house
// simulator, each a process of its own, at the loop's own 0.5 s pace, the
// example house on a summer morning as scripts/demo runs it (its hour under a
// consumption limit included). Measured over a fixed number of cycles: the
// CPU of every thread of the daemon (utime + stime), or with --callgrind the
// instructions it executes, which hold still on a loaded machine where CPU
// time does not.
//
// Given the previous build's daemon, both run in the same window, each against
// a simulator of its own and on a core of its own, and the ratio is reported;
// given a floor (ms, or instructions with --callgrind, per cycle), the ratio
// to it. Options and defaults: kUsage below (--help). With --callgrind --keep
// the dumps stay for callgrind_annotate --inclusive=yes.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "solvane/nymea/ws_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = solvane::ws;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// daemon, simulator and house stay empty here until parse() fills them in from the build and
// source folders. start and speed remain text because they are only handed on to the simulator's
// command line and printed.
struct Options {
  std::string daemon;
  std::string previous;
  std::string simulator;
  std::string house;
  std::string start = "2024-06-21T06:00:00";
  std::string speed = "60";
  // Used only when no previous daemon is given; with both, the ratio to the previous build is the
  // one reported and checked.
  std::optional<double> floor;
  bool callgrind = false;
  bool keep = false;
  bool help = false;
  int cycles = 240;
  int warmup = 20;
  double limit = 1.10;
  // By position: the first entry is for this build's daemon, the second for the previous build's.
  // Empty leaves the choice to main().
  std::vector<int> cores;
};

constexpr const char* kUsage = R"(usage: bench_daemon_cpu [--previous SOLVANED] [--floor X] [--callgrind] [--cycles N] [--warmup N]
                        [--limit RATIO] [--cores A,B] [--start YYYY-MM-DDTHH:MM:SS] [--speed S]
                        [--house FILE] [--daemon SOLVANED] [--simulator SIM] [--keep]

Runs solvaned against the house simulator at the loop's own pace and reports
the CPU of all its threads per cycle (with --callgrind, its instructions).

  --previous SOLVANED  another build's daemon, run in the same window; the
                       ratio to it is reported
  --floor X            ms (instructions with --callgrind) per cycle to compare with
  --limit RATIO        exit status 1 above this ratio (default 1.10)
  --cycles N           cycles measured (default 240), after --warmup N (default 20)
  --cores A,B          the cores of this build's and the previous build's daemon
  --start, --speed     the simulated day's start (default 2024-06-21T06:00:00)
                       and speed (default 60)
  --house, --daemon, --simulator
                       default: examples/house.json, this build's solvaned and
                       solvane-house-sim
  --keep               keep the run folders (with --callgrind, the dumps)

Exit status: 0, 1 when the ratio is above the limit, 2 when a run failed.
)";

// Being noreturn, it can end a function that must return a value, as in callgrind_dump(). main()
// turns the exception into exit status 2.
[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

// A file that cannot be opened gives an empty string, not an error. The loops that wait for a log
// or a dump rely on this while the file does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `args` with its output to `log`, on `cpus` when given, with `env` added.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const std::vector<int>& cpus,
            const std::vector<std::pair<std::string, std::string>>& env) {
  // The parent returns at once, so a failed start is not reported here: the child exits with 126
  // (redirection) or 127 (exec), and the caller notices through alive().
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid > 0) return pid;
  // The child: only what is safe between fork and exec.
  if (!cpus.empty()) {
    // Set before the exec because the affinity mask survives it and is inherited by new threads,
    // so the whole program starts out on these cores.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  FILE* out = std::freopen(log.c_str(), "w", stdout);
  // stderr becomes a duplicate of stdout's descriptor. Both share one file offset, so their lines
  // follow each other in the log instead of overwriting one another.
  if (out == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(126);
  if (std::freopen("/dev/null", "r", stdin) == nullptr) _exit(126);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execvp needs the closing null. The pointers refer into `args`, which must stay unchanged until
  // the exec. A name without a slash, such as valgrind, is looked up in PATH.
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Not exit(): that would run the parent's exit handlers and flush its copied stdio buffers a
  // second time.
  _exit(127);
}

// waitpid gives 0 only while the child runs. Once it has ended, the first call reaps it, and later
// calls get -1, which also reads as not alive. After a false result the pid may belong to another
// process and must not be signalled.
bool alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// SIGTERM, then SIGKILL after `grace` seconds.
void stop(pid_t pid, double grace) {
  // A pid of -1 stands for a process that was not started or is already reaped. It must not reach
  // kill(), where -1 addresses every process the caller may signal.
  if (pid <= 0 || !alive(pid)) return;
  kill(pid, SIGTERM);
  const auto until = SteadyClock::now() + std::chrono::duration<double>(grace);
  while (SteadyClock::now() < until) {
    if (!alive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be caught, so the wait below may block: it collects the child and leaves no
  // zombie.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// utime + stime in seconds: of the whole process (every thread, those that
// ended included) or of its main thread.
double cpu_seconds(pid_t pid, bool main_thread) {
  // The main thread's id equals the process id, hence the pid twice in the task path.
  const std::string path =
      main_thread ? fmt::format("/proc/{}/task/{}/stat", pid, pid) : fmt::format("/proc/{}/stat", pid);
  const std::string text = read_file(path);
  // The second field is the program's name in parentheses and may itself hold blanks or a ')', so
  // the split starts after the last one. In "4242 (solvaned) S 1 ..." the list begins with "S",
  // field 3, which puts field 14 at index 11 and field 15 at index 12.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) fail("cannot read " + path);
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Fields 14 and 15 of the line; the list starts at field 3.
  if (values.size() < 13) fail("cannot read " + path);
  const double ticks = std::stod(values[11]) + std::stod(values[12]);
  // The counters move in whole ticks. At 100 ticks a second one tick is 10 ms, which spread over
  // 240 cycles is about 0.04 ms per cycle; a short window is correspondingly coarser.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs callgrind_control `command` on `pid`, its output to the run's folder.
void callgrind_control(const char* command, pid_t pid, const fs::path& dir) {
  // Appends, since zeroing and dumping both log to the same file of a run. The quotes keep a
  // folder name with blanks in one piece for the shell.
  const std::string line =
      fmt::format("callgrind_control {} {} >>'{}' 2>&1", command, pid, (dir / "callgrind_control.log").string());
  if (std::system(line.c_str()) != 0) fail(fmt::format("callgrind_control {} failed, see {}", command, dir.string()));
}

// The instructions callgrind collected since it was zeroed: its first dump,
// once written whole (its totals close it).
double callgrind_dump(pid_t pid, const fs::path& dir) {
  callgrind_control("-d", pid, dir);
  // The suffix .1 is that of the first dump requested, so this works once per daemon; sample()
  // asks for a dump only at the end of the window.
  const fs::path dump = dir / fmt::format("callgrind.out.{}.1", pid);
  // Up to 600 looks 50 ms apart, 30 s in all. Each look reads the file from the start, because it
  // may be missing or half written; a summary counts only once the totals line after it is there
  // too.
  for (int i = 0; i < 600; ++i) {
    std::istringstream lines(read_file(dump));
    std::optional<double> summary;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("summary:", 0) == 0) summary = std::stod(line.substr(8));
      if (line.rfind("totals:", 0) == 0 && summary) return *summary;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("callgrind wrote no dump, see " + dir.string());
}

// One daemon against a simulator of its own, in a folder of its own.
class Run {
 public:
  // Calls must come in the order start_simulator(), start_daemon(), then poll() until it returns
  // true; only then are the public figures filled in. `options` is kept by reference and must
  // outlive the Run.
  Run(std::string name, std::string daemon, const Options& options, std::vector<int> daemon_cpus,
      std::vector<int> other_cpus)
      : name_(std::move(name)), daemon_(std::move(daemon)), options_(options), daemon_cpus_(std::move(daemon_cpus)),
        other_cpus_(std::move(other_cpus)) {
    // mkdtemp replaces the X's in place, so afterwards dir_ holds the real name.
    dir_ = (fs::temp_directory_path() / "solvane-daemon-cpu-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) fail("cannot make a temporary folder");
    fs::create_directories(fs::path(dir_) / "state");
  }
  // Also runs when a start or a poll threw, so it copes with processes that never started. The
  // daemon goes first, while its simulator still answers; under callgrind it gets more time, as it
  // runs far slower there.
  ~Run() {
    stop(daemon_pid_, options_.callgrind ? 30 : 10);
    stop(sim_pid_, 10);
    if (!options_.keep) {
      std::error_code ignored;
      // The overload with an error code does not throw, which matters in a destructor that may run
      // while an exception is already under way.
      fs::remove_all(dir_, ignored);
    }
  }
  // A copy would stop the same processes and remove the same folder a second time.
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void start_simulator() {
    const fs::path log = fs::path(dir_) / "house-sim.log";
    // Port 0 lets the system pick free ports, so two simulators can run side by side. The ports
    // chosen are read back from the log below.
    sim_pid_ = spawn({options_.simulator, "--house", options_.house, "--port", "0", "--http-port", "0", "--start",
                      options_.start, "--speed", options_.speed, "--scale-durations", "--house-line", "0"},
                     log, other_cpus_, {});
    const auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (port_ == 0 || http_.empty()) {
      if (SteadyClock::now() > until || !alive(sim_pid_)) fail(name_ + ": the simulator did not start:\n" + read_file(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::istringstream lines(read_file(log));
      for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("on ws://127.0.0.1:"); at != std::string::npos) {
          port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 18)));
        }
        // The rest of the line after these 22 characters is taken whole as the address and goes
        // unchanged into the daemon's configuration.
        if (const auto at = line.find("fake HTTP services on "); at != std::string::npos) http_ = line.substr(at + 22);
      }
    }
    ws::ClientOptions connect;
    connect.host = "127.0.0.1";
    connect.port = port_;
    control_ = ws::Connection::connect(connect);
    call("JSONRPC.Hello", Json::object());
  }

  void start_daemon() {
    const fs::path conf = fs::path(dir_) / "solvane.conf";
    {
      // The inner block closes the stream, so the file is complete on disk before the daemon is
      // started with it.
      std::ofstream out(conf);
      out << "opti-base-url = " << http_ << "\nopti-user = bench\nopti-password = bench\npv-forecast-url = "
          << http_ << "\n";
    }
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args;
    if (options_.callgrind) {
      // Valgrind replaces %p with its process id. That is the pid spawn() returned, since the exec
      // keeps it, so callgrind_dump() can build the same file name.
      args = {"valgrind", "--tool=callgrind", "--dump-instr=no",
              "--callgrind-out-file=" + (fs::path(dir_) / "callgrind.out.%p").string()};
    }
    // Without callgrind the list is still empty here and the daemon itself becomes the program to
    // run; with it, the daemon's command line follows valgrind's options.
    args.insert(args.end(), {daemon_, "-n", "-H", "ws://127.0.0.1", "-P", std::to_string(port_), "-c", conf.string()});
    // The demo's log level; the state in the run's own folder.
    daemon_pid_ = spawn(args, fs::path(dir_) / "solvaned.log", daemon_cpus_,
                        {{"SOLVANE_LOGLEVEL", "INFO"}, {"XDG_STATE_HOME", (fs::path(dir_) / "state").string()}});
    // Starts the 120 s limit of poll() now, so that it also covers the time until the first cycle.
    last_progress_ = SteadyClock::now();
  }

  // Looks at the daemon's cycles and samples at the window's ends; true
  // once the window is over.
  bool poll() {
    // With two runs, the one that finishes first is still polled until the other is done; its
    // figures must not change any more.
    if (done_) return true;
    if (!alive(daemon_pid_)) {
      // alive() has just reaped the process, so the destructor must not signal this pid.
      daemon_pid_ = -1;
      fail(name_ + ": the daemon ended:\n" + tail(read_file(fs::path(dir_) / "solvaned.log")));
    }
    // The simulator's count of GetThings calls serves as the cycle counter, taken as one call per
    // cycle. The control connection does not call that method itself.
    const long cycles = call("Sim.GetCalls", {{"method", "Integrations.GetThings"}})["calls"].get<long>();
    if (cycles != cycles_) {
      cycles_ = cycles;
      last_progress_ = SteadyClock::now();
    } else if (SteadyClock::now() - last_progress_ > std::chrono::seconds(120)) {
      fail(name_ + ": no cycle for 120 s:\n" + tail(read_file(fs::path(dir_) / "solvaned.log")));
    }
    // Opens the window at the count actually seen, which may be past the warm-up if a look came
    // late. With the defaults it opens at 20 and closes at 260; if 261 is seen first, the division
    // below uses 241.
    if (!from_ && cycles_ >= options_.warmup) {
      from_ = sample();
      from_cycle_ = cycles_;
    }
    if (from_ && cycles_ >= from_cycle_ + options_.cycles) {
      const Sample to = sample();
      const double n = static_cast<double>(cycles_ - from_cycle_);
      // CPU counters run from the start of the process, hence the difference: 1.2 s over 240
      // cycles is 5 ms per cycle.
      cpu_ms = (to.cpu - from_->cpu) * 1e3 / n;
      main_ms = (to.main - from_->main) * 1e3 / n;
      // No difference here: the counter was zeroed when the window opened, so the dump already
      // holds the window's total.
      if (options_.callgrind) instructions = to.instructions / n;
      done_ = true;
    }
    return done_;
  }

  const std::string& name() const { return name_; }
  const std::string& daemon() const { return daemon_; }
  const std::string& dir() const { return dir_; }

  double cpu_ms = 0;
  double main_ms = 0;
  double instructions = 0;

 private:
  struct Sample {
    double cpu;
    double main;
    double instructions;
  };

  Sample sample() {
    // CPU is read before callgrind is asked for anything, so the work of writing the closing dump
    // stays out of the CPU figures.
    Sample s{cpu_seconds(daemon_pid_, false), cpu_seconds(daemon_pid_, true), 0};
    if (options_.callgrind) {
      // from_ tells the two ends of the window apart: poll() assigns it only after this returns,
      // so it is still empty for the opening sample.
      if (!from_) {
        callgrind_control("-z", daemon_pid_, dir_);
      } else {
        s.instructions = callgrind_dump(daemon_pid_, dir_);
      }
    }
    return s;
  }

  // One request at a time: it reads until the reply with its own id arrives. The 10 s limit is
  // passed to each read, not to the call as a whole.
  Json call(const std::string& method, const Json& params) {
    const long long id = ++id_;
    control_->write_text(Json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n",
                         std::chrono::seconds(10));
    for (;;) {
      Json reply = Json::parse(control_->read_text(std::chrono::seconds(10)));
      if (!reply.contains("id") || reply["id"] != id) continue;  // a notification
      if (reply.value("status", "") != "success") fail(name_ + ": " + method + " failed: " + reply.dump());
      return reply["params"];
    }
  }

  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  std::string name_;
  std::string daemon_;
  const Options& options_;
  std::vector<int> daemon_cpus_;
  std::vector<int> other_cpus_;
  std::string dir_;
  pid_t sim_pid_ = -1;
  pid_t daemon_pid_ = -1;
  std::uint16_t port_ = 0;
  std::string http_;
  std::unique_ptr<ws::Connection> control_;
  long long id_ = 0;
  long cycles_ = 0;
  long from_cycle_ = 0;
  std::optional<Sample> from_;
  bool done_ = false;
  SteadyClock::time_point last_progress_;
};

// In ascending order, which main() relies on when it takes the last ones. If the mask cannot be
// read the list is empty, and then no process is pinned unless --cores names a core.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

Options parse(int argc, char** argv) {
  Options options;
  // Two levels up from the executable: /work/build/bench/bench_daemon_cpu gives /work/build, and
  // the daemon is then /work/build/src/solvaned.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  options.daemon = (build / "src/solvaned").string();
  options.simulator = (build / "tools/house-sim/solvane-house-sim").string();
  options.house = (fs::path(SOLVANE_SOURCE_DIR) / "examples/house.json").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns before the checks at the end, so the help also appears when the default programs
    // have not been built.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg == "--callgrind") {
      options.callgrind = true;
      continue;
    }
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    // Checked per option, so that an unknown last option is named as unknown.
    auto value = [&] {
      if (i + 1 >= argc) fail(arg + " needs a value");
      // Moves `i` on, so that the loop does not take the value for the next option.
      return std::string(argv[++i]);
    };
    auto number = [&](auto convert) {
      const std::string text = value();
      try {
        return convert(text);
      } catch (const std::logic_error&) {
        fail(arg + " takes a number, not '" + text + "'");
      }
    };
    auto to_int = [](const std::string& text) { return std::stoi(text); };
    auto to_double = [](const std::string& text) { return std::stod(text); };
    if (arg == "--previous") options.previous = value();
    else if (arg == "--daemon") options.daemon = value();
    else if (arg == "--simulator") options.simulator = value();
    else if (arg == "--house") options.house = value();
    else if (arg == "--start") options.start = value();
    else if (arg == "--speed") options.speed = value();
    else if (arg == "--floor") options.floor = number(to_double);
    else if (arg == "--cycles") options.cycles = number(to_int);
    else if (arg == "--warmup") options.warmup = number(to_int);
    else if (arg == "--limit") options.limit = number(to_double);
    else if (arg == "--cores") {
      std::istringstream list(value());
      for (std::string cpu; std::getline(list, cpu, ',');) {
        try {
          options.cores.push_back(std::stoi(cpu));
        } catch (const std::logic_error&) {
          fail("--cores takes core numbers separated by commas, not '" + cpu + "'");
        }
      }
    } else {
      fail("unknown option " + arg + " (--help lists them)");
    }
  }
  // Zero cycles would mean a division by zero in poll(), and a warm-up of zero would open the
  // window before the first cycle, with the daemon's start inside it.
  if (options.cycles < 1 || options.warmup < 1) fail("--cycles and --warmup take a count above 0");
  for (const auto& path : {options.daemon, options.simulator, options.house}) {
    if (!fs::exists(path)) fail(path + " does not exist");
  }
  if (!options.previous.empty() && !fs::exists(options.previous)) fail(options.previous + " does not exist");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a simulator that has died then fails with an error instead of ending this program
  // before its destructors can stop the other processes. The setting survives an exec, so the
  // children start with it too.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_daemon_cpu: {}\n", error.what());
    return 2;
  }
  if (options.help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  // Each daemon on a core of its own (the last ones allowed, unless named);
  // the simulators and this program on the others.
  const std::vector<int> cpus = allowed_cpus();
  std::vector<int> daemon_cores = options.cores;
  const std::size_t runs = options.previous.empty() ? 1 : 2;
  // Chosen only if at least one CPU remains for the rest. With CPUs 0 to 7 and two runs the
  // daemons get 6 and 7; with two CPUs and two runs nothing is pinned.
  if (daemon_cores.empty() && cpus.size() > runs) daemon_cores.assign(cpus.end() - static_cast<long>(runs), cpus.end());
  std::vector<int> others;
  for (int cpu : cpus) {
    if (std::find(daemon_cores.begin(), daemon_cores.end(), cpu) == daemon_cores.end()) others.push_back(cpu);
  }
  // An empty list tells spawn() to leave the affinity alone, as for the second run when --cores
  // names a single core.
  auto core = [&](std::size_t i) {
    return i < daemon_cores.size() ? std::vector<int>{daemon_cores[i]} : std::vector<int>{};
  };

  try {
    // Declared inside the try block so that leaving it in any way, by an exception or by the
    // return of 1 included, destroys the runs and stops their processes.
    std::vector<std::unique_ptr<Run>> all;
    all.push_back(std::make_unique<Run>("this build", options.daemon, options, core(0), others));
    if (runs == 2) all.push_back(std::make_unique<Run>("previous build", options.previous, options, core(1), others));
    // All simulators are up before the first daemon starts, so the daemons begin close together
    // and their windows overlap.
    for (auto& run : all) run->start_simulator();
    for (auto& run : all) run->start_daemon();
    for (bool done = false; !done;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
      // poll() must stand on the left: with `done && run->poll()` an unfinished first run would
      // keep the second from being polled, and the ends of its window would be missed.
      for (auto& run : all) done = run->poll() && done;
    }

    fmt::print("{} from {} at {}x, {} cycles after {}{}\n", options.house, options.start, options.speed, options.cycles,
               options.warmup, runs == 2 ? ", both builds in the same window" : "");
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Run& run = *all[i];
      std::string line = fmt::format("{:<15} all threads {:6.3f} ms/cycle, main thread {:6.3f} ms/cycle", run.name(),
                                     run.cpu_ms, run.main_ms);
      if (options.callgrind) line += fmt::format(", {:10.0f} instructions/cycle", run.instructions);
      line += fmt::format("  (core {}, {})", daemon_cores.size() > i ? std::to_string(daemon_cores[i]) : "any",
                          run.daemon());
      fmt::print("{}\n", line);
      if (options.keep) fmt::print("{:<15} its files: {}\n", "", run.dir());
    }
    const char* unit = options.callgrind ? "instructions" : "CPU of all threads";
    auto measure = [&](const Run& run) { return options.callgrind ? run.instructions : run.cpu_ms; };
    std::optional<double> ratio;
    if (runs == 2) {
      ratio = measure(*all[0]) / measure(*all[1]);
      fmt::print("ratio to the previous build: {:.3f} ({}; main thread CPU {:.3f})\n", *ratio, unit,
                 all[0]->main_ms / all[1]->main_ms);
    } else if (options.floor) {
      ratio = measure(*all[0]) / *options.floor;
      fmt::print("ratio to the floor {}: {:.3f} ({})\n", *options.floor, *ratio, unit);
    }
    // Without a previous build or a floor there is no ratio, and the status stays 0. With 5.6 ms
    // against 5.0 ms the ratio is 1.12, above the default limit of 1.10; a ratio equal to the
    // limit passes.
    if (ratio && *ratio > options.limit) {
      fmt::print("SLOWER: {:.3f} is above the limit {:.2f}\n", *ratio, options.limit);
      return 1;
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_daemon_cpu: {}\n", error.what());
    return 2;
  }
  return 0;
}
