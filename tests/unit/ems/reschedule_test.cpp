// When the period and the schedules are rebuilt, what the controllers get,
// when the optimizer is asked, and what a failed rebuild leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using testing::charging_house;
using testing::charging_start;
using testing::cp_fake;
using testing::House;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

class RescheduleTest : public ::testing::Test {
 protected:
  RescheduleTest() {
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
  }
  // The optimizer client's calls since the last clear.
  std::vector<std::string> optimizer_calls() const {
    std::vector<std::string> calls;
    for (const auto& event : house.fx.parts.events) {
      if (event.starts_with("quorex.")) calls.push_back(event);
    }
    return calls;
  }
  long lines_starting(const std::string& start) const {
    long n = 0;
    for (const auto& line : log.lines()) n += line.starts_with(start) ? 1 : 0;
    return n;
  }
  BaseController& hp_controller() { return *house.fx.device<BaseDevice>("hp")->controller; }

  House house{charging_house()};
  LogCapture log{"solvane.ems"};
};

TEST_F(RescheduleTest, TheFirstTriggerDueAnswersAndEveryComparisonIsStrict) {
  EMS& ems = charging_start(house);
  struct Case {
    const char* name;
    double next_ts;      // relative to now
    double last_update;  // relative to now
    bool request;
    bool expected;
    const char* line;  // logged when it answers
    double next_ts_after;
    bool request_after;
  };
  const Case cases[] = {
      {"time stamp reached, not passed", 0, -100, false, false, nullptr, 0, false},
      {"23 h 45 min reached, not passed", 100, -85500, false, false, nullptr, 100, false},
      {"time stamp passed", -0.5, -100, false, true,
       "DEBUG - solvane.ems Timestamp based rescheduling trigger detected.", -0.5 + 90000, false},
      {"23 h 45 min passed", 100, -85500.5, false, true, "INFO - solvane.ems Automatic rescheduling after 23h 45m...",
       100, false},
      {"request", 100, -100, true, true, "DEBUG - solvane.ems Manual rescheduling trigger detected.", 100, false},
      // The request stays for the next cycle.
      {"time stamp and request", -0.5, -100, true, true,
       "DEBUG - solvane.ems Timestamp based rescheduling trigger detected.", -0.5 + 90000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double now = ems.now();
    ems.next_schedule_update_ts = now + c.next_ts;
    ems.last_schedule_update = now + c.last_update;
    ems._should_trigger_rescheduling = c.request;
    log.clear();
    EXPECT_EQ(ems._is_time_to_reschedule(), c.expected);
    if (c.line != nullptr) {
      EXPECT_THAT(log.lines(), ElementsAre(c.line));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    EXPECT_EQ(ems.next_schedule_update_ts, now + c.next_ts_after);
    EXPECT_EQ(ems.last_schedule_update, now + c.last_update);
    EXPECT_EQ(ems._should_trigger_rescheduling, c.request_after);
  }
}

TEST_F(RescheduleTest, AfterAClockJumpTheTimeStampTriggerFiresUntilItIsAheadAgain) {
  EMS& ems = charging_start(house);
  ems.next_schedule_update_ts = ems.now() - 200000;
  EXPECT_TRUE(ems._is_time_to_reschedule());
  EXPECT_TRUE(ems._is_time_to_reschedule());
  EXPECT_TRUE(ems._is_time_to_reschedule());
  EXPECT_FALSE(ems._is_time_to_reschedule());
  EXPECT_EQ(ems.next_schedule_update_ts, ems.now() + 70000);
}

// A failing optimizer fails every retry alike: the error and warning 15 come
// when the rebuilds start failing, once a minute while they fail, and end
// with the first rebuild that succeeds.
TEST_F(RescheduleTest, AFailingRebuildIsRetriedTenSecondsLaterAndLoggedOnceAMinute) {
  EMS& ems = charging_start(house);
  const double first_rebuild = ems.last_schedule_update;
  // The automatic trigger is due from now on.
  house.fx.clock.advance(85501);
  bool failing = true;
  house.fx.parts.on_event = [&failing, answer = house.fx.parts.on_event](const std::string& event) {
    if (failing && event == "quorex.update_all") throw HttpError("optimizer unreachable");
    answer(event);
  };
  log.clear();
  // Cycles at +0 (fails), +0.5 ... +10 (held back), +10.5 (retried, fails).
  house.fx.run_cycles(22);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 2);
  const char* const retry = "WARNING WSOLVANE0015 solvane.ems Updating schedules failed. Retrying in 10s...";
  EXPECT_EQ(log.count(retry), 1);
  EXPECT_EQ(lines_starting("ERROR - solvane.ems optimizer unreachable:"), 1);
  EXPECT_EQ(ems.last_schedule_update, first_rebuild);

  // Two minutes of retries: each line again after a minute.
  house.fx.run_cycles(220);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 12);
  EXPECT_EQ(log.count(retry), 2);
  EXPECT_EQ(lines_starting("ERROR - solvane.ems optimizer unreachable:"), 2);

  failing = false;
  log.clear();
  house.fx.run_cycles(21);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 1);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Timestamp based rescheduling trigger detected."), 1);
  EXPECT_GT(ems.last_schedule_update, first_rebuild);
  EXPECT_EQ(lines_starting("WARNING - solvane.ems Ended after 126 s: Updating schedules failed. Retrying in 10s..."), 1);
  EXPECT_EQ(lines_starting("ERROR - solvane.ems Ended after 126 s: optimizer unreachable:"), 1);
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("WARNING WSOLVANE0015"))));
}

