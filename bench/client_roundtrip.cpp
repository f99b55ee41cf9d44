// Round trips of WsNymeaClient against the in-process house simulator over one
// loopback connection: the floor that the daemon's cycle cost is compared with.
// Argument 0 = ws://, 1 = wss://.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>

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

void BM_GetStateValues(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  const auto battery = fixture().sim->thing_id("Home battery");
  for (auto _ : state) benchmark::DoNotOptimize(nymea->get_state_vals(battery));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStateValues)->Arg(0)->Arg(1)->UseRealTime();

void BM_GetThings(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(nymea->get_things());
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

// The polling part of one daemon cycle: the state values of every thing.
void BM_PollEveryThing(benchmark::State& state) {
  auto nymea = fixture().client(state.range(0) != 0);
  std::vector<std::string> ids;
  const auto things = nymea->get_things();
  for (const auto& thing : things["params"]["things"]) ids.push_back(thing["id"].get<std::string>());
  for (auto _ : state) {
    for (const auto& id : ids) benchmark::DoNotOptimize(nymea->get_state_vals(id));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
  state.counters["things"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_PollEveryThing)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
