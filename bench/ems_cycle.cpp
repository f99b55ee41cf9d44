// Cost of one EMS main-loop cycle against the house simulator, beside the
// floor: a bare client making the same requests in the same run. Then the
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

#include "server.hpp"
#include "simulator.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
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

// Passes every call on and, while recording, keeps a replay of it.
class RecordingClient final : public NymeaClient {
 public:
  using Call = std::function<void(NymeaClient&)>;
  explicit RecordingClient(std::unique_ptr<NymeaClient> inner) : inner_(std::move(inner)) {}

  bool recording = false;
  std::vector<Call> calls;
  long count = 0;

  Json handshake() override { return inner_->handshake(); }
  Json get_thing_classes() override { return pass([](NymeaClient& c) { return c.get_thing_classes(); }); }
  Json get_things() override { return pass([](NymeaClient& c) { return c.get_things(); }); }
  Json get_state_types(const std::string& id) override {
    return pass([id](NymeaClient& c) { return c.get_state_types(id); });
  }
  Json get_state_vals(const std::string& id) override {
    return pass([id](NymeaClient& c) { return c.get_state_vals(id); });
  }
  void execute_action(const std::string& thing, const std::string& type, const Json& value) override {
    pass([thing, type, value](NymeaClient& c) {
      c.execute_action(thing, type, value);
      return Json();
    });
  }
  Json get_thing_power_logs(const std::vector<std::string>& ids, double from_, std::optional<double> to,
                            const std::string& rate) override {
    return pass([=](NymeaClient& c) { return c.get_thing_power_logs(ids, from_, to, rate); });
  }
  Json get_root_meter() override { return pass([](NymeaClient& c) { return c.get_root_meter(); }); }
  Json get_datasource_plugins() override { return pass([](NymeaClient& c) { return c.get_datasource_plugins(); }); }
  Json get_hems_use_cases() override { return pass([](NymeaClient& c) { return c.get_hems_use_cases(); }); }
  Json get_phase_limit() override { return pass([](NymeaClient& c) { return c.get_phase_limit(); }); }
  std::optional<std::string> get_grid_support_thing_id() override {
    record([](NymeaClient& c) { c.get_grid_support_thing_id(); });
    return inner_->get_grid_support_thing_id();
  }
  Json get_dev_config_pv_surplus() override {
    return pass([](NymeaClient& c) { return c.get_dev_config_pv_surplus(); });
  }
  Json get_ems_config() override { return pass([](NymeaClient& c) { return c.get_ems_config(); }); }
  Json get_charging_sessions() override { return pass([](NymeaClient& c) { return c.get_charging_sessions(); }); }
  Json get_heating_configs() override { return pass([](NymeaClient& c) { return c.get_heating_configs(); }); }
  Json get_switch_configs() override { return pass([](NymeaClient& c) { return c.get_switch_configs(); }); }
  Json get_heating_rod_configs() override { return pass([](NymeaClient& c) { return c.get_heating_rod_configs(); }); }
  Json get_charging_configs() override { return pass([](NymeaClient& c) { return c.get_charging_configs(); }); }
  Json get_charging_optimization_configs() override {
    return pass([](NymeaClient& c) { return c.get_charging_optimization_configs(); });
  }
  Json get_pv_configs() override { return pass([](NymeaClient& c) { return c.get_pv_configs(); }); }
  Json get_battery_configs() override { return pass([](NymeaClient& c) { return c.get_battery_configs(); }); }
  Json get_dynamic_e_pricing_configs() override {
    return pass([](NymeaClient& c) { return c.get_dynamic_e_pricing_configs(); });
  }
  void set_ems_config(const Json& p) override { write([p](NymeaClient& c) { c.set_ems_config(p); }); }
  void set_charging_session(const Json& p) override { write([p](NymeaClient& c) { c.set_charging_session(p); }); }
  void set_battery_config(const Json& p) override { write([p](NymeaClient& c) { c.set_battery_config(p); }); }
  void set_solvane_state(const Json& p) override { write([p](NymeaClient& c) { c.set_solvane_state(p); }); }

