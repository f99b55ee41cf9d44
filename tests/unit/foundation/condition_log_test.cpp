#include "solvane/foundation/condition_log.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace solvane::logging {
namespace {

using ::testing::ElementsAre;

// A condition checked every half-second cycle.
TEST(ConditionLog, StartOncePerIntervalWhileItLastsAndOnceAtTheEnd) {
  testing::LogCapture capture("test.condition_log.single");
  Logger& log = get_logger("test.condition_log.single");
  ConditionLog missing(WARNING, 43);
  // 150 s of cycles: at 0, 60 and 120 s.
  for (int cycle = 0; cycle <= 300; ++cycle) missing.holds(log, 1000.0 + cycle * 0.5, "Controller has no schedule.");
  EXPECT_TRUE(missing.active());
  missing.ends(log, 1151.0);
  missing.ends(log, 1151.5);  // an ended condition ends once
  EXPECT_FALSE(missing.active());
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING WSOLVANE0043 test.condition_log.single Controller has no schedule.",
                          "WARNING WSOLVANE0043 test.condition_log.single Controller has no schedule.",
                          "WARNING WSOLVANE0043 test.condition_log.single Controller has no schedule.",
                          "WARNING - test.condition_log.single Ended after 151 s: Controller has no schedule."));

  // It starts again as a new condition: at once, whatever the last line's time.
  capture.clear();
  missing.holds(log, 1152.0, "Value {} exceeds {}.", 3, 2);
  missing.holds(log, 1152.5, "Value {} exceeds {}.", 4, 2);
  missing.ends(log, 1160.0);
  EXPECT_THAT(capture.lines(), ElementsAre("WARNING WSOLVANE0043 test.condition_log.single Value 3 exceeds 2.",
                                           "WARNING - test.condition_log.single Ended after 8 s: Value 3 exceeds 2."));
}

TEST(ConditionLog, NothingWithoutTheConditionAndHoldsTellsWhenItLogged) {
  testing::LogCapture capture("test.condition_log.quiet");
  Logger& log = get_logger("test.condition_log.quiet");
  ConditionLog never(ERROR);
  never.ends(log, 5.0);
  EXPECT_FALSE(never.active());
  EXPECT_TRUE(capture.lines().empty());

  ConditionLog gate(WARNING, std::nullopt, 10.0);
  EXPECT_TRUE(gate.holds(log, 0.0, "gate"));
  EXPECT_FALSE(gate.holds(log, 9.9, "gate"));
  EXPECT_TRUE(gate.holds(log, 10.0, "gate"));
  EXPECT_FALSE(gate.holds(log, 19.0, "gate"));
  gate.ends(log, 19.0);
  gate.ends(log, 20.0);
  EXPECT_FALSE(gate.active());
  EXPECT_TRUE(gate.holds(log, 5.0, "gate"));  // a new start, whatever the last line's time
  EXPECT_THAT(capture.lines(), ElementsAre("WARNING - test.condition_log.quiet gate",  //
                                           "WARNING - test.condition_log.quiet gate",
                                           "WARNING - test.condition_log.quiet Ended after 19 s: gate",
                                           "WARNING - test.condition_log.quiet gate"));
}

TEST(ConditionLog, EachSubjectHasItsOwnCondition) {
  testing::LogCapture capture("test.condition_log.keyed");
  Logger& log = get_logger("test.condition_log.keyed");
  ConditionLog no_power(ERROR, 75);
  for (int cycle = 0; cycle < 10; ++cycle) {
    const double now = cycle * 0.5;
    no_power.holds(log, now, {.subject = "{a}"}, "Device {} has no currentPower state.", "{a}");
    if (cycle >= 4) {
      no_power.holds(log, now, {.subject = "{b}"}, "Device {} has no currentPower state.", "{b}");
    } else {
      no_power.ends(log, now, "{b}");  // never reported: nothing
    }
  }
  no_power.ends(log, 30.0, "{a}");
  no_power.ends(log, 31.0, "{a}");  // ended already
  EXPECT_TRUE(no_power.active());   // {b} holds on
  no_power.ends(log, 32.0, "{b}");
  EXPECT_FALSE(no_power.active());
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR ESOLVANE0075 test.condition_log.keyed Device {a} has no currentPower state.",
                          "ERROR ESOLVANE0075 test.condition_log.keyed Device {b} has no currentPower state.",
                          "ERROR - test.condition_log.keyed Ended after 30 s: Device {a} has no currentPower state.",
                          "ERROR - test.condition_log.keyed Ended after 30 s: Device {b} has no currentPower state."));
}

