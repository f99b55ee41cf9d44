// The charge point's PV-surplus phase selection: the surplus phase count with
// its hysteresis, the hooks of the PV-surplus distributor, and the pause while
// the charger switches its phases.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/charge_point_controller.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Action;
using testing::charge_point_house;
using testing::cp_session;
using testing::House;
using testing::ChargePointOptions;
using testing::LogCapture;
using testing::lines_containing;

// SIMPLE_PV_EXCESS with the given option digit and configured phase count.
ChargingConfiguration surplus_config(int option, int desired_phase_count, int delay = 0) {
  return ChargingConfiguration{.optimizationMode = 3000 + option * 100,
                               .desiredPhaseCount = desired_phase_count,
                               .switchDelayPhase = delay};
}

struct PhaseCase {
  const char* name;
  int option;
  int count;
  double mean;
  double now;
  int drawn;  // W the charger draws
  int new_count;
  double impact;
};

void expect_phase_choice(const PhaseCase& c, int desired_phase_count) {
  SCOPED_TRACE(c.name);
  House h(charge_point_house(surplus_config(c.option, desired_phase_count)));
  h.set("cp", "currentPower", c.drawn);
  h.poll();
  h.device<ChargePoint>("cp").surplus_desired_phase_count = c.count;
  EXPECT_DOUBLE_EQ(h.unit<CPController>().handle_shiftable_power_request(c.mean, c.now), c.impact);
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, c.new_count);
  if (c.new_count != c.count) {
    EXPECT_EQ(h.unit<CPController>().power_device_surplus, c.new_count * 230.0 * 6);
    EXPECT_EQ(h.unit<CPController>().last_switch_time, h.clock().now());
  }
}

TEST(CpPhaseSelection, AutomaticCountFollowsTheSurplusWithHysteresis) {
  const PhaseCase cases[] = {
      {"0 to 3 when both clear 3 phases", 1, 0, 5000, 5000, 0, 3, 4140},
      {"0 to 1 when only the mean does", 1, 0, 5000, 4000, 0, 1, 1380},
      {"0 stays below 1518 W", 1, 0, 1500, 1600, 0, 0, 0},
      {"1 to 3", 1, 1, 5000, 5000, 1380, 3, 2760},
      {"1 to 0 below 1242 W", 1, 1, 1240, 1240, 1380, 0, -1380},
      {"1 stays in the minimum-current option", 0, 1, 1240, 1240, 1380, 1, 0},
      {"3 to 1, never straight to 0", 1, 3, 3700, 3700, 4500, 1, -3120},
      {"3 to 1 for a full car frees nothing and takes nothing", 1, 3, 3700, 3700, 0, 1, 0},
      {"3 stays while one value holds", 1, 3, 3700, 3800, 4500, 3, 0},
      {"0 to 1 in the minimum-current option without surplus", 0, 0, 0, 0, 0, 1, 1380},
  };
  for (const auto& c : cases) expect_phase_choice(c, 0);
}

TEST(CpPhaseSelection, FixedCountTogglesBetweenZeroAndTheConfiguredCount) {
  const PhaseCase cases[] = {
      {"0 to 3 above 4554 W", 1, 0, 4600, 4600, 0, 3, 4140},
      {"3 to 0 below 3726 W", 1, 3, 3700, 3700, 4140, 0, -4140},
      {"3 stays while one value holds", 1, 3, 3700, 3800, 4140, 3, 0},
      {"0 to 3 at once in the minimum-current option", 0, 0, 0, 0, 0, 3, 4140},
      {"3 stays in the minimum-current option", 0, 3, 0, 0, 4140, 3, 0},
  };
  for (const auto& c : cases) expect_phase_choice(c, 3);

  // A count left from another configuration stays until the surplus drops.
  expect_phase_choice({"1 under a fixed 3 stays", 1, 1, 3000, 3800, 1380, 1, 0}, 3);
  expect_phase_choice({"1 under a fixed 3 drops", 1, 1, 3000, 3700, 1380, 0, -1380}, 3);
  expect_phase_choice({"1 under a fixed 3, minimum-current option", 0, 1, 0, 0, 1380, 3, 2760}, 3);
}

TEST(CpPhaseSelection, AnUnpluggedCarGetsNoPhasesAndTheMinimumOnTimeRunsMonotonic) {
  House h(charge_point_house(surplus_config(1, 0)));
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
  h.unit<CPController>().power_device_surplus = 4140;
  h.set("cp", "pluggedIn", false);
  h.poll();
  EXPECT_EQ(h.unit<CPController>().handle_shiftable_power_request(9000, 9000), 0.0);
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 0);
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 0.0);

  h.set("cp", "pluggedIn", true);
  h.poll();
  h.unit<CPController>().duration_min_after_turn_on = 300;
  EXPECT_GT(h.unit<CPController>().handle_shiftable_power_request(2000, 2000), 0);  // from 0 at any time
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 1);
  h.advance(100);
  h.clock().set_wall(h.clock().now() + 7200);  // the wall clock jumps ahead
  EXPECT_EQ(h.unit<CPController>().handle_shiftable_power_request(9000, 9000), 0.0);
  EXPECT_FALSE(h.unit<CPController>().request_switch_off());
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 1);
  h.advance(200);
  EXPECT_TRUE(h.unit<CPController>().request_switch_off());
  EXPECT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 0);
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 0);
}