TEST_F(RescheduleTest, AFailedOptimizerRunLeavesTheChargePointItsPreviousSchedule) {
  struct Case {
    const char* name;
    std::function<void(House&)> fail;
    bool heat_pump_renewed;  // its controller comes before the charge point's
  };
  const Case cases[] = {
      {"the request fails",
       [](House& h) {
         h.fx.parts.on_event = [](const std::string& event) {
           if (event == "quorex.update_all") throw HttpError("timeout");
         };
       },
       false},
      {"no answer",
       [](House& h) {
         h.fx.parts.on_event = [](const std::string& event) {
           if (event == "quorex.gen_cp_schedule") throw AssertionFailure("No optimization result");
         };
       },
       true},
      {"an answer outside the period",
       [](House& h) {
         h.fx.parts.on_event = {};
         const double before = h.fx.ems().now() - 86400;
         h.fx.parts.quorex->cp_schedule = {{DateTime::from_timestamp(before), 10},
                                           {DateTime::from_timestamp(before + 900), 12}};
       },
       true},
      {"an empty answer",
       [](House& h) {
         h.fx.parts.on_event = {};
         h.fx.parts.quorex->cp_schedule.clear();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House local{charging_house()};
    EMS& ems = charging_start(local);
    const auto cp_schedule = cp_fake(local)->schedule;
    const auto hp_schedule = local.fx.device<BaseDevice>("hp")->controller->schedule;
    ASSERT_NE(cp_schedule, nullptr);
    const double rebuilt = ems.last_schedule_update;
    local.fx.clock.advance(60);
    c.fail(local);
    LogCapture lines("solvane.ems");
    ems._reschedule();

    EXPECT_EQ(cp_fake(local)->schedule, cp_schedule);
    EXPECT_EQ(local.fx.device<BaseDevice>("hp")->controller->schedule != hp_schedule, c.heat_pump_renewed);
    EXPECT_EQ(lines.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
    EXPECT_EQ(lines.count("WARNING WSOLVANE0015 solvane.ems Updating schedules failed. Retrying in 10s..."), 1);
    EXPECT_EQ(ems.last_schedule_update, rebuilt);
    EXPECT_EQ(ems.next_schedule_update_ts, ems.now() + 10);
  }
}

// An error without a text still says what it was.
TEST_F(RescheduleTest, TheErrorLineOfAFailedRebuildIsNeverEmpty) {
  EMS& ems = charging_start(house);
  house.fx.parts.on_event = [answer = house.fx.parts.on_event](const std::string& event) {
    if (event == "quorex.update_all") throw AssertionFailure("");
    answer(event);
  };
  log.clear();
  ems._reschedule();
  EXPECT_EQ(lines_starting("ERROR - solvane.ems solvane::AssertionFailure: :\n"), 1);
}

// A run beside the loop that goes on until the test opens its gate, and then
// answers with the values the test gave it, or fails; an abort opens it too.
// Its own runs go beside the loop too, through the same gate.
class GatedRun final : public QuorexBase {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool fail = false;
    ScheduledValues answer;
  };
  explicit GatedRun(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void set_tarvell_config(TarvellEnergyConfigHandler&) override {}
  void set_forecast_start(const DateTime&) override {}
  void set_heating_conf(const std::optional<HeatingConfiguration>&) override {}
  void set_charging_conf(const ChargingConfiguration&) override {}
  void set_photovoltaic_confs(const nlohmann::ordered_json&) override {}
  ScheduledValues gen_cp_schedule() override {
    const std::lock_guard lock(gate_->mutex);
    return gate_->answer;
  }
  void update_all() override {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [this] { return gate_->open; });
    if (gate_->fail) throw HttpError("500 Server Error");
  }
  void abort_run() override { open(*gate_, {}); }
  // The next run, handed over in its turn, waits at the same gate.
  std::unique_ptr<QuorexBase> fork_for_run(const QuorexRunInputs&) const override {
    return std::make_unique<GatedRun>(gate_);
  }
  static void open(Gate& gate, ScheduledValues answer, bool fail = false) {
    const std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.fail = fail;
    gate.answer = std::move(answer);
    gate.changed.notify_all();
  }
  static void close(Gate& gate) {
    const std::lock_guard lock(gate.mutex);
    gate.open = false;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Runs cycles until the run beside the loop is handed over.
void cycles_until_handed_over(House& house, EMS& ems) {
  for (int cycle = 0; cycle < 10000 && ems._rescheduling(); ++cycle) {
    std::this_thread::yield();
    house.run_cycles(1);
  }
  ASSERT_FALSE(ems._rescheduling());
}

OperatingState operating_state_of(EMS& ems) { return ems.solvane_state_handler->state.get_operating_state(); }

// The first rescheduling's optimizer run goes beside the loop. Until it is
// handed over the heat pump holds the default schedule, while the charge
// point, charging PV-optimised, holds none and waits without a warning: it
// never charges on a constant schedule in place of the plan. nymea sees BUSY
// while the run is out and RUNNING from the cycle that takes its result.
TEST_F(RescheduleTest, UntilTheFirstRunIsHandedOverOnlyTheHeatPumpHoldsADefaultSchedule) {
  EMS& ems = testing::charging_build(house);
  auto gate = std::make_shared<GatedRun::Gate>();
  house.fx.parts.quorex->forks = [gate] { return std::make_unique<GatedRun>(gate); };
  house.run_cycles(1);
  ASSERT_TRUE(ems._rescheduling());
  EXPECT_TRUE(ems.initialized);
  EXPECT_EQ(cp_fake(house)->schedule, nullptr);
  EXPECT_TRUE(cp_fake(house)->schedule_awaited);
  ASSERT_NE(hp_controller().schedule, nullptr);
  EXPECT_EQ(hp_controller().schedule->sg_ready_default(), 2);
  EXPECT_EQ(log.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
  EXPECT_EQ(lines_starting("INFO - solvane.ems Applied new schedule covering"), 0);
  EXPECT_THAT(house.fx.parts.events, Contains("controller cp.update"));
  EXPECT_EQ(operating_state_of(ems), OperatingState::BUSY);

  // The service stalls: the loop goes on, the charge point without a schedule.
  house.run_cycles(20);
  EXPECT_TRUE(ems._rescheduling());
  EXPECT_EQ(cp_fake(house)->schedule, nullptr);
  EXPECT_EQ(operating_state_of(ems), OperatingState::BUSY);

  const ScheduledValues answer = {{ems.slots.at(0), 10}, {ems.slots.at(1), 16}};
  GatedRun::open(*gate, answer);
  cycles_until_handed_over(house, ems);
  EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
  ASSERT_NE(cp_fake(house)->schedule, nullptr);
  EXPECT_EQ(cp_fake(house)->schedule->max_curr_default(), 6);
  EXPECT_EQ(cp_fake(house)->schedule->max_curr_raw(), answer);
  EXPECT_EQ(log.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
  EXPECT_EQ(lines_starting("INFO - solvane.ems Applied new schedule covering"), 1);
}

// Once a run failed, the charge point still has no schedule and says so
// (warning 43, the controller's); later failures give it none either, while
// the heat pump keeps its default one. A run that gets through hands over
// the plan.
TEST_F(RescheduleTest, AfterAFailedFirstRunPvOptimisedChargingStaysWithoutASchedule) {
  EMS& ems = testing::charging_build(house);
  auto gate = std::make_shared<GatedRun::Gate>();
  house.fx.parts.quorex->forks = [gate] { return std::make_unique<GatedRun>(gate); };
  house.run_cycles(1);
  GatedRun::open(*gate, {}, true);
  cycles_until_handed_over(house, ems);
  // Published with the failure's cycle: the retry is 10 s away.
  EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
  EXPECT_EQ(cp_fake(house)->schedule, nullptr);
  EXPECT_FALSE(cp_fake(house)->schedule_awaited);
  EXPECT_NE(hp_controller().schedule, nullptr);
  EXPECT_EQ(log.count("WARNING WSOLVANE0015 solvane.ems Updating schedules failed. Retrying in 10s..."), 1);

  // The retries fail alike for a minute, each within 11 s of the failure
  // before it, and each taken in its turn: the worker thread's pace decides
  // nothing.
  for (int retry = 1; retry <= 5; ++retry) {
    SCOPED_TRACE(retry);
    for (int cycle = 0; cycle < 22 && !ems._rescheduling(); ++cycle) house.run_cycles(1);
    ASSERT_TRUE(ems._rescheduling());
    cycles_until_handed_over(house, ems);
    EXPECT_EQ(cp_fake(house)->schedule, nullptr);
    EXPECT_FALSE(cp_fake(house)->schedule_awaited);
  }
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 6);
  EXPECT_EQ(log.count("INFO - solvane.ems Using default chargepoint schedule."), 0);

  // No run is out and the next starts on the loop thread: it finds the gate
  // closed.
  GatedRun::close(*gate);
  for (int cycle = 0; cycle < 40 && !ems._rescheduling(); ++cycle) house.run_cycles(1);
  ASSERT_TRUE(ems._rescheduling());
  const ScheduledValues answer = {{ems.slots.at(0), 8}};
  GatedRun::open(*gate, answer);
  cycles_until_handed_over(house, ems);
  ASSERT_NE(cp_fake(house)->schedule, nullptr);
  EXPECT_EQ(cp_fake(house)->schedule->max_curr_raw(), answer);
}

// A charge point switched to PV-optimised charging gives up the constant
// schedule of its mode before at the rescheduling that follows: it would
// charge at full current until the plan came, or while the service fails.
TEST_F(RescheduleTest, AChargePointSwitchedToPvOptimisedChargingDropsItsConstantSchedule) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run answers");
    House local{charging_house()};
    EMS& ems = charging_start(local, {.cp_mode = EvChargingMode::NO_OPTIMIZATION});
    ASSERT_NE(cp_fake(local), nullptr);
    const auto constant = cp_fake(local)->schedule;
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->max_curr_default(), 32);
    cp_fake(local)->mode = EvChargingMode::PV_OPTIMIZED;
    if (fails) {
      local.fx.parts.on_event = [](const std::string& event) {
        if (event == "quorex.update_all") throw HttpError("500 Server Error");
      };
    }
    LogCapture lines("solvane.ems");
    // Two rebuilds: the plan of the first (where there is one) is not
    // taken away by the second.
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
      local.fx.clock.advance(60);
      ems._reschedule();
      if (fails) {
        EXPECT_EQ(cp_fake(local)->schedule, nullptr);
        EXPECT_FALSE(cp_fake(local)->schedule_awaited);
      } else {
        ASSERT_NE(cp_fake(local)->schedule, nullptr);
        EXPECT_EQ(cp_fake(local)->schedule->max_curr_default(), 6);
      }
    }
    EXPECT_EQ(lines.count("INFO - solvane.ems The charge point waits for the optimizer's plan: it does not charge on "
                          "the default schedule."),
              1);
    EXPECT_EQ(lines.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
  }
}

// The rebuild that takes a constant schedule away waits for a run that is
// out, or for the retry after a failed one: a charge point switched to
// PV-optimised charging meanwhile gives it up with the change itself, or it
// would charge at full current for as long as the service stalls.
TEST_F(RescheduleTest, AChargePointSwitchedToPvOptimisedWhileNoRebuildCanComeDropsItsConstantScheduleAtOnce) {
  for (const bool run_out : {true, false}) {
    SCOPED_TRACE(run_out ? "a run is out" : "a failed rebuild's retry waits");
    House local{charging_house()};
    // Zero feed-in avoided: the optimizer runs for the battery whatever the
    // charging mode.
    local.use_cases({"HemsUseCaseCharging", "HemsUseCaseHeating", "HemsUseCaseBattery",
                     "HemsUseCaseAvoidZeroCompensation"});
    local.update_battery_config({{"avoidZeroFeedInEnabled", true}});
    EMS& ems = testing::charging_build(local, {.cp_mode = EvChargingMode::NO_OPTIMIZATION});
    auto gate = std::make_shared<GatedRun::Gate>();
    local.fx.parts.quorex->forks = [gate] { return std::make_unique<GatedRun>(gate); };
    // The first run is out: the charge point charges on the default schedule.
    local.run_cycles(1);
    ASSERT_TRUE(ems._rescheduling());
    if (!run_out) {
      GatedRun::open(*gate, {}, true);
      cycles_until_handed_over(local, ems);
      ASSERT_GT(ems.reschedule_retry_ts, ems.now());
    }
    const auto constant = cp_fake(local)->schedule;
    ASSERT_NE(constant, nullptr);
    ASSERT_EQ(constant->max_curr_default(), 32);

    cp_fake(local)->mode = EvChargingMode::PV_OPTIMIZED;
    local.update_charging_config({{"optimizationMode", 1000}});
    ems.tarvell_config->charging_last_changed = ems.now();
    local.run_cycles(1);
    EXPECT_EQ(cp_fake(local)->schedule, nullptr);
    EXPECT_TRUE(cp_fake(local)->schedule_awaited);
  }
}

// A rebuild asked for while a run is out comes after it: BUSY stays
// published until that rebuild is done.
TEST_F(RescheduleTest, ARebuildAskedForWhileARunIsOutKeepsBusyUntilItIsDone) {
  EMS& ems = charging_start(house);
  ASSERT_EQ(operating_state_of(ems), OperatingState::RUNNING);
  auto gate = std::make_shared<GatedRun::Gate>();
  house.fx.parts.quorex->forks = [gate] { return std::make_unique<GatedRun>(gate); };
  ems._trigger_rescheduling();
  house.run_cycles(3);
  ASSERT_TRUE(ems._rescheduling());
  ems._trigger_rescheduling();
  GatedRun::open(*gate, {{ems.slots.at(0), 10}});
  cycles_until_handed_over(house, ems);
  EXPECT_EQ(operating_state_of(ems), OperatingState::BUSY);
  house.run_cycles(1);
  ASSERT_TRUE(ems._rescheduling());
  EXPECT_EQ(operating_state_of(ems), OperatingState::BUSY);
  cycles_until_handed_over(house, ems);
  EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
}

// The PV forecast caches are deleted when the PV systems change; a run still
// going would write the old systems' forecasts back, so it is ended first.
TEST_F(RescheduleTest, AChangedPvConfigurationEndsTheRunStillGoing) {
  house.update_battery_config({{"avoidZeroFeedInEnabled", true}});
  EMS& ems = charging_start(house);
  ems.use_cases = {"HemsUseCaseAvoidZeroCompensation"};
  auto gate = std::make_shared<GatedRun::Gate>();
  house.fx.parts.quorex->forks = [gate] { return std::make_unique<GatedRun>(gate); };
  ems._reschedule();
  {
    const std::lock_guard lock(gate->mutex);
    ASSERT_FALSE(gate->open);
  }
  ems.tarvell_config->pv_last_changed = ems.now();
  ems._check_configs_changed();
  const std::lock_guard lock(gate->mutex);
  EXPECT_TRUE(gate->open);
}

TEST_F(RescheduleTest, TheOptimizerIsUsedForPvOptimisedChargingOrForAvoidingZeroCompensation) {
  struct Case {
    const char* name;
    std::vector<std::string> use_cases;
    bool cp_controller;
    EvChargingMode mode;
    bool avoid_zero_feed_in;
    bool expected;
  };
  const std::string charging = "HemsUseCaseCharging";
  const std::string avoid_zero = "HemsUseCaseAvoidZeroCompensation";
  const Case cases[] = {
      {"PV-optimised charging", {charging}, true, EvChargingMode::PV_OPTIMIZED, false, true},
      {"PV-optimised without the charging use case", {}, true, EvChargingMode::PV_OPTIMIZED, false, false},
      {"PV-excess charging", {charging}, true, EvChargingMode::PV_EXCESS, false, false},
      {"PV-excess charging, zero feed-in avoided", {charging, avoid_zero}, true, EvChargingMode::PV_EXCESS, true, true},
      {"avoidance not enabled in the battery settings",
       {charging, avoid_zero},
       true,
       EvChargingMode::PV_EXCESS,
       false,
       false},
      {"battery only, zero feed-in avoided", {avoid_zero}, false, EvChargingMode::UNSET, true, true},
      {"battery only", {avoid_zero}, false, EvChargingMode::UNSET, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House local{charging_house()};
    local.update_battery_config({{"avoidZeroFeedInEnabled", c.avoid_zero_feed_in}});
    EMS& ems = charging_start(local, {.cp_controller = c.cp_controller, .cp_mode = c.mode});
    ems.use_cases = c.use_cases;
    LogCapture lines("solvane.ems");
    EXPECT_EQ(ems._needs_cloud_optimizer(), c.expected);
    EXPECT_EQ(lines.count("DEBUG - solvane.ems No CP controller found. Will not use cloud optimizer."),
              !c.cp_controller && !c.expected ? 1 : 0);
  }
}

TEST_F(RescheduleTest, WithoutTheOptimizerTheChargePointGetsAConstant32AAndTheHeatPumpSgReady2) {
  EMS& ems = charging_start(house, {.cp_mode = EvChargingMode::PV_EXCESS});
  house.fx.parts.events.clear();
  log.clear();
  ems.tarvell_config->charging_energy_needed = 0;
  house.fx.clock.advance(1800);
  ems._reschedule();

  EXPECT_THAT(optimizer_calls(), IsEmpty());
  const auto& cp_schedule = cp_fake(house)->schedule;
  ASSERT_NE(cp_schedule, nullptr);
  EXPECT_EQ(cp_schedule->start, ems.current_period_start);
  EXPECT_EQ(cp_schedule->end, ems.current_period_end);
  EXPECT_EQ(cp_schedule->start, ems.start_time);
  EXPECT_EQ(cp_schedule->max_curr_default(), 32);
  EXPECT_THAT(cp_schedule->max_curr_raw(),
              ElementsAre(std::pair(ems.current_period_start, 32.0), std::pair(ems.current_period_end, 32.0)));
  ASSERT_NE(cp_schedule->context, nullptr);
  EXPECT_EQ(cp_schedule->context->uuid, "session-1");
  // The rebuild evaluated the charging configuration first.
  EXPECT_EQ(cp_schedule->context->req_energy, 33.333333333333336);
  EXPECT_EQ(cp_schedule->context->target_time, "07:30:00");

  const auto& hp_schedule = hp_controller().schedule;
  ASSERT_NE(hp_schedule, nullptr);
  EXPECT_EQ(hp_schedule->context, nullptr);
  EXPECT_EQ(hp_schedule->sg_ready_default(), 2);
  EXPECT_EQ(hp_schedule->get_schedule_val("sg_ready", ems.now()), 2);
  EXPECT_EQ(hp_schedule->start, ems.current_period_start);

  EXPECT_EQ(log.count("INFO - solvane.ems Using default chargepoint schedule."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Generated heatpump schedule."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Generated chargepoint schedule."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Applied new schedule covering " + EMS::ts2string(ems.start_time.timestamp()) +
                      " until " + EMS::ts2string(ems.current_period_end.timestamp()) + " "),
            1);
  EXPECT_EQ(ems.last_schedule_update, ems.now());
}

TEST_F(RescheduleTest, PvOptimisedChargingTakesTheOptimizersCurrents) {
  EMS& ems = charging_start(house);
  house.fx.clock.set_wall(1700000420);  // 2023-11-14 23:20:20 in Berlin
  const double slot = 1700000100;       // 23:15:00
  house.fx.parts.on_event = {};
  house.fx.parts.quorex->cp_schedule = {{DateTime::from_timestamp(slot), 10},
                                        {DateTime::from_timestamp(slot + 900), 16}};
  house.fx.parts.events.clear();
  log.clear();
  ems._reschedule();

  EXPECT_THAT(optimizer_calls(),
              ElementsAre("quorex.set_tarvell_config", "quorex.set_forecast_start", "quorex.set_heating_conf",
                          "quorex.set_charging_conf", "quorex.set_photovoltaic_confs", "quorex.update_all",
                          "quorex.gen_cp_schedule"));
  ASSERT_TRUE(house.fx.parts.quorex->heating_conf.has_value());
  EXPECT_EQ(house.fx.parts.quorex->heating_conf->heatPumpThingId, "hp");
  EXPECT_EQ(house.fx.parts.quorex->charging_conf->uniqueIdentifier, "session-1");
  const auto& cp_schedule = cp_fake(house)->schedule;
  EXPECT_EQ(cp_schedule->max_curr_default(), 6);
  EXPECT_EQ(cp_schedule->max_curr_raw(), house.fx.parts.quorex->cp_schedule);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Using cloud optimizer for scheduling."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Attempting to fetch 24h schedule starting at 2023-11-14 23:15:00..."), 1);
  EXPECT_EQ(log.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
  EXPECT_EQ(log.count("INFO - solvane.ems Generated chargepoint schedule."), 1);
}

// Zero feed-in avoided: the optimizer is needed for the battery, whatever the
// charging mode, but there is no client to ask.
TEST_F(RescheduleTest, WithoutAnOptimizerClientTheChargePointKeepsItsScheduleAndOneLineSaysWhy) {
  house.fx.subsystems.make_optimizer = {};
  house.use_cases({"HemsUseCaseCharging", "HemsUseCaseHeating", "HemsUseCaseBattery",
                   "HemsUseCaseAvoidZeroCompensation"});
  house.update_battery_config({{"avoidZeroFeedInEnabled", true}});
  EMS& ems = charging_start(house, {.cp_mode = EvChargingMode::PV_EXCESS});
  EXPECT_TRUE(ems._needs_cloud_optimizer());
  // It had none: the first rescheduling gives it the default one.
  const auto first = cp_fake(house)->schedule;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->max_curr_default(), 32);
  house.fx.clock.advance(60);
  ems._reschedule();
  EXPECT_EQ(cp_fake(house)->schedule, first);
  EXPECT_NE(hp_controller().schedule, nullptr);
  EXPECT_EQ(ems.last_schedule_update, ems.now());
  EXPECT_EQ(
      log.count("INFO - solvane.ems The cloud optimizer client is not available: schedules are built without it."), 1);
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("WARNING WSOLVANE0015"))));
}

