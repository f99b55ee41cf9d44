// The SG-Ready heat-pump controller: dwell, caps, daily runtime, fault state
// and cleanup; the level from the dynamic price; the PV-surplus stepping.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Action;
using testing::heating_house;
using testing::House;
using testing::LogCapture;
using testing::lines_containing;
using testing::Thing;
using testing::ThingState;
using Json = nlohmann::ordered_json;

const char* sgr_text(int level) { return HeatPump::sg_ready2nymeaval.at(level).c_str(); }

Action sgr_write(int level) { return Action{"hp", "sgReadyMode", sgr_text(level)}; }

// The heat pump's level writes among `actions`.
std::vector<Action> to_sgr_writes(const std::vector<Action>& actions) {
  std::vector<Action> writes;
  for (const Action& action : actions) {
    if (action.thing_id == "hp" && action.state == "sgReadyMode") writes.push_back(action);
  }
  return writes;
}

// 2024-06-10 local (Europe/Berlin) at hh:mm:ss.
double sgr_local(int hour, int minute, int second, int day = 10) {
  return DateTime{2024, 6, day, hour, minute, second, 0, std::nullopt}.timestamp();
}

class SgReadyTest : public ::testing::Test {
 protected:
  // The heat pump "hp" at `level`, version `version` (none: no such state),
  // with a heating configuration of these fields; a price device "price"
  // when `price_device`.
  void build(Json fields = Json::object(), int level = 2, std::optional<std::string> version = "1.0",
             bool price_device = false, double wall = sgr_local(12, 0, 0)) {
    hp.reset();
    house.reset();
    std::vector<ThingState> states = {{"sgReadyMode", sgr_text(level)}, {"currentPower", 600.0}};
    if (version) states.push_back({"sgReadyStandard", *version});
    std::vector<Thing> things = {{DeviceKind::HeatPump, "hp", states, {"smartgridheatpump"}}};
    if (price_device) {
      things.push_back({DeviceKind::DynamicElectricityPricing,
                        "price",
                        {{"currentSlot", 1}, {"averageDeviation", -12}, {"currentTotalCost", 20.0}}});
    }
    house = std::make_unique<House>(heating_house(std::move(things), [&](House& h) {
      h.clock().set_wall(wall);
      configure(h, fields);
      if (price_device) h.configure_price_device("price");
    }));
    hp = std::make_unique<SGReadyHPController>(house->device<HeatPump>("hp"), house->ems());
  }

  static void configure(House& h, const Json& fields) {
    Json entry = {{"heatPumpThingId", "hp"},
                  {"optimizationMode", "OptimizationModePVSurplus"},
                  {"durationMinDwell", 600},
                  {"pvSurplusThreshold", 1400.0},
                  {"meanSgr2", 500},
                  {"meanSgr3", 1500},
                  {"maxElectricalPower", 3.0},
                  {"durationMinAfterTurnOn", 900},
                  {"durationMaxTotal", 14400}};
    entry.update(fields);
    h.configure_list("get_heating_configs", "heatingConfigurations", Json::array({entry}));
    if (h.fx.built()) h.read_config();
  }
  void reconfigure(const Json& fields) { configure(*house, fields); }

  // The heat pump reports `level` from the next poll on.
  void report(int level) { house->set("hp", "sgReadyMode", sgr_text(level)); }
  // As the EMS's cycle: the house memory's turn, then the controller's.
  void cycle() {
    house->poll();
    house->ledger_pass();
    hp->update();
  }
  // Raised to 3 past its dwell, then nymea refuses every write and the
  // controller wants Standard.
  void raise_then_refuse_the_way_back() {
    hp->_desired_pv_sg_ready_level = 3;
    cycle();
    house->clock().advance(700);
    cycle();
    ASSERT_EQ(house->fx.nymea().state("hp", "sgReadyMode"), Json(sgr_text(3)));
    house->fx.nymea().refuse_actions("hp", "ThingErrorHardwareNotAvailable");
    hp->_desired_pv_sg_ready_level = 2;
  }

  // Local dates are Berlin's; the zone outlives the house.
  testing::ScopedTimeZone berlin_{"Europe/Berlin"};
  std::unique_ptr<House> house;
  std::unique_ptr<SGReadyHPController> hp;
};

// ------------------------------------------------------------------ dwell

// The grid operator's cap is taken at any time: a move down to it is never
// held, while every other move under it keeps the dwell.
TEST_F(SgReadyTest, TheDwellRefusesOnlyTheMovesOfItsTable) {
  struct Case {
    int start;
    int first;    // the change this controller writes at t
    int desired;  // wanted at t + 10 s
    int written;  // at t + 10 s; 0: none
    std::optional<int> cap = std::nullopt;  // the grid operator's, from t + 10 s
  };
  const Case cases[] = {
      {2, 1, 2, 0}, {2, 1, 3, 0}, {2, 1, 4, 0},  // leaving 1
      {1, 2, 1, 0}, {1, 2, 3, 3}, {1, 2, 4, 4},  // back to the level left is refused
      {3, 2, 3, 0}, {3, 2, 1, 1},                //
      {2, 3, 4, 4}, {2, 4, 3, 3},                // free between 3 and 4
      {2, 3, 2, 0}, {2, 3, 1, 0}, {2, 4, 2, 0},  // leaving the boost
      {2, 4, 1, 0},                              //
      {4, 2, 3, 0}, {4, 2, 4, 4},                // leaving 4 counts as leaving 3
      // Down to the cap: a limit that set it Off, after it was raised to 2;
      // out of the boost.
      {1, 2, 1, 1, 1}, {2, 3, 1, 1, 1}, {2, 4, 1, 1, 1}, {2, 3, 2, 2, 2}, {2, 4, 2, 2, 2},
      // Only to the cap: what is wanted below it is held.
      {2, 4, 2, 3, 3}, {2, 3, 1, 2, 2},
      // Up, also to the cap, or with the heat pump at or below it: held.
      {2, 1, 2, 0, 2}, {2, 1, 3, 0, 3}, {3, 2, 3, 0, 3}, {3, 2, 3, 0, 2}, {2, 3, 2, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.start, c.first, c.desired, c.cap.value_or(0)}));
    build(Json::object(), c.start);
    hp->_apply_level_with_min_dwell(c.start);  // the pass counts its start level as just set
    house->clock().advance(600);
    hp->_apply_level_with_min_dwell(c.first);
    EXPECT_THAT(house->actions(), ElementsAre(sgr_write(c.first))) << "the first change is never refused";
    house->poll();
    house->clock().advance(10);
    house->device<HeatPump>("hp").lpc_sg_ready_limit = c.cap;
    hp->_apply_level_with_min_dwell(c.desired);
    if (c.written != 0) {
      EXPECT_THAT(house->actions(), ElementsAre(sgr_write(c.written)));
    } else {
      EXPECT_THAT(house->actions(), IsEmpty());
    }
  }
}

