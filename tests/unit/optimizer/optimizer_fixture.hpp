#pragma once
// An optimizer client on a fake clock (Europe/Berlin, 1 May 2024 13:07 local)
// against the simulator's fake HTTP services on a free port, with its files
// in a private temporary directory and a configuration handler on fake nymea.
//
//   OptimizerFixture fx;
//   auto q = fx.make();            // settings point at fx.fakes
//   fx.start_run(*q);              // tarvell_config, forecast start, PV configs
//   q->update_all();
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_fakes.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/temp_dir.hpp"

namespace solvane::testing {

// 1 May 2024 13:07:00 in Europe/Berlin (CEST, +02:00).
inline constexpr double OPTIMIZER_FIXTURE_START = 1714561620.0;

inline nlohmann::ordered_json optimizer_pv_config(double kw_peak, double latitude = 48.14, double longitude = 11.58,
                                                  double alignment = 180, double roof_pitch = 35) {
  return {{"pvThingId", "{b1c39cb1-72cc-5ca3-b664-e18d7e292f13}"},
          {"kwPeak", kw_peak},
          {"longitude", longitude},
          {"latitude", latitude},
          {"alignment", alignment},
          {"roofPitch", roof_pitch}};
}

class OptimizerFixture {
 public:
  OptimizerFixture()
      : fakes(nlohmann::ordered_json::object(), [this] { return fakes_now.load(); }) {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
    fakes.start();
    nymea.set_use_cases({"HemsUseCaseCharging", "HemsUseCasePv"});
    nymea.set_reply("get_ems_config", nlohmann::ordered_json{{"emsConfigurations", nlohmann::ordered_json::array({nlohmann::ordered_json::object()})}});
    handler = std::make_unique<TarvellEnergyConfigHandler>(nymea, clock);
  }
  ~OptimizerFixture() { fakes.stop(); }
  OptimizerFixture(const OptimizerFixture&) = delete;
  OptimizerFixture& operator=(const OptimizerFixture&) = delete;

  QuorexSettings settings() const {
    QuorexSettings s;
    s.base_url = fakes.base_url();
    s.user = "opti";
    s.password = "secret";
    s.pv_forecast_url = fakes.base_url().substr(0, fakes.base_url().size() - 1);
    s.pv_forecast_label = "estova";
    s.pv_forecast_name = "Estova";
    s.files_dir = dir.path().string();
    s.test_forecast_file = dir.file("forecast.csv");
    return s;
  }

  // Limits that an answering fake meets with room to spare on a busy
  // machine; a test of a stall sets short ones (kStallLimits).
  std::unique_ptr<Quorex> make(QuorexSettings s) {
    auto q = std::make_unique<Quorex>(std::move(s), QuorexHost{&clock, [this] { return slots(); },
                                                               [this] { return charging; }});
    q->opti_limits = {10, 20, 1u << 20};
    q->pv_limits = {10, 20, 1u << 20};
    return q;
  }
  // A stalled fake costs a second.
  static constexpr HttpLimits kStallLimits{1, 2, 1u << 20};
  std::unique_ptr<Quorex> make() { return make(settings()); }

  // The 96 slots of the period that starts at the clock's quarter hour.
  std::vector<DateTime> slots() const {
    double start = std::floor(clock.now() / 900) * 900;
    std::vector<DateTime> out;
    for (int k = 0; k < 96; ++k) out.push_back(DateTime::from_timestamp(start + k * 900));
    return out;
  }

  // What the EMS hands over before a run.
  void start_run(Quorex& q, nlohmann::ordered_json pv_configs = nlohmann::ordered_json::array({optimizer_pv_config(8.0)})) {
    q.set_tarvell_config(*handler);
    q.set_forecast_start(slots().front());
    q.set_photovoltaic_confs(pv_configs);
    q.gen_slots();
  }

  std::string read(const std::string& name) const {
    std::ifstream in(dir.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir.file(name), std::ios::binary) << content;
  }
  std::vector<house_sim::HttpRequestRecord> requests_to(const std::string& prefix) const {
    std::vector<house_sim::HttpRequestRecord> out;
    for (auto& r : fakes.requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  FakeClock clock{OPTIMIZER_FIXTURE_START, 100.0};
  std::atomic<double> fakes_now{OPTIMIZER_FIXTURE_START};
  TempDir dir;
  house_sim::HttpFakes fakes;
  FakeNymeaClient nymea;
  std::unique_ptr<TarvellEnergyConfigHandler> handler;
  bool charging = true;
};

}  // namespace solvane::testing
