// The energy-plugin configuration handler: its update pass, the per-device and
// per-kind readers with change detection, and the priority lists.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeNymeaClient;
using testing::RecordingReceiver;
using Ids = std::vector<std::string>;

// Gives the text nymea uses for a use case: HemsUseCase::Pv becomes "HemsUseCasePv", the form in
// which handler->use_cases() holds it.
std::string value_text(HemsUseCase use_case) { return std::string(value(use_case)); }

// Shared set-up for the handler tests. A test puts replies into the fake nymea client, builds a
// handler and changes replies between passes; the handler reads through the same client, so a new
// reply takes effect at its next read. What comes out is observed in three places: the handler's
// getters and stamps, the device signals, and the log records.
class ConfigHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One empty configuration is the neutral reply here. An empty emsConfigurations array would
    // mean that nymea holds none yet, which is a case of its own in the tests further down.
    nymea.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({Json::object()})}});
    // Connected before a handler exists, because the constructor already runs a pass and can
    // announce devices from within it.
    added.connect(signals::device_added());
    removed.connect(signals::device_removed());
    logger.add_handler(log_records);
    // DEBUG is needed because several tests look for debug lines, such as those about ignored
    // members.
    logger.set_level(logging::DEBUG);
  }
  void TearDown() override {
    // The logger is found by name and outlives the test, so the record handler and the level are
    // taken back. Otherwise the next test would add a second handler to the same logger.
    logger.remove_handler(log_records);
    logger.set_level(logging::NOTSET);
  }

  // Builds the reply shape shared by the list operations, one object whose single member holds the
  // array, for example {"heatingConfigurations": [...]}. It replaces the previous reply for that
  // operation and starts no pass.
  void set_list(const std::string& operation, const char* key, Json list) {
    nymea.set_reply(operation, Json{{key, std::move(list)}});
  }
  // Replaces the whole set and keeps the given order. enable({}) therefore switches every use case
  // off, and the handler learns of it at the next update_all().
  void enable(std::vector<HemsUseCase> use_cases) {
    std::vector<std::string> texts;
    for (auto use_case : use_cases) texts.push_back(value_text(use_case));
    nymea.set_use_cases(texts);
  }
  TarvellEnergyConfigHandler& make_handler() {
    // The constructor runs the first pass, so replies and use cases must be in place before this
    // call. When a handler already exists, it is destroyed after the new one has been built, not
    // before.
    handler = std::make_unique<TarvellEnergyConfigHandler>(nymea, clock);
    return *handler;
  }
  // Codes of the warnings logged since the last call.
  std::vector<int> warning_codes() {
    std::vector<int> codes;
    for (const auto& record : log_records->records()) {
      if (record.level == logging::WARNING && record.code) codes.push_back(*record.code);
    }
    // Drops all records, including the uncoded warnings and the debug lines. A test that wants
    // several views of the same pass must call debug_lines() first, and can use just one of
    // warning_codes() and take_logged().
    log_records->clear();
    return codes;
  }
  // The uncoded warnings, and the number of debug lines about ignored members,
  // logged since the last call.
  struct Logged {
    std::vector<std::string> warnings;
    int ignored = 0;
  };
  Logged take_logged() {
    Logged logged;
    for (const auto& record : log_records->records()) {
      // Coded warnings are left out here. The one about several entries in a single-record list,
      // for instance 12 for batteries, would otherwise mix with the warnings about members.
      if (record.level == logging::WARNING && !record.code) logged.warnings.push_back(record.message);
      if (record.level == logging::DEBUG && record.message.ends_with("; ignored")) ++logged.ignored;
    }
    log_records->clear();
    return logged;
  }
  // Reads without clearing, so it returns the debug lines since the last take_logged() or
  // warning_codes(), or since SetUp().
  std::vector<std::string> debug_lines() {
    std::vector<std::string> lines;
    for (const auto& record : log_records->records()) {
      if (record.level == logging::DEBUG) lines.push_back(record.message);
    }
    return lines;
  }

  FakeNymeaClient nymea;
  FakeClock clock;
  RecordingReceiver added;
  RecordingReceiver removed;
  logging::Logger& logger = logging::get_logger("solvane.nymea_plugin_interface");
  std::shared_ptr<logging::MemoryHandler> log_records = std::make_shared<logging::MemoryHandler>();
  // Declared last and so destroyed first, while the client and the clock it was built with still
  // exist.
  std::unique_ptr<TarvellEnergyConfigHandler> handler;
};

// ---- the update pass ----

TEST_F(ConfigHandlerTest, UpdateAllCallsTheReadersOfTheEnabledUseCasesInOrder) {
  make_handler();
  // Drops the calls of the constructor's own pass, so that the list below belongs to a single
  // update_all().
  nymea.clear_calls();
  handler->update_all();
  EXPECT_THAT(nymea.call_names(),
              ElementsAre("get_hems_use_cases", "get_root_meter", "get_pv_configs", "get_battery_configs",
                          "get_phase_limit", "get_grid_support_thing_id", "get_ems_config",
                          "get_dev_config_pv_surplus"));

  // The use cases are listed in another order than the readers run, which shows that the sequence
  // of a pass is fixed by the handler. Charging switches on two readers. Pv and Battery are not
  // enabled here, yet their readers still run in the pass below: those two do not depend on the
  // use cases.
  enable({HemsUseCase::DynamicEPricing, HemsUseCase::HeatingRod, HemsUseCase::Switch, HemsUseCase::Heating,
          HemsUseCase::Charging});
  handler->update_all();  // the use cases just read gate this same pass
  nymea.clear_calls();
  handler->update_all();
  EXPECT_THAT(nymea.call_names(),
              ElementsAre("get_hems_use_cases", "get_root_meter", "get_charging_configs",
                          "get_charging_optimization_configs", "get_heating_configs", "get_switch_configs",
                          "get_heating_rod_configs", "get_dynamic_e_pricing_configs", "get_pv_configs",
                          "get_battery_configs", "get_phase_limit", "get_grid_support_thing_id", "get_ems_config",
                          "get_dev_config_pv_surplus"));

  handler->cleanup();
  nymea.clear_calls();
  handler->update_all();
  // The full pass above makes 14 calls. After cleanup() the EMS configuration is skipped with a
  // debug line and the other 13 reads go on.
  EXPECT_EQ(nymea.call_names().size(), 13u);
  EXPECT_TRUE(nymea.calls_named("get_ems_config").empty());
  EXPECT_THAT(debug_lines(), ::testing::Contains("System not initialized yet. Skipping EMS config update."));
}