TEST(CpPhaseSelection, PowerOfferedBackAndPowerSteps) {
  struct Case {
    int option;
    int drawn;
    double offered;
  };
  for (const auto& c : {Case{0, 4000, 0}, Case{0, 5000, 860}, Case{1, 5000, 5000}}) {
    House h(charge_point_house(surplus_config(c.option, 0)));
    h.set("cp", "currentPower", c.drawn);
    h.poll();
    EXPECT_EQ(h.unit<CPController>().available_power_for_system(), c.offered) << c.option << " " << c.drawn;
  }

  House h(charge_point_house(surplus_config(1, 0)));
  h.unit<CPController>().power_device_surplus = 2000;
  EXPECT_EQ(h.unit<CPController>().accumulate_power_delta(500, 0), 500) << "no phases: the step goes on";
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 0);
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
  EXPECT_EQ(h.unit<CPController>().accumulate_power_delta(500, 0), 0) << "the first step only sets the minimum";
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 4140);
  h.unit<CPController>().enable();
  h.set("cp", "currentPower", 4140);
  h.poll();
  EXPECT_EQ(h.unit<CPController>().accumulate_power_delta(500, 0), 0);
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 4640);
}

// On three phases an ampere is 690 W. The charger follows a surplus that is
// no whole number of amperes as the PV-surplus step drives it (its hooks each
// cycle, a proportional step of 5 % of the export): it settles at the amperes
// the surplus covers, and when the surplus falls it comes down at once, rather
// than stepping across the surplus and drawing from the grid.
TEST(CpPhaseSelection, TheCurrentSettlesBelowTheSurplusOnThreePhases) {
  struct Case {
    double surplus;
    double surplus_later;
    long long amps;
    long long amps_later;
  };
  for (const auto& c : {Case{7300, 6800, 10, 9}, Case{7600, 7300, 11, 10}, Case{4700, 4300, 6, 6}}) {
    SCOPED_TRACE(std::to_string(c.surplus) + " W, then " + std::to_string(c.surplus_later) + " W");
    House h(charge_point_house(surplus_config(1, 0)));
    auto& cp = h.unit<CPController>();
    ASSERT_GT(cp.handle_shiftable_power_request(c.surplus, c.surplus), 0);
    ASSERT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 3);
    long long amps = 6;
    double worst_import = 0;
    const auto cycles = [&](int n, double surplus) {
      worst_import = 0;
      for (int i = 0; i < n; ++i) {
        const double drawn = static_cast<double>(amps) * 690;
        h.set("cp", "currentPower", drawn);
        h.set("cp", "maxChargingCurrent", amps, 6, 16);
        h.poll();
        const double exported = surplus - drawn;
        worst_import = std::max(worst_import, -exported);
        cp.device_can_be_switched_down();
        ASSERT_EQ(cp.handle_shiftable_power_request(drawn + exported, drawn + exported), 0.0);
        cp.accumulate_power_delta(0.05 * exported, 0);
        h.step();
        for (const auto& action : h.actions()) {
          if (action.state == "maxChargingCurrent") amps = static_cast<long long>(action.value.get<double>());
        }
        h.advance(0.5);
      }
    };
    cycles(120, c.surplus);
    EXPECT_EQ(amps, c.amps);
    cycles(60, c.surplus);
    EXPECT_EQ(worst_import, 0) << "settled, the house imports nothing";
    cycles(3, c.surplus_later);
    EXPECT_EQ(amps, c.amps_later);
    cycles(60, c.surplus_later);
    EXPECT_EQ(worst_import, 0);
    EXPECT_EQ(amps, c.amps_later);
  }
}

// A charge point at 1 phase charging from surplus in SIMPLE_PV_EXCESS.
class CpPhaseSwitchWait : public ::testing::Test {
 protected:
  void charge_at_one_phase(int delay, ChargePointOptions options = {}) {
    options.cp_states.push_back({"phaseCount", 1, 1, 3});
    house = std::make_unique<House>(charge_point_house(surplus_config(1, 0, delay), options));
    House& h = *house;
    ASSERT_GT(h.unit<CPController>().handle_shiftable_power_request(2000, 2000), 0);
    h.step();
    ASSERT_TRUE(h.unit<CPController>().enabled);
    ASSERT_EQ(cp_session(h).state(), ChargingState::RUNNING);
    h.actions();
  }
  // The surplus grows beyond three phases.
  void surplus_for_three_phases() {
    House& h = *house;
    h.set("cp", "currentPower", 1380);
    h.poll();
    ASSERT_GT(h.unit<CPController>().handle_shiftable_power_request(5000, 5000), 0);
    ASSERT_EQ(h.device<ChargePoint>("cp").surplus_desired_phase_count, 3);
  }

