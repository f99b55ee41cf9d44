// The PV controller hands the production limit to the inverter, sends only
// what the inverter does not show yet, and restores the inverter's own limit,
// noted in the release ledger, also after a restart.
#include "solvane/controllers/pv_controller.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const kPvLogger = "solvane.controllers.base_controller.PVController";

// An inverter with both limits, the export limit on at 8000 W and the
// production limit off at 10000 W.
Thing inverter(std::vector<std::string> interfaces) {
  return Thing{DeviceKind::PV,
               "pv",
               {{"currentPower", -3000.0},
                {"enableExportLimit", true},
                {"exportLimit", 8000.0},
                {"activateLpp", false},
                {"powerLimitProducer", 10000.0, 0.0, 10000.0}},
               std::move(interfaces)};
}

struct PvHouse {
  // `state_dir`: where the release ledger is kept; empty: the fixture's own.
  // `before_read` runs before the inverter's first reading.
  explicit PvHouse(std::vector<std::string> interfaces, const std::string& state_dir = {},
                   const std::function<void(House&)>& before_read = {})
      : house({inverter(std::move(interfaces))}) {
    house.use_cases({"HemsUseCasePv"});
    EmsSettings settings = EmsFixture::default_settings();
    settings.state_dir = state_dir;
    EMS& ems = house.build_unpolled(settings);
    if (before_read) before_read(house);
    ems.device_manager->update_devices();
    ems.use_cases = ems.tarvell_config->use_cases();
    unit = &house.add<PVController>("pv", pv_controller_class());
    house.mark();
  }
  PV& pv() { return *house.fx.device<PV>("pv"); }
  // The note of the inverter's own limit, of the limit `state` switches.
  const ReleaseNote* own_limit(const std::string& state = "enableExportLimit") {
    return house.ems().release_ledger->find("pv", state);
  }
  void limit(std::optional<double> value) {
    pv().lpp_pv_limit = value;
    house.mark();
    house.step();
  }
  House house;
  PVController* unit = nullptr;
};

TEST(PVControllerTest, TheInterfaceDecidesWhichLimitIsSentAndOnlyChangesAreSent) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::vector<Action> first;
  };
  const std::vector<Case> cases = {
      {"export", {"limitgridexport"}, {{"pv", "exportLimit", 4200.0}}},
      {"both: export only", {"limitgridexport", "limitableproducer"}, {{"pv", "exportLimit", 4200.0}}},
      {"producer", {"limitableproducer"}, {{"pv", "activateLpp", true}, {"pv", "powerLimitProducer", 4200.0}}},
      {"neither", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PvHouse h(c.interfaces);
    h.limit(4200.0);
    EXPECT_EQ(h.house.actions(), c.first);
    h.limit(4200.0);  // the poll shows it now
    EXPECT_THAT(h.house.actions(), IsEmpty());
    EXPECT_TRUE(h.unit->is_optimization_enabled());
    EXPECT_TRUE(h.unit->is_pv_optimization_enabled());
  }
}

TEST(PVControllerTest, ALimitOfZeroIsALimitAndAnOffSwitchIsTurnedOn) {
  PvHouse h({"limitgridexport"});
  h.house.set("pv", "enableExportLimit", false);
  h.limit(0.0);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "enableExportLimit", true}, Action{"pv", "exportLimit", 0.0}));
  // Someone switches it off while the limit holds: only the switch is sent.
  h.house.set("pv", "enableExportLimit", false);
  h.limit(0.0);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "enableExportLimit", true}));
}

TEST(PVControllerTest, AnInverterNeverLimitedIsLeftAlone) {
  for (const auto& interface : {"limitgridexport", "limitableproducer"}) {
    SCOPED_TRACE(interface);
    PvHouse h({interface});
    h.limit(std::nullopt);
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(), IsEmpty());
  }
}