TEST_F(ConfigHandlerTest, SimpleValuesAreStoredAsNymeaSendsThem) {
  nymea.set_reply("get_root_meter", Json::parse(R"({"rootMeterThingId": "{meter}"})"));
  nymea.set_reply("get_phase_limit", Json::parse(R"({"housholdPhaseLimit": 25})"));
  // This reply is a bare string, while the root meter and the phase limit come inside an object.
  nymea.set_reply("get_grid_support_thing_id", "{grid}");
  make_handler();
  EXPECT_EQ(handler->root_meter_id(), "{meter}");
  EXPECT_EQ(handler->phase_limit(), 25);
  EXPECT_EQ(handler->grid_support_thing_id(), "{grid}");
  EXPECT_TRUE(handler->first_update_done());

  // An object without the expected member is a valid reply that says there is no value: the old
  // one is cleared rather than kept. The root meter becomes nullopt, the phase limit a JSON null.
  nymea.set_reply("get_root_meter", Json::object());
  nymea.set_reply("get_phase_limit", Json::object());
  handler->update_all();
  EXPECT_EQ(handler->root_meter_id(), std::nullopt);
  EXPECT_TRUE(handler->phase_limit().is_null());
}

TEST_F(ConfigHandlerTest, UseCasesInAnotherOrderAreAChange) {
  enable({HemsUseCase::Pv, HemsUseCase::Battery});
  make_handler();
  EXPECT_EQ(handler->use_cases_last_changed, clock.now());
  // Setting a stamp to 0 by hand is the probe used throughout these tests. If it is still 0 after
  // a pass, the handler saw no change; otherwise it holds the clock's time.
  handler->use_cases_last_changed = 0;
  handler->update_all();
  EXPECT_EQ(handler->use_cases_last_changed, 0);

  // The same two use cases swapped. They are compared as a sequence, unlike the heat pump entries
  // below, where the order does not count.
  enable({HemsUseCase::Battery, HemsUseCase::Pv});
  clock.advance(1);
  handler->update_all();
  EXPECT_EQ(handler->use_cases_last_changed, clock.now());
  EXPECT_THAT(handler->use_cases(), ElementsAre("HemsUseCaseBattery", "HemsUseCasePv"));
}

// ---- heat pumps and switches ----

TEST_F(ConfigHandlerTest, HeatPumpsAreAnnouncedWhenTheyComeAndGoButNotWhenTheyChange) {
  enable({HemsUseCase::Heating});
  // Both pumps arrive in the constructor's pass and are announced together, in one signal that
  // carries the two ids in list order. hp1 gives no power, hp2 gives 8, which is held as 8.0.
  set_list("get_heating_configs", "heatingConfigurations",
           Json::parse(R"([{"heatPumpThingId": "hp1"}, {"heatPumpThingId": "hp2", "maxElectricalPower": 8}])"));
  make_handler();
  ASSERT_EQ(added.count(), 1u);
  EXPECT_EQ(added.data_at<Ids>(0), (Ids{"hp1", "hp2"}));
  EXPECT_EQ(added.sender_at<TarvellEnergyConfigHandler*>(0), handler.get());
  EXPECT_EQ(removed.count(), 0u);
  EXPECT_EQ(handler->heating_configs().keys(), (Ids{"hp1", "hp2"}));
  EXPECT_EQ(handler->heating_configs().at("hp2").maxElectricalPower, 8.0);
  EXPECT_EQ(handler->heating_last_changed, clock.now());

  // One field changed: replaced and stamped, nothing announced.
  handler->heating_last_changed = 0;
  set_list("get_heating_configs", "heatingConfigurations",
           Json::parse(R"([{"heatPumpThingId": "hp1"}, {"heatPumpThingId": "hp2", "maxElectricalPower": 9}])"));
  handler->update_all();
  EXPECT_EQ(handler->heating_configs().at("hp2").maxElectricalPower, 9.0);
  EXPECT_GT(handler->heating_last_changed, 0);
  // Still the one announcement from the constructor. Both ids were known before, and the device
  // signals follow the set of ids, not the content of the records.
  EXPECT_EQ(added.count(), 1u);

  // The same entries in another order: no change.
  handler->heating_last_changed = 0;
  set_list("get_heating_configs", "heatingConfigurations",
           Json::parse(R"([{"heatPumpThingId": "hp2", "maxElectricalPower": 9}, {"heatPumpThingId": "hp1"}])"));
  handler->update_all();
  EXPECT_EQ(handler->heating_last_changed, 0);
  // The held order stays hp1, hp2 although nymea now sends hp2 first: with no change found, the
  // held map is not replaced.
  EXPECT_EQ(handler->heating_configs().keys(), (Ids{"hp1", "hp2"}));

  // One replaced by another: removal first, then addition.
  std::vector<std::string> order;
  // These actions run while the signal is being delivered, so the vector records the order in
  // which the handler sends. The receivers still record the arguments as usual.
  removed.action = [&](const SignalArgs&) { order.push_back("removed"); };
  added.action = [&](const SignalArgs&) { order.push_back("added"); };
  set_list("get_heating_configs", "heatingConfigurations",
           Json::parse(R"([{"heatPumpThingId": "hp1"}, {"heatPumpThingId": "hp3"}])"));
  // Held are hp1 and hp2, read are hp1 and hp3. The difference gives removed = hp2 and added =
  // hp3, while hp1 is in both and appears in neither signal.
  handler->update_all();
  EXPECT_THAT(order, ElementsAre("removed", "added"));
  EXPECT_EQ(removed.data_at<Ids>(0), (Ids{"hp2"}));
  EXPECT_EQ(added.data_at<Ids>(1), (Ids{"hp3"}));
  EXPECT_THAT(debug_lines(), ::testing::Contains("Found number of heating configs: 2"));

  // Heating disabled: not read, the configurations stay.
  enable({});
  nymea.clear_calls();
  handler->update_all();
  EXPECT_TRUE(nymea.calls_named("get_heating_configs").empty());
  EXPECT_EQ(handler->heating_configs().size(), 2u);
}

TEST_F(ConfigHandlerTest, EmptyListsAndDuplicateIds) {
  enable({HemsUseCase::Heating});
  make_handler();
  EXPECT_TRUE(handler->heating_configs().empty());
  // Going from nothing held to an empty list is no change, so even the first pass leaves the stamp
  // at 0 and announces nothing.
  EXPECT_EQ(handler->heating_last_changed, 0);
  EXPECT_EQ(added.count(), 0u);

  // hp1 comes twice, with 400 and then 450. The id keeps the place of its first entry but takes
  // the values of the last one, so the keys are hp1, hp2 and meanSgr2 is 450.
  set_list("get_heating_configs", "heatingConfigurations",
           Json::parse(R"([{"heatPumpThingId": "hp1", "meanSgr2": 400}, {"heatPumpThingId": "hp2"},
                     {"heatPumpThingId": "hp1", "meanSgr2": 450}])"));
  handler->update_all();
  EXPECT_EQ(handler->heating_configs().keys(), (Ids{"hp1", "hp2"}));
  EXPECT_EQ(handler->heating_configs().at("hp1").meanSgr2, 450.0);
  // at() throws for an unknown id; find(), used by holds_record() below, returns a null pointer
  // instead.
  EXPECT_THROW(handler->heating_configs().at("nope"), LookupError);
}