 private:
  void record(Call call) {
    ++count;
    if (recording) calls.push_back(std::move(call));
  }
  template <typename F>
  Json pass(F f) {
    record([f](NymeaClient& c) { f(c); });
    return f(*inner_);
  }
  template <typename F>
  void write(F f) {
    record(f);
    f(*inner_);
  }

  std::unique_ptr<NymeaClient> inner_;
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

std::unique_ptr<solvane::WsNymeaClient> bare_client(const std::string& url) {
  auto client = std::make_unique<solvane::WsNymeaClient>(url);
  client->handshake();
  return client;
}

// Devices and controllers as the runner builds them from the energy
// plugin's configuration; the count of registered devices.
int register_house(solvane::EMS& ems) {
  solvane::daemon::create_devices_and_controllers(ems);
  return static_cast<int>(ems.device_manager->devices().size());
}

struct StopLoop {};

solvane::NymeaClientFactory recording_factory(const std::string& url, RecordingClient** out) {
  return [url, out](const solvane::NymeaConnectionSettings&) -> std::unique_ptr<NymeaClient> {
    auto client = std::make_unique<RecordingClient>(std::make_unique<solvane::WsNymeaClient>(url));
    *out = client.get();
    return client;
  };
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure_cycles(const char* name, const Json& house, int cycles) {
  Sim sim(house);
  const std::string url = sim.server->url();
  NoPauseClock clock;
  RecordingClient* recorder = nullptr;
  solvane::EmsSettings settings;
  settings.host = url;
  solvane::EMS ems(settings, recording_factory(url, &recorder), clock);
  const int devices = register_house(ems);

  const int warmup = 20;
  std::vector<double> cpu;
  std::vector<long> requests;
  int seen = 0;
  double last_cpu = 0;
  long last_count = 0;
  ems.init_interpreter = true;
  ems.interpreter_hook = [&](solvane::EMS&) {
    const double now_cpu = thread_cpu_seconds();
    if (seen >= warmup) {
      cpu.push_back(now_cpu - last_cpu);
      requests.push_back(recorder->count - last_count);
    }
    ++seen;
    recorder->recording = seen == warmup + cycles - 1;  // keep the last cycle's requests
    if (seen == warmup + cycles) throw StopLoop{};
    last_count = recorder->count;
    last_cpu = thread_cpu_seconds();
  };
  try {
    ems.run();
    fmt::print("{}: the loop ended early\n", name);
    return;
  } catch (const StopLoop&) {
  }
  ems.cleanup();

  // The floor: the same requests from a bare client, in the same run.
  auto bare = bare_client(url);
  std::vector<double> floor_cpu;
  for (int i = 0; i < cycles; ++i) {
    const double start = thread_cpu_seconds();
    for (auto& call : recorder->calls) call(*bare);
    floor_cpu.push_back(thread_cpu_seconds() - start);
  }
  const double ems_mean = std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size());
  const double floor_mean =
      std::accumulate(floor_cpu.begin(), floor_cpu.end(), 0.0) / static_cast<double>(floor_cpu.size());
  const double req_mean = static_cast<double>(std::accumulate(requests.begin(), requests.end(), 0L)) /
                          static_cast<double>(requests.size());
  fmt::print("{:<12} devices {:>3}  requests/cycle {:6.1f}  EMS CPU/cycle mean {:7.3f} ms median {:7.3f} ms  "
             "floor mean {:7.3f} ms median {:7.3f} ms  ratio {:4.2f}\n",
             name, devices, req_mean, ems_mean * 1e3, median(cpu) * 1e3, floor_mean * 1e3, median(floor_cpu) * 1e3,
             ems_mean / floor_mean);
}

// In the child: 1000 EMS lives against the parent's simulator.
void measure_restarts(const std::string& url, int restarts) {
  NoPauseClock clock;
  solvane::EmsSettings settings;
  settings.host = url;
  std::vector<std::pair<int, long>> samples;
  for (int i = 1; i <= restarts; ++i) {
    {
      RecordingClient* recorder = nullptr;
      solvane::EMS ems(settings, recording_factory(url, &recorder), clock);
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
  return 0;
}