// A condition of its own level and code in a log of others: its end line
// keeps its level.
TEST(ConditionLog, AConditionsOwnLevelAndCodeGoToItsLines) {
  testing::LogCapture capture("test.condition_log.own");
  Logger& log = get_logger("test.condition_log.own");
  ConditionLog faults(ERROR, 75);
  faults.holds(log, 0.0, {.subject = "pid", .level = WARNING, .code = 3},
               "PID controller did not return a valid output.");
  faults.holds(log, 0.0, {.subject = "meter"}, "No meter.");
  faults.ends(log, 2.0, "pid");
  faults.ends(log, 2.0, "meter");
  EXPECT_THAT(
      capture.lines(),
      ElementsAre("WARNING WSOLVANE0003 test.condition_log.own PID controller did not return a valid output.",
                  "ERROR ESOLVANE0075 test.condition_log.own No meter.",
                  "WARNING - test.condition_log.own Ended after 2 s: PID controller did not return a valid output.",
                  "ERROR - test.condition_log.own Ended after 2 s: No meter."));
}

// A walk that lowers limits one cycle and raises them the next: a fault ends
// only in a cycle in which its own check ran without it.
TEST(ConditionLog, AFamilysConditionEndsWhenItsCheckRanWithoutIt) {
  testing::LogCapture capture("test.condition_log.family");
  Logger& log = get_logger("test.condition_log.family");
  ConditionLog faults(ERROR);
  const auto cycle = [&](double now, std::initializer_list<int> codes, bool checked = true) {
    if (checked) faults.checked("enforce:cp");
    for (const int code : codes) {
      const std::string condition = std::to_string(code);
      faults.holds(log, now, {.subject = condition, .family = "enforce:cp", .code = code}, "cp: fault {}", code);
    }
    // A family whose name begins as this one's does: not checked, never ended.
    faults.holds(log, now, {.subject = "72", .family = "enforce:c", .code = 72}, "c: fault 72");
    faults.sweep(log, now);
  };
  cycle(0.0, {72});
  cycle(0.5, {72});
  cycle(1.0, {}, false);  // the check did not run: nothing ends
  cycle(1.5, {71, 72});
  cycle(2.0, {71});       // another took the place of 72
  cycle(2.5, {});         // passes
  cycle(3.0, {72});       // comes back
  EXPECT_THAT(capture.lines(), ElementsAre("ERROR ESOLVANE0072 test.condition_log.family cp: fault 72",
                                           "ERROR ESOLVANE0072 test.condition_log.family c: fault 72",
                                           "ERROR ESOLVANE0071 test.condition_log.family cp: fault 71",
                                           "ERROR - test.condition_log.family Ended after 2 s: cp: fault 72",
                                           "ERROR - test.condition_log.family Ended after 1 s: cp: fault 71",
                                           "ERROR ESOLVANE0072 test.condition_log.family cp: fault 72"));
}

// A retry that fails again: the same text once per interval, another at once;
// the end counts from the first line.
TEST(ConditionLog, ANewTextIsDueAtOnceWhereTheLogSaysSo) {
  testing::LogCapture capture("test.condition_log.text");
  Logger& log = get_logger("test.condition_log.text");
  ConditionLog line(ERROR, std::nullopt, 60, ConditionLog::NewText::IsDue);
  EXPECT_TRUE(line.holds(log, 0, "{}", "refused"));
  EXPECT_FALSE(line.holds(log, 59.9, "{}", "refused"));
  EXPECT_TRUE(line.holds(log, 60, "{}", "name not found"));  // another text at once
  EXPECT_FALSE(line.holds(log, 119.9, "{}", "name not found"));
  EXPECT_TRUE(line.holds(log, 120, "{}", "name not found"));
  line.ends(log, 121);
  EXPECT_TRUE(line.holds(log, 121, "{}", "name not found"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR - test.condition_log.text refused", "ERROR - test.condition_log.text name not found",
                          "ERROR - test.condition_log.text name not found",
                          "ERROR - test.condition_log.text Ended after 121 s: name not found",
                          "ERROR - test.condition_log.text name not found"));
}