TEST_F(ConfigHandlerTest, SwitchModesAreLookedUp) {
  enable({HemsUseCase::Switch});
  set_list("get_switch_configs", "switchConfigurations",
           Json::parse(R"([{"switchThingId": "sw1", "optimizationMode": "OptimizationModePvSurplus"},
                     {"switchThingId": "sw2"}])"));
  make_handler();
  // The mode is matched by its full text. An entry without the member, like sw2, gets NO_CONTROL;
  // a text that matches no mode is covered by the tolerant reading cases below and ends at the
  // same default, but with a warning.
  EXPECT_EQ(handler->switch_configs().at("sw1").optimizationMode, OptimizationMode::PV_SURPLUS);
  EXPECT_EQ(handler->switch_configs().at("sw2").optimizationMode, OptimizationMode::NO_CONTROL);
}

TEST_F(ConfigHandlerTest, RepliesOfTheWrongShapeFailTheReaderAndKeepWhatItHeld) {
  enable({HemsUseCase::Heating});
  set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp1"}])"));
  make_handler();

  // Two ways for the reply itself to be unusable: the list member is absent, or it is an object
  // where an array belongs. This differs from a bad entry inside a proper array, which is skipped
  // or filled with defaults without an exception.
  for (const auto& reply : {Json::parse(R"({"somethingElse": []})"),
                            Json::parse(R"({"heatingConfigurations": {"heatPumpThingId": "hp2"}})")}) {
    SCOPED_TRACE(reply.dump());
    nymea.set_reply("get_heating_configs", reply);
    nymea.clear_calls();
    EXPECT_ANY_THROW(handler->update_all());
    // The exception comes before the held map is touched, so hp1 is still there after both
    // replies.
    EXPECT_EQ(handler->heating_configs().keys(), (Ids{"hp1"}));
    EXPECT_EQ(nymea.call_names().back(), "get_heating_configs");  // the later readers did not run
  }
}

// ---- tolerant reading of the entries ----

struct TolerantKindCase {
  const char* kind;  // as the warnings name it
  HemsUseCase use_case;
  const char* operation;
  const char* list_key;
  const char* id_key;
  // Thing "t1": readable, with members it cannot take as they came.
  const char* entry;
  // What the entry draws, after "<kind> for thing 't1': ".
  std::vector<std::string> warnings;
  int ignored_members;  // logged at debug level
  // Whether "t1" is held with the defaults in place of the bad members.
  std::function<bool(const TarvellEnergyConfigHandler&)> read_with_defaults;
};

// Compares the whole record instead of the bad members alone, so a value that landed in the wrong
// field fails too. An absent "t1" gives false, not an exception.
template <typename R>
bool holds_record(const ThingMap<R>& configs, const R& expected) {
  const R* record = configs.find("t1");
  return record != nullptr && *record == expected;
}

// Values are not converted: "9" does not become 9 but gives the default 10.0, 0 is no boolean, and
// 90.5 is not rounded to 90. Null draws a warning where a member has a plain default, but
// heatMeterThingId and carThingId take it silently as no value. lastChanged and vendorKey are the
// members counted as ignored.
const TolerantKindCase tolerant_kinds[] = {
    {"HeatingConfiguration", HemsUseCase::Heating, "get_heating_configs", "heatingConfigurations",
     "heatPumpThingId",
     R"({"heatPumpThingId": "t1", "heatMeterThingId": null, "optimizationEnabled": null,
         "maxElectricalPower": "9", "lastChanged": 5})",
     {"member 'optimizationEnabled' is null; using the default False",
      "member 'maxElectricalPower' must be a number, not a text; using the default 10.0"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       // The fields not named in the initializer take their default member values, which is
       // exactly the record expected once the bad members are replaced.
       return holds_record(h.heating_configs(), HeatingConfiguration{.heatPumpThingId = "t1"});
     }},
    {"SwitchConfiguration", HemsUseCase::Switch, "get_switch_configs", "switchConfigurations", "switchThingId",
     R"({"switchThingId": "t1", "optimizationMode": "OptimizationModeOff", "durationMinAfterTurnOn": null,
         "lastChanged": 5})",
     {"member 'optimizationMode' is 'OptimizationModeOff', no OptimizationMode value; using the default "
      "<OptimizationMode.NO_CONTROL: 'OptimizationModeNoControl'>",
      "member 'durationMinAfterTurnOn' is null; using the default 900"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       return holds_record(h.switch_configs(), SwitchConfiguration{.switchThingId = "t1"});
     }},
    {"HeatingRodConfiguration", HemsUseCase::HeatingRod, "get_heating_rod_configs", "heatingRodConfigurations",
     "heatingRodThingId",
     R"({"heatingRodThingId": "t1", "optimizationEnabled": "yes", "maxElectricalPower": null, "lastChanged": 5})",
     {"member 'optimizationEnabled' must be a boolean, not a text; using the default True",
      "member 'maxElectricalPower' is null; using the default 3.0"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       // This kind holds one record in place of a map. It is the one for "t1" because the other
       // entries in the list have no usable id.
       return h.heating_rod_config() == HeatingRodConfiguration{.heatingRodThingId = "t1"};
     }},
    {"ChargingConfiguration", HemsUseCase::Charging, "get_charging_configs", "chargingConfigurations",
     "evChargerThingId",
     R"({"evChargerThingId": "t1", "carThingId": null, "endTime": null, "desiredPhaseCount": "3",
         "lastChanged": 5})",
     {"member 'endTime' is null; using the default '00:00:00'",
      "member 'desiredPhaseCount' must be an integer, not a text; using the default 3"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       // The text "3" is refused although the default is 3 as well, so the record alone could not
       // show the difference. The expected warning does.
       return h.charging_config() == ChargingConfiguration{.evChargerThingId = "t1"};
     }},
    {"ChargingOptimizationConfiguration", HemsUseCase::Charging, "get_charging_optimization_configs",
     "chargingOptimizationConfigurations", "evChargerThingId",
     R"({"evChargerThingId": "t1", "p_value": null, "reenableChargepoint": 0, "lastChanged": 5})",
     {"member 'p_value' is null; using the default 0.0001",
      "member 'reenableChargepoint' must be a boolean, not a number; using the default False"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       return h.charging_optimization_config() == ChargingOptimizationConfiguration{.evChargerThingId = "t1"};
     }},
    {"BatteryConfiguration", HemsUseCase::Battery, "get_battery_configs", "batteryConfigurations",
     "batteryThingId", R"({"batteryThingId": "t1", "maxSoC": 90.5, "chargeOnce": null, "vendorKey": 7})",
     {"member 'maxSoC' must be an integer, not 90.5; using the default 95",
      "member 'chargeOnce' is null; using the default False"},
     1,
     [](const TarvellEnergyConfigHandler& h) {
       return h.battery_config() == BatteryConfiguration{.batteryThingId = "t1"};
     }},
    {"PV configuration", HemsUseCase::Pv, "get_pv_configs", "pvConfigurations", "pvThingId",
     R"({"pvThingId": "t1", "kwPeak": 5})", {}, 0,
     [](const TarvellEnergyConfigHandler& h) {
       // PV entries are held as JSON and their members are not checked, which is why this row
       // expects neither warnings nor ignored members. The thing id is still required: a size of 1
       // shows that the four entries without one were dropped.
       return h.pv_configs().size() == 1 && h.pv_configs()[0]["pvThingId"] == "t1";
     }},
};