TEST_F(SgReadyTest, TheDwellEndsAfterDurationMinDwellAndEveryMoveRestartsIt) {
  LogCapture log("solvane.controllers");
  build();
  hp->_apply_level_with_min_dwell(3);
  house->poll();
  house->actions();
  house->clock().advance(300);
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "can't leave SGR 3 before minimum dwell time 300.0 has elapsed. ."), 1);

  hp->_apply_level_with_min_dwell(4);  // free, and the dwell starts again
  house->poll();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(4)));
  house->clock().advance(599);
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), IsEmpty());
  house->clock().advance(1);
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
}

TEST_F(SgReadyTest, TheDwellRunsOnTheMonotonicClock) {
  build();
  hp->_apply_level_with_min_dwell(3);
  house->poll();
  house->actions();
  house->clock().set_wall(house->clock().now() + 3600);  // the wall clock jumps
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), IsEmpty());
}

// A new pass (a start, a restart, a reconnection) keeps the dwell of a level
// this daemon wrote before it, from when the house memory says it was
// written; a level it did not write (its owner's, or one changed since) is
// under no dwell, so the wanted level is written in the first cycle.
TEST_F(SgReadyTest, ANewPassKeepsTheDwellOfItsOwnEarlierWriteOnly) {
  struct Case {
    const char* name;
    int found;                // the level the new pass reads
    int noted;                // the level an earlier run wrote; 0: none noted
    double written_ago;       // s before the new pass
    const char* mode;
    int wanted;               // the PV-wanted level, in PV-surplus mode
    double first_write_after; // s into the new pass; 0: in its first cycle
  };
  const Case cases[] = {
      {"the owner's High, mode off", 4, 0, 0, "OptimizationModeOff", 2, 0},
      {"the owner's Off, raised for PV surplus", 1, 0, 0, "OptimizationModePVSurplus", 4, 0},
      {"its own Off of 15 s ago", 1, 1, 15, "OptimizationModePVSurplus", 4, 585},
      {"its own Off of 15 s ago, mode off", 1, 1, 15, "OptimizationModeOff", 2, 585},
      {"its own Off of 700 s ago", 1, 1, 700, "OptimizationModePVSurplus", 4, 0},
      {"its own Off, changed by hand since", 3, 1, 15, "OptimizationModeOff", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build({{"optimizationMode", c.mode}}, c.found);
    if (c.noted != 0) {
      ReleaseNote note{"hp", "sgReadyMode", {{"sgReadyMode", "sgReadyMode-id", sgr_text(2)}}};
      note.written = {{"sgReadyMode", sgr_text(c.noted)}};
      note.written_at = house->clock().now() - c.written_ago;
      house->ems().release_ledger->note(note);
    }
    // The pass's controller is built over the house as the earlier run left it.
    hp = std::make_unique<SGReadyHPController>(house->device<HeatPump>("hp"), house->ems());
    hp->_desired_pv_sg_ready_level = c.wanted;
    cycle();
    if (c.first_write_after > 0) {
      EXPECT_THAT(to_sgr_writes(house->actions()), IsEmpty());
      house->clock().advance(c.first_write_after - 1);
      cycle();
      EXPECT_THAT(to_sgr_writes(house->actions()), IsEmpty());
      house->clock().advance(1);
      cycle();
    }
    EXPECT_THAT(to_sgr_writes(house->actions()), ElementsAre(sgr_write(c.wanted)));
  }
}

// Its own move from 3 back to Standard keeps its dwell across a stop or a
// crash and the next start: the house memory keeps its time and the level
// left in a note that forces nothing, so the stop writes nothing for it and
// names nothing as left forced, and the way back to 3 waits for the dwell
// (600 s) counted from the move. A start where no controller manages the
// heat pump forgets it without a write or a line.
TEST_F(SgReadyTest, ItsOwnMoveToStandardKeepsItsDwellAcrossARestart) {
  enum class Next { Stop, Crash, Unmanaged };
  for (const Next next : {Next::Stop, Next::Crash, Next::Unmanaged}) {
    SCOPED_TRACE(static_cast<int>(next));
    build();
    hp->_desired_pv_sg_ready_level = 3;
    cycle();
    house->clock().advance(700);
    hp->_desired_pv_sg_ready_level = 2;
    cycle();
    ASSERT_THAT(to_sgr_writes(house->actions()), ElementsAre(sgr_write(3), sgr_write(2)));
    house->clock().advance(10);
    house->poll();
    std::unique_ptr<ReleaseLedger>& ledger = house->ems().release_ledger;
    if (next == Next::Stop) {
      ledger->closing();
      hp->cleanup();
      EXPECT_THAT(house->actions(), IsEmpty());
      EXPECT_THAT(ledger->noted(), IsEmpty());
      EXPECT_THAT(ledger->take_given_back(), IsEmpty());
    }
    // The next start: the house memory read again.
    hp.reset();
    const std::string state_dir = ledger->state_dir();
    const NymeaIdentity nymea = ledger->nymea();
    ledger.reset();
    ledger = std::make_unique<ReleaseLedger>(state_dir, nymea, house->clock());
    ASSERT_EQ(ledger->notes().size(), 1u);
    if (next == Next::Unmanaged) {
      LogCapture log("solvane.controllers.release_ledger");
      house->ledger_pass();
      EXPECT_THAT(ledger->notes(), IsEmpty());
      EXPECT_THAT(house->actions(), IsEmpty());
      for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
      continue;
    }
    hp = std::make_unique<SGReadyHPController>(house->device<HeatPump>("hp"), house->ems());
    hp->_desired_pv_sg_ready_level = 3;
    cycle();
    house->clock().advance(589);  // 599 s after the move
    cycle();
    EXPECT_THAT(house->actions(), IsEmpty());
    house->clock().advance(1);
    cycle();
    EXPECT_THAT(to_sgr_writes(house->actions()), ElementsAre(sgr_write(3)));
  }
}

// That note keeps only the time of the move for the dwell (600 s): once the
// dwell has run it leaves the house memory, in a cycle, at the stop or at the
// next start after a crash; a move to Standard the stop makes itself keeps it
// for the next start.
TEST_F(SgReadyTest, TheNoteOfItsMoveToStandardGoesOnceItsDwellHasRun) {
  enum class Then { Cycle, Stop, StartAfterCrash, StopMovingToStandard };
  const struct {
    const char* name;
    double after;  // s after the move
    Then then;
    bool kept;
  } cases[] = {
      {"a cycle within the dwell", 599, Then::Cycle, true},
      {"a cycle once it has run", 600, Then::Cycle, false},
      {"the stop within the dwell", 599, Then::Stop, true},
      {"the stop once it has run", 600, Then::Stop, false},
      {"the next start within the dwell", 599, Then::StartAfterCrash, true},
      {"the next start once it has run", 3600, Then::StartAfterCrash, false},
      {"the stop's own move", 0, Then::StopMovingToStandard, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    hp->_desired_pv_sg_ready_level = 3;
    cycle();
    house->clock().advance(700);
    if (c.then != Then::StopMovingToStandard) {
      hp->_desired_pv_sg_ready_level = 2;
      cycle();
      ASSERT_THAT(to_sgr_writes(house->actions()), ElementsAre(sgr_write(3), sgr_write(2)));
    }
    house->poll();
    house->clock().advance(c.after);
    std::unique_ptr<ReleaseLedger>& ledger = house->ems().release_ledger;
    switch (c.then) {
      case Then::Cycle:
        cycle();
        break;
      case Then::Stop:
      case Then::StopMovingToStandard:
        ledger->closing();
        hp->cleanup();
        break;
      case Then::StartAfterCrash: {
        hp.reset();
        const std::string state_dir = ledger->state_dir();
        const NymeaIdentity nymea = ledger->nymea();
        ledger.reset();
        ledger = std::make_unique<ReleaseLedger>(state_dir, nymea, house->clock());
        ASSERT_NE(ledger->find("hp", "sgReadyMode"), nullptr);
        hp = std::make_unique<SGReadyHPController>(house->device<HeatPump>("hp"), house->ems());
        cycle();
        break;
      }
    }
    EXPECT_THAT(ledger->noted(), IsEmpty());
    // As the house memory file holds it.
    const ReleaseLedger reread(ledger->state_dir(), ledger->nymea(), house->clock());
    EXPECT_EQ(reread.find("hp", "sgReadyMode") != nullptr, c.kept);
    EXPECT_EQ(ledger->find("hp", "sgReadyMode") != nullptr, c.kept);
  }
}

// Its own level change is kept with its time in the house memory.
TEST_F(SgReadyTest, ALevelWrittenIsNotedWithItsTime) {
  build();
  house->clock().advance(30);
  hp->_apply_level_with_min_dwell(3);
  const ReleaseNote* note = house->ems().release_ledger->find("hp", "sgReadyMode");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->written, (decltype(note->written){{"sgReadyMode", sgr_text(3)}}));
  EXPECT_EQ(note->written_at, house->clock().now());
}

TEST_F(SgReadyTest, TheReportedLevelWritesNothingAndAChangeByHandStartsNoDwell) {
  build();
  hp->_apply_level_with_min_dwell(2);
  const auto counted = hp->_sg_ready_entered_at;
  house->clock().advance(600);
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(hp->_sg_ready_entered_at, counted);
  report(3);
  house->poll();
  hp->_apply_level_with_min_dwell(2);
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
}

// The dwell counts from its own last change: once a reading showed that
// change, a level another hand set out of the run it began (1, 2, or 3 and
// 4) is not its own and is under no dwell, in what it tells the grid-limit
// tier as in what it writes. Within that run, or before a reading showed the
// change, the dwell holds as ever.
TEST_F(SgReadyTest, ALevelAnotherHandSetOutOfTheRunOfItsOwnChangeIsUnderNoDwell) {
  struct Case {
    const char* name;
    int start;
    int own;     // its change at t
    bool shown;  // a cycle read it before the owner's change
    int owner;   // set at t + 10 s, when it wants 2
    int written;  // 0: none, held
  };
  const Case cases[] = {
      {"its own 2, the owner's 4", 3, 2, true, 4, 2},
      {"its own 1, the owner's 3", 2, 1, true, 3, 2},
      {"its own 3, the owner's 4: within its run", 2, 3, true, 4, 0},
      {"its own 2 not shown yet, the owner's 4", 3, 2, false, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(Json::object(), c.start);
    house->clock().advance(600);
    hp->_apply_level_with_min_dwell(c.own);
    ASSERT_THAT(house->actions(), ElementsAre(sgr_write(c.own)));
    if (c.shown) {
      house->poll();
      hp->_apply_level_with_min_dwell(c.own);
    }
    report(c.owner);
    house->poll();
    house->clock().advance(10);
    hp->_desired_pv_sg_ready_level = SGReady::Standard;
    EXPECT_EQ(hp->level_under(std::nullopt), c.written != 0 ? c.written : c.owner);
    hp->_apply_level_with_min_dwell(SGReady::Standard);
    if (c.written != 0) {
      EXPECT_THAT(house->actions(), ElementsAre(sgr_write(c.written)));
    } else {
      EXPECT_THAT(house->actions(), IsEmpty());
    }
  }
}

// A release nymea refused, then the level shows Standard all the same (set
// by hand): the note goes and the refusal's warning ends.
TEST_F(SgReadyTest, AReleaseSeenInTheStatesEndsItsRefusal) {
  build();
  const ReleaseLedger& ledger = *house->ems().release_ledger;
  hp->_apply_level_with_min_dwell(3);
  report(3);
  house->poll();
  ASSERT_EQ(ledger.notes().size(), 1u);
  LogCapture log("solvane.controllers.release_ledger");
  house->fx.nymea().refuse_actions("hp", "ThingErrorHardwareNotAvailable");
  hp->exec_sg_ready_action(2);
  EXPECT_EQ(ledger.notes().size(), 1u);
  house->fx.nymea().refuse_actions("hp", std::nullopt);
  report(2);
  house->poll();
  hp->exec_sg_ready_action(2);
  EXPECT_THAT(ledger.notes(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "WARNING - solvane.controllers.release_ledger nymea refused to release sgReadyMode"), 1)
      << log.text();
  EXPECT_EQ(lines_containing(log, "WARNING - solvane.controllers.release_ledger Ended after 0 s: nymea refused to "
                                  "release sgReadyMode of 'hp' hp: 'ThingErrorHardwareNotAvailable', 1 time. The "
                                  "state shows released now."),
            1)
      << log.text();
}

// nymea refuses the way back to Standard for a minute: the refused write does
// not start a dwell (the heat pump never left its level), so the release is
// tried with the ledger's back-off and the heat pump is back at Standard
// within 10 s of nymea taking writes again; under a grid limit that caps it
// at Standard the way back is tried in every cycle and lands in the first
// after nymea takes writes again.
TEST_F(SgReadyTest, ARefusedReleaseIsTriedAgainWithoutWaitingForTheDwell) {
  for (const bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "capped at Standard" : "no limit");
    build();
    const ReleaseLedger& ledger = *house->ems().release_ledger;
    raise_then_refuse_the_way_back();
    if (capped) house->device<HeatPump>("hp").lpc_sg_ready_limit = 2;
    const auto writes = [&] { return house->fx.nymea().calls_named("execute_action").size(); };
    const auto before = writes();
    for (int step = 0; step < 120; ++step) {
      cycle();
      house->clock().advance(0.5);
    }
    // Without a limit after 0, 1, 3, 7, 15, 25 ... 55 s.
    EXPECT_EQ(writes() - before, capped ? 120u : 9u);
    EXPECT_EQ(house->fx.nymea().state("hp", "sgReadyMode"), Json(sgr_text(3)));
    EXPECT_EQ(ledger.notes().size(), 1u);
    house->fx.nymea().refuse_actions("hp", std::nullopt);
    for (int step = 0; step < (capped ? 1 : 20); ++step) {
      cycle();
      house->clock().advance(0.5);
    }
    EXPECT_EQ(house->fx.nymea().state("hp", "sgReadyMode"), Json(sgr_text(2)));
    EXPECT_THAT(ledger.noted(), IsEmpty()) << "nothing stays forced";
  }
}

// The raised level is wanted again while nymea refuses the way back: it
// stays, and the house memory tries the way back no more.
TEST_F(SgReadyTest, ALevelWantedAgainWhileItsWayBackIsRefusedStays) {
  build();
  const ReleaseLedger& ledger = *house->ems().release_ledger;
  raise_then_refuse_the_way_back();
  cycle();
  ASSERT_TRUE(ledger.refusing("hp", "sgReadyMode"));
  house->fx.nymea().refuse_actions("hp", std::nullopt);
  hp->_desired_pv_sg_ready_level = 3;
  const auto writes = [&] { return house->fx.nymea().calls_named("execute_action").size(); };
  const auto before = writes();
  for (int step = 0; step < 40; ++step) {
    house->clock().advance(0.5);
    cycle();
  }
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(house->fx.nymea().state("hp", "sgReadyMode"), Json(sgr_text(3)));
  EXPECT_EQ(ledger.notes().size(), 1u);
}

// ------------------------------------------------------------------ caps

TEST_F(SgReadyTest, TheLevelIsCappedByVersionAndGridLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
    std::optional<int> limit;
    int wanted;
    int capped;
    long version_warnings;
    long limit_warnings;
  };
  const Case cases[] = {
      {"version 1.0 allows 4", "1.0", std::nullopt, 4, 4, 0, 0},
      {"version 1.1", "1.1", std::nullopt, 4, 3, 0, 0},
      {"no version state", std::nullopt, std::nullopt, 4, 3, 0, 0},
      {"unknown version", "2.0", std::nullopt, 4, 3, 1, 0},
      {"limit 1", "1.0", 1, 3, 1, 0, 1},
      {"limit 0 is no limit", "1.0", 0, 3, 3, 0, 0},
      {"below both", "1.0", 2, 1, 1, 0, 0},
      {"version then limit", "1.1", 2, 4, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("solvane.controllers");
    build(Json::object(), 2, c.version);
    house->device<HeatPump>("hp").lpc_sg_ready_limit = c.limit;
    EXPECT_EQ(hp->_sgr_within_max_value(c.wanted), c.capped);
    EXPECT_EQ(hp->_sgr_within_max_value(c.wanted), c.capped);
    // An unknown version and a limit are read every cycle but named once.
    EXPECT_EQ(lines_containing(log, "WSOLVANE0027"), c.version_warnings);
    EXPECT_EQ(lines_containing(log, "WSOLVANE0037"), c.limit_warnings);
  }
}

TEST_F(SgReadyTest, TheCapComesBeforeTheDwell) {
  LogCapture log("solvane.controllers");
  build();
  hp->_desired_pv_sg_ready_level = 3;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));
  // Within the dwell a move down is refused, but the limit lowers the wanted
  // level, and the dwell judges the capped level: down to the cap at once.
  house->clock().advance(10);
  house->device<HeatPump>("hp").lpc_sg_ready_limit = 1;
  hp->_desired_pv_sg_ready_level = 4;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(1)));
  EXPECT_EQ(lines_containing(log, "INFO - solvane.controllers.base_controller.SGReadyHPController Heat pump 'hp' hp: "
                                  "SG-Ready 1 (grid limit)."),
            1)
      << log.text();
  EXPECT_EQ(lines_containing(log, "minimum dwell time 600 s"), 0);
  // The limit ends: the way up keeps the dwell that the move down started.
  house->clock().advance(10);
  house->device<HeatPump>("hp").lpc_sg_ready_limit.reset();
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "stays at SG-Ready 1 instead of 4 (minimum dwell time 600 s)."), 1);
  house->clock().advance(590);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(4)));
}

