// Round trips of WsNymeaClient against the in-process house simulator over one
// loopback connection, beside the same round trips of the raw client
// (raw_ws_client.hpp) on the same simulator and thing: their CPU ratio per
// round trip is printed per repetition (min and median), and then again from
// batches of both taken in turns, which a loaded machine disturbs less.
// Argument 0 = ws://, 1 = wss://. For the pairs alone:
//   bench_client_roundtrip --benchmark_filter=none
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "raw_ws_client.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"

namespace {

namespace fs = std::filesystem;
using Json = solvane::NymeaClient::Json;

std::string house_file() {
  if (const char* file = std::getenv("SOLVANE_HOUSE")) return file;
  return (fs::path(__FILE__).parent_path().parent_path() / "examples" / "house.json").string();
}

// One simulator with a plain and a TLS server for the whole run.
struct Fixture {
  Fixture() : sim(house_sim::Simulator::load_file(house_file())) {
    sim->set_time(1718971200.0, true);  // noon in June: every model is active
    plain = std::make_unique<house_sim::Server>(*sim);
    plain->start();
    house_sim::ServerOptions tls_options;
    tls_options.tls = true;
    tls = std::make_unique<house_sim::Server>(*sim, tls_options);
    tls->start();
    // The client keeps pins only in a directory nobody else can change.
    std::string dir = (fs::temp_directory_path() / "solvane-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    pin_dir = dir;
    pin_file = dir + "/pins";
  }
  ~Fixture() { fs::remove_all(pin_dir); }

  std::unique_ptr<solvane::WsNymeaClient> client(bool secure) {
    solvane::WsNymeaClientOptions options;
    options.pin_file = pin_file;
    auto nymea = std::make_unique<solvane::WsNymeaClient>((secure ? tls : plain)->url(), options);
    nymea->handshake();
    return nymea;
  }

  std::unique_ptr<bench::RawWsClient> raw() { return std::make_unique<bench::RawWsClient>(plain->port()); }

  std::unique_ptr<house_sim::Simulator> sim;
  std::unique_ptr<house_sim::Server> plain;
  std::unique_ptr<house_sim::Server> tls;
  std::string pin_dir;
  std::string pin_file;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// What a device does with the records of a read: looks at each one's value.
std::size_t values_in(std::span<const solvane::RawRecord* const> records) {
  std::size_t values = 0;
  for (const auto* record : records) values += record->member("value").kind != solvane::RawMember::Kind::Missing;
  return values;
}

std::size_t read_values(solvane::NymeaClient& nymea, const std::string& thing_id) {
  std::size_t values = 0;
  nymea.read_state_vals(thing_id, [&](std::span<const solvane::RawRecord* const> records) { values = values_in(records); });
  return values;
}

std::vector<std::string> thing_ids(solvane::NymeaClient& nymea) {
  std::vector<std::string> ids;
  nymea.read_things([&](std::span<const solvane::RawRecord* const> things) {
    for (const auto* thing : things) ids.emplace_back(thing->member("id").text);
  });
  return ids;
}

void BM_GetStateValues(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  const auto battery = fixture().sim->thing_id("Home battery");
  for (auto _ : state) benchmark::DoNotOptimize(read_values(*nymea, battery));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStateValues)->Arg(0)->Arg(1)->UseRealTime();

// The request text as WsNymeaClient writes it, from the id on.
std::string state_values_request(const std::string& thing_id) {
  return R"(,"method":"Integrations.GetStateValues","token":"","params":{"thingId":")" + thing_id + "\"}}\n";
}

void BM_RawGetStateValues(benchmark::State& state) {
  auto raw = fixture().raw();
  const auto request = state_values_request(fixture().sim->thing_id("Home battery"));
  for (auto _ : state) benchmark::DoNotOptimize(raw->round_trip(request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawGetStateValues)->UseRealTime();

void BM_GetThings(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(thing_ids(*nymea));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetThings)->Arg(0)->Arg(1)->UseRealTime();

void BM_ExecuteAction(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  const auto pump = fixture().sim->thing_id("Pool pump");
  const auto power = fixture().sim->state_type_id("Pool pump", "power");
  bool on = false;
  for (auto _ : state) nymea->execute_action(pump, power, on = !on);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteAction)->Arg(0)->UseRealTime();

void BM_RawExecuteAction(benchmark::State& state) {
  auto raw = fixture().raw();
  const auto prefix = R"(,"method":"Integrations.ExecuteAction","token":"","params":{"thingId":")" +
                      fixture().sim->thing_id("Pool pump") + R"(","actionTypeId":")" +
                      fixture().sim->state_type_id("Pool pump", "power") + "\"";
  const std::string requests[2] = {
      prefix + R"(,"params":[{"paramTypeId":")" + fixture().sim->state_type_id("Pool pump", "power") +
          R"(","value":true}]}})" + "\n",
      prefix + R"(,"params":[{"paramTypeId":")" + fixture().sim->state_type_id("Pool pump", "power") +
          R"(","value":false}]}})" + "\n"};
  bool on = false;
  for (auto _ : state) benchmark::DoNotOptimize(raw->round_trip(requests[(on = !on) ? 0 : 1]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawExecuteAction)->UseRealTime();

// The polling part of one daemon cycle: the state values of every thing.
void BM_PollEveryThing(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  const auto ids = thing_ids(*nymea);
  for (auto _ : state) {
    for (const auto& id : ids) benchmark::DoNotOptimize(read_values(*nymea, id));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
  state.counters["things"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_PollEveryThing)->Arg(0)->Arg(1)->UseRealTime();

void BM_RawPollEveryThing(benchmark::State& state) {
  auto raw = fixture().raw();
  auto nymea = fixture().client(false);
  std::vector<std::string> requests;
  for (const auto& id : thing_ids(*nymea)) requests.push_back(state_values_request(id));
  for (auto _ : state) {
    for (const auto& request : requests) benchmark::DoNotOptimize(raw->round_trip(request));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
  state.counters["things"] = static_cast<double>(requests.size());
}
BENCHMARK(BM_RawPollEveryThing)->UseRealTime();

// The console's lines, then per pair of client and raw benchmarks the ratio
// of their CPU per iteration, repetition by repetition.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        cpu_[run.run_name.function_name + "/" + run.run_name.args].push_back(run.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"GetStateValues", "ExecuteAction", "PollEveryThing"}) {
      const auto client = cpu_.find(fmt::format("BM_{}/0", name));
      const auto raw = cpu_.find(fmt::format("BM_Raw{}/", name));
      if (client == cpu_.end() || raw == cpu_.end()) continue;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(client->second.size(), raw->second.size()); ++i) {
        ratios.push_back(client->second[i] / raw->second[i]);
      }
      std::sort(ratios.begin(), ratios.end());
      fmt::print("CPU ratio client/raw {:<16} runs {}  min {:.2f}  median {:.2f}\n", name, ratios.size(),
                 ratios.front(), ratios[ratios.size() / 2]);
    }
  }

 private:
  std::map<std::string, std::vector<double>> cpu_;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The client and the raw client in turns, batch after batch, so that both
// see the same load: per batch the ratio of their CPU; min and median.
void paired(const char* name, const std::function<void()>& client, const std::function<void()>& raw) {
  constexpr int kRounds = 40;
  constexpr int kBatch = 100;
  std::vector<double> ratios, client_cpu, raw_cpu;
  for (int round = 0; round < kRounds; ++round) {
    double cpu[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;  // who goes first alternates
      const double start = thread_cpu_seconds();
      for (int i = 0; i < kBatch; ++i) (which == 0 ? client : raw)();
      cpu[which] = (thread_cpu_seconds() - start) / kBatch;
    }
    ratios.push_back(cpu[0] / cpu[1]);
    client_cpu.push_back(cpu[0]);
    raw_cpu.push_back(cpu[1]);
  }
  for (auto* values : {&ratios, &client_cpu, &raw_cpu}) std::sort(values->begin(), values->end());
  fmt::print("paired {:<16} client {:6.1f} us  raw {:6.1f} us (medians)  ratio min {:.2f} median {:.2f}\n", name,
             client_cpu[kRounds / 2] * 1e6, raw_cpu[kRounds / 2] * 1e6, ratios.front(), ratios[kRounds / 2]);
}

void paired_runs() {
  auto nymea = fixture().client(false);
  auto raw = fixture().raw();
  const auto battery = fixture().sim->thing_id("Home battery");
  const auto battery_request = state_values_request(battery);
  // The daemon's own read: the values taken as raw records, as a device files them.
  paired("ReadStateValues", [&] { benchmark::DoNotOptimize(read_values(*nymea, battery)); },
         [&] { benchmark::DoNotOptimize(raw->round_trip(battery_request)); });

  const auto pump = fixture().sim->thing_id("Pool pump");
  const auto power = fixture().sim->state_type_id("Pool pump", "power");
  const auto action = R"(,"method":"Integrations.ExecuteAction","token":"","params":{"thingId":")" + pump +
                      R"(","actionTypeId":")" + power + R"(","params":[{"paramTypeId":")" + power + R"(","value":)";
  bool on = false;
  bool raw_on = false;
  paired("ExecuteAction", [&] { nymea->execute_action(pump, power, on = !on); },
         [&] { benchmark::DoNotOptimize(raw->round_trip(action + ((raw_on = !raw_on) ? "true" : "false") + "}]}}\n")); });

  const auto ids = thing_ids(*nymea);
  std::size_t next = 0;
  std::size_t raw_next = 0;
  paired("PollEveryThing", [&] { benchmark::DoNotOptimize(read_values(*nymea, ids[next++ % ids.size()])); },
         [&] { benchmark::DoNotOptimize(raw->round_trip(state_values_request(ids[raw_next++ % ids.size()]))); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Per round trip over ws://; the client's figures include parsing the reply.
  paired_runs();
  return 0;
}