TEST_F(ConfigHandlerTest, EntriesAreReadTolerantlyAndEachProblemIsReportedOncePerContent) {
  // Battery and PV are left out because their readers run whatever is enabled.
  enable({HemsUseCase::Heating, HemsUseCase::Switch, HemsUseCase::HeatingRod, HemsUseCase::Charging});
  for (const auto& kind : tolerant_kinds) {
    SCOPED_TRACE(kind.kind);
    const std::string id_key = kind.id_key;
    const Json entry = Json::parse(kind.entry);
    // Entries without a usable thing id, and what each draws.
    const std::pair<Json, std::string> id_less[] = {
        {Json::object(), "member '" + id_key + "' is missing"},
        {Json{{id_key, nullptr}, {"maxSoC", 50}}, "member '" + id_key + "' is null"},
        {Json{{id_key, 7}}, "member '" + id_key + "' must be a text, not a number"},
        {5, "member '" + id_key + "' is missing: the entry is a number, not an object"},
    };
    // The readable entry comes first, so a kind that uses the first entry takes "t1", and its
    // warnings come before those of the four entries added below.
    Json list = Json::array({entry});
    std::vector<std::string> t1_warnings;
    for (const auto& warning : kind.warnings) {
      t1_warnings.push_back(std::string(kind.kind) + " for thing 't1': " + warning);
    }
    std::vector<std::string> expected = t1_warnings;
    for (const auto& [bad, warning] : id_less) {
      list.push_back(bad);
      // With no id to name, the text goes straight from the kind to the member, for example
      // "HeatingConfiguration: member 'heatPumpThingId' is missing; skipped".
      expected.push_back(std::string(kind.kind) + ": " + warning + "; skipped");
    }
    const int ignored = kind.ignored_members;
    set_list(kind.operation, kind.list_key, list);

    // A new handler for each kind has reported nothing so far, so the complete set of warnings is
    // due in its first pass.
    EXPECT_NO_THROW(make_handler());
    EXPECT_TRUE(kind.read_with_defaults(*handler));
    Logged logged = take_logged();
    EXPECT_EQ(logged.warnings, expected);
    EXPECT_EQ(logged.ignored, ignored);

    // Unchanged in nymea: nothing more is logged, cycle after cycle.
    for (int cycle = 0; cycle < 3; ++cycle) handler->update_all();
    logged = take_logged();
    EXPECT_TRUE(logged.warnings.empty());
    EXPECT_EQ(logged.ignored, 0);

    // A changed entry is reported again; the unchanged ones stay quiet.
    list[0]["note"] = "changed";
    set_list(kind.operation, kind.list_key, list);
    handler->update_all();
    handler->update_all();
    EXPECT_EQ(take_logged().warnings, t1_warnings);
    EXPECT_TRUE(kind.read_with_defaults(*handler));

    // Empties this kind's list, so that the next kind's new handler does not report these entries
    // again among its own.
    set_list(kind.operation, kind.list_key, Json::array());
  }
}

// A charging entry whose price threshold, schedule or mode has the wrong type
// has no record: it is left out as if the charge point were not configured. A
// null there is no value and keeps the entry.
TEST_F(ConfigHandlerTest, AChargingEntryWithoutAUsablePriceThresholdIsLeftOut) {
  enable({HemsUseCase::Charging});
  set_list("get_charging_configs", "chargingConfigurations",
           Json::parse(R"([{"evChargerThingId": "cp", "priceThreshold": null}])"));
  make_handler();
  EXPECT_EQ(handler->charging_config().priceThreshold, std::nullopt);
  EXPECT_EQ(handler->charging_config().evChargerThingId, "cp");
  handler->charging_last_changed = 0;
  // Called just to clear the records, so that the warnings checked below come from the pass with
  // the bad price.
  take_logged();

  // The text in priceThreshold costs the whole entry, not just the member, so the warning ends in
  // "skipped" and not in a default. For the handler the charge point has gone: "cp" is announced
  // as removed, the record falls back to the default one, and the change is stamped.
  set_list("get_charging_configs", "chargingConfigurations",
           Json::parse(R"([{"evChargerThingId": "cp", "priceThreshold": "cheap"}])"));
  EXPECT_NO_THROW(handler->update_all());
  EXPECT_EQ(removed.data_at<Ids>(0), (Ids{"cp"}));
  EXPECT_EQ(handler->charging_config(), ChargingConfiguration{});
  EXPECT_GT(handler->charging_last_changed, 0);
  EXPECT_THAT(take_logged().warnings,
              ElementsAre("ChargingConfiguration for thing 'cp': member 'priceThreshold' must be a number, not a "
                          "text; skipped"));
}

TEST_F(ConfigHandlerTest, AReceiverThatRaisesStopsTheReaderAndTheChangeIsSeenAgain) {
  enable({HemsUseCase::Heating});
  set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp1"}])"));
  make_handler();

  // The exception passes from the receiver through the signal and out of update_all().
  removed.action = [](const SignalArgs&) { throw DeviceAddedRemovedError("restart"); };
  set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp2"}])"));
  // The removal of hp1 is sent before the held map is replaced. When the receiver throws, the map
  // still holds hp1, so the second pass finds the same difference and sends the removal again: the
  // count goes 1, then 2. hp2 is not announced, because the addition comes after the removal.
  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_THROW(handler->update_all(), DeviceAddedRemovedError);
    EXPECT_EQ(removed.count(), static_cast<std::size_t>(pass));
    EXPECT_EQ(added.count(), 1u);  // only the constructor's announcement
    EXPECT_EQ(handler->heating_configs().keys(), (Ids{"hp1"}));
  }
}

TEST(CompareConfigElements, IgnoresOnlyTheChangeStamp) {
  struct Case {
    const char* old_config;
    const char* new_config;
    bool equal;
  };
  // Json here is ordered_json, which keeps the order of its members, but that order must not
  // count; the order within an array does. Numbers compare by value, so 1 equals 1.0. A member
  // that is null differs from one that is absent. lastChanged is left out of the comparison even
  // when just one side has it.
  const Case cases[] = {
      {R"({"a": 1, "lastChanged": 5})", R"({"a": 1.0, "lastChanged": 6})", true},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {R"({"a": 1, "lastChanged": 5})", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_config_elements(Json::parse(c.old_config), Json::parse(c.new_config)), c.equal)
        << c.old_config << " vs " << c.new_config;
  }
}

// ---- the readers of one configuration per kind ----

struct SingleKindCase {
  const char* name;
  HemsUseCase use_case;
  const char* operation;
  const char* list_key;
  const char* id_key;
  int warning_code;
  // Used as (*handler).*kind.stamp, both to read the time and to set it to 0.
  double TarvellEnergyConfigHandler::*stamp;
  // A field of the record in use that the test entries set, and its default.
  std::function<double(const TarvellEnergyConfigHandler&)> field;
  const char* field_key;
  double field_default;
};