// What it tells the grid-limit tier before the cycle is the level its update
// then takes: what it asks for, under the cap, as far as its dwell lets it.
TEST_F(SgReadyTest, TheLevelItTellsBeforeTheCycleIsTheOneItTakes) {
  build();
  const auto takes = [&](int wanted, std::optional<int> cap, int level) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{wanted, cap.value_or(0), level}));
    house->poll();
    house->ledger_pass();
    hp->_desired_pv_sg_ready_level = wanted;
    EXPECT_EQ(hp->level_under(cap), level);
    house->device<HeatPump>("hp").lpc_sg_ready_limit = cap;
    hp->update();
    house->poll();
    EXPECT_EQ(house->device<HeatPump>("hp").sg_ready_level(), level);
    house->clock().advance(10);
  };
  takes(3, std::nullopt, 3);
  house->clock().advance(600);
  takes(3, 2, 2);
  takes(3, 1, 1);
  // Cut to Off, its dwell holds it there.
  takes(2, std::nullopt, 1);
  takes(3, 2, 1);
  house->clock().advance(600);
  takes(3, 2, 2);
  // A cut the tier gives back because the raise it was made for never drew:
  // the dwell it started does not hold it.
  takes(2, 1, 1);
  house->device<HeatPump>("hp").lpc_forget_cut_dwell = true;
  takes(2, std::nullopt, 2);
  EXPECT_FALSE(house->device<HeatPump>("hp").lpc_forget_cut_dwell) << "taken once";
  takes(1, std::nullopt, 2);
}

