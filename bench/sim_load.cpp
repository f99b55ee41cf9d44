// The house simulator under many polling connections: requests per second,
// latency percentiles and the simulator's resident memory before, during and
// after the load. The simulator runs as its own process, so its memory is
// measured alone.
//
//   bench_sim_load [CONNECTIONS=200] [SECONDS=30] [PAUSE=0]
//
// Each connection says hello, lists the things, then reads every thing's
// state values in turn, waiting PAUSE seconds after each round (0: as fast as
// the simulator answers; 0.5: the daemon's cadence). The load runs twice on
// the same simulator, so that memory a load leaves behind shows.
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
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/nymea/ws_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = solvane::ws;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// "VmRSS" or "Threads" of a process, in kB or as a count.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

struct Simulator {
  pid_t pid = -1;
  std::uint16_t port = 0;
  FILE* output = nullptr;

  Simulator() {
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto binary = (self.parent_path().parent_path() / "tools/house-sim/solvane-house-sim").string();
    const auto house = (fs::path(__FILE__).parent_path().parent_path() / "examples/house.json").string();
    std::vector<std::string> args = {binary, "--house", house, "--port", "0", "--start", "1718971200", "--pinned",
                                     "--max-connections", "1000"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output = fdopen(out[0], "r");
    char line[512] = {};
    if (fgets(line, sizeof line, output) == nullptr) throw std::runtime_error("the simulator did not start: " + binary);
    const std::string text = line;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("127.0.0.1:") + 10)));
  }
  ~Simulator() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(output);
  }
};

class Poller {
 public:
  Poller(std::uint16_t port, double pause) : pause_(pause) {
    ws::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    connection_ = ws::Connection::connect(options);
    call("JSONRPC.Hello");
    const auto things = call("Integrations.GetThings");
    for (const auto& thing : things["params"]["things"]) ids_.push_back(thing["id"]);
  }

  void run(Clock::time_point until) {
    while (Clock::now() < until) {
      for (const auto& id : ids_) {
        const auto start = Clock::now();
        call("Integrations.GetStateValues", {{"thingId", id}});
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      if (pause_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_));
    }
  }

  std::vector<double> latencies;  // microseconds

 private:
  Json call(const std::string& method, const Json& params = Json::object()) {
    const Json request = {{"id", ++id_}, {"method", method}, {"params", params}};
    connection_->write_text(request.dump() + "\n", std::chrono::seconds(30));
    return Json::parse(connection_->read_text(std::chrono::seconds(30)));
  }

  std::unique_ptr<ws::Connection> connection_;
  std::vector<std::string> ids_;
  long long id_ = 0;
  double pause_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// One load of `connections` pollers for `seconds`, reported on stdout.
void load(const Simulator& sim, int connections, double seconds, double pause) {
  const long rss_before = status_field(sim.pid, "VmRSS");
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < connections; ++i) pollers.push_back(std::make_unique<Poller>(sim.port, pause));

  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (auto& poller : pollers) threads.emplace_back([&, p = poller.get()] { p->run(until); });
  long rss_peak = 0, threads_peak = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rss_peak = std::max(rss_peak, status_field(sim.pid, "VmRSS"));
    threads_peak = std::max(threads_peak, status_field(sim.pid, "Threads"));
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> latencies;
  for (const auto& poller : pollers) latencies.insert(latencies.end(), poller->latencies.begin(), poller->latencies.end());
  std::sort(latencies.begin(), latencies.end());
  pollers.clear();  // closes every connection
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_after = status_field(sim.pid, "VmRSS");
  const long threads_after = status_field(sim.pid, "Threads");

  std::printf("%d connections for %.1f s, pause %.2f s between rounds\n", connections, elapsed, pause);
  std::printf("  requests: %zu, %.0f per second\n", latencies.size(), static_cast<double>(latencies.size()) / elapsed);
  std::printf("  latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(latencies, 0.50) / 1000,
              percentile(latencies, 0.99) / 1000, latencies.empty() ? 0.0 : latencies.back() / 1000);
  std::printf("  simulator resident memory: before %ld kB, peak during %ld kB, 2 s after %ld kB\n", rss_before,
              rss_peak, rss_after);
  std::printf("  simulator threads: peak %ld, after %ld\n", threads_peak, threads_after);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  const double pause = argc > 3 ? std::atof(argv[3]) : 0;
  Simulator sim;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Twice: memory that a load leaves behind shows as growth in the second.
  for (int round = 0; round < 2; ++round) load(sim, connections, seconds, pause);
  return 0;
}
