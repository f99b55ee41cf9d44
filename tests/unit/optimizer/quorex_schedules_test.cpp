// Schedules from the optimizer's answer and their files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "unit/optimizer/optimizer_fixture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::OptimizerFixture;
using Json = nlohmann::ordered_json;

// The tests steer the client through two inputs: the figures of the handler set in SetUp, and an
// answer put straight into opti_out. No request to the service is needed before a schedule is
// generated. Each test starts with three phases and its own fixture.
class QuorexScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = fx.make();
    q->set_tarvell_config(*fx.handler);
    fx.handler->cp_phase_count = 3;
  }
  // Builds an answer with a single part. The two lists are matched by position later on, so a test
  // can give them different lengths, and naming another part leaves the charge point without data.
  void answer(Json timestamps, Json schedule, const char* part = "chargepoint") {
    q->opti_out = Json{{part, {{"timestamps", std::move(timestamps)}, {"schedule", std::move(schedule)}}}};
  }
  OptimizerFixture fx;
  std::unique_ptr<Quorex> q;
};

// A power in kW becomes a current per phase: 6.9 on three phases gives 6900 / (3 × 230) = 10. The
// results are not rounded, so 11 gives 15.942028985507244, and the file shows the same digits with
// CRLF line ends.
TEST_F(QuorexScheduleTest, PowersBecomeCurrentsPerPhaseAndTheFileHoldsThemLineByLine) {
  answer({"2024-05-01T13:00:00+00:00", "2024-05-01T13:15:00+00:00", "2024-05-01T13:30:00+00:00"}, {0, 6.9, 11});
  auto schedule = q->gen_cp_schedule();
  EXPECT_THAT(schedule, ElementsAre(Pair(DateTime{2024, 5, 1, 13, 0}, 0.0), Pair(DateTime{2024, 5, 1, 13, 15}, 10.0),
                                    Pair(DateTime{2024, 5, 1, 13, 30}, 15.942028985507244)));
  EXPECT_EQ(fx.read("last_solvane_cp_schedule.csv"),
            "2024-05-01 13:00:00,0.0\r\n2024-05-01 13:15:00,10.0\r\n2024-05-01 13:30:00,15.942028985507244\r\n");

  // Pairs by position: a surplus time stamp is left out.
  answer({"2024-05-01T13:00:00+00:00", "2024-05-01T13:15:00+00:00"}, {4.6});
  // The phase count is read when the schedule is generated, so changing it after the answer still
  // counts. 4.6 on one phase is 20 within floating-point error, and that error is kept.
  fx.handler->cp_phase_count = 1;
  EXPECT_THAT(q->gen_cp_schedule(), ElementsAre(Pair(DateTime{2024, 5, 1, 13, 0}, 19.999999999999996)));
}

TEST_F(QuorexScheduleTest, AnAnswerThatGivesNoUsableScheduleFailsAndLeavesTheFile) {
  // The file gets known content first, so a call that emptied or rewrote it before failing would
  // be noticed.
  fx.write("last_solvane_cp_schedule.csv", "previous");
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"phase count 0", [&] { fx.handler->cp_phase_count = 0; answer({"2024-05-01T13:00:00+00:00"}, {0}); }},
      {"other offset", [&] { answer({"2024-05-01T13:15:00+02:00"}, {1}); }},
      {"fraction", [&] { answer({"2024-05-01T13:15:00.5+00:00"}, {1}); }},
      {"not a number", [&] { answer({"2024-05-01T13:15:00+00:00"}, {"1"}); }},
      {"null", [&] { answer({"2024-05-01T13:15:00+00:00"}, {nullptr}); }},
      {"empty lists", [&] { answer(Json::array(), Json::array()); }},
      {"no chargepoint", [&] { answer({"2024-05-01T13:15:00+00:00"}, {1}, "heatpump"); }},
      {"no answer", [&] { q->opti_out.reset(); }},
  };
  for (const auto& c : cases) {
    // The first case sets the phase count to 0. Without this reset the later cases could fail for
    // that reason instead of their own.
    fx.handler->cp_phase_count = 3;
    c.setup();
    EXPECT_THROW(q->gen_cp_schedule(), SolvaneError) << c.name;
    EXPECT_EQ(fx.read("last_solvane_cp_schedule.csv"), "previous") << c.name;
  }
  fx.handler->cp_phase_count = 0;
  answer({"2024-05-01T13:00:00+00:00"}, {0});
  // Zero phases fail even for a power of 0: the division is not skipped for an idle slot. The loop
  // above accepts any SolvaneError, while here the exact type is pinned.
  EXPECT_THROW(q->gen_cp_schedule(), ZeroDivisionError);
  q->opti_out.reset();
  EXPECT_THROW(q->gen_cp_schedule(), AssertionFailure);

  // Without the charging use case there is nothing to schedule.
  fx.charging = false;
  // opti_out is still empty at this point, yet nothing is thrown: the use case is checked before
  // the answer is required. The file is left alone as well.
  EXPECT_TRUE(q->gen_cp_schedule().empty());
  EXPECT_EQ(fx.read("last_solvane_cp_schedule.csv"), "previous");
}

TEST_F(QuorexScheduleTest, SgReadyLevelsFromTheHeatPumpPart) {
  const Json times = {"2024-05-01T13:00:00+00:00", "2024-05-01T13:15:00+00:00", "2024-05-01T13:30:00+00:00",
                      "2024-05-01T13:45:00+00:00", "2024-05-01T14:00:00+00:00"};
  // Fractions are cut off, not rounded, so 3.9 gives level 3. A value of 0 becomes level 2, while
  // 1, 3 and 4 keep their number.
  answer(times, {0, 1, 3, 3.9, 4}, "heatpump");
  std::vector<int> levels;
  for (const auto& [time, level] : q->gen_sg_ready_schedule()) levels.push_back(level);
  EXPECT_THAT(levels, ElementsAre(2, 1, 3, 3, 4));
  // The first line takes 23 characters including its CRLF. The four after it show that the next
  // row follows directly.
  EXPECT_EQ(fx.read("last_solvane_sg_ready_schedule.csv").substr(0, 27), "2024-05-01 13:00:00,2\r\n2024");

  // With the legacy endpoint the values are read against a threshold: 5.0 gives level 4, while
  // 4.99 and 0 both give level 2.
  q->legacy_endpoint = true;
  answer({times[0], times[1], times[2]}, {5.0, 4.99, 0}, "heatpump");
  levels.clear();
  for (const auto& [time, level] : q->gen_sg_ready_schedule()) levels.push_back(level);
  EXPECT_THAT(levels, ElementsAre(4, 2, 2));
}

}  // namespace
}  // namespace solvane
