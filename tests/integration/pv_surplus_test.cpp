// solvaned -n against the house simulator distributes the PV surplus: its
// PV-surplus list follows the default list's members, a disconnected grid
// meter is reported every cycle, and a continuously controlled consumer first
// on the list follows the export.
#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/solvaned_harness.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;

class PvSurplusTest : public integration::SolvanedTest {
 protected:
  void TearDown() override {
    if (daemon_) daemon_->stop();
    daemon_.reset();
  }

  void start_daemon() { daemon_ = start({}); }

  Json ems_config() const { return sim->record("emsConfigurations")[0]; }

  std::vector<Json> ems_config_writes() const {
    std::vector<Json> writes;
    for (const auto& write : sim->record_writes()) {
      if (write.method == "Hems.SetEmsConfiguration") writes.push_back(write.params.at("emsConfiguration"));
    }
    return writes;
  }

  std::string thing(const std::string& name) const { return sim->thing_id(name); }

  std::unique_ptr<DaemonProcess> daemon_;
};

bool lists_thing(const Json& list, const std::string& thing_id) {
  for (const auto& entry : list) {
    if (entry.at("thingId") == thing_id) return true;
  }
  return false;
}

TEST_F(PvSurplusTest, ListMissingADefaultDeviceIsWrittenBackOnceWithItAppended) {
  start_daemon();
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
  sim->clear_record_writes();
  sim->set_record("emsConfigurations", Json::array({changed}));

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

TEST_F(PvSurplusTest, DisconnectedMeterIsReportedWhenItStartsAndWhenItEnds) {
  const std::string code = "ESOLVANE0095";
  start_daemon();
  ASSERT_TRUE(eventually([&] { return sim->calls("Hems.SetEmsConfiguration") > 0; })) << daemon_->log_text();
  ASSERT_TRUE(wait_cycles(2)) << daemon_->log_text();
  EXPECT_EQ(daemon_->count(code), 0) << daemon_->log_text();

  sim->set_state("Grid meter", "connected", false);
  ASSERT_TRUE(daemon_->wait_for_text(code)) << daemon_->log_text();
  // Not repeated every cycle while it lasts (once a minute at most).
  ASSERT_TRUE(wait_cycles(4)) << daemon_->log_text();
  EXPECT_EQ(daemon_->count(code), 1) << daemon_->log_text();

  sim->set_state("Grid meter", "connected", true);
  EXPECT_TRUE(daemon_->wait_for_text("s: PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess."))
      << daemon_->log_text();
}

TEST_F(PvSurplusTest, MoreExportRaisesTheSetPointOfTheHeatingRodFirstOnTheList) {
  const std::string rod = thing("Heating rod");
  Json config = ems_config();
  Json first = Json::array({{{"thingId", rod}, {"locked", false}}});
  for (const auto& entry : config.at("pvSurplusPriolist")) {
    if (entry.at("thingId") != rod) first.push_back(entry);
  }
  config["pvSurplusPriolist"] = first;
  sim->set_record("emsConfigurations", Json::array({config}));
  sim->set_state("Grid meter", "currentPower", -1000.0);
  // Nothing else moves the rod's steps: a battery balancing the house and a
  // charging car behind the rod would lend it their power each cycle, as
  // much as the time of day gives them.
  sim->set_state("Home battery", "currentPower", 0.0);
  sim->set_state("Charge point", "pluggedIn", false);
  start_daemon();

  // The rod's set-points in order: one per cycle, each the last one raised by
  // Kp times the export that cycle read.
  const auto setpoints = [&] {
    std::vector<double> values;
    for (const auto& action : sim->actions()) {
      if (action.thing_name == "Heating rod" && action.state_name == "powerSetpointConsumer") {
        values.push_back(action.value.get<double>());
      }
    }
    return values;
  };
  const auto last_rise = [](const std::vector<double>& values) { return values.back() - values[values.size() - 2]; };
  ASSERT_TRUE(eventually([&] { return setpoints().size() >= 2; })) << daemon_->log_text();
  // Written before the change: by cycles that read the old export.
  const auto sent = setpoints();
  const double rise_before = last_rise(sent);
  EXPECT_GT(rise_before, 0.0) << ::testing::PrintToString(sent) << daemon_->log_text();

  const std::size_t mark = change([&] { sim->set_state("Grid meter", "currentPower", -3000.0); });
  // The last two set-points once two cycles that read the new export have
  // ended: both come from such cycles.
  ASSERT_TRUE(cycles_ended(mark, 2)) << daemon_->log_text();
  const auto after = setpoints();
  ASSERT_GE(after.size(), sent.size() + 2) << ::testing::PrintToString(after);
  EXPECT_GT(after.back(), sent.back()) << ::testing::PrintToString(after);
  EXPECT_GT(last_rise(after), rise_before) << ::testing::PrintToString(after) << daemon_->log_text();
}

}  // namespace
}  // namespace solvane
