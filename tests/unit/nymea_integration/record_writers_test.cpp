// The charging-session and battery-configuration writers.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeNymeaClient;


// Gives the parameters of the latest call of that name, or a null value if there was none, so a
// missing write shows up as a failed comparison.
Json last_params(const FakeNymeaClient& nymea, const std::string& operation) {
  const auto calls = nymea.calls_named(operation);
  return calls.empty() ? Json() : calls.back().args["params"];
}

// Of the two stored sessions the first is used. Merging replaces "state" 0 with 2, adds "duration"
// and leaves "batteryLevel" at 10.
TEST(ChargingSessionConfigHandler, MergesTheSessionIntoTheRecordReadOnce) {
  FakeNymeaClient nymea;
  nymea.set_reply("get_charging_sessions", Json::parse(R"({"chargingSessionConfigurations": [
      {"evChargerThingId": "cp", "batteryLevel": 10, "state": 0}, {"evChargerThingId": "cp2"}]})"));
  ChargingSessionConfigHandler handler(nymea);

  // Merging an empty object adds no key and removes none.
  handler.set_data(Json::object());
  handler.set_data(Json::parse(R"({"state": 2, "duration": 30.5})"));
  handler.write_charging_session();
  // The second write sends the same record again without another read, which the comparison and
  // the count of one read below confirm.
  handler.write_charging_session();
  const auto writes = nymea.calls_named("set_charging_session");
  ASSERT_EQ(writes.size(), 2u);
  // Comparing the text checks the order of keys as well: ordered_json keeps insertion order, so
  // the new "duration" comes last.
  EXPECT_EQ(writes[0].args["params"].dump(),
            R"({"chargingSessionConfiguration":{"evChargerThingId":"cp","batteryLevel":10,"state":2,"duration":30.5}})");
  EXPECT_EQ(writes[1].args, writes[0].args);
  EXPECT_EQ(nymea.calls_named("get_charging_sessions").size(), 1u);

  // A later read that finds nothing keeps the record.
  nymea.set_reply("get_charging_sessions", Json::object());
  handler.read_charging_session();
  EXPECT_EQ(handler.data_raw()["evChargerThingId"], "cp");
}

TEST(ChargingSessionConfigHandler, WithoutARecordInNymeaItStartsFromAnEmptyOne) {
  FakeNymeaClient nymea;
  nymea.set_reply("get_charging_sessions", Json::parse(R"({"chargingSessionConfigurations": []})"));
  ChargingSessionConfigHandler handler(nymea);
  handler.set_data(Json::parse(R"({"state": 1})"));
  // The session is written even though nymea holds no record, and consists of just the merged
  // data. The battery writer differs: without a stored entry it writes nothing.
  handler.write_charging_session();
  EXPECT_EQ(last_params(nymea, "set_charging_session").dump(), R"({"chargingSessionConfiguration":{"state":1}})");
}

// The logger is shared by name across tests, so each test attaches its own handler and removes it
// again. The count of warnings thus starts at zero every time.
class BatteryConfigHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.add_handler(log_records); }
  void TearDown() override { logger.remove_handler(log_records); }
  // Adds up booleans, so a record counts 1 only if it has both the WARNING level and the code 14.
  int warnings_14() const {
    int count = 0;
    for (const auto& record : log_records->records()) count += record.level == logging::WARNING && record.code == 14;
    return count;
  }

  FakeNymeaClient nymea;
  logging::Logger& logger = logging::get_logger("solvane.nymea_plugin_interface");
  std::shared_ptr<logging::MemoryHandler> log_records = std::make_shared<logging::MemoryHandler>();
};

TEST_F(BatteryConfigHandlerTest, EachSetterReadsAfreshAndWritesTheRecordInUseWithOneKeyChanged) {
  nymea.set_reply("get_battery_configs", Json::parse(R"({"batteryConfigurations": [
      {"batteryThingId": "bat", "maxSoC": 90, "chargeOnce": true, "custom": "kept"}, {"batteryThingId": "bat2"}]})"));
  BatteryConfigHandler handler(nymea);
  // Construction already reads once, and a read of this reply with two entries logs one such
  // warning. The five setters below read once each, which brings the total to 1 + 5 = 6.
  EXPECT_EQ(warnings_14(), 1);

  struct Case {
    std::function<void()> set;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {[&] { handler.set_charge_once(false); }, "chargeOnce", false},
      {[&] { handler.set_avoid_zero_feed_in_active(true); }, "avoidZeroFeedInActive", true},
      {[&] { handler.set_avoid_zero_feed_in_enabled(false); }, "avoidZeroFeedInEnabled", false},
      {[&] { handler.set_optimization_enabled(true); }, "optimizationEnabled", true},
      {[&] { handler.set_price_threshold(12.5); }, "priceThreshold", 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The stored record changes between the calls; each write starts from it.
    nymea.set_reply("get_battery_configs", Json::parse(R"({"batteryConfigurations": [
        {"batteryThingId": "bat", "maxSoC": 80, "chargeOnce": true, "custom": "kept"}, {"batteryThingId": "bat2"}]})"));
    nymea.clear_calls();
    c.set();
    // Exactly one read followed by one write; the other way round, the write would start from an
    // outdated record.
    EXPECT_THAT(nymea.call_names(), ElementsAre("get_battery_configs", "set_battery_config"));
    // The handler was constructed when "maxSoC" was 90, so 80 in the written record proves that
    // the setter started from its own fresh read. "custom" must survive as well, although no
    // setter deals with it.
    Json expected = Json::parse(R"({"batteryThingId": "bat", "maxSoC": 80, "chargeOnce": true, "custom": "kept"})");
    expected[c.key] = c.value;
    EXPECT_EQ(last_params(nymea, "set_battery_config"), (Json{{"batteryConfiguration", expected}}));
  }
  EXPECT_EQ(warnings_14(), 6);
}