TEST_F(RescheduleTest, WithoutAnOptimizerUrlTheDefaultSchedulesAreUsedAndOneLineSaysSo) {
  testing::ChargingStart start{.cp_mode = EvChargingMode::NO_OPTIMIZATION};
  start.settings.opti_base_url.clear();
  EMS& ems = charging_start(house, start);
  EXPECT_EQ(ems.quorex, nullptr);
  EXPECT_FALSE(ems._needs_cloud_optimizer());
  house.fx.clock.advance(60);
  ems._reschedule();
  ASSERT_NE(cp_fake(house)->schedule, nullptr);
  EXPECT_EQ(cp_fake(house)->schedule->max_curr_default(), 32);
  EXPECT_THAT(optimizer_calls(), IsEmpty());
  EXPECT_EQ(log.count("INFO - solvane.ems No opti-base-url is set: the cloud optimizer is off and the default "
                      "schedules are used; PV-optimised charging has none."),
            1);
  EXPECT_EQ(lines_starting("INFO - solvane.ems The cloud optimizer client is not available"), 0);
  EXPECT_EQ(lines_starting("WARNING - solvane.ems PV-optimised charging needs"), 0);
}

// The line that PV-optimised charging needs the optimizer, naming the charge point.
std::string needs_optimizer_line(House& house) {
  return "WARNING - solvane.ems PV-optimised charging needs the cloud optimizer (opti-base-url): the charge point " +
         house.fx.device<BaseDevice>("cp")->label() + " does not charge in this mode.";
}