// The charging row turns an empty threshold into -1.0, so that it cannot pass for the default of
// 0.0 expected after the list empties. Charging has two rows because its two lists have separate
// records, stamps and warning codes.
const SingleKindCase single_kinds[] = {
    {"heating rod", HemsUseCase::HeatingRod, "get_heating_rod_configs", "heatingRodConfigurations",
     "heatingRodThingId", 9, &TarvellEnergyConfigHandler::heating_rod_last_changed,
     [](const TarvellEnergyConfigHandler& h) { return h.heating_rod_config().maxElectricalPower; },
     "maxElectricalPower", 3.0},
    {"charging", HemsUseCase::Charging, "get_charging_configs", "chargingConfigurations", "evChargerThingId", 10,
     &TarvellEnergyConfigHandler::charging_last_changed,
     [](const TarvellEnergyConfigHandler& h) { return h.charging_config().priceThreshold.value_or(-1.0); },
     "priceThreshold",
     0.0},
    {"charging optimisation", HemsUseCase::Charging, "get_charging_optimization_configs",
     "chargingOptimizationConfigurations", "evChargerThingId", 11,
     &TarvellEnergyConfigHandler::charging_optimization_last_changed,
     [](const TarvellEnergyConfigHandler& h) { return h.charging_optimization_config().setpoint; }, "setpoint",
     0.0},
    {"battery", HemsUseCase::Battery, "get_battery_configs", "batteryConfigurations", "batteryThingId", 12,
     &TarvellEnergyConfigHandler::battery_last_changed,
     [](const TarvellEnergyConfigHandler& h) { return h.battery_config().maxElectricalPower; },
     "maxElectricalPower", 0.0},
};

TEST_F(ConfigHandlerTest, SingleRecordKindsUseTheFirstEntryAndAnnounceTheirDevices) {
  enable({HemsUseCase::HeatingRod, HemsUseCase::Charging, HemsUseCase::Battery});
  make_handler();
  for (const auto& kind : single_kinds) {
    SCOPED_TRACE(kind.name);
    // Builds a minimal entry, such as {"batteryThingId": "a", "maxElectricalPower": 7}. The
    // differing field values show which entry is in use.
    const auto entry = [&](const char* id, double field) { return Json{{kind.id_key, id}, {kind.field_key, field}}; };
    // The receivers and the handler are shared by all rows, so the counts start again for each
    // kind. Each row also ends with an empty list, which leaves no devices behind for the next
    // one.
    added.calls.clear();
    removed.calls.clear();
    warning_codes();

    // Two entries: the first one is in use; the kind's warning on every pass.
    clock.advance(1);
    set_list(kind.operation, kind.list_key, Json::array({entry("a", 7), entry("b", 8)}));
    handler->update_all();
    EXPECT_EQ(kind.field(*handler), 7);
    EXPECT_EQ((*handler).*kind.stamp, clock.now());
    ASSERT_EQ(added.count(), 1u);
    EXPECT_EQ(added.data_at<Ids>(0), (Ids{"a", "b"}));
    EXPECT_THAT(warning_codes(), ElementsAre(kind.warning_code));

    // The same entries in another order: nothing happens, "a" stays in use.
    (*handler).*kind.stamp = 0;
    set_list(kind.operation, kind.list_key, Json::array({entry("b", 8), entry("a", 7)}));
    handler->update_all();
    EXPECT_EQ(kind.field(*handler), 7);
    EXPECT_EQ((*handler).*kind.stamp, 0);
    EXPECT_EQ(added.count(), 1u);
    // The warning depends on the list holding more than one entry, not on a change, so it comes
    // again although nothing else happened.
    EXPECT_THAT(warning_codes(), ElementsAre(kind.warning_code));

    // A device added behind the one in use: announced, but the record in use is unchanged.
    set_list(kind.operation, kind.list_key, Json::array({entry("a", 7), entry("b", 8), entry("c", 9)}));
    handler->update_all();
    // Just the new id is announced: "a" and "b" are already held. The stamp checked next stays 0,
    // since it follows the record in use, still that of "a", and not the list behind it.
    EXPECT_EQ(added.data_at<Ids>(1), (Ids{"c"}));
    EXPECT_EQ((*handler).*kind.stamp, 0);
    EXPECT_THAT(warning_codes(), ElementsAre(kind.warning_code));

    // The list empties: all removed, the default record, stamped.
    set_list(kind.operation, kind.list_key, Json::array());
    handler->update_all();
    EXPECT_EQ(removed.data_at<Ids>(0), (Ids{"a", "b", "c"}));
    EXPECT_EQ(kind.field(*handler), kind.field_default);
    // The stamp was 0 before this pass and the clock has not moved since the start of the row, so
    // equality means it was written now.
    EXPECT_EQ((*handler).*kind.stamp, clock.now());
    EXPECT_TRUE(warning_codes().empty());
  }
}

TEST_F(ConfigHandlerTest, BatteryEntriesWithoutThingIdAreSkippedAndChangesAreAnnounced) {
  set_list("get_battery_configs", "batteryConfigurations",
           Json::parse(R"([{"maxSoC": 90}, {"batteryThingId": null, "maxSoC": 80}])"));
  // No use case is enabled for this test; the battery list is read all the same.
  make_handler();
  EXPECT_EQ(handler->battery_config(), BatteryConfiguration{});
  // Taken before warning_codes(), which clears the records.
  const auto lines = debug_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Battery configuration is missing 'batteryThingId'. This configuration will be ignored."),
            2);
  // Warning 12 is logged for two entries of which neither is usable, so it goes by the entries in
  // the reply, not by those that remain after skipping.
  EXPECT_THAT(warning_codes(), ElementsAre(12));

  RecordingReceiver battery;
  // Without replay, since the handler has already announced its default battery record in its
  // first pass. A replay would add a call and spoil the counts below.
  battery.connect(signals::battery_config_changed(), /*replay_last=*/false);
  set_list("get_battery_configs", "batteryConfigurations",
           Json::parse(R"([{"batteryThingId": "bat", "fullymanagableBattery": true}])"));
  handler->update_all();
  handler->update_all();
  ASSERT_EQ(battery.count(), 1u);
  EXPECT_TRUE(battery.data_at<BatteryConfiguration>(0).fullymanagableBattery);

  // A second battery behind the first: sent again with the same record, no stamp.
  handler->battery_last_changed = 0;
  set_list("get_battery_configs", "batteryConfigurations",
           Json::parse(R"([{"batteryThingId": "bat", "fullymanagableBattery": true}, {"batteryThingId": "bat2"}])"));
  // The signal and the stamp follow different things. A further battery changes the set of
  // records, so the signal goes out again, but the record in use is still that of "bat" and the
  // stamp stays 0.
  handler->update_all();
  ASSERT_EQ(battery.count(), 2u);
  EXPECT_EQ(battery.data_at<BatteryConfiguration>(1), battery.data_at<BatteryConfiguration>(0));
  EXPECT_EQ(handler->battery_last_changed, 0);

  // Only members that name no field change: no record changed, nothing is announced.
  for (int vendor_key : {7, 8}) {
    Json list = Json::parse(R"([{"batteryThingId": "bat", "fullymanagableBattery": true}, {"batteryThingId": "bat2"}])");
    list[0]["vendorKey"] = vendor_key;
    set_list("get_battery_configs", "batteryConfigurations", list);
    handler->update_all();
  }
  EXPECT_EQ(battery.count(), 2u);
  EXPECT_EQ(handler->battery_last_changed, 0);
}