// A price decision still owed before the first cycle is told as the update
// takes it: the tier asks before the controller's first update.
TEST_F(SgReadyTest, AnOwedPriceDecisionIsToldAsItIsTaken) {
  for (const double price : {20.0, 40.0}) {
    SCOPED_TRACE(price);
    build({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"relativePriceEnabled", false},
           {"priceThreshold", 30.0}},
          2, "1.0", true);
    house->initialize();
    house->set("price", "currentTotalCost", price);
    house->poll();
    house->ledger_pass();
    const auto told = hp->level_under(std::nullopt);
    hp->update();
    house->poll();
    EXPECT_EQ(told, house->device<HeatPump>("hp").sg_ready_level());
    EXPECT_EQ(told, price < 30.0 ? 3 : 2);
  }
}

// ------------------------------------------------------------------ runtime

TEST_F(SgReadyTest, DailyRuntimeCountsBoostedCyclesAndRestartsAtLocalMidnight) {
  build(Json::object(), 3, "1.0", false, sgr_local(23, 59, 0));
  // Already boosted at start: the on-time runs from construction.
  EXPECT_EQ(hp->_turn_high_time, house->clock().monotonic());
  EXPECT_EQ(hp->_today_high_seconds, 0.0);

  house->clock().advance(30);
  hp->_accumulate_runtime(house->clock().monotonic());
  EXPECT_EQ(hp->_today_high_seconds, 30.0);

  house->clock().advance(60);  // 00:00:30: the interval counts to the new day
  hp->_accumulate_runtime(house->clock().monotonic());
  EXPECT_EQ(hp->_today_high_seconds, 60.0);

  for (int level : {1, 2}) {
    report(level);
    house->poll();
    house->clock().advance(100);
    hp->_accumulate_runtime(house->clock().monotonic());
    EXPECT_EQ(hp->_today_high_seconds, 60.0);
  }
  report(4);
  house->poll();
  house->clock().advance(100);
  hp->_accumulate_runtime(house->clock().monotonic());
  EXPECT_EQ(hp->_today_high_seconds, 160.0);
}