// A retry every 5 s that fails in two ways by turns (a nymea that restarts
// over and over: refused, then hung up on): three lines a minute, not one a
// retry.
TEST(ConditionLog, TextsThatTakeTurnsCostAFewLinesAMinute) {
  testing::LogCapture capture("test.condition_log.texts");
  Logger& log = get_logger("test.condition_log.texts");
  ConditionLog retry(ERROR, std::nullopt, 60, ConditionLog::NewText::IsDue);
  std::vector<std::string> logged;
  for (int attempt = 0; attempt < 36; ++attempt) {
    const double now = attempt * 5.0;
    if (retry.holds(log, now, "{}", attempt % 2 == 0 ? "refused" : "hung up")) {
      logged.push_back(fmt::format("{:.0f} {}", now, attempt % 2 == 0 ? "refused" : "hung up"));
    }
  }
  EXPECT_THAT(logged, ElementsAre("0 refused", "5 hung up", "10 refused", "65 hung up", "70 refused", "75 hung up",
                                  "130 refused", "135 hung up", "140 refused"));
  EXPECT_EQ(capture.lines().size(), logged.size());
}

// A reply that lacks a state every other cycle: the start, its first quick
// return, then a line and its end once a minute, instead of two lines a cycle;
// back after staying away longer than a minute, it is news at once.
TEST(ConditionLog, AFlappingConditionCostsAFewLinesAMinute) {
  testing::LogCapture capture("test.condition_log.flap");
  Logger& log = get_logger("test.condition_log.flap");
  ConditionLog bounds(ERROR);
  for (int second = 0; second < 180; ++second) {
    if (second % 2 == 0) {
      bounds.holds(log, second, "No lowest price.");
    } else {
      bounds.ends(log, second);
    }
  }
  EXPECT_FALSE(bounds.active());
  bounds.holds(log, 300, "No lowest price.");
  bounds.ends(log, 301);
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR - test.condition_log.flap No lowest price.",  // 0 s
                          "ERROR - test.condition_log.flap Ended after 1 s: No lowest price.",
                          "ERROR - test.condition_log.flap No lowest price.",  // 2 s: its first return
                          "ERROR - test.condition_log.flap Ended after 1 s: No lowest price.",
                          "ERROR - test.condition_log.flap No lowest price.",  // 62 s
                          "ERROR - test.condition_log.flap Ended after 1 s (came and went 30 times in 60 s): "
                          "No lowest price.",
                          "ERROR - test.condition_log.flap No lowest price.",  // 122 s
                          "ERROR - test.condition_log.flap Ended after 1 s (came and went 30 times in 60 s): "
                          "No lowest price.",
                          "ERROR - test.condition_log.flap No lowest price.",  // 300 s
                          "ERROR - test.condition_log.flap Ended after 1 s: No lowest price."));
}

// After flapping, a return that lasts is logged within the interval and its
// end gives the time since it came back; having held that long, it is steady
// again, and its next return is news. A retry's new text is due at once.
TEST(ConditionLog, AReturnThatLastsKeepsItsTrueDuration) {
  testing::LogCapture capture("test.condition_log.return");
  Logger& log = get_logger("test.condition_log.return");
  ConditionLog missing(WARNING, 79);
  const auto held = [&](double from, double to) {
    for (double now = from; now < to; now += 0.5) missing.holds(log, now, "No car.");
    missing.ends(log, to);
  };
  held(0, 10);
  held(20, 30);   // first return: at once
  held(40, 200);  // second return: once a minute since the last line, at 80 s
  held(210, 211);
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING WSOLVANE0079 test.condition_log.return No car.",
                          "WARNING - test.condition_log.return Ended after 10 s: No car.",
                          "WARNING WSOLVANE0079 test.condition_log.return No car.",
                          "WARNING - test.condition_log.return Ended after 10 s: No car.",
                          "WARNING WSOLVANE0079 test.condition_log.return No car.",  // 80 s
                          "WARNING WSOLVANE0079 test.condition_log.return No car.",  // 140 s
                          "WARNING - test.condition_log.return Ended after 160 s: No car.",
                          "WARNING WSOLVANE0079 test.condition_log.return No car.",
                          "WARNING - test.condition_log.return Ended after 1 s: No car."));

  capture.clear();
  ConditionLog retry(ERROR, std::nullopt, 60, ConditionLog::NewText::IsDue);
  for (const double now : {0.0, 5.0, 10.0, 15.0}) {
    retry.holds(log, now, "{}", "refused");
    retry.ends(log, now + 1);
  }
  retry.holds(log, 20, "{}", "timed out");
  EXPECT_THAT(capture.lines(), ElementsAre("ERROR - test.condition_log.return refused",
                                           "ERROR - test.condition_log.return Ended after 1 s: refused",
                                           "ERROR - test.condition_log.return refused",
                                           "ERROR - test.condition_log.return Ended after 1 s: refused",
                                           "ERROR - test.condition_log.return timed out"));
}

