/*
 * Checks how configuration records are read from JSON, written back, compared and printed. Most
 * tests parse a literal with obj, read it into a record and compare that with one built in place,
 * so the records' own equality decides most results. read_record returns an optional record next
 * to a list of issues, while record_from_json returns the bare record or throws TypeError when a
 * member is refused. The later tests cover EmsConfiguration, whose priority lists hold their
 * entries through pointers, so equality by value and sharing between copies are checked
 * separately. The tests share no state and can run in any order.
 */
#include <concepts>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/json_util.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps members in the order they are written, which both the text comparison in
// expect_round_trip and the expected order of issues rely on. Malformed text throws from parse, so
// a typo in a fixture fails its test.
ordered_json obj(const char* text) { return ordered_json::parse(text); }

// The fixture sets every field, in declaration order, to a value other than its
// default; reading and writing it back must give the same object.
template <ConfigRecord R>
void expect_round_trip(const char* text) {
  const ordered_json source = obj(text);
  const auto read = read_record<R>(source);
  // Guards the dereference below. A fatal assertion leaves only this helper, so the calling test
  // still goes on to the next record type.
  ASSERT_TRUE(read.record.has_value()) << text;
  EXPECT_TRUE(read.issues.empty()) << text;
  const R& record = *read.record;
  const ordered_json written = record_to_json(record);
  // The dumps are compared, not the JSON values, so that the kind of number counts: 7.0 dumps as
  // 7.0 and 7 as 7, although the two JSON values compare equal. A real field written back as an
  // integer would fail here.
  EXPECT_EQ(written.dump(), source.dump());
  // Reads the written form through the other entry point, so both ways of reading must agree on
  // the record.
  EXPECT_EQ(record_from_json<R>(written), record);
}

// Because the comparison is by text, the literals must match the written form exactly: keys in
// field order, real fields with a decimal point (-100.0) and integer fields without one (80). A
// field added to a record and written by record_to_json needs its key here at the same position.
TEST(ConfigRecords, EveryFieldReadsAndWritesUnderItsOwnKey) {
  expect_round_trip<DevConfigPvSurplus>(
      R"({"filterTimeConstant": 300, "postSwitchTimeout": 30, "pidKp": 0.5, "pidKi": 0.25,
          "pidKd": 0.125, "pidSetpoint": -100.0})");
  expect_round_trip<ChargingConfiguration>(
      R"({"optimizationEnabled": true, "carThingId": "{car}", "endTime": "07:30:00",
          "evChargerThingId": "{cp}", "targetPercentage": 80, "optimizationMode": 4123,
          "uniqueIdentifier": "req-1", "controllableLocalSystem": true, "priceThreshold": 12.5,
          "relativePriceEnabled": false, "desiredPhaseCount": 1, "chargingSchedule": "[]",
          "durationMinAfterTurnOn": 600, "switchDelayPhase": 120})");
  expect_round_trip<ChargingOptimizationConfiguration>(
      R"({"evChargerThingId": "{cp}", "reenableChargepoint": true, "p_value": 0.5,
          "i_value": 0.25, "d_value": 0.125, "setpoint": 7.0, "controllableLocalSystem": true})");
  expect_round_trip<BatteryConfiguration>(
      R"({"batteryThingId": "{bat}", "optimizationEnabled": true, "controllableLocalSystem": true,
          "priceThreshold": 1.5, "relativePriceEnabled": true, "chargeOnce": true,
          "avoidZeroFeedInEnabled": true, "avoidZeroFeedInActive": true,
          "dischargePriceThreshold": 2.5, "blockBatteryOnGridConsumption": 5,
          "maxElectricalPower": 4600.0, "targetSocPvSurplus": [60, 90],
          "batteryPowerMargin": 150.0, "batteryPowerRateLimit": 75.0,
          "fullymanagableBattery": true, "maxSoC": 90, "minSoC": 10, "taperSoC": 15})");
  expect_round_trip<HeatingRodConfiguration>(
      R"({"heatingRodThingId": "{rod}", "optimizationEnabled": false, "maxElectricalPower": 6.0,
          "controllableLocalSystem": true})");
  expect_round_trip<SwitchConfiguration>(
      R"({"switchThingId": "{sw}", "optimizationMode": "OptimizationModeManualOn",
          "maxElectricalPower": 2000.0, "pvSurplusThreshold": 800.0,
          "durationMinAfterTurnOn": 300, "durationMaxTotal": 3600,
          "controllableLocalSystem": true})");
  expect_round_trip<HeatingConfiguration>(
      R"({"heatPumpThingId": "{hp}", "optimizationEnabled": true, "maxElectricalPower": 9.0,
          "maxThermalEnergy": 7.0, "priceThreshold": 0.5, "relativePriceEnabled": true,
          "houseType": "HouseTypeSince2016", "optimizationMode": "OptimizationModePVSurplus",
          "floorHeatingArea": 140.0, "heatMeterThingId": "{meter}",
          "controllableLocalSystem": true, "meanSgr2": 600.0, "meanSgr3": 1800.0,
          "pvSurplusThreshold": 1000.0, "durationMinAfterTurnOn": 1200,
          "durationMaxTotal": 7200, "durationMinDwell": 300})");
  expect_round_trip<PriolistEntry>(R"({"thingId": "{hp}", "locked": true})");
}