TEST(PVControllerTest, TheInverterGetsBackExactlyItsOwnLimitWhenTheProductionLimitEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    const char* state;
    std::vector<Action> restore;
  };
  const std::vector<Case> cases = {
      // Its own export limit was on at 8000 W: the value comes back, the switch stays.
      {"export", {"limitgridexport"}, "enableExportLimit", {{"pv", "exportLimit", 8000.0}}},
      // Its own production limit was off at 10000 W: switched off, then the
      // value back, which never acts while the switch is on.
      {"producer",
       {"limitableproducer"},
       "activateLpp",
       {{"pv", "activateLpp", false}, {"pv", "powerLimitProducer", 10000.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PvHouse h(c.interfaces);
    h.limit(3000.0);
    ASSERT_NE(h.own_limit(c.state), nullptr);
    const ReleaseNote own = *h.own_limit(c.state);
    h.limit(2500.0);  // a later limit does not replace the note
    // The own limit is the note's release: the writes that restore it, also
    // for a start without a PV controller.
    EXPECT_EQ(h.own_limit(c.state)->release, own.release);
    EXPECT_EQ(h.house.ems().release_ledger->notes().size(), 1u);
    h.limit(std::nullopt);
    EXPECT_EQ(h.house.actions(), c.restore);
    EXPECT_EQ(h.own_limit(c.state), nullptr);
    EXPECT_TRUE(h.house.ems().release_ledger->notes().empty());
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(), IsEmpty());
  }
}

TEST(PVControllerTest, TheNoteOutlivesARestart) {
  TempDir dir;
  {
    PvHouse first({"limitgridexport"}, dir.path().string());
    first.limit(3000.0);
  }
  // The next EMS finds the inverter as the first one left it.
  PvHouse second({"limitgridexport"}, dir.path().string());
  second.house.set("pv", "exportLimit", 3000.0);
  ASSERT_NE(second.own_limit(), nullptr);
  EXPECT_EQ(second.own_limit()->release,
            (std::vector<ReleaseWrite>{{"enableExportLimit", "enableExportLimit-id", true},
                                       {"exportLimit", "exportLimit-id", 8000.0}}));
  second.limit(std::nullopt);
  EXPECT_THAT(second.house.actions(), ElementsAre(Action{"pv", "exportLimit", 8000.0}));
  EXPECT_EQ(second.own_limit(), nullptr);
}

// What the owner sets between a crash and the next start is neither the note's
// value nor what the crashed run wrote: the next start takes it as the
// owner's, and the limit's end gives it back, whether the limit still stands
// at the start or has ended.
TEST(PVControllerTest, TheOwnersChangeBetweenACrashAndTheNextStartIsGivenBack) {
  const struct {
    const char* name;
    bool stands;  // the limit stands at the next start
    std::vector<Action> first;
  } cases[] = {
      {"the limit stands at the next start", true, {{"pv", "exportLimit", 500.0}}},
      {"the limit ended before the next start", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      PvHouse first({"limitgridexport"}, dir.path().string());
      first.limit(500.0);
      ASSERT_EQ(first.house.fx.nymea().state("pv", "exportLimit"), 500.0);
    }
    PvHouse second({"limitgridexport"}, dir.path().string());
    second.house.set("pv", "exportLimit", 2500.0);  // by its owner, while no daemon ran
    if (c.stands) second.limit(500.0);
    EXPECT_EQ(second.house.actions(), c.first);
    second.limit(std::nullopt);
    EXPECT_EQ(second.house.fx.nymea().state("pv", "exportLimit"), 2500.0);
    EXPECT_EQ(second.own_limit(), nullptr);
  }
}

// A note an earlier version wrote, the value before the switch, is given back
// switch first too, and noted so while the limit holds.
TEST(PVControllerTest, AnEarlierVersionsNoteIsGivenBackSwitchFirst) {
  ReleaseNote earlier{"pv",
                      "enableExportLimit",
                      {{"exportLimit", "exportLimit-id", 0.0}, {"enableExportLimit", "enableExportLimit-id", false}}};
  earlier.written_known = false;  // it did not keep what it wrote
  const std::vector<ReleaseWrite> switch_first = {earlier.release[1], earlier.release[0]};
  for (const bool limited_again : {false, true}) {
    SCOPED_TRACE(limited_again ? "limited again first" : "the limit ended before this start");
    PvHouse h({"limitgridexport"});
    h.house.ems().release_ledger->note(earlier);
    h.house.set("pv", "exportLimit", 3000.0);
    if (limited_again) {
      h.limit(3000.0);
      ASSERT_NE(h.own_limit(), nullptr);
      EXPECT_EQ(h.own_limit()->release, switch_first);
    }
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(),
                ElementsAre(Action{"pv", "enableExportLimit", false}, Action{"pv", "exportLimit", 0.0}));
    EXPECT_EQ(h.own_limit(), nullptr);
  }
}