  std::unique_ptr<House> house;
};

// The pause lasts while the charger changes its phase count: it is told the
// new count once it has stopped charging (at three quarters of the delay at
// the latest), and charging resumes as soon as it reports the count; a
// charger that does not switch ends the pause after the delay.
TEST_F(CpPhaseSwitchWait, OneToThreePhasesPausesWhileTheChargerSwitches) {
  const struct {
    const char* name;
    double stops_charging_after;  // s; negative: it reports charging throughout
    double told_after;            // s
    bool switches;
  } cases[] = {
      {"stops charging in its next reading", 0.5, 0.5, true},
      {"stops charging after 10 s", 10, 10, true},
      {"reports charging throughout", -1, 45, true},
      {"never switches", 0.5, 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    charge_at_one_phase(60);
    House& h = *house;
    h.set("cp", "charging", true);
    surplus_for_three_phases();
    h.step();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", false}));
    EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
    EXPECT_TRUE(h.unit<CPController>().enabled);

    h.clock().set_wall(h.clock().now() - 3600);  // the wall clock is set back: the wait runs on
    double waited = 0;
    std::vector<Action> told;
    while (told.empty() && waited < 70) {
      if (c.stops_charging_after >= 0 && waited + 0.5 >= c.stops_charging_after) h.set("cp", "charging", false);
      h.steps(1);
      waited += 0.5;
      told = h.actions();
    }
    EXPECT_THAT(told, ElementsAre(Action{"cp", "desiredPhaseCount", 3}));
    EXPECT_DOUBLE_EQ(waited, c.told_after);
    h.steps(1);  // not switched yet: told again
    EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "desiredPhaseCount", 3}));
    EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
    if (!c.switches) {
      h.steps(static_cast<int>((60 - waited - 0.5) / 0.5));  // up to 60 s: waiting, told every cycle
      EXPECT_EQ(cp_session(h).state(), ChargingState::PENDING);
      h.actions();
      h.steps(1);  // on again, at what its one phase takes of the target
      EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", true}, Action{"cp", "maxChargingCurrent", 16}));
      continue;
    }
    h.set("cp", "phaseCount", 3, 1, 3);
    h.steps(1);
    EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", true}));
    EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING);
    EXPECT_TRUE(h.unit<CPController>().enabled);
    EXPECT_FALSE(cp_session(h).finished());
    h.set("cp", "currentPower", 4140);
    h.unit<CPController>().power_device_surplus = 4830;
    h.step();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "maxChargingCurrent", 7}));
  }
}

// While the pause runs, a debug line counts down the time left to the switch
// on the monotonic clock (the wall clock is set back meanwhile).
TEST_F(CpPhaseSwitchWait, ThePauseCountsDownAtDebug) {
  charge_at_one_phase(60);
  House& h = *house;
  h.set("cp", "charging", true);
  surplus_for_three_phases();
  h.step();
  h.actions();
  LogCapture log("solvane.controllers");
  h.clock().set_wall(h.clock().now() - 3600);
  h.steps(8, 5);  // 40 s: still charging, not told yet
  EXPECT_THAT(h.actions(), IsEmpty());
  EXPECT_EQ(log.count("DEBUG - solvane.controllers.base_controller.CPController Adjusting phase count from 1 to 3 "
                      "based on surplus power. Time to switch phases: 20.0 s."),
            1)
      << log.text();
  EXPECT_EQ(lines_containing(log, "Time to switch phases"), 8);
}

TEST_F(CpPhaseSwitchWait, WithoutDelayTheCommandGoesOutAtOnce) {
  charge_at_one_phase(0);
  House& h = *house;
  surplus_for_three_phases();
  h.step();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "desiredPhaseCount", 3}, Action{"cp", "power", false}));
  h.set("cp", "phaseCount", 3, 1, 3);
  h.steps(1);
  EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "power", true}));
}

TEST_F(CpPhaseSwitchWait, OnlyAnAutomaticSwitchingChargerWithASessionInASurplusModeWaits) {
  struct Case {
    const char* name;
    bool phaseswitching;
    int desired;
    int mode;
    bool session;
  };
  const Case cases[] = {
      {"no phase switching", false, 0, 3100, true},
      {"fixed count", true, 3, 3100, true},
      {"no session", true, 0, 3100, false},
      {"not a surplus mode", true, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    charge_at_one_phase(60, ChargePointOptions{.phaseswitching = c.phaseswitching});
    House& h = *house;
    h.unit<CPController>().charging_config.desiredPhaseCount = c.desired;
    h.unit<CPController>().charging_config.optimizationMode = c.mode;
    h.unit<CPController>().evaluate_opti_mode();
    h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
    if (!c.session) h.unit<CPController>().charging_session.reset();
    EXPECT_EQ(h.unit<CPController>()._handle_phase_switching(Number(10)).json(), 10);
    EXPECT_FALSE(h.unit<CPController>().started_phase_switching_hysteresis);
    EXPECT_THAT(h.actions(), IsEmpty());
  }
}

}  // namespace
}  // namespace solvane