TEST(ConfigRecords, DefaultsAndBuildingFromAnEmptyObject) {
  EXPECT_EQ(BatteryConfiguration{}, BatteryConfiguration{});
  // A missing member takes its default without an error. None of these three records has a
  // required member, unlike PriolistEntry, which cannot be read without its thingId.
  EXPECT_EQ(record_from_json<BatteryConfiguration>(obj("{}")), BatteryConfiguration{});
  EXPECT_EQ(record_from_json<HeatingConfiguration>(obj("{}")), HeatingConfiguration{});
  EXPECT_EQ(record_from_json<SwitchConfiguration>(obj("{}")), SwitchConfiguration{});
  EXPECT_EQ(SwitchConfiguration{}.optimizationMode, OptimizationMode::NO_CONTROL);

  // Each record owns its list.
  BatteryConfiguration a, b;
  EXPECT_EQ(a.targetSocPvSurplus, std::vector<int>{80});
  // Now a holds [80, 90]. Both b and a newly built record must still hold [80], which would fail
  // if the default list were one shared object.
  a.targetSocPvSurplus.push_back(90);
  EXPECT_EQ(b.targetSocPvSurplus, std::vector<int>{80});
  EXPECT_EQ(BatteryConfiguration{}.targetSocPvSurplus, std::vector<int>{80});
  EXPECT_NE(a, b);
}

TEST(ConfigRecords, ValuesAreTakenByValue) {
  // A whole number in a real field is that real number.
  EXPECT_EQ(record_from_json<HeatingRodConfiguration>(obj(R"({"maxElectricalPower": 3})")),
            HeatingRodConfiguration{});
  // A whole number sent as a float fills an integer field.
  EXPECT_EQ(record_from_json<SwitchConfiguration>(obj(R"({"durationMinAfterTurnOn": 900.0})")),
            SwitchConfiguration{});
  // A null thing id is no thing id.
  EXPECT_EQ(record_from_json<ChargingConfiguration>(
                obj(R"({"carThingId": null, "evChargerThingId": null})")),
            ChargingConfiguration{});
  // The fields whose readers know "no value" take a null.
  EXPECT_FALSE(record_from_json<SwitchConfiguration>(obj(R"({"durationMaxTotal": null})"))
                   .durationMaxTotal.has_value());
  // In an optional field an explicit null empties the field, while a missing member would leave
  // the default in place. The integer 1500 in the same object still arrives as the real number
  // 1500.0.
  const auto hp = record_from_json<HeatingConfiguration>(
      obj(R"({"optimizationMode": null, "meanSgr2": null, "meanSgr3": 1500, "priceThreshold": null})"));
  EXPECT_FALSE(hp.optimizationMode.has_value());
  EXPECT_FALSE(hp.meanSgr2.has_value());
  EXPECT_EQ(hp.meanSgr3, 1500.0);
  EXPECT_FALSE(hp.priceThreshold.has_value());
  EXPECT_NE(hp, HeatingConfiguration{});
  // A battery without price thresholds: the battery control has its own answer
  // for each, so the record must hold them rather than refuse the object.
  const auto battery = record_from_json<BatteryConfiguration>(
      obj(R"({"batteryThingId": "b", "priceThreshold": null, "dischargePriceThreshold": null})"));
  EXPECT_FALSE(battery.priceThreshold.has_value());
  EXPECT_FALSE(battery.dischargePriceThreshold.has_value());
  // Zero and no value are separate states: a battery object that omits the threshold gets 0.0, and
  // one that sends null gets an empty optional.
  EXPECT_EQ(BatteryConfiguration{}.dischargePriceThreshold, 0.0);
  EXPECT_TRUE(record_to_json(battery)["dischargePriceThreshold"].is_null());
  // Shows that the null must really be written. If the key were dropped on writing, reading would
  // fill in the default 0.0 and the two records would differ.
  EXPECT_EQ(record_from_json<BatteryConfiguration>(record_to_json(battery)), battery);
}

