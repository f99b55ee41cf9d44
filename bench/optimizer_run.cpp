// One optimizer run against the house simulator's fake services, and how long
// a stalled service holds the main loop.
//
//   bench_optimizer_run [runs]        (default 20 runs per case)
//
// Cases: a run that fetches the PV forecast (cache files ignored), a run from
// the cache files, and one run while every service stalls (the daemon's own
// time-outs and caps apply, so this case takes tens of seconds).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_fakes.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/optimizer/quorex.hpp"

namespace {

using Json = nlohmann::ordered_json;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
  std::vector<double> wall;
  std::vector<double> cpu;
};

void report(const char* name, Figures f) {
  std::sort(f.wall.begin(), f.wall.end());
  std::sort(f.cpu.begin(), f.cpu.end());
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("%-28s runs %3zu  wall median %8.2f ms  max %8.2f ms  cpu median %8.2f ms\n", name, f.wall.size(),
              median(f.wall) * 1e3, f.wall.back() * 1e3, median(f.cpu) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string house_path =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "house.json").string();
  std::ifstream house_file(house_path);
  const Json house = Json::parse(house_file);

  house_sim::HttpFakes fakes(house["model"]);
  fakes.start();
  const std::string base = fakes.base_url();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("solvane-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);

  solvane::SystemClock clock;
  auto slots = [&clock] {
    double start = std::floor(clock.now() / 900) * 900;
    std::vector<solvane::DateTime> out;
    for (int k = 0; k < 96; ++k) out.push_back(solvane::DateTime::from_timestamp(start + k * 900));
    return out;
  };
  solvane::QuorexSettings settings;
  settings.base_url = base;
  settings.user = "opti";
  settings.password = "secret";
  settings.pv_forecast_url = base.substr(0, base.size() - 1);
  settings.pv_forecast_label = "estova";
  settings.pv_forecast_name = "Estova";
  settings.files_dir = dir.string();
  // No charging: the request preparation needs no configuration handler.
  solvane::Quorex q(settings, solvane::QuorexHost{&clock, slots, [] { return false; }});
  q.set_photovoltaic_confs(house["energy"]["pvConfigurations"]);

  auto run = [&](bool cached) {
    q.use_cached_pv_forecast = cached;
    q.set_forecast_start(slots().front());
    const double w = wall_seconds(), c = thread_cpu_seconds();
    q.update_all();
    return std::pair{wall_seconds() - w, thread_cpu_seconds() - c};
  };

  run(false);  // warm-up: connections, caches
  Figures fetched, from_cache;
  for (int i = 0; i < runs; ++i) {
    auto [w, c] = run(false);
    fetched.wall.push_back(w);
    fetched.cpu.push_back(c);
  }
  for (int i = 0; i < runs; ++i) {
    auto [w, c] = run(true);
    from_cache.wall.push_back(w);
    from_cache.cpu.push_back(c);
  }
  std::printf("optimizer run against the fake services (%zu PV systems, 96 slots)\n",
              house["energy"]["pvConfigurations"].size());
  report("PV forecast fetched", fetched);
  report("PV forecast from the cache", from_cache);

  // Every service stalls: each exchange ends at its wait time-out (the public
  // service's 4 s for each PV system, then the fallback's first request 20 s).
  fakes.inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Stall).with_count(0).with_seconds(3600));
  const double start = wall_seconds();
  try {
    run(false);
  } catch (const std::exception&) {
    // The run fails: the EMS would retry 10 s later.
  }
  const double held = wall_seconds() - start;
  std::printf("%-28s loop held %6.1f s\n", "every service stalled", held);
  const auto n = house["energy"]["pvConfigurations"].size();
  std::printf("%-28s %zu x (%.0f + %.0f) + 2 x %.0f = %.0f s at most per run\n", "bound by the total caps", n,
              q.pv_limits.total_cap, q.opti_limits.total_cap, q.opti_limits.total_cap,
              static_cast<double>(n) * (q.pv_limits.total_cap + q.opti_limits.total_cap) + 2 * q.opti_limits.total_cap);
  fakes.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