TEST_F(SgReadyTest, AStartAtStandardIsResumedOnTimeTracking) {
  LogCapture log("solvane.controllers");
  build(Json::object(), 3);
  EXPECT_EQ(lines_containing(log, "Heat pump was already active at startup (SG-Ready Standard). Resuming on-time "
                                "tracking."),
            1);
  EXPECT_EQ(lines_containing(log, "Heat pump SG-Ready standard version: 1.0 (max level: 4)."), 1);
}

// ------------------------------------------------------------------ modes

TEST_F(SgReadyTest, OffModeDisablesOnceAndBringsTheDefaultLevelAfterTheDwell) {
  build();
  hp->_desired_pv_sg_ready_level = 3;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));

  LogCapture log("solvane.controllers");
  reconfigure({{"optimizationMode", "OptimizationModeOff"}});
  house->clock().advance(10);
  cycle();
  EXPECT_FALSE(hp->enabled);
  EXPECT_THAT(house->actions(), IsEmpty());  // within the dwell
  house->clock().advance(600);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
  EXPECT_EQ(lines_containing(log, "Optimization mode is off, disabling controller after setting default value."), 2);
  EXPECT_EQ(lines_containing(log, "Disabling SGReadyHPController"), 1);
  EXPECT_FALSE(hp->is_optimization_enabled());
  EXPECT_FALSE(hp->is_pv_optimization_enabled());
}

TEST_F(SgReadyTest, AModeThatNamesNoModeActsAsOffWithOneError) {
  build();
  hp->_desired_pv_sg_ready_level = 3;
  LogCapture log("solvane.controllers");
  reconfigure({{"optimizationMode", "OptimizationModePvSurplus"}});  // wrong letter case
  EXPECT_THROW(hp->get_opti_mode(), ValueError);
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_THAT(house->actions(), IsEmpty());  // level 2, as reported
  EXPECT_FALSE(hp->enabled);
  EXPECT_FALSE(hp->is_pv_optimization_enabled());
  EXPECT_EQ(lines_containing(log, "ERROR - solvane.controllers.base_controller.SGReadyHPController Heat pump hp: "
                                "optimizationMode 'OptimizationModePvSurplus' names no optimization mode"),
            1);

  reconfigure({{"optimizationMode", "OptimizationModePVSurplus"}});
  cycle();
  EXPECT_TRUE(hp->enabled);
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));
}

// ------------------------------------------------------------------ fault, cleanup