// What reading one object gave: whether the record is the expected one (or
// none was expected and none came), and each issue as it is logged.
struct ConfigReadResult {
  bool as_expected;
  std::vector<std::string> issues;
};

// Puts readings of different record types into one table. The comparison with the expected record
// happens inside the closure, where R is still known, and only a bool and texts come out.
template <ConfigRecord R>
std::function<ConfigReadResult()> config_reading(const char* text, std::optional<R> expected) {
  // The expected record is copied into the closure, but text is captured as a bare pointer, so it
  // must outlive the closure, as a string literal does. Parsing waits until the closure is called,
  // inside the trace of its case.
  return [text, expected] {
    const auto read = read_record<R>(obj(text));
    // Optionals compare equal when both are empty or when both hold equal records, so an expected
    // refusal and an expected record need no separate branches.
    ConfigReadResult result{read.record == expected, {}};
    for (const auto& issue : read.issues) result.issues.push_back(describe(issue));
    return result;
  };
}

// The ending of an issue tells what became of the record. With "using the default" or "ignored"
// the record is still returned; with "skipped" there is none. Issues follow the order of the
// members in the JSON, not of the fields: maxSoC is reported before priceThreshold although it is
// declared later. A refused member does not stop the reading, so one object can list three
// refusals.
TEST(ConfigRecords, ReadingIsTolerantAndNamesEachMemberItCouldNotTake) {
  struct Case {
    const char* name;
    std::function<ConfigReadResult()> read;
    std::vector<std::string> issues;
  };
  // The same key can be treated differently by each record: a mistyped priceThreshold falls back
  // to 0.0 in BatteryConfiguration but refuses the whole ChargingConfiguration. For integer fields
  // the value decides, not the notation: 5.5 is rejected because it is not whole, while 1e12 is
  // whole but too large and gets its own message. Defaults appear in the py_repr style, such as
  // False, None or [80].
  const Case cases[] = {
      {"null in an optional field is no value; null elsewhere takes the default",
       config_reading<HeatingConfiguration>(
           R"({"heatPumpThingId": "A", "heatMeterThingId": null, "optimizationEnabled": null})",
           HeatingConfiguration{.heatPumpThingId = "A"}),
       {"member 'optimizationEnabled' is null; using the default False"}},
      {"a member that names no field is ignored",
       config_reading<BatteryConfiguration>(R"({"batteryThingId": "b1", "vendorKey": 7, "maxSoC": 90})",
                                     BatteryConfiguration{.batteryThingId = "b1", .maxSoC = 90}),
       {"member 'vendorKey' is no field of BatteryConfiguration; ignored"}},
      {"wrong types take the defaults",
       config_reading<BatteryConfiguration>(
           R"({"maxSoC": "95", "minSoC": 5.5, "chargeOnce": 1, "targetSocPvSurplus": [60, "x"],
               "priceThreshold": "cheap"})",
           BatteryConfiguration{}),
       {"member 'maxSoC' must be an integer, not a text; using the default 95",
        "member 'minSoC' must be an integer, not 5.5; using the default 5",
        "member 'chargeOnce' must be a boolean, not a number; using the default False",
        "member 'targetSocPvSurplus' must be a list of integers, not a list holding a text; using the default [80]",
        "member 'priceThreshold' must be a number, not a text; using the default 0.0"}},
      {"an integer out of range",
       config_reading<ChargingConfiguration>(R"({"targetPercentage": 1e12})", ChargingConfiguration{}),
       {"member 'targetPercentage' is out of range: 1000000000000.0; using the default 100"}},
      {"texts and thing ids",
       config_reading<ChargingConfiguration>(R"({"endTime": null, "carThingId": 7, "evChargerThingId": "cp"})",
                                      ChargingConfiguration{.evChargerThingId = "cp"}),
       {"member 'endTime' is null; using the default '00:00:00'",
        "member 'carThingId' must be a text, not a number; using the default None"}},
      {"a switch mode that is no member's value leaves the switch uncontrolled",
       config_reading<SwitchConfiguration>(R"({"optimizationMode": "OptimizationModeOff", "maxElectricalPower": null})",
                                    SwitchConfiguration{}),
       {"member 'optimizationMode' is 'OptimizationModeOff', no OptimizationMode value; using the default "
        "<OptimizationMode.NO_CONTROL: 'OptimizationModeNoControl'>",
        "member 'maxElectricalPower' is null; using the default 0.0"}},
      {"charging members whose readers have no fallback refuse a mistyped value",
       config_reading<ChargingConfiguration>(
           R"({"evChargerThingId": "cp", "priceThreshold": "low", "chargingSchedule": 7, "optimizationMode": "1",
               "targetPercentage": 80})",
           std::nullopt),
       {"member 'priceThreshold' must be a number, not a text; skipped",
        "member 'chargingSchedule' must be a text, not a number; skipped",
        "member 'optimizationMode' must be an integer, not a text; skipped"}},
      {"and take a null as no value",
       config_reading<ChargingConfiguration>(
           R"({"evChargerThingId": "cp", "priceThreshold": null, "chargingSchedule": null, "optimizationMode": null})",
           ChargingConfiguration{.evChargerThingId = "cp", .optimizationMode = std::nullopt,
                                 .priceThreshold = std::nullopt, .chargingSchedule = std::nullopt}),
       {}},
      {"a priority-list entry needs a text thing id",
       config_reading<PriolistEntry>(R"({"locked": true})", std::nullopt), {"member 'thingId' is missing; skipped"}},
      {"a null thing id is no thing id",
       config_reading<PriolistEntry>(R"({"thingId": null})", std::nullopt), {"member 'thingId' is null; skipped"}},
      {"an entry keeps its thing id when its flag is bad",
       config_reading<PriolistEntry>(R"({"thingId": "a", "locked": "yes", "name": "Pump"})", PriolistEntry("a")),
       {"member 'locked' must be a boolean, not a text; using the default False",
        "member 'name' is no field of PriolistEntry; ignored"}},
      {"no object, no record",
       config_reading<DevConfigPvSurplus>(R"([1, 2])", std::nullopt), {"the value is a list, not an object; skipped"}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below. The checks in this loop are non-fatal, so one
    // failing case does not hide the ones after it.
    SCOPED_TRACE(c.name);
    const auto result = c.read();
    EXPECT_TRUE(result.as_expected);
    EXPECT_EQ(result.issues, c.issues);
  }

  // Without its issues: the record, or an error naming the refused member.
  EXPECT_EQ(record_from_json<HeatingRodConfiguration>(obj(R"({"maxElectricalPower": true, "x": 1})")),
            HeatingRodConfiguration{});
  // Only a refusal throws: the call above had one defaulted and one ignored member and still
  // returned a record. The try block is used because the message is checked too, and ADD_FAILURE
  // keeps the test from passing when nothing is thrown.
  try {
    record_from_json<PriolistEntry>(obj(R"({"locked": true})"));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    // The error names the record type first and leaves out the "; skipped" ending that the
    // described issue carries.
    EXPECT_STREQ(e.what(), "PriolistEntry: member 'thingId' is missing");
  }
}