// A note of the value alone, which an earlier version wrote where the switch
// was never read, is no own limit: under the limit nothing of it is given
// back, nor when the limit ends (the value alone would act on the limit's
// switch: export limited to 0 W).
TEST(PVControllerTest, AnEarlierVersionsNoteOfTheValueAloneGivesNothingBack) {
  PvHouse h({"limitgridexport"}, {}, [](House& house) { house.set("pv", "enableExportLimit", nullptr); });
  h.house.ems().release_ledger->note({"pv", "enableExportLimit", {{"exportLimit", "exportLimit-id", 0.0}}});
  h.limit(500.0);
  h.limit(500.0);
  h.house.set("pv", "enableExportLimit", nullptr);
  h.limit(std::nullopt);
  h.limit(std::nullopt);
  EXPECT_EQ(h.house.fx.nymea().state("pv", "exportLimit"), 500.0);
  EXPECT_EQ(h.own_limit(), nullptr);
}

// A restore nymea refuses keeps the note, and the own limit with it; the
// ledger tries it again and the note goes once nymea took it.
TEST(PVControllerTest, ARefusedRestoreKeepsTheOwnLimitUntilNymeaTakesIt) {
  PvHouse h({"limitgridexport"});
  h.limit(3000.0);
  h.house.fx.nymea().refuse_actions("pv", "ThingErrorHardwareNotAvailable");
  h.limit(std::nullopt);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "exportLimit", 8000.0}));
  ASSERT_NE(h.own_limit(), nullptr);
  h.house.fx.nymea().refuse_actions("pv", std::nullopt);
  h.limit(std::nullopt);  // within its back-off: nothing sent
  EXPECT_THAT(h.house.actions(), IsEmpty());
  h.house.advance(1);
  h.limit(std::nullopt);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "exportLimit", 8000.0}));
  EXPECT_EQ(h.own_limit(), nullptr);
}