// No optimizer, PV-optimised charging: no plan ever comes, and no constant
// schedule takes its place. The charge point holds none from the first
// cycle on and is not told to wait quietly (its warning 43 lasts); one line
// at start says why. The heat pump keeps its default schedule and the
// rebuilds succeed.
TEST_F(RescheduleTest, WithoutAnOptimizerPvOptimisedChargingHasNoScheduleFromTheFirstCycle) {
  for (const bool url : {false, true}) {
    SCOPED_TRACE(url ? "no optimizer client" : "no opti-base-url");
    House local{charging_house()};
    testing::ChargingStart start;
    if (url) {
      local.fx.subsystems.make_optimizer = {};
    } else {
      start.settings.opti_base_url.clear();
    }
    LogCapture lines("solvane.ems");
    EMS& ems = charging_start(local, start);
    ASSERT_EQ(ems.quorex, nullptr);
    EXPECT_EQ(cp_fake(local)->schedule, nullptr);
    EXPECT_FALSE(cp_fake(local)->schedule_awaited);
    EXPECT_NE(local.fx.device<BaseDevice>("hp")->controller->schedule, nullptr);
    EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
    // Two minutes on, a rebuild asked for and one of the day's.
    const double first_rebuild = ems.last_schedule_update;
    local.run_cycles(240);
    ems._trigger_rescheduling();
    local.run_cycles(2);
    local.fx.clock.advance(86000);
    local.run_cycles(2);
    EXPECT_EQ(lines.count("INFO - solvane.ems Rescheduling"), 3);
    EXPECT_EQ(cp_fake(local)->schedule, nullptr);
    EXPECT_FALSE(cp_fake(local)->schedule_awaited);
    EXPECT_GT(ems.last_schedule_update, first_rebuild + 86000);
    EXPECT_EQ(lines.count(needs_optimizer_line(local)), 1);
    EXPECT_EQ(lines.count("INFO - solvane.ems Using default chargepoint schedule."), 0);
    if (!url) {
      EXPECT_THAT(lines.lines(), Not(Contains(StartsWith("INFO - solvane.ems Attempting to fetch"))));
    }
    EXPECT_THAT(lines.lines(), Not(Contains(StartsWith("WARNING WSOLVANE0015"))));
  }
}

