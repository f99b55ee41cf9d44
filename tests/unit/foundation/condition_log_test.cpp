#include "solvane/foundation/condition_log.hpp"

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

TEST(ConditionLog, NothingWithoutTheConditionAndBookkeepingWithoutALogger) {
  testing::LogCapture capture("test.condition_log.quiet");
  Logger& log = get_logger("test.condition_log.quiet");
  ConditionLog never(ERROR);
  never.ends(log, 5.0);
  EXPECT_TRUE(capture.lines().empty());

  ConditionLog gate(INFO, std::nullopt, 10.0);
  EXPECT_FALSE(gate.ended());
  EXPECT_TRUE(gate.due(0.0));
  EXPECT_FALSE(gate.due(9.9));
  EXPECT_TRUE(gate.due(10.0));
  EXPECT_FALSE(gate.due(19.0));
  EXPECT_TRUE(gate.ended());
  EXPECT_FALSE(gate.ended());
  EXPECT_TRUE(gate.due(5.0));
}

TEST(ConditionLogs, EachSubjectHasItsOwnCondition) {
  testing::LogCapture capture("test.condition_log.keyed");
  Logger& log = get_logger("test.condition_log.keyed");
  ConditionLogs no_power(ERROR, 75);
  for (int cycle = 0; cycle < 10; ++cycle) {
    const double now = cycle * 0.5;
    no_power.holds("{a}", log, now, "Device {} has no currentPower state.", "{a}");
    if (cycle >= 4) {
      no_power.holds("{b}", log, now, "Device {} has no currentPower state.", "{b}");
    } else {
      no_power.ends("{b}", log, now);  // never reported: nothing
    }
  }
  EXPECT_TRUE(no_power.active("{a}"));
  no_power.ends("{a}", log, 30.0);
  EXPECT_FALSE(no_power.active("{a}"));
  EXPECT_TRUE(no_power.active("{b}"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR ESOLVANE0075 test.condition_log.keyed Device {a} has no currentPower state.",
                          "ERROR ESOLVANE0075 test.condition_log.keyed Device {b} has no currentPower state.",
                          "ERROR - test.condition_log.keyed Ended after 30 s: Device {a} has no currentPower state."));
}

// A walk that lowers limits one cycle and raises them the next: a fault ends
// only in a cycle in which its own check ran without it.
TEST(ConditionLogs, AFamilysConditionEndsWhenItsCheckRanWithoutIt) {
  testing::LogCapture capture("test.condition_log.family");
  Logger& log = get_logger("test.condition_log.family");
  ConditionLogs faults(ERROR);
  const auto cycle = [&](double now, std::initializer_list<int> codes, bool checked = true) {
    if (checked) faults.checked("enforce:cp");
    for (const int code : codes) {
      faults.holds_in("enforce:cp", std::to_string(code), ERROR, code, log, now, "cp: fault {}", code);
    }
    // A family whose key begins as this one's does: not checked, never ended.
    faults.holds_in("enforce:c", "72", ERROR, 72, log, now, "c: fault 72");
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

TEST(RepeatedLine, DueWhenNewOrAfterTheIntervalAndAgainAfterAReset) {
  RepeatedLine line(60);
  EXPECT_TRUE(line.due("refused", 0));
  EXPECT_FALSE(line.due("refused", 59.9));
  EXPECT_TRUE(line.due("name not found", 60));  // another text at once
  EXPECT_FALSE(line.due("name not found", 119.9));
  EXPECT_TRUE(line.due("name not found", 120));
  line.reset();
  EXPECT_TRUE(line.due("name not found", 121));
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