// A state of the inverter's own limit that reads null from the first reading
// on was never read: it is not noted, and what the production limit wrote to
// it stays when the limit ends, said in one line; what was read is given back.
TEST(PVControllerTest, WhatOfTheOwnLimitWasNeverReadIsNotGivenBackAndTheLimitsValueStays) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::vector<const char*> never_read;
    std::vector<Action> limited;
    std::vector<std::string> noted;  // the states the note gives back, from the first write on
    std::vector<Action> given_back;
    const char* kept;  // what the line says stays
  };
  const std::vector<Case> cases = {
      // Its own value alone would not be its own limit: the limit stays whole.
      {"export switch",
       {"limitgridexport"},
       {"enableExportLimit"},
       {{"pv", "enableExportLimit", true}, {"pv", "exportLimit", 500.0}},
       {},
       {},
       "keeps enableExportLimit on and exportLimit 500.0 W as the production limit left it: its own "
       "enableExportLimit was never read"},
      {"export value",
       {"limitgridexport"},
       {"exportLimit"},
       {{"pv", "exportLimit", 500.0}},
       {"enableExportLimit"},
       {},
       "keeps exportLimit 500.0 W as the production limit left it: its own value was never read"},
      {"export switch and value",
       {"limitgridexport"},
       {"enableExportLimit", "exportLimit"},
       {{"pv", "enableExportLimit", true}, {"pv", "exportLimit", 500.0}},
       {},
       {},
       "keeps enableExportLimit on and exportLimit 500.0 W as the production limit left it: its own "
       "enableExportLimit was never read"},
      {"producer switch",
       {"limitableproducer"},
       {"activateLpp"},
       {{"pv", "activateLpp", true}, {"pv", "powerLimitProducer", 500.0}},
       {},
       {},
       "keeps activateLpp on and powerLimitProducer 500.0 W as the production limit left it: its own activateLpp "
       "was never read"},
      // Switched off as it was: the value left does not act.
      {"producer value",
       {"limitableproducer"},
       {"powerLimitProducer"},
       {{"pv", "activateLpp", true}, {"pv", "powerLimitProducer", 500.0}},
       {"activateLpp"},
       {{"pv", "activateLpp", false}},
       "keeps powerLimitProducer 500.0 W as the production limit left it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(kPvLogger);
    PvHouse h(c.interfaces, {}, [&](House& house) {
      for (const char* state : c.never_read) house.set("pv", state, nullptr);
    });
    const char* own = c.interfaces[0] == "limitgridexport" ? "enableExportLimit" : "activateLpp";
    const auto noted = [&] {
      std::vector<std::string> states;
      for (const ReleaseWrite& write : h.own_limit(own)->release) states.push_back(write.state);
      return states;
    };
    h.limit(500.0);
    EXPECT_EQ(h.house.actions(), c.limited);
    ASSERT_NE(h.own_limit(own), nullptr);
    // A stop right after this write gives back what the note holds: never a
    // value without its switch.
    EXPECT_EQ(noted(), c.noted);
    EXPECT_EQ(lines_containing(log, "Noted in the house memory the own limit of PV 'pv' pv before limiting it"), 1);
    EXPECT_EQ(lines_containing(log, " never read"), 1) << log.text();
    h.limit(500.0);  // the note is kept as it is, and nothing is sent again
    EXPECT_THAT(h.house.actions(), IsEmpty());
    EXPECT_EQ(noted(), c.noted);
    h.limit(std::nullopt);
    EXPECT_EQ(h.house.actions(), c.given_back);
    EXPECT_TRUE(h.house.ems().release_ledger->notes().empty());
    EXPECT_EQ(lines_containing(log, std::string("WARNING - ") + kPvLogger + " PV 'pv' pv " + c.kept), 1) << log.text();
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(), IsEmpty());
    EXPECT_EQ(lines_containing(log, "WARNING"), 1) << log.text();
  }
}

// A switch read before it turned null was read: the own limit is noted whole
// and given back whole, the switch first.
TEST(PVControllerTest, ASwitchReadBeforeItTurnedNullIsGivenBackWithItsValue) {
  LogCapture log(kPvLogger);
  PvHouse h({"limitgridexport"}, {}, [](House& house) {
    house.set("pv", "enableExportLimit", false);
    house.set("pv", "exportLimit", 0.0);
  });
  h.limit(std::nullopt);
  // From here on the plugin reports the switch as null, whatever is written.
  const auto switch_null = [&](std::optional<double> limit) {
    h.house.set("pv", "enableExportLimit", nullptr);
    h.limit(limit);
  };
  for (int i = 0; i < 30; ++i) switch_null(std::nullopt);
  switch_null(500.0);
  EXPECT_THAT(h.house.actions(),
              ElementsAre(Action{"pv", "enableExportLimit", true}, Action{"pv", "exportLimit", 500.0}));
  EXPECT_EQ(lines_containing(log, "before limiting it: off 0.0 W"), 1) << log.text();
  switch_null(500.0);
  switch_null(std::nullopt);
  EXPECT_THAT(h.house.actions(),
              ElementsAre(Action{"pv", "enableExportLimit", false}, Action{"pv", "exportLimit", 0.0}));
  EXPECT_EQ(h.own_limit(), nullptr);
  EXPECT_EQ(lines_containing(log, "WARNING"), 0) << log.text();
}