// Changes a running EMS's charging mode as nymea's configuration does.
void change_cp_mode(House& house, EvChargingMode mode) {
  cp_fake(house)->mode = mode;
  house.update_charging_config({{"optimizationMode", value(mode) * 1000}});
  house.ems().tarvell_config->charging_last_changed = house.ems().now();
}

// Without an optimizer, a charge point switched to PV-optimised charging
// gives up its constant schedule with the change and the line says why, once
// per change; switched back, it gets the default schedule in the next cycle.
TEST_F(RescheduleTest, WithoutAnOptimizerAChangeToPvOptimisedChargingStopsChargingAndIsSaidOncePerChange) {
  testing::ChargingStart start{.cp_mode = EvChargingMode::NO_OPTIMIZATION};
  start.settings.opti_base_url.clear();
  EMS& ems = charging_start(house, start);
  ASSERT_NE(cp_fake(house)->schedule, nullptr);
  for (int change = 1; change <= 2; ++change) {
    SCOPED_TRACE(change);
    change_cp_mode(house, EvChargingMode::PV_OPTIMIZED);
    house.run_cycles(1);
    EXPECT_EQ(cp_fake(house)->schedule, nullptr);
    house.run_cycles(40);
    EXPECT_EQ(cp_fake(house)->schedule, nullptr);
    EXPECT_FALSE(cp_fake(house)->schedule_awaited);
    EXPECT_EQ(log.count(needs_optimizer_line(house)), change);

    change_cp_mode(house, EvChargingMode::NO_OPTIMIZATION);
    house.run_cycles(2);
    ASSERT_NE(cp_fake(house)->schedule, nullptr);
    EXPECT_EQ(cp_fake(house)->schedule->max_curr_default(), 32);
    EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
  }
  EXPECT_EQ(log.count(needs_optimizer_line(house)), 2);
}