// thing_id_issue looks at one named key of a raw entry without building a record. An empty result
// means the id is present and is a text; otherwise the issue is a refusal. An array that merely
// contains the key's name still counts as missing the member, and its message says why.
TEST(ConfigRecords, AThingIdMustBeAText) {
  EXPECT_EQ(thing_id_issue(obj(R"({"batteryThingId": "b1"})"), "batteryThingId"), std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "member 'batteryThingId' is missing"},
      {R"({"batteryThingId": null})", "member 'batteryThingId' is null"},
      {R"({"batteryThingId": 7})", "member 'batteryThingId' must be a text, not a number"},
      {R"(["batteryThingId"])", "member 'batteryThingId' is missing: the entry is a list, not an object"},
  };
  for (const auto& [entry, text] : cases) {
    const auto issue = thing_id_issue(obj(entry), "batteryThingId");
    // The issue is dereferenced next, so an empty result has to end the test here.
    ASSERT_TRUE(issue.has_value()) << entry;
    EXPECT_EQ(issue->outcome, MemberIssue::Outcome::Refused);
    EXPECT_EQ(issue->text, text);
  }
}

TEST(ConfigRecords, SwitchModeIsLookedUpByValue) {
  EXPECT_EQ(optimization_mode_from_value("OptimizationModePvSurplus"), OptimizationMode::PV_SURPLUS);
  const auto manual_off =
      record_from_json<SwitchConfiguration>(obj(R"({"optimizationMode": "OptimizationModeManualOff"})"));
  EXPECT_EQ(manual_off.optimizationMode, OptimizationMode::MANUAL_OFF);
  EXPECT_NE(manual_off, SwitchConfiguration{});  // differs only in the mode

  // Only the exact value text names a member.
  for (const char* bad : {R"({"optimizationMode": "optimizationmodemanualoff"})",
                          R"({"optimizationMode": "MANUAL_OFF"})",
                          R"({"optimizationMode": null})"}) {
    // Wrong case, the member's name instead of its value, and null each leave NO_CONTROL and one
    // issue. Null is an issue here because the switch's mode always has a value, whereas in
    // HeatingConfiguration the mode is optional and null simply empties it.
    const auto read = read_record<SwitchConfiguration>(obj(bad));
    EXPECT_EQ(read.record, SwitchConfiguration{}) << bad;
    // Must be fatal, since the next line indexes the first issue.
    ASSERT_EQ(read.issues.size(), 1u) << bad;
    EXPECT_EQ(read.issues[0].outcome, MemberIssue::Outcome::Defaulted);
  }
  // The direct lookup has no default to fall back on and throws, so the tolerance seen above
  // belongs to reading the record, not to the lookup.
  try {
    optimization_mode_from_value("Nope");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'Nope' is not a valid OptimizationMode");
  }
}