// The owner's value of a limit whose switch reads null does not go with the
// switch noted before: the end gives none of it back, never the switch on at
// the owner's 0 W (which stops all feed-in), in the same run or after a crash.
TEST(PVControllerTest, TheOwnersValueBesideASwitchReadNullGivesNothingBack) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "between a crash and the next start" : "while the limit holds");
    TempDir dir;
    LogCapture log(kPvLogger);
    const auto switch_null = [](House& house) { house.set("pv", "enableExportLimit", nullptr); };
    auto h = std::make_unique<PvHouse>(std::vector<std::string>{"limitgridexport"}, dir.path().string());
    h->limit(std::nullopt);
    switch_null(h->house);
    h->limit(500.0);
    ASSERT_NE(h->own_limit(), nullptr);
    ASSERT_EQ(h->own_limit()->release, (std::vector<ReleaseWrite>{{"enableExportLimit", "enableExportLimit-id", true},
                                                                   {"exportLimit", "exportLimit-id", 8000.0}}));
    if (restart) {
      h.reset();
      h = std::make_unique<PvHouse>(std::vector<std::string>{"limitgridexport"}, dir.path().string(), switch_null);
    }
    // By its owner: off at 0 W, of which only the value is read.
    h->house.set("pv", "exportLimit", 0.0);
    switch_null(h->house);
    h->limit(500.0);
    EXPECT_THAT(h->own_limit()->release, IsEmpty());
    EXPECT_EQ(lines_containing(log, "but enableExportLimit reads no value"), 1) << log.text();
    h->house.actions();
    h->limit(std::nullopt);
    EXPECT_THAT(h->house.actions(), IsEmpty());
    EXPECT_EQ(h->house.fx.nymea().state("pv", "exportLimit"), 500.0);
    EXPECT_EQ(h->own_limit(), nullptr);
  }
}

// What the inverter's owner sets while the production limit holds is its own
// limit from then on: the limit stays in force, and its end gives back the
// owner's latest, never the note's older value; a value the owner sets in the
// reading that ends the limit stays as it is.
TEST(PVControllerTest, TheOwnersLatestLimitIsGivenBack) {
  const struct {
    const char* name;
    bool with_the_end;  // the owner's change comes in the reading that ends the limit
    std::vector<Action> given_back;
  } cases[] = {
      {"while the limit holds", false, {{"pv", "exportLimit", 2500.0}}},
      {"with the limit's end", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kPvLogger);
    PvHouse h({"limitgridexport"});
    h.house.set("pv", "exportLimit", 3000.0);
    for (const double limit : {500.0, 500.0, 510.0, 520.0}) h.limit(limit);
    h.house.set("pv", "exportLimit", 2500.0);
    if (!c.with_the_end) {
      h.limit(520.0);
      EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "exportLimit", 520.0}));
      ASSERT_NE(h.own_limit(), nullptr);
      EXPECT_EQ(h.own_limit()->release, (std::vector<ReleaseWrite>{{"enableExportLimit", "enableExportLimit-id", true},
                                                                    {"exportLimit", "exportLimit-id", 2500.0}}));
      EXPECT_EQ(lines_containing(log, "INFO - " + std::string(kPvLogger) +
                                          " PV 'pv' pv: its owner changed its own limit while the production limit "
                                          "holds; noted in the house memory as on 2500.0 W"),
                1)
          << log.text();
      h.limit(520.0);
    }
    h.limit(std::nullopt);
    EXPECT_EQ(h.house.actions(), c.given_back);
    EXPECT_EQ(h.house.fx.nymea().state("pv", "exportLimit"), 2500.0);
    EXPECT_EQ(h.own_limit(), nullptr);
  }
}