// A setter must change the record the daemon acts on, so the writer takes the
// entry the configuration handler reads.
TEST_F(BatteryConfigHandlerTest, TheWriterChangesTheEntryTheConfigurationHandlerReads) {
  struct Case {
    const char* name;
    const char* entries;
    // The entries of a case all differ in "maxSoC", so this number tells which of them was
    // written.
    int written_max_soc;  // 0: nothing is written
  };
  // Entries without a string as thing id are passed over, even a bare 5. Among the rest the first
  // id counts, with its latest entry: b1 (20), b2 (30), b1 (21) gives 21.
  const Case cases[] = {
      {"an entry without a thing id first", R"([{"maxSoC": 10}, {"batteryThingId": "b1", "maxSoC": 20}])", 20},
      {"null and mistyped thing ids first",
       R"([{"batteryThingId": null, "maxSoC": 10}, {"batteryThingId": 7, "maxSoC": 11}, 5,
           {"batteryThingId": "b1", "maxSoC": 20}, {"batteryThingId": "b2", "maxSoC": 30}])",
       20},
      {"the same thing id again: the later entry",
       R"([{"batteryThingId": "b1", "maxSoC": 20}, {"batteryThingId": "b2", "maxSoC": 30},
           {"batteryThingId": "b1", "maxSoC": 21}])",
       21},
      {"no entry with a thing id", R"([{"maxSoC": 10}])", 0},
  };
  FakeClock clock;
  nymea.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({Json::object()})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nymea.set_reply("get_battery_configs", Json{{"batteryConfigurations", Json::parse(c.entries)}});
    nymea.clear_calls();
    TarvellEnergyConfigHandler reader(nymea, clock);
    BatteryConfigHandler writer(nymea);
    writer.set_charge_once(true);

    const auto writes = nymea.calls_named("set_battery_config");
    if (c.written_max_soc == 0) {
      EXPECT_TRUE(writes.empty());
      // With no usable entry the reader is left with a default configuration, in step with the
      // writer, which writes nothing.
      EXPECT_EQ(reader.battery_config(), BatteryConfiguration{});
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    const Json& written = writes[0].args["params"]["batteryConfiguration"];
    EXPECT_EQ(written["maxSoC"], c.written_max_soc);
    EXPECT_EQ(written["chargeOnce"], true);
    // Reader and writer were given the same reply and have to settle on the same entry.
    EXPECT_EQ(reader.battery_config().maxSoC, c.written_max_soc);
  }
}

TEST_F(BatteryConfigHandlerTest, AConfigurationDeletedInNymeaIsNeverWrittenBack) {
  nymea.set_reply("get_battery_configs", Json::parse(R"({"batteryConfigurations": [{"batteryThingId": "bat"}]})"));
  BatteryConfigHandler handler(nymea);

  // Two ways for the configuration to be gone: an empty list, and a reply without the list at all.
  for (const auto& reply : {Json::parse(R"({"batteryConfigurations": []})"), Json::object()}) {
    nymea.set_reply("get_battery_configs", reply);
    // The setter reads first, finds no entry and skips the write. The record held from
    // construction stays readable, but holding it does not permit writing it.
    handler.set_charge_once(false);
    handler.set_avoid_zero_feed_in_enabled(false);
    EXPECT_TRUE(nymea.calls_named("set_battery_config").empty());
    EXPECT_EQ((*handler.data_raw())["batteryThingId"], "bat");  // still held, as read
  }

  nymea.set_reply("get_battery_configs", Json::object());
  BatteryConfigHandler never_read(nymea);
  // Data supplied by hand does not stand in for a stored entry, so the explicit write sends
  // nothing either.
  never_read.set_data(Json::parse(R"({"chargeOnce": false})"));
  never_read.write_battery_config();
  EXPECT_TRUE(nymea.calls_named("set_battery_config").empty());
}

}  // namespace
}  // namespace solvane
