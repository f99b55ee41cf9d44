// Cost of one EMS main-loop cycle against the house simulator, beside the
// floor: the raw client (raw_ws_client.hpp) sending the cycle's requests, as
// the daemon sent them, between two cycles. Then the
// resident memory over 1000 EMS restarts, in a child process forked before
// anything else so that the simulator's memory is not counted.
//
//   bench_ems_cycle [cycles]        (default 300 measured cycles per house)
//
// CPU is the main thread's (the client is synchronous on it; the simulator's
// threads do not count). The loop's pause is excluded: the clock's sleep
// returns at once.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "raw_ws_client.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvaned/runner.hpp"

namespace {

namespace fs = std::filesystem;
using Json = solvane::NymeaClient::Json;
using solvane::NymeaClient;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Real time, no pause.
class NoPauseClock final : public solvane::Clock {
 public:
  double now() const override { return system_.now(); }
  double monotonic() const override { return system_.monotonic(); }
  bool sleep(double) override { return true; }

 private:
  solvane::SystemClock system_;
};

// The requests of the clients that use it, as sent: counted, and kept while
// `recording`.
struct RequestLog {
  bool recording = false;
  std::vector<std::string> requests;
  long count = 0;
};

class RecordingStream final : public solvane::ws::MessageStream {
 public:
  RecordingStream(std::unique_ptr<solvane::ws::Connection> inner, RequestLog& log)
      : inner_(std::move(inner)), log_(log) {}
  std::string read_text(solvane::ws::Timeout timeout) override { return inner_->read_text(timeout); }
  void write_text(std::string_view text, solvane::ws::Timeout timeout) override {
    ++log_.count;
    if (log_.recording) log_.requests.emplace_back(text);
    inner_->write_text(text, timeout);
  }
  void write_texts(std::span<const std::string> texts, solvane::ws::Timeout timeout) override {
    log_.count += static_cast<long>(texts.size());
    if (log_.recording) log_.requests.insert(log_.requests.end(), texts.begin(), texts.end());
    inner_->write_texts(texts, timeout);
  }
  void close(solvane::ws::Timeout timeout) override { inner_->close(timeout); }