// Two faults of a check that take each other's place every cycle: each is
// logged at once when it first takes the place, then both are bounded.
TEST(ConditionLog, FaultsThatTakeTurnsAreBoundedEach) {
  testing::LogCapture capture("test.condition_log.turns");
  Logger& log = get_logger("test.condition_log.turns");
  ConditionLog faults(ERROR);
  for (int second = 0; second < 120; ++second) {
    faults.checked("mode");
    const std::string fault = second % 2 == 0 ? "a" : "b";
    faults.holds(log, second, {.subject = fault, .family = "mode"}, "fault {}", fault);
    faults.sweep(log, second);
  }
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR - test.condition_log.turns fault a",  // 0 s
                          "ERROR - test.condition_log.turns fault b",  // 1 s: in its place
                          "ERROR - test.condition_log.turns Ended after 1 s: fault a",
                          "ERROR - test.condition_log.turns fault a",
                          "ERROR - test.condition_log.turns Ended after 1 s: fault b",
                          "ERROR - test.condition_log.turns fault b",
                          "ERROR - test.condition_log.turns Ended after 1 s: fault a",
                          "ERROR - test.condition_log.turns Ended after 1 s: fault b",  // 4 s
                          "ERROR - test.condition_log.turns fault a",                   // 62 s
                          "ERROR - test.condition_log.turns fault b",
                          "ERROR - test.condition_log.turns Ended after 1 s (came and went 30 times in 60 s): fault a",
                          "ERROR - test.condition_log.turns Ended after 1 s (came and went 30 times in 60 s): fault b"));
}

// A controller's log built anew with every pass of the runner goes on with
// the conditions of the one before it under the same key: one that held goes
// on without a new line; one that each pass raises and ends flaps instead of
// being news each pass. A copy keeps its own; other keys are apart.
TEST(ConditionMemory, LogsBuiltAnewGoOnWithTheConditionsOfTheirKey) {
  testing::LogCapture capture("test.condition_log.memory");
  Logger& log = get_logger("test.condition_log.memory");
  ConditionMemory memory;
  double now = 0;
  for (int pass = 0; pass < 10; ++pass, now += 2) {
    ConditionLog held(WARNING, 47);
    held.keep_in(memory, "cp/too_high");
    held.holds(log, now, "32 A is too high.");
    ConditionLog transient(WARNING, 46);
    transient.keep_in(memory, "cp/too_small");
    transient.holds(log, now, "2 A is too small.");
    transient.ends(log, now + 1);
    ConditionLog apart(WARNING, 46);
    apart.keep_in(memory, "cp2/too_small");
    apart.holds(log, now, "3 A is too small.");
  }
  ConditionLog last(WARNING, 47);
  last.keep_in(memory, "cp/too_high");
  ConditionLog copy = last;
  copy.ends(log, now);
  EXPECT_TRUE(last.active());
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING WSOLVANE0047 test.condition_log.memory 32 A is too high.",
                          "WARNING WSOLVANE0046 test.condition_log.memory 2 A is too small.",
                          "WARNING - test.condition_log.memory Ended after 1 s: 2 A is too small.",
                          "WARNING WSOLVANE0046 test.condition_log.memory 3 A is too small.",
                          "WARNING WSOLVANE0046 test.condition_log.memory 2 A is too small.",
                          "WARNING - test.condition_log.memory Ended after 1 s: 2 A is too small.",
                          "WARNING - test.condition_log.memory Ended after 20 s: 32 A is too high."));
}

TEST(DecisionLog, LogsAtInfoOnlyWhenTheDecisionChanges) {
  testing::LogCapture capture("test.condition_log.decision");
  Logger& log = get_logger("test.condition_log.decision");
  DecisionLog decision;
  const int powers[] = {1200, 1250, 1300};
  for (const int power : powers) decision.changed(log, "surplus", "Heating rod follows the surplus: {} W.", power);
  EXPECT_TRUE(decision.changed(log, "limit", "Heating rod limited to {} W (grid limit).", 800));
  EXPECT_FALSE(decision.changed(log, "limit", "Heating rod limited to {} W (grid limit).", 700));
  decision.reset();
  EXPECT_TRUE(decision.changed(log, "limit", "Heating rod limited to {} W (grid limit).", 700));
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO - test.condition_log.decision Heating rod follows the surplus: 1200 W.",
                          "INFO - test.condition_log.decision Heating rod limited to 800 W (grid limit).",
                          "INFO - test.condition_log.decision Heating rod limited to 700 W (grid limit)."));
}

}  // namespace
}  // namespace solvane::logging
