// solvaned -n against the house simulator distributes the PV surplus: its
// PV-surplus list follows the default list's members, a disconnected grid
// meter is reported every cycle, and a continuously controlled consumer first
// on the list follows the export.
#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server.hpp"
#include "simulator.hpp"
#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using testing::DaemonProcess;
using testing::eventually;

const std::string kPvSurplusHouse = std::string(SOLVANE_SOURCE_DIR) + "/examples/house.json";

class PvSurplusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = house_sim::Simulator::load_file(kPvSurplusHouse);
    server_ = std::make_unique<house_sim::Server>(*sim_);
    port_ = server_->start();
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait_exit();
    }
    daemon_.reset();
    server_->stop();
  }

  void start() {
    daemon_ = std::make_unique<DaemonProcess>(
        SOLVANED_BINARY, std::vector<std::string>{"-n", "-H", "ws://127.0.0.1", "-P", std::to_string(port_)},
        home_.path().string());
  }

  // Main-loop cycles so far: each reads the EMS configuration once.
  std::size_t cycles() const { return sim_->calls("Hems.GetEmsConfigurations"); }
  bool wait_cycles(std::size_t n) {
    const std::size_t until = cycles() + n;
    return eventually([&] { return cycles() >= until; });
  }

  Json ems_config() const { return sim_->record("emsConfigurations")[0]; }

  std::vector<Json> ems_config_writes() const {
    std::vector<Json> writes;
    for (const auto& write : sim_->record_writes()) {
      if (write.method == "Hems.SetEmsConfiguration") writes.push_back(write.params.at("emsConfiguration"));
    }
    return writes;
  }

  std::string thing(const std::string& name) const { return sim_->thing_id(name); }

  testing::TempDir home_;
  std::unique_ptr<house_sim::Simulator> sim_;
  std::unique_ptr<house_sim::Server> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

bool lists_thing(const Json& list, const std::string& thing_id) {
  for (const auto& entry : list) {
    if (entry.at("thingId") == thing_id) return true;
  }
  return false;
}

TEST_F(PvSurplusTest, ListMissingADefaultDeviceIsWrittenBackOnceWithItAppended) {
  start();
  // The house's own list lacks the battery; the daemon's first merge adds it.
  const std::string battery = thing("Home battery");
  ASSERT_TRUE(eventually([&] { return lists_thing(ems_config().at("pvSurplusPriolist"), battery); }))
      << daemon_->log_text();
  ASSERT_TRUE(wait_cycles(3)) << daemon_->log_text();

  const Json before = ems_config();
  const std::string rod = thing("Heating rod");
  Json shortened = Json::array();
  for (const auto& entry : before.at("pvSurplusPriolist")) {
    if (entry.at("thingId") != rod) shortened.push_back(entry);
  }
  Json changed = before;
  changed["pvSurplusPriolist"] = shortened;
  sim_->clear_record_writes();
  sim_->set_record("emsConfigurations", Json::array({changed}));

  ASSERT_TRUE(eventually([&] { return !ems_config_writes().empty(); })) << daemon_->log_text();
  ASSERT_TRUE(wait_cycles(4)) << daemon_->log_text();
  const auto writes = ems_config_writes();
  ASSERT_EQ(writes.size(), 1u) << daemon_->log_text();
  Json expected = shortened;
  expected.push_back({{"thingId", rod}, {"locked", false}});
  EXPECT_EQ(writes[0].at("pvSurplusPriolist"), expected);
  for (const char* key : {"defaultPvSurplusPriolist", "limitPriolist", "defaultLimitPriolist"}) {
    EXPECT_EQ(writes[0].at(key), before.at(key)) << key;
  }
}

TEST_F(PvSurplusTest, DisconnectedMeterIsReportedEveryCycleUntilItIsBack) {
  const std::string code = "ESOLVANE0095";
  start();
  ASSERT_TRUE(eventually([&] { return sim_->calls("Hems.SetEmsConfiguration") > 0; })) << daemon_->log_text();
  ASSERT_TRUE(wait_cycles(2)) << daemon_->log_text();
  EXPECT_EQ(daemon_->count(code), 0) << daemon_->log_text();

  sim_->set_state("Grid meter", "connected", false);
  ASSERT_TRUE(daemon_->wait_for_text(code)) << daemon_->log_text();
  const long first = daemon_->count(code);
  ASSERT_TRUE(wait_cycles(4)) << daemon_->log_text();
  // At least once in each of the cycles since.
  EXPECT_TRUE(daemon_->wait_for_text(code, static_cast<int>(first) + 3)) << daemon_->log_text();

  sim_->set_state("Grid meter", "connected", true);
  ASSERT_TRUE(wait_cycles(2)) << daemon_->log_text();
  const long settled = daemon_->count(code);
  ASSERT_TRUE(wait_cycles(4)) << daemon_->log_text();
  EXPECT_EQ(daemon_->count(code), settled) << daemon_->log_text();
}

TEST_F(PvSurplusTest, MoreExportRaisesTheSetPointOfTheHeatingRodFirstOnTheList) {
  const std::string rod = thing("Heating rod");
  Json config = ems_config();
  Json first = Json::array({{{"thingId", rod}, {"locked", false}}});
  for (const auto& entry : config.at("pvSurplusPriolist")) {
    if (entry.at("thingId") != rod) first.push_back(entry);
  }
  config["pvSurplusPriolist"] = first;
  sim_->set_record("emsConfigurations", Json::array({config}));
  sim_->set_state("Grid meter", "currentPower", -1000.0);
  start();

  const auto setpoints = [&] {
    std::vector<double> values;
    for (const auto& action : sim_->actions()) {
      if (action.thing_name == "Heating rod" && action.state_name == "powerSetpointConsumer") {
        values.push_back(action.value.get<double>());
      }
    }
    return values;
  };
  // Rising by Kp times the export in each cycle.
  ASSERT_TRUE(eventually([&] { return setpoints().size() >= 2; })) << daemon_->log_text();
  auto sent = setpoints();
  const double rise_before = sent.back() - sent[sent.size() - 2];
  EXPECT_GT(rise_before, 0.0) << daemon_->log_text();

  sim_->set_state("Grid meter", "currentPower", -3000.0);
  // The poll of the cycle under way may still have seen the old export.
  ASSERT_TRUE(eventually([&] { return setpoints().size() >= sent.size() + 2; })) << daemon_->log_text();
  const auto after = setpoints();
  const double rise_after = after[sent.size() + 1] - after[sent.size()];
  EXPECT_GT(after[sent.size()], sent.back());
  EXPECT_GT(rise_after, rise_before) << daemon_->log_text();
}

}  // namespace
}  // namespace solvane