TEST_F(ConfigHandlerTest, PvDevicesAreAnnouncedOnlyAfterTheFirstPass) {
  set_list("get_pv_configs", "pvConfigurations", Json::parse(R"([{"pvThingId": "pv1", "kwPeak": 5}])"));
  make_handler();
  // pv1 was read and stamped in the constructor's pass, but no device signal went out. Heat pumps
  // differ here: theirs are announced in the first pass too.
  EXPECT_EQ(added.count(), 0u);
  EXPECT_EQ(handler->pv_configs(), Json::parse(R"([{"pvThingId": "pv1", "kwPeak": 5}])"));
  EXPECT_EQ(handler->pv_last_changed, clock.now());

  set_list("get_pv_configs", "pvConfigurations",
           Json::parse(R"([{"pvThingId": "pv2", "kwPeak": 3}, {"pvThingId": "pv1", "kwPeak": 5}])"));
  handler->update_all();
  EXPECT_EQ(added.data_at<Ids>(0), (Ids{"pv2"}));

  // Only the order changed: the list is replaced and stamped, no device signal.
  handler->pv_last_changed = 0;
  // Writing 5.0 for 5 is no difference, so the order alone has changed. For PV that is enough to
  // replace the list and stamp it, as pv_configs() exposes the list in nymea's order; the ids are
  // the same, so no device signal is sent.
  set_list("get_pv_configs", "pvConfigurations",
           Json::parse(R"([{"pvThingId": "pv1", "kwPeak": 5.0}, {"pvThingId": "pv2", "kwPeak": 3}])"));
  handler->update_all();
  EXPECT_EQ(handler->pv_configs()[0]["pvThingId"], "pv1");
  EXPECT_GT(handler->pv_last_changed, 0);
  EXPECT_EQ(added.count(), 1u);
  EXPECT_EQ(removed.count(), 0u);
}

TEST_F(ConfigHandlerTest, DynamicPricingKeepsTheFirstEntry) {
  enable({HemsUseCase::DynamicEPricing});
  set_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
           Json::parse(R"([{"dynamicElectricPricingThingId": "p1"}, {"dynamicElectricPricingThingId": "p2"}])"));
  make_handler();
  // The first entry is kept as JSON, without a record type.
  EXPECT_EQ(handler->dyn_e_pricing_config(), Json::parse(R"({"dynamicElectricPricingThingId": "p1"})"));
  EXPECT_EQ(handler->dyn_e_pricing_last_changed, clock.now());
  EXPECT_THAT(warning_codes(), ElementsAre(13));

  handler->dyn_e_pricing_last_changed = 0;
  set_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations", Json::array());
  handler->update_all();
  EXPECT_EQ(handler->dyn_e_pricing_config(), Json::object());
  // An empty list sets the held entry back to an empty object but leaves this stamp alone, unlike
  // the single-record kinds above, which stamp when their list empties.
  EXPECT_EQ(handler->dyn_e_pricing_last_changed, 0);
  EXPECT_TRUE(warning_codes().empty());
}

TEST_F(ConfigHandlerTest, PvSurplusSettingsAreSentWhenTheyChange) {
  make_handler();
  RecordingReceiver settings;
  // The first pass has already sent the default settings, so replay is off and the pass below,
  // which reads them unchanged, must leave the count at 0.
  settings.connect(signals::dev_config_pv_surplus_changed(), /*replay_last=*/false);
  handler->update_all();
  EXPECT_EQ(settings.count(), 0u);

  nymea.set_reply("get_dev_config_pv_surplus", Json::parse(R"({"devConfigPvSurplus": {"pidKp": 0.01}})"));
  handler->update_all();
  // The second pass reads the same settings again and must not send them a second time.
  handler->update_all();
  ASSERT_EQ(settings.count(), 1u);
  EXPECT_EQ(settings.data_at<DevConfigPvSurplus>(0).pidKp, 0.01);
  EXPECT_EQ(handler->dev_config_pv_surplus().pidKp, 0.01);

  // A member that names no setting changes nothing.
  nymea.set_reply("get_dev_config_pv_surplus", Json::parse(R"({"devConfigPvSurplus": {"pidKp": 0.01, "pidGain": 1}})"));
  handler->update_all();
  EXPECT_EQ(settings.count(), 1u);
}

// A new handler must not leave a later-built component with the previous
// handler's state: its first pass announces what it read, defaults included.
TEST_F(ConfigHandlerTest, ANewHandlerAnnouncesItsStatefulConfigurationEvenWhenItIsTheDefault) {
  set_list("get_battery_configs", "batteryConfigurations",
           Json::parse(R"([{"batteryThingId": "bat", "fullymanagableBattery": true}])"));
  nymea.set_reply("get_dev_config_pv_surplus", Json::parse(R"({"devConfigPvSurplus": {"pidKp": 0.5}})"));
  nymea.set_reply("get_ems_config", Json::parse(R"({"emsConfigurations": [{"pvSurplusPriolist": [{"thingId": "hp"}],
                                           "limitPriolist": ["hp"], "defaultLimitPriolist": ["hp"]}]})"));
  make_handler();
  // The handler is gone, but the signals live on with the last values it sent: the battery, pidKp
  // 0.5 and the lists with "hp". These are what a replay would deliver if the next handler kept
  // silent about its defaults.
  handler.reset();

  // The user removed everything; a new EMS starts.
  set_list("get_battery_configs", "batteryConfigurations", Json::array());
  nymea.set_reply("get_dev_config_pv_surplus", Json::parse(R"({"devConfigPvSurplus": {}})"));
  nymea.set_reply("get_ems_config", Json::parse(R"({"emsConfigurations": [{}]})"));
  make_handler();

  // A component built now connects with replay and gets the new handler's values.
  RecordingReceiver late;
  late.connect(signals::battery_config_changed());
  late.connect(signals::dev_config_pv_surplus_changed());
  late.connect(signals::pv_surplus_priolist_changed());
  late.connect(signals::limit_priolist_changed());
  late.connect(signals::default_limit_priolist_changed());
  // One replayed call for each of the five connections, recorded in the order of the connects
  // above. The indexes 0 to 4 below depend on that order.
  ASSERT_EQ(late.count(), 5u);
  EXPECT_EQ(late.data_at<BatteryConfiguration>(0), BatteryConfiguration{});
  EXPECT_EQ(late.data_at<DevConfigPvSurplus>(1), DevConfigPvSurplus{});
  EXPECT_EQ(late.data_at<PvSurplusPriolists>(2), PvSurplusPriolists{});
  EXPECT_TRUE(late.data_at<Ids>(3).empty());
  EXPECT_TRUE(late.data_at<Ids>(4).empty());
}