 private:
  std::unique_ptr<solvane::ws::Connection> inner_;
  RequestLog& log_;
};

std::string house_file() {
  if (const char* file = std::getenv("SOLVANE_HOUSE")) return file;
  return (fs::path(__FILE__).parent_path().parent_path() / "examples" / "house.json").string();
}

Json load_house() {
  std::ifstream file(house_file());
  return Json::parse(file);
}

std::string generated_id(int n) { return fmt::format("{{00000000-0000-4000-8000-{:012}}}", n); }

// The example house grown to `things` things with further PV inverters and
// switches, each configured.
Json grown_house(int things) {
  Json house = load_house();
  Json pv_template;
  Json switch_template;
  for (const auto& thing : house["things"]) {
    if (thing["name"] == "PV garage") pv_template = thing;
    if (thing["name"] == "Pool pump") switch_template = thing;
  }
  auto& energy = house["energy"];
  for (int n = 0; static_cast<int>(house["things"].size()) < things; ++n) {
    Json thing = n % 2 == 0 ? pv_template : switch_template;
    thing["id"] = generated_id(n);
    thing["name"] = fmt::format("{} {}", n % 2 == 0 ? "PV" : "Socket", n);
    if (n % 2 == 0) {
      energy["pvConfigurations"].push_back(
          {{"pvThingId", thing["id"]}, {"kwPeak", 3.0}, {"controllableLocalSystem", false}});
    } else {
      energy["switchConfigurations"].push_back({{"switchThingId", thing["id"]},
                                                {"optimizationMode", "OptimizationModePvSurplus"},
                                                {"maxElectricalPower", 500.0}});
    }
    house["things"].push_back(std::move(thing));
  }
  return house;
}

struct Sim {
  explicit Sim(const Json& house) : simulator(std::make_unique<house_sim::Simulator>(house)) {
    simulator->set_time(1718971200.0, false);  // noon in June
    server = std::make_unique<house_sim::Server>(*simulator);
    server->start();
  }
  std::unique_ptr<house_sim::Simulator> simulator;
  std::unique_ptr<house_sim::Server> server;
};

// Devices and controllers as the runner builds them from the energy
// plugin's configuration; the count of registered devices.
int register_house(solvane::EMS& ems) {
  solvane::daemon::create_devices_and_controllers(ems);
  return static_cast<int>(ems.device_manager->devices().size());
}

struct StopLoop {};

solvane::NymeaClientFactory recording_factory(const std::string& url, RequestLog& log) {
  return [url, &log](const solvane::NymeaConnectionSettings&) -> std::unique_ptr<NymeaClient> {
    solvane::WsNymeaClientOptions options;
    options.open_stream = [&log](const solvane::ws::ClientOptions& connect) {
      return std::make_unique<RecordingStream>(solvane::ws::Connection::connect(connect), log);
    };
    return std::make_unique<solvane::WsNymeaClient>(url, options);
  };
}

// The house memory of the run's EMSes: a directory of the run's own, never
// the user's state directory (a running demo holds the example house's).
std::string bench_state_dir;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure_cycles(const char* name, const Json& house, int cycles) {
  Sim sim(house);
  const std::string url = sim.server->url();
  NoPauseClock clock;
  RequestLog recorder;
  solvane::EmsSettings settings;
  settings.host = url;
  settings.state_dir = bench_state_dir;
  solvane::EMS ems(settings, recording_factory(url, recorder), clock);
  const int devices = register_house(ems);

  // The floor: right after each cycle, between two cycles, the raw client
  // sends that cycle's requests as they were sent, so that both see the
  // same load.
  bench::RawWsClient raw(sim.server->port());
  const int warmup = 20;
  std::vector<double> cpu;
  std::vector<double> floor_cpu;
  std::vector<double> ratios;
  std::vector<long> requests;
  int seen = 0;
  double last_cpu = 0;
  ems.init_interpreter = true;
  ems.interpreter_hook = [&](solvane::EMS&) {
    const double now_cpu = thread_cpu_seconds();
    if (seen >= warmup) {
      cpu.push_back(now_cpu - last_cpu);
      requests.push_back(static_cast<long>(recorder.requests.size()));
      const double start = thread_cpu_seconds();
      for (const auto& request : recorder.requests) raw.round_trip(bench::RawWsClient::without_id(request));
      floor_cpu.push_back(thread_cpu_seconds() - start);
      ratios.push_back(cpu.back() / floor_cpu.back());
    }
    ++seen;
    if (seen == warmup + cycles) throw StopLoop{};
    recorder.requests.clear();
    recorder.recording = true;
    last_cpu = thread_cpu_seconds();
  };
  try {
    ems.run();
    fmt::print("{}: the loop ended early\n", name);
    return;
  } catch (const StopLoop&) {
  }
  ems.cleanup();

  const double req_mean = static_cast<double>(std::accumulate(requests.begin(), requests.end(), 0L)) /
                          static_cast<double>(requests.size());
  fmt::print("{:<12} devices {:>3}  requests/cycle {:6.1f}  CPU/cycle median: EMS {:6.3f} ms, raw floor {:6.3f} ms  "
             "ratio per cycle min {:4.2f} median {:4.2f}\n",
             name, devices, req_mean, median(cpu) * 1e3, median(floor_cpu) * 1e3,
             *std::min_element(ratios.begin(), ratios.end()), median(ratios));
}

// In the child: 1000 EMS lives against the parent's simulator.
void measure_restarts(const std::string& url, int restarts) {
  NoPauseClock clock;
  solvane::EmsSettings settings;
  settings.host = url;
  settings.state_dir = bench_state_dir;
  std::vector<std::pair<int, long>> samples;
  for (int i = 1; i <= restarts; ++i) {
    {
      RequestLog recorder;
      solvane::EMS ems(settings, recording_factory(url, recorder), clock);
      register_house(ems);
      int seen = 0;
      ems.init_interpreter = true;
      ems.interpreter_hook = [&](solvane::EMS&) {
        if (++seen == 2) throw StopLoop{};
      };
      try {
        ems.run();
      } catch (const StopLoop&) {
      }
      ems.cleanup();
    }
    if (i == 1 || i % 100 == 0) samples.emplace_back(i, rss_kib());
  }
  std::string line = "RSS after restarts (KiB):";
  for (const auto& [n, kib] : samples) line += fmt::format(" {}:{}", n, kib);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
  const int restarts = argc > 2 ? std::atoi(argv[2]) : 1000;
  // Errors only: the cycle's debug lines are not what is measured.
  solvane::logging::get_logger("solvane").set_level(solvane::logging::ERROR);
  bench_state_dir = (std::filesystem::temp_directory_path() / "solvane-bench-XXXXXX").string();
  if (::mkdtemp(bench_state_dir.data()) == nullptr) return 1;

  int to_child[2];
  if (pipe(to_child) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    char url[256] = {};
    const auto n = read(to_child[0], url, sizeof(url) - 1);
    if (n <= 0) _exit(1);
    measure_restarts(std::string(url, static_cast<size_t>(n)), restarts);
    _exit(0);
  }
  close(to_child[0]);

  {
    Sim sim(load_house());
    const std::string url = sim.server->url();
    if (write(to_child[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) return 1;
    close(to_child[1]);
    int status = 0;
    waitpid(child, &status, 0);
  }
  measure_cycles("example", load_house(), cycles);
  measure_cycles("grown-30", grown_house(30), cycles);
  measure_cycles("grown-50", grown_house(50), cycles);
  std::filesystem::remove_all(bench_state_dir);
  return 0;
}