TEST_F(SgReadyTest, AGridMeterFaultReturnsThePvLevelToDefaultThroughTheDwell) {
  build();
  hp->_desired_pv_sg_ready_level = 3;
  cycle();
  house->actions();
  LogCapture log("solvane.controllers");
  hp->set_device_pv_surplus_fault_state();
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 2);
  EXPECT_EQ(lines_containing(log, "ESOLVANE0099"), 1);
  house->clock().advance(10);
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());
  house->clock().advance(600);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
}

TEST_F(SgReadyTest, CleanupWritesLowAtOnceAndOnlyWhenNeeded) {
  build(Json::object(), 2);
  hp->_desired_pv_sg_ready_level = 4;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(4)));
  house->poll();
  hp->cleanup();  // within the dwell
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
  house->poll();
  hp->cleanup();
  EXPECT_THAT(house->actions(), IsEmpty());
}

TEST_F(SgReadyTest, CleanupRightAfterAWriteStillReleasesTheHeatPump) {
  build();
  hp->_desired_pv_sg_ready_level = 3;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));
  // No poll since: the cached states still say "Low".
  hp->cleanup();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
}

TEST_F(SgReadyTest, WithoutSgReadyModeNothingIsWrittenAndTheRuntimeIsDropped) {
  build(Json::object(), 3);
  house->remove("hp", "sgReadyMode");
  house->poll();
  LogCapture log("solvane.controllers");
  house->clock().advance(100);
  hp->_desired_pv_sg_ready_level = 3;
  hp->update();
  hp->update();  // the warning is not repeated every cycle
  hp->cleanup();
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(hp->_today_high_seconds, 0.0);
  EXPECT_EQ(lines_containing(log, "WSOLVANE0039"), 1);
  EXPECT_EQ(lines_containing(log, "WSOLVANE0038"), 1);
  EXPECT_FALSE(hp->device_can_be_switched_down());
  EXPECT_EQ(hp->available_power_for_system(), 0.0);
  EXPECT_THROW(hp->exec_sg_ready_action(5), TypeError);
}

// ------------------------------------------------------------------ price rule

TEST_F(SgReadyTest, ThePriceDecisionComparesStrictlyBelowTheThreshold) {
  struct Case {
    bool relative;
    double threshold;
    int deviation;
    double price;
    int level;
    double hold;
  };
  const Case cases[] = {
      {true, -10.0, -12, 30.0, 3, 1200}, {true, -10.0, -10, 0.0, 2, 900},
      {false, 25.0, 0, 25.0, 2, 900},    {false, 25.0, -50, 24.9, 3, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<double>{c.threshold, double(c.deviation), c.price}));
    build({{"optimizationMode", "OptimizationModeDynamicPricing"},
           {"relativePriceEnabled", c.relative},
           {"priceThreshold", c.threshold}},
          2, "1.0", true);
    house->initialize();
    house->set("price", "averageDeviation", c.deviation);
    house->set("price", "currentTotalCost", c.price);
    house->set("price", "currentSlot", 2);
    house->poll();  // the new slot reaches the controller
    EXPECT_EQ(hp->_desired_dyn_sg_ready_level, c.level);
    EXPECT_EQ(hp->_dyn_sg_ready_reset_at, house->clock().monotonic() + c.hold);
  }
}

TEST_F(SgReadyTest, ABelowThresholdSlotHoldsLevel3For20Minutes) {
  build({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"relativePriceEnabled", true},
         {"priceThreshold", -10.0}},
        2, "1.0", true);
  house->initialize();
  cycle();  // the decision owed since construction
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));

  house->clock().advance(900);
  house->set("price", "currentSlot", 2);  // still below: the hold starts again
  cycle();
  house->clock().advance(1199);
  cycle();
  EXPECT_THAT(house->actions(), IsEmpty());
  house->clock().advance(1);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
  EXPECT_EQ(hp->_dyn_sg_ready_reset_at, std::nullopt);
}

TEST_F(SgReadyTest, ThePriceRuleTakesOverWhenTheModeChangesWithoutRestart) {
  LogCapture log("solvane.controllers");
  build({{"relativePriceEnabled", true}, {"priceThreshold", -10.0}}, 2, "1.0", true);
  // Before initialisation a slot changes nothing.
  house->set("price", "currentSlot", 2);
  house->poll();
  EXPECT_EQ(lines_containing(log, "EMS not initialized yet, skipping controller update."), 2);
  house->initialize();
  cycle();
  // In PV-surplus mode the connected handler leaves the levels alone.
  house->set("price", "currentSlot", 3);
  cycle();
  EXPECT_EQ(hp->_desired_dyn_sg_ready_level, 2);
  EXPECT_EQ(hp->_dyn_sg_ready_reset_at, std::nullopt);
  EXPECT_THAT(house->actions(), IsEmpty());

  reconfigure({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"relativePriceEnabled", true},
               {"priceThreshold", -10.0}});
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(3)));
  EXPECT_EQ(hp->handle_shiftable_power_request(5000, 5000), 0.0);
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 2);
}

TEST_F(SgReadyTest, ANullThresholdLogsError59AndKeepsTheDefaultLevel) {
  build({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"priceThreshold", nullptr}}, 2, "1.0", true);
  house->initialize();
  EXPECT_THROW(hp->is_under_dyn_pricing_threshold(), ValueError);
  LogCapture log("solvane.controllers");
  hp->_desired_dyn_sg_ready_level = 3;
  house->set("price", "currentSlot", 2);
  EXPECT_NO_THROW(cycle());
  EXPECT_EQ(hp->_desired_dyn_sg_ready_level, 2);
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(lines_containing(log, "ESOLVANE0059 solvane.controllers.base_controller.SGReadyHPController Price threshold "
                                "not found in heating config."),
            1);
}

TEST_F(SgReadyTest, DynamicPricingWithoutAPriceDeviceStaysAtDefaultWithOneError) {
  LogCapture log("solvane.controllers");
  build({{"optimizationMode", "OptimizationModeDynamicPricing"}});
  house->initialize();
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_THAT(house->actions(), IsEmpty());
  EXPECT_EQ(hp->_desired_dyn_sg_ready_level, 2);
  EXPECT_EQ(lines_containing(log, "ERROR - solvane.controllers.base_controller.SGReadyHPController Dynamic pricing "
                                "device required for OptimizationModeDynamicPricing"),
            1);
}