TEST(ConfigRecords, Enumerations) {
  EXPECT_EQ(value(PhaseMode::StayIn1Phase), 1);
  EXPECT_EQ(value(PhaseMode::StayIn3Phases), 3);
  // These are checked while compiling: the build stops if an enumeration becomes comparable with
  // its raw type, for example by turning PhaseMode into an unscoped enum. Code has to go through
  // value() to get the number or text.
  static_assert(!std::equality_comparable_with<PhaseMode, int>);
  static_assert(!std::equality_comparable_with<OptimizationMode, std::string>);
  EXPECT_EQ(value(OptimizationMode::NO_CONTROL), "OptimizationModeNoControl");

  const auto battery =
      record_from_json<BatteryConfiguration>(obj(R"({"blockBatteryOnGridConsumption": 3})"));
  // This field works as a set of bits and not as a single choice. The number 3 has two bits set,
  // so whether EVCharger is among them is found by masking, not by equality. The default 0 has no
  // bit set.
  EXPECT_NE(battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::NoBlocking);
  EXPECT_TRUE(battery.blockBatteryOnGridConsumption & BlockBatteryOnGridConsumption::EVCharger);
  EXPECT_EQ(BatteryConfiguration{}.blockBatteryOnGridConsumption, 0);
  // Records of different types never compare.
  static_assert(!std::equality_comparable_with<ChargingConfiguration, ChargingOptimizationConfiguration>);
  // nlohmann JSON values convert implicitly to and from many types. This keeps a record from being
  // compared with raw JSON without first passing through record_from_json or record_to_json.
  static_assert(!std::equality_comparable_with<HeatingRodConfiguration, ordered_json>);
}