// A note of an own limit of which nothing was read outlives a restart: the
// next run neither notes what the limit wrote as the inverter's own nor gives
// anything back.
TEST(PVControllerTest, AnOwnLimitNeverReadStaysUnknownAcrossARestart) {
  TempDir dir;
  const auto never_read = [](House& house) {
    house.set("pv", "enableExportLimit", nullptr);
    house.set("pv", "exportLimit", nullptr);
  };
  {
    PvHouse first({"limitgridexport"}, dir.path().string(), never_read);
    first.limit(500.0);
  }
  PvHouse second({"limitgridexport"}, dir.path().string());
  second.house.set("pv", "exportLimit", 500.0);
  ASSERT_NE(second.own_limit(), nullptr);
  EXPECT_THAT(second.own_limit()->release, IsEmpty());
  second.limit(500.0);
  EXPECT_THAT(second.house.actions(), IsEmpty());
  EXPECT_THAT(second.own_limit()->release, IsEmpty());
  second.limit(std::nullopt);
  EXPECT_THAT(second.house.actions(), IsEmpty());
  EXPECT_EQ(second.own_limit(), nullptr);
}

// A pass that starts under a standing production limit (a restart, a
// reconnection) finds the inverter limited by the run before, its own limit
// noted: the first cycle neither gives the own limit back nor lifts the
// limit; it goes on from what the inverter shows.
TEST(PVControllerTest, APassStartingUnderAStandingLimitGoesOnFromTheLimitTheInverterShows) {
  using Json = nlohmann::ordered_json;
  House house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -4900.0}}},
               {DeviceKind::GridSupport,
                "grid",
                {{"isLpcActive", false}, {"lpcValue", 0.0}, {"isLppActive", true}, {"lppValue", 5000.0}}},
               {DeviceKind::PV,
                "pv",
                {{"currentPower", -4900.0}, {"activateLpp", true}, {"powerLimitProducer", 4900.0, 0.0, 10000.0}},
                {"limitableproducer"}}});
  house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
  house.fx.set_reply("get_grid_support_thing_id", "{grid}");
  house.configure_list("get_pv_configs", "pvConfigurations",
                       Json::array({{{"pvThingId", "pv"}, {"kwPeak", 10}, {"controllableLocalSystem", true}}}));
  house.use_cases({"HemsUseCasePv"});
  const Subsystems real = default_subsystems();
  house.fx.subsystems.make_limit_tier = real.make_limit_tier;
  EMS& ems = house.build_unpolled();
  ReleaseNote own{"pv",
                  "activateLpp",
                  {{"activateLpp", "activateLpp-id", false}, {"powerLimitProducer", "powerLimitProducer-id", 10000.0}}};
  own.written = {{"activateLpp", true}};  // the run before switched it on
  ems.release_ledger->note(own);
  house.add("pv", real.pv);
  // Relaxed from there at the step's pace: 50 W below the allowed export
  // (4950 W) raises it by 2.5 W a cycle.
  house.run_cycles(1);
  EXPECT_THAT(house.actions(), ElementsAre(Action{"pv", "powerLimitProducer", 4902.5}));
  ASSERT_NE(ems.release_ledger->find("pv", "activateLpp"), nullptr);
  EXPECT_EQ(*ems.release_ledger->find("pv", "activateLpp"), own);
  house.run_cycles(1);
  EXPECT_THAT(house.actions(), ElementsAre(Action{"pv", "powerLimitProducer", 4905.0}));
}

TEST(PVControllerTest, AnInverterLackingTheStatesOfItsLimitIsReportedOnceAndSkipped) {
  LogCapture log(kPvLogger);
  PvHouse h({"limitgridexport"});
  h.house.remove("pv", "exportLimit");
  h.limit(3000.0);
  h.limit(3000.0);
  EXPECT_THAT(h.house.actions(), IsEmpty());
  EXPECT_EQ(log.count("ERROR - solvane.controllers.base_controller.PVController PV pv lacks the state exportLimit; its "
                      "production limit cannot be applied."),
            1);
}

TEST(PVControllerTest, OnlyAPvDeviceGetsOne) {
  House house({{DeviceKind::Battery, "bat"}});
  house.build({"HemsUseCasePv"});
  auto battery = house.ems().device_manager->get_device_by_id("bat");
  try {
    house.ems().add_controller(battery, pv_controller_class());
    FAIL() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class PV.");
  }
}

}  // namespace
}  // namespace solvane::testing