// ---- EMS configuration and priority lists ----

Json ems_reply(const char* configuration) {
  return Json{{"emsConfigurations", Json::array({Json::parse(configuration)})}};
}

TEST_F(ConfigHandlerTest, EachChangedListIsAnnouncedOnItsOwnSignal) {
  nymea.set_reply("get_ems_config", ems_reply(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}],
      "defaultPvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}], "limitPriolist": ["a"],
      "defaultLimitPriolist": ["a"]})"));
  make_handler();
  RecordingReceiver lists;
  // Connected after the handler was built and without replay, so the first pass is not counted and
  // the cases below see changes alone.
  lists.connect(signals::default_limit_priolist_changed(), false);
  lists.connect(signals::limit_priolist_changed(), false);
  lists.connect(signals::pv_surplus_priolist_changed(), false);

  struct Case {
    const char* name;
    const char* configuration;
    std::vector<std::string> signals;
  };
  // The rows build on each other: each is compared with the configuration of the row before, so
  // they cannot be reordered or run singly. The signal names stand in the order of sending. The
  // "locked flag" row changes just one flag in the default PV list, and that still goes out on the
  // PV signal, which covers both PV lists. In the last row all four lists become empty, which
  // gives three signals.
  const Case cases[] = {
      {"unchanged",
       R"({"pvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}],
           "defaultPvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}], "limitPriolist": ["a"],
           "defaultLimitPriolist": ["a"]})",
       {}},
      {"current order",
       R"({"pvSurplusPriolist": [{"thingId": "b"}, {"thingId": "a"}],
           "defaultPvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}], "limitPriolist": ["a"],
           "defaultLimitPriolist": ["a"]})",
       {"pv_surplus_priolist_changed"}},
      {"locked flag",
       R"({"pvSurplusPriolist": [{"thingId": "b"}, {"thingId": "a"}],
           "defaultPvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b"}],
           "limitPriolist": ["a"], "defaultLimitPriolist": ["a"]})",
       {"pv_surplus_priolist_changed"}},
      {"limit lists",
       R"({"pvSurplusPriolist": [{"thingId": "b"}, {"thingId": "a"}],
           "defaultPvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b"}],
           "limitPriolist": ["b", "a"], "defaultLimitPriolist": ["a", "b"]})",
       {"default_limit_priolist_changed", "limit_priolist_changed"}},
      {"members missing", R"({})",
       {"default_limit_priolist_changed", "limit_priolist_changed", "pv_surplus_priolist_changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lists.calls.clear();
    nymea.set_reply("get_ems_config", ems_reply(c.configuration));
    handler->update_all();
    std::vector<std::string> sent;
    for (const auto& call : lists.calls) sent.push_back(call.signal);
    EXPECT_EQ(sent, c.signals);
    EXPECT_EQ(handler->ems_config(), EmsConfiguration::from_nymea_data(Json::parse(c.configuration)));
  }

  // The PV signal carries both lists even when only one changed.
  lists.calls.clear();
  // The last case left all lists empty, so the current PV list is the one that changes here.
  nymea.set_reply("get_ems_config", ems_reply(R"({"pvSurplusPriolist": [{"thingId": "x"}]})"));
  handler->update_all();
  ASSERT_EQ(lists.count(), 1u);
  // The pair holds the default list first and the current list second.
  const auto& pair = lists.data_at<PvSurplusPriolists>(0);
  EXPECT_TRUE(pair.first.empty());
  EXPECT_EQ(pair.second, Priolist::of({"x"}));
  EXPECT_EQ(lists.sender_at<TarvellEnergyConfigHandler*>(0), handler.get());
}

// None yet is something to wait for, not an error: the handler reads the rest
// and announces the lists once one comes.
TEST_F(ConfigHandlerTest, AnEmsConfigurationNymeaHoldsNotYetIsWaitedFor) {
  // An empty array is accepted without an exception as long as the handler has not held a
  // configuration. Once it has, the same reply fails, as the next test shows.
  nymea.set_reply("get_ems_config", Json{{"emsConfigurations", Json::array()}});
  RecordingReceiver lists;
  // Without replay, because the signal may still hold a list sent by a handler of an earlier test.
  lists.connect(signals::limit_priolist_changed(), false);
  make_handler();
  EXPECT_FALSE(handler->has_ems_config());
  EXPECT_NO_THROW(handler->update_all());
  EXPECT_EQ(lists.count(), 0u);
  // A writer sends all four lists together and needs a configuration to take the other three from.
  // Having none, it throws before anything is written.
  EXPECT_THROW(handler->write_pv_surplus_priolist(Priolist::of({"a"})), LookupError);
  EXPECT_TRUE(nymea.calls_named("set_ems_config").empty());

  nymea.set_reply("get_ems_config", ems_reply(R"({"limitPriolist": ["a"]})"));
  handler->update_all();
  EXPECT_TRUE(handler->has_ems_config());
  ASSERT_EQ(lists.count(), 1u);
  EXPECT_EQ(lists.data_at<Ids>(0), Ids{"a"});
}

TEST_F(ConfigHandlerTest, AMissingEmsConfigurationFailsAndKeepsTheCachedOne) {
  nymea.set_reply("get_ems_config", ems_reply(R"({"limitPriolist": ["a"]})"));
  make_handler();
  // The first reply has an empty list, the second lacks the member altogether. Both end the pass
  // with an exception and leave the cached configuration as it was.
  for (const auto& reply : {Json{{"emsConfigurations", Json::array()}}, Json::object()}) {
    nymea.set_reply("get_ems_config", reply);
    EXPECT_ANY_THROW(handler->update_all());
    EXPECT_EQ(handler->ems_config().limit_priolist, Ids{"a"});
    // The writer reads the configuration from nymea before it writes, so the cached one does not
    // help: the read fails and no set_ems_config follows.
    EXPECT_ANY_THROW(handler->write_pv_surplus_priolist(Priolist::of({"a"})));
    EXPECT_TRUE(nymea.calls_named("set_ems_config").empty());
  }
}