// The expected texts fix field order and default values as well as format, so changing a default
// breaks this test. Values print in Python style: an empty optional as None, texts in single
// quotes, whole reals with .0, and enumeration members with both name and value.
TEST(ConfigRecords, TextForms) {
  EXPECT_EQ(py_repr(PriolistEntry("{a}")), "PriolistEntry(thingId='{a}', locked=False)");
  EXPECT_EQ(py_repr(HeatingRodConfiguration{}),
            "HeatingRodConfiguration(heatingRodThingId=None, optimizationEnabled=True, "
            "maxElectricalPower=3.0, controllableLocalSystem=False)");
  EXPECT_EQ(py_repr(SwitchConfiguration{.switchThingId = "s", .durationMaxTotal = std::nullopt}),
            "SwitchConfiguration(switchThingId='s', optimizationMode=<OptimizationMode.NO_CONTROL: "
            "'OptimizationModeNoControl'>, maxElectricalPower=0.0, pvSurplusThreshold=500.0, "
            "durationMinAfterTurnOn=900, durationMaxTotal=None, controllableLocalSystem=False)");
  EXPECT_EQ(py_repr(DevConfigPvSurplus{}),
            "DevConfigPvSurplus(filterTimeConstant=600, postSwitchTimeout=60, pidKp=0.001, "
            "pidKi=0.0, pidKd=0.0, pidSetpoint=0.0)");
  EXPECT_EQ(py_repr(PhaseMode::StayIn1Phase), "<PhaseMode.StayIn1Phase: 1>");

  Priolist list = Priolist::of({"a", "b"});
  // The list holds pointers, so this changes the second entry in place. The printed form must show
  // the entry behind the pointer, with locked=True.
  list[1]->locked = true;
  EXPECT_EQ(py_repr(list),
            "[PriolistEntry(thingId='a', locked=False), PriolistEntry(thingId='b', locked=True)]");
  EXPECT_EQ(py_repr(Priolist{}), "[]");
  // The printed form uses the C++ field names, such as pv_surplus_priolist, while the JSON form
  // uses keys such as pvSurplusPriolist. The limit lists hold plain texts, not entries.
  EXPECT_EQ(py_repr(EmsConfiguration{.pv_surplus_priolist = Priolist::of({"a"}),
                                     .limit_priolist = {"x"}}),
            "EmsConfiguration(pv_surplus_priolist=[PriolistEntry(thingId='a', locked=False)], "
            "default_pv_surplus_priolist=[], limit_priolist=['x'], default_limit_priolist=[])");
}

TEST(EmsConfiguration, EmptyObjectGivesFourEmptyListsInThePluginsOrder) {
  const auto config = EmsConfiguration::from_nymea_data(ordered_json::object());
  EXPECT_EQ(config, EmsConfiguration{});
  // Compared as text, so key order and the space after each separator are part of what is checked.
  // Empty lists are written out, not dropped.
  EXPECT_EQ(pyfmt::json_dumps(config.to_nymea_dict()),
            R"({"pvSurplusPriolist": [], "defaultPvSurplusPriolist": [], )"
            R"("limitPriolist": [], "defaultLimitPriolist": []})");
}

TEST(EmsConfiguration, RoundTripThroughThePluginsKeys) {
  // The input is deliberately irregular: lists out of order, one entry without locked, one with
  // its members swapped, and an extra key. Writing brings it into one form, so {"thingId": "b"}
  // comes back as {"thingId": "b", "locked": false} and the lists return to their fixed order.
  const ordered_json data = obj(R"({
      "defaultLimitPriolist": ["c"],
      "pvSurplusPriolist": [{"thingId": "b"}, {"locked": true, "thingId": "a"}],
      "defaultPvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b", "locked": false}],
      "limitPriolist": ["a", "c"],
      "id": "ignored"})");
  const auto config = EmsConfiguration::from_nymea_data(data);
  ASSERT_EQ(config.pv_surplus_priolist.size(), 2u);
  EXPECT_EQ(*config.pv_surplus_priolist[0], PriolistEntry("b", false));
  EXPECT_EQ(*config.pv_surplus_priolist[1], PriolistEntry("a", true));
  EXPECT_EQ(config.default_limit_priolist, std::vector<std::string>{"c"});

  const ordered_json written = config.to_nymea_dict();
  EXPECT_EQ(pyfmt::json_dumps(written),
            R"({"pvSurplusPriolist": [{"thingId": "b", "locked": false}, {"thingId": "a", "locked": true}], )"
            R"("defaultPvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b", "locked": false}], )"
            R"("limitPriolist": ["a", "c"], "defaultLimitPriolist": ["c"]})");
  EXPECT_EQ(EmsConfiguration::from_nymea_data(written), config);
}