// So does letting go, after a lost connection: it writes nothing.
TEST_F(SgReadyTest, CleanupDisconnectsThePriceHandler) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go" : "cleanup");
    build({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"priceThreshold", 100.0}}, 2, "1.0", true);
    house->initialize();
    Signal& slot = house->device<DynamicElectricityPricing>("price").get_signal("currentSlot_changed");
    const auto connected = slot.receiver_count();
    if (let_go) {
      house->fx.nymea().fail_always("", NymeaConnectionLost("closed"));
      hp->let_go();
      house->fx.nymea().clear_failures();
      EXPECT_THAT(house->fx.nymea().calls_named("execute_action"), IsEmpty());
    } else {
      hp->cleanup();
    }
    EXPECT_EQ(slot.receiver_count(), connected - 1);
    house->set("price", "currentSlot", 2);
    house->poll();
    EXPECT_EQ(hp->_dyn_sg_ready_reset_at, std::nullopt);
  }
}

// ------------------------------------------------------------------ left out

// A heat pump left out of steering takes no decision that nothing would carry
// out: with its tariff never read whole it steps to no level on PV surplus
// (and the distributor hears of no change); with its own reading broken a
// new price slot decides nothing, and the decision is owed until it is
// steered again.
TEST_F(SgReadyTest, ALeftOutHeatPumpLogsNoDecisionItDoesNotCarryOut) {
  struct Case {
    const char* name;
    const char* mode;  // PV surplus: the tariff's currentTotalCost reads "n/a", else the heat pump's currentPower
  };
  const Case cases[] = {
      {"tariff never read whole, PV surplus", "OptimizationModePVSurplus"},
      {"own reading broken, price", "OptimizationModeDynamicPricing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pv = std::string(c.mode) == "OptimizationModePVSurplus";
    House h(heating_house(
        {{DeviceKind::HeatPump, "hp", {{"sgReadyMode", sgr_text(pv ? 3 : 2)}, {"currentPower", 1000.0},
                                        {"sgReadyStandard", "1.0"}}, {"smartgridheatpump"}},
         {DeviceKind::DynamicElectricityPricing,
          "price",
          {{"currentSlot", 1}, {"averageDeviation", 0}, {"currentTotalCost", pv ? Json("n/a") : Json(20.0)}}}},
        [&](House& house) {
          configure(house, {{"optimizationMode", c.mode}, {"relativePriceEnabled", true}, {"priceThreshold", -10.0}});
          house.configure_price_device("price");
        }));
    auto& unit = h.add<SGReadyHPController>("hp", HPController::hp_controller_class_factory(h.device<HeatPump>("hp")));
    h.run_cycles(2);
    if (!pv) {
      h.set("hp", "currentPower", "n/a");
      h.run_cycles(70);  // 35 s broken
    }
    ASSERT_TRUE(h.ems().left_out(unit));
    h.actions();
    LogCapture log("solvane.controllers");
    if (pv) {
      // Steered, it could be sent back to 2 and free 500 W, or stepped up and
      // draw 500 W more.
      unit._turn_high_time = h.clock().monotonic() - 1000;
      EXPECT_EQ(unit.available_power_for_system(), 0.0);
      EXPECT_FALSE(unit.device_can_be_switched_down());
      EXPECT_FALSE(unit.request_switch_off());
      EXPECT_EQ(unit.handle_shiftable_power_request(3000, 3000), 0.0);
      EXPECT_EQ(unit._desired_pv_sg_ready_level, 2);
    } else {
      h.set("price", "averageDeviation", -12);  // below the threshold from the next slot
      h.set("price", "currentSlot", 2);
    }
    h.run_cycles(4);
    EXPECT_THAT(to_sgr_writes(h.actions()), IsEmpty());
    EXPECT_EQ(lines_containing(log, "→ heat pump"), 0) << log.text();
    EXPECT_EQ(lines_containing(log, "Turning heat pump"), 0) << log.text();
    EXPECT_EQ(lines_containing(log, "Price below threshold"), 0) << log.text();
    if (!pv) {
      // Mended: steered again 10 s later, and the owed decision is taken.
      h.set("hp", "currentPower", 1000.0);
      h.run_cycles(24);
      EXPECT_FALSE(h.ems().left_out(unit));
      EXPECT_THAT(to_sgr_writes(h.actions()), ElementsAre(sgr_write(3)));
      EXPECT_EQ(lines_containing(log, "Price below threshold: setting SG Ready 3 for 20 minutes."), 1) << log.text();
    }
  }
}

// ------------------------------------------------------------------ PV stepping

TEST_F(SgReadyTest, TheTargetLevelNeedsBothMeasuresOnTheSameSide) {
  struct Case {
    const char* name;
    int current;
    double mean;
    double now;
    int target;
  };
  // Threshold 1400 W with 500 W at level 2; level 4 from min(2100, 3000) W.
  const Case cases[] = {
      {"both at 900 W", 2, 900, 900, 3},         {"mean short", 2, 899.9, 900, 2},
      {"now short, held at 3", 3, 900, 899.9, 3}, {"both short", 3, 899.9, 899.9, 2},
      {"high", 2, 1600, 1600, 4},                {"high only on average", 2, 1600, 1599.9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    hp->_desired_pv_sg_ready_level = c.current;
    EXPECT_EQ(hp->_compute_target_level(c.mean, c.now), c.target);
  }
}

TEST_F(SgReadyTest, TheDailyMaximumForbidsBoosting) {
  build();
  hp->_today_high_seconds = 14400;
  EXPECT_EQ(hp->_compute_target_level(5000, 5000), 2);
  // The minimum run time of a new activation must still fit in the day.
  hp->_today_high_seconds = 13500;
  EXPECT_EQ(hp->_compute_target_level(5000, 5000), 2);
  hp->_today_high_seconds = 13499;
  EXPECT_EQ(hp->_compute_target_level(5000, 5000), 4);
}

TEST_F(SgReadyTest, OneLevelPerCallWithAHoldBeforeEachStepDown) {
  LogCapture log("solvane.controllers");
  build();  // draws 600 W
  EXPECT_EQ(hp->handle_shiftable_power_request(2000, 2000), 900.0);  // to 3: meanSgr3 - draw
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
  EXPECT_EQ(hp->handle_shiftable_power_request(2000, 2000), 0.0);  // to 4
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 4);
  house->clock().advance(899);
  EXPECT_EQ(hp->handle_shiftable_power_request(0, 0), 0.0);
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 4);
  house->clock().advance(1);
  EXPECT_EQ(hp->handle_shiftable_power_request(0, 0), 0.0);  // to 3: the hold starts again
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
  house->clock().advance(899);
  EXPECT_EQ(hp->handle_shiftable_power_request(0, 0), 0.0);
  house->clock().advance(1);
  house->set("hp", "currentPower", 1700.0);
  house->poll();
  EXPECT_EQ(hp->handle_shiftable_power_request(0, 0), -1200.0);  // to 2: meanSgr2 - draw
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 2);
  // The figures compared: the surplus with the 500 W of level 2, against the
  // threshold of level 4 that the first step aimed at.
  EXPECT_EQ(lines_containing(log, "Surplus 2500 W ≥ threshold 2100 W → heat pump high (SG-Ready 3)."), 1);
  EXPECT_EQ(lines_containing(log, "Surplus 500 W below threshold, min runtime elapsed → heat pump to default"), 1);
}