TEST_F(ConfigHandlerTest, WritersReplaceTheirListAndSendAllFourInThePluginsOrder) {
  nymea.set_reply("get_ems_config", ems_reply(R"({"limitPriolist": ["l"], "pvSurplusPriolist": [{"thingId": "b"}],
                                                  "defaultLimitPriolist": ["d"], "other": 1})"));
  make_handler();
  // The text of the parameters of the latest write. The comparison of texts is deliberate
  // strictness about order: ordered_json keeps its members as they were inserted, so a change in
  // the order of the four lists fails the test.
  const auto written = [&] { return nymea.calls_named("set_ems_config").back().args["params"].dump(); };

  // The reply has its members in another order, lacks the default PV list and contains "other".
  // Written are the four known lists in their fixed order, with "locked" filled in as false and
  // "other" left out. The current list keeps "b" because it was not empty.
  handler->write_default_pv_surplus_priolist(Priolist::of({"a", "b"}));
  EXPECT_EQ(written(),
            R"({"emsConfiguration":{"pvSurplusPriolist":[{"thingId":"b","locked":false}],)"
            R"("defaultPvSurplusPriolist":[{"thingId":"a","locked":false},{"thingId":"b","locked":false}],)"
            R"("limitPriolist":["l"],"defaultLimitPriolist":["d"]}})");

  // With an empty current list the default becomes the current list too.
  nymea.set_reply("get_ems_config", ems_reply("{}"));
  handler->write_default_pv_surplus_priolist(Priolist{std::make_shared<PriolistEntry>("a", true)});
  EXPECT_EQ(written(),
            R"({"emsConfiguration":{"pvSurplusPriolist":[{"thingId":"a","locked":true}],)"
            R"("defaultPvSurplusPriolist":[{"thingId":"a","locked":true}],"limitPriolist":[],)"
            R"("defaultLimitPriolist":[]}})");

  nymea.clear_calls();
  // The fake client hands back what was last written: the reply set above was empty, yet the
  // locked "a" in the default list below comes from the previous write. The call list shows the
  // writer's way of working, a fresh read followed by a write of all four lists.
  handler->write_pv_surplus_priolist(Priolist::of({"c"}));
  EXPECT_THAT(nymea.call_names(), ElementsAre("get_ems_config", "set_ems_config"));
  EXPECT_EQ(written(),
            R"({"emsConfiguration":{"pvSurplusPriolist":[{"thingId":"c","locked":false}],)"
            R"("defaultPvSurplusPriolist":[{"thingId":"a","locked":true}],"limitPriolist":[],)"
            R"("defaultLimitPriolist":[]}})");
  EXPECT_TRUE(handler->ems_config().default_pv_surplus_priolist.empty());  // the cache is left alone

  // After cleanup only the default writer still writes.
  handler->cleanup();
  // The second call shows that cleanup() may be repeated.
  handler->cleanup();
  nymea.clear_calls();
  handler->write_pv_surplus_priolist(Priolist::of({"d"}));
  // After cleanup this writer returns before reading anything, so not even get_ems_config is
  // called.
  EXPECT_TRUE(nymea.calls().empty());
  handler->write_default_pv_surplus_priolist(Priolist::of({"d"}));
  EXPECT_THAT(nymea.call_names(), ElementsAre("get_ems_config", "set_ems_config"));
}

TEST_F(ConfigHandlerTest, SettingsAndPriorityListsWithBadMembersAreReadAndReportedOnce) {
  nymea.set_reply("get_dev_config_pv_surplus", Json::parse(R"({"devConfigPvSurplus": {"pidKp": "fast"}})"));
  nymea.set_reply("get_ems_config", ems_reply(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"locked": true}],
                                                  "limitPriolist": null})"));
  EXPECT_NO_THROW(make_handler());
  EXPECT_EQ(handler->dev_config_pv_surplus(), DevConfigPvSurplus{});
  EXPECT_EQ(handler->ems_config().pv_surplus_priolist, Priolist::of({"a"}));
  // The EMS configuration is read before the PV-surplus settings, so its warnings come first.
  // Entries are counted from 0: "entry 1" is the second one, which has a flag but no thing id and
  // is dropped, leaving "a".
  EXPECT_THAT(take_logged().warnings,
              ElementsAre("EmsConfiguration: member 'pvSurplusPriolist' entry 1: member 'thingId' is missing; skipped",
                          "EmsConfiguration: member 'limitPriolist' is null; using the default []",
                          "DevConfigPvSurplus: member 'pidKp' must be a number, not a text; using the default 0.001"));

  // Read again each cycle and by the writer: the same content, no more warnings.
  handler->update_all();
  handler->write_pv_surplus_priolist(Priolist::of({"a"}));
  handler->update_all();
  EXPECT_TRUE(take_logged().warnings.empty());
}

// Stands in for the PV-surplus manager: merges (default, current) into its own
// list and publishes the result when it changed.
class MergingManager {
 public:
  // The merge starts from the current list, or from the defaults if that is empty, and keeps the
  // entries whose id the defaults know. Defaults not yet in the result follow. With defaults a, b
  // and current b, x: x is dropped, b stays, a is appended, giving b, a.
  void on_priolist_changed(const SignalArgs& args) {
    const auto& [defaults, current] = args.data_as<PvSurplusPriolists>();
    const auto in = [](const Priolist& list, const std::string& id) {
      return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry->thingId == id; });
    };
    Priolist merged;
    for (const auto& entry : current.empty() ? defaults : current) {
      if (in(defaults, entry->thingId)) merged.push_back(entry);
    }
    for (const auto& entry : defaults) {
      if (in(merged, entry->thingId)) continue;
      if (entry->locked) {
        // A locked default that is not in the list yet goes to the front. Each one is put before
        // the previous, so two such entries p, q end up as q, p.
        merged.insert(merged.begin(), entry);
      } else {
        merged.push_back(entry);
      }
    }
    // This stops the loop between manager and handler. The handler writes what is published here
    // and announces it after reading it back; publishing an equal list again would lead to another
    // write.
    if (merged == list) return;
    list = merged;
    ++updates;
    signals::pv_surplus_priolist_updated().send(this, list);
  }

  Priolist list;
  int updates = 0;
  // Given to the Receiver when connecting. As a member it ends with the manager, while the signal
  // it is connected to lives on.
  std::shared_ptr<void> life = make_life_token();
};

TEST_F(ConfigHandlerTest, TheCurrentListSettlesWithTheManager) {
  nymea.set_reply("get_ems_config", ems_reply(R"({"defaultPvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}],
                                                  "pvSurplusPriolist": [{"thingId": "b"}, {"thingId": "x"}]})"));
  make_handler();
  MergingManager manager;
  // Cleared before connecting, because the connect itself replays the handler's announcement and
  // so triggers the write checked below, all within that one statement.
  nymea.clear_calls();
  signals::pv_surplus_priolist_changed().connect(
      Receiver(&manager, &MergingManager::on_priolist_changed, manager.life));

  // The replay of the handler's first announcement: the merged list is written.
  EXPECT_THAT(nymea.call_names(), ElementsAre("get_ems_config", "set_ems_config"));
  EXPECT_EQ(manager.list, Priolist::of({"b", "a"}));

  // The next pass reads it back, announces it; the merge yields the same list.
  nymea.clear_calls();
  // The written list b, a differs from the cached b, x, so this pass announces it. The manager
  // merges it to the list it already has and returns early, which is why no write follows.
  handler->update_all();
  EXPECT_EQ(nymea.calls_named("set_ems_config").size(), 0u);
  EXPECT_EQ(handler->ems_config().pv_surplus_priolist, Priolist::of({"b", "a"}));
  handler->update_all();
  // Two passes after the first merge the manager has still published just once, so the exchange
  // has come to rest.
  EXPECT_EQ(manager.updates, 1);
}

}  // namespace
}  // namespace solvane