TEST(EmsConfiguration, ListsCompareEntriesInOrderByValue) {
  const auto base = EmsConfiguration::from_nymea_data(
      obj(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}]})"));
  // Spells out the locked value that base leaves to the default, so the two must be equal although
  // their JSON differs.
  const auto same = EmsConfiguration::from_nymea_data(
      obj(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b", "locked": false}]})"));
  const auto reordered = EmsConfiguration::from_nymea_data(
      obj(R"({"pvSurplusPriolist": [{"thingId": "b"}, {"thingId": "a"}]})"));
  const auto locked = EmsConfiguration::from_nymea_data(
      obj(R"({"pvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b"}]})"));
  EXPECT_EQ(base, same);  // distinct entries, equal values
  EXPECT_NE(base, reordered);
  EXPECT_NE(base, locked);
  // Lists of different length differ even though the first entries, both "a", are equal.
  EXPECT_NE(base.pv_surplus_priolist, Priolist::of({"a"}));
  // Comparison has to deal with null slots before it looks at the entries behind the pointers: two
  // nulls are equal, and a null differs from any entry.
  EXPECT_EQ(Priolist({nullptr}), Priolist({nullptr}));
  EXPECT_NE(Priolist({nullptr}), Priolist::of({"a"}));
}

TEST(EmsConfiguration, CopiesShareTheirEntries) {
  // The EMS pins an entry in the handler's cached configuration through a copy of the list.
  EmsConfiguration cached = EmsConfiguration::from_nymea_data(
      obj(R"({"pvSurplusPriolist": [{"thingId": "hp"}, {"thingId": "rod"}]})"));
  // Copying the list copies the pointers, not the entries, so the lock set through held is seen in
  // cached and in the JSON written from it. With a deep copy the pin would be lost. Code that
  // wants an independent list has to create new entries.
  Priolist held = cached.pv_surplus_priolist;
  held[1]->locked = true;
  EXPECT_TRUE(cached.pv_surplus_priolist[1]->locked);
  EXPECT_EQ(cached.to_nymea_dict()["pvSurplusPriolist"][1]["locked"], true);
}

TEST(EmsConfiguration, BadListsAndEntriesAreLeftOut) {
  struct Case {
    const char* data;
    const char* config;  // what it reads as
    std::vector<std::string> issues;
  };
  // Faults are contained at two levels: a list that is null or no list becomes empty, while a bad
  // entry is dropped and its neighbours stay. The entry number in an issue is the position in the
  // incoming list: in the first case "b" is reported as entry 2 although it ends up at index 1.
  const Case cases[] = {
      {R"({"pvSurplusPriolist": [{"thingId": "a"}, {"locked": true}, {"thingId": "b", "name": "x"}]})",
       R"({"pvSurplusPriolist": [{"thingId": "a"}, {"thingId": "b"}]})",
       {"member 'pvSurplusPriolist' entry 1: member 'thingId' is missing; skipped",
        "member 'pvSurplusPriolist' entry 2: member 'name' is no field of PriolistEntry; ignored"}},
      {R"({"defaultPvSurplusPriolist": [7, {"thingId": "a", "locked": null}]})",
       R"({"defaultPvSurplusPriolist": [{"thingId": "a"}]})",
       {"member 'defaultPvSurplusPriolist' entry 0: the value is a number, not an object; skipped",
        "member 'defaultPvSurplusPriolist' entry 1: member 'locked' is null; using the default False"}},
      {R"({"pvSurplusPriolist": null, "limitPriolist": "a", "defaultLimitPriolist": ["a", 3, "b"]})",
       R"({"defaultLimitPriolist": ["a", "b"]})",
       {"member 'pvSurplusPriolist' is null; using the default []",
        "member 'limitPriolist' must be a list, not a text; using the default []",
        "member 'defaultLimitPriolist' entry 1 must be a text, not a number; skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<MemberIssue> issues;
    // The issue list is an optional second argument. The expected side is read without it, from
    // JSON that holds just the entries that should survive.
    EXPECT_EQ(EmsConfiguration::from_nymea_data(obj(c.data), &issues), EmsConfiguration::from_nymea_data(obj(c.config)));
    std::vector<std::string> described;
    for (const auto& issue : issues) described.push_back(describe(issue));
    EXPECT_EQ(described, c.issues);
  }
  // A top-level value that is no object throws instead of giving an empty configuration, so a
  // caller cannot mistake it for four empty lists.
  EXPECT_THROW(EmsConfiguration::from_nymea_data(obj(R"(["pvSurplusPriolist"])")), TypeError);

  EmsConfiguration holey;
  // Reading leaves bad entries out, so the null slot is pushed by hand. A list may hold and
  // compare such a slot, but writing it fails with AssertionFailure and produces no output.
  holey.pv_surplus_priolist.push_back(nullptr);
  EXPECT_THROW(holey.to_nymea_dict(), AssertionFailure);
}

}  // namespace
}  // namespace solvane