// Surplus ample for level 4: a step to a level the heat pump will not take
// now (its dwell refuses the move, or the grid operator caps it) is not made
// and claims no power, so nothing of lower priority is switched off for it.
TEST_F(SgReadyTest, NoSurplusGoesToALevelTheHeatPumpWillNotTake) {
  struct Case {
    const char* name;
    int found;
    int moved_to;  // the change this controller writes; 0: none
    double after;  // s from that change to the offer
    std::optional<int> cap;
    int desired;   // the PV-wanted level before the offer
    int stepped;   // and after it
    double claimed;
  };
  const Case cases[] = {
      {"its own move from High to Low, 10 s ago", 4, 2, 10, std::nullopt, 2, 2, 0.0},
      {"its own move from High to Low, past the dwell", 4, 2, 600, std::nullopt, 2, 3, 900.0},
      {"its own Off, 10 s ago", 2, 1, 10, std::nullopt, 2, 2, 0.0},
      {"the owner's Low: under no dwell", 2, 0, 0, std::nullopt, 2, 3, 900.0},
      {"capped at Low by the grid operator", 2, 0, 0, 2, 2, 2, 0.0},
      {"from its own 3 to 4, 10 s ago: free", 2, 3, 10, std::nullopt, 3, 4, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(Json::object(), c.found);  // draws 600 W
    if (c.moved_to != 0) {
      hp->_apply_level_with_min_dwell(c.moved_to);
      house->poll();
      house->clock().advance(c.after);
    }
    house->device<HeatPump>("hp").lpc_sg_ready_limit = c.cap;
    hp->_desired_pv_sg_ready_level = c.desired;
    EXPECT_EQ(hp->handle_shiftable_power_request(3000, 3000), c.claimed);
    EXPECT_EQ(hp->_desired_pv_sg_ready_level, c.stepped);
  }
}

TEST_F(SgReadyTest, TheBoostLineShowsWhatWasComparedWithTheThreshold) {
  LogCapture log("solvane.controllers");
  build();
  // 1000 W of surplus and the 500 W the heat pump draws at level 2 reach 1400 W.
  hp->handle_shiftable_power_request(1000, 1000);
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
  EXPECT_EQ(lines_containing(log, "INFO - solvane.controllers.base_controller.SGReadyHPController Surplus 1500 W ≥ "
                                  "threshold 1400 W → heat pump high (SG-Ready 3)."),
            1);
}

TEST_F(SgReadyTest, BoostPowerIsNeverNegativeAndVersion11StopsAt3) {
  build(Json::object(), 2, "1.1");
  house->set("hp", "currentPower", 2000.0);
  house->poll();
  EXPECT_EQ(hp->handle_shiftable_power_request(5000, 5000), 0.0);  // draws more than meanSgr3
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
  EXPECT_EQ(hp->handle_shiftable_power_request(5000, 5000), 0.0);
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
}

TEST_F(SgReadyTest, TheDailyMaximumSendsABoostedHeatPumpBack) {
  LogCapture log("solvane.controllers");
  build();
  hp->handle_shiftable_power_request(2000, 2000);
  house->clock().advance(900);
  hp->_today_high_seconds = 14400;
  EXPECT_EQ(hp->handle_shiftable_power_request(2000, 2000), -100.0);  // meanSgr2 - draw
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 2);
  EXPECT_EQ(lines_containing(log, "Max daily runtime reached → heat pump to default (SG-Ready 2)."), 1);
}

TEST_F(SgReadyTest, SwitchBackWaitsForTheMinimumOnTimeOfTheReportedBoost) {
  build();
  EXPECT_FALSE(hp->request_switch_off());  // at level 2
  hp->handle_shiftable_power_request(2000, 2000);
  cycle();
  house->poll();  // reports level 3
  house->clock().advance(899);
  EXPECT_FALSE(hp->device_can_be_switched_down());
  EXPECT_FALSE(hp->request_switch_off());
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 3);
  house->clock().advance(1);
  EXPECT_TRUE(hp->request_switch_off());
  EXPECT_EQ(hp->_desired_pv_sg_ready_level, 2);
  house->actions();
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(sgr_write(2)));
  EXPECT_EQ(hp->_turn_high_time, std::nullopt);
}

TEST_F(SgReadyTest, FreedPowerIsTheDrawAboveLevel2) {
  struct Case {
    int reported;
    double draw;
    double freed;
  };
  const Case cases[] = {{3, 900, 400}, {3, 400, 0}, {4, 3000, 2500}, {2, 900, 0}, {1, 900, 0}};
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    report(c.reported);
    house->set("hp", "currentPower", c.draw);
    house->poll();
    EXPECT_EQ(hp->available_power_for_system(), c.freed);
  }
}

}  // namespace
}  // namespace solvane