// While the retry of a failed rebuild waits, the timed triggers wait with it;
// a request does not.
TEST_F(RescheduleTest, DuringTheRetryWaitOnlyARequestIsServed) {
  EMS& ems = charging_start(house);
  ems.reschedule_retry_ts = ems.now() + 5;
  ems.next_schedule_update_ts = ems.reschedule_retry_ts;
  ems.last_schedule_update = ems.now() - 90000;
  EXPECT_FALSE(ems._is_time_to_reschedule());
  ems._should_trigger_rescheduling = true;
  log.clear();
  EXPECT_TRUE(ems._is_time_to_reschedule());
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG - solvane.ems Manual rescheduling trigger detected."));
  EXPECT_FALSE(ems._should_trigger_rescheduling);
}

// The optimizer fails; then the charging mode changes from PV-optimised to
// one without the optimizer. The change is served in the next cycle, not at
// the retry 10 s later: the charge point gets its schedule and nymea sees
// RUNNING again in that cycle. The rebuild did the retry's work, so the
// retry does not come.
TEST_F(RescheduleTest, AChangeAfterAFailedRunIsServedInTheNextCycleAndTakesThePlaceOfTheRetry) {
  house.fx.parts.on_event = [](const std::string& event) {
    if (event == "quorex.update_all") throw HttpError("503 Service Unavailable");
  };
  EMS& ems = charging_start(house);
  ASSERT_EQ(log.count("WARNING WSOLVANE0015 solvane.ems Updating schedules failed. Retrying in 10s..."), 1);
  const double retry = ems.reschedule_retry_ts;
  ASSERT_EQ(retry, ems.next_schedule_update_ts);
  EXPECT_EQ(cp_fake(house)->schedule, nullptr);
  house.run_cycles(4);

  change_cp_mode(house, EvChargingMode::NO_OPTIMIZATION);
  house.run_cycles(1);  // takes the change and asks for a rebuild
  EXPECT_EQ(operating_state_of(ems), OperatingState::BUSY);
  log.clear();
  house.run_cycles(1);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 1);
  ASSERT_NE(cp_fake(house)->schedule, nullptr);
  EXPECT_EQ(cp_fake(house)->schedule->max_curr_default(), 32);
  EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
  EXPECT_LT(ems.now(), retry);

  // Past the time of the retry: no second rebuild.
  house.run_cycles(30);
  EXPECT_EQ(log.count("INFO - solvane.ems Rescheduling"), 1);
  EXPECT_EQ(ems.next_schedule_update_ts, retry + 90000);
  EXPECT_EQ(operating_state_of(ems), OperatingState::RUNNING);
}

}  // namespace
}  // namespace solvane
